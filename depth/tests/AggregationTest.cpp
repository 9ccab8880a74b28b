// Semi-global aggregation: every path against a straightforward reference, and the all-paths launcher the
// engine uses against the sum of the single paths, for several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "DepthKernels.h"
#include "DepthTestUtil.h"

using namespace sgm::details;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

// L_r of one path, summed into S, written directly from the recurrence.
void referencePath(const std::vector<uint8_t>& C, std::vector<int>& S, int w, int h, int D, int path)
{
  const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1}, dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  // Every pixel whose predecessor (x - dx, y - dy) lies outside the image starts a scanline.
  for (int y0 = 0; y0 < h; ++y0)
    for (int x0 = 0; x0 < w; ++x0) {
      const int px = x0 - dx[path], py = y0 - dy[path];
      if (px >= 0 && px < w && py >= 0 && py < h) continue;
      std::vector<int> prev(D, 0), cur(D);
      int prevMin = 0;
      for (int x = x0, y = y0; x >= 0 && x < w && y >= 0 && y < h; x += dx[path], y += dy[path]) {
        const size_t p = static_cast<size_t>(y) * w + x;
        for (int d = 0; d < D; ++d) {
          int best = std::min(prev[d], prevMin + 100);
          if (d > 0) best = std::min(best, prev[d - 1] + 20);
          if (d < D - 1) best = std::min(best, prev[d + 1] + 20);
          cur[d] = C[p * D + d] + best - prevMin;
        }
        prevMin = *std::min_element(cur.begin(), cur.end());
        for (int d = 0; d < D; ++d) S[p * D + d] += cur[d];
        prev = cur;
      }
    }
}

struct PathCase {
  int width, height, disparities, path;
};

class AggregationPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(AggregationPathTest, OnePathMatchesReference)
{
  const PathCase c = GetParam();
  const size_t n = static_cast<size_t>(c.width) * c.height * c.disparities;
  const auto cost = randomVector<uint8_t>(n, 0, 64, 11 + c.path);
  const auto start = randomVector<uint16_t>(n, 0, 50, 5);  // the path adds to what S holds
  std::vector<int> want(start.begin(), start.end());
  referencePath(cost, want, c.width, c.height, c.disparities, c.path);
  auto dc = toDevice(cost);
  auto ds = toDevice(start);
  ASSERT_EQ(aggregate_path(dc.data(), ds.data(), c.width, c.height, c.disparities, c.path, Stream()),
            Quor::gpu::cudaSuccess);
  const auto got = toHost(ds);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << "element " << i;
}

std::vector<PathCase> pathCases()
{
  std::vector<PathCase> cases;
  for (int path = 0; path < 8; ++path) {
    cases.push_back({13, 9, 64, path});  // wider than high
    cases.push_back({5, 11, 64, path});  // higher than wide
  }
  cases.push_back({7, 6, 128, 1});
  cases.push_back({7, 6, 128, 6});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, AggregationPathTest, ::testing::ValuesIn(pathCases()));

TEST(AggregationPath, RefusesUnknownPath)
{
  Quor::gpu::DeviceBuffer<uint8_t> c(64);
  Quor::gpu::DeviceBuffer<uint16_t> s(64);
  EXPECT_EQ(aggregate_path(c.data(), s.data(), 1, 1, 64, 8, Stream()), Quor::gpu::cudaErrorInvalidValue);
}

struct AllPathsCase {
  int width, height, disparities, threads;
  bool overwrite;
  int costBound = 255;  // costs are drawn from 0..costBound, and the launcher is told so
};

class AggregationAllPathsTest : public ::testing::TestWithParam<AllPathsCase> {
protected:
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = omp_get_max_threads();
};

