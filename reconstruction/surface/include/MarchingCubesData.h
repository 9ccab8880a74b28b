// The buffers and parameters of one marching-cubes extraction over the voxel blocks of the volume.
//
// Vertex numbering reserves index 0: the extraction counts vertices from 1 and leaves vertex 0 unused,
// so that 0 can mark both "no vertex" in the per-voxel cache and a closed triangle in the index list
// without hiding a real vertex. The retrieval drops the unused vertex and numbers from 0 again.
#pragma once

#include <cstdint>

#include "quorgpu/VectorTypes.h"

struct MarchingCubesParams {
  bool m_useBox = false;
  float3 m_boxMin{};
  float3 m_boxMax{};
  uint8_t m_lodLevel = 1;
  // Capacity, in elements, of each of the three geometry buffers (indices, positions, colours).
  uint32_t m_maxNumTriangles = 2500000u;
  float m_mcThreshold = 0.1f;
  float m_mcThreshold2 = 0.1f;
};

// Index of the first real vertex; 0 is the reserved "none".
constexpr uint32_t kFirstVertexIndex = 1u;

struct MarchingCubesData {
  MarchingCubesParams* d_params = nullptr;
  uint32_t* d_numIndices = nullptr;
  uint32_t* d_numCloseIndices = nullptr;
  uint32_t* d_meshIndices = nullptr;
  bool m_onDevice = true;
  uint32_t* d_numPoints = nullptr;
  float3* d_positons = nullptr;
  uint32_t* d_colors = nullptr;
  float3* d_normal = nullptr;

  void allocate(const MarchingCubesParams& params, bool onDevice);
  void allocateGeoData(uint32_t n);
  void freeGeoData();
  void updateParams(const MarchingCubesParams& params);
  uint32_t getNumPoints() const;
  uint32_t getNumIndices() const;
  uint32_t getNumCloseIndices() const;
  void copyToCPU(MarchingCubesData& dst) const;
  void allocateNormals();
  void copyNormalToCPU(MarchingCubesData& dst) const;
  void free();
};

// The vertices on one voxel's own three edges (slot 0 along +x, 1 along +z, 2 along +y; 0 none, -1
// dropped at capacity) and the index slots reserved for its cell's triangles (first index in bits 0 to
// 27, count in bits 28 to 31; 0xffffffff when the reservation did not fit).
struct VertIndexCache {
  int32_t vert[3];
  uint32_t info;
};
static_assert(sizeof(VertIndexCache) == 16, "a cache record is four words");

constexpr uint32_t kCacheInfoNone = 0xffffffffu;

// The per-voxel vertex cache: a record pool taken by atomic increments, and one record index per voxel
// of the volume's block pool (-1 none).
struct McVertexCachePool {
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

// One voxel of the distance blocks as the volume stores it: the signed distance in metres times 32767,
// the integration weight (0: never observed), a label and its confidence.
struct McSdfVoxel {
  int16_t sdf;
  uint8_t weight;
  uint8_t label;
  float labelConfidence;
};
static_assert(sizeof(McSdfVoxel) == 8, "a distance voxel is 8 bytes");
struct McColorVoxel {
  uint8_t r, g, b, weight;
};

// One entry of the volume's voxel hash as the extraction reads it: the 32-byte table entry with the
// block's coordinates (in blocks) and the first voxel of its block in the pool.
struct alignas(16) McHashEntry {
  int3 blockPos;
  int32_t firstVoxel;
  int32_t listOffset;
  uint32_t labelMask;
};
static_assert(sizeof(McHashEntry) == 32, "a hash entry is two 16-byte words");

// The voxel hash on the device: the table, the list of occupied entries (indices into the table, as
// the volume's block listing leaves it), the block pool and its parameters.
struct McHashVolume {
  const McHashEntry* d_hash = nullptr;
  const uint32_t* d_occupiedBlocks = nullptr;
  uint32_t numOccupiedBlocks = 0;
  const McSdfVoxel* d_sdf = nullptr;
  const McColorVoxel* d_color = nullptr;  // null without colour
  int colorSubdivision = 1;
  uint32_t numSDFBlocks = 0;
  float voxelSize = 0.01f;
  uint32_t validWeight = 30;  // voxels lighter than this count as unobserved and are not meshed
};

// What the kernels read of the volume. Blocks are 8 x 8 x 8 voxels, voxel v of block b at local index
// (v.x - 8 b.x) + 8 (v.y - 8 b.y) + 64 (v.z - 8 b.z) from the block's first voxel; voxel v's centre lies
// at v times the voxel size. The directory maps every block coordinate of a box to the block's first
// voxel (-1: no block), so that a cell reaching into a neighbour block needs no hash probe.
struct McVolumeView {
  const McSdfVoxel* sdf = nullptr;
  const McColorVoxel* color = nullptr;  // may be null: white vertices
  const int32_t* directory = nullptr;
  int3 dirMin{};
  int3 dirDim{};
  const int4* blocks = nullptr;  // the listed blocks: coordinates and first voxel
  uint32_t numBlocks = 0;
  uint32_t numVoxels = 0;  // voxels of the block pool (cache index range)
  float voxelSize = 0.01f;
  int colorSubdivision = 1;  // colour voxels per voxel edge (0: no colour)
  // A cell is meshed only when all eight corners weigh at least this much: lighter voxels hold one or a
  // few noisy observations, which would leave floating fragments and surfaces behind walls.
  uint32_t validWeight = 30;
};

// The vertex cache of a volume: the record pool and one record index per voxel of its block pool.
struct McVertexCacheStore {
  McVertexCachePool pool;
  int32_t* d_cacheIdxOfVoxel = nullptr;
  int32_t* h_negativeOneBuf = nullptr;
  uint32_t numVoxels = 0;

  // Allocates on first use only: the per-voxel indices and a pool of 512,000 records.
  void AllocateVertCache(uint32_t voxels);
  // Empties the pool and marks every voxel as without a record.
  void ResetHashVertIdxCacheCUDA();
  void Free();
};

// A volume as the extraction reads it: device pointers into the block pool and the device list of
// blocks to mesh (coordinates in blocks and first voxel).
struct McBlockVolume {
  const McSdfVoxel* d_sdf = nullptr;
  const McColorVoxel* d_color = nullptr;
  const int4* d_blocks = nullptr;
  uint32_t numBlocks = 0;
  uint32_t numVoxels = 0;
  float voxelSize = 0.01f;
  int colorSubdivision = 1;
  uint32_t validWeight = 30;  // see McVolumeView::validWeight
  McVertexCacheStore* cache = nullptr;
};
