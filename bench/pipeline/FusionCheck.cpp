// Where the exported room's error comes from: the same reconstruction engine fed on the host's path
// (SetInputDataRGBA at scale 0.01, SetExternalCameraPose, RunTrackingProcess, ExportModel in coordinate
// system 0), with the depth and the poses taken from the depth module or from the recording's ground
// truth, so that depth, poses and fusion can be told apart:
//   own        the depth module's depth frames with their own poses (what the host's module gets);
//   ownclean   the same with every depth more than 10 cm off the ground truth removed (an oracle: what
//              the gross errors cost the room);
//   truepose   the same depth with the ground-truth poses of the rectified left camera;
//   truedepth  the ground-truth depth of the depth window (groundtruth/rect_depth) at the true poses;
//   noisy      the ground-truth depth with independent Gaussian noise (--noise, cm, default 3) at the
//              true poses: what the fusion makes of noise that is not correlated between frames;
//   dataset    the ground-truth pinhole dataset (groundtruth/dataset: focal 525, centred principal
//              point, millimetre depth) at its poses, as a second, exactly centred camera.
// Each variant writes <out>/<variant>/room.ply (untextured), for recon_room_accuracy.py or
// room_breakdown.py. The depth module runs unpaced with one frame under way, so every recording frame
// gives one depth frame.
//
//   recon_fusion_check --recording <folder> --out <folder> [--threads 7] [--variants own,truepose,...]
//                      [--principal-offset DX DY] [--noise CM] [--mesh 1] [--dump-depth 1]
//
//   given      the depth frames of --depth-dir <folder> (NNNNNN.f32 as --dump-depth writes them; 0 or
//              less where none) with the module's colours and poses: another stage's or another filter's
//              depth of the same frames (depth_stages --dump writes each stage's maps) through this fusion.
// --dump-depth 1 also writes the depth module's frames to <out>/depth/NNNNNN.f32 (640 x 480 floats,
// centimetres, 0 where none; NNNNNN the recording frame), for a peer's fusion of the same depth
// (recon_peer_fusion.py).
// --mesh 1 switches the depth module's mesh on (depth case 1 with the refine path) before frames are taken;
// by default the module runs depth case 0, as it does for a host that does not ask for its mesh.
// --principal-offset DX DY (whole pixels) shifts the depth window's images by (DX, DY) before the
// engine gets them (not the dataset's), which is the engine seeing a camera whose principal point lies
// (DX, DY) from the image centre: the engine takes the centre. The default, 1 1, is where the window's
// principal point lies and what the reconstruction module does; 0 0 shows the frames unmoved.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "DepthModule.h"
#include "PipelineHarness.h"
#include "QuorStaticReconstructionLib.h"
#include "quorkx/FrameBufferPool.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = DepthModule::kWidth, kH = DepthModule::kHeight, kPixels = kW * kH;

struct Frame {
  uint32_t index = 0;
  std::vector<uint8_t> colour;  // RGBA
  std::vector<float> depth;     // centimetres, 0 where none
  float pose[16] = {};          // column by column, as the depth frame carries it
};

struct Collector {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Frame> frames;
  size_t wanted = 0;
  bool accepting = true;
};
Collector g_collector;

void onDepth(FrameHandle frame)
{
  FrameBufferPool* pool = FrameBufferPool::Instance();
  const void* c = pool->GetElementPointer(frame, DepthModule::kColour);
  const void* d = pool->GetElementPointer(frame, DepthModule::kDepth);
  const void* p = pool->GetElementPointer(frame, DepthModule::kPose);
  const void* m = pool->GetElementPointer(frame, DepthModule::kFirstMetadata);
  if (!c || !d || !p || !m) return;
  Frame f;
  std::memcpy(&f.index, m, 4);
  f.colour.assign(static_cast<const uint8_t*>(c), static_cast<const uint8_t*>(c) + 4 * kPixels);
  f.depth.assign(static_cast<const float*>(d), static_cast<const float*>(d) + kPixels);
  std::memcpy(f.pose, p, 64);
  std::lock_guard<std::mutex> lock(g_collector.mutex);
  if (!g_collector.accepting || g_collector.frames.size() >= g_collector.wanted) return;
  // A frame index seen before (the replay wrapped round) is not taken twice.
  for (const Frame& o : g_collector.frames)
    if (o.index == f.index) return;
  g_collector.frames.push_back(std::move(f));
  g_collector.arrived.notify_all();
}

// The pose of a dataset frame (row-major 4 x 4 text) as the depth frame carries it (column by column).
bool readDatasetPose(const fs::path& path, float* columnMajor)
{
  std::ifstream in(path);
  double r[16];
  for (double& v : r)
    if (!(in >> v)) return false;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) columnMajor[4 * col + row] = static_cast<float>(r[4 * row + col]);
  return true;
}

