// The CPU backend's hand-vectorised launchers against the portable launchers that the CUDA build runs
// (the generic:: launchers of the ...KernelsImpl.h headers: the same launch shapes and per-thread bodies,
// here run on the CPU backend), byte for byte: census and matching cost, the aggregation in the atomic
// pair form the CUDA streams add with, winner-takes-all, the medians, the left-right check and the guided
// filter, and the matching launcher that chains them. The image sizes reach the borders, take widths that
// fill no vector, leave pieces after the last group of 16 and cut the aggregation into several tiles, for
// 64 and 128 disparities, on one thread and on several.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AggregationKernelsImpl.h"
#include "CensusKernelsImpl.h"
#include "DepthKernels.h"
#include "DepthTestUtil.h"
#include "FilterKernelsImpl.h"
#include "WinnerTakesAllKernelsImpl.h"

namespace vec = sgm::details::cpu;
namespace portable = sgm::details::cpu::generic;
using depthtest::randomFloats;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;
using Quor::gpu::DeviceBuffer;
using sgm::details::Stream;

namespace {

constexpr auto kOk = Quor::gpu::cudaSuccess;

// Passes when both arrays hold the same bytes; else names the first element that differs by its pixel and,
// with several values a pixel, its plane (disparity).
template <class T>
::testing::AssertionResult sameBytes(const std::vector<T>& got, const std::vector<T>& want, int width,
                                     int perPixel = 1)
{
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(T)) == 0) continue;
    const size_t pixel = i / perPixel;
    std::ostringstream out;
    out << std::setprecision(9) << "first difference at pixel (" << pixel % width << ", " << pixel / width
        << ")";
    if (perPixel > 1) out << " plane " << i % perPixel;
    out << ": vector path " << +got[i] << ", portable " << +want[i];
    return ::testing::AssertionFailure() << out.str();
  }
  return ::testing::AssertionSuccess();
}

// Sets the OpenMP thread count (the workers a launch takes) for one test and restores it afterwards.
class ThreadCountTest {
protected:
  ~ThreadCountTest() { omp_set_num_threads(saved_); }
  void useThreads(int n) { omp_set_num_threads(n); }

private:
  int saved_ = omp_get_max_threads();
};

// Census strings spread over all 62 bits.
std::vector<uint64_t> randomStrings(size_t n, uint32_t seed)
{
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (auto& s : v) s = rng() >> 2;
  return v;
}

// ---- census and matching cost ----------------------------------------------------------------------------

struct CostCase {
  int width, height, threads;
};

std::string describe(const CostCase& c)
{
  return std::to_string(c.width) + "x" + std::to_string(c.height) + ", " + std::to_string(c.threads) +
         " threads";
}

class CensusCostExactness : public ThreadCountTest, public ::testing::TestWithParam<CostCase> {
protected:
  void TearDown() override { vec::allow_popcount512(true); }
};

TEST_P(CensusCostExactness, CensusEqualsThePortableLauncher)
{
  const CostCase c = GetParam();
  useThreads(c.threads);
  const size_t n = static_cast<size_t>(c.width) * c.height;
  // The full range, and a narrow one around the generalized transform's thresholds of +-2.
  const std::vector<uint8_t> images[] = {randomVector<uint8_t>(n, 0, 255, 3 + c.width),
                                         randomVector<uint8_t>(n, 100, 104, 5 + c.width)};
  for (const auto& image : images)
    for (bool generalized : {false, true}) {
      SCOPED_TRACE(describe(c) + (generalized ? ", generalized" : ", plain"));
      auto src = toDevice(image);
      DeviceBuffer<uint64_t> want(n), got(n);
      want.Fill(0x5A);
      got.Fill(0xA5);  // the border pixels must be written as well
      ASSERT_EQ(portable::census(src.data(), want.data(), c.width, c.height, generalized, Stream()), kOk);
      ASSERT_EQ(vec::census(src.data(), got.data(), c.width, c.height, generalized, Stream()), kOk);
      EXPECT_TRUE(sameBytes(toHost(got), toHost(want), c.width));
    }
}

