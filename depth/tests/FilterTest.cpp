// Gray conversion, both medians, the left-right check with its confidence, the guided filter and the
// conversion to distance, against references and single-pixel cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DepthKernels.h"
#include "DepthTestUtil.h"

using namespace sgm::details;
using depthtest::randomFloats;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

// The source has four bytes per pixel and the fourth has no influence on the result. For bytes 10,
// 20, 30 the weighted sum is 2.99 + 11.74 + 3.42 = 18.15, and the kernel must store 18.
TEST(Gray, WeightsTheFirstThreeBytesAndTruncates)
{
  const auto colour = randomVector<uint8_t>(4 * 500, 0, 255, 3);
  auto dc = toDevice(colour);
  Quor::gpu::DeviceBuffer<uint8_t> gray(500);
  ASSERT_EQ(bgr_to_gray(dc.data(), gray.data(), 50, 10, Stream()), Quor::gpu::cudaSuccess);
  const auto g = toHost(gray);
  for (int i = 0; i < 500; ++i) {
    const double want = 0.299 * colour[4 * i] + 0.587 * colour[4 * i + 1] + 0.114 * colour[4 * i + 2];
    ASSERT_EQ(g[i], static_cast<int>(want)) << i;
  }
}

// Collects the values in row order and drops positions outside the map instead of repeating the
// edge. With r = 1 a corner yields 4 values, an edge 6 and the interior 9, so even counts do
// occur.
std::vector<float> window(const std::vector<float>& m, int w, int h, int x, int y, int r)
{
  std::vector<float> v;
  for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
    for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) v.push_back(m[yy * w + xx]);
  return v;
}

// Maps with repeated values, -1 holes and fractions.
std::vector<float> testMap(int w, int h, uint32_t seed)
{
  // Three of the sixteen possible integers are negative and become holes; the rest become 0, 0.5
  // and so on up to 6. So few distinct values make ties frequent inside a window.
  auto ints = randomVector<int>(static_cast<size_t>(w) * h, -3, 12, seed);
  std::vector<float> m(ints.size());
  for (size_t i = 0; i < m.size(); ++i) m[i] = ints[i] < 0 ? -1.0f : ints[i] * 0.5f;
  return m;
}

class MedianTest : public ::testing::TestWithParam<int> {};

TEST_P(MedianTest, PlainMedianIsTheLowerMedianOfTheClippedWindow)
{
  const int size = GetParam(), w = 23, h = 9;
  // Repeats the kernel's expected handling of the size, while the kernel itself gets the raw
  // parameter: 0 gives r = 0, 4 gives r = 1 and 7 gives r = 2.
  const int s = std::clamp(size, 1, 5), r = (s - 1) / 2;
  const auto m = testMap(w, h, 5);
  auto src = toDevice(m);
  Quor::gpu::DeviceBuffer<float> dst(m.size());
  ASSERT_EQ(median_filter(src.data(), dst.data(), w, h, size, Stream()), Quor::gpu::cudaSuccess);
  const auto got = toHost(dst);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto v = window(m, w, h, x, y, r);
      std::sort(v.begin(), v.end());
      // For an even count this is the smaller of the two middle values: index 1 of 4, index 2 of
      // 6. Holes take part here as ordinary values of -1.
      ASSERT_EQ(got[y * w + x], v[(v.size() - 1) / 2]) << "size " << size << " at " << x << "," << y;
    }
}

