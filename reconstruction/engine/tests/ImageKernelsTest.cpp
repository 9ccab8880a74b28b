// The reconstruction's image kernels against straightforward references written here, on small images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "DataProcessUtil.h"
#include "DataProcessUtilKernels.h"
#include "ImageTestSupport.h"
#include "ReconConstants.h"
#include "ReconEvents.h"
#include "quorgpu/Memory.h"

namespace {

using recontest::DeviceImage;

// Marks invalid samples in the inputs and is the result expected for them. Comparisons with a
// tolerance do not work on it, as the difference of two infinities is NaN, so the loops below test
// it separately.
const float kInf = INFINITY;

class ImageKernelsTest : public recontest::EventTest {
protected:
  // A fixed seed in a fixture that is built anew for each test: every test starts the same
  // sequence, whatever ran before it. The draws depend on their order, so an extra Uniform call
  // shifts all later inputs of that test.
  std::mt19937 rng{7};
  float Uniform(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
};

// One update call has to reach each registered copy of the constant, not only the one that this
// source can see. A copy that was missed would leave some kernels working with the previous
// camera.
TEST_F(ImageKernelsTest, CameraConstantReachesEveryCopy)
{
  const CudaCameraParams c = recontest::Camera(40, 30, 33.0f, 0.3f, 3.5f);
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  // This source holds a copy of its own (it includes the constants' header), like each kernel source.
  EXPECT_EQ(DataProcessUtil::constCudaCameraParams.fx, 33.0f);
  EXPECT_EQ(DataProcessUtil::constCudaCameraParams.m_depthMax, 3.5f);
  EXPECT_EQ(DataProcessUtil::HostCameraParams().m_imageWidth, 40u);
  int cameraCopies = 0;
  // Counts the copies of the camera block on the CPU side only; copies flagged as cuda and other
  // blocks are left out.
  for (const auto& copy : DataProcessUtil::ConstantCopies())
    cameraCopies += copy.block == DataProcessUtil::ConstantBlock::CameraParams && !copy.cuda;
  // At least this source's copy and one belonging to a kernel source. A lower bound is used
  // because the number grows with each source that includes the constants.
  EXPECT_GE(cameraCopies, 2);
  BoundaryParams b{};
  b.enabled = true;
  b.radius = 2.5f;
  // The boundary block has its own update call and its own copies, so uploading the camera does
  // not refresh it.
  DataProcessUtil::UpdateConstCudaBoundaryParams(b);
  EXPECT_EQ(DataProcessUtil::constCudaBoundaryParams.radius, 2.5f);
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(ImageKernelsTest, ColourBytesToFloatsAndBack)
{
  struct Case {
    uint8_t in[4];
    float4 out;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 255}, make_float4(-kInf, -kInf, -kInf, -kInf)},  // black is no colour
      {{0, 0, 0, 0}, make_float4(-kInf, -kInf, -kInf, -kInf)},
      {{1, 0, 0, 128}, make_float4(1.0f / 255, 0, 0, 0)},
      {{10, 20, 30, 255}, make_float4(10.0f / 255, 20.0f / 255, 30.0f / 255, 1)},
      {{0, 0, 7, 254}, make_float4(0, 0, 7.0f / 255, 0)},
  };
  std::vector<uint8_t> bytes;
  // Joins the cases into one image, five pixels wide and one high, so the pixel index is also the
  // case index in the messages.
  for (const Case& c : cases) bytes.insert(bytes.end(), c.in, c.in + 4);
  DeviceImage<uint8_t> in(bytes);
  DeviceImage<float4> out(cases.size(), make_float4(0, 0, 0, 0));
  DataProcessUtil::CopyColorByteToFloat4(out.get(), in.get(), static_cast<unsigned>(cases.size()), 1);
  const std::vector<float4> got = out.Read();
  for (size_t i = 0; i < cases.size(); ++i) {
    // EXPECT_FLOAT_EQ treats two infinities of the same sign as equal, so the black cases need no
    // branch. In the last column alpha is 1 only for the byte 255; 128 and 254 both give 0.
    EXPECT_FLOAT_EQ(got[i].x, cases[i].out.x) << i;
    EXPECT_FLOAT_EQ(got[i].y, cases[i].out.y) << i;
    EXPECT_FLOAT_EQ(got[i].z, cases[i].out.z) << i;
    EXPECT_FLOAT_EQ(got[i].w, cases[i].out.w) << i;
  }
  // Prefilled with 9 to reveal a pixel that was not written. The input is the float image just
  // produced, and case 3 is checked because a coloured pixel with full alpha must come back with
  // the same bytes.
  DeviceImage<uchar4> back(cases.size(), make_uchar4(9, 9, 9, 9));
  DataProcessUtil::CopyColorFloat4ToUchar4(back.get(), out.get(), static_cast<unsigned>(cases.size()), 1);
  const uchar4 b = back.Read()[3];
  EXPECT_EQ((std::vector<int>{b.x, b.y, b.z, b.w}), (std::vector<int>{10, 20, 30, 255}));
}

TEST_F(ImageKernelsTest, DepthCopyKeepsTheInclusiveRange)
{
  DeviceImage<float> in(std::vector<float>{0.39f, 0.4f, 2.0f, 4.0f, 4.01f, -kInf});
  DeviceImage<float> out(6, 0.0f);
  // Both limits belong to the range: 0.4 and 4.0 are kept, while 0.39 and 4.01 become invalid. A
  // sample that is already invalid stays so.
  DataProcessUtil::CopyDepth(out.get(), in.get(), 3, 2, 0.4f, 4.0f);
  EXPECT_EQ(out.Read(), (std::vector<float>{-kInf, 0.4f, 2.0f, 4.0f, -kInf, -kInf}));
}

// Points and normals of closed-form scenes, through the camera constant.
TEST_F(ImageKernelsTest, PointsAndNormalsOfAPlaneAndASphere)
{
  const CudaCameraParams c = recontest::Camera(48, 36, 120.0f);
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  // Brings (0.3, 0.2, -1) to unit length. The offset is scaled as well, which leaves the plane z =
  // 2 + 0.3 x + 0.2 y.
  const double s = 1.0 / std::sqrt(0.3 * 0.3 + 0.2 * 0.2 + 1.0);
  const recontest::Plane front{{0, 0, -1}, -2.0};
  const recontest::Plane tilted{{0.3 * s, 0.2 * s, -s}, -2.0 * s};
  const recontest::Sphere ball{{0.1, -0.05, 2.0}, 0.4};
  // Runs the two kernels in their required order: normals are computed from the points, not from
  // the depth. New device images for every scene keep results of the previous one from passing as
  // new.
  auto run = [&](const std::vector<float>& depth, std::vector<float4>& points, std::vector<float4>& normals) {
    DeviceImage<float> d(depth);
    DeviceImage<float4> p(depth.size(), make_float4(0, 0, 0, 0)), n(depth.size(), make_float4(0, 0, 0, 0));
    DataProcessUtil::ConvertDepthToCamera(p.get(), d.get(), c.m_imageWidth, c.m_imageHeight);
    DataProcessUtil::CalculateNormals(n.get(), p.get(), c.m_imageWidth, c.m_imageHeight);
    points = p.Read();
    normals = n.Read();
  };
  std::vector<float4> points, normals;
  run(recontest::DepthOf(front, c), points, normals);
  recontest::ExpectPointsAndNormals(front, c, points, normals, 1e-5);
  run(recontest::DepthOf(tilted, c), points, normals);
  recontest::ExpectPointsAndNormals(tilted, c, points, normals, 1e-4);
  run(recontest::DepthOf(ball, c), points, normals);
  recontest::ExpectPointsAndNormals(ball, c, points, normals, 2e-2);  // central differences on a curve
}

// Compares the kernel with sums written out per pixel. The output holds the intensity in x, the
// two derivatives in y and z, and 1 in w for a valid pixel.
TEST_F(ImageKernelsTest, SobelDerivativesAgainstTheDirectSums)
{
  const unsigned int w = 13, h = 9;
  std::vector<float> intensity(w * h);
  for (float& v : intensity) v = Uniform(0.0f, 1.0f);
  // A single hole at column 6 of row 4. It invalidates the 3 by 3 block around it, since each of
  // those pixels has the hole in its window.
  intensity[4 * w + 6] = -kInf;
  DeviceImage<float> in(intensity);
  DeviceImage<float4> out(w * h, make_float4(0, 0, 0, 0));
  DataProcessUtil::CalculateIntensityAndDerivatives(in.get(), w, h, out.get());
  const std::vector<float4> got = out.Read();
  auto I = [&](int x, int y) { return intensity[y * w + x]; };
  for (int y = 0; y < static_cast<int>(h); ++y) {
    for (int x = 0; x < static_cast<int>(w); ++x) {
      const float4 g = got[y * w + x];
      const bool border = x == 0 || y == 0 || x == static_cast<int>(w) - 1 || y == static_cast<int>(h) - 1;
      const bool nearHole = std::abs(x - 6) <= 1 && std::abs(y - 4) <= 1;
      if (border || nearHole) {
        EXPECT_EQ(g.x, -kInf) << x << "," << y;
        EXPECT_EQ(g.w, -kInf);
        continue;
      }
      // Right column minus left column with weights 1, 2, 1. Dividing by 8 (weight sum 4 times a
      // distance of 2 pixels) gives the slope per pixel: a ramp rising by 0.1 per column sums to
      // 0.8 and yields 0.1.
      const double gx = (I(x + 1, y - 1) + 2.0 * I(x + 1, y) + I(x + 1, y + 1)) -
                        (I(x - 1, y - 1) + 2.0 * I(x - 1, y) + I(x - 1, y + 1));
      const double gy = (I(x - 1, y + 1) + 2.0 * I(x, y + 1) + I(x + 1, y + 1)) -
                        (I(x - 1, y - 1) + 2.0 * I(x, y - 1) + I(x + 1, y - 1));
      EXPECT_EQ(g.x, I(x, y));
      EXPECT_NEAR(g.y, gx / 8.0, 1e-6) << x << "," << y;
      EXPECT_NEAR(g.z, gy / 8.0, 1e-6) << x << "," << y;
      EXPECT_EQ(g.w, 1.0f);
    }
  }
}

// Resampling as described: bilinear within each of the two rows over the valid samples, the rows then
// blended by the weight of those that had any.
template <class T, class Get>
double ReferenceResample(const std::vector<T>& in, unsigned inW, unsigned inH, unsigned outW, unsigned outH,
                         unsigned x, unsigned y, Get component, bool& written, bool& valid)
{
  // The source position in single precision, as the kernel forms it: its rounding moves the bilinear
  // weights visibly on a 640-pixel row.
  const float fx = static_cast<float>(x * (inW - 1)) / (outW - 1.0f);
  // The corners of both images coincide: on 640 to 320 pixels the last column maps to 319 * 639 /
  // 319 = 639. Each output side must be larger than 1, since the divisor is the side minus 1.
  const float fy = static_cast<float>(y * (inH - 1)) / (outH - 1.0f);
  // Tells the caller whether the kernel writes this pixel at all: the source position rounded to
  // the nearest pixel must lie inside the input. The sum is still computed in either case.
  written = static_cast<unsigned>(fx + 0.5) < inW && static_cast<unsigned>(fy + 0.5) < inH;
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const double a = fx - x0, b = fy - y0;
  double sum = 0.0, weight = 0.0;
  for (int row = 0; row < 2; ++row) {
    const int yy = y0 + row;
    // At the lower edge the second row lies outside the image and is dropped, so its weight does
    // not count. The column test below does the same at the right edge.
    if (yy >= static_cast<int>(inH)) continue;
    double rs = 0.0, rw = 0.0;
    for (int col = 0; col < 2; ++col) {
      const int xx = x0 + col;
      if (xx >= static_cast<int>(inW)) continue;
      const T& v = in[yy * inW + xx];
      bool ok;
      const double value = component(v, ok);
      if (!ok) continue;
      const double wc = col == 0 ? 1.0 - a : a;
      rs += wc * value;
      rw += wc;
    }
    // Each row is normalised before the rows are blended. With only one valid sample, a row
    // contributes that sample's full value, however small its column weight; the row weight is
    // then applied undiminished.
    if (rw > 0.0) {
      const double wr = row == 0 ? 1.0 - b : b;
      sum += wr * rs / rw;
      weight += wr;
    }
  }
  valid = weight > 0.0;
  // The weight can be zero although valid samples exist, namely when they lie in a row whose blend
  // weight is 0. The pixel then counts as invalid.
  return valid ? sum / weight : -INFINITY;
}

TEST_F(ImageKernelsTest, ResamplingLeavesOutInvalidSamples)
{
  struct Size {
    unsigned inW, inH, outW, outH;
  };
  // A halving of a full camera image, an uneven reduction and an enlargement, so that the
  // fractional positions fall differently in each.
  for (const Size sz : {Size{640, 480, 320, 240}, Size{17, 11, 7, 5}, Size{9, 7, 23, 15}}) {
    std::vector<float> in(sz.inW * sz.inH);
    for (float& v : in) v = Uniform(0.5f, 3.0f);
    for (size_t i = 0; i < in.size(); i += 5) in[i] = -kInf;
    DeviceImage<float> d(in);
    // 99 lies outside the input range of 0.5 to 3, so a pixel the kernel leaves alone can be told
    // from one it computed.
    DeviceImage<float> out(sz.outW * sz.outH, 99.0f);
    DataProcessUtil::CopyDataToResampleFloat(out.get(), d.get(), sz.inW, sz.inH, sz.outW, sz.outH);
    const std::vector<float> got = out.Read();
    for (unsigned y = 0; y < sz.outH; ++y) {
      for (unsigned x = 0; x < sz.outW; ++x) {
        bool written, valid;
        const double ref = ReferenceResample(
            in, sz.inW, sz.inH, sz.outW, sz.outH, x, y,
            [](float v, bool& ok) {
              ok = v != -INFINITY;
              return static_cast<double>(v);
            },
            written, valid);
        const float g = got[y * sz.outW + x];
        if (!written) {
          ASSERT_EQ(g, 99.0f);
        } else if (!valid) {
          ASSERT_EQ(g, -kInf) << x << "," << y;
        } else {
          ASSERT_NEAR(g, ref, 1e-4) << x << "," << y << " of " << sz.outW;
        }
      }
    }
    if (sz.inW == 640) {
      // The last output pixel reads the last input pixel exactly.
      const float last = in.back() == -kInf ? -kInf : in.back();
      EXPECT_EQ(got.back(), last);
    }
  }
  // float4: a sample counts only when x, y and z are all valid.
  std::vector<float4> in4 = {make_float4(1, 1, 1, 1), make_float4(3, -kInf, 3, 3), make_float4(5, 5, 5, 5),
                             make_float4(7, 7, 7, 7)};
  DeviceImage<float4> d4(in4);
  DeviceImage<float4> o4(6, make_float4(0, 0, 0, 0));
  // From two to three columns, so the middle output column lies at source position 0.5, halfway
  // between both samples, and the right one exactly on the second sample.
  DataProcessUtil::CopyDataToResampleFloat4(o4.get(), d4.get(), 2, 2, 3, 2);
  const std::vector<float4> g4 = o4.Read();
  EXPECT_FLOAT_EQ(g4[1].x, 1.0f);  // the middle of row 0 sees only (1, 1, 1, 1)
  EXPECT_FLOAT_EQ(g4[1].w, 1.0f);
  // The sample below is a valid 7, but output row 0 lies exactly on input row 0, so the lower row
  // has weight 0 and cannot fill in.
  EXPECT_EQ(g4[2].x, -kInf);  // the right end sees only the invalid sample
}

TEST_F(ImageKernelsTest, BilateralAndRangeGatedFiltersAgainstTheDirectWindow)
{
  const unsigned w = 31, h = 23;
  std::vector<float> depth(w * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) depth[y * w + x] = (x < 15 ? 1.0f : 1.3f) + Uniform(-0.03f, 0.03f);
  // Scatters holes over both sides of the step at column 15. They must stay holes and must not
  // enter any average.
  for (size_t i = 3; i < depth.size(); i += 7) depth[i] = -kInf;
  DeviceImage<float> in(depth);
  // sigmaR has two roles: for the gated filter it is a hard limit on the depth difference, for the
  // bilateral one the width of a second Gaussian. The flag selects both the kernel and the
  // matching reference.
  struct Case {
    float sigmaD, sigmaR;
    bool bilateral;
  };
  for (const Case c :
       {Case{2.0f, 0.1f, false}, Case{1.0f, 0.05f, false}, Case{2.0f, 0.1f, true}, Case{1.5f, 0.2f, true}}) {
    DeviceImage<float> out(w * h, 0.0f);
    if (c.bilateral)
      DataProcessUtil::BilateralFilterFloat(out.get(), in.get(), c.sigmaD, c.sigmaR, w, h);
    else
      DataProcessUtil::GaussFilterFloat(out.get(), in.get(), c.sigmaD, c.sigmaR, w, h);
    const std::vector<float> got = out.Read();
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const double ref = recontest::ReferenceFilter(depth, w, h, x, y, c.sigmaD, c.sigmaR, c.bilateral);
        if (ref == -INFINITY)
          ASSERT_EQ(got[y * w + x], -kInf) << x << "," << y;
        else
          ASSERT_NEAR(got[y * w + x], ref, 2e-5) << x << "," << y << (c.bilateral ? " bilateral" : " gated");
      }
    }
  }
  // The gate keeps the step: a pixel beside it averages only its own side.
  DeviceImage<float> out(w * h, 0.0f);
  DataProcessUtil::GaussFilterFloat(out.get(), in.get(), 2.0f, 0.1f, w, h);
  // Column 14 is the last on the near side, where depth is at most 1.03; the far side starts at
  // 1.27. Any sample let through the gate from there would pull the average up. The pixel is not
  // one of the holes.
  EXPECT_LT(out.Read()[10 * w + 14], 1.05f);
}

