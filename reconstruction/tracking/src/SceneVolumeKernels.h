// Bodies of the volume's kernels, written once for both backends: clearing, bucket unlocking, block
// allocation along the depth rays, the frustum scan, depth and colour fusion and the list
// of occupied blocks. The constants they read are declared in TrackingConstants.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "TrackingConstants.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Texture.h"

#if QUOR_BACKEND_CPU && defined(__AVX2__)
#include <immintrin.h>
#endif

namespace VoxelHash {

namespace gpu = Quor::gpu;

// ---------------------------------------------------------------------------------------------------
// Clearing

struct ClearVoxelDataKernel {
  SceneData s;
  uint32_t numSDFBlocks;
  int colorVoxelsPerBlock;  // 512 N^3, 0 without colour

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    for (uint32_t k = t.blockIdx.x; k < numSDFBlocks; k += t.gridDim.x) {
      if (t.rank == 0) s.d_heap[k] = numSDFBlocks - 1u - k;
      for (unsigned i = t.rank; i < static_cast<unsigned>(kVoxelsPerBlock); i += t.count)
        s.d_SDFBlocks[static_cast<size_t>(k) * kVoxelsPerBlock + i] = ClearedVoxel();
      for (int i = static_cast<int>(t.rank); i < colorVoxelsPerBlock; i += static_cast<int>(t.count)) {
        Voxel_color c;
        c.r = c.g = c.b = c.weight = 0;
        s.d_colorBlocks[static_cast<size_t>(k) * colorVoxelsPerBlock + i] = c;
      }
    }
    if (t.blockIdx.x == 0 && t.rank == 0) *s.d_heapCounter = numSDFBlocks - 1u;
  }
};

struct ClearVoxelIndexKernel {
  SceneData s;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    s.d_hash[i] = ClearedEntry();
    s.d_hashVisible[i] = ClearedEntry();
  }
};

struct UnlockVoxelIndexMutexKernel {
  int* mutex;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { mutex[i] = kLockFree; }
};

// ---------------------------------------------------------------------------------------------------
// Allocation

// The state of a walk through the blocks of one ray: the block it is in, the block past the last on each
// axis, the steps, and the ray parameters of the next boundary on each axis and between boundaries.
struct RayWalk {
  int3 b, stop;
  int stepX, stepY, stepZ;
  float tMaxX, tMaxY, tMaxZ;
  float tDeltaX, tDeltaY, tDeltaZ;
};

// The walk of the ray from S to E; false for a segment of no length, which visits nothing. The sums of
// products of the ray's setup are written as the fused multiply-adds they are computed with, so that
// their rounding does not depend on what the compiler fuses where it inlines them: the CPU sets up eight
// rays at a time (PixelRayWalksAVX2) and must meet the per-pixel form bit for bit.
QUOR_HOST_DEVICE inline bool SetupRayWalk(const HashParams& p, float3 S, float3 E, RayWalk& w)
{
  float3 dir = E - S;
  const float len2 = fmaf(dir.z, dir.z, fmaf(dir.x, dir.x, dir.y * dir.y));
  if (!(len2 > 0.0f)) return false;
  dir = dir * (1.0f / sqrtf(len2));
  const int3 start = WorldToBlock(p, S);
  const int3 end = WorldToBlock(p, E);
  w.stepX = dir.x > 0.0f ? 1 : (dir.x < 0.0f ? -1 : 0);
  w.stepY = dir.y > 0.0f ? 1 : (dir.y < 0.0f ? -1 : 0);
  w.stepZ = dir.z > 0.0f ? 1 : (dir.z < 0.0f ? -1 : 0);
  const float edge = static_cast<float>(kSDFBlockSize) * p.m_voxelSize;
  const float half = 0.5f * p.m_voxelSize;
  w.stop = make_int3(end.x + w.stepX, end.y + w.stepY, end.z + w.stepZ);
  w.tMaxX = w.tMaxY = w.tMaxZ = INFINITY;
  w.tDeltaX = w.tDeltaY = w.tDeltaZ = INFINITY;
  if (w.stepX != 0) {
    w.tMaxX = (fmaf(static_cast<float>(start.x + (w.stepX > 0 ? 1 : 0)), edge, -half) - S.x) / dir.x;
    w.tDeltaX = static_cast<float>(w.stepX) * edge / dir.x;
  }
  if (w.stepY != 0) {
    w.tMaxY = (fmaf(static_cast<float>(start.y + (w.stepY > 0 ? 1 : 0)), edge, -half) - S.y) / dir.y;
    w.tDeltaY = static_cast<float>(w.stepY) * edge / dir.y;
  }
  if (w.stepZ != 0) {
    w.tMaxZ = (fmaf(static_cast<float>(start.z + (w.stepZ > 0 ? 1 : 0)), edge, -half) - S.z) / dir.z;
    w.tDeltaZ = static_cast<float>(w.stepZ) * edge / dir.z;
  }
  w.b = start;
  return true;
}

// `visit(block)` for each block of a walk, in order. A ray parallel to an axis plane (a direction
// component of exactly 0) simply never steps on that axis.
template <class Visit>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void WalkRay(RayWalk w, Visit&& visit)
{
  int3 b = w.b;
  for (int iter = 0; iter < 1024; ++iter) {
    visit(b);
    if (w.tMaxX < w.tMaxY && w.tMaxX < w.tMaxZ) {
      b.x += w.stepX;
      if (b.x == w.stop.x) return;
      w.tMaxX += w.tDeltaX;
    } else if (w.tMaxZ < w.tMaxY) {
      b.z += w.stepZ;
      if (b.z == w.stop.z) return;
      w.tMaxZ += w.tDeltaZ;
    } else {
      if (w.stepY == 0) return;  // the ray has left every axis it moves on
      b.y += w.stepY;
      if (b.y == w.stop.y) return;
      w.tMaxY += w.tDeltaY;
    }
  }
}

// The walk of one depth ray through the blocks of its truncation band: `visit(block)` for each block
// the ray crosses, in order.
template <class Visit>
QUOR_HOST_DEVICE inline void WalkRayBlocks(const HashParams& p, float3 S, float3 E, Visit&& visit)
{
  RayWalk w;
  if (SetupRayWalk(p, S, E, w)) WalkRay(w, visit);
}

// Transform with its roundings fixed (as in SetupRayWalk): ((m0 x + m1 y) + m2 z) + m3 per row, the
// first two sums fused.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 TransformFma(const Quor::Matrix4x4& m, float3 p)
{
  const float* e = m.entries;
  return make_float3(fmaf(e[2], p.z, fmaf(e[0], p.x, e[1] * p.y)) + e[3],
                     fmaf(e[6], p.z, fmaf(e[4], p.x, e[5] * p.y)) + e[7],
                     fmaf(e[10], p.z, fmaf(e[8], p.x, e[9] * p.y)) + e[11]);
}

// The ray segment of one depth pixel, in world space; false when the pixel allocates nothing.
QUOR_HOST_DEVICE inline bool PixelRaySegment(const HashParams& p, const CudaCameraParams& c,
                                             const gpu::Texture2D<float>& depth, const float4* mask, int x,
                                             int y, float3& S, float3& E)
{
  if (x < 0 || y < 0 || x >= static_cast<int>(c.m_imageWidth) || y >= static_cast<int>(c.m_imageHeight))
    return false;
  if (mask != nullptr && mask[static_cast<size_t>(y) * c.m_imageWidth + x].x == -INFINITY) return false;
  const float d = depth.Read(x, y);
  if (!ValidDepth(d) || d < c.m_depthMin || d > c.m_depthMax || !(d < p.m_maxIntegrationDistance))
    return false;
  const float t = fmaf(p.m_truncationScale, d, p.m_truncation);
  const float dNear = MinF(p.m_maxIntegrationDistance, d - t);
  const float dFar = MinF(p.m_maxIntegrationDistance, d + t);
  const float u = static_cast<float>(x), v = static_cast<float>(y);
  S = TransformFma(p.m_cameraToWorld, PixelToCamera(c, u, v, dNear));
  E = TransformFma(p.m_cameraToWorld, PixelToCamera(c, u, v, dFar));
  return true;
}