TEST_P(MedianTest, HoleFillingMedianFillsOnlyHolesWithFewInvalidNeighbours)
{
  const int size = GetParam(), w = 23, h = 9;
  const int s = std::clamp(size, 1, 5), r = (s - 1) / 2;
  const auto m = testMap(w, h, 6);
  // This filter works in place: the result is read back from the map, not from the scratch buffer.
  // The reference reads the untouched host copy, so a value filled at one pixel must not influence
  // its neighbours.
  auto map = toDevice(m);
  Quor::gpu::DeviceBuffer<float> scratch(m.size());
  ASSERT_EQ(median_filter_disp(map.data(), scratch.data(), w, h, size, Stream()), Quor::gpu::cudaSuccess);
  const auto got = toHost(map);
  int filled = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float want = m[y * w + x];
      if (want == -1.0f && s > 1) {
        std::vector<float> valid;
        int holes = 0;
        // The comma expression gives both branches the type int, since push_back returns void. The
        // centre pixel is a hole here and counts among the holes.
        for (float v : window(m, w, h, x, y, r)) v == -1.0f ? ++holes : (valid.push_back(v), 0);
        // The limit comes from s, not from the clipped window. Size 3 allows at most 3 holes, so
        // one valid value out of four is enough in a corner. Size 4 looks at 3 x 3 values but
        // allows up to 7 holes. Size 2 sees only the hole itself, which passes the limit, so the
        // test for an empty list is needed before indexing.
        if (holes < s * s / 2 && !valid.empty()) {
          std::sort(valid.begin(), valid.end());
          want = valid[(valid.size() - 1) / 2];
          ++filled;
        }
      }
      ASSERT_EQ(got[y * w + x], want) << "size " << size << " at " << x << "," << y;
    }
  // Sizes 0, 1 and 2 look at a single pixel and can fill nothing. For the others this proves that
  // the filling branch was really taken.
  if (r > 0) {
    EXPECT_GT(filled, 0);
  }
}

// 0 acts as 1, even sizes as the next smaller odd one, above 5 as 5.
INSTANTIATE_TEST_SUITE_P(Sizes, MedianTest, ::testing::Values(0, 1, 2, 3, 4, 5, 7));

// ---- left-right check ----------------------------------------------------------------------------------

struct CheckInput {
  // The float planes and gray hold w * h values in row order. The cost volume s holds w * h * D
  // values with the disparity running fastest.
  int w, h, D;
  std::vector<float> dl, dr, best, second;
  std::vector<uint16_t> s;
  std::vector<uint8_t> gray;
};

// Straight from the rules; returns the checked disparity and the confidence.
std::pair<float, float> referenceCheck(const CheckInput& in, int x, int y, float t, bool g, int attenuation)
{
  const int w = in.w, D = in.D;
  const size_t p = static_cast<size_t>(y) * w + x;
  const float dl = in.dl[p];
  // The cast truncates toward zero after the subtraction: x = 20 with dl = 10 gives 9.5 and column
  // 9. A difference between -1 and 0 still lands on column 0, so only -1 and below counts as left
  // of the image.
  const int xr = static_cast<int>(static_cast<float>(x) - (dl + 0.5f));
  if (dl < 0 || xr < 0 || xr >= w) return {-1.0f, 0.0f};
  const float r = in.dr[y * w + xr];
  // The right disparity is rounded and forced into the volume's range, so a right hole of -1 reads
  // cost 0 of its pixel instead of indexing before it.
  const int n = std::clamp(static_cast<int>(r + 0.5f), 0, D - 1);
  const int xl = xr + n;
  if (xl >= w) return {-1.0f, 0.0f};
  auto S = [&](int d) { return static_cast<float>(in.s[(static_cast<size_t>(y) * w + xl) * D + d]); };
  float c = S(n);
  // Moves the cost to the fractional disparity along the slope towards the more expensive
  // neighbour. With costs 30, 10, 20 around n and r - n = 0.25 the slope is -20 and c = 10 - 5 =
  // 5. The first and last disparity lack a neighbour and use the plain cost.
  if (n >= 1 && n <= D - 2) c = S(n) + (r - n) * (S(n - 1) > S(n + 1) ? S(n) - S(n - 1) : S(n + 1) - S(n));
  // A clear gap between best and second cost raises the confidence, a back-projected cost unlike
  // the best one lowers it. The 1 keeps the divisor positive when both agree.
  float k = std::clamp((in.second[p] - in.best[p]) / (std::fabs(in.best[p] - c) + 1.0f), 0.0f, 5.0f);
  if (dl < 7.0f) k *= std::exp(dl - 7.0f);
  // The damping sets in with a jump: 15 leaves k alone, 16 already multiplies it by 0.35 * 0.75 =
  // 0.2625.
  if (attenuation >= 16) k *= 0.35f * std::pow(0.75f, static_cast<float>(attenuation - 15));
  const float gap = std::fabs(r - dl);
  if (in.gray[p] != 0 && dl > 0 && gap <= 1.0f && k >= t) return {dl, k};
  // Without guidance a failed pixel loses its disparity but keeps its confidence. With guidance it
  // survives unless the gap exceeds 2 and k is below 1, and only then is the confidence cleared as
  // well.
  if (!g) return {-1.0f, k};
  if (gap > 2.0f && k < 1.0f) return {-1.0f, 0.0f};
  return {dl, k};
}

