/*
 * Runs two stereo matchers behind similar run() calls, each giving a CV_32F map in pixels, and
 * reads the process's memory figures. OurMatcher is bound to one image size: it allocates its
 * device buffers, engine and output matrix once and reuses them for each pair. OpenCvMatcher gets
 * a fixed-point result and converts it to floats itself.
 */
#include "DepthBenchCommon.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/calib3d.hpp>

namespace depthbench {

sgm::StereoSGM::Builder engineSettings(int width, int height, int disparities, bool guided)
{
  sgm::StereoSGM::Builder b(sgm::SizeConfig{width, height, disparities},
                            sgm::InoutConfig{8, 32, 1, sgm::OUTPUT_DISPARITY});
  b.setCameraParameter({1.0, 1.0}).setMedianFilterSize(3).setGeneralized(true).setADCensus(false);
  b.setRefineFlag(false).setHalfResFlag(false);
  if (guided) {
    // Guided filter of radius 7 on the confident pixels, changes of more than 5 pixels rejected.
    b.setGuidedFilterSizeLayer0(7).setGuidedFilterSizeLayer1(7).setConfidenceValue(0.05f).setTolerance(5.0f);
  } else {
    b.setGuidedFilterSizeLayer0(0).setGuidedFilterSizeLayer1(0).setConfidenceValue(0.0f).setTolerance(-1.0f);
  }
  return b;
}

OurMatcher::OurMatcher(int width, int height, int disparities, bool guided)
    : width_(width),
      height_(height),
      left_(static_cast<size_t>(width) * height),
      right_(static_cast<size_t>(width) * height),
      engine_(std::make_unique<sgm::StereoSGM>(engineSettings(width, height, disparities, guided))),
      out_(height, width, CV_32F)
{
}

cv::Mat OurMatcher::run(const cv::Mat& leftGray, const cv::Mat& rightGray)
{
  // The uploads read each image as one unbroken run of bytes, so a matrix with gaps between its
  // rows, such as a narrow window into a larger image, stops here.
  CV_Assert(leftGray.isContinuous() && rightGray.isContinuous() && leftGray.cols == width_ &&
            leftGray.rows == height_);
  left_.Upload(leftGray.ptr<uint8_t>(), left_.size());
  right_.Upload(rightGray.ptr<uint8_t>(), right_.size());
  void* out = out_.ptr<float>();
  engine_->execute(left_.data(), right_.data(), &out, nullptr, nullptr, nullptr, 0);
  // The returned cv::Mat shares its pixels with out_, so the next run() overwrites it; clone it to
  // keep two maps.
  return out_;
}

OpenCvMatcher::OpenCvMatcher(int disparities, int channels, int mode)
{
  const int block = 5;
  // Both penalties grow with the channel count: 200 and 800 for gray, 600 and 2400 for three
  // channels.
  matcher_ = cv::StereoSGBM::create(0, disparities, block, 8 * channels * block * block,
                                    32 * channels * block * block, 1, 0, 10, 100, 2, mode);
}

cv::Mat OpenCvMatcher::run(const cv::Mat& left, const cv::Mat& right)
{
  matcher_->compute(left, right, raw_);
  cv::Mat d(raw_.size(), CV_32F);
  for (int y = 0; y < raw_.rows; ++y) {
    const int16_t* in = raw_.ptr<int16_t>(y);
    float* o = d.ptr<float>(y);
    // StereoSGBM stores sixteenths of a pixel: 40 becomes 2.5, and a negative value becomes -1.
    for (int x = 0; x < raw_.cols; ++x) o[x] = in[x] < 0 ? -1.0f : in[x] / 16.0f;
  }
  return d;
}

namespace {

size_t statusField(const char* name)
{
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  // The number is parsed after the name and one separator; stoull skips blanks and stops before
  // the unit, kB, hence the factor 1024. Without a matching line the result is 0.
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return static_cast<size_t>(std::stoull(line.substr(n + 1))) * 1024;
  return 0;
}

}  // namespace

size_t residentBytes() { return statusField("VmRSS:"); }
size_t peakResidentBytes() { return statusField("VmHWM:"); }

}  // namespace depthbench
