// Census strings and matching costs against straightforward references on small random images.
#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

#include "CensusKernels.h"
#include "DepthKernels.h"
#include "DepthTestUtil.h"

using namespace sgm::details;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

// The census string as the sequence of its comparisons, first comparison first (bit 61 down to bit 0).
std::string referenceCensus(const std::vector<uint8_t>& img, int w, int h, int x, int y, bool generalized)
{
  // A 9x7 window reaches 4 columns and 3 rows out from its centre, so pixels closer than that to
  // the edge get 62 zeros. In a 9x7 image only pixel (4,3) is computed, and in an 8x6 image none
  // is.
  if (x < 4 || x >= w - 4 || y < 3 || y >= h - 3) return std::string(62, '0');
  // k runs through the window row by row, 9 to a row, so k = 31 is row 3, column 4: the centre.
  // The cast to int lets the differences below go negative.
  auto at = [&](int k) { return static_cast<int>(img[(y - 3 + k / 9) * w + (x - 4 + k % 9)]); };
  std::string bits;
  if (!generalized) {
    for (int k = 0; k < 63; ++k)
      if (k != 31) bits += at(31) > at(k) ? '1' : '0';
  } else {
    for (int k = 0; k < 31; ++k) {
      // Sample k is paired with its mirror image through the centre: 0 with 62, 30 with 32. 31
      // pairs of two bits give the same 62 bits as the plain form.
      const int d = at(k) - at(62 - k);
      // The pair of bits sorts d into three classes: d = 3 gives 11, d = 0 or 2 gives 01, and d =
      // -2 or less gives 00.
      bits += d > 2 ? '1' : '0';
      bits += d > -2 ? '1' : '0';
    }
  }
  return bits;
}

std::string asBits(uint64_t v)
{
  // This has to be checked on the full value, because std::bitset<62> silently drops higher bits.
  // to_string then writes bit 61 first, the order in which referenceCensus appends.
  EXPECT_EQ(v >> 62, 0u) << "bits 63 and 62 must stay clear";
  return std::bitset<62>(v).to_string();
}

struct CensusCase {
  int width, height;
  bool generalized;
  int lo, hi;  // pixel value range: a narrow one makes the generalized thresholds matter
};

class CensusTest : public ::testing::TestWithParam<CensusCase> {};

