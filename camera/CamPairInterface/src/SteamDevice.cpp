#include "SteamDevice.h"

#include <Eigen/Dense>
#include <cstring>
#include <mutex>
#include <new>

#include "openvr.h"

namespace dualcamera {

const CameraPairTraits QuorProDevice::kTraits = {
    "lighthouse", 612, 460, {-0.0325f, -0.0026f, 0.071f}, {0.0325f, -0.0026f, 0.071f}};
const CameraPairTraits QuorPoseDevice::kTraits = {
    "brenmoreyes", 640, 480, {-0.0325f, -0.0158f, 0.06756f}, {0.0325f, -0.0158f, 0.06756f}};

namespace {

// The headset's log handler for the calibration reader.
constexpr const char* kCalibrationHandlerName = "JSON";

Eigen::Matrix4d ToMatrix4(const float m[3][4])
{
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
  return out;
}

vr::IVRCompositor* Compositor()
{
  vr::EVRInitError error = vr::VRInitError_None;
  return static_cast<vr::IVRCompositor*>(vr::VR_GetGenericInterface(vr::IVRCompositor_Version, &error));
}

}  // namespace

SteamDevice::SteamDevice(const CameraPairTraits& traits)
    : m_frameWidth(traits.frameWidth),
      m_frameHeight(traits.frameHeight),
      m_frameBytes(traits.frameWidth * traits.frameHeight * 4),
      m_offsetA{traits.offsetA[0], traits.offsetA[1], traits.offsetA[2]},
      m_offsetB{traits.offsetB[0], traits.offsetB[1], traits.offsetB[2]}
{
  Tessaro_Log::KXIEventHandlerManager* manager = Tessaro_Log::CreateHandlerManager();
  m_calibrationLog = std::make_unique<TessaroLogSystem>(manager->CreateHandler(kCalibrationHandlerName));

  // The device is available when the calibration library found and accepted a calibration file under
  // this headset's folder and the headset is of this device's tracking system. The names alone are not
  // enough: the library reports the headset's names as soon as the runtime answered, also when no usable
  // file was found, and a device without its calibration is of no use to anyone.
  CameraPairParameters& c = m_calibration;
  const int found = StereoIntrinsics_Initialization(m_calibrationLog.get());
  StereoIntrinsics_GetParameters(
      &c.calibrationMode, &c.imageWidth, &c.imageHeight, c.principalX, c.principalY, c.focalLength,
      c.reserved1, c.reserved2, &c.baseline, c.extrinsicRotation, c.extrinsicTranslation, c.cameraMatrix1,
      c.cameraMatrix2, c.distortion1, c.distortion2, c.rectification1, c.rectification2, c.projection1,
      c.projection2, c.serialNumber, c.trackingSystemName);
  m_available = found == 0 && c.trackingSystemName == traits.trackingSystemName;
}

SteamDevice::~SteamDevice() = default;

bool SteamDevice::IsDeviceAvailable() { return m_available; }

bool SteamDevice::GetFrameSize(int* width, int* height, int* frameBytes)
{
  if (!width || !height || !frameBytes) return false;
  *width = m_frameWidth;
  *height = m_frameHeight;
  *frameBytes = m_frameBytes;
  return true;
}

bool SteamDevice::GetCameraPairParameters(CameraPairParameters* out)
{
  if (!out) return false;
  *out = m_calibration;
  return true;
}

bool SteamDevice::OpenDevice()
{
  vr::EVRInitError error = vr::VRInitError_None;
  if (m_initVR) {
    m_vrSystem = vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(m_applicationType));
    if (error != vr::VRInitError_None) {
      m_vrSystem = nullptr;
      return false;
    }
  } else {
    m_vrSystem = static_cast<vr::IVRSystem*>(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &error));
  }
  if (!m_vrSystem) return false;

  m_trackedCamera =
      static_cast<vr::IVRTrackedCamera*>(vr::VR_GetGenericInterface(vr::IVRTrackedCamera_Version, &error));
  if (!m_trackedCamera) return false;

  bool hasCamera = false;
  if (m_trackedCamera->HasCamera(vr::k_unTrackedDeviceIndex_Hmd, &hasCamera) !=
          vr::VRTrackedCameraError_None ||
      !hasCamera)
    return false;

  m_trackedCamera->GetCameraFrameSize(vr::k_unTrackedDeviceIndex_Hmd, vr::VRTrackedCameraFrameType_Distorted,
                                      &m_cameraFrameWidth, &m_cameraFrameHeight, &m_frameBufferSize);

  vr::ETrackedPropertyError propError = vr::TrackedProp_Success;
  m_vrSystem->GetStringTrackedDeviceProperty(vr::k_unTrackedDeviceIndex_Hmd,
                                             vr::Prop_CameraFirmwareDescription_String, m_firmwareDescription,
                                             sizeof m_firmwareDescription, &propError);
  if (propError != vr::TrackedProp_Success) return false;

  // The Direct3D 11 preparation would follow here, and its result would be the result. There is no
  // Direct3D 11 device to create yet: the device is open for the buffer path, which is what it answers.
  return true;
}

