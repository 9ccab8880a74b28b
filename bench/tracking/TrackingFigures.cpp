// Camera tracking on livingroom1 beside OpenCV's FastICPOdometry, in one run: both chained frame to frame
// over the sequence (absolute trajectory error against the reference trajectory), the pair errors on the
// ground-truth frames 0 to 4, and the time of one alignment at 1 and 8 threads, interleaved and repeated.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "TrackingBenchCommon.h"
#include "quorgpu/Memory.h"

using namespace trackbench;

namespace {

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// The ray caster's record as the engine builds it from the settings.
RayCastParams RayParams(const Quor::GlobalAppState& g)
{
  RayCastParams r{};
  r.m_viewMatrix = Quor::Matrix4x4::Identity();
  r.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  r.m_maxNumRayZBoundBox = 15 * g.m_voxelBlockCount;
  r.m_minDepth = g.s_sensorDepthMin;
  r.m_maxDepth = g.s_sensorDepthMax;
  r.m_rayIncrement = g.s_SDFRayIncrementFactor * g.s_SDFTruncation;
  r.m_thresSampleDist = r.m_rayIncrement * g.s_SDFRayThresSampleDistFactor;
  r.m_thresDist = r.m_rayIncrement * g.s_SDFRayThresDistFactor;
  r.m_useColor = false;
  r.m_useLabel = false;
  return r;
}

// Our camera has y up: camera-to-world in our convention is the sequence's times diag(1, -1, 1, 1).
Quor::Matrix4x4 ToOurPose(const cv::Matx44d& p)
{
  Quor::Matrix4x4 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = static_cast<float>(p(r, c) * (c == 1 ? -1.0 : 1.0));
  return m;
}

cv::Matx44d FromOurPose(const Quor::Matrix4x4& p)
{
  cv::Matx44d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = p(r, c) * (c == 1 ? -1.0 : 1.0);
  return m;
}

// Every frame tracked against the model fused from the frames before it (ray cast at the previous pose),
// then fused at its tracked pose, from the first pose `start`. Returns the camera-to-world poses in the
// sequence's convention.
std::vector<cv::Matx44d> TrackFrameToModel(const std::vector<cv::Mat>& depth, const cv::Matx44d& start,
                                           int& failed)
{
  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  CUDARayCastSDF rayCast(RayParams(g), Camera());
  auto icp = MakeTracker();
  const CudaCameraParams camera = Camera();
  Quor::gpu::DeviceBuffer2D<float> depthImage(kWidth, kHeight);
  Quor::gpu::DeviceBuffer2D<float4> colorImage(kWidth, kHeight);
  const std::vector<float4> grey(kWidth * kHeight, make_float4(0.5f, 0.5f, 0.5f, 1.f));
  colorImage.Upload(grey.data());
  std::vector<float> metres(kWidth * kHeight);
  std::vector<cv::Matx44d> poses;
  Quor::Matrix4x4 pose = ToOurPose(start);
  failed = 0;
  for (size_t i = 0; i < depth.size(); ++i) {
    const Frame frame(depth[i]);
    if (i > 0) {
      volume.m_cameraToWorld = pose;
      (void)pose.Inverse(volume.m_worldToCamera);
      DataProcessUtil::UpdateConstCudaHashParams(volume);
      volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
      DataProcessUtil::UpdateConstCudaHashParams(volume);
      rayCast.render(volume.GetSceneData(), volume, pose);
      const RayCastData& model = rayCast.getRayCastData();
      const Quor::Matrix4x4 t = icp->Align(frame.points.data(), frame.normals.data(), model.d_depth4,
                                           model.d_normals, Quor::Matrix4x4::Identity());
      if (t.IsValidTransform())
        pose = pose * t;
      else
        ++failed;
    }
    for (unsigned k = 0; k < kWidth * kHeight; ++k) {
      const float d = depth[i].at<float>(static_cast<int>(k / kWidth), static_cast<int>(k % kWidth));
      metres[k] = std::isnan(d) ? -INFINITY : d;
    }
    depthImage.Upload(metres.data());
    volume.Integrate(pose, depthImage.Texture(), colorImage.Texture(), nullptr, camera, BoundaryParams{},
                     i < 5 ? 1 : 0);
    poses.push_back(FromOurPose(pose));
  }
  return poses;
}

// Both trackers chained frame to frame over a sequence, and ours frame to model, against a reference
// trajectory (and per frame against the true poses `truth` of the first frames).
void RunSequence(const char* sequence, const std::vector<cv::Mat>& depth,
                 const std::vector<cv::Matx44d>& reference, const char* referenceName,
                 const std::vector<cv::Matx44d>& truthAll)
{
  const int frames = static_cast<int>(depth.size());
  const std::vector<cv::Matx44d> truth(truthAll.begin(),
                                       truthAll.begin() + std::min<size_t>(truthAll.size(), 5));
  // Chained frame to frame: frame i + 1 aligned to frame i.
  auto icp = MakeTracker();
  auto odometry = MakeOpenCvOdometry();
  std::vector<cv::Matx44d> ours{reference.empty() ? cv::Matx44d::eye() : reference[0]}, theirs = ours;
  std::vector<cv::Matx44d> oursPairs, theirsPairs;
  int oursFailed = 0, theirsFailed = 0;
  std::unique_ptr<Frame> previous = std::make_unique<Frame>(depth[0]);
  for (int i = 1; i < frames; ++i) {
    auto current = std::make_unique<Frame>(depth[i]);
    const Quor::Matrix4x4 t =
        icp->Align(current->points.data(), current->normals.data(), previous->points.data(),
                   previous->normals.data(), Quor::Matrix4x4::Identity());
    cv::Matx44d step = cv::Matx44d::eye();
    if (t.IsValidTransform())
      step = FromOurs(t);
    else
      ++oursFailed;
    oursPairs.push_back(step);
    ours.push_back(ours.back() * step);

    cv::Mat rt;
    cv::Matx44d cvStep = cv::Matx44d::eye();
    if (odometry->compute(cv::Mat(), depth[i], cv::Mat(), cv::Mat(), depth[i - 1], cv::Mat(), rt))
      rt.copyTo(cv::Mat(4, 4, CV_64F, cvStep.val));
    else
      ++theirsFailed;
    theirsPairs.push_back(cvStep);
    theirs.push_back(theirs.back() * cvStep);
    previous = std::move(current);
  }
  std::printf(
      "%s frames 0-%d, chained frame to frame: ATE RMSE against %s: "
      "ours %.1f mm (%d failed), OpenCV FastICPOdometry %.1f mm (%d failed)\n",
      sequence, frames - 1, referenceName, 1000 * AbsoluteTrajectoryRmse(ours, reference), oursFailed,
      1000 * AbsoluteTrajectoryRmse(theirs, reference), theirsFailed);
  for (size_t i = 1; i < truth.size() && i < static_cast<size_t>(frames); ++i) {
    const cv::Matx44d want = truth[i - 1].inv() * truth[i];
    double d1, m1, d2, m2;
    RelativeError(oursPairs[i - 1], want, d1, m1);
    RelativeError(theirsPairs[i - 1], want, d2, m2);
    double dc1, mc1, dc2, mc2;
    RelativeError(truth[0] * ours[0].inv() * ours[i], truth[i], dc1, mc1);
    RelativeError(truth[0] * theirs[0].inv() * theirs[i], truth[i], dc2, mc2);
    std::printf(
        "frame %zu against ground truth: pair error ours %.2f mm %.3f deg, OpenCV %.2f mm %.3f deg; "
        "chained pose error ours %.2f mm %.3f deg, OpenCV %.2f mm %.3f deg\n",
        i, 1000 * m1, d1, 1000 * m2, d2, 1000 * mc1, dc1, 1000 * mc2, dc2);
  }

  // Frame to model, from the first ground-truth pose.
  {
    omp_set_num_threads(8);
    int failed = 0;
    const std::vector<cv::Matx44d> model =
        TrackFrameToModel(depth, truth.empty() ? cv::Matx44d::eye() : truth[0], failed);
    for (size_t i = 1; i < truth.size() && i < model.size(); ++i) {
      double degrees, metres;
      RelativeError(model[i], truth[i], degrees, metres);
      std::printf("frame %zu tracked frame to model, against ground truth: %.2f mm %.3f deg\n", i,
                  1000 * metres, degrees);
    }
    std::printf(
        "%s frames 0-%d, frame to model: ATE RMSE against %s: ours %.1f mm "
        "(%d failed), beside OpenCV FastICPOdometry chained frame to frame %.1f mm\n",
        sequence, frames - 1, referenceName, 1000 * AbsoluteTrajectoryRmse(model, reference), failed,
        1000 * AbsoluteTrajectoryRmse(theirs, reference));
  }
}

}  // namespace

