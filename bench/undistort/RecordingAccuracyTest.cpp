// Undistortion of a synthetic recording against its ground truth. The recording maker renders a room
// through the fisheye pair and also renders the rectified views directly; the calibration library reads
// the recording's calibration file, and the undistortion library, given that calibration exactly as the
// camera modules pass it on, must turn each camera image into the ground-truth view.
//
// One line of figures per camera: mean and 99th percentile of the absolute grey difference over the
// pixels that lie inside both images.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "RecordingMaker.h"
#include "StereoIntrinsics.h"
#include "UndistortCore.h"
#include "openvr.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 612;
constexpr int kHeight = 460;
constexpr int kOutW = 1150;
constexpr int kOutH = 750;
constexpr int kFrames = 3;

cv::Mat ReadRgba(const fs::path& file, int width, int height)
{
  cv::Mat image(height, width, CV_8UC4);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(image.data), static_cast<std::streamsize>(image.total() * 4));
  EXPECT_TRUE(in.good()) << file;
  return image;
}

std::string FrameName(int i)
{
  char name[16];
  std::snprintf(name, sizeof name, "%06d.rgba", i);
  return name;
}

struct Figures {
  double mean = 0;
  double p99 = 0;
  std::size_t pixels = 0;
};

// Grey difference over the output pixels whose source lies inside the fisheye image with a pixel of margin.
Figures Compare(const std::vector<cv::Mat>& outputs, const std::vector<cv::Mat>& truths, const cv::Mat& mapX,
                const cv::Mat& mapY)
{
  std::vector<int> diffs;
  for (std::size_t f = 0; f < outputs.size(); ++f) {
    cv::Mat a, b;
    cv::cvtColor(outputs[f], a, cv::COLOR_RGBA2GRAY);
    cv::cvtColor(truths[f], b, cv::COLOR_RGBA2GRAY);
    for (int v = 0; v < kOutH; ++v)
      for (int u = 0; u < kOutW; ++u) {
        const float x = mapX.at<float>(v, u), y = mapY.at<float>(v, u);
        if (!(x >= 1 && y >= 1 && x <= kWidth - 2 && y <= kHeight - 2)) continue;
        diffs.push_back(std::abs(int(a.at<uchar>(v, u)) - int(b.at<uchar>(v, u))));
      }
  }
  Figures r;
  r.pixels = diffs.size();
  if (diffs.empty()) return r;
  double sum = 0;
  for (int d : diffs) sum += d;
  r.mean = sum / diffs.size();
  const std::size_t k = static_cast<std::size_t>(0.99 * (diffs.size() - 1));
  std::nth_element(diffs.begin(), diffs.begin() + k, diffs.end());
  r.p99 = diffs[k];
  return r;
}

cv::Mat Mat3(const double* v) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(v)).clone(); }

