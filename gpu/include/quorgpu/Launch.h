// The three launch forms of the layer.
//
//   ParallelFor(n, f)            f(int64_t i) once per item i in [0, n): most kernels.
//   Launch(grid, block, f)       f(const KernelIndex&) once per thread of a CUDA-shaped grid, for kernels
//                                whose launch shape is fixed or that index by block. No shared memory and
//                                no barriers: each thread must stand on its own.
//   LaunchBlocks(grid, block, k) a block-cooperative kernel: `k` is a struct with a trivial `Shared` type
//                                (the block's shared memory), optionally a trivial `Local` type (what one
//                                thread keeps from one phase to the next, its registers on CUDA), a
//                                `static constexpr int kPhases` and one call operator per phase:
//                                  void operator()(Phase<0>, const KernelIndex&, Shared&[, Local&]) const;
//                                Every thread of a block runs phase p before any thread starts phase p+1
//                                (a __syncthreads() between phases on CUDA). The CPU runs a whole block
//                                on one worker, phase by phase, each phase as a loop over the block's
//                                threads in rank order.
//
// The functions are defined per backend (Annotations.h): under g++ they run on the layer's workers
// (WorkPool.h), in chunks of items or blocks claimed as the workers come free, under nvcc they launch CUDA
// kernels; a kernel family includes the same launch code
// from a .cpp and from a .cu file. They return cudaSuccess, or cudaErrorInvalidConfiguration for a launch
// shape CUDA would refuse (also recorded for GetLastError). The CPU backend's launches have finished when
// they return; a Stream argument only orders CUDA work. Kernels must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "quorgpu/Annotations.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"
#include "quorgpu/WorkPool.h"

#if QUOR_BACKEND_CUDA
#include <cuda_runtime.h>
#endif

namespace Quor {
namespace gpu {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  QUOR_HOST_DEVICE constexpr Dim3() {}
  QUOR_HOST_DEVICE constexpr Dim3(unsigned x_, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
  QUOR_HOST_DEVICE constexpr uint64_t Count() const
  {
    return static_cast<uint64_t>(x) * static_cast<uint64_t>(y) * static_cast<uint64_t>(z);
  }
};

// What a thread of Launch and LaunchBlocks knows about itself, named as CUDA's built-ins; `rank` is the
// thread's linear index in its block (x fastest) and `count` the number of threads per block.
struct KernelIndex {
  Dim3 threadIdx;
  Dim3 blockIdx;
  Dim3 blockDim;
  Dim3 gridDim;
  unsigned rank;
  unsigned count;
};

// Tag of a phase of a block-cooperative kernel.
template <int N>
struct Phase {
  static constexpr int value = N;
};

// Largest block CUDA launches: 1024 threads, at most 1024 in x and y and 64 in z.
constexpr unsigned kMaxBlockThreads = 1024;
// Static shared memory a block may use.
constexpr size_t kMaxSharedBytes = 48 * 1024;

// The number of blocks of `threads` that cover `items`.
QUOR_HOST_DEVICE constexpr unsigned DivUp(uint64_t items, unsigned threads)
{
  return static_cast<unsigned>((items + threads - 1) / threads);
}

inline Status CheckLaunchShape(Dim3 grid, Dim3 block)
{
  if (block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024 || block.y > 1024 || block.z > 64 ||
      block.Count() > kMaxBlockThreads)
    return cudaErrorInvalidConfiguration;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535)
    return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

namespace detail {

template <class K, class = void>
struct HasLocal : std::false_type {
};
template <class K>
struct HasLocal<K, std::void_t<typename K::Local>> : std::true_type {
};

struct NoLocal {};
template <class K, bool = HasLocal<K>::value>
struct LocalOf {
  using type = NoLocal;
};
template <class K>
struct LocalOf<K, true> {
  using type = typename K::Local;
};

template <class K>
constexpr void CheckBlockKernel()
{
  using Shared = typename K::Shared;
  using Local = typename LocalOf<K>::type;
  static_assert(
      std::is_trivially_default_constructible<Shared>::value && std::is_trivially_destructible<Shared>::value,
      "Shared must be trivial: CUDA shared memory runs no constructors");
  static_assert(
      std::is_trivially_default_constructible<Local>::value && std::is_trivially_destructible<Local>::value,
      "Local must be trivial");
  static_assert(sizeof(Shared) <= kMaxSharedBytes, "Shared exceeds the 48 KB of static shared memory");
  static_assert(alignof(Shared) <= 64 && alignof(Local) <= 64, "over-aligned Shared or Local");
  static_assert(K::kPhases >= 1, "a block kernel has at least one phase");
}

}  // namespace detail

}  // namespace gpu
}  // namespace Quor

