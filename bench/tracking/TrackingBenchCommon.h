// Shared by the tracking benchmarks: the livingroom1 frames as our point and normal images and as
// OpenCV's depth maps, our tracker with the default settings, OpenCV's FastICPOdometry with the same
// levels and iterations, and trajectory figures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "CUDAIterativeClosestPoint.h"
#include "quorgpu/Buffer.h"

namespace trackbench {

constexpr unsigned kWidth = 640, kHeight = 480;
constexpr int kFrames = 211;

std::string SequenceFolder();

// The sequence's depth in metres (CV_32F, NaN where there is no depth or it lies outside the sensor's
// range of 0.4 to 4 m).
cv::Mat LoadDepth(int frame);

CudaCameraParams Camera();
cv::Mat CameraMatrix();

// A frame on the device in our camera space (x right, y up, z forward): points from the depth, normals
// from the points.
struct Frame {
  Quor::gpu::DeviceBuffer<float4> points, normals;
  explicit Frame(const cv::Mat& depth);
};

// Our tracker with the default tracking settings (3 levels, 8, 6 and 6 outer iterations fine to coarse).
std::unique_ptr<CUDAIterativeClosestPoint> MakeTracker();

// OpenCV's FastICPOdometry with the same 3 levels and iterations.
cv::Ptr<cv::rgbd::FastICPOdometry> MakeOpenCvOdometry();

// 4 x 4 double matrices in OpenCV's camera convention (y down).
cv::Matx44d FromOurs(const Quor::Matrix4x4& t);

// "i j n" and four rows per frame.
std::vector<cv::Matx44d> ReadTrajectory(const std::string& file);

// Root mean square of the position differences (metres) after aligning the first poses.
double AbsoluteTrajectoryRmse(const std::vector<cv::Matx44d>& estimate, const std::vector<cv::Matx44d>& reference);

// Rotation angle (degrees) and translation (metres) of a * inverse(b).
void RelativeError(const cv::Matx44d& a, const cv::Matx44d& b, double& degrees, double& metres);

}  // namespace trackbench
