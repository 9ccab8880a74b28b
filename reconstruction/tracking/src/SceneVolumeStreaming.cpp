// Streaming of voxel blocks between the device volume and the host chunk store: the swap buffers, the
// chunk grid and its bits, the stream-out passes (one hash slice queued per pass, transfers when the
// queue is nearly one transfer's worth or a cycle of slices has passed), the stream-in passes (chunks
// chosen around a centre or in a box, staged, inserted into the hash) and the whole-volume operations.
//
// A block is either in the device hash or in exactly one host chunk. Two places where the data could
// otherwise be lost keep it instead: a block whose chunk lies outside the grid never leaves the device
// (it has nowhere to go on the host), and a staged block that the hash refuses goes back into its chunk.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_map>

#include "SceneVolumeManager.h"
#include "StreamingBackends.h"
#include "VoxelHashDevice.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorgpu/WorkPool.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
IEventHandler* Events() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

// The label mask of chunks filed without semantic fusion. It is not zero, so the sphere search
// accepts such chunks; the box search accepts them when its own mask has the top bit set, as -1
// has.
constexpr uint32_t kChunkMaskUnfused = 0x80000000u;

int RoundAwayFromZero(float v)
{
  const float s = v > 0.0f ? 0.5f : (v < 0.0f ? -0.5f : 0.0f);
  return static_cast<int>(v + s);
}

// The matrix is stored row by row, so the translation sits at the end of the first three rows, in
// entries 3, 7 and 11. Apply reads them from the same places.
Quor::Matrix4x4 Translation(const float3& t)
{
  Quor::Matrix4x4 m = Quor::Matrix4x4::Identity();
  m.entries[3] = t.x;
  m.entries[7] = t.y;
  m.entries[11] = t.z;
  return m;
}

// Transforms a point by the upper three rows. The bottom row is ignored and nothing is divided by
// w, so this holds for rigid and other affine matrices but not for projections.
float3 Apply(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}
// Whether device memory is host memory: the swap buffers' copies between the two sides then move nothing
// that the other side could not read in place.
bool DeviceIsHost() { return !QUOR_GPU_ON_CUDA(); }

// Jobs of a transfer on the host, one per participant at a time: a transfer moves up to three cubic metres
// of blocks (36 MB at 1 cm with colour), which one thread copies and pages in far slower than the pool.
// The jobs must be independent. On the CUDA backend the host side runs on the calling thread.
template <class F>
void ForEachHostJob(int64_t jobs, F&& job)
{
  // On the CPU backend the pool's own number of participants is used. The jobs capture locals of
  // their callers by reference, so the work must be finished when this returns.
  const int participants = QUOR_GPU_ON_CUDA() ? 1 : gpu::pool::LaunchParticipants();
  gpu::pool::ForEachChunk(jobs, participants, [&](int64_t j, int) { job(j); });
}

