// The marching-cubes launchers of one backend (namespace mc::cpu or mc::cuda); callers pick the backend of
// the process's device with QUOR_GPU_CALL(mc, ...) (quorgpu/Device.h). Each returns the launch status; none
// synchronises.
#pragma once

#include "MarchingCubesData.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

namespace mc {

struct McLaunch {
  McVolumeView vol;
  MarchingCubesData data;
  int32_t* cacheIdxOfVoxel = nullptr;
  VertexCachePool cache;
};

#define QUOR_MC_LAUNCHERS                                                                                  \
  Quor::gpu::Status Reset(const MarchingCubesData& data);                                                  \
  Quor::gpu::Status Pass2(const McLaunch& l);                                                              \
  Quor::gpu::Status Triangulation(const McLaunch& l);                                                      \
  Quor::gpu::Status CheckMesh(const MarchingCubesData& data, uint32_t numIndices);                         \
  Quor::gpu::Status ComputeNormals(const MarchingCubesData& data, uint32_t numVerts, uint32_t numIndices); \
  Quor::gpu::Status FillDirectory(const McVolumeView& vol, int32_t* directory);                            \
  Quor::gpu::Status ListOccupiedBlocks(const BlockIndex* hash, const uint32_t* occupied, uint32_t n,       \
                                       int4* out);

namespace cpu {
QUOR_MC_LAUNCHERS
}
namespace cuda {
QUOR_MC_LAUNCHERS
}

}  // namespace mc
