// The entry points each backend of the camera tracking's GPU passes defines, declared for both backend
// namespaces so that the dispatch can call either.
#pragma once

#include "CUDAIterativeClosestPointKernels.h"
#include "quorgpu/DenseLinearAlgebra.h"
#include "quorgpu/Status.h"

#define QUOR_ICP_ENTRY_POINTS                                                                               \
  gpu::Status Correspondences(const CorrespondenceFunctor& f, gpu::Stream stream);                        \
  gpu::Status SystemRows(const SystemRowsFunctor& f, const ErrorTotalFunctor& total, gpu::Stream stream); \
  gpu::BlasStatus BlasCreate(gpu::BlasHandle* handle, gpu::Stream stream);                                \
  gpu::BlasStatus BlasDestroy(gpu::BlasHandle* handle);                                                   \
  gpu::BlasStatus GemmTN(gpu::BlasHandle handle, int m, int n, int k, float alpha, const float* A, int lda, \
                         const float* B, int ldb, float beta, float* C, int ldc);

namespace Quor {
namespace icp {
namespace cpu {
QUOR_ICP_ENTRY_POINTS
}
namespace cuda {
QUOR_ICP_ENTRY_POINTS
}
}  // namespace icp
}  // namespace Quor

#undef QUOR_ICP_ENTRY_POINTS
