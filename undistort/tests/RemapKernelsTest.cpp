// The bilinear remap on the CPU backend, against hand-computed samples and a double-precision reference.
#include "Remap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DefishApp.h"
#include "FisheyeFixture.h"
#include "RemapKernels.h"

namespace {

using UndistortKernels::RemapArgs;

struct Image {
  int width;
  int height;
  std::vector<uchar4> pixels;
};

// 3 x 2 input with distinct, easy values per channel.
Image SmallImage()
{
  Image img{3, 2, {}};
  const unsigned char values[6] = {10, 50, 90, 130, 170, 250};
  for (int i = 0; i < 6; ++i)
    img.pixels.push_back(make_uchar4(values[i], static_cast<unsigned char>(255 - values[i]), 7, 200));
  return img;
}

// Both steps of the remap, as a worker runs them: samples from the maps, then the image through them.
void Remap(const uchar4* src, int srcWidth, int srcHeight, const float* mapX, const float* mapY,
           int64_t count, uchar4* dst, int threads = 0)
{
  std::vector<int32_t> offsets(static_cast<std::size_t>(count));
  std::vector<float> a(offsets.size()), b(offsets.size());
  const UndistortKernels::RemapSamples samples{offsets.data(), a.data(), b.data()};
  UndistortKernels::PrepareArgs prepare;
  prepare.mapX = mapX;
  prepare.mapY = mapY;
  prepare.count = count;
  prepare.srcWidth = srcWidth;
  prepare.srcHeight = srcHeight;
  prepare.srcPitch = srcWidth;
  prepare.samples = samples;
  ASSERT_EQ(UndistortKernels::PrepareRemap(prepare, Quor::gpu::Stream()), Quor::gpu::cudaSuccess);
  RemapArgs args;
  args.src = src;
  args.srcWidth = srcWidth;
  args.srcHeight = srcHeight;
  args.srcPitch = srcWidth;
  args.samples = UndistortKernels::AsConst(samples);
  args.dst = dst;
  args.count = count;
  ASSERT_EQ(UndistortKernels::RemapBilinear(args, Quor::gpu::Stream(), threads), Quor::gpu::cudaSuccess);
}

uchar4 RemapOne(const Image& img, float x, float y)
{
  uchar4 out = make_uchar4(1, 2, 3, 4);
  Remap(img.pixels.data(), img.width, img.height, &x, &y, 1, &out);
  return out;
}

struct SampleCase {
  const char* name;
  float x, y;
  unsigned char red;  // expected first channel
  unsigned char alpha;
};

TEST(RemapKernels, SamplesBilinearlyWithZeroBorder)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Red values of the input: row 0 = 10 50 90, row 1 = 130 170 250; alpha is 200 everywhere.
  const SampleCase cases[] = {
      {"pixel centre", 1, 0, 50, 200},
      {"last pixel", 2, 1, 250, 200},
      {"between two columns", 0.5f, 0, 30, 200},
      {"between two rows", 2, 0.5f, 170, 200},
      {"centre of four", 1.5f, 0.5f, 140, 200},          // (50 + 90 + 170 + 250) / 4
      {"quarter step", 0.25f, 0, 20, 200},               // 10 + 0.25 * 40
      {"half outside on the left", -0.5f, 0, 5, 100},    // border counts as zero
      {"half outside at the bottom", 0, 1.5f, 65, 100},  // 130 / 2
      {"outside the right edge by half", 2.5f, 1, 125, 100},
      {"one pixel outside", -1.0f, 0, 0, 0},
      {"far outside", 400.0f, -300.0f, 0, 0},
      {"below the image", 1, 2.0f, 0, 0},
      {"not a number", nan, 0.5f, 0, 0},
      {"infinite", inf, 0, 0, 0},
      {"huge negative", -3e9f, 1, 0, 0},
  };
  const Image img = SmallImage();
  for (const SampleCase& c : cases) {
    const uchar4 out = RemapOne(img, c.x, c.y);
    EXPECT_EQ(out.x, c.red) << c.name;
    EXPECT_EQ(out.w, c.alpha) << c.name;
    if (c.alpha == 0) {
      EXPECT_TRUE(out.y == 0 && out.z == 0) << c.name;
    }
  }
}

