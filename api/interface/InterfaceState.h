// The process-wide state behind the exported QuorKX_* functions: the initialised flag, the logging
// objects, the module registry with its threads, the task manager, the calibration copy and the host's
// graphics device.
//
// The state is created on first use and never destroyed: module threads and the task manager's thread
// may still run when the process ends (a host that never called QuorKX_Stop), and nothing they touch may
// be torn down under them by static destruction.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "StereoIntrinsics.h"
#include "TessaroLog.h"

class Manager;
class Observer;

namespace quorkx {

struct InterfaceState {
  std::atomic<bool> initialised{false};
  Tessaro_Log::KXIEventHandlerManager* handlerManager = nullptr;
  // Replaced by a second QuorKX_Initial. The replaced one goes to retiredLogs and is never freed: the
  // task manager's thread and host threads in other calls may still hold it.
  std::atomic<TessaroLogSystem*> log{nullptr};
  std::vector<TessaroLogSystem*> retiredLogs;
  // A module's id is its position; its command module follows it.
  std::vector<Observer*> modules;
  std::vector<std::thread> threads;
  Manager* manager = nullptr;
  CameraPairParameters calibration;
  std::atomic<void*> graphicsDevice{nullptr};
};

InterfaceState& State();

// The module whose id is id, or null for a negative id, an id past the end or the position of a command
// module.
Observer* FindModule(int id);

// Events and traces on the interface log (nothing when there is none yet). The message texts and the
// codes below stay word for word: hosts and log readers match them.
void LogInfo(unsigned code, const std::string& message, Tessaro_Log::KXLogLevel level);
void LogWarning(unsigned code, const std::string& message, const std::string& location);
void LogError(unsigned code, const std::string& message, const std::string& location);
inline void Trace(const std::string& message, Tessaro_Log::KXLogLevel level) { LogInfo(0, message, level); }

// "function:line", the location of warnings and errors.
inline std::string Location(const char* function, int line)
{
  return std::string(function) + ":" + std::to_string(line);
}

// Runs the body of an exported function; an exception never reaches the host: it is logged and answered
// with -1.
template <class Body>
int Guarded(const char* function, Body&& body) noexcept
{
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      LogError(0, std::string(function) + " failed: " + e.what(), function);
    } catch (...) {
    }
  } catch (...) {
    try {
      LogError(0, std::string(function) + " failed", function);
    } catch (...) {
    }
  }
  return KXResult_Failed;
}

// The codes of the events the exported functions raise.
enum KXLogCode : unsigned {
  kLogNotInitialised = 10000,
  kLogNoIdDestination = 10001,
  kLogNoCameraDevice = 10002,
  kLogNoCalibration = 10003,
  kLogLinkSourceMissing = 10004,
  kLogLinkTargetMissing = 10005,
  kLogLinkModeRefused = 10006,
  kLogStartUnknownModule = 10008,
  kLogStartInitialFailed = 10009,
  kLogRegisterCallbackUnknownModule = 10011,
  kLogUnregisterCallbackUnknownModule = 10012,
  kLogMultiDataUnknownModule = 10013,
  kLogGetParamBoolUnknownModule = 10014,
  kLogGetParamIntUnknownModule = 10015,
  kLogGetParamFloatUnknownModule = 10016,
  kLogGetParamPointerUnknownModule = 10017,  // string, native pointer, struct
  kLogGetParamFloatArrayUnknownModule = 10018,
  kLogSetParamBoolUnknownModule = 10019,
  kLogSetParamIntUnknownModule = 10020,
  kLogSetParamFloatUnknownModule = 10021,
  kLogSetParamPointerUnknownModule = 10022,  // string, native pointer
  kLogSetParamFloatArrayUnknownModule = 10023,
  kLogSetCmdBoolUnknownModule = 10024,
  kLogSetCmdIntUnknownModule = 10025,
  kLogSetCmdFloatUnknownModule = 10026,
  kLogSetCmdStringUnknownModule = 10027,
  kLogSetCmdFloat3UnknownModule = 10028,
  kLogChangeLinkSourceMissing = 10029,
  kLogChangeLinkTargetMissing = 10030,
  kLogChangeLinkModeNotHandled = 10031,
  kLogChangeLinkNotStarted = 10032,
  kLogDoubleOrStructUnknownModule = 10034,  // get double, set struct
  kLogSetParamDoubleUnknownModule = 10035,
  kLogGraphicsDeviceD3D11 = 10101,
  kLogGraphicsDeviceOther = 10102,  // also: a device handed to a new module
};

}  // namespace quorkx
