// The reconstruction's GPU constants. A constant has internal linkage (quorgpu/Constant.h), so each
// source that includes this header holds its own copy, and its kernels read that copy. To keep the copies
// one block as the kernels expect, every including source registers a copier per constant at start-up,
// and an upload (DataProcessUtil::UpdateConstCuda...) writes every copy of the active backend.
//
// To add a constant: declare it below, add its block to ConstantBlock and a copier to the registrar.
#pragma once

#include <cstddef>
#include <vector>

#include "DataProcessUtil.h"
#include "quorgpu/Constant.h"
#include "quorgpu/Status.h"

namespace DataProcessUtil {

enum class ConstantBlock { CameraParams, CameraFrustum, BoundaryParams };

struct ConstantCopy {
  ConstantBlock block;
  bool cuda;                                 // the copy lives in CUDA constant memory
  Quor::gpu::Status (*size)(size_t* bytes);  // the runtime's size of the constant
  Quor::gpu::Status (*copy)(const void* record, size_t bytes);
};

// The registry (ReconConstants.cpp): filled during static initialisation, read-only afterwards.
void RegisterConstantCopy(const ConstantCopy& copy);
// Every registered copy, of all blocks and both backends.
const std::vector<ConstantCopy>& ConstantCopies();
// The camera record last uploaded, for host code (a launcher sizing its grid from it): the host cannot
// read CUDA constant memory directly.
const CudaCameraParams& HostCameraParams();

QUOR_CONSTANT(CudaCameraParams, constCudaCameraParams);
QUOR_CONSTANT(CameraFrustum, constCudaCameraFrustum);
QUOR_CONSTANT(BoundaryParams, constCudaBoundaryParams);

namespace {

#if QUOR_BACKEND_CUDA
constexpr bool kCudaCopies = true;
#else
constexpr bool kCudaCopies = false;
#endif

template <class T>
Quor::gpu::Status SymbolSize(T& symbol, size_t* bytes)
{
#if QUOR_BACKEND_CUDA
  return Quor::gpu::FromCudaRuntime(cudaGetSymbolSize(bytes, symbol));
#else
  *bytes = Quor::gpu::ConstantSize(symbol);
  return Quor::gpu::cudaSuccess;
#endif
}

struct ReconConstantRegistrar {
  ReconConstantRegistrar()
  {
    const bool cuda = kCudaCopies;
    RegisterConstantCopy(
        {ConstantBlock::CameraParams, cuda, [](size_t* b) { return SymbolSize(constCudaCameraParams, b); },
         [](const void* r, size_t b) { return Quor::gpu::CopyToConstant(constCudaCameraParams, r, b); }});
    RegisterConstantCopy(
        {ConstantBlock::CameraFrustum, cuda, [](size_t* b) { return SymbolSize(constCudaCameraFrustum, b); },
         [](const void* r, size_t b) { return Quor::gpu::CopyToConstant(constCudaCameraFrustum, r, b); }});
    RegisterConstantCopy(
        {ConstantBlock::BoundaryParams, cuda,
         [](size_t* b) { return SymbolSize(constCudaBoundaryParams, b); },
         [](const void* r, size_t b) { return Quor::gpu::CopyToConstant(constCudaBoundaryParams, r, b); }});
  }
};
[[maybe_unused]] const ReconConstantRegistrar reconConstantRegistrar;

}  // namespace

}  // namespace DataProcessUtil
