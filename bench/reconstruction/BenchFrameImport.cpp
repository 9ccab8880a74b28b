// Per-frame cost of the reconstruction's frame import at 640 x 480 on the CPU backend, against OpenCV's
// cv::rgbd::depthTo3d followed by cv::rgbd::RgbdNormals (its default method) on the same frames (0 to 4
// of the living-room sequence, in turn).
//
// Ours is timed on the path an engine takes each step: the host hands in an RGBA frame with depth in
// millimetres (SetInputDataRGBA, scale 0.001), then Process uploads it and makes the device depth and
// colour, the point and normal images and the two texture copies. The peer gets the depth already in
// metres and returns points and normals only. Both run on 1 and 8 threads (OpenMP for ours, OpenCV's
// own pool for the peer). Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// to interleave the two.
//
// QUOR_BENCH_BUSY_THREADS=N starts N threads that spin for the whole run, on the cores the run may use
// (taskset), standing for a host process's own threads (a game engine rendering on several threads)
// competing with the workers for the same cores.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DataImportation.h"
#include "GlobalAppState.h"
#include "LivingRoomDataset.h"
#include "quorcore/EventHandler.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr float kFocal = 525.0f, kCx = 319.5f, kCy = 239.5f;

struct Frame {
  std::vector<float> depthMm;
  std::vector<uint32_t> rgba;
  cv::Mat depthMetres;  // the peer's input
};

constexpr int kFrames = 5;  // the frames of the sequence that have colour

Frame LoadFrame(int n)
{
  Frame f;
  const std::string source = recontest::LivingRoomSource(), name = recontest::Padded(n, 5);
  const cv::Mat mm = cv::imread(source + "/depth/" + name + ".png", cv::IMREAD_UNCHANGED);
  const cv::Mat bgr = cv::imread(source + "/color/" + name + ".jpg", cv::IMREAD_COLOR);
  if (mm.size() != cv::Size(kW, kH) || bgr.size() != cv::Size(kW, kH)) return f;
  f.depthMm.resize(kW * kH);
  f.rgba.resize(kW * kH);
  cv::Mat rgba(kH, kW, CV_8UC4, f.rgba.data());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) f.depthMm[y * kW + x] = mm.at<uint16_t>(y, x);
  mm.convertTo(f.depthMetres, CV_32FC1, 0.001);
  return f;
}

// Frames 0 to 4, empty when the test data is missing.
const std::vector<Frame>& LivingRoomFrames()
{
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> all;
    for (int n = 0; n < kFrames; ++n) {
      all.push_back(LoadFrame(n));
      if (all.back().depthMm.empty()) return std::vector<Frame>();
    }
    return all;
  }();
  return frames;
}

void SetThreads(int threads)
{
  omp_set_num_threads(threads);
  cv::setNumThreads(threads);
}

void BM_FrameImport(benchmark::State& state)
{
  const std::vector<Frame>& frames = LivingRoomFrames();
  if (frames.empty()) {
    state.SkipWithError("living-room frames 0 to 4 not found");
    return;
  }
  SetThreads(static_cast<int>(state.range(0)));
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  Quor::GlobalAppState::DeleteInstance();
  Quor::Matrix4x4 K = Quor::Matrix4x4::Identity();
  K(0, 0) = kFocal;
  K(1, 1) = kFocal;
  K(0, 2) = kCx;
  K(1, 2) = kCy;
  DataImportation<float, float4> import;
  import.SetSensorAndIntrinsics(kW, kH, nullptr, K);
  import.Create();
  size_t n = 0;
  for (auto _ : state) {
    const Frame& f = frames[n++ % frames.size()];
    import.SetInputDataRGBA(f.rgba.data(), f.depthMm.data(), 0.001f);
    if (!import.Process()) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(import.GetTextureObjs());
    benchmark::ClobberMemory();
  }
  import.Release();
}

void BM_OpenCVDepthTo3dAndNormals(benchmark::State& state)
{
  const std::vector<Frame>& frames = LivingRoomFrames();
  if (frames.empty()) {
    state.SkipWithError("living-room frames 0 to 4 not found");
    return;
  }
  SetThreads(static_cast<int>(state.range(0)));
  const cv::Matx33f K(kFocal, 0, kCx, 0, kFocal, kCy, 0, 0, 1);
  // Built once, as a user keeps it between frames.
  cv::Ptr<cv::rgbd::RgbdNormals> normals = cv::rgbd::RgbdNormals::create(kH, kW, CV_32F, cv::Mat(K));
  cv::Mat points, normalImage;
  size_t n = 0;
  for (auto _ : state) {
    const Frame& f = frames[n++ % frames.size()];
    cv::rgbd::depthTo3d(f.depthMetres, cv::Mat(K), points);
    (*normals)(points, normalImage);
    benchmark::DoNotOptimize(normalImage.data);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_FrameImport)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVDepthTo3dAndNormals)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Threads that spin until stopped, each allowed on every core the process may use.
class BusyThreads {
public:
  explicit BusyThreads(int count)
  {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const bool pinned = sched_getaffinity(0, sizeof(cores), &cores) == 0;
    for (int i = 0; i < count; ++i) {
      m_threads.emplace_back([this] {
        volatile unsigned x = 1;
        while (!m_stop.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
      });
      if (pinned) pthread_setaffinity_np(m_threads.back().native_handle(), sizeof(cores), &cores);
    }
  }
  ~BusyThreads()
  {
    m_stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : m_threads) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* busyText = std::getenv("QUOR_BENCH_BUSY_THREADS");
  const int busy = busyText != nullptr ? std::max(0, std::atoi(busyText)) : 0;
  benchmark::AddCustomContext("busy_threads", std::to_string(busy));
  {
    BusyThreads spinning(busy);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
