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

}  // namespace VoxelHash
