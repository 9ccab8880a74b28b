// The per-camera worker: its maps against OpenCV's, reloads, the border, undistortion of a known pattern
// and the process-wide image counter.
#include "DefishApp.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "FisheyeFixture.h"
#include "quorgpu/Memory.h"

namespace {

using fixture::Camera;

constexpr int kInW = fixture::kInputWidth;
constexpr int kInH = fixture::kInputHeight;
constexpr int kOutW = fixture::kOutputWidth;
constexpr int kOutH = fixture::kOutputHeight;

cv::Mat Download(const float* device, int width, int height)
{
  cv::Mat out(height, width, CV_32FC1);
  EXPECT_EQ(Quor::gpu::Memcpy(out.data, device, out.total() * sizeof(float), Quor::gpu::MemcpyDeviceToHost),
            Quor::gpu::cudaSuccess);
  return out;
}

double MaxAbsDiff(const cv::Mat& a, const cv::Mat& b)
{
  double m = 0;
  cv::minMaxLoc(cv::abs(a - b), nullptr, &m);
  return m;
}

// A float map read between its samples.
double SampleMap(const cv::Mat& map, double u, double v)
{
  const int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
  const double a = u - u0, b = v - v0;
  return map.at<float>(v0, u0) * (1 - a) * (1 - b) + map.at<float>(v0, u0 + 1) * a * (1 - b) +
         map.at<float>(v0 + 1, u0) * (1 - a) * b + map.at<float>(v0 + 1, u0 + 1) * a * b;
}

cv::Mat Undistort(DefishApp& worker, const cv::Mat& input, int outW, int outH)
{
  cv::Mat output(outH, outW, CV_8UC4, cv::Scalar::all(77));
  worker.UndistortFrame(input.data, output.data, 1);
  return output;
}

class DefishAppTest : public ::testing::Test {
protected:
  TessaroLogSystem log;  // without handler
};

// Both cameras at the product's sizes, the device copies included: the matrices built from the plain
// arrays (row-major K and R, P read with its row stride) must be exactly what OpenCV is given here.
TEST_F(DefishAppTest, MapsMatchOpenCvFisheyeMaps)
{
  for (bool right : {false, true}) {
    const Camera cam = fixture::MakeCamera(right);
    DefishApp worker(&log, kInW, kInH, kOutW, kOutH, cam.K, cam.D, cam.R, cam.P);
    cv::Mat refX, refY;
    fixture::ReferenceMaps(cam, nullptr, kOutW, kOutH, refX, refY);

    ASSERT_EQ(worker.HostMapX().size(), cv::Size(kOutW, kOutH));
    ASSERT_EQ(worker.HostMapX().type(), CV_32FC1);
    const cv::Mat devX = Download(worker.DeviceMapX(), kOutW, kOutH);
    const cv::Mat devY = Download(worker.DeviceMapY(), kOutW, kOutH);
    const double dx = MaxAbsDiff(devX, refX), dy = MaxAbsDiff(devY, refY);
    std::printf("%s maps against cv::fisheye::initUndistortRectifyMap: max |dx| %.2g px, max |dy| %.2g px\n",
                right ? "right" : "left", dx, dy);
    EXPECT_LT(dx, 1e-3) << (right ? "right" : "left");
    EXPECT_LT(dy, 1e-3) << (right ? "right" : "left");
  }
}

// The maps and the host table are built by different OpenCV functions; a rectified position taken from
// the table must lead back, through the maps, to the input pixel it came from.
TEST_F(DefishAppTest, MapsInvertThePointUndistortion)
{
  const Camera cam = fixture::MakeCamera(true);
  DefishApp worker(&log, kInW, kInH, kOutW, kOutH, cam.K, cam.D, cam.R, cam.P);
  const cv::Mat rectified = fixture::ReferenceUndistortedPoints(cam, nullptr, kInW, kInH);
  double worst = 0;
  int checked = 0;
  for (int y = 10; y < kInH - 10; y += 9)
    for (int x = 10; x < kInW - 10; x += 9) {
      const cv::Vec2d p = rectified.at<cv::Vec2d>(0, y * kInW + x);
      if (p[0] < 0 || p[1] < 0 || p[0] > kOutW - 2 || p[1] > kOutH - 2) continue;
      const double mx = SampleMap(worker.HostMapX(), p[0], p[1]);
      const double my = SampleMap(worker.HostMapY(), p[0], p[1]);
      worst = std::max({worst, std::abs(mx - x), std::abs(my - y)});
      ++checked;
    }
  EXPECT_GT(checked, 1000);
  EXPECT_LT(worst, 0.05);
}

TEST_F(DefishAppTest, ReloadsReplaceTheMapsWithoutReallocatingOrAccumulating)
{
  const Camera cam = fixture::MakeCamera(false, 96, 72, 180, 118);
  DefishApp worker(&log, 96, 72, 180, 118, cam.K, cam.D, cam.R, cam.P);
  const float* deviceX = worker.DeviceMapX();
  const float* deviceY = worker.DeviceMapY();
  const int32_t* samples = worker.DeviceSamples().offset;
  const cv::Mat firstX = Download(deviceX, 180, 118);

  double M[9];
  fixture::rotationFromVector(-0.03, 0.02, 0.05, M);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Load {
    const char* name;
    const double* M;
    const double* expectedM;
  };
  const Load loads[] = {{"identity", identity, nullptr},
                        {"rotation", M, M},
                        {"same rotation again", M, M},
                        {"back to identity", identity, nullptr}};
  for (const Load& load : loads) {
    worker.LoadUndistortionParameters(cam.K, cam.D, cam.R, cam.P, load.M);
    EXPECT_EQ(worker.DeviceMapX(), deviceX) << load.name;
    EXPECT_EQ(worker.DeviceMapY(), deviceY) << load.name;
    EXPECT_EQ(worker.DeviceSamples().offset, samples) << load.name;
    cv::Mat refX, refY;
    fixture::ReferenceMaps(cam, load.expectedM, 180, 118, refX, refY);
    EXPECT_LT(MaxAbsDiff(Download(deviceX, 180, 118), refX), 1e-3) << load.name;
    EXPECT_LT(MaxAbsDiff(Download(deviceY, 180, 118), refY), 1e-3) << load.name;
  }
  EXPECT_EQ(MaxAbsDiff(Download(deviceX, 180, 118), firstX), 0.0);
}

// Undistorting a fisheye image of a known pattern gives the pattern back; a worker that drops the
// distortion does not.
TEST_F(DefishAppTest, UndistortingASyntheticFisheyeImageGivesThePattern)
{
  const Camera cam = fixture::MakeCamera(false);
  const cv::Mat input = fixture::SyntheticFisheyeImage(cam);
  DefishApp worker(&log, kInW, kInH, kOutW, kOutH, cam.K, cam.D, cam.R, cam.P);
  const cv::Mat output = Undistort(worker, input, kOutW, kOutH);

  const fixture::Difference d =
      fixture::CompareWithPattern(output, worker.HostMapX(), worker.HostMapY(), kInW, kInH);
  std::printf("undistorted pattern: mean %.3f, p99 %.0f grey levels over %zu samples\n", d.mean, d.p99,
              d.samples);
  cv::Mat viaOpenCv;
  cv::remap(input, viaOpenCv, worker.HostMapX(), worker.HostMapY(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  const fixture::Difference o =
      fixture::CompareWithPattern(viaOpenCv, worker.HostMapX(), worker.HostMapY(), kInW, kInH);
  std::printf("cv::remap on the same maps: mean %.3f, p99 %.0f\n", o.mean, o.p99);
  EXPECT_GT(d.samples, 4u * 500000u);
  // Bilinear sampling of the fisheye image loses some of the waves where the fisheye compresses them; that
  // loss is all there is: OpenCV's own remap on the same maps does no better.
  EXPECT_LT(d.mean, 1.2);
  EXPECT_LE(d.p99, 6.0);
  EXPECT_LE(d.mean, o.mean + 0.05);

  Camera pinhole = cam;
  std::fill(std::begin(pinhole.D), std::end(pinhole.D), 0.0);
  DefishApp wrong(&log, kInW, kInH, kOutW, kOutH, pinhole.K, pinhole.D, pinhole.R, pinhole.P);
  const fixture::Difference w = fixture::CompareWithPattern(Undistort(wrong, input, kOutW, kOutH),
                                                            wrong.HostMapX(), wrong.HostMapY(), kInW, kInH);
  EXPECT_GT(w.mean, 10.0);
}

TEST_F(DefishAppTest, PixelsWhoseSourceIsOutsideTheInputAreZero)
{
  const Camera cam = fixture::MakeCamera(false, 96, 72, 180, 118);
  DefishApp worker(&log, 96, 72, 180, 118, cam.K, cam.D, cam.R, cam.P);
  const cv::Mat input(72, 96, CV_8UC4, cv::Scalar(200, 150, 100, 255));
  const cv::Mat output = Undistort(worker, input, 180, 118);

  int outside = 0, inside = 0;
  for (int v = 0; v < 118; ++v)
    for (int u = 0; u < 180; ++u) {
      const float x = worker.HostMapX().at<float>(v, u), y = worker.HostMapY().at<float>(v, u);
      const cv::Vec4b p = output.at<cv::Vec4b>(v, u);
      if (x <= -1 || y <= -1 || x >= 96 || y >= 72) {
        EXPECT_EQ(p, cv::Vec4b(0, 0, 0, 0)) << u << "," << v;
        ++outside;
      } else if (x >= 0 && y >= 0 && x <= 95 && y <= 71) {
        EXPECT_EQ(p, cv::Vec4b(200, 150, 100, 255)) << u << "," << v;
        ++inside;
      }
    }
  EXPECT_GT(outside, 100) << "the rectified corners lie outside the fisheye image";
  EXPECT_GT(inside, 10000);
}

TEST_F(DefishAppTest, ImagesWithoutPixelsAreHandled)
{
  const Camera cam = fixture::MakeCamera(false, 96, 72, 180, 118);
  // No input pixels: the output is black. No output pixels: nothing is written.
  DefishApp noInput(&log, 0, 72, 180, 118, cam.K, cam.D, cam.R, cam.P);
  const cv::Mat black = Undistort(noInput, cv::Mat(1, 1, CV_8UC4, cv::Scalar::all(255)), 180, 118);
  EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);

  DefishApp noOutput(&log, 96, 72, 0, 0, cam.K, cam.D, cam.R, cam.P);
  EXPECT_EQ(noOutput.DeviceMapX(), nullptr);
  unsigned char untouched[4] = {1, 2, 3, 4};
  const cv::Mat input(72, 96, CV_8UC4, cv::Scalar::all(9));
  noOutput.UndistortFrame(input.data, untouched);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[3], 4);
}

// Every image of every worker counts; the 1001st since the last line logs "module alive" and the count
// starts again. The counter is process-wide, so the test first runs up to a line, then counts exactly.
// One thread per image: thousands of parallel loops over 16 pixels would only measure the fork and join.
TEST_F(DefishAppTest, LogsModuleAliveAfterMoreThanAThousandImages)
{
  fixture::CapturedLog captured("UndistortAliveLog");
  const Camera cam = fixture::MakeCamera(false, 8, 6, 4, 4);
  DefishApp left(&captured.log, 8, 6, 4, 4, cam.K, cam.D, cam.R, cam.P);
  DefishApp right(&captured.log, 8, 6, 4, 4, cam.K, cam.D, cam.R, cam.P);
  const cv::Mat input(6, 8, CV_8UC4, cv::Scalar::all(1));
  cv::Mat output(4, 4, CV_8UC4);
  auto aliveLines = [&] {
    const auto lines = captured.Take();
    return std::count(lines.begin(), lines.end(), std::string("INFO 0 module alive"));
  };

  int images = 0;
  for (; aliveLines() == 0; ++images) {
    ASSERT_LE(images, 1001);
    (images % 2 ? right : left).UndistortFrame(input.data, output.data, 1);
  }
  EXPECT_EQ(DefishApp::ImageCounter(), 0u);
  for (int i = 0; i < 1000; ++i) (i % 2 ? right : left).UndistortFrame(input.data, output.data, 1);
  EXPECT_EQ(aliveLines(), 0);
  EXPECT_EQ(DefishApp::ImageCounter(), 1000u);
  left.UndistortFrame(input.data, output.data, 1);
  EXPECT_EQ(aliveLines(), 1);
  EXPECT_EQ(DefishApp::ImageCounter(), 0u);
}

TEST_F(DefishAppTest, LogsConstructionLoadsAndDestruction)
{
  fixture::CapturedLog captured("UndistortWorkerLog");
  {
    const Camera cam = fixture::MakeCamera(false, 8, 6, 4, 4);
    DefishApp worker(&captured.log, 8, 6, 4, 4, cam.K, cam.D, cam.R, cam.P);
  }
  const std::vector<std::string> expected = {"INFO 0 loading undistortion parameters start",
                                             "INFO 0 loading undistortion parameters end",
                                             "INFO 0 ~DefishApp", "INFO 0 ~DefishApp end"};
  EXPECT_EQ(captured.Take(), expected);
}

}  // namespace
