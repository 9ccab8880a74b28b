// The whole pipeline over a synthetic recording: camera pair device, see-through module (undistortion),
// depth module (depth window, stereo depth, mesh), each module on its thread with the given number of
// OpenMP threads. Frames per second as the depth callback sees them, and the latency from the camera
// device handing a frame over to the depth callback of that frame. Arguments: threads, mesh on or off,
// and the camera:
//   0  unpaced: the see-through module runs free, far ahead of the depth module, which keeps the newest
//      waiting frame; both compete for the cores;
//   1  unpaced, with at most two frames under way (the device hands the next frame over once the depth
//      module published the one before the last): the rate of the slower stage without see-through
//      frames made only to be dropped;
//   2  a camera of 30 frames a second, the headset's rate: does the depth module keep up?
// filters: 1 switches the analyzer's hole filling and smoothing on (command 1 false); seethrough: the
// see-through module's threads when not 0 (how much a free-running see-through module takes away).
//
// Beside it, the depth module's stages alone on a rectified pair of the recording: the crop of the depth
// window, the depth library in each depth case as the module sets it up, and the analyzer with the
// module's settings.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "DepthCore.h"
#include "DepthModule.h"
#include "PipelineHarness.h"
#include "QuorDepthSpatialAnalyzerLib.h"
#include "RecordingMaker.h"

namespace fs = std::filesystem;
using pipeline::Clock;

