#include "quorkx/Subject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Observer.h"

// ---------------------------------------------------------------------------------------------------
// Subject

Subject::Subject(const Observer& owner, const char* name, int32_t kind)
    : m_name(name ? name : ""),
      m_kind(kind),
      m_moduleType(owner.m_moduleType),
      m_moduleId(owner.m_id),
      m_lifecycleFlags(owner.lifecycleFlags()),
      m_elementCount(owner.m_elementList ? owner.m_elementCount : 0),
      m_log(owner.m_log),
      m_observers(std::make_shared<const ObserverList>())
{
  if (owner.m_elementList) m_elements.assign(owner.m_elementList, owner.m_elementList + m_elementCount);
}

Subject::~Subject() = default;

std::shared_ptr<const Subject::ObserverList> Subject::observerSnapshot()
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_observers;
}

std::vector<Observer*> Subject::observers() { return *observerSnapshot(); }

void Subject::attach(Observer* observer)
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (std::find(m_observers->begin(), m_observers->end(), observer) != m_observers->end()) {
    std::fprintf(stderr, "Already register\n");
    return;
  }
  // Copy on write: a notify in flight keeps walking the list it took.
  auto next = std::make_shared<ObserverList>(*m_observers);
  next->push_back(observer);
  m_observers = std::move(next);
}

void Subject::detach(Observer* observer)
{
  if (m_log) m_log->DispatchInfo(0, std::string("sub_detach_S_") + m_name, Tessaro_Log::KXLogLevel_10);
  std::fprintf(stderr, "\tdetach %s\t", m_name);
  size_t remaining;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto next = std::make_shared<ObserverList>(*m_observers);
    next->erase(std::remove(next->begin(), next->end(), observer), next->end());
    remaining = next->size();
    m_observers = std::move(next);
  }
  std::fprintf(stderr, "\t%s remain: %d\t", m_name, static_cast<int>(remaining));
  if (m_log) m_log->DispatchInfo(0, std::string("sub_detach_E_") + m_name, Tessaro_Log::KXLogLevel_10);
}

void Subject::notify()
{
  const auto observers = observerSnapshot();
  for (Observer* observer : *observers) observer->receive(this);
}

void Subject::notifyRaw(const unsigned char* colour, float* posteriors)
{
  const auto observers = observerSnapshot();
  for (Observer* observer : *observers) observer->receiveRaw(colour, posteriors);
}

// ---------------------------------------------------------------------------------------------------
// SubjectType

SubjectType::SubjectType(const Observer& owner, const char* name) : Subject(owner, name, kData) {}

SubjectType::~SubjectType() = default;

void SubjectType::publish(FrameHandle handle)
{
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    FrameBufferPool* pool = FrameBufferPool::Instance();
    pool->Release(m_current);
    m_current = handle;
    pool->AddRef(handle);
  }
  // The host's callbacks run without the subject mutex: a callback may send a command whose work waits
  // for another thread (the reconstructor's fusion jobs hand their keyframes on through this subject),
  // and every other thread that reads this subject (copy requests, the observers' intake, the render
  // event) must get on meanwhile. The frame stays current until this thread publishes the next one.
  // The callback lock keeps a callback that was removed from running after its removal has returned.
  {
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    // By index: a callback may remove itself or add another one while the list is walked.
    for (size_t i = 0; i < m_callbacks.size();) {
      const FrameDataCallback callback = m_callbacks[i];
      callback(handle);
      if (i < m_callbacks.size() && m_callbacks[i] == callback) ++i;
    }
  }
  notify();
}

FrameHandle SubjectType::acquireCurrentFrame()
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_current < 0) return -1;
  FrameBufferPool::Instance()->AddRef(m_current);
  return m_current;
}

FrameHandle SubjectType::currentFrame()
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_current;
}

int SubjectType::GetMultiData(DataElementRequest* requests, int count)
{
  if (count <= 0) return KXResult_Success;
  if (!requests) return KXResult_NotHandled;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  FrameBufferPool* pool = FrameBufferPool::Existing();
  if (!pool) return KXResult_NotHandled;
  int result = KXResult_Success;
  for (int i = 0; i < count; ++i) {
    DataElementRequest& request = requests[i];
    ElementDescriptor element;
    int32_t capacity = 0;
    if (!pool->GetElementBlock(m_current, request.index, &element, &capacity)) {
      result = KXResult_NotHandled;
      break;
    }
    if (!element.data) {
      result = KXResult_NoElementData;
      break;
    }
    if (element.flag != 0) {
      result = KXResult_NotHandled;
      continue;
    }
    if (!request.data) continue;
    // Never more than the request asks, the element's size says, or the pool's block holds.
    int64_t bytes = request.size ? *request.size : 0;
    bytes = std::min<int64_t>(bytes, element.size ? *element.size : 0);
    bytes = std::min<int64_t>(bytes, capacity);
    if (bytes > 0) std::memcpy(request.data, element.data, static_cast<size_t>(bytes));
  }
  return result;
}

