/*
 * Delivers log, warning and error records to callbacks registered by name on three levels. Info,
 * Warning and Error each build a record and hand it to _Dispatch, which calls the callbacks of
 * that level; information can instead wait in a queue until Flush. Console output, file output and
 * the throwing of exceptions are themselves callbacks, so they are switched by adding or removing
 * entries. One manager, created on first request, owns the default handler and the named ones, and
 * its handler pointers hold until ReleaseHandlerManager.
 */
#include "quorcore/EventHandler.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// These names also fix the order of delivery, because the callbacks sit in a map sorted by name.
// Both printers sort before the throwing entry (D before T), so an error is written out before its
// exception ends the dispatch.
const std::string kStdOutCallbackName = "__DEF_STD_OUT_CALLBACK_NAME__";
const std::string kTextOutCallbackName = "__DEF_TXT_OUT_CALLBACK_NAME__";
const std::string kThrowCallbackName = "__THROW_EXCEPTION__";

// Lines from many threads share the console; one lock keeps each line whole.
std::mutex& ConsoleMutex()
{
  static std::mutex m;
  return m;
}

// The format yields 19 characters for a four-digit year, which with the terminator fills the
// buffer of 20. localtime_r writes to a local object, so threads do not share a result.
std::string MakeTimeStamp()
{
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::string();
  char buffer[20];
  size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// The one line that both printers write, line feed included. Built as one string so that each sink
// writes it with a single insertion.
std::string FormatLine(const EventData* e)
{
  std::string line = "[";
  if (e->source != nullptr) line += e->source->GetName();
  line += "] [";
  line += e->timeStamp;
  line += "] ";
  if (e->type == 1 || e->type == 2) {
    line += e->type == 1 ? "[-WARNING-] " : "[-!-ERROR-!-] ";
    char code[16];
    // Four digits are a minimum, not a limit: 13 prints as 000D, and a 32-bit code of eight digits
    // still fits the buffer.
    std::snprintf(code, sizeof(code), "%04X", e->code);
    line += "[CODE: 0x";
    line += code;
    line += "] ";
  } else {
    line += "[LOG] ";
  }
  line += e->message;
  if (!e->location.empty()) {
    line += " @";
    line += e->location;
  }
  line += '\n';
  return line;
}

void StdOutCallback(const EventData* e)
{
  std::string line = FormatLine(e);
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::cout << line << std::flush;
}

// The exception carries just the decimal code as its text, not the message. It leaves _Dispatch at
// once, so callbacks whose names sort later do not see the error: one named host is skipped, one
// named Host has already run.
void ThrowExceptionCallback(const EventData* e)
{
  if (e->type == 2) throw std::runtime_error(std::to_string(e->code));
}

using Callback = std::function<void(const EventData*)>;

// m_queueMutex guards the queue and m_fileMutex the output stream. Neither is held by _Dispatch,
// so a callback may itself raise events.
class EventHandler final : public IEventHandler {
public:
  explicit EventHandler(const std::string& name) : m_name(name) {}

  ~EventHandler() override
  {
    // Queued information is still delivered; a callback that throws here cannot be allowed to end the
    // process, so its exception stops the delivery and is dropped.
    try {
      Flush();
    } catch (...) {
    }
    // The file is closed after the flush above, so queued information still reaches it.
    if (m_textOut) {
      std::lock_guard<std::mutex> lock(m_fileMutex);
      m_file.close();
    }
  }

  void SetEnabled(bool enabled) override { m_enabled = enabled; }

  void SetQueued(int queued) override
  {
    if (queued == m_queued) return;
    // Leaving queued mode delivers the backlog before the flag changes, so on one thread older
    // records come ahead of new ones. If a callback throws here, the handler stays in queued mode.
    if (queued == 0) Flush();
    m_queued = queued;
  }

  void Flush() override
  {
    std::vector<EventData> pending;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      // Callbacks work from a copy taken under the lock. Delivering with the lock held would
      // deadlock as soon as a callback logged into this queued handler.
      pending.assign(m_queue.begin(), m_queue.end());
    }
    // A callback that throws leaves the queue as it was.
    for (const EventData& e : pending) _Dispatch(e);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Removes as many records as were delivered, from the front. With three pending and one more
    // added by a callback, three go and the new one waits for the next Flush.
    for (size_t i = 0; i < pending.size() && !m_queue.empty(); ++i) m_queue.pop_front();
  }

  void EnableStdOut(bool on) override
  {
    if (on == m_stdOut) return;
    m_stdOut = on;
    for (int level = 0; level < 3; ++level) {
      if (on)
        AddCallback(level, kStdOutCallbackName, &StdOutCallback);
      else
        RemoveCallback(level, kStdOutCallbackName);
    }
  }

  void EnableTextOut(bool on) override
  {
    if (on == m_textOut) return;
    m_textOut = on;
    if (on) {
      {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        // Append mode keeps what the file already holds. Without a path the printer is still
        // registered, but drops its lines until SetTextOutPath opens a file.
        if (!m_file.is_open() && !m_textPath.empty()) m_file.open(m_textPath, std::ios::out | std::ios::app);
      }
      // This printer needs the handler's own stream, so it captures this and goes into the maps
      // directly instead of through AddCallback.
      Callback printer = [this](const EventData* e) { _TextOutCallback(e); };
      for (int level = 0; level < 3; ++level) m_callbacks[level][kTextOutCallbackName] = printer;
    } else {
      for (int level = 0; level < 3; ++level) RemoveCallback(level, kTextOutCallbackName);
    }
  }

  void SetTextOutPath(const std::string& path) override
  {
    if (path == m_textPath) return;
    std::lock_guard<std::mutex> lock(m_fileMutex);
    // The stream can still be open after text output was switched off. Closing it here makes a
    // later EnableTextOut open the new path.
    if (m_file.is_open()) m_file.close();
    m_textPath = path;
    if (m_textOut) m_file.open(m_textPath, std::ios::out | std::ios::app);
  }

  void Log(const std::string& message) override { Info(0, message, 2); }

  void Info(unsigned int code, const std::string& message, int level) override
  {
    // This level is an importance threshold, unrelated to the callback level: anything below 2 is
    // dropped, and what passes is delivered on callback level 0.
    if (!m_enabled || level < 2) return;
    EventData e = _MakeRecord(0, code, message, std::string());
    if (m_queued != 0) {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(e));
      return;
    }
    _Dispatch(e);
  }

  void Warning(unsigned int code, const std::string& message, const std::string& location) override
  {
    if (!m_enabled) return;
    // Warnings and errors bypass the queue, so they can appear ahead of information logged
    // earlier. An exception from an error callback thus reaches the code that raised the error.
    _Dispatch(_MakeRecord(1, code, message, location));
  }

  void Error(unsigned int code, const std::string& message, const std::string& location) override
  {
    if (!m_enabled) return;
    _Dispatch(_MakeRecord(2, code, message, location));
  }

  // Level 0 is information, 1 warnings and 2 errors; other levels are ignored. Adding under an
  // existing name replaces that callback.
  void AddCallback(int level, const std::string& name, EventCallbackFn callback) override
  {
    if (level < 0 || level > 2) return;
    // A null pointer makes an empty callable, which throws std::bad_function_call when dispatched.
    m_callbacks[level][name] = Callback(callback);
  }

  void RemoveCallback(int level, const std::string& name) override
  {
    if (level < 0 || level > 2) return;
    m_callbacks[level].erase(name);
  }

  const std::string& GetName() override { return m_name; }

  void SetName(const std::string& name) { m_name = name; }

