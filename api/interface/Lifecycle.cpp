// Initialisation, module creation and start, links, stop and the logging switches.
#include <cstdio>
#include <memory>
#include <string>

#include "GraphicsCardMonitor.h"
#include "InterfaceState.h"
#include "ModuleFactory.h"
#include "QuorKX_API.h"
#include "SystemMonitor.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Manager.h"
#include "quorkx/Observer.h"
#include "quorkx/OnFlyHook.h"
#include "quorkx/Subject.h"

#ifdef QUORKX_WITH_CAMERA_DEVICE
#include "CamPairInterface.h"
#endif

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;
using Tessaro_Log::KXLogLevel_5;

namespace quorkx {
namespace {

// Static storage, so the pointer QuorKX_GetVersion gives to the host stays valid and must not be
// freed.
constexpr const char kVersion[] = "0.8.0.2";

// Needs the handler manager, which QuorKX_Initial creates, so it may run only behind a check of
// the initialised flag. The log object is built even when no handler comes back; then only the
// handler settings are skipped.
TessaroLogSystem* makeModuleLog(const std::string& name)
{
  Tessaro_Log::KXIEventHandler* handler = State().handlerManager->CreateHandler(name);
  auto* log = new TessaroLogSystem(handler);
  if (handler) {
    handler->SetEnabled(true);
    handler->SetLevel(KXLogLevel_5);
  }
  return log;
}

// The calibration copy pushed into a module before its initial step, by the module type's parameter ids.
// The modules' answers are not looked at.
void pushCalibration(Observer& module)
{
  const CameraPairParameters& c = State().calibration;
  switch (module.m_moduleType) {
    // See-through and undistortion take the same fourteen values under their own parameter ids.
    // Suffix 1 in the copy goes to the left camera and suffix 2 to the right, so a value added to
    // one case usually belongs in the other too.
    case ModuleType_SeeThrough:
      module.SetParameterInt(SeeThroughParam_CalibrationMode, c.calibrationMode);
      module.SetParameterDoubleArray(SeeThroughParam_PrincipalX, c.principalX);
      module.SetParameterDoubleArray(SeeThroughParam_PrincipalY, c.principalY);
      module.SetParameterDoubleArray(SeeThroughParam_FocalLength, c.focalLength);
      module.SetParameterDoubleArray(SeeThroughParam_KLeft, c.cameraMatrix1);
      module.SetParameterDoubleArray(SeeThroughParam_KRight, c.cameraMatrix2);
      module.SetParameterDoubleArray(SeeThroughParam_CalibrationBlock1, c.reserved1);
      module.SetParameterDoubleArray(SeeThroughParam_CalibrationBlock2, c.reserved2);
      module.SetParameterDoubleArray(SeeThroughParam_DLeft, c.distortion1);
      module.SetParameterDoubleArray(SeeThroughParam_DRight, c.distortion2);
      module.SetParameterDoubleArray(SeeThroughParam_RLeft, c.rectification1);
      module.SetParameterDoubleArray(SeeThroughParam_RRight, c.rectification2);
      module.SetParameterDoubleArray(SeeThroughParam_PLeft, c.projection1);
      module.SetParameterDoubleArray(SeeThroughParam_PRight, c.projection2);
      break;
    case ModuleType_Undistortion:
      module.SetParameterInt(UndistortionParam_Mode, c.calibrationMode);
      module.SetParameterDoubleArray(UndistortionParam_PrincipalX, c.principalX);
      module.SetParameterDoubleArray(UndistortionParam_PrincipalY, c.principalY);
      module.SetParameterDoubleArray(UndistortionParam_FocalLength, c.focalLength);
      module.SetParameterDoubleArray(UndistortionParam_KLeft, c.cameraMatrix1);
      module.SetParameterDoubleArray(UndistortionParam_KRight, c.cameraMatrix2);
      module.SetParameterDoubleArray(UndistortionParam_CalibrationBlock1, c.reserved1);
      module.SetParameterDoubleArray(UndistortionParam_CalibrationBlock2, c.reserved2);
      module.SetParameterDoubleArray(UndistortionParam_DLeft, c.distortion1);
      module.SetParameterDoubleArray(UndistortionParam_DRight, c.distortion2);
      module.SetParameterDoubleArray(UndistortionParam_RLeft, c.rectification1);
      module.SetParameterDoubleArray(UndistortionParam_RRight, c.rectification2);
      module.SetParameterDoubleArray(UndistortionParam_PLeft, c.projection1);
      module.SetParameterDoubleArray(UndistortionParam_PRight, c.projection2);
      break;
    case ModuleType_Depth:
      // This is not a calibration value, but it is set at the same moment: an output type the host
      // chose before the start is replaced by Distance.
      module.SetParameterInt(DepthParam_OutputType, DepthOutputType_Distance);
      module.SetParameterDouble(DepthParam_FocalLength, c.focalLength[0]);
      // The module gets a tenth of the stored baseline: 60 arrives as 6.0. Dividing by 10.0 keeps
      // the fraction, so 63 becomes 6.3.
      module.SetParameterDouble(DepthParam_Baseline, c.baseline / 10.0);
      break;
    case ModuleType_HumanDetection:
      module.SetParameterDouble(HumanDetectionParam_FocalLength, c.focalLength[0]);
      // Scaled exactly as for the depth module, so both work from the same baseline.
      module.SetParameterDouble(HumanDetectionParam_Baseline, c.baseline / 10.0);
      break;
    case ModuleType_RigidReconstruction:
      // This parameter is a float, so the double loses precision beyond about seven significant
      // digits.
      module.SetParameterFloat(ReconstructionParam_DatasetFocalLength, static_cast<float>(c.focalLength[0]));
      break;
    default:  // the camera device module and the AI vision module take no calibration here
      break;
  }
}

// Types 1 and 2: the first camera pair device, with its calibration copied into the interface's copy.
// Answers 0 or -1 (with its event).
int findCameraDevice(const std::string& prefix, dualcamera::CamPairInterface** device)
{
#ifdef QUORKX_WITH_CAMERA_DEVICE
  const std::vector<dualcamera::CamPairInterface*> devices = dualcamera::CreateDualCameraDevice();
  // The order matters, as each test protects the next: front() needs a non-empty list, and the
  // availability call needs a non-null pointer. Only the first device is considered, even if a
  // later one is available.
  if (devices.empty() || !devices.front() || !devices.front()->IsDeviceAvailable()) {
    // For type 2 the text reads CM_MT2_10002res-1.
    LogInfo(kLogNoCameraDevice, prefix + "_10002res" + std::to_string(-1), KXLogLevel_5);
    return KXResult_Failed;
  }
  // Writes straight into the shared copy, so creating another module of type 1 or 2 refreshes it.
  // Modules already started keep the values pushed to them earlier.
  if (!devices.front()->GetCameraPairParameters(&State().calibration)) {
    LogInfo(kLogNoCalibration, prefix + "_10003res" + std::to_string(-1), KXLogLevel_5);
    return KXResult_Failed;
  }
  *device = devices.front();
  return KXResult_Success;
#else
  // Built without the camera pair library: there is never a device.
  (void)device;
  // The same event and answer as for a missing device, so a host handles both builds alike.
  LogInfo(kLogNoCameraDevice, prefix + "_10002res" + std::to_string(-1), KXLogLevel_5);
  return KXResult_Failed;
#endif
}

// Whether the calling thread is one of the threads the interface started.
bool onInterfaceThread()
{
  const std::thread::id self = std::this_thread::get_id();
  // The list holds the command threads and the module threads. A thread that was already joined
  // has the empty id, which matches no running thread.
  for (const std::thread& thread : State().threads) {
    if (thread.get_id() == self) return true;
  }
  return false;
}

}  // namespace
}  // namespace quorkx

