// Image-quality controls of the camera pair (brightness, contrast, exposure and the like), reached through
// the operating system's video-input device of the headset camera.
#pragma once

#include <cstdint>
#include <string>

#include "CamPairInterfaceExport.h"

class IAMVideoProcAmp;
class IAMCameraControl;
class IBaseFilter;
class ICreateDevEnum;
class IEnumMoniker;
class IMoniker;

namespace dualcamera {

// Properties 0 to 9 belong to the video processing amplifier, 10 to 16 to the camera control (passed to
// it as the value minus 10).
enum CameraQualityControl : int {
  Brightness = 0,
  Contrast = 1,
  Hue = 2,
  Saturation = 3,
  Sharpness = 4,
  Gamma = 5,
  ColorEnable = 6,
  WhiteBalance = 7,
  BacklightCompensation = 8,
  Gain = 9,
  Pan = 10,
  Tilt = 11,
  Roll = 12,
  Zoom = 13,
  Exposure = 14,
  Iris = 15,
  Focus = 16,
};

constexpr int kCameraQualityControlCount = 17;

// Result codes of the controls besides 0 (success) and -1 (a device call failed).
constexpr int kCameraNotFound = 1009;
constexpr int kControlNotSupported = 1018;

// One property's state; it also crosses the public interface as the struct of parameters 100-116.
struct CameraQualityRecord {
  int32_t status;  // 0 supported and read, 1018 not supported or not yet read
  int32_t defaultValue;
  int32_t minValue;
  int32_t maxValue;
  int32_t step;
  int32_t capsFlags;  // 1 automatic, 2 manual (values above 2 are stored as 1)
  int32_t value;      // as last read or set
  int32_t flags;      // as last read or set
};
static_assert(sizeof(CameraQualityRecord) == 32, "the record crosses the public interface as 32 bytes");

// A property outside 0 to 16 is answered with 1018 by every operation that takes one.
class CAMPAIR_API CameraQualityControlInterface {
public:
  CameraQualityControlInterface();
  CameraQualityControlInterface(const CameraQualityControlInterface& other);
  ~CameraQualityControlInterface();
  CameraQualityControlInterface& operator=(const CameraQualityControlInterface& other);
  CameraQualityControlInterface& GetInterface();

  // A non-empty name replaces the friendly-name prefix the next ConnectDevice looks for. Always 0.
  virtual int SetUsingDeviceName(std::string name);
  // 0 connected, 1009 device not found, 1018 not connected yet.
  virtual int GetCameraStatus();
  // Finds the device and reads every property's range: 0, 1009, or -1 without a device enumeration.
  virtual int ConnectDevice() = 0;
  virtual int GetCameraParameter(CameraQualityControl property, int& value, int& flags);
  virtual int SetCameraParameter(CameraQualityControl property, int value, int flags) = 0;
  virtual int GetCameraParameterRecord(CameraQualityControl property, CameraQualityRecord* out) = 0;
  virtual int SetCameraParameterRecord(CameraQualityControl property, const CameraQualityRecord* in) = 0;
  virtual int ResetCameraParameter(CameraQualityControl property) = 0;
  virtual int ResetAllCameraParameters() = 0;

protected:
  static bool IsProperty(int property) { return property >= 0 && property < kCameraQualityControlCount; }

  bool m_matched;
  std::string m_deviceName;
  int m_status;
  CameraQualityRecord m_records[kCameraQualityControlCount];
};

// The shared control object of key "QuorPro", "QuorPose" or "uvc"; null for any other key. Every call
// with one key returns the same object, which lives until the end of the process.
CAMPAIR_API CameraQualityControlInterface* CreateCameraQualityControlInterface(std::string key);

}  // namespace dualcamera

// The controls over the operating system's video-input devices: the device whose friendly name begins
// with the device name (with device name "uvc": any device whose name is not the headset camera's).
class CAMPAIR_API UVCCameraControlInterface : public dualcamera::CameraQualityControlInterface {
public:
  explicit UVCCameraControlInterface(std::string deviceName);
  ~UVCCameraControlInterface();
  // The object holds references to the device's interfaces: it is not copied.
  UVCCameraControlInterface(const UVCCameraControlInterface&) = delete;
  UVCCameraControlInterface& operator=(const UVCCameraControlInterface&) = delete;

  int ConnectDevice() override;
  int GetCameraParameter(dualcamera::CameraQualityControl property, int& value, int& flags) override;
  int SetCameraParameter(dualcamera::CameraQualityControl property, int value, int flags) override;
  int GetCameraParameterRecord(dualcamera::CameraQualityControl property,
                               dualcamera::CameraQualityRecord* out) override;
  int SetCameraParameterRecord(dualcamera::CameraQualityControl property,
                               const dualcamera::CameraQualityRecord* in) override;
  int ResetCameraParameter(dualcamera::CameraQualityControl property) override;
  int ResetAllCameraParameters() override;

  // Whether a friendly name (as converted into the 256-byte name buffer) is the device looked for.
  static bool MatchesDeviceName(const char* friendlyName, const std::string& deviceName);

private:
  void _ReleaseDevice();
  void _ReadRange(int property);
  int _Get(int property, int& value, int& flags);
  int _Set(int property, int value, int flags);

  bool m_connected;
  IAMVideoProcAmp* m_videoProcAmp;
  IBaseFilter* m_deviceFilter;
  ICreateDevEnum* m_deviceEnumerator;
  IEnumMoniker* m_monikerEnumerator;
  IMoniker* m_moniker;
  uint32_t m_fetched;
  IAMCameraControl* m_cameraControl;
};