// The fused sweeps, with their bands and their row pass, give the sum of the eight single paths exactly,
// with 16-bit path vectors and, for bounded costs, 8-bit ones (a bound of 155 lets path costs reach 255).
TEST_P(AggregationAllPathsTest, EqualsSumOfSinglePaths)
{
  const AllPathsCase c = GetParam();
  const size_t n = static_cast<size_t>(c.width) * c.height * c.disparities;
  auto cost = randomVector<uint8_t>(n, 0, c.costBound, 21);
  // Runs of the largest cost drive the path costs to their bound.
  for (size_t i = 0; i < n / 4; ++i) cost[i] = static_cast<uint8_t>(c.costBound);
  const auto start = randomVector<uint16_t>(n, 0, 100, 22);
  auto dc = toDevice(cost);
  std::vector<uint16_t> zero(n, 0);
  auto single = toDevice(c.overwrite ? zero : start);
  for (int path = 0; path < 8; ++path)
    aggregate_path(dc.data(), single.data(), c.width, c.height, c.disparities, path, Stream());
  omp_set_num_threads(c.threads);
  auto fused = toDevice(start);  // with overwrite the old content must not leak in
  auto workspace = createAggregationWorkspace(c.width, c.height, c.disparities);
  ASSERT_EQ(aggregate(dc.data(), fused.data(), c.width, c.height, c.disparities, c.overwrite, workspace.get(),
                      nullptr, c.costBound),
            Quor::gpu::cudaSuccess);
  EXPECT_EQ(toHost(fused), toHost(single));
  // A second frame through the same workspace gives the same result.
  auto again = toDevice(start);
  aggregate(dc.data(), again.data(), c.width, c.height, c.disparities, c.overwrite, workspace.get(), nullptr,
            c.costBound);
  EXPECT_EQ(toHost(again), toHost(single));
  // The same workspace switches between the two widths.
  auto wide = toDevice(start);
  aggregate(dc.data(), wide.data(), c.width, c.height, c.disparities, c.overwrite, workspace.get(), nullptr,
            255);
  EXPECT_EQ(toHost(wide), toHost(single));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AggregationAllPathsTest,
    ::testing::Values(AllPathsCase{40, 12, 64, 1, true}, AllPathsCase{40, 12, 64, 1, false},
                      AllPathsCase{96, 10, 64, 3, true}, AllPathsCase{96, 10, 64, 3, false},
                      AllPathsCase{130, 7, 128, 8, true}, AllPathsCase{33, 20, 128, 2, true},
                      AllPathsCase{17, 3, 64, 8, true}, AllPathsCase{40, 12, 64, 1, true, 64},
                      AllPathsCase{40, 12, 64, 1, false, 155}, AllPathsCase{96, 10, 64, 3, false, 64},
                      AllPathsCase{130, 7, 128, 8, true, 155}, AllPathsCase{33, 20, 128, 1, true, 155},
                      AllPathsCase{17, 3, 64, 8, true, 64}));

// Buffers a caller hands over at any address: several workers with 8-bit vectors store S and their byte
// planes with streaming stores only where the address allows them.
TEST(AggregationAllPaths, UnalignedBuffersOnSeveralWorkers)
{
  const int saved = omp_get_max_threads();
  const int w = 37, h = 11, D = 64, bound = 64;
  const size_t n = static_cast<size_t>(w) * h * D;
  auto cost = randomVector<uint8_t>(n + 1, 0, bound, 23);
  auto dc = toDevice(cost);
  Quor::gpu::DeviceBuffer<uint16_t> single(n), fused(n + 8);
  std::vector<uint16_t> zero(n + 8, 0);
  single.Upload(zero.data(), n);
  for (int path = 0; path < 8; ++path) aggregate_path(dc.data() + 1, single.data(), w, h, D, path, Stream());
  omp_set_num_threads(4);
  ASSERT_EQ(aggregate(dc.data() + 1, fused.data() + 8, w, h, D, true, nullptr, nullptr, bound),
            Quor::gpu::cudaSuccess);
  omp_set_num_threads(saved);
  const auto all = toHost(fused);
  EXPECT_EQ(std::vector<uint16_t>(all.begin() + 8, all.end()), toHost(single));
}

TEST(AggregationAllPaths, UniformCostGivesEightTimesThePathSums)
{
  // A constant cost c: every path vector is c at its first pixel and stays c (the minimum subtracts it
  // away), so S = 8 c everywhere.
  const int w = 50, h = 30, D = 64;
  std::vector<uint8_t> cost(static_cast<size_t>(w) * h * D, 9);
  auto dc = toDevice(cost);
  Quor::gpu::DeviceBuffer<uint16_t> s(cost.size());
  aggregate(dc.data(), s.data(), w, h, D, true, nullptr, nullptr);
  for (uint16_t v : toHost(s)) ASSERT_EQ(v, 72);
}

}  // namespace