namespace {

constexpr int kFramesMeasured = 120;
constexpr int kFramesWarmUp = 10;
constexpr int kRecordingFrames = 8;

// The recording, made once per process and removed at its end.
struct RecordingFolder {
  fs::path path;
  RecordingFolder()
  {
    const fs::path f = fs::temp_directory_path() / ("bench_pipeline_" + std::to_string(::getpid()));
    if (pipeline::MakeRecording(f.string(), kRecordingFrames, false)) path = f;
  }
  ~RecordingFolder()
  {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

const fs::path& recordingFolder()
{
  static const RecordingFolder folder;
  return folder.path;
}

struct Measurement {
  std::mutex mutex;
  std::condition_variable arrived;
  bool counting = false;
  int frames = 0;      // depth frames while counting
  int meshFrames = 0;  // of them with a mesh
  int warmUp = 0;      // depth frames with the asked mesh state before counting
  bool wantMesh = false;
  // Milliseconds, per frame counted.
  std::vector<double> latency;      // camera to depth callback
  std::vector<double> seeThrough;   // camera to see-through callback (fetch is before)
  std::vector<double> queued;       // see-through callback to the depth library's call (wait and crop)
  std::vector<double> depthCore;    // the depth library
  std::vector<double> meshAndSend;  // depth library's return to the depth callback (analyzer, publish)
};

double percentile(std::vector<double> v, double p)
{
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

double mean(const std::vector<double>& v)
{
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

void BM_Pipeline(benchmark::State& state)
{
  if (recordingFolder().empty()) {
    state.SkipWithError("no recording");
    return;
  }
  const int threads = int(state.range(0));
  const bool mesh = state.range(1) != 0;
  pipeline::CameraOptions camera;
  camera.seeThroughThreads = int(state.range(4));
  switch (state.range(2)) {
    case 1:  // unpaced, at most two frames under way
      camera.maxInFlight = 2;
      break;
    case 2:  // a camera of its own at the headset's 30 frames a second
      camera.frameRate = 30;
      break;
    default:  // unpaced, the see-through module runs free
      break;
  }
  double fps = 0, latMean = 0, latP50 = 0, latP99 = 0, stFps = 0, stMs = 0, queuedMs = 0, depthCoreMs = 0,
         depthCoreP50 = 0, meshMs = 0, fetchMs = 0, meshShare = 0;
  for (auto _ : state) {
    Measurement m;
    m.wantMesh = mesh;
    pipeline::Pipeline p;
    auto onDepth = [&m](FrameHandle frame, const pipeline::FrameTimes& t) {
      int32_t vertices = 0;
      if (const void* v = FrameBufferPool::Instance()->GetElementPointer(frame, DepthModule::kVertexCount))
        std::memcpy(&vertices, v, 4);
      std::lock_guard<std::mutex> lock(m.mutex);
      if (!m.counting) {
        if ((vertices > 0) == m.wantMesh) ++m.warmUp;
      } else {
        ++m.frames;
        m.meshFrames += vertices > 0;
        auto ms = [](int64_t from, int64_t to) { return double(to - from) * 1e-6; };
        if (t.camera > 0) m.latency.push_back(ms(t.camera, t.published));
        if (t.camera > 0 && t.seeThrough > 0 && t.depthStart > 0) {
          m.seeThrough.push_back(ms(t.camera, t.seeThrough));
          m.queued.push_back(ms(t.seeThrough, t.depthStart));
          m.depthCore.push_back(ms(t.depthStart, t.depthEnd));
          m.meshAndSend.push_back(ms(t.depthEnd, t.published));
        }
      }
      m.arrived.notify_all();
    };
    if (!p.Start(threads, onDepth, camera)) {
      state.SkipWithError(p.message().c_str());
      return;
    }
    if (mesh) p.Command(DepthModule::kCommandMesh, true);
    if (state.range(3) != 0) p.Command(DepthModule::kCommandSkipDepthFilter, false);

    std::unique_lock<std::mutex> lock(m.mutex);
    if (!m.arrived.wait_for(lock, std::chrono::seconds(120), [&] { return m.warmUp >= kFramesWarmUp; })) {
      lock.unlock();
      state.SkipWithError("no depth frames");
      return;
    }
    m.counting = true;
    const int64_t fetchedBefore = p.framesFetched(), fetchNsBefore = p.fetchNanoseconds();
    const int64_t seeThroughBefore = p.seeThroughFrames();
    const Clock::time_point start = Clock::now();
    m.arrived.wait(lock, [&] { return m.frames >= kFramesMeasured; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.counting = false;
    const int frames = m.frames, meshFrames = m.meshFrames;
    lock.unlock();
    const int64_t fetched = p.framesFetched() - fetchedBefore;
    const int64_t fetchNs = p.fetchNanoseconds() - fetchNsBefore;
    const int64_t seeThroughFrames = p.seeThroughFrames() - seeThroughBefore;
    p.Stop();

    fps = frames / seconds;
    latMean = mean(m.latency);
    latP50 = percentile(m.latency, 0.5);
    latP99 = percentile(m.latency, 0.99);
    stFps = double(seeThroughFrames) / seconds;
    stMs = mean(m.seeThrough);
    queuedMs = mean(m.queued);
    depthCoreMs = mean(m.depthCore);
    depthCoreP50 = percentile(m.depthCore, 0.5);
    meshMs = mean(m.meshAndSend);
    fetchMs = fetched > 0 ? double(fetchNs) * 1e-6 / double(fetched) : 0;
    meshShare = frames > 0 ? double(meshFrames) / frames : 0;
  }
  state.counters["fps"] = fps;
  state.counters["latency_mean_ms"] = latMean;
  state.counters["latency_p50_ms"] = latP50;
  state.counters["latency_p99_ms"] = latP99;
  state.counters["seethrough_fps"] = stFps;
  // Where a frame's time goes (means over the frames counted).
  state.counters["fetch_ms"] = fetchMs;
  state.counters["to_seethrough_ms"] = stMs;
  state.counters["queued_ms"] = queuedMs;
  state.counters["depthcore_ms"] = depthCoreMs;
  state.counters["depthcore_p50_ms"] = depthCoreP50;
  state.counters["mesh_publish_ms"] = meshMs;
  state.counters["mesh_share"] = meshShare;
}

// ---------------------------------------------------------------------------------------------------
// The depth module's stages alone

// The depth window of a rectified pair of the recording's ground truth (1150 x 750 RGBA views).
struct WindowPair {
  std::vector<unsigned char> left, right;    // 1150 x 750 x 4, frame 0
  std::vector<unsigned char> left2, right2;  // frame 4: the head has moved
  bool ok = false;
};

const WindowPair& windowPair()
{
  static const WindowPair pair = [] {
    WindowPair p;
    const fs::path folder =
        fs::temp_directory_path() / ("bench_pipeline_views_" + std::to_string(::getpid()));
    quorrec::RecordingOptions options;
    options.folder = folder.string();
    options.frameCount = 5;
    options.writeCameraDepth = options.writeRectifiedDepth = false;
    options.writeScene = false;
    options.writeRectifiedViews = true;
    if (!quorrec::MakeRecording(options).ok) return p;
    const size_t bytes = size_t(DepthModule::kSourceWidth) * DepthModule::kSourceHeight * 4;
    auto read = [&](const char* side, std::vector<unsigned char>& out, const char* frame = "000000.rgba") {
      out.resize(bytes);
      std::ifstream in(folder / "groundtruth" / side / frame, std::ios::binary);
      in.read(reinterpret_cast<char*>(out.data()), std::streamsize(bytes));
      return bool(in);
    };
    p.ok = read("rect_left", p.left) && read("rect_right", p.right) &&
           read("rect_left", p.left2, "000004.rgba") && read("rect_right", p.right2, "000004.rgba");
    fs::remove_all(folder);
    return p;
  }();
  return pair;
}

void cropWindow(const unsigned char* image, unsigned char* window)
{
  const int sourceRow = DepthModule::kSourceWidth * 4, row = DepthModule::kWidth * 4;
  const unsigned char* start = image + DepthModule::kCropRow * sourceRow + DepthModule::kCropColumn * 4;
  for (int r = 0; r < DepthModule::kHeight; ++r) std::memcpy(window + r * row, start + r * sourceRow, row);
}

void BM_Stage_Crop(benchmark::State& state)
{
  const WindowPair& pair = windowPair();
  if (!pair.ok) {
    state.SkipWithError("no rectified views");
    return;
  }
  std::vector<unsigned char> left(DepthModule::kWindowBytes), right(DepthModule::kWindowBytes),
      colour(DepthModule::kWindowBytes);
  for (auto _ : state) {
    cropWindow(pair.left.data(), left.data());
    cropWindow(pair.right.data(), right.data());
    std::memcpy(colour.data(), left.data(), colour.size());
    benchmark::DoNotOptimize(colour.data());
  }
}

// Focal length and baseline (cm) of the recording maker's rectified cameras.
constexpr double kFocal = 278.01;
constexpr double kBaselineCm = 6.45;

// The depth library as the module runs it in a depth case: case 0 without, case 1 with refinement; on
// one frame over and over, or on two frames in turn (the temporal merge then sees a moving scene).
void BM_Stage_DepthCore(benchmark::State& state)
{
  const WindowPair& pair = windowPair();
  if (!pair.ok) {
    state.SkipWithError("no rectified views");
    return;
  }
  const unsigned depthCase = unsigned(state.range(0));
  const bool refine = state.range(1) != 0;
  omp_set_num_threads(int(state.range(2)));
  const bool alternate = state.range(3) != 0;
  std::vector<unsigned char> left(DepthModule::kWindowBytes), right(DepthModule::kWindowBytes);
  std::vector<unsigned char> left2(DepthModule::kWindowBytes), right2(DepthModule::kWindowBytes);
  cropWindow(pair.left.data(), left.data());
  cropWindow(pair.right.data(), right.data());
  cropWindow(pair.left2.data(), left2.data());
  cropWindow(pair.right2.data(), right2.data());
  std::vector<float> depth(DepthModule::kWidth * DepthModule::kHeight);
  void* block[5] = {depth.data(), nullptr, nullptr, nullptr, nullptr};
  if (DepthCore_Initialization(nullptr, 1, kFocal, kBaselineCm, DepthModule::kWidth, DepthModule::kHeight, 0,
                               depthCase) != 0 ||
      DepthCore_TurnOn() != 0) {
    state.SkipWithError("the depth library did not start");
    return;
  }
  DepthCore_SetRefineFlag(refine);
  bool second = false;
  for (auto _ : state) {
    if (second)
      DepthCore_Process(left2.data(), right2.data(), block, nullptr, nullptr, 0);
    else
      DepthCore_Process(left.data(), right.data(), block, nullptr, nullptr, 0);
    second = alternate && !second;
    benchmark::DoNotOptimize(depth.data());
  }
  DepthCore_TurnOff();
}

// The analyzer with the module's settings on a depth map of the recording in case 1.
void BM_Stage_Analyzer(benchmark::State& state)
{
  const WindowPair& pair = windowPair();
  if (!pair.ok) {
    state.SkipWithError("no rectified views");
    return;
  }
  omp_set_num_threads(int(state.range(0)));
  std::vector<unsigned char> left(DepthModule::kWindowBytes), right(DepthModule::kWindowBytes);
  cropWindow(pair.left.data(), left.data());
  cropWindow(pair.right.data(), right.data());
  std::vector<float> depth(DepthModule::kWidth * DepthModule::kHeight);
  void* block[5] = {depth.data(), nullptr, nullptr, nullptr, nullptr};
  DepthCore_Initialization(nullptr, 1, kFocal, kBaselineCm, DepthModule::kWidth, DepthModule::kHeight, 0, 1);
  DepthCore_TurnOn();
  DepthCore_SetRefineFlag(true);
  DepthCore_Process(left.data(), right.data(), block, nullptr, nullptr, 0);
  DepthCore_TurnOff();

  const float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  QuorDepthSpatialAnalyzerLib* analyzer = QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance();
  analyzer->Initial(DepthModule::kWidth, DepthModule::kHeight, float(kFocal), nullptr);
  std::vector<float3> vertices(DepthModule::kMaxVertices);
  std::vector<int> indices(DepthModule::kMaxIndices);
  unsigned vertexCount = 0, indexCount = 0;
  for (auto _ : state) {
    analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::DumpMeshToFile, false);
    analyzer->SetParameterInt(QuorDepthSpatialAnalyzerLib::MeshSamplingStep, 8);
    analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::SkipDepthFilter, true);
    analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::AdaptiveSearch, true);
    analyzer->SetParameterFloat(QuorDepthSpatialAnalyzerLib::FarDepth, 10.0f);
    analyzer->SetParameterFloat(QuorDepthSpatialAnalyzerLib::NearDepth, 0.1f);
    analyzer->InputDepthData(depth.data(), pose, 0.01f, 0);
    analyzer->GetDepthMesh(&vertexCount, vertices.data(), &indexCount, indices.data());
    benchmark::DoNotOptimize(vertices.data());
  }
  state.counters["vertices"] = vertexCount;
  state.counters["indices"] = indexCount;
  QuorDepthSpatialAnalyzerLib::ReleaseDepthSpatialAnalyzerInstance();
}

}  // namespace

BENCHMARK(BM_Pipeline)
    ->ArgNames({"threads", "mesh", "camera", "filters", "seethrough"})
    ->Args({8, 1, 0, 0, 0})
    ->Args({8, 1, 1, 0, 0})
    ->Args({8, 1, 2, 0, 0})
    ->Args({8, 1, 1, 1, 0})
    ->Args({8, 0, 1, 0, 0})
    ->Args({8, 1, 0, 0, 1})
    ->Args({7, 1, 0, 0, 1})
    ->Args({4, 1, 0, 0, 0})
    ->Args({4, 1, 1, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Stage_Crop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_DepthCore)
    ->ArgNames({"case", "refine", "threads", "alternate"})
    ->Args({0, 0, 8, 0})
    ->Args({0, 0, 8, 1})
    ->Args({1, 1, 8, 0})
    ->Args({1, 1, 8, 1})
    ->Args({1, 0, 8, 1})
    ->Args({1, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Stage_Analyzer)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
