// The AI vision and human detection modules as a host drives them: the exported QuorKX_* functions, the
// see-through module paced at the headset's 30 frames a second by the virtual headset, replaying a
// recording of the room with people (made here), and the room models fitted by the model fitter. Each
// configuration runs for a while, in rounds that take the configurations in turn; per configuration the
// medians over rounds of:
//   - frames labelled a second: the module's callbacks over the run's wall time;
//   - latency: from the see-through callback of a camera frame to the module's callback of the same frame
//     (median and 90th percentile over the run);
//   - camera frames: see-through callbacks a second (the pacing the modules are offered).
// The AI vision module runs with each refinement type (int parameter 1: 0 none, 1 vote per superpixel,
// 2 merge and vote per region, 3 superpixels only), the human detection module with its depth stage off
// and on. --busy N adds N threads that spin for the whole run (a host's own work on the same cores; run the
// program under taskset to share them); --frames sets the recording's length (frames at 30 a second,
// replayed in a loop). --reference 1 adds every configuration again with the segmentation pipeline as
// first written (QUOR_SEGMENTATION_REFERENCE=1 while the modules start), taken in turn with the others.
//
//   bench_vision [--seconds 12] [--rounds 3] [--frames 300] [--busy 0] [--reference 0] [--work <folder>]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "RecordingMaker.h"
#include "SegModel.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_start;
std::mutex g_mutex;
std::vector<double> g_seeThroughAt;                       // by sequence number
std::vector<std::pair<uint32_t, double>> g_moduleFrames;  // sequence, arrival
int g_sequenceElement = AIVisionElement_FrameSequence;

double since() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

uint32_t word(int frame, unsigned short index)
{
  uint32_t v = 0;
  void* p = nullptr;
  if (QuorKX_GetPointer(frame, index, &p) == 0 && p) std::memcpy(&v, p, 4);
  return v;
}

void onSeeThrough(int frame)
{
  const double at = since();
  const uint32_t sequence = word(frame, SeeThroughElement_FrameSequence);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (sequence >= g_seeThroughAt.size()) g_seeThroughAt.resize(sequence + 1024, -1.0);
  if (g_seeThroughAt[sequence] < 0) g_seeThroughAt[sequence] = at;
}

void onModule(int frame)
{
  const double at = since();
  const uint32_t sequence = word(frame, static_cast<unsigned short>(g_sequenceElement));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_moduleFrames.emplace_back(sequence, at);
}

struct Figures {
  double labelledPerSecond = 0, cameraPerSecond = 0, latencyMedian = 0, latencyP90 = 0;
};

