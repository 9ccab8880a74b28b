// See-through, depth and reconstruction together over a recording of the synthetic room, the camera
// paced at the headset's 30 frames a second. The see-through and depth modules are those of the pipeline
// harness; the reconstruction module is the library's own, linked behind the depth module as a host
// links it, with its command module. It reports, over one pass of camera frames after a warm-up:
//   - frames reconstructed a second (frames whose reconstruction step ran: the engine's frame count rose);
//   - frames dropped: camera frames of the pass whose reconstruction step never ran;
//   - latency from the camera device's hand-over of a frame to the end of its reconstruction step, which
//     is where the module publishes its frame to the host's callback;
//   - the time of the reconstruction step itself and the load average of the machine.
// Then command 5 exports the room (coordinate system 0, the standing space of the recording) for the
// accuracy check (recon_room_accuracy.py).
//
// The live output is the module's default, the ray-cast view of every step (--live raycast), or what the
// sample's viewer shows: the live adaptive mesh grouped by sectors (--live adaptive), or none (--live off).
//
//   recon_pipeline_bench --recording <folder> [--frames 150] [--threads 8] [--export <root>]
//                        [--live raycast|adaptive|off]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DepthModule.h"
#include "PipelineHarness.h"
#include "QuorStaticReconstructionLib.h"
#include "RigidReconstructionModule.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::mutex g_mutex;
std::map<uint32_t, int64_t> g_cameraAt;  // depth frame sequence -> camera hand-over (ns)
struct Reconstructed {
  uint32_t sequence;
  int64_t doneAt;
  double stepMs;
};
std::vector<Reconstructed> g_reconstructed;

// The reconstruction module, timing each step and noting which camera frame it reconstructed.
class TimedReconstruction : public RigidReconstructionModule {
public:
  void process() override
  {
    const FrameHandle pending = pendingFrame();
    uint32_t sequence = 0;
    if (pending >= 0)
      if (const void* p = FrameBufferPool::Instance()->GetElementPointer(pending, 2))
        std::memcpy(&sequence, p, 4);
    QuorStaticReconstructionLib* engine = reconstructor();
    const int before = engine ? engine->GetFrameCount() : 0;
    const int64_t t0 = nowNs();
    RigidReconstructionModule::process();
    const int64_t t1 = nowNs();
    if (engine && engine->GetFrameCount() > before) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_reconstructed.push_back({sequence, t1, 1e-6 * double(t1 - t0)});
    }
  }
};

