// The live point cloud: one point per surface cell of a coarse lattice over the occupied voxel blocks,
// optionally with normals (32-byte records) and triangle indices sharing those points. Everything stays
// in the device buffers of one PointCloudData, from which the engine copies to the host.
//
// Used under the engine lock only (one thread at a time), like the volume it reads.
#pragma once

#include <cstdint>

#include "DataProcessUtil.h"
#include "VoxelHashData.h"
#include "quorgpu/VectorTypes.h"

class SceneVolumeManager;
class CUDADualMarchingCubes;
struct VertexCacheStore;

// The 32-byte point record: the 16 bytes of a Vertex, the normal and 4 reserved bytes.
struct VertexWithNormal {
  float3 position;
  uint32_t color;  // byte 0 red, 1 green, 2 blue, 3 label
  float3 normal;
  uint32_t reserved;
};
static_assert(sizeof(VertexWithNormal) == 32, "the point record with normal is 32 bytes");

struct PointCloudParams {
  bool m_useBoundingBox = false;
  bool m_useFrustumCulling = false;
  float3 m_boxMin{};
  float3 m_boxMax{};
  bool m_mirrorZ = false;
  uint8_t m_mode = 0;  // 0 points, 1 points with normals, 2 also triangle indices
  int8_t m_step = 1;
  uint32_t m_maxPointCloudSize = 2500000;
  float m_sdfPairThreshold = 0.0f;
  float m_sdfThreshold = 0.0f;
};

// What the point cloud takes of the engine's settings; the engine fills it at every call that reads it
// (the defaults are those of the settings' defaults).
struct PointCloudOptions {
  int step = 1;  // lattice step in voxels, 1 to 8 (the render size over the voxel size)
  uint32_t maxPointCloudSize = 2500000;  // capacity (Create only)
  float sdfThreshold = 0.01f * 10.0f;    // voxel size times the threshold factor (Create only)
  bool frustumCulling = false;
  bool mirrorZ = false;
};

// The lattice step of a render size: the size over the voxel size, a size below one voxel counting as one
// voxel, cut to 1 to 8.
int PointCloudStep(float renderSize, float voxelSize);

// Record size of a point-cloud mode: 16 bytes in mode 0, 32 otherwise.
inline int PointRecordBytes(int mode) { return mode == 0 ? 16 : 32; }

struct PointCloudData {
  PointCloudParams* d_params = nullptr;
  bool m_onDevice = false;
  uint32_t* d_numPoints = nullptr;
  Vertex* d_points = nullptr;  // the same memory as d_pointsWithNormal, read as 16-byte records
  VertexWithNormal* d_pointsWithNormal = nullptr;
  uint32_t* d_numIndices = nullptr;
  uint32_t* d_meshIndices = nullptr;
  uint32_t m_capacity = 0;

  void allocate(PointCloudParams& params);
  void allocIndices();
  void freeIndices();
  void clearIndices();
  uint32_t getNumPoints() const;
  uint32_t getNumIndices() const;
  void updateParams(PointCloudParams& params);
  void resetDeviceBuffer(PointCloudParams& params);
  void ResetCUDA();
  void free();
};

// What the extraction reads of the volume besides its SceneData.
struct PointCloudVolume {
  const SceneData* scene = nullptr;
  const HashParams* params = nullptr;
  const uint32_t* d_occupied = nullptr;  // occupied hash entries
  uint32_t numOccupied = 0;
  CameraFrustum frustum{};  // the current view (frustum culling)
};

class CUDAPointCloud {
public:
  CUDAPointCloud() = default;
  ~CUDAPointCloud();
  CUDAPointCloud(const CUDAPointCloud&) = delete;
  CUDAPointCloud& operator=(const CUDAPointCloud&) = delete;

  // Parameters from the options (capacity, thresholds, step, culling), buffers allocated.
  void Create(int mode, const PointCloudOptions& options);
  // Mode 2 allocates the index buffer (once), any other mode frees it.
  void SetMode(int mode);
  int Mode() const { return m_params.m_mode; }

  // The live point cloud of the listed blocks; warns once when the capacity is reached.
  // The step, culling and mirroring come from `options` (a changed step rescales the thresholds).
  void ExtractPointCloud(SceneData& scene, OccupiedBlocksData& occupied, const HashParams& hash,
                         const CameraFrustum& frustum, float3 boxMin, float3 boxMax,
                         const PointCloudOptions& options);
  // The live adaptive mesh of the octree's cube around `centre` into the point buffers (16-byte records);
  // false when the octree build was skipped.
  // `mirrorZ`: the output's z axis negated.
  bool ExtractAdaptiveMesh(SceneData& scene, OccupiedBlocksData& occupied, const SceneVolumeManager& volume,
                           CUDADualMarchingCubes& dmc, const float3& centre, bool mirrorZ);

  PointCloudParams m_params;
  PointCloudData m_data;

private:
  VertexCacheStore* m_cache = nullptr;
};

// The mesh check of a triangle list: triangles naming point 0 or a point twice become (0, 0, 0); with
// `mirror` the second and third indices of every other triangle are exchanged. One pass on the device.
void CheckMeshCUDA(uint32_t* d_indices, uint32_t numIndices, bool mirror);
