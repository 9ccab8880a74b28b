// The camera pair devices over the headset runtime. SteamDevice does the work; the two device classes
// fix the headset they stand for (tracking system name, image size, camera positions) and carry the
// image-quality controls of their camera.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CamPairInterface.h"
#include "CamPairInterfaceExport.h"
#include "CameraQualityControl.h"
#include "StereoIntrinsics.h"
#include "TessaroLog.h"

namespace vr {
class IVRSystem;
class IVRTrackedCamera;
}  // namespace vr

namespace dualcamera {

// What distinguishes one headset's camera pair from another's.
struct CameraPairTraits {
  const char* trackingSystemName;  // the calibration's tracking system name that makes the device available
  int frameWidth;                  // one camera image
  int frameHeight;
  float offsetA[3];  // left camera on the headset, metres, left-handed headset frame
  float offsetB[3];  // right camera
};

class CAMPAIR_API SteamDevice : public CamPairInterface {
public:
  bool IsDeviceAvailable() override;
  bool GetFrameSize(int* width, int* height, int* frameBytes) override;
  bool GetCameraPairParameters(CameraPairParameters* out) override;
  bool OpenDevice() override;
  bool StartStreaming() override;
  bool StopStreaming() override;
  bool GetFrame(void* leftImage, void* rightImage, uint32_t bufferBytes, FrameInfo* info,
                void* d3dDeviceOrResource, void** shaderResourceView) override;
  bool GetCameraOffsets(float** out) override;
  bool GetPlayArea(float** out) override;
  bool SetInitVRSystem(bool initVR) override;
  bool SetApplicationType(uint32_t type) override;

protected:
  // Reads the calibration through the calibration library (logging on a handler named "JSON") and sets
  // the available flag from its tracking system name.
  explicit SteamDevice(const CameraPairTraits& traits);
  ~SteamDevice();
  SteamDevice(const SteamDevice&) = delete;
  SteamDevice& operator=(const SteamDevice&) = delete;

private:
  // Fills info from the frame header's standing pose (converted to the compositor's tracking space and to
  // the left-handed convention) and the camera offsets.
  void _FillFrameInfo(uint32_t sequence, const float standingPose[3][4], FrameInfo& info);
  // The device's own Direct3D 11 device with the shared texture the runtime's frames go into and its view.
  // True when the device exists, whether or not the texture and view could be made.
  bool _PrepareDirect3D();
  // Copies the frame in the shared texture into the two images through the staging texture (made at the
  // first frame). False, with the images untouched, when it cannot be read back whole.
  bool _ReadTextureFrame(void* leftImage, void* rightImage);
  void _ReleaseDirect3D();

  // The headset has one camera pair, which the see-through and the camera device module may both stream
  // from their threads: every operation on the stream and its Direct3D 11 objects holds this lock, and
  // the stream stays up (and its objects alive) until the last of its users stops it.
  std::mutex m_mutex;
  int m_streamUsers = 0;
  bool m_available = false;
  char m_firmwareDescription[128] = {};
  vr::IVRSystem* m_vrSystem = nullptr;
  vr::IVRTrackedCamera* m_trackedCamera = nullptr;
  uint64_t m_streamHandle = 0;
  uint32_t m_cameraFrameWidth = 0;
  uint32_t m_cameraFrameHeight = 0;
  uint32_t m_lastSequence = 0;
  uint32_t m_frameBufferSize = 0;
  std::unique_ptr<uint8_t[]> m_frameBuffer;
  bool m_initVR = false;
  uint32_t m_applicationType = 1;
  float m_playArea[12] = {};
  // The texture path (own device and context, shared texture with its view, staging texture): the runtime
  // writes each frame into the shared texture, which is read back through the staging texture. Kept out
  // of this header; a build without the Direct3D 11 layer takes the buffer path for every frame.
  struct Direct3DState;
  std::unique_ptr<Direct3DState> m_d3d;
  std::unique_ptr<TessaroLogSystem> m_calibrationLog;
  CameraPairParameters m_calibration;
  int m_frameWidth;
  int m_frameHeight;
  int m_channels = 4;
  int m_frameBytes;
  float m_offsetA[3];
  float m_offsetB[3];
};

// The "lighthouse" headset: 612 x 460 images; quality controls of the device named "QUOR Pro".
class CAMPAIR_API QuorProDevice : public SteamDevice, public UVCCameraControlInterface {
public:
  QuorProDevice();
  static const CameraPairTraits kTraits;
};

// The "brenmoreyes" headset: 640 x 480 images; quality controls of the device named "Tarvo".
class CAMPAIR_API QuorPoseDevice : public SteamDevice, public UVCCameraControlInterface {
public:
  QuorPoseDevice();
  bool GetFrameSize(int* width, int* height, int* frameBytes) override;
  static const CameraPairTraits kTraits;
};

}  // namespace dualcamera