int SubjectType::GetMultiDataSize(DataElementRequest* requests, int count)
{
  if (count <= 0) return KXResult_Success;
  if (!requests) return KXResult_NotHandled;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  FrameBufferPool* pool = FrameBufferPool::Existing();
  if (!pool) return KXResult_NotHandled;
  for (int i = 0; i < count; ++i) {
    ElementDescriptor element;
    if (!pool->GetElementDescriptor(m_current, requests[i].index, &element)) return KXResult_NotHandled;
    requests[i].size = element.size;
  }
  return KXResult_Success;
}

int SubjectType::addCallback(FrameDataCallback callback)
{
  if (!callback) return KXResult_NotHandled;
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  if (std::find(m_callbacks.begin(), m_callbacks.end(), callback) == m_callbacks.end()) {
    m_callbacks.push_back(callback);
  }
  return KXResult_Success;
}

int SubjectType::removeCallback(FrameDataCallback callback)
{
  if (!callback) return KXResult_NotHandled;
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  auto it = std::find(m_callbacks.begin(), m_callbacks.end(), callback);
  if (it == m_callbacks.end()) return KXResult_Failed;
  m_callbacks.erase(it);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// SubjectType3

SubjectType3::SubjectType3(const Observer& owner, const char* name) : Subject(owner, name, kCommand) {}

SubjectType3::~SubjectType3() = default;

template <class Assign>
int SubjectType3::store(int commandId, int32_t tag, Assign&& assign)
{
  // One command at a time, from the store until its delivery has returned: a second sender is
  // answered busy without touching the record, so it can neither overwrite a command the module has
  // not read yet nor make the module's own read of the record find it busy.
  bool idle = false;
  if (!m_delivering.compare_exchange_strong(idle, true)) return kBusy;
  struct DeliveryEnd {
    std::atomic<bool>& flag;
    ~DeliveryEnd() { flag.store(false); }
  } deliveryEnd{m_delivering};
  {
    std::unique_lock<std::recursive_mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return kBusy;
    m_commandId = commandId;
    assign();
    m_valueTag = tag;
  }
  notify();
  return KXResult_Success;
}

template <class Read>
int SubjectType3::read(Read&& readOut)
{
  std::unique_lock<std::recursive_mutex> lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return kBusy;
  readOut();
  return KXResult_Success;
}

int SubjectType3::SetCommandBool(int commandId, bool value)
{
  return store(commandId, kTagBool, [&] { m_boolValue = value; });
}

int SubjectType3::SetCommandInt(int commandId, int value)
{
  return store(commandId, kTagInt, [&] { m_intValue = value; });
}

int SubjectType3::SetCommandFloat(int commandId, float value)
{
  return store(commandId, kTagFloat, [&] { m_floatValue = value; });
}

int SubjectType3::SetCommandString(int commandId, const char* value)
{
  return store(commandId, kTagString, [&] { m_stringValue = value ? value : ""; });
}

int SubjectType3::SetCommandFloat3(int commandId, float x, float y, float z)
{
  return store(commandId, kTagFloat3, [&] {
    m_float3Value[0] = x;
    m_float3Value[1] = y;
    m_float3Value[2] = z;
  });
}

int SubjectType3::GetCommandTag(int* tag)
{
  return read([&] {
    if (tag) *tag = m_valueTag;
  });
}

int SubjectType3::GetCommandBool(int* commandId, bool* value)
{
  return read([&] {
    if (commandId) *commandId = m_commandId;
    if (value) *value = m_boolValue;
  });
}

int SubjectType3::GetCommandInt(int* commandId, int* value)
{
  return read([&] {
    if (commandId) *commandId = m_commandId;
    if (value) *value = m_intValue;
  });
}

int SubjectType3::GetCommandString(int* commandId, std::string* value)
{
  return read([&] {
    if (commandId) *commandId = m_commandId;
    if (value) *value = m_stringValue;
  });
}

int SubjectType3::GetCommandFloat3(int* commandId, float* x, float* y, float* z)
{
  return read([&] {
    if (commandId) *commandId = m_commandId;
    if (x) *x = m_float3Value[0];
    if (y) *y = m_float3Value[1];
    if (z) *z = m_float3Value[2];
  });
}
