// The shared hole filter against a direct evaluation of its window in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quorgpu/Buffer.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/ImageFilterKernels.h"

namespace {

// Marks a hole in inputs and results alike. Negative infinity equals itself, unlike NaN, so plain
// == finds holes and whole vectors can be compared.
const float kInvalid = -INFINITY;

// The filter's definition, evaluated per sample.
std::vector<float> ReferenceHoleFilter(const std::vector<float>& in, int w, int h, float sigma)
{
  // The window reaches two sigmas each way, rounded up: sigma 2.3 gives 4.6 and so radius 5.
  const int r = static_cast<int>(std::ceil(2.0 * sigma));
  std::vector<float> out(in.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float c = in[y * w + x];
      if (c != kInvalid) {
        out[y * w + x] = c;
        continue;
      }
      double ws = 0, vs = 0;
      for (int cy = y - r; cy <= y + r; ++cy) {
        for (int cx = x - r; cx <= x + r; ++cx) {
          // The window is clipped at the border, not padded; dividing by the sum of the weights
          // actually used makes up for the missing samples.
          if (cx < 0 || cy < 0 || cx >= w || cy >= h) continue;
          const float v = in[cy * w + cx];
          // A single hole let into the sum would turn the whole mean into negative infinity.
          if (v == kInvalid) continue;
          const double g =
              std::exp(-double((cx - x) * (cx - x) + (cy - y) * (cy - y)) / (2.0 * sigma * sigma));
          ws += g;
          vs += g * v;
        }
      }
      // The weights stay well above zero inside the window (about exp(-4) in the corner for a
      // whole-numbered 2 * sigma), so a zero sum means that no valid sample was found.
      out[y * w + x] = ws > 0 ? static_cast<float>(vs / ws) : kInvalid;
    }
  }
  return out;
}

// Uses EXPECT rather than ASSERT because the fatal form returns without a value, which a function
// returning a vector does not allow. The 0.1 is the sigmaR argument, which the filter ignores.
std::vector<float> RunHoleFilter(const std::vector<float>& in, int w, int h, float sigma)
{
  Quor::gpu::DeviceBuffer<float> din(in.size()), dout(in.size());
  EXPECT_EQ(din.Upload(in.data(), in.size()), Quor::gpu::cudaSuccess);
  DataProcessUtil::HoleFilterFloat(dout.data(), din.data(), sigma, 0.1f, w, h);
  std::vector<float> out(in.size());
  EXPECT_EQ(dout.Download(out.data(), out.size()), Quor::gpu::cudaSuccess);
  return out;
}

// A slanted depth surface with holes of several sizes, and rows of invalid pixels at the border.
std::vector<float> SurfaceWithHoles(int w, int h, double holeShare, unsigned seed)
{
  // The fixed seed gives the same image on each run. The noise and the holes draw from one
  // generator, so changing the order of the loops changes the image.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> d(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      d[y * w + x] = 1.0f + 0.01f * x + 0.02f * y + static_cast<float>(0.05 * u(rng));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (u(rng) < holeShare) d[y * w + x] = kInvalid;
  // Small images keep only their random holes. In the one-row case, clearing the first row would
  // leave nothing valid, and the block below would write outside the image.
  if (h < 20 || w < 25) return d;
  for (int x = 0; x < w; ++x) d[x] = kInvalid;  // the first row
  // With sigma 1 the radius is 2, so rows 12 to 15 and columns 7 to 22 of this block see no valid
  // sample and must stay invalid.
  for (int y = 10; y < 18; ++y)                 // a hole wider than small windows
    for (int x = 5; x < 25; ++x) d[y * w + x] = kInvalid;
  return d;
}

struct FilterCase {
  const char* name;
  int w, h;
  float sigma;
  // The chance, from 0 to 1, that a pixel is made a hole.
  double holeShare;
};

TEST(HoleFilterTest, MatchesTheDirectWindow)
{
  const FilterCase cases[] = {
      {"image default sigma", 67, 41, 10.0f, 0.3},
      {"small sigma", 50, 37, 1.0f, 0.5},
      {"fractional sigma", 33, 29, 2.3f, 0.4},
      {"wider than the table", 30, 300, 40.0f, 0.9},  // radius 80: weights computed per sample
      {"one row", 50, 1, 3.0f, 0.5},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> in = SurfaceWithHoles(c.w, c.h, c.holeShare, 7);
    const std::vector<float> want = ReferenceHoleFilter(in, c.w, c.h, c.sigma);
    const std::vector<float> got = RunHoleFilter(in, c.w, c.h, c.sigma);
    int filled = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      // Holes that stay open are compared exactly, because the difference of two infinities is NaN
      // and no tolerance test could pass.
      if (want[i] == kInvalid) {
        ASSERT_EQ(got[i], kInvalid) << "element " << i;
        continue;
      }
      if (in[i] != kInvalid)
        ASSERT_EQ(got[i], in[i]) << "valid element " << i << " must be copied unchanged";
      else
        ++filled;
      // The tolerance is relative, since the filter sums in float and the reference in double: a
      // value of 1.5 may differ by 3e-5.
      ASSERT_NEAR(got[i], want[i], 2e-5f * std::fabs(want[i])) << "element " << i;
    }
    // Guards against a case that passes without having filled any hole.
    EXPECT_GT(filled, 0);
  }
}

