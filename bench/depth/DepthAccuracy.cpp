// Accuracy of our engine and of OpenCV's semi-global matcher (modes HH and SGBM_3WAY) on the real stereo
// pairs of the test data: bad-1 and bad-2 over every pixel with ground truth (a pixel without a disparity
// counts as bad) and the density of the output (valid pixels over all pixels). One line per pair, the
// figures of each method as bad-1/bad-2/density in percent. "ours" runs without the guided filter,
// "ours+GF" with it (DepthBenchCommon.h); OpenCV runs on the colour pair ("bgr", three channels) and on the
// gray pair that our engine gets.
//
//   depth_accuracy [testdata folder]
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "DepthBenchCommon.h"

namespace {

struct PairFiles {
  const char* name;
  const char* folder;
  const char* left;
  const char* right;
  const char* truth;
  double truthScale;  // ground truth value per pixel of disparity
  int disparities;
};

struct Scores {
  double bad1, bad2, density;
};

Scores score(const cv::Mat& disparity, const cv::Mat& truth)
{
  long known = 0, bad1 = 0, bad2 = 0, valid = 0;
  for (int y = 0; y < disparity.rows; ++y)
    for (int x = 0; x < disparity.cols; ++x) {
      const float d = disparity.at<float>(y, x);
      valid += d >= 0.0f;
      const float t = truth.at<float>(y, x);
      if (t <= 0.0f) continue;
      ++known;
      const float e = d >= 0.0f ? std::fabs(d - t) : 1e9f;
      bad1 += e > 1.0f;
      bad2 += e > 2.0f;
    }
  const double total = static_cast<double>(disparity.total());
  return {100.0 * bad1 / known, 100.0 * bad2 / known, 100.0 * valid / total};
}

}  // namespace

int main(int argc, char** argv)
{
  const std::string root = argc > 1 ? argv[1] : QUOR_TESTDATA_DIR;
  const PairFiles pairs[] = {
      {"cones", "stereo/cones", "im2.png", "im6.png", "disp2.png", 4.0, 64},
      {"reindeer", "stereo/reindeer", "view1.png", "view5.png", "disp1.png", 2.0, 128},
      {"kitti2015-000046", "stereo/kitti2015-000046", "image_2.png", "image_3.png", "disp_occ_0.png", 256.0,
       128},
  };
  int failures = 0;
  for (const PairFiles& p : pairs) {
    const std::string dir = root + "/" + p.folder + "/";
    cv::Mat left = cv::imread(dir + p.left, cv::IMREAD_COLOR),
            right = cv::imread(dir + p.right, cv::IMREAD_COLOR);
    cv::Mat truthRaw = cv::imread(dir + p.truth, cv::IMREAD_UNCHANGED);
    if (left.empty() || right.empty() || truthRaw.empty()) {
      std::printf("%s: cannot read the pair in %s\n", p.name, dir.c_str());
      ++failures;
      continue;
    }
    // The engine needs even sizes: crop the last column and row where they are odd.
    const cv::Rect crop(0, 0, left.cols & ~1, left.rows & ~1);
    left = left(crop).clone();
    right = right(crop).clone();
    cv::Mat truth;
    truthRaw(crop).convertTo(truth, CV_32F, 1.0 / p.truthScale);
    double truthMax = 0.0;
    cv::minMaxLoc(truth, nullptr, &truthMax);
    cv::Mat leftGray, rightGray;
    cv::cvtColor(left, leftGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, rightGray, cv::COLOR_BGR2GRAY);

    const Scores o =
        score(depthbench::OurMatcher(crop.width, crop.height, p.disparities, false).run(leftGray, rightGray),
              truth);
    const Scores g = score(
        depthbench::OurMatcher(crop.width, crop.height, p.disparities, true).run(leftGray, rightGray), truth);
    // OpenCV on the colour pair (three channels, its stronger input) and on the gray pair.
    Scores best[2][2];
    const int modes[2] = {cv::StereoSGBM::MODE_HH, cv::StereoSGBM::MODE_SGBM_3WAY};
    for (int m = 0; m < 2; ++m) {
      best[m][0] = score(depthbench::OpenCvMatcher(p.disparities, 3, modes[m]).run(left, right), truth);
      best[m][1] =
          score(depthbench::OpenCvMatcher(p.disparities, 1, modes[m]).run(leftGray, rightGray), truth);
    }
    std::printf(
        "%-16s %4dx%-3d D=%-3d truth<=%5.1f | ours bad1 %5.2f bad2 %5.2f dens %5.1f | ours+GF "
        "%5.2f/%5.2f/%5.1f "
        "| HH bgr %5.2f/%5.2f/%5.1f gray %5.2f/%5.2f/%5.1f | 3WAY bgr %5.2f/%5.2f/%5.1f gray "
        "%5.2f/%5.2f/%5.1f\n",
        p.name, crop.width, crop.height, p.disparities, truthMax, o.bad1, o.bad2, o.density, g.bad1, g.bad2,
        g.density, best[0][0].bad1, best[0][0].bad2, best[0][0].density, best[0][1].bad1, best[0][1].bad2,
        best[0][1].density, best[1][0].bad1, best[1][0].bad2, best[1][0].density, best[1][1].bad1,
        best[1][1].bad2, best[1][1].density);
  }
  return failures == 0 ? 0 : 1;
}
