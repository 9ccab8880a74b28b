// Bodies of the ray caster's kernels, written once for both backends: the two tile-bound passes, the
// surface cast, the normals of the cast points and their conversion to a thinned world point list.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "CUDARayCastSDF.h"
#include "TrackingConstants.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Launch.h"

#if QUOR_BACKEND_CPU && defined(__AVX2__)
#include <immintrin.h>
#endif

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
      minU = MinF(minU, uv.x);
      maxU = MaxF(maxU, uv.x);
      minV = MinF(minV, uv.y);
      maxV = MaxF(maxV, uv.y);
      minZ = MinF(minZ, pc.z);
      maxZ = MaxF(maxZ, pc.z);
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

// The tiles a box covers: f(tile) for each, in rows.
template <class F>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void ForEachBoxTile(const RayCastData& data, const RayCastZBBox& b, F f)
{
  const int x0 = static_cast<int>(static_cast<float>(b.minX) * 0.125f);
  const int y0 = static_cast<int>(static_cast<float>(b.minY) * 0.125f);
  int x1 = static_cast<int>(static_cast<float>(b.maxX) * 0.125f);
  int y1 = static_cast<int>(static_cast<float>(b.maxY) * 0.125f);
  if (x1 > data.zbound_ref_width - 1) x1 = data.zbound_ref_width - 1;
  if (y1 > data.zbound_ref_height - 1) y1 = data.zbound_ref_height - 1;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) f(y * data.zbound_ref_width + x);
}

// The number of boxes to read: the appended count, clamped to the list's capacity.
QUOR_HOST_DEVICE QUOR_FORCEINLINE uint32_t ZBoundBoxCount(const RayCastData& data, uint32_t capacity)
{
  int n = *data.d_numRayZBoundBox;
  if (n < 0) n = 0;
  return static_cast<uint32_t>(n) < capacity ? static_cast<uint32_t>(n) : capacity;
}