TEST_P(CensusTest, MatchesReferenceOnEveryPixel)
{
  const CensusCase c = GetParam();
  // The last argument depends on the width alone, so the plain and the generalized case of one
  // size and value range ask for the same image.
  const auto img = randomVector<uint8_t>(static_cast<size_t>(c.width) * c.height, c.lo, c.hi, 7 + c.width);
  auto src = toDevice(img);
  Quor::gpu::DeviceBuffer<uint64_t> out(img.size());
  out.Fill(0xAB);  // border pixels must be written too
  ASSERT_EQ(census(kCensusWindowWidth, kCensusWindowHeight, src.data(), out.data(), c.width, c.height,
                   c.generalized, Stream()),
            Quor::gpu::cudaSuccess);
  const auto got = toHost(out);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const std::string want = referenceCensus(img, c.width, c.height, x, y, c.generalized);
      ASSERT_EQ(asBits(got[y * c.width + x]), want) << "pixel " << x << "," << y;
      // The shared body that the CUDA backend runs gives the same string.
      ASSERT_EQ(asBits(census_kernel(img.data(), c.width, c.height, x, y, c.generalized)), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CensusTest,
                         ::testing::Values(CensusCase{37, 19, false, 0, 255},
                                           CensusCase{37, 19, true, 0, 255},
                                           CensusCase{300, 11, false, 100, 104},
                                           CensusCase{300, 11, true, 100, 104},
                                           // Vector groups over the full range (saturated sums at 255).
                                           CensusCase{77, 9, false, 0, 255}, CensusCase{77, 9, true, 0, 255},
                                           CensusCase{9, 7, false, 0, 255}, CensusCase{8, 6, true, 0, 255}));

TEST(Census, UniformImageGivesZeroStrings)
{
  // Zeros are right only for the plain form, where centre > sample is false for equal values. The
  // generalized form would set the second bit of each pair, since 0 > -2.
  std::vector<uint8_t> img(40 * 20, 90);
  auto src = toDevice(img);
  Quor::gpu::DeviceBuffer<uint64_t> out(img.size());
  census(kCensusWindowWidth, kCensusWindowHeight, src.data(), out.data(), 40, 20, false, Stream());
  for (uint64_t v : toHost(out)) ASSERT_EQ(v, 0u);
}

TEST(Census, OtherWindowsAreRefusedAndComputeNothing)
{
  std::vector<uint8_t> img(40 * 20, 90);
  auto src = toDevice(img);
  Quor::gpu::DeviceBuffer<uint64_t> out(img.size());
  // Each byte becomes 0x11, so an untouched 64-bit element reads 0x1111111111111111 and any write
  // of another value shows.
  out.Fill(0x11);
  testing::internal::CaptureStderr();
  census(7, 7, src.data(), out.data(), 40, 20, false, Stream());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported census window, only 9x7\n");
  for (uint64_t v : toHost(out)) ASSERT_EQ(v, 0x1111111111111111ull);
}

struct CostCase {
  int disparities;
  bool adCensus;
  bool popcount512;  // census costs through the 512-bit population count (where the processor has one)
};

class MatchingCostTest : public ::testing::TestWithParam<CostCase> {
protected:
  // The switch is set through a free function and outlives the test object. Putting it back here
  // also covers cases that were skipped or stopped at a failed assertion.
  void TearDown() override { sgm::details::cpu::allow_popcount512(true); }
};

TEST_P(MatchingCostTest, MatchesReference)
{
  const CostCase c = GetParam();
  if (c.popcount512 && !sgm::details::cpu::popcount512_available())
    GTEST_SKIP() << "no 512-bit population count on this processor";
  sgm::details::cpu::allow_popcount512(c.popcount512);
  const int w = 150, h = 5, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h;
  const auto cl = randomVector<uint64_t>(n, 0, 1 << 30, 1), cr = randomVector<uint64_t>(n, 0, 1 << 30, 2);
  // Spread the strings over all 62 bits.
  std::vector<uint64_t> censusL(n), censusR(n);
  for (size_t i = 0; i < n; ++i) {
    // The product wraps modulo 2^64, which spreads the small random number over the word. The
    // shift by 2 then clears bits 63 and 62, as in a real census string.
    censusL[i] = (cl[i] * 0x9E3779B97F4A7C15ull) >> 2;
    censusR[i] = (cr[i] * 0xC2B2AE3D27D4EB4Full) >> 2;
  }
  const auto gl = randomVector<uint8_t>(n, 0, 255, 3), gr = randomVector<uint8_t>(n, 0, 255, 4);
  auto dcl = toDevice(censusL), dcr = toDevice(censusR);
  auto dgl = toDevice(gl), dgr = toDevice(gr);
  Quor::gpu::DeviceBuffer<uint8_t> cost(n * D);
  // Null gray pointers ask for the pure census cost, and non-null ones for census plus gray
  // difference.
  ASSERT_EQ(matching_cost(dcl.data(), dcr.data(), c.adCensus ? dgl.data() : nullptr,
                          c.adCensus ? dgr.data() : nullptr, cost.data(), w, h, D, Stream()),
            Quor::gpu::cudaSuccess);
  const auto got = toHost(cost);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int d = 0; d < D; ++d) {
        const size_t p = static_cast<size_t>(y) * w + x;
        int want;
        // The partner x - d would lie left of the image. The fill value is not below any real
        // cost: a census distance is at most 62, under 64, and the combined cost is cut at 255.
        if (d > x) {
          want = c.adCensus ? 255 : 64;
        } else {
          want = static_cast<int>(std::bitset<64>(censusL[p] ^ censusR[p - d]).count());
          if (c.adCensus) want = std::min(255, want + std::abs(int(gl[p]) - int(gr[p - d])));
        }
        // The D costs of one pixel lie next to each other: with D = 64, pixel 2 at disparity 3 is
        // element 131.
        ASSERT_EQ(got[p * D + d], want) << "pixel " << x << "," << y << " d " << d;
      }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MatchingCostTest,
                         ::testing::Values(CostCase{64, false, false}, CostCase{64, false, true},
                                           CostCase{64, true, false}, CostCase{128, false, false},
                                           CostCase{128, false, true}, CostCase{128, true, false}));

TEST(MatchingCost, AdCensusSaturatesAt255)
{
  // All 62 bits differ and the gray values are 255 apart: 62 + 255 is cut to 255.
  const int w = 70, h = 1;
  // The left strings have bits 0 to 61 set and the right ones none, for a distance of 62. Entries
  // with d > x hold 255 as well, so one value is expected for the whole buffer.
  std::vector<uint64_t> l(w, (1ull << 62) - 1), r(w, 0);
  std::vector<uint8_t> gl(w, 255), gr(w, 0);
  auto dl = toDevice(l), dr = toDevice(r);
  auto dgl = toDevice(gl), dgr = toDevice(gr);
  Quor::gpu::DeviceBuffer<uint8_t> cost(w * 64);
  matching_cost(dl.data(), dr.data(), dgl.data(), dgr.data(), cost.data(), w, h, 64, Stream());
  for (uint8_t v : toHost(cost)) ASSERT_EQ(v, 255);
}

TEST(MatchingCost, OtherDisparitySizesComputeNothing)
{
  std::vector<uint64_t> l(100, 5), r(100, 3);
  auto dl = toDevice(l), dr = toDevice(r);
  // The buffer has room for all 96 disparities, so the unchanged fill value shows that the size
  // was refused and not that the output was too small.
  Quor::gpu::DeviceBuffer<uint8_t> cost(100 * 96);
  cost.Fill(7);
  matching_cost(dl.data(), dr.data(), nullptr, nullptr, cost.data(), 100, 1, 96, Stream());
  for (uint8_t v : toHost(cost)) ASSERT_EQ(v, 7);
}

}  // namespace