// With the correspondence mask a pixel allocates only where the model already shows a surface, so the
// volume grows outward from the blocks that the rays of such pixels pass. The readers of the surface (the
// ray cast's trilinear samples, the marching-cubes cells) interpolate between the voxels on both sides of
// a point, so a surface within half a voxel of a block face needs the blocks on both sides of that face,
// and one ray meets the near one only before the surface and the far one only behind it. A floor on the
// first voxel layer of a block row thus never grew past the blocks of the first frames. A masked pixel
// therefore also visits the blocks within a voxel and a half of its surface point (the point at its
// depth) on every axis, x fastest, then y, then z: the half voxel of the corners of the cell around the
// point, and one voxel more because a cell can only show a surface once all its blocks exist, so the
// last pixels that see the model before a missing block hit it up to a voxel short of that block's face.
// Mostly the box lies in the point's own block, which the pixel's walk has just met: then it visits
// nothing, and otherwise at most eight blocks.
//
// SurfaceBlockBox gives the box (its first and last block on each axis); false when it is the point's
// own block alone.
QUOR_HOST_DEVICE inline bool SurfaceBlockBox(const HashParams& p, const CudaCameraParams& c, float d, int x,
                                             int y, int3& lo, int3& hi)
{
  const float3 P =
      TransformFma(p.m_cameraToWorld, PixelToCamera(c, static_cast<float>(x), static_cast<float>(y), d));
  const float vx = P.x / p.m_voxelSize, vy = P.y / p.m_voxelSize, vz = P.z / p.m_voxelSize;
  constexpr float kMargin = 1.5f;
  lo = make_int3(VoxelToBlock1(RoundAway(vx - kMargin)), VoxelToBlock1(RoundAway(vy - kMargin)),
                 VoxelToBlock1(RoundAway(vz - kMargin)));
  hi = make_int3(VoxelToBlock1(RoundAway(vx + kMargin)), VoxelToBlock1(RoundAway(vy + kMargin)),
                 VoxelToBlock1(RoundAway(vz + kMargin)));
  return lo.x != hi.x || lo.y != hi.y || lo.z != hi.z;
}

template <class Visit>
QUOR_HOST_DEVICE inline void VisitBlockBox(int3 lo, int3 hi, Visit&& visit)
{
  for (int bz = lo.z; bz <= hi.z; ++bz)
    for (int by = lo.y; by <= hi.y; ++by)
      for (int bx = lo.x; bx <= hi.x; ++bx) visit(make_int3(bx, by, bz));
}

template <class Visit>
QUOR_HOST_DEVICE inline void WalkSurfaceCorners(const HashParams& p, const CudaCameraParams& c, float d,
                                                int x, int y, Visit&& visit)
{
  int3 lo, hi;
  if (SurfaceBlockBox(p, c, d, x, y, lo, hi)) VisitBlockBox(lo, hi, visit);
}

// Whether a block on a ray is to be found or created: inside the frustum, not stored on the host and,
// with the boundary, inside the boundary sphere.
template <bool kBoundary>
QUOR_HOST_DEVICE inline bool BlockWanted(const HashParams& p, const CudaCameraParams& c,
                                         const BoundaryParams& bp, const uint32_t* chunkBits, int3 b)
{
  if (!BlockInFrustum(p, c, b)) return false;
  if (IsBlockInHost(p, chunkBits, b)) return false;
  if (kBoundary) {
    const float3 d = BlockCentre(p, b) - bp.centre;
    const float r = (bp.radius + bp.cameraRadius) * bp.radiusFactor;
    if (dot(d, d) > r * r) return false;
  }
  return true;
}

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// The walks of eight rays side by side: per axis, the start block, the block past the last, the step,
// and the ray parameters of the next boundary and between boundaries.
struct RayWalkLanes {
  alignas(32) int start[3][8], stop[3][8], step[3][8];
  alignas(32) float tMax[3][8], tDelta[3][8];
};

inline RayWalk LaneWalk(const RayWalkLanes& l, int k)
{
  RayWalk w;
  w.b = make_int3(l.start[0][k], l.start[1][k], l.start[2][k]);
  w.stop = make_int3(l.stop[0][k], l.stop[1][k], l.stop[2][k]);
  w.stepX = l.step[0][k];
  w.stepY = l.step[1][k];
  w.stepZ = l.step[2][k];
  w.tMaxX = l.tMax[0][k];
  w.tMaxY = l.tMax[1][k];
  w.tMaxZ = l.tMax[2][k];
  w.tDeltaX = l.tDelta[0][k];
  w.tDeltaY = l.tDelta[1][k];
  w.tDeltaZ = l.tDelta[2][k];
  return w;
}

// PixelRaySegment and SetupRayWalk for the eight pixels x0 .. x0 + 7 of row y, read straight from the
// depth row (which must hold them): the walks of the lanes whose bit of `lanes` is set and that allocate,
// written to `walks`; returns the bits of the lanes written. Every lane does the scalar forms'
// operations in the same order, so the walks are bit for bit theirs.
inline unsigned PixelRayWalksAVX2(const HashParams& p, const CudaCameraParams& c, const float* depthRow,
                                  int x0, int y, unsigned lanes, RayWalkLanes& walks)
{
  const __m256 d = _mm256_loadu_ps(depthRow + x0);
  const __m256 maxDist = _mm256_set1_ps(p.m_maxIntegrationDistance);
  const __m256 valid =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-INFINITY), _CMP_NEQ_OQ),
                                  _mm256_cmp_ps(d, _mm256_set1_ps(c.m_depthMin), _CMP_NLT_UQ)),
                    _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(c.m_depthMax), _CMP_NGT_UQ),
                                  _mm256_cmp_ps(d, maxDist, _CMP_LT_OQ)));
  lanes &= static_cast<unsigned>(_mm256_movemask_ps(valid));
  if (lanes == 0) return 0;
  const __m256 t = _mm256_fmadd_ps(_mm256_set1_ps(p.m_truncationScale), d, _mm256_set1_ps(p.m_truncation));
  // MinF(maxDist, v): v where v < maxDist.
  auto minMax = [&](__m256 v) { return _mm256_blendv_ps(maxDist, v, _mm256_cmp_ps(v, maxDist, _CMP_LT_OQ)); };
  const __m256 dNear = minMax(_mm256_sub_ps(d, t));
  const __m256 dFar = minMax(_mm256_add_ps(d, t));
  const __m256 u =
      _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256 cu = _mm256_div_ps(_mm256_sub_ps(u, _mm256_set1_ps(c.mx)), _mm256_set1_ps(c.fx));
  const float cv = (c.my - static_cast<float>(y)) / c.fy;
  const float* m = p.m_cameraToWorld.entries;
  // Transform(PixelToCamera(u, v, dd)): ((m0 x + m1 y) + m2 z) + m3 per row.
  auto toWorld = [&](__m256 dd, __m256& wx, __m256& wy, __m256& wz) {
    const __m256 px = _mm256_mul_ps(cu, dd), py = _mm256_mul_ps(_mm256_set1_ps(cv), dd);
    auto row = [&](int r) {
      return _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(m[4 * r + 2]), dd,
                                           _mm256_fmadd_ps(_mm256_set1_ps(m[4 * r]), px,
                                                           _mm256_mul_ps(_mm256_set1_ps(m[4 * r + 1]), py))),
                           _mm256_set1_ps(m[4 * r + 3]));
    };
    wx = row(0);
    wy = row(1);
    wz = row(2);
  };
  __m256 sx, sy, sz, ex, ey, ez;
  toWorld(dNear, sx, sy, sz);
  toWorld(dFar, ex, ey, ez);
  __m256 dx = _mm256_sub_ps(ex, sx), dy = _mm256_sub_ps(ey, sy), dz = _mm256_sub_ps(ez, sz);
  const __m256 len2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dx, dx, _mm256_mul_ps(dy, dy)));
  const __m256 zero = _mm256_setzero_ps();
  lanes &= static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(len2, zero, _CMP_GT_OQ)));
  if (lanes == 0) return 0;
  const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(len2));
  dx = _mm256_mul_ps(dx, inv);
  dy = _mm256_mul_ps(dy, inv);
  dz = _mm256_mul_ps(dz, inv);
  const __m256 voxel = _mm256_set1_ps(p.m_voxelSize);
  const __m256 plusHalf = _mm256_set1_ps(0.5f), minusHalf = _mm256_set1_ps(-0.5f);
  const __m256i seven = _mm256_set1_epi32(kSDFBlockSize - 1), zeroI = _mm256_setzero_si256();
  // WorldToBlock of one coordinate: RoundAway(w / voxel), then the floor division by the block edge.
  auto toBlock = [&](__m256 w) {
    const __m256 v = _mm256_div_ps(w, voxel);
    const __m256 s = _mm256_blendv_ps(_mm256_blendv_ps(zero, minusHalf, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)),
                                      plusHalf, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(v, s));
    const __m256i a = _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(zeroI, r), seven));
    // Division by 8 toward zero.
    return _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_and_si256(_mm256_cmpgt_epi32(zeroI, a), seven)), 3);
  };
  const float edgeS = static_cast<float>(kSDFBlockSize) * p.m_voxelSize;
  const float halfS = 0.5f * p.m_voxelSize;
  const __m256 edge = _mm256_set1_ps(edgeS), negHalf = _mm256_set1_ps(-halfS);
  const __m256 inf = _mm256_set1_ps(INFINITY);
  auto axis = [&](int k, __m256 S, __m256 E, __m256 dir) {
    const __m256i b0 = toBlock(S), b1 = toBlock(E);
    const __m256 pos = _mm256_cmp_ps(dir, zero, _CMP_GT_OQ), neg = _mm256_cmp_ps(dir, zero, _CMP_LT_OQ);
    // 1, -1 or 0.
    const __m256i st = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(pos), 31),
                                        _mm256_srli_epi32(_mm256_castps_si256(neg), 31));
    const __m256 moves = _mm256_or_ps(pos, neg);
    const __m256 k0 =
        _mm256_cvtepi32_ps(_mm256_add_epi32(b0, _mm256_srli_epi32(_mm256_castps_si256(pos), 31)));
    const __m256 tm = _mm256_div_ps(_mm256_sub_ps(_mm256_fmadd_ps(k0, edge, negHalf), S), dir);
    const __m256 td = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(st), edge), dir);
    _mm256_store_si256(reinterpret_cast<__m256i*>(walks.start[k]), b0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(walks.stop[k]), _mm256_add_epi32(b1, st));
    _mm256_store_si256(reinterpret_cast<__m256i*>(walks.step[k]), st);
    _mm256_store_ps(walks.tMax[k], _mm256_blendv_ps(inf, tm, moves));
    _mm256_store_ps(walks.tDelta[k], _mm256_blendv_ps(inf, td, moves));
  };
  axis(0, sx, ex, dx);
  axis(1, sy, ey, dy);
  axis(2, sz, ez, dz);
  return lanes;
}

