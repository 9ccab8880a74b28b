// The CPU's one-pass frame import against the per-pixel kernels that CUDA runs stage by stage: the same
// bits in every image, whatever the strips and the participants (the seams between strips are where a
// row of points from the neighbouring strip is made again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "DataProcessUtilKernels.h"
#include "FrameImportCPU.h"
#include "ImageTestSupport.h"

namespace {

const float kInf = INFINITY;

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct Frame {
  unsigned w, h;
  std::vector<float> depth;
  std::vector<uint32_t> words;
};

Frame MakeFrame(unsigned w, unsigned h, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> metres(0.4f, 4.0f);
  Frame f{w, h, std::vector<float>(w * h), std::vector<uint32_t>(w * h)};
  for (size_t i = 0; i < f.depth.size(); ++i) {
    f.depth[i] = (rng() % 9 == 0) ? -kInf : metres(rng);  // scattered holes break normals around them
    f.words[i] = (rng() % 11 == 0) ? (rng() & 0xFF000000u) : static_cast<uint32_t>(rng());  // some black
    if (i % 17 == 0) f.words[i] |= 0xFF000000u;                                             // alpha 255
  }
  return f;
}

struct Case {
  unsigned w, h, stripRows;
  int participants;
  bool convertColor, copyDepth;
};

class FrameImportPassTest : public ::testing::TestWithParam<Case> {};

TEST_P(FrameImportPassTest, EqualsThePerPixelKernels)
{
  const Case k = GetParam();
  const unsigned w = k.w, h = k.h, n = w * h;
  const Frame f = MakeFrame(w, h, 3 + w + h);
  const CudaCameraParams camera = recontest::Camera(w, h, 0.9f * w);

  // References: the per-pixel bodies over the whole image, in the order the stages run.
  std::vector<float4> refColor(n), refPoints(n), refNormals(n);
  const DataProcessUtil::CopyColorByteToFloat4Kernel toFloat{
      refColor.data(), reinterpret_cast<const uint8_t*>(f.words.data()), w};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) toFloat(x, y);
  DataProcessUtil::constCudaCameraParams = camera;
  const DataProcessUtil::ConvertDepthToCameraKernel toCamera{refPoints.data(), f.depth.data(), w};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) toCamera(x, y);
  const DataProcessUtil::CalculateNormalsKernel normal{refNormals.data(), refPoints.data(), w, h};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) normal(x, y);

  // The pass, into images one element longer than the frame so that a write past the end shows.
  const float4 unset = make_float4(7, 7, 7, 7);
  std::vector<float4> color(n + 1, unset), points(n + 1, unset), normals(n + 1, unset);
  std::vector<float> depth(n + 1, 7.0f);
  if (!k.convertColor) std::copy(refColor.begin(), refColor.end(), color.begin());  // filtered colour
  if (!k.copyDepth) std::copy(f.depth.begin(), f.depth.end(), depth.begin());       // filtered depth
  Quor::frameimport::FrameImages images;
  images.w = w;
  images.h = h;
  images.convertColor = k.convertColor;
  images.hostColor = f.words.data();
  images.color = color.data();
  images.copyDepth = k.copyDepth;
  images.depthIn = k.copyDepth ? f.depth.data() : depth.data();
  images.depth = depth.data();
  images.points = points.data();
  images.normals = normals.data();
  Quor::frameimport::ImportFrame(images, camera, k.stripRows, k.participants);

  auto frame = [](auto image) {
    EXPECT_EQ(image.back().x, 7.0f);
    image.pop_back();
    return image;
  };
  EXPECT_TRUE(SameBits(frame(points), refPoints));
  EXPECT_TRUE(SameBits(frame(normals), refNormals));
  EXPECT_TRUE(SameBits(frame(color), refColor));
  EXPECT_EQ(depth.back(), 7.0f);
  depth.pop_back();
  EXPECT_TRUE(SameBits(depth, f.depth));
  size_t validNormals = 0;
  for (const float4& v : refNormals) validNormals += v.x != -kInf;
  if (w >= 3 && h >= 3) {
    EXPECT_GT(validNormals, n / 10);  // the valid arithmetic is exercised, not only the holes
  }
}

INSTANTIATE_TEST_SUITE_P(Strips, FrameImportPassTest,
                         ::testing::Values(Case{67, 23, 1, 1, true, true},    // every row its own strip
                                           Case{67, 23, 2, 3, true, true},    // two-row strips
                                           Case{67, 23, 7, 3, true, true},    // a short last strip
                                           Case{67, 23, 23, 1, true, true},   // one strip
                                           Case{67, 23, 100, 4, true, true},  // a strip past the image
                                           Case{64, 48, 8, 4, false, true},   // colour filtered first
                                           Case{64, 48, 5, 2, true, false},   // depth filtered first
                                           Case{2, 5, 2, 2, true, true},      // too narrow for normals
                                           Case{9, 1, 1, 2, true, true}));    // one row

}  // namespace
