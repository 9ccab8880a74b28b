/*
 * Provides the common machinery of a processing module: links to input subjects, a worker thread,
 * frame pacing, and the intake and output of pooled frames. An arriving frame is queued in a
 * single pending slot and the worker is woken by a notify call; the worker then runs mainf and,
 * unless pacing skips the pass, process. Output goes through registration, acquiring a free
 * buffer, filling its elements and publishing it. m_inputMutex guards the links and the pending
 * frame, while m_readyMutex guards the wake-up flags.
 */
#include "quorkx/Observer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

namespace {

int64_t steadyNanoseconds()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void logInfo(TessaroLogSystem* log, const std::string& message, Tessaro_Log::KXLogLevel level)
{
  if (log) log->DispatchInfo(0, message, level);
}

}  // namespace

Observer::Observer() = default;

Observer::~Observer()
{
  // Gives the pending reference back, since otherwise that buffer would stay published and
  // unavailable to its producer.
  dropPendingFrame();
  delete m_log2;
  m_log2 = nullptr;
  delete m_log;
  m_log = nullptr;
  // Must come before the output subject is deleted, because the flags are also written into that
  // subject.
  setLifecycleFlags(kFlagReleased);
  delete m_outputSubject;
  m_outputSubject = nullptr;
  m_elementList = nullptr;
}

int Observer::GetParameterNativePtr(int, void**) { return KXResult_Failed; }

int Observer::SetParameterNativePtr(int, void*) { return KXResult_Failed; }

void Observer::renderEvent(int) {}

// ---------------------------------------------------------------------------------------------------
// Links

void Observer::link(Subject* source)
{
  if (!source) return;
  std::lock_guard<std::mutex> lock(m_inputMutex);
  const std::string text = std::string(source->m_name) + "_link_to_" + m_name;
  // Links are unique by kind, not by subject: a second source of an already observed kind is
  // refused, even if it is a different object.
  if (std::find(m_observedKinds.begin(), m_observedKinds.end(), source->m_kind) != m_observedKinds.end()) {
    std::fprintf(stderr, "\n%s observer %s {%d}(already)\n", m_name, source->m_name,
                 static_cast<int>(source->m_kind));
    logInfo(m_log, text + "_mode(already)", Tessaro_Log::KXLogLevel_5);
    return;
  }
  logInfo(m_log, text + "_mode(first)", Tessaro_Log::KXLogLevel_5);
  std::fprintf(stderr, "\n%s observer %s (first)\n", m_name, source->m_name);
  // Called with m_inputMutex held, so attach must not call back into a method of this observer
  // that locks it. The two vectors below are parallel and have to grow together.
  source->attach(this);
  m_observedSubjects.push_back(source);
  m_observedKinds.push_back(source->m_kind);
}

void Observer::unlink(Subject* source)
{
  if (!source) return;
  std::lock_guard<std::mutex> lock(m_inputMutex);
  source->detach(this);
  auto it = std::find(m_observedSubjects.begin(), m_observedSubjects.end(), source);
  if (it == m_observedSubjects.end()) return;
  // The kind is erased first because its position is computed from the iterator, which erasing the
  // subject would invalidate.
  m_observedKinds.erase(m_observedKinds.begin() + (it - m_observedSubjects.begin()));
  m_observedSubjects.erase(it);
}

Subject* Observer::observedSubject(int32_t kind)
{
  std::lock_guard<std::mutex> lock(m_inputMutex);
  for (size_t i = 0; i < m_observedKinds.size(); ++i) {
    if (m_observedKinds[i] == kind) return m_observedSubjects[i];
  }
  return nullptr;
}

