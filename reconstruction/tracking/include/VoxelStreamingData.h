// The records of block streaming between the device volume and host memory: the descriptor that travels
// with a block, the swap buffers a transfer goes through, the host record of one chunk of the chunk
// grid, the bit array that mirrors which chunks are stored on the host, and the visitor of the whole
// stored volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorgpu/VectorTypes.h"

// What travels with a block between device and host. On the device side of stream-in `firstVoxel` is
// overwritten with the block's new place and `inserted` set once the block is in the hash.
struct alignas(16) BlockDesc {
  int3 blockPos;
  int32_t firstVoxel;
  int32_t inserted;
  uint32_t labelMask;
};
static_assert(sizeof(BlockDesc) == 32, "a block descriptor is two 16-byte words");

// The blocks of one transfer: voxel bytes, colour bytes (absent without colour) and descriptors, block k
// at sdf_[k * byte_sdf_block], color_[k * byte_color_block] and desc_[k]. Device buffers are device
// allocations, host buffers pinned host memory.
struct VoxelSwapBuffer {
  uint8_t* sdf_ = nullptr;
  uint8_t* color_ = nullptr;
  BlockDesc* desc_ = nullptr;
  bool isDevice = false;
  bool hasColor = false;
  int32_t byte_sdf_block = 0;
  int32_t byte_color_block = 0;
  int32_t max_blocks = 0;

  VoxelSwapBuffer() = default;
  VoxelSwapBuffer(int32_t byteSdfBlock, int32_t byteColorBlock, int32_t maxBlocks, bool device);
  ~VoxelSwapBuffer();
  VoxelSwapBuffer(const VoxelSwapBuffer&) = delete;
  VoxelSwapBuffer& operator=(const VoxelSwapBuffer&) = delete;
  VoxelSwapBuffer(VoxelSwapBuffer&& o) noexcept { *this = static_cast<VoxelSwapBuffer&&>(o); }
  VoxelSwapBuffer& operator=(VoxelSwapBuffer&& o) noexcept;

  // Releases the three arrays with the release that matches the kind of memory.
  void Free();
};

// An allocator whose resize leaves new elements uninitialised: a chunk makes room for the blocks of a
// transfer, which are then written into it once (clearing the room first would write it twice).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
  {
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value)
  {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a)
  {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using ChunkBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// The host record of one chunk: its blocks' voxel bytes, colour records and descriptors, in block order.
struct HostChunk {
  ChunkBytes sdf;               // 4096 bytes per block
  ChunkBytes color;             // colourRecords x 2048 bytes per block
  std::vector<BlockDesc> desc;  // one per block
  int colorRecords = 0;         // N^3
  uint32_t labelMask = 0x80000000u;

  HostChunk(int blocksToReserve, int colorRecordsPerBlock);
  int NumBlocks() const { return static_cast<int>(desc.size()); }
  // Removes the first n blocks, keeping the order of the rest.
  void RemoveFront(int n);
  // Releases the three vectors.
  void clear();
};

// One bit per chunk of the grid, on the host and mirrored to the device for the allocation's test.
template <class T>
class BitArray {
public:
  static constexpr unsigned kBitsPerWord = sizeof(T) * 8;

  BitArray() = default;
  ~BitArray();
  BitArray(const BitArray&) = delete;
  BitArray& operator=(const BitArray&) = delete;

  void resize(uint32_t bits) { m_numBits = bits; }
  uint32_t getNumBits() const { return m_numBits; }
  size_t getNumWords() const { return (m_numBits + kBitsPerWord - 1) / kBitsPerWord; }
  size_t getByteWidth() const { return getNumWords() * sizeof(T); }

  // Zeroed host words and device words for the current number of bits.
  void allocate();
  void free();
  void clearAll();
  bool isBitSet(uint32_t i) const { return ((m_data[i / kBitsPerWord] >> (i % kBitsPerWord)) & 1u) != 0; }
  void setBit(uint32_t i) { m_data[i / kBitsPerWord] |= static_cast<T>(T(1) << (i % kBitsPerWord)); }
  void resetBit(uint32_t i) { m_data[i / kBitsPerWord] &= static_cast<T>(~(T(1) << (i % kBitsPerWord))); }
  const T* getRawData() const { return m_data.data(); }
  // Copies the host words to the device and returns the device words.
  const T* getRawData_device();

private:
  uint32_t m_numBits = 0;
  std::vector<T> m_data;
  T* d_data = nullptr;
};

// The visitor that ProcessAllChunks calls once per 4 m cube of the stored volume, with the cube streamed in.
class LoopOverVolumeFunctor {
public:
  virtual ~LoopOverVolumeFunctor() = default;
  virtual void Apply(const float3& cubeCentre, int cubeIndex, int cubeCount) = 0;
  // Asked before each cube: true ends the loop there (the volume is brought back around the streaming
  // centre as after a whole loop).
  virtual bool Cancelled() { return false; }
};
