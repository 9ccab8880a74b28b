#include "SteamCameraDevice.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ModuleSupport.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using namespace quorkx;

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;

namespace {

constexpr CameraFrameElements kFrameElements{
    SteamCameraDevice::kLeftImage,    SteamCameraDevice::kRightImage, SteamCameraDevice::kFrameSequence,
    SteamCameraDevice::kTimeStamp,    SteamCameraDevice::kLeftPose,   SteamCameraDevice::kRightPose,
    SteamCameraDevice::kFirstMetadata};

constexpr const char* kStart = "SteamCameraDevice::start";

}  // namespace

SteamCameraDevice::SteamCameraDevice(dualcamera::CamPairInterface* device) : m_device(device)
{
  int frameBytes = 0;
  if (!m_device || !m_device->GetFrameSize(&m_width, &m_height, &frameBytes)) m_width = m_height = 0;
  m_name = kName;
  // The element list comes first, so the subject's copy of it is the registered one.
  createOutputDescriptors();
  m_outputSubject = new SubjectType(*this, m_name);
  m_qualityControl = dualcamera::CreateCameraQualityControlInterface("QuorPro");
}

SteamCameraDevice::~SteamCameraDevice() { release(); }

bool SteamCameraDevice::createOutputDescriptors()
{
  const int32_t imageBytes = m_width * m_height * m_channels;
  OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, kLeftImage), imageBytes},
      {MakeElementCode(kElementImage8, kRightImage), imageBytes},
      {MakeElementCode(kElementInteger, kFrameSequence), 4},
      {MakeElementCode(kElementInteger, kTimeStamp), 4},
      {MakeElementCode(kElementFloatData, kLeftPose), 64},
      {MakeElementCode(kElementFloatData, kRightPose), 64},
  };
  for (uint16_t i = kFirstMetadata; i < kElementCount; ++i)
    elements[i] = {MakeElementCode(kElementScalar, i), 4};
  return registerOutputElements(elements, kElementCount);
}

int SteamCameraDevice::initial()
{
  ModuleInfo(m_log, "M_MSCD_init_S", KXLogLevel_10);
  m_opened = m_device && m_device->OpenDevice();
  ModuleInfo(m_log, "M_MSCD_init_E", KXLogLevel_10);
  return m_opened ? 0 : -1;
}

int SteamCameraDevice::start()
{
  m_outputSubject->m_moduleType.store(m_moduleType);
  if (!m_opened) return -1;
  ModuleInfo(m_log, "M_MSCD_StViPr_S", KXLogLevel_10);
  if (!m_device->StartStreaming()) {
    m_streaming = false;
    ModuleError(m_log, kLogStreaming, "M_MSCD_AcViStSrv_40002", kStart, 173);
    return -1;
  }
  m_streaming = true;
  if (!m_qualityControl || m_qualityControl->ConnectDevice() != 0) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_qualityhdl_40002", kStart, 185);
  }
  ModuleInfo(m_log, "M_MSCD_StViPr_E", KXLogLevel_10);
  return 0;
}

void SteamCameraDevice::mainf()
{
  framePacingStep();
  if (!m_skip && !acquireOutputFrame()) m_skip = true;
  if (!m_skip) {
    FrameBufferPool* pool = FrameBufferPool::Instance();
    void* element[kElementCount];
    for (uint16_t i = 0; i < kElementCount; ++i) element[i] = pool->GetElementPointer(m_writeHandle, i);

    dualcamera::FrameInfo info{};
    const uint32_t frameBytes = uint32_t(m_width) * uint32_t(m_height) * uint32_t(m_channels);
    const bool got = FetchCameraFrame(m_device, element, kFrameElements, frameBytes, m_hostPointerMutex,
                                      m_hostPointer8, m_hostPointer9, &info);
    if (!got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      stampStepTime();
      WriteCameraFrameElements(info, element, kFrameElements, &m_leftMetadata, &m_rightMetadata);

      m_lastLeftImage = static_cast<const uint8_t*>(element[kLeftImage]);
      m_lastRightImage = static_cast<const uint8_t*>(element[kRightImage]);
      {
        std::lock_guard<std::mutex> lock(m_hookMutex);
        if (m_hook) m_hook->PushFrame(m_lastLeftImage, m_lastRightImage, frameBytes, info.frameSequence);
      }
      publishOutputFrame();
    }
  }
  notifyDataReady();
}