TEST_P(CensusCostExactness, MatchingCostEqualsThePortableLauncher)
{
  const CostCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height;
  const size_t n = static_cast<size_t>(w) * h;
  auto cl = toDevice(randomStrings(n, 1)), cr = toDevice(randomStrings(n, 2));
  // Some right strings equal their left neighbours at a few disparities: costs of 0 occur.
  {
    auto l = toHost(cl), r = toHost(cr);
    for (size_t i = 0; i + 3 < n; i += 5) r[i] = l[i + 3];
    cr.Upload(r.data(), n);
  }
  auto gl = toDevice(randomVector<uint8_t>(n, 0, 255, 3)), gr = toDevice(randomVector<uint8_t>(n, 0, 255, 4));
  for (int D : {64, 128})
    for (bool adCensus : {false, true})
      for (bool popcount512 : {false, true}) {
        if (popcount512 && (adCensus || !vec::popcount512_available())) continue;
        vec::allow_popcount512(popcount512);
        SCOPED_TRACE(describe(c) + ", D " + std::to_string(D) + (adCensus ? ", AD-census" : ", census") +
                     (popcount512 ? ", 512-bit count" : ""));
        const uint8_t* l = adCensus ? gl.data() : nullptr;
        const uint8_t* r = adCensus ? gr.data() : nullptr;
        DeviceBuffer<uint8_t> want(n * D), got(n * D), pieces(n * D);
        if (D == 64)
          ASSERT_EQ(portable::matching_cost<64>(cl.data(), cr.data(), l, r, want.data(), w, h, Stream()),
                    kOk);
        else
          ASSERT_EQ(portable::matching_cost<128>(cl.data(), cr.data(), l, r, want.data(), w, h, Stream()),
                    kOk);
        ASSERT_EQ(vec::matching_cost(cl.data(), cr.data(), l, r, got.data(), w, h, D, Stream()), kOk);
        EXPECT_TRUE(sameBytes(toHost(got), toHost(want), w, D));
        // The row pieces the matching launcher computes inside the aggregation's tiles, cut anywhere.
        for (int y = 0; y < h; ++y)
          for (int x0 = 0, step = 1 + y % 7; x0 < w; x0 += step, step = step * 3 % 71 + 1)
            vec::matching_cost_row(cl.data(), cr.data(), l, r, pieces.data(), w, D, y, x0,
                                   std::min(w, x0 + step));
        EXPECT_TRUE(sameBytes(toHost(pieces), toHost(want), w, D)) << "row pieces";
      }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CensusCostExactness,
                         ::testing::Values(CostCase{1, 1, 1}, CostCase{8, 6, 1}, CostCase{9, 7, 3},
                                           CostCase{37, 19, 1}, CostCase{77, 9, 4}, CostCase{131, 5, 1},
                                           CostCase{203, 13, 4}, CostCase{530, 4, 3}));

// ---- semi-global aggregation -----------------------------------------------------------------------------

// The portable aggregation as the CUDA backend runs it: the eight paths at once (one launch a path, as on
// the engine's eight streams), each adding its path costs to S with 32-bit atomics on disparity pairs.
void portableAggregate(const uint8_t* cost, uint16_t* aggregated, int width, int height, int D, int threads)
{
  std::vector<std::thread> streams;
  for (int path = 0; path < 8; ++path)
    streams.emplace_back([=] {
      omp_set_num_threads(threads);
      const auto status =
          D == 64 ? portable::aggregate_path<64, true>(cost, aggregated, width, height, path, Stream())
                  : portable::aggregate_path<128, true>(cost, aggregated, width, height, path, Stream());
      EXPECT_EQ(status, kOk) << "path " << path;
    });
  for (auto& s : streams) s.join();
}

// An image size, a disparity count and a thread count.
struct StageCase {
  int width, height, disparities, threads;
};

class AggregationExactness : public ThreadCountTest, public ::testing::TestWithParam<StageCase> {};