#if QUOR_BACKEND_CPU

namespace Quor {
namespace gpu {
namespace detail {

// Scratch memory of one worker thread for the shared memory and the per-thread locals of a block. It
// grows to the largest block seen on that thread and is reused by every later launch.
inline unsigned char* WorkerScratch(size_t bytes)
{
  struct Scratch {
    unsigned char* data = nullptr;
    size_t capacity = 0;
    ~Scratch() { std::free(data); }
  };
  thread_local Scratch scratch;
  if (bytes > scratch.capacity) {
    std::free(scratch.data);
    const size_t capacity = (bytes + 4095) / 4096 * 4096;
    scratch.data = static_cast<unsigned char*>(std::aligned_alloc(64, capacity));
    scratch.capacity = scratch.data != nullptr ? capacity : 0;
  }
  return scratch.data;
}

template <int P, class K, class Shared, class Local>
QUOR_FORCEINLINE void RunCpuPhase(const K& kernel, KernelIndex idx, Shared& shared, Local* locals)
{
  // Threads run one after the other in rank order: the CPU forms of the collectives rely on it, so this
  // loop must not be vectorised.
  if (idx.blockDim.y == 1 && idx.blockDim.z == 1) {
    for (unsigned x = 0; x < idx.blockDim.x; ++x) {
      idx.threadIdx = Dim3(x, 0, 0);
      idx.rank = x;
      if constexpr (HasLocal<K>::value)
        kernel(Phase<P>{}, static_cast<const KernelIndex&>(idx), shared, locals[x]);
      else
        kernel(Phase<P>{}, static_cast<const KernelIndex&>(idx), shared);
    }
    return;
  }
  unsigned rank = 0;
  for (unsigned z = 0; z < idx.blockDim.z; ++z) {
    for (unsigned y = 0; y < idx.blockDim.y; ++y) {
      for (unsigned x = 0; x < idx.blockDim.x; ++x, ++rank) {
        idx.threadIdx = Dim3(x, y, z);
        idx.rank = rank;
        if constexpr (HasLocal<K>::value)
          kernel(Phase<P>{}, static_cast<const KernelIndex&>(idx), shared, locals[rank]);
        else
          kernel(Phase<P>{}, static_cast<const KernelIndex&>(idx), shared);
      }
    }
  }
}

template <class K, class Shared, class Local, int... P>
QUOR_FORCEINLINE void RunCpuPhases(const K& kernel, const KernelIndex& idx, Shared& shared, Local* locals,
                                   std::integer_sequence<int, P...>)
{
  (RunCpuPhase<P>(kernel, idx, shared, locals), ...);
}

QUOR_FORCEINLINE Dim3 BlockOf(int64_t b, Dim3 grid)
{
  const uint64_t ub = static_cast<uint64_t>(b);
  const uint64_t plane = static_cast<uint64_t>(grid.x) * grid.y;
  return Dim3(static_cast<unsigned>(ub % grid.x), static_cast<unsigned>((ub / grid.x) % grid.y),
              static_cast<unsigned>(ub / plane));
}

}  // namespace detail

inline namespace cpu {

template <class F>
Status ParallelFor(int64_t n, F f)
{
  if (n <= 0) return cudaSuccess;
  if (n == 1) {
    f(int64_t{0});
    return cudaSuccess;
  }
  const int participants = pool::LaunchParticipants();
  const int64_t chunks = detail::ChunksFor(n, participants);
  pool::ForEachChunk(chunks, participants, [&](int64_t c, int) {
    const int64_t begin = detail::ChunkBegin(n, chunks, c), end = detail::ChunkBegin(n, chunks, c + 1);
#pragma omp simd
    for (int64_t i = begin; i < end; ++i) f(i);
  });
  return cudaSuccess;
}

template <class F>
Status ParallelFor(Stream /*stream*/, int64_t n, F f)
{
  return ParallelFor(n, f);
}

template <class F>
Status Launch(Dim3 grid, Dim3 block, F f)
{
  const Status shape = CheckLaunchShape(grid, block);
  if (shape != cudaSuccess) {
    detail::RecordLaunchStatus(shape);
    return shape;
  }
  const int64_t blocks = static_cast<int64_t>(grid.Count());
  const unsigned count = static_cast<unsigned>(block.Count());
  const int participants = pool::LaunchParticipants();
  const int64_t chunks = detail::ChunksFor(blocks, participants);
  pool::ForEachChunk(chunks, participants, [&](int64_t c, int) {
    const int64_t first = detail::ChunkBegin(blocks, chunks, c),
                  last = detail::ChunkBegin(blocks, chunks, c + 1);
    for (int64_t b = first; b < last; ++b) {
      KernelIndex idx;
      idx.gridDim = grid;
      idx.blockDim = block;
      idx.blockIdx = detail::BlockOf(b, grid);
      idx.count = count;
      // Threads run as a plain loop: vectorising it makes the compiler keep one index record per lane in
      // memory (the kernel takes it by reference), which measured ten times slower.
      unsigned rank = 0;
      for (unsigned z = 0; z < block.z; ++z) {
        for (unsigned y = 0; y < block.y; ++y) {
          for (unsigned x = 0; x < block.x; ++x, ++rank) {
            idx.threadIdx = Dim3(x, y, z);
            idx.rank = rank;
            f(static_cast<const KernelIndex&>(idx));
          }
        }
      }
    }
  });
  return cudaSuccess;
}

template <class F>
Status Launch(Dim3 grid, Dim3 block, Stream /*stream*/, F f)
{
  return Launch(grid, block, f);
}

template <class K>
Status LaunchBlocks(Dim3 grid, Dim3 block, const K& kernel)
{
  detail::CheckBlockKernel<K>();
  using Shared = typename K::Shared;
  using Local = typename detail::LocalOf<K>::type;
  const Status shape = CheckLaunchShape(grid, block);
  if (shape != cudaSuccess) {
    detail::RecordLaunchStatus(shape);
    return shape;
  }
  const int64_t blocks = static_cast<int64_t>(grid.Count());
  const unsigned count = static_cast<unsigned>(block.Count());
  const size_t sharedBytes = (sizeof(Shared) + 63) / 64 * 64;
  const size_t bytes = sharedBytes + (detail::HasLocal<K>::value ? sizeof(Local) * count : 0);
  std::atomic<bool> outOfMemory{false};
  const int participants = pool::LaunchParticipants();
  const int64_t chunks = detail::ChunksFor(blocks, participants);
  pool::ForEachChunk(chunks, participants, [&](int64_t c, int) {
    unsigned char* scratch = detail::WorkerScratch(bytes);
    if (scratch == nullptr) {
      outOfMemory.store(true, std::memory_order_relaxed);
      return;
    }
    const int64_t first = detail::ChunkBegin(blocks, chunks, c),
                  last = detail::ChunkBegin(blocks, chunks, c + 1);
    for (int64_t b = first; b < last; ++b) {
      Shared* shared = new (scratch) Shared;
      Local* locals = reinterpret_cast<Local*>(scratch + sharedBytes);
      if constexpr (detail::HasLocal<K>::value) {
        for (unsigned r = 0; r < count; ++r) new (locals + r) Local;
      }
      KernelIndex idx;
      idx.gridDim = grid;
      idx.blockDim = block;
      idx.blockIdx = detail::BlockOf(b, grid);
      idx.threadIdx = Dim3(0, 0, 0);
      idx.rank = 0;
      idx.count = count;
      detail::RunCpuPhases(kernel, idx, *shared, locals, std::make_integer_sequence<int, K::kPhases>{});
    }
  });
  if (outOfMemory.load()) {
    detail::RecordLaunchStatus(cudaErrorLaunchOutOfResources);
    return cudaErrorLaunchOutOfResources;
  }
  return cudaSuccess;
}

template <class K>
Status LaunchBlocks(Dim3 grid, Dim3 block, Stream /*stream*/, const K& kernel)
{
  return LaunchBlocks(grid, block, kernel);
}

}  // namespace cpu
}  // namespace gpu
}  // namespace Quor

