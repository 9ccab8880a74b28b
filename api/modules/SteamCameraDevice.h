// Module type 2, "Device_Quor2": the plain camera source. Each pass of its thread takes the newest stereo
// frame with poses from the camera pair device, decodes the camera metadata and publishes the distorted
// images, the sequence number, a time stamp, the two camera poses and the metadata values. It can hand
// every frame to an attached on-the-fly data sink. A host that wants undistorted images links the
// undistortion module behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CameraPairModule.h"
#include "quorkx/OnFlyHook.h"

class SteamCameraDevice : public CameraPairModule, public OnFlyDataSourceHandle {
public:
  static constexpr const char* kName = "Device_Quor2";
  static constexpr uint16_t kElementCount = CameraDeviceElement_Count;
  static constexpr int kChannels = 4;

  enum Element : uint16_t {
    kLeftImage = CameraDeviceElement_LeftImage,
    kRightImage = CameraDeviceElement_RightImage,
    kFrameSequence = CameraDeviceElement_FrameSequence,
    kTimeStamp = CameraDeviceElement_TimeStamp,
    kLeftPose = CameraDeviceElement_LeftPose,
    kRightPose = CameraDeviceElement_RightPose,
    kFirstMetadata = CameraDeviceElement_MetadataALeft,  // 6 to 15: values A to E, left then right
  };

  enum Param : int {
    kParamWidth = CameraDeviceParam_Width,
    kParamHeight = CameraDeviceParam_Height,
    kParamChannels = CameraDeviceParam_Channels,
    kParamNotSupported = CameraDeviceParam_NotSupported,
    kParamCameraOffsets = CameraDeviceParam_CameraOffsets,
    kParamPlayArea = CameraDeviceParam_PlayArea,
    kParamHostPointer8 =
        CameraDeviceParam_HostResource,  // Direct3D 11 device or resource handed to the camera device
    kParamHostPointer9 = CameraDeviceParam_HostViewSlot,  // the view slot handed to the camera device
  };
  static constexpr unsigned kLogStreaming = 40002;

  explicit SteamCameraDevice(dualcamera::CamPairInterface* device);
  ~SteamCameraDevice() override;

  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override {}
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int id, void* out) override;
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int id, int* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  void renderEvent(int) override {}
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

private:
  int m_width = 0;
  int m_height = 0;
  const uint8_t* m_lastLeftImage = nullptr;
  const uint8_t* m_lastRightImage = nullptr;
  int m_channels = kChannels;
};