// The distance that decides a neighbour's weight is taken over all four components together, not
// per channel. A filter gating each channel separately would give different averages here.
TEST_F(ImageKernelsTest, Float4FiltersUseTheFourComponentDistance)
{
  const unsigned w = 9, h = 7;
  std::vector<float4> color(w * h);
  for (auto& c : color) c = make_float4(Uniform(0.4f, 0.5f), Uniform(0.4f, 0.5f), Uniform(0.4f, 0.5f), 1.0f);
  color[20] = make_float4(-kInf, -kInf, -kInf, -kInf);
  // Index 31 is column 4 of row 3, well inside the image, so its whole window is available. The
  // hole at index 20 is column 2 of row 2, close enough to fall into that window.
  color[31] = make_float4(0.9f, 0.9f, 0.9f, 1.0f);  // far from its neighbours
  DeviceImage<float4> in(color);
  for (bool bilateral : {false, true}) {
    DeviceImage<float4> out(w * h, make_float4(0, 0, 0, 0));
    if (bilateral)
      DataProcessUtil::BilateralFilterFloat4(out.get(), in.get(), 1.0f, 0.08f, w, h);
    else
      DataProcessUtil::GaussFilterFloat4(out.get(), in.get(), 1.0f, 0.08f, w, h);
    const std::vector<float4> got = out.Read();
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const float4 c = color[y * w + x];
        if (c.x == -kInf) {
          EXPECT_EQ(got[y * w + x].x, -kInf);
          continue;
        }
        double sum[4] = {0, 0, 0, 0}, weight = 0.0;
        // The window radius of 2 and the divisor in the spatial weight belong to the sigma of 1.0
        // passed above; another sigma needs both changed.
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const int xx = static_cast<int>(x) + dx, yy = static_cast<int>(y) + dy;
            if (xx < 0 || yy < 0 || xx >= static_cast<int>(w) || yy >= static_cast<int>(h)) continue;
            const float4 v = color[yy * w + xx];
            if (v.x == -kInf) continue;
            const double r2 = (v.x - c.x) * (v.x - c.x) + (v.y - c.y) * (v.y - c.y) +
                              (v.z - c.z) * (v.z - c.z) + (v.w - c.w) * (v.w - c.w);
            double g = std::exp(-(dx * dx + dy * dy) / 2.0);
            if (bilateral)
              g *= std::exp(-r2 / (2.0 * 0.08 * 0.08));
            else if (!(r2 < 0.08 * 0.08))
              continue;
            sum[0] += g * v.x;
            sum[1] += g * v.y;
            sum[2] += g * v.z;
            sum[3] += g * v.w;
            weight += g;
          }
        }
        const float4 o = got[y * w + x];
        EXPECT_NEAR(o.x, sum[0] / weight, 1e-5) << x << "," << y;
        EXPECT_NEAR(o.y, sum[1] / weight, 1e-5);
        EXPECT_NEAR(o.z, sum[2] / weight, 1e-5);
        EXPECT_NEAR(o.w, sum[3] / weight, 1e-5);
      }
    }
    // Each colour channel is at least 0.4 away from its neighbours, a squared distance of 0.48 or
    // more. The gate at 0.08 drops them, and the bilateral weight of about exp(-37) is too small
    // to show in a float.
    EXPECT_FLOAT_EQ(got[31].x, 0.9f);  // nothing else is within the range of the outlier
  }
}