namespace {

struct MatchCase {
  int width, height, disparities, threads;
  bool adCensus, priors;
  int median;  // size of the median the filtered run applies
};

class SemiGlobalMatchTest : public ::testing::TestWithParam<MatchCase> {
protected:
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = omp_get_max_threads();
};

// The matching in one launcher (costs computed row by row inside the first pass, winners selected inside
// the last one on a single band) gives exactly what the cost, aggregation and winner launchers give one
// after the other.
TEST_P(SemiGlobalMatchTest, EqualsTheStagesInTurn)
{
  const MatchCase c = GetParam();
  const int w = c.width, h = c.height, D = c.disparities;
  const size_t n = static_cast<size_t>(w) * h, nd = n * D;
  auto left = toDevice(randomVector<uint8_t>(n, 0, 255, 61));
  auto right = toDevice(randomVector<uint8_t>(n, 0, 255, 62));
  auto priorL = toDevice(depthtest::randomFloats(n, -2.0f, D + 4.0f, 63));
  auto priorR = toDevice(depthtest::randomFloats(n, -2.0f, D + 4.0f, 64));
  const float* pl = c.priors ? priorL.data() : nullptr;
  const float* pr = c.priors ? priorR.data() : nullptr;
  const uint8_t* gl = c.adCensus ? left.data() : nullptr;
  const uint8_t* gr = c.adCensus ? right.data() : nullptr;
  Quor::gpu::DeviceBuffer<uint64_t> cl(n), cr(n);
  census(left.data(), cl.data(), w, h, true, Stream());
  census(right.data(), cr.data(), w, h, true, Stream());

  Quor::gpu::DeviceBuffer<uint8_t> cost(nd), fusedCost(nd);
  Quor::gpu::DeviceBuffer<uint16_t> s(nd), fusedS(nd);
  Quor::gpu::DeviceBuffer<float> dl(n), dr(n), best(n), second(n), fdl(n), fdr(n), fbest(n), fsecond(n);
  matching_cost(cl.data(), cr.data(), gl, gr, cost.data(), w, h, D, Stream());
  aggregate(cost.data(), s.data(), w, h, D, true, nullptr, nullptr);
  winner_takes_all(dl.data(), dr.data(), best.data(), second.data(), s.data(), w, h, D, pl, pr, Stream());

  omp_set_num_threads(c.threads);
  auto workspace = createAggregationWorkspace(w, h, D);
  ASSERT_EQ(
      semi_global_match(cl.data(), cr.data(), gl, gr, fusedCost.data(), fusedS.data(), fdl.data(), fdr.data(),
                        fbest.data(), fsecond.data(), w, h, D, pl, pr, workspace.get(), nullptr),
      Quor::gpu::cudaSuccess);
  EXPECT_EQ(toHost(fusedCost), toHost(cost));
  EXPECT_EQ(toHost(fusedS), toHost(s));
  EXPECT_EQ(toHost(fdl), toHost(dl));
  EXPECT_EQ(toHost(fdr), toHost(dr));
  EXPECT_EQ(toHost(fbest), toHost(best));
  EXPECT_EQ(toHost(fsecond), toHost(second));

  // With the filters, the medians of both maps and the check (run a few rows behind the winners on one
  // band) equal the filter launchers run afterwards.
  Quor::gpu::DeviceBuffer<float> ml(n), mr(n), conf(n), fml(n), fmr(n), fconf(n);
  const bool guided = c.median == 5;
  const int attenuation = c.priors ? 17 : 0;
  median_filter(dl.data(), ml.data(), w, h, c.median, Stream());
  median_filter(dr.data(), mr.data(), w, h, c.median, Stream());
  check_consistency(ml.data(), mr.data(), s.data(), best.data(), second.data(), conf.data(), left.data(), w,
                    h, D, 0.05f, guided, attenuation, Stream());
  MatchFilters filters;
  filters.filteredLeft = fml.data();
  filters.filteredRight = fmr.data();
  filters.medianSize = c.median;
  filters.check = true;
  filters.confidence = fconf.data();
  filters.gray = left.data();
  filters.threshold = 0.05f;
  filters.guided = guided;
  filters.attenuation = attenuation;
  ASSERT_EQ(
      semi_global_match(cl.data(), cr.data(), gl, gr, fusedCost.data(), fusedS.data(), fdl.data(), fdr.data(),
                        fbest.data(), fsecond.data(), w, h, D, pl, pr, workspace.get(), nullptr, &filters),
      Quor::gpu::cudaSuccess);
  EXPECT_EQ(toHost(fdl), toHost(dl));
  EXPECT_EQ(toHost(fdr), toHost(dr));
  EXPECT_EQ(toHost(fml), toHost(ml));
  EXPECT_EQ(toHost(fmr), toHost(mr));
  EXPECT_EQ(toHost(fconf), toHost(conf));
  // With the census inputs, the launcher computes both images' strings itself (row by row, just before the
  // costs): the same strings and the same results. Stale strings in its buffers must not survive.
  {
    std::vector<uint64_t> stale(n, ~uint64_t{0});
    Quor::gpu::DeviceBuffer<uint64_t> fcl(n), fcr(n);
    fcl.Upload(stale.data(), n);
    fcr.Upload(stale.data(), n);
    CensusInputs inputs;
    inputs.grayLeft = left.data();
    inputs.grayRight = right.data();
    inputs.censusLeft = fcl.data();
    inputs.censusRight = fcr.data();
    inputs.generalized = true;
    ASSERT_EQ(semi_global_match(fcl.data(), fcr.data(), gl, gr, fusedCost.data(), fusedS.data(), fdl.data(),
                                fdr.data(), fbest.data(), fsecond.data(), w, h, D, pl, pr, workspace.get(),
                                nullptr, &filters, &inputs),
              Quor::gpu::cudaSuccess);
    EXPECT_EQ(toHost(fcl), toHost(cl));
    EXPECT_EQ(toHost(fcr), toHost(cr));
    EXPECT_EQ(toHost(fusedCost), toHost(cost));
    EXPECT_EQ(toHost(fdl), toHost(dl));
    EXPECT_EQ(toHost(fdr), toHost(dr));
    EXPECT_EQ(toHost(fml), toHost(ml));
    EXPECT_EQ(toHost(fmr), toHost(mr));
    EXPECT_EQ(toHost(fconf), toHost(conf));
    // Census outputs other than the buffers the costs are read from are refused.
    EXPECT_NE(semi_global_match(cl.data(), cr.data(), gl, gr, fusedCost.data(), fusedS.data(), fdl.data(),
                                fdr.data(), fbest.data(), fsecond.data(), w, h, D, pl, pr, workspace.get(),
                                nullptr, &filters, &inputs),
              Quor::gpu::cudaSuccess);
  }
  // Without the check, only the medians.
  filters.check = false;
  std::vector<float> untouched(n, -7.0f);
  fconf.Upload(untouched.data(), n);
  ASSERT_EQ(
      semi_global_match(cl.data(), cr.data(), gl, gr, fusedCost.data(), fusedS.data(), fdl.data(), fdr.data(),
                        fbest.data(), fsecond.data(), w, h, D, pl, pr, workspace.get(), nullptr, &filters),
      Quor::gpu::cudaSuccess);
  Quor::gpu::DeviceBuffer<float> plain(n);
  median_filter(dl.data(), plain.data(), w, h, c.median, Stream());
  EXPECT_EQ(toHost(fml), toHost(plain));
  EXPECT_EQ(toHost(fconf), untouched);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SemiGlobalMatchTest,
    ::testing::Values(MatchCase{64, 12, 64, 1, false, false, 3}, MatchCase{64, 12, 64, 1, true, true, 5},
                      MatchCase{150, 9, 128, 4, false, true, 3}, MatchCase{150, 9, 128, 3, true, false, 5},
                      MatchCase{150, 9, 128, 1, false, true, 3}, MatchCase{40, 5, 64, 8, false, false, 1},
                      MatchCase{64, 3, 64, 1, false, false, 5}, MatchCase{200, 37, 64, 8, true, true, 3},
                      MatchCase{190, 29, 128, 5, false, false, 5}));

}  // namespace
