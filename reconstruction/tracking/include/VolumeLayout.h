// The memory layout of the voxel-hashing volume, the one definition that the fusion and streaming
// (tracking), the surface extraction and the scene understanding all read and write: the hash entry,
// the distance voxel with its label fields, the colour voxel, the per-voxel vertex cache of the surface
// extraction and the hash function of block coordinates.
//
// Space is cut into blocks of 8 x 8 x 8 voxels; a spatial hash maps block coordinates to blocks of one
// large voxel pool. The records below are what the pool, the table and the host chunks of streaming hold
// byte for byte, so their sizes and field offsets are fixed (the asserts guard them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

// Every voxel block has 8 voxels per edge.
constexpr int kSDFBlockSize = 8;
constexpr int kVoxelsPerBlock = kSDFBlockSize * kSDFBlockSize * kSDFBlockSize;
// Entries per bucket and the longest collision list the table builds.
constexpr unsigned kHashBucketSize = 2;
constexpr unsigned kMaxCollisionListSize = 10;

// firstVoxel values of a hash entry that owns no block.
constexpr int kFreeEntry = -2;
constexpr int kEntryBeingClaimed = -1;
// Label mask of a block whose labels were never fused.
constexpr uint32_t kLabelMaskUnfused = 0x80000000u;

// One hash entry; 16-byte aligned so that it moves as whole words.
struct alignas(16) BlockIndex {
  int3 blockPos;   // in blocks
  int firstVoxel;  // block number * 512; kFreeEntry or kEntryBeingClaimed
  int listOffset;  // 0 ends the collision list
  uint32_t labelMask;
};
static_assert(sizeof(BlockIndex) == 32, "a hash entry is two 16-byte words");
static_assert(offsetof(BlockIndex, firstVoxel) == 12 && offsetof(BlockIndex, listOffset) == 16 &&
                  offsetof(BlockIndex, labelMask) == 20,
              "the hash entry's fields");

// A distance voxel: the signed distance in metres times 32767, the integration weight (0: never
// observed), the semantic label and its confidence.
struct Voxel_sdf32 {
  int16_t sdf;
  uint8_t weight;
  uint8_t label;
  float labelConfidence;
};
static_assert(sizeof(Voxel_sdf32) == 8, "a distance voxel is 8 bytes");
static_assert(offsetof(Voxel_sdf32, weight) == 2 && offsetof(Voxel_sdf32, label) == 3 &&
                  offsetof(Voxel_sdf32, labelConfidence) == 4,
              "the distance voxel's fields");
using Voxel_sdf = Voxel_sdf32;

constexpr int16_t kClearedSDF = 32767;
constexpr float kSDFScale = 32767.0f;

struct Voxel_color {
  uint8_t r, g, b, weight;
};
static_assert(sizeof(Voxel_color) == 4, "a colour voxel is 4 bytes");

// The vertices on one voxel's own three edges (slot 0 along +x, 1 along +z, 2 along +y; 0 none, -1
// dropped at capacity) and the index slots reserved for its cell's triangles (first index in bits 0 to
// 27, count in bits 28 to 31; 0xffffffff when the reservation did not fit).
struct VertIndexCache {
  int32_t vert[3];
  uint32_t info;
};
static_assert(sizeof(VertIndexCache) == 16, "a cache record is four words");

constexpr uint32_t kCacheInfoNone = 0xffffffffu;

// The per-voxel vertex cache: a record pool taken by atomic increments (device memory).
struct VertexCachePool {
  uint32_t* d_reserveCacheSize = nullptr;
  uint32_t* d_numValidCache = nullptr;
  VertIndexCache* d_vertIdxInfo = nullptr;

  void Allocate(int size);
  void Reset();
  void Resize(int size);
  uint32_t GetNumValidCache() const;
  uint32_t GetTotalCacheSize() const;
  void Free();
};

// The vertex cache of a volume: the record pool and one record index per voxel of its block pool (-1
// none). The volume's own cache lives in its device record (SceneData) and is freed with it.
struct VertexCacheStore {
  VertexCachePool pool;
  int32_t* d_cacheIdxOfVoxel = nullptr;
  int32_t* h_negativeOneBuf = nullptr;
  uint32_t numVoxels = 0;  // 0 until allocated

  // Allocates on first use only: the per-voxel indices and a pool of 512,000 records.
  void AllocateVertCache(uint32_t voxels);
  // Empties the pool and marks every voxel as without a record.
  void ResetHashVertIdxCacheCUDA();
  void Free();
};

namespace VoxelHash {

// The hash of a block's coordinates: the products and the exclusive or in 32-bit two's complement, read
// unsigned. The table reduces it modulo its bucket count; the kernels' direct-mapped memos mask it.
QUOR_HOST_DEVICE QUOR_FORCEINLINE uint32_t BlockHash(int3 b)
{
  return (static_cast<uint32_t>(b.x) * 73856093u) ^ (static_cast<uint32_t>(b.y) * 19349669u) ^
         (static_cast<uint32_t>(b.z) * 83492791u);
}

// The home bucket of a block.
QUOR_HOST_DEVICE QUOR_FORCEINLINE uint32_t HashBucket(uint32_t numBuckets, int3 b)
{
  return BlockHash(b) % numBuckets;
}

}  // namespace VoxelHash
