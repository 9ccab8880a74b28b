// Resampling between full and half size: the Gaussian downscales, the decimation and the three upscales.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DepthKernels.h"
#include "DepthTestUtil.h"
#include "ResampleKernels.h"

using namespace sgm::details;
using depthtest::randomFloats;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

const float kKernel1D[5] = {0.061361f, 0.244770f, 0.387740f, 0.244770f, 0.061361f};

// The weighted sum around (2x, 2y) with clamped coordinates; the 2-D weights are the outer product
// (rounded to six decimals in the kernel, hence the tolerance of the comparison).
float referenceGaussian(const std::vector<uint8_t>& src, int w, int h, int x, int y, int channels,
                        int channel)
{
  float sum = 0;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i) {
      const int sx = std::clamp(2 * x + i, 0, w - 1), sy = std::clamp(2 * y + j, 0, h - 1);
      sum += kKernel1D[j + 2] * kKernel1D[i + 2] * src[(sy * w + sx) * channels + channel];
    }
  return sum;
}

TEST(Resample, GaussianDownscaleOfGray)
{
  const int w = 31, h = 18;  // odd width: the half image has 15 columns
  const auto src = randomVector<uint8_t>(w * h, 0, 255, 1);
  auto d = toDevice(src);
  Quor::gpu::DeviceBuffer<uint8_t> half((w / 2) * (h / 2));
  ASSERT_EQ(downscale_gaussian(half.data(), d.data(), w, h, Stream()), Quor::gpu::cudaSuccess);
  const auto got = toHost(half);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const float want = referenceGaussian(src, w, h, x, y, 1, 0);
      ASSERT_NEAR(got[y * (w / 2) + x], want, 1.0f) << x << "," << y;
      ASSERT_LE(got[y * (w / 2) + x], want + 0.01f) << "truncated, not rounded";
    }
}

TEST(Resample, GaussianDownscaleOfColourReversesTheChannels)
{
  const int w = 20, h = 10;
  const auto src = randomVector<uint8_t>(4 * w * h, 0, 255, 2);
  auto d = toDevice(src);
  Quor::gpu::DeviceBuffer<uint8_t> half(4 * (w / 2) * (h / 2));
  downscale_gaussian_8UC3(half.data(), d.data(), w, h, Stream());
  const auto got = toHost(half);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const uint8_t* px = &got[4 * (y * (w / 2) + x)];
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(px[c], referenceGaussian(src, w, h, x, y, 4, 2 - c), 1.0f);
      ASSERT_EQ(px[3], 0);
    }
}

// The launchers give exactly the bytes of the per-pixel body both backends share, whatever the image
// size: the CPU's row form must not round differently from it, inside the image or at its edges.
TEST(Resample, GaussianDownscalesEqualTheSharedBodyByteForByte)
{
  const int sizes[][2] = {{2, 2}, {5, 4}, {6, 7}, {7, 3}, {31, 18}, {64, 9}, {129, 12}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1], hw = w / 2, hh = h / 2;
    const auto gray = randomVector<uint8_t>(static_cast<size_t>(w) * h, 0, 255, 7);
    const auto colour = randomVector<uint8_t>(static_cast<size_t>(4) * w * h, 0, 255, 8);
    auto dg = toDevice(gray), dc = toDevice(colour);
    Quor::gpu::DeviceBuffer<uint8_t> halfGray(static_cast<size_t>(hw) * hh), halfColour(4 * hw * hh);
    ASSERT_EQ(downscale_gaussian(halfGray.data(), dg.data(), w, h, Stream()), Quor::gpu::cudaSuccess);
    ASSERT_EQ(downscale_gaussian_8UC3(halfColour.data(), dc.data(), w, h, Stream()), Quor::gpu::cudaSuccess);
    const auto g = toHost(halfGray), c = toHost(halfColour);
    for (int y = 0; y < hh; ++y)
      for (int x = 0; x < hw; ++x) {
        const size_t p = static_cast<size_t>(y) * hw + x;
        ASSERT_EQ(g[p], downscale_gaussian_at(gray.data(), w, h, x, y, 1, 0))
            << w << "x" << h << " " << x << "," << y;
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(c[4 * p + ch], downscale_gaussian_at(colour.data(), w, h, x, y, 4, 2 - ch))
              << w << "x" << h << " " << x << "," << y << " channel " << ch;
        ASSERT_EQ(c[4 * p + 3], 0);
      }
  }
}

TEST(Resample, DecimationKeepsEvenSamplesUnscaled)
{
  const int w = 10, h = 6;
  const auto src = randomFloats(w * h, -1.0f, 60.0f, 3);
  auto d = toDevice(src);
  Quor::gpu::DeviceBuffer<float> half(15);
  downscale_32FC1(half.data(), d.data(), w, h, Stream());
  const auto got = toHost(half);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(got[y * 5 + x], src[2 * y * w + 2 * x]);
}

