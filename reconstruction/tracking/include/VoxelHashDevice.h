// Device functions of the voxel hash, shared by the volume's kernels and the ray caster: coordinate
// conversions, bucket locks, the pool of free blocks, the lookup of a block, the
// find-or-create of the allocation, the insertion of stream-in and the removal of list elements.
//
// The functions take the parameter block by reference, so that the kernels pass the constant copy and
// tests pass a record of their own.
#pragma once

#include <cmath>
#include <cstdint>

#include "VoxelHashData.h"
#include "quorgpu/Annotations.h"
#include "quorgpu/Atomics.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Float3Math.h"
#include "quorrecon/Matrix4x4.h"

#if QUOR_BACKEND_CPU && defined(__AVX2__)
#include <immintrin.h>
#endif

namespace VoxelHash {

// CUDA's conversion of a float to an unsigned integer: saturating, NaN to 0. An invalid colour (minus
// infinity) so becomes 0 instead of an undefined conversion.
QUOR_HOST_DEVICE QUOR_FORCEINLINE uint32_t SaturatingUint(float v)
{
  if (!(v > 0.0f)) return 0u;
  if (v >= 4294967040.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE bool ValidDepth(float d) { return d != -INFINITY && d == d; }

// Minimum and maximum of finite values, without the library call that NaN handling costs on the CPU.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float MaxF(float a, float b) { return a < b ? b : a; }
QUOR_HOST_DEVICE QUOR_FORCEINLINE float MinF(float a, float b) { return b < a ? b : a; }

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// Whether this build's compiler turns a sum of products a * b + c * d of the scalar forms into
// fma(a, b, c * d), as g++ does when it optimises fully (not at -O1, the sanitizer builds). The
// vectorised forms ask once and then do the same, so that they stay bit for bit equal to the scalar
// forms in every build. The inputs go through volatile reads so that the sum is not folded away:
// (1 + 2^-12)^2 rounds away 2^-24, which only the fused form keeps.
inline bool ScalarFormsFuseProducts()
{
  static const bool fused = [] {
    volatile float va = 1.0f + 0x1p-12f, vb = -(1.0f + 0x1p-11f);
    const float a = va, b = a, c = vb, d = 1.0f;
    return a * b + c * d != 0.0f;
  }();
  return fused;
}

// a * b + c, fused when the scalar forms are.
template <bool kFused>
QUOR_FORCEINLINE __m256 MulAdd(__m256 a, __m256 b, __m256 c)
{
  if constexpr (kFused)
    return _mm256_fmadd_ps(a, b, c);
  else
    return _mm256_add_ps(_mm256_mul_ps(a, b), c);
}

// The camera-space depth and the pixel position (before truncation) of a row of eight voxels (x) of a
// block, as the scalar forms compute them: the transform ((m0 x + m1 y) + m2 z) + m3 per row of the
// matrix, a fused multiply-add for the first product of each sum when kFused, then true divisions. The
// vectorised fusion kernels share it, so that each stays bit for bit equal to its scalar form.
template <bool kFused>
struct VoxelRowProjection {
  VoxelRowProjection(const HashParams& p, const CudaCameraParams& c, int3 block)
      : m(p.m_worldToCamera.entries), vs(p.m_voxelSize), bp(block)
  {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    wx = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(bp.x * 8), lane)),
                       _mm256_set1_ps(vs));
    m0 = _mm256_set1_ps(m[0]), m4 = _mm256_set1_ps(m[4]), m8 = _mm256_set1_ps(m[8]);
    fx = _mm256_set1_ps(c.fx), nfy = _mm256_set1_ps(-c.fy);
    mx = _mm256_set1_ps(c.mx), my = _mm256_set1_ps(c.my);
    width = _mm256_set1_ps(static_cast<float>(c.m_imageWidth));
    height = _mm256_set1_ps(static_cast<float>(c.m_imageHeight));
  }