TEST(HoleFilterTest, NothingValidStaysInvalidAndAnIsolatedValueIsKept)
{
  const int w = 40, h = 30;
  std::vector<float> in(w * h, kInvalid);
  EXPECT_EQ(RunHoleFilter(in, w, h, 10.0f), in);

  in[15 * w + 20] = 2.5f;  // a single valid pixel fills its whole window with its own value
  const std::vector<float> out = RunHoleFilter(in, w, h, 2.0f);  // radius 4
  EXPECT_EQ(out[15 * w + 20], 2.5f);
  // Offset (4, 4) is the corner of the window, which shows that it is square and not round. The
  // mean is g * v / g, which may round, hence the looser comparison than for the copied centre.
  EXPECT_FLOAT_EQ(out[19 * w + 24], 2.5f);
  EXPECT_EQ(out[15 * w + 25], kInvalid);  // just outside the radius
  EXPECT_EQ(out[10 * w + 20], kInvalid);
}

// The element-wise form of the separable passes (the CUDA backend's) against the row form the CPU backend
// runs, on both filters' windows: the same sums in the same order.
TEST(SeparablePassesTest, ElementWiseFormMatchesTheRowForm)
{
  using namespace DataProcessUtil;
  const int w = 67, h = 41;
  const std::vector<float> in = SurfaceWithHoles(w, h, 0.4, 11);
  const size_t n = in.size();
  for (float sigma : {10.0f, 2.3f}) {
    for (bool holes : {true, false}) {
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << (holes ? " hole filter" : " smoothing"));
      const GaussianTaps made = GaussianTaps::Make(sigma, w, h);
      const GaussianTaps taps = holes ? made : WithoutCentre(made);
      std::vector<float> ws(n), vs(n), rowWs(n), rowVs(n), element(n), row(n);
      ASSERT_EQ(
          Quor::gpu::ParallelFor(int64_t(n), GaussianRowSumsKernel{ws.data(), vs.data(), in.data(), w, taps}),
          Quor::gpu::cudaSuccess);
      // The row form is launched once per row, 41 times here, while the element form runs once for
      // each of the 2747 pixels.
      ASSERT_EQ(Quor::gpu::Launch(Quor::gpu::Dim3(h), Quor::gpu::Dim3(1),
                                  GaussianRowSumsRowKernel{rowWs.data(), rowVs.data(), in.data(), w, taps}),
                Quor::gpu::cudaSuccess);
      for (size_t i = 0; i < n; ++i) {
        // Where no valid sample contributes, the sum and thus the tolerance are zero, so both
        // forms must give exactly zero.
        ASSERT_NEAR(ws[i], rowWs[i], 1e-5f * std::fabs(ws[i])) << i;
        ASSERT_NEAR(vs[i], rowVs[i], 1e-5f * std::fabs(vs[i])) << i;
      }
      // The mode is a template argument, so the runtime flag needs two branches. Both column forms
      // read the element form's sums, which keeps differences of the first pass out of this
      // comparison.
      if (holes) {
        Quor::gpu::ParallelFor(int64_t(n), GaussianColumnMeanKernel<true>{element.data(), in.data(),
                                                                          ws.data(), vs.data(), w, h, taps});
        Quor::gpu::Launch(
            Quor::gpu::Dim3(h), Quor::gpu::Dim3(1),
            GaussianColumnMeanRowKernel<true>{row.data(), in.data(), ws.data(), vs.data(), w, h, taps});
      } else {
        Quor::gpu::ParallelFor(int64_t(n), GaussianColumnMeanKernel<false>{element.data(), in.data(),
                                                                           ws.data(), vs.data(), w, h, taps});
        Quor::gpu::Launch(
            Quor::gpu::Dim3(h), Quor::gpu::Dim3(1),
            GaussianColumnMeanRowKernel<false>{row.data(), in.data(), ws.data(), vs.data(), w, h, taps});
      }
      int means = 0;
      for (size_t i = 0; i < n; ++i) {
        if (element[i] == kInvalid) {
          ASSERT_EQ(row[i], kInvalid) << i;
          continue;
        }
        // Counts filled holes for the hole filter and valid inputs that got a value for smoothing,
        // so the check below proves that each mode computed something.
        means += (in[i] == kInvalid) == holes;
        ASSERT_NEAR(element[i], row[i], 1e-5f * std::fabs(element[i])) << i;
      }
      EXPECT_GT(means, 0);
    }
  }
}

// The filter discards the launch status, so the error can be seen only through GetLastError; the
// first call clears what earlier tests left. Width 0 gives zero elements, which skips the scratch
// buffer and goes to the direct launch that reports the shape.
TEST(HoleFilterTest, EmptyImageLaunchesNothing)
{
  (void)Quor::gpu::GetLastError();
  DataProcessUtil::HoleFilterFloat(nullptr, nullptr, 10.0f, 0.1f, 0,
                                   480);  // refused shape: nothing is touched
  EXPECT_EQ(Quor::gpu::GetLastError(), Quor::gpu::cudaErrorInvalidConfiguration);
}

}  // namespace