using namespace quorkx;

extern "C" {

int QuorKX_Initial(void)
{
  return Guarded("QuorKX_Initial", [] {
    InterfaceState& state = State();
    state.handlerManager = Tessaro_Log::CreateHandlerManager();
    Tessaro_Log::KXIEventHandler* handler = state.handlerManager->GetDefaultHandler();
    auto* log = new TessaroLogSystem(handler);
    if (handler) {
      handler->SetLogFilePath("Tessaro.log");
      handler->SetEnabled(true);
      handler->EnableStdOut(false);
      handler->EnableTextOut(true);
      handler->SetLevel(KXLogLevel_5);
    }
    // Published only after its handler is set up, so other threads do not write to a
    // half-configured log. On the first call there is no previous log and nothing is retired. The
    // traces below already go to the new one.
    if (TessaroLogSystem* previous = state.log.exchange(log)) state.retiredLogs.push_back(previous);

    Trace("QuorKX_Initial() success", KXLogLevel_4);
    Trace(std::string("Tessaro Version ") + kVersion, KXLogLevel_4);
    {
      SystemMonitor system;
      const char* os = system.GetOSVersion();
      // Adding a null char pointer to a std::string is undefined, hence the empty text in its
      // place; the card name below gets the same treatment.
      Trace(std::string("OS : ") + (os ? os : ""), KXLogLevel_4);
      Trace("CPU GetMemory Total : " + std::to_string(system.GetMemoryTotal()), KXLogLevel_4);
      Trace("CPU GetMemory InUse : " + std::to_string(system.GetMemoryInUse()), KXLogLevel_4);
    }
    {
      GraphicsCardMonitor card;
      if (card.GetGPUVendor() == GraphicsCardMonitor::VENDOR_NVIDIA) {
        const char* name = card.GetFullName(0);
        Trace(std::string("GPU : ") + (name ? name : ""), KXLogLevel_4);
        Trace("GPU driver : " + std::to_string(card.GetDriverVersion()), KXLogLevel_4);
        Trace("GPU memory usage : " + std::to_string(card.GetMemoryUsage(0)), KXLogLevel_4);
        Trace("GPU memory loading: " + std::to_string(card.GetLoading(0)), KXLogLevel_4);
      } else {
        // Another vendor: reported, and the system goes on (it then computes on the CPU).
        state.initialised.store(false);
        LogError(kLogNotInitialised, "QuorKX_Initial() failed: not supports current graphic card.",
                 Location("QuorKX_Initial", __LINE__));
      }
    }

    // QuorKX_Stop does not delete the manager, so a repeated initialisation keeps the existing one
    // and only gives it a new context.
    if (!state.manager) state.manager = new Manager();
    // Reached on both vendor paths, so the false stored above lasts only until here. It must be
    // set before the manager gets its operations, because each of them answers -2 while the flag
    // is false.
    state.initialised.store(true);
    ManagerOperations operations;
    operations.createModule = &QuorKX_CreateModule;
    operations.startModule = &QuorKX_StartModule;
    operations.moduleLink = &QuorKX_ModuleLink;
    // The manager works through the exported functions and so passes the same checks as a host.
    // The address of the module list stays valid because the state is never destroyed.
    state.manager->setContext(log, &state.modules, operations);
    return KXResult_Success;
  });
}

int QuorKX_CreateModule(int type, int* id)
{
  return Guarded("QuorKX_CreateModule", [&]() -> int {
    InterfaceState& state = State();
    const std::string prefix = "CM_MT" + std::to_string(type);
    if (!state.initialised.load()) {
      LogInfo(kLogNotInitialised, prefix + "_10000", KXLogLevel_5);
      return KXResult_NotInitialised;
    }
    Trace("QuorKX_CreateModule() start", KXLogLevel_10);
    // Checked before anything is built, so a refused call leaves the registry unchanged.
    if (!id) {
      LogInfo(kLogNoIdDestination, prefix + "_10001", KXLogLevel_5);
      return KXResult_NoIdDestination;
    }
    // Only 1 to 7 name a module type.
    if (type < ModuleType_SeeThrough || type > ModuleType_AIVision) return KXResult_NoSuchModule;

    ModuleCreateContext ctx;
    ctx.type = type;
    if (type == ModuleType_SeeThrough || type == ModuleType_CameraDevice) {
      const int found = findCameraDevice(prefix, &ctx.cameraDevice);
      if (found != 0) return found;
    } else if (type == ModuleType_Undistortion) {
      // The size comes from the calibration copy, which creating a module of type 1 or 2 fills.
      // Such a module has to come first for the size to be that of the camera.
      ctx.imageWidth = state.calibration.imageWidth;
      ctx.imageHeight = state.calibration.imageHeight;
    }
    std::unique_ptr<Observer> module(CreateModuleOfType(ctx));
    if (!module) return KXResult_NoSuchModule;  // that module class is not available in this build

    // Taken before the pushes, so it is the index the module will get. It also numbers the handler
    // name, which keeps the logs of two modules of the same type apart.
    const int position = static_cast<int>(state.modules.size());
    const std::string handlerName = ModuleHandlerName(type) + std::to_string(position);
    module->m_log = makeModuleLog(handlerName);
    if (ModuleHasSecondLog(type)) module->m_log2 = makeModuleLog(handlerName + "_DLL");

    auto commands = std::make_unique<ExternalCommandModule>();
    // Room for both entries and the thread is made before anything is registered, so the pushes
    // below cannot throw for lack of memory. Otherwise a released module could leak, and a running
    // std::thread destroyed while still joinable would end the process.
    state.modules.reserve(state.modules.size() + 2);
    state.threads.reserve(state.threads.size() + 1);

    Observer* added = module.release();
    state.modules.push_back(added);
    added->m_id = position;
    added->m_moduleType = type;
    // From here the parameter functions reach the module, though it is not started yet.
    added->m_registered = 1;
    *id = position;

    // A failed initial step does not fail the creation. The command module stays unregistered, so
    // later commands answer 0 without being delivered, but its thread is still started and is
    // joined by QuorKX_Stop.
    if (commands->initial() == 0) {
      commands->m_registered = 1;
      commands->m_started = 1;
    }
    std::thread commandThread;
    commands->startThread(commandThread);
    state.threads.push_back(std::move(commandThread));
    ExternalCommandModule* commandModule = commands.release();
    state.modules.push_back(commandModule);
    // FindModule does not give out this position, so the stored id is the way from a module to its
    // command module.
    added->m_commandModuleId = position + 1;
    // Makes the new module an observer of its command subject; without this link commands would be
    // stored but would not reach it.
    added->link(&commandModule->commandSubject());

    void* device = state.graphicsDevice.load();
    // UnitySetGraphicsDevice reaches only modules that exist when it is called. This covers the
    // ones created later, limited to the types that have a text for it.
    if (device) {
      if (const char* text = ModuleGraphicsDeviceText(type)) {
        LogInfo(kLogGraphicsDeviceOther, text, KXLogLevel_4);
        added->m_graphicsDevice.store(device);
      }
    }

    // For the first module, created with type 3, this gives CM_MT3_MID0_00000.
    Trace(prefix + "_MID" + std::to_string(position) + "_00000", KXLogLevel_4);
    Trace("QuorKX_CreateModule() end", KXLogLevel_10);
    return KXResult_Success;
  });
}

int QuorKX_StartModule(int id)
{
  return Guarded("QuorKX_StartModule", [&]() -> int {
    InterfaceState& state = State();
    const std::string prefix = "SM" + std::to_string(id);
    if (!state.initialised.load()) {
      LogInfo(kLogNotInitialised, prefix + "_10000", KXLogLevel_5);
      return KXResult_NotInitialised;
    }
    Trace(prefix + "QuorKX_StartModule() start", KXLogLevel_10);
    Observer* module = FindModule(id);
    if (!module) {
      LogInfo(kLogStartUnknownModule, prefix + "_10008UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // A second start answers 0 and does nothing: no new calibration push, no second initial step
    // and no second thread on the same module.
    if (module->m_started) return KXResult_Success;
    Trace(prefix + "QuorKX_StartModule() check pass", KXLogLevel_10);

    // After the host's parameters, so a host value for a calibration id is overwritten here.
    if (module->m_registered) pushCalibration(*module);

    module->m_started = 0;
    const int initialised = module->initial();
    Trace(prefix + "QuorKX_StartModule() initial end", KXLogLevel_10);
    // The module's own code goes back to the host and m_started stays 0, so the start can be tried
    // again; that pushes the calibration and runs the initial step once more.
    if (initialised != 0) {
      LogWarning(kLogStartInitialFailed, prefix, Location("QuorKX_StartModule", __LINE__));
      return initialised;
    }
    Trace(prefix + "QuorKX_StartModule() initial pass", KXLogLevel_10);

    module->start();  // its answer does not stop the module from running
    // Reserved before the thread exists, for the same reason as in QuorKX_CreateModule.
    state.threads.reserve(state.threads.size() + 1);
    std::thread thread;
    module->startThread(thread);
    state.threads.push_back(std::move(thread));
    // Set last, so links and callbacks are refused until the module's thread has been started and
    // recorded.
    module->m_started = 1;

    Trace(prefix + "QuorKX_StartModule() start pass", KXLogLevel_10);
    Trace(prefix + "_00000", KXLogLevel_4);
    Trace(prefix + "QuorKX_StartModule() end", KXLogLevel_10);
    return KXResult_Success;
  });
}

int QuorKX_ModuleLink(int sourceId, int targetId, int mode)
{
  return Guarded("QuorKX_ModuleLink", [&]() -> int {
    // Linking module 0 to module 2 gives events that begin with LM0-2_MODE, followed by the mode
    // number.
    const std::string prefix =
        "LM" + std::to_string(sourceId) + "-" + std::to_string(targetId) + "_MODE" + std::to_string(mode);
    if (!State().initialised.load()) {
      LogInfo(kLogNotInitialised, prefix + "_10000", KXLogLevel_5);
      return KXResult_NotInitialised;
    }
    Trace("QuorKX_ModuleLink() start", KXLogLevel_10);
    Observer* source = FindModule(sourceId);
    if (!source) {
      LogInfo(kLogLinkSourceMissing, prefix + "_10004", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    Observer* target = FindModule(targetId);
    if (!target) {
      LogInfo(kLogLinkTargetMissing, prefix + "_10005", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // Removing a link is the business of QuorKX_ChangeModuleLinkStatus; here it has its own
    // answer, apart from that for unknown modes.
    if (mode == LinkMode_Unlink) {
      LogInfo(kLogLinkModeRefused, prefix, KXLogLevel_5);
      return KXResult_UnlinkRefused;
    }
    if (mode != LinkMode_Default && mode != LinkMode_Link) {
      LogInfo(kLogLinkModeRefused, prefix, KXLogLevel_5);
      return KXResult_ModeNotHandled;
    }
    // The one refusal in this function that raises no event; the host has only the answer to go
    // by.
    if (!source->m_started || !target->m_started) return KXResult_ModuleNotStarted;
    // The target becomes an observer of the source's output, so data flows from source to target.
    // Swapping the ids reverses the direction.
    target->link(source->outputSubject());
    Trace(prefix + "_00000", KXLogLevel_4);
    Trace("QuorKX_ModuleLink() end", KXLogLevel_10);
    return KXResult_Success;
  });
}

int QuorKX_ChangeModuleLinkStatus(int sourceId, int targetId, int mode)
{
  return Guarded("QuorKX_ChangeModuleLinkStatus", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* source = FindModule(sourceId);
    if (!source) {
      LogInfo(kLogChangeLinkSourceMissing, "CLM_10029UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    Observer* target = FindModule(targetId);
    if (!target) {
      LogInfo(kLogChangeLinkTargetMissing, "CLM_10030UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // Tested before the started flags, so an unknown mode is reported as such even when the
    // modules are not running.
    if (mode != LinkMode_Unlink && mode != LinkMode_Default && mode != LinkMode_Link) {
      LogInfo(kLogChangeLinkModeNotHandled, "CLM_10031UNKONW_TYPE", KXLogLevel_5);
      return KXResult_ModeNotHandled;
    }
    if (!source->m_started || !target->m_started) {
      LogInfo(kLogChangeLinkNotStarted, "CLM_10032INVALID_MODULE", KXLogLevel_5);
      return KXResult_ModuleNotStarted;
    }
    LogInfo(
        0,
        "CLM_M" + std::to_string(sourceId) + "_M" + std::to_string(targetId) + "_mode" + std::to_string(mode),
        KXLogLevel_5);
    // Default and Link have the same effect. Both branches act on the target, as the observer's
    // side holds these operations.
    if (mode == LinkMode_Unlink) {
      target->unlink(source->outputSubject());
    } else {
      target->link(source->outputSubject());
    }
    return KXResult_Success;
  });
}

int QuorKX_Stop(void)
{
  return Guarded("QuorKX_Stop", [] {
    InterfaceState& state = State();
    if (!state.initialised.load()) {
      LogInfo(kLogNotInitialised, "STP_WORKs_", KXLogLevel_5);
      return KXResult_NotInitialised;
    }
    // A module thread cannot join itself; refused before anything is stopped.
    if (onInterfaceThread()) {
      LogWarning(0, "STP_WORKs_ refused on a module thread", Location("QuorKX_Stop", __LINE__));
      return KXResult_Failed;
    }
    Trace("QuorKX_Stop() start", KXLogLevel_10);

    // A reference to the shared pointer, so setting it to null below clears the active hook for
    // everyone and a second stop does not delete it again.
    OnFlyHook*& hook = OnFlyHook::Active();
    if (hook) {
      hook->Disable();
      delete hook;
      hook = nullptr;
      std::fputs("DisableOnFlyModule\n", stdout);
    }

    for (Observer* entry : state.modules) {
      if (!entry) continue;
      // The flag goes down before the wake-up: a thread woken first could still see itself running
      // and go back to waiting, and the join below would not end. All modules are told before the
      // first join.
      entry->m_running.store(false);
      entry->notifyDataReady();
    }
    Trace("QuorKX_Stop() phase1", KXLogLevel_10);
    for (std::thread& thread : state.threads) {
      if (thread.joinable()) thread.join();
    }

    Trace("QuorKX_Stop() phase2", KXLogLevel_10);
    // Deleting waits until every thread is joined, because a running module could still deliver to
    // another through their links. The order is that of creation, each module before its command
    // module.
    for (size_t i = 0; i < state.modules.size(); ++i) {
      Trace("QuorKX_Stop() phase2-" + std::to_string(i) + "_start", KXLogLevel_10);
      delete state.modules[i];
      state.modules[i] = nullptr;
      Trace("QuorKX_Stop() phase2-" + std::to_string(i) + "_end", KXLogLevel_10);
    }

    Trace("QuorKX_Stop() phase3", KXLogLevel_10);
    // Destroying a joinable std::thread ends the process, so clearing relies on the joins above.
    state.threads.clear();
    // With the list empty, the next module created gets id 0 again. The initialised flag, the log
    // and the manager stay, so that does not need another QuorKX_Initial.
    state.modules.clear();

    Trace("STP_WORKs_ prepare release memory", KXLogLevel_4);
    // Comes after the modules are gone, so their destructors can still use the pool.
    FrameBufferPool::DestroyInstance();
    Trace("QuorKX_Stop() end", KXLogLevel_10);
    return KXResult_Success;
  });
}

const char* QuorKX_GetVersion(void) { return kVersion; }

int QuorKX_EnableLog(bool enable)
{
  return Guarded("QuorKX_EnableLog", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    TessaroLogSystem* log = State().log.load();
    if (!log || !log->GetHandler()) return KXResult_Failed;
    // Switches the interface log only; the modules log through handlers of their own, made by
    // makeModuleLog.
    log->GetHandler()->SetEnabled(enable);
    return KXResult_Success;
  });
}

int QuorKX_SetLogLevel(int level)
{
  return Guarded("QuorKX_SetLogLevel", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    TessaroLogSystem* log = State().log.load();
    if (!log || !log->GetHandler()) return KXResult_Failed;
    // The level is passed on as given and lasts until the next QuorKX_Initial, which sets level 5
    // again.
    log->GetHandler()->SetLevel(level);
    return KXResult_Success;
  });
}

}  // extern "C"
