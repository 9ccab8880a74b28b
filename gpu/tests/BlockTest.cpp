// Block-cooperative kernels: block reduce, scans and ballot-count compaction through shared memory and
// barriers, at block sizes from one warp to the largest block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "ThreadCount.h"
#include "probe/Probe.h"
#include "quorgpu/Buffer.h"

namespace gpu = Quor::gpu;
namespace probe = Quor::gpu::probe;

namespace {

// Host copies of the kernel's outputs: sums and totals have one entry per block, the other three
// one per thread of each block.
template <class T>
struct ScanResult {
  std::vector<T> sums, inclusive, exclusive, totals, exclusiveFromLocal;
};

// Uploads the input, runs the kernel once and downloads its five outputs. The input must hold
// blocks * threads items, since its size also sets the size of the per-thread outputs. The checks
// are EXPECT because gtest's ASSERT macros return without a value and so only compile in void
// functions.
template <class T>
ScanResult<T> RunSumAndScan(const std::vector<T>& in, int blocks, int threads)
{
  const size_t n = in.size();
  gpu::DeviceBuffer<T> din(n), sums(blocks), inclusive(n), exclusive(n), totals(blocks), fromLocal(n);
  EXPECT_EQ(din.Upload(in.data(), n), gpu::cudaSuccess);
  EXPECT_EQ(probe::BlockSumAndScan(din.data(), blocks, threads, sums.data(), inclusive.data(),
                                   exclusive.data(), totals.data(), fromLocal.data()),
            gpu::cudaSuccess);
  ScanResult<T> r{std::vector<T>(blocks), std::vector<T>(n), std::vector<T>(n), std::vector<T>(blocks),
                  std::vector<T>(n)};
  EXPECT_EQ(sums.Download(r.sums.data(), blocks), gpu::cudaSuccess);
  EXPECT_EQ(inclusive.Download(r.inclusive.data(), n), gpu::cudaSuccess);
  EXPECT_EQ(exclusive.Download(r.exclusive.data(), n), gpu::cudaSuccess);
  EXPECT_EQ(totals.Download(r.totals.data(), blocks), gpu::cudaSuccess);
  EXPECT_EQ(fromLocal.Download(r.exclusiveFromLocal.data(), n), gpu::cudaSuccess);
  return r;
}

}  // namespace

// (block size, OpenMP threads)
class BlockTest : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
  int block_ = std::get<0>(GetParam());
  ScopedThreads threads_{std::get<1>(GetParam())};
  int blocks_ = 9;  // more blocks than workers, so blocks share a worker's scratch one after the other
};

TEST_P(BlockTest, IntegerSumAndScansAreExact)
{
  // Seeded from the block size, so each parameter has its own input and a failure repeats with the
  // same numbers.
  std::mt19937 rng(block_);
  std::uniform_int_distribution<int> value(-1000, 1000);
  std::vector<int> in(static_cast<size_t>(blocks_) * block_);
  for (int& v : in) v = value(rng);
  const ScanResult<int> r = RunSumAndScan(in, blocks_, block_);
  for (int b = 0; b < blocks_; ++b) {
    const int* first = in.data() + static_cast<size_t>(b) * block_;
    std::vector<int> inclusive(block_);
    // The reference is a serial running sum that restarts at each block; its last element is the
    // block's sum, which both sums and totals must match.
    std::partial_sum(first, first + block_, inclusive.begin());
    ASSERT_EQ(r.sums[b], inclusive.back()) << "block " << b;
    ASSERT_EQ(r.totals[b], inclusive.back()) << "block " << b;
    for (int t = 0; t < block_; ++t) {
      const size_t g = static_cast<size_t>(b) * block_ + t;
      ASSERT_EQ(r.inclusive[g], inclusive[t]) << b << "/" << t;
      // The exclusive scan is the inclusive one shifted by a thread: items 3, -1, 4 give inclusive
      // 3, 2, 6 and exclusive 0, 3, 2.
      ASSERT_EQ(r.exclusive[g], t == 0 ? 0 : inclusive[t - 1]) << b << "/" << t;
      // The thread's own value survived two phases in its Local.
      ASSERT_EQ(r.exclusiveFromLocal[g], r.exclusive[g]) << b << "/" << t;
    }
  }
}

