// Collective primitives of block-cooperative kernels (LaunchBlocks, Launch.h).
//
// Each primitive is called by every thread of the block, in a phase of its own or at the end of a phase,
// never under a condition that only some threads take (the CUDA forms hold barriers). Results are read in
// the next phase. The CPU forms do the whole block's work when the block's thread of rank 0 calls them
// (the CPU runs a phase for thread 0 before thread 1, and the next phase after all of them); the CUDA
// forms share the work between the threads. Reduce and scan combine the values in the same order on both
// backends, so float results agree bit for bit.
#pragma once

#include "quorgpu/Annotations.h"
#include "quorgpu/Launch.h"

namespace Quor {
namespace gpu {

struct Plus {
  template <class T>
  QUOR_HOST_DEVICE T operator()(const T& a, const T& b) const
  {
    return a + b;
  }
};
struct Minimum {
  template <class T>
  QUOR_HOST_DEVICE T operator()(const T& a, const T& b) const
  {
    return b < a ? b : a;
  }
};
struct Maximum {
  template <class T>
  QUOR_HOST_DEVICE T operator()(const T& a, const T& b) const
  {
    return a < b ? b : a;
  }
};

namespace detail {
QUOR_HOST_DEVICE inline unsigned PowerOfTwoAtLeast(unsigned n)
{
  unsigned p = 1;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace detail

// Tree reduction of values[0 .. t.count) (one value per thread, in shared memory) with `op`; the result is
// in values[0] in the next phase, the other entries are overwritten.
template <class T, class Op>
QUOR_HOST_DEVICE inline void BlockReduce(const KernelIndex& t, T* values, Op op)
{
  const unsigned n = t.count;
#if QUOR_DEVICE_CODE
  for (unsigned s = detail::PowerOfTwoAtLeast(n) / 2; s > 0; s >>= 1) {
    if (t.rank < s && t.rank + s < n) values[t.rank] = op(values[t.rank], values[t.rank + s]);
    __syncthreads();
  }
#else
  if (t.rank != 0) return;
  for (unsigned s = detail::PowerOfTwoAtLeast(n) / 2; s > 0; s >>= 1) {
    const unsigned end = n - s < s ? n - s : s;
    // Entries [0, end) read entries [s, s + end): disjoint, so one level vectorises.
#pragma omp simd
    for (unsigned r = 0; r < end; ++r) values[r] = op(values[r], values[r + s]);
  }
#endif
}

template <class T>
QUOR_HOST_DEVICE inline void BlockReduceSum(const KernelIndex& t, T* values)
{
  BlockReduce(t, values, Plus());
}

// Inclusive scan of values[0 .. t.count) in place: values[i] becomes values[0] op ... op values[i].
template <class T, class Op>
QUOR_HOST_DEVICE inline void BlockInclusiveScan(const KernelIndex& t, T* values, Op op)
{
  const unsigned n = t.count;
#if QUOR_DEVICE_CODE
  for (unsigned off = 1; off < n; off <<= 1) {
    const bool takes = t.rank >= off;
    T left = values[t.rank];
    if (takes) left = values[t.rank - off];
    __syncthreads();
    if (takes) values[t.rank] = op(left, values[t.rank]);
    __syncthreads();
  }
#else
  if (t.rank != 0) return;
  // The same steps as the CUDA form: in step `off` each entry r >= off takes entry r - off of the
  // previous step; walking down keeps entry r - off unchanged until it is read.
  for (unsigned off = 1; off < n; off <<= 1) {
    for (unsigned r = n - 1; r >= off; --r) values[r] = op(values[r - off], values[r]);
  }
#endif
}

// Exclusive scan in place: values[i] becomes identity op values[0] op ... op values[i - 1]. When `total`
// is given (shared memory), it receives the combination of all values.
template <class T, class Op>
QUOR_HOST_DEVICE inline void BlockExclusiveScan(const KernelIndex& t, T* values, T identity, Op op,
                                                T* total = nullptr)
{
  const unsigned n = t.count;
  BlockInclusiveScan(t, values, op);
#if QUOR_DEVICE_CODE
  const T shifted = t.rank > 0 ? values[t.rank - 1] : identity;
  const T last = values[n - 1];
  __syncthreads();
  values[t.rank] = shifted;
  if (total != nullptr && t.rank == 0) *total = last;
  __syncthreads();
#else
  if (t.rank != 0) return;
  const T last = values[n - 1];
  for (unsigned r = n - 1; r > 0; --r) values[r] = values[r - 1];
  values[0] = identity;
  if (total != nullptr) *total = last;
#endif
}

template <class T>
QUOR_HOST_DEVICE inline void BlockExclusiveSum(const KernelIndex& t, T* values, T* total = nullptr)
{
  BlockExclusiveScan(t, values, T(0), Plus(), total);
}

// Shared memory of BlockBallotCount.
struct BallotStorage {
  unsigned warpOffsets[kMaxBlockThreads / 32];
  unsigned total;
};

// Counts the threads of the block whose predicate is set. Returns, in the same phase, the number of
// threads of lower rank whose predicate is set (the slot of this thread when the block compacts its
// items); storage.total holds the block's count in the next phase.
QUOR_HOST_DEVICE inline unsigned BlockBallotCount(const KernelIndex& t, bool predicate,
                                                  BallotStorage& storage)
{
#if QUOR_DEVICE_CODE
  const unsigned lane = t.rank & 31u;
  const unsigned warp = t.rank >> 5;
  const unsigned mask = __ballot_sync(__activemask(), predicate);
  const unsigned before = __popc(mask & ((1u << lane) - 1u));
  if (lane == 0) storage.warpOffsets[warp] = __popc(mask);
  __syncthreads();
  if (t.rank == 0) {
    const unsigned warps = (t.count + 31u) / 32u;
    unsigned sum = 0;
    for (unsigned w = 0; w < warps; ++w) {
      const unsigned c = storage.warpOffsets[w];
      storage.warpOffsets[w] = sum;
      sum += c;
    }
    storage.total = sum;
  }
  __syncthreads();
  return storage.warpOffsets[warp] + before;
#else
  if (t.rank == 0) storage.total = 0;
  const unsigned slot = storage.total;
  storage.total += predicate ? 1u : 0u;
  return slot;
#endif
}

}  // namespace gpu
}  // namespace Quor
