// The camera tracking's launches, written once. Included by CUDAIterativeClosestPointKernelsCPU.cpp (g++:
// namespace icp::cpu) and CUDAIterativeClosestPointKernelsCUDA.cu (nvcc: namespace icp::cuda).
#pragma once

#include "CUDAIterativeClosestPointBackends.h"

namespace Quor {
namespace icp {
namespace QUOR_BACKEND_NAMESPACE {

// One work item per pixel. The width is widened to 64 bits before it is multiplied by the height,
// so the product is not computed in 32 bits.
gpu::Status Correspondences(const CorrespondenceFunctor& f, gpu::Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(f.w) * f.h, f);
}

// Two launches on one stream, which runs them in order: the per-row pass first, then a single work
// item for the total. If the first launch is refused, its status is returned and the total is not
// launched.
gpu::Status SystemRows(const SystemRowsFunctor& f, const ErrorTotalFunctor& total, gpu::Stream stream)
{
  const gpu::Status s = gpu::ParallelFor(stream, ErrorRows(f.numPixels), f);
  if (s != gpu::cudaSuccess) return s;
  return gpu::ParallelFor(stream, 1, total);
}

gpu::BlasStatus BlasCreate(gpu::BlasHandle* handle, gpu::Stream stream) { return gpu::BlasCreate(handle, stream); }

gpu::BlasStatus BlasDestroy(gpu::BlasHandle* handle) { return gpu::BlasDestroy(handle); }

// The least-squares solver calls this with the same matrix as A and B, m = 6, n = 7 and k
// observations, so one product gives A^T A and, in the seventh column, A^T b.
gpu::BlasStatus GemmTN(gpu::BlasHandle handle, int m, int n, int k, float alpha, const float* A, int lda,
                       const float* B, int ldb, float beta, float* C, int ldc)
{
  return gpu::GemmTN(handle, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace icp
}  // namespace Quor
