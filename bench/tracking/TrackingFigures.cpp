// Camera tracking on livingroom1 beside OpenCV's FastICPOdometry, in one run: both chained frame to frame
// over the sequence (absolute trajectory error against the reference trajectory), the pair errors on the
// ground-truth frames 0 to 4, and the time of one alignment at 1 and 8 threads, interleaved and repeated.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "TrackingBenchCommon.h"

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

}  // namespace

int main(int argc, char** argv)
{
  const int frames = argc > 1 ? std::atoi(argv[1]) : kFrames;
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

  // Chained frame to frame: frame i + 1 aligned to frame i.
  auto icp = MakeTracker();
  auto odometry = MakeOpenCvOdometry();
  std::vector<cv::Matx44d> ours{reference.empty() ? cv::Matx44d::eye() : reference[0]}, theirs = ours;
  std::vector<cv::Matx44d> oursPairs, theirsPairs;
  int oursFailed = 0, theirsFailed = 0;
  std::unique_ptr<Frame> previous = std::make_unique<Frame>(depth[0]);
  for (int i = 1; i < frames; ++i) {
    auto current = std::make_unique<Frame>(depth[i]);
    const Quor::Matrix4x4 t = icp->Align(current->points.data(), current->normals.data(), previous->points.data(),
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
  std::printf("livingroom1 frames 0-%d, chained frame to frame: ATE RMSE against the reference trajectory: "
              "ours %.1f mm (%d failed), OpenCV FastICPOdometry %.1f mm (%d failed)\n",
              frames - 1, 1000 * AbsoluteTrajectoryRmse(ours, reference), oursFailed,
              1000 * AbsoluteTrajectoryRmse(theirs, reference), theirsFailed);
  for (size_t i = 1; i < truth.size() && i < static_cast<size_t>(frames); ++i) {
    const cv::Matx44d want = truth[i - 1].inv() * truth[i];
    double d1, m1, d2, m2;
    RelativeError(oursPairs[i - 1], want, d1, m1);
    RelativeError(theirsPairs[i - 1], want, d2, m2);
    double dc1, mc1, dc2, mc2;
    RelativeError(truth[0] * ours[0].inv() * ours[i], truth[i], dc1, mc1);
    RelativeError(truth[0] * theirs[0].inv() * theirs[i], truth[i], dc2, mc2);
    std::printf("frame %zu against ground truth: pair error ours %.2f mm %.3f deg, OpenCV %.2f mm %.3f deg; "
                "chained pose error ours %.2f mm %.3f deg, OpenCV %.2f mm %.3f deg\n",
                i, 1000 * m1, d1, 1000 * m2, d2, 1000 * mc1, dc1, 1000 * mc2, dc2);
  }

  // Time of one alignment of the pair (1, 0): ours (Align on the prepared images, and with the frame's
  // conversion to points and normals included), OpenCV's compute on the depth maps.
  const int repeats = 15;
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
    std::printf("%d thread(s), median of %d interleaved runs: Align %.2f ms (%.2f ms with the frame's points and "
                "normals), FastICPOdometry::compute %.2f ms: %.1fx (%.1fx)\n",
                threads, repeats, a, ai, o, o / a, o / ai);
  }
  return 0;
}
