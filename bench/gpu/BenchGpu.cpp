// The GPU layer's launch forms on the CPU backend against hand-written OpenMP loops doing the same work,
// at 1 and 8 threads (the argument). Run with --benchmark_repetitions to see the spread: these machines
// are shared, so read the ratios of neighbouring runs rather than absolute times.
//
//   ParallelFor   element-wise kernels of 10^7 items: a memory-bound saxpy and a compute-bound polynomial,
//                 against the plain `omp parallel for` loop and the same loop with `simd`
//   Launch        the saxpy as a grid of 256-thread blocks
//   LaunchBlocks  per-block sums of 256 items through shared memory and the block reduce
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "quorgpu/Block.h"
#include "quorgpu/Launch.h"

namespace gpu = Quor::gpu;

namespace {

// Not a multiple of kBlock: 10000000 / 256 leaves 39062 whole blocks and 128 items over, which the
// saxpy launch and the block sums treat differently.
constexpr int64_t kItems = 10000000;
constexpr unsigned kBlock = 256;

struct Data {
  std::vector<float> x, y, out, sums;
  Data() : x(kItems), y(kItems), out(kItems), sums(kItems / kBlock + 1)
  {
    for (int64_t i = 0; i < kItems; ++i) {
      x[i] = static_cast<float>(i % 1000) * 0.001f;
      y[i] = static_cast<float>(i % 77) * 0.5f;
    }
  }
};

// The arrays are built on the first call, on the calling thread, and live until the process ends.
// The benchmarks call it before their timing loops, so the filling isn't measured, and they
// overwrite each other's out and sums.
Data& Shared()
{
  static Data data;
  return data;
}

// Each of the 16 steps needs the previous acc, so one item can't be split; speed comes from
// working on several items at once. With v = 1 the first step gives 0.999 + 0.5 - 0.25 = 1.249.
QUOR_HOST_DEVICE inline float Polynomial(float v)
{
  float acc = v;
  for (int k = 0; k < 16; ++k) acc = acc * 0.999f + v * 0.5f - 0.25f;
  return acc;
}

// Sets the team size for parallel regions started later from this thread. The setting persists
// into the next benchmark, so each one has to call this before its loop.
void SetThreads(benchmark::State& state) { omp_set_num_threads(static_cast<int>(state.range(0))); }

// bytesPerItem counts the float traffic of one item: 12 for the saxpy (x and y read, out written),
// 8 for the polynomial (x read, out written). It assumes all kItems were processed, which is why
// the block sums set their own count.
void Finish(benchmark::State& state, int64_t bytesPerItem)
{
  state.SetItemsProcessed(state.iterations() * kItems);
  state.SetBytesProcessed(state.iterations() * kItems * bytesPerItem);
}

void BM_Saxpy_HandOpenMP(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float a = 1.5f;
  const float* x = d.x.data();
  const float* y = d.y.data();
  float* out = d.out.data();
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < kItems; ++i) out[i] = a * x[i] + y[i];
    // Makes the compiler treat out as read here, so the stores of an iteration can't be dropped as
    // dead.
    benchmark::ClobberMemory();
  }
  Finish(state, 12);
}

// The same loop with the vectorisation hint ParallelFor gives (its items are independent by contract).
void BM_Saxpy_HandOpenMPSimd(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float a = 1.5f;
  const float* x = d.x.data();
  const float* y = d.y.data();
  float* out = d.out.data();
  for (auto _ : state) {
#pragma omp parallel for simd schedule(static)
    for (int64_t i = 0; i < kItems; ++i) out[i] = a * x[i] + y[i];
    benchmark::ClobberMemory();
  }
  Finish(state, 12);
}

void BM_Saxpy_ParallelFor(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float a = 1.5f;
  const float* x = d.x.data();
  const float* y = d.y.data();
  float* out = d.out.data();
  for (auto _ : state) {
    // The lambda captures the raw pointers by value; capturing d.x itself would copy the vector.
    gpu::ParallelFor(kItems, [=] QUOR_HOST_DEVICE(int64_t i) { out[i] = a * x[i] + y[i]; });
    benchmark::ClobberMemory();
  }
  Finish(state, 12);
}