double cpuSeconds()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// kind 7: AI vision (refinement type as asked); 6: human detection (depth stage as asked).
bool runOnce(int kind, bool depthStage, int refine, bool reference, const std::string& models, double seconds,
             Figures& f, double& cores)
{
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seeThroughAt.clear();
    g_moduleFrames.clear();
  }
  g_sequenceElement = kind == ModuleType_AIVision ? int(AIVisionElement_FrameSequence)
                                                  : int(HumanDetectionElement_FrameSequence);
  const int settingsParam =
      kind == ModuleType_AIVision ? int(AIVisionParam_Settings) : int(HumanDetectionParam_Settings);
  int see = -1, module = -1;
  if (QuorKX_Initial() != 0 || QuorKX_CreateModule(ModuleType_SeeThrough, &see) != 0 ||
      QuorKX_CreateModule(kind, &module) != 0)
    return false;
  unsigned char block[368] = {};
  void* p = block;
  QuorKX_GetParameterStruct(module, settingsParam, &p);
  std::memset(block, 0, 260);
  std::memcpy(block, models.data(), std::min<size_t>(models.size(), 259));
  const int32_t length = static_cast<int32_t>(models.size());
  std::memcpy(block + 260, &length, 4);
  if (QuorKX_SetParameterStruct(module, settingsParam, block) != 0) return false;
  if (kind == ModuleType_HumanDetection)
    QuorKX_SetParameterBool(module, HumanDetectionParam_DepthStage, depthStage);
  if (kind == ModuleType_AIVision && QuorKX_SetParameterInt(module, AIVisionParam_RefineType, refine) != 0)
    return false;
  // The segmentation library takes its pipeline at initialisation, in the module's start.
  if (reference)
    ::setenv("QUOR_SEGMENTATION_REFERENCE", "1", 1);
  else
    ::unsetenv("QUOR_SEGMENTATION_REFERENCE");
  const bool started = QuorKX_StartModule(see) == 0 && QuorKX_StartModule(module) == 0;
  ::unsetenv("QUOR_SEGMENTATION_REFERENCE");
  if (!started) {
    std::fprintf(stderr, "the modules did not start\n");
    QuorKX_Stop();
    return false;
  }
  QuorKX_RegisterCallback(see, CallbackType_FrameData, reinterpret_cast<void*>(&onSeeThrough));
  QuorKX_RegisterCallback(module, CallbackType_FrameData, reinterpret_cast<void*>(&onModule));
  // A warm-up: the first frames carry the start of the threads and the first network pass.
  g_start = Clock::now();
  QuorKX_ModuleLink(see, module, LinkMode_Link);
  std::this_thread::sleep_for(std::chrono::duration<double>(2.0));
  double from = 0;
  size_t firstModule = 0, firstCamera = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    from = since();
    firstModule = g_moduleFrames.size();
    firstCamera =
        std::count_if(g_seeThroughAt.begin(), g_seeThroughAt.end(), [](double t) { return t >= 0; });
  }
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<double> latencies;
  double to = 0;
  size_t modules = 0, cameras = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    to = since();
    for (size_t k = firstModule; k < g_moduleFrames.size(); ++k) {
      const auto& [sequence, at] = g_moduleFrames[k];
      if (sequence < g_seeThroughAt.size() && g_seeThroughAt[sequence] >= 0)
        latencies.push_back(at - g_seeThroughAt[sequence]);
    }
    modules = g_moduleFrames.size() - firstModule;
    cameras = std::count_if(g_seeThroughAt.begin(), g_seeThroughAt.end(), [](double t) { return t >= 0; }) -
              firstCamera;
  }
  cores = (cpuSeconds() - cpu0) / (to - from);
  QuorKX_Stop();
  std::sort(latencies.begin(), latencies.end());
  f.labelledPerSecond = modules / (to - from);
  f.cameraPerSecond = cameras / (to - from);
  f.latencyMedian = latencies.empty() ? -1 : 1000 * latencies[latencies.size() / 2];
  f.latencyP90 = latencies.empty() ? -1 : 1000 * latencies[latencies.size() * 9 / 10];
  return true;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
  double seconds = 12;
  int rounds = 3, frames = 300, busy = 0, withReference = 0;
  std::string work = "bench_vision_work";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--work")
      work = argv[i + 1];
    else if (a == "--frames")
      frames = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--busy")
      busy = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--reference")
      withReference = std::atoi(argv[i + 1]);
  }
  const fs::path root = fs::absolute(work);
  fs::create_directories(root);
  std::string error;
  const std::string models = (root / "models").string();
  if (!quorseg::FitRoomModels(models, error)) {
    std::fprintf(stderr, "models: %s\n", error.c_str());
    return 1;
  }
  quorrec::RecordingOptions o;
  o.folder = (root / "recording").string();
  o.seed = 9;
  o.frameCount = frames;
  o.people = 2;
  o.writeScene = o.writeCameraDepth = o.writeRectifiedViews = o.writeRectifiedDepth = o.writeDataset = false;
  const quorrec::RecordingResult made = quorrec::MakeRecording(o);
  if (!made.ok) {
    std::fprintf(stderr, "recording: %s\n", made.message.c_str());
    return 1;
  }
  ::setenv("QUORKX_VR_RECORDING", o.folder.c_str(), 1);
  ::unsetenv("QUORKX_VR_FRAME_RATE");  // the recording's 30 frames a second

  struct Config {
    std::string name;
    int kind = 0;
    bool depth = false;
    int refine = 0;
    bool reference = false;
    std::vector<double> fps, camera, median, p90, cores;
  };
  std::vector<Config> configs;
  auto add = [&configs](const std::string& name, int kind, bool depth, int refine, bool reference) {
    Config c;
    c.name = name;
    c.kind = kind;
    c.depth = depth;
    c.refine = refine;
    c.reference = reference;
    configs.push_back(c);
  };
  for (int reference = 0; reference <= (withReference ? 1 : 0); ++reference) {
    const std::string pipeline = reference ? " (reference pipeline)" : "";
    for (int refine = 0; refine <= 3; ++refine)
      add("see-through + AI vision, refinement type " + std::to_string(refine) + pipeline,
          ModuleType_AIVision, false, refine, reference == 1);
    add("see-through + human detection" + pipeline, ModuleType_HumanDetection, false, 0, reference == 1);
    add("see-through + human detection, depth stage on" + pipeline, ModuleType_HumanDetection, true, 0,
        reference == 1);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i)
    spinners.emplace_back([&stop] {
      volatile uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
  double load[3] = {};
  for (int r = 0; r < rounds; ++r) {
    for (Config& c : configs) {
      Figures f;
      double cores = 0;
      if (!runOnce(c.kind, c.depth, c.refine, c.reference, models, seconds, f, cores)) {
        stop.store(true);
        for (std::thread& t : spinners) t.join();
        return 1;
      }
      std::printf(
          "round %d, %s: %.2f frames labelled/s (camera %.1f/s), latency median %.0f ms, p90 %.0f ms, "
          "%.1f cores busy\n",
          r, c.name.c_str(), f.labelledPerSecond, f.cameraPerSecond, f.latencyMedian, f.latencyP90, cores);
      std::fflush(stdout);
      c.fps.push_back(f.labelledPerSecond);
      c.camera.push_back(f.cameraPerSecond);
      c.median.push_back(f.latencyMedian);
      c.p90.push_back(f.latencyP90);
      c.cores.push_back(cores);
    }
  }
  stop.store(true);
  for (std::thread& t : spinners) t.join();
  if (std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2]) {
  }
  std::printf(
      "\nmedians over %d rounds of %.0f s, %d busy threads beside (load average %.1f %.1f %.1f, %u "
      "processors "
      "online):\n",
      rounds, seconds, busy, load[0], load[1], load[2], std::thread::hardware_concurrency());
  for (const Config& c : configs)
    std::printf(
        "  %-68s %.2f frames labelled/s, camera %.1f/s, latency median %.0f ms, p90 %.0f ms, %.1f cores\n",
        c.name.c_str(), median(c.fps), median(c.camera), median(c.median), median(c.p90), median(c.cores));
  return 0;
}