struct RayCasterZBoundKernel_2 {
  RayCastData data;
  uint32_t capacity;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const uint32_t count = ZBoundBoxCount(data, capacity);
    const uint32_t stride = t.gridDim.x * t.count;
    for (uint32_t i = t.blockIdx.x * t.count + t.rank; i < count; i += stride) {
      const RayCastZBBox b = data.d_rayZBoundBox[i];
      ForEachBoxTile(data, b, [&](int tile) {
        (void)gpu::AtomicMin(data.d_rayZMin + tile, b.zMin);
        (void)gpu::AtomicMax(data.d_rayZMax + tile, b.zMax);
      });
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Volume reads

// The lookup of the voxels of one ray, remembering the last block found: neighbouring samples fall in
// the same block most of the time, and a block's entry does not change during a rendering.
// A memo of lookups shared by the rays a CPU worker casts one after the other during one rendering:
// neighbouring rays meet the same few dozen blocks. Two parts: a dense grid of the blocks of a box that
// holds the visible blocks and the camera (the rays' samples fall in it almost always), indexed by block
// position, so that a lookup is an index and one load, eight of which a gather does at once; and for
// blocks outside the box a direct-mapped table. Either holds the result of the hash lookup (a first
// voxel or -2), or -3 for a block not looked up yet during this rendering.
struct BlockMemo {
  static constexpr int kSlots = 4096;
  static constexpr int kGridCells = 1 << 16;
  int3 pos[kSlots];
  int first[kSlots];
  int3 gridMin;   // block position of cell 0
  int3 gridSize;  // cells per axis; 0: no grid
  int grid[kGridCells];
  QUOR_HOST_DEVICE void Clear(int3 boxMin, int3 boxSize)
  {
    for (int i = 0; i < kSlots; ++i) first[i] = -3;
    gridMin = boxMin;
    gridSize = boxSize;
    const int cells = boxSize.x * boxSize.y * boxSize.z;
    for (int i = 0; i < cells; ++i) grid[i] = -3;
  }
  // The grid cell of block b, -1 outside the box.
  QUOR_HOST_DEVICE QUOR_FORCEINLINE int Cell(int3 b) const
  {
    const unsigned x = static_cast<unsigned>(b.x - gridMin.x), y = static_cast<unsigned>(b.y - gridMin.y),
                   z = static_cast<unsigned>(b.z - gridMin.z);
    if (x >= static_cast<unsigned>(gridSize.x) || y >= static_cast<unsigned>(gridSize.y) ||
        z >= static_cast<unsigned>(gridSize.z))
      return -1;
    return static_cast<int>((z * static_cast<unsigned>(gridSize.y) + y) * static_cast<unsigned>(gridSize.x) +
                            x);
  }
};

struct BlockCache {
  int3 pos;
  int firstVoxel;   // -1: none cached
  BlockMemo* memo;  // null: none
};

// The first voxel of the entry holding block b, -2 when there is none.
QUOR_HOST_DEVICE QUOR_FORCEINLINE int LookupBlock(const HashParams& p, const SceneData& s, int3 b,
                                                  BlockMemo* memo)
{
  if (memo != nullptr) {
    const int cell = memo->Cell(b);
    if (cell >= 0) {
      int& first = memo->grid[cell];
      if (first == -3) {
        const int e = FindEntry(p, s.d_hash, b);
        first = e < 0 ? -2 : s.d_hash[e].firstVoxel;
      }
      return first;
    }
    const uint32_t slot = BlockHash(b) & (BlockMemo::kSlots - 1);
    if (memo->first[slot] != -3 && SamePos(memo->pos[slot], b)) return memo->first[slot];
    const int e = FindEntry(p, s.d_hash, b);
    const int first = e < 0 ? -2 : s.d_hash[e].firstVoxel;
    memo->pos[slot] = b;
    memo->first[slot] = first;
    return first;
  }
  const int e = FindEntry(p, s.d_hash, b);
  return e < 0 ? -2 : s.d_hash[e].firstVoxel;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE const Voxel_sdf32* FindVoxel(const HashParams& p, const SceneData& s,
                                                               int3 voxel, BlockCache& cache)
{
  const int3 b = VoxelToBlock(voxel);
  if (cache.firstVoxel == -1 || !SamePos(cache.pos, b)) {
    cache.pos = b;
    cache.firstVoxel = LookupBlock(p, s, b, cache.memo);
  }
  if (cache.firstVoxel < 0) return nullptr;
  return s.d_SDFBlocks + cache.firstVoxel + LocalVoxelIndex(voxel, b);
}

// The first voxel of block b through the ray's cache (-2: no such block).
QUOR_HOST_DEVICE QUOR_FORCEINLINE int BlockFirstVoxel(const HashParams& p, const SceneData& s, int3 b,
                                                      BlockCache& cache)
{
  if (cache.firstVoxel == -1 || !SamePos(cache.pos, b)) {
    cache.pos = b;
    cache.firstVoxel = LookupBlock(p, s, b, cache.memo);
  }
  return cache.firstVoxel;
}

// The first voxels of block b0 and of its neighbours b0 + c for every c whose axes lie in the mask m
// (bit 0 x, bit 1 y, bit 2 z): first[c]. False as soon as one of them does not exist.
QUOR_HOST_DEVICE QUOR_FORCEINLINE bool NeighbourBlocks(const HashParams& p, const SceneData& s, int3 b0,
                                                       int m, BlockCache& cache, int first[8])
{
  for (int c = 0; c < 8; ++c) {
    if ((c & ~m) != 0) continue;
    first[c] =
        BlockFirstVoxel(p, s, make_int3(b0.x + (c & 1), b0.y + ((c >> 1) & 1), b0.z + ((c >> 2) & 1)), cache);
    if (first[c] < 0) return false;
  }
  return true;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE float Frac(float v) { return v - floorf(v); }

// Trilinear distance at p; false when one of the eight voxels is missing or unobserved.
QUOR_HOST_DEVICE inline bool TrilinearSDF(const HashParams& p, const SceneData& s, float3 pos,
                                          BlockCache& cache, float& out)
{
  // The voxel below p on each axis is the one nearest to p - half a voxel: floor(p / voxel size).
  const float vs = p.m_voxelSize;
  const float qx = pos.x / vs, qy = pos.y / vs, qz = pos.z / vs;
  const float fx = floorf(qx), fy = floorf(qy), fz = floorf(qz);
  const float wx = qx - fx, wy = qy - fy, wz = qz - fz;
  const int3 v0 = make_int3(static_cast<int>(fx), static_cast<int>(fy), static_cast<int>(fz));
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
      d[k] = static_cast<float>(x.sdf);
    }
  } else {
    // The eight voxels span two, four or eight blocks: each is looked up once. Neighbour k lies in the
    // block of b0 moved by the bits of k on the axes where v0 is the block's last voxel.
    const int m = (l0.x == 7 ? 1 : 0) | (l0.y == 7 ? 2 : 0) | (l0.z == 7 ? 4 : 0);
    int first[8];
    if (!NeighbourBlocks(p, s, b0, m, cache, first)) return false;
    for (int k = 0; k < 8; ++k) {
      const int local =
          ((l0.x + (k & 1)) & 7) + 8 * ((l0.y + ((k >> 1) & 1)) & 7) + 64 * ((l0.z + ((k >> 2) & 1)) & 7);
      const Voxel_sdf32& x = s.d_SDFBlocks[first[k & m] + local];
      if (x.weight == 0) return false;
      d[k] = static_cast<float>(x.sdf);
    }
  }
  const float x00 = (1.0f - wx) * d[0] + wx * d[1];
  const float x10 = (1.0f - wx) * d[2] + wx * d[3];
  const float x01 = (1.0f - wx) * d[4] + wx * d[5];
  const float x11 = (1.0f - wx) * d[6] + wx * d[7];
  const float y0 = (1.0f - wy) * x00 + wy * x10;
  const float y1 = (1.0f - wy) * x01 + wy * x11;
  // Interpolated in the stored units, converted to metres once.
  out = ((1.0f - wz) * y0 + wz * y1) / kSDFScale;
  return true;
}

// Non-negative remainder.
QUOR_HOST_DEVICE inline int PosMod(int a, int m)
{
  const int r = a % m;
  return r < 0 ? r + m : r;
}
QUOR_HOST_DEVICE inline int FloorDiv(int a, int m) { return (a - PosMod(a, m)) / m; }

// The eight colour voxels around p over the colour grid (corner k: bit 0 x, bit 1 y, bit 2 z) and the
// interpolation weights; false when a corner's block is missing. Colour blocks have the coordinates of
// their distance blocks, so the ray's block cache serves both.
QUOR_HOST_DEVICE QUOR_FORCEINLINE bool ColorCorners(const HashParams& p, const SceneData& s, float3 pos,
                                                    BlockCache& cache, const Voxel_color* corner[8],
                                                    float& wx, float& wy, float& wz)
{
  const int N = p.m_colorSubdivision;
  if (N <= 0) return false;
  const float cs = p.m_colorVoxelSize;
  const int edge = kSDFBlockSize * N;
  const float3 base = make_float3(pos.x - 0.5f * cs, pos.y - 0.5f * cs, pos.z - 0.5f * cs);
  wx = Frac((pos.x + p.m_colorVoxelOffset.x) / cs);
  wy = Frac((pos.y + p.m_colorVoxelOffset.y) / cs);
  wz = Frac((pos.z + p.m_colorVoxelOffset.z) / cs);
  const int3 c0 = make_int3(RoundAway(base.x / cs), RoundAway(base.y / cs), RoundAway(base.z / cs));
  const size_t perBlock = static_cast<size_t>(p.m_colorVoxelsPerVoxel) * kVoxelsPerBlock;
  // The colour edges that fuse colour (8, 16, 32, 64) are powers of two: floor division by an arithmetic
  // shift rather than by integer divisions.
  const int shift = edge == 8 ? 3 : edge == 16 ? 4 : edge == 32 ? 5 : edge == 64 ? 6 : -1;
  const int3 b0 = shift >= 0 ? make_int3(c0.x >> shift, c0.y >> shift, c0.z >> shift)
                             : make_int3(FloorDiv(c0.x, edge), FloorDiv(c0.y, edge), FloorDiv(c0.z, edge));
  const int3 l0 = make_int3(c0.x - b0.x * edge, c0.y - b0.y * edge, c0.z - b0.z * edge);
  if (l0.x < edge - 1 && l0.y < edge - 1 && l0.z < edge - 1) {
    // All eight colour voxels in one block: one lookup.
    const int first = BlockFirstVoxel(p, s, b0, cache);
    if (first < 0) return false;
    const Voxel_color* v = s.d_colorBlocks + static_cast<size_t>(first / kVoxelsPerBlock) * perBlock + l0.x +
                           edge * (l0.y + edge * l0.z);
    for (int k = 0; k < 8; ++k)
      corner[k] = v + (k & 1) + (((k >> 1) & 1) ? edge : 0) + (((k >> 2) & 1) ? edge * edge : 0);
  } else {
    // As for the distances: each of the two, four or eight blocks looked up once.
    const int m = (l0.x == edge - 1 ? 1 : 0) | (l0.y == edge - 1 ? 2 : 0) | (l0.z == edge - 1 ? 4 : 0);
    int first[8];
    if (!NeighbourBlocks(p, s, b0, m, cache, first)) return false;
    for (int k = 0; k < 8; ++k) {
      const int lx = l0.x + (k & 1), ly = l0.y + ((k >> 1) & 1), lz = l0.z + ((k >> 2) & 1);
      const int local = (lx == edge ? 0 : lx) + edge * ((ly == edge ? 0 : ly) + edge * (lz == edge ? 0 : lz));
      corner[k] = s.d_colorBlocks + static_cast<size_t>(first[k & m] / kVoxelsPerBlock) * perBlock + local;
    }
  }
  return true;
}

// Trilinear colour at p over the colour grid; false when a corner is missing or has no colour weight.
QUOR_HOST_DEVICE inline bool TrilinearColor(const HashParams& p, const SceneData& s, float3 pos,
                                            BlockCache& cache, float3& out)
{
  const Voxel_color* corner[8];
  float wx, wy, wz;
  if (!ColorCorners(p, s, pos, cache, corner, wx, wy, wz)) return false;
  float3 acc = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 8; ++k) {
    const Voxel_color& v = *corner[k];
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

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// TrilinearColor with the eight corners' weights and channel terms worked out side by side: each lane does
// the scalar form's products and divisions (the divisions by 255 as DivideBy255, the same bits), and the
// terms are summed in the scalar form's order, so the result is the same bit for bit (a test holds the two
// equal through the tile and per-pixel casts).
inline bool TrilinearColorAVX2(const HashParams& p, const SceneData& s, float3 pos, BlockCache& cache,
                               float3& out)
{
  const Voxel_color* corner[8];
  float wx, wy, wz;
  if (!ColorCorners(p, s, pos, cache, corner, wx, wy, wz)) return false;
  int word[8];
  for (int k = 0; k < 8; ++k) std::memcpy(&word[k], corner[k], sizeof(int));
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(word));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  if (_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_srli_epi32(v, 24), _mm256_setzero_si256()))) != 0)
    return false;
  const __m256 a = _mm256_setr_ps(1.0f - wx, wx, 1.0f - wx, wx, 1.0f - wx, wx, 1.0f - wx, wx);
  const __m256 b = _mm256_setr_ps(1.0f - wy, 1.0f - wy, wy, wy, 1.0f - wy, 1.0f - wy, wy, wy);
  const __m256 c = _mm256_setr_ps(1.0f - wz, 1.0f - wz, 1.0f - wz, 1.0f - wz, wz, wz, wz, wz);
  const __m256 w = _mm256_mul_ps(_mm256_mul_ps(a, b), c);
  alignas(32) float tr[8], tg[8], tb[8];
  _mm256_store_ps(tr, DivideBy255(_mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_and_si256(v, byte)))));
  _mm256_store_ps(
      tg, DivideBy255(_mm256_mul_ps(w, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8), byte)))));
  _mm256_store_ps(tb, DivideBy255(_mm256_mul_ps(
                          w, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 16), byte)))));
  float3 acc = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 8; ++k) {
    acc.x += tr[k];
    acc.y += tg[k];
    acc.z += tb[k];
  }
  out = acc;
  return true;
}
#endif