bool SteamDevice::StartStreaming()
{
  if (!m_trackedCamera) return false;
  m_streamHandle = vr::INVALID_TRACKED_CAMERA_HANDLE;
  m_trackedCamera->AcquireVideoStreamingService(vr::k_unTrackedDeviceIndex_Hmd, &m_streamHandle);
  if (m_streamHandle == vr::INVALID_TRACKED_CAMERA_HANDLE) return false;
  m_frameBuffer.reset(new (std::nothrow) uint8_t[m_frameBufferSize]);
  if (!m_frameBuffer) {
    m_trackedCamera->ReleaseVideoStreamingService(m_streamHandle);
    return false;
  }
  m_lastSequence = 0;
  return true;
}

bool SteamDevice::StopStreaming()
{
  m_frameBuffer.reset();
  if (!m_trackedCamera) return false;
  m_trackedCamera->ReleaseVideoStreamingService(m_streamHandle);
  return true;
}

bool SteamDevice::GetFrame(void* leftImage, void* rightImage, uint32_t bufferBytes, FrameInfo* info,
                           void* d3dDeviceOrResource, void** shaderResourceView)
{
  if (!m_trackedCamera || m_streamHandle == vr::INVALID_TRACKED_CAMERA_HANDLE || !leftImage || !rightImage ||
      bufferBytes < uint32_t(m_frameBytes) || !m_frameBuffer)
    return false;
  // The buffer path reads the runtime's frame as two of this device's images stacked: a runtime frame of
  // any other size is refused rather than read past either end.
  const uint64_t imageBytes = uint64_t(m_frameBytes);
  if (m_cameraFrameWidth != uint32_t(m_frameWidth) || m_cameraFrameHeight != 2 * uint32_t(m_frameHeight) ||
      m_frameBufferSize < 2 * imageBytes)
    return false;

  vr::CameraVideoStreamFrameHeader_t header{};
  vr::EVRTrackedCameraError status = m_trackedCamera->GetVideoStreamFrameBuffer(
      m_streamHandle, vr::VRTrackedCameraFrameType_Distorted, m_frameBuffer.get(), m_frameBufferSize, &header,
      sizeof header);
  if (d3dDeviceOrResource && shaderResourceView) {
    status = m_trackedCamera->GetVideoStreamTextureD3D11(
        m_streamHandle, vr::VRTrackedCameraFrameType_Distorted, d3dDeviceOrResource, shaderResourceView,
        &header, sizeof header);
  }
  if (status != vr::VRTrackedCameraError_None) return false;

  if (header.nFrameSequence == m_lastSequence) return false;
  m_lastSequence = header.nFrameSequence;

  if (info)
    _FillFrameInfo(header.nFrameSequence, header.standingTrackedDevicePose.mDeviceToAbsoluteTracking.m,
                   *info);

  // Right camera on top, left camera below.
  std::memcpy(leftImage, m_frameBuffer.get() + imageBytes, imageBytes);
  std::memcpy(rightImage, m_frameBuffer.get(), imageBytes);
  return true;
}

