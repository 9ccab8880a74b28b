// The primitives written once against a Thrust execution policy. PrimitivesCPU.cpp includes this with
// the OpenMP policy (g++ and the system's Thrust), PrimitivesCUDA.cu with the CUDA policy (nvcc and the
// toolkit's Thrust); Primitives.cpp picks one per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <thrust/copy.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/system_error.h>

#include "quorgpu/Annotations.h"
#include "quorgpu/Primitives.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {
namespace gpu {
namespace primitives {

// Thrust reports failures by exception; the layer's callers get a status. `onSystemError` maps the error
// code of a thrust::system_error (a CUDA status on the CUDA backend).
template <class F, class M>
Status Guard(F&& body, M&& onSystemError)
{
  try {
    body();
    return cudaSuccess;
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  } catch (const thrust::system_error& e) {
    return onSystemError(e.code().value());
  } catch (...) {
    return cudaErrorUnknown;
  }
}

struct NonZero {
  template <class S>
  QUOR_HOST_DEVICE bool operator()(const S& s) const
  {
    return s != S(0);
  }
};

template <class T>
struct MinOf {
  QUOR_HOST_DEVICE T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <class T>
struct MaxOf {
  QUOR_HOST_DEVICE T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};

template <class Policy, class T>
void Sort(Policy policy, T* data, size_t n)
{
  thrust::stable_sort(policy, data, data + n);
}

template <class Policy, class K, class V>
void SortByKey(Policy policy, K* keys, V* values, size_t n)
{
  thrust::stable_sort_by_key(policy, keys, keys + n, values);
}

template <class Policy, class T>
void InclusiveScan(Policy policy, const T* in, T* out, size_t n)
{
  thrust::inclusive_scan(policy, in, in + n, out);
}

template <class Policy, class T>
void ExclusiveScan(Policy policy, const T* in, T* out, size_t n, T init)
{
  thrust::exclusive_scan(policy, in, in + n, out, init);
}

template <class Policy, class T>
T Reduce(Policy policy, const T* in, size_t n, T init, ReduceOp op)
{
  switch (op) {
    case ReduceOp::Min:
      return thrust::reduce(policy, in, in + n, init, MinOf<T>());
    case ReduceOp::Max:
      return thrust::reduce(policy, in, in + n, init, MaxOf<T>());
    case ReduceOp::Sum:
    default:
      return thrust::reduce(policy, in, in + n, init, thrust::plus<T>());
  }
}

template <class Policy, class T, class S>
size_t CopyIf(Policy policy, const T* in, const S* stencil, size_t n, T* out)
{
  T* end = thrust::copy_if(policy, in, in + n, stencil, out, NonZero());
  return static_cast<size_t>(end - out);
}

// Defined in PrimitivesCUDA.cu (CUDA build only); the dispatcher has checked the arguments.
namespace cuda_backend {
template <class T>
Status Sort(T* data, size_t n, Stream stream);
template <class K, class V>
Status SortByKey(K* keys, V* values, size_t n, Stream stream);
template <class T>
Status InclusiveScan(const T* in, T* out, size_t n, Stream stream);
template <class T>
Status ExclusiveScan(const T* in, T* out, size_t n, T init, Stream stream);
template <class T>
Status Reduce(const T* in, size_t n, T* result, T init, ReduceOp op, Stream stream);
template <class T, class S>
Status CopyIf(const T* in, const S* stencil, size_t n, T* out, size_t* count, Stream stream);
}  // namespace cuda_backend

}  // namespace primitives
}  // namespace gpu
}  // namespace Quor

// The type lists of the public header, for the explicit instantiations of each backend and dispatcher.
// clang-format off
#define QUOR_PRIMITIVE_SCALARS(X) X(int) X(unsigned) X(float) X(int64_t) X(uint64_t)
#define QUOR_PRIMITIVE_KEY_VALUES(X)                                     \
  X(int, int) X(int, unsigned) X(int, float)                             \
  X(unsigned, int) X(unsigned, unsigned) X(unsigned, float)              \
  X(float, int) X(float, unsigned) X(float, float)                       \
  X(int64_t, int) X(int64_t, unsigned) X(int64_t, float)                 \
  X(uint64_t, int) X(uint64_t, unsigned) X(uint64_t, float)
#define QUOR_PRIMITIVE_COMPACTIONS(X)                                    \
  X(int, int) X(int, unsigned) X(int, unsigned char)                     \
  X(unsigned, int) X(unsigned, unsigned) X(unsigned, unsigned char)      \
  X(float, int) X(float, unsigned) X(float, unsigned char)               \
  X(uint64_t, int) X(uint64_t, unsigned) X(uint64_t, unsigned char)      \
  X(float4, int) X(float4, unsigned) X(float4, unsigned char)
// clang-format on
