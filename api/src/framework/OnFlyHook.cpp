/*
 * Passes image pairs out for external processing and turns the disparity that comes back into
 * depth for observers. PushFrame stores one pair and marks it pending, PushDisparity answers it by
 * sequence number, and the observer keeps a copy of the latest depth. A second subject announces
 * rotation matrices. OnFlyHook ties these objects to their sources and takes them apart in a fixed
 * order.
 */
#include "quorkx/OnFlyHook.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------------
// OnFlyDataInputSubject

OnFlyDataInputSubject::OnFlyDataInputSubject(int width, int height, uint32_t depthPixels)
    : m_width(std::max(width, 0)),
      m_height(std::max(height, 0)),
      m_minInputBytes(static_cast<uint64_t>(m_width) * static_cast<uint64_t>(m_height) * 4u),
      m_left(new unsigned char[static_cast<size_t>(m_width) * m_height * 3]),
      m_right(new unsigned char[static_cast<size_t>(m_width) * m_height * 3]),
      m_depthPixels(depthPixels),
      m_depth(new float[depthPixels]())
{
}

// Defaulted because the buffers are released by their own smart pointers.
OnFlyDataInputSubject::~OnFlyDataInputSubject() = default;

bool OnFlyDataInputSubject::pending()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending;
}

namespace {

// Four channels B, G, R, A in, three channels B, G, R out.
void dropAlpha(const unsigned char* in, unsigned char* out, size_t pixels)
{
  for (size_t i = 0; i < pixels; ++i) {
    out[3 * i + 0] = in[4 * i + 0];
    out[3 * i + 1] = in[4 * i + 1];
    out[3 * i + 2] = in[4 * i + 2];
  }
}

}  // namespace

int OnFlyDataInputSubject::PushFrame(const unsigned char* left, const unsigned char* right,
                                     uint32_t inputBytes, uint32_t frameSequence)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // A pair that is still pending is not overwritten, so the stored images keep matching
  // m_frameSequence. The size check counts four bytes per pixel for each image: 640 x 480 needs
  // 1,228,800 bytes, of which 921,600 are stored.
  if (m_pending || !left || !right || inputBytes < m_minInputBytes) return 0;
  const size_t pixels = static_cast<size_t>(m_width) * m_height;
  dropAlpha(left, m_left.get(), pixels);
  dropAlpha(right, m_right.get(), pixels);
  m_frameSequence = frameSequence;
  m_pending = true;
  return 1;
}

int OnFlyDataInputSubject::PushDisparity(const float* disparity, const void*, float scale,
                                         uint32_t frameSequence)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pending) return 0;
  if (frameSequence != m_frameSequence || !disparity ||
      static_cast<uint64_t>(m_depthPixels) * 4u > kMaxDepthBytes) {
    // A wrong sequence number, null data or an oversized depth map gives up the pending pair, so
    // PushFrame can accept the next one.
    m_pending = false;
    return 0;
  }
  for (uint32_t i = 0; i < m_depthPixels; ++i) {
    // With scale 100 a disparity of 4 gives depth 25. Zero, negative and NaN disparities fail the
    // comparison and become 0, which avoids a division by zero.
    m_depth[i] = disparity[i] > 0.0f ? scale / disparity[i] : 0.0f;
  }
  // Sent with m_mutex still held, so a receiver must not call back into methods that lock it.
  // onFlyUpdate compares against this exact text.
  tellLocked(this, "Disparity");
  return 1;
}

// ---------------------------------------------------------------------------------------------------
// OnFlyDataOutputSubject

OnFlyDataOutputSubject::OnFlyDataOutputSubject(uint32_t matrixBytes) : m_matrixBytes(matrixBytes) {}

int OnFlyDataOutputSubject::PushRotations(const double* first, const double* second)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!first || !second || m_matrixBytes > kMaxMatrixBytes) return 0;
  // Only the pointers are stored, so the caller's arrays must stay alive as long as they may be
  // read.
  m_first = first;
  m_second = second;
  tellLocked(this, "Rotation Matrice");
  return 1;
}

// ---------------------------------------------------------------------------------------------------
// OnFlyObserver

OnFlyObserver::OnFlyObserver()
{
  m_thread = std::thread([this] {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The thread does no work and sleeps until stop. The predicate covers a stop that comes before
    // the wait begins, as well as spurious wake-ups.
    m_condition.wait(lock, [this] { return !m_running; });
  });
}

OnFlyObserver::~OnFlyObserver()
{
  // stop must come first, or the join would wait forever; calling it again after an earlier stop
  // does no harm.
  stop();
  if (m_thread.joinable()) m_thread.join();
}

void OnFlyObserver::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }
  m_condition.notify_all();
}

bool OnFlyObserver::running()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

void OnFlyObserver::onFlyUpdate(OnFlyDataInputSubject* subject, const std::string& what)
{
  if (!subject || what != "Disparity") return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return;
  // Copies the values, so the subject may reuse its depth buffer for the next frame. Updates after
  // stop are ignored.
  m_buffer.assign(subject->depth(), subject->depth() + subject->depthPixels());
  m_frameSequence = subject->frameSequence();
  m_hasDepth = true;
}

bool OnFlyObserver::latestDepth(std::vector<float>* depth, uint32_t* frameSequence)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // The result is not consumed: repeated calls return the same depth until a newer one arrives.
  // Either output may be null.
  if (!m_hasDepth) return false;
  if (depth) *depth = m_buffer;
  if (frameSequence) *frameSequence = m_frameSequence;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// OnFlyHook

void OnFlyHook::Disable()
{
  if (m_observer) m_observer->stop();
  if (m_output && !m_keepRotations) {
    // Static because PushRotations keeps the pointers. Identity is sent while the sink is still
    // attached, so it can return to no rotation.
    static const double kIdentity[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    m_output->PushRotations(kIdentity, kIdentity);
  }
  if (m_output && m_rotationSink) m_output->Detach(m_rotationSink);
  for (OnFlyDataSourceHandle* source : {m_cameraSource, m_depthSource}) {
    if (!source) continue;
    // The source's own lock protects its hook pointer. It is released after each turn, so the same
    // source in both roles does not deadlock.
    std::lock_guard<std::mutex> lock(source->m_hookMutex);
    source->m_hook = nullptr;
  }
  // The observer is detached before either object is deleted, so the input holds no pointer to a
  // dead observer. Clearing the members lets Disable run twice; the sources and the sink are not
  // deleted here.
  if (m_input && m_observer) m_input->Detach(m_observer);
  delete m_output;
  m_output = nullptr;
  delete m_input;
  m_input = nullptr;
  delete m_observer;
  m_observer = nullptr;
  m_cameraSource = nullptr;
  m_depthSource = nullptr;
  m_rotationSink = nullptr;
}

// Returns a reference to the single process-wide pointer, so callers can both read and replace it.
// It starts as null.
OnFlyHook*& OnFlyHook::Active()
{
  static OnFlyHook* active = nullptr;
  return active;
}