void SteamCameraDevice::receive(Subject* source)
{
  std::lock_guard<std::mutex> lock(inputMutex());
  if (observedKindLocked(source) != Subject::kCommand) return;
  int id = -1, value = 0;
  if (!ReadCommand(static_cast<SubjectType3*>(source), &id, &value)) return;
  m_commandId.store(id);
  m_commandValue.store(value);
  if (id == 0 && m_qualityControl) m_qualityControl->ResetAllCameraParameters();
}

int SteamCameraDevice::threadEnd()
{
  if (m_streaming) {
    m_device->StopStreaming();
    m_streaming = false;
  }
  return 0;
}

int SteamCameraDevice::release()
{
  setLifecycleFlags(kFlagReleased);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int SteamCameraDevice::GetParameterInt(int id, int* out)
{
  if (!out) return -1;
  switch (id) {
    case kParamWidth:
      *out = m_width;
      return 0;
    case kParamHeight:
      *out = m_height;
      return 0;
    case kParamChannels:
      *out = m_channels;
      return 0;
    case kParamNotSupported:
      return 1003;
    default:
      return 1;
  }
}

int SteamCameraDevice::SetParameterInt(int id, int value)
{
  if (id == kParamApplicationType) {
    if (!m_device || !m_device->SetApplicationType(static_cast<uint32_t>(value))) return 1;
    m_applicationType = value;
    ModuleInfo(m_log, "M_MSCD_set_VRINT_TYPE" + std::to_string(value), KXLogLevel_4);
    return 0;
  }
  if (setFramePacingInt(id, value)) return 0;
  return id == kParamNotSupported ? 1003 : 1;
}

int SteamCameraDevice::GetParameterBool(int id, bool* out) { return getFramePacingBool(id, out) ? 0 : -1; }

int SteamCameraDevice::SetParameterBool(int id, bool value)
{
  if (id == kParamInitVR) {
    if (!m_device || !m_device->SetInitVRSystem(value)) return 1;
    m_initVR = value;
    ModuleInfo(m_log, std::string("M_MSCD_set_VRINT_") + (value ? "1" : "0"), KXLogLevel_4);
    return 0;
  }
  return setFramePacingBool(id, value) ? 0 : 1;
}

int SteamCameraDevice::GetParameterFloatArray(int id, void* out)
{
  if (id != kParamCameraOffsets && id != kParamPlayArea) return 1;
  float* values = out ? *static_cast<float**>(out) : nullptr;
  if (!m_device || !values) return -1;
  const bool done =
      id == kParamCameraOffsets ? m_device->GetCameraOffsets(&values) : m_device->GetPlayArea(&values);
  return done ? 0 : -1;
}

int SteamCameraDevice::GetParameterNativePtr(int id, void** out)
{
  if (IsQualityParam(id)) return GetQualityRecord(m_qualityControl, id, out);
  if (id != kParamHostPointer8 && id != kParamHostPointer9) return 1013;
  if (!out) return -1;
  std::lock_guard<std::mutex> lock(m_hostPointerMutex);
  *out = id == kParamHostPointer8 ? m_hostPointer8 : m_hostPointer9;
  return 0;
}

int SteamCameraDevice::SetParameterNativePtr(int id, void* value)
{
  if (IsQualityParam(id)) return SetQualityRecord(m_qualityControl, id, value);
  if (id != kParamHostPointer8 && id != kParamHostPointer9) return 1013;
  std::lock_guard<std::mutex> lock(m_hostPointerMutex);
  (id == kParamHostPointer8 ? m_hostPointer8 : m_hostPointer9) = value;
  return 0;
}