// SurfaceBlockBox for the eight pixels x0 .. x0 + 7 of row y, the same operations eight at a time: each
// lane's first and last block on each axis, and in the result the lanes whose box leaves the point's own
// block (of those of `lanes`).
inline unsigned SurfaceBlockBoxesAVX2(const HashParams& p, const CudaCameraParams& c, const float* depthRow,
                                      int x0, int y, unsigned lanes, int lo[3][8], int hi[3][8])
{
  const __m256 d = _mm256_loadu_ps(depthRow + x0);
  const __m256 u =
      _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256 px =
      _mm256_mul_ps(_mm256_div_ps(_mm256_sub_ps(u, _mm256_set1_ps(c.mx)), _mm256_set1_ps(c.fx)), d);
  const __m256 py = _mm256_mul_ps(_mm256_set1_ps((c.my - static_cast<float>(y)) / c.fy), d);
  const float* m = p.m_cameraToWorld.entries;
  const __m256 voxel = _mm256_set1_ps(p.m_voxelSize), margin = _mm256_set1_ps(1.5f);
  const __m256 zero = _mm256_setzero_ps(), plusHalf = _mm256_set1_ps(0.5f), minusHalf = _mm256_set1_ps(-0.5f);
  const __m256i seven = _mm256_set1_epi32(kSDFBlockSize - 1), zeroI = _mm256_setzero_si256();
  // VoxelToBlock1(RoundAway(v)).
  auto toBlock = [&](__m256 v) {
    const __m256 s = _mm256_blendv_ps(_mm256_blendv_ps(zero, minusHalf, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)),
                                      plusHalf, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(v, s));
    const __m256i a = _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(zeroI, r), seven));
    return _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_and_si256(_mm256_cmpgt_epi32(zeroI, a), seven)), 3);
  };
  __m256i differ = zeroI;
  for (int r = 0; r < 3; ++r) {
    const __m256 w = _mm256_add_ps(
        _mm256_fmadd_ps(
            _mm256_set1_ps(m[4 * r + 2]), d,
            _mm256_fmadd_ps(_mm256_set1_ps(m[4 * r]), px, _mm256_mul_ps(_mm256_set1_ps(m[4 * r + 1]), py))),
        _mm256_set1_ps(m[4 * r + 3]));
    const __m256 v = _mm256_div_ps(w, voxel);
    const __m256i l = toBlock(_mm256_sub_ps(v, margin)), h = toBlock(_mm256_add_ps(v, margin));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo[r]), l);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi[r]), h);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(l, h));
  }
  const unsigned same =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(differ, zeroI))));
  return lanes & ~same;
}

struct NoLaneEnd {
  void operator()(int) const {}
};

