// The records of the voxel-hashing volume: its parameter block, the hash entry and voxel formats, the
// device record that points at every buffer of the volume, the list of occupied blocks and the scan
// boundary. All of them are plain records that kernels take by value or read from constant memory.
//
// Space is cut into blocks of 8 x 8 x 8 voxels; a spatial hash maps block coordinates to blocks of one
// large voxel pool. Voxel v has its centre at v * m_voxelSize; block b holds the voxels 8b .. 8b + 7 on
// each axis. Camera space is x right, y up, z forward.
#pragma once

#include <cstdint>

#include "DataProcessUtil.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

#ifndef QUOR_HASH_ALIGN
#define QUOR_HASH_ALIGN alignas(16)
#endif

// Every voxel block has 8 voxels per edge.
constexpr int kSDFBlockSize = 8;
constexpr int kVoxelsPerBlock = kSDFBlockSize * kSDFBlockSize * kSDFBlockSize;
// Entries per bucket and the longest collision list the table builds.
constexpr unsigned kHashBucketSize = 2;
constexpr unsigned kMaxCollisionListSize = 10;

// The parameter block of the volume, copied byte for byte into constant memory before every kernel of
// the volume, the ray caster and the surface readers; its field order and widths are what those readers
// rely on.
struct QUOR_HASH_ALIGN HashParams {
  Quor::Matrix4x4 m_cameraToWorld;
  Quor::Matrix4x4 m_worldToCamera;
  uint32_t m_hashNumBuckets;
  uint32_t m_hashBucketSize;
  uint32_t m_maxCollisionListSize;
  uint32_t m_numSDFBlocks;
  int32_t m_SDFBlockSize;
  float m_voxelSize;
  uint32_t m_numVisibleBlocks;
  bool m_colorInformation;
  int32_t m_colorSubdivision;     // colour voxels per voxel edge N, 0 without colour
  int32_t m_colorVoxelsPerVoxel;  // N^3
  float m_colorVoxelSize;
  uint32_t m_numColorBlocks;  // m_numSDFBlocks * N^3, each of 512 colour voxels
  float3 m_colorVoxelOffset;  // for the readers of colour, not for the fusion
  float m_maxIntegrationDistance;
  float m_truncationScale;
  float m_truncation;
  uint32_t m_integrationWeightSample;
  uint32_t m_integrationWeightMax;
  uint32_t m_validIntegrationWeight;
  bool m_integrationRegionWeightEnabled;
  float m_semanticConfUpdateThres;
  float m_semanticConfDecayRate;
  float m_semanticTruncationBand;
  float m_semanticMinUpdateDistance;
  float3 m_streamingVoxelExtents;
  int3 m_streamingGridDimensions;
  int3 m_streamingMinGridPos;
  uint32_t m_streamingInitialChunkListSize;
};

// firstVoxel values of a hash entry that owns no block.
constexpr int kFreeEntry = -2;
constexpr int kEntryBeingClaimed = -1;
// Label mask of a block whose labels were never fused.
constexpr uint32_t kLabelMaskUnfused = 0x80000000u;

// One hash entry; 16-byte aligned so that it moves as whole words.
struct alignas(16) BlockIndex {
  int3 blockPos;
  int firstVoxel;  // block number * 512; kFreeEntry or kEntryBeingClaimed
  int listOffset;  // 0 ends the collision list
  uint32_t labelMask;
};
static_assert(sizeof(BlockIndex) == 32, "a hash entry is two 16-byte words");

// A distance voxel: the signed distance in metres times 32767, the integration weight, the semantic
// label and its confidence.
struct Voxel_sdf32 {
  int16_t sdf;
  uint8_t weight;
  uint8_t label;
  float labelConfidence;
};
static_assert(sizeof(Voxel_sdf32) == 8, "a distance voxel is 8 bytes");
using Voxel_sdf = Voxel_sdf32;

constexpr int16_t kClearedSDF = 32767;
constexpr float kSDFScale = 32767.0f;

struct Voxel_color {
  uint8_t r, g, b, weight;
};
static_assert(sizeof(Voxel_color) == 4, "a colour voxel is 4 bytes");

struct VertIndexCachePool {
  int* d_vertIdxInfo = nullptr;
  int* d_reserveCacheSize = nullptr;
  int* d_numValidCache = nullptr;
};

// The device record of the volume, passed by value to every kernel; the volume manager owns the buffers.
struct SceneData {
  uint32_t* d_heap = nullptr;           // stack of free block numbers
  uint32_t* d_heapCounter = nullptr;    // top of the stack; free blocks = counter + 1
  BlockIndex* d_hash = nullptr;         // 2 entries per bucket
  BlockIndex* d_hashVisible = nullptr;  // entries found in the frustum by the last scan
  int* d_hashVisibleCounter = nullptr;
  int* d_hashVisibleIdx = nullptr;  // index in d_hash of each visible entry
  Voxel_sdf32* d_SDFBlocks = nullptr;
  Voxel_color* d_colorBlocks = nullptr;
  int* d_hashBucketMutex = nullptr;  // one lock word per bucket
  VertIndexCachePool m_vertexCache;
  int* h_negativeOneBuf = nullptr;
  int* d_cacheIdxOfVoxel = nullptr;
  uint32_t m_numVoxels = 0;
  bool m_isOnDevice = false;

  // Allocates the buffers for the parameters and uploads them to constant memory.
  void allocate(const HashParams& params);
  // Frees every buffer (also those the surface extraction allocated) and clears the pointers.
  void free();
  // Finds the entries inside the camera frustum of the parameters' pose (the camera record of the last
  // integration or of UpdateConstCudaCameraParams); returns their number.
  uint32_t ScanVoxelInFrustum(const HashParams& params);
};

// The device list of allocated hash entries that the surface readers walk.
struct OccupiedBlocksData {
  uint32_t* d_numOccupiedBlocks = nullptr;
  uint32_t* d_occupiedBlocks = nullptr;
  int32_t _maxBlocks = 0;

  void Allocate(int32_t numBuckets);
  void Free();
  void ResetLength();
  uint32_t GetNumOccupiedBlocks() const;
};