// Every width of the path vectors (8 bits for costs up to 64 and up to 155, 16 bits for 255), storing S and
// adding to it, against the portable paths added to the same start.
TEST_P(AggregationExactness, AllPathsEqualThePortableAtomicPaths)
{
  const StageCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h * D;
  const auto start = randomVector<uint16_t>(n, 0, 300, 22);
  auto workspace = vec::createAggregationWorkspace(w, h, D);
  for (int bound : {64, 155, 255}) {
    auto cost = randomVector<uint8_t>(n, 0, bound, 21 + bound);
    // Runs of the largest cost and of zeros drive the path costs to both ends.
    for (size_t i = 0; i < n / 5; ++i) cost[i] = static_cast<uint8_t>(bound);
    for (size_t i = n / 2; i < n / 2 + n / 8; ++i) cost[i] = 0;
    auto dc = toDevice(cost);
    for (bool overwrite : {true, false}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", D " + std::to_string(D) + ", " +
                   std::to_string(c.threads) + " threads, costs up to " + std::to_string(bound) +
                   (overwrite ? ", stored" : ", added"));
      std::vector<uint16_t> zero(n, 0);
      auto want = toDevice(overwrite ? zero : start);
      portableAggregate(dc.data(), want.data(), w, h, D, c.threads);
      auto got = toDevice(start);  // stored: the old content must not leak in
      ASSERT_EQ(vec::aggregate(dc.data(), got.data(), w, h, D, overwrite, workspace.get(), nullptr, bound),
                kOk);
      EXPECT_TRUE(sameBytes(toHost(got), toHost(want), w, D));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AggregationExactness,
                         ::testing::Values(StageCase{1, 1, 64, 1}, StageCase{2, 3, 128, 1},
                                           StageCase{17, 3, 64, 4},
                                           // Taller than wide: diagonals that start on the side
                                           // borders and lines of every length in one group.
                                           StageCase{16, 40, 64, 4}, StageCase{9, 45, 128, 3},
                                           StageCase{97, 13, 64, 1}, StageCase{97, 13, 64, 6},
                                           StageCase{203, 21, 64, 5}, StageCase{150, 37, 128, 1},
                                           StageCase{150, 37, 128, 4}, StageCase{71, 29, 128, 3}));

// ---- winner-takes-all ------------------------------------------------------------------------------------

// Aggregated costs of every kind a pixel decides on: a clear valley, a valley whose neighbours tie (the
// sub-pixel fit's b = 0), a plateau of equal costs (ties to the smaller disparity), a valley at the first
// or the last disparity, and noise with a close runner-up (the uniqueness test).
std::vector<uint16_t> winnerCosts(int w, int h, int D, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, 40), truth(0, D - 1), kind(0, 5);
  std::vector<uint16_t> s(static_cast<size_t>(w) * h * D);
  for (size_t p = 0; p < static_cast<size_t>(w) * h; ++p) {
    uint16_t* v = s.data() + p * D;
    const int t = truth(rng), k = kind(rng);
    for (int d = 0; d < D; ++d) {
      const int distance = std::abs(d - t);
      int value = 0;
      switch (k) {
        case 0:
          value = 200 + 30 * distance + noise(rng);
          break;
        case 1:
          value = distance == 0 ? 300 : 340 + 10 * distance;
          break;
        case 2:
          value = distance <= 3 ? 500 : 700 + noise(rng);
          break;
        case 3:
          value = 100 + 20 * (t < D / 2 ? d : D - 1 - d);
          break;
        default:
          value = 1000 + noise(rng);
          break;
      }
      v[d] = static_cast<uint16_t>(value);
    }
  }
  return s;
}

// Priors of every kind: none usable (0, -1, D and above), usable ones inside the range and near its ends
// (bands cut by 0 and by D - 1), integers and fractions.
std::vector<float> winnerPriors(size_t n, int D, uint32_t seed)
{
  auto prior = randomFloats(n, -2.0f, D + 4.0f, seed);
  const float special[] = {0.0f,     -1.0f, static_cast<float>(D), 1.0f, 15.5f, 16.0f, D - 17.0f,
                           D - 1.5f, 20.0f};
  for (size_t i = 0; i < n; i += 3) prior[i] = special[(i / 3) % 9];
  return prior;
}

class WinnerExactness : public ThreadCountTest, public ::testing::TestWithParam<StageCase> {};

