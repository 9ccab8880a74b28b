// Winner-takes-all with uniqueness, sub-pixel offsets and prior bands against a reference, and the cases
// that decide single pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "DepthKernels.h"
#include "DepthTestUtil.h"

using namespace sgm::details;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

struct Winner {
  float disparity;
  int best, second;
};

// The winner among the costs cost[lo..hi], straight from the rules.
template <class Cost>
Winner referenceWinner(Cost cost, int lo, int hi)
{
  int d1 = -1;
  for (int d = lo; d <= hi; ++d)
    if (d1 < 0 || cost(d) < cost(d1)) d1 = d;
  int d2 = -1;
  for (int d = lo; d <= hi; ++d)
    if (d != d1 && (d2 < 0 || cost(d) < cost(d2))) d2 = d;
  const int c1 = cost(d1), c2 = d2 < 0 ? 65535 : cost(d2);
  Winner w{-1.0f, c1, c2};
  if (!(0.95 * c2 >= c1 || std::abs(d1 - d2) <= 1)) return w;
  double offset = 0.0;
  if (d1 - 1 >= lo && d1 + 1 <= hi) {
    const double a = cost(d1 - 1) - c1, b = cost(d1 + 1) - c1;
    offset = b > a ? 0.5 * std::sin((a - b) / b * M_PI / 2) : -0.5 * std::sin((b - a) / a * M_PI / 2);
  }
  w.disparity = static_cast<float>(d1 + offset);
  return w;
}

void referenceRange(const std::vector<float>* prior, size_t p, int D, int& lo, int& hi)
{
  lo = 0, hi = D - 1;
  if (prior == nullptr) return;
  const float q = (*prior)[p];
  if (!(q > 0 && q < (D == 64 ? 64 : 127))) return;
  for (int d = 0; d < D; ++d)
    if (std::fabs(d - q) <= 16) {
      lo = d;
      break;
    }
  for (int d = D - 1; d >= 0; --d)
    if (std::fabs(d - q) <= 16) {
      hi = d;
      break;
    }
}

// Costs with a clear valley at a random disparity for most pixels, plain noise (ambiguous) for the rest.
std::vector<uint16_t> plantedCosts(int w, int h, int D, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, 300), truth(0, D - 1), kind(0, 2);
  std::vector<uint16_t> s(static_cast<size_t>(w) * h * D);
  for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p) {
    const int t = truth(rng);
    const bool valley = kind(rng) != 0;
    for (int d = 0; d < D; ++d)
      s[p * D + d] = static_cast<uint16_t>(noise(rng) + (valley ? 40 * std::abs(d - t) : 600));
  }
  return s;
}

struct WinnerCase {
  int width, height, disparities;
  bool priors;
};

class WinnerTakesAllTest : public ::testing::TestWithParam<WinnerCase> {};

TEST_P(WinnerTakesAllTest, LeftAndRightMatchReference)
{
  const WinnerCase c = GetParam();
  const int w = c.width, h = c.height, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h;
  const auto s = plantedCosts(w, h, D, 31 + D);
  // Priors mix usable values with ones that must not restrict anything (0, -1, D and above).
  std::vector<float> priorL = depthtest::randomFloats(n, -2.0f, D + 4.0f, 41);
  std::vector<float> priorR = depthtest::randomFloats(n, -2.0f, D + 4.0f, 42);
  for (size_t i = 0; i < n; i += 7) priorL[i] = 0.0f, priorR[i] = -1.0f;
  auto ds = toDevice(s);
  auto dpl = toDevice(priorL), dpr = toDevice(priorR);
  Quor::gpu::DeviceBuffer<float> left(n), right(n), best(n), second(n);
  ASSERT_EQ(winner_takes_all(left.data(), right.data(), best.data(), second.data(), ds.data(), w, h, D,
                             c.priors ? dpl.data() : nullptr, c.priors ? dpr.data() : nullptr, Stream()),
            Quor::gpu::cudaSuccess);
  const auto gl = toHost(left), gr = toHost(right), gb = toHost(best), gs = toHost(second);
  int unique = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      int lo, hi;
      referenceRange(c.priors ? &priorL : nullptr, p, D, lo, hi);
      const Winner wl = referenceWinner([&](int d) { return int(s[p * D + d]); }, lo, hi);
      ASSERT_NEAR(gl[p], wl.disparity, 1e-4) << "left " << x << "," << y;
      ASSERT_EQ(gb[p], wl.best);
      ASSERT_EQ(gs[p], wl.second);
      unique += wl.disparity >= 0;
      referenceRange(c.priors ? &priorR : nullptr, p, D, lo, hi);
      hi = std::min(hi, w - 1 - x);
      const Winner wr = referenceWinner([&](int d) { return int(s[(p + d) * D + d]); }, lo, hi);
      ASSERT_NEAR(gr[p], wr.disparity, 1e-4) << "right " << x << "," << y;
    }
  // The fixture exercises both outcomes of the uniqueness test.
  EXPECT_GT(unique, static_cast<int>(n) / 3);
  EXPECT_LT(unique, static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WinnerTakesAllTest,
                         ::testing::Values(WinnerCase{90, 3, 64, false}, WinnerCase{90, 3, 64, true},
                                           WinnerCase{150, 2, 128, false}, WinnerCase{150, 2, 128, true},
                                           WinnerCase{21, 4, 64, false},
                                           // Wide enough for many groups of 16 right pixels that search
                                           // all disparities.
                                           WinnerCase{400, 3, 64, false}, WinnerCase{400, 3, 128, false},
                                           WinnerCase{400, 3, 64, true}));