// A 2 x 2 half image upscaled to 4 x 4.
std::vector<float> upscale(Status (*fn)(float*, const float*, int, int, Stream),
                           const std::vector<float>& half)
{
  auto d = toDevice(half);
  Quor::gpu::DeviceBuffer<float> full(16);
  fn(full.data(), d.data(), 4, 4, Stream());
  return toHost(full);
}

TEST(Resample, LinearUpscaleDoublesAndSkipsInvalidSamples)
{
  // half: (0,0) = 10, (1,0) = -1, (0,1) = 4, (1,1) = 6
  const auto full = upscale(&upscale_linear, {10.0f, -1.0f, 4.0f, 6.0f});
  EXPECT_FLOAT_EQ(full[0 * 4 + 0], 20.0f);                    // even: 2 x 10
  EXPECT_FLOAT_EQ(full[0 * 4 + 2], -1.0f);                    // even on an invalid sample
  EXPECT_FLOAT_EQ(full[0 * 4 + 1], 20.0f);                    // between (0,0) and the invalid (1,0)
  EXPECT_FLOAT_EQ(full[1 * 4 + 0], 2.0f * (10 + 4) / 2);      // between (0,0) and (0,1)
  EXPECT_FLOAT_EQ(full[1 * 4 + 1], 2.0f * (10 + 4 + 6) / 3);  // amid all four, (1,0) invalid
  EXPECT_FLOAT_EQ(full[3 * 4 + 3], 12.0f);                    // clamped: every sample is (1,1)
  EXPECT_EQ(upscale(&upscale_linear, {-1.0f, -1.0f, -1.0f, -1.0f})[5], -1.0f);
}

// A pixel between two samples lies halfway between them: a map that rises along one axis comes back as
// the same ramp at full size, with no shift towards the diagonal neighbour.
TEST(Resample, UpscalesInterpolateBetweenTheSamplesAroundThePixel)
{
  const int w = 8, h = 6, hw = w / 2, hh = h / 2;
  struct Case {
    const char* what;
    float dx, dy;  // rise of the half-size map per half pixel along x and y
  };
  const Case cases[] = {
      {"rising along x", 2.0f, 0.0f}, {"rising along y", 0.0f, 2.0f}, {"diagonal", 1.0f, 3.0f}};
  for (const Case& c : cases) {
    std::vector<float> half(hw * hh);
    for (int y = 0; y < hh; ++y)
      for (int x = 0; x < hw; ++x) half[y * hw + x] = 10.0f + c.dx * x + c.dy * y;
    auto d = toDevice(half);
    Quor::gpu::DeviceBuffer<float> kept(w * h), doubled(w * h);
    ASSERT_EQ(upscale_linear_GF(kept.data(), d.data(), w, h, Stream()), Quor::gpu::cudaSuccess);
    ASSERT_EQ(upscale_linear(doubled.data(), d.data(), w, h, Stream()), Quor::gpu::cudaSuccess);
    const auto k = toHost(kept), two = toHost(doubled);
    // Inside the map (the last row and column are clamped).
    for (int y = 0; y < h - 1; ++y)
      for (int x = 0; x < w - 1; ++x) {
        const float expected = 10.0f + c.dx * 0.5f * x + c.dy * 0.5f * y;
        EXPECT_FLOAT_EQ(k[y * w + x], expected) << c.what << " at " << x << ", " << y;
        EXPECT_FLOAT_EQ(two[y * w + x], 2.0f * expected) << c.what << " at " << x << ", " << y;
      }
  }
}

TEST(Resample, GuidedUpscaleKeepsValuesAboveOne)
{
  const auto full = upscale(&upscale_linear_GF, {10.0f, -1.0f, 1.0f, 6.0f});
  EXPECT_FLOAT_EQ(full[0], 10.0f);
  EXPECT_FLOAT_EQ(full[2 * 4 + 0], -1.0f);                // even sample of 1.0: not above 1
  EXPECT_FLOAT_EQ(full[1], 10.0f);                        // (1,0) invalid, not doubled
  EXPECT_FLOAT_EQ(full[1 * 4 + 1], (10 + 1 + 6) / 3.0f);  // amid all four
  EXPECT_EQ(upscale(&upscale_linear_GF, {0.5f, 1.0f, 0.5f, 1.0f})[1], -1.0f);  // mean at most 1
}

TEST(Resample, LabelUpscaleTakesTheRepeatedLabel)
{
  // a = (0,0), b = (1,0), c = (1,1), d = (0,1) around full pixel (1, 1).
  struct Case {
    float a, b, c, d, want;
  };
  const Case cases[] = {{3, 5, 5, 7, 5}, {3, 5, 7, 3, 3}, {3, 5, 7, 7, 7}, {3, 5, 7, 9, 9}, {4, 4, 1, 2, 4}};
  for (const Case& c : cases) {
    const auto full = upscale(&upscale_linear_label, {c.a, c.b, c.d, c.c});
    EXPECT_EQ(full[1 * 4 + 1], c.want) << c.a << " " << c.b << " " << c.c << " " << c.d;
    EXPECT_EQ(full[0], c.a);  // even pixels take a
  }
}

}  // namespace
