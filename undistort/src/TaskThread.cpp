/*
 * Hands one job at a time to a long-lived thread: Start stores the job and wakes run, which
 * executes it unlocked and keeps what it threw for Wait to return.
 */
#include "TaskThread.h"

#include <utility>

TaskThread::TaskThread() : m_thread(&TaskThread::run, this) {}

TaskThread::~TaskThread()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void TaskThread::Start(std::function<void()> job)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_job = std::move(job);
    m_error = nullptr;
    m_pending = true;
  }
  m_wake.notify_one();
}

std::exception_ptr TaskThread::Wait()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  m_done.wait(lock, [this] { return !m_pending; });
  return std::exchange(m_error, nullptr);
}

void TaskThread::run() noexcept
{
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_pending || m_stop; });
    // Pending is tested before stop, so a job started just before destruction still runs to its
    // end before the thread exits and join returns.
    if (m_pending) {
      std::function<void()> job = std::move(m_job);
      lock.unlock();
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      m_error = error;
      m_pending = false;
      m_done.notify_all();
      continue;
    }
    if (m_stop) return;
  }
}