// ---------------------------------------------------------------------------------------------------
// Surface cast

constexpr float kMaxRayDepth = 10.0f;

// What one ray carries from one stage of the cast to the next.
struct SurfaceRay {
  float3 o, dw;  // origin and unit direction in world space
  float dcz;     // camera-space depth per unit of ray length
  float k, tRay, tEnd, blockStep, damp, sPrev;
  int x, y;
  size_t i;  // pixel index
  BlockCache cache;
  const Voxel_sdf32* voxel;  // of the march step under way
};

// Results of one march step.
enum MarchResult { kMarchOn = 0, kMarchStopped = 1, kMarchEnded = 2 };

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// The trilinear distance samples of eight rays at once (TrilinearSDF lane by lane, the same operations
// in the same order). Each lane remembers the cell (its first voxel) of its last sample with the eight
// distances and their validity: the damped refinement converges, so most of its samples fall in the
// cell of the one before, and the volume does not change during a rendering, so the remembered values
// are the ones a lookup would read again.
struct RefineLanes {
  static constexpr int kMax = 64;
  // The rays' state side by side.
  alignas(32) float ox[kMax], oy[kMax], oz[kMax], dx[kMax], dy[kMax], dz[kMax], t[kMax], damp[kMax],
      sPrev[kMax];
  // The cell of each lane's last sample: first voxel, the eight distances (corner k: bit 0 x, bit 1 y,
  // bit 2 z), all eight observed (-1) or not (0); have is 0 before the first sample.
  alignas(32) int cx[kMax], cy[kMax], cz[kMax], cvalid[kMax], have[kMax];
  alignas(32) float cd[8][kMax];
  int ray[kMax];  // index into the rays

  void Copy(int to, int from)
  {
    ox[to] = ox[from], oy[to] = oy[from], oz[to] = oz[from];
    dx[to] = dx[from], dy[to] = dy[from], dz[to] = dz[from];
    t[to] = t[from], damp[to] = damp[from], sPrev[to] = sPrev[from];
    cx[to] = cx[from], cy[to] = cy[from], cz[to] = cz[from], cvalid[to] = cvalid[from], have[to] = have[from];
    for (int k = 0; k < 8; ++k) cd[k][to] = cd[k][from];
    ray[to] = ray[from];
  }
};

// The eight ints at base[idx[0]] .. base[idx[7]], every index in range, as eight scalar loads rather than
// a gather. Chosen for the first Zen generation, where a 256-bit gather is microcoded (some 20 micro-ops,
// one every 10 to 20 cycles) and eight loads are quicker; on other AVX2 processors it is about even.
QUOR_FORCEINLINE __m256i LoadEightInts(const int* base, const int* idx)
{
  return _mm256_setr_epi32(base[idx[0]], base[idx[1]], base[idx[2]], base[idx[3]], base[idx[4]], base[idx[5]],
                           base[idx[6]], base[idx[7]]);
}

// The first words (distance and weight) of the voxels at the eight indices, every index in range.
QUOR_FORCEINLINE __m256i LoadVoxelWords(const Voxel_sdf32* voxels, const int* idx)
{
  const auto word = [&](int j) {
    int v;
    std::memcpy(&v, voxels + idx[j], sizeof(int));
    return v;
  };
  return _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
}