TEST_F(ImageKernelsTest, ValidDepthRatioCountsTheInclusiveRange)
{
  const unsigned w = 4, h = 2;
  const CudaCameraParams c = recontest::Camera(w, h, 10.0f, 0.4f, 3.0f);
  // The ratio kernel gets no limits as arguments. The maximum depth of 3.0 reaches it through this
  // constant, so the upload has to come before the call.
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  // 0.5 and the maximum count; below 0.5 (though above the minimum depth), above the maximum and none do not.
  CudaImageArray<float> array;
  std::vector<float> depth = {0.5f, 3.0f, 1.0f, 0.49f, 3.01f, -kInf, 2.0f, 0.45f};
  DeviceImage<float> d(depth);
  array.data = d.get();
  array.width = w;
  array.height = h;
  // The pitch is the length of a row in bytes, here 16, not in pixels. The array only borrows the
  // memory of d, which therefore has to outlive the texture.
  array.pitch = w * sizeof(float);
  CameraCudaTextureObj textures;
  ASSERT_EQ(DataProcessUtil::CreateTextureObject(&textures.depth_texture_obj_, array), 0);
  EXPECT_FLOAT_EQ(DataProcessUtil::CalculateDepthValidRatio(textures, w, h), 4.0f / 8.0f);
  EXPECT_TRUE(recontest::Events().empty());
}

