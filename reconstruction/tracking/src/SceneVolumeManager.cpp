// The volume's host side: its buffers, the dispatch of its kernels by device, the constant uploads and
// the per-frame integration.
#include "SceneVolumeManager.h"

#include <cstdint>
#include <string>
#include <vector>

#include "TrackingBackends.h"
#include "VolumeReferencePaths.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {
// Joins the two into the "function:line" text that accompanies an error check. Callers write
// __LINE__ themselves, because used in here it would name this helper instead of the failing call.
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
IEventHandler* StreamingEvents() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }
}  // namespace

namespace DataProcessUtil {
// Hands the kernels the parameter values as they stand at this call. The manager therefore calls
// it again after it changes its pose, its visible-block count or its chunk grid, and before the
// kernels that depend on them are launched.
void UpdateConstCudaHashParams(const HashParams& params)
{
  return QUOR_GPU_CALL(TrackingKernels, UploadHashParams(params));
}
}  // namespace DataProcessUtil

namespace Quor {
namespace Util {
// Reads one value from device memory through a host copy of sizeof(T) bytes, so T must be a type
// that can be copied bytewise. Each call is a transfer of its own, which makes it fit for counters
// but not for arrays.
template <class T>
T getValFromDevicePtr(const T* ptr)
{
  T h{};
  Quor::CheckCudaError(gpu::Memcpy(&h, ptr, sizeof(T), gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(&h, ptr, sizeof(T), cudaMemcpyDeviceToHost)",
                       At("Quor::Util::getValFromDevicePtr", __LINE__));
  return h;
}
// The counterpart for writing. The value is taken by copy, so its address is host memory of this
// call and stays valid until the copy returns.
template <class T>
void setValToDevicePtr(T val, T* ptr)
{
  Quor::CheckCudaError(gpu::Memcpy(ptr, &val, sizeof(T), gpu::MemcpyHostToDevice),
                       "cudaMemcpy(ptr, &val, sizeof(T), cudaMemcpyHostToDevice)",
                       At("Quor::Util::setValToDevicePtr", __LINE__));
}
// The templates are defined in this source file, so other translation units can link just the
// instantiations listed here. Using them with a further type needs another line in this list.
template uint32_t getValFromDevicePtr<uint32_t>(const uint32_t*);
template int getValFromDevicePtr<int>(const int*);
template void setValToDevicePtr<uint32_t>(uint32_t, uint32_t*);
template void setValToDevicePtr<int>(int, int*);
}  // namespace Util
}  // namespace Quor

// ---------------------------------------------------------------------------------------------------
// Buffers

void SceneData::allocate(const HashParams& params)
{
  // Set before the first allocation, so that free() takes the device branch even if one of the
  // allocations below fails halfway.
  m_isOnDevice = true;
  // The first factor is widened to size_t before multiplying, so the products for large tables and
  // pools are not formed in 32 bits. A block edge of 8 gives 8 * 8 * 8 = 512 voxels per block.
  const size_t entries = static_cast<size_t>(params.m_hashNumBuckets) * params.m_hashBucketSize;
  const size_t voxels = static_cast<size_t>(params.m_numSDFBlocks) * params.m_SDFBlockSize *
                        params.m_SDFBlockSize * params.m_SDFBlockSize;
  const char* where = "SceneData::allocate";
  // The free list: one slot per block, of which the first counter + 1 hold the numbers of free
  // blocks. The buffers allocated here get no contents yet; the manager's constructor clears them
  // through _ResetSceneData right afterwards.
  Quor::CheckCudaError(gpu::Malloc(&d_heap, sizeof(uint32_t) * params.m_numSDFBlocks),
                       "cudaMalloc(&d_heap, sizeof(uint) * params.m_numSDFBlocks)", At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_heapCounter, sizeof(uint32_t)),
                       "cudaMalloc(&d_heapCounter, sizeof(uint))", At(where, __LINE__));
  Quor::CheckCudaError(
      gpu::Malloc(&d_hash, sizeof(BlockIndex) * entries),
      "cudaMalloc(&d_hash, sizeof(BlockIndex)* params.m_hashNumBuckets * params.m_hashBucketSize)",
      At(where, __LINE__));
  // As large as the hash itself, so the list of visible entries has room even when the whole table
  // lies in view.
  Quor::CheckCudaError(
      gpu::Malloc(&d_hashVisible, sizeof(BlockIndex) * entries),
      "cudaMalloc(&d_hashVisible, sizeof(BlockIndex)* params.m_hashNumBuckets * params.m_hashBucketSize)",
      At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_hashVisibleCounter, sizeof(int)),
                       "cudaMalloc(&d_hashVisibleCounter, sizeof(int))", At(where, __LINE__));
  Quor::CheckCudaError(
      gpu::Malloc(&d_hashVisibleIdx, sizeof(int) * entries),
      "cudaMalloc(&d_hashVisibleIdx, sizeof(int)* params.m_hashNumBuckets * params.m_hashBucketSize)",
      At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_SDFBlocks, sizeof(Voxel_sdf) * voxels),
                       "cudaMalloc(&d_SDFBlocks, sizeof(Voxel_sdf) * params.m_numSDFBlocks * "
                       "params.m_SDFBlockSize*params.m_SDFBlockSize*params.m_SDFBlockSize)",
                       At(where, __LINE__));
  // The colour pool has its own block count, m_numColorBlocks, and need not match the distance
  // pool in size. Without colour no pool is allocated at all.
  if (params.m_colorInformation) {
    const size_t colorVoxels = static_cast<size_t>(params.m_numColorBlocks) * params.m_SDFBlockSize *
                               params.m_SDFBlockSize * params.m_SDFBlockSize;
    Quor::CheckCudaError(gpu::Malloc(&d_colorBlocks, sizeof(Voxel_color) * colorVoxels),
                         "cudaMalloc(&d_colorBlocks, sizeof(Voxel_color) * params.m_numColorBlocks * "
                         "params.m_SDFBlockSize*params.m_SDFBlockSize*params.m_SDFBlockSize)",
                         At(where, __LINE__));
  }
  // One lock per bucket, not per entry: the entries of a bucket share it, and
  // UnlockBucketMutexCUDA releases the locks before each allocation pass.
  Quor::CheckCudaError(gpu::Malloc(&d_hashBucketMutex, sizeof(int) * params.m_hashNumBuckets),
                       "cudaMalloc(&d_hashBucketMutex, sizeof(int)* params.m_hashNumBuckets)",
                       At(where, __LINE__));
  m_numVoxels = static_cast<uint32_t>(voxels);
  DataProcessUtil::UpdateConstCudaHashParams(params);
}