// The row launcher and the pieces of 16 pixels the matching launcher selects inside its last sweep, with and
// without priors, on planted costs and on costs that came out of the aggregation.
TEST_P(WinnerExactness, LeftAndRightEqualThePortableLauncher)
{
  const StageCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h;
  DeviceBuffer<uint16_t> aggregated(n * D);
  aggregated.Upload(winnerCosts(w, h, D, 31 + w).data(), n * D);
  DeviceBuffer<uint16_t> walked(n * D);
  {
    auto cost = toDevice(randomVector<uint8_t>(n * D, 0, 64, 33));
    walked.Fill(0);
    portableAggregate(cost.data(), walked.data(), w, h, D, c.threads);
  }
  auto priorL = toDevice(winnerPriors(n, D, 41)), priorR = toDevice(winnerPriors(n, D, 42));
  for (const DeviceBuffer<uint16_t>* s : {&aggregated, &walked})
    for (bool priors : {false, true}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", D " + std::to_string(D) + ", " +
                   std::to_string(c.threads) + " threads" + (s == &walked ? ", aggregated" : ", planted") +
                   (priors ? ", priors" : ""));
      const float* pl = priors ? priorL.data() : nullptr;
      const float* pr = priors ? priorR.data() : nullptr;
      DeviceBuffer<float> wantL(n), wantR(n), wantB(n), wantS(n);
      if (D == 64)
        ASSERT_EQ(portable::winner_takes_all<64>(wantL.data(), wantR.data(), wantB.data(), wantS.data(),
                                                 s->data(), w, h, pl, pr, Stream()),
                  kOk);
      else
        ASSERT_EQ(portable::winner_takes_all<128>(wantL.data(), wantR.data(), wantB.data(), wantS.data(),
                                                  s->data(), w, h, pl, pr, Stream()),
                  kOk);
      DeviceBuffer<float> gotL(n), gotR(n), gotB(n), gotS(n);
      ASSERT_EQ(vec::winner_takes_all(gotL.data(), gotR.data(), gotB.data(), gotS.data(), s->data(), w, h, D,
                                      pl, pr, Stream()),
                kOk);
      EXPECT_TRUE(sameBytes(toHost(gotL), toHost(wantL), w)) << "left disparities";
      EXPECT_TRUE(sameBytes(toHost(gotR), toHost(wantR), w)) << "right disparities";
      EXPECT_TRUE(sameBytes(toHost(gotB), toHost(wantB), w)) << "best costs";
      EXPECT_TRUE(sameBytes(toHost(gotS), toHost(wantS), w)) << "second costs";
      DeviceBuffer<float> pieceL(n), pieceR(n), pieceB(n), pieceS(n);
      for (int y = 0; y < h; ++y)
        for (int x0 = 0; x0 < w; x0 += 16)
          vec::winner_takes_all_piece(pieceL.data(), pieceR.data(), pieceB.data(), pieceS.data(), s->data(),
                                      w, h, D, y, x0, std::min(16, w - x0), pl, pr);
      EXPECT_TRUE(sameBytes(toHost(pieceL), toHost(wantL), w)) << "left disparities, pieces";
      EXPECT_TRUE(sameBytes(toHost(pieceR), toHost(wantR), w)) << "right disparities, pieces";
      EXPECT_TRUE(sameBytes(toHost(pieceB), toHost(wantB), w)) << "best costs, pieces";
      EXPECT_TRUE(sameBytes(toHost(pieceS), toHost(wantS), w)) << "second costs, pieces";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WinnerExactness,
                         ::testing::Values(StageCase{1, 1, 64, 1}, StageCase{15, 2, 64, 1},
                                           StageCase{16, 3, 128, 1}, StageCase{17, 4, 64, 3},
                                           StageCase{90, 3, 64, 1}, StageCase{133, 5, 128, 4},
                                           StageCase{203, 6, 64, 4}, StageCase{300, 2, 128, 1}));

// ---- medians, left-right check, guided filter
// --------------------------------------------------------------

struct FilterCase {
  int width, height, threads;
};

class FilterExactness : public ThreadCountTest, public ::testing::TestWithParam<FilterCase> {};

// Disparity maps with -1 holes, repeated values and fractions.
std::vector<float> disparityMap(size_t n, int D, uint32_t seed)
{
  auto m = randomFloats(n, 0.0f, static_cast<float>(D), seed);
  const auto kind = randomVector<int>(n, 0, 5, seed + 1);
  for (size_t i = 0; i < n; ++i) {
    if (kind[i] == 0) m[i] = -1.0f;
    if (kind[i] == 1) m[i] = static_cast<float>(static_cast<int>(m[i]) % 4);
  }
  return m;
}