// Near surfaces are sampled more sparsely in pixels: the step is 10 at depth 0.5, 5 at depth 1,
// and 3 at both 2 and 4. The kept points are packed, and their number is returned in a one-element
// device image.
TEST_F(ImageKernelsTest, RayCastPointsAreThinnedByDepth)
{
  const unsigned w = 30, h = 20;
  DataProcessUtil::UpdateConstCudaCameraParams(recontest::Camera(w, h, 25.0f));
  Quor::Matrix4x4 pose = Quor::Matrix4x4::Identity();
  // Moves the points by 10 along z, so the check on position.z shows that the pose was applied to
  // the camera-space point.
  pose(2, 3) = 10.0f;
  struct Case {
    float depth;
    unsigned step;
  };
  for (const Case c : {Case{1.0f, 5}, Case{2.0f, 3}, Case{0.5f, 10}, Case{4.0f, 3}}) {
    DeviceImage<float> depth(w * h, c.depth);
    DeviceImage<float4> color(w * h, make_float4(1.0f, 0.5f, 0.0f, 1.0f));
    DeviceImage<Vertex> out(w * h, Vertex{});
    // Starts at 77 to show that the kernel sets the counter itself and does not add to what it
    // finds.
    DeviceImage<unsigned int> count(1, 77u);
    DataProcessUtil::ConvertRayCastDataToVertex(depth.get(), color.get(), out.get(), count.get(), w, h, pose);
    // Rounds up, since the first pixel of each row and column is always taken: 30 by 20 gives 6 *
    // 4 = 24 points at step 5, 10 * 7 = 70 at step 3 and 3 * 2 = 6 at step 10.
    const unsigned expected = ((w + c.step - 1) / c.step) * ((h + c.step - 1) / c.step);
    ASSERT_EQ(count.Read()[0], expected) << c.depth;
    const Vertex v = out.Read()[0];
    EXPECT_FLOAT_EQ(v.position.z, c.depth + 10.0f);
    // Colour is truncated, not rounded: 0.5 * 255 = 127.5 becomes 127 in the green byte. Red sits
    // in the lowest byte and alpha in the highest.
    EXPECT_EQ(v.color, 0xFF0000FFu | (127u << 8));
  }
}

