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

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DataProcessUtil.h"
#include "VoxelHashData.h"
#include "VoxelStreamingData.h"
#include "quorgpu/Texture.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"
#include "quorrecon/Timer.h"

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
void GetOccupiedBlocksDataCUDA(const SceneData& sceneData, const HashParams& params,
                               const OccupiedBlocksData& occupied);

// Inserts the n staged blocks of `input` into the hash (up to 10 launches while some are missing);
// returns how many were inserted.
uint32_t SwapBufferToDevicePass1CUDA(const HashParams& params, const SceneData& sceneData,
                                     const VoxelSwapBuffer& input, uint32_t count);
// Euclidean length in single precision.
float length(const float3& v);

// Which chunks of the streaming grid the host store held blocks of at one moment, with what maps a
// position to its chunk: it answers for positions after the volume's lock is given back.
struct StoredChunks {
  std::vector<uint32_t> bits;  // one bit a chunk, as the volume keeps them; empty: nothing stored
  float3 extents{};
  int3 minGridPos{};
  int3 gridDimensions{};
  float blockEdge = 0.0f;
  // Whether the store may hold a block that reaches into the box [lowest, highest] (or lies within a
  // block's edge of it). Chunks are judged whole, so the answer errs on "may".
  bool MayHoldBlocksNear(const float3& lowest, const float3& highest) const;
};

class SceneVolumeManager : public HashParams {
public:
  // A volume with the given capacities and fusion parameters (matrices and visible count are reset), its
  // host chunk grid taken from the parameters' streaming fields, streamed out in 100 slices.
  explicit SceneVolumeManager(const HashParams& params);
  // A volume whose host store is a grid of `gridDimensions` chunks of `chunkExtents` from chunk
  // `minGridPos`, streamed out one slice of 1/`streamOutParts` of the table per pass.
  SceneVolumeManager(const HashParams& params, float3 chunkExtents, int3 gridDimensions, int3 minGridPos,
                     int32_t streamOutParts);
  ~SceneVolumeManager();
  SceneVolumeManager(const SceneVolumeManager&) = delete;
  SceneVolumeManager& operator=(const SceneVolumeManager&) = delete;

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

