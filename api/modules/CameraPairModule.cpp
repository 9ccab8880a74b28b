/*
 * Runs the parts of a camera pair stream that do not depend on the module kind: it takes commands
 * from an observed subject, pulls frames from the device into the host's elements and answers
 * parameters. Commands arrive under the input mutex and are left in atomics for later reading. The
 * two host pointers have a mutex of their own, shared by their accessors and the frame fetch.
 */
#include "CameraPairModule.h"

#include <string>

#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "quorkx/Subject.h"

CameraPairModule::CameraPairModule(dualcamera::CamPairInterface* device, int notSupportedParam)
    : m_device(device), m_notSupportedParam(notSupportedParam)
{
  m_qualityControl = dualcamera::CreateCameraQualityControlInterface("QuorPro");
}

void CameraPairModule::receive(Subject* source)
{
  std::lock_guard<std::mutex> lock(inputMutex());
  // The kind is checked before the cast, because static_cast would accept a subject of another
  // type unchecked.
  if (observedKindLocked(source) != Subject::kCommand) return;
  int id = -1, value = 0;
  if (!quorkx::ReadCommand(static_cast<SubjectType3*>(source), &id, &value)) return;
  m_commandId.store(id);
  m_commandValue.store(value);
  if (id == CameraCommand_ResetQuality && m_qualityControl) m_qualityControl->ResetAllCameraParameters();
}

void CameraPairModule::stopStreaming()
{
  // The flag makes a repeated call harmless: the second one returns before touching the device.
  if (!m_streaming) return;
  m_device->StopStreaming();
  m_streaming = false;
}

bool CameraPairModule::fetchFrame(void* const* element, const quorkx::CameraFrameElements& at,
                                  uint32_t imageBytes)
{
  dualcamera::FrameInfo info{};
  // On failure the step time, the elements written below and both metadata members keep their
  // previous state.
  if (!quorkx::FetchCameraFrame(m_device, element, at, imageBytes, m_hostPointerMutex, m_hostPointers[0],
                                m_hostPointers[1], &info))
    return false;
  stampStepTime();
  quorkx::WriteCameraFrameElements(info, element, at, &m_leftMetadata, &m_rightMetadata);
  return true;
}

int CameraPairModule::setInitVR(bool value)
{
  if (!m_device || !m_device->SetInitVRSystem(value)) return KXResult_NotHandled;
  m_initVR = value;
  quorkx::ModuleInfo(m_log, std::string("M_MSCD_set_VRINT_") + (value ? "1" : "0"),
                     Tessaro_Log::KXLogLevel_4);
  return KXResult_Success;
}

int CameraPairModule::setApplicationType(int value)
{
  // A negative value wraps in the cast: -1 reaches the device as 4294967295, while the member
  // keeps -1 once the device accepts it.
  if (!m_device || !m_device->SetApplicationType(static_cast<uint32_t>(value))) return KXResult_NotHandled;
  m_applicationType = value;
  quorkx::ModuleInfo(m_log, "M_MSCD_set_VRINT_TYPE" + std::to_string(value), Tessaro_Log::KXLogLevel_4);
  return KXResult_Success;
}

int CameraPairModule::getCameraFloats(bool offsets, void* out)
{
  // Either a null out or a null destination inside it ends in KXResult_Failed. The device gets the
  // address of this local copy, so the host's own pointer stays unchanged.
  float* values = out ? *static_cast<float**>(out) : nullptr;
  if (!m_device || !values) return KXResult_Failed;
  return (offsets ? m_device->GetCameraOffsets(&values) : m_device->GetPlayArea(&values)) ? KXResult_Success
                                                                                          : KXResult_Failed;
}

int CameraPairModule::getHostPointer(int slot, void** out)
{
  if (!out) return KXResult_Failed;
  std::lock_guard<std::mutex> lock(m_hostPointerMutex);
  *out = m_hostPointers[slot];
  return KXResult_Success;
}

int CameraPairModule::setHostPointer(int slot, void* value)
{
  std::lock_guard<std::mutex> lock(m_hostPointerMutex);
  m_hostPointers[slot] = value;
  return KXResult_Success;
}

int CameraPairModule::SetParameterInt(int id, int value)
{
  if (id == kParamApplicationType) return setApplicationType(value);
  if (setFramePacingInt(id, value)) return KXResult_Success;
  // Reached only when frame pacing did not take the id.
  return id == m_notSupportedParam ? KXResult_NotSupported : KXResult_NotHandled;
}

int CameraPairModule::GetParameterBool(int id, bool* out)
{
  return getFramePacingBool(id, out) ? KXResult_Success : KXResult_Failed;
}

int CameraPairModule::SetParameterBool(int id, bool value)
{
  if (id == kParamInitVR) return setInitVR(value);
  return setFramePacingBool(id, value) ? KXResult_Success : KXResult_NotHandled;
}
