/*
 * Turns log calls into single text lines and passes them to spdlog sinks shared by the whole
 * process. A TessaroLogSystem forwards to its handler, which filters the event, builds the text
 * and gives it to the console, file and memory sinks that the registry hands out. Settings belong
 * to each handler, while the sinks are common and lock themselves for each line. A handler may
 * take the registry's mutex while holding its own, so the registry must never call back into a
 * handler.
 */
#include "TessaroLog.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Tessaro_Log {
namespace {

// The line layout stays word for word, like the texts it carries: log readers parse it.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %v";

// Keeps formatted lines for tests.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Empties the store as it reads, under the same mutex that base_sink holds while a line is
  // added, so no line is lost or returned twice.
  std::vector<std::string> take()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(m_lines);
    return out;
  }

protected:
  // Called by base_sink with mutex_ already held; locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The formatter ends each line with the platform's line ending, which is trimmed so that tests
    // compare bare text.
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    m_lines.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::vector<std::string> m_lines;
};

// Sinks shared by all handlers: one console writer, one writer per file path, one memory sink.
class SinkRegistry {
public:
  static SinkRegistry& instance()
  {
    // Never destroyed: handlers may still log from threads that outlive static destruction.
    static SinkRegistry* registry = new SinkRegistry();
    return *registry;
  }

  std::shared_ptr<spdlog::sinks::sink> console()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_console) {
      m_console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      // Set before the lock is released, so no thread can log through the sink with another
      // layout.
      m_console->set_pattern(kPattern);
    }
    return m_console;
  }

  // Null when the file cannot be opened; that is reported once per path on stderr.
  std::shared_ptr<spdlog::sinks::sink> file(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Paths are compared as text: two spellings of the same file count as two files and get two
    // writers.
    auto it = m_files.find(path);
    if (it != m_files.end()) return it->second;
    // A path that failed once is not tried again while the process runs, even if it could be
    // opened by then.
    if (m_failed.count(path)) return nullptr;
    try {
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
      sink->set_pattern(kPattern);
      m_files.emplace(path, sink);
      return sink;
    } catch (const std::exception& e) {
      m_failed.insert(path);
      std::fprintf(stderr, "Tessaro_Log: cannot open log file \"%s\" (%s); console output goes on\n",
                   path.c_str(), e.what());
      return nullptr;
    }
  }

  // Read for each line written, hence without m_mutex. In return, every access to m_memory has to
  // use the atomic functions.
  std::shared_ptr<MemorySink> memory() { return std::atomic_load(&m_memory); }

  // Turning capture on twice keeps the sink and its lines. Turning it off drops the sink, so lines
  // not yet taken are gone: take them first.
  void setMemoryCapture(bool enabled)
  {
    // Makes load, create and store one step, so two threads enabling at once end up with the same
    // sink.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<MemorySink> sink;
    if (enabled) {
      sink = std::atomic_load(&m_memory);
      if (!sink) {
        sink = std::make_shared<MemorySink>();
        sink->set_pattern(kPattern);
      }
    }
    std::atomic_store(&m_memory, sink);
  }

  std::vector<std::string> takeCaptured()
  {
    auto sink = memory();
    return sink ? sink->take() : std::vector<std::string>{};
  }

private:
  std::mutex m_mutex;
  std::shared_ptr<spdlog::sinks::sink> m_console;
  std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> m_files;
  std::set<std::string> m_failed;
  std::shared_ptr<MemorySink> m_memory;
};

// The switches tested for each event are atomics, so a filtered event costs no lock. The text
// output settings change together and need the mutex.
class EventHandler final : public KXIEventHandler {
public:
  explicit EventHandler(std::string name) : m_name(std::move(name)) {}

  void SetEnabled(bool enabled) override { m_enabled.store(enabled); }
  bool IsEnabled() const override { return m_enabled.load(); }
  void SetLevel(int level) override { m_level.store(level); }
  int GetLevel() const override { return m_level.load(); }
  void EnableStdOut(bool enable) override { m_stdOut.store(enable); }
  void EnableTextOut(bool enable) override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_textOut = enable;
    // Forgets only this handler's pointer. The registry keeps the writer open, so switching off
    // and on again continues in the same file.
    m_fileSink.reset();
    m_fileOpened = false;
  }
  void SetLogFilePath(const std::string& path) override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    // The next line looks up the writer for the new path; the old one stays with the registry for
    // other handlers.
    m_fileSink.reset();
    m_fileOpened = false;
  }
  std::string GetLogFilePath() const override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, since the path may change as soon as the lock is gone.
    return m_path;
  }
  const std::string& GetName() const override { return m_name; }

  void Info(unsigned code, const std::string& message, int level) override
  {
    if (!m_enabled.load() || level > m_level.load()) return;
    write(spdlog::level::info, "INFO", code, message, nullptr);
  }
  void Warning(unsigned code, const std::string& message, const std::string& location) override
  {
    if (!m_enabled.load()) return;
    write(spdlog::level::warn, "WARNING", code, message, &location);
  }
  void Error(unsigned code, const std::string& message, const std::string& location) override
  {
    if (!m_enabled.load()) return;
    write(spdlog::level::err, "ERROR", code, message, &location);
  }

