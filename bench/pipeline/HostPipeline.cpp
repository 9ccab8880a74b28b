// The depth pipeline as a host drives it: only the exported QuorKX_* functions and the modules' defaults.
// The host creates the see-through and the depth module, links them, optionally switches the mesh on
// (depth command 0), registers frame callbacks on both and lets the virtual headset replay a recording
// (QuorMakeRecording) paced at a frame rate or as fast as asked. It reports, over one pass of the
// recording's frames:
//   - frames a second at the depth callback and the intervals between callbacks;
//   - dropped frames: camera frames of the pass that never reached the depth callback;
//   - latency: from the see-through callback of a frame to the depth callback of the same frame;
//   - cores busy: the process's processor time over the wall time of the pass;
//   - the see-through module's frames a second over the pass (its callbacks);
//   - accuracy: the depth maps against the recording's ground truth of the frame's own index and of the
//     frames around it (offset -3 .. +3), median over frames of each frame's median error;
//   - the signed error at offset 0 (depth minus truth, and the disparity it implies minus the true
//     disparity), mean and median, binned by true depth, by the angle of the pixel's ray from the optical
//     axis (centre against border of the field) and by the fractional part of the true disparity; and
//     the share of measured disparities by their fractional part (an even spread has 10 % in each). A
//     systematic error survives the fusion's averaging where noise does not, so it is the part to watch.
// Optional busy threads stand for the host's own work (a game engine rendering on several threads).
//
//   bench_host_pipeline --recording <folder> [--fps 30] [--mesh 1] [--refine 1] [--busy 0] [--frames 150]
//                       [--pacing 1]
//
// --refine 0 switches the refine path off after the mesh command (depth command 3), to weigh what it
// costs and gives with the mesh on. --pacing 0 switches the depth module's own pacing at 30 frames a
// second off (its parameter 1001), to show what the pipeline gives beyond that rate when the camera runs
// free.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostFrames.h"
#include "QuorKX_API.h"
#include "SignedDepthError.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPixels = 640 * 480;

struct DepthFrame {
  double at = 0;  // seconds since the start of the run
  uint32_t sequence = 0, recordingFrame = 0;
  int32_t vertices = 0;
  float pose[16] = {};  // element 4: the camera pose the depth goes with, column-major
  std::vector<float> depth;
};

Clock::time_point g_start;
std::mutex g_mutex;
std::vector<DepthFrame> g_depth;
std::vector<double> g_seeThroughAt;  // by sequence number
std::atomic<bool> g_keepDepth{true};

double since() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

void onSeeThrough(int frame)
{
  const double at = since();
  const uint32_t sequence = frameElement<uint32_t>(frame, SeeThroughElement_FrameSequence);
  std::lock_guard<std::mutex> lock(g_mutex);
  noteFirstTime(g_seeThroughAt, sequence, at);
}

void onDepth(int frame)
{
  DepthFrame f;
  f.at = since();
  f.sequence = frameElement<uint32_t>(frame, DepthElement_FrameSequence);
  f.recordingFrame = frameElement<uint32_t>(frame, DepthElement_MetadataA);
  f.vertices = frameElement<int32_t>(frame, DepthElement_VertexCount);
  void* pose = nullptr;
  if (QuorKX_GetPointer(frame, DepthElement_Pose, &pose) == 0 && pose)
    std::memcpy(f.pose, pose, sizeof f.pose);
  void* p = nullptr;
  if (g_keepDepth.load() && QuorKX_GetPointer(frame, DepthElement_Depth, &p) == 0 && p)
    f.depth.assign(static_cast<const float*>(p), static_cast<const float*>(p) + kPixels);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_depth.push_back(std::move(f));
}

