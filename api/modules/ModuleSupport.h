// Small pieces the camera and undistortion modules share: their log lines, the reading of a command
// from the command subject, and the image-quality parameters that both camera modules forward.
#pragma once

#include <cstring>
#include <string>

#include "CameraQualityControl.h"
#include "TessaroLog.h"
#include "quorkx/Subject.h"

namespace quorkx {

// Information lines carry code 0; warnings and errors a code and "method:line".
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
constexpr int kQualityParamFirst = 100;
constexpr int kQualityParamLast = 116;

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

}  // namespace quorkx
