// Access to the headset's pair of front cameras: the devices that match the connected headset, each
// reading the pair's calibration once, streaming stacked frames from the headset runtime and splitting
// them into a left and a right image with the two cameras' poses.
#pragma once

#include <cstdint>
#include <vector>

#include "CamPairInterfaceExport.h"
#include "StereoIntrinsics.h"

namespace dualcamera {

// What comes with every stereo frame. Poses are 4 x 4 rigid transforms from a camera's frame to the
// tracking space, stored column by column (12-14 the translation), in a left-handed convention (x right,
// y up, z forward), each camera's offset on the headset already applied.
struct FrameInfo {
  uint32_t frameSequence;
  float poseA[16];  // left camera
  float poseB[16];  // right camera
};

class CAMPAIR_API CamPairInterface {
public:
  virtual bool IsDeviceAvailable() = 0;
  // One camera image: width, height and byte size (RGBA). False when an argument is null.
  virtual bool GetFrameSize(int* width, int* height, int* frameBytes) = 0;
  // The calibration read when the device was built. False for null.
  virtual bool GetCameraPairParameters(CameraPairParameters* out) = 0;
  // Connects to the runtime and the headset's camera.
  virtual bool OpenDevice() = 0;
  virtual bool StartStreaming() = 0;
  virtual bool StopStreaming() = 0;
  // Copies the newest frame into the two images (each at least one image's byte size, rows packed) and
  // fills info (may be null). False, with the images and info untouched, when nothing new has arrived
  // since the last call, the stream is not running, an argument is missing or too small, or the runtime
  // reports an error. d3dDeviceOrResource and shaderResourceView, given together, also ask the runtime for
  // a view of the frame in the caller's slot.
  virtual bool GetFrame(void* leftImage, void* rightImage, uint32_t bufferBytes, FrameInfo* info,
                        void* d3dDeviceOrResource, void** shaderResourceView) = 0;
  // Writes the left then the right camera's position on the headset (six floats, metres, left-handed
  // headset frame) to the array *out points to.
  virtual bool GetCameraOffsets(float** out) = 0;
  // Writes the play area's four corners (twelve floats, the runtime's standing space) to the array *out
  // points to; zeros in seated space.
  virtual bool GetPlayArea(float** out) = 0;
  // Whether OpenDevice starts the runtime itself (else it uses the one the host started).
  virtual bool SetInitVRSystem(bool initVR) = 0;
  // The application type OpenDevice starts the runtime with: 0 to 7.
  virtual bool SetApplicationType(uint32_t type) = 0;

protected:
  ~CamPairInterface() = default;
};

// The devices matching the connected headset, in the order "QUOR Pro", "QUOR Pose". They are built once
// per process at the first call and live until its end; the caller never deletes them.
CAMPAIR_API std::vector<CamPairInterface*> CreateDualCameraDevice();

}  // namespace dualcamera