// Median error in centimetres of a depth map (centimetres) against a ground truth (metres).
double medianError(const std::vector<float>& depthCm, const std::vector<float>& truth, double* valid)
{
  std::vector<double> e;
  size_t known = 0;
  for (int i = 0; i < kPixels; ++i) {
    if (truth[i] <= 0.0f) continue;
    ++known;
    if (depthCm[i] > 0.0f) e.push_back(std::fabs(depthCm[i] - 100.0 * truth[i]));
  }
  if (valid) *valid = known ? double(e.size()) / double(known) : 0.0;
  return quantile(e, 0.5);
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recording;
  double fps = 30;
  int mesh = 1, refine = 1, busy = 0, frames = 150, pacing = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--recording") recording = argv[i + 1];
    if (key == "--fps") fps = std::atof(argv[i + 1]);
    if (key == "--mesh") mesh = std::atoi(argv[i + 1]);
    if (key == "--refine") refine = std::atoi(argv[i + 1]);
    if (key == "--busy") busy = std::atoi(argv[i + 1]);
    if (key == "--frames") frames = std::atoi(argv[i + 1]);
    if (key == "--pacing") pacing = std::atoi(argv[i + 1]);
  }
  if (recording.empty()) {
    std::fprintf(
        stderr,
        "usage: %s --recording <folder> [--fps F] [--mesh 0|1] [--refine 0|1] [--busy N] [--frames N] "
        "[--pacing 0|1]\n",
        argv[0]);
    return 2;
  }
  setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);
  setenv("QUORKX_VR_FRAME_RATE", std::to_string(fps).c_str(), 1);

  BusyThreads busyThreads(busy);

  g_start = Clock::now();
  int seeThrough = -1, depth = -1;
  if (!startDepthPipeline(recording, seeThrough, depth)) return 1;
  QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData, reinterpret_cast<void*>(&onSeeThrough));
  QuorKX_RegisterCallback(depth, CallbackType_FrameData, reinterpret_cast<void*>(&onDepth));
  if (!pacing) QuorKX_SetParameterBool(depth, FramePacingParam_Enabled, false);
  if (mesh) QuorKX_SetCommandBool(depth, DepthCommand_Mesh, true);
  // The camera the depth maps are computed with (the calibration's, pushed at the start), to set against
  // the recording's rectified cameras below.
  double moduleFocal = NAN, moduleBaseline = NAN;
  QuorKX_GetParameterDouble(depth, DepthParam_FocalLength, &moduleFocal);
  QuorKX_GetParameterDouble(depth, DepthParam_Baseline, &moduleBaseline);
  if (mesh && !refine) QuorKX_SetCommandBool(depth, DepthCommand_Refine, false);

  // Warm-up: the mesh command's case change and the first frames of the engine; then one pass of the
  // recording's frames, counted at the see-through module.
  auto depthCount = [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_depth.size();
  };
  const auto warmEnd = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < warmEnd) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_depth.size() >= 10 && (!mesh || g_depth.back().vertices > 0)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t firstDepth = depthCount();
  uint32_t firstSequence = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    firstSequence = g_depth.back().sequence + 1;
  }
  const double wallStart = since(), cpuStart = cpuSeconds();
  const uint32_t lastSequence = firstSequence + uint32_t(frames) - 1;
  // Paced: until the pass's last camera frame had its chance at the depth module. Free-running: until
  // as many depth frames as the pass has arrived.
  const auto runEnd = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < runEnd) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (fps > 0 && !g_depth.empty() && g_depth.back().sequence >= lastSequence) break;
      if (fps <= 0 && g_depth.size() >= firstDepth + size_t(frames)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double wallEnd = since(), cpuEnd = cpuSeconds();
  g_keepDepth = false;
  QuorKX_Stop();
  busyThreads.stop();

  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<const DepthFrame*> pass;
  for (size_t k = firstDepth; k < g_depth.size(); ++k) {
    const DepthFrame& f = g_depth[k];
    if (f.sequence < firstSequence) continue;
    if (fps > 0 && f.sequence > lastSequence) break;
    if (fps <= 0 && pass.size() >= size_t(frames)) break;
    pass.push_back(&f);
  }
  if (pass.size() < 2) {
    std::fprintf(stderr, "too few depth frames (%zu)\n", pass.size());
    return 1;
  }
  // The see-through module's own rate over the pass: what the host's display gets while the depth runs.
  size_t seeThroughFrames = 0;
  for (double at : g_seeThroughAt)
    if (at >= wallStart && at <= wallEnd) ++seeThroughFrames;
  // Paced: the pass's camera frames the see-through module never published (a depth frame cannot come of
  // those) and the longest gap between its callbacks, to tell its drops from the depth module's.
  long seeThroughMissed = 0;
  double seeThroughGap = 0, previousAt = -1;
  for (uint32_t s = firstSequence; fps > 0 && s <= lastSequence; ++s) {
    const double at = s < g_seeThroughAt.size() ? g_seeThroughAt[s] : -1.0;
    if (at < 0) {
      ++seeThroughMissed;
      continue;
    }
    if (previousAt >= 0) seeThroughGap = std::max(seeThroughGap, 1000.0 * (at - previousAt));
    previousAt = at;
  }
  std::vector<double> intervals, latencies;
  for (size_t k = 0; k < pass.size(); ++k) {
    if (k > 0) intervals.push_back(1000.0 * (pass[k]->at - pass[k - 1]->at));
    const uint32_t s = pass[k]->sequence;
    if (s < g_seeThroughAt.size() && g_seeThroughAt[s] >= 0)
      latencies.push_back(1000.0 * (pass[k]->at - g_seeThroughAt[s]));
  }
  const double span = pass.back()->at - pass.front()->at;
  const double rate = double(pass.size() - 1) / span;
  const uint32_t cameraFrames =
      fps > 0 ? uint32_t(frames) : pass.back()->sequence - pass.front()->sequence + 1;
  const long dropped = long(cameraFrames) - long(pass.size());

  std::printf(
      "fps %s mesh %d refine %d busy %d pacing %d: depth callbacks %zu over %u camera frames, %.1f fps "
      "(interval "
      "median "
      "%.1f ms, p90 %.1f, max %.1f), %s %ld, latency median %.1f ms p99 %.1f, cores busy %.2f, "
      "see-through %.1f fps\n",
      fps > 0 ? std::to_string(int(fps)).c_str() : "free", mesh, mesh && refine ? 1 : 0, busy, pacing,
      pass.size(), cameraFrames, rate, quantile(intervals, 0.5), quantile(intervals, 0.9),
      quantile(intervals, 1.0), fps > 0 ? "dropped" : "camera frames skipped", dropped,
      quantile(latencies, 0.5), quantile(latencies, 0.99), (cpuEnd - cpuStart) / (wallEnd - wallStart),
      double(seeThroughFrames) / (wallEnd - wallStart));
  if (fps > 0)
    std::printf("  see-through: %ld of the pass's camera frames not published, longest gap %.1f ms\n",
                seeThroughMissed, seeThroughGap);

  // Accuracy by offset against the ground truth.
  std::printf("  accuracy (median over frames of the frame's median error, cm; valid share) by offset:");
  for (int offset = -3; offset <= 3; ++offset) {
    std::vector<double> medians, valids;
    for (const DepthFrame* f : pass) {
      const long index = long(f->recordingFrame) + offset;
      if (f->depth.empty() || index < 0) continue;
      const std::vector<float> truth = readRectDepth(recording, index, kPixels);
      if (truth.empty()) continue;
      double valid = 0;
      const double m = medianError(f->depth, truth, &valid);
      if (std::isfinite(m)) medians.push_back(m), valids.push_back(valid);
    }
    std::printf(" %+d: %.2f (%.2f)", offset, quantile(medians, 0.5), quantile(valids, 0.5));
  }
  std::printf("\n");

  // Signed error at offset 0: the frame's own ground truth, with the rectified cameras of the recording.
  std::ifstream sceneFile(recording + "/groundtruth/scene.json");
  const std::string scene((std::istreambuf_iterator<char>(sceneFile)), std::istreambuf_iterator<char>());
  SignedErrors signedErrors(640, kPixels);
  signedErrors.focal = sceneValue(scene, "focal", "rectified");
  signedErrors.fb = signedErrors.focal * 0.1 * sceneValue(scene, "baseline_mm", "rectified");
  signedErrors.cx = sceneValue(scene, "cx", "rectified") - sceneValue(scene, "x", "depth_window");
  signedErrors.cy = sceneValue(scene, "cy", "rectified") - sceneValue(scene, "y", "depth_window");
  if (!(signedErrors.fb > 0) || !std::isfinite(signedErrors.cx) || !std::isfinite(signedErrors.cy)) {
    std::printf("  signed error: no rectified cameras in the recording's scene.json\n");
    return 0;
  }
  std::printf("  depth module's camera: focal %.4f px, baseline %.4f cm; the recording's: %.4f px, %.4f cm\n",
              moduleFocal, moduleBaseline, signedErrors.focal, signedErrors.fb / signedErrors.focal);
  for (const DepthFrame* f : pass) {
    if (f->depth.empty()) continue;
    const std::vector<float> truth = readRectDepth(recording, long(f->recordingFrame), kPixels);
    if (!truth.empty()) signedErrors.add(f->depth, truth);
  }
  signedErrors.print();

  // The pose of each depth frame against the recording's rectified left camera (headset pose of the
  // frame x "rect_left" of "camera_to_head"). The published pose lives in the left-handed space (the
  // standing space with z negated); its camera axes may follow another convention than the maker's
  // (x right, y down, z forward), so the rotation is compared under each sign convention of the axes
  // and the closest is reported.
  std::ifstream posesFile(recording + "/poses.bin", std::ios::binary | std::ios::ate);
  std::vector<float> raw(posesFile ? size_t(posesFile.tellg()) / sizeof(float) : 0);
  posesFile.seekg(0);
  posesFile.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size() * sizeof(float)));
  double c2h[16] = {};
  {
    const size_t at = scene.find("\"rect_left\"", scene.find("\"camera_to_head\""));
    size_t pos = at == std::string::npos ? std::string::npos : scene.find('[', at);
    for (int k = 0; k < 16 && pos != std::string::npos; ++k) {
      char* end = nullptr;
      c2h[k] = std::strtod(scene.c_str() + pos + 1, &end);
      pos = size_t(end - scene.c_str());
    }
  }
  std::vector<double> moved;
  std::vector<std::vector<double>> turned(8);
  for (const DepthFrame* f : pass) {
    const size_t i = size_t(f->recordingFrame) * 12;
    if (i + 12 > raw.size()) continue;
    double camR[3][3], camT[3];
    for (int r = 0; r < 3; ++r) {
      camT[r] = raw[i + 4 * r + 3];
      for (int c = 0; c < 3; ++c) {
        camR[r][c] = 0;
        for (int k = 0; k < 3; ++k) camR[r][c] += raw[i + 4 * r + k] * c2h[4 * k + c];
        camT[r] += raw[i + 4 * r + c] * c2h[4 * c + 3];
      }
    }
    const double flipZ[3] = {1, 1, -1};
    double d2 = 0;
    for (int r = 0; r < 3; ++r) d2 += std::pow(flipZ[r] * f->pose[12 + r] - camT[r], 2);
    moved.push_back(100.0 * std::sqrt(d2));
    for (int signs = 0; signs < 8; ++signs) {
      double trace = 0;  // trace of (Z published C)^T truth, C = diag of the signs
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          trace += flipZ[r] * f->pose[4 * c + r] * ((signs >> c) & 1 ? -1.0 : 1.0) * camR[r][c];
      turned[size_t(signs)].push_back(std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI);
    }
  }
  int best = 0;
  for (int signs = 1; signs < 8; ++signs)
    if (quantile(turned[size_t(signs)], 0.5) < quantile(turned[size_t(best)], 0.5)) best = signs;
  std::printf(
      "  depth frame pose against the rectified left camera: position median %.3f cm, rotation median "
      "%.3f deg (camera axes signs %c%c%c)\n",
      quantile(moved, 0.5), quantile(turned[size_t(best)], 0.5), best & 1 ? '-' : '+', best & 2 ? '-' : '+',
      best & 4 ? '-' : '+');
  return 0;
}