  // Row (ly, lz): its depths pcz and pixel positions fu, fv; the result holds the lanes in the image.
  QUOR_FORCEINLINE __m256 Row(int ly, int lz, __m256& pcz, __m256& fu, __m256& fv) const
  {
    const float wz = static_cast<float>(bp.z * kSDFBlockSize + lz) * vs;
    const float wy = static_cast<float>(bp.y * kSDFBlockSize + ly) * vs;
    const __m256 pcx = _mm256_add_ps(MulAdd<kFused>(_mm256_set1_ps(m[2]), _mm256_set1_ps(wz),
                                                    MulAdd<kFused>(m0, wx, _mm256_set1_ps(m[1] * wy))),
                                     _mm256_set1_ps(m[3]));
    const __m256 pcy = _mm256_add_ps(MulAdd<kFused>(_mm256_set1_ps(m[6]), _mm256_set1_ps(wz),
                                                    MulAdd<kFused>(m4, wx, _mm256_set1_ps(m[5] * wy))),
                                     _mm256_set1_ps(m[7]));
    pcz = _mm256_add_ps(MulAdd<kFused>(_mm256_set1_ps(m[10]), _mm256_set1_ps(wz),
                                       MulAdd<kFused>(m8, wx, _mm256_set1_ps(m[9] * wy))),
                        _mm256_set1_ps(m[11]));
    const __m256 half = _mm256_set1_ps(0.5f), minusOne = _mm256_set1_ps(-1.0f);
    fu = _mm256_add_ps(_mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(fx, pcx), pcz), mx), half);
    fv = _mm256_add_ps(_mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(nfy, pcy), pcz), my), half);
    return _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(fu, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(fu, width, _CMP_LT_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(fv, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(fv, height, _CMP_LT_OQ)));
  }

  const float* m;
  float vs;
  int3 bp;
  __m256 wx, m0, m4, m8, fx, nfy, mx, my, width, height;
};

// x / d without the divider: the product by the reciprocal, corrected once by its exact remainder
// q * d - x (taken in that order and subtracted, so that x = -0 gives -0). A 256-bit division has a
// throughput of one every 8 to 10 cycles on some processors, and these three multiplications go to the
// two multiply pipes. Not the division's bits for every divisor: only for the ones below, each checked
// against the division over every finite float (both zeros and the subnormals included).
QUOR_FORCEINLINE __m256 DivideByCorrectedReciprocal(__m256 x, float d)
{
  const __m256 divisor = _mm256_set1_ps(d), inverse = _mm256_set1_ps(1.0f / d);
  const __m256 q = _mm256_mul_ps(x, inverse);
  return _mm256_fnmadd_ps(_mm256_fmsub_ps(q, divisor, x), inverse, q);
}
// x / kSDFScale: the distance kernels divide every sample by the scale.
QUOR_FORCEINLINE __m256 DivideBySDFScale(__m256 x) { return DivideByCorrectedReciprocal(x, kSDFScale); }
// x / 255, for colour channels.
QUOR_FORCEINLINE __m256 DivideBy255(__m256 x) { return DivideByCorrectedReciprocal(x, 255.0f); }
#endif

// Lock words of the buckets.
constexpr int kLockFree = -2;
constexpr int kLockTaken = -1;

QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 Transform(const Quor::Matrix4x4& m, float3 p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 Rotate(const Quor::Matrix4x4& m, float3 p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z,
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z,
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z);
}