TEST_F(ImageKernelsTest, RawInputPointsAreTintedRed)
{
  const unsigned w = 3, h = 1;
  DataProcessUtil::UpdateConstCudaCameraParams(recontest::Camera(w, h, 10.0f));
  DeviceImage<float> depth(std::vector<float>{1.0f, -kInf, 2.0f});
  DeviceImage<float4> color(std::vector<float4>(3, make_float4(0.1f, 0.2f, 0.4f, 1.0f)));
  // The fields are data, pitch in bytes, width and height, in this order; width and pitch are
  // easily swapped as both are plain numbers.
  CudaImageArray<float> da{depth.get(), w * sizeof(float), w, h};
  CudaImageArray<float4> ca{color.get(), w * sizeof(float4), w, h};
  CameraCudaTextureObj textures;
  DataProcessUtil::CreateTextureObject(&textures.depth_texture_obj_, da);
  DataProcessUtil::CreateTextureObject(&textures.color_texture_obj_, ca);
  DeviceImage<Vertex> out(3, Vertex{});
  DataProcessUtil::ConvertDepthColorToVertex(textures, out.get());
  const std::vector<Vertex> v = out.Read();
  // The red input of 0.1 is replaced by 255, while green and blue keep their values: 0.2 * 255 =
  // 51 and 0.4 * 255 = 102.
  EXPECT_EQ(v[0].color, 0xFFu | (51u << 8) | (102u << 16) | 0xFF000000u);
  // The optical centre of a 3-pixel row is at 1.5, so pixel 0 at depth 1 lies at (0 - 1.5) / 10 =
  // -0.15.
  EXPECT_FLOAT_EQ(v[0].position.x, -0.15f);
  EXPECT_EQ(v[1].position.x, -kInf);
  // An invalid pixel keeps its slot, with an invalid position and a zero colour word. Unlike the
  // ray-cast points, the output is not packed, so index 2 is still pixel 2.
  EXPECT_EQ(v[1].color, 0u);
  EXPECT_FLOAT_EQ(v[2].position.z, 2.0f);
}