class RecordingAccuracy : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_folder = fs::absolute("undistort_recording");
    fs::remove_all(m_folder);
    quorrec::RecordingOptions options;
    options.folder = m_folder.string();
    options.seed = 7;
    options.frameCount = kFrames;
    options.writeCameraDepth = false;
    options.writeRectifiedDepth = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    ASSERT_TRUE(made.ok) << made.message;

    vr::VR_Shutdown();
    setenv("QUORKX_VR_RECORDING", m_folder.c_str(), 1);
    ASSERT_EQ(StereoIntrinsics_Initialization(nullptr), 0);
    std::string serial, system;
    CameraPairParameters& c = m_calibration;
    ASSERT_EQ(StereoIntrinsics_GetParameters(
                  &c.calibrationMode, &c.imageWidth, &c.imageHeight, c.principalX, c.principalY,
                  c.focalLength, c.reserved1, c.reserved2, &c.baseline, c.extrinsicRotation,
                  c.extrinsicTranslation, c.cameraMatrix1, c.cameraMatrix2, c.distortion1, c.distortion2,
                  c.rectification1, c.rectification2, c.projection1, c.projection2, serial, system),
              0);
    ASSERT_EQ(c.imageWidth, unsigned(kWidth));
    ASSERT_EQ(c.imageHeight, unsigned(kHeight));
  }
  void TearDown() override
  {
    UndistortCore_TurnOff();
    vr::VR_Shutdown();
    unsetenv("QUORKX_VR_RECORDING");
  }

  // Undistorts every frame of the recording with the calibration given, in the camera modules' order
  // (left camera = camera 1 = the lower half of the stacked frame).
  void Undistort(const CameraPairParameters& c)
  {
    UndistortCore_TurnOff();
    UndistortCore_Initialization(nullptr, c.calibrationMode, kWidth, kHeight, kOutW, kOutH, c.principalX,
                                 c.principalY, c.focalLength, c.reserved1, c.reserved2, c.cameraMatrix1,
                                 c.cameraMatrix2, c.distortion1, c.distortion2, c.rectification1,
                                 c.rectification2, c.projection1, c.projection2);
    ASSERT_EQ(UndistortCore_TurnOn(), 0);
    m_left.clear();
    m_right.clear();
    for (int i = 0; i < kFrames; ++i) {
      const cv::Mat stacked = ReadRgba(m_folder / "frames" / FrameName(i), kWidth, 2 * kHeight);
      const cv::Mat right = stacked.rowRange(0, kHeight).clone();
      const cv::Mat left = stacked.rowRange(kHeight, 2 * kHeight).clone();
      cv::Mat outLeft(kOutH, kOutW, CV_8UC4, cv::Scalar::all(0)),
          outRight(kOutH, kOutW, CV_8UC4, cv::Scalar::all(0));
      unsigned char* l = outLeft.data;
      unsigned char* r = outRight.data;
      UndistortCore_Process(left.data, right.data, &l, &r);
      m_left.push_back(outLeft);
      m_right.push_back(outRight);
    }
  }

  std::vector<cv::Mat> Truth(const char* camera) const
  {
    std::vector<cv::Mat> views;
    for (int i = 0; i < kFrames; ++i)
      views.push_back(ReadRgba(m_folder / "groundtruth" / camera / FrameName(i), kOutW, kOutH));
    return views;
  }

  void Maps(const double* K, const double* D, const double* R, const double* P, cv::Mat& x, cv::Mat& y) const
  {
    cv::fisheye::initUndistortRectifyMap(Mat3(K), cv::Mat(4, 1, CV_64F, const_cast<double*>(D)).clone(),
                                         Mat3(R), Mat3(P), cv::Size(kOutW, kOutH), CV_32FC1, x, y);
  }

  fs::path m_folder;
  CameraPairParameters m_calibration;
  std::vector<cv::Mat> m_left, m_right;
};

TEST_F(RecordingAccuracy, UndistortedFramesMatchTheGroundTruthViews)
{
  const CameraPairParameters& c = m_calibration;
  Undistort(c);
  cv::Mat lx, ly, rx, ry;
  Maps(c.cameraMatrix1, c.distortion1, c.rectification1, c.projection1, lx, ly);
  Maps(c.cameraMatrix2, c.distortion2, c.rectification2, c.projection2, rx, ry);
  const Figures left = Compare(m_left, Truth("rect_left"), lx, ly);
  const Figures right = Compare(m_right, Truth("rect_right"), rx, ry);
  std::printf(
      "recording vs ground truth, %d frames: left mean %.2f p99 %.0f, right mean %.2f p99 %.0f grey levels "
      "over %zu + %zu pixels\n",
      kFrames, left.mean, left.p99, right.mean, right.p99, left.pixels, right.pixels);
  EXPECT_GT(left.pixels, std::size_t(kFrames) * 500000);
  EXPECT_GT(right.pixels, std::size_t(kFrames) * 500000);
  // Bilinear sampling of a rendered fisheye image is not exact, but close: about half a grey level.
  EXPECT_LT(left.mean, 1.0);
  EXPECT_LT(right.mean, 1.0);
  EXPECT_LE(left.p99, 6.0);
  EXPECT_LE(right.p99, 6.0);

  // The same figures for a calibration whose rectifying rotations are left out: a map only slightly
  // wrong is already far off.
  CameraPairParameters unrectified = c;
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(identity, identity + 9, unrectified.rectification1);
  std::copy(identity, identity + 9, unrectified.rectification2);
  Undistort(unrectified);
  const Figures wrong = Compare(m_left, Truth("rect_left"), lx, ly);
  std::printf("without the rectifying rotations: left mean %.2f p99 %.0f\n", wrong.mean, wrong.p99);
  EXPECT_GT(wrong.mean, 2 * left.mean);
}

}  // namespace