// WalkRay for each lane of `lanes` in turn, the lanes stepping side by side: each round records every
// lane's block, then moves each lane on the axis its scalar walk would (the same comparisons and
// additions, without a branch to mispredict). A lane longer than the rounds kept is walked by WalkRay.
//
// kSkipRepeats, for a caller that needs only the first meeting of each block: a lane's block that the
// lane before it has already visited at the same round or one round earlier or later is left out.
// Neighbouring pixels' rays cross the same blocks, mostly in the same rounds, so most of a row's
// meetings go; every block still comes first where the full walk first meets it.
//
// `laneEnd(k)` runs after lane k's visits, before the next lane's.
template <bool kSkipRepeats = false, class Visit, class LaneEnd = NoLaneEnd>
QUOR_FORCEINLINE void WalkRaysAVX2(const RayWalkLanes& w, unsigned lanes, Visit&& visit,
                                   LaneEnd&& laneEnd = LaneEnd{})
{
  constexpr int kRounds = 24;
  alignas(32) int xs[kRounds][8], ys[kRounds][8], zs[kRounds][8], visits[8];
  auto loadI = [](const int* a) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(a)); };
  __m256i bx = loadI(w.start[0]), by = loadI(w.start[1]), bz = loadI(w.start[2]);
  const __m256i sx = loadI(w.step[0]), sy = loadI(w.step[1]), sz = loadI(w.step[2]);
  const __m256i ex = loadI(w.stop[0]), ey = loadI(w.stop[1]), ez = loadI(w.stop[2]);
  __m256 tx = _mm256_load_ps(w.tMax[0]), ty = _mm256_load_ps(w.tMax[1]), tz = _mm256_load_ps(w.tMax[2]);
  const __m256 dx = _mm256_load_ps(w.tDelta[0]), dy = _mm256_load_ps(w.tDelta[1]),
               dz = _mm256_load_ps(w.tDelta[2]);
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  __m256i active = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bit), bit);
  __m256i count = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  int rounds = 0;  // rounds recorded
  for (int r = 0; r < kRounds; ++r) {
    rounds = r + 1;
    _mm256_store_si256(reinterpret_cast<__m256i*>(xs[r]), bx);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ys[r]), by);
    _mm256_store_si256(reinterpret_cast<__m256i*>(zs[r]), bz);
    count = _mm256_sub_epi32(count, active);
    const __m256i onX = _mm256_castps_si256(
        _mm256_and_ps(_mm256_cmp_ps(tx, ty, _CMP_LT_OQ), _mm256_cmp_ps(tx, tz, _CMP_LT_OQ)));
    const __m256i onZ = _mm256_andnot_si256(onX, _mm256_castps_si256(_mm256_cmp_ps(tz, ty, _CMP_LT_OQ)));
    const __m256i onY = _mm256_andnot_si256(_mm256_or_si256(onX, onZ), _mm256_set1_epi32(-1));
    bx = _mm256_add_epi32(bx, _mm256_and_si256(onX, sx));
    by = _mm256_add_epi32(by, _mm256_and_si256(onY, sy));
    bz = _mm256_add_epi32(bz, _mm256_and_si256(onZ, sz));
    const __m256i ends = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(onX, _mm256_cmpeq_epi32(bx, ex)),
                        _mm256_and_si256(onZ, _mm256_cmpeq_epi32(bz, ez))),
        _mm256_and_si256(onY, _mm256_or_si256(_mm256_cmpeq_epi32(sy, zero), _mm256_cmpeq_epi32(by, ey))));
    tx = _mm256_blendv_ps(tx, _mm256_add_ps(tx, dx), _mm256_castsi256_ps(onX));
    ty = _mm256_blendv_ps(ty, _mm256_add_ps(ty, dy), _mm256_castsi256_ps(onY));
    tz = _mm256_blendv_ps(tz, _mm256_add_ps(tz, dz), _mm256_castsi256_ps(onZ));
    active = _mm256_andnot_si256(ends, active);
    if (_mm256_testz_si256(active, active)) break;
  }
  const unsigned unfinished = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(active)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(visits), count);
  // Per lane, the rounds whose block it visits (bit r for round r), so that the visits follow the set bits
  // instead of a test per round.
  alignas(32) int kept[8];
  if constexpr (kSkipRepeats) {
    // Lane k - 1's blocks in lane k, with the rounds lane k - 1 visited (none for lane 0). A lane that did
    // not finish is walked from its start by WalkRay, which visits its recorded rounds first.
    const __m256i before = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i prevCount = _mm256_and_si256(_mm256_permutevar8x32_epi32(count, before),
                                               _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
    struct Prev {
      __m256i x, y, z, visited;
    };
    auto prevAt = [&](int q) {
      return Prev{_mm256_permutevar8x32_epi32(loadI(xs[q]), before),
                  _mm256_permutevar8x32_epi32(loadI(ys[q]), before),
                  _mm256_permutevar8x32_epi32(loadI(zs[q]), before),
                  _mm256_cmpgt_epi32(prevCount, _mm256_set1_epi32(q))};
    };
    auto same = [](const Prev& q, __m256i x, __m256i y, __m256i z) {
      return _mm256_and_si256(_mm256_and_si256(q.visited, _mm256_cmpeq_epi32(x, q.x)),
                              _mm256_and_si256(_mm256_cmpeq_epi32(y, q.y), _mm256_cmpeq_epi32(z, q.z)));
    };
    const Prev none{zero, zero, zero, zero};
    Prev earlier = none, now = prevAt(0);
    __m256i keptBits = zero;
    for (int r = 0; r < rounds; ++r) {
      const Prev later = r + 1 < rounds ? prevAt(r + 1) : none;
      const __m256i x = loadI(xs[r]), y = loadI(ys[r]), z = loadI(zs[r]);
      const __m256i hit =
          _mm256_or_si256(_mm256_or_si256(same(earlier, x, y, z), same(now, x, y, z)), same(later, x, y, z));
      const __m256i visited = _mm256_cmpgt_epi32(count, _mm256_set1_epi32(r));
      keptBits = _mm256_or_si256(keptBits, _mm256_and_si256(_mm256_andnot_si256(hit, visited),
                                                            _mm256_set1_epi32(static_cast<int>(1u << r))));
      earlier = now;
      now = later;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(kept), keptBits);
  }
  for (; lanes != 0; lanes &= lanes - 1) {
    const int k = __builtin_ctz(lanes);
    if ((unfinished >> k) & 1u) {
      WalkRay(LaneWalk(w, k), visit);
      laneEnd(k);
      continue;
    }
    if constexpr (kSkipRepeats) {
      for (unsigned bits = static_cast<unsigned>(kept[k]); bits != 0; bits &= bits - 1) {
        const int r = __builtin_ctz(bits);
        visit(make_int3(xs[r][k], ys[r][k], zs[r][k]));
      }
    } else {
      for (int r = 0; r < visits[k]; ++r) visit(make_int3(xs[r][k], ys[r][k], zs[r][k]));
    }
    laneEnd(k);
  }
}
#endif

template <bool kBoundary, bool kMask>
struct AllocateVoxelBlockKernel {
  SceneData s;
  gpu::Texture2D<float> depth;
  const float4* mask;
  const uint32_t* chunkBits;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = constCudaCameraParams;
    const BoundaryParams& bp = constCudaBoundaryParams;
    const int x = static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    const int y = static_cast<int>(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    float3 S, E;
    if (!PixelRaySegment(p, c, depth, kMask ? mask : nullptr, x, y, S, E)) return;
    const SceneData sd = s;
    const uint32_t* bits = chunkBits;
    const auto visit = [&](int3 b) {
      if (BlockWanted<kBoundary>(p, c, bp, bits, b)) (void)AllocHashData(p, sd, b);
    };
    RayWalk w;
    if (!SetupRayWalk(p, S, E, w)) return;
    WalkRay(w, visit);
    if (kMask) WalkSurfaceCorners(p, c, depth.Read(x, y), x, y, visit);
  }
};

// ---------------------------------------------------------------------------------------------------
// Visibility scan

constexpr unsigned kScanThreads = 1024;

struct ScanVoxelInFrustumKernel {
  struct Shared {
    unsigned count;
    unsigned base;
  };
  struct Local {
    int rank;  // -1 when not visible
  };
  static constexpr int kPhases = 4;
  SceneData s;
  uint32_t entries;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh, Local&) const
  {
    if (t.rank == 0) sh.count = 0;
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh, Local& l) const
  {
    l.rank = -1;
    const uint32_t i = t.blockIdx.x * t.count + t.rank;
    if (i >= entries) return;
    const BlockIndex& e = s.d_hash[i];
    if (e.firstVoxel == kFreeEntry) return;
    if (!BlockInFrustum(constCudaHashParams, constCudaCameraParams, e.blockPos)) return;
    l.rank = static_cast<int>(gpu::AtomicAdd(&sh.count, 1u));
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& sh, Local&) const
  {
    if (t.rank == 0 && sh.count > 0)
      sh.base = static_cast<unsigned>(gpu::AtomicAdd(s.d_hashVisibleCounter, static_cast<int>(sh.count)));
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<3>, const gpu::KernelIndex& t, Shared& sh, Local& l) const
  {
    if (l.rank < 0) return;
    const uint32_t i = t.blockIdx.x * t.count + t.rank;
    const unsigned at = sh.base + static_cast<unsigned>(l.rank);
    s.d_hashVisible[at] = s.d_hash[i];
    s.d_hashVisibleIdx[at] = static_cast<int>(i);
  }
};

// ---------------------------------------------------------------------------------------------------
// Depth and colour fusion

// Observation weight of a depth sample.
template <bool kRegionWeight>
QUOR_HOST_DEVICE inline uint32_t ObservationWeight(const HashParams& p, float dn, int px, int py)
{
  float w;
  if (kRegionWeight) {
    const bool centre = px >= 160 && px <= 479 && py >= 120 && py <= 359;
    w = centre ? MaxF(1.0f, (1.0f - dn) * 2.0f * static_cast<float>(p.m_integrationWeightSample)) : 1.0f;
  } else {
    w = MaxF(1.0f, (1.0f - dn) * 1.5f * static_cast<float>(p.m_integrationWeightSample));
  }
  return SaturatingUint(w) & 0xFFu;
}