private:
  EventData _MakeRecord(int type, unsigned int code, const std::string& message, const std::string& location)
  {
    EventData e;
    e.type = type;
    e.code = code;
    // The time is taken when the event is raised, so a queued record shows that moment and not the
    // time of its delivery.
    e.timeStamp = MakeTimeStamp();
    e.message = message;
    e.location = location;
    e.source = this;
    return e;
  }

  void _Dispatch(const EventData& e)
  {
    for (const auto& entry : m_callbacks[e.type]) {
      // The copy keeps the callable alive while it runs, even if it replaces its own entry through
      // AddCallback.
      Callback callback = entry.second;
      callback(&e);
    }
  }

  void _TextOutCallback(const EventData* e)
  {
    std::string line = FormatLine(e);
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (!m_file.is_open()) return;
    m_file << line;
    m_file.flush();
  }

  std::string m_name;
  std::atomic<bool> m_enabled{true};
  bool m_stdOut = false;
  bool m_textOut = false;
  std::string m_textPath;
  std::ofstream m_file;
  std::mutex m_fileMutex;
  std::atomic<int> m_queued{0};
  std::map<std::string, Callback> m_callbacks[3];
  std::list<EventData> m_queue;
  std::mutex m_queueMutex;
};

class EventHandlerManager final : public IEventHandlerManager {
public:
  EventHandlerManager() : m_default(new EventHandler("Def_Handler"))
  {
    m_default->EnableStdOut(true);
    m_default->AddCallback(2, kThrowCallbackName, &ThrowExceptionCallback);
  }

