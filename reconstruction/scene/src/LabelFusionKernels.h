// The label fusion's kernel bodies, written once for both backends (LabelFusionKernelsImpl.h).
#pragma once

#include <cstdint>

#include "LabelFusion.h"
#include "ReconConstants.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Block.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Texture.h"

namespace VoxelHash {

namespace gpu = Quor::gpu;
using DataProcessUtil::constCudaCameraParams;

struct BitOr {
  QUOR_HOST_DEVICE uint32_t operator()(uint32_t a, uint32_t b) const { return a | b; }
};

struct LabelFusionParams {
  float updateThreshold;
  float decayRate;
  float truncationBand;
  float minDistance;
};

QUOR_HOST_DEVICE inline void FuseLabelVoxel(const HashParams& p, const CudaCameraParams& c,
                                            const LabelFusionParams& lp, const gpu::Texture2D<float>& depth,
                                            const gpu::Texture2D<unsigned char>& labels,
                                            const gpu::Texture2D<float>& confidence, float3 world,
                                            Voxel_sdf32& v)
{
  const float3 pc = Transform(p.m_worldToCamera, world);
  const float2 uv = Project(c, pc);
  int px, py;
  if (!NearestPixel(c, uv, px, py)) return;
  const float d = depth.Read(px, py);
  if (!ValidDepth(d) || !(d > lp.minDistance)) return;
  const float sdf = d - pc.z;
  if (!(sdf > -lp.truncationBand && sdf < lp.truncationBand)) return;
  const unsigned char observed = labels.Read(px, py);
  const float conf = confidence.Read(px, py);
  const float m = MaxF(v.labelConfidence * lp.decayRate, lp.updateThreshold);
  const float updated = MaxF(m, conf);
  if (updated != m) v.label = observed;
  v.labelConfidence = updated;
}

constexpr unsigned kLabelThreads = 512;

struct UpdateLabelVoxelAsymKernel {
  struct Shared {
    BlockIndex entry;
    uint32_t bits[kLabelThreads];
  };
  static constexpr int kPhases = 4;
  SceneData s;
  HashParams p;  // by value: the volume's constant block is the tracking kernels' own
  LabelFusionParams lp;
  gpu::Texture2D<float> depth;
  gpu::Texture2D<unsigned char> labels;
  gpu::Texture2D<float> confidence;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (t.rank == 0) sh.entry = s.d_hashVisible[t.blockIdx.x];
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh) const
  {
    sh.bits[t.rank] = 0;
    const BlockIndex e = sh.entry;
    if (e.firstVoxel < 0 || t.rank >= static_cast<unsigned>(kVoxelsPerBlock)) return;
    Voxel_sdf32& v = s.d_SDFBlocks[e.firstVoxel + t.rank];
    FuseLabelVoxel(p, constCudaCameraParams, lp, depth, labels, confidence,
                   VoxelWorld(p, e.blockPos, static_cast<int>(t.rank)), v);
    sh.bits[t.rank] = 1u << (v.label & 31u);
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& sh) const
  {
    gpu::BlockReduce(t, sh.bits, BitOr());
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<3>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (t.rank != 0 || sh.entry.firstVoxel < 0) return;
    s.d_hash[s.d_hashVisibleIdx[t.blockIdx.x]].labelMask = sh.bits[0];
  }
};

#if QUOR_BACKEND_CPU
// The label update's per-pixel reads with the texture's clamping, in the order of FuseLabelVoxel.
struct LabelFusionInputs {
  const gpu::Texture2D<float>& depth;
  const gpu::Texture2D<unsigned char>& labels;
  const gpu::Texture2D<float>& confidence;
};

#if defined(__AVX2__)
// Whether the label update's textures can be read by vector gathers: elements of whole 32-bit words for
// the depth and the confidence, at least four labels a row (a lane reads the label's 32-bit word from
// within its row), and every element offset within 32 bits.
inline bool GatherableLabelInputs(const LabelFusionInputs& in)
{
  auto fits = [](int width, int height, size_t pitch, size_t element) {
    return width >= 4 && height >= 1 && pitch % element == 0 && pitch / element * height < (size_t{1} << 31);
  };
  return fits(in.depth.width, in.depth.height, in.depth.pitch, 4) &&
         fits(in.confidence.width, in.confidence.height, in.confidence.pitch, 4) &&
         fits(in.labels.width, in.labels.height, in.labels.pitch, 1);
}

// The element offsets of Texture2D::Read(x, y) for eight lanes: the coordinates clamped to the image.
template <class T>
QUOR_FORCEINLINE __m256i TexelOffsets(const gpu::Texture2D<T>& t, __m256i x, __m256i y)
{
  const __m256i zero = _mm256_setzero_si256();
  x = _mm256_max_epi32(_mm256_min_epi32(x, _mm256_set1_epi32(t.width - 1)), zero);
  y = _mm256_max_epi32(_mm256_min_epi32(y, _mm256_set1_epi32(t.height - 1)), zero);
  return _mm256_add_epi32(_mm256_mullo_epi32(y, _mm256_set1_epi32(static_cast<int>(t.pitch / sizeof(T)))), x);
}