// The left disparities are input and output of the kernel, so the checked map comes back from the
// same buffer. EXPECT is used because ASSERT needs a function returning void.
std::pair<std::vector<float>, std::vector<float>> runCheck(const CheckInput& in, float t, bool g,
                                                           int attenuation)
{
  auto dl = toDevice(in.dl), dr = toDevice(in.dr), b = toDevice(in.best), b2 = toDevice(in.second);
  auto s = toDevice(in.s);
  auto gray = toDevice(in.gray);
  Quor::gpu::DeviceBuffer<float> conf(in.dl.size());
  EXPECT_EQ(check_consistency(dl.data(), dr.data(), s.data(), b.data(), b2.data(), conf.data(), gray.data(),
                              in.w, in.h, in.D, t, g, attenuation, Stream()),
            Quor::gpu::cudaSuccess);
  return {toHost(dl), toHost(conf)};
}

struct CheckCase {
  float threshold;
  bool guided;
  int attenuation;
};

class ConsistencyTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConsistencyTest, MatchesReference)
{
  const CheckCase c = GetParam();
  CheckInput in{90, 6, 64, {}, {}, {}, {}, {}, {}};
  const size_t n = static_cast<size_t>(in.w) * in.h;
  // Right disparities near the left ones (shifted) for part of the pixels, so that all branches occur.
  in.dl = randomFloats(n, -1.0f, 40.0f, 1);
  in.dr = randomFloats(n, -1.0f, 40.0f, 2);
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x) {
      const size_t p = static_cast<size_t>(y) * in.w + x;
      const int xr = static_cast<int>(x - (in.dl[p] + 0.5f));
      // Two thirds of the left pixels write a partner that differs by 0, 0.3, 0.6, 0.9 or 1.2, on
      // both sides of the limit of 1. Several left pixels can hit the same column, and then the
      // last one wins.
      if (p % 3 != 0 && xr >= 0 && xr < in.w) in.dr[y * in.w + xr] = in.dl[p] + (p % 5) * 0.3f;
    }
  in.best = randomFloats(n, 0.0f, 300.0f, 3);
  in.second = in.best;
  // The margin over the best cost runs from 0 to 39, so that confidences spread over the range up
  // to the clamp at 5.
  for (size_t i = 0; i < n; ++i) in.second[i] += static_cast<float>(i % 40);
  in.s = randomVector<uint16_t>(n * in.D, 0, 400, 4);
  in.gray = randomVector<uint8_t>(n, 0, 3, 5);  // many black pixels
  const auto [dl, conf] = runCheck(in, c.threshold, c.guided, c.attenuation);
  int kept = 0;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x) {
      const auto [wantD, wantK] = referenceCheck(in, x, y, c.threshold, c.guided, c.attenuation);
      const size_t p = static_cast<size_t>(y) * in.w + x;
      // Exact comparison is right for the disparity, which is either the unchanged input or -1.
      // The confidence goes through exp and pow and gets a tolerance.
      ASSERT_EQ(dl[p], wantD) << x << "," << y;
      ASSERT_NEAR(conf[p], wantK, 1e-5f * std::max(1.0f, wantK)) << x << "," << y;
      kept += wantD >= 0;
    }
  EXPECT_GT(kept, 0);
}

