// Small pieces the camera and undistortion modules share: their log lines, the reading of a command
// from the command subject, the image-quality parameters that both camera modules forward, and the
// fetch of one camera frame into a module's output elements.
#pragma once

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CamPairInterface.h"
#include "CameraFrameMetadata.h"
#include "CameraQualityControl.h"
#include "QuorKX_Ids.h"
#include "TessaroLog.h"
#include "UndistortCore.h"
#include "quorkx/Subject.h"

namespace quorkx {

// Information lines carry code 0; warnings and errors a code and "method:line".
// The modules' log texts and codes stay word for word: hosts and log readers match them.
inline void ModuleInfo(TessaroLogSystem* log, const std::string& message, Tessaro_Log::KXLogLevel level)
{
  if (log) log->DispatchInfo(0, message, level);
}

inline void ModuleWarning(TessaroLogSystem* log, unsigned code, const std::string& message,
                          const char* method, int line)
{
  if (log) log->DispatchWarning(code, message, std::string(method) + ":" + std::to_string(line));
}

inline void ModuleError(TessaroLogSystem* log, unsigned code, const std::string& message, const char* method,
                        int line)
{
  if (log) log->DispatchError(code, message, std::string(method) + ":" + std::to_string(line));
}

// The id and value of the command the subject holds (a bool command gives 0 or 1, a command without an
// integer or bool value gives 0). False when the record is busy.
inline bool ReadCommand(SubjectType3* subject, int* id, int* value)
{
  int tag = -1;
  if (!subject || subject->GetCommandTag(&tag) != 0) return false;
  *value = 0;
  if (tag == SubjectType3::kTagBool) {
    bool b = false;
    if (subject->GetCommandBool(id, &b) != 0) return false;
    *value = b ? 1 : 0;
    return true;
  }
  int v = 0;
  if (subject->GetCommandInt(id, &v) != 0) return false;
  if (tag == SubjectType3::kTagInt) *value = v;
  return true;
}

// Parameters 100 to 116: the image-quality property id - 100 as a CameraQualityRecord.
constexpr int kQualityParamFirst = CameraQualityParam_First;
constexpr int kQualityParamLast = CameraQualityParam_Last;

// The host's quality parameter ids are the camera library's properties from 100 on, and the controls'
// answers reach the host unchanged.
constexpr bool QualityParamIs(int param, dualcamera::CameraQualityControl property)
{
  return param - kQualityParamFirst == property;
}
static_assert(QualityParamIs(CameraQualityParam_Brightness, dualcamera::Brightness) &&
                  QualityParamIs(CameraQualityParam_Contrast, dualcamera::Contrast) &&
                  QualityParamIs(CameraQualityParam_Hue, dualcamera::Hue) &&
                  QualityParamIs(CameraQualityParam_Saturation, dualcamera::Saturation) &&
                  QualityParamIs(CameraQualityParam_Sharpness, dualcamera::Sharpness) &&
                  QualityParamIs(CameraQualityParam_Gamma, dualcamera::Gamma) &&
                  QualityParamIs(CameraQualityParam_ColorEnable, dualcamera::ColorEnable) &&
                  QualityParamIs(CameraQualityParam_WhiteBalance, dualcamera::WhiteBalance) &&
                  QualityParamIs(CameraQualityParam_BacklightCompensation,
                                 dualcamera::BacklightCompensation) &&
                  QualityParamIs(CameraQualityParam_Gain, dualcamera::Gain) &&
                  QualityParamIs(CameraQualityParam_Pan, dualcamera::Pan) &&
                  QualityParamIs(CameraQualityParam_Tilt, dualcamera::Tilt) &&
                  QualityParamIs(CameraQualityParam_Roll, dualcamera::Roll) &&
                  QualityParamIs(CameraQualityParam_Zoom, dualcamera::Zoom) &&
                  QualityParamIs(CameraQualityParam_Exposure, dualcamera::Exposure) &&
                  QualityParamIs(CameraQualityParam_Iris, dualcamera::Iris) &&
                  QualityParamIs(CameraQualityParam_Focus, dualcamera::Focus) &&
                  kQualityParamLast - kQualityParamFirst + 1 == dualcamera::kCameraQualityControlCount,
              "one quality parameter per camera property, in the camera library's order");
static_assert(dualcamera::kCameraNotFound == KXResult_CameraNotFound &&
                  dualcamera::kControlNotSupported == KXResult_ControlNotSupported,
              "the quality controls' result codes are the host's");

inline bool IsQualityParam(int id) { return id >= kQualityParamFirst && id <= kQualityParamLast; }

// out holds the address of the host's record; the answer is the control's.
inline int GetQualityRecord(dualcamera::CameraQualityControlInterface* control, int id, void** out)
{
  if (!control) return dualcamera::kControlNotSupported;
  auto* record = out ? static_cast<dualcamera::CameraQualityRecord*>(*out) : nullptr;
  return control->GetCameraParameterRecord(
      static_cast<dualcamera::CameraQualityControl>(id - kQualityParamFirst), record);
}

// value is the host's record; the control gets a copy of it.
inline int SetQualityRecord(dualcamera::CameraQualityControlInterface* control, int id, const void* value)
{
  if (!value) return -1;
  if (!control) return dualcamera::kControlNotSupported;
  dualcamera::CameraQualityRecord copy;
  std::memcpy(&copy, value, sizeof copy);
  return control->SetCameraParameterRecord(
      static_cast<dualcamera::CameraQualityControl>(id - kQualityParamFirst), &copy);
}

// A camera frame whose size differs from the one the undistortion tables were built for.
constexpr unsigned kLogUndistortionSize = 40003;

// Undistorts a pair of inputWidth x inputHeight images into outputWidth x outputHeight results. The
// library's tables are built by whichever module initialises it first, from that module's sizes: when
// they are for other sizes the frame is refused with an error line (false) and nothing is read or written.
inline bool UndistortCameraPair(TessaroLogSystem* log, const char* method, const unsigned char* left,
                                const unsigned char* right, int inputWidth, int inputHeight,
                                unsigned char** leftOut, unsigned char** rightOut, int outputWidth,
                                int outputHeight)
{
  const int result = UndistortCore_ProcessChecked(left, right, inputWidth, inputHeight, leftOut, rightOut,
                                                  outputWidth, outputHeight);
  if (result != kUndistortSizeMismatch) return true;
  ModuleError(log, kLogUndistortionSize,
              "frame refused: the undistortion tables are not for " + std::to_string(inputWidth) + " x " +
                  std::to_string(inputHeight) + " camera images and " + std::to_string(outputWidth) + " x " +
                  std::to_string(outputHeight) + " results",
              method, __LINE__);
  return false;
}

// Where a camera module keeps one frame of the pair in its output elements.
struct CameraFrameElements {
  int left, right, sequence, timeStamp, leftPose, rightPose, firstMetadata;
};

// Asks the camera pair for its next frame into the left and right image elements, through the texture
// view the host handed over (hostView) when there is one. When the device fills an empty view slot, the
// slot takes the new view unless the host replaced it in the meantime. False: no frame this time.
inline bool FetchCameraFrame(dualcamera::CamPairInterface* device, void* const* element,
                             const CameraFrameElements& at, uint32_t imageBytes, std::mutex& hostMutex,
                             void* const& hostDevice, void*& hostView, dualcamera::FrameInfo* info)
{
  void* d3dDevice = nullptr;
  void* view = nullptr;
  {
    std::lock_guard<std::mutex> lock(hostMutex);
    d3dDevice = hostDevice;
    view = hostView;
  }
  const void* viewBefore = view;
  const bool got = device && element[at.left] && element[at.right] &&
                   device->GetFrame(element[at.left], element[at.right], imageBytes, info, d3dDevice, &view);
  if (view != viewBefore) {
    std::lock_guard<std::mutex> lock(hostMutex);
    if (hostView == viewBefore) hostView = view;
  }
  return got;
}

// Writes a fetched frame's sequence number, time stamp, poses and decoded metadata into the elements,
// and keeps the two raw metadata blocks.
inline void WriteCameraFrameElements(const dualcamera::FrameInfo& info, void* const* element,
                                     const CameraFrameElements& at, CameraFrameMetadata* left,
                                     CameraFrameMetadata* right)
{
  const int32_t timeStamp = static_cast<int32_t>(std::clock());
  std::memcpy(element[at.sequence], &info.frameSequence, 4);
  std::memcpy(element[at.timeStamp], &timeStamp, 4);
  std::memcpy(element[at.leftPose], info.poseA, 64);
  std::memcpy(element[at.rightPose], info.poseB, 64);
  *left = ReadCameraFrameMetadata(static_cast<const uint8_t*>(element[at.left]));
  *right = ReadCameraFrameMetadata(static_cast<const uint8_t*>(element[at.right]));
  WriteCameraMetadataElements(DecodeCameraFrameMetadata(*left), DecodeCameraFrameMetadata(*right),
                              at.firstMetadata, [&](int i) { return element[i]; });
}

}  // namespace quorkx
