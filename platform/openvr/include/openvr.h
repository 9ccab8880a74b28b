// The headset runtime as the camera pair device and the calibration reader see it: initialisation, the
// interfaces they fetch by version string, and the records that cross those interfaces.
//
// On these machines there is no runtime and no headset; the one headset this library serves is virtual:
// it replays the recording folder named by the environment variable QUORKX_VR_RECORDING (frames, poses,
// calibration, headset description; the folder format is described in tools/README.md). Without that
// variable, or with a folder that is not a valid recording, no headset is connected and initialisation
// fails with VRInitError_Init_HmdNotFound after one line on stderr that says why.
//
// Frames are delivered at the recording's frame rate and loop. QUORKX_VR_FRAME_RATE overrides the rate:
// a positive number of frames per second, or 0 for "as fast as asked" (every fetch of a stream hands out
// the next frame), which keeps tests quick and deterministic.
//
// Every call is thread-safe: one process-wide runtime state behind one lock.
#pragma once

#include <cstdint>

#include "QuorOpenVRExport.h"

namespace vr {

using TrackedDeviceIndex_t = uint32_t;
constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;

using TrackedCameraHandle_t = uint64_t;
constexpr TrackedCameraHandle_t INVALID_TRACKED_CAMERA_HANDLE = 0;

// Row-major 3 x 4 rigid transform: m[row][col], translation in column 3.
struct HmdMatrix34_t {
  float m[3][4];
};

struct HmdVector3_t {
  float v[3];
};

// Four corners of a rectangle in the tracking space.
struct HmdQuad_t {
  HmdVector3_t vCorners[4];
};

enum ETrackingResult : int32_t {
  TrackingResult_Uninitialized = 1,
  TrackingResult_Running_OK = 200,
};

struct TrackedDevicePose_t {
  HmdMatrix34_t mDeviceToAbsoluteTracking;
  HmdVector3_t vVelocity;
  HmdVector3_t vAngularVelocity;
  ETrackingResult eTrackingResult;
  bool bPoseIsValid;
  bool bDeviceIsConnected;
};

enum ETrackingUniverseOrigin : int32_t {
  TrackingUniverseSeated = 0,
  TrackingUniverseStanding = 1,
  TrackingUniverseRawAndUncalibrated = 2,
};

enum EVRApplicationType : int32_t {
  VRApplication_Other = 0,
  VRApplication_Scene = 1,
  VRApplication_Overlay = 2,
  VRApplication_Background = 3,
  VRApplication_Utility = 4,
  VRApplication_VRMonitor = 5,
  VRApplication_Watchdog = 6,
  VRApplication_Bootstrapper = 7,
  VRApplication_Max = 8,
};

enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Init_InterfaceNotFound = 105,
  VRInitError_Init_HmdNotFound = 108,
  VRInitError_Init_NotInitialized = 109,
  VRInitError_Init_InvalidApplicationType = 111,
};

enum ETrackedDeviceProperty : int32_t {
  Prop_TrackingSystemName_String = 1000,
  Prop_SerialNumber_String = 1002,
  Prop_CameraFirmwareDescription_String = 2028,
};

enum ETrackedPropertyError : int32_t {
  TrackedProp_Success = 0,
  TrackedProp_InvalidDevice = 1,
  TrackedProp_UnknownProperty = 2,
  TrackedProp_BufferTooSmall = 3,
  TrackedProp_NotInitialized = 4,
};

enum EVRTrackedCameraFrameType : int32_t {
  VRTrackedCameraFrameType_Distorted = 0,
  VRTrackedCameraFrameType_Undistorted = 1,
  VRTrackedCameraFrameType_MaximumUndistorted = 2,
};

enum EVRTrackedCameraError : int32_t {
  VRTrackedCameraError_None = 0,
  VRTrackedCameraError_OperationFailed = 100,
  VRTrackedCameraError_InvalidHandle = 101,
  VRTrackedCameraError_InvalidFrameHeaderVersion = 102,
  VRTrackedCameraError_NotSupportedForThisDevice = 105,
  VRTrackedCameraError_FrameBufferingFailure = 107,
  VRTrackedCameraError_InvalidArgument = 114,
  VRTrackedCameraError_InvalidFrameBufferSize = 115,
};

// What comes with every camera frame: the stacked frame's size and sequence number, and the headset's
// pose at the time of the frame in the standing tracking space.
struct CameraVideoStreamFrameHeader_t {
  EVRTrackedCameraFrameType eFrameType;
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nBytesPerPixel;
  uint32_t nFrameSequence;
  TrackedDevicePose_t standingTrackedDevicePose;
};
static_assert(sizeof(CameraVideoStreamFrameHeader_t) == 100, "the frame header is a 100-byte record");