void SteamDevice::_FillFrameInfo(uint32_t sequence, const float standingPose[3][4], FrameInfo& info)
{
  Eigen::Matrix4d p = ToMatrix4(standingPose);
  vr::IVRCompositor* compositor = Compositor();
  const vr::ETrackingUniverseOrigin space =
      compositor ? compositor->GetTrackingSpace() : vr::TrackingUniverseStanding;
  if (space == vr::TrackingUniverseSeated && m_vrSystem) {
    p = ToMatrix4(m_vrSystem->GetSeatedZeroPoseToStandingAbsoluteTrackingPose().m).inverse() * p;
  } else if (space == vr::TrackingUniverseRawAndUncalibrated && m_vrSystem) {
    p = ToMatrix4(m_vrSystem->GetRawZeroPoseToStandingAbsoluteTrackingPose().m).inverse() * p;
  }
  // Left-handed: z negated on both sides.
  const Eigen::Matrix4d s = Eigen::Vector4d(1, 1, -1, 1).asDiagonal();
  const Eigen::Matrix4d m = s * p * s;
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = m.topRightCorner<3, 1>();

  auto store = [&](const float offset[3], float out[16]) {
    const Eigen::Vector3d position = r * Eigen::Vector3d(offset[0], offset[1], offset[2]) + t;
    for (int c = 0; c < 3; ++c) {
      for (int row = 0; row < 3; ++row) out[4 * c + row] = static_cast<float>(r(row, c));
      out[4 * c + 3] = 0.0f;
    }
    for (int row = 0; row < 3; ++row) out[12 + row] = static_cast<float>(position[row]);
    out[15] = 1.0f;
  };
  info.frameSequence = sequence;
  store(m_offsetA, info.poseA);
  store(m_offsetB, info.poseB);
}

bool SteamDevice::GetCameraOffsets(float** out)
{
  if (!out || !*out) return false;
  std::memcpy(*out, m_offsetA, sizeof m_offsetA);
  std::memcpy(*out + 3, m_offsetB, sizeof m_offsetB);
  return true;
}

bool SteamDevice::GetPlayArea(float** out)
{
  if (!out || !*out) return false;
  if (vr::IVRCompositor* compositor = Compositor()) {
    switch (compositor->GetTrackingSpace()) {
      case vr::TrackingUniverseSeated:
        std::memset(m_playArea, 0, sizeof m_playArea);
        break;
      case vr::TrackingUniverseStanding: {
        vr::EVRInitError error = vr::VRInitError_None;
        auto* chaperone =
            static_cast<vr::IVRChaperone*>(vr::VR_GetGenericInterface(vr::IVRChaperone_Version, &error));
        vr::HmdQuad_t rect{};
        if (chaperone && chaperone->GetPlayAreaRect(&rect)) {
          for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 3; ++i) m_playArea[3 * k + i] = rect.vCorners[k].v[i];
        }
        break;
      }
      default:
        break;
    }
  }
  std::memcpy(*out, m_playArea, sizeof m_playArea);
  return true;
}

bool SteamDevice::SetInitVRSystem(bool initVR)
{
  m_initVR = initVR;
  return true;
}

bool SteamDevice::SetApplicationType(uint32_t type)
{
  if (type > 7) return false;
  m_applicationType = type;
  return true;
}

QuorProDevice::QuorProDevice() : SteamDevice(kTraits), UVCCameraControlInterface("QUOR Pro") {}

QuorPoseDevice::QuorPoseDevice() : SteamDevice(kTraits), UVCCameraControlInterface("Tarvo") {}

bool QuorPoseDevice::GetFrameSize(int* width, int* height, int* frameBytes)
{
  if (!width || !height || !frameBytes) return false;
  *width = kTraits.frameWidth;
  *height = kTraits.frameHeight;
  *frameBytes = kTraits.frameWidth * kTraits.frameHeight * 4;
  return true;
}

std::vector<CamPairInterface*> CreateDualCameraDevice()
{
  static std::once_flag once;
  static std::unique_ptr<QuorProDevice> pro;
  static std::unique_ptr<QuorPoseDevice> pose;
  std::call_once(once, [] {
    pro = std::make_unique<QuorProDevice>();
    pose = std::make_unique<QuorPoseDevice>();
  });
  std::vector<CamPairInterface*> devices;
  if (pro && pro->IsDeviceAvailable()) devices.push_back(pro.get());
  if (pose && pose->IsDeviceAvailable()) devices.push_back(pose.get());
  return devices;
}

}  // namespace dualcamera