// With attenuation 30 the factor is about 0.0047, so k stays below 0.024 and no pixel reaches the
// threshold 0.5. Whatever is kept there comes from the guided rule with a gap of at most 2.
INSTANTIATE_TEST_SUITE_P(Settings, ConsistencyTest,
                         ::testing::Values(CheckCase{0.05f, false, 0}, CheckCase{0.05f, true, 0},
                                           CheckCase{0.0f, true, 17}, CheckCase{2.0f, false, 15},
                                           CheckCase{0.5f, true, 30}));

// One pixel at x = 20 of a 40 x 1 image with a consistent right disparity unless the case says otherwise.
struct CheckPixelCase {
  const char* name;
  float dl, dr;
  uint8_t gray;
  int attenuation;
  bool guided;
  float wantD;
  float wantK;  // < 0: not checked
};

class ConsistencyPixelTest : public ::testing::TestWithParam<CheckPixelCase> {};

TEST_P(ConsistencyPixelTest, Outcome)
{
  const CheckPixelCase c = GetParam();
  CheckInput in{40,
                1,
                64,
                std::vector<float>(40, -1.0f),
                std::vector<float>(40, -1.0f),
                std::vector<float>(40, 10.0f),
                std::vector<float>(40, 14.0f),
                std::vector<uint16_t>(40 * 64, 10),
                std::vector<uint8_t>(40, 100)};
  const int x = 20;
  in.dl[x] = c.dl;
  in.gray[x] = c.gray;
  const int xr = static_cast<int>(x - (c.dl + 0.5f));
  // A disparity of 20.7 points to column -1, so there is no partner to write and the right row
  // stays all holes.
  if (xr >= 0 && xr < 40) in.dr[xr] = c.dr;
  // S = 10 = best everywhere: the back-projected cost equals the best cost and k = (14 - 10) / 1 = 4.
  const auto [dl, conf] = runCheck(in, 0.05f, c.guided, c.attenuation);
  EXPECT_EQ(dl[x], c.wantD) << c.name;
  if (c.wantK >= 0) {
    EXPECT_NEAR(conf[x], c.wantK, 1e-5f) << c.name;
  }
}

// In the unsure case attenuation 20 turns 4 into 4 * 0.35 * 0.75^5, about 0.33. That is below 1
// with a gap of 3.5, so the pixel is rejected; without attenuation the same gap is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsistencyPixelTest,
    ::testing::Values(
        CheckPixelCase{"consistent", 10.0f, 10.5f, 100, 0, false, 10.0f, 4.0f},
        CheckPixelCase{"points left of the image", 20.7f, 20.7f, 100, 0, false, -1.0f, 0.0f},
        CheckPixelCase{"black pixel never passes", 10.0f, 10.0f, 0, 0, false, -1.0f, 4.0f},
        CheckPixelCase{"small disparity is damped", 6.0f, 6.0f, 100, 0, false, 6.0f, 4.0f * std::exp(-1.0f)},
        CheckPixelCase{"attenuation 15 changes nothing", 10.0f, 10.0f, 100, 15, false, 10.0f, 4.0f},
        CheckPixelCase{"attenuation 17", 10.0f, 10.0f, 100, 17, false, 10.0f, 4.0f * 0.35f * 0.5625f},
        CheckPixelCase{"inconsistent, plain", 10.0f, 12.5f, 100, 0, false, -1.0f, 4.0f},
        // Guided: only a large gap with a low confidence invalidates.
        CheckPixelCase{"inconsistent, guided, confident", 10.0f, 13.5f, 100, 0, true, 10.0f, 4.0f},
        CheckPixelCase{"inconsistent, guided, unsure", 10.0f, 13.5f, 100, 20, true, -1.0f, 0.0f},
        CheckPixelCase{"invalid stays invalid", -1.0f, -1.0f, 100, 0, true, -1.0f, 0.0f}));

