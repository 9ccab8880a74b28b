/*
 * Keeps groups of preallocated frame buffers and hands them out by integer handle, so frames pass
 * between modules without copying. A handle is the group index times m_groupStride plus the buffer
 * index. A buffer goes from free to written in MarkWritten, to published on the first AddRef, and
 * back to free when Release drops the last reference. The shared mutex guards the group map, and a
 * mutex in each group guards the states and counts of its buffers.
 */
#include "quorkx/FrameBufferPool.h"

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Element blocks are aligned for vector loads over images and vertex lists.
constexpr std::align_val_t kBlockAlignment{64};

void* allocateBlock(int32_t size)
{
  // A negative size marks an element without a valid size. Zero is accepted and yields a non-null
  // block of capacity 0; a failed allocation gives null instead of throwing.
  if (size < 0) return nullptr;
  return ::operator new(static_cast<size_t>(size), kBlockAlignment, std::nothrow);
}

void freeBlock(void* block)
{
  // Memory from the aligned operator new must go back through the delete that takes the same
  // alignment.
  if (block) ::operator delete(block, kBlockAlignment);
}

std::mutex& instanceMutex()
{
  // Built on first use, so the lock is ready even when another static initializer asks for the
  // pool.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

struct FrameBuffer {
  std::vector<ElementDescriptor> elements;  // flag-0 elements point at blocks owned by this buffer
  std::vector<int32_t> capacity;            // bytes allocated for each element's block
  uint16_t elementCount = 0;
  int32_t state = kBufferFree;
  int32_t refCount = 0;
};

class FrameBufferGroup {
public:
  FrameBufferGroup(const ElementDescriptor* list, uint16_t count) : m_template(list, list + count)
  {
    for (FrameBuffer& buffer : m_buffers) {
      buffer.elements = m_template;
      buffer.capacity.assign(count, 0);
      buffer.elementCount = count;
      for (uint16_t i = 0; i < count; ++i) {
        ElementDescriptor& element = buffer.elements[i];
        if (element.flag != 0) continue;
        // A block that cannot be allocated (or has no valid size) stays null; copies report it.
        const int32_t size = element.size ? *element.size : -1;
        element.data = allocateBlock(size);
        // Records what was really allocated. The size pointer still refers to the registering
        // module's storage, while this number stays fixed with the block; 0 means no usable bytes.
        if (element.data) buffer.capacity[i] = size;
      }
    }
  }

  ~FrameBufferGroup()
  {
    for (FrameBuffer& buffer : m_buffers) {
      for (const ElementDescriptor& element : buffer.elements) {
        if (element.flag == 0) freeBlock(element.data);
      }
    }
  }

  FrameBufferGroup(const FrameBufferGroup&) = delete;
  FrameBufferGroup& operator=(const FrameBufferGroup&) = delete;

  FrameBuffer& buffer(int index) { return m_buffers[static_cast<size_t>(index)]; }
  std::mutex& mutex() { return m_mutex; }

private:
  std::vector<ElementDescriptor> m_template;  // the list as the module registered it
  std::array<FrameBuffer, FrameBufferPool::kBuffersPerGroup> m_buffers;
  std::mutex m_mutex;  // guards the states and reference counts; always the innermost lock
};

std::atomic<FrameBufferPool*> FrameBufferPool::s_instance{nullptr};

FrameBufferPool* FrameBufferPool::Instance()
{
  // Fast path without the mutex. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees a fully built pool. The second load, under the mutex, stops
  // two first callers from each creating one.
  FrameBufferPool* pool = s_instance.load(std::memory_order_acquire);
  if (pool) return pool;
  std::lock_guard<std::mutex> lock(instanceMutex());
  pool = s_instance.load(std::memory_order_relaxed);
  if (!pool) {
    pool = new FrameBufferPool();
    s_instance.store(pool, std::memory_order_release);
  }
  return pool;
}

// Never creates a pool, which suits teardown code that has something to return only if a pool is
// still there.
FrameBufferPool* FrameBufferPool::Existing() { return s_instance.load(std::memory_order_acquire); }

void FrameBufferPool::DestroyInstance()
{
  // Holding the creation mutex keeps Instance from building a new pool halfway through. Pool,
  // group and element pointers obtained earlier are invalid afterwards, so their users must be
  // finished.
  std::lock_guard<std::mutex> lock(instanceMutex());
  delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
}

FrameBufferPool::FrameBufferPool() = default;

FrameBufferPool::~FrameBufferPool() { m_groups.clear(); }

int FrameBufferPool::RegisterGroup(const ElementDescriptor* list, uint16_t count)
{
  if (!list) count = 0;
  // The blocks are allocated before the map is locked, so lookups by other modules do not wait for
  // it. A null list registers an empty group.
  auto group = std::make_unique<FrameBufferGroup>(list, count);
  std::unique_lock<std::shared_mutex> lock(m_groupsMutex);
  // Groups are not erased one by one, so the map size is always an unused index. The first group
  // gets index 0 and handle 0, which makes 0 a valid handle.
  const int32_t index = static_cast<int32_t>(m_groups.size());
  m_groups.emplace(index, std::move(group));
  return m_groupStride * index;
}

FrameBufferGroup* FrameBufferPool::findGroup(int groupIndex)
{
  // Groups live until the pool is destroyed, so the pointer stays good after the lookup lock.
  std::shared_lock<std::shared_mutex> lock(m_groupsMutex);
  auto it = m_groups.find(groupIndex);
  return it == m_groups.end() ? nullptr : it->second.get();
}

bool FrameBufferPool::decode(FrameHandle handle, FrameBufferGroup** group, int* buffer)
{
  const int groupIndex = handle / m_groupStride;
  const int bufferIndex = handle % m_groupStride;
  // Division truncates toward zero, so a negative handle gives a negative quotient or remainder
  // and is refused here. With a stride of 10, handle 21 would split into group 2 and buffer 1.
  if (groupIndex < 0 || bufferIndex < 0 || bufferIndex >= kBuffersPerGroup) return false;
  *group = findGroup(groupIndex);
  *buffer = bufferIndex;
  return *group != nullptr;
}

bool FrameBufferPool::AcquireFreeBuffer(int handle, int* out)
{
  // Any handle of the group will do, since the buffer part is divided away: with a stride of 10,
  // handle 21 searches from 20. A caller can therefore pass in the handle it used last.
  FrameBufferGroup* group = findGroup(handle / m_groupStride);
  if (!group || !out) return false;
  std::lock_guard<std::mutex> lock(group->mutex());
  for (int i = 0; i < kBuffersPerGroup; ++i) {
    // The buffer is chosen but not reserved. It stays free until MarkWritten, so a second call
    // before that returns the same one. When none is free, out keeps its old value.
    if (group->buffer(i).state == kBufferFree) {
      *out = (handle / m_groupStride) * m_groupStride + i;
      return true;
    }
  }
  return false;
}

bool FrameBufferPool::MarkWritten(FrameHandle handle)
{
  FrameBufferGroup* group;
  int index;
  if (!decode(handle, &group, &index)) return false;
  std::lock_guard<std::mutex> lock(group->mutex());
  FrameBuffer& buffer = group->buffer(index);
  // Refuses a buffer that is already written or published, so one handle cannot be marked twice
  // without being freed in between.
  if (buffer.state != kBufferFree) return false;
  buffer.state = kBufferWritten;
  return true;
}

void* FrameBufferPool::GetElementPointer(FrameHandle handle, uint16_t index)
{
  ElementDescriptor element;
  return GetElementDescriptor(handle, index, &element) ? element.data : nullptr;
}

bool FrameBufferPool::GetElementDescriptor(FrameHandle handle, uint16_t index, ElementDescriptor* out)
{
  int32_t capacity;
  return GetElementBlock(handle, index, out, &capacity);
}

bool FrameBufferPool::GetElementBlock(FrameHandle handle, uint16_t index, ElementDescriptor* out,
                                      int32_t* capacity)
{
  FrameBufferGroup* group;
  int bufferIndex;
  if (!out || !capacity || !decode(handle, &group, &bufferIndex)) return false;
  // Descriptors never change after registration: no group lock is needed to read them.
  const FrameBuffer& buffer = group->buffer(bufferIndex);
  // On failure neither output is written. On success the descriptor is a copy, but its data
  // pointer still leads to the block owned by the pool.
  if (index >= buffer.elementCount) return false;
  *out = buffer.elements[index];
  *capacity = buffer.capacity[index];
  return true;
}

void FrameBufferPool::AddRef(FrameHandle handle)
{
  FrameBufferGroup* group;
  int index;
  if (!decode(handle, &group, &index)) return;
  std::lock_guard<std::mutex> lock(group->mutex());
  FrameBuffer& buffer = group->buffer(index);
  // A free buffer takes no reference, so MarkWritten has to come first. The first reference moves
  // a written buffer to published with a count of 1.
  if (buffer.state == kBufferWritten || buffer.state == kBufferPublished) {
    ++buffer.refCount;
    buffer.state = kBufferPublished;
  }
}

void FrameBufferPool::Release(FrameHandle handle)
{
  FrameBufferGroup* group;
  int index;
  if (!decode(handle, &group, &index)) return;
  std::lock_guard<std::mutex> lock(group->mutex());
  FrameBuffer& buffer = group->buffer(index);
  if (buffer.state != kBufferPublished) return;
  // With two references, the first Release leaves 1 and the buffer stays published; the second
  // reaches 0 and frees it for reuse, after which its contents may be overwritten.
  if (--buffer.refCount < 1) buffer.state = kBufferFree;
}

bool FrameBufferPool::GetBufferState(FrameHandle handle, int32_t* state, int32_t* refCount)
{
  FrameBufferGroup* group;
  int index;
  if (!decode(handle, &group, &index)) return false;
  std::lock_guard<std::mutex> lock(group->mutex());
  const FrameBuffer& buffer = group->buffer(index);
  // Both values are read under one lock and so belong together, but they can be out of date once
  // the call returns. Either output may be null.
  if (state) *state = buffer.state;
  if (refCount) *refCount = buffer.refCount;
  return true;
}

int FrameBufferPool::GroupCount()
{
  std::shared_lock<std::shared_mutex> lock(m_groupsMutex);
  return static_cast<int>(m_groups.size());
}