TEST_P(FilterExactness, MediansEqualThePortableLauncher)
{
  const FilterCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height;
  const size_t n = static_cast<size_t>(w) * h;
  auto src = toDevice(disparityMap(n, 64, 7 + w));
  for (int size : {0, 2, 3, 5, 9}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", size " + std::to_string(size));
    DeviceBuffer<float> want(n), got(n), rows(n);
    ASSERT_EQ(portable::median_filter(src.data(), want.data(), w, h, size, Stream()), kOk);
    ASSERT_EQ(vec::median_filter(src.data(), got.data(), w, h, size, Stream()), kOk);
    EXPECT_TRUE(sameBytes(toHost(got), toHost(want), w));
    for (int y = 0; y < h; ++y) vec::median_filter_row(src.data(), rows.data(), w, h, size, y);
    EXPECT_TRUE(sameBytes(toHost(rows), toHost(want), w)) << "rows";
  }
}

// The check's inputs as winner-takes-all leaves them (consistent and inconsistent pairs, best and second
// costs), with pixels moved to the cases the check decides on: no disparity, a disparity below 7, one that
// points left of the image, right disparities outside the range, black gray pixels.
struct CheckInputs {
  std::vector<uint16_t> aggregated;
  std::vector<float> left, right, best, second;
  std::vector<uint8_t> gray;
  std::vector<uint16_t> gray16;
};

CheckInputs checkInputs(int w, int h, int D)
{
  const size_t n = static_cast<size_t>(w) * h;
  CheckInputs in;
  in.aggregated = winnerCosts(w, h, D, 51);
  auto s = toDevice(in.aggregated);
  DeviceBuffer<float> l(n), r(n), b(n), s2(n);
  if (D == 64)
    portable::winner_takes_all<64>(l.data(), r.data(), b.data(), s2.data(), s.data(), w, h, nullptr, nullptr,
                                   Stream());
  else
    portable::winner_takes_all<128>(l.data(), r.data(), b.data(), s2.data(), s.data(), w, h, nullptr, nullptr,
                                    Stream());
  in.left = toHost(l);
  in.right = toHost(r);
  in.best = toHost(b);
  in.second = toHost(s2);
  std::mt19937 rng(53);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_real_distribution<float> small(0.0f, 8.0f), any(-3.0f, D + 3.0f);
  for (size_t i = 0; i < n; ++i) {
    const int x = static_cast<int>(i % w);
    switch (kind(rng)) {
      case 0:
        in.left[i] = -1.0f;
        break;
      case 1:
        in.left[i] = small(rng);
        break;
      case 2:
        in.left[i] = static_cast<float>(x) + small(rng) - 1.0f;  // at and beyond the left border
        break;
      case 3:
        in.right[i] = any(rng);
        break;
      case 4:
        // The right map agrees with the left one within a pixel: the pixel passes unless its confidence
        // is low.
        if (in.left[i] >= 0.0f && x - static_cast<int>(in.left[i] + 0.5f) >= 0)
          in.right[i - static_cast<int>(in.left[i] + 0.5f)] = in.left[i] + small(rng) / 8.0f - 0.5f;
        break;
      default:
        break;
    }
  }
  in.gray = randomVector<uint8_t>(n, 0, 255, 55);
  in.gray16 = randomVector<uint16_t>(n, 0, 1023, 56);
  for (size_t i = 0; i < n; i += 9) in.gray[i] = 0, in.gray16[i] = 0;
  return in;
}