// ---- guided filter --------------------------------------------------------------------------------------

// The filter straight from its definition, window by window.
float referenceGuided(const std::vector<float>& P, const std::vector<uint8_t>& I, const std::vector<float>& K,
                      int w, int h, int x, int y, int r, float tau, float t, float previous)
{
  // N is the full window size even at the border. It divides the guide's sum and sets the quarter
  // limit, while the disparity mean divides by the number n of confident positions.
  const int N = (2 * r + 1) * (2 * r + 1);
  double sumI = 0, n = 0, sumP = 0;
  for (int yy = y - r; yy <= y + r; ++yy)
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
      sumI += I[yy * w + xx];
      if (K[yy * w + xx] > t) n += 1, sumP += P[yy * w + xx];
    }
  // For r = 2 the limit is 6.25, so seven confident positions are needed. Returning here also
  // keeps n = 0 away from the divisions below.
  if (n < 0.25 * N) return -1.0f;
  const double meanI = sumI / N, meanP = sumP / n;
  double var = 0, cov = 0;
  for (int yy = y - r; yy <= y + r; ++yy)
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || yy < 0 || xx >= w || yy >= h || !(K[yy * w + xx] > t)) continue;
      var += (I[yy * w + xx] - meanI) * (I[yy * w + xx] - meanI);
      cov += (I[yy * w + xx] - meanI) * (P[yy * w + xx] - meanP);
    }
  // The constant keeps the division defined when the guide has no variance, and pulls the slope
  // towards 0 where the guide varies little.
  const double a = cov / (var + 100.0);
  double q = 0;
  for (int yy = y - r; yy <= y + r; ++yy)
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || yy < 0 || xx >= w || yy >= h || !(K[yy * w + xx] > t)) continue;
      q += P[yy * w + xx] - a * I[yy * w + xx] + a * I[y * w + x];
    }
  q /= n;
  float out = q >= 1.0 ? static_cast<float>(q) : previous;
  // The tolerance also applies to a kept previous value: 42 against a disparity of at most 30 is
  // rejected with a tolerance of 5. Zero or a negative tolerance switches the test off.
  if (tau > 0 && std::fabs(out - P[y * w + x]) > tau) out = -1.0f;
  return out;
}

struct GuidedCase {
  int radius;
  float tolerance, threshold;
};

class GuidedFilterTest : public ::testing::TestWithParam<GuidedCase> {};

TEST_P(GuidedFilterTest, MatchesDirectWindowSums)
{
  const GuidedCase c = GetParam();
  // Only the reference gets the capped radius; the kernel receives the raw one and must cap it
  // itself.
  const int w = 41, h = 23, r = std::min(c.radius, 7);
  const size_t n = static_cast<size_t>(w) * h;
  auto P = randomFloats(n, -1.0f, 30.0f, 7);
  for (size_t i = 0; i < n; i += 4) P[i] = std::floor(P[i]);
  for (size_t i = 0; i < n; i += 9) P[i] = 0.0f;  // some windows answer q < 1
  const auto I = randomVector<uint8_t>(n, 0, 255, 8);
  const auto K = randomFloats(n, 0.0f, 1.0f, 9);
  auto dP = toDevice(P), dK = toDevice(K);
  auto dI = toDevice(I);
  // Where the filter has no answer the destination keeps what it held.
  std::vector<float> previous(n, 42.0f);
  auto dst = toDevice(previous);
  Quor::gpu::DeviceBuffer<uint8_t> scratch(guidedFilterScratchBytes(w, h));
  ASSERT_EQ(guided_filter(dst.data(), dP.data(), dI.data(), dK.data(), w, h, c.radius, c.tolerance,
                          c.threshold, scratch.data(), Stream()),
            Quor::gpu::cudaSuccess);
  const auto got = toHost(dst);
  int holes = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float want = referenceGuided(P, I, K, w, h, x, y, r, c.tolerance, c.threshold, 42.0f);
      ASSERT_NEAR(got[y * w + x], want, 1e-3f) << x << "," << y;
      holes += want == -1.0f;
    }
  EXPECT_LT(holes, static_cast<int>(n));
}

