/*
 * Turns the camera pair device into a published stream of distorted stereo frames. The constructor
 * asks for the frame size and registers elements to match, initial opens the device, and start
 * begins streaming only if that opening succeeded. After that each mainf pass acquires a pool
 * frame, lets fetchFrame fill its elements in place, shows the images to an attached hook and
 * publishes. Streaming is stopped in threadEnd, while release merely sets a lifecycle flag.
 */
#include "SteamCameraDevice.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ModuleSupport.h"
#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using namespace quorkx;

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;

namespace {

// Tells fetchFrame which entries of the pointer array built in mainf are which, so it must follow
// the element numbering of this class.
constexpr CameraFrameElements kFrameElements{
    SteamCameraDevice::kLeftImage,    SteamCameraDevice::kRightImage, SteamCameraDevice::kFrameSequence,
    SteamCameraDevice::kTimeStamp,    SteamCameraDevice::kLeftPose,   SteamCameraDevice::kRightPose,
    SteamCameraDevice::kFirstMetadata};

constexpr const char* kStart = "SteamCameraDevice::start";

}  // namespace

SteamCameraDevice::SteamCameraDevice(dualcamera::CamPairInterface* device)
    : CameraPairModule(device, kParamNotSupported)
{
  int frameBytes = 0;
  // Without a device or a frame size both dimensions become 0, and the image elements are then
  // registered with zero bytes.
  if (!m_device || !m_device->GetFrameSize(&m_width, &m_height, &frameBytes)) m_width = m_height = 0;
  m_name = kName;
  // The element list comes first, so the subject's copy of it is the registered one.
  createOutputDescriptors();
  m_outputSubject = new SubjectType(*this, m_name);
}

SteamCameraDevice::~SteamCameraDevice() { release(); }

bool SteamCameraDevice::createOutputDescriptors()
{
  // A 640 x 480 frame with 4 channels, for example, needs 1,228,800 bytes per image.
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
  // The result is kept because start refuses to stream from a device that did not open.
  m_opened = m_device && m_device->OpenDevice();
  ModuleInfo(m_log, "M_MSCD_init_E", KXLogLevel_10);
  return m_opened ? KXResult_Success : KXResult_Failed;
}

int SteamCameraDevice::start()
{
  m_outputSubject->m_moduleType.store(m_moduleType);
  if (!m_opened) return KXResult_Failed;
  ModuleInfo(m_log, "M_MSCD_StViPr_S", KXLogLevel_10);
  if (!m_device->StartStreaming()) {
    m_streaming = false;
    ModuleError(m_log, kLogStreaming, "M_MSCD_AcViStSrv_40002", kStart, 173);
    return KXResult_Failed;
  }
  m_streaming = true;
  // Streaming already runs here, so a missing or failing quality connection is logged and start
  // still succeeds.
  if (!m_qualityControl || m_qualityControl->ConnectDevice() != 0) {
    ModuleError(m_log, kLogStreaming, "M_MSCD_qualityhdl_40002", kStart, 185);
  }
  ModuleInfo(m_log, "M_MSCD_StViPr_E", KXLogLevel_10);
  return KXResult_Success;
}

void SteamCameraDevice::mainf()
{
  framePacingStep();
  // When no output frame can be acquired the pass counts as skipped, so nothing below touches
  // m_writeHandle.
  if (!m_skip && !acquireOutputFrame()) m_skip = true;
  if (!m_skip) {
    FrameBufferPool* pool = FrameBufferPool::Instance();
    void* element[kElementCount];
    for (uint16_t i = 0; i < kElementCount; ++i) element[i] = pool->GetElementPointer(m_writeHandle, i);

    const uint32_t frameBytes = uint32_t(m_width) * uint32_t(m_height) * uint32_t(m_channels);
    // A failed fetch publishes nothing; the 1 ms sleep keeps the thread from spinning until the
    // next frame arrives.
    if (!fetchFrame(element, kFrameElements, frameBytes)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      m_lastLeftImage = static_cast<const uint8_t*>(element[kLeftImage]);
      m_lastRightImage = static_cast<const uint8_t*>(element[kRightImage]);
      {
        // The lock covers both the test and the call, so a hook changed under the same mutex
        // cannot disappear between them. The push comes before publishing, while the image
        // pointers still belong to the frame being written.
        std::lock_guard<std::mutex> lock(m_hookMutex);
        uint32_t sequence = 0;
        std::memcpy(&sequence, element[kFrameSequence], 4);
        if (m_hook) m_hook->PushFrame(m_lastLeftImage, m_lastRightImage, frameBytes, sequence);
      }
      publishOutputFrame();
    }
  }
  // Reached on every pass, including skipped ones and those whose fetch failed.
  notifyDataReady();
}

int SteamCameraDevice::threadEnd()
{
  stopStreaming();
  return KXResult_Success;
}

int SteamCameraDevice::release()
{
  // Does not stop the stream itself; that happens in threadEnd.
  setLifecycleFlags(kFlagReleased);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int SteamCameraDevice::GetParameterInt(int id, int* out)
{
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamWidth:
      *out = m_width;
      return KXResult_Success;
    case kParamHeight:
      *out = m_height;
      return KXResult_Success;
    case kParamChannels:
      *out = m_channels;
      return KXResult_Success;
    case kParamNotSupported:
      return KXResult_NotSupported;
    default:
      return KXResult_NotHandled;
  }
}

int SteamCameraDevice::GetParameterFloatArray(int id, void* out)
{
  if (id != kParamCameraOffsets && id != kParamPlayArea) return KXResult_NotHandled;
  // The flag picks the data: true for the camera offsets, false for the play area.
  return getCameraFloats(id == kParamCameraOffsets, out);
}

int SteamCameraDevice::GetParameterNativePtr(int id, void** out)
{
  // Quality ids are tested first and go to the quality control; of the rest, only the two host
  // pointer ids are accepted.
  if (IsQualityParam(id)) return GetQualityRecord(m_qualityControl, id, out);
  if (id != kParamHostPointer8 && id != kParamHostPointer9) return KXResult_ModeNotHandled;
  // The distance from the first id serves as the slot index, so kParamHostPointer8 is slot 0;
  // renumbering the ids would change the slots.
  return getHostPointer(id - kParamHostPointer8, out);
}

int SteamCameraDevice::SetParameterNativePtr(int id, void* value)
{
  if (IsQualityParam(id)) return SetQualityRecord(m_qualityControl, id, value);
  if (id != kParamHostPointer8 && id != kParamHostPointer9) return KXResult_ModeNotHandled;
  return setHostPointer(id - kParamHostPointer8, value);
}