// One copy of a swap buffer's array. On the CPU backend both sides are host memory and the copy is cut
// into pieces that the pool copies side by side; the first failing piece's status is the copy's.
gpu::Status CopyBuffer(void* dst, const void* src, size_t bytes, gpu::MemcpyKind kind)
{
  constexpr size_t kPiece = size_t{1} << 20;
  // Up to 2 MiB are copied in one go, as splitting them would gain little.
  if (QUOR_GPU_ON_CUDA() || bytes <= 2 * kPiece) return gpu::Memcpy(dst, src, bytes, kind);
  // Rounds up so that a short rest gets a piece of its own: 2.5 MiB make three pieces, the last of
  // which copies half a MiB.
  const int64_t pieces = static_cast<int64_t>((bytes + kPiece - 1) / kPiece);
  std::atomic<int> status{static_cast<int>(gpu::cudaSuccess)};
  ForEachHostJob(pieces, [&](int64_t piece) {
    const size_t at = static_cast<size_t>(piece) * kPiece, n = std::min(kPiece, bytes - at);
    const gpu::Status s =
        gpu::Memcpy(static_cast<uint8_t*>(dst) + at, static_cast<const uint8_t*>(src) + at, n, kind);
    int expected = static_cast<int>(gpu::cudaSuccess);
    // The exchange succeeds just while the shared status still reads success, so the first failure
    // recorded stays and later ones do not replace it. The other pieces are copied regardless.
    if (s != gpu::cudaSuccess) status.compare_exchange_strong(expected, static_cast<int>(s));
  });
  return static_cast<gpu::Status>(status.load());
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Swap buffers, chunks, bits

VoxelSwapBuffer::VoxelSwapBuffer(int32_t byteSdfBlock, int32_t byteColorBlock, int32_t maxBlocks, bool device)
    : isDevice(device),
      hasColor(byteColorBlock > 0),
      byte_sdf_block(byteSdfBlock),
      byte_color_block(byteColorBlock),
      max_blocks(maxBlocks)
{
  const std::string where = At("VoxelSwapBuffer::VoxelSwapBuffer", __LINE__);
  const size_t n = static_cast<size_t>(maxBlocks);
  // Device buffers come from device memory, host buffers from page-locked memory, which the GPU
  // can transfer to and from faster than ordinary heap memory. The two kinds need different
  // release calls, and isDevice records which applies.
  if (device) {
    Quor::CheckCudaError(gpu::Malloc(&sdf_, static_cast<size_t>(byteSdfBlock) * n),
                         "cudaMalloc(&sdf_, byte_sdf_block*max_blocks)", where);
    // A colour size of 0 turns colour off and leaves no colour array, so users of the buffer must
    // test for it before touching color_.
    if (hasColor)
      Quor::CheckCudaError(gpu::Malloc(&color_, static_cast<size_t>(byteColorBlock) * n),
                           "cudaMalloc(&color_, byte_color_block*max_blocks)", where);
    Quor::CheckCudaError(gpu::Malloc(&desc_, sizeof(BlockDesc) * n),
                         "cudaMalloc(&desc_, sizeof(BlockDesc)*max_blocks)", where);
  } else {
    Quor::CheckCudaError(gpu::HostAlloc(&sdf_, static_cast<size_t>(byteSdfBlock) * n, gpu::HostAllocDefault),
                         "cudaHostAlloc(&sdf_, byte_sdf_block*max_blocks, cudaHostAllocDefault)", where);
    if (hasColor)
      Quor::CheckCudaError(
          gpu::HostAlloc(&color_, static_cast<size_t>(byteColorBlock) * n, gpu::HostAllocDefault),
          "cudaHostAlloc(&color_, byte_color_block*max_blocks, cudaHostAllocDefault)", where);
    Quor::CheckCudaError(gpu::HostAlloc(&desc_, sizeof(BlockDesc) * n, gpu::HostAllocDefault),
                         "cudaHostAlloc(&desc_, sizeof(BlockDesc)*max_blocks, cudaHostAllocDefault)", where);
  }
}

VoxelSwapBuffer::~VoxelSwapBuffer()
{
  try {
    Free();
  } catch (...) {
    // A refused release has been reported.
  }
}

// Takes over the arrays of the other buffer. The old ones are released first, while isDevice still
// tells how they were allocated; copying the flag earlier could send them to the wrong release
// call.
VoxelSwapBuffer& VoxelSwapBuffer::operator=(VoxelSwapBuffer&& o) noexcept
{
  // Without this test a self-assignment would free the arrays and then keep pointers to them.
  if (this == &o) return *this;
  try {
    Free();
  } catch (...) {
  }
  sdf_ = o.sdf_;
  color_ = o.color_;
  desc_ = o.desc_;
  isDevice = o.isDevice;
  hasColor = o.hasColor;
  byte_sdf_block = o.byte_sdf_block;
  byte_color_block = o.byte_color_block;
  max_blocks = o.max_blocks;
  // The source gives up its pointers, as otherwise its destructor would release arrays that now
  // belong to this buffer. This is what allows temporaries to be assigned in _AllocHostBuffer.
  o.sdf_ = o.color_ = nullptr;
  o.desc_ = nullptr;
  return *this;
}

void VoxelSwapBuffer::Free()
{
  if (isDevice) {
    Quor::Quor_CudaSafeFree(sdf_);
    Quor::Quor_CudaSafeFree(color_);
    Quor::Quor_CudaSafeFree(desc_);
  } else {
    Quor::Quor_CudaSafeFreeHost(sdf_);
    Quor::Quor_CudaSafeFreeHost(color_);
    Quor::Quor_CudaSafeFreeHost(desc_);
  }
}

// Reserves capacity without creating blocks, so NumBlocks() still starts at 0. A block takes 4096
// bytes of distances and 2048 bytes per colour record: 1000 blocks with one record reserve
// 4,096,000 and 2,048,000 bytes. A negative request counts as 0.
HostChunk::HostChunk(int blocksToReserve, int colorRecordsPerBlock) : colorRecords(colorRecordsPerBlock)
{
  const size_t n = static_cast<size_t>(std::max(blocksToReserve, 0));
  sdf.reserve(n * 4096);
  color.reserve(n * 2048 * static_cast<size_t>(colorRecordsPerBlock));
  desc.reserve(n);
}

// Drops the first n blocks, with n clamped to what the chunk holds. The three arrays run in
// parallel, block i being entry i in each, so they must be shortened together. The remaining
// blocks move to the front in their old order.
void HostChunk::RemoveFront(int n)
{
  n = std::min(std::max(n, 0), NumBlocks());
  if (n == 0) return;
  const size_t colorBytes = static_cast<size_t>(colorRecords) * 2048;
  sdf.erase(sdf.begin(), sdf.begin() + static_cast<std::ptrdiff_t>(n * size_t{4096}));
  color.erase(color.begin(), color.begin() + static_cast<std::ptrdiff_t>(n * colorBytes));
  desc.erase(desc.begin(), desc.begin() + n);
}

void HostChunk::clear()
{
  // Swapping with an empty temporary gives the memory back, whereas clear() on the vectors would
  // keep their capacity.
  ChunkBytes().swap(sdf);
  ChunkBytes().swap(color);
  std::vector<BlockDesc>().swap(desc);
}

template <class T>
BitArray<T>::~BitArray()
{
  try {
    free();
  } catch (...) {
  }
}

// Expects the size to have been set by resize(). The host words start at zero, but the device copy
// has no defined contents until getRawData_device() fills it.
template <class T>
void BitArray<T>::allocate()
{
  m_data.assign(getNumWords(), T(0));
  const size_t nT = getNumWords();
  Quor::CheckCudaError(gpu::Malloc(&d_data, sizeof(T) * nT), "cudaMalloc(&d_data, sizeof(T)*nT)",
                       At("BitArray::allocate", __LINE__));
}

template <class T>
void BitArray<T>::free()
{
  std::vector<T>().swap(m_data);
  Quor::Quor_CudaSafeFree(d_data);
}

// Clears the host words alone. Kernels keep seeing the old bits until the next
// getRawData_device().
template <class T>
void BitArray<T>::clearAll()
{
  std::fill(m_data.begin(), m_data.end(), T(0));
}

// Uploads all words on each call and returns the array's own device pointer. Bits set or reset
// afterwards stay unknown to the kernels until it is called again, and the pointer must not be
// used after free().
template <class T>
const T* BitArray<T>::getRawData_device()
{
  Quor::CheckCudaError(gpu::Memcpy(d_data, getRawData(), getByteWidth(), gpu::MemcpyHostToDevice),
                       "cudaMemcpy(d_data, getRawData(), getByteWidth(), cudaMemcpyHostToDevice)",
                       At("BitArray::getRawData_device", __LINE__));
  return d_data;
}

// The member functions are defined in this source file, so this instantiation is the one other
// translation units can link against.
template class BitArray<uint32_t>;

float length(const float3& v) { return std::sqrt(v.y * v.y + v.x * v.x + v.z * v.z); }

// ---------------------------------------------------------------------------------------------------
// Construction, destruction, reset

void SceneVolumeManager::_AllocHostBuffer(float3 chunkExtents, int3 gridDimensions, int3 minGridPos,
                                          int32_t parts)
{
  m_chunkExtents = chunkExtents;
  m_gridDimensions = gridDimensions;
  m_minGridPos = minGridPos;
  // The kernels (the allocation's chunk test, the stream-out queue) read the grid from the parameter
  // block: it must be the grid of the store.
  m_streamingVoxelExtents = chunkExtents;
  m_streamingGridDimensions = gridDimensions;
  m_streamingMinGridPos = minGridPos;
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  // The upper grid corner is exclusive: a minimum of -16 with 32 cells gives 16, and the chunks
  // run from -16 to 15.
  m_maxGridPos = make_int3(minGridPos.x + gridDimensions.x, minGridPos.y + gridDimensions.y,
                           minGridPos.z + gridDimensions.z);
  const float blockEdge = 8.0f * m_voxelSize;
  // A chunk of one metre at 1 cm voxels holds 1 / 0.08^3 = 1953.125, cut to 1953 blocks. The
  // figure sets the capacity reserved for a new chunk and is no upper limit.
  m_blocksPerChunk = static_cast<int32_t>(chunkExtents.x * chunkExtents.y * chunkExtents.z /
                                          (blockEdge * blockEdge * blockEdge));
  m_byteSDFBlock = static_cast<int32_t>(sizeof(Voxel_sdf32) * kVoxelsPerBlock);
  m_byteColorBlock =
      m_colorInformation ? m_colorVoxelsPerVoxel * static_cast<int32_t>(sizeof(Voxel_color) * 512) : 0;
  // Three cubic metres of blocks per transfer.
  const float perMetre = 1.0f / m_voxelSize;
  const double cube = std::pow(static_cast<double>(perMetre), 3.0);
  // At 1 cm a cubic metre has 1,000,000 voxels, or 1953 whole blocks of 512, so a transfer carries
  // up to 5859 blocks. The fraction is dropped before the tripling.
  m_maxNumBlocksStreamOut = static_cast<int32_t>(static_cast<float>(static_cast<int>(cube / 512.0)) * 3.0f);
  m_maxNumBlocksStreamIn = m_maxNumBlocksStreamOut;
  // Assigning frees what a buffer held before and takes over the new arrays. Input and output are
  // sized alike, which matches the equal block limits set above.
  h_input_ = VoxelSwapBuffer(m_byteSDFBlock, m_byteColorBlock, m_maxNumBlocksStreamOut, false);
  h_output_ = VoxelSwapBuffer(m_byteSDFBlock, m_byteColorBlock, m_maxNumBlocksStreamOut, false);
  d_output_ = VoxelSwapBuffer(m_byteSDFBlock, m_byteColorBlock, m_maxNumBlocksStreamOut, true);
  d_input_ = VoxelSwapBuffer(m_byteSDFBlock, m_byteColorBlock, m_maxNumBlocksStreamOut, true);
  // At least one part, because the slice arithmetic divides by this number and takes remainders by
  // it.
  m_numParts = static_cast<uint32_t>(std::max(parts, 1));
  m_currentPart = 0;
  // Puts the flush mark on the last slice. Starting from slice 0 with 100 parts, the end-of-cycle
  // flush is then due at slice 99, once the whole table has been looked at.
  m_lastFlushPart = m_numParts - 1;
  // Half as much again as a transfer takes. A queue just below the flush threshold can therefore
  // still receive another slice's blocks: for 5859 blocks the threshold is about 5273 and the
  // capacity 8788.
  m_queueCapacity = static_cast<int32_t>(m_maxNumBlocksStreamOut * 1.5);
  const char* where = "SceneVolumeManager::_AllocHostBuffer";
  Quor::CheckCudaError(
      gpu::Malloc(&d_idxBlockInQueue, sizeof(uint32_t) * static_cast<size_t>(m_queueCapacity)),
      "cudaMalloc(&d_idxBlockInQueue, sizeof(uint)*(int)(m_maxNumBlocksStreamOut*1.5))", At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_numBlockInQueue, sizeof(uint32_t)),
                       "cudaMalloc(&d_numBlockInQueue, sizeof(uint))", At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_numBlockOut, sizeof(uint32_t)),
                       "cudaMalloc(&d_numBlockOut, sizeof(uint))", At(where, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_numOutsideGrid, sizeof(uint32_t)),
                       "cudaMalloc(&d_numOutsideGrid, sizeof(uint))", At(where, __LINE__));
  // Freshly allocated device memory has no defined value, so the counters that kernels add to must
  // be zeroed before the first pass. d_numBlockOut is zeroed ahead of each transfer instead.
  _ResetQueueCounter();
  Quor::Util::setValToDevicePtr<uint32_t>(0u, d_numOutsideGrid);
  // A negative dimension counts as 0 and gives an empty store. The product is formed in 64 bits.
  const int64_t cells = static_cast<int64_t>(std::max(gridDimensions.x, 0)) * std::max(gridDimensions.y, 0) *
                        std::max(gridDimensions.z, 0);
  m_chunks.assign(static_cast<size_t>(cells), nullptr);
  // The bits are numbered as the chunk pointers are, one per cell. The size has to be set before
  // allocate(), which derives the word count from it.
  m_chunksOnHost.resize(static_cast<uint32_t>(cells));
  m_chunksOnHost.allocate();
  m_inputBlocked = false;
}

