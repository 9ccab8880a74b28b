/*
 * Adds 100 ones into a single total from a parallel loop, so the result is 100 only if no atomic
 * update is lost; a two-phase kernel beside it sums a block through shared memory.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quorgpu/Gpu.h"

using namespace Quor::gpu;

struct SumKernel {
  struct Shared {
    // Indexed by rank, so a block may hold at most 1024 threads.
    int v[1024];
  };
  static constexpr int kPhases = 2;
  const int* in;
  int* out;
  QUOR_HOST_DEVICE void operator()(Phase<0>, const KernelIndex& t, Shared& s) const
  {
    s.v[t.rank] = in[t.blockIdx.x * t.count + t.rank];
  }
  QUOR_HOST_DEVICE void operator()(Phase<1>, const KernelIndex& t, Shared& s) const
  {
    BlockReduceSum(t, s.v);
  }
};

TEST(Smoke, Compiles)
{
  std::vector<int> v(100, 1);
  int total = 0;
  ParallelFor(100, [&](int64_t i) { AtomicAdd(&total, v[i]); });
  EXPECT_EQ(total, 100);
}
