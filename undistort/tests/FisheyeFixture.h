// Synthetic calibrations and images of a fisheye camera pair for the undistortion tests.
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TessaroLog.h"

namespace fixture {

constexpr int kInputWidth = 612;
constexpr int kInputHeight = 460;
constexpr int kOutputWidth = 1150;
constexpr int kOutputHeight = 750;

// One camera as the calibration hands it over: row-major K, D (k1..k4), R and the 12-value projection
// block whose first nine values are the rectified camera matrix.
struct Camera {
  double K[9];
  double D[4];
  double R[9];
  double P[12];
};

inline void rotationFromVector(double rx, double ry, double rz, double out[9])
{
  cv::Mat rotation;
  cv::Rodrigues(cv::Vec3d(rx, ry, rz), rotation);
  for (int i = 0; i < 9; ++i) out[i] = rotation.at<double>(i / 3, i % 3);
}

// A headset-like fisheye camera of the given size, rectified into outW x outH; `right` gives the second
// camera of the pair slightly different intrinsics and the opposite half-rotation. The last three values
// of P are deliberately not zero: the fisheye model must not read them.
inline Camera MakeCamera(bool right, int inW = kInputWidth, int inH = kInputHeight, int outW = kOutputWidth,
                         int outH = kOutputHeight)
{
  const double scale = inW / 612.0;
  Camera c{};
  const double fx = (right ? 281.3 : 280.4) * scale;
  const double fy = (right ? 280.9 : 280.1) * scale;
  const double cx = (right ? 303.8 : 307.2) * scale;
  const double cy = (right ? 231.6 : 228.9) * (inH / 460.0);
  const double K[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
  std::memcpy(c.K, K, sizeof(K));
  const double D[4] = {right ? 0.041 : 0.037, right ? -0.012 : -0.009, right ? 0.0031 : 0.0024, -0.0004};
  std::memcpy(c.D, D, sizeof(D));
  if (right)
    rotationFromVector(-0.021, 0.048, -0.012, c.R);
  else
    rotationFromVector(0.021, -0.048, 0.012, c.R);
  const double f = std::min({280.4, 280.1, 281.3, 280.9}) * scale;
  const double P[12] = {f, 0, outW / 2.0, 0, f, outH / 2.0, 0, 0, 1, 7.5, -3.25, 11.0};
  std::memcpy(c.P, P, sizeof(P));
  return c;
}

inline cv::Mat Mat3(const double* v)
{
  cv::Mat m(3, 3, CV_64F);
  for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = v[i];
  return m;
}

// OpenCV's own maps for the camera with the rotation M x R (M null: R alone).
inline void ReferenceMaps(const Camera& c, const double* M, int outW, int outH, cv::Mat& mapX, cv::Mat& mapY)
{
  cv::Mat rotation = Mat3(c.R);
  if (M) rotation = Mat3(M) * rotation;
  cv::fisheye::initUndistortRectifyMap(Mat3(c.K), cv::Mat(4, 1, CV_64F, const_cast<double*>(c.D)), rotation,
                                       Mat3(c.P), cv::Size(outW, outH), CV_32FC1, mapX, mapY);
}

// Where each input pixel lands in the rectified image (1 x inW*inH, CV_64FC2, row by row).
inline cv::Mat ReferenceUndistortedPoints(const Camera& c, const double* M, int inW, int inH)
{
  cv::Mat points(1, inW * inH, CV_64FC2);
  for (int y = 0; y < inH; ++y)
    for (int x = 0; x < inW; ++x) points.at<cv::Vec2d>(0, y * inW + x) = cv::Vec2d(x, y);
  cv::Mat rotation = Mat3(c.R);
  if (M) rotation = Mat3(M) * rotation;
  cv::Mat out;
  cv::fisheye::undistortPoints(points, out, Mat3(c.K), cv::Mat(4, 1, CV_64F, const_cast<double*>(c.D)),
                               rotation, Mat3(c.P));
  return out;
}

// The known pattern, defined on the rectified image: smooth waves, a different phase per channel, so that
// a channel swap or a shift of a few pixels shows.
inline cv::Vec4b Pattern(double u, double v)
{
  cv::Vec4b out;
  for (int ch = 0; ch < 4; ++ch) {
    const double value = 127.5 + 100.0 * std::sin(u * (2 * CV_PI / 46.0) + 0.9 * ch) *
                                     std::cos(v * (2 * CV_PI / 38.0) - 0.7 * ch);
    out[ch] = cv::saturate_cast<uchar>(value);
  }
  return out;
}

// A distorted camera image whose undistortion is Pattern: each input pixel takes the pattern's value at
// the rectified position it undistorts to.
inline cv::Mat SyntheticFisheyeImage(const Camera& c, int inW = kInputWidth, int inH = kInputHeight)
{
  const cv::Mat rectified = ReferenceUndistortedPoints(c, nullptr, inW, inH);
  cv::Mat image(inH, inW, CV_8UC4);
  for (int y = 0; y < inH; ++y)
    for (int x = 0; x < inW; ++x) {
      const cv::Vec2d p = rectified.at<cv::Vec2d>(0, y * inW + x);
      image.at<cv::Vec4b>(y, x) = Pattern(p[0], p[1]);
    }
  return image;
}

// Absolute grey differences, per channel, between an undistorted image and the pattern over the output
// pixels whose source position lies inside the input image with a pixel of margin.
struct Difference {
  double mean = 0;
  double p99 = 0;
  std::size_t samples = 0;
};

inline Difference CompareWithPattern(const cv::Mat& undistorted, const cv::Mat& mapX, const cv::Mat& mapY,
                                     int inW, int inH)
{
  std::vector<int> diffs;
  for (int v = 0; v < undistorted.rows; ++v)
    for (int u = 0; u < undistorted.cols; ++u) {
      const float x = mapX.at<float>(v, u), y = mapY.at<float>(v, u);
      if (!(x >= 1 && y >= 1 && x <= inW - 2 && y <= inH - 2)) continue;
      const cv::Vec4b expected = Pattern(u, v);
      const cv::Vec4b got = undistorted.at<cv::Vec4b>(v, u);
      for (int ch = 0; ch < 4; ++ch) diffs.push_back(std::abs(int(got[ch]) - int(expected[ch])));
    }
  Difference d;
  d.samples = diffs.size();
  if (diffs.empty()) return d;
  double sum = 0;
  for (int x : diffs) sum += x;
  d.mean = sum / diffs.size();
  const std::size_t k = static_cast<std::size_t>(0.99 * (diffs.size() - 1));
  std::nth_element(diffs.begin(), diffs.begin() + k, diffs.end());
  d.p99 = diffs[k];
  return d;
}

inline cv::Mat RandomImage(int w, int h, unsigned seed)
{
  cv::Mat image(h, w, CV_8UC4);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A log object over a handler of its own that writes only to memory.
struct CapturedLog {
  explicit CapturedLog(const std::string& name)
      : handler(Tessaro_Log::CreateHandlerManager()->CreateHandler(name)), log(handler)
  {
    handler->EnableStdOut(false);
    handler->EnableTextOut(false);
    handler->SetEnabled(true);
    handler->SetLevel(10);
    Tessaro_Log::SetMemoryCapture(true);
    Tessaro_Log::TakeCapturedLines();
  }
  // The messages of the captured lines of this handler, without time stamps: "INFO 0 TurnOn".
  std::vector<std::string> Take() const
  {
    std::vector<std::string> out;
    const std::string tag = "[" + handler->GetName() + "] ";
    for (const std::string& line : Tessaro_Log::TakeCapturedLines()) {
      const auto at = line.find(tag);
      if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }
  Tessaro_Log::KXIEventHandler* handler;
  TessaroLogSystem log;
};

}  // namespace fixture