int main(int argc, char** argv)
{
  const int frames = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : kFrames;
  std::vector<cv::Mat> depth;
  for (int i = 0; i < frames; ++i) {
    depth.push_back(LoadDepth(i));
    if (depth.back().empty()) {
      std::fprintf(stderr, "cannot read frame %d of %s\n", i, SequenceFolder().c_str());
      return 1;
    }
  }
  const std::vector<cv::Matx44d> reference = ReadTrajectory(SequenceFolder() + "/reference-trajectory.log");
  const std::vector<cv::Matx44d> truth = ReadTrajectory(SequenceFolder() + "/groundtruth-frames-0-4.log");

  RunSequence("livingroom1", depth, reference, "the reference trajectory", truth);

  // The recording maker's RGB-D dataset (its ground-truth folder "dataset/"), when given: every frame's
  // true pose is known.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--dataset") continue;
    const std::string folder = argv[i + 1];
    std::vector<cv::Mat> synthetic;
    std::vector<cv::Matx44d> poses;
    for (int f = 0;; ++f) {
      char name[64];
      std::snprintf(name, sizeof(name), "/frame-%06d", f);
      cv::Mat d = LoadDepthFile(folder + name + ".depth.png");
      std::ifstream in(folder + name + ".pose.txt");
      Quor::Matrix4x4 pose;
      for (float& v : pose.entries) in >> v;
      if (d.empty() || !in) break;
      synthetic.push_back(d);
      poses.push_back(FromOurPose(pose));
    }
    SetPrincipalPoint(320.f, 240.f);
    RunSequence("synthetic room", synthetic, poses, "its true trajectory", poses);
    SetPrincipalPoint(319.5f, 239.5f);
  }

  // Time of one alignment of the pair (1, 0): ours (Align on the prepared images, and with the frame's
  // conversion to points and normals included), OpenCV's compute on the depth maps.
  const int repeats = 15;
  auto icp = MakeTracker();
  auto odometry = MakeOpenCvOdometry();
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    cv::setNumThreads(threads);
    std::vector<double> align, alignWithImport, opencv;
    const Frame model(depth[0]);
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const Frame frame(depth[1]);
      const auto t1 = std::chrono::steady_clock::now();
      icp->Align(frame.points.data(), frame.normals.data(), model.points.data(), model.normals.data(),
                 Quor::Matrix4x4::Identity());
      const auto t2 = std::chrono::steady_clock::now();
      cv::Mat rt;
      odometry->compute(cv::Mat(), depth[1], cv::Mat(), cv::Mat(), depth[0], cv::Mat(), rt);
      const auto t3 = std::chrono::steady_clock::now();
      align.push_back(Seconds(t1, t2));
      alignWithImport.push_back(Seconds(t0, t2));
      opencv.push_back(Seconds(t2, t3));
    }
    const double a = Median(align) * 1e3, ai = Median(alignWithImport) * 1e3, o = Median(opencv) * 1e3;
    std::printf(
        "%d thread(s), median of %d interleaved runs: Align %.2f ms (%.2f ms with the frame's points and "
        "normals), FastICPOdometry::compute %.2f ms: %.1fx (%.1fx)\n",
        threads, repeats, a, ai, o, o / a, o / ai);
  }
  return 0;
}