TEST_F(ImageKernelsTest, SurfaceCorrespondencesPairAFrameWithItself)
{
  const CudaCameraParams c = recontest::Camera(24, 18, 20.0f, 0.5f, 2.5f);
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  const recontest::Plane plane{{0, 0, -1}, -1.5};
  DeviceImage<float> depth(recontest::DepthOf(plane, c));
  const size_t n = 24 * 18;
  DeviceImage<float4> points(n, make_float4(0, 0, 0, 0)), normals(n, make_float4(0, 0, 0, 0));
  DataProcessUtil::ConvertDepthToCamera(points.get(), depth.get(), 24, 18);
  DataProcessUtil::CalculateNormals(normals.get(), points.get(), 24, 18);
  DeviceImage<float4> outP(n, make_float4(0, 0, 0, 0)), outN(n, make_float4(0, 0, 0, 0));
  const Quor::Matrix4x4 I = Quor::Matrix4x4::Identity();
  // The same points and normals serve as input and as target, both poses are the identity and no
  // colours are given, so every interior pixel should find itself.
  DataProcessUtil::CalculateSurfaceCorrespondences(points.get(), normals.get(), nullptr, points.get(),
                                                   normals.get(), nullptr, outP.get(), outN.get(), 24, 18,
                                                   0.1f, 0.9f, 1.0f, I, I);
  const std::vector<float4> p = outP.Read(), nn = outN.Read(), src = points.Read();
  EXPECT_EQ(p[0].x, -kInf);  // the border has no normal, so no pair
  const size_t i = 9 * 24 + 12;
  EXPECT_FLOAT_EQ(p[i].z, src[i].z);
  // The weight averages normal agreement and closeness. The normals agree fully, giving 1; depth
  // 1.5 in the range 0.5 to 2.5 gives 1 - 1.0 / 2 = 0.5; together 0.5 * 1.5 = 0.75.
  EXPECT_NEAR(nn[i].w, 0.5f * (1.0f + (1.0f - (1.5f - 0.5f) / 2.0f)), 1e-6f);
  // Moved by more than the distance threshold along the view, the pair is refused.
  Quor::Matrix4x4 moved = I;
  // A shift of 0.2 against a limit of 0.1. The normals still agree, so only the distance test can
  // refuse the pair. The outputs are reused, so the kernel must overwrite the valid pair from the
  // first call.
  moved(2, 3) = 0.2f;
  DataProcessUtil::CalculateSurfaceCorrespondences(points.get(), normals.get(), nullptr, points.get(),
                                                   normals.get(), nullptr, outP.get(), outN.get(), 24, 18,
                                                   0.1f, 0.9f, 1.0f, moved, I);
  EXPECT_EQ(outP.Read()[i].x, -kInf);
  // Normals cosine of an image with itself: 1 inside, invalid on the border.
  DeviceImage<float> cosine(n, 0.0f);
  DataProcessUtil::CalculateNormalsCosine(normals.get(), normals.get(), cosine.get(), 24, 18);
  EXPECT_FLOAT_EQ(cosine.Read()[i], 1.0f);
  EXPECT_EQ(cosine.Read()[0], -kInf);
}