double quantile(std::vector<double> v, double q)
{
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

std::string loadAverage()
{
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

int main(int argc, char** argv)
{
  std::string recording, root = "./", live = "raycast";
  int frames = 150, threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--recording") recording = argv[i + 1];
    if (key == "--frames") frames = std::atoi(argv[i + 1]);
    if (key == "--threads") threads = std::atoi(argv[i + 1]);
    if (key == "--export") root = argv[i + 1];
    if (key == "--live") live = argv[i + 1];
  }
  if (live != "raycast" && live != "adaptive" && live != "off") {
    std::fprintf(stderr, "--live takes raycast, adaptive or off\n");
    return 2;
  }
  if (recording.empty()) {
    std::fprintf(stderr, "usage: %s --recording <folder> [--frames N] [--threads T] [--export <root>]\n",
                 argv[0]);
    return 2;
  }
  setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);
  setenv("QUORKX_VR_FRAME_RATE", "0", 1);  // the harness's camera paces the frames
  setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  std::printf("load average at start: %s\n", loadAverage().c_str());

  pipeline::Pipeline p;
  pipeline::CameraOptions camera;
  camera.frameRate = 30;
  const bool started = p.Start(
      threads,
      [](FrameHandle frame, const pipeline::FrameTimes& times) {
        uint32_t sequence = 0;
        if (const void* e = FrameBufferPool::Instance()->GetElementPointer(frame, 2))
          std::memcpy(&sequence, e, 4);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_cameraAt[sequence] = times.camera;
      },
      camera);
  if (!started) {
    std::fprintf(stderr, "%s\n", p.message().c_str());
    return 1;
  }

  TimedReconstruction recon;
  recon.m_moduleType = ModuleType_RigidReconstruction;
  ExternalCommandModule commands;
  commands.initial();
  recon.link(&commands.commandSubject());
  // What the interface and the samples set before the module starts.
  recon.SetParameterFloat(ReconstructionParam_DatasetFocalLength, float(p.focalLength()));
  recon.SetParameterInt(ReconstructionParam_Quality, ReconstructionPreset_MiddleQuality);
  recon.SetParameterInt(ReconstructionParam_LiveInterval, 300);
  recon.SetParameterString(ReconstructionParam_ExportRoot, root.c_str());
  recon.SetParameterBool(ReconstructionParam_ExportTextured, false);  // untextured: a binary PLY
  if (live == "adaptive") {
    recon.SetParameterBool(ReconstructionParam_LiveRaycast, false);
    recon.SetParameterBool(ReconstructionParam_LiveAdaptiveMesh, true);
    recon.SetParameterBool(ReconstructionParam_Sectors, true);
  }
  if (recon.initial() != 0 || recon.start() != 0) {
    std::fprintf(stderr, "the reconstruction module did not start\n");
    return 1;
  }
  std::thread reconThread, commandThread;
  commands.startThread(commandThread);
  recon.startThread(reconThread);
  recon.link(p.depth()->outputSubject());
  commands.commandSubject().SetCommandBool(ReconstructionCommand_Start, true);
  if (live == "off") {
    // The command slot holds one command at a time: the start is taken first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    commands.commandSubject().SetCommandBool(ReconstructionCommand_LiveExtraction, false);
  }

  auto reconstructedCount = [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reconstructed.size();
  };
  const auto warmEnd = Clock::now() + std::chrono::seconds(120);
  while (reconstructedCount() < 10 && Clock::now() < warmEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint32_t first = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_cameraAt.empty()) {
      std::fprintf(stderr, "no depth frames\n");
      return 1;
    }
    first = g_cameraAt.rbegin()->first + 1;
  }
  const uint32_t last = first + uint32_t(frames) - 1;
  const auto runEnd = Clock::now() + std::chrono::seconds(300);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_cameraAt.empty() && g_cameraAt.rbegin()->first > last + 3) break;
    }
    if (Clock::now() > runEnd) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the step of the last frame end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<double> latencies, steps, intervals;
  size_t done = 0;
  int64_t firstAt = 0, lastAt = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Reconstructed& r : g_reconstructed) {
      if (r.sequence < first || r.sequence > last) continue;
      ++done;
      if (firstAt == 0) firstAt = r.doneAt;
      if (lastAt) intervals.push_back(1e-6 * double(r.doneAt - lastAt));
      lastAt = r.doneAt;
      steps.push_back(r.stepMs);
      auto it = g_cameraAt.find(r.sequence);
      if (it != g_cameraAt.end() && it->second > 0) latencies.push_back(1e-6 * double(r.doneAt - it->second));
    }
  }
  const double span = 1e-9 * double(lastAt - firstAt);
  std::printf(
      "live %s, paced 30 fps, %d threads: %zu of %d camera frames reconstructed, %.1f frames a second, "
      "dropped %ld, "
      "interval median %.1f ms p90 %.1f, latency camera -> reconstruction done median %.1f ms p90 %.1f p99 "
      "%.1f, reconstruction step median %.1f ms p90 %.1f\n",
      live.c_str(), threads, done, frames, done > 1 ? double(done - 1) / span : 0.0,
      long(frames) - long(done), quantile(intervals, 0.5), quantile(intervals, 0.9), quantile(latencies, 0.5),
      quantile(latencies, 0.9), quantile(latencies, 0.99), quantile(steps, 0.5), quantile(steps, 0.9));
  std::printf("load average at the end of the pass: %s\n", loadAverage().c_str());

  const std::string path = root + "Recons3DAsset/bench_room.ply";
  std::remove(path.c_str());
  commands.commandSubject().SetCommandString(ReconstructionCommand_ExportBase, "bench_room");
  const auto exportEnd = Clock::now() + std::chrono::seconds(300);
  while (!fileExists(path) && Clock::now() < exportEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("exported %s: %s\n", path.c_str(), fileExists(path) ? "yes" : "no");

  recon.unlink(p.depth()->outputSubject());
  recon.m_running.store(false);
  recon.notifyDataReady();
  reconThread.join();
  commands.m_running.store(false);
  commands.notifyDataReady();
  commandThread.join();
  recon.unlink(&commands.commandSubject());
  recon.release();
  p.Stop();
  return fileExists(path) ? 0 : 1;
}
