// Constant memory.
//
//   QUOR_CONSTANT(CameraParams, c_camera);           // at namespace scope of a kernel source
//   CopyToConstant(c_camera, params);                // from host code of the same source
//
// Under nvcc the declaration is a __constant__ variable, under g++ a namespace-scope object; either way it
// has internal linkage, so each backend source of a kernel family (and each source that includes the
// declaring header) holds its own copy. Upload from the source whose kernels read it, between launches.
#pragma once

#include <cstddef>
#include <cstring>

#include "quorgpu/Annotations.h"
#include "quorgpu/Status.h"

#if QUOR_BACKEND_CUDA
#include <cuda_runtime.h>
// Kernel bodies are host-device functions; in a .cu file only their device side runs, so a constant read
// on the host side is never executed and the compiler's warning about it is noise.
#pragma nv_diag_suppress 20091
#define QUOR_CONSTANT(Type, name) [[maybe_unused]] static __constant__ Type name
#else
#define QUOR_CONSTANT(Type, name) [[maybe_unused]] static Type name
#endif

namespace Quor {
namespace gpu {
inline namespace QUOR_BACKEND_NAMESPACE {

// Copies `bytes` from host memory to `symbol` at byte `offset`; a range past the symbol's end is
// cudaErrorInvalidValue and copies nothing.
template <class T>
Status CopyToConstant(T& symbol, const void* src, size_t bytes, size_t offset = 0)
{
  if (offset > sizeof(T) || bytes > sizeof(T) - offset) return cudaErrorInvalidValue;
  if (bytes == 0) return cudaSuccess;
  if (src == nullptr) return cudaErrorInvalidValue;
#if QUOR_BACKEND_CUDA
  return FromCudaRuntime(cudaMemcpyToSymbol(symbol, src, bytes, offset, cudaMemcpyHostToDevice));
#else
  std::memcpy(reinterpret_cast<unsigned char*>(&symbol) + offset, src, bytes);
  return cudaSuccess;
#endif
}

template <class T>
Status CopyToConstant(T& symbol, const T& value)
{
  return CopyToConstant(symbol, &value, sizeof(T), 0);
}

// The size of a constant symbol, as cudaGetSymbolSize reports it.
template <class T>
constexpr size_t ConstantSize(const T&)
{
  return sizeof(T);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace gpu
}  // namespace Quor