// The CPU runs the frame import's kernels in row forms of their own; the per-pixel bodies are what CUDA
// runs. Both must give the same bits.
TEST_F(ImageKernelsTest, RowFormsMatchThePortableBodies)
{
  // A width of 67 is no multiple of 4, 8 or 16, so a row form that works in blocks also has to
  // handle the pixels left over at the end of a row.
  const unsigned w = 67, h = 23;
  const CudaCameraParams c = recontest::Camera(w, h, 50.0f);
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  std::vector<float> depth(w * h);
  std::vector<uint8_t> bytes(4 * w * h);
  for (size_t i = 0; i < depth.size(); ++i) {
    depth[i] = (i % 11 == 0) ? -kInf : Uniform(0.5f, 3.0f);
    // Every 13th pixel is black but keeps a random alpha, which tests that black is recognised
    // from the three colour bytes alone.
    for (int k = 0; k < 4; ++k)
      bytes[4 * i + k] = (i % 13 == 0 && k < 3) ? 0 : static_cast<uint8_t>(rng() & 0xFF);
  }
  DeviceImage<float> d(depth);
  DeviceImage<uint8_t> b(bytes);
  DeviceImage<float4> points(w * h, make_float4(0, 0, 0, 0)), normals(w * h, make_float4(0, 0, 0, 0)),
      color(w * h, make_float4(0, 0, 0, 0));
  DataProcessUtil::ConvertDepthToCamera(points.get(), d.get(), w, h);
  DataProcessUtil::CalculateNormals(normals.get(), points.get(), w, h);
  DataProcessUtil::CopyColorByteToFloat4(color.get(), b.get(), w, h);

  std::vector<float4> refPoints(w * h), refNormals(w * h), refColor(w * h);
  const std::vector<float4> gotPoints = points.Read();
  const DataProcessUtil::ConvertDepthToCameraKernel toCamera{refPoints.data(), depth.data(), w};
  // Reads the finished points from the device, not refPoints. A normal needs its neighbours'
  // points, and in the loop below the ones to the right and in the next row have not been written
  // yet.
  const DataProcessUtil::CalculateNormalsKernel normal{refNormals.data(), gotPoints.data(), w, h};
  const DataProcessUtil::CopyColorByteToFloat4Kernel toFloat{refColor.data(), bytes.data(), w};
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      toCamera(x, y);
      normal(x, y);
      toFloat(x, y);
    }
  auto same = [](const std::vector<float4>& a, const std::vector<float4>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), [](const float4& p, const float4& q) {
      // Compares bytes, not values: 0 and -0 count as different and NaNs with identical bits as
      // equal, which == on floats would treat the other way round.
      return std::memcmp(&p, &q, sizeof(float4)) == 0;
    });
  };
  EXPECT_TRUE(same(refPoints, gotPoints));
  EXPECT_TRUE(same(refNormals, normals.Read()));
  EXPECT_TRUE(same(refColor, color.Read()));
}

