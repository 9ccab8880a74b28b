// The voxel-hashing volume: its parameters (the manager is a HashParams), its device buffers and the
// per-frame fusion of a depth and colour frame.
//
// Integrate allocates the blocks that the frame's depth rays cross within the truncation band, finds
// the blocks inside the camera frustum and fuses depth and colour into them. On the CPU backend the
// allocation gives the same table whatever the number of threads (TrackingKernelsImpl.h), and every
// voxel is fused by one worker, so a volume's blocks and voxels after N frames do not depend on the
// thread count; only the order of entries in the table, the heap and the visible list may differ.
//
// Host operations are not thread-safe: the engine holds its lock while it uses the volume.
#pragma once

#include <cstdint>

#include "DataProcessUtil.h"
#include "VoxelHashData.h"
#include "quorgpu/Texture.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

namespace Quor {
class GlobalAppState;
}

namespace VoxelHash {
struct LabelTextures;
}

namespace DataProcessUtil {
// Copies the record into the constant block that the volume's, the ray caster's and the surface readers'
// kernels read. (The camera and boundary blocks are uploaded by the image module, DataProcessUtil.h.)
void UpdateConstCudaHashParams(const HashParams& params);
}  // namespace DataProcessUtil

namespace Quor {
namespace Util {
template <class T>
T getValFromDevicePtr(const T* ptr);
template <class T>
void setValToDevicePtr(T val, T* ptr);
}  // namespace Util
}  // namespace Quor

// Kernel launchers over the volume (on the calling thread's default stream).
void ClearSceneDataCUDA(const SceneData& sceneData, const HashParams& params);
void UnlockBucketMutexCUDA(const SceneData& sceneData, const HashParams& params);
// One allocation pass. `chunkBits`: device bits of the chunks stored on the host, or null.
void AllocateVoxelBlocksCUDA(const SceneData& sceneData, Quor::gpu::Texture2D<float> depth,
                             const float4* mask, const CudaCameraParams& camera, const uint32_t* chunkBits,
                             const BoundaryParams& boundary);
void UpdateVoxelsCUDA(const SceneData& sceneData, const HashParams& params, Quor::gpu::Texture2D<float> depth,
                      Quor::gpu::Texture2D<float4> color);
void UpdateLabelVoxelAsymCUDA(const SceneData& sceneData, const HashParams& params,
                              Quor::gpu::Texture2D<float> depth, Quor::gpu::Texture2D<unsigned char> labels,
                              const VoxelHash::LabelTextures& table);
void GetOccupiedBlocksDataCUDA(const SceneData& sceneData, const HashParams& params,
                               const OccupiedBlocksData& occupied);

class SceneVolumeManager : public HashParams {
public:
  // A volume with the given capacities and fusion parameters (matrices and visible count are reset).
  explicit SceneVolumeManager(const HashParams& params);
  // A volume sized and parameterised by the settings.
  explicit SceneVolumeManager(const Quor::GlobalAppState& settings);
  ~SceneVolumeManager();
  SceneVolumeManager(const SceneVolumeManager&) = delete;
  SceneVolumeManager& operator=(const SceneVolumeManager&) = delete;

  static HashParams _HashParamsFromAppState(const Quor::GlobalAppState& settings);

  // Fuses one frame seen from `cameraToWorld`. allocationMode 0: one allocation pass; 1: passes until
  // one creates nothing; other values: no allocation. `mask` (device, one float4 per pixel, or null):
  // pixels whose x is minus infinity allocate nothing. Returns the status of the fusion launch.
  int Integrate(const Quor::Matrix4x4& cameraToWorld, Quor::gpu::Texture2D<float> depth,
                Quor::gpu::Texture2D<float4> color, const float4* mask, const CudaCameraParams& camera,
                const BoundaryParams& boundary, int allocationMode);

  // Empties the volume: every entry free, every voxel cleared, the full pool, every lock free.
  void _ResetSceneData();

  // The device bits of the host-stored chunks that allocation skips (null: none).
  void SetChunksOnHostBits(const uint32_t* deviceBits) { m_deviceChunkBits = deviceBits; }

  const SceneData& GetSceneData() const { return m_sceneData; }
  SceneData& GetSceneData() { return m_sceneData; }
  const HashParams& GetHashParams() const { return *this; }
  uint32_t GetNumIntegratedFrames() const { return m_numIntegratedFrames; }
  // Free blocks in the pool (a blocking read of the heap counter).
  uint32_t GetHeapFreeCount() const;

  // Bytes the device buffers take.
  static uint64_t BytesPerBlock(const HashParams& params);
  static uint64_t TotalDeviceBytes(const HashParams& params);

private:
  void _AllocateBlocks(Quor::gpu::Texture2D<float> depth, const float4* mask, const CudaCameraParams& camera,
                       const BoundaryParams& boundary, int mode);

  SceneData m_sceneData;
  uint32_t m_numIntegratedFrames = 0;
  const uint32_t* m_deviceChunkBits = nullptr;
};