// The distance at the points o + d t of the lanes g .. g + 7 whose bits are set in active (lanes beyond
// lanes are padding); valid gets -1 in a lane whose eight voxels are all present and observed.
template <bool kFused>
QUOR_FORCEINLINE __m256 SampleLanesAVX2(const HashParams& p, const SceneData& s, SurfaceRay* rays,
                                        RefineLanes& L, int g, int lanes, __m256 vt, __m256i& valid)
{
  const __m256 vs = _mm256_set1_ps(p.m_voxelSize), one = _mm256_set1_ps(1.0f);
  const __m256i seven = _mm256_set1_epi32(7), byte = _mm256_set1_epi32(0xFF);
  const __m256 qx = _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(L.dx + g), vt, _mm256_load_ps(L.ox + g)), vs);
  const __m256 qy = _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(L.dy + g), vt, _mm256_load_ps(L.oy + g)), vs);
  const __m256 qz = _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(L.dz + g), vt, _mm256_load_ps(L.oz + g)), vs);
  const __m256 fx = _mm256_floor_ps(qx), fy = _mm256_floor_ps(qy), fz = _mm256_floor_ps(qz);
  const __m256 wx = _mm256_sub_ps(qx, fx), wy = _mm256_sub_ps(qy, fy), wz = _mm256_sub_ps(qz, fz);
  const __m256i v0x = _mm256_cvttps_epi32(fx), v0y = _mm256_cvttps_epi32(fy), v0z = _mm256_cvttps_epi32(fz);
  const auto loadI = [](const int* a) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(a)); };
  const auto storeI = [](int* a, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(a), v); };
  // Lanes still in the cell of their last sample.
  const __m256i same = _mm256_and_si256(
      loadI(L.have + g), _mm256_and_si256(_mm256_cmpeq_epi32(v0x, loadI(L.cx + g)),
                                          _mm256_and_si256(_mm256_cmpeq_epi32(v0y, loadI(L.cy + g)),
                                                           _mm256_cmpeq_epi32(v0z, loadI(L.cz + g)))));
  const int laneBits = (1 << lanes) - 1;
  const int need = ~_mm256_movemask_ps(_mm256_castsi256_ps(same)) & laneBits;
  __m256 d[8];
  if (need == 0) {
    for (int k = 0; k < 8; ++k) d[k] = _mm256_load_ps(L.cd[k] + g);
    valid = loadI(L.cvalid + g);
  } else {
    const __m256i lxv = _mm256_and_si256(v0x, seven), lyv = _mm256_and_si256(v0y, seven);
    const __m256i lzv = _mm256_and_si256(v0z, seven);
    // Lanes whose eight voxels span blocks (a first voxel at a block's last index on some axis).
    const int spanning = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(
                             _mm256_or_si256(_mm256_cmpeq_epi32(lxv, seven), _mm256_cmpeq_epi32(lyv, seven)),
                             _mm256_cmpeq_epi32(lzv, seven)))) &
                         need;
    alignas(32) int bx[8], by[8], bz[8], first0[8];
    storeI(bx, _mm256_srai_epi32(v0x, 3));
    storeI(by, _mm256_srai_epi32(v0y, 3));
    storeI(bz, _mm256_srai_epi32(v0z, 3));
    // The voxel of each corner k of each lane: first voxel of the lane's block plus the corner's local
    // index; a spanning lane's corners are worked out one by one into spanned[k][lane].
    alignas(32) int spanned[8][8];
    alignas(32) int found[8];
    alignas(32) int lx[8], ly[8], lz[8];
    if (spanning != 0) {
      for (int k = 0; k < 8; ++k) storeI(spanned[k], _mm256_setzero_si256());
      storeI(lx, lxv);
      storeI(ly, lyv);
      storeI(lz, lzv);
    }
    for (int j = 0; j < 8; ++j) {
      found[j] = 0;
      first0[j] = 0;
      if (((need >> j) & 1) == 0) continue;
      BlockCache& cache = rays[L.ray[g + j]].cache;
      const int3 b0 = make_int3(bx[j], by[j], bz[j]);
      if (((spanning >> j) & 1) == 0) {
        first0[j] = BlockFirstVoxel(p, s, b0, cache);
        found[j] = first0[j] >= 0 ? -1 : 0;
        continue;
      }
      const int m = (lx[j] == 7 ? 1 : 0) | (ly[j] == 7 ? 2 : 0) | (lz[j] == 7 ? 4 : 0);
      int first[8];
      if (!NeighbourBlocks(p, s, b0, m, cache, first)) continue;
      found[j] = -1;
      for (int k = 0; k < 8; ++k)
        spanned[k][j] = first[k & m] + ((lx[j] + (k & 1)) & 7) + 8 * ((ly[j] + ((k >> 1) & 1)) & 7) +
                        64 * ((lz[j] + ((k >> 2) & 1)) & 7);
    }
    __m256i fresh = loadI(found);
    const __m256i base = _mm256_add_epi32(
        loadI(first0),
        _mm256_add_epi32(lxv, _mm256_add_epi32(_mm256_slli_epi32(lyv, 3), _mm256_slli_epi32(lzv, 6))));
    const __m256i spanLanes = _mm256_cmpgt_epi32(
        _mm256_and_si256(_mm256_set1_epi32(spanning), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
        _mm256_setzero_si256());
    const __m256 sameF = _mm256_castsi256_ps(same);
    for (int k = 0; k < 8; ++k) {
      const int offset = (k & 1) + ((k & 2) ? 8 : 0) + ((k & 4) ? 64 : 0);
      __m256i at = _mm256_add_epi32(base, _mm256_set1_epi32(offset));
      if (spanning != 0) at = _mm256_blendv_epi8(at, loadI(spanned[k]), spanLanes);
      __m256 dk = _mm256_setzero_ps();
      if (!_mm256_testz_si256(fresh, fresh)) {
        // The lanes not fresh read voxel 0 and are masked to zero, as a masked gather leaves them.
        alignas(32) int idx[8];
        storeI(idx, _mm256_and_si256(at, fresh));
        const __m256i w = _mm256_and_si256(fresh, LoadVoxelWords(s.d_SDFBlocks, idx));
        fresh = _mm256_andnot_si256(
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srli_epi32(w, 16), byte), _mm256_setzero_si256()),
            fresh);
        dk = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16));
      }
      d[k] = _mm256_blendv_ps(dk, _mm256_load_ps(L.cd[k] + g), sameF);
      _mm256_store_ps(L.cd[k] + g, d[k]);
    }
    valid = _mm256_or_si256(_mm256_and_si256(same, loadI(L.cvalid + g)), fresh);
    storeI(L.cvalid + g, valid);
    storeI(L.cx + g, v0x);
    storeI(L.cy + g, v0y);
    storeI(L.cz + g, v0z);
    storeI(L.have + g, _mm256_set1_epi32(-1));
  }
  const __m256 ux = _mm256_sub_ps(one, wx), uy = _mm256_sub_ps(one, wy), uz = _mm256_sub_ps(one, wz);
  const __m256 x00 = MulAdd<kFused>(ux, d[0], _mm256_mul_ps(wx, d[1]));
  const __m256 x10 = MulAdd<kFused>(ux, d[2], _mm256_mul_ps(wx, d[3]));
  const __m256 x01 = MulAdd<kFused>(ux, d[4], _mm256_mul_ps(wx, d[5]));
  const __m256 x11 = MulAdd<kFused>(ux, d[6], _mm256_mul_ps(wx, d[7]));
  const __m256 y0 = MulAdd<kFused>(uy, x00, _mm256_mul_ps(wy, x10));
  const __m256 y1 = MulAdd<kFused>(uy, x01, _mm256_mul_ps(wy, x11));
  return DivideBySDFScale(MulAdd<kFused>(uz, y0, _mm256_mul_ps(wz, y1)));
}

