// The entry points each backend of the live point cloud's kernels defines (PointCloudKernelsImpl.h).
#pragma once

#include <cstdint>

#include "CUDAPointCloud.h"
#include "MarchingCubesData.h"

// ExtractPoints copies what params, scene and pc point to into the kernel, so these three are read
// on the calling side, while the array pointers are handed on and followed inside the kernel.
struct ExtractArgs {
  const HashParams* params;
  const SceneData* scene;
  const PointCloudParams* pc;
  CameraFrustum frustum;
  const uint32_t* occupied;
  uint32_t numOccupied;
  PointCloudData* data;
  // Used in mesh mode. A cell is extracted only while its entry is -1, so the entries must be set
  // to -1 before an extraction.
  int32_t* cacheIdxOfVoxel;
  VertIndexCache* cacheRecords;
  uint32_t* cacheCount;
  uint32_t cacheCapacity;
  bool mesh;
  bool color;
};

#define QUOR_POINT_CLOUD_ENTRY_POINTS                              \
  void ExtractPoints(const ExtractArgs& a);                        \
  void ResetCounters(uint32_t* points, uint32_t* indices);         \
  void CheckMesh(uint32_t* idx, uint32_t numIndices, bool mirror); \
  void MirrorZ(Vertex* pts, uint32_t numPoints);                   \
  void ComputeNormals(VertexWithNormal* pts, const uint32_t* idx, uint32_t numPoints, uint32_t numIndices);

namespace PointCloudKernels {
namespace cpu {
QUOR_POINT_CLOUD_ENTRY_POINTS
}
namespace cuda {
QUOR_POINT_CLOUD_ENTRY_POINTS
}
}  // namespace PointCloudKernels

#undef QUOR_POINT_CLOUD_ENTRY_POINTS