// The chunks are owned through plain pointers, so they are deleted here by hand and set to null to
// keep a later pass over them from deleting twice. The chunk bits are not released here; the
// destructor does that separately.
void SceneVolumeManager::_FreeHostBuffer()
{
  for (HostChunk*& c : m_chunks) {
    delete c;
    c = nullptr;
  }
  h_input_.Free();
  h_output_.Free();
  d_output_.Free();
  d_input_.Free();
  Quor::Quor_CudaSafeFree(d_idxBlockInQueue);
  Quor::Quor_CudaSafeFree(d_numBlockInQueue);
  Quor::Quor_CudaSafeFree(d_numBlockOut);
  Quor::Quor_CudaSafeFree(d_numOutsideGrid);
}

std::string SceneVolumeManager::StatisticsText(bool incoming) const
{
  // The timers run for each pass, but a trigger is counted just when blocks were moved. The
  // average therefore also carries the time of passes that transferred nothing.
  const Timer& timer = incoming ? m_incomingTimer : m_outgoingTimer;
  const uint32_t triggers = incoming ? m_incomingTriggers : m_outgoingTriggers;
  const double totalMs = timer.GetElapsedSeconds() * 1000.0;
  // No transfer yet: an average of nothing is reported as 0 rather than as not-a-number.
  const double avgMs = triggers > 0 ? totalMs / static_cast<double>(triggers) : 0.0;
  std::ostringstream out;
  out << (incoming ? "[Swapping] Incoming: triggered " : "[Swapping] Outgoing: triggered ") << triggers
      << " times | "
      << " Total " << totalMs << " ms | "
      << " Avg. " << avgMs << " ms per trigger";
  return out.str();
}

// Empties both sides of the store. The device volume, the host chunks and their bits must go
// together: a bit left set would make the allocation skip a chunk that no longer holds anything.
void SceneVolumeManager::Reset()
{
  NoteChanged();
  _ResetSceneData();
  for (HostChunk*& c : m_chunks) {
    delete c;
    c = nullptr;
  }
  m_chunksOnHost.clearAll();
  m_currentPart = (m_currentPart + 1) % m_numParts;
  // Placing the mark on the next slice makes the coming pass flush whatever it queues and starts a
  // new cycle there.
  m_lastFlushPart = m_currentPart;
  // The queue holds positions of hash entries that the reset has cleared, so its length must
  // return to zero before another pass.
  _ResetQueueCounter();
  _ResetOutgoingCounter();
  Quor::Util::setValToDevicePtr<uint32_t>(0u, d_numOutsideGrid);
  m_keptOutsideGrid = 0;
  Events()->Info(0, "SceneVolumeManager reset", 1);
}

void SceneVolumeManager::_ResetOutgoingCounter()
{
  Quor::CheckCudaError(gpu::Memset(d_numBlockOut, 0, sizeof(uint32_t)),
                       "cudaMemset(d_numBlockOut, 0, sizeof(uint))",
                       At("SceneVolumeManager::_ResetOutgoingCounter", __LINE__));
}

void SceneVolumeManager::_ResetQueueCounter()
{
  // Only the length is reset. The old indices stay in the queue's memory but no longer count, and
  // later entries overwrite them.
  Quor::CheckCudaError(gpu::Memset(d_numBlockInQueue, 0, sizeof(uint32_t)),
                       "cudaMemset(d_numBlockInQueue, 0, sizeof(uint))",
                       At("SceneVolumeManager::_ResetQueueCounter", __LINE__));
}

// ---------------------------------------------------------------------------------------------------
// The chunk grid

int3 SceneVolumeManager::WorldToChunk(const float3& p) const
{
  // A chunk reaches half an extent to either side of its centre: with extents of 1 m, 0.4 falls in
  // chunk 0, 0.6 in chunk 1 and -0.6 in chunk -1. Blocks are filed and looked up through this
  // function, and both must go on using the same one.
  return make_int3(RoundAwayFromZero(p.x / m_chunkExtents.x), RoundAwayFromZero(p.y / m_chunkExtents.y),
                   RoundAwayFromZero(p.z / m_chunkExtents.z));
}

int3 SceneVolumeManager::WorldToChunkScaled(const float3& p) const
{
  // Multiplies by the reciprocal where WorldToChunk divides, so a point exactly on a chunk border
  // may round differently. It serves to pick search ranges, not to decide where a block is filed.
  const float3 r = make_float3(1.0f / m_chunkExtents.x, 1.0f / m_chunkExtents.y, 1.0f / m_chunkExtents.z);
  return make_int3(RoundAwayFromZero(p.x * r.x), RoundAwayFromZero(p.y * r.y), RoundAwayFromZero(p.z * r.z));
}

// Numbers the cells with x running fastest, then y, then z. With a minimum of -2 and 4 cells per
// axis, chunk (-1, 0, 1) gets 1 + 4 * (2 + 4 * 3) = 57. There is no range check, and a position
// outside the grid can yield another chunk's number, so test with ChunkInGrid first.
int SceneVolumeManager::ChunkIndex(const int3& c) const
{
  return (c.x - m_minGridPos.x) +
         m_gridDimensions.x * ((c.y - m_minGridPos.y) + m_gridDimensions.y * (c.z - m_minGridPos.z));
}

bool SceneVolumeManager::ChunkInGrid(const int3& c) const
{
  return c.x >= m_minGridPos.x && c.y >= m_minGridPos.y && c.z >= m_minGridPos.z && c.x < m_maxGridPos.x &&
         c.y < m_maxGridPos.y && c.z < m_maxGridPos.z;
}

bool SceneVolumeManager::IsChunkOnHost(const int3& c) const
{
  if (!ChunkInGrid(c)) return false;
  const HostChunk* chunk = m_chunks[static_cast<size_t>(ChunkIndex(c))];
  // A record alone does not prove that blocks are stored, since a chunk whose blocks have all
  // streamed in keeps its empty record. At least one block's 4096 bytes must be there.
  return chunk != nullptr && chunk->sdf.size() > 4095;
}

StoredChunks SceneVolumeManager::CopyStoredChunks() const
{
  StoredChunks c;
  const size_t words = m_chunksOnHost.getNumWords();
  const uint32_t* raw = m_chunksOnHost.getRawData();
  // With nothing stored the result keeps its bits empty, which MayHoldBlocksNear takes as a plain
  // no. Otherwise the copy carries all it needs for that test and does not refer back to the
  // manager.
  if (words == 0 || raw == nullptr ||
      std::none_of(raw, raw + words, [](uint32_t w) { return w != 0; }))
    return c;
  c.bits.assign(raw, raw + words);
  c.extents = m_chunkExtents;
  c.minGridPos = m_minGridPos;
  c.gridDimensions = m_gridDimensions;
  c.blockEdge = m_voxelSize * static_cast<float>(kSDFBlockSize);
  return c;
}

