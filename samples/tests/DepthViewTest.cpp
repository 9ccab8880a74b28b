// DemoDepthControl's depth window without a window: the read-out at the centre, the depth ramp and the
// legend below it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ColorBarLegend.h"
#include "DepthView.h"

namespace {

using demodepth::CentreDistance;
using demodepth::kDepthHeight;
using demodepth::kDepthWidth;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> Depth(float everywhere)
{
  return std::vector<float>(kDepthWidth * kDepthHeight, everywhere);
}

// Sets the n-th pixel of the 10 x 10 centre block (rows 235 to 244, columns 315 to 324).
void SetBlock(std::vector<float>& d, int n, float v) { d[(235 + n / 10) * kDepthWidth + 315 + n % 10] = v; }

TEST(DepthViewDistance, AveragesTheCentreBlock)
{
  const struct {
    const char* what;
    float fill;   // the whole block
    int special;  // how many of its pixels get `value`
    float value;
    double expected;
  } cases[] = {
      {"uniform", 120.0f, 0, 0.0f, 120.0},
      {"zeros count towards the average", 100.0f, 50, 0.0f, 50.0},
      {"infinite values are skipped", 100.0f, 99, kInf, 100.0},
      {"all infinite gives 0", kInf, 0, 0.0f, 0.0},
      {"negative values are skipped", 80.0f, 20, -5.0f, 80.0},
      {"minus infinity is skipped", 60.0f, 10, -kInf, 60.0},
      {"not-a-number is skipped", 40.0f, 30, kNaN, 40.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> d = Depth(1000.0f);  // outside the block: must not count
    for (int i = 0; i < 100; ++i) SetBlock(d, i, c.fill);
    for (int i = 0; i < c.special; ++i) SetBlock(d, i, c.value);
    EXPECT_NEAR(CentreDistance(d.data()), c.expected, 1e-9);
  }
}

TEST(DepthViewImage, RampLegendAndReadOut)
{
  std::vector<uint8_t> color(kDepthWidth * kDepthHeight * 4, 0);
  for (size_t i = 0; i < color.size(); i += 4) {
    color[i] = 200;     // red
    color[i + 2] = 10;  // blue
    color[i + 3] = 255;
  }
  // Left third 0 (and below), middle 127.5, right third 255 and beyond.
  std::vector<float> d = Depth(0.0f);
  for (int r = 0; r < kDepthHeight; ++r) {
    for (int c = 0; c < kDepthWidth; ++c) {
      float v = c < 200 ? (r % 2 ? -3.0f : 0.0f) : c < 440 ? 127.5f : (r % 2 ? kInf : 400.0f);
      d[r * kDepthWidth + c] = v;
    }
  }
  const cv::Mat legend = quorviewer::BuildColorBarLegend();
  ASSERT_EQ(legend.rows, 60);
  ASSERT_EQ(legend.cols, 640);
  const demodepth::DepthViewImages view = demodepth::RenderDepthView(color.data(), d.data(), 300.0f, legend);
  ASSERT_EQ(view.depth.rows, 540);
  ASSERT_EQ(view.depth.cols, 640);
  ASSERT_EQ(view.depth.type(), CV_8UC3);
  // Away from the rectangles and the text: red where the depth is 0 or negative, green at the half,
  // blue at 255 and above (infinity included).
  EXPECT_EQ(view.depth.at<cv::Vec3b>(400, 50), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(view.depth.at<cv::Vec3b>(401, 50), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(view.depth.at<cv::Vec3b>(400, 320), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(view.depth.at<cv::Vec3b>(400, 600), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(view.depth.at<cv::Vec3b>(401, 600), cv::Vec3b(255, 0, 0));
  // The centre block is 127.5 everywhere.
  EXPECT_DOUBLE_EQ(view.distance, 127.5);
  // The legend below: its strip starts red at column 10 and ends blue.
  EXPECT_EQ(view.depth.at<cv::Vec3b>(480 + 35, 10), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(view.depth.at<cv::Vec3b>(480 + 35, 629), legend.at<cv::Vec3b>(35, 629));
  EXPECT_GT(view.depth.at<cv::Vec3b>(480 + 35, 629)[0], 250);
  // The read-out text is white, in the top-left corner.
  int white = 0;
  for (int r = 20; r < 60; ++r) {
    for (int c = 10; c < 300; ++c) white += view.depth.at<cv::Vec3b>(r, c) == cv::Vec3b(255, 255, 255);
  }
  EXPECT_GT(white, 200);
  // m = 300 tan(35 degrees) = 210.06: the outer rectangle's left edge at column 109, on both images.
  EXPECT_EQ(view.depth.at<cv::Vec3b>(240, 110), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(view.color.at<cv::Vec4b>(240, 110), cv::Vec4b(255, 255, 255, 255));
  // The colour image is BGRA.
  EXPECT_EQ(view.color.at<cv::Vec4b>(400, 50), cv::Vec4b(10, 0, 200, 255));
}

}  // namespace