  ~EventHandlerManager() override
  {
    m_default.reset();
    for (auto& entry : m_handlers) entry.second.reset();
    m_handlers.clear();
    m_replaced.clear();
  }

  IEventHandler* GetDefaultHandler() override { return m_default.get(); }

  // A new handler starts without callbacks, so its events go nowhere until output is enabled or a
  // callback added. Reusing a name makes GetHandler return the newest one.
  IEventHandler* CreateHandler(const std::string& name) override
  {
    std::unique_ptr<EventHandler>& slot = m_handlers[name];
    // Earlier pointers to a replaced handler stay valid: it is kept aside until the manager goes.
    if (slot) m_replaced.push_back(std::move(slot));
    slot.reset(new EventHandler(name));
    return slot.get();
  }

  IEventHandler* GetHandler(const std::string& name) override
  {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : it->second.get();
  }

  // Changes the name shown in printed lines; GetHandler does not find the default handler under
  // it.
  void SetDefaultHandlerName(const std::string& name) override { m_default->SetName(name); }

private:
  std::unique_ptr<EventHandler> m_default;
  std::map<std::string, std::unique_ptr<EventHandler>> m_handlers;
  std::vector<std::unique_ptr<EventHandler>> m_replaced;
};

std::mutex g_managerMutex;
EventHandlerManager* g_manager = nullptr;

}  // namespace

IEventHandler::IEventHandler() = default;
IEventHandler::IEventHandler(const IEventHandler&) = default;
IEventHandler::~IEventHandler() = default;
IEventHandler& IEventHandler::operator=(const IEventHandler&) { return *this; }

IEventHandlerManager::IEventHandlerManager() = default;
IEventHandlerManager::IEventHandlerManager(const IEventHandlerManager&) = default;
IEventHandlerManager::~IEventHandlerManager() = default;
IEventHandlerManager& IEventHandlerManager::operator=(const IEventHandlerManager&) { return *this; }

IEventHandlerManager* IEventHandlerManager::CreateHandlerManager()
{
  std::lock_guard<std::mutex> lock(g_managerMutex);
  if (g_manager == nullptr) g_manager = new EventHandlerManager();
  return g_manager;
}

// The pointer is taken out under the lock, but the deletion happens outside it. Handler
// destructors deliver queued records, and a callback asking for the manager would otherwise block
// on the same mutex; it gets a fresh manager instead. Handler pointers obtained earlier end here.
void IEventHandlerManager::ReleaseHandlerManager()
{
  EventHandlerManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_managerMutex);
    manager = g_manager;
    g_manager = nullptr;
  }
  delete manager;
}
