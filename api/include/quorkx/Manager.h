// The task manager: a queue of module requests served by a polling thread (every 10 ms). A task asks
// for a module of some type to observe the requesting module: an existing one of that type is taken,
// otherwise one is created, started and linked through the public interface's operations.
//
// The manager lives for the rest of the process once created. Its thread never keeps the process from
// exiting: the object is meant to be held by a pointer that is never deleted, and deleting it (tests)
// stops and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "QuorKX_APIExport.h"

class Observer;
class TessaroLogSystem;

struct ManagerTask {
  int32_t taskNumber;
  int32_t requestingModuleId;
  int32_t operation;  // 0: provide a module
  int32_t moduleId;   // -1: find or create one
  int32_t moduleType;
};

// The public interface's lifecycle calls, which a task runs.
struct ManagerOperations {
  int (*createModule)(int type, int* id) = nullptr;
  int (*startModule)(int id) = nullptr;
  int (*moduleLink)(int sourceId, int targetId, int mode) = nullptr;
};

class QUORKX_API Manager {
public:
  static constexpr int kAlivePasses = 50000;
  static constexpr int kPollMilliseconds = 10;
  static constexpr int kNoModuleOfType = KXResult_NoModuleOfType;

  // Starts the polling thread.
  Manager();
  // Stops the polling thread and joins it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set by the public interface's initialisation (again at every initialisation). The log object and
  // the module list must outlive the manager's use of them.
  void setContext(TessaroLogSystem* log, const std::vector<Observer*>* modules,
                  const ManagerOperations& operations);

  // The polling thread's body; returns -1 once running is cleared.
  int loop();
  // One pass of the loop without its sleep: hands the first queued task to a detached thread and
  // logs "[Manager] alive" on every pass past 50000.
  void poll();
  // Runs one task and logs its result; returns the result.
  static int handleTask(Manager* manager, ManagerTask task);

private:
  std::mutex m_mutex;  // guards the queue, the pass counter and the context
  std::deque<ManagerTask> m_tasks;
  int m_passes = 0;
  TessaroLogSystem* m_log = nullptr;
  const std::vector<Observer*>* m_modules = nullptr;
  ManagerOperations m_operations;
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};
