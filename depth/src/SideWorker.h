// A thread of the engine's own for work of a frame that does not depend on the matching (the superpixel
// segmentation of the left colour image, the downscales that feed it), run beside the matching.
//
// The matching is limited by memory traffic and gains almost nothing from its last cores, while the
// segmentation's many short launches scale poorly. So the matching's launches take one participant fewer
// (the calling thread's OpenMP thread count, which the pool's launches follow) and the side work runs
// alone on the freed core: every launch made on the worker thread runs on that thread (its OpenMP thread
// count is 1). A ninth runnable thread on eight cores would instead hold up the matching's workers.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace sgm {
namespace details {

class SideWorker {
public:
  SideWorker() = default;
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Runs `work` on the worker thread (started on first use). One piece of work at a time: the previous
  // one must have been waited for.
  void start(std::function<void()> work);
  // Waits for the work started last; rethrows what it threw. Returns at once when none is running.
  void wait();

private:
  void loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::function<void()> m_work;
  std::exception_ptr m_error;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;
};

// Sets the calling thread's OpenMP thread count (and so the participants of its launches) for the life of
// the object, and restores it after.
class LaunchParticipantsScope {
public:
  explicit LaunchParticipantsScope(int participants);
  ~LaunchParticipantsScope();
  LaunchParticipantsScope(const LaunchParticipantsScope&) = delete;
  LaunchParticipantsScope& operator=(const LaunchParticipantsScope&) = delete;

private:
  int m_previous;
};

}  // namespace details
}  // namespace sgm