// m_isOnDevice decides how the arrays are released, so it must still describe the way they were
// allocated. Device memory given to delete[], or the reverse, would be undefined behaviour.
void SceneData::free()
{
  if (m_isOnDevice) {
    Quor::Quor_CudaSafeFree(d_heap);
    Quor::Quor_CudaSafeFree(d_heapCounter);
    Quor::Quor_CudaSafeFree(d_hash);
    Quor::Quor_CudaSafeFree(d_hashVisible);
    Quor::Quor_CudaSafeFree(d_hashVisibleCounter);
    Quor::Quor_CudaSafeFree(d_hashVisibleIdx);
    Quor::Quor_CudaSafeFree(d_SDFBlocks);
    Quor::Quor_CudaSafeFree(d_colorBlocks);
    Quor::Quor_CudaSafeFree(d_hashBucketMutex);
  } else {
    delete[] d_heap;
    delete[] d_heapCounter;
    delete[] d_hash;
    delete[] d_hashVisible;
    delete[] d_hashVisibleCounter;
    delete[] d_hashVisibleIdx;
    delete[] d_SDFBlocks;
    delete[] d_colorBlocks;
    delete[] d_hashBucketMutex;
    // delete[] leaves the pointers as they were. Cleared, they make a second call harmless, since
    // delete[] on null does nothing.
    d_heap = d_heapCounter = nullptr;
    d_hash = d_hashVisible = nullptr;
    d_hashVisibleCounter = d_hashVisibleIdx = d_hashBucketMutex = nullptr;
    d_SDFBlocks = nullptr;
    d_colorBlocks = nullptr;
  }
  m_vertexCache.Free();
}