  // A stamp of the volume's state (blocks, voxels, hash table and visible list), so that a view of the
  // volume (a visibility scan, a ray cast) is reused only while nothing changed. Stamps are unique in the
  // process, so a volume built in place of another never shows an old stamp. The streaming operations
  // and Reset stamp themselves; whoever fuses a frame (Integrate) stamps the volume with NoteChanged
  // before the call, whoever runs a visibility scan after it.
  uint64_t GetChangeStamp() const { return m_changeStamp; }
  void NoteChanged() { m_changeStamp = NextChangeStamp(); }
  static uint64_t NextChangeStamp()
  {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const SceneData& GetSceneData() const { return m_sceneData; }
  SceneData& GetSceneData() { return m_sceneData; }
  const HashParams& GetHashParams() const { return *this; }
  uint32_t GetNumIntegratedFrames() const { return m_numIntegratedFrames; }
  // Free blocks in the pool (a blocking read of the heap counter).
  uint32_t GetHeapFreeCount() const;
  // A check of the block pool against the hash table, for tests and debugging (it reads both back): the
  // counter lies within the free list's array, and every block is either on the free list or held by
  // one hash entry, never both, never twice. Empty when the pool is sound, else the first faults found,
  // one a line. Meaningful only while no kernel runs on the volume.
  std::string CheckFreeList() const;

  // Bytes the device buffers take.
  static uint64_t BytesPerBlock(const HashParams& params);
  static uint64_t TotalDeviceBytes(const HashParams& params);

  // ---- Streaming between the device and the host chunk store (SceneVolumeStreaming.cpp) ----

  // Empties the device volume and the host store.
  void Reset();
  // mode 1: stream out and in until nothing moves; mode 0: one stream-out and one stream-in pass.
  void UpdateStreaming(const float3& centre, float radius, int mode);
  // Moves every block of the device to the host (blocks outside the chunk grid excepted).
  void StreamOutAll();
  void StreamOutToHost(const float3& centre, float radius);
  void StreamInToDevice(const float3& centre, float radius);
  // Streams in the stored chunks of the box whose label mask meets `labelMask`.
  void StreamInBox(const float3& lowest, const float3& highest, int32_t labelMask);
  // Calls the functor for every 4 m cube of the stored volume with that cube (and 1 m around it)
  // streamed in, then streams fully around `streamingPos` (camera space, carried by the volume's pose)
  // within `streamingRadius` again.
  void ProcessAllChunks(LoopOverVolumeFunctor& functor, int32_t labelMask, const float3& streamingPos,
                        float streamingRadius);
  bool IsChunkOnHost(const int3& chunk) const;
  // A copy of the chunks the host store holds blocks of (empty bits when none is stored).
  StoredChunks CopyStoredChunks() const;
  // Calls visit(i, voxels) for each position blocks[i] whose block the host store holds, with that
  // block's distance voxels there (host memory, 512 of them): for writes into blocks that have left the
  // device. Positions the store does not hold are skipped.
  void ForStoredBlocks(const std::vector<int3>& blocks,
                       const std::function<void(size_t, Voxel_sdf32*)>& visit);
  // Counts the times the volume was emptied (Reset, _ResetSceneData), so that work on a copy of its
  // voxels can tell whether they are still the volume's.
  uint64_t GetResetCount() const { return m_resetCount; }

  uint32_t _StreamOutPass(const float3& centre, float radius);
  uint32_t _StreamInPass(const float3& centre, float radius);
  void _DeviceToSwapBuffer(const float3& centre, float radius);
  void _SwapBufferToHost();
  void _CollectChunksInSphere(const float3& centre, float radius, std::vector<int>& chunks);
  void _CollectChunksInBox(const float3& lowest, const float3& highest, std::vector<int>& chunks,
                           int32_t labelMask);
  void _HostToSwapBuffer(std::vector<int>& chunks);
  void _SwapBufferToDevice();
  void _ResetOutgoingCounter();
  void _ResetQueueCounter();

  // Chunk coordinates: `WorldToChunk` divides by the extent (filing), `WorldToChunkScaled` multiplies by
  // its single-precision reciprocal (choosing chunks); both round half away from zero.
  int3 WorldToChunk(const float3& p) const;
  int3 WorldToChunkScaled(const float3& p) const;
  int ChunkIndex(const int3& chunk) const;
  bool ChunkInGrid(const int3& chunk) const;

  // Whether semantic fusion runs (the engine's switch): the chunks filed then keep the label masks of
  // their blocks; otherwise they are marked unfused.
  bool m_semanticFusion = false;

  // Statistics and the host store, for the engine's messages and for tests.
  int32_t GetMaxNumBlocksStreamOut() const { return m_maxNumBlocksStreamOut; }
  int32_t GetBlocksPerChunk() const { return m_blocksPerChunk; }
  uint32_t GetOutgoingTriggers() const { return m_outgoingTriggers; }
  uint32_t GetIncomingTriggers() const { return m_incomingTriggers; }
  uint32_t GetNumStreamedOut() const { return s_nStreamdOutBlocks; }
  uint32_t GetNumStreamedIn() const { return s_nStreamdInBlocks; }
  bool IsInputBlocked() const { return m_inputBlocked; }
  uint32_t GetCurrentPart() const { return m_currentPart; }
  uint32_t GetNumParts() const { return m_numParts; }
  uint32_t GetLastFlushPart() const { return m_lastFlushPart; }
  const HostChunk* GetHostChunk(int index) const { return m_chunks[static_cast<size_t>(index)]; }
  size_t GetNumChunks() const { return m_chunks.size(); }
  // Blocks held by the host store.
  size_t GetNumBlocksOnHost() const;
  // Blocks the last stream-out passes kept on the device because their chunk lies outside the grid.
  uint32_t GetNumKeptOutsideGrid() const { return m_keptOutsideGrid; }
  const Timer& GetOutgoingTimer() const { return m_outgoingTimer; }
  const Timer& GetIncomingTimer() const { return m_incomingTimer; }
  // The three statistics lines the destructor reports.
  std::string StatisticsText(bool incoming) const;

private:
  void _AllocateBlocks(Quor::gpu::Texture2D<float> depth, const float4* mask, const CudaCameraParams& camera,
                       const BoundaryParams& boundary, int mode);
  void _AllocHostBuffer(float3 chunkExtents, int3 gridDimensions, int3 minGridPos, int32_t parts);
  void _FreeHostBuffer();
  // Files blocks `blocks` (positions in the buffers, in order) of a swap buffer into their host chunks.
  // Without `sdf` the chunks only make room for them, and sdfTo[k], colorTo[k] receive where block k's
  // bytes go.
  void _FileBlocks(const BlockDesc* descs, const uint8_t* sdf, const uint8_t* color,
                   const std::vector<uint32_t>& blocks, Voxel_sdf32** sdfTo = nullptr,
                   Voxel_color** colorTo = nullptr);
  // The blocks of h_output_ whose chunk lies inside the grid (warning 33 for the others).
  std::vector<uint32_t> _OutputBlocksInGrid();
  // Pass 2 of a stream-out transfer where device memory is host memory: from the pool into the chunks.
  void _StreamOutIntoChunks();
  void _StreamAroundFully(const float3& centre, float radius);

  SceneData m_sceneData;

  int32_t m_maxNumBlocksStreamOut = 0;
  int32_t m_maxNumBlocksStreamIn = 0;
  uint32_t* d_numBlockOut = nullptr;
  uint32_t* d_idxBlockInQueue = nullptr;
  uint32_t* d_numBlockInQueue = nullptr;
  uint32_t* d_numOutsideGrid = nullptr;
  int32_t m_queueCapacity = 0;
  int32_t m_byteSDFBlock = 0;
  int32_t m_byteColorBlock = 0;
  VoxelSwapBuffer h_output_;
  VoxelSwapBuffer h_input_;
  VoxelSwapBuffer d_output_;
  VoxelSwapBuffer d_input_;
  // The blocks of the last stream-out transfer are in their chunks already (the CPU backend's pass 2 files
  // them itself).
  bool m_outputFiled = false;
  std::vector<HostChunk*> m_chunks;
  BitArray<uint32_t> m_chunksOnHost;
  float3 m_chunkExtents{};
  int3 m_gridDimensions{};
  int3 m_minGridPos{};
  int3 m_maxGridPos{};
  int32_t m_blocksPerChunk = 0;
  float3 m_streamCentre{};
  float m_streamRadius = 0.0f;
  uint32_t s_nStreamdInBlocks = 0;
  uint32_t s_nStreamdOutBlocks = 0;
  bool m_inputBlocked = false;
  bool m_insertFailed = false;   // the last transfer in had blocks the hash refused
  std::vector<int> m_chunkList;  // chunks chosen by the last stream-in pass
  uint32_t m_currentPart = 0;
  uint32_t m_numParts = 1;
  uint32_t m_lastFlushPart = 0;
  uint32_t m_keptOutsideGrid = 0;
  Timer m_outgoingTimer;
  Timer m_incomingTimer;
  uint32_t m_outgoingTriggers = 0;
  uint32_t m_incomingTriggers = 0;
  uint32_t m_numIntegratedFrames = 0;
  const uint32_t* m_deviceChunkBits = nullptr;
  uint64_t m_changeStamp = NextChangeStamp();
  uint64_t m_resetCount = 0;
};
