/*
 * Runs a background loop that takes queued module requests and carries them out on separate
 * threads. Each pass starts at most one task, and handleTask then finds a module of the wanted
 * type or creates, starts and links a new one. The mutex guards the queue and the context given by
 * setContext.
 */
#include "quorkx/Manager.h"

#include <chrono>
#include <exception>
#include <string>

#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "quorkx/Observer.h"

Manager::Manager()
{
  // Started in the constructor body, when the members that loop uses are already initialized.
  m_thread = std::thread([this] { loop(); });
}

Manager::~Manager()
{
  // The loop notices this after its current pass and sleep, so the join may wait that long.
  m_running.store(false);
  if (m_thread.joinable()) m_thread.join();
}

void Manager::setContext(TessaroLogSystem* log, const std::vector<Observer*>* modules,
                         const ManagerOperations& operations)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // The log and the module list are kept as pointers and must outlive their use by tasks.
  m_log = log;
  m_modules = modules;
  m_operations = operations;
}

int Manager::loop()
{
  while (m_running.load()) {
    try {
      poll();
    } catch (...) {
      // A pass that could not start its task thread leaves the task dropped; the loop goes on.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
  }
  return -1;
}

void Manager::poll()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_tasks.empty()) {
    const ManagerTask task = m_tasks.front();
    m_tasks.pop_front();
    std::thread([this, task] {
      try {
        handleTask(this, task);
      } catch (...) {
      }
    }).detach();
  }
  // The counter must exceed the limit: if kAlivePasses were 3, each fourth pass would log.
  if (++m_passes > kAlivePasses) {
    m_passes = 0;
    if (m_log) m_log->DispatchInfo(0, "[Manager] alive", Tessaro_Log::KXLogLevel_5);
  }
}

int Manager::handleTask(Manager* manager, ManagerTask task)
{
  TessaroLogSystem* log = nullptr;
  const std::vector<Observer*>* modules = nullptr;
  ManagerOperations operations;
  if (manager) {
    // Copying the context lets the operations below run without this lock, so a slow module
    // creation does not stall poll.
    std::lock_guard<std::mutex> lock(manager->m_mutex);
    log = manager->m_log;
    modules = manager->m_modules;
    operations = manager->m_operations;
  }

  int result = KXResult_Failed;
  if (task.operation == 0) {
    if (task.moduleId < 0) {
      result = kNoModuleOfType;
      if (modules) {
        // There is no early exit, so the last module of a matching type wins.
        for (const Observer* module : *modules) {
          if (module && module->m_moduleType == task.moduleType) {
            task.moduleId = module->m_id;
            result = KXResult_Success;
          }
        }
      }
    }
    if (task.moduleId < 0) {
      // Reached only when no id was found. Each step runs only if the one before succeeded, and
      // the first failure becomes the result. A module found by the search is not linked here.
      result = operations.createModule ? operations.createModule(task.moduleType, &task.moduleId)
                                       : KXResult_Failed;
      if (result == KXResult_Success)
        result = operations.startModule ? operations.startModule(task.moduleId) : KXResult_Failed;
      if (result == KXResult_Success) {
        result = operations.moduleLink ? operations.moduleLink(task.requestingModuleId, task.moduleId, 1)
                                       : KXResult_Failed;
      }
    }
  }

  if (log) {
    log->DispatchInfo(0,
                      "[Manager] task handle : " + std::to_string(task.taskNumber) + " : " +
                          std::to_string(task.requestingModuleId) + " - " + std::to_string(task.moduleId) +
                          " - " + std::to_string(task.operation) + " - " + std::to_string(task.moduleType) +
                          " = " + std::to_string(result),
                      Tessaro_Log::KXLogLevel_5);
  }
  return result;
}
