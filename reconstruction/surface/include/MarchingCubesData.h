// The buffers and parameters of one marching-cubes extraction over the voxel blocks of the volume.
//
// Vertex numbering reserves index 0: the extraction counts vertices from 1 and leaves vertex 0 unused,
// so that 0 can mark both "no vertex" in the per-voxel cache and a closed triangle in the index list
// without hiding a real vertex. The retrieval drops the unused vertex and numbers from 0 again.
#pragma once

#include <cstdint>

#include "VolumeLayout.h"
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

// The voxel hash on the device: the table, the list of occupied entries (indices into the table, as
// the volume's block listing leaves it), the block pool and its parameters.
struct McHashVolume {
  const BlockIndex* d_hash = nullptr;
  const uint32_t* d_occupiedBlocks = nullptr;
  uint32_t numOccupiedBlocks = 0;
  const Voxel_sdf32* d_sdf = nullptr;
  const Voxel_color* d_color = nullptr;  // null without colour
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
  const Voxel_sdf32* sdf = nullptr;
  const Voxel_color* color = nullptr;  // may be null: white vertices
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

// A volume as the extraction reads it: device pointers into the block pool and the device list of
// blocks to mesh (coordinates in blocks and first voxel).
struct McBlockVolume {
  const Voxel_sdf32* d_sdf = nullptr;
  const Voxel_color* d_color = nullptr;
  const int4* d_blocks = nullptr;
  uint32_t numBlocks = 0;
  uint32_t numVoxels = 0;
  float voxelSize = 0.01f;
  int colorSubdivision = 1;
  uint32_t validWeight = 30;  // see McVolumeView::validWeight
  VertexCacheStore* cache = nullptr;
};
