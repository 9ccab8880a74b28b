// The primitives' dispatcher and their CPU backend: the system's Thrust (Debian's, in /usr/include) with
// its OpenMP system, compiled by g++. The CUDA toolkit ships its own, newer Thrust in a folder of its
// own that only nvcc searches; the check below keeps this file from picking it up by accident.
// Thrust's default device system is CUDA, whose headers g++ must not need here; this file's Thrust
// instantiations all take the OpenMP policy explicitly.
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_OMP

#include "quorgpu/Primitives.h"

#include <thrust/system/omp/execution_policy.h>

#include "PrimitivesImpl.h"
#include "ProcessState.h"

#if defined(CCCL_VERSION)
#error "Primitives.cpp must be compiled with the system's Thrust (libthrust-dev), not the CUDA toolkit's"
#endif

namespace Quor {
namespace gpu {

namespace {
// Handed to primitives::Guard with each CPU call below. The code is dropped so that a number from
// the CPU side is never mistaken for one of Status's CUDA numbers.
Status CpuSystemError(int /*code*/) { return cudaErrorUnknown; }
}  // namespace

// Works in place on data. The steps here recur in the primitives below: settle empty input, reject
// null pointers, then pick the backend at run time. The stream matters only to the CUDA path, as
// the CPU call has finished when it returns.
template <class T>
Status Sort(T* data, size_t n, Stream stream)
{
  // Tested before the pointer, so a null array of length 0 is a success.
  if (n == 0) return cudaSuccess;
  if (data == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::Sort(data, n, stream);
#endif
  // Naming the OpenMP policy selects the CPU system for this call; the lambda captures by
  // reference, which suits a call that completes before the locals go away.
  return primitives::Guard([&] { primitives::Sort(thrust::omp::par, data, n); }, CpuSystemError);
}

// Keys and values must both be present and hold n elements each; one null array is enough to
// refuse the call.
template <class K, class V>
Status SortByKey(K* keys, V* values, size_t n, Stream stream)
{
  if (n == 0) return cudaSuccess;
  if (keys == nullptr || values == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::SortByKey(keys, values, n, stream);
#endif
  return primitives::Guard([&] { primitives::SortByKey(thrust::omp::par, keys, values, n); }, CpuSystemError);
}

template <class T>
Status InclusiveScan(const T* in, T* out, size_t n, Stream stream)
{
  if (n == 0) return cudaSuccess;
  if (in == nullptr || out == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::InclusiveScan(in, out, n, stream);
#endif
  return primitives::Guard([&] { primitives::InclusiveScan(thrust::omp::par, in, out, n); }, CpuSystemError);
}

template <class T>
Status ExclusiveScan(const T* in, T* out, size_t n, T init, Stream stream)
{
  if (n == 0) return cudaSuccess;
  if (in == nullptr || out == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::ExclusiveScan(in, out, n, init, stream);
#endif
  return primitives::Guard([&] { primitives::ExclusiveScan(thrust::omp::par, in, out, n, init); },
                           CpuSystemError);
}

// An empty input is valid and yields init, even with a null in, but result must always be given.
template <class T>
Status Reduce(const T* in, size_t n, T* result, T init, ReduceOp op, Stream stream)
{
  if (result == nullptr || (n != 0 && in == nullptr)) return cudaErrorInvalidValue;
  // Comes before the empty case, so an op outside the three known ones is refused whatever n is.
  if (op != ReduceOp::Sum && op != ReduceOp::Min && op != ReduceOp::Max) return cudaErrorInvalidValue;
  if (n == 0) {
    *result = init;
    return cudaSuccess;
  }
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::Reduce(in, n, result, init, op, stream);
#endif
  // The assignment happens only if the reduction returns normally; if it throws, *result keeps its
  // old value.
  return primitives::Guard([&] { *result = primitives::Reduce(thrust::omp::par, in, n, init, op); },
                           CpuSystemError);
}

// The number of kept elements is known only afterwards, through count, so a caller has to size out
// for the worst case of n elements.
template <class T, class S>
Status CopyIf(const T* in, const S* stencil, size_t n, T* out, size_t* count, Stream stream)
{
  // count is required even for empty input. It is zeroed before the remaining checks, so a call
  // refused for a null array still leaves 0 there.
  if (count == nullptr) return cudaErrorInvalidValue;
  *count = 0;
  if (n == 0) return cudaSuccess;
  if (in == nullptr || stencil == nullptr || out == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return primitives::cuda_backend::CopyIf(in, stencil, n, out, count, stream);
#endif
  return primitives::Guard([&] { *count = primitives::CopyIf(thrust::omp::par, in, stencil, n, out); },
                           CpuSystemError);
}

// The templates are defined in this source file, so other files can link only to the types
// instantiated here. A new scalar type has to be added to QUOR_PRIMITIVE_SCALARS.
#define QUOR_INSTANTIATE_SCALAR(T)                                   \
  template Status Sort<T>(T*, size_t, Stream);                       \
  template Status InclusiveScan<T>(const T*, T*, size_t, Stream);    \
  template Status ExclusiveScan<T>(const T*, T*, size_t, T, Stream); \
  template Status Reduce<T>(const T*, size_t, T*, T, ReduceOp, Stream);
#define QUOR_INSTANTIATE_KEY_VALUE(K, V) template Status SortByKey<K, V>(K*, V*, size_t, Stream);
#define QUOR_INSTANTIATE_COMPACTION(T, S) \
  template Status CopyIf<T, S>(const T*, const S*, size_t, T*, size_t*, Stream);
// Each list macro applies the given instantiation macro to its entries; this has to follow the
// template definitions above.
QUOR_PRIMITIVE_SCALARS(QUOR_INSTANTIATE_SCALAR)
QUOR_PRIMITIVE_KEY_VALUES(QUOR_INSTANTIATE_KEY_VALUE)
QUOR_PRIMITIVE_COMPACTIONS(QUOR_INSTANTIATE_COMPACTION)

}  // namespace gpu
}  // namespace Quor
