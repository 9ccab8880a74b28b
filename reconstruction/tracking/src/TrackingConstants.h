// The constant blocks that the volume's and the ray caster's kernels read. Constants are per source file
// (quorgpu/Constant.h): only the two backend sources of the tracking kernels include the kernel headers,
// so each backend holds one copy of each, written by the uploads of TrackingKernelsImpl.h.
#pragma once

#include "VoxelHashData.h"
#include "quorgpu/Constant.h"
#include "quorrecon/DataProcessUtil.h"

namespace VoxelHash {

QUOR_CONSTANT(HashParams, constCudaHashParams);
QUOR_CONSTANT(CudaCameraParams, constCudaCameraParams);
QUOR_CONSTANT(BoundaryParams, constCudaBoundaryParams);

}  // namespace VoxelHash
