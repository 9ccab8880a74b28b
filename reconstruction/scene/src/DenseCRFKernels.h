// The refinement's two kernels, written once for both backends (DenseCRFKernelsCPU.cpp,
// DenseCRFKernelsCUDA.cu): the gathering of valid voxels with their energies and features, and the
// write-back of the refined labels.
//
// The gathering runs in two passes over the visible blocks, a count per block and, after an exclusive
// scan of the counts, the writes. The valid voxels thus land in the order of the visible list whatever
// the number of threads, so which voxels fit in the buffer, and the refinement of them, is reproducible.
// The second pass visits only the blocks the first found valid voxels in.
#pragma once

#include <cmath>
#include <cstdint>

#include "DenseCRFRefiner.h"
#include "VoxelHashData.h"
#include "quorgpu/Annotations.h"

namespace DenseCRFKernels {

// A voxel refined: observed often enough, and near the surface.
QUOR_HOST_DEVICE inline bool IsValidVoxel(const DenseCRFParams& params, const Voxel_sdf32& v)
{
  const float sdf = static_cast<float>(v.sdf) / kSDFScale;
  return static_cast<int32_t>(v.weight) >= params.validWeight && fabsf(sdf) <= params.validMaxSDF;
}

// The largest distance magnitude |sdf| (in the voxel's integer units) that IsValidVoxel accepts, or -1
// when it accepts none: the quotient |sdf| / kSDFScale grows with |sdf| (a rounded division is monotonic)
// and keeps its magnitude under a sign change, so the distances it accepts are exactly those of
// magnitude up to this limit. The scans of the backends then compare integers.
inline int ValidSDFLimit(float validMaxSDF)
{
  auto accepted = [&](int a) { return static_cast<float>(a) / kSDFScale <= validMaxSDF; };
  if (!accepted(0)) return -1;
  int lo = 0, hi = 32768;  // accepted(lo); the search ends with the largest accepted value in [lo, hi]
  if (accepted(hi)) return hi;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (accepted(mid) ? lo : hi) = mid;
  }
  return lo;
}

// IsValidVoxel with the distance limit of ValidSDFLimit.
QUOR_HOST_DEVICE inline bool IsValidVoxel(int32_t validWeight, int sdfLimit, const Voxel_sdf32& v)
{
  const int sdf = v.sdf;
  return static_cast<int32_t>(v.weight) >= validWeight && (sdf < 0 ? -sdf : sdf) <= sdfLimit;
}

#define QUOR_DENSECRF_ENTRY_POINTS                                                                          \
  void CountValidVoxels(const DenseCRFParams& params, const SceneData& s, int32_t numVisible,               \
                        int32_t* blockCounts);                                                              \
  void GatherValidVoxels(const DenseCRFParams& params, const SceneData& s, const HashParams& hashParams,    \
                         int32_t numVisible, const int32_t* blockOffsets, int32_t total, int32_t capacity,  \
                         float* unary, float* features, int32_t* validIndex);                               \
  void WriteLabels(const SceneData& s, int32_t n, const int32_t* validIndex, const float* probability,      \
                   const uint8_t* label);                                                                   \
  void WriteLabelsToBlocks(const SceneData& s, const HashParams& hashParams, int32_t numBlocks,             \
                           const BlockIndex* blocks, const int32_t* blockOffsets, int32_t total, int32_t n, \
                           const int32_t* validIndex, const float* probability, const uint8_t* label,       \
                           int32_t* missing);

namespace cpu {
QUOR_DENSECRF_ENTRY_POINTS
}
namespace cuda {
QUOR_DENSECRF_ENTRY_POINTS
}
#undef QUOR_DENSECRF_ENTRY_POINTS

}  // namespace DenseCRFKernels