// Round half away from zero: add half the sign, then truncate.
QUOR_HOST_DEVICE QUOR_FORCEINLINE int RoundAway(float v)
{
  const float s = v > 0.0f ? 0.5f : (v < 0.0f ? -0.5f : 0.0f);
  return static_cast<int>(v + s);
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE int3 WorldToVoxel(const HashParams& p, float3 w)
{
  return make_int3(RoundAway(w.x / p.m_voxelSize), RoundAway(w.y / p.m_voxelSize),
                   RoundAway(w.z / p.m_voxelSize));
}

// Floor division by the block edge.
QUOR_HOST_DEVICE QUOR_FORCEINLINE int VoxelToBlock1(int v)
{
  return (v < 0 ? v - (kSDFBlockSize - 1) : v) / kSDFBlockSize;
}
QUOR_HOST_DEVICE QUOR_FORCEINLINE int3 VoxelToBlock(int3 v)
{
  return make_int3(VoxelToBlock1(v.x), VoxelToBlock1(v.y), VoxelToBlock1(v.z));
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE int3 WorldToBlock(const HashParams& p, float3 w)
{
  return VoxelToBlock(WorldToVoxel(p, w));
}

// The centre of the block's first voxel.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 BlockCorner(const HashParams& p, int3 b)
{
  return make_float3(static_cast<float>(b.x * kSDFBlockSize) * p.m_voxelSize,
                     static_cast<float>(b.y * kSDFBlockSize) * p.m_voxelSize,
                     static_cast<float>(b.z * kSDFBlockSize) * p.m_voxelSize);
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 BlockCentre(const HashParams& p, int3 b)
{
  const float half = 3.5f * p.m_voxelSize;
  const float3 c = BlockCorner(p, b);
  return make_float3(c.x + half, c.y + half, c.z + half);
}

// Index of a voxel inside its block (x fastest); the voxel must lie in the block.
QUOR_HOST_DEVICE QUOR_FORCEINLINE int LocalVoxelIndex(int3 voxel, int3 block)
{
  return (voxel.x - block.x * kSDFBlockSize) +
         kSDFBlockSize *
             ((voxel.y - block.y * kSDFBlockSize) + kSDFBlockSize * (voxel.z - block.z * kSDFBlockSize));
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE int3 LocalVoxel(int i)
{
  return make_int3(i % kSDFBlockSize, (i % (kSDFBlockSize * kSDFBlockSize)) / kSDFBlockSize,
                   i / (kSDFBlockSize * kSDFBlockSize));
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE bool SamePos(int3 a, int3 b)
{
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE bool Holds(const BlockIndex& e, int3 b)
{
  return e.firstVoxel != kFreeEntry && SamePos(e.blockPos, b);
}

QUOR_HOST_DEVICE inline BlockIndex ClearedEntry()
{
  BlockIndex e;
  e.blockPos = make_int3(0, 0, 0);
  e.firstVoxel = kFreeEntry;
  e.listOffset = 0;
  e.labelMask = kLabelMaskUnfused;
  return e;
}

QUOR_HOST_DEVICE inline Voxel_sdf32 ClearedVoxel()
{
  Voxel_sdf32 v;
  v.sdf = kClearedSDF;
  v.weight = 0;
  v.label = 0;
  v.labelConfidence = 0.0f;
  return v;
}

// Projection of a camera point (x right, y up, z forward) to pixel coordinates.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float2 Project(const CudaCameraParams& c, float3 p)
{
  return make_float2(c.fx * p.x / p.z + c.mx, -c.fy * p.y / p.z + c.my);
}

// The pixel (int)(u + 0.5), (int)(v + 0.5) of a projection, truncated toward zero as the conversion
// does (so -0.7 still lands on column 0); false when it lies outside the image or is not a number.
QUOR_HOST_DEVICE QUOR_FORCEINLINE bool NearestPixel(const CudaCameraParams& c, float2 uv, int& px, int& py)
{
  const float fu = uv.x + 0.5f, fv = uv.y + 0.5f;
  if (!(fu > -1.0f && fu < static_cast<float>(c.m_imageWidth))) return false;
  if (!(fv > -1.0f && fv < static_cast<float>(c.m_imageHeight))) return false;
  px = static_cast<int>(fu);
  py = static_cast<int>(fv);
  return true;
}

// The centre of voxel i of a block, in world coordinates.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float3 VoxelWorld(const HashParams& p, int3 blockPos, int i)
{
  const int3 l = LocalVoxel(i);
  return make_float3(static_cast<float>(blockPos.x * kSDFBlockSize + l.x) * p.m_voxelSize,
                     static_cast<float>(blockPos.y * kSDFBlockSize + l.y) * p.m_voxelSize,
                     static_cast<float>(blockPos.z * kSDFBlockSize + l.z) * p.m_voxelSize);
}

QUOR_HOST_DEVICE inline float3 PixelToCamera(const CudaCameraParams& c, float u, float v, float d)
{
  return make_float3((u - c.mx) / c.fx * d, (c.my - v) / c.fy * d, d);
}

// The frustum test of a camera-space point: normalised image coordinates and depth, shrunk by 5 %.
QUOR_HOST_DEVICE QUOR_FORCEINLINE bool CameraPointInFrustum(const CudaCameraParams& c, float3 p)
{
  const float2 uv = Project(c, p);
  const float w1 = static_cast<float>(c.m_imageWidth) - 1.0f;
  const float h1 = static_cast<float>(c.m_imageHeight) - 1.0f;
  const float nx = (2.0f * uv.x - w1) / w1 * 0.95f;
  const float ny = (h1 - 2.0f * uv.y) / h1 * 0.95f;
  const float nz = (p.z - c.m_depthMin) / (c.m_depthMax - c.m_depthMin) * 0.95f;
  return nx >= -1.0f && nx <= 1.0f && ny >= -1.0f && ny <= 1.0f && nz >= 0.0f && nz <= 1.0f;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE bool BlockInFrustum(const HashParams& p, const CudaCameraParams& c, int3 b)
{
  return CameraPointInFrustum(c, Transform(p.m_worldToCamera, BlockCentre(p, b)));
}

// Whether the chunk that holds the block's corner is stored on the host. Chunks outside the grid are not.
QUOR_HOST_DEVICE inline int3 WorldToChunks(const HashParams& p, float3 w)
{
  return make_int3(RoundAway(w.x / p.m_streamingVoxelExtents.x), RoundAway(w.y / p.m_streamingVoxelExtents.y),
                   RoundAway(w.z / p.m_streamingVoxelExtents.z));
}

QUOR_HOST_DEVICE inline int ChunkPosToIndex(const HashParams& p, int3 c)
{
  const int3 d = p.m_streamingGridDimensions;
  const int3 m = p.m_streamingMinGridPos;
  return (c.x - m.x) + d.x * ((c.y - m.y) + d.y * (c.z - m.z));
}

QUOR_HOST_DEVICE inline bool IsBlockInHost(const HashParams& p, const uint32_t* chunkBits, int3 b)
{
  if (chunkBits == nullptr) return false;
  const int3 c = WorldToChunks(p, BlockCorner(p, b));
  const int3 d = p.m_streamingGridDimensions;
  const int3 m = p.m_streamingMinGridPos;
  if (c.x < m.x || c.y < m.y || c.z < m.z || c.x >= m.x + d.x || c.y >= m.y + d.y || c.z >= m.z + d.z)
    return false;
  const uint32_t i = static_cast<uint32_t>(ChunkPosToIndex(p, c));
  return ((chunkBits[i >> 5] >> (i & 31u)) & 1u) != 0;
}

QUOR_HOST_DEVICE inline bool TryLock(int* mutex, uint32_t bucket)
{
  return Quor::gpu::AtomicExch(mutex + bucket, kLockTaken) == kLockFree;
}

QUOR_HOST_DEVICE inline void Unlock(int* mutex, uint32_t bucket)
{
  (void)Quor::gpu::AtomicExch(mutex + bucket, kLockFree);
}

// Takes a block from the pool: its number, or -1 when the pool is empty (the counter is then unchanged).
QUOR_HOST_DEVICE inline int ConsumeHeap(const SceneData& s, uint32_t numSDFBlocks)
{
  uint32_t c = *reinterpret_cast<volatile uint32_t*>(s.d_heapCounter);
  for (;;) {
    // The counter is one less than the free blocks: all ones when the pool is empty.
    if (c >= numSDFBlocks) return -1;
    const uint32_t old = Quor::gpu::AtomicCAS(s.d_heapCounter, c, c - 1u);
    if (old == c) return static_cast<int>(s.d_heap[c]);
    c = old;
  }
}

// Gives a block back to the pool.
QUOR_HOST_DEVICE inline void AppendHeap(const SceneData& s, uint32_t block)
{
  const uint32_t c = Quor::gpu::AtomicAdd(s.d_heapCounter, 1u);
  s.d_heap[c + 1u] = block;
}

QUOR_HOST_DEVICE inline void WriteEntry(BlockIndex& e, int3 b, int block, uint32_t labelMask)
{
  e.blockPos = b;
  e.listOffset = 0;
  e.labelMask = labelMask;
  e.firstVoxel = block * kVoxelsPerBlock;
}

// The entry holding block b, or -1.
QUOR_HOST_DEVICE QUOR_FORCEINLINE int FindEntry(const HashParams& p, const BlockIndex* hash, int3 b)
{
  const uint32_t h = HashBucket(p.m_hashNumBuckets, b);
  const uint32_t first = 2u * h;
  if (Holds(hash[first], b)) return static_cast<int>(first);
  const uint32_t last = first + 1u;
  if (Holds(hash[last], b)) return static_cast<int>(last);
  const uint32_t entries = 2u * p.m_hashNumBuckets;
  uint32_t cur = last;
  for (unsigned hop = 0; hop < kMaxCollisionListSize; ++hop) {
    const int offset = hash[cur].listOffset;
    if (offset == 0) break;
    cur = static_cast<uint32_t>((static_cast<int64_t>(last) + offset) % entries);
    if (Holds(hash[cur], b)) return static_cast<int>(cur);
  }
  return -1;
}

// Walks the collision list that starts at the bucket's last slot (itself the first element), at most
// ten elements: 1 when an element holds b; 0 with `end` the list's last element; -1 when the tenth
// element still continues the list.
QUOR_HOST_DEVICE inline int WalkList(const HashParams& p, const BlockIndex* hash, uint32_t last, int3 b,
                                     uint32_t& end)
{
  const uint32_t entries = 2u * p.m_hashNumBuckets;
  end = last;
  for (unsigned walked = 1; walked <= kMaxCollisionListSize; ++walked) {
    const int offset = hash[end].listOffset;
    if (offset == 0) return 0;
    const uint32_t next = static_cast<uint32_t>((static_cast<int64_t>(last) + offset) % entries);
    if (Holds(hash[next], b)) return 1;
    if (walked == kMaxCollisionListSize) break;
    end = next;
  }
  return -1;
}

// Claims the first free first slot among `candidates` buckets after the list end, takes a block for it
// and links it behind the end. False when no candidate could be claimed or the pool is empty (the claim
// is then undone).
QUOR_HOST_DEVICE inline bool AppendToList(const HashParams& p, const SceneData& s, uint32_t last,
                                          uint32_t end, int3 b, uint32_t labelMask, int candidates,
                                          int* firstVoxel = nullptr)
{
  BlockIndex* hash = s.d_hash;
  const uint32_t entries = 2u * p.m_hashNumBuckets;
  const int64_t start = 2 * (static_cast<int64_t>(end) / 2) + 2;
  for (int k = 0; k < 2 * candidates; k += 2) {
    const int64_t c = start + k;
    const uint32_t slot = static_cast<uint32_t>(c % entries);
    if (Quor::gpu::AtomicCAS(&hash[slot].firstVoxel, kFreeEntry, kEntryBeingClaimed) != kFreeEntry) continue;
    const int block = ConsumeHeap(s, p.m_numSDFBlocks);
    if (block < 0) {
      (void)Quor::gpu::AtomicExch(&hash[slot].firstVoxel, kFreeEntry);
      return false;
    }
    WriteEntry(hash[slot], b, block, labelMask);
    hash[end].listOffset = static_cast<int>(c - static_cast<int64_t>(last));
    if (firstVoxel != nullptr) *firstVoxel = block * kVoxelsPerBlock;
    return true;
  }
  return false;
}

// Find or create the entry of block b. Returns true when an entry was created.
QUOR_HOST_DEVICE inline bool AllocHashData(const HashParams& p, const SceneData& s, int3 b)
{
  const uint32_t h = HashBucket(p.m_hashNumBuckets, b);
  if (!TryLock(s.d_hashBucketMutex, h)) return false;
  BlockIndex* hash = s.d_hash;
  const uint32_t first = 2u * h, last = first + 1u;
  if (Holds(hash[first], b) || Holds(hash[last], b)) {
    Unlock(s.d_hashBucketMutex, h);
    return false;
  }
  uint32_t end = last;
  if (WalkList(p, hash, last, b, end) != 0) {
    Unlock(s.d_hashBucketMutex, h);
    return false;
  }
  // A free slot of the home bucket is claimed like any other: the bucket lock does not keep another
  // bucket's list from claiming it at the same time, and writing it unclaimed would let both own it.
  for (uint32_t slot = first; slot <= last; ++slot) {
    if (Quor::gpu::AtomicCAS(&hash[slot].firstVoxel, kFreeEntry, kEntryBeingClaimed) != kFreeEntry) continue;
    const int block = ConsumeHeap(s, p.m_numSDFBlocks);
    if (block >= 0)
      WriteEntry(hash[slot], b, block, kLabelMaskUnfused);
    else
      (void)Quor::gpu::AtomicExch(&hash[slot].firstVoxel, kFreeEntry);
    Unlock(s.d_hashBucketMutex, h);
    return block >= 0;
  }
  // A free first slot of one of the next 64 buckets joins the list; the bucket lock stays taken.
  return AppendToList(p, s, last, end, b, kLabelMaskUnfused, 64);
}

// Inserts an entry for block b with the given label mask (stream-in); does not look for b in the slots.
// `firstVoxel`, when given, receives the new entry's first voxel.
QUOR_HOST_DEVICE inline bool InsertHashEntry(const HashParams& p, const SceneData& s, int3 b,
                                             uint32_t labelMask, int* firstVoxel = nullptr)
{
  const uint32_t h = HashBucket(p.m_hashNumBuckets, b);
  BlockIndex* hash = s.d_hash;
  const uint32_t first = 2u * h, last = first + 1u;
  for (uint32_t slot = first; slot <= last; ++slot) {
    if (Quor::gpu::AtomicCAS(&hash[slot].firstVoxel, kFreeEntry, kEntryBeingClaimed) != kFreeEntry) continue;
    if (!TryLock(s.d_hashBucketMutex, h)) {
      (void)Quor::gpu::AtomicExch(&hash[slot].firstVoxel, kFreeEntry);
      continue;
    }
    const int block = ConsumeHeap(s, p.m_numSDFBlocks);
    if (block < 0) {
      (void)Quor::gpu::AtomicExch(&hash[slot].firstVoxel, kFreeEntry);
      return false;
    }
    WriteEntry(hash[slot], b, block, labelMask);
    if (firstVoxel != nullptr) *firstVoxel = block * kVoxelsPerBlock;
    return true;
  }
  if (!TryLock(s.d_hashBucketMutex, h)) return false;
  uint32_t end = last;
  if (WalkList(p, hash, last, b, end) != 0) return false;
  return AppendToList(p, s, last, end, b, labelMask, 512, firstVoxel);
}

// Removes the entry at `index` that holds block b (stream-out, with the needed locks held): an entry in
// its home bucket without a list is cleared; a list element outside its home bucket is unlinked. The
// block goes back to the pool; its voxels are the caller's to clear. Returns whether it was removed.
QUOR_HOST_DEVICE inline bool DeleteHashEntry(const HashParams& p, const SceneData& s, uint32_t index)
{
  BlockIndex* hash = s.d_hash;
  const BlockIndex e = hash[index];
  if (e.firstVoxel < 0) return false;
  const uint32_t h = HashBucket(p.m_hashNumBuckets, e.blockPos);
  const uint32_t first = 2u * h, last = first + 1u;
  if (index == first || index == last) {
    if (index == last && e.listOffset != 0) return false;  // heads a list: stays
    AppendHeap(s, static_cast<uint32_t>(e.firstVoxel / kVoxelsPerBlock));
    hash[index] = ClearedEntry();
    return true;
  }
  // DeleteLinkedListElement: walk the home bucket's list keeping the previous element.
  const uint32_t entries = 2u * p.m_hashNumBuckets;
  uint32_t prev = last;
  for (unsigned hop = 0; hop < kMaxCollisionListSize; ++hop) {
    const int offset = hash[prev].listOffset;
    if (offset == 0) return false;
    const uint32_t cur = static_cast<uint32_t>((static_cast<int64_t>(last) + offset) % entries);
    if (SamePos(hash[cur].blockPos, e.blockPos)) {
      if (hash[cur].firstVoxel == kFreeEntry) return false;
      hash[prev].listOffset = hash[cur].listOffset;
      AppendHeap(s, static_cast<uint32_t>(hash[cur].firstVoxel / kVoxelsPerBlock));
      hash[cur] = ClearedEntry();
      return true;
    }
    prev = cur;
  }
  return false;
}

}  // namespace VoxelHash