// The pixel a voxel projects to, and its camera-space depth; false when it lies outside the image.
QUOR_HOST_DEVICE QUOR_FORCEINLINE bool ProjectVoxel(const HashParams& p, const CudaCameraParams& c,
                                                    float3 world, int& px, int& py, float& z)
{
  const float3 pc = Transform(p.m_worldToCamera, world);
  z = pc.z;
  return NearestPixel(c, Project(c, pc), px, py);
}

// The weighted running mean of a voxel's distance with one observation (clamped to the truncation) of
// weight w, and its weight, capped.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void MergeDistance(const HashParams& p, float obsSdf, uint32_t w,
                                                     Voxel_sdf32& v)
{
  const float W = static_cast<float>(v.weight);
  const float s = static_cast<float>(v.sdf) / kSDFScale;
  const float fw = static_cast<float>(w);
  if (W + fw == 0.0f) return;  // only when a weight setting overflows the 8 bits
  const float merged = (W * s + fw * obsSdf) / (W + fw);
  v.sdf = static_cast<int16_t>(static_cast<int>(merged * kSDFScale));
  const uint32_t total = v.weight + w;
  v.weight = static_cast<uint8_t>(total < p.m_integrationWeightMax ? total : p.m_integrationWeightMax);
}

// Fusion of one distance voxel that projects to pixel (px, py) at camera depth z.
template <bool kRegionWeight>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void FuseVoxelAt(const HashParams& p, const CudaCameraParams& c,
                                                   const gpu::Texture2D<float>& depth, int px, int py,
                                                   float z, Voxel_sdf32& v)
{
  const float d = depth.Read(px, py);
  if (!ValidDepth(d) || !(d < p.m_maxIntegrationDistance)) return;
  const float t = p.m_truncation + p.m_truncationScale * d;
  float sdf = d - z;
  if (sdf <= -t) return;
  sdf = MinF(MaxF(sdf, -t), t);
  const float dn = (d - c.m_depthMin) / (c.m_depthMax - c.m_depthMin);
  MergeDistance(p, sdf, ObservationWeight<kRegionWeight>(p, dn, px, py), v);
}

// Fusion of one colour voxel that projects to pixel (px, py) at camera depth z.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void FuseColorVoxelAt(const HashParams& p, const CudaCameraParams& c,
                                                        const gpu::Texture2D<float>& depth,
                                                        const gpu::Texture2D<float4>& color, int px, int py,
                                                        float z, Voxel_color& v)
{
  const float d = depth.Read(px, py);
  if (!ValidDepth(d) || !(d < p.m_maxIntegrationDistance)) return;
  const float t = p.m_truncation + p.m_truncationScale * d;
  if (d - z <= -t) return;
  const float dn = (d - c.m_depthMin) / (c.m_depthMax - c.m_depthMin);
  const float4 col = color.Read(px, py);
  const float obs[3] = {static_cast<float>(SaturatingUint(col.x * 255.0f) & 0xFFu),
                        static_cast<float>(SaturatingUint(col.y * 255.0f) & 0xFFu),
                        static_cast<float>(SaturatingUint(col.z * 255.0f) & 0xFFu)};
  const uint32_t wc = SaturatingUint(MaxF(1.0f, (1.0f - 10.0f * dn) * 255.0f)) & 0xFFu;
  const float a = static_cast<float>(v.weight) / static_cast<float>(wc + v.weight);
  v.r = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[0] + a * static_cast<float>(v.r) + 0.5f));
  v.g = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[1] + a * static_cast<float>(v.g) + 0.5f));
  v.b = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[2] + a * static_cast<float>(v.b) + 0.5f));
  v.weight = static_cast<uint8_t>(wc > v.weight ? wc : v.weight);
}

// Both updates of a voxel and of the colour voxel at the same position: the depth sample, its validity,
// truncation and normalised depth are taken once. The same arithmetic as FuseVoxelAt then
// FuseColorVoxelAt.
template <bool kRegionWeight>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void FuseVoxelAndColorAt(const HashParams& p, const CudaCameraParams& c,
                                                           const gpu::Texture2D<float>& depth,
                                                           const gpu::Texture2D<float4>& color, int px,
                                                           int py, float z, Voxel_sdf32& v, Voxel_color& vc)
{
  const float d = depth.Read(px, py);
  if (!ValidDepth(d) || !(d < p.m_maxIntegrationDistance)) return;
  const float t = p.m_truncation + p.m_truncationScale * d;
  float sdf = d - z;
  if (sdf <= -t) return;
  const float dn = (d - c.m_depthMin) / (c.m_depthMax - c.m_depthMin);
  MergeDistance(p, MinF(MaxF(sdf, -t), t), ObservationWeight<kRegionWeight>(p, dn, px, py), v);
  const float4 col = color.Read(px, py);
  const float obs[3] = {static_cast<float>(SaturatingUint(col.x * 255.0f) & 0xFFu),
                        static_cast<float>(SaturatingUint(col.y * 255.0f) & 0xFFu),
                        static_cast<float>(SaturatingUint(col.z * 255.0f) & 0xFFu)};
  const uint32_t wc = SaturatingUint(MaxF(1.0f, (1.0f - 10.0f * dn) * 255.0f)) & 0xFFu;
  const float a = static_cast<float>(vc.weight) / static_cast<float>(wc + vc.weight);
  vc.r = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[0] + a * static_cast<float>(vc.r) + 0.5f));
  vc.g = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[1] + a * static_cast<float>(vc.g) + 0.5f));
  vc.b = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[2] + a * static_cast<float>(vc.b) + 0.5f));
  vc.weight = static_cast<uint8_t>(wc > vc.weight ? wc : vc.weight);
}

template <bool kRegionWeight>
QUOR_HOST_DEVICE inline void FuseVoxel(const HashParams& p, const CudaCameraParams& c,
                                       const gpu::Texture2D<float>& depth, float3 world, Voxel_sdf32& v)
{
  int px, py;
  float z;
  if (ProjectVoxel(p, c, world, px, py, z)) FuseVoxelAt<kRegionWeight>(p, c, depth, px, py, z, v);
}

QUOR_HOST_DEVICE inline void FuseColorVoxel(const HashParams& p, const CudaCameraParams& c,
                                            const gpu::Texture2D<float>& depth,
                                            const gpu::Texture2D<float4>& color, float3 world, Voxel_color& v)
{
  int px, py;
  float z;
  if (ProjectVoxel(p, c, world, px, py, z)) FuseColorVoxelAt(p, c, depth, color, px, py, z, v);
}

// Colour voxel j of a block over an edge of 8N.
template <int N>
QUOR_HOST_DEVICE inline float3 ColorVoxelWorld(const HashParams& p, int3 blockPos, int j)
{
  constexpr int edge = kSDFBlockSize * N;
  const int lx = j % edge, ly = (j / edge) % edge, lz = j / (edge * edge);
  return make_float3(static_cast<float>(blockPos.x * edge + lx) * p.m_colorVoxelSize,
                     static_cast<float>(blockPos.y * edge + ly) * p.m_colorVoxelSize,
                     static_cast<float>(blockPos.z * edge + lz) * p.m_colorVoxelSize);
}

constexpr unsigned kFusionThreads = 256;

// One thread block of 256 threads per visible entry.
template <bool kRegionWeight, int N>
struct UpdateVoxelAsymKernel {
  struct Shared {
    BlockIndex entry;
  };
  static constexpr int kPhases = 2;
  SceneData s;
  gpu::Texture2D<float> depth;
  gpu::Texture2D<float4> color;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh) const
  {
    if (t.rank == 0) sh.entry = s.d_hashVisible[t.blockIdx.x];
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh) const
  {
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = constCudaCameraParams;
    const BlockIndex e = sh.entry;
    if (e.firstVoxel < 0) return;
    for (unsigned i = t.rank; i < static_cast<unsigned>(kVoxelsPerBlock); i += t.count)
      FuseVoxel<kRegionWeight>(p, c, depth, VoxelWorld(p, e.blockPos, static_cast<int>(i)),
                               s.d_SDFBlocks[e.firstVoxel + i]);
    if constexpr (N > 0) {
      constexpr int colorVoxels = kVoxelsPerBlock * N * N * N;
      const size_t base = static_cast<size_t>(e.firstVoxel / kVoxelsPerBlock) * colorVoxels;
      for (unsigned j = t.rank; j < static_cast<unsigned>(colorVoxels); j += t.count)
        FuseColorVoxel(p, c, depth, color, ColorVoxelWorld<N>(p, e.blockPos, static_cast<int>(j)),
                       s.d_colorBlocks[base + j]);
    }
  }
};