// Threshold 0.8 leaves about a fifth of the positions confident where a quarter is needed, so that
// case yields many holes beside some answers.
INSTANTIATE_TEST_SUITE_P(Settings, GuidedFilterTest,
                         ::testing::Values(GuidedCase{2, -1.0f, 0.3f}, GuidedCase{7, 5.0f, 0.05f},
                                           GuidedCase{9, 2.0f, 0.5f},  // radius above 7 acts as 7
                                           GuidedCase{3, -1.0f, 0.8f}, GuidedCase{1, 0.5f, 0.1f}));

TEST(GuidedFilter, FewConfidentPositionsGiveHoles)
{
  // Only a fifth of every window is above the threshold: below a quarter, so every pixel becomes -1.
  const int w = 20, h = 20;
  std::vector<float> P(w * h, 5.0f), K(w * h, 0.0f);
  for (int i = 0; i < w * h; i += 5) K[i] = 1.0f;
  std::vector<uint8_t> I(w * h, 50);
  // The destination starts with 5, so a -1 found afterwards must have been written by the filter.
  auto dP = toDevice(P), dK = toDevice(K), dst = toDevice(P);
  auto dI = toDevice(I);
  Quor::gpu::DeviceBuffer<uint8_t> scratch(guidedFilterScratchBytes(w, h));
  guided_filter(dst.data(), dP.data(), dI.data(), dK.data(), w, h, 2, -1.0f, 0.5f, scratch.data(), Stream());
  const auto got = toHost(dst);
  for (int y = 3; y < h - 3; ++y)
    for (int x = 3; x < w - 3; ++x) ASSERT_EQ(got[y * w + x], -1.0f);
}

TEST(GuidedFilter, NoAnswerKeepsTheDestination)
{
  // Confident disparities of 0.5 give q = 0.5 < 1: the destination keeps its content (no tolerance test).
  const int w = 12, h = 12;
  // Constant disparities make the covariance 0, so q is 0.5 whatever the guide holds. A corner
  // window still has 16 of 49 positions, above the quarter, so no pixel turns into a hole.
  std::vector<float> P(w * h, 0.5f), K(w * h, 1.0f), previous(w * h, 42.0f);
  std::vector<uint8_t> I = randomVector<uint8_t>(w * h, 0, 255, 2);
  auto dP = toDevice(P), dK = toDevice(K), dst = toDevice(previous);
  auto dI = toDevice(I);
  Quor::gpu::DeviceBuffer<uint8_t> scratch(guidedFilterScratchBytes(w, h));
  guided_filter(dst.data(), dP.data(), dI.data(), dK.data(), w, h, 3, -1.0f, 0.05f, scratch.data(), Stream());
  for (float v : toHost(dst)) ASSERT_EQ(v, 42.0f);
}

// ---- distance ---------------------------------------------------------------------------------------------

TEST(Distance, FromDisparity)
{
  const double fb = 64.0;
  // From 1 upwards the distance is fb / disparity. Disparities from 0 to below 1 act as 1, which
  // avoids the division by zero and caps the distance at fb; a negative one stays -1.
  const std::vector<std::pair<float, float>> cases = {{0.5f, 64.0f}, {-1.0f, -1.0f}, {0.0f, 64.0f},
                                                      {1.0f, 64.0f}, {2.0f, 32.0f},  {128.0f, 0.5f}};
  std::vector<float> d;
  for (auto [disparity, want] : cases) d.push_back(disparity);
  auto src = toDevice(d);
  Quor::gpu::DeviceBuffer<float> dst(d.size());
  depth_from_disparity(dst.data(), src.data(), fb, static_cast<int>(d.size()), 1, Stream());
  const auto got = toHost(dst);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FLOAT_EQ(got[i], cases[i].second) << "disparity " << d[i];
}

}  // namespace