TEST(RemapKernels, RoundsHalfwayValuesToEven)
{
  // Red 10 and 11 halfway give 10.5, green 245 and 244 give 244.5: both round to the even neighbour.
  Image img{2, 1, {make_uchar4(10, 245, 0, 0), make_uchar4(11, 244, 0, 0)}};
  const uchar4 out = RemapOne(img, 0.5f, 0);
  EXPECT_EQ(out.x, 10);
  EXPECT_EQ(out.y, 244);
}

// Double-precision bilinear remap with a zero border, written independently of the kernel.
cv::Mat ReferenceRemap(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY)
{
  cv::Mat out(mapX.size(), CV_8UC4);
  auto at = [&](int x, int y, int ch) -> double {
    if (x < 0 || y < 0 || x >= src.cols || y >= src.rows) return 0.0;
    return src.at<cv::Vec4b>(y, x)[ch];
  };
  for (int v = 0; v < out.rows; ++v)
    for (int u = 0; u < out.cols; ++u) {
      const double x = mapX.at<float>(v, u), y = mapY.at<float>(v, u);
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      const double ax = x - x0, ay = y - y0;
      for (int ch = 0; ch < 4; ++ch) {
        const double value = at(x0, y0, ch) * (1 - ax) * (1 - ay) + at(x0 + 1, y0, ch) * ax * (1 - ay) +
                             at(x0, y0 + 1, ch) * (1 - ax) * ay + at(x0 + 1, y0 + 1, ch) * ax * ay;
        out.at<cv::Vec4b>(v, u)[ch] = cv::saturate_cast<uchar>(value);
      }
    }
  return out;
}

cv::Mat RunRemap(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY, int threads)
{
  cv::Mat out(mapX.size(), CV_8UC4, cv::Scalar::all(99));
  Remap(reinterpret_cast<const uchar4*>(src.data), src.cols, src.rows, mapX.ptr<float>(), mapY.ptr<float>(),
        static_cast<int64_t>(out.total()), reinterpret_cast<uchar4*>(out.data), threads);
  return out;
}

// A random image through real fisheye maps, where every neighbour difference is large: only the final
// rounding may differ from the reference, and the thread count must not change a single byte.
TEST(RemapKernels, MatchesReferenceOnFisheyeMapsAtAnyThreadCount)
{
  const fixture::Camera cam = fixture::MakeCamera(false, 160, 120, 300, 196);
  cv::Mat mapX, mapY;
  fixture::ReferenceMaps(cam, nullptr, 300, 196, mapX, mapY);
  const cv::Mat src = fixture::RandomImage(160, 120, 7);
  const cv::Mat expected = ReferenceRemap(src, mapX, mapY);

  const cv::Mat one = RunRemap(src, mapX, mapY, 1);
  cv::Mat diff;
  cv::absdiff(one, expected, diff);
  double maxDiff = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 1.0);
  EXPECT_GT(cv::countNonZero(diff.reshape(1) == 0), 0.999 * diff.total() * 4);

  for (int threads : {2, 3, 7}) {
    const cv::Mat many = RunRemap(src, mapX, mapY, threads);
    EXPECT_EQ(cv::countNonZero(many.reshape(1) != one.reshape(1)), 0) << threads << " threads";
  }
}

