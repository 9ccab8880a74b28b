// Parameters, commands, callbacks, copies of output elements and the camera parameters.
#include <cstring>
#include <string>

#include "InterfaceState.h"
#include "ModuleFactory.h"
#include "QuorKX_API.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Observer.h"
#include "quorkx/Subject.h"

using Tessaro_Log::KXLogLevel_5;

namespace quorkx {
namespace {

// The common course of the parameter functions: -2 before initialisation, 1011 (with the function's
// event) for no such module, 0 without asking a module that is not registered, -1 for a null value the
// module would have to read or write through; otherwise the module's own answer.
template <class Call>
int forwardParameter(const char* function, int moduleId, unsigned code, const char* message, bool valueUsable,
                     Call&& call)
{
  // The explicit int return type lets the result constants and the module's own answer leave
  // through one lambda. Guarded runs it at once on the caller's thread and turns an exception from
  // the module into -1, so nothing thrown by a getter or setter crosses the C boundary.
  return Guarded(function, [&]() -> int {
    // QuorKX_Stop leaves this flag set, so after a stop it is the emptied registry below that
    // refuses the call, with 1011 rather than -2.
    if (!State().initialised.load()) return KXResult_NotInitialised;
    // Ids are registry positions, and each created module is followed by its command module. The
    // first module is therefore 0 with its command module at 1, and the second is 2. Passing 1
    // finds nothing here.
    Observer* module = FindModule(moduleId);
    if (!module) {
      LogInfo(code, message, KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // The value is not touched on this path, so a getter that answers 0 for an unregistered module
    // has left the host's variable as it was.
    if (!module->m_registered) return KXResult_Success;
    // Tested after the registration, so a null value gives 0 on an unregistered module and -1 on a
    // registered one.
    if (!valueUsable) return KXResult_Failed;
    // Runs on the calling thread with no lock taken here, and a module that is not started yet is
    // reached as well. This is how a host sets parameters between QuorKX_CreateModule and
    // QuorKX_StartModule.
    return call(*module);
  });
}

// The command functions: the module's command subject stores the command and delivers it to the module
// on this thread; 1017 when another command is being delivered to the same module.
template <class Send>
int sendCommand(const char* function, int moduleId, unsigned code, const char* message, Send&& send)
{
  // Two lookups are needed: the host's id names the working module, and that module's
  // m_commandModuleId names the neighbour whose subject carries the command.
  return Guarded(function, [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* module = FindModule(moduleId);
    if (!module) {
      LogInfo(code, message, KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    const std::vector<Observer*>& modules = State().modules;
    const int commandId = module->m_commandModuleId;
    // QuorKX_CreateModule sets this id to the module's position plus one, for example 5 for module
    // 4. A negative id or one past the end means there is no command module to use, and the
    // command is dropped with answer 0.
    if (commandId < 0 || static_cast<size_t>(commandId) >= modules.size()) return KXResult_Success;
    Observer* commandModule = modules[static_cast<size_t>(commandId)];
    // The command module is registered only if its initial step answered 0. Otherwise the host
    // still gets 0 here, although nothing was delivered.
    if (!commandModule || !commandModule->m_registered) return KXResult_Success;
    Subject* subject = commandModule->outputSubject();
    // The kind test is what makes the static_cast below valid, because that cast checks nothing at
    // run time. A subject of another kind must not get past this line.
    if (!subject || subject->m_kind != Subject::kCommand) return KXResult_Success;
    return send(*static_cast<SubjectType3*>(subject));
  });
}

// The C interface carries callbacks as void*. Registering and unregistering both convert through
// this function, so the subject is given the same function pointer both times for the same host
// callback.
FrameDataCallback asFrameCallback(void* callback) { return reinterpret_cast<FrameDataCallback>(callback); }

}  // namespace
}  // namespace quorkx

using namespace quorkx;

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Parameters

int QuorKX_GetParameterBool(int moduleId, int paramId, bool* value)
{
  // The lambda captures paramId and value by reference. That holds because forwardParameter calls
  // it before returning and does not keep it; the same goes for the functions below.
  return forwardParameter("QuorKX_GetParameterBool", moduleId, kLogGetParamBoolUnknownModule,
                          "GetParamBool_10014UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterBool(paramId, value); });
}

int QuorKX_GetParameterInt(int moduleId, int paramId, int* value)
{
  return forwardParameter("QuorKX_GetParameterInt", moduleId, kLogGetParamIntUnknownModule,
                          "GetParamInt_10015UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterInt(paramId, value); });
}

int QuorKX_GetParameterFloat(int moduleId, int paramId, float* value)
{
  // The spelling of this event text is part of what log readers match, so it has to stay as it is.
  return forwardParameter("QuorKX_GetParameterFloat", moduleId, kLogGetParamFloatUnknownModule,
                          "GetParamFoat_10016UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterFloat(paramId, value); });
}

int QuorKX_GetParameterDouble(int moduleId, int paramId, double* value)
{
  // The event code is shared with QuorKX_SetParameterStruct; only the message text tells the two
  // apart.
  return forwardParameter("QuorKX_GetParameterDouble", moduleId, kLogDoubleOrStructUnknownModule,
                          "GetParamDouble_10034UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterDouble(paramId, value); });
}

int QuorKX_GetParameterString(int moduleId, int paramId, void* value)
{
  // No buffer size goes along with value, so the host and the module must agree beforehand on what
  // lies behind the pointer for this paramId.
  return forwardParameter("QuorKX_GetParameterString", moduleId, kLogGetParamPointerUnknownModule,
                          "GetParamString_10017UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterString(paramId, value); });
}

int QuorKX_GetParameterNativePtr(int moduleId, int paramId, void** value)
{
  return forwardParameter("QuorKX_GetParameterNativePtr", moduleId, kLogGetParamPointerUnknownModule,
                          "GetParamNativePtr_10017UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterNativePtr(paramId, value); });
}

// The module fills the host's struct through the native-pointer getter.
int QuorKX_GetParameterStruct(int moduleId, int paramId, void** value)
{
  // Makes the same module call as QuorKX_GetParameterNativePtr. Only the function name and the
  // event text differ, so a module cannot tell which of the two the host used.
  return forwardParameter("QuorKX_GetParameterStruct", moduleId, kLogGetParamPointerUnknownModule,
                          "GetParamStruct_10017UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterNativePtr(paramId, value); });
}

int QuorKX_GetParameterFloatArray(int moduleId, int paramId, void* value)
{
  // No element count is passed. The host has to provide what the module writes for this paramId,
  // since neither side can check the length here.
  return forwardParameter("QuorKX_GetParameterFloatArray", moduleId, kLogGetParamFloatArrayUnknownModule,
                          "GetParamFloatArray_10018UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.GetParameterFloatArray(paramId, value); });
}

int QuorKX_SetParameterBool(int moduleId, int paramId, bool value)
{
  // The value arrives by copy, so there is no pointer to test and valueUsable is simply true. The
  // int, float and double setters do the same.
  return forwardParameter("QuorKX_SetParameterBool", moduleId, kLogSetParamBoolUnknownModule,
                          "SetParamBool_10019UNKONW_MODULE", true,
                          [&](Observer& m) { return m.SetParameterBool(paramId, value); });
}

int QuorKX_SetParameterInt(int moduleId, int paramId, int value)
{
  return forwardParameter("QuorKX_SetParameterInt", moduleId, kLogSetParamIntUnknownModule,
                          "SetParamInt_10020UNKONW_MODULE", true,
                          [&](Observer& m) { return m.SetParameterInt(paramId, value); });
}

int QuorKX_SetParameterFloat(int moduleId, int paramId, float value)
{
  return forwardParameter("QuorKX_SetParameterFloat", moduleId, kLogSetParamFloatUnknownModule,
                          "SetParamFloat_10021UNKONW_MODULE", true,
                          [&](Observer& m) { return m.SetParameterFloat(paramId, value); });
}

int QuorKX_SetParameterDouble(int moduleId, int paramId, double value)
{
  return forwardParameter("QuorKX_SetParameterDouble", moduleId, kLogSetParamDoubleUnknownModule,
                          "SetParamDouble_10035UNKONW_MODULE", true,
                          [&](Observer& m) { return m.SetParameterDouble(paramId, value); });
}

int QuorKX_SetParameterString(int moduleId, int paramId, const char* value)
{
  // A null string stops at -1 before the module sees it, unlike a null native pointer, which is
  // passed on.
  return forwardParameter("QuorKX_SetParameterString", moduleId, kLogSetParamPointerUnknownModule,
                          "SetParamString_10022UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.SetParameterString(paramId, value); });
}

// A null native pointer is a value like any other (it may clear what the module holds).
int QuorKX_SetParameterNativePtr(int moduleId, int paramId, void* value)
{
  return forwardParameter("QuorKX_SetParameterNativePtr", moduleId, kLogSetParamPointerUnknownModule,
                          "SetParamNativePtr_10022UNKONW_MODULE", true,
                          [&](Observer& m) { return m.SetParameterNativePtr(paramId, value); });
}

// The module reads the host's struct through the native-pointer setter.
int QuorKX_SetParameterStruct(int moduleId, int paramId, void* value)
{
  // Null is refused here although the same module setter accepts it from
  // QuorKX_SetParameterNativePtr: there the pointer itself is the value, here it is the address of
  // a struct to read.
  return forwardParameter("QuorKX_SetParameterStruct", moduleId, kLogDoubleOrStructUnknownModule,
                          "SetParamStruct_10034UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.SetParameterNativePtr(paramId, value); });
}

int QuorKX_SetParameterFloatArray(int moduleId, int paramId, const float* value)
{
  // As with the getter, the length is not passed: the array must hold as many floats as the module
  // reads for this paramId.
  return forwardParameter("QuorKX_SetParameterFloatArray", moduleId, kLogSetParamFloatArrayUnknownModule,
                          "SetParamFloatArray_10023UNKONW_MODULE", value != nullptr,
                          [&](Observer& m) { return m.SetParameterFloatArray(paramId, value); });
}

// ---------------------------------------------------------------------------------------------------
// Commands

int QuorKX_SetCommandBool(int moduleId, int commandId, bool value)
{
  // The value is handed to the subject within this call, so the capture by reference ends before
  // the host gets its answer. An answer of 1017 means this command was not taken and the host may
  // send it again.
  return sendCommand("QuorKX_SetCommandBool", moduleId, kLogSetCmdBoolUnknownModule,
                     "SetCmdBool_10024UNKONW_MODULE",
                     [&](SubjectType3& s) { return s.SetCommandBool(commandId, value); });
}

int QuorKX_SetCommandInt(int moduleId, int commandId, int value)
{
  return sendCommand("QuorKX_SetCommandInt", moduleId, kLogSetCmdIntUnknownModule,
                     "SetCmdInt_10025UNKONW_MODULE",
                     [&](SubjectType3& s) { return s.SetCommandInt(commandId, value); });
}

int QuorKX_SetCommandFloat(int moduleId, int commandId, float value)
{
  return sendCommand("QuorKX_SetCommandFloat", moduleId, kLogSetCmdFloatUnknownModule,
                     "SetCmdFloat_10026UNKONW_MODULE",
                     [&](SubjectType3& s) { return s.SetCommandFloat(commandId, value); });
}

int QuorKX_SetCommandString(int moduleId, int commandId, const char* value)
{
  return sendCommand("QuorKX_SetCommandString", moduleId, kLogSetCmdStringUnknownModule,
                     "SetCmdString_10027UNKONW_MODULE",
                     [&](SubjectType3& s) { return s.SetCommandString(commandId, value); });
}

int QuorKX_SetCommandFloat3(int moduleId, int commandId, float x, float y, float z)
{
  // The three floats travel as one command, so the module gets them together and no other command
  // can come between x and z.
  return sendCommand("QuorKX_SetCommandFloat3", moduleId, kLogSetCmdFloat3UnknownModule,
                     "SetCmdFloat3_10028UNKONW_MODULE",
                     [&](SubjectType3& s) { return s.SetCommandFloat3(commandId, x, y, z); });
}

// ---------------------------------------------------------------------------------------------------
// Callbacks

int QuorKX_RegisterCallback(int moduleId, int callbackType, void* callback)
{
  return Guarded("QuorKX_RegisterCallback", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* module = FindModule(moduleId);
    if (!module) {
      LogInfo(kLogRegisterCallbackUnknownModule, "RCB_10011UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // Callbacks need a started module, whereas parameters can be set before the start. A host
    // therefore registers after QuorKX_StartModule has answered 0.
    if (!module->m_started) return KXResult_ModuleNotStarted;
    // Handled before the module type is looked at, so every module type that has a data subject
    // takes frame callbacks, rigid reconstruction included.
    if (callbackType == CallbackType_FrameData) {
      SubjectType* subject = module->dataSubject();
      // A module without a data subject answers 1 here, while unregistering from such a module
      // answers -1.
      return subject ? subject->addCallback(asFrameCallback(callback)) : 1;
    }
    if (module->m_moduleType == ModuleType_RigidReconstruction) {
      // Applies to the progress types only, since frame data has already returned. A null pointer
      // is answered like an unknown type, so it cannot be used to clear a progress listener.
      if (!callback) return KXResult_NotHandled;
      // Neither progress function is given the module, so these registrations are not tied to the
      // moduleId the host passed.
      if (callbackType == CallbackType_ReconstructionProgress)
        return AddReconstructionProgressCallback(callback);
      if (callbackType == CallbackType_SemanticProgress) return SetSemanticProgressCallback(callback);
    }
    return KXResult_NotHandled;  // a type this module does not take
  });
}

int QuorKX_UnregisterCallback(int moduleId, int callbackType, void* callback)
{
  return Guarded("QuorKX_UnregisterCallback", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* module = FindModule(moduleId);
    if (!module) {
      LogInfo(kLogUnregisterCallbackUnknownModule, "URCB_10012UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    if (!module->m_started) return KXResult_ModuleNotStarted;
    // Only rigid reconstruction looks at callbackType. For the other module types the value is
    // ignored and the callback is taken off the data subject whatever type the host names.
    if (module->m_moduleType == ModuleType_RigidReconstruction) {
      // Progress listeners stay until the module is released; a frame callback is removed by the type
      // it was registered with (1001) or by 0.
      if (callbackType == CallbackType_ReconstructionProgress ||
          callbackType == CallbackType_SemanticProgress) {
        return KXResult_NotSupported;
      }
      if (callbackType != CallbackType_FrameData && callbackType != 0) return KXResult_Failed;
    }
    SubjectType* subject = module->dataSubject();
    return subject ? subject->removeCallback(asFrameCallback(callback)) : -1;
  });
}

// ---------------------------------------------------------------------------------------------------
// Data access

int QuorKX_GetMultiDataSize(int moduleId, DataElementRequest* requests, int count)
{
  return Guarded("QuorKX_GetMultiDataSize", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* module = FindModule(moduleId);
    if (!module) {
      LogInfo(kLogMultiDataUnknownModule, "GetMultiDataSize_10013UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    // Being started or registered is not required here, unlike for callbacks; the module only has
    // to exist and have a data subject. The requests and their count go to that subject as the
    // host passed them.
    SubjectType* subject = module->dataSubject();
    return subject ? subject->GetMultiDataSize(requests, count) : 1;
  });
}

int QuorKX_GetMultiData(int moduleId, DataElementRequest* requests, int count)
{
  return Guarded("QuorKX_GetMultiData", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    Observer* module = FindModule(moduleId);
    if (!module) {
      // The event code is the same as for the size query; the message text shows which of the two
      // calls named the unknown module.
      LogInfo(kLogMultiDataUnknownModule, "GetMultiData_10013UNKONW_MODULE", KXLogLevel_5);
      return KXResult_NoSuchModule;
    }
    SubjectType* subject = module->dataSubject();
    return subject ? subject->GetMultiData(requests, count) : 1;
  });
}

int QuorKX_GetPointer(int frameHandle, unsigned short elementIndex, void** pointer)
{
  // Takes no module id: the frame handle and element index address the shared frame pool directly,
  // so FindModule plays no part and an unknown handle raises no event here.
  return Guarded("QuorKX_GetPointer", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    if (!pointer) return KXResult_Failed;
    // The result is stored even when it is null, so after a failed lookup the host holds null and
    // not a stale address. A pointer obtained here must not be used after QuorKX_Stop, which
    // destroys the pool.
    void* data = FrameBufferPool::Instance()->GetElementPointer(frameHandle, elementIndex);
    *pointer = data;
    return data ? KXResult_Success : KXResult_Failed;
  });
}

int QuorKX_GetCameraParams(double* values)
{
  return Guarded("QuorKX_GetCameraParams", [&]() -> int {
    if (!State().initialised.load()) return KXResult_NotInitialised;
    if (!values) return KXResult_Failed;
    // This copy is filled when a module of type 1 or 2 is created. Before that the call still
    // answers 0 and gives the values the struct started with.
    const CameraPairParameters& c = State().calibration;
    double* out = values;
    // The values are packed without gaps, each loop going on where the previous one stopped. If
    // the first three arrays hold n values each, the rotation begins at values[3n]. The lengths
    // come from the arrays themselves, so changing one shifts everything after it and changes the
    // buffer size the host must provide.
    for (double v : c.principalX) *out++ = v;
    for (double v : c.principalY) *out++ = v;
    for (double v : c.focalLength) *out++ = v;
    for (double v : c.extrinsicRotation) *out++ = v;
    for (double v : c.extrinsicTranslation) *out++ = v;
    return KXResult_Success;
  });
}

}  // extern "C"