TEST_P(BlockTest, FloatSumIsAccurateAndIndependentOfThreadCount)
{
  std::mt19937 rng(block_ + 1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> in(static_cast<size_t>(blocks_) * block_);
  for (float& v : in) v = value(rng);
  const ScanResult<float> r = RunSumAndScan(in, blocks_, block_);
  // Filled by a second run over the same input with one thread, to be compared bitwise with the
  // run at the parameter's thread count.
  ScanResult<float> single;
  {
    ScopedThreads one(1);
    single = RunSumAndScan(in, blocks_, block_);
  }
  for (int b = 0; b < blocks_; ++b) {
    const float* first = in.data() + static_cast<size_t>(b) * block_;
    // The 0.0 start makes accumulate add in double, so the reference carries far less rounding
    // error than the float sums it judges.
    const double exact = std::accumulate(first, first + block_, 0.0);
    EXPECT_NEAR(r.sums[b], exact, 1e-4) << "block " << b;
    EXPECT_NEAR(r.totals[b], exact, 1e-4) << "block " << b;
    double running = 0.0;
    for (int t = 0; t < block_; ++t) {
      running += first[t];
      ASSERT_NEAR(r.inclusive[static_cast<size_t>(b) * block_ + t], running, 1e-4) << b << "/" << t;
    }
  }
  // Bit for bit the same on one thread: the combination order belongs to the block, not the schedule.
  EXPECT_EQ(std::memcmp(r.sums.data(), single.sums.data(), r.sums.size() * sizeof(float)), 0);
  // Comparing bytes is stricter than comparing floats, since it also tells -0 from +0.
  EXPECT_EQ(std::memcmp(r.inclusive.data(), single.inclusive.data(), r.inclusive.size() * sizeof(float)), 0);
}

TEST_P(BlockTest, BallotCountCompactsEachBlockInOrder)
{
  std::mt19937 rng(block_ + 2);
  std::uniform_int_distribution<int> value(-5, 5);
  std::vector<int> in(static_cast<size_t>(blocks_) * block_);
  for (int& v : in) v = value(rng);
  // One block with nothing to keep and one with everything.
  std::fill(in.begin(), in.begin() + block_, -1);
  // Block 0 is now all -1 and block 1 all 3, so the counts must be 0 and block_ whatever the
  // random values in the other blocks.
  std::fill(in.begin() + block_, in.begin() + 2 * block_, 3);
  gpu::DeviceBuffer<int> din(in.size()), out(in.size());
  gpu::DeviceBuffer<unsigned> counts(blocks_);
  ASSERT_EQ(din.Upload(in.data(), in.size()), gpu::cudaSuccess);
  // The tail check below relies on this fill: kept items are all positive, so one written past the
  // count shows up as a nonzero value.
  ASSERT_EQ(out.Fill(0), gpu::cudaSuccess);
  ASSERT_EQ(probe::BlockCompact(din.data(), blocks_, block_, out.data(), counts.data()), gpu::cudaSuccess);
  std::vector<int> hostOut(in.size());
  std::vector<unsigned> hostCounts(blocks_);
  ASSERT_EQ(out.Download(hostOut.data(), hostOut.size()), gpu::cudaSuccess);
  ASSERT_EQ(counts.Download(hostCounts.data(), hostCounts.size()), gpu::cudaSuccess);
  for (int b = 0; b < blocks_; ++b) {
    std::vector<int> expected;
    for (int t = 0; t < block_; ++t) {
      const int v = in[static_cast<size_t>(b) * block_ + t];
      // The kernel is expected to keep strictly positive items, so a zero is dropped like a
      // negative. Items -2, 4, 0, 1 give a count of 2 and the output 4, 1.
      if (v > 0) expected.push_back(v);
    }
    ASSERT_EQ(hostCounts[b], expected.size()) << "block " << b;
    const int* got = hostOut.data() + static_cast<size_t>(b) * block_;
    // Compared without sorting, so the kept items must stay in thread order. Each block's output
    // begins at its own offset b * block_, not behind the previous block's kept items.
    ASSERT_EQ(std::vector<int>(got, got + expected.size()), expected) << "block " << b;
    // Nothing written past the kept items.
    for (size_t k = expected.size(); k < static_cast<size_t>(block_); ++k) ASSERT_EQ(got[k], 0);
  }
  EXPECT_EQ(hostCounts[0], 0u);
  EXPECT_EQ(hostCounts[1], static_cast<unsigned>(block_));
}

// Nine sizes with two thread counts each, 18 runs of every test. 100 and 1000 are not multiples of
// the 32-thread warp, so their last warp is only partly filled.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockTest,
                         ::testing::Combine(::testing::Values(32, 64, 96, 100, 128, 256, 512, 1000, 1024),
                                            ::testing::Values(1, 8)));

TEST(BlockScratchTest, ASmallBlockAfterALargeOneAndBack)
{
  // Scratch grows for the large block and is reused for the small one; results stay right both ways.
  ScopedThreads one(1);
  // 1024 comes both before and after a small size, and 7 and 33 leave a partly filled warp.
  for (int threads : {1, 1024, 7, 1024, 33}) {
    std::vector<int> in(threads * 2);
    std::iota(in.begin(), in.end(), 1);
    const ScanResult<int> r = RunSumAndScan(in, 2, threads);
    EXPECT_EQ(r.sums[0], threads * (threads + 1) / 2) << threads;
    // The second block holds threads + 1 to 2 * threads, so its sum is that of the whole input
    // less the first block's. For 7 threads that is 105 - 28 = 77; a leftover from a larger launch
    // would change it.
    EXPECT_EQ(r.sums[1], (2 * threads) * (2 * threads + 1) / 2 - threads * (threads + 1) / 2) << threads;
  }
}
