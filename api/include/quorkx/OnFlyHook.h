// The on-the-fly data hook: a side channel through which the camera device module and the depth module
// can hand stereo frames and depth to an outside consumer, and through which that consumer can hand
// replaced rectifying rotations back to the undistortion module. The sources push only while their hook
// pointer is set; the process-wide record stays empty unless a consumer installs one, and the public
// interface's stop tears it down.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_APIExport.h"

// A sink of a hook subject, told with a short text of what arrived.
template <class SubjectT>
class QUORKX_API ObserverInterface {
public:
  virtual ~ObserverInterface() = default;
  virtual void onFlyUpdate(SubjectT* subject, const std::string& what) = 0;
};

// Sink list shared by the hook subjects. Sinks are told under the subject's mutex, so a sink may read
// the subject's buffers in its update but must not call back into the subject.
template <class SubjectT>
class QUORKX_API OnFlyDataSubject {
public:
  using Sink = ObserverInterface<SubjectT>;

  void Attach(Sink* sink)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sink) m_sinks.push_back(sink);
  }
  // Removes every entry equal to sink.
  void Detach(Sink* sink)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
  }

protected:
  // With m_mutex held.
  void tellLocked(SubjectT* self, const std::string& what)
  {
    for (Sink* sink : m_sinks) sink->onFlyUpdate(self, what);
  }

  std::vector<Sink*> m_sinks;
  std::mutex m_mutex;
};

// Frames and depth from the sources, kept until the consumer has taken them.
class QUORKX_API OnFlyDataInputSubject : public OnFlyDataSubject<OnFlyDataInputSubject> {
public:
  static constexpr uint32_t kMaxDepthBytes = 640u * 480u * 4u;

  // Images of width x height, four channels in, three kept; depthPixels depth values.
  OnFlyDataInputSubject(int width, int height, uint32_t depthPixels);
  ~OnFlyDataInputSubject();

  // Takes a stereo pair when no frame is pending and the input holds a whole four-channel image:
  // 1, else 0.
  int PushFrame(const unsigned char* left, const unsigned char* right, uint32_t inputBytes,
                uint32_t frameSequence);
  // Turns the disparity of the pending frame into depth (scale / disparity, 0 where the disparity is
  // not positive) and tells the sinks "Disparity": 1. No pending frame: 0; another sequence or more
  // depth than 640 x 480: the pending frame is dropped, 0.
  int PushDisparity(const float* disparity, const void* unused, float scale, uint32_t frameSequence);

  // For sinks, inside their update.
  const unsigned char* leftImage() const { return m_left.get(); }
  const unsigned char* rightImage() const { return m_right.get(); }
  const float* depth() const { return m_depth.get(); }
  uint32_t frameSequence() const { return m_frameSequence; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  uint32_t depthPixels() const { return m_depthPixels; }
  bool pending();

private:
  bool m_pending = false;
  uint32_t m_frameSequence = 0;
  int m_width;
  int m_height;
  uint64_t m_minInputBytes;
  std::unique_ptr<unsigned char[]> m_left;
  std::unique_ptr<unsigned char[]> m_right;
  uint32_t m_depthPixels;
  std::unique_ptr<float[]> m_depth;
};

// Rectifying rotations from the consumer to the undistortion module.
class QUORKX_API OnFlyDataOutputSubject : public OnFlyDataSubject<OnFlyDataOutputSubject> {
public:
  static constexpr uint32_t kMaxMatrixBytes = 72;  // a 3 x 3 matrix of doubles

  explicit OnFlyDataOutputSubject(uint32_t matrixBytes = kMaxMatrixBytes);

  // Stores both rotations and tells the sinks "Rotation Matrice": 1; 0 for a null rotation or a
  // matrix size above 72 bytes.
  int PushRotations(const double* first, const double* second);

  // For sinks, inside their update.
  const double* firstRotation() const { return m_first; }
  const double* secondRotation() const { return m_second; }
  uint32_t matrixBytes() const { return m_matrixBytes; }

private:
  const double* m_first = nullptr;
  const double* m_second = nullptr;
  uint32_t m_matrixBytes;
};

// The part of a source module (camera device, depth) that the hook reaches: the input subject it pushes
// to, null while no hook is installed, and the mutex the source holds around each push.
struct OnFlyDataSourceHandle {
  std::mutex m_hookMutex;
  OnFlyDataInputSubject* m_hook = nullptr;
};

// The part of the consumer through which it sends rotations back.
struct OnFlyDataSinkHandle {
  OnFlyDataOutputSubject* m_rotationOutput = nullptr;
};

// The consumer's end of the input subject: keeps a copy of the newest depth with its sequence. Its
// thread idles until the hook is torn down.
class QUORKX_API OnFlyObserver : public ObserverInterface<OnFlyDataInputSubject>, public OnFlyDataSinkHandle {
public:
  OnFlyObserver();
  ~OnFlyObserver() override;  // joins the thread

  void onFlyUpdate(OnFlyDataInputSubject* subject, const std::string& what) override;
  void stop();
  bool running();
  // Copies the newest depth out; false when none arrived yet.
  bool latestDepth(std::vector<float>* depth, uint32_t* frameSequence);

private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_running = true;
  bool m_hasDepth = false;
  uint32_t m_frameSequence = 0;
  std::vector<float> m_buffer;
  std::thread m_thread;
};

// The process-wide hook record. The hook owns the two subjects and the observer; the sources and the
// rotation sink belong to their modules.
struct QUORKX_API OnFlyHook {
  OnFlyDataSourceHandle* m_cameraSource = nullptr;
  OnFlyDataSourceHandle* m_depthSource = nullptr;
  ObserverInterface<OnFlyDataOutputSubject>* m_rotationSink = nullptr;
  OnFlyDataInputSubject* m_input = nullptr;
  OnFlyDataOutputSubject* m_output = nullptr;
  OnFlyObserver* m_observer = nullptr;
  // Leaves the undistortion module with the consumer's last rotations at teardown instead of the
  // identity.
  bool m_keepRotations = false;

  // Tears the hook down, in an order that lets no source push into a deleted subject: observer
  // stopped, identity rotations sent (unless kept), rotation sink detached, source pointers cleared
  // under their mutexes, observer detached, then the subjects and the observer deleted.
  void Disable();

  // The record the public interface's stop looks at; null in this system unless a consumer installs
  // one.
  static OnFlyHook*& Active();
};
