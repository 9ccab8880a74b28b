// Atomics: exact totals under contention, and the values they return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ThreadCount.h"
#include "probe/Probe.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Buffer.h"

namespace gpu = Quor::gpu;
namespace probe = Quor::gpu::probe;

class AtomicContentionTest : public ::testing::TestWithParam<int> {
protected:
  // A member, so the thread count holds for the whole test body; gtest builds a new fixture for
  // each test.
  ScopedThreads threads_{GetParam()};
};

TEST_P(AtomicContentionTest, EveryUpdateCounts)
{
  // 2^20 stays below 2^24, up to which a float represents every integer, so the float totals can
  // be compared exactly.
  const int64_t n = 1 << 20;
  probe::AtomicTotals start{};
  start.subInt = 0;
  // Starts n above the expected 7: 1048583 less exactly 1048576 leaves 7, and one lost update
  // would leave 8 or more.
  start.subUnsigned = static_cast<unsigned>(n) + 7u;
  // The minima start at the largest value of their type and the maxima at the smallest, so the
  // starting value cannot pass for a result.
  start.minInt = std::numeric_limits<int>::max();
  start.maxInt = std::numeric_limits<int>::min();
  start.minUnsigned = std::numeric_limits<unsigned>::max();
  start.maxUnsigned = 0;
  start.minFloat = std::numeric_limits<float>::infinity();
  start.maxFloat = -std::numeric_limits<float>::infinity();
  gpu::DeviceBuffer<probe::AtomicTotals> totals(1);
  ASSERT_EQ(totals.Upload(&start, 1), gpu::cudaSuccess);
  ASSERT_EQ(probe::AtomicContention(n, totals.data()), gpu::cudaSuccess);
  probe::AtomicTotals t{};
  ASSERT_EQ(totals.Download(&t, 1), gpu::cudaSuccess);

  EXPECT_EQ(t.addInt, n);
  EXPECT_EQ(t.addUnsigned, 2u * n);
  EXPECT_EQ(t.subInt, -3 * n);
  EXPECT_EQ(t.subUnsigned, 7u);
  EXPECT_EQ(t.addFloat, static_cast<float>(n));  // every partial sum is an exact float
  EXPECT_EQ(t.subFloat, -0.5f * n);
  // The expected extremes are -524288 and 524287, so the signed minimum and maximum are tested
  // across zero.
  EXPECT_EQ(t.minInt, -static_cast<int>(n / 2));
  EXPECT_EQ(t.maxInt, static_cast<int>(n - 1 - n / 2));
  EXPECT_EQ(t.minUnsigned, 5u);
  EXPECT_EQ(t.maxUnsigned, static_cast<unsigned>(n - 1) + 5u);
  EXPECT_EQ(t.minFloat, -1000.0f);
  // 1048575 * 0.25 - 1000 = 261143.75, which a float holds exactly.
  EXPECT_EQ(t.maxFloat, static_cast<float>(n - 1) * 0.25f - 1000.0f);
  EXPECT_EQ(static_cast<unsigned>(t.orInt), 0x7FFFFFFFu);
  EXPECT_EQ(t.orUnsigned, 0xFFFFFFFFu);
  EXPECT_EQ(t.casCounter, n);
  EXPECT_EQ(t.casUnsigned, 2u * n);
}

TEST_P(AtomicContentionTest, ExchangeHandsEveryValueOnExactlyOnce)
{
  const int64_t n = 200000;
  gpu::DeviceBuffer<int> slot(1), olds(n);
  const int zero = 0;
  ASSERT_EQ(slot.Upload(&zero, 1), gpu::cudaSuccess);
  ASSERT_EQ(probe::AtomicExchangeChain(n, slot.data(), olds.data()), gpu::cudaSuccess);
  // One element more than the exchanges return, for the value still in the slot at the end.
  std::vector<int> seen(n + 1);
  ASSERT_EQ(olds.Download(seen.data(), n), gpu::cudaSuccess);
  ASSERT_EQ(slot.Download(&seen[n], 1), gpu::cudaSuccess);
  // Taken out values plus the one left in the slot: the initial 0 and each of 1..n, once.
  std::sort(seen.begin(), seen.end());
  // A value handed out twice or lost breaks the match between value and index: with a second 5 in
  // place of 6, seen[6] would be 5.
  for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(seen[i], i);
}

INSTANTIATE_TEST_SUITE_P(Threads, AtomicContentionTest, ::testing::Values(1, 8));

TEST(AtomicsTest, ReturnTheOldValue)
{
  int i = 5;
  // Each expected result is what the call before left behind: 5 + 3 = 8, then 8 - 10 = -2, which
  // the exchange returns.
  EXPECT_EQ(gpu::AtomicAdd(&i, 3), 5);
  EXPECT_EQ(gpu::AtomicSub(&i, 10), 8);
  EXPECT_EQ(gpu::AtomicExch(&i, 42), -2);
  EXPECT_EQ(gpu::AtomicMin(&i, 50), 42);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(gpu::AtomicMin(&i, -7), 42);
  EXPECT_EQ(gpu::AtomicMax(&i, -9), -7);
  EXPECT_EQ(gpu::AtomicMax(&i, 9), -7);
  // 9 | 6 is binary 1001 | 0110 = 1111, the 15 checked next.
  EXPECT_EQ(gpu::AtomicOr(&i, 6), 9);
  EXPECT_EQ(i, 15);

  unsigned u = 1;
  EXPECT_EQ(gpu::AtomicSub(&u, 2u), 1u);  // wraps as on CUDA
  EXPECT_EQ(u, 0xFFFFFFFFu);
  // Needs an unsigned comparison: read as signed, 0xFFFFFFFF would be -1 and would stay as the
  // minimum.
  EXPECT_EQ(gpu::AtomicMin(&u, 3u), 0xFFFFFFFFu);
  EXPECT_EQ(gpu::AtomicMax(&u, 2u), 3u);
  EXPECT_EQ(u, 3u);

  float f = 1.5f;
  EXPECT_EQ(gpu::AtomicAdd(&f, 2.0f), 1.5f);
  EXPECT_EQ(gpu::AtomicSub(&f, 0.5f), 3.5f);
  EXPECT_EQ(gpu::AtomicExch(&f, -4.0f), 3.0f);
  EXPECT_EQ(gpu::AtomicMin(&f, -3.0f), -4.0f);
  EXPECT_EQ(gpu::AtomicMax(&f, 8.0f), -4.0f);
  EXPECT_EQ(f, 8.0f);
}

TEST(AtomicsTest, CompareAndSwapStoresOnlyOnAMatch)
{
  int i = 4;
  EXPECT_EQ(gpu::AtomicCAS(&i, 3, 9), 4);  // no match: unchanged, current value returned
  EXPECT_EQ(i, 4);
  EXPECT_EQ(gpu::AtomicCAS(&i, 4, 9), 4);
  EXPECT_EQ(i, 9);

  unsigned u = 7u;
  EXPECT_EQ(gpu::AtomicCAS(&u, 7u, 0u), 7u);
  EXPECT_EQ(u, 0u);

  // Floats compare by bits, as CUDA's integer CAS on their representation: -0 does not match +0.
  float f = 0.0f;
  EXPECT_EQ(gpu::AtomicCAS(&f, -0.0f, 1.0f), 0.0f);
  EXPECT_EQ(f, 0.0f);
  // The equality checks above hold for either zero, so only the sign bit shows that f is still +0.
  EXPECT_FALSE(std::signbit(f));
  EXPECT_EQ(gpu::AtomicCAS(&f, 0.0f, 2.5f), 0.0f);
  EXPECT_EQ(f, 2.5f);
}