#endif  // QUOR_BACKEND_CPU

#if QUOR_BACKEND_CUDA

namespace Quor {
namespace gpu {
inline namespace cuda {

namespace cuda_detail {

constexpr unsigned kParallelForThreads = 256;

__device__ __forceinline__ KernelIndex ThisThread()
{
  KernelIndex idx;
  idx.threadIdx = Dim3(threadIdx.x, threadIdx.y, threadIdx.z);
  idx.blockIdx = Dim3(blockIdx.x, blockIdx.y, blockIdx.z);
  idx.blockDim = Dim3(blockDim.x, blockDim.y, blockDim.z);
  idx.gridDim = Dim3(gridDim.x, gridDim.y, gridDim.z);
  idx.rank = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  idx.count = blockDim.x * blockDim.y * blockDim.z;
  return idx;
}

template <class F>
__global__ void ParallelForKernel(int64_t n, F f)
{
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) f(i);
}

template <class F>
__global__ void LaunchKernel(F f)
{
  const KernelIndex idx = ThisThread();
  f(idx);
}

template <int P, class K, class Shared, class Local>
__device__ __forceinline__ void RunCudaPhase(const K& kernel, const KernelIndex& idx, Shared& shared,
                                             Local& local)
{
  if constexpr (::Quor::gpu::detail::HasLocal<K>::value)
    kernel(Phase<P>{}, idx, shared, local);
  else
    kernel(Phase<P>{}, idx, shared);
  __syncthreads();
}

template <class K, class Shared, class Local, int... P>
__device__ __forceinline__ void RunCudaPhases(const K& kernel, const KernelIndex& idx, Shared& shared,
                                              Local& local, std::integer_sequence<int, P...>)
{
  (RunCudaPhase<P>(kernel, idx, shared, local), ...);
}

template <class K>
__global__ void BlockKernel(K kernel)
{
  __shared__ typename K::Shared shared;
  typename ::Quor::gpu::detail::LocalOf<K>::type local;
  const KernelIndex idx = ThisThread();
  RunCudaPhases(kernel, idx, shared, local, std::make_integer_sequence<int, K::kPhases>{});
}

inline Status AfterLaunch()
{
  const Status s = FromCudaRuntime(cudaGetLastError());
  ::Quor::gpu::detail::RecordLaunchStatus(s);
  return s;
}

inline dim3 ToDim3(Dim3 d) { return dim3(d.x, d.y, d.z); }

}  // namespace cuda_detail

template <class F>
Status ParallelFor(Stream stream, int64_t n, F f)
{
  if (n <= 0) return cudaSuccess;
  const int64_t blocks = (n + cuda_detail::kParallelForThreads - 1) / cuda_detail::kParallelForThreads;
  if (blocks > 2147483647) {
    ::Quor::gpu::detail::RecordLaunchStatus(cudaErrorInvalidConfiguration);
    return cudaErrorInvalidConfiguration;
  }
  cuda_detail::ParallelForKernel<<<static_cast<unsigned>(blocks), cuda_detail::kParallelForThreads, 0,
                                   static_cast<cudaStream_t>(stream.Handle())>>>(n, f);
  return cuda_detail::AfterLaunch();
}

template <class F>
Status ParallelFor(int64_t n, F f)
{
  return ParallelFor(Stream(), n, f);
}

template <class F>
Status Launch(Dim3 grid, Dim3 block, Stream stream, F f)
{
  const Status shape = CheckLaunchShape(grid, block);
  if (shape != cudaSuccess) {
    ::Quor::gpu::detail::RecordLaunchStatus(shape);
    return shape;
  }
  cuda_detail::LaunchKernel<<<cuda_detail::ToDim3(grid), cuda_detail::ToDim3(block), 0,
                              static_cast<cudaStream_t>(stream.Handle())>>>(f);
  return cuda_detail::AfterLaunch();
}

template <class F>
Status Launch(Dim3 grid, Dim3 block, F f)
{
  return Launch(grid, block, Stream(), f);
}

template <class K>
Status LaunchBlocks(Dim3 grid, Dim3 block, Stream stream, const K& kernel)
{
  ::Quor::gpu::detail::CheckBlockKernel<K>();
  const Status shape = CheckLaunchShape(grid, block);
  if (shape != cudaSuccess) {
    ::Quor::gpu::detail::RecordLaunchStatus(shape);
    return shape;
  }
  cuda_detail::BlockKernel<<<cuda_detail::ToDim3(grid), cuda_detail::ToDim3(block), 0,
                             static_cast<cudaStream_t>(stream.Handle())>>>(kernel);
  return cuda_detail::AfterLaunch();
}

template <class K>
Status LaunchBlocks(Dim3 grid, Dim3 block, const K& kernel)
{
  return LaunchBlocks(grid, block, Stream(), kernel);
}

}  // namespace cuda
}  // namespace gpu
}  // namespace Quor

#endif  // QUOR_BACKEND_CUDA

namespace Quor {
namespace gpu {

// f(x, y) once for every pixel of a width x height image (nothing for an empty one): the loop of most
// image kernels. Under nvcc a thread a pixel in blocks of `block`; on the CPU a row an item, its pixels in
// one plain loop, which costs less than a thread index a pixel. f must not depend on the order in which
// the pixels run.
template <class F>
Status ForEachPixel(int width, int height, Dim3 block, Stream stream, F f)
{
  if (width <= 0 || height <= 0) return cudaSuccess;
#if QUOR_BACKEND_CPU
  (void)block;
  return ParallelFor(stream, height, [=](int64_t y) {
    for (int x = 0; x < width; ++x) f(x, static_cast<int>(y));
  });
#else
  return Launch(Dim3(DivUp(width, block.x), DivUp(height, block.y)), block, stream,
                [=] QUOR_HOST_DEVICE(const KernelIndex& t) {
                  const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                  const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                  if (x < width && y < height) f(x, y);
                });
#endif
}

}  // namespace gpu
}  // namespace Quor
