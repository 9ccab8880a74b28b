/*
 * Hands one job at a time to a lazily started thread and adjusts OpenMP thread counts per calling
 * thread. The caller's start and the thread's loop trade m_work, m_busy and m_error under m_mutex;
 * m_wake announces work or stop, m_done announces completion.
 */
#include "SideWorker.h"

#include <omp.h>

#include <utility>

namespace sgm {
namespace details {

SideWorker::~SideWorker()
{
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return !m_busy; });
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void SideWorker::start(std::function<void()> work)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  m_done.wait(lock, [this] { return !m_busy; });
  // A new thread blocks on m_mutex in loop() until the unlock below, so it first sees m_busy
  // already true.
  if (!m_thread.joinable()) m_thread = std::thread([this] { loop(); });
  m_work = std::move(work);
  // An exception from earlier work that no wait() collected is dropped here.
  m_error = nullptr;
  m_busy = true;
  lock.unlock();
  m_wake.notify_one();
}

void SideWorker::wait()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  m_done.wait(lock, [this] { return !m_busy; });
  if (m_error) {
    std::exception_ptr error = m_error;
    // Cleared so that a second wait() does not throw the same exception again.
    m_error = nullptr;
    std::rethrow_exception(error);
  }
}

void SideWorker::loop()
{
  // The side work runs on this thread alone: its launches take no pool thread from the matching.
  omp_set_num_threads(1);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_busy || m_stop; });
    if (!m_busy) return;
    // Moved out so the work runs unlocked; its captures are destroyed with the lock held again,
    // before a waiter can return.
    std::function<void()> work = std::move(m_work);
    lock.unlock();
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    m_error = error;
    m_busy = false;
    m_done.notify_all();
  }
}

LaunchParticipantsScope::LaunchParticipantsScope(int participants) : m_previous(omp_get_max_threads())
{
  // Counts below 1 are raised to 1, so 0 gives one thread.
  omp_set_num_threads(participants < 1 ? 1 : participants);
}

LaunchParticipantsScope::~LaunchParticipantsScope() { omp_set_num_threads(m_previous); }

}  // namespace details
}  // namespace sgm