// What the CPU's fusion needs of one pixel, taken once per frame instead of once for every voxel that
// sees the pixel: the depth (minus infinity where nothing is fused), the observation weight, and the
// observed colour with its weight. 12 bytes read per voxel where the two textures take 20.
struct FusionSample {
  float d;
  uint8_t w, wc, r, g, b, pad[3];
};

template <bool kRegionWeight>
QUOR_HOST_DEVICE QUOR_FORCEINLINE FusionSample MakeFusionSample(const HashParams& p,
                                                                const CudaCameraParams& c,
                                                                const gpu::Texture2D<float>& depth,
                                                                const gpu::Texture2D<float4>& color,
                                                                bool withColor, int px, int py)
{
  FusionSample s{};
  const float d = depth.Read(px, py);
  if (!ValidDepth(d) || !(d < p.m_maxIntegrationDistance)) {
    s.d = -INFINITY;
    return s;
  }
  s.d = d;
  const float dn = (d - c.m_depthMin) / (c.m_depthMax - c.m_depthMin);
  s.w = static_cast<uint8_t>(ObservationWeight<kRegionWeight>(p, dn, px, py));
  if (withColor) {
    const float4 col = color.Read(px, py);
    s.r = static_cast<uint8_t>(SaturatingUint(col.x * 255.0f) & 0xFFu);
    s.g = static_cast<uint8_t>(SaturatingUint(col.y * 255.0f) & 0xFFu);
    s.b = static_cast<uint8_t>(SaturatingUint(col.z * 255.0f) & 0xFFu);
    s.wc = static_cast<uint8_t>(SaturatingUint(MaxF(1.0f, (1.0f - 10.0f * dn) * 255.0f)) & 0xFFu);
  }
  return s;
}

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// MakeFusionSample for the eight pixels x0 .. x0 + 7 of row y, read straight from the rows of the
// textures (which must hold them). Every lane does the scalar form's operations in the same order, with
// a fused multiply-add where the compiler fuses the scalar form (kFused). False, with nothing written,
// when a weight or a colour is too large for the vector conversion (2^31 and more), whose saturation the
// scalar form then gives.
template <bool kRegionWeight, bool kFused>
inline bool MakeFusionSamplesAVX2(const HashParams& p, const CudaCameraParams& c, const float* depthRow,
                                  const float4* colorRow, int x0, int y, FusionSample* out)
{
  const __m256 one = _mm256_set1_ps(1.0f), big = _mm256_set1_ps(2147483648.0f);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 d = _mm256_loadu_ps(depthRow + x0);
  const __m256 minusInf = _mm256_set1_ps(-INFINITY);
  const __m256 valid =
      _mm256_and_ps(_mm256_cmp_ps(d, minusInf, _CMP_NEQ_OQ),
                    _mm256_cmp_ps(d, _mm256_set1_ps(p.m_maxIntegrationDistance), _CMP_LT_OQ));
  const __m256 dn = _mm256_div_ps(_mm256_sub_ps(d, _mm256_set1_ps(c.m_depthMin)),
                                  _mm256_set1_ps(c.m_depthMax - c.m_depthMin));
  const __m256 ws = _mm256_set1_ps(static_cast<float>(p.m_integrationWeightSample));
  __m256 w;
  if (kRegionWeight) {
    const __m256 wv = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(one, dn), _mm256_set1_ps(2.0f)), ws);
    const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(x0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const bool rowIn = y >= 120 && y <= 359;
    const __m256i centre =
        rowIn ? _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(160), xs),
                                                    _mm256_cmpgt_epi32(xs, _mm256_set1_epi32(479))),
                                    _mm256_set1_epi32(-1))
              : _mm256_setzero_si256();
    w = _mm256_blendv_ps(one, _mm256_blendv_ps(one, wv, _mm256_cmp_ps(one, wv, _CMP_LT_OQ)),
                         _mm256_castsi256_ps(centre));
  } else {
    const __m256 wv = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(one, dn), _mm256_set1_ps(1.5f)), ws);
    w = _mm256_blendv_ps(one, wv, _mm256_cmp_ps(one, wv, _CMP_LT_OQ));
  }
  // Only the lanes fused matter for the range check; the weight is at least 1 there.
  __m256 tooBig = _mm256_and_ps(valid, _mm256_cmp_ps(w, big, _CMP_GE_OQ));
  __m256i word1 = _mm256_and_si256(_mm256_cvttps_epi32(w), byte);
  __m256i word2 = _mm256_setzero_si256();
  if (colorRow != nullptr) {
    // Eight float4 texels to their x, y and z channels.
    const float* cp = reinterpret_cast<const float*>(colorRow + x0);
    const __m256 a0 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(cp)), _mm_loadu_ps(cp + 16), 1);
    const __m256 a1 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(cp + 4)), _mm_loadu_ps(cp + 20), 1);
    const __m256 a2 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(cp + 8)), _mm_loadu_ps(cp + 24), 1);
    const __m256 a3 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(cp + 12)), _mm_loadu_ps(cp + 28), 1);
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
    const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);
    const __m256 cx = _mm256_shuffle_ps(t0, t1, 0x44), cy = _mm256_shuffle_ps(t0, t1, 0xEE);
    const __m256 cz = _mm256_shuffle_ps(t2, t3, 0x44);
    const __m256 s255 = _mm256_set1_ps(255.0f), zero = _mm256_setzero_ps();
    // SaturatingUint(v) & 0xFF for v below 2^31: 0 unless v > 0.
    auto toByte = [&](__m256 v) {
      tooBig = _mm256_or_ps(tooBig, _mm256_and_ps(valid, _mm256_cmp_ps(v, big, _CMP_GE_OQ)));
      return _mm256_and_si256(_mm256_and_si256(_mm256_cvttps_epi32(v), byte),
                              _mm256_castps_si256(_mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
    };
    const __m256i r = toByte(_mm256_mul_ps(cx, s255));
    const __m256i g = toByte(_mm256_mul_ps(cy, s255));
    const __m256i b = toByte(_mm256_mul_ps(cz, s255));
    const __m256 ten = _mm256_set1_ps(10.0f);
    const __m256 lin = kFused ? _mm256_fnmadd_ps(ten, dn, one) : _mm256_sub_ps(one, _mm256_mul_ps(ten, dn));
    const __m256 wcv = _mm256_mul_ps(lin, s255);
    const __m256i wc = toByte(_mm256_blendv_ps(one, wcv, _mm256_cmp_ps(one, wcv, _CMP_LT_OQ)));
    word1 = _mm256_or_si256(_mm256_or_si256(word1, _mm256_slli_epi32(wc, 8)),
                            _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(g, 24)));
    word2 = b;
  }
  if (_mm256_movemask_ps(tooBig) != 0) return false;
  const __m256i validI = _mm256_castps_si256(valid);
  alignas(32) float ds[8];
  alignas(32) int w1[8], w2[8];
  _mm256_store_ps(ds, _mm256_blendv_ps(minusInf, d, valid));
  _mm256_store_si256(reinterpret_cast<__m256i*>(w1), _mm256_and_si256(word1, validI));
  _mm256_store_si256(reinterpret_cast<__m256i*>(w2), _mm256_and_si256(word2, validI));
  static_assert(sizeof(FusionSample) == 12, "a sample is three 32-bit words");
  for (int k = 0; k < 8; ++k) {
    unsigned char* o = reinterpret_cast<unsigned char*>(out + x0 + k);
    std::memcpy(o, ds + k, 4);
    std::memcpy(o + 4, w1 + k, 4);
    std::memcpy(o + 8, w2 + k, 4);
  }
  return true;
}
#endif

