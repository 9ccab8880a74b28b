// Bodies of the ray caster's kernels, written once for both backends: the two tile-bound passes, the
// surface cast, the normals of the cast points and their conversion to a thinned world point list.
#pragma once

#include <cmath>
#include <cstdint>

#include "CUDARayCastSDF.h"
#include "TrackingConstants.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Launch.h"

namespace VoxelHash {

namespace gpu = Quor::gpu;

struct RayCaster_CUDA {
  SceneData sceneData;
  RayCastData data;
  RayCastParams params;
  CudaCameraParams camera;
};

// Floor of a float as an int for image coordinates.
QUOR_HOST_DEVICE inline int FloorInt(float v) { return static_cast<int>(floorf(v)); }

// ---------------------------------------------------------------------------------------------------
// Tile bounds

constexpr unsigned kZBoundThreads = 64;

struct RayCasterZBoundKernel_1 {
  struct Shared {
    unsigned count;
    unsigned base;
  };
  struct Local {
    int minX, minY, maxX, maxY, zMin, zMax;
    int nx, ny;
    unsigned offset;
  };
  static constexpr int kPhases = 4;
  RayCaster_CUDA r;
  uint32_t numVisible;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh, Local&) const
  {
    if (t.rank == 0) sh.count = 0;
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh, Local& l) const
  {
    l.nx = l.ny = 0;
    const uint32_t i = t.blockIdx.x * t.count + t.rank;
    if (i >= numVisible) return;
    const BlockIndex e = r.sceneData.d_hashVisible[i];
    if (e.firstVoxel == kFreeEntry) return;
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = r.camera;
    const float vs = p.m_voxelSize;
    const float3 corner = BlockCorner(p, e.blockPos);
    const float3 centre = make_float3(corner.x + 3.5f * vs, corner.y + 3.5f * vs, corner.z + 3.5f * vs);
    if (!CameraPointInFrustum(c, Transform(r.params.m_viewMatrix, centre))) return;
    float minU = INFINITY, minV = INFINITY, maxU = -INFINITY, maxV = -INFINITY;
    float minZ = INFINITY, maxZ = -INFINITY;
    for (int k = 0; k < 8; ++k) {
      const float3 w =
          make_float3(corner.x + ((k & 1) ? 7.5f : -0.5f) * vs, corner.y + ((k & 2) ? 7.5f : -0.5f) * vs,
                      corner.z + ((k & 4) ? 7.5f : -0.5f) * vs);
      const float3 pc = Transform(r.params.m_viewMatrix, w);
      const float2 uv = Project(c, pc);
      minU = fminf(minU, uv.x);
      maxU = fmaxf(maxU, uv.x);
      minV = fminf(minV, uv.y);
      maxV = fmaxf(maxV, uv.y);
      minZ = fminf(minZ, pc.z);
      maxZ = fmaxf(maxZ, pc.z);
    }
    const int w = static_cast<int>(c.m_imageWidth), h = static_cast<int>(c.m_imageHeight);
    l.minX = FloorInt(minU) > 0 ? FloorInt(minU) : 0;
    l.minY = FloorInt(minV) > 0 ? FloorInt(minV) : 0;
    const int mx = FloorInt(maxU + 1.0f) + 1, my = FloorInt(maxV + 1.0f) + 1;
    l.maxX = mx < w ? mx : w;
    l.maxY = my < h ? my : h;
    l.zMin = FloorInt(minZ * 1000.0f);
    l.zMax = FloorInt(maxZ * 1000.0f + 1.0f);
    const int nx = FloorInt(static_cast<float>(l.maxX - l.minX + 7) / 8.0f);
    const int ny = FloorInt(static_cast<float>(l.maxY - l.minY + 7) / 8.0f);
    l.nx = nx > 0 ? nx : 0;
    l.ny = ny > 0 ? ny : 0;
    l.offset = gpu::AtomicAdd(&sh.count, static_cast<unsigned>(l.nx * l.ny));
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& sh, Local&) const
  {
    if (t.rank == 0 && sh.count > 0)
      sh.base = static_cast<unsigned>(gpu::AtomicAdd(r.data.d_numRayZBoundBox, static_cast<int>(sh.count)));
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<3>, const gpu::KernelIndex&, Shared& sh, Local& l) const
  {
    if (l.nx == 0 || l.ny == 0) return;
    const uint64_t first = static_cast<uint64_t>(sh.base) + l.offset;
    const uint64_t cap = r.params.m_maxNumRayZBoundBox;
    if (first >= cap) return;
    uint64_t at = first;
    for (int i = 0; i < l.nx; ++i) {
      for (int j = 0; j < l.ny; ++j, ++at) {
        if (at >= cap) return;
        RayCastZBBox b;
        b.minX = l.minX + 8 * i;
        b.minY = l.minY + 8 * j;
        b.maxX = l.maxX < l.minX + 8 * i + 8 ? l.maxX : l.minX + 8 * i + 8;
        b.maxY = l.maxY < l.minY + 8 * j + 8 ? l.maxY : l.minY + 8 * j + 8;
        b.zMin = l.zMin;
        b.zMax = l.zMax;
        r.data.d_rayZBoundBox[at] = b;
      }
    }
  }
};

