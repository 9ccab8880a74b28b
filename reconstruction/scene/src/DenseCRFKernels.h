// The refinement's two kernels, written once for both backends (DenseCRFKernelsCPU.cpp,
// DenseCRFKernelsCUDA.cu): the gathering of valid voxels with their energies and features, and the
// write-back of the refined labels.
//
// The gathering runs in two passes over the visible blocks, a count per block and, after an exclusive
// scan of the counts, the writes. The valid voxels thus land in the order of the visible list whatever
// the number of threads, so which voxels fit in the buffer, and the refinement of them, is reproducible.
#pragma once

#include <cstdint>

#include "DenseCRFRefiner.h"
#include "VoxelHashData.h"

namespace DenseCRFKernels {

#define QUOR_DENSECRF_ENTRY_POINTS                                                                        \
  void CountValidVoxels(const DenseCRFParams& params, const SceneData& s, int32_t numVisible,             \
                        int32_t* blockCounts);                                                            \
  void GatherValidVoxels(const DenseCRFParams& params, const SceneData& s, const HashParams& hashParams,  \
                         int32_t numVisible, const int32_t* blockOffsets, int32_t capacity, float* unary, \
                         float* features, int32_t* validIndex);                                           \
  void WriteLabels(const SceneData& s, int32_t n, const int32_t* validIndex, const float* probability,    \
                   const uint8_t* label);

namespace cpu {
QUOR_DENSECRF_ENTRY_POINTS
}
namespace cuda {
QUOR_DENSECRF_ENTRY_POINTS
}
#undef QUOR_DENSECRF_ENTRY_POINTS

}  // namespace DenseCRFKernels
