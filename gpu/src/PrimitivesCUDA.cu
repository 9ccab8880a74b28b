// The primitives' CUDA backend: the CUDA toolkit's own Thrust with its CUDA system, compiled by nvcc
// (which cannot compile Thrust's OpenMP system; that one lives in Primitives.cpp).
#include <thrust/system/cuda/execution_policy.h>

#include "PrimitivesImpl.h"

namespace Quor {
namespace gpu {
namespace primitives {
namespace cuda_backend {

namespace {
Status CudaSystemError(int code) { return FromCudaRuntime(code); }
auto Policy(Stream stream) { return thrust::cuda::par.on(static_cast<cudaStream_t>(stream.Handle())); }
}  // namespace

template <class T>
Status Sort(T* data, size_t n, Stream stream)
{
  return Guard([&] { primitives::Sort(Policy(stream), data, n); }, CudaSystemError);
}

template <class K, class V>
Status SortByKey(K* keys, V* values, size_t n, Stream stream)
{
  return Guard([&] { primitives::SortByKey(Policy(stream), keys, values, n); }, CudaSystemError);
}

template <class T>
Status InclusiveScan(const T* in, T* out, size_t n, Stream stream)
{
  return Guard([&] { primitives::InclusiveScan(Policy(stream), in, out, n); }, CudaSystemError);
}

template <class T>
Status ExclusiveScan(const T* in, T* out, size_t n, T init, Stream stream)
{
  return Guard([&] { primitives::ExclusiveScan(Policy(stream), in, out, n, init); }, CudaSystemError);
}

template <class T>
Status Reduce(const T* in, size_t n, T* result, T init, ReduceOp op, Stream stream)
{
  return Guard([&] { *result = primitives::Reduce(Policy(stream), in, n, init, op); }, CudaSystemError);
}

template <class T, class S>
Status CopyIf(const T* in, const S* stencil, size_t n, T* out, size_t* count, Stream stream)
{
  return Guard([&] { *count = primitives::CopyIf(Policy(stream), in, stencil, n, out); }, CudaSystemError);
}

#define QUOR_INSTANTIATE_SCALAR(T)                                   \
  template Status Sort<T>(T*, size_t, Stream);                       \
  template Status InclusiveScan<T>(const T*, T*, size_t, Stream);    \
  template Status ExclusiveScan<T>(const T*, T*, size_t, T, Stream); \
  template Status Reduce<T>(const T*, size_t, T*, T, ReduceOp, Stream);
#define QUOR_INSTANTIATE_KEY_VALUE(K, V) template Status SortByKey<K, V>(K*, V*, size_t, Stream);
#define QUOR_INSTANTIATE_COMPACTION(T, S) \
  template Status CopyIf<T, S>(const T*, const S*, size_t, T*, size_t*, Stream);
QUOR_PRIMITIVE_SCALARS(QUOR_INSTANTIATE_SCALAR)
QUOR_PRIMITIVE_KEY_VALUES(QUOR_INSTANTIATE_KEY_VALUE)
QUOR_PRIMITIVE_COMPACTIONS(QUOR_INSTANTIATE_COMPACTION)

}  // namespace cuda_backend
}  // namespace primitives
}  // namespace gpu
}  // namespace Quor