std::vector<float> readFloats(const fs::path& path, size_t count)
{
  std::vector<float> v(count, 0.0f);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(count * sizeof(float)));
  return in ? v : std::vector<float>();
}

struct Input {
  const uint8_t* colour;
  std::vector<float> depthCm;
  const float* pose;  // column-major
};

// One engine over the inputs, exported untextured in coordinate system 0; false when it failed.
bool fuseAndExport(const std::vector<Input>& inputs, float focal, int dx, int dy, const fs::path& out)
{
  QuorStaticReconstructionLib* lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
  lib->GetEventHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
  lib->ApplyConfigPreset(0);  // what the reconstruction module applies
  unsigned source = 0;
  lib->SetParameter(2, &source, 3);
  lib->SetParameter(8, &focal, 4);
  if (!lib->Init()) {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    return false;
  }
  lib->Start();
  int fused = 0;
  std::vector<float> shifted(kPixels);
  for (const Input& in : inputs) {
    // Pixel (c, r) of the frame goes to (c - dx, r - dy): the engine, which puts the principal point at
    // the image centre, then sees the camera as one whose principal point is (dx, dy) from the centre.
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        const int sc = c + dx, sr = r + dy;
        shifted[r * kW + c] = (sc >= 0 && sc < kW && sr >= 0 && sr < kH) ? in.depthCm[sr * kW + sc] : 0.0f;
      }
    lib->SetInputDataRGBA(in.colour, shifted.data(), 0.01f);
    lib->SetExternalCameraPose(Quor::Matrix4x4::FromColumnMajor(in.pose));
    if (lib->RunTrackingProcess() == 0) ++fused;
  }
  fs::create_directories(out);
  lib->ExportModel((out / "room").string(), Quor::COORDSYS_BASE, false, false, false, false, false, {});
  QuorStaticReconstructionLib::ReleaseReconstructorInstance();
  std::printf("  %d of %zu frames fused, exported to %s\n", fused, inputs.size(), out.c_str());
  return fs::exists(out / "room.ply");
}

