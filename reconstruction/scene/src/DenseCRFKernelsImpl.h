// The bodies of the refinement's kernels (DenseCRFKernels.h); included once per backend.
#pragma once

#include <cmath>

#include "DenseCRFKernels.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Launch.h"

#if QUOR_BACKEND_CPU && defined(__AVX2__)
#include <immintrin.h>
#endif

namespace DenseCRFKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;

namespace {
constexpr int kClasses = 15;
constexpr int kFeatures = 6;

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

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// The valid voxels of a block's row of eight, as a bit mask (bit k for voxel k).
inline unsigned ValidRowAVX2(const Voxel_sdf32* row, __m256i weightMin, __m256i sdfLimit)
{
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4));
  const __m256i low = _mm256_permute4x64_epi64(
      _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0x88)), 0xD8);
  const __m256i sdf = _mm256_abs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(low, 16), 16));
  const __m256i weight = _mm256_and_si256(_mm256_srli_epi32(low, 16), _mm256_set1_epi32(0xFF));
  // weight >= min and |sdf| <= limit, as not (min > weight) and not (|sdf| > limit).
  const __m256i invalid =
      _mm256_or_si256(_mm256_cmpgt_epi32(weightMin, weight), _mm256_cmpgt_epi32(sdf, sdfLimit));
  return static_cast<unsigned>(~_mm256_movemask_ps(_mm256_castsi256_ps(invalid))) & 0xFFu;
}
#endif

// The number of valid voxels of a block.
QUOR_HOST_DEVICE inline int32_t CountValidInBlock(int32_t validWeight, int sdfLimit,
                                                  const Voxel_sdf32* voxels)
{
  int32_t count = 0;
#if QUOR_BACKEND_CPU && defined(__AVX2__)
  const __m256i weightMin = _mm256_set1_epi32(validWeight), limit = _mm256_set1_epi32(sdfLimit);
  for (int r = 0; r < kVoxelsPerBlock; r += 8)
    count += __builtin_popcount(ValidRowAVX2(voxels + r, weightMin, limit));
#else
  for (int i = 0; i < kVoxelsPerBlock; ++i) count += IsValidVoxel(validWeight, sdfLimit, voxels[i]) ? 1 : 0;
#endif
  return count;
}
}  // namespace

void CountValidVoxels(const DenseCRFParams& params, const SceneData& s, int32_t numVisible,
                      int32_t* blockCounts)
{
  if (numVisible <= 0) return;
  const int32_t validWeight = params.validWeight;
  const int sdfLimit = ValidSDFLimit(params.validMaxSDF);
  (void)gpu::ParallelFor(numVisible, [=] QUOR_HOST_DEVICE(int64_t b) {
    const BlockIndex e = s.d_hashVisible[b];
    blockCounts[b] =
        e.firstVoxel >= 0 ? CountValidInBlock(validWeight, sdfLimit, s.d_SDFBlocks + e.firstVoxel) : 0;
  });
}

void GatherValidVoxels(const DenseCRFParams& params, const SceneData& s, const HashParams& hp,
                       int32_t numVisible, const int32_t* blockOffsets, int32_t total, int32_t capacity,
                       float* unary, float* features, int32_t* validIndex)
{
  if (numVisible <= 0) return;
  const float voxelSize = hp.m_voxelSize;
  const bool color = s.d_colorBlocks != nullptr && hp.m_colorSubdivision == 1;
  const int32_t validWeight = params.validWeight;
  const int sdfLimit = ValidSDFLimit(params.validMaxSDF);
  (void)gpu::ParallelFor(numVisible, [=] QUOR_HOST_DEVICE(int64_t b) {
    const BlockIndex e = s.d_hashVisible[b];
    int32_t k = blockOffsets[b];
    // A block without valid voxels (its offset equals the next one's) writes nothing.
    const int32_t end = b + 1 < numVisible ? blockOffsets[b + 1] : total;
    if (e.firstVoxel < 0 || k >= capacity || k == end) return;
    for (int i = 0; i < kVoxelsPerBlock && k < capacity; ++i) {
      const int index = e.firstVoxel + i;
      const Voxel_sdf32 v = s.d_SDFBlocks[index];
      if (!IsValidVoxel(validWeight, sdfLimit, v)) continue;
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

// The write-back after the volume may have moved blocks since the gathering: each gathered block
// (`blocks`, as the visible list held them then; its voxels from blockOffsets[b] on) is looked up in
// the hash by its position, and its voxels are written where the block lies now. missing[b] is 1 for a
// block with voxels to write that the hash no longer holds, 0 otherwise.
void WriteLabelsToBlocks(const SceneData& s, const HashParams& hashParams, int32_t numBlocks,
                         const BlockIndex* blocks, const int32_t* blockOffsets, int32_t total, int32_t n,
                         const int32_t* validIndex, const float* probability, const uint8_t* label,
                         int32_t* missing)
{
  if (numBlocks <= 0) return;
  const HashParams hp = hashParams;
  (void)gpu::ParallelFor(numBlocks, [=] QUOR_HOST_DEVICE(int64_t b) {
    const int32_t begin = blockOffsets[b];
    int32_t end = b + 1 < numBlocks ? blockOffsets[b + 1] : total;
    end = end < n ? end : n;
    missing[b] = 0;
    if (begin >= end) return;
    const BlockIndex then = blocks[b];
    const int entry = VoxelHash::FindEntry(hp, s.d_hash, then.blockPos);
    if (entry < 0) {
      missing[b] = 1;
      return;
    }
    const int first = s.d_hash[entry].firstVoxel;
    for (int32_t k = begin; k < end; ++k) {
      Voxel_sdf32& v = s.d_SDFBlocks[first + (validIndex[k] - then.firstVoxel)];
      v.label = label[k];
      v.labelConfidence = probability[k];
    }
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace DenseCRFKernels