TEST_P(FilterExactness, ConsistencyCheckEqualsThePortableLauncher)
{
  const FilterCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height;
  const size_t n = static_cast<size_t>(w) * h;
  for (int D : {64, 128}) {
    const CheckInputs in = checkInputs(w, h, D);
    auto s = toDevice(in.aggregated);
    auto r = toDevice(in.right), b = toDevice(in.best), b2 = toDevice(in.second);
    auto gray = toDevice(in.gray);
    auto gray16 = toDevice(in.gray16);
    for (bool wide : {false, true})
      for (bool guided : {false, true})
        for (int attenuation : {0, 16, 19})
          for (float threshold : {0.0f, 0.3f}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", D " + std::to_string(D) +
                         (wide ? ", 16-bit gray" : ", 8-bit gray") + (guided ? ", guided" : "") +
                         ", attenuation " + std::to_string(attenuation) + ", threshold " +
                         std::to_string(threshold));
            auto wantL = toDevice(in.left), gotL = toDevice(in.left), rowsL = toDevice(in.left);
            DeviceBuffer<float> wantC(n), gotC(n), rowsC(n);
            if (wide) {
              ASSERT_EQ(portable::check_consistency(wantL.data(), r.data(), s.data(), b.data(), b2.data(),
                                                    wantC.data(), gray16.data(), w, h, D, threshold, guided,
                                                    attenuation, Stream()),
                        kOk);
              ASSERT_EQ(
                  vec::check_consistency(gotL.data(), r.data(), s.data(), b.data(), b2.data(), gotC.data(),
                                         gray16.data(), w, h, D, threshold, guided, attenuation, Stream()),
                  kOk);
            } else {
              ASSERT_EQ(portable::check_consistency(wantL.data(), r.data(), s.data(), b.data(), b2.data(),
                                                    wantC.data(), gray.data(), w, h, D, threshold, guided,
                                                    attenuation, Stream()),
                        kOk);
              ASSERT_EQ(
                  vec::check_consistency(gotL.data(), r.data(), s.data(), b.data(), b2.data(), gotC.data(),
                                         gray.data(), w, h, D, threshold, guided, attenuation, Stream()),
                  kOk);
              // The rows the matching launcher checks behind its winners (8-bit gray only).
              for (int y = 0; y < h; ++y)
                vec::check_consistency_row(rowsL.data(), r.data(), s.data(), b.data(), b2.data(),
                                           rowsC.data(), gray.data(), w, h, D, threshold, guided, attenuation,
                                           y);
              EXPECT_TRUE(sameBytes(toHost(rowsL), toHost(wantL), w)) << "disparities, rows";
              EXPECT_TRUE(sameBytes(toHost(rowsC), toHost(wantC), w)) << "confidence, rows";
            }
            EXPECT_TRUE(sameBytes(toHost(gotL), toHost(wantL), w)) << "disparities";
            EXPECT_TRUE(sameBytes(toHost(gotC), toHost(wantC), w)) << "confidence";
          }
  }
}

TEST_P(FilterExactness, GuidedFilterEqualsThePortableLauncher)
{
  const FilterCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height;
  const size_t n = static_cast<size_t>(w) * h;
  // Disparities as winner-takes-all gives them: whole numbers plus offsets of at most a half, or -1.
  auto source = disparityMap(n, 128, 61);
  const auto offsets = randomFloats(n, -0.5f, 0.5f, 62);
  for (size_t i = 0; i < n; ++i)
    if (source[i] >= 1.0f) source[i] = static_cast<float>(static_cast<int>(source[i])) + offsets[i];
  auto src = toDevice(source);
  auto guide = toDevice(randomVector<uint8_t>(n, 0, 255, 63));
  auto confidence = toDevice(randomFloats(n, -0.5f, 2.0f, 64));
  const auto before = randomFloats(n, -1.0f, 50.0f, 65);  // kept where the filter has no answer
  DeviceBuffer<uint8_t> scratch(sgm::details::guidedFilterScratchBytes(w, h));
  for (int radius : {0, 1, 3, 7, 9})
    for (float tolerance : {0.0f, 2.5f}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", radius " + std::to_string(radius) +
                   ", tolerance " + std::to_string(tolerance));
      auto want = toDevice(before), got = toDevice(before);
      ASSERT_EQ(portable::guided_filter(want.data(), src.data(), guide.data(), confidence.data(), w, h,
                                        radius, tolerance, 0.3f, scratch.data(), Stream()),
                kOk);
      ASSERT_EQ(vec::guided_filter(got.data(), src.data(), guide.data(), confidence.data(), w, h, radius,
                                   tolerance, 0.3f, scratch.data(), Stream()),
                kOk);
      EXPECT_TRUE(sameBytes(toHost(got), toHost(want), w));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilterExactness,
                         ::testing::Values(FilterCase{1, 1, 1}, FilterCase{2, 5, 1}, FilterCase{7, 3, 1},
                                           FilterCase{37, 11, 4}, FilterCase{64, 9, 1},
                                           FilterCase{131, 17, 3}, FilterCase{203, 6, 4},
                                           // Several bands of rows, each with whole windows above and
                                           // below it, and two strips of columns.
                                           FilterCase{70, 53, 3}));

