// Dense linear algebra over device memory: the products the reconstruction's solvers form on the GPU.
// On CUDA they are cuBLAS calls on a handle bound to a stream; on the CPU they are Eigen products run on
// the layer's workers. Header-only and defined per backend (Annotations.h), like the launch forms: include
// it from the backend sources of a kernel family (FooKernelsImpl.h). Users of the CPU form need Eigen 3 on
// their include path (Eigen3::Eigen); users of the CUDA form link CUDA::cublas.
//
// Matrices are column-major with a leading dimension, as in BLAS. Results come back as a BlasStatus whose
// numbers are cuBLAS's (0 success), so that a caller can report a failed product the same way on both
// backends.
#pragma once

#include <cstdint>
#include <vector>

#include "quorgpu/Annotations.h"
#include "quorgpu/Stream.h"
#include "quorgpu/WorkPool.h"

#if QUOR_BACKEND_CUDA
#include <cublas_v2.h>
#else
#include <Eigen/Core>
#endif

namespace Quor {
namespace gpu {

// cuBLAS's status numbers.
enum BlasStatus : int {
  BlasSuccess = 0,
  BlasNotInitialized = 1,
  BlasAllocFailed = 3,
  BlasInvalidValue = 7,
  BlasExecutionFailed = 13,
};

// A handle of the dense linear algebra: a cuBLAS handle bound to a stream on CUDA; on the CPU it only
// marks that it was created.
struct BlasHandle {
  void* impl = nullptr;
};

inline namespace QUOR_BACKEND_NAMESPACE {

#if QUOR_BACKEND_CUDA

inline BlasStatus BlasCreate(BlasHandle* handle, Stream stream)
{
  if (handle == nullptr) return BlasInvalidValue;
  cublasHandle_t h = nullptr;
  cublasStatus_t s = cublasCreate(&h);
  if (s != CUBLAS_STATUS_SUCCESS) return static_cast<BlasStatus>(s);
  s = cublasSetStream(h, static_cast<cudaStream_t>(stream.Handle()));
  if (s != CUBLAS_STATUS_SUCCESS) {
    cublasDestroy(h);
    return static_cast<BlasStatus>(s);
  }
  handle->impl = h;
  return BlasSuccess;
}

inline BlasStatus BlasDestroy(BlasHandle* handle)
{
  if (handle == nullptr || handle->impl == nullptr) return BlasNotInitialized;
  const cublasStatus_t s = cublasDestroy(static_cast<cublasHandle_t>(handle->impl));
  handle->impl = nullptr;
  return static_cast<BlasStatus>(s);
}

// C (m x n) = alpha * A^T * B + beta * C with A k x m and B k x n: one cublasSgemm on the handle's stream.
inline BlasStatus GemmTN(BlasHandle handle, int m, int n, int k, float alpha, const float* A, int lda,
                         const float* B, int ldb, float beta, float* C, int ldc)
{
  if (handle.impl == nullptr) return BlasNotInitialized;
  return static_cast<BlasStatus>(cublasSgemm(static_cast<cublasHandle_t>(handle.impl), CUBLAS_OP_T,
                                             CUBLAS_OP_N, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc));
}

#else

inline BlasStatus BlasCreate(BlasHandle* handle, Stream /*stream*/)
{
  if (handle == nullptr) return BlasInvalidValue;
  handle->impl = handle;  // any non-null mark
  return BlasSuccess;
}

inline BlasStatus BlasDestroy(BlasHandle* handle)
{
  if (handle == nullptr || handle->impl == nullptr) return BlasNotInitialized;
  handle->impl = nullptr;
  return BlasSuccess;
}

namespace blas_detail {
// Rows of A and B per piece of a tall product. The pieces do not depend on the number of threads, and
// their partial products are added in piece order, so the result is the same on any number of threads.
constexpr int kRowsPerPiece = 2048;
}  // namespace blas_detail

// C (m x n) = alpha * A^T * B + beta * C with A k x m and B k x n. The k rows are cut into fixed pieces
// whose partial products run on the workers; the partials are added in double, in piece order.
inline BlasStatus GemmTN(BlasHandle handle, int m, int n, int k, float alpha, const float* A, int lda,
                         const float* B, int ldb, float beta, float* C, int ldc)
{
  if (handle.impl == nullptr) return BlasNotInitialized;
  if (m < 0 || n < 0 || k < 0 || lda < (k > 1 ? k : 1) || ldb < (k > 1 ? k : 1) || ldc < (m > 1 ? m : 1))
    return BlasInvalidValue;
  if (m == 0 || n == 0) return BlasSuccess;
  using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
  using ConstMap = Eigen::Map<const Mat, 0, Eigen::OuterStride<>>;
  const int64_t pieces =
      (static_cast<int64_t>(k) + blas_detail::kRowsPerPiece - 1) / blas_detail::kRowsPerPiece;
  const int64_t mn = static_cast<int64_t>(m) * n;
  // Scratch of the calling thread, reused by later products of the same shape or smaller.
  thread_local std::vector<float> partials;
  if (partials.size() < static_cast<size_t>(pieces * mn)) partials.resize(static_cast<size_t>(pieces * mn));
  float* out = partials.data();
  const int participants = pool::LaunchParticipants();
  pool::ForEachChunk(pieces, participants, [&](int64_t p, int) {
    const int begin = static_cast<int>(p * blas_detail::kRowsPerPiece);
    const int rows = (k - begin < blas_detail::kRowsPerPiece) ? k - begin : blas_detail::kRowsPerPiece;
    const ConstMap a(A + begin, rows, m, Eigen::OuterStride<>(lda));
    const ConstMap b(B + begin, rows, n, Eigen::OuterStride<>(ldb));
    Eigen::Map<Mat> piece(out + p * mn, m, n);
    piece.noalias() = a.transpose() * b;
  });
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < m; ++r) {
      double sum = 0.0;
      for (int64_t p = 0; p < pieces; ++p) sum += out[p * mn + static_cast<int64_t>(c) * m + r];
      float& dst = C[static_cast<int64_t>(c) * ldc + r];
      // BLAS reads C only when beta is non-zero, so an uninitialised C with beta 0 is fine.
      dst = alpha * static_cast<float>(sum) + (beta != 0.f ? beta * dst : 0.f);
    }
  }
  return BlasSuccess;
}

#endif

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace gpu
}  // namespace Quor
