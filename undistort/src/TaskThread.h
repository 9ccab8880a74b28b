// The library's task thread: runs one job at a time beside the caller, so that the right camera is
// undistorted while the left one runs on the calling thread. One long-lived thread rather than a thread
// per frame: the CPU backend's worker threads belong to the thread that starts the parallel loop, and a
// fresh thread each frame would build a fresh set of them each frame.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class TaskThread {
public:
  TaskThread();
  ~TaskThread();  // finishes the running job, then joins

  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Starts job on the task thread. One job at a time: Wait for it before the next Start.
  void Start(std::function<void()> job);
  // Blocks until the started job has ended; returns what it threw, if anything (else null).
  std::exception_ptr Wait();

private:
  void run() noexcept;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::function<void()> m_job;
  bool m_pending = false;
  bool m_stop = false;
  std::exception_ptr m_error;
  std::thread m_thread;  // last: starts once the members above exist
};