TEST_F(ImageKernelsTest, SmallGeometry)
{
  using namespace DataProcessUtil;
  EXPECT_FLOAT_EQ(Distance2D(make_float2(1, 1), make_float2(4, 5)), 5.0f);
  const float2 a = make_float2(0, 0), b = make_float2(4, 0), c = make_float2(0, 2);
  EXPECT_FLOAT_EQ(TriangleArea(a, b, c), 4.0f);
  // Swapping two corners flips the sign of the cross product, so the area must be taken as an
  // absolute value.
  EXPECT_FLOAT_EQ(TriangleArea(a, c, b), 4.0f);  // either winding
  float3 w;
  EXPECT_TRUE(PointInTriangle(make_float2(1, 0.5f), a, b, c, w));
  // A1 = area (p, b, c) = 2 of 4, A2 = area (a, p, c) = 1 of 4.
  EXPECT_FLOAT_EQ(w.x, 0.5f);
  EXPECT_FLOAT_EQ(w.y, 0.25f);
  // The three weights belong to a, b and c in this order and sum to 1; the last comes from the
  // triangle (a, b, p) with area 1 of 4.
  EXPECT_FLOAT_EQ(w.z, 0.25f);
  EXPECT_TRUE(PointInTriangle(b, a, b, c, w));  // a corner is inside
  // The long side runs along x / 4 + y / 2 = 1. This point gives 0.75 + 0.75 = 1.5 and so lies
  // beyond it.
  EXPECT_FALSE(PointInTriangle(make_float2(3, 1.5f), a, b, c, w));
  // The fraction is measured from the next lower integer, not from zero: -1.25 - (-2) = 0.75. The
  // result is therefore never negative, and the float3 form does the same for each component.
  EXPECT_FLOAT_EQ(Fraction(-1.25f), 0.75f);
  const float3 f = Fraction(make_float3(2.5f, -0.5f, 3.0f));
  EXPECT_FLOAT_EQ(f.x, 0.5f);
  EXPECT_FLOAT_EQ(f.y, 0.5f);
  EXPECT_FLOAT_EQ(f.z, 0.0f);
}

// One side of zero is enough to make an image empty, so the calls cover both sides zero, width
// zero and height zero. The null pointers would be dereferenced if a kernel ran for even one
// pixel.
TEST_F(ImageKernelsTest, EmptyImagesLaunchNothing)
{
  DataProcessUtil::CopyDepth(nullptr, nullptr, 0, 0, 0.4f, 4.0f);
  DataProcessUtil::CalculateNormals(nullptr, nullptr, 0, 5);
  DataProcessUtil::GaussFilterFloat(nullptr, nullptr, 2.0f, 0.1f, 5, 0);
  EXPECT_TRUE(recontest::Events().empty());
  // Nor is a refused launch left behind for the next check (it failed the engine's next frame).
  EXPECT_EQ(Quor::gpu::GetLastError(), Quor::gpu::cudaSuccess);
}

}  // namespace
