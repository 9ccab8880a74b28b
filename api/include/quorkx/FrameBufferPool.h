// The process-wide pool of output frames. Every module output registers a group of three buffers whose
// element blocks are allocated once; from then on frames travel as 32-bit handles and nothing is
// allocated or copied per frame. A buffer is free (its owner may fill it), written (filled, not yet
// published) or published (held by a counted number of readers); the last release frees it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "QuorKX_APIExport.h"
#include "QuorKX_Ids.h"
#include "quorkx/ElementDescriptor.h"

// Element types: labels for the host, never interpreted by the framework.
enum ElementType : uint16_t {
  kElementScalar = ElementDataType_Scalar,          // four-byte numbers, single or in arrays
  kElementInteger = ElementDataType_Integer,        // four-byte integers, single or in arrays
  kElementImage8 = ElementDataType_Image8,          // 8-bit image data
  kElementFloatData = ElementDataType_FloatData,    // poses, float images, vertex lists
  kElementFloatImage = ElementDataType_FloatImage,  // a float image
};

constexpr uint32_t MakeElementCode(uint16_t type, uint16_t index)
{
  return (static_cast<uint32_t>(type) << 16) | index;
}

enum FrameBufferState : int32_t {
  kBufferWritten = 0,
  kBufferPublished = 1,
  kBufferFree = 2,
};

class FrameBufferGroup;

class QUORKX_API FrameBufferPool {
public:
  static constexpr int32_t kGroupStride = 100;
  static constexpr int32_t kBuffersPerGroup = 3;

  // The pool, created empty at first use (once, even when several threads ask at the same time).
  static FrameBufferPool* Instance();
  // The pool if it exists, without creating one.
  static FrameBufferPool* Existing();
  // Destroys the pool; the next Instance() creates a new, empty one. Only while no thread uses it.
  static void DestroyInstance();

  FrameBufferPool();
  ~FrameBufferPool();
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // Creates the next group from the list and returns its base handle (100 x group index).
  int RegisterGroup(const ElementDescriptor* list, uint16_t count);
  // The first free buffer of the group handle / 100 goes to *out; false when none is free.
  bool AcquireFreeBuffer(int handle, int* out);
  // Free -> written; false for an invalid handle or a buffer that is not free.
  bool MarkWritten(FrameHandle handle);
  // The element's data pointer in that buffer, in any state; null for an invalid handle or index.
  void* GetElementPointer(FrameHandle handle, uint16_t index);
  bool GetElementDescriptor(FrameHandle handle, uint16_t index, ElementDescriptor* out);
  // As GetElementDescriptor, also giving the bytes of the block the pool allocated for the element
  // (0 for an element the pool gives no block): copies out of the block never read past it.
  bool GetElementBlock(FrameHandle handle, uint16_t index, ElementDescriptor* out, int32_t* capacity);
  // Written or published -> published, one more reader.
  void AddRef(FrameHandle handle);
  // Published: one reader less; the last one frees the buffer.
  void Release(FrameHandle handle);

  // The state and reader count of one buffer, for diagnostics and tests; false for an invalid handle.
  bool GetBufferState(FrameHandle handle, int32_t* state, int32_t* refCount);
  int GroupCount();

private:
  FrameBufferGroup* findGroup(int groupIndex);
  bool decode(FrameHandle handle, FrameBufferGroup** group, int* buffer);

  const int32_t m_groupStride = kGroupStride;
  std::shared_mutex m_groupsMutex;  // registration is exclusive, lookups share it
  std::map<int32_t, std::unique_ptr<FrameBufferGroup>> m_groups;

  static std::atomic<FrameBufferPool*> s_instance;
};
