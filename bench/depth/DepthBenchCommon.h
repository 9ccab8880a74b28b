// What the depth benchmark and the accuracy harness share: our engine and OpenCV's semi-global matcher
// run on the same gray (and, for OpenCV, colour) pair.
#pragma once

#include <memory>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "StereoSGM.h"
#include "quorgpu/Buffer.h"

namespace depthbench {

// The two settings the library's single engine runs with: without guided filter (left-right check
// without confidence threshold), and with the guided filter of radius 7 on the pixels of confidence above
// 0.05, rejecting changes of more than 5 pixels.
sgm::StereoSGM::Builder engineSettings(int width, int height, int disparities, bool guided);

// Our engine with its device input buffers; run() returns the disparity map (CV_32F, -1 invalid).
class OurMatcher {
public:
  OurMatcher(int width, int height, int disparities, bool guided);
  cv::Mat run(const cv::Mat& leftGray, const cv::Mat& rightGray);
  // The engine's working memory (its allocation total).
  size_t engineBytes() const { return engine_->deviceBytes(); }

private:
  int width_, height_;
  Quor::gpu::DeviceBuffer<uint8_t> left_, right_;
  std::unique_ptr<sgm::StereoSGM> engine_;
  cv::Mat out_;
};

// OpenCV's matcher with the compared settings: block 5, P1 = 8 cn 25, P2 = 32 cn 25, uniqueness 10,
// disp12MaxDiff 1, speckle window 100 and range 2. mode is a cv::StereoSGBM mode.
class OpenCvMatcher {
public:
  OpenCvMatcher(int disparities, int channels, int mode);
  // Returns disparities in pixels (CV_32F, -1 invalid).
  cv::Mat run(const cv::Mat& left, const cv::Mat& right);

private:
  cv::Ptr<cv::StereoMatcher> matcher_;
  cv::Mat raw_;
};

// The process's resident and peak resident memory in bytes (from /proc/self/status).
size_t residentBytes();
size_t peakResidentBytes();

}  // namespace depthbench
