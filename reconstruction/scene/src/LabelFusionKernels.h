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
constexpr int kDepthTile = 16;

QUOR_HOST_DEVICE inline int TileMinI(int a, int b) { return b < a ? b : a; }
QUOR_HOST_DEVICE inline int TileMaxI(int a, int b) { return a < b ? b : a; }

// Per tile of kDepthTile x kDepthTile pixels: the smallest and largest depth a voxel could fuse with
// (valid and beyond the minimum distance); x > y when the tile has none.
struct DepthTileRangeKernel {
  gpu::Texture2D<float> depth;
  float minDistance;
  int width, height, tilesX;
  float2* tiles;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const int tx = static_cast<int>(t.blockIdx.x), ty = static_cast<int>(t.blockIdx.y);
    float lo = INFINITY, hi = -INFINITY;
    const int x1 = TileMinI(width, (tx + 1) * kDepthTile), y1 = TileMinI(height, (ty + 1) * kDepthTile);
    for (int y = ty * kDepthTile; y < y1; ++y) {
      for (int x = tx * kDepthTile; x < x1; ++x) {
        const float d = depth.Read(x, y);
        if (!ValidDepth(d) || !(d > minDistance)) continue;
        lo = MinF(lo, d);
        hi = MaxF(hi, d);
      }
    }
    tiles[ty * tilesX + tx] = make_float2(lo, hi);
  }
};

// Whether any voxel of the block at blockPos can pass FuseLabelVoxel's depth tests: the voxel centres
// lie in the box of the first and last one, whose corners (all in front of the camera) bound their
// depths and, the projection being a pinhole's, their pixels; a block none of whose pixels holds a
// depth within the truncation band of those depths keeps its voxels as they are. The margins (two
// pixels, a millimetre and a thousandth of the depth) keep the test on the safe side of rounding, so
// that skipping a block never changes a voxel.
QUOR_HOST_DEVICE inline bool BlockMayFuse(const HashParams& p, const CudaCameraParams& c,
                                          const LabelFusionParams& lp, const float2* tiles, int tilesX,
                                          int3 blockPos)
{
  const float3 a = VoxelWorld(p, blockPos, 0);
  const float3 b = VoxelWorld(p, blockPos, kVoxelsPerBlock - 1);
  float zmin = INFINITY, zmax = -INFINITY, umin = INFINITY, umax = -INFINITY, vmin = INFINITY,
        vmax = -INFINITY;
  for (int k = 0; k < 8; ++k) {
    const float3 w = make_float3((k & 1) ? b.x : a.x, (k & 2) ? b.y : a.y, (k & 4) ? b.z : a.z);
    const float3 pc = Transform(p.m_worldToCamera, w);
    if (!(pc.z > 1e-3f)) return true;  // at or behind the camera's plane: no bound, fuse as usual
    const float2 uv = Project(c, pc);
    zmin = MinF(zmin, pc.z);
    zmax = MaxF(zmax, pc.z);
    umin = MinF(umin, uv.x);
    umax = MaxF(umax, uv.x);
    vmin = MinF(vmin, uv.y);
    vmax = MaxF(vmax, uv.y);
  }
  const float limit = 1e7f;  // beyond it the pixel arithmetic below would overflow
  if (!(umin > -limit && umax < limit && vmin > -limit && vmax < limit)) return true;
  const int x0 = TileMaxI(0, static_cast<int>(floorf(umin + 0.5f)) - 2);
  const int x1 = TileMinI(static_cast<int>(c.m_imageWidth) - 1, static_cast<int>(floorf(umax + 0.5f)) + 2);
  const int y0 = TileMaxI(0, static_cast<int>(floorf(vmin + 0.5f)) - 2);
  const int y1 = TileMinI(static_cast<int>(c.m_imageHeight) - 1, static_cast<int>(floorf(vmax + 0.5f)) + 2);
  if (x0 > x1 || y0 > y1) return false;  // no voxel lands on a pixel of the image
  const float margin = 1e-3f + 1e-3f * zmax;
  const float near = zmin - lp.truncationBand - margin, far = zmax + lp.truncationBand + margin;
  for (int ty = y0 / kDepthTile; ty <= y1 / kDepthTile; ++ty) {
    for (int tx = x0 / kDepthTile; tx <= x1 / kDepthTile; ++tx) {
      const float2 r = tiles[ty * tilesX + tx];
      if (r.x <= r.y && r.y > near && r.x < far) return true;
    }
  }
  return false;
}

struct UpdateLabelVoxelAsymKernel {
  struct Shared {
    BlockIndex entry;
    bool fuse;      // whether any voxel may take a label; uniform over the block
    uint32_t mask;  // the mask of a block that keeps its voxels
    uint32_t bits[kLabelThreads];
  };
  static constexpr int kPhases = 4;
  SceneData s;
  HashParams p;  // by value: the volume's constant block is the tracking kernels' own
  LabelFusionParams lp;
  gpu::Texture2D<float> depth;
  gpu::Texture2D<unsigned char> labels;
  gpu::Texture2D<float> confidence;
  // The depth ranges of DepthTileRangeKernel; null: every voxel of every visible block is tested.
  const float2* tiles;
  int tilesX;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (t.rank != 0) return;
    sh.entry = s.d_hashVisible[t.blockIdx.x];
    sh.fuse =
        sh.entry.firstVoxel >= 0 &&
        (tiles == nullptr || BlockMayFuse(p, constCudaCameraParams, lp, tiles, tilesX, sh.entry.blockPos));
    if (sh.fuse || sh.entry.firstVoxel < 0) return;
    // A block that keeps its voxels only needs its mask rebuilt: one pass over its labels here instead
    // of the three phases below.
    const Voxel_sdf32* v = s.d_SDFBlocks + sh.entry.firstVoxel;
    uint32_t mask = 0;
    for (int i = 0; i < kVoxelsPerBlock; ++i) mask |= 1u << (v[i].label & 31u);
    sh.mask = mask;
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (!sh.fuse) return;
    sh.bits[t.rank] = 0;
    const BlockIndex e = sh.entry;
    if (t.rank >= static_cast<unsigned>(kVoxelsPerBlock)) return;
    Voxel_sdf32& v = s.d_SDFBlocks[e.firstVoxel + t.rank];
    FuseLabelVoxel(p, constCudaCameraParams, lp, depth, labels, confidence,
                   VoxelWorld(p, e.blockPos, static_cast<int>(t.rank)), v);
    sh.bits[t.rank] = 1u << (v.label & 31u);
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (!sh.fuse) return;  // the whole block returns: its barriers are skipped alike
    gpu::BlockReduce(t, sh.bits, BitOr());
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<3>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (t.rank != 0 || sh.entry.firstVoxel < 0) return;
    s.d_hash[s.d_hashVisibleIdx[t.blockIdx.x]].labelMask = sh.fuse ? sh.bits[0] : sh.mask;
  }
};

}  // namespace VoxelHash