// Zeroes the visible counter, runs the scan and reads the counter back, so the result belongs to
// this scan and not to an earlier one. The read comes after the launch because the kernel writes
// the count.
uint32_t SceneData::ScanVoxelInFrustum(const HashParams& params)
{
  Quor::Util::setValToDevicePtr<int>(0, d_hashVisibleCounter);
  QUOR_GPU_CALL(TrackingKernels, ScanVoxelInFrustum(*this, params));
  return static_cast<uint32_t>(Quor::Util::getValFromDevicePtr<int>(d_hashVisibleCounter));
}

// Reserves two list slots per bucket: 1000 buckets give 2000 slots, or 8000 bytes. The counter is
// left unset here and gets its starting value from ResetLength.
void OccupiedBlocksData::Allocate(int32_t numBuckets)
{
  _maxBlocks = 2 * numBuckets;
  Quor::CheckCudaError(gpu::Malloc(&d_numOccupiedBlocks, sizeof(uint32_t)),
                       "cudaMalloc(&d_numOccupiedBlocks, sizeof(uint))",
                       At("OccupiedBlocksData::Allocate", __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_occupiedBlocks, sizeof(uint32_t) * static_cast<size_t>(_maxBlocks)),
                       "cudaMalloc(&d_occupiedBlocks, sizeof(uint)*_maxBlocks)",
                       At("OccupiedBlocksData::Allocate", __LINE__));
}

void OccupiedBlocksData::Free()
{
  Quor::Quor_CudaSafeFree(d_numOccupiedBlocks);
  Quor::Quor_CudaSafeFree(d_occupiedBlocks);
}

void OccupiedBlocksData::ResetLength() { Quor::Util::setValToDevicePtr<uint32_t>(0u, d_numOccupiedBlocks); }

// Fetches the count from the device on each call, so a loop should keep the result in a local
// variable.
uint32_t OccupiedBlocksData::GetNumOccupiedBlocks() const
{
  return Quor::Util::getValFromDevicePtr<uint32_t>(d_numOccupiedBlocks);
}

// ---------------------------------------------------------------------------------------------------
// Launchers

void ClearSceneDataCUDA(const SceneData& sceneData, const HashParams& params)
{
  return QUOR_GPU_CALL(TrackingKernels, ClearSceneData(sceneData, params));
}

void UnlockBucketMutexCUDA(const SceneData& sceneData, const HashParams& params)
{
  return QUOR_GPU_CALL(TrackingKernels, UnlockBucketMutex(sceneData, params));
}

void AllocateVoxelBlocksCUDA(const SceneData& sceneData, gpu::Texture2D<float> depth, const float4* mask,
                             const CudaCameraParams& camera, const uint32_t* chunkBits,
                             const BoundaryParams& boundary)
{
  // This launcher receives no HashParams, so it passes a zeroed one. The kernel cannot take the
  // volume's sizes or grid from that argument, and they must have reached it by another way before
  // the launch.
  HashParams unused{};
  return QUOR_GPU_CALL(TrackingKernels, AllocateVoxelBlocks(sceneData, unused, depth, mask, camera, chunkBits,
                                                            boundary, false));
}

// Differs from AllocateVoxelBlocksCUDA just in the final flag, true here and false there. A change
// to the arguments of one launcher belongs in the other too.
void AllocateVoxelBlocksPerPixelCUDA(const SceneData& sceneData, gpu::Texture2D<float> depth,
                                     const float4* mask, const CudaCameraParams& camera,
                                     const uint32_t* chunkBits, const BoundaryParams& boundary)
{
  HashParams unused{};
  return QUOR_GPU_CALL(TrackingKernels, AllocateVoxelBlocks(sceneData, unused, depth, mask, camera, chunkBits,
                                                            boundary, true));
}

void UpdateVoxelsCUDA(const SceneData& sceneData, const HashParams& params, gpu::Texture2D<float> depth,
                      gpu::Texture2D<float4> color)
{
  return QUOR_GPU_CALL(TrackingKernels, UpdateVoxels(sceneData, params, depth, color, false));
}

