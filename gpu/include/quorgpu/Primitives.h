// Parallel primitives over device memory on the process-wide device: sorts, scans, reductions and
// stream compaction. They run Thrust underneath (its OpenMP system on the CPU backend, its CUDA system on
// the CUDA backend); callers never see Thrust. Each call may allocate temporary memory, so keep them out
// of per-pixel loops. Failures (temporary memory, CUDA errors) come back as a Status.
//
// Element types (a call with another type does not link):
//   Sort, InclusiveScan, ExclusiveScan, Reduce:  int, unsigned, float, int64_t, uint64_t
//   SortByKey:   keys int, unsigned, float, int64_t, uint64_t  x  values int, unsigned, float
//   CopyIf:      values int, unsigned, float, uint64_t, float4  x  stencils int, unsigned, unsigned char
//
// Sorts are stable and ascending. Integer reductions and scans are exact; float ones may differ in the
// last bits between thread counts and backends (the grouping of the additions follows the partition).
#pragma once

#include <cstddef>

#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"

namespace Quor {
namespace gpu {

enum class ReduceOp : int { Sum = 0, Min = 1, Max = 2 };

template <class T>
Status Sort(T* data, size_t n, Stream stream = Stream());

// Sorts `keys` and applies the same permutation to `values`.
template <class K, class V>
Status SortByKey(K* keys, V* values, size_t n, Stream stream = Stream());

// out[i] = in[0] + ... + in[i]; `out` may be `in`.
template <class T>
Status InclusiveScan(const T* in, T* out, size_t n, Stream stream = Stream());

// out[i] = init + in[0] + ... + in[i - 1]; `out` may be `in`.
template <class T>
Status ExclusiveScan(const T* in, T* out, size_t n, T init = T(0), Stream stream = Stream());

// *result = init combined with every in[i] by `op` (init for n == 0). `result` is host memory.
template <class T>
Status Reduce(const T* in, size_t n, T* result, T init = T(0), ReduceOp op = ReduceOp::Sum,
              Stream stream = Stream());

// Copies, in order, the in[i] whose stencil[i] is non-zero to out (room for n); *count (host memory)
// receives how many were copied. `out` must not overlap `in`.
template <class T, class S>
Status CopyIf(const T* in, const S* stencil, size_t n, T* out, size_t* count, Stream stream = Stream());

}  // namespace gpu
}  // namespace Quor