bool StoredChunks::MayHoldBlocksNear(const float3& lowest, const float3& highest) const
{
  if (bits.empty()) return false;
  // Blocks are filed by the chunk of their corner (WorldToChunk); a block reaching into the box, or
  // within an edge of it, has its corner within two edges below the box's lowest and one above its highest.
  const float e = blockEdge;
  // With 1 m chunks and a block edge of 0.08, a box starting at 0.55 lies in chunk 1, but 0.55 -
  // 0.16 = 0.39 rounds to 0, so chunk 0 is searched as well.
  const int3 lo = make_int3(RoundAwayFromZero((lowest.x - 2.0f * e) / extents.x),
                            RoundAwayFromZero((lowest.y - 2.0f * e) / extents.y),
                            RoundAwayFromZero((lowest.z - 2.0f * e) / extents.z));
  const int3 hi = make_int3(RoundAwayFromZero((highest.x + e) / extents.x),
                            RoundAwayFromZero((highest.y + e) / extents.y),
                            RoundAwayFromZero((highest.z + e) / extents.z));
  const int3 m = minGridPos, d = gridDimensions;
  // The range is cut to the grid on both sides, so the index below always belongs to a real cell.
  // A box wholly outside the grid gives an empty range and the answer false.
  for (int z = std::max(lo.z, m.z); z <= std::min(hi.z, m.z + d.z - 1); ++z)
    for (int y = std::max(lo.y, m.y); y <= std::min(hi.y, m.y + d.y - 1); ++y)
      for (int x = std::max(lo.x, m.x); x <= std::min(hi.x, m.x + d.x - 1); ++x) {
        const size_t index = static_cast<size_t>((x - m.x) + d.x * ((y - m.y) + d.y * (z - m.z)));
        // Bit i is bit i % 32 of word i / 32, so cell 70 is bit 6 of word 2. One stored chunk in
        // range settles the answer, although its blocks may lie elsewhere within it.
        if (index / 32 < bits.size() && ((bits[index / 32] >> (index % 32)) & 1u) != 0) return true;
      }
  return false;
}

// Calls visit with the position's index in the caller's list and a pointer to the voxels inside
// the chunk, so writing through it changes the stored block. Positions that are not stored are
// passed over in silence, and the calls come grouped by chunk, not in list order. The pointer
// lasts only until the chunk's storage is next resized or trimmed.
void SceneVolumeManager::ForStoredBlocks(const std::vector<int3>& blocks,
                                         const std::function<void(size_t, Voxel_sdf32*)>& visit)
{
  // The positions by the chunk they are filed in (as _FileBlocks files them); each chunk's blocks are
  // then indexed once.
  struct Key {
    int3 p;
    bool operator==(const Key& o) const { return p.x == o.p.x && p.y == o.p.y && p.z == o.p.z; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return VoxelHash::BlockHash(k.p); }
  };
  std::unordered_map<int, std::vector<size_t>> byChunk;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int3 chunk = WorldToChunk(VoxelHash::BlockCorner(*this, blocks[i]));
    // Positions outside the grid are dropped here, because ChunkIndex would give them a number
    // that belongs to another cell or to none.
    if (ChunkInGrid(chunk)) byChunk[ChunkIndex(chunk)].push_back(i);
  }
  std::unordered_map<Key, size_t, KeyHash> at;
  for (const auto& [index, wanted] : byChunk) {
    HostChunk* chunk = m_chunks[static_cast<size_t>(index)];
    if (chunk == nullptr || chunk->desc.empty()) continue;
    // The map is shared by the chunks and must be emptied for each, as its values are positions
    // within one chunk.
    at.clear();
    for (size_t j = 0; j < chunk->desc.size(); ++j) at.emplace(Key{chunk->desc[j].blockPos}, j);
    for (const size_t i : wanted) {
      const auto found = at.find(Key{blocks[i]});
      if (found == at.end()) continue;
      // Descriptors and voxels are stored in the same order, so the descriptor's position times
      // the block size finds the voxels.
      visit(i, reinterpret_cast<Voxel_sdf32*>(chunk->sdf.data() +
                                              found->second * static_cast<size_t>(m_byteSDFBlock)));
    }
  }
}

size_t SceneVolumeManager::GetNumBlocksOnHost() const
{
  size_t n = 0;
  for (const HostChunk* c : m_chunks)
    if (c != nullptr) n += c->desc.size();
  return n;
}

// ---------------------------------------------------------------------------------------------------
// Stream-out