// The gray conversion: every colour triple (an image of 4096 x 4096 pixels), and widths that leave pixels
// after the last vector.
TEST(GrayExactness, EqualsThePortableLauncherForEveryColour)
{
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{4096, 4096}, Size{4099, 5}, Size{3, 2}, Size{1, 1}}) {
    const int w = size.width, h = size.height;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint8_t> colour(4 * n);
    std::mt19937 random(7);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t v = n == (size_t{1} << 24) ? static_cast<uint32_t>(i) : static_cast<uint32_t>(random());
      colour[4 * i + 0] = static_cast<uint8_t>(v);
      colour[4 * i + 1] = static_cast<uint8_t>(v >> 8);
      colour[4 * i + 2] = static_cast<uint8_t>(v >> 16);
      colour[4 * i + 3] = static_cast<uint8_t>(random());  // never weighed
    }
    auto source = toDevice(colour);
    DeviceBuffer<uint8_t> want(n), got(n);
    ASSERT_EQ(portable::bgr_to_gray(source.data(), want.data(), w, h, Stream()), kOk);
    ASSERT_EQ(vec::bgr_to_gray(source.data(), got.data(), w, h, Stream()), kOk);
    EXPECT_TRUE(sameBytes(toHost(got), toHost(want), w)) << w << " x " << h;
  }
}

// ---- the matching launcher -------------------------------------------------------------------------------

struct MatchCase {
  int width, height, disparities, threads;
  bool adCensus;
  int median;
  bool guided;
};

class MatchExactness : public ThreadCountTest, public ::testing::TestWithParam<MatchCase> {};

