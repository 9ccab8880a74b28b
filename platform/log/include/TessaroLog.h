// The logging library every module, engine and device of the system writes through: one process-wide
// manager of named handlers, each with an on/off switch, a level filter and two outputs (console and a
// text file). Handlers that share a file path share one writer, so lines from many threads and many
// handlers never interleave. Nothing here throws.
#pragma once

#include <string>
#include <vector>

#include "Tessaro_LogExport.h"

namespace Tessaro_Log {

// A larger level is more verbose. An info event passes a handler when its level is at most the
// handler's level; warnings and errors pass whenever the handler is enabled.
enum KXLogLevel : int {
  KXLogLevel_0 = 0,
  KXLogLevel_1 = 1,
  KXLogLevel_2 = 2,
  KXLogLevel_3 = 3,
  KXLogLevel_4 = 4,  // results
  KXLogLevel_5 = 5,  // refusals; the interface log's default
  KXLogLevel_6 = 6,
  KXLogLevel_7 = 7,
  KXLogLevel_8 = 8,
  KXLogLevel_9 = 9,
  KXLogLevel_10 = 10  // start, pass and end traces
};

class TESSARO_LOG_API KXIEventHandler {
public:
  virtual ~KXIEventHandler() = default;

  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetLevel(int level) = 0;
  virtual int GetLevel() const = 0;
  virtual void EnableStdOut(bool enable) = 0;
  virtual void EnableTextOut(bool enable) = 0;
  // Lines are appended to the file; a file that cannot be opened is reported once on stderr and the
  // console output keeps working.
  virtual void SetLogFilePath(const std::string& path) = 0;
  virtual std::string GetLogFilePath() const = 0;
  virtual const std::string& GetName() const = 0;

  virtual void Info(unsigned code, const std::string& message, int level) = 0;
  virtual void Warning(unsigned code, const std::string& message, const std::string& location) = 0;
  virtual void Error(unsigned code, const std::string& message, const std::string& location) = 0;
};

class TESSARO_LOG_API KXIEventHandlerManager {
public:
  virtual ~KXIEventHandlerManager() = default;
  // The handler named "Default".
  virtual KXIEventHandler* GetDefaultHandler() = 0;
  // One handler per name: created on first use with the defaults below, shared after.
  // Defaults: enabled, level 5, console output off, text output on to "Tessaro.log".
  virtual KXIEventHandler* CreateHandler(const std::string& name) = 0;
};

// The process-wide manager; never released by its callers.
TESSARO_LOG_API KXIEventHandlerManager* CreateHandlerManager();

// Test support: while capture is on, every line that passes a handler's filter is also kept in memory
// (whatever the handler's outputs are), exactly as it would be written.
TESSARO_LOG_API void SetMemoryCapture(bool enabled);
TESSARO_LOG_API std::vector<std::string> TakeCapturedLines();

}  // namespace Tessaro_Log

// The log object the libraries hold: a handler pointer that may be null, in which case every dispatch is
// ignored. Dispatches never throw.
class TESSARO_LOG_API TessaroLogSystem {
public:
  explicit TessaroLogSystem(Tessaro_Log::KXIEventHandler* handler = nullptr) : m_handler(handler) {}
  ~TessaroLogSystem() = default;

  void DispatchInfo(unsigned code, const std::string& message, Tessaro_Log::KXLogLevel level) noexcept;
  void DispatchWarning(unsigned code, const std::string& message, const std::string& location) noexcept;
  void DispatchError(unsigned code, const std::string& message, const std::string& location) noexcept;

  Tessaro_Log::KXIEventHandler* GetHandler() const { return m_handler; }

  Tessaro_Log::KXIEventHandler* m_handler;
};