void SceneVolumeManager::_DeviceToSwapBuffer(const float3& centre, float radius)
{
  NoteChanged();
  // Cleared up front, so a pass that merely queues reports 0 moved blocks to _StreamOutPass and to
  // the loop in StreamOutToHost.
  s_nStreamdOutBlocks = 0;
  m_outputFiled = false;
  m_streamCentre = centre;
  m_streamRadius = radius;
  const uint32_t entries = m_hashBucketSize * m_hashNumBuckets;
  // Rounded up so that the slices together cover the table. 1050 entries in 100 parts give 11 per
  // slice, where 10 would leave the last 50 entries out.
  const uint32_t sliceSize = (entries + m_numParts - 1) / m_numParts;
  const uint32_t sliceStart = sliceSize * m_currentPart;
  QUOR_GPU_CALL(StreamingKernels,
                QueueBlocks(m_sceneData, *this, sliceSize, sliceStart, radius, centre, d_numBlockInQueue,
                            d_idxBlockInQueue, static_cast<uint32_t>(m_queueCapacity), d_numOutsideGrid));
  const uint32_t queued = Quor::Util::getValFromDevicePtr<uint32_t>(d_numBlockInQueue);
  // A transfer starts when the queue passes nine tenths of its size, or when the cycle has come
  // back to the slice of the last flush with something queued. The second condition keeps a few
  // far blocks from waiting for a full load forever.
  if (static_cast<double>(queued) > 0.9 * m_maxNumBlocksStreamOut ||
      (m_currentPart == m_lastFlushPart && queued > 0)) {
    UnlockBucketMutexCUDA(m_sceneData, *this);
    // Each transfer moves the flush mark to its own slice, so the next cycle is counted from here.
    m_lastFlushPart = m_currentPart;
    _ResetOutgoingCounter();
    // The length is already held in queued, so the counter can restart now. The indices themselves
    // stay in place for pass 1 below.
    _ResetQueueCounter();
    // Bounded by the swap buffer, which has room for one transfer, and by the queue, past whose
    // end no index may be read. Queued blocks beyond the bound remain in the hash and can be
    // queued again in a later cycle.
    const uint32_t count = std::min(
        {queued, static_cast<uint32_t>(m_maxNumBlocksStreamOut), static_cast<uint32_t>(m_queueCapacity)});
    QUOR_GPU_CALL(StreamingKernels, DeviceToSwapBufferPass1(m_sceneData, *this, d_output_, count,
                                                            d_idxBlockInQueue, d_numBlockOut));
    // The number of blocks pass 1 reports as taken out, which need not equal the number requested.
    // The copies below go by this count.
    s_nStreamdOutBlocks = Quor::Util::getValFromDevicePtr<uint32_t>(d_numBlockOut);
    if (s_nStreamdOutBlocks != 0) {
      ++m_outgoingTriggers;
      const std::string where = At("SceneVolumeManager::_DeviceToSwapBuffer", __LINE__);
      // Where device memory is host memory the voxels go from the pool straight into their chunks, after
      // the descriptors (the swap buffers' copies would move every byte twice more).
      const bool intoChunks = DeviceIsHost();
      // With null target pointers pass 2 fills the device swap buffer, from which the copies below
      // fetch the voxels. It has to run before them.
      if (!intoChunks)
        QUOR_GPU_CALL(StreamingKernels, DeviceToSwapBufferPass2(m_sceneData, *this, d_output_,
                                                                s_nStreamdOutBlocks, nullptr, nullptr));
      Quor::CheckCudaError(
          gpu::Memcpy(h_output_.desc_, d_output_.desc_, sizeof(BlockDesc) * s_nStreamdOutBlocks,
                      gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_output_.desc_, d_output_.desc_, sizeof(BlockDesc)*s_nStreamdOutBlocks, "
          "cudaMemcpyDeviceToHost)",
          where);
      if (intoChunks) {
        _StreamOutIntoChunks();
      } else {
        Quor::CheckCudaError(
            CopyBuffer(h_output_.sdf_, d_output_.sdf_,
                       static_cast<size_t>(m_byteSDFBlock) * s_nStreamdOutBlocks, gpu::MemcpyDeviceToHost),
            "cudaMemcpy(h_output_.sdf_, d_output_.sdf_, m_byteSDFBlock*s_nStreamdOutBlocks, "
            "cudaMemcpyDeviceToHost)",
            where);
        if (m_colorInformation && m_byteColorBlock > 0)
          Quor::CheckCudaError(CopyBuffer(h_output_.color_, d_output_.color_,
                                          static_cast<size_t>(m_byteColorBlock) * s_nStreamdOutBlocks,
                                          gpu::MemcpyDeviceToHost),
                               "cudaMemcpy(h_output_.color_, d_output_.color_, "
                               "m_byteColorBlock*s_nStreamdOutBlocks, cudaMemcpyDeviceToHost)",
                               where);
      }
    }
  }
  // This also holds directly after a transfer, because that has just moved the mark to the current
  // slice.
  if (m_currentPart == m_lastFlushPart) {
    _ResetQueueCounter();
    // Once per cycle of slices: the far blocks that had to stay on the device because their chunk lies
    // outside the grid.
    const uint32_t outside = Quor::Util::getValFromDevicePtr<uint32_t>(d_numOutsideGrid);
    if (outside > 0) {
      // Keeps the latest count for the manager while the device counter starts again from zero, so
      // the next report does not include these blocks a second time.
      m_keptOutsideGrid = outside;
      Quor::Util::setValToDevicePtr<uint32_t>(0u, d_numOutsideGrid);
      Events()->Warning(33, "Chunk out of world bound",
                        At("SceneVolumeManager::_DeviceToSwapBuffer", __LINE__));
    }
  }
  m_currentPart = (m_currentPart + 1) % m_numParts;
}

// Appends the listed blocks to their chunks, creating chunks as needed. Given sdf, it copies the
// voxels; given null, it makes room and writes the addresses to sdfTo and colorTo, at the block's
// buffer index, for the caller to fill. The listed blocks must lie inside the grid, since their
// chunk numbers are used unchecked.
void SceneVolumeManager::_FileBlocks(const BlockDesc* descs, const uint8_t* sdf, const uint8_t* color,
                                     const std::vector<uint32_t>& blocks, Voxel_sdf32** sdfTo,
                                     Voxel_color** colorTo)
{
  // An empty list ends here, so the code below can count on at least one run.
  if (blocks.empty()) return;
  // The blocks by chunk, each chunk's in buffer order: a chunk receives them in the order it would one by
  // one, and the chunks fill side by side.
  std::vector<std::pair<int, uint32_t>> order;
  order.reserve(blocks.size());
  for (const uint32_t k : blocks)
    order.emplace_back(ChunkIndex(WorldToChunk(VoxelHash::BlockCorner(*this, descs[k].blockPos))), k);
  std::stable_sort(
      order.begin(), order.end(),
      [](const std::pair<int, uint32_t>& a, const std::pair<int, uint32_t>& b) { return a.first < b.first; });
  // If blocks 0, 1 and 2 belong to chunks 7, 3 and 7, the sorted order is (3,1), (7,0), (7,2) and
  // the runs start at 0 and 1, with 3 as the end.
  std::vector<size_t> runs;  // first position in `order` of each chunk's run, and the end
  for (size_t i = 0; i < order.size(); ++i)
    if (i == 0 || order[i].first != order[i - 1].first) runs.push_back(i);
  runs.push_back(order.size());
  const int colorRecords = m_colorInformation ? m_colorVoxelsPerVoxel : 0;
  const size_t sdfBytes = static_cast<size_t>(m_byteSDFBlock),
               colorBytes = static_cast<size_t>(m_byteColorBlock);
  const bool semantic = m_semanticFusion;
  // The chunks are created before the jobs start, so that a job finds its record ready and works
  // on that alone.
  for (size_t r = 0; r + 1 < runs.size(); ++r) {
    HostChunk*& c = m_chunks[static_cast<size_t>(order[runs[r]].first)];
    if (c == nullptr) c = new HostChunk(m_blocksPerChunk, colorRecords);
  }
  // A run holds all the listed blocks of one chunk, so no two jobs touch the same chunk and no
  // lock is needed.
  ForEachHostJob(static_cast<int64_t>(runs.size() - 1), [&](int64_t r) {
    const size_t first = runs[static_cast<size_t>(r)], last = runs[static_cast<size_t>(r) + 1];
    HostChunk& c = *m_chunks[static_cast<size_t>(order[first].first)];
    const size_t held = c.desc.size(), n = last - first;
    // Room for the run, left uninitialised: each byte is written once, below or by the caller.
    c.sdf.resize((held + n) * sdfBytes);
    c.color.resize((held + n) * colorBytes);
    for (size_t i = first; i < last; ++i) {
      const uint32_t k = order[i].second;
      c.desc.push_back(descs[k]);
      // Addresses are taken after the arrays have grown to hold the whole run, because growing may
      // move them. Those handed out below stay valid until the chunk changes size again.
      uint8_t* s = c.sdf.data() + (held + i - first) * sdfBytes;
      uint8_t* col = c.color.data() + (held + i - first) * colorBytes;
      if (sdf != nullptr) {
        std::memcpy(s, sdf + static_cast<size_t>(k) * sdfBytes, sdfBytes);
        if (colorBytes > 0) std::memcpy(col, color + static_cast<size_t>(k) * colorBytes, colorBytes);
      } else {
        sdfTo[k] = reinterpret_cast<Voxel_sdf32*>(s);
        if (colorBytes > 0) colorTo[k] = reinterpret_cast<Voxel_color*>(col);
      }
    }
    if (semantic) {
      // Collects the labels of all blocks in the chunk, so the box search can pass over a whole
      // chunk that has none of the wanted labels.
      for (const BlockDesc& d : c.desc) c.labelMask |= d.labelMask;
    } else {
      c.labelMask = kChunkMaskUnfused;
    }
  });
  // The bits are set after the jobs and on one thread. Chunks with neighbouring numbers share a
  // 32-bit word, and parallel jobs setting bits in it could undo each other's changes.
  for (size_t r = 0; r + 1 < runs.size(); ++r) {
    const int index = order[runs[r]].first;
    if (static_cast<uint32_t>(index) < m_chunksOnHost.getNumBits())
      m_chunksOnHost.setBit(static_cast<uint32_t>(index));
  }
}

// Returns the indices of the removed blocks that have a cell in the store. It reads the host copy
// of the descriptors, which must therefore have been brought over first.
std::vector<uint32_t> SceneVolumeManager::_OutputBlocksInGrid()
{
  std::vector<uint32_t> blocks;
  blocks.reserve(s_nStreamdOutBlocks);
  for (uint32_t k = 0; k < s_nStreamdOutBlocks; ++k) {
    const BlockDesc& desc = h_output_.desc_[k];
    const int3 chunk = WorldToChunk(VoxelHash::BlockCorner(*this, desc.blockPos));
    if (!ChunkInGrid(chunk)) {
      // The queue keeps such blocks on the device; this only guards the store.
      Events()->Warning(33, "Chunk out of world bound",
                        At("SceneVolumeManager::_SwapBufferToHost", __LINE__));
      continue;
    }
    blocks.push_back(k);
  }
  return blocks;
}

// The CPU backend's pass 2: the removed blocks' chunks make room for them, and the pass copies each block
// from the pool into that room (and clears it in the pool). A block without a chunk goes to its place in
// the swap buffer and no further, as it would on CUDA.
void SceneVolumeManager::_StreamOutIntoChunks()
{
  const uint32_t n = s_nStreamdOutBlocks;
  std::vector<Voxel_sdf32*> sdfTo(n);
  std::vector<Voxel_color*> colorTo(n);
  for (uint32_t k = 0; k < n; ++k) {
    // Each block starts with its place in the swap buffer as the target. _FileBlocks then replaces
    // the target of those that have a chunk, so pass 2 finds a valid address for the others too.
    sdfTo[k] = reinterpret_cast<Voxel_sdf32*>(h_output_.sdf_ + static_cast<size_t>(k) * m_byteSDFBlock);
    if (m_byteColorBlock > 0)
      colorTo[k] =
          reinterpret_cast<Voxel_color*>(h_output_.color_ + static_cast<size_t>(k) * m_byteColorBlock);
  }
  // Filing comes before pass 2, because the pass needs the addresses inside the chunks. Until it
  // has run, the new room in the chunks holds no voxels.
  _FileBlocks(h_output_.desc_, nullptr, nullptr, _OutputBlocksInGrid(), sdfTo.data(), colorTo.data());
  QUOR_GPU_CALL(StreamingKernels,
                DeviceToSwapBufferPass2(m_sceneData, *this, d_output_, n, sdfTo.data(), colorTo.data()));
  // Tells _SwapBufferToHost that these blocks are already in their chunks; otherwise it would file
  // them a second time.
  m_outputFiled = true;
}

void SceneVolumeManager::_SwapBufferToHost()
{
  // The flag is consumed here, so it covers one pass. When the pass moved no blocks, the call
  // further down receives an empty list and does nothing.
  if (m_outputFiled) {
    m_outputFiled = false;
    return;
  }
  _FileBlocks(h_output_.desc_, h_output_.sdf_, h_output_.color_, _OutputBlocksInGrid());
}

// Runs one pass, from the hash slice to the chunks, and returns how many blocks left the device. A
// result of 0 can also mean that blocks were queued but the transfer is not yet due.
uint32_t SceneVolumeManager::_StreamOutPass(const float3& centre, float radius)
{
  m_outgoingTimer.Start();
  _DeviceToSwapBuffer(centre, radius);
  _SwapBufferToHost();
  m_outgoingTimer.Stop();
  return s_nStreamdOutBlocks;
}

void SceneVolumeManager::StreamOutToHost(const float3& centre, float radius)
{
  // Passes repeat while they move something. As one idle pass does not prove that the queue is
  // empty, a full cycle of slices follows, which reaches the flush mark and sends the rest. With
  // m_numParts at 1 each pass looks at the whole table.
  while (_StreamOutPass(centre, radius) != 0) {
  }
  for (uint32_t i = 0; i < m_numParts; ++i) (void)_StreamOutPass(centre, radius);
}

void SceneVolumeManager::StreamOutAll()
{
  const uint32_t parts = m_numParts;
  // Treats the table as one slice for the time being. With a single part the flush mark is always
  // met, so a pass transfers whatever it has queued without waiting for the threshold.
  m_currentPart = 0;
  m_lastFlushPart = 0;
  m_numParts = 1;
  // Indices queued by earlier per-frame passes are discarded. Their blocks are still in the hash,
  // and the full passes find them again.
  _ResetQueueCounter();
  _ResetOutgoingCounter();
  // A negative radius: every block is farther, also the one whose corner is the centre itself.
  StreamOutToHost(make_float3(0.0f, 0.0f, 0.0f), -1.0f);
  m_numParts = parts;
  // Goes back to slicing with the mark on the slice that comes next, and with empty counters, so
  // that no index from the full passes is carried over.
  m_currentPart = (m_currentPart + 1) % m_numParts;
  m_lastFlushPart = m_currentPart;
  _ResetQueueCounter();
  _ResetOutgoingCounter();
}

// ---------------------------------------------------------------------------------------------------
// Stream-in

void SceneVolumeManager::_CollectChunksInSphere(const float3& centre, float radius, std::vector<int>& chunks)
{
  // The search replaces the manager's pose with a plain translation to the centre. A caller that
  // still needs the camera pose has to save it first, as ProcessAllChunks does.
  m_cameraToWorld = Translation(centre);
  m_worldToCamera = Translation(make_float3(-centre.x, -centre.y, -centre.z));
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  const int3 c = WorldToChunkScaled(centre);
  // The number of chunks to search on either side of the centre, rounded up: a radius of 4 with 1
  // m chunks gives 4, and 4.2 gives 5.
  const int3 reach = make_int3(static_cast<int>(std::ceil(radius * (1.0f / m_chunkExtents.x))),
                               static_cast<int>(std::ceil(radius * (1.0f / m_chunkExtents.y))),
                               static_cast<int>(std::ceil(radius * (1.0f / m_chunkExtents.z))));
  // Cut to the grid, with the last valid cell one below m_maxGridPos, so that the loops produce
  // valid indices.
  const int3 lo = make_int3(std::max(m_minGridPos.x, c.x - reach.x), std::max(m_minGridPos.y, c.y - reach.y),
                            std::max(m_minGridPos.z, c.z - reach.z));
  const int3 hi =
      make_int3(std::min(m_maxGridPos.x - 1, c.x + reach.x), std::min(m_maxGridPos.y - 1, c.y + reach.y),
                std::min(m_maxGridPos.z - 1, c.z + reach.z));
  const float maxExtent = std::max(m_chunkExtents.x, std::max(m_chunkExtents.y, m_chunkExtents.z));
  // 0.8660254 is half the diagonal of a unit cube, so a chunk is taken when it lies roughly inside
  // the sphere with all its corners, with 5 percent to spare. A radius of 4 and 1 m chunks give
  // 3.134 * 1.05 = 3.29 as the greatest distance of a centre. The absolute value avoids a negative
  // limit for small radii.
  const double limit = std::fabs(static_cast<double>(radius - maxExtent * 0.8660254f)) * 1.05;
  // A chunk's bit is set exactly while it holds a block: the bits (one 32nd of the pointers' bytes) rule
  // out the empty chunks of the sphere, which are most of them, without touching their records.
  for (int x = lo.x; x <= hi.x; ++x)
    for (int y = lo.y; y <= hi.y; ++y)
      for (int z = lo.z; z <= hi.z; ++z) {
        const int index = ChunkIndex(make_int3(x, y, z));
        if (!m_chunksOnHost.isBitSet(static_cast<uint32_t>(index))) continue;
        const HostChunk* chunk = m_chunks[static_cast<size_t>(index)];
        if (chunk == nullptr || chunk->sdf.size() < 4096 || chunk->labelMask == 0) continue;
        // The chunk's centre is its coordinate times the extent, in keeping with the rounding in
        // WorldToChunk.
        const double dx = static_cast<double>(static_cast<float>(x) * m_chunkExtents.x) - centre.x;
        const double dy = static_cast<double>(static_cast<float>(y) * m_chunkExtents.y) - centre.y;
        const double dz = static_cast<double>(static_cast<float>(z) * m_chunkExtents.z) - centre.z;
        if (std::sqrt(dx * dx + dy * dy + dz * dz) > limit) continue;
        chunks.push_back(index);
      }
}

void SceneVolumeManager::_CollectChunksInBox(const float3& lowest, const float3& highest,
                                             std::vector<int>& chunks, int32_t labelMask)
{
  const float3 mid = make_float3((lowest.x + highest.x) * 0.5f, (lowest.y + highest.y) * 0.5f,
                                 (lowest.z + highest.z) * 0.5f);
  // As in the sphere search, the pose becomes a translation, here to the middle of the box.
  m_cameraToWorld = Translation(mid);
  m_worldToCamera = Translation(make_float3(-mid.x, -mid.y, -mid.z));
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  // The chunks holding the two corners bound the search, both included. Chunks are taken whole, so
  // blocks somewhat outside the box come along with them.
  const int3 a = WorldToChunkScaled(lowest), b = WorldToChunkScaled(highest);
  const int3 lo =
      make_int3(std::max(m_minGridPos.x, a.x), std::max(m_minGridPos.y, a.y), std::max(m_minGridPos.z, a.z));
  const int3 hi = make_int3(std::min(m_maxGridPos.x - 1, b.x), std::min(m_maxGridPos.y - 1, b.y),
                            std::min(m_maxGridPos.z - 1, b.z));
  for (int x = lo.x; x <= hi.x; ++x)
    for (int y = lo.y; y <= hi.y; ++y)
      for (int z = lo.z; z <= hi.z; ++z) {
        const int index = ChunkIndex(make_int3(x, y, z));
        if (!m_chunksOnHost.isBitSet(static_cast<uint32_t>(index))) continue;
        const HostChunk* chunk = m_chunks[static_cast<size_t>(index)];
        if (chunk == nullptr || chunk->sdf.size() < 4096) continue;
        // One common label is enough. A mask of -1 has all bits set and accepts any chunk whose
        // own mask is not zero.
        if ((chunk->labelMask & static_cast<uint32_t>(labelMask)) == 0) continue;
        chunks.push_back(index);
      }
}

// Moves blocks from the end of the chunk list into the input buffer until it is nearly full, the
// list is empty or the device has no room. Chunks given up completely leave the list, so calling
// it again with the same list continues where it stopped.
void SceneVolumeManager::_HostToSwapBuffer(std::vector<int>& chunks)
{
  m_inputBlocked = false;
  s_nStreamdInBlocks = 0;
  // Read once, as nothing is inserted while staging. Blocks staged so far are subtracted from it
  // to find what the device can still take.
  const int64_t freeBlocks = static_cast<int64_t>(GetHeapFreeCount());
  int64_t staged = 0;
  const size_t colorBytes = static_cast<size_t>(m_byteColorBlock);
  // First what each chunk gives and where it goes, then the copies side by side, then the removals.
  struct Take {
    HostChunk* chunk;
    int64_t count, at;
  };
  std::vector<Take> takes;
  while (!chunks.empty() && static_cast<double>(staged) <= 0.9 * m_maxNumBlocksStreamIn) {
    const int index = chunks.back();
    HostChunk* chunk = m_chunks[static_cast<size_t>(index)];
    // The last chunk may give just a part: with 5000 of 5859 places taken, a chunk of 1953 blocks
    // gives 859. The other 1094 stay in it, and it remains at the end of the list for the next
    // transfer.
    int64_t count = std::min<int64_t>(m_maxNumBlocksStreamIn - staged, chunk->NumBlocks());
    if (freeBlocks - staged < count) {
      Events()->Warning(2, "Recon buffer low. Surplus incoming voxels have been blocked",
                        At("SceneVolumeManager::_HostToSwapBuffer", __LINE__));
      m_inputBlocked = true;
      // Takes what still fits, possibly nothing. The flag ends this loop and also stops the
      // stream-in loops, which could otherwise make no further headway.
      count = std::max<int64_t>(freeBlocks - staged, 0);
    }
    if (count > 0) takes.push_back(Take{chunk, count, staged});
    // The bit goes only when the chunk gives up its last block. A chunk emptied in part must keep
    // it, or the next search would overlook the remainder.
    if (chunk->NumBlocks() == count) {
      if (static_cast<uint32_t>(index) < m_chunksOnHost.getNumBits())
        m_chunksOnHost.resetBit(static_cast<uint32_t>(index));
      chunks.pop_back();
      chunk->labelMask = kChunkMaskUnfused;
    }
    staged += count;
    if (m_inputBlocked) break;
  }
  // The copies can run side by side because the takes have separate ranges in the buffer and
  // different chunks. A chunk that gives just a part fills the buffer or hits the block shortage,
  // and either ends the loop above, so it cannot be listed twice.
  ForEachHostJob(static_cast<int64_t>(takes.size()), [&](int64_t t) {
    const Take& take = takes[static_cast<size_t>(t)];
    const size_t count = static_cast<size_t>(take.count), at = static_cast<size_t>(take.at);
    std::memcpy(h_input_.desc_ + at, take.chunk->desc.data(), sizeof(BlockDesc) * count);
    std::memcpy(h_input_.sdf_ + at * m_byteSDFBlock, take.chunk->sdf.data(), count * m_byteSDFBlock);
    if (colorBytes > 0)
      std::memcpy(h_input_.color_ + at * colorBytes, take.chunk->color.data(), count * colorBytes);
    // Trimmed after its blocks have been copied, since the copies read from the front of the
    // chunk.
    take.chunk->RemoveFront(static_cast<int>(count));
  });
  s_nStreamdInBlocks = static_cast<uint32_t>(staged);
}

uint32_t SwapBufferToDevicePass1CUDA(const HashParams& params, const SceneData& sceneData,
                                     const VoxelSwapBuffer& input, uint32_t count)
{
  uint32_t* d_numBlockInSuccess = nullptr;
  Quor::CheckCudaError(gpu::Malloc(&d_numBlockInSuccess, sizeof(int)),
                       "cudaMalloc(&d_numBlockInSuccess, sizeof(int))",
                       At("SwapBufferToDevicePass1CUDA", __LINE__));
  // Zeroed once, before the loop, so the value read after each launch is the total of all launches
  // so far.
  Quor::Util::setValToDevicePtr<uint32_t>(0u, d_numBlockInSuccess);
  // A launch inserts at most one block per home bucket (the insertion keeps the bucket locked), so a
  // bucket with more staged blocks than launches would lose the rest: the launches go on past the tenth
  // as long as each one still inserts something.
  uint32_t inserted = 0;
  // Twelve staged blocks with the same home bucket need twelve launches. From the tenth on, a
  // launch that adds nothing ends the loop, so a full bucket cannot hold it forever. The result
  // may then be below count, and the caller has to deal with the blocks left over.
  for (int attempt = 0; inserted < count; ++attempt) {
    UnlockBucketMutexCUDA(sceneData, params);
    QUOR_GPU_CALL(StreamingKernels,
                  SwapBufferToDevicePass1(sceneData, params, input, count, d_numBlockInSuccess));
    const uint32_t now = Quor::Util::getValFromDevicePtr<uint32_t>(d_numBlockInSuccess);
    const bool progress = now > inserted;
    inserted = now;
    if (attempt + 1 >= 10 && !progress) break;
  }
  Quor::Quor_CudaSafeFree(d_numBlockInSuccess);
  return inserted;
}

void SceneVolumeManager::_SwapBufferToDevice()
{
  NoteChanged();
  // Cleared before the early return, so the stream-in loops judge this transfer and not an earlier
  // failure.
  m_insertFailed = false;
  const uint32_t n = s_nStreamdInBlocks;
  if (n == 0) return;
  ++m_incomingTriggers;
  const std::string where = At("SceneVolumeManager::_SwapBufferToDevice", __LINE__);
  // Where device memory is host memory the staged blocks are read in place.
  VoxelSwapBuffer& staged = DeviceIsHost() ? h_input_ : d_input_;
  if (!DeviceIsHost()) {
    Quor::CheckCudaError(
        gpu::Memcpy(d_input_.desc_, h_input_.desc_, sizeof(BlockDesc) * n, gpu::MemcpyHostToDevice),
        "cudaMemcpy(d_input_.desc_, h_input_.desc_, sizeof(BlockDesc)*s_nStreamdInBlocks, "
        "cudaMemcpyHostToDevice)",
        where);
    Quor::CheckCudaError(
        CopyBuffer(d_input_.sdf_, h_input_.sdf_, static_cast<size_t>(m_byteSDFBlock) * n,
                   gpu::MemcpyHostToDevice),
        "cudaMemcpy(d_input_.sdf_, h_input_.sdf_, m_byteSDFBlock*s_nStreamdInBlocks, cudaMemcpyHostToDevice)",
        where);
    if (m_colorInformation && m_byteColorBlock > 0)
      Quor::CheckCudaError(
          CopyBuffer(d_input_.color_, h_input_.color_, static_cast<size_t>(m_byteColorBlock) * n,
                     gpu::MemcpyHostToDevice),
          "cudaMemcpy(d_input_.color_, h_input_.color_, m_byteColorBlock*s_nStreamdInBlocks, "
          "cudaMemcpyHostToDevice)",
          where);
  }
  // The stream-in's insertions are its own; the allocation's tests of the hash are not run here.
  const uint32_t inserted = SwapBufferToDevicePass1CUDA(*this, m_sceneData, staged, n);
  // Runs after a partial insertion as well, since the blocks that did find a place still need
  // their voxels.
  QUOR_GPU_CALL(StreamingKernels, SwapBufferToDevicePass2(m_sceneData, *this, staged, n));
  if (inserted != n) {
    // The blocks the hash refused have left their chunks already: they go back, from the staging buffer
    // that still holds them, so that nothing is lost; the stream-in loops stop here.
    m_insertFailed = true;
    // Pass 1 marks the placed blocks in the descriptors it was given, so these are read back to
    // tell which ones were refused.
    std::vector<BlockDesc> placed(n);
    Quor::CheckCudaError(
        gpu::Memcpy(placed.data(), staged.desc_, sizeof(BlockDesc) * n, gpu::MemcpyDeviceToHost),
        "cudaMemcpy(h_input_.desc_, d_input_.desc_, sizeof(BlockDesc)*s_nStreamdInBlocks, "
        "cudaMemcpyDeviceToHost)",
        where);
    std::vector<uint32_t> refused;
    for (uint32_t k = 0; k < n; ++k) {
      if (placed[k].inserted == 1) continue;
      // The mark is cleared in the copy that goes back to the chunk, so the block starts its next
      // stream-in as not inserted.
      h_input_.desc_[k].inserted = 0;
      refused.push_back(k);
    }
    // These blocks came out of chunks of the grid, which meets the condition for filing. It also
    // sets the bits again of chunks that had been emptied.
    _FileBlocks(h_input_.desc_, h_input_.sdf_, h_input_.color_, refused);
    Events()->Error(27,
                    "Voxel host-to-device swap error encountered. Possibly due to tight load factor. Scene "
                    "integrity compromised.",
                    At("SceneVolumeManager::_SwapBufferToDevice", __LINE__));
  }
}

void SceneVolumeManager::StreamInToDevice(const float3& centre, float radius)
{
  std::vector<int> chunks;
  _CollectChunksInSphere(centre, radius, chunks);
  // Repeats transfers until one stages nothing, which happens once the list is used up. A shortage
  // of device blocks or a refused insertion ends it early, because another round would meet the
  // same obstacle.
  do {
    m_incomingTimer.Start();
    _HostToSwapBuffer(chunks);
    _SwapBufferToDevice();
    m_incomingTimer.Stop();
  } while (s_nStreamdInBlocks > 0 && !m_inputBlocked && !m_insertFailed);
}

// The same loop as StreamInToDevice with another choice of chunks: those touching the box whose
// labels meet the mask.
void SceneVolumeManager::StreamInBox(const float3& lowest, const float3& highest, int32_t labelMask)
{
  std::vector<int> chunks;
  _CollectChunksInBox(lowest, highest, chunks, labelMask);
  do {
    m_incomingTimer.Start();
    _HostToSwapBuffer(chunks);
    _SwapBufferToDevice();
    m_incomingTimer.Stop();
  } while (s_nStreamdInBlocks > 0 && !m_inputBlocked && !m_insertFailed);
}

uint32_t SceneVolumeManager::_StreamInPass(const float3& centre, float radius)
{
  m_streamCentre = centre;
  m_streamRadius = radius;
  // The list is a member so that its memory is reused from frame to frame. Chunks left in it after
  // this single transfer are not lost, as their bits are still set and the next search finds them.
  std::vector<int>& chunks = m_chunkList;
  chunks.clear();
  _CollectChunksInSphere(centre, radius, chunks);
  m_incomingTimer.Start();
  _HostToSwapBuffer(chunks);
  _SwapBufferToDevice();
  m_incomingTimer.Stop();
  return s_nStreamdInBlocks;
}

// ---------------------------------------------------------------------------------------------------
// Per frame and whole volume

void SceneVolumeManager::_StreamAroundFully(const float3& centre, float radius)
{
  const uint32_t parts = m_numParts;
  // A single part makes the outgoing passes cover the whole table, as in StreamOutAll.
  m_numParts = 1;
  m_currentPart = 0;
  m_lastFlushPart = 0;
  _ResetQueueCounter();
  _ResetOutgoingCounter();
  // Out before in: the blocks that leave free the pool space that the arriving ones need.
  StreamOutToHost(centre, radius);
  StreamInToDevice(centre, radius);
  m_numParts = parts;
  m_currentPart = (m_currentPart + 1) % m_numParts;
  m_lastFlushPart = m_currentPart;
  _ResetQueueCounter();
  _ResetOutgoingCounter();
}

// Mode 0 spreads the work over the frames, with one hash slice out and at most one transfer in per
// call, so 100 parts need 100 calls to go round the table. Mode 1 completes both directions at
// once. Other values do nothing.
void SceneVolumeManager::UpdateStreaming(const float3& centre, float radius, int mode)
{
  if (mode == 1) {
    _StreamAroundFully(centre, radius);
  } else if (mode == 0) {
    (void)_StreamOutPass(centre, radius);
    (void)_StreamInPass(centre, radius);
  }
}

void SceneVolumeManager::ProcessAllChunks(LoopOverVolumeFunctor& functor, int32_t labelMask,
                                          const float3& streamingPos, float streamingRadius)
{
  // With the blocks on the host, the occupied range can be found from the chunks alone. Blocks
  // outside the grid stay on the device.
  StreamOutAll();
  // Saved because each box stream-in below overwrites the pose.
  const Quor::Matrix4x4 pose = m_cameraToWorld;
  // The bounds start crossed over, so the first stored chunk sets both. If none is stored they
  // stay crossed, the extents below come out negative and the loop is skipped.
  int3 lowest = m_maxGridPos, highest = m_minGridPos;
  for (int z = m_minGridPos.z; z < m_maxGridPos.z; ++z)
    for (int y = m_minGridPos.y; y < m_maxGridPos.y; ++y)
      for (int x = m_minGridPos.x; x < m_maxGridPos.x; ++x) {
        if (!IsChunkOnHost(make_int3(x, y, z))) continue;
        lowest = make_int3(std::min(lowest.x, x), std::min(lowest.y, y), std::min(lowest.z, z));
        highest = make_int3(std::max(highest.x, x), std::max(highest.y, y), std::max(highest.z, z));
      }
  const float3 e = m_chunkExtents;
  // The lower corner of the lowest chunk, half an extent before its centre.
  const float3 P =
      make_float3(static_cast<float>(lowest.x) * e.x - e.x / 2, static_cast<float>(lowest.y) * e.y - e.y / 2,
                  static_cast<float>(lowest.z) * e.z - e.z / 2);
  // The index of the last 4 m cell along x. Chunks 0 to 9 of 1 m reach from -0.5 to 9.5, and 10 *
  // 0.25 = 2.5 is cut to 2, so cells 0, 1 and 2 cover the range.
  const int Lx = static_cast<int>(std::floor((static_cast<float>(highest.x) * e.x + e.x / 2 - P.x) * 0.25f));
  const int Ly = static_cast<int>(std::floor((static_cast<float>(highest.y) * e.y + e.y / 2 - P.y) * 0.25f));
  const int Lz = static_cast<int>(std::floor((static_cast<float>(highest.z) * e.z + e.z / 2 - P.z) * 0.25f));
  if (Lx >= 0 && Ly >= 0 && Lz >= 0) {
    const int count = (Lx + 1) * (Ly + 1) * (Lz + 1);
    int k = 0;
    bool cancelled = false;
    for (int x = 0; x <= Lx && !cancelled; ++x)
      for (int y = 0; y <= Ly && !cancelled; ++y)
        for (int z = 0; z <= Lz; ++z, ++k) {
          // Asked before each cell. The break leaves the inner loop and the flag stops the two
          // outer ones, after which the restoring steps below still run.
          if ((cancelled = functor.Cancelled())) break;
          const float3 corner =
              make_float3(P.x + 4.0f * static_cast<float>(x), P.y + 4.0f * static_cast<float>(y),
                          P.z + 4.0f * static_cast<float>(z));
          // Clears the previous cell off the device first, so that the pool has to hold little
          // more than one cell with its border.
          StreamOutAll();
          // The box reaches 1 m past the 4 m cell on all sides, so the functor also finds the
          // surroundings of voxels at the cell's faces.
          StreamInBox(make_float3(corner.x - 1.0f, corner.y - 1.0f, corner.z - 1.0f),
                      make_float3(corner.x + 5.0f, corner.y + 5.0f, corner.z + 5.0f), labelMask);
          functor.Apply(make_float3(corner.x + 2.0f, corner.y + 2.0f, corner.z + 2.0f), k, count);
        }
  }
  // The stream-ins left the pose at the middle of a box. It is put back and uploaded before the
  // scan, which selects the blocks in view by it.
  m_cameraToWorld = pose;
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  if (!pose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
  m_worldToCamera = inverse;
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  m_numVisibleBlocks = m_sceneData.ScanVoxelInFrustum(*this);
  NoteChanged();
  DataProcessUtil::UpdateConstCudaHashParams(*this);
  // streamingPos is given in the camera's frame and is carried into the world by the saved pose.
  // The volume around that point is then brought back to the device, since the cells above had
  // replaced it.
  _StreamAroundFully(Apply(pose, streamingPos), streamingRadius);
}