// The refinement of the rays rays[which[0 .. n)], eight rays at a time: the first sample (RefineBegin),
// then steps 1 to 7 (RefineStep). Each lane does the scalar form's operations in its order, with true
// divisions and, when the compiler fuses the scalar form's products (ScalarFormsFuseProducts), a fused
// multiply-add for the first product of a sum, so a ray ends exactly where it ends alone; a test holds the
// two equal. The blocks are found through each ray's own cache, as the scalar form does, and the eight
// voxels of a sample are then read by gathers. Returns the number of rays whose first sample is valid,
// moved to the front of which; the others are no hit.
template <bool kFused>
inline int RefineRaysAVX2(const HashParams& p, const SceneData& s, SurfaceRay* rays, int* which, int n)
{
  const __m256 damping = _mm256_set1_ps(0.8f);
  constexpr int kMax = RefineLanes::kMax;
  RefineLanes L;
  int kept = 0;
  for (int c = 0; c < n; c += kMax) {
    const int count = n - c < kMax ? n - c : kMax;
    const int padded = (count + 7) / 8 * 8;
    for (int j = 0; j < padded; ++j) {
      const int at = which[c + (j < count ? j : 0)];
      const SurfaceRay& r = rays[at];
      L.ox[j] = r.o.x, L.oy[j] = r.o.y, L.oz[j] = r.o.z;
      L.dx[j] = r.dw.x, L.dy[j] = r.dw.y, L.dz[j] = r.dw.z;
      L.t[j] = r.tRay, L.damp[j] = 1.0f, L.sPrev[j] = 1.0f;
      L.have[j] = 0;
      L.ray[j] = at;
    }
    // The first sample; a ray whose first sample is invalid leaves.
    alignas(32) int began[kMax];
    for (int g = 0; g < padded; g += 8) {
      const int lanes = count - g < 8 ? count - g : 8;
      __m256i valid;
      const __m256 value = SampleLanesAVX2<kFused>(p, s, rays, L, g, lanes, _mm256_load_ps(L.t + g), valid);
      _mm256_store_ps(L.sPrev + g, value);
      _mm256_store_si256(reinterpret_cast<__m256i*>(began + g), valid);
    }
    int live = 0;
    for (int j = 0; j < count; ++j)
      if (began[j] != 0) {
        if (live != j) L.Copy(live, j);
        which[kept++] = L.ray[live];
        ++live;
      }
    if (live == 0) continue;
    const int livePadded = (live + 7) / 8 * 8;
    for (int j = live; j < livePadded; ++j) L.Copy(j, 0);
    for (int it = 1; it <= 7; ++it) {
      for (int g = 0; g < livePadded; g += 8) {
        const int lanes = live - g < 8 ? live - g : 8;
        __m256 vt = _mm256_load_ps(L.t + g), vdamp = _mm256_load_ps(L.damp + g);
        const __m256 vs0 = _mm256_load_ps(L.sPrev + g);
        vdamp = _mm256_mul_ps(vdamp, damping);
        vt = MulAdd<kFused>(vdamp, vs0, vt);
        _mm256_store_ps(L.t + g, vt);
        _mm256_store_ps(L.damp + g, vdamp);
        __m256i valid;
        const __m256 value = SampleLanesAVX2<kFused>(p, s, rays, L, g, lanes, vt, valid);
        _mm256_store_ps(L.sPrev + g, _mm256_blendv_ps(vs0, value, _mm256_castsi256_ps(valid)));
      }
    }
    for (int j = 0; j < live; ++j) {
      SurfaceRay& r = rays[L.ray[j]];
      r.tRay = L.t[j], r.damp = L.damp[j], r.sPrev = L.sPrev[j];
    }
  }
  return kept;
}
#endif

// The outputs of the 64 pixels of a tile, gathered while its rays are cast and stored once at the end,
// row by row: each pixel of the images is written once rather than cleared first and written again at
// a hit. A tile row of the point and colour images is two whole cache lines, which the CPU form streams
// to memory without reading them first (the images are far larger than the caches, so the first write of
// a line would otherwise fetch it).
struct TileOutputs {
  alignas(32) float4 point[64];
  alignas(32) float4 color[64];
  float depth[64];
  float conf[64];

  QUOR_HOST_DEVICE void Clear()
  {
    const float4 invalid = make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
    for (int k = 0; k < 64; ++k) {
      point[k] = invalid;
      color[k] = invalid;
      depth[k] = -INFINITY;
      conf[k] = -INFINITY;
    }
  }

  QUOR_HOST_DEVICE void Store(const RayCastData& d, int w, int h, int x0, int y0) const
  {
    const int cols = w - x0 < 8 ? w - x0 : 8;
    for (int ty = 0; ty < 8 && y0 + ty < h; ++ty) {
      const size_t i = static_cast<size_t>(y0 + ty) * w + x0;
      const int k = 8 * ty;
#if QUOR_BACKEND_CPU && defined(__AVX2__)
      if (cols == 8 && (reinterpret_cast<uintptr_t>(d.d_depth4 + i) & 31) == 0 &&
          (reinterpret_cast<uintptr_t>(d.d_colors + i) & 31) == 0) {
        for (int q = 0; q < 4; ++q) {
          _mm256_stream_ps(reinterpret_cast<float*>(d.d_depth4 + i) + 8 * q,
                           _mm256_load_ps(reinterpret_cast<const float*>(point + k) + 8 * q));
          _mm256_stream_ps(reinterpret_cast<float*>(d.d_colors + i) + 8 * q,
                           _mm256_load_ps(reinterpret_cast<const float*>(color + k) + 8 * q));
        }
      } else
#endif
      {
        for (int c = 0; c < cols; ++c) {
          d.d_depth4[i + c] = point[k + c];
          d.d_colors[i + c] = color[k + c];
        }
      }
      for (int c = 0; c < cols; ++c) {
        d.d_depth[i + c] = depth[k + c];
        d.d_labelConf[i + c] = conf[k + c];
      }
    }
#if QUOR_BACKEND_CPU && defined(__AVX2__)
    // Streamed stores are weakly ordered: they must reach memory before the launch reports the tile done.
    _mm_sfence();
#endif
  }
};

template <bool kColor, bool kLabel>
struct CastSurfaceKernel {
  RayCaster_CUDA r;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    Cast(static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x),
         static_cast<int>(t.blockIdx.y * t.blockDim.y + t.threadIdx.y), nullptr);
  }

  // One ray from start to end: the portable form.
  QUOR_HOST_DEVICE void Cast(int x, int y, BlockMemo* memo) const
  {
    SurfaceRay ray;
    if (!Begin(x, y, memo, ray)) return;
    int m = kMarchOn;
    while (m == kMarchOn) m = MarchStep(ray);
    if (m != kMarchStopped || ray.tRay > ray.tEnd) return;
    if (!RefineBegin(ray)) return;
    for (int it = 1; it <= 7; ++it) RefineStep(ray);
    Finish(ray);
  }

  // The CPU's form: the rays of an 8 x 8 tile on one worker, taken through each stage side by side. Every
  // ray takes exactly the steps of Cast; interleaving only lets the core overlap the long chains of
  // dependent loads and divisions of different rays, which one ray alone leaves waiting.
  QUOR_HOST_DEVICE void CastTile(int x0, int y0, BlockMemo* memo) const
  {
    SurfaceRay rays[64];
    int live[64];
    int n = 0;
    TileOutputs out;
    out.Clear();
    for (int ty = 0; ty < 8; ++ty)
      for (int tx = 0; tx < 8; ++tx)
        if (Begin<false>(x0 + tx, y0 + ty, memo, rays[n])) {
          live[n] = n;
          ++n;
        }
#if QUOR_BACKEND_CPU && defined(__AVX2__)
    int done[64];
    const int stopped = ScalarFormsFuseProducts() ? MarchRaysAVX2<true>(rays, n, memo, done)
                                                  : MarchRaysAVX2<false>(rays, n, memo, done);
    (void)live;
#else
    // March round by round, one step per ray still marching; the stopped ones stay for refinement. A
    // round first finds every ray's voxel, then advances them all, so that the rays' reads overlap.
    int marching = n, stopped = 0;
    int done[64];
    while (marching > 0) {
      int located = 0;
      for (int j = 0; j < marching; ++j) {
        SurfaceRay& ray = rays[live[j]];
        if (!MarchLocate(ray)) continue;
#if !QUOR_DEVICE_CODE
        if (ray.voxel != nullptr) __builtin_prefetch(ray.voxel);
#endif
        live[located++] = live[j];
      }
      int kept = 0;
      for (int j = 0; j < located; ++j) {
        SurfaceRay& ray = rays[live[j]];
        const int m = MarchAdvance(ray);
        if (m == kMarchOn)
          live[kept++] = live[j];
        else if (m == kMarchStopped && !(ray.tRay > ray.tEnd)) {
          done[stopped++] = live[j];
#if !QUOR_DEVICE_CODE
          PrefetchSurface(ray);
#endif
        }
      }
      marching = kept;
    }
#endif
#if QUOR_BACKEND_CPU && defined(__AVX2__)
    const int refining = ScalarFormsFuseProducts()
                             ? RefineRaysAVX2<true>(constCudaHashParams, r.sceneData, rays, done, stopped)
                             : RefineRaysAVX2<false>(constCudaHashParams, r.sceneData, rays, done, stopped);
#else
    int refining = 0;
    for (int j = 0; j < stopped; ++j)
      if (RefineBegin(rays[done[j]])) done[refining++] = done[j];
    for (int it = 1; it <= 7; ++it)
      for (int j = 0; j < refining; ++j) RefineStep(rays[done[j]]);
#endif
    for (int j = 0; j < refining; ++j) {
      SurfaceRay& ray = rays[done[j]];
      const int at = 8 * (ray.y - y0) + (ray.x - x0);
      Finish<true>(ray, out.depth[at], out.point[at], out.color[at], out.conf[at]);
    }
    out.Store(r.data, static_cast<int>(r.camera.m_imageWidth), static_cast<int>(r.camera.m_imageHeight), x0,
              y0);
  }