// The samples of row y of the camera image, `width` pixels.
template <bool kRegionWeight>
inline void MakeFusionSampleRow(const HashParams& p, const CudaCameraParams& c,
                                const gpu::Texture2D<float>& depth, const gpu::Texture2D<float4>& color,
                                bool withColor, int y, int width, FusionSample* row)
{
  int x = 0;
#if QUOR_BACKEND_CPU && defined(__AVX2__)
  // The vector form reads the rows directly; a texture smaller than the camera image clamps its reads,
  // which the scalar form does.
  if (y < depth.height && width <= depth.width &&
      (!withColor || (y < color.height && width <= color.width))) {
    const float* dRow = reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(depth.data) +
                                                       depth.pitch * static_cast<size_t>(y));
    const float4* cRow =
        withColor ? reinterpret_cast<const float4*>(reinterpret_cast<const unsigned char*>(color.data) +
                                                    color.pitch * static_cast<size_t>(y))
                  : nullptr;
    const bool fused = ScalarFormsFuseProducts();
    for (; x + 8 <= width; x += 8) {
      const bool done = fused ? MakeFusionSamplesAVX2<kRegionWeight, true>(p, c, dRow, cRow, x, y, row)
                              : MakeFusionSamplesAVX2<kRegionWeight, false>(p, c, dRow, cRow, x, y, row);
      if (!done)
        for (int k = x; k < x + 8; ++k)
          row[k] = MakeFusionSample<kRegionWeight>(p, c, depth, color, withColor, k, y);
    }
  }
#endif
  for (; x < width; ++x) row[x] = MakeFusionSample<kRegionWeight>(p, c, depth, color, withColor, x, y);
}

// FuseVoxelAt (and, given a colour voxel, FuseColorVoxelAt at the same position) from a pixel's sample:
// the same arithmetic.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void FuseSampleAt(const HashParams& p, const FusionSample& smp, float z,
                                                    Voxel_sdf32& v, Voxel_color* vc)
{
  const float d = smp.d;
  if (d == -INFINITY) return;
  const float t = p.m_truncation + p.m_truncationScale * d;
  const float sdf = d - z;
  if (sdf <= -t) return;
  MergeDistance(p, MinF(MaxF(sdf, -t), t), smp.w, v);
  if (vc == nullptr) return;
  const float obs[3] = {static_cast<float>(smp.r), static_cast<float>(smp.g), static_cast<float>(smp.b)};
  const uint32_t wc = smp.wc;
  const float a = static_cast<float>(vc->weight) / static_cast<float>(wc + vc->weight);
  vc->r = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[0] + a * static_cast<float>(vc->r) + 0.5f));
  vc->g = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[1] + a * static_cast<float>(vc->g) + 0.5f));
  vc->b = static_cast<uint8_t>(static_cast<int>((1.0f - a) * obs[2] + a * static_cast<float>(vc->b) + 0.5f));
  vc->weight = static_cast<uint8_t>(wc > vc->weight ? wc : vc->weight);
}

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// FuseSampleAt for the 512 voxels of a block, eight voxels of a row (x) at a time, with the colour voxel
// of the same position when `colors` is given. Every lane does the operations of the scalar form in the
// same order, with true divisions and, when the compiler fuses the scalar form's products
// (ScalarFormsFuseProducts), with a fused multiply-add for the first product of each sum, so the voxels
// come out bit for bit the same; a test holds the two equal.
template <bool kFused>
inline void FuseBlockAVX2(const HashParams& p, const CudaCameraParams& c, const FusionSample* samples,
                          int3 bp, Voxel_sdf32* voxels, Voxel_color* colors, const Voxel_sdf32* nextVoxels,
                          const Voxel_color* nextColors)
{
  static_assert(sizeof(FusionSample) == 12 && sizeof(Voxel_sdf32) == 8 && sizeof(Voxel_color) == 4,
                "the lanes read the records as 32-bit words");
  const VoxelRowProjection<kFused> projection(p, c, bp);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i widthI = _mm256_set1_epi32(static_cast<int>(c.m_imageWidth));
  const __m256 minusInf = _mm256_set1_ps(-INFINITY), signBit = _mm256_set1_ps(-0.0f);
  const __m256 trunc = _mm256_set1_ps(p.m_truncation), truncScale = _mm256_set1_ps(p.m_truncationScale);
  const __m256 scale = _mm256_set1_ps(kSDFScale), zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i byte = _mm256_set1_epi32(0xFF), low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i labelBits = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i weightMax = _mm256_set1_epi32(static_cast<int>(p.m_integrationWeightMax));
  const __m256i spreadLow = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i spreadHigh = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  for (int lz = 0; lz < kSDFBlockSize; ++lz) {
    for (int ly = 0; ly < kSDFBlockSize; ++ly) {
      // The worker's next block comes in while this one is fused: a voxel row is one cache line, and
      // a block's lines are far from the previous block's.
      const int rowIndex = (lz * kSDFBlockSize + ly) * kSDFBlockSize;
      _mm_prefetch(reinterpret_cast<const char*>(nextVoxels + rowIndex), _MM_HINT_T0);
      if (nextColors != nullptr && (ly & 1) == 0)
        _mm_prefetch(reinterpret_cast<const char*>(nextColors + rowIndex), _MM_HINT_T0);
      __m256 pcz, fu, fv;
      const __m256 in = projection.Row(ly, lz, pcz, fu, fv);
      if (_mm256_movemask_ps(in) == 0) continue;
      const __m256i inI = _mm256_castps_si256(in);
      // The lanes' samples read one by one (pixel 0 for a lane outside the image, whose values are not
      // used): on processors whose gathers are microcoded eight loads are quicker, and elsewhere no
      // slower.
      alignas(32) int pixs[8];
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(pixs),
          _mm256_and_si256(
              _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(fv), widthI), _mm256_cvttps_epi32(fu)),
              inI));
      const FusionSample* const at[8] = {samples + pixs[0], samples + pixs[1], samples + pixs[2],
                                         samples + pixs[3], samples + pixs[4], samples + pixs[5],
                                         samples + pixs[6], samples + pixs[7]};
      const __m256 d = _mm256_blendv_ps(
          minusInf,
          _mm256_setr_ps(at[0]->d, at[1]->d, at[2]->d, at[3]->d, at[4]->d, at[5]->d, at[6]->d, at[7]->d), in);
      const __m256 t = MulAdd<kFused>(truncScale, d, trunc);
      const __m256 negT = _mm256_xor_ps(t, signBit);
      const __m256 sdf = _mm256_sub_ps(d, pcz);
      const __m256 upd = _mm256_and_ps(_mm256_and_ps(in, _mm256_cmp_ps(d, minusInf, _CMP_NEQ_UQ)),
                                       _mm256_cmp_ps(sdf, negT, _CMP_NLE_UQ));
      if (_mm256_movemask_ps(upd) == 0) continue;
      const __m256i updI = _mm256_castps_si256(upd);
      // A sample's second and third words (weights and colour); lanes not updated are masked below.
      auto sampleWord = [&](int k, int w) {
        int v;
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(at[k]) + 4 * w, 4);
        return v;
      };
      auto words = [&](int w) {
        return _mm256_setr_epi32(sampleWord(0, w), sampleWord(1, w), sampleWord(2, w), sampleWord(3, w),
                                 sampleWord(4, w), sampleWord(5, w), sampleWord(6, w), sampleWord(7, w));
      };
      const __m256i word1 = words(1);
      // MinF(MaxF(sdf, -t), t).
      __m256 obs = _mm256_blendv_ps(sdf, negT, _mm256_cmp_ps(sdf, negT, _CMP_LT_OQ));
      obs = _mm256_blendv_ps(obs, t, _mm256_cmp_ps(t, obs, _CMP_LT_OQ));
      const __m256i w = _mm256_and_si256(word1, byte);

      Voxel_sdf32* row = voxels + (lz * kSDFBlockSize + ly) * kSDFBlockSize;
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4));
      // The low word of each voxel: distance, weight and label. The even words of both rows by an in-lane
      // shuffle (voxels 0 1 4 5 | 2 3 6 7), put in order by a quadword permute: a two-source lane permute
      // costs several times as much on some processors.
      const __m256i dw = _mm256_permute4x64_epi64(
          _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0x88)),
          0xD8);
      const __m256i sdfI = _mm256_srai_epi32(_mm256_slli_epi32(dw, 16), 16);
      const __m256i wt = _mm256_and_si256(_mm256_srli_epi32(dw, 16), byte);
      const __m256 W = _mm256_cvtepi32_ps(wt);
      const __m256 s = DivideBySDFScale(_mm256_cvtepi32_ps(sdfI));
      const __m256 fw = _mm256_cvtepi32_ps(w);
      const __m256 sumW = _mm256_add_ps(W, fw);
      const __m256 merged = _mm256_div_ps(MulAdd<kFused>(W, s, _mm256_mul_ps(fw, obs)), sumW);
      const __m256i ns = _mm256_cvttps_epi32(_mm256_mul_ps(merged, scale));
      const __m256i nw = _mm256_min_epu32(_mm256_add_epi32(wt, w), weightMax);
      const __m256i merge =
          _mm256_and_si256(updI, _mm256_castps_si256(_mm256_cmp_ps(sumW, zero, _CMP_NEQ_UQ)));
      const __m256i ndw = _mm256_blendv_epi8(
          dw,
          _mm256_or_si256(
              _mm256_or_si256(_mm256_and_si256(ns, low16), _mm256_slli_epi32(_mm256_and_si256(nw, byte), 16)),
              _mm256_and_si256(dw, labelBits)),
          merge);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row),
                          _mm256_blend_epi32(v0, _mm256_permutevar8x32_epi32(ndw, spreadLow), 0x55));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4),
                          _mm256_blend_epi32(v1, _mm256_permutevar8x32_epi32(ndw, spreadHigh), 0x55));

      if (colors == nullptr) continue;
      Voxel_color* crow = colors + (lz * kSDFBlockSize + ly) * kSDFBlockSize;
      const __m256i cv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(crow));
      const __m256i word2 = words(2);
      const __m256i wc = _mm256_and_si256(_mm256_srli_epi32(word1, 8), byte);
      const __m256i Wc = _mm256_srli_epi32(cv, 24);
      const __m256 a = _mm256_div_ps(_mm256_cvtepi32_ps(Wc), _mm256_cvtepi32_ps(_mm256_add_epi32(wc, Wc)));
      const __m256 oneMinusA = _mm256_sub_ps(one, a);
      auto channel = [&](__m256i observed, int shift) {
        const __m256 stored = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(cv, shift), byte));
        const __m256 x = _mm256_add_ps(
            MulAdd<kFused>(oneMinusA, _mm256_cvtepi32_ps(observed), _mm256_mul_ps(a, stored)), half);
        return _mm256_slli_epi32(_mm256_and_si256(_mm256_cvttps_epi32(x), byte), shift);
      };
      const __m256i nr = channel(_mm256_and_si256(_mm256_srli_epi32(word1, 16), byte), 0);
      const __m256i ng = channel(_mm256_srli_epi32(word1, 24), 8);
      const __m256i nb = channel(_mm256_and_si256(word2, byte), 16);
      const __m256i nc = _mm256_or_si256(
          _mm256_or_si256(nr, ng), _mm256_or_si256(nb, _mm256_slli_epi32(_mm256_max_epu32(wc, Wc), 24)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(crow), _mm256_blendv_epi8(cv, nc, updI));
    }
  }
}
#endif

