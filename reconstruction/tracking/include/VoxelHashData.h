// The records of the voxel-hashing volume: its parameter block, the device record that points at every
// buffer of the volume, the list of occupied blocks and the scan boundary. All of them are plain records
// that kernels take by value or read from constant memory. The hash entry, the voxel formats, the vertex
// cache and the hash function are in VolumeLayout.h.
//
// Voxel v has its centre at v * m_voxelSize; block b holds the voxels 8b .. 8b + 7 on each axis. Camera
// space is x right, y up, z forward.
#pragma once

#include <cstdint>

#include "DataProcessUtil.h"
#include "VolumeLayout.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

#ifndef QUOR_HASH_ALIGN
#define QUOR_HASH_ALIGN alignas(16)
#endif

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
  VertexCacheStore m_vertexCache;    // the surface extraction's, allocated by it on first use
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