// The same kernel entry as UpdateVoxelsCUDA with its final flag set to true. Integrate goes
// through the other one.
void UpdateVoxelsBlockKernelCUDA(const SceneData& sceneData, const HashParams& params,
                                 gpu::Texture2D<float> depth, gpu::Texture2D<float4> color)
{
  return QUOR_GPU_CALL(TrackingKernels, UpdateVoxels(sceneData, params, depth, color, true));
}

void GetOccupiedBlocksDataCUDA(const SceneData& sceneData, const HashParams& params,
                               const OccupiedBlocksData& occupied)
{
  return QUOR_GPU_CALL(TrackingKernels, GetOccupiedBlocksData(sceneData, params, occupied));
}

// ---------------------------------------------------------------------------------------------------
// The manager

SceneVolumeManager::SceneVolumeManager(const HashParams& params)
    : SceneVolumeManager(params, params.m_streamingVoxelExtents, params.m_streamingGridDimensions,
                         params.m_streamingMinGridPos, 100)
{
}

// The manager is itself a HashParams, copied from the argument, and passes *this wherever
// parameters are wanted. The order matters: the device arrays must exist before the reset clears
// them, and the host side comes last because it writes the chunk grid into the parameters and
// uploads them again.
SceneVolumeManager::SceneVolumeManager(const HashParams& params, float3 chunkExtents, int3 gridDimensions,
                                       int3 minGridPos, int32_t streamOutParts)
    : HashParams(params)
{
  m_sceneData.allocate(*this);
  _ResetSceneData();
  _AllocHostBuffer(chunkExtents, gridDimensions, minGridPos, streamOutParts);
  StreamingEvents()->Info(0, "SceneVolumeManager initialized", 1);
}

SceneVolumeManager::~SceneVolumeManager()
{
  // A destructor is noexcept by default, so an exception leaving it would end the program. A throw
  // inside the block skips the remaining steps, but the chunk bits are still released then, as
  // BitArray's own destructor calls free().
  try {
    m_sceneData.free();
    _FreeHostBuffer();
    IEventHandler* events = StreamingEvents();
    events->Info(0, "After mesh output ", 1);
    // The statistics are built from timers and counters held in the manager, so they can still be
    // reported after the buffers are gone.
    events->Info(0, StatisticsText(true), 1);
    events->Info(0, StatisticsText(false), 1);
    events->Info(0, "SceneVolumeManager destroyed", 1);
    m_chunksOnHost.free();
  } catch (...) {
    // A refused release has been reported; a destructor lets nothing escape.
  }
}

// Resets the device side: frame count, pose, visible count, hash and pool. The chunks on the host
// stay untouched; Reset() deletes those as well.
void SceneVolumeManager::_ResetSceneData()
{
  ++m_resetCount;
  m_numIntegratedFrames = 0;
  m_cameraToWorld = Quor::Matrix4x4::Identity();
  m_worldToCamera = Quor::Matrix4x4::Identity();
  m_numVisibleBlocks = 0;
  // The upload comes before the clearing kernel, so that it already runs with the identity pose
  // and the zero visible count set above.
  if (m_sceneData.m_isOnDevice) DataProcessUtil::UpdateConstCudaHashParams(*this);
  ClearSceneDataCUDA(m_sceneData, *this);
}

// The device counter holds the number of free blocks less one. A counter of 9 means 10 free
// blocks, and a full pool stores all ones, which the unsigned addition wraps to 0.
uint32_t SceneVolumeManager::GetHeapFreeCount() const
{
  return Quor::Util::getValFromDevicePtr<uint32_t>(m_sceneData.d_heapCounter) + 1u;
}