// The remap as the workers run it (the vector form where the build has one) must give the bytes of the
// portable form on the tables of the headset's sizes: both cameras, with and without a rotation on top,
// so that interior, border and outside samples all occur, on a random image (every neighbour differs)
// and on an image with flat areas and halfway values.
TEST(RemapKernels, VectorFormGivesThePortableBytesOnTheHeadsetTables)
{
  TessaroLogSystem log;
  cv::Mat halfway(fixture::kInputHeight, fixture::kInputWidth, CV_8UC4);
  for (int y = 0; y < halfway.rows; ++y)
    for (int x = 0; x < halfway.cols; ++x)
      halfway.at<cv::Vec4b>(y, x) = cv::Vec4b(uchar((x / 2) & 1 ? 11 : 10), uchar(y % 7 ? 255 : 0),
                                              uchar((x + y) & 255), uchar(x & 1 ? 254 : 255));
  double rotation[9];
  fixture::rotationFromVector(0.04, -0.06, 0.03, rotation);
  struct Case {
    const char* name;
    bool right;
    const double* M;
  };
  const Case cases[] = {
      {"left", false, nullptr}, {"right", true, nullptr}, {"left rotated", false, rotation}};
  for (const Case& c : cases) {
    const fixture::Camera cam = fixture::MakeCamera(c.right);
    DefishApp worker(&log, fixture::kInputWidth, fixture::kInputHeight, fixture::kOutputWidth,
                     fixture::kOutputHeight, cam.K, cam.D, cam.R, cam.P);
    if (c.M) worker.LoadUndistortionParameters(cam.K, cam.D, cam.R, cam.P, c.M);
    const UndistortKernels::ConstRemapSamples table = worker.DeviceSamples();
    const int64_t count = int64_t(fixture::kOutputWidth) * fixture::kOutputHeight;
    int border = 0, outside = 0;
    for (int64_t i = 0; i < count; ++i) {
      border += table.offset[i] == UndistortKernels::kRemapBorder;
      outside += table.offset[i] == UndistortKernels::kRemapOutside;
    }
    EXPECT_GT(border, 0) << c.name;
    EXPECT_GT(outside, 0) << c.name;

    for (const cv::Mat& image :
         {fixture::RandomImage(fixture::kInputWidth, fixture::kInputHeight, 5), halfway}) {
      cv::Mat run(fixture::kOutputHeight, fixture::kOutputWidth, CV_8UC4, cv::Scalar::all(99));
      worker.UndistortFrame(image.data, run.data, 3);
      cv::Mat portable(run.size(), CV_8UC4, cv::Scalar::all(98));
      const auto* src = reinterpret_cast<const uchar4*>(image.data);
      auto* dst = reinterpret_cast<uchar4*>(portable.data);
      for (int64_t i = 0; i < count; ++i)
        UndistortKernels::RemapSamplePixel<false>(src, fixture::kInputWidth, fixture::kInputHeight,
                                                  fixture::kInputWidth, table.offset[i], table.a[i],
                                                  table.b[i], dst + i);
      EXPECT_EQ(cv::countNonZero(run.reshape(1) != portable.reshape(1)), 0) << c.name;
    }
  }
}

TEST(RemapKernels, EmptyInputGivesBlackOutputAndMissingBuffersAreRefused)
{
  const float mapX[2] = {-0.5f, 0.0f}, mapY[2] = {0.0f, -0.25f};
  uchar4 out[2] = {make_uchar4(9, 9, 9, 9), make_uchar4(9, 9, 9, 9)};
  Remap(nullptr, 0, 0, mapX, mapY, 2, out);
  for (const uchar4& p : out) EXPECT_TRUE(p.x == 0 && p.y == 0 && p.z == 0 && p.w == 0);

  int32_t offsets[2] = {};
  float a[2] = {}, b[2] = {};
  const UndistortKernels::RemapSamples samples{offsets, a, b};
  UndistortKernels::PrepareArgs prepare;
  prepare.mapX = mapX;
  prepare.count = 2;
  prepare.samples = samples;
  EXPECT_EQ(UndistortKernels::PrepareRemap(prepare, Quor::gpu::Stream()), Quor::gpu::cudaErrorInvalidValue);
  prepare.mapY = mapY;
  prepare.samples.b = nullptr;  // one plane missing
  EXPECT_EQ(UndistortKernels::PrepareRemap(prepare, Quor::gpu::Stream()), Quor::gpu::cudaErrorInvalidValue);

  RemapArgs args;
  args.srcWidth = args.srcHeight = 4;  // pixels announced, no buffer
  args.srcPitch = 4;
  args.samples = UndistortKernels::AsConst(samples);
  args.dst = out;
  args.count = 2;
  EXPECT_EQ(UndistortKernels::RemapBilinear(args, Quor::gpu::Stream()), Quor::gpu::cudaErrorInvalidValue);
  args.srcWidth = args.srcHeight = 0;
  args.samples = UndistortKernels::ConstRemapSamples{};
  EXPECT_EQ(UndistortKernels::RemapBilinear(args, Quor::gpu::Stream()), Quor::gpu::cudaErrorInvalidValue);
}

}  // namespace