#if !QUOR_DEVICE_CODE
  // The refinement and the colour of a ray that stopped read the voxels around the one it stopped at: the
  // rows of its block next to that voxel's (one voxel up and down on y and z), and with one colour voxel
  // per voxel the same rows of the colour block. Fetched now, they arrive while the other rays march.
  QUOR_FORCEINLINE void PrefetchSurface(const SurfaceRay& ray) const
  {
    const Voxel_sdf32* first = r.sceneData.d_SDFBlocks + ray.cache.firstVoxel;
    const int local = static_cast<int>(ray.voxel - first);
    const int ly = (local >> 3) & 7, lz = local >> 6;
    const bool color =
        kColor && constCudaHashParams.m_colorSubdivision == 1 && r.sceneData.d_colorBlocks != nullptr;
    const Voxel_color* colorFirst =
        color ? r.sceneData.d_colorBlocks + static_cast<size_t>(ray.cache.firstVoxel / kVoxelsPerBlock) *
                                                constCudaHashParams.m_colorVoxelsPerVoxel * kVoxelsPerBlock
              : nullptr;
    for (int z = lz - 1; z <= lz + 1; ++z) {
      if (z < 0 || z > 7) continue;
      for (int y = ly - 1; y <= ly + 1; ++y) {
        if (y < 0 || y > 7) continue;
        __builtin_prefetch(first + 8 * y + 64 * z);
        if (color) __builtin_prefetch(colorFirst + 8 * y + 64 * z);
      }
    }
  }
#endif