// One left pixel (a 1 x 1 image) with hand-made costs.
struct PixelCase {
  const char* name;
  std::vector<std::pair<int, int>> costs;  // (d, cost) overrides on a flat 1000
  float prior;                             // < -1.5: no prior map
  float want;
};

class WinnerPixelTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(WinnerPixelTest, Disparity)
{
  const PixelCase c = GetParam();
  std::vector<uint16_t> s(64, 1000);
  for (auto [d, v] : c.costs) s[d] = static_cast<uint16_t>(v);
  auto ds = toDevice(s);
  std::vector<float> prior{c.prior};
  auto dp = toDevice(prior);
  Quor::gpu::DeviceBuffer<float> left(1), right(1), best(1), second(1);
  winner_takes_all(left.data(), right.data(), best.data(), second.data(), ds.data(), 1, 1, 64,
                   c.prior < -1.5f ? nullptr : dp.data(), nullptr, Stream());
  EXPECT_NEAR(toHost(left)[0], c.want, 1e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinnerPixelTest,
    ::testing::Values(
        // Global minimum at 50, a local one at 30.
        PixelCase{"no prior", {{50, 10}, {30, 100}}, -2.0f, 50.0f},
        PixelCase{"prior 0 leaves the search open", {{50, 10}, {30, 100}}, 0.0f, 50.0f},
        PixelCase{"prior -1 leaves the search open", {{50, 10}, {30, 100}}, -1.0f, 50.0f},
        PixelCase{"prior 64 leaves the search open", {{50, 10}, {30, 100}}, 64.0f, 50.0f},
        PixelCase{"prior 20 searches 4..36", {{50, 10}, {30, 100}}, 20.0f, 30.0f},
        PixelCase{"prior 20 excludes 37", {{37, 10}, {3, 20}, {36, 100}}, 20.0f, 36.0f},
        PixelCase{"prior 20 includes 4", {{4, 10}, {3, 5}}, 20.0f, 4.0f},
        // c1 = 100 is above 0.95 x 104: ambiguous when the runner-up is far, kept when it is a neighbour.
        PixelCase{"ambiguous far runner-up", {{10, 100}, {30, 104}}, -2.0f, -1.0f},
        PixelCase{"ambiguous neighbour runner-up",
                  {{10, 100}, {11, 104}},
                  -2.0f,
                  10.0f - 0.5f * std::sin((4.0f - 900.0f) / 900.0f * 1.5707963f)},
        PixelCase{"unique", {{10, 90}, {30, 100}}, -2.0f, 10.0f},
        // b = 0: a tie to the right gives +0.5.
        PixelCase{"tie to the right", {{10, 50}, {11, 50}, {9, 80}}, -2.0f, 10.5f},
        PixelCase{"edge of the range", {{63, 5}}, -2.0f, 63.0f},
        // The winner at the band's upper edge 36: its right neighbour 37 is no candidate, so no offset
        // (the interpolation would divide by S(37) - c1 = -80 there).
        PixelCase{"band edge has no offset", {{36, 100}, {37, 20}, {35, 300}, {12, 200}}, 20.0f, 36.0f}));

TEST(WinnerTakesAll, LastRightPixelHasOnlyDisparityZero)
{
  const int w = 5, D = 64;
  std::vector<uint16_t> s(static_cast<size_t>(w) * D, 500);
  for (int x = 0; x < w; ++x) s[x * D + 3] = 1;  // every left pixel prefers 3
  auto ds = toDevice(s);
  Quor::gpu::DeviceBuffer<float> left(w), right(w), best(w), second(w);
  winner_takes_all(left.data(), right.data(), best.data(), second.data(), ds.data(), w, 1, D, nullptr,
                   nullptr, Stream());
  const auto r = toHost(right);
  EXPECT_FLOAT_EQ(r[0], 3.0f);  // reaches left pixel 3 at disparity 3
  EXPECT_FLOAT_EQ(r[w - 1], 0.0f);
}

}  // namespace