private:
  // Anything thrown has to be caught inside, because an exception leaving a noexcept function ends
  // the process.
  void write(spdlog::level::level_enum lvl, const char* kind, unsigned code, const std::string& message,
             const std::string* location) noexcept
  {
    try {
      // Handler "Default" warning with code 12, message "low" and location "Scan" gives "[Default]
      // WARNING 12 low (at Scan)"; the sink's pattern puts the time in front.
      std::string text = "[" + m_name + "] " + kind + " " + std::to_string(code) + " " + message;
      if (location) text += " (at " + *location + ")";
      // The message holds only views of m_name and text, so both must live until the last sink has
      // returned.
      spdlog::details::log_msg msg(spdlog::string_view_t(m_name), lvl, spdlog::string_view_t(text));

      auto& registry = SinkRegistry::instance();
      // The sinks are called directly, without an spdlog logger, so lvl filters nothing; the
      // handler's own checks have already decided.
      if (m_stdOut.load()) registry.console()->log(msg);
      // The returned pointer keeps the writer alive after m_mutex is released, so a change of path
      // in another thread cannot pull it away during the write.
      if (auto sink = fileSink()) {
        sink->log(msg);
        // Flushed after each line, so the file is up to date even if the process ends abruptly.
        sink->flush();
      }
      if (auto memory = registry.memory()) memory->log(msg);
    } catch (...) {
      // A log line is never worth an exception in the caller.
    }
  }

  // Opens the file with the first line that needs it, not when the handler is created. A path set
  // before then means that the default file is never created by this handler.
  std::shared_ptr<spdlog::sinks::sink> fileSink()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_textOut || m_path.empty()) return nullptr;
    if (!m_fileOpened) {
      m_fileSink = SinkRegistry::instance().file(m_path);
      // Set even when the registry returned null, so a file that cannot be opened is not looked up
      // again for each line.
      m_fileOpened = true;
    }
    return m_fileSink;
  }

  const std::string m_name;
  std::atomic<bool> m_enabled{true};
  std::atomic<int> m_level{KXLogLevel_5};
  std::atomic<bool> m_stdOut{false};

  mutable std::mutex m_mutex;  // guards the text output settings and the cached file writer
  bool m_textOut = true;
  std::string m_path = "Tessaro.log";
  // Means that the registry has been asked for the current path, not that it succeeded.
  bool m_fileOpened = false;
  std::shared_ptr<spdlog::sinks::sink> m_fileSink;
};

class EventHandlerManager final : public KXIEventHandlerManager {
public:
  // "Default" is an ordinary name: CreateHandler("Default") returns this same handler.
  KXIEventHandler* GetDefaultHandler() override { return CreateHandler("Default"); }

  KXIEventHandler* CreateHandler(const std::string& name) override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an empty slot for a new name. If building the handler throws, the slot stays null
    // and the next call fills it.
    auto& slot = m_handlers[name];
    if (!slot) slot = std::make_unique<EventHandler>(name);
    return slot.get();
  }

private:
  std::mutex m_mutex;
  // Handlers are held by pointer and never erased, so the addresses given out stay valid as the
  // map grows.
  std::map<std::string, std::unique_ptr<EventHandler>> m_handlers;
};

}  // namespace

KXIEventHandlerManager* CreateHandlerManager()
{
  // Never destroyed: handler pointers are held by objects whose lifetime we do not control.
  static EventHandlerManager* manager = new EventHandlerManager();
  return manager;
}

void SetMemoryCapture(bool enabled) { SinkRegistry::instance().setMemoryCapture(enabled); }

std::vector<std::string> TakeCapturedLines() { return SinkRegistry::instance().takeCaptured(); }

}  // namespace Tessaro_Log

void TessaroLogSystem::DispatchInfo(unsigned code, const std::string& message,
                                    Tessaro_Log::KXLogLevel level) noexcept
{
  if (!m_handler) return;
  // The handler is an interface, and another implementation may throw; the exception must not
  // leave this noexcept function.
  try {
    m_handler->Info(code, message, level);
  } catch (...) {
  }
}

void TessaroLogSystem::DispatchWarning(unsigned code, const std::string& message,
                                       const std::string& location) noexcept
{
  if (!m_handler) return;
  try {
    m_handler->Warning(code, message, location);
  } catch (...) {
  }
}

void TessaroLogSystem::DispatchError(unsigned code, const std::string& message,
                                     const std::string& location) noexcept
{
  if (!m_handler) return;
  try {
    m_handler->Error(code, message, location);
  } catch (...) {
  }
}