// Verifies that each block is either on the free list once or held by one hash entry, and
// describes the violations as text; an empty string means none was found. It copies the whole free
// list and hash to the host, which makes it a diagnostic and not something for each frame.
std::string SceneVolumeManager::CheckFreeList() const
{
  const uint32_t blocks = m_numSDFBlocks;
  const size_t entries = static_cast<size_t>(m_hashNumBuckets) * m_hashBucketSize;
  uint32_t counter = 0;
  std::vector<uint32_t> heap(blocks);
  std::vector<BlockIndex> hash(entries);
  const char* where = "SceneVolumeManager::CheckFreeList";
  Quor::CheckCudaError(
      gpu::Memcpy(&counter, m_sceneData.d_heapCounter, sizeof(uint32_t), gpu::MemcpyDeviceToHost),
      "cudaMemcpy(&counter, d_heapCounter, sizeof(uint), cudaMemcpyDeviceToHost)", At(where, __LINE__));
  Quor::CheckCudaError(
      gpu::Memcpy(heap.data(), m_sceneData.d_heap, sizeof(uint32_t) * blocks, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(heap, d_heap, sizeof(uint) * m_numSDFBlocks, cudaMemcpyDeviceToHost)", At(where, __LINE__));
  Quor::CheckCudaError(
      gpu::Memcpy(hash.data(), m_sceneData.d_hash, sizeof(BlockIndex) * entries, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(hash, d_hash, sizeof(BlockIndex) * entries, cudaMemcpyDeviceToHost)", At(where, __LINE__));

  std::string faults;
  int reported = 0;
  // Counts all faults but keeps the text of the first eight, so a badly damaged volume does not
  // produce a huge report. The number left out is added at the end.
  auto fault = [&](const std::string& text) {
    if (++reported <= 8) faults += text + "\n";
  };
  // The counter is one less than the free blocks: all ones when none is free.
  uint64_t freeBlocks = counter == UINT32_MAX ? 0 : static_cast<uint64_t>(counter) + 1;
  if (freeBlocks > blocks) {
    fault("the free-list counter " + std::to_string(counter) + " lies past the array of " +
          std::to_string(blocks) + " blocks");
    // Clamped so that the scan below stays inside the copied array, and the remaining checks can
    // still run after this fault.
    freeBlocks = blocks;
  }
  std::vector<uint8_t> onList(blocks, 0), inHash(blocks, 0);
  // The slots past the free count are not examined, because they are not part of the list and may
  // still hold old block numbers.
  for (uint64_t i = 0; i < freeBlocks; ++i) {
    const uint32_t b = heap[static_cast<size_t>(i)];
    if (b >= blocks) {
      fault("free-list slot " + std::to_string(i) + " holds block " + std::to_string(b) + ", not a block");
    } else if (onList[b]++ != 0) {
      fault("block " + std::to_string(b) + " is on the free list twice");
    }
  }
  for (size_t e = 0; e < entries; ++e) {
    const int first = hash[e].firstVoxel;
    if (first == kFreeEntry) continue;
    // An entry names its block by the index of its first voxel, so that index must be a multiple
    // of the block's voxel count. With 512 voxels, 1024 is block 2 while 1000 is no block. The
    // entry is then skipped, because its number cannot index the arrays below.
    if (first < 0 || first % kVoxelsPerBlock != 0 ||
        static_cast<uint32_t>(first / kVoxelsPerBlock) >= blocks) {
      fault("hash entry " + std::to_string(e) + " holds no block (first voxel " + std::to_string(first) +
            ")");
      continue;
    }
    const uint32_t b = static_cast<uint32_t>(first / kVoxelsPerBlock);
    if (inHash[b]++ != 0) fault("block " + std::to_string(b) + " is held by two hash entries");
    if (onList[b] != 0) fault("block " + std::to_string(b) + " is on the free list and in the hash");
  }
  // Blocks found in neither place can no longer be allocated or reached. They are reported
  // together as a single fault carrying their number.
  uint32_t lost = 0;
  for (uint32_t b = 0; b < blocks; ++b) lost += onList[b] == 0 && inHash[b] == 0 ? 1 : 0;
  if (lost > 0) fault("blocks neither on the free list nor in the hash: " + std::to_string(lost));
  if (reported > 8) faults += "(" + std::to_string(reported - 8) + " more)\n";
  return faults;
}

void SceneVolumeManager::_AllocateBlocks(gpu::Texture2D<float> depth, const float4* mask,
                                         const CudaCameraParams& camera, const BoundaryParams& boundary,
                                         int mode)
{
  // The allocation skips the chunks stored on the host, as the host bits stand now.
  if (m_chunksOnHost.getNumBits() > 0) m_deviceChunkBits = m_chunksOnHost.getRawData_device();
  // Mode 0 makes one pass per frame and mode 1 repeats until nothing more is allocated. With
  // another mode no block is allocated, though the chunk bits have been uploaded all the same. The
  // bucket locks are released ahead of each pass, since those still held would shut it out of
  // their buckets.
  if (mode == 0) {
    UnlockBucketMutexCUDA(m_sceneData, *this);
    AllocateVoxelBlocksCUDA(m_sceneData, depth, mask, camera, m_deviceChunkBits, boundary);
  } else if (mode == 1) {
    // Progress is judged by the free count. From 1000 free blocks, passes may leave 960, then 935,
    // then 935 again, which ends the loop, so the last pass is one that allocated nothing. An
    // exhausted pool ends it too, as its count stays at 0.
    uint32_t before = GetHeapFreeCount();
    for (;;) {
      UnlockBucketMutexCUDA(m_sceneData, *this);
      AllocateVoxelBlocksCUDA(m_sceneData, depth, mask, camera, m_deviceChunkBits, boundary);
      const uint32_t after = GetHeapFreeCount();
      if (after == before) break;
      before = after;
    }
  }
}

// Runs one frame through the volume: upload the constants, allocate blocks for the depth image,
// list the blocks in view, then fuse depth and colour into them. The steps build on one another,
// so the new pose must be in place before the allocation and the scan must follow it to find the
// blocks just added.
int SceneVolumeManager::Integrate(const Quor::Matrix4x4& cameraToWorld, gpu::Texture2D<float> depth,
                                  gpu::Texture2D<float4> color, const float4* mask,
                                  const CudaCameraParams& camera, const BoundaryParams& boundary,
                                  int allocationMode)
{
  DataProcessUtil::UpdateConstCudaBoundaryParams(boundary);
  DataProcessUtil::UpdateConstCudaCameraParams(camera);
  m_cameraToWorld = cameraToWorld;
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  // A pose that cannot be inverted leaves the world-to-camera matrix at identity instead of at a
  // half-computed result.
  if (!cameraToWorld.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
  m_worldToCamera = inverse;
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  _AllocateBlocks(depth, mask, camera, boundary, allocationMode);
  m_numVisibleBlocks = m_sceneData.ScanVoxelInFrustum(*this);
  // The scan has just changed m_numVisibleBlocks, so the parameters are uploaded a second time
  // before the voxel update is launched.
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  UpdateVoxelsCUDA(m_sceneData, *this, depth, color);
  ++m_numIntegratedFrames;
  // The result is the GPU runtime's last error as an integer, 0 for success, and not a count of
  // blocks.
  return static_cast<int>(gpu::GetLastError());
}

// The device memory that one more block costs. With 512 voxels of 8 bytes that is 4096 + 4 = 4100
// bytes, and one colour record of 4 bytes per voxel adds 2048, giving 6148.
uint64_t SceneVolumeManager::BytesPerBlock(const HashParams& p)
{
  uint64_t bytes = sizeof(Voxel_sdf32) * kVoxelsPerBlock + sizeof(uint32_t);  // voxels and its heap slot
  if (p.m_colorInformation)
    bytes += sizeof(Voxel_color) * kVoxelsPerBlock * static_cast<uint64_t>(p.m_colorVoxelsPerVoxel);
  return bytes;
}

uint64_t SceneVolumeManager::TotalDeviceBytes(const HashParams& p)
{
  // Mirrors SceneData::allocate: two BlockIndex arrays and one int array over the entries, one
  // lock per bucket and the two counters. A buffer added there needs its term here. The streaming
  // buffers and the chunk bits are not included.
  const uint64_t entries = static_cast<uint64_t>(p.m_hashNumBuckets) * kHashBucketSize;
  return BytesPerBlock(p) * p.m_numSDFBlocks + entries * (2 * sizeof(BlockIndex) + sizeof(int)) +
         p.m_hashNumBuckets * sizeof(int) + sizeof(uint32_t) + sizeof(int);
}