// The caller must hold m_inputMutex. Returns -1 for a subject that is not linked.
int32_t Observer::observedKindLocked(const Subject* source) const
{
  for (size_t i = 0; i < m_observedSubjects.size(); ++i) {
    if (m_observedSubjects[i] == source) return m_observedKinds[i];
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------------
// Thread

void Observer::startThread(std::thread& out)
{
  // Set before the thread exists; otherwise the new thread could read false and end on its first
  // pass.
  m_running.store(true);
  out = std::thread(&Observer::runThread, this);
}

void Observer::runThread() noexcept
{
  // An exception leaving this noexcept function would terminate the process. The nested try blocks
  // are needed because threadEnd can throw as well.
  try {
    threadLoop();
  } catch (const std::exception& e) {
    if (m_log) {
      m_log->DispatchError(0, std::string("module thread ended by an exception: ") + e.what(),
                           "Observer::runThread:" + std::to_string(__LINE__));
    }
    try {
      endThread();
    } catch (...) {
    }
  } catch (...) {
    if (m_log) {
      m_log->DispatchError(0, "module thread ended by an exception",
                           "Observer::runThread:" + std::to_string(__LINE__));
    }
    try {
      endThread();
    } catch (...) {
    }
  }
}

int Observer::endThread()
{
  const int result = threadEnd();
  // Set only after threadEnd has returned, so the flag tells others that the module's own cleanup
  // is over.
  setLifecycleFlags(kFlagThreadEnded);
  return result;
}

int Observer::threadLoop()
{
  for (;;) {
    mainf();
    if (!m_skip) {
      {
        std::unique_lock<std::mutex> lock(m_readyMutex);
        // The predicate does not look at m_running. Whoever clears that flag must also call a
        // notify method, or a waiting thread sleeps on.
        m_readyCondition.wait(lock, [this] { return m_dataReady || m_commandReady; });
        // Taken before the pass: a command that comes while process runs is not lost.
        m_commandReady = false;
      }
      if (!m_running.load()) return endThread();
      process();
      // A frame queued while process ran stays pending until the next arrival wakes the thread.
      std::lock_guard<std::mutex> lock(m_readyMutex);
      m_dataReady = false;
    }
    if (!m_running.load()) return endThread();
  }
}

void Observer::notifyDataReady()
{
  {
    std::lock_guard<std::mutex> lock(m_readyMutex);
    // Changed under the mutex so the change cannot fall between the waiter's check and its sleep,
    // which would lose the wake-up.
    m_dataReady = true;
  }
  m_readyCondition.notify_all();
}

void Observer::notifyCommandReady()
{
  {
    std::lock_guard<std::mutex> lock(m_readyMutex);
    m_commandReady = true;
  }
  m_readyCondition.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle flags and subjects

void Observer::setLifecycleFlags(uint32_t bits)
{
  // fetch_or returns the old value, so the new bits are added again for the mirror copy: old flags
  // 1 with bits 4 return 1 and store 5. Bits are only ever added here.
  const uint32_t flags = m_lifecycleFlags.fetch_or(bits) | bits;
  if (m_outputSubject) m_outputSubject->m_lifecycleFlags.store(flags);
}

SubjectType* Observer::dataSubject() const
{
  // The kind check is what makes the downcast below valid; other subjects yield null.
  if (!m_outputSubject || m_outputSubject->m_kind != Subject::kData) return nullptr;
  return static_cast<SubjectType*>(m_outputSubject);
}

// ---------------------------------------------------------------------------------------------------
// Frame pacing

bool Observer::setFramePacingBool(int id, bool value)
{
  if (id != kParamPacingEnabled) return false;
  m_pacingEnabled.store(value);
  return true;
}

bool Observer::setFramePacingInt(int id, int value)
{
  if (id != kParamPacingRate) return false;
  // Zero and negative rates fall back to 30, which also keeps the division below from dividing by
  // zero. A rate of 50 gives a period of 20 ms.
  const int rate = value > 0 ? value : 30;
  m_targetFrameRate.store(rate);
  // Computed in single precision: 30 frames a second give 33.33333206 ms.
  m_framePeriod.store(static_cast<double>(1000.0f / static_cast<float>(rate)));
  return true;
}

bool Observer::getFramePacingBool(int id, bool* out) const
{
  if (id != kParamPacingEnabled || !out) return false;
  *out = m_pacingEnabled.load();
  return true;
}

void Observer::framePacingStep()
{
  if (!m_pacingEnabled.load()) {
    m_skip = false;
    return;
  }
  m_currentTime = steadyNanoseconds();
  m_elapsed = static_cast<double>(m_currentTime - m_lastStepTime) / 1e9;
  // The period is in milliseconds and m_elapsed in seconds. With a 20 ms period, 12,000,000 ns
  // become 0.012 s, or 12 ms, so the pass is skipped after a 1 ms sleep; at exactly 20 ms it runs.
  if (m_framePeriod.load() > m_elapsed * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_skip = true;
  } else {
    m_skip = false;
  }
}

void Observer::stampStepTime() { m_lastStepTime = steadyNanoseconds(); }

// ---------------------------------------------------------------------------------------------------
// Frame intake

bool Observer::queueFrameLocked(SubjectType* source)
{
  const FrameHandle handle = source ? source->acquireCurrentFrame() : -1;
  if (handle < 0) return false;  // nothing published: keep what is pending
  // Only the newest frame is kept. The older one was never taken, so its reference is returned
  // here before the slot is overwritten. Handle 0 is valid, hence the comparison with >= 0.
  if (m_pendingFrame >= 0) FrameBufferPool::Instance()->Release(m_pendingFrame);
  m_pendingFrame = handle;
  m_pendingArrival = steadyNanoseconds();
  return true;
}

FrameHandle Observer::takePendingFrame()
{
  std::lock_guard<std::mutex> lock(m_inputMutex);
  const FrameHandle handle = m_pendingFrame;
  // Emptying the slot without a Release passes the reference to the caller, who must release it
  // when done.
  m_pendingFrame = -1;
  // Restarts the pacing interval even when no frame was pending, and supplies the arrival time
  // used in that case.
  stampStepTime();
  m_takenArrival = handle >= 0 ? m_pendingArrival : m_lastStepTime;
  return handle;
}

FrameHandle Observer::pendingFrame()
{
  std::lock_guard<std::mutex> lock(m_inputMutex);
  // No reference is added, so the frame may be replaced and released once the lock is gone.
  return m_pendingFrame;
}

void Observer::dropPendingFrame()
{
  std::lock_guard<std::mutex> lock(m_inputMutex);
  if (m_pendingFrame < 0) return;
  // Uses Existing so that an observer destroyed after the pool does not create a new one.
  if (FrameBufferPool* pool = FrameBufferPool::Existing()) pool->Release(m_pendingFrame);
  m_pendingFrame = -1;
}

// ---------------------------------------------------------------------------------------------------
// Output frames

bool Observer::registerOutputElements(const OutputElement* elements, uint16_t count)
{
  // A repeated call succeeds without looking at its arguments; the first registration stays in
  // force.
  if (lifecycleFlags() & kFlagOutputRegistered) return true;
  if (count > 0 && !elements) return false;
  m_elementSizes = std::make_unique<int32_t[]>(count);
  m_elementStorage = std::make_unique<ElementDescriptor[]>(count);
  for (uint16_t i = 0; i < count; ++i) {
    m_elementSizes[i] = elements[i].size;
    // Flag 0 asks the pool to allocate the block. The size pointer leads into m_elementSizes,
    // which must stay in place because the pool's descriptors keep it.
    m_elementStorage[i] = ElementDescriptor{0u, elements[i].code, &m_elementSizes[i], nullptr};
  }
  m_elementCount = count;
  m_elementList = m_elementStorage.get();
  m_writeHandle = FrameBufferPool::Instance()->RegisterGroup(m_elementList, count);
  // Set last, so acquireOutputFrame cannot pass the flag check before m_writeHandle names a
  // registered group.
  setLifecycleFlags(kFlagOutputRegistered);
  return true;
}

bool Observer::acquireOutputFrame()
{
  if (!(lifecycleFlags() & kFlagOutputRegistered)) return false;
  // The old handle selects the group and is replaced by the free buffer's handle. If all buffers
  // are in use it stays unchanged and the call returns false.
  return FrameBufferPool::Instance()->AcquireFreeBuffer(m_writeHandle, &m_writeHandle);
}

void* Observer::outputElement(uint16_t index) const
{
  return FrameBufferPool::Instance()->GetElementPointer(m_writeHandle, index);
}

bool Observer::publishOutputFrame()
{
  SubjectType* subject = dataSubject();
  // Marking must precede publish, because AddRef ignores a buffer that is still free. Without a
  // data subject nothing is marked and the buffer remains available.
  if (!subject || !FrameBufferPool::Instance()->MarkWritten(m_writeHandle)) return false;
  subject->publish(m_writeHandle);
  return true;
}
