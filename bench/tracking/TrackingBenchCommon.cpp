/*
 * Turns depth PNGs into the two inputs being compared, metric depth maps for OpenCV and device
 * point and normal images for our tracker, and scores the resulting poses. Camera() and
 * CameraMatrix() read one shared principal point, so both trackers see the same intrinsics. Set it
 * before building frames or trackers, which take it at construction. Poses pass through FromOurs
 * before the error functions compare them in OpenCV's convention.
 */
#include "TrackingBenchCommon.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "CUDAIterativeClosestPointBackends.h"
#include "DataProcessUtil.h"

namespace trackbench {

std::string SequenceFolder() { return std::string(QUOR_TESTDATA_DIR) + "/rgbd/livingroom1"; }

cv::Mat LoadDepth(int frame)
{
  char name[64];
  std::snprintf(name, sizeof(name), "/depth/%05d.png", frame);
  return LoadDepthFile(SequenceFolder() + name);
}

cv::Mat LoadDepthFile(const std::string& path)
{
  const cv::Mat raw = cv::imread(path, cv::IMREAD_UNCHANGED);
  // An unreadable file or any format but 16-bit single channel yields an empty Mat, which callers
  // test to report an error or end a sequence.
  if (raw.empty() || raw.type() != CV_16UC1) return cv::Mat();
  cv::Mat depth(raw.size(), CV_32F);
  for (int y = 0; y < raw.rows; ++y) {
    for (int x = 0; x < raw.cols; ++x) {
      // Raw 1500 becomes 1.5 m; raw 0 and raw 300 (0.3 m) both fall below the range and become
      // NaN.
      const float d = raw.at<uint16_t>(y, x) * 0.001f;
      depth.at<float>(y, x) = (d >= 0.4f && d <= 4.0f) ? d : NAN;
    }
  }
  return depth;
}

namespace {
float principalX = 319.5f, principalY = 239.5f;
}  // namespace

void SetPrincipalPoint(float cx, float cy)
{
  principalX = cx;
  principalY = cy;
}

CudaCameraParams Camera()
{
  CudaCameraParams c;
  // The focal length is written again in CameraMatrix(); change both together.
  c.fx = c.fy = 525.f;
  c.mx = principalX;
  c.my = principalY;
  c.m_imageWidth = kWidth;
  c.m_imageHeight = kHeight;
  c.m_depthMin = 0.4f;
  c.m_depthMax = 4.0f;
  return c;
}

cv::Mat CameraMatrix()
{
  return (cv::Mat_<float>(3, 3) << 525.f, 0.f, principalX, 0.f, 525.f, principalY, 0.f, 0.f, 1.f);
}

// The depth must be a 640 x 480 CV_32F image, because the loops use the fixed size rather than the
// Mat's own.
Frame::Frame(const cv::Mat& depth) : points(kWidth * kHeight), normals(kWidth * kHeight)
{
  const CudaCameraParams c = Camera();
  std::vector<float4> host(kWidth * kHeight);
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      const float d = depth.at<float>(y, x);
      // Subtracting y from c.my makes rows above the centre positive. With the default centre, x =
      // 582 at 2 m gives 2 * 262.5 / 525 = 1 m to the right.
      host[y * kWidth + x] = std::isnan(d)
                                 ? make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY)
                                 : make_float4(d * (x - c.mx) / c.fx, d * (c.my - y) / c.fy, d, 1.f);
    }
  }
  points.Upload(host.data(), host.size());
  // Reads the uploaded points, so it has to follow the upload.
  DataProcessUtil::CalculateNormals(normals.data(), points.data(), kWidth, kHeight);
}

std::unique_ptr<CUDAIterativeClosestPoint> MakeTracker()
{
  auto icp = std::make_unique<CUDAIterativeClosestPoint>(kWidth, kHeight, 3);
  icp->SetCameraParams(Camera());
  icp->SetLevelParams({8, 6, 6, 4}, {1, 1, 1, 1}, {0.15f, 0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f, 0.95f},
                      {0.01f, 0.01f, 0.01f, 0.01f}, {0.8f, 0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f, 0.8f});
  return icp;
}

cv::Ptr<cv::rgbd::FastICPOdometry> MakeOpenCvOdometry()
{
  return cv::rgbd::FastICPOdometry::create(CameraMatrix(), cv::rgbd::Odometry::DEFAULT_MAX_DEPTH_DIFF(),
                                           static_cast<float>(30. * CV_PI / 180.), 0.04f, 4.5f, 7,
                                           std::vector<int>{8, 6, 6});
}

cv::Matx44d FromOurs(const Quor::Matrix4x4& t)
{
  // Our camera has y up, OpenCV's y down: conjugate by diag(1, -1, 1, 1).
  const double f[4] = {1, -1, 1, 1};
  cv::Matx44d m;
  // Only entries with exactly one index equal to 1 change sign, such as the y translation (1, 3);
  // (1, 1) is negated twice and stays.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = f[r] * t(r, c) * f[c];
  return m;
}

std::vector<cv::Matx44d> ReadTrajectory(const std::string& file)
{
  std::vector<cv::Matx44d> poses;
  std::ifstream in(file);
  int a, b, n;
  // The three header integers are read only to step past them. A missing file gives an empty list,
  // and a matrix cut short is dropped.
  while (in >> a >> b >> n) {
    cv::Matx44d m;
    for (int i = 0; i < 16; ++i) in >> m.val[i];
    if (!in) break;
    poses.push_back(m);
  }
  return poses;
}

double AbsoluteTrajectoryRmse(const std::vector<cv::Matx44d>& estimate,
                              const std::vector<cv::Matx44d>& reference)
{
  const size_t n = std::min(estimate.size(), reference.size());
  if (n == 0) return NAN;
  // Both trajectories start at the same pose: express the estimate in the reference's frame.
  const cv::Matx44d align = reference[0] * estimate[0].inv();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const cv::Matx44d e = align * estimate[i];
    const double dx = e(0, 3) - reference[i](0, 3), dy = e(1, 3) - reference[i](1, 3),
                 dz = e(2, 3) - reference[i](2, 3);
    sum += dx * dx + dy * dy + dz * dz;
  }
  return std::sqrt(sum / n);
}

void RelativeError(const cv::Matx44d& a, const cv::Matx44d& b, double& degrees, double& metres)
{
  const cv::Matx44d e = a * b.inv();
  const double trace = e(0, 0) + e(1, 1) + e(2, 2);
  // Rounding can push the cosine slightly past 1, where acos returns NaN, hence the clamp. A trace
  // of 3 gives 0 degrees, a trace of 1 gives 90.
  degrees = std::acos(std::min(1.0, std::max(-1.0, (trace - 1.0) / 2.0))) * 180.0 / CV_PI;
  metres = std::sqrt(e(0, 3) * e(0, 3) + e(1, 3) * e(1, 3) + e(2, 3) * e(2, 3));
}

}  // namespace trackbench
