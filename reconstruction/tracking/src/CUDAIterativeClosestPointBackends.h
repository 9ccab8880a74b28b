// The entry points each backend of the camera tracking's GPU passes defines, declared for both backend
// namespaces so that the dispatch can call either.
#pragma once

#include "CUDAIterativeClosestPointKernels.h"
#include "quorgpu/DenseLinearAlgebra.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

#define QUOR_ICP_ENTRY_POINTS                                                                               \
  gpu::Status Correspondences(const CorrespondenceFunctor& f, gpu::Stream stream);                          \
  gpu::Status SystemRows(const SystemRowsFunctor& f, const ErrorTotalFunctor& total, gpu::Stream stream);   \
  gpu::BlasStatus BlasCreate(gpu::BlasHandle* handle, gpu::Stream stream);                                  \
  gpu::BlasStatus BlasDestroy(gpu::BlasHandle* handle);                                                     \
  gpu::BlasStatus GemmTN(gpu::BlasHandle handle, int m, int n, int k, float alpha, const float* A, int lda, \
                         const float* B, int ldb, float beta, float* C, int ldc);

namespace Quor {
namespace icp {
namespace cpu {
QUOR_ICP_ENTRY_POINTS

// The CPU's form of one iteration's system: the pass of SystemRowsFunctor (the same pixel terms and the
// same eight-pixel observation rows) with the products [A^T A | A^T b] of those rows accumulated in the
// pass itself instead of written out for the product of the dense linear algebra. Each block of
// kFusedChunkPixels pixels sums into its own entry of `partials` (at least FusedChunks(numPixels)
// entries), in single precision within the block and in double from there; the blocks are then added
// in order, so the result does not depend on the number of workers. The 6 x 7 column-major result is
// added onto `normalEquations` (42 floats), the error sum and the count are stored.
struct NormalEquationPartial {
  double ata[21];  // upper triangle of A^T A, row by row
  double atb[6];
  double error;
  int64_t count;
};
constexpr int64_t kFusedChunkPixels = 1024;
inline int64_t FusedChunks(int64_t numPixels)
{
  return (numPixels + kFusedChunkPixels - 1) / kFusedChunkPixels;
}
void FusedNormalEquations(const SystemRowsFunctor& f, NormalEquationPartial* partials, float* normalEquations,
                          float* errorSum, int* numCorrespondences);

// One image's share of a pass over the image pyramids: the normals of a level (when `normals` is set) and
// the next coarser level's points resampled from it (when `coarser` is set). Both only read the level's
// points, so one launch does them together.
struct PyramidLevelWork {
  const float4* points;
  unsigned w, h;
  float4* normals;
  float4* coarser;
  unsigned coarserW, coarserH;
};
// The work of `count` images in one launch over all their rows, computed row by row exactly as the image
// module's own resampling and normal launches compute it.
void PyramidPass(const PyramidLevelWork* images, int count);
}  // namespace cpu
namespace cuda {
QUOR_ICP_ENTRY_POINTS
}
}  // namespace icp
}  // namespace Quor

#undef QUOR_ICP_ENTRY_POINTS