struct RayCasterZBoundKernel_2 {
  RayCastData data;
  uint32_t capacity;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    int n = *data.d_numRayZBoundBox;
    if (n < 0) n = 0;
    const uint32_t count = static_cast<uint32_t>(n) < capacity ? static_cast<uint32_t>(n) : capacity;
    const uint32_t stride = t.gridDim.x * t.count;
    for (uint32_t i = t.blockIdx.x * t.count + t.rank; i < count; i += stride) {
      const RayCastZBBox b = data.d_rayZBoundBox[i];
      const int x0 = static_cast<int>(static_cast<float>(b.minX) * 0.125f);
      const int y0 = static_cast<int>(static_cast<float>(b.minY) * 0.125f);
      int x1 = static_cast<int>(static_cast<float>(b.maxX) * 0.125f);
      int y1 = static_cast<int>(static_cast<float>(b.maxY) * 0.125f);
      if (x1 > data.zbound_ref_width - 1) x1 = data.zbound_ref_width - 1;
      if (y1 > data.zbound_ref_height - 1) y1 = data.zbound_ref_height - 1;
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          const int tile = y * data.zbound_ref_width + x;
          (void)gpu::AtomicMin(data.d_rayZMin + tile, b.zMin);
          (void)gpu::AtomicMax(data.d_rayZMax + tile, b.zMax);
        }
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Volume reads

// The lookup of the voxels of one ray, remembering the last block found: neighbouring samples fall in
// the same block most of the time, and a block's entry does not change during a rendering.
struct BlockCache {
  int3 pos;
  int firstVoxel;  // -1: none cached
};

QUOR_HOST_DEVICE inline const Voxel_sdf32* FindVoxel(const HashParams& p, const SceneData& s, int3 voxel,
                                                     BlockCache& cache)
{
  const int3 b = VoxelToBlock(voxel);
  if (cache.firstVoxel == -1 || !SamePos(cache.pos, b)) {
    const int e = FindEntry(p, s.d_hash, b);
    cache.pos = b;
    cache.firstVoxel = e < 0 ? -2 : s.d_hash[e].firstVoxel;
  }
  if (cache.firstVoxel < 0) return nullptr;
  return s.d_SDFBlocks + cache.firstVoxel + LocalVoxelIndex(voxel, b);
}

QUOR_HOST_DEVICE inline float Frac(float v) { return v - floorf(v); }

// Trilinear distance at p; false when one of the eight voxels is missing or unobserved.
QUOR_HOST_DEVICE inline bool TrilinearSDF(const HashParams& p, const SceneData& s, float3 pos,
                                          BlockCache& cache, float& out)
{
  const float vs = p.m_voxelSize;
  const float3 base = make_float3(pos.x - 0.5f * vs, pos.y - 0.5f * vs, pos.z - 0.5f * vs);
  const float wx = Frac(pos.x / vs), wy = Frac(pos.y / vs), wz = Frac(pos.z / vs);
  const int3 v0 = WorldToVoxel(p, base);
  const int3 b0 = VoxelToBlock(v0);
  const int3 l0 = make_int3(v0.x - 8 * b0.x, v0.y - 8 * b0.y, v0.z - 8 * b0.z);
  float d[8];
  if (l0.x < 7 && l0.y < 7 && l0.z < 7) {
    // All eight voxels in one block: one lookup.
    const Voxel_sdf32* v = FindVoxel(p, s, v0, cache);
    if (v == nullptr) return false;
    for (int k = 0; k < 8; ++k) {
      const Voxel_sdf32& x = v[(k & 1) + ((k & 2) ? 8 : 0) + ((k & 4) ? 64 : 0)];
      if (x.weight == 0) return false;
      d[k] = static_cast<float>(x.sdf) / kSDFScale;
    }
  } else {
    for (int k = 0; k < 8; ++k) {
      const int3 vk = make_int3(v0.x + (k & 1), v0.y + ((k >> 1) & 1), v0.z + ((k >> 2) & 1));
      const Voxel_sdf32* v = FindVoxel(p, s, vk, cache);
      if (v == nullptr || v->weight == 0) return false;
      d[k] = static_cast<float>(v->sdf) / kSDFScale;
    }
  }
  const float x00 = (1.0f - wx) * d[0] + wx * d[1];
  const float x10 = (1.0f - wx) * d[2] + wx * d[3];
  const float x01 = (1.0f - wx) * d[4] + wx * d[5];
  const float x11 = (1.0f - wx) * d[6] + wx * d[7];
  const float y0 = (1.0f - wy) * x00 + wy * x10;
  const float y1 = (1.0f - wy) * x01 + wy * x11;
  out = (1.0f - wz) * y0 + wz * y1;
  return true;
}

// Non-negative remainder.
QUOR_HOST_DEVICE inline int PosMod(int a, int m)
{
  const int r = a % m;
  return r < 0 ? r + m : r;
}
QUOR_HOST_DEVICE inline int FloorDiv(int a, int m) { return (a - PosMod(a, m)) / m; }

// Trilinear colour at p over the colour grid; false when a corner is missing or has no colour weight.
QUOR_HOST_DEVICE inline bool TrilinearColor(const HashParams& p, const SceneData& s, float3 pos, float3& out)
{
  const int N = p.m_colorSubdivision;
  if (N <= 0) return false;
  const float cs = p.m_colorVoxelSize;
  const int edge = kSDFBlockSize * N;
  const float3 base = make_float3(pos.x - 0.5f * cs, pos.y - 0.5f * cs, pos.z - 0.5f * cs);
  const float wx = Frac((pos.x + p.m_colorVoxelOffset.x) / cs);
  const float wy = Frac((pos.y + p.m_colorVoxelOffset.y) / cs);
  const float wz = Frac((pos.z + p.m_colorVoxelOffset.z) / cs);
  const int3 c0 = make_int3(RoundAway(base.x / cs), RoundAway(base.y / cs), RoundAway(base.z / cs));
  float3 acc = make_float3(0.0f, 0.0f, 0.0f);
  BlockCache cache;
  cache.pos = make_int3(0, 0, 0);
  cache.firstVoxel = -1;
  for (int k = 0; k < 8; ++k) {
    const int3 ck = make_int3(c0.x + (k & 1), c0.y + ((k >> 1) & 1), c0.z + ((k >> 2) & 1));
    const int3 b = make_int3(FloorDiv(ck.x, edge), FloorDiv(ck.y, edge), FloorDiv(ck.z, edge));
    if (cache.firstVoxel == -1 || !SamePos(cache.pos, b)) {
      const int e = FindEntry(p, s.d_hash, b);
      cache.pos = b;
      cache.firstVoxel = e < 0 ? -2 : s.d_hash[e].firstVoxel;
    }
    if (cache.firstVoxel < 0) return false;
    const int local = PosMod(ck.x, edge) + edge * (PosMod(ck.y, edge) + edge * PosMod(ck.z, edge));
    const Voxel_color& v = s.d_colorBlocks[static_cast<size_t>(cache.firstVoxel / kVoxelsPerBlock) *
                                               p.m_colorVoxelsPerVoxel * kVoxelsPerBlock +
                                           local];
    if (v.weight == 0) return false;
    const float w =
        ((k & 1) ? wx : 1.0f - wx) * (((k >> 1) & 1) ? wy : 1.0f - wy) * (((k >> 2) & 1) ? wz : 1.0f - wz);
    acc.x += w * static_cast<float>(v.r) / 255.0f;
    acc.y += w * static_cast<float>(v.g) / 255.0f;
    acc.z += w * static_cast<float>(v.b) / 255.0f;
  }
  out = acc;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Surface cast

constexpr float kMaxRayDepth = 10.0f;

template <bool kColor, bool kLabel>
struct CastSurfaceKernel {
  RayCaster_CUDA r;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const CudaCameraParams& c = r.camera;
    const int x = static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    const int y = static_cast<int>(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    const int w = static_cast<int>(c.m_imageWidth), h = static_cast<int>(c.m_imageHeight);
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    const float4 invalid = make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
    r.data.d_depth[i] = -INFINITY;
    r.data.d_depth4[i] = invalid;
    r.data.d_normals[i] = invalid;
    r.data.d_colors[i] = invalid;
    r.data.d_labelConf[i] = -INFINITY;

    const HashParams& p = constCudaHashParams;
    const float3 dc = normalize(
        make_float3((static_cast<float>(x) - c.mx) / c.fx, (c.my - static_cast<float>(y)) / c.fy, 1.0f));
    const float3 dw = normalize(Rotate(r.params.m_viewMatrixInverse, dc));
    const Quor::Matrix4x4& inv = r.params.m_viewMatrixInverse;
    const float3 o = make_float3(inv.entries[3], inv.entries[7], inv.entries[11]);
    const float k = 1.0f / dc.z;

    const int tilesX = r.data.zbound_ref_width, tilesY = r.data.zbound_ref_height;
    const int tx =
        static_cast<int>(static_cast<float>(tilesX) * static_cast<float>(x) / static_cast<float>(w));
    const int ty =
        static_cast<int>(static_cast<float>(tilesY) * static_cast<float>(y) / static_cast<float>(h));
    const int tile = ty * tilesX + tx;
    const float zMin = static_cast<float>(r.data.d_rayZMin[tile]) / 1000.0f;
    const float zMax = static_cast<float>(r.data.d_rayZMax[tile]) / 1000.0f;
    if (zMin < 0.0f || zMax < 0.0f) return;
    float tRay = k * fmaxf(0.0f, zMin);
    const float tEnd = k * fminf(kMaxRayDepth, zMax);
    if (tRay >= tEnd) return;

    const float vs = p.m_voxelSize;
    const float blockStep = static_cast<float>(kSDFBlockSize) * vs * k;
    BlockCache cache;
    cache.pos = make_int3(0, 0, 0);
    cache.firstVoxel = -1;
    bool stopped = false;
    while (tRay < tEnd) {
      const float3 q = o + dw * tRay;
      const Voxel_sdf32* v = FindVoxel(p, r.sceneData, WorldToVoxel(p, q), cache);
      if (v == nullptr || v->weight == 0) {
        tRay += blockStep;
        continue;
      }
      const float s = static_cast<float>(v->sdf) / kSDFScale;
      if (static_cast<double>(s) > -0.1 && static_cast<double>(s) < 0.01) {
        tRay += s * k;
        stopped = true;
        break;
      }
      tRay += fmaxf(s * k, r.params.m_rayIncrement);
    }
    if (!stopped || tRay > tEnd) return;

    // Damped refinement of the zero crossing. A start outside the observed voxels is no hit: its
    // placeholder distance would push the ray metres past the surface and report a hit there.
    float sPrev;
    if (!TrilinearSDF(p, r.sceneData, o + dw * tRay, cache, sPrev)) return;
    float damp = 1.0f;
    for (int it = 1; it <= 7; ++it) {
      damp *= 0.8f;
      tRay += damp * sPrev;
      float sNext;
      if (TrilinearSDF(p, r.sceneData, o + dw * tRay, cache, sNext)) sPrev = sNext;
    }
    damp *= 0.8f;
    const float s7 = sPrev;
    tRay += damp * s7;
    if (!(fabsf(s7) < r.params.m_thresDist)) return;

    const float depth = tRay * dc.z;
    r.data.d_depth[i] = depth;
    r.data.d_depth4[i] = make_float4(depth * (static_cast<float>(x) - c.mx) / c.fx,
                                     depth * (c.my - static_cast<float>(y)) / c.fy, depth, 1.0f);
    if (kColor) {
      const float3 hit = o + dw * tRay;
      float4 col;
      if (!p.m_colorInformation) {
        col = make_float4(0.0f, 1.0f, 0.0f, 1.0f);
      } else {
        float3 rgb;
        if (!TrilinearColor(p, r.sceneData, hit, rgb)) rgb = make_float3(0.0f, 0.0f, 0.0f);
        const uint32_t rb = SaturatingUint(rgb.x * 255.0f) & 0xFFu;
        const uint32_t gb = SaturatingUint(rgb.y * 255.0f) & 0xFFu;
        const uint32_t bb = SaturatingUint(rgb.z * 255.0f) & 0xFFu;
        col = make_float4(static_cast<float>(rb) / 255.0f, static_cast<float>(gb) / 255.0f,
                          static_cast<float>(bb) / 255.0f, 1.0f);
      }
      if (kLabel) {
        BlockCache lc;
        lc.pos = make_int3(0, 0, 0);
        lc.firstVoxel = -1;
        const Voxel_sdf32* v = FindVoxel(p, r.sceneData, WorldToVoxel(p, hit), lc);
        col.w = v != nullptr ? static_cast<float>(v->label) / 255.0f : 0.0f;
        r.data.d_labelConf[i] = v != nullptr ? v->labelConfidence : 0.0f;
      }
      r.data.d_colors[i] = col;
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Normals and points of the cast images

struct CalculateNormalsKernel {
  float4* out;
  const float4* positions;
  unsigned w, h;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const unsigned x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
    const unsigned y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    out[i] = make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
    if (x == 0 || y == 0 || x + 1 >= w || y + 1 >= h) return;
    const float4 c = positions[i];
    const float4 l = positions[i - 1], rr = positions[i + 1], u = positions[i - w], d = positions[i + w];
    if (c.x == -INFINITY || l.x == -INFINITY || rr.x == -INFINITY || u.x == -INFINITY || d.x == -INFINITY)
      return;
    const float3 a = make_float3(d.x - u.x, d.y - u.y, d.z - u.z);
    const float3 b = make_float3(rr.x - l.x, rr.y - l.y, rr.z - l.z);
    const float3 n = make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    const float len = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(len > 0.0f)) return;
    out[i] = make_float4(-n.x / len, -n.y / len, -n.z / len, 1.0f);
  }
};

struct ConvertRayCastDataToVertexKernel {
  const float* depth;
  const float4* colors;
  Vertex* out;
  uint32_t* count;
  unsigned w, h;
  Quor::Matrix4x4 cameraToWorld;
  CudaCameraParams camera;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const unsigned x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
    const unsigned y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    const float d = depth[i];
    if (d == -INFINITY) return;
    int step = static_cast<int>(5.0f / d);
    if (step < 3) step = 3;
    if (fmodf(static_cast<float>(x), static_cast<float>(step)) != 0.0f ||
        fmodf(static_cast<float>(y), static_cast<float>(step)) != 0.0f)
      return;
    const float3 pc = PixelToCamera(camera, static_cast<float>(x), static_cast<float>(y), d);
    const float3 pw = Transform(cameraToWorld, pc);
    const float4 c = colors[i];
    const uint32_t word = (SaturatingUint(c.x * 255.0f) & 0xFFu) |
                          ((SaturatingUint(c.y * 255.0f) & 0xFFu) << 8) |
                          ((SaturatingUint(c.z * 255.0f) & 0xFFu) << 16) | 0xFF000000u;
    const uint32_t at = gpu::AtomicAdd(count, 1u);
    Vertex v;
    v.x = pw.x;
    v.y = pw.y;
    v.z = pw.z;
    v.color = word;
    out[at] = v;
  }
};

}  // namespace VoxelHash
