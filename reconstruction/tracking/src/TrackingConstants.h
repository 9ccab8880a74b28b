// The constant blocks that the volume's and the ray caster's kernels read. Constants are per source file
// (quorgpu/Constant.h): the camera and boundary blocks are the image module's (ReconConstants.h), whose
// uploads write every source's copy; the volume's parameter block is read only by the tracking kernels,
// whose two backend sources each hold one copy, written by UploadHashParams (TrackingKernelsImpl.h).
#pragma once

#include "ReconConstants.h"
#include "VoxelHashData.h"
#include "quorgpu/Constant.h"
#include "quorrecon/DataProcessUtil.h"

namespace VoxelHash {

QUOR_CONSTANT(HashParams, constCudaHashParams);
using DataProcessUtil::constCudaBoundaryParams;
using DataProcessUtil::constCudaCameraParams;

}  // namespace VoxelHash