// The CPU's matching launcher (costs inside the first sweep, winners, medians and the check inside the last
// one on a single band, after it with several) against the portable launchers in the order the CUDA
// backend runs them, on a textured pair whose matches mostly pass the check.
TEST_P(MatchExactness, EqualsThePortableLaunchersInTurn)
{
  const MatchCase c = GetParam();
  useThreads(c.threads);
  const int w = c.width, h = c.height, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h, nd = n * D;
  const auto leftImage = depthtest::texture(w + 12, h, 71);
  std::vector<uint8_t> left(n), right(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      left[static_cast<size_t>(y) * w + x] = leftImage[static_cast<size_t>(y) * (w + 12) + x + 12];
      right[static_cast<size_t>(y) * w + x] =
          leftImage[static_cast<size_t>(y) * (w + 12) + x + 12 - 5 - y % 7];
    }
  auto dl = toDevice(left), dr = toDevice(right);
  DeviceBuffer<uint64_t> cl(n), cr(n);
  ASSERT_EQ(portable::census(dl.data(), cl.data(), w, h, true, Stream()), kOk);
  ASSERT_EQ(portable::census(dr.data(), cr.data(), w, h, true, Stream()), kOk);
  const uint8_t* gl = c.adCensus ? dl.data() : nullptr;
  const uint8_t* gr = c.adCensus ? dr.data() : nullptr;
  const float threshold = 0.1f;
  const int attenuation = c.guided ? 17 : 0;

  DeviceBuffer<uint8_t> cost(nd);
  DeviceBuffer<uint16_t> s(nd);
  DeviceBuffer<float> dispL(n), dispR(n), best(n), second(n), medL(n), medR(n), conf(n);
  if (D == 64)
    ASSERT_EQ(portable::matching_cost<64>(cl.data(), cr.data(), gl, gr, cost.data(), w, h, Stream()), kOk);
  else
    ASSERT_EQ(portable::matching_cost<128>(cl.data(), cr.data(), gl, gr, cost.data(), w, h, Stream()), kOk);
  s.Fill(0);
  portableAggregate(cost.data(), s.data(), w, h, D, c.threads);
  if (D == 64)
    ASSERT_EQ(portable::winner_takes_all<64>(dispL.data(), dispR.data(), best.data(), second.data(), s.data(),
                                             w, h, nullptr, nullptr, Stream()),
              kOk);
  else
    ASSERT_EQ(portable::winner_takes_all<128>(dispL.data(), dispR.data(), best.data(), second.data(),
                                              s.data(), w, h, nullptr, nullptr, Stream()),
              kOk);
  ASSERT_EQ(portable::median_filter(dispL.data(), medL.data(), w, h, c.median, Stream()), kOk);
  ASSERT_EQ(portable::median_filter(dispR.data(), medR.data(), w, h, c.median, Stream()), kOk);
  ASSERT_EQ(
      portable::check_consistency(medL.data(), medR.data(), s.data(), best.data(), second.data(), conf.data(),
                                  dl.data(), w, h, D, threshold, c.guided, attenuation, Stream()),
      kOk);

  // Once keeping S, once leaving it to the launcher (the engine's way): the maps must not change.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "S kept" : "S not kept");
    DeviceBuffer<uint8_t> vCost(nd);
    DeviceBuffer<uint16_t> vS(nd);
    DeviceBuffer<float> vDispL(n), vDispR(n), vBest(n), vSecond(n), vMedL(n), vMedR(n), vConf(n);
    sgm::details::MatchFilters filters;
    filters.filteredLeft = vMedL.data();
    filters.filteredRight = vMedR.data();
    filters.medianSize = c.median;
    filters.check = true;
    filters.confidence = vConf.data();
    filters.gray = dl.data();
    filters.threshold = threshold;
    filters.guided = c.guided;
    filters.attenuation = attenuation;
    filters.keepAggregated = keep;
    auto workspace = vec::createAggregationWorkspace(w, h, D);
    ASSERT_EQ(vec::semi_global_match(cl.data(), cr.data(), gl, gr, vCost.data(), vS.data(), vDispL.data(),
                                     vDispR.data(), vBest.data(), vSecond.data(), w, h, D, nullptr, nullptr,
                                     workspace.get(), nullptr, &filters),
              kOk);
    EXPECT_TRUE(sameBytes(toHost(vCost), toHost(cost), w, D)) << "costs";
    if (keep) {
      EXPECT_TRUE(sameBytes(toHost(vS), toHost(s), w, D)) << "aggregated costs";
    }
    EXPECT_TRUE(sameBytes(toHost(vDispL), toHost(dispL), w)) << "left disparities";
    EXPECT_TRUE(sameBytes(toHost(vDispR), toHost(dispR), w)) << "right disparities";
    EXPECT_TRUE(sameBytes(toHost(vBest), toHost(best), w)) << "best costs";
    EXPECT_TRUE(sameBytes(toHost(vSecond), toHost(second), w)) << "second costs";
    EXPECT_TRUE(sameBytes(toHost(vMedL), toHost(medL), w)) << "checked left disparities";
    EXPECT_TRUE(sameBytes(toHost(vMedR), toHost(medR), w)) << "filtered right disparities";
    EXPECT_TRUE(sameBytes(toHost(vConf), toHost(conf), w)) << "confidence";
  }
  // The fixture reaches both outcomes of the check.
  const auto checked = toHost(medL);
  const auto kept = std::count_if(checked.begin(), checked.end(), [](float d) { return d >= 0.0f; });
  EXPECT_GT(kept, static_cast<long>(n / 10));
  EXPECT_LT(kept, static_cast<long>(n));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MatchExactness,
    ::testing::Values(MatchCase{97, 13, 64, 1, false, 3, false}, MatchCase{97, 13, 64, 4, true, 3, true},
                      MatchCase{203, 21, 64, 5, false, 5, true}, MatchCase{150, 19, 128, 1, true, 5, false},
                      MatchCase{150, 19, 128, 3, false, 3, true},
                      // Sizes above 5 act as 5, on the single band's row form too.
                      MatchCase{64, 9, 64, 1, false, 7, false},
                      // Several workers checking inside bands of rows: a last band of
                      // one row and of two, and medians of size 1 (no row left to a later
                      // pass).
                      MatchCase{70, 17, 128, 3, false, 3, true}, MatchCase{70, 10, 64, 2, false, 3, false},
                      MatchCase{83, 21, 64, 4, false, 1, true},
                      // The rows between two bands are checked by the worker that finishes the
                      // second of them: one band alone, and many bands on many workers.
                      MatchCase{150, 8, 64, 4, false, 3, false}, MatchCase{90, 41, 64, 8, false, 3, true}));

}  // namespace
