// The voxel-hashing volume on livingroom1 (640 x 480, 1 cm voxels, the reference trajectory): time per
// frame of the integration (allocation, frustum scan and fusion) and of a ray cast at the frame's pose,
// on 1 and 8 threads, against OpenCV's HashTSDF volume (integrate, raycast) and Open3D's VoxelBlockGrid
// (integrate, ray_cast; a Python script on Debian's /usr/bin/python3) on the same frames, the three run
// interleaved, round after round. Then the accuracy figure: after fusing frames 0 .. i, a ray cast at
// the pose of frame i + 1 against that frame's depth (mean absolute error in millimetres over pixels
// valid in both, and the share of valid input pixels hit), ours beside OpenCV's; and the volume's memory
// at the default sizing.
//
// Usage: bench_tracking [frames (60)] [rounds (3)] [dataset folder]
//                       [ours: our volume alone, no accuracy | timing: the three volumes, no accuracy]
//        bench_tracking groundtruth <dataset folder of the recording maker>
//   fuses the even frames of the synthetic room's ground-truth dataset and ray casts at the odd poses,
//   which were not fused: mean absolute depth error against the ground-truth depth and share of hits.
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/core/affine.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd/volume.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;

namespace {

// Every image buffer here holds kW * kH pixels stored row by row, so pixel (x, y) sits at y * kW +
// x. The loaders stop at a depth image of another size, because the fixed-size device buffers
// could not take it.
constexpr int kW = 640, kH = 480;
// The centre is that of pixel centres counted from 0: (640 - 1) / 2 = 319.5 and (480 - 1) / 2 =
// 239.5. The ground-truth mode uses (320, 240) instead and builds its own camera for that.
constexpr float kF = 525.0f, kCx = 319.5f, kCy = 239.5f;

// The clock is steady, so a change of the system time cannot distort a measurement. Its origin is
// arbitrary: just the difference of two readings means anything.
double NowMs()
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Processor time of the calling thread.
double ThreadCpuMs()
{
  // Work done by OpenMP worker threads is not in this figure, which is why the stage report prints
  // it for the one-thread run alone.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Takes its argument by value, so sorting leaves the caller's samples in their order. An even
// count averages the middle two, e.g. {4, 1, 3, 2} gives 2.5, and an empty list gives 0.
double Median(std::vector<double> v)
{
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One input frame in the two conventions compared here: ours (no depth is -inf, y up, device
// buffers) and OpenCV's (no depth is 0, y down). Both halves must describe the same pixels and the
// same pose, otherwise the volumes would be measured on different input.
struct Frame {
  std::vector<float> depth;   // metres, -inf for none
  std::vector<float4> color;  // 0..1
  cv::Mat cvDepth;            // CV_32F metres, 0 for none
  cv::Mat cvColor;            // CV_8UC3 RGB
  Quor::Matrix4x4 pose;       // camera to world, y up
  cv::Matx44f cvPose;         // camera to world, y down
  gpu::DeviceBuffer2D<float> dDepth;
  gpu::DeviceBuffer2D<float4> dColor;

  // Call it after depth and color have been filled with kW * kH elements each, since the device
  // buffers are created at that size and filled from the vectors' storage.
  void Upload()
  {
    dDepth = gpu::DeviceBuffer2D<float>(kW, kH);
    dColor = gpu::DeviceBuffer2D<float4>(kW, kH);
    (void)dDepth.Upload(depth.data());
    (void)dColor.Upload(color.data());
  }
};

// Each entry is a line of three integers, which are read and dropped, followed by 16 floats in
// row-major order, the layout of Matx::val. Reading ends at the first header that does not parse,
// so a file that cannot be opened gives an empty list.
std::vector<cv::Matx44f> ReadTrajectory(const std::string& path)
{
  std::ifstream in(path);
  std::vector<cv::Matx44f> out;
  int a, b, c;
  while (in >> a >> b >> c) {
    cv::Matx44f m;
    for (int i = 0; i < 16; ++i) in >> m.val[i];
    out.push_back(m);
  }
  return out;
}

// Loads up to count frames, pairing image number i with the i-th trajectory entry. It stops at the
// first missing or wrongly sized image rather than skipping it, so the result is a gapless run
// from frame 0 and may be shorter than asked; callers check its size.
std::vector<Frame> LoadFrames(const std::string& folder, int count)
{
  const auto poses = ReadTrajectory(folder + "/reference-trajectory.log");
  std::vector<Frame> frames;
  for (int i = 0; i < count && i < static_cast<int>(poses.size()); ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "%05d", i);
    const cv::Mat d16 = cv::imread(folder + "/depth/" + name + ".png", cv::IMREAD_ANYDEPTH);
    const cv::Mat bgr = cv::imread(folder + "/color/" + name + ".jpg", cv::IMREAD_COLOR);
    if (d16.empty() || bgr.empty() || d16.cols != kW || d16.rows != kH) break;
    Frame f;
    // The files store millimetres, so a raw value of 1500 becomes 1.5 m.
    d16.convertTo(f.cvDepth, CV_32F, 1.0 / 1000.0);
    cv::cvtColor(bgr, f.cvColor, cv::COLOR_BGR2RGB);
    f.depth.resize(kW * kH);
    f.color.resize(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float d = f.cvDepth.at<float>(y, x);
        // The limits are the near and far depth given in Camera(). A raw 0 (no reading) falls
        // below 0.4 and so becomes -inf as well.
        const float dd = (d >= 0.4f && d <= 4.0f) ? d : -INFINITY;
        f.depth[y * kW + x] = dd;
        // Cuts the same pixels from OpenCV's image, with its own marker for no depth, so that both
        // volumes fuse identical measurements.
        if (dd == -INFINITY) f.cvDepth.at<float>(y, x) = 0.0f;
        // The channels are already in RGB order after cvtColor above, so they are copied straight
        // across; the ground-truth loader reads BGR and has to swap them.
        const cv::Vec3b c = f.cvColor.at<cv::Vec3b>(y, x);
        f.color[y * kW + x] = make_float4(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f);
      }
    f.cvPose = poses[i];
    // Our camera has y up: camera-to-world = trajectory x diag(1, -1, 1, 1).
    float m[16];
    // Negating column 1 flips the camera's y axis and leaves the translation in column 3 alone. A
    // y axis of (0, 1, 0) becomes (0, -1, 0), so a point at +0.5 in our camera lands where the
    // trajectory's camera puts -0.5.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[4 * r + c] = poses[i](r, c) * (c == 1 ? -1.0f : 1.0f);
    f.pose = Quor::Matrix4x4::FromRowMajor(m);
    f.Upload();
    frames.push_back(std::move(f));
  }
  return frames;
}

CudaCameraParams Camera() { return CudaCameraParams{kF, kF, kCx, kCy, kW, kH, 0.4f, 4.0f}; }

// Ray-cast settings taken from the same global settings the volume is made from, so the step
// length matches the truncation band stored in the voxels. Both view matrices start as identity;
// the pose to render is passed to each render call.
RayCastParams RayParams(const Quor::GlobalAppState& g)
{
  RayCastParams r{};
  r.m_viewMatrix = Quor::Matrix4x4::Identity();
  r.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  r.m_maxNumRayZBoundBox = 15 * g.m_voxelBlockCount;
  r.m_minDepth = g.s_sensorDepthMin;
  r.m_maxDepth = g.s_sensorDepthMax;
  // This has to be set before the two thresholds below, which are multiples of it. A change of the
  // truncation therefore scales the step and both thresholds together.
  r.m_rayIncrement = g.s_SDFRayIncrementFactor * g.s_SDFTruncation;
  r.m_thresSampleDist = r.m_rayIncrement * g.s_SDFRayThresSampleDistFactor;
  r.m_thresDist = r.m_rayIncrement * g.s_SDFRayThresDistFactor;
  r.m_useColor = g.s_raycastColor;
  r.m_useLabel = false;
  return r;
}

BoundaryParams NoBoundary()
{
  BoundaryParams b{};
  return b;
}

// OpenCV's truncation is one distance; ours grows with depth (0.06 + 0.04 d): take ours at 1.5 m.
constexpr float kPeerTruncation = 0.12f;

cv::Ptr<cv::kinfu::Volume> MakeOpenCV()
{
  // Voxel size and depth limit are matched to our run: 1 cm voxels, and 3.0f as the depth beyond
  // which OpenCV does not integrate, equal to kFusedRange. The identity volume pose lets the
  // frames' camera-to-world poses be used as they are.
  return cv::kinfu::makeVolume(cv::kinfu::VolumeType::HASHTSDF, 0.01f, cv::Matx44f::eye(), 0.25f,
                               kPeerTruncation, 255, 3.0f, cv::Vec3i(512, 512, 512));
}

// RunOurs and RunOpenCV add up milliseconds over n frames and leave the division to the caller.
// RunOpen3D stores per-frame figures directly, with n = 1.
struct Timing {
  double integrate = 0, raycast = 0;
  int n = 0;
};

// Fuses and ray casts the whole sequence once on the given number of threads. The volume is shared
// between runs, so it is reset first, outside the timed part; otherwise later rounds would start
// with the blocks of earlier ones.
Timing RunOurs(SceneVolumeManager& v, CUDARayCastSDF& rc, const std::vector<Frame>& frames, int threads)
{
  omp_set_num_threads(threads);
  v._ResetSceneData();
  Timing t;
  const CudaCameraParams c = Camera();
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const double t0 = NowMs();
    // The last argument is 1 for the first five frames, which allocate until nothing changes, and
    // 0 afterwards. The early frames therefore cost more, and a short run gives them more weight
    // in the average.
    v.Integrate(f.pose, f.dDepth.Texture(), f.dColor.Texture(), nullptr, c, NoBoundary(), i < 5 ? 1 : 0);
    const double t1 = NowMs();
    // Integration has just scanned for visible blocks at this same pose, so no further scan is
    // needed before rendering. A cast at another pose goes through RenderDepthAt.
    rc.render(v.GetSceneData(), v, f.pose);
    const double t2 = NowMs();
    t.integrate += t1 - t0;
    t.raycast += t2 - t1;
    ++t.n;
  }
  return t;
}

// The counterpart of RunOurs: same frames, same order of integrate and cast. A new volume is made
// for each run, before the first clock reading, so its construction is not counted.
Timing RunOpenCV(const std::vector<Frame>& frames, int threads)
{
  cv::setNumThreads(threads);
  auto vol = MakeOpenCV();
  const cv::kinfu::Intr intr(kF, kF, kCx, kCy);
  Timing t;
  cv::Mat points, normals;
  for (const Frame& f : frames) {
    const double t0 = NowMs();
    // The depth factor is 1 because cvDepth is already in metres.
    vol->integrate(f.cvDepth, 1.0f, f.cvPose, intr);
    const double t1 = NowMs();
    vol->raycast(f.cvPose, intr, cv::Size(kW, kH), points, normals);
    const double t2 = NowMs();
    t.integrate += t1 - t0;
    t.raycast += t2 - t1;
    ++t.n;
  }
  return t;
}

// Runs the Python benchmark as a child process and reads its figures from standard output. The
// child's error output is discarded, so a missing interpreter or package shows up just as a false
// result, and the caller then prints n/a and carries on.
bool RunOpen3D(const std::string& script, const std::string& folder, int frames, int threads, Timing& out)
{
  // The thread count goes into the child's environment because OpenMP reads it at start-up. Voxel
  // size and truncation are passed on the command line to keep them equal to OpenCV's; the quotes
  // keep paths with spaces whole.
  const std::string cmd = "OMP_NUM_THREADS=" + std::to_string(threads) + " /usr/bin/python3 '" + script +
                          "' '" + folder + "' " + std::to_string(frames) + " 0.01 " +
                          std::to_string(kPeerTruncation) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  bool ok = false;
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    char name[32];
    int th = 0, n = 0;
    double ig = 0, rc = 0;
    // A line counts when all five fields parse, so other output is ignored, and if several lines
    // match, the last one stands. The width 31 leaves room for the terminating zero in name[32].
    if (std::sscanf(line, "%31s %d integrate_ms %lf raycast_ms %lf frames %d", name, &th, &ig, &rc, &n) ==
        5) {
      out.integrate = ig;
      out.raycast = rc;
      out.n = 1;
      ok = true;
    }
  }
  pclose(p);
  return ok;
}

// Depth beyond which frames are not fused (s_SDFMaxIntegrationDistance).
constexpr float kFusedRange = 3.0f;

// Sums over the pixels of all images added, so the results are weighted by pixel, not by image.
// The error covers hit pixels alone: a renderer that leaves hard pixels empty can show a lower
// mean, so it has to be read together with the hit share.
struct Accuracy {
  double absErrorMm = 0;
  size_t compared = 0, hit = 0, valid = 0, validInRange = 0, hitInRange = 0;
  void Add(const std::vector<float>& rendered, const std::vector<float>& truth)
  {
    for (size_t i = 0; i < truth.size(); ++i) {
      // Pixels without input depth have nothing to compare with and enter none of the counts.
      if (truth[i] == -INFINITY) continue;
      ++valid;
      // Depth beyond the fused range is valid input that the volume was never given. With a truth
      // of 3.5 m the pixel counts in valid but not in validInRange, so the second share shows
      // misses that the range does not explain.
      const bool inRange = truth[i] < kFusedRange;
      if (inRange) ++validInRange;
      // The negated comparison also catches NaN, -inf and 0, and the second test catches +inf.
      // Each of these is a miss: counted in valid, left out of the error.
      if (!(rendered[i] > 0.0f) || !std::isfinite(rendered[i])) continue;
      ++hit;
      if (inRange) ++hitInRange;
      ++compared;
      // Metres to millimetres: 1.512 rendered against 1.500 adds 12.
      absErrorMm += std::fabs(rendered[i] - truth[i]) * 1000.0;
    }
  }
  // With nothing compared the result is 0, which then means no data rather than a perfect match;
  // the hit shares guard their divisions the same way.
  double Mean() const { return compared ? absErrorMm / compared : 0; }
  double HitShare() const { return valid ? static_cast<double>(hit) / valid : 0; }
  double HitShareInRange() const { return validInRange ? static_cast<double>(hitInRange) / validInRange : 0; }
};

// The depth of a rendering at a pose, after the visibility scan at that pose (as the engine does).
void RenderDepthAt(SceneVolumeManager& volume, CUDARayCastSDF& rc, const Quor::Matrix4x4& pose,
                   std::vector<float>& depth)
{
  // Moves the volume's camera without fusing anything. The order matters: pose and inverse first,
  // then the parameter update, so the scan works at the new pose, then a second update because the
  // scan has changed the visible block count. The vector must already hold kW * kH floats, as its
  // size sets how many bytes are copied.
  volume.m_cameraToWorld = pose;
  (void)pose.Inverse(volume.m_worldToCamera);
  DataProcessUtil::UpdateConstCudaHashParams(volume);
  volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
  DataProcessUtil::UpdateConstCudaHashParams(volume);
  rc.render(volume.GetSceneData(), volume, pose);
  (void)gpu::Memcpy(depth.data(), rc.getRayCastData().d_depth, depth.size() * sizeof(float),
                    gpu::MemcpyDeviceToHost);
}

// The recording maker's dataset: frame-NNNNNN.{depth,color}.png and .pose.txt (camera to world, y up),
// a 640 x 480 pinhole with focal length 525 and principal point (320, 240).
int GroundTruthAccuracy(const std::string& folder)
{
  // Same focal length and depth limits as Camera(), but with this dataset's principal point. The
  // integration and the ray caster below both take this c; mixing in Camera() would shift the
  // prediction by half a pixel.
  const CudaCameraParams c{kF, kF, 320.0f, 240.0f, kW, kH, 0.4f, 4.0f};
  std::vector<Frame> frames;
  // There is no frame count to go by: loading ends at the first number whose depth, colour or pose
  // file is missing.
  for (int i = 0;; ++i) {
    char stem[64];
    std::snprintf(stem, sizeof(stem), "/frame-%06d", i);
    const cv::Mat d16 = cv::imread(folder + stem + ".depth.png", cv::IMREAD_ANYDEPTH);
    const cv::Mat bgr = cv::imread(folder + stem + ".color.png", cv::IMREAD_COLOR);
    std::ifstream poseFile(folder + stem + ".pose.txt");
    if (d16.empty() || bgr.empty() || !poseFile || d16.cols != kW || d16.rows != kH) break;
    float m[16];
    // These poses are already y up, so no column is negated here.
    for (float& v : m) poseFile >> v;
    Frame f;
    f.depth.resize(kW * kH);
    f.color.resize(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float d = d16.at<uint16_t>(y, x) / 1000.0f;
        f.depth[y * kW + x] = (d >= c.m_depthMin && d <= c.m_depthMax) ? d : -INFINITY;
        const cv::Vec3b b = bgr.at<cv::Vec3b>(y, x);
        f.color[y * kW + x] = make_float4(b[2] / 255.0f, b[1] / 255.0f, b[0] / 255.0f, 1.0f);
      }
    f.pose = Quor::Matrix4x4::FromRowMajor(m);
    f.Upload();
    frames.push_back(std::move(f));
  }
  // The test needs at least one frame to fuse and one to predict.
  if (frames.size() < 2) {
    std::fprintf(stderr, "bench_tracking: no ground-truth frames in %s\n", folder.c_str());
    return 1;
  }
  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  CUDARayCastSDF rc(RayParams(g), c);
  Accuracy acc;
  std::vector<float> rendered(kW * kH);
  int fused = 0;
  // Even frames are fused and the odd one after each is predicted. With 7 frames it fuses 0, 2, 4
  // and casts at 1, 3, 5; frame 6 has no successor and is left out.
  for (size_t i = 0; i + 1 < frames.size(); i += 2) {
    const Frame& f = frames[i];
    // The first-five rule counts fused frames, not i: since i moves in steps of two, testing i < 5
    // would cover just frames 0, 2 and 4.
    volume.Integrate(f.pose, f.dDepth.Texture(), f.dColor.Texture(), nullptr, c, NoBoundary(),
                     fused < 5 ? 1 : 0);
    ++fused;
    const Frame& next = frames[i + 1];
    RenderDepthAt(volume, rc, next.pose, rendered);
    acc.Add(rendered, next.depth);
  }
  // Each fused frame is followed by exactly one cast, so the same counter serves for both numbers.
  std::printf(
      "accuracy ground truth (%d frames fused, %d unfused poses cast, 1 cm voxels): %.2f mm mean abs depth "
      "error, %.1f %% of valid pixels hit (%.1f %% of those nearer than the fused range of %.0f m)\n",
      fused, fused, acc.Mean(), 100.0 * acc.HitShare(), 100.0 * acc.HitShareInRange(), kFusedRange);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  // Checked first because this mode has its own argument layout, where the second argument is a
  // folder and not a number of rounds.
  if (argc > 2 && std::string(argv[1]) == "groundtruth") return GroundTruthAccuracy(argv[2]);
  const int frameCount = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string folder = argc > 3 ? argv[3] : std::string(QUOR_TESTDATA_DIR) + "/rgbd/livingroom1";
  const std::string script = std::string(QUOR_BENCH_SOURCE_DIR) + "/open3d_volume.py";
  const bool oursOnly = argc > 4 && std::string(argv[4]) == "ours";
  const bool timingOnly = argc > 4 && std::string(argv[4]) == "timing";
  // At least two frames are loaded even when one is asked for, so the check below tests the
  // dataset and not the argument; timed then takes just the number requested.
  std::vector<Frame> frames = LoadFrames(folder, std::max(frameCount, 2));
  if (frames.size() < 2) {
    std::fprintf(stderr, "bench_tracking: cannot read frames from %s\n", folder.c_str());
    return 1;
  }
  // The frames are moved, not copied, so those entries of frames are emptied. The accuracy part
  // loads the sequence again instead of using them.
  std::vector<Frame> timed;
  for (int i = 0; i < frameCount && i < static_cast<int>(frames.size()); ++i)
    timed.push_back(std::move(frames[i]));

  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  const HashParams params = Quor::HashParamsFromSettings(g);
  std::printf(
      "memory at the default sizing: %u buckets, %u blocks, colour subdivision %d: %.0f bytes per block, "
      "%.1f MB in total\n",
      params.m_hashNumBuckets, params.m_numSDFBlocks, params.m_colorSubdivision,
      static_cast<double>(SceneVolumeManager::BytesPerBlock(params)),
      SceneVolumeManager::TotalDeviceBytes(params) / 1048576.0);
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  CUDARayCastSDF rc(RayParams(g), Camera());

  std::printf("timing: %zu frames per run, %d rounds, interleaved (ms per frame)\n", timed.size(), rounds);
  const int threadCounts[2] = {1, 8};
  // Per-round figures of each volume and thread count; the summary takes their medians.
  std::vector<double> integ[3][2], cast[3][2];
  // Rounds are the outer loop, so the volumes take turns and a slow spell of the machine falls on
  // all of them rather than on one.
  for (int r = 0; r < rounds; ++r) {
    for (int ti = 0; ti < 2; ++ti) {
      const int th = threadCounts[ti];
      const Timing ours = RunOurs(volume, rc, timed, th);
      if (oursOnly) {
        std::printf("round %d threads %d: ours integrate %.2f raycast %.2f (free blocks %u, visible %u)\n", r,
                    th, ours.integrate / ours.n, ours.raycast / ours.n, volume.GetHeapFreeCount(),
                    volume.m_numVisibleBlocks);
        // Skipping the rest also leaves integ and cast empty, so the median and ratio lines below
        // print nothing in this mode.
        continue;
      }
      const Timing cv = RunOpenCV(timed, th);
      Timing o3d;
      const bool haveO3d = RunOpen3D(script, folder, static_cast<int>(timed.size()), th, o3d);
      std::printf(
          "round %d threads %d: ours integrate %.2f raycast %.2f | opencv integrate %.2f raycast %.2f | "
          "open3d integrate %s raycast %s\n",
          r, th, ours.integrate / ours.n, ours.raycast / ours.n, cv.integrate / cv.n, cv.raycast / cv.n,
          haveO3d ? std::to_string(o3d.integrate).c_str() : "n/a",
          haveO3d ? std::to_string(o3d.raycast).c_str() : "n/a");
      std::fflush(stdout);
      integ[0][ti].push_back(ours.integrate / ours.n);
      cast[0][ti].push_back(ours.raycast / ours.n);
      integ[1][ti].push_back(cv.integrate / cv.n);
      cast[1][ti].push_back(cv.raycast / cv.n);
      // Rounds without an Open3D result add no sample, so a failed run cannot pull its median
      // towards 0.
      if (haveO3d) {
        integ[2][ti].push_back(o3d.integrate);
        cast[2][ti].push_back(o3d.raycast);
      }
    }
  }
  const char* names[3] = {"ours", "opencv", "open3d"};
  for (int ti = 0; ti < 2; ++ti)
    for (int k = 0; k < 3; ++k)
      if (!integ[k][ti].empty())
        std::printf("median threads %d %-7s integrate %8.2f ms  raycast %8.2f ms\n", threadCounts[ti],
                    names[k], Median(integ[k][ti]), Median(cast[k][ti]));
  // A ratio above 1 means ours is faster: 30 ms against our 10 ms prints 3.00x. The line combines
  // both peers, so it is left out entirely when Open3D gave no figures.
  for (int ti = 0; ti < 2; ++ti)
    if (!integ[2][ti].empty())
      std::printf(
          "ratios threads %d: integrate opencv/ours %.2fx, open3d/ours %.2fx; raycast opencv/ours %.2fx, "
          "open3d/ours %.2fx\n",
          threadCounts[ti], Median(integ[1][ti]) / Median(integ[0][ti]),
          Median(integ[2][ti]) / Median(integ[0][ti]), Median(cast[1][ti]) / Median(cast[0][ti]),
          Median(cast[2][ti]) / Median(cast[0][ti]));

  if (oursOnly) {
    // The stages of one integration on the last frame, repeated.
    if (rounds == 0) (void)RunOurs(volume, rc, timed, 8);  // the volume the stages work on
    // The volume still holds the pose of this frame, the last one RunOurs fused, so the stages can
    // run without setting a camera. As the frame is already fused, the allocation figure is that
    // of a revisited view, not of newly seen surface.
    const Frame& f = timed.back();
    const CudaCameraParams c = Camera();
    // Medians (and minima, which a loaded machine disturbs less) of 15; on one thread also the thread's
    // processor time.
    for (int th : {1, 8}) {
      omp_set_num_threads(th);
      std::vector<double> alloc, scan, fuse, cast, allocCpu, fuseCpu, castCpu;
      for (int k = 0; k < 15; ++k) {
        // Each pair of readings ends one stage and starts the next, so the stages join without
        // gaps.
        const double c0 = ThreadCpuMs(), t0 = NowMs();
        UnlockBucketMutexCUDA(volume.GetSceneData(), volume);
        AllocateVoxelBlocksCUDA(volume.GetSceneData(), f.dDepth.Texture(), nullptr, c, nullptr, NoBoundary());
        const double c1 = ThreadCpuMs(), t1 = NowMs();
        // The scan's count has to be stored and passed on by the parameter update before fusion
        // and ray cast run; both steps are counted in the scan time.
        volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
        DataProcessUtil::UpdateConstCudaHashParams(volume);
        const double c2 = ThreadCpuMs(), t2 = NowMs();
        UpdateVoxelsCUDA(volume.GetSceneData(), volume, f.dDepth.Texture(), f.dColor.Texture());
        const double c3 = ThreadCpuMs(), t3 = NowMs();
        rc.render(volume.GetSceneData(), volume, f.pose);
        const double c4 = ThreadCpuMs(), t4 = NowMs();
        alloc.push_back(t1 - t0);
        scan.push_back(t2 - t1);
        fuse.push_back(t3 - t2);
        cast.push_back(t4 - t3);
        allocCpu.push_back(c1 - c0);
        fuseCpu.push_back(c3 - c2);
        castCpu.push_back(c4 - c3);
      }
      std::printf(
          "stages threads %d: allocation %.2f scan %.2f fusion %.2f ray cast %.2f ms (%u visible blocks)", th,
          Median(alloc), Median(scan), Median(fuse), Median(cast), volume.m_numVisibleBlocks);
      // Dereferencing the result needs a non-empty list, which the 15 repetitions guarantee.
      auto Min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
      std::printf("; minima allocation %.2f scan %.2f fusion %.2f ray cast %.2f ms", Min(alloc), Min(scan),
                  Min(fuse), Min(cast));
      if (th == 1)
        std::printf("; processor time allocation %.2f fusion %.2f ray cast %.2f ms", Median(allocCpu),
                    Median(fuseCpu), Median(castCpu));
      std::printf("\n");
    }
    return 0;
  }
  if (timingOnly) return 0;
  // Accuracy on the whole sequence: predict frame i + 1 from the volume of frames 0 .. i.
  std::vector<Frame> all = LoadFrames(folder, 1000);
  omp_set_num_threads(8);
  cv::setNumThreads(8);
  // The volume still holds the last timed run. Without this reset the first predictions would draw
  // on frames that come later in the sequence.
  volume._ResetSceneData();
  auto cvVol = MakeOpenCV();
  const cv::kinfu::Intr intr(kF, kF, kCx, kCy);
  const CudaCameraParams c = Camera();
  Accuracy ours, peer;
  std::vector<float> rendered(kW * kH), peerDepth(kW * kH);
  cv::Mat points, normals;
  // Writing the test as i + 1 < size, not i < size - 1, keeps it right for an empty list, where
  // the unsigned subtraction would wrap around.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    const Frame& f = all[i];
    volume.Integrate(f.pose, f.dDepth.Texture(), f.dColor.Texture(), nullptr, c, NoBoundary(), i < 5 ? 1 : 0);
    cvVol->integrate(f.cvDepth, 1.0f, f.cvPose, intr);
    const Frame& next = all[i + 1];
    // The engine scans at the pose it renders.
    RenderDepthAt(volume, rc, next.pose, rendered);
    ours.Add(rendered, next.depth);
    // The y-down pose is the right one for OpenCV. Flipping y does not change z, so the z of its
    // camera-space points can be compared directly with our depth.
    cvVol->raycast(next.cvPose, intr, cv::Size(kW, kH), points, normals);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const cv::Vec4f p = points.at<cv::Vec4f>(y, x);
        // OpenCV marks pixels without a surface as NaN. They are turned into our -inf, which
        // Accuracy::Add counts as a miss.
        peerDepth[y * kW + x] = (std::isfinite(p[2]) && p[2] > 0.0f) ? p[2] : -INFINITY;
      }
    peer.Add(peerDepth, next.depth);
  }
  // The last frame is predicted but never fused, so N frames give N - 1 predictions.
  std::printf(
      "accuracy livingroom1 (%zu predictions, next input frame): ours %.2f mm mean abs error, %.1f %% hit | "
      "opencv HashTSDF %.2f mm, %.1f %% hit\n",
      all.size() - 1, ours.Mean(), 100.0 * ours.HitShare(), peer.Mean(), 100.0 * peer.HitShare());
  return 0;
}
