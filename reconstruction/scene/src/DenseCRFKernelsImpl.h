// The bodies of the refinement's kernels (DenseCRFKernels.h); included once per backend.
#pragma once

#include <cmath>

#include "DenseCRFKernels.h"
#include "quorgpu/Launch.h"

namespace DenseCRFKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;

namespace {
constexpr int kClasses = 15;
constexpr int kFeatures = 6;

QUOR_HOST_DEVICE inline bool IsValidVoxel(const DenseCRFParams& params, const Voxel_sdf32& v)
{
  const float sdf = static_cast<float>(v.sdf) / kSDFScale;
  return static_cast<int32_t>(v.weight) >= params.validWeight && fabsf(sdf) <= params.validMaxSDF;
}

// The energies of a voxel from its fused label and confidence: the label takes the confidence (kept
// within [1/15, 0.99], so that no class is ruled out), the other classes share the rest; a voxel
// without a label is uniform and takes its label from its neighbours.
QUOR_HOST_DEVICE inline void Unary(const Voxel_sdf32& v, float* out)
{
  const int label = v.label;
  if (label >= 1 && label <= kClasses && v.labelConfidence > 0.0f) {
    const float p = fminf(fmaxf(v.labelConfidence, 1.0f / kClasses), 0.99f);
    const float own = -logf(p), other = -logf((1.0f - p) / (kClasses - 1));
    for (int c = 0; c < kClasses; ++c) out[c] = c == label - 1 ? own : other;
  } else {
    const float u = -logf(1.0f / kClasses);
    for (int c = 0; c < kClasses; ++c) out[c] = u;
  }
}
}  // namespace

void CountValidVoxels(const DenseCRFParams& params, const SceneData& s, int32_t numVisible,
                      int32_t* blockCounts)
{
  if (numVisible <= 0) return;
  (void)gpu::ParallelFor(numVisible, [=] QUOR_HOST_DEVICE(int64_t b) {
    const BlockIndex e = s.d_hashVisible[b];
    int32_t count = 0;
    if (e.firstVoxel >= 0)
      for (int i = 0; i < kVoxelsPerBlock; ++i)
        count += IsValidVoxel(params, s.d_SDFBlocks[e.firstVoxel + i]) ? 1 : 0;
    blockCounts[b] = count;
  });
}

void GatherValidVoxels(const DenseCRFParams& params, const SceneData& s, const HashParams& hp,
                       int32_t numVisible, const int32_t* blockOffsets, int32_t capacity, float* unary,
                       float* features, int32_t* validIndex)
{
  if (numVisible <= 0) return;
  const float voxelSize = hp.m_voxelSize;
  const bool color = s.d_colorBlocks != nullptr && hp.m_colorSubdivision == 1;
  (void)gpu::ParallelFor(numVisible, [=] QUOR_HOST_DEVICE(int64_t b) {
    const BlockIndex e = s.d_hashVisible[b];
    int32_t k = blockOffsets[b];
    if (e.firstVoxel < 0 || k >= capacity) return;
    for (int i = 0; i < kVoxelsPerBlock && k < capacity; ++i) {
      const int index = e.firstVoxel + i;
      const Voxel_sdf32 v = s.d_SDFBlocks[index];
      if (!IsValidVoxel(params, v)) continue;
      validIndex[k] = index;
      Unary(v, unary + static_cast<size_t>(k) * kClasses);
      const int lx = i % kSDFBlockSize, ly = (i / kSDFBlockSize) % kSDFBlockSize,
                lz = i / (kSDFBlockSize * kSDFBlockSize);
      float* f = features + static_cast<size_t>(k) * kFeatures;
      f[0] = static_cast<float>(e.blockPos.x * kSDFBlockSize + lx) * voxelSize / params.spatialStdDev;
      f[1] = static_cast<float>(e.blockPos.y * kSDFBlockSize + ly) * voxelSize / params.spatialStdDev;
      f[2] = static_cast<float>(e.blockPos.z * kSDFBlockSize + lz) * voxelSize / params.spatialStdDev;
      if (color) {
        const Voxel_color c = s.d_colorBlocks[index];
        f[3] = static_cast<float>(c.r) / params.colorStdDev;
        f[4] = static_cast<float>(c.g) / params.colorStdDev;
        f[5] = static_cast<float>(c.b) / params.colorStdDev;
      } else {
        f[3] = f[4] = f[5] = 0.0f;
      }
      ++k;
    }
  });
}

void WriteLabels(const SceneData& s, int32_t n, const int32_t* validIndex, const float* probability,
                 const uint8_t* label)
{
  if (n <= 0) return;
  (void)gpu::ParallelFor(n, [=] QUOR_HOST_DEVICE(int64_t i) {
    Voxel_sdf32& v = s.d_SDFBlocks[validIndex[i]];
    v.label = label[i];
    v.labelConfidence = probability[i];
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace DenseCRFKernels