#if QUOR_BACKEND_CPU && defined(__AVX2__)
  // The march of the rays rays[0 .. n) eight at a time: each lane takes the steps of MarchStep in its
  // order with the same operations (the sample's position with a fused multiply-add where the compiler
  // fuses the scalar form's products; the compiler leaves the stopping step t + s k unfused, and so does
  // this form; a test holds the two equal). A round first finds every ray's voxel and fetches it, then
  // advances them all. The rays that stop inside their interval go to done; returns their number.
  template <bool kFused>
  QUOR_FORCEINLINE int MarchRaysAVX2(SurfaceRay* rays, int n, BlockMemo* memo, int* done) const
  {
    const HashParams& p = constCudaHashParams;
    const SceneData& s = r.sceneData;
    constexpr int kMax = 64;
    alignas(32) float ox[kMax], oy[kMax], oz[kMax], dx[kMax], dy[kMax], dz[kMax], t[kMax], tEnd[kMax],
        k[kMax], blockStep[kMax];
    alignas(32) int cbx[kMax], cby[kMax], cbz[kMax], cfirst[kMax], at[kMax];
    const int groups = (n + 7) / 8;
    for (int j = 0; j < groups * 8; ++j) {
      const SurfaceRay& ray = rays[j < n ? j : 0];
      ox[j] = ray.o.x, oy[j] = ray.o.y, oz[j] = ray.o.z;
      dx[j] = ray.dw.x, dy[j] = ray.dw.y, dz[j] = ray.dw.z;
      t[j] = ray.tRay, tEnd[j] = ray.tEnd, k[j] = ray.k, blockStep[j] = ray.blockStep;
      cbx[j] = ray.cache.pos.x, cby[j] = ray.cache.pos.y, cbz[j] = ray.cache.pos.z;
      cfirst[j] = ray.cache.firstVoxel;
      at[j] = 0;
    }
    int active[kMax / 8];
    for (int g = 0; g < groups; ++g) active[g] = n - 8 * g >= 8 ? 0xFF : (1 << (n - 8 * g)) - 1;
    const auto loadI = [](const int* a) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(a)); };
    const auto storeI = [](int* a, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(a), v); };
    const __m256 vs = _mm256_set1_ps(p.m_voxelSize), half = _mm256_set1_ps(0.5f),
                 minusHalf = _mm256_set1_ps(-0.5f), zero = _mm256_setzero_ps();
    const __m256 increment = _mm256_set1_ps(r.params.m_rayIncrement);
    // The scalar form compares the distance in double precision with -0.1 and 0.01: the same as comparing
    // the float with the nearest floats inside those bounds.
    const __m256 stopLo = _mm256_set1_ps(StopBound(-0.1, true)),
                 stopHi = _mm256_set1_ps(StopBound(0.01, false));
    const __m256i seven = _mm256_set1_epi32(7), byte = _mm256_set1_epi32(0xFF), none = _mm256_set1_epi32(-1);
    const int3 gMin = memo != nullptr ? memo->gridMin : make_int3(0, 0, 0);
    const int3 gSize = memo != nullptr ? memo->gridSize : make_int3(0, 0, 0);
    const __m256i gridMin = _mm256_set1_epi32(gMin.x), gridMinY = _mm256_set1_epi32(gMin.y),
                  gridMinZ = _mm256_set1_epi32(gMin.z);
    const __m256i gridLastX = _mm256_set1_epi32(gSize.x - 1), gridLastY = _mm256_set1_epi32(gSize.y - 1),
                  gridLastZ = _mm256_set1_epi32(gSize.z - 1);
    const __m256i gridSizeX = _mm256_set1_epi32(gSize.x), gridSizeY = _mm256_set1_epi32(gSize.y);
    const __m256i unknown = _mm256_set1_epi32(-3);
    int stopped = 0;
    for (;;) {
      bool any = false;
      for (int g = 0; g < groups; ++g) {
        if (active[g] == 0) continue;
        const int o = 8 * g;
        const __m256 vt = _mm256_load_ps(t + o);
        active[g] &= _mm256_movemask_ps(_mm256_cmp_ps(vt, _mm256_load_ps(tEnd + o), _CMP_LT_OQ));
        if (active[g] == 0) continue;
        any = true;
        const __m256 qx =
            _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(dx + o), vt, _mm256_load_ps(ox + o)), vs);
        const __m256 qy =
            _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(dy + o), vt, _mm256_load_ps(oy + o)), vs);
        const __m256 qz =
            _mm256_div_ps(MulAdd<kFused>(_mm256_load_ps(dz + o), vt, _mm256_load_ps(oz + o)), vs);
        // RoundAway lane by lane: v + 0.5 for v > 0, v - 0.5 for v < 0, truncated.
        const auto round = [&](__m256 q) {
          const __m256 sgn = _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(q, zero, _CMP_GT_OQ), half),
                                          _mm256_and_ps(_mm256_cmp_ps(q, zero, _CMP_LT_OQ), minusHalf));
          return _mm256_cvttps_epi32(_mm256_add_ps(q, sgn));
        };
        const __m256i vx = round(qx), vy = round(qy), vz = round(qz);
        const __m256i bx = _mm256_srai_epi32(vx, 3), by = _mm256_srai_epi32(vy, 3),
                      bz = _mm256_srai_epi32(vz, 3);
        const __m256i same =
            _mm256_andnot_si256(_mm256_cmpeq_epi32(loadI(cfirst + o), none),
                                _mm256_and_si256(_mm256_cmpeq_epi32(bx, loadI(cbx + o)),
                                                 _mm256_and_si256(_mm256_cmpeq_epi32(by, loadI(cby + o)),
                                                                  _mm256_cmpeq_epi32(bz, loadI(cbz + o)))));
        int need = active[g] & ~_mm256_movemask_ps(_mm256_castsi256_ps(same));
        if (need != 0) {
          storeI(cbx + o, _mm256_blendv_epi8(bx, loadI(cbx + o), same));
          storeI(cby + o, _mm256_blendv_epi8(by, loadI(cby + o), same));
          storeI(cbz + o, _mm256_blendv_epi8(bz, loadI(cbz + o), same));
          if (memo != nullptr && memo->gridSize.x > 0) {
            // The lanes whose block lies in the memo's grid and was looked up already take it by a
            // gather; the others look it up one by one.
            const __m256i gx = _mm256_sub_epi32(bx, gridMin), gy = _mm256_sub_epi32(by, gridMinY),
                          gz = _mm256_sub_epi32(bz, gridMinZ);
            const __m256i inside =
                _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(gx, gridLastX), gx),
                                 _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(gy, gridLastY), gy),
                                                  _mm256_cmpeq_epi32(_mm256_min_epu32(gz, gridLastZ), gz)));
            const __m256i cell = _mm256_add_epi32(
                _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(gz, gridSizeY), gy), gridSizeX), gx);
            const __m256i lanes = _mm256_and_si256(
                inside, _mm256_cmpgt_epi32(_mm256_and_si256(_mm256_set1_epi32(need),
                                                            _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
                                           _mm256_setzero_si256()));
            alignas(32) int cells[8];
            storeI(cells, _mm256_and_si256(cell, lanes));  // cell 0 for the lanes not looked up
            const __m256i got = _mm256_blendv_epi8(unknown, LoadEightInts(memo->grid, cells), lanes);
            storeI(cfirst + o, _mm256_blendv_epi8(loadI(cfirst + o), got, lanes));
            need &= _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(got, unknown)));
          }
          while (need != 0) {
            const int j = o + __builtin_ctz(need);
            need &= need - 1;
            cfirst[j] = LookupBlock(p, s, make_int3(cbx[j], cby[j], cbz[j]), memo);
          }
        }
        const __m256i local = _mm256_add_epi32(
            _mm256_and_si256(vx, seven), _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(vy, seven), 3),
                                                          _mm256_slli_epi32(_mm256_and_si256(vz, seven), 6)));
        // A lane without a block points at voxel 0, so that the reads below stay in range.
        const __m256i first = loadI(cfirst + o);
        storeI(at + o, _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), first),
                                           _mm256_add_epi32(first, local)));
        // All eight lanes, without a branch on each: whether a lane has a block or is still active is
        // hard to predict, and a lane without one or done fetches a line that is in the cache already.
        for (int j = o; j < o + 8; ++j) __builtin_prefetch(s.d_SDFBlocks + at[j]);
      }
      if (!any) break;
      for (int g = 0; g < groups; ++g) {
        if (active[g] == 0) continue;
        const int o = 8 * g;
        const __m256i act = _mm256_cmpgt_epi32(
            _mm256_and_si256(_mm256_set1_epi32(active[g]), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128)),
            _mm256_setzero_si256());
        const __m256i present = _mm256_and_si256(act, _mm256_cmpgt_epi32(loadI(cfirst + o), none));
        const __m256i w = _mm256_and_si256(present, LoadVoxelWords(s.d_SDFBlocks, at + o));
        const __m256i observed = _mm256_andnot_si256(
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srli_epi32(w, 16), byte), _mm256_setzero_si256()),
            present);
        const __m256 sd =
            DivideBySDFScale(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16)));
        const __m256 vt = _mm256_load_ps(t + o), vk = _mm256_load_ps(k + o);
        const __m256 stop = _mm256_and_ps(
            _mm256_castsi256_ps(observed),
            _mm256_and_ps(_mm256_cmp_ps(sd, stopLo, _CMP_GE_OQ), _mm256_cmp_ps(sd, stopHi, _CMP_LE_OQ)));
        const __m256 stepped = _mm256_add_ps(vt, _mm256_max_ps(increment, _mm256_mul_ps(sd, vk)));
        __m256 next = _mm256_blendv_ps(_mm256_add_ps(vt, _mm256_load_ps(blockStep + o)), stepped,
                                       _mm256_castsi256_ps(observed));
        next = _mm256_blendv_ps(next, _mm256_add_ps(vt, _mm256_mul_ps(sd, vk)), stop);
        _mm256_store_ps(t + o, _mm256_blendv_ps(vt, next, _mm256_castsi256_ps(act)));
        const int stops = _mm256_movemask_ps(stop);
        active[g] &= ~stops;
        for (int bits = stops; bits != 0; bits &= bits - 1) {
          const int j = o + __builtin_ctz(bits);
          if (t[j] > tEnd[j]) continue;
          SurfaceRay& ray = rays[j];
          ray.tRay = t[j];
          ray.cache.pos = make_int3(cbx[j], cby[j], cbz[j]);
          ray.cache.firstVoxel = cfirst[j];
          ray.voxel = s.d_SDFBlocks + at[j];
          done[stopped++] = j;
          PrefetchSurface(ray);
        }
      }
    }
    return stopped;
  }

  // The float nearest to bound inside the open interval the scalar form's double comparison keeps: the
  // least float above it (lower bound) or the greatest float below it (upper bound).
  static float StopBound(double bound, bool lower)
  {
    float f = static_cast<float>(bound);
    if (lower) {
      while (!(static_cast<double>(f) > bound)) f = nextafterf(f, INFINITY);
      while (static_cast<double>(nextafterf(f, -INFINITY)) > bound) f = nextafterf(f, -INFINITY);
    } else {
      while (!(static_cast<double>(f) < bound)) f = nextafterf(f, -INFINITY);
      while (static_cast<double>(nextafterf(f, INFINITY)) < bound) f = nextafterf(f, INFINITY);
    }
    return f;
  }