void BM_Saxpy_Launch(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float a = 1.5f;
  const float* x = d.x.data();
  const float* y = d.y.data();
  float* out = d.out.data();
  // Rounding up gives 39063 blocks, so the 128 leftover items get a block of their own.
  const gpu::Dim3 grid(gpu::DivUp(kItems, kBlock));
  for (auto _ : state) {
    gpu::Launch(grid, gpu::Dim3(kBlock), [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
      // The cast comes first so that the product is formed in 64 bits. In the last block, 39062,
      // thread 127 gets item 9999999 and thread 128 gets 10000000, which the test below must skip
      // to stay inside the arrays.
      const int64_t i = static_cast<int64_t>(t.blockIdx.x) * t.blockDim.x + t.threadIdx.x;
      if (i < kItems) out[i] = a * x[i] + y[i];
    });
    benchmark::ClobberMemory();
  }
  Finish(state, 12);
}

void BM_Polynomial_HandOpenMP(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float* x = d.x.data();
  float* out = d.out.data();
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < kItems; ++i) out[i] = Polynomial(x[i]);
    benchmark::ClobberMemory();
  }
  Finish(state, 8);
}

void BM_Polynomial_HandOpenMPSimd(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float* x = d.x.data();
  float* out = d.out.data();
  for (auto _ : state) {
#pragma omp parallel for simd schedule(static)
    for (int64_t i = 0; i < kItems; ++i) out[i] = Polynomial(x[i]);
    benchmark::ClobberMemory();
  }
  Finish(state, 8);
}

void BM_Polynomial_ParallelFor(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float* x = d.x.data();
  float* out = d.out.data();
  for (auto _ : state) {
    gpu::ParallelFor(kItems, [=] QUOR_HOST_DEVICE(int64_t i) { out[i] = Polynomial(x[i]); });
    benchmark::ClobberMemory();
  }
  Finish(state, 8);
}

// Per-block sums of kBlock items, written the way a CPU programmer would.
void BM_BlockSum_HandOpenMP(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  const float* x = d.x.data();
  float* sums = d.sums.data();
  // Rounds down, so the last 128 items are left out of the sums; the item count reported below is
  // therefore blocks * kBlock, 9999872.
  const int64_t blocks = kItems / kBlock;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < blocks; ++b) {
      float s = 0.0f;
      for (unsigned t = 0; t < kBlock; ++t) s += x[b * kBlock + t];
      sums[b] = s;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * blocks * kBlock);
}

// The block sum split into phases: load the items into shared memory, reduce them, store the
// result. It is right only if all threads of a block finish one phase before the next begins,
// since each phase reads what other threads wrote.
struct BlockSumKernel {
  // One slot per thread, indexed by rank, so the kernel must not be launched with blocks of more
  // than kBlock threads.
  struct Shared {
    float v[kBlock];
  };
  static constexpr int kPhases = 3;
  const float* x;
  float* sums;
  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& s) const
  {
    // With 256 threads to a block, rank 5 of block 2 loads x[517].
    s.v[t.rank] = x[static_cast<int64_t>(t.blockIdx.x) * t.count + t.rank];
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& s) const
  {
    gpu::BlockReduceSum(t, s.v);
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& s) const
  {
    // The reduced sum is taken from slot 0, and a single thread stores it, so a block writes its
    // result once.
    if (t.rank == 0) sums[t.blockIdx.x] = s.v[0];
  }
};

void BM_BlockSum_LaunchBlocks(benchmark::State& state)
{
  SetThreads(state);
  Data& d = Shared();
  // The same whole blocks as the hand-written loop, so both sum the same items.
  const int64_t blocks = kItems / kBlock;
  const BlockSumKernel kernel{d.x.data(), d.sums.data()};
  for (auto _ : state) {
    gpu::LaunchBlocks(gpu::Dim3(static_cast<unsigned>(blocks)), gpu::Dim3(kBlock), kernel);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * blocks * kBlock);
}

}  // namespace

// The argument becomes state.range(0), the thread count. Real time is needed because the work is
// spread over OpenMP threads, which the main thread's CPU time would not show.
#define QUOR_GPU_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)
QUOR_GPU_BENCH(BM_Saxpy_HandOpenMP);
QUOR_GPU_BENCH(BM_Saxpy_HandOpenMPSimd);
QUOR_GPU_BENCH(BM_Saxpy_ParallelFor);
QUOR_GPU_BENCH(BM_Saxpy_Launch);
QUOR_GPU_BENCH(BM_Polynomial_HandOpenMP);
QUOR_GPU_BENCH(BM_Polynomial_HandOpenMPSimd);
QUOR_GPU_BENCH(BM_Polynomial_ParallelFor);
QUOR_GPU_BENCH(BM_BlockSum_HandOpenMP);
QUOR_GPU_BENCH(BM_BlockSum_LaunchBlocks);

BENCHMARK_MAIN();