// FuseLabelVoxel for the 512 voxels of a block, eight voxels of a row (x) at a time, and the block's label
// mask (bit l for every label l among its voxels afterwards). Every lane does the scalar form's
// operations in the same order: the transform with a fused multiply-add for the first product of each sum
// when the compiler fuses the scalar form's (ScalarFormsFuseProducts), true divisions for the projection;
// so the voxels come out bit for bit the same, which a test holds. The pixels of the lanes that land in the
// image are read one by one, and the labels and confidences only for the lanes inside the band.
template <bool kFused, bool kGather>
inline uint32_t FuseLabelBlockAVX2(const HashParams& p, const CudaCameraParams& c,
                                   const LabelFusionParams& lp, const LabelFusionInputs& in, int3 bp,
                                   Voxel_sdf32* voxels, const Voxel_sdf32* nextVoxels)
{
  static_assert(sizeof(Voxel_sdf32) == 8, "a voxel is two 32-bit words");
  const VoxelRowProjection<kFused> projection(p, c, bp);
  const __m256 minusInf = _mm256_set1_ps(-INFINITY), minDistance = _mm256_set1_ps(lp.minDistance);
  const __m256 band = _mm256_set1_ps(lp.truncationBand), negBand = _mm256_set1_ps(-lp.truncationBand);
  const __m256 decay = _mm256_set1_ps(lp.decayRate), threshold = _mm256_set1_ps(lp.updateThreshold);
  const __m256i one = _mm256_set1_epi32(1), low5 = _mm256_set1_epi32(31);
  const __m256i labelByte = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i spreadLow = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i spreadHigh = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  __m256i bits = _mm256_setzero_si256();
  for (int lz = 0; lz < kSDFBlockSize; ++lz) {
    for (int ly = 0; ly < kSDFBlockSize; ++ly) {
      // A voxel row is one cache line; the worker's next block is fetched while this one is fused.
      const int rowIndex = (lz * kSDFBlockSize + ly) * kSDFBlockSize;
      _mm_prefetch(reinterpret_cast<const char*>(nextVoxels + rowIndex), _MM_HINT_T0);
      Voxel_sdf32* row = voxels + rowIndex;
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4));
      // The voxels' first words (distance, weight, label) and their confidences, in voxel order: the even
      // and the odd words of both halves by an in-lane shuffle, put in order by a quadword permute.
      __m256i low = _mm256_permute4x64_epi64(
          _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0x88)),
          0xD8);
      __m256 pcz, fu, fv;
      const __m256 inImage = projection.Row(ly, lz, pcz, fu, fv);
      const int inMask = _mm256_movemask_ps(inImage);
      if (inMask != 0) {
        const __m256i pxv = _mm256_cvttps_epi32(fu), pyv = _mm256_cvttps_epi32(fv);
        alignas(32) int pxs[8], pys[8];
        __m256 d;
        if constexpr (kGather) {
          // Every lane reads (the lanes outside the image a clamped pixel), masked below.
          d = _mm256_i32gather_ps(in.depth.data, TexelOffsets(in.depth, pxv, pyv), 4);
        } else {
          _mm256_store_si256(reinterpret_cast<__m256i*>(pxs), pxv);
          _mm256_store_si256(reinterpret_cast<__m256i*>(pys), pyv);
          alignas(32) float ds[8];
          for (int k = 0; k < 8; ++k) ds[k] = (inMask >> k) & 1 ? in.depth.Read(pxs[k], pys[k]) : -INFINITY;
          d = _mm256_load_ps(ds);
        }
        const __m256 sdf = _mm256_sub_ps(d, pcz);
        // ValidDepth(d) and d > the minimum distance (false for NaN), then the band.
        const __m256 update = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(d, minusInf, _CMP_NEQ_UQ), _mm256_cmp_ps(d, minDistance, _CMP_GT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(sdf, negBand, _CMP_GT_OQ), _mm256_cmp_ps(sdf, band, _CMP_LT_OQ)));
        const int updateMask = _mm256_movemask_ps(_mm256_and_ps(update, inImage));
        if (updateMask != 0) {
          __m256i observed;
          __m256 o;
          if constexpr (kGather) {
            o = _mm256_i32gather_ps(in.confidence.data, TexelOffsets(in.confidence, pxv, pyv), 4);
            // A label's 32-bit word: the one ending with it where three bytes of its row precede it
            // (its top byte), else the one starting with it (its low byte); both lie within the row.
            const __m256i at = TexelOffsets(in.labels, pxv, pyv);
            const __m256i late = _mm256_cmpgt_epi32(
                _mm256_max_epi32(_mm256_min_epi32(pxv, _mm256_set1_epi32(in.labels.width - 1)),
                                 _mm256_setzero_si256()),
                _mm256_set1_epi32(2));
            const __m256i word = _mm256_i32gather_epi32(
                reinterpret_cast<const int*>(in.labels.data),
                _mm256_add_epi32(at, _mm256_and_si256(late, _mm256_set1_epi32(-3))), 1);
            observed =
                _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(late, _mm256_set1_epi32(24))),
                                 _mm256_set1_epi32(0xFF));
          } else {
            alignas(32) int labelsRead[8];
            alignas(32) float conf[8];
            for (int k = 0; k < 8; ++k) {
              const bool on = (updateMask >> k) & 1;
              labelsRead[k] = on ? static_cast<int>(in.labels.Read(pxs[k], pys[k])) : 0;
              conf[k] = on ? in.confidence.Read(pxs[k], pys[k]) : 0.0f;
            }
            observed = _mm256_load_si256(reinterpret_cast<const __m256i*>(labelsRead));
            o = _mm256_load_ps(conf);
          }
          const __m256i on = _mm256_castps_si256(_mm256_and_ps(update, inImage));
          const __m256 stored = _mm256_castsi256_ps(_mm256_permute4x64_epi64(
              _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0xDD)),
              0xD8));
          // MaxF(a, b) = a < b ? b : a.
          const __m256 decayed = _mm256_mul_ps(stored, decay);
          const __m256 mm =
              _mm256_blendv_ps(decayed, threshold, _mm256_cmp_ps(decayed, threshold, _CMP_LT_OQ));
          const __m256 updated = _mm256_blendv_ps(mm, o, _mm256_cmp_ps(mm, o, _CMP_LT_OQ));
          const __m256i relabel =
              _mm256_and_si256(on, _mm256_castps_si256(_mm256_cmp_ps(updated, mm, _CMP_NEQ_UQ)));
          const __m256i labelled =
              _mm256_or_si256(_mm256_andnot_si256(labelByte, low), _mm256_slli_epi32(observed, 24));
          low = _mm256_blendv_epi8(low, labelled, relabel);
          const __m256i confidence =
              _mm256_castps_si256(_mm256_blendv_ps(stored, updated, _mm256_castsi256_ps(on)));
          // Back to voxel order: even words from `low`, odd words from `confidence`.
          const __m256i lowPairs0 = _mm256_permutevar8x32_epi32(low, spreadLow);
          const __m256i lowPairs1 = _mm256_permutevar8x32_epi32(low, spreadHigh);
          const __m256i confPairs0 = _mm256_permutevar8x32_epi32(confidence, spreadLow);
          const __m256i confPairs1 = _mm256_permutevar8x32_epi32(confidence, spreadHigh);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(row),
                              _mm256_blend_epi32(confPairs0, lowPairs0, 0x55));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4),
                              _mm256_blend_epi32(confPairs1, lowPairs1, 0x55));
        }
      }
      bits =
          _mm256_or_si256(bits, _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(low, 24), low5)));
    }
  }
  __m128i b = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  b = _mm_or_si128(b, _mm_shuffle_epi32(b, 0x4E));
  b = _mm_or_si128(b, _mm_shuffle_epi32(b, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(b));
}
#endif