double maxPoseDifference(const float* a, const float* b, double& angleDeg)
{
  double t = 0;
  for (int r = 0; r < 3; ++r) t += (a[12 + r] - b[12 + r]) * (a[12 + r] - b[12 + r]);
  // Angle of a^T b from its trace.
  double trace = 0;
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 3; ++r) trace += double(a[4 * k + r]) * double(b[4 * k + r]);
  angleDeg = std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
  return std::sqrt(t);
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recording, outRoot, depthDir, variants = "own,truepose,truedepth,dataset";
  int threads = 7;
  int dx = 1, dy = 1, mesh = 0, dumpDepth = 0;
  float noiseCm = 3.0f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--recording" && i + 1 < argc)
      recording = argv[++i];
    else if (a == "--out" && i + 1 < argc)
      outRoot = argv[++i];
    else if (a == "--threads" && i + 1 < argc)
      threads = std::max(1, std::atoi(argv[++i]));
    else if (a == "--variants" && i + 1 < argc)
      variants = argv[++i];
    else if (a == "--mesh" && i + 1 < argc)
      mesh = std::atoi(argv[++i]);
    else if (a == "--depth-dir" && i + 1 < argc)
      depthDir = argv[++i];
    else if (a == "--dump-depth" && i + 1 < argc)
      dumpDepth = std::atoi(argv[++i]);
    else if (a == "--noise" && i + 1 < argc)
      noiseCm = std::strtof(argv[++i], nullptr);
    else if (a == "--principal-offset" && i + 2 < argc) {
      dx = std::atoi(argv[++i]);
      dy = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s --recording <folder> --out <folder> [--threads T] [--variants a,b] "
                   "[--principal-offset DX DY] [--noise CM] [--mesh 1] [--dump-depth 1] [--depth-dir D]\n",
                   argv[0]);
      return 2;
    }
  }
  if (recording.empty() || outRoot.empty()) {
    std::fprintf(stderr, "--recording and --out are needed\n");
    return 2;
  }
  const fs::path gt = fs::path(recording) / "groundtruth";
  auto wants = [&](const char* v) {
    return ("," + variants + ",").find(std::string(",") + v + ",") != std::string::npos;
  };
  setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);

  size_t frameCount = 0;
  while (fs::exists(gt / "dataset" /
                    ("frame-" + std::string(6 - std::min<size_t>(6, std::to_string(frameCount).size()), '0') +
                     std::to_string(frameCount) + ".pose.txt")))
    ++frameCount;
  if (frameCount == 0) {
    std::fprintf(stderr, "%s has no ground-truth dataset\n", recording.c_str());
    return 1;
  }
  auto datasetName = [](size_t i, const char* what) {
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06zu.%s", i, what);
    return std::string(name);
  };

  // The depth module's frames, one per recording frame.
  std::vector<Frame> frames;
  double focal = 0;
  if (wants("own") || wants("ownclean") || wants("truepose") || wants("truedepth") || wants("noisy") ||
      wants("given")) {
    g_collector.wanted = frameCount;
    pipeline::Pipeline p;
    pipeline::CameraOptions camera;
    camera.maxInFlight = 1;
    g_collector.accepting = !mesh;
    if (!p.Start(
            threads, [](FrameHandle f, const pipeline::FrameTimes&) { onDepth(f); }, camera)) {
      std::fprintf(stderr, "%s\n", p.message().c_str());
      return 1;
    }
    if (mesh) {
      // Depth case 1 with the refine path, as the host's mesh command sets it; the frames of the case change
      // are not taken (the replay brings them round again).
      p.Command(0, true);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::lock_guard<std::mutex> lock(g_collector.mutex);
      g_collector.accepting = true;
    }
    focal = p.focalLength();
    {
      std::unique_lock<std::mutex> lock(g_collector.mutex);
      g_collector.arrived.wait_for(lock, std::chrono::seconds(600),
                                   [&] { return g_collector.frames.size() >= frameCount; });
      frames = std::move(g_collector.frames);
    }
    p.Stop();
    std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.index < b.index; });
    std::printf("depth module: %zu frames, focal length %.4f\n", frames.size(), focal);
  }

  if (dumpDepth) {
    const fs::path folder = fs::path(outRoot) / "depth";
    fs::create_directories(folder);
    for (const Frame& f : frames) {
      char name[32];
      std::snprintf(name, sizeof name, "%06u.f32", f.index);
      std::ofstream o(folder / name, std::ios::binary);
      o.write(reinterpret_cast<const char*>(f.depth.data()), std::streamsize(f.depth.size() * sizeof(float)));
      if (!o) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        return 1;
      }
    }
    std::printf("depth frames written to %s\n", folder.c_str());
  }
  // The true poses, and how far the depth frames' own poses are from them.
  std::vector<std::array<float, 16>> truePose(frameCount);
  for (size_t i = 0; i < frameCount; ++i)
    if (!readDatasetPose(gt / "dataset" / datasetName(i, "pose.txt"), truePose[i].data())) {
      std::fprintf(stderr, "no pose for dataset frame %zu\n", i);
      return 1;
    }
  double worstT = 0, worstA = 0;
  for (const Frame& f : frames) {
    if (f.index >= frameCount) continue;
    double a = 0;
    worstT = std::max(worstT, maxPoseDifference(f.pose, truePose[f.index].data(), a));
    worstA = std::max(worstA, a);
  }
  if (!frames.empty())
    std::printf("depth frames' poses against the true poses: at most %.4f cm, %.4f deg\n", 100 * worstT,
                worstA);

  // The ground-truth depth of the depth window of a recording frame (metres; empty when absent).
  auto rectDepth = [&](uint32_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%06u.f32", index);
    return readFloats(gt / "rect_depth" / name, kPixels);
  };

  // The depth frames' error against the ground truth (cm): its size, its tail, and how much of it the
  // next frame repeats at the same pixel (the fusion averages out only what is not repeated).
  if (!frames.empty()) {
    std::vector<double> prev(kPixels, NAN), cur(kPixels, NAN), all;
    double sxy = 0, sxx = 0, syy = 0;
    size_t pairs = 0, far = 0;
    for (const Frame& f : frames) {
      const std::vector<float> z = rectDepth(f.index);
      if (z.empty()) break;
      for (int k = 0; k < kPixels; ++k) {
        cur[k] = (z[k] > 0 && f.depth[k] > 0) ? double(f.depth[k]) - 100.0 * z[k] : NAN;
        if (std::isnan(cur[k])) continue;
        all.push_back(cur[k]);
        if (std::fabs(cur[k]) > 10.0) ++far;
        if (!std::isnan(prev[k])) {
          sxy += cur[k] * prev[k];
          sxx += prev[k] * prev[k];
          syy += cur[k] * cur[k];
          ++pairs;
        }
      }
      std::swap(prev, cur);
    }
    if (!all.empty()) {
      std::vector<double> a = all;
      for (double& v : a) v = std::fabs(v);
      std::sort(all.begin(), all.end());
      std::sort(a.begin(), a.end());
      auto q = [](const std::vector<double>& v, double p) { return v[size_t(p * double(v.size() - 1))]; };
      std::printf(
          "depth frames against rect_depth: signed median %.2f cm, p10 %.2f, p90 %.2f; |error| median "
          "%.2f cm, p90 %.2f; beyond 10 cm %.1f %%; same pixel, next frame: correlation %.2f (%zu pairs)\n",
          q(all, 0.5), q(all, 0.1), q(all, 0.9), q(a, 0.5), q(a, 0.9),
          100.0 * double(far) / double(all.size()), pairs ? sxy / std::sqrt(sxx * syy) : 0.0, pairs);
    }
  }

  int status = 0;
  auto run = [&](const char* name, const std::vector<Input>& inputs, float f, int ox, int oy) {
    std::printf("%s: %zu frames, focal %.4f, principal point (%d, %d)\n", name, inputs.size(), f, 320 + ox,
                240 + oy);
    std::fflush(stdout);
    if (!fuseAndExport(inputs, f, ox, oy, fs::path(outRoot) / name)) {
      std::printf("  %s: the export failed\n", name);
      status = 1;
    }
    std::fflush(stdout);
  };
  if (wants("own")) {
    std::vector<Input> in;
    for (const Frame& f : frames) in.push_back({f.colour.data(), f.depth, f.pose});
    run("own", in, float(focal), dx, dy);
  }
  if (wants("ownclean")) {
    // Only the depths within 10 cm of the truth: what the gross errors of the module's depth cost the room
    // against what its small, frame-to-frame correlated errors cost.
    std::vector<Input> in;
    size_t dropped = 0, kept = 0;
    for (const Frame& f : frames) {
      const std::vector<float> z = rectDepth(f.index);
      if (z.empty()) continue;
      std::vector<float> depth = f.depth;
      for (int k = 0; k < kPixels; ++k) {
        if (!(depth[k] > 0)) continue;
        const bool good = z[k] > 0 && std::fabs(depth[k] - 100.0f * z[k]) <= 10.0f;
        ++(good ? kept : dropped);
        if (!good) depth[k] = 0.0f;
      }
      in.push_back({f.colour.data(), std::move(depth), f.pose});
    }
    std::printf(
        "ownclean: %.2f %% of the depths dropped (more than 10 cm off, or where the truth sees nothing)\n",
        kept + dropped ? 100.0 * double(dropped) / double(kept + dropped) : 0.0);
    run("ownclean", in, float(focal), dx, dy);
  }
  if (wants("given")) {
    std::vector<Input> in;
    size_t missing = 0;
    for (const Frame& f : frames) {
      char name[32];
      std::snprintf(name, sizeof name, "%06u.f32", f.index);
      std::vector<float> depth = readFloats(fs::path(depthDir) / name, kPixels);
      if (depth.empty()) {
        ++missing;
        continue;
      }
      for (float& v : depth) v = v > 0 ? v : 0.0f;
      in.push_back({f.colour.data(), std::move(depth), f.pose});
    }
    std::printf("given: depth of %s, %zu frames without a file\n", depthDir.c_str(), missing);
    run("given", in, float(focal), dx, dy);
  }
  if (wants("truepose")) {
    std::vector<Input> in;
    for (const Frame& f : frames)
      if (f.index < frameCount) in.push_back({f.colour.data(), f.depth, truePose[f.index].data()});
    run("truepose", in, float(focal), dx, dy);
  }
  // The ground-truth depth of each depth frame (cm), each value passed through `perturb`.
  auto trueDepthInputs = [&](const std::function<float(float)>& perturb) {
    std::vector<Input> in;
    for (const Frame& f : frames) {
      if (f.index >= frameCount) continue;
      std::vector<float> z = rectDepth(f.index);
      if (z.empty()) continue;
      for (float& v : z) v = v > 0 ? perturb(100.0f * v) : 0.0f;
      in.push_back({f.colour.data(), std::move(z), truePose[f.index].data()});
    }
    return in;
  };
  if (wants("truedepth"))
    run("truedepth", trueDepthInputs([](float cm) { return cm; }), float(focal), dx, dy);
  if (wants("noisy")) {
    // The ground-truth depth with independent Gaussian noise per pixel and frame, of the size the depth
    // module's error has (--noise, cm): noise of that kind averages out in the fusion.
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, noiseCm);
    run("noisy", trueDepthInputs([&](float cm) { return std::max(1.0f, cm + gauss(rng)); }), float(focal), dx,
        dy);
  }
  if (wants("dataset")) {
    std::vector<uint8_t> grey(4 * kPixels, 128);
    std::vector<Input> in;
    for (size_t i = 0; i < frameCount; ++i) {
      const cv::Mat d =
          cv::imread((gt / "dataset" / datasetName(i, "depth.png")).string(), cv::IMREAD_UNCHANGED);
      if (d.type() != CV_16U || d.cols != kW || d.rows != kH) continue;
      std::vector<float> cm(kPixels);
      for (int k = 0; k < kPixels; ++k) cm[k] = 0.1f * d.at<uint16_t>(k / kW, k % kW);
      in.push_back({grey.data(), std::move(cm), truePose[i].data()});
    }
    run("dataset", in, 525.0f, 0, 0);
  }
  return status;
}