#endif

  // Sets the ray up; false when the pixel has nothing to march through. The per-pixel form first clears
  // the pixel's outputs. The tile form writes nothing here: it gathers the tile's outputs and stores each
  // pixel once when the tile is done (TileOutputs), and leaves the normals alone, which a rendering
  // computes for every pixel from the points right after the cast.
  template <bool kClear = true>
  QUOR_HOST_DEVICE QUOR_FORCEINLINE bool Begin(int x, int y, BlockMemo* memo, SurfaceRay& ray) const
  {
    const CudaCameraParams& c = r.camera;
    const int w = static_cast<int>(c.m_imageWidth), h = static_cast<int>(c.m_imageHeight);
    if (x >= w || y >= h) return false;
    const size_t i = static_cast<size_t>(y) * w + x;
    if (kClear) {
      const float4 invalid = make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
      r.data.d_depth[i] = -INFINITY;
      r.data.d_depth4[i] = invalid;
      r.data.d_normals[i] = invalid;
      r.data.d_colors[i] = invalid;
      r.data.d_labelConf[i] = -INFINITY;
    }

    const HashParams& p = constCudaHashParams;
    const float3 dc = normalize(
        make_float3((static_cast<float>(x) - c.mx) / c.fx, (c.my - static_cast<float>(y)) / c.fy, 1.0f));
    const float3 dw = normalize(Rotate(r.params.m_viewMatrixInverse, dc));
    const Quor::Matrix4x4& inv = r.params.m_viewMatrixInverse;
    const float k = 1.0f / dc.z;

    const int tilesX = r.data.zbound_ref_width, tilesY = r.data.zbound_ref_height;
    const int tx =
        static_cast<int>(static_cast<float>(tilesX) * static_cast<float>(x) / static_cast<float>(w));
    const int ty =
        static_cast<int>(static_cast<float>(tilesY) * static_cast<float>(y) / static_cast<float>(h));
    const int tile = ty * tilesX + tx;
    const float zMin = static_cast<float>(r.data.d_rayZMin[tile]) / 1000.0f;
    const float zMax = static_cast<float>(r.data.d_rayZMax[tile]) / 1000.0f;
    if (zMin < 0.0f || zMax < 0.0f) return false;
    ray.tRay = k * MaxF(0.0f, zMin);
    ray.tEnd = k * MinF(kMaxRayDepth, zMax);
    if (ray.tRay >= ray.tEnd) return false;
    ray.o = make_float3(inv.entries[3], inv.entries[7], inv.entries[11]);
    ray.dw = dw;
    ray.dcz = dc.z;
    ray.k = k;
    ray.blockStep = static_cast<float>(kSDFBlockSize) * p.m_voxelSize * k;
    ray.x = x;
    ray.y = y;
    ray.i = i;
    ray.cache.pos = make_int3(0, 0, 0);
    ray.cache.firstVoxel = -1;
    ray.cache.memo = memo;
    return true;
  }

  // One step of the march towards the first zero crossing: the voxel of the ray's sample, then the
  // advance by what it holds.
  QUOR_HOST_DEVICE QUOR_FORCEINLINE int MarchStep(SurfaceRay& ray) const
  {
    if (!MarchLocate(ray)) return kMarchEnded;
    return MarchAdvance(ray);
  }

  // First half of a march step: false when the ray has passed its end; otherwise the voxel nearest to
  // its sample (null for a missing block) goes to ray.voxel.
  QUOR_HOST_DEVICE QUOR_FORCEINLINE bool MarchLocate(SurfaceRay& ray) const
  {
    if (!(ray.tRay < ray.tEnd)) return false;
    const HashParams& p = constCudaHashParams;
    const float3 q = ray.o + ray.dw * ray.tRay;
    ray.voxel = FindVoxel(p, r.sceneData, WorldToVoxel(p, q), ray.cache);
    return true;
  }

  QUOR_HOST_DEVICE QUOR_FORCEINLINE int MarchAdvance(SurfaceRay& ray) const
  {
    const Voxel_sdf32* v = ray.voxel;
    if (v == nullptr || v->weight == 0) {
      ray.tRay += ray.blockStep;
      return kMarchOn;
    }
    const float s = static_cast<float>(v->sdf) / kSDFScale;
    if (static_cast<double>(s) > -0.1 && static_cast<double>(s) < 0.01) {
      ray.tRay += s * ray.k;
      return kMarchStopped;
    }
    ray.tRay += MaxF(s * ray.k, r.params.m_rayIncrement);
    return kMarchOn;
  }

  // Damped refinement of the zero crossing. A start outside the observed voxels is no hit: its
  // placeholder distance would push the ray metres past the surface and report a hit there.
  QUOR_HOST_DEVICE QUOR_FORCEINLINE bool RefineBegin(SurfaceRay& ray) const
  {
    ray.damp = 1.0f;
    return TrilinearSDF(constCudaHashParams, r.sceneData, ray.o + ray.dw * ray.tRay, ray.cache, ray.sPrev);
  }

  QUOR_HOST_DEVICE QUOR_FORCEINLINE void RefineStep(SurfaceRay& ray) const
  {
    ray.damp *= 0.8f;
    ray.tRay += ray.damp * ray.sPrev;
    float sNext;
    if (TrilinearSDF(constCudaHashParams, r.sceneData, ray.o + ray.dw * ray.tRay, ray.cache, sNext))
      ray.sPrev = sNext;
  }

  // The last damped step, the threshold and the pixel's outputs, into the images.
  QUOR_HOST_DEVICE void Finish(SurfaceRay& ray) const
  {
    const size_t i = ray.i;
    Finish<false>(ray, r.data.d_depth[i], r.data.d_depth4[i], r.data.d_colors[i], r.data.d_labelConf[i]);
  }

  // The same into the given outputs, untouched when the ray misses; kVectorColor takes the colour through
  // TrilinearColorAVX2 where there is one.
  template <bool kVectorColor>
  QUOR_HOST_DEVICE void Finish(SurfaceRay& ray, float& outDepth, float4& outPoint, float4& outColor,
                               float& outConf) const
  {
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = r.camera;
    ray.damp *= 0.8f;
    const float s7 = ray.sPrev;
    ray.tRay += ray.damp * s7;
    if (!(fabsf(s7) < r.params.m_thresDist)) return;

    const float x = static_cast<float>(ray.x), y = static_cast<float>(ray.y);
    const float depth = ray.tRay * ray.dcz;
    outDepth = depth;
    outPoint = make_float4(depth * (x - c.mx) / c.fx, depth * (c.my - y) / c.fy, depth, 1.0f);
    if (kColor) {
      const float3 hit = ray.o + ray.dw * ray.tRay;
      float4 col;
      if (!p.m_colorInformation) {
        col = make_float4(0.0f, 1.0f, 0.0f, 1.0f);
      } else {
        float3 rgb;
#if QUOR_BACKEND_CPU && defined(__AVX2__)
        const bool found = kVectorColor ? TrilinearColorAVX2(p, r.sceneData, hit, ray.cache, rgb)
                                        : TrilinearColor(p, r.sceneData, hit, ray.cache, rgb);
#else
        const bool found = TrilinearColor(p, r.sceneData, hit, ray.cache, rgb);
#endif
        if (!found) rgb = make_float3(0.0f, 0.0f, 0.0f);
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
        lc.memo = ray.cache.memo;
        const Voxel_sdf32* v = FindVoxel(p, r.sceneData, WorldToVoxel(p, hit), lc);
        col.w = v != nullptr ? static_cast<float>(v->label) / 255.0f : 0.0f;
        outConf = v != nullptr ? v->labelConfidence : 0.0f;
      }
      outColor = col;
    }
  }
};

}  // namespace VoxelHash