// The same fusion with one worker per visible block (the CPU's form). The 512 voxels are first projected
// together, a loop the compiler vectorises, keeping each voxel's pixel and depth; the updates then visit
// only the voxels that land in the image, reading the pixels' samples of the frame. With one colour voxel
// per voxel the two grids share their positions (the colour voxel size is the voxel size), so a colour
// voxel reuses its voxel's projection. Each voxel gets exactly the arithmetic of the block kernel. With
// AVX2 the distance voxels (and the shared colour voxels) go eight at a time (FuseBlockAVX2).
// `order`, when given, is the sequence in which the workers take the visible entries.
template <bool kRegionWeight, int N>
struct FuseBlockKernel {
  SceneData s;
  gpu::Texture2D<float> depth;
  gpu::Texture2D<float4> color;
  const FusionSample* samples;  // per pixel of the camera image, rows of its width
  const uint32_t* order;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = constCudaCameraParams;
    const BlockIndex e = s.d_hashVisible[order != nullptr ? order[t.blockIdx.x] : t.blockIdx.x];
    if (e.firstVoxel < 0) return;
    Voxel_sdf32* voxels = s.d_SDFBlocks + e.firstVoxel;
    constexpr int colorVoxels = kVoxelsPerBlock * N * N * N;
    Voxel_color* colors =
        N > 0 ? s.d_colorBlocks + static_cast<size_t>(e.firstVoxel / kVoxelsPerBlock) * colorVoxels : nullptr;
    const bool shared = N == 1 && p.m_colorVoxelSize == p.m_voxelSize;
#if QUOR_BACKEND_CPU && defined(__AVX2__)
    // The entry a worker takes next is mostly the following one; its voxels are fetched ahead (a wrong
    // guess costs only the fetch). Without one, the current block's lines are "fetched" again.
    const Voxel_sdf32* nextVoxels = voxels;
    const Voxel_color* nextColors = shared ? colors : nullptr;
    if (t.blockIdx.x + 1 < t.gridDim.x) {
      const int next =
          s.d_hashVisible[order != nullptr ? order[t.blockIdx.x + 1] : t.blockIdx.x + 1].firstVoxel;
      if (next >= 0) {
        nextVoxels = s.d_SDFBlocks + next;
        if (shared) nextColors = s.d_colorBlocks + static_cast<size_t>(next / kVoxelsPerBlock) * colorVoxels;
      }
    }
    if (ScalarFormsFuseProducts())
      FuseBlockAVX2<true>(p, c, samples, e.blockPos, voxels, shared ? colors : nullptr, nextVoxels,
                          nextColors);
    else
      FuseBlockAVX2<false>(p, c, samples, e.blockPos, voxels, shared ? colors : nullptr, nextVoxels,
                           nextColors);
#else
    int pxs[kVoxelsPerBlock], pys[kVoxelsPerBlock];
    float zs[kVoxelsPerBlock];
    bool in[kVoxelsPerBlock];
#if !QUOR_DEVICE_CODE
#pragma omp simd
#endif
    for (int i = 0; i < kVoxelsPerBlock; ++i) {
      int px = 0, py = 0;
      float z = 0.0f;
      in[i] = ProjectVoxel(p, c, VoxelWorld(p, e.blockPos, i), px, py, z);
      pxs[i] = px;
      pys[i] = py;
      zs[i] = z;
    }
    const size_t width = c.m_imageWidth;
    for (int i = 0; i < kVoxelsPerBlock; ++i)
      if (in[i])
        FuseSampleAt(p, samples[static_cast<size_t>(pys[i]) * width + static_cast<size_t>(pxs[i])], zs[i],
                     voxels[i], shared ? colors + i : nullptr);
#endif
    if constexpr (N > 0) {
      if (!shared)
        for (int j = 0; j < colorVoxels; ++j)
          FuseColorVoxel(p, c, depth, color, ColorVoxelWorld<N>(p, e.blockPos, j), colors[j]);
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Occupied blocks

struct GetOccupiedBlocksDataKernel {
  const BlockIndex* hash;
  uint32_t* counter;
  uint32_t* list;
  uint32_t capacity;

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    if (hash[i].firstVoxel == kFreeEntry) return;
    const uint32_t at = gpu::AtomicAdd(counter, 1u);
    if (at < capacity)
      list[at] = static_cast<uint32_t>(i);
    else
      (void)gpu::AtomicExch(counter, capacity);
  }
};

}  // namespace VoxelHash