// The label update with one worker per visible block (the CPU's form of UpdateLabelVoxelAsymKernel, whose
// 512 threads a worker would run one after the other): the voxels and the block's label mask with the
// arithmetic of FuseLabelVoxel, eight voxels at a time with AVX2.
struct UpdateLabelBlockKernel {
  SceneData s;
  HashParams p;
  LabelFusionParams lp;
  gpu::Texture2D<float> depth;
  gpu::Texture2D<unsigned char> labels;
  gpu::Texture2D<float> confidence;

  void operator()(const gpu::KernelIndex& t) const
  {
    const BlockIndex e = s.d_hashVisible[t.blockIdx.x];
    if (e.firstVoxel < 0) return;
    const CudaCameraParams& c = constCudaCameraParams;
    Voxel_sdf32* voxels = s.d_SDFBlocks + e.firstVoxel;
    uint32_t mask = 0;
#if defined(__AVX2__)
    const Voxel_sdf32* nextVoxels = voxels;
    if (t.blockIdx.x + 1 < t.gridDim.x) {
      const int next = s.d_hashVisible[t.blockIdx.x + 1].firstVoxel;
      if (next >= 0) nextVoxels = s.d_SDFBlocks + next;
    }
    const LabelFusionInputs in{depth, labels, confidence};
    const bool fused = ScalarFormsFuseProducts();
    if (GatherableLabelInputs(in))
      mask = fused ? FuseLabelBlockAVX2<true, true>(p, c, lp, in, e.blockPos, voxels, nextVoxels)
                   : FuseLabelBlockAVX2<false, true>(p, c, lp, in, e.blockPos, voxels, nextVoxels);
    else
      mask = fused ? FuseLabelBlockAVX2<true, false>(p, c, lp, in, e.blockPos, voxels, nextVoxels)
                   : FuseLabelBlockAVX2<false, false>(p, c, lp, in, e.blockPos, voxels, nextVoxels);
#else
    for (int i = 0; i < kVoxelsPerBlock; ++i) {
      FuseLabelVoxel(p, c, lp, depth, labels, confidence, VoxelWorld(p, e.blockPos, i), voxels[i]);
      mask |= 1u << (voxels[i].label & 31u);
    }
#endif
    s.d_hash[s.d_hashVisibleIdx[t.blockIdx.x]].labelMask = mask;
  }
};
#endif

}  // namespace VoxelHash
