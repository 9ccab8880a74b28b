// The entry points each backend of the tracking kernels defines (TrackingKernelsImpl.h), declared once
// for both backend namespaces so that the dispatch can call either and a definition that drifts from
// its declaration fails to link.
#pragma once

#include <cstdint>

#include "CUDARayCastSDF.h"
#include "VoxelHashData.h"
#include "quorgpu/Texture.h"
#include "quorrecon/DataProcessUtil.h"

namespace VoxelHash {
struct RayCaster_CUDA;
}  // namespace VoxelHash

#define QUOR_TRACKING_ENTRY_POINTS                                                                        \
  void UploadHashParams(const HashParams& params);                                                        \
  void ClearSceneData(const SceneData& s, const HashParams& p);                                           \
  void UnlockBucketMutex(const SceneData& s, const HashParams& p);                                        \
  void AllocateVoxelBlocks(const SceneData& s, const HashParams& p, Quor::gpu::Texture2D<float> depth,    \
                           const float4* mask, const CudaCameraParams& camera, const uint32_t* chunkBits, \
                           const BoundaryParams& boundary, bool perPixel);                                \
  void ScanVoxelInFrustum(const SceneData& s, const HashParams& p);                                       \
  void UpdateVoxels(const SceneData& s, const HashParams& p, Quor::gpu::Texture2D<float> depth,           \
                    Quor::gpu::Texture2D<float4> color, bool blockKernel);                                \
  void GetOccupiedBlocksData(const SceneData& s, const HashParams& p, const OccupiedBlocksData& list);    \
  void RayCasterZBound(const VoxelHash::RayCaster_CUDA& r, uint32_t numVisible, bool perBox);             \
  void CastSurface(const VoxelHash::RayCaster_CUDA& r, bool color, bool label, bool perPixel);            \
  void ClearRayCastImages(const RayCastData& data, size_t n);

namespace TrackingKernels {
namespace cpu {
QUOR_TRACKING_ENTRY_POINTS
}
namespace cuda {
QUOR_TRACKING_ENTRY_POINTS
}
}  // namespace TrackingKernels

#undef QUOR_TRACKING_ENTRY_POINTS