inline constexpr const char* IVRSystem_Version = "IVRSystem_017";
inline constexpr const char* IVRTrackedCamera_Version = "IVRTrackedCamera_003";
inline constexpr const char* IVRCompositor_Version = "IVRCompositor_021";
inline constexpr const char* IVRChaperone_Version = "IVRChaperone_003";

class QUOR_OPENVR_API IVRSystem {
public:
  // Writes the zero-terminated property into the caller's buffer and returns its size including the
  // terminator. A buffer that is too small receives nothing: the result is then the size needed and the
  // error TrackedProp_BufferTooSmall. Unknown devices and properties return 0 with their error.
  virtual uint32_t GetStringTrackedDeviceProperty(TrackedDeviceIndex_t unDeviceIndex,
                                                  ETrackedDeviceProperty prop, char* pchValue,
                                                  uint32_t unBufferSize,
                                                  ETrackedPropertyError* pError = nullptr) = 0;
  // The seated and the raw zero poses, each expressed in the standing space.
  virtual HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() = 0;
  virtual HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() = 0;

protected:
  ~IVRSystem() = default;
};

class QUOR_OPENVR_API IVRTrackedCamera {
public:
  virtual EVRTrackedCameraError HasCamera(TrackedDeviceIndex_t nDeviceIndex, bool* pHasCamera) = 0;
  // Size of the stacked frame (both cameras, one above the other) and its byte size.
  virtual EVRTrackedCameraError GetCameraFrameSize(TrackedDeviceIndex_t nDeviceIndex,
                                                   EVRTrackedCameraFrameType eFrameType, uint32_t* pnWidth,
                                                   uint32_t* pnHeight, uint32_t* pnFrameBufferSize) = 0;
  virtual EVRTrackedCameraError AcquireVideoStreamingService(TrackedDeviceIndex_t nDeviceIndex,
                                                             TrackedCameraHandle_t* pHandle) = 0;
  virtual EVRTrackedCameraError ReleaseVideoStreamingService(TrackedCameraHandle_t hTrackedCamera) = 0;
  // The newest frame of the stream into the caller's buffer (which must hold the whole frame; a null
  // buffer with size 0 fetches the header alone) and its header (nFrameHeaderSize must be the header's
  // size).
  virtual EVRTrackedCameraError GetVideoStreamFrameBuffer(TrackedCameraHandle_t hTrackedCamera,
                                                          EVRTrackedCameraFrameType eFrameType,
                                                          void* pFrameBuffer, uint32_t nFrameBufferSize,
                                                          CameraVideoStreamFrameHeader_t* pFrameHeader,
                                                          uint32_t nFrameHeaderSize) = 0;
  // The newest frame as a Direct3D 11 texture: written into the texture behind the view in the caller's
  // slot (the stacked frame's size, four bytes a texel), or, with an empty slot, into a new texture made
  // on the caller's device (or the device of the caller's resource) whose view the slot receives and the
  // caller releases. A pointer that is not a device or resource of the Direct3D 11 layer answers
  // VRTrackedCameraError_NotSupportedForThisDevice, as does every call in a build without that layer.
  virtual EVRTrackedCameraError GetVideoStreamTextureD3D11(TrackedCameraHandle_t hTrackedCamera,
                                                           EVRTrackedCameraFrameType eFrameType,
                                                           void* pD3D11DeviceOrResource,
                                                           void** ppD3D11ShaderResourceView,
                                                           CameraVideoStreamFrameHeader_t* pFrameHeader,
                                                           uint32_t nFrameHeaderSize) = 0;

protected:
  ~IVRTrackedCamera() = default;
};

class QUOR_OPENVR_API IVRCompositor {
public:
  virtual ETrackingUniverseOrigin GetTrackingSpace() = 0;

protected:
  ~IVRCompositor() = default;
};

class QUOR_OPENVR_API IVRChaperone {
public:
  // The play area's four corners in the standing space; false (and the rectangle untouched) when the
  // headset has no calibrated play area.
  virtual bool GetPlayAreaRect(HmdQuad_t* rect) = 0;

protected:
  ~IVRChaperone() = default;
};

// Starts the runtime (or returns the running one) and connects the headset. Application types above
// VRApplication_Bootstrapper are refused.
QUOR_OPENVR_API IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType);
// Ends the runtime: every interface and stream handle becomes invalid. A later VR_Init reads the
// recording again (and QUORKX_VR_RECORDING may name another one by then).
QUOR_OPENVR_API void VR_Shutdown();
// One of the four interfaces above by its version string; null with VRInitError_Init_NotInitialized
// before VR_Init, with VRInitError_Init_InterfaceNotFound for any other version.
QUOR_OPENVR_API void* VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError);
QUOR_OPENVR_API bool VR_IsInterfaceVersionValid(const char* pchInterfaceVersion);

}  // namespace vr
