/*
 * Opens the headset's tracked camera through OpenVR and delivers each new frame as a left and a
 * right image with a pose per camera. The order is OpenDevice, StartStreaming, GetFrame
 * repeatedly, StopStreaming; frames come through a Direct3D 11 texture that is read back, or
 * through a plain memory buffer when that texture is missing. The frame size learnt in OpenDevice
 * governs the texture, the buffer and the size check in GetFrame. CreateDualCameraDevice builds
 * one device per headset type and offers those whose calibration fits.
 */
#include "SteamDevice.h"

#include <Eigen/Dense>
#include <cstring>
#include <mutex>
#include <new>

#include "openvr.h"

#ifdef CAMPAIR_WITH_D3D11
#include "d3d11.h"
#endif

namespace dualcamera {

#ifdef CAMPAIR_WITH_D3D11
// Each pointer owns one COM reference and there is no destructor, so destroying this struct
// releases nothing: _ReleaseDirect3D has to run first.
struct SteamDevice::Direct3DState {
  ID3D11ShaderResourceView* cameraView = nullptr;
  D3D11_TEXTURE2D_DESC sharedTextureDesc = {};
  ID3D11Texture2D* sharedTexture = nullptr;
  ID3D11Texture2D* stagingTexture = nullptr;
  D3D11_TEXTURE2D_DESC stagingDesc = {};
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
};
#else
// Empty but complete, as the unique_ptr in the class needs a complete type to delete.
struct SteamDevice::Direct3DState {};
#endif

// The cameras sit 2 * 0.0325 = 0.065 m apart and 0.071 m in front of the headset's origin, forward
// being +z in this left-handed frame. One image takes 612 * 460 * 4 = 1126080 bytes.
const CameraPairTraits QuorProDevice::kTraits = {
    "lighthouse", 612, 460, {-0.0325f, -0.0026f, 0.071f}, {0.0325f, -0.0026f, 0.071f}};
const CameraPairTraits QuorPoseDevice::kTraits = {
    "brenmoreyes", 640, 480, {-0.0325f, -0.0158f, 0.06756f}, {0.0325f, -0.0158f, 0.06756f}};

namespace {

// The headset's log handler for the calibration reader.
constexpr const char* kCalibrationHandlerName = "JSON";

// The runtime's matrices have three rows with the translation in column 3. Starting from identity
// supplies the row 0 0 0 1, without which the poses could not be inverted or multiplied.
Eigen::Matrix4d ToMatrix4(const float m[3][4])
{
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
  return out;
}

// Asked for anew at each use. The error is dropped because callers test the pointer, which is null
// while OpenVR is not initialised in this process.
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
  // The log has to exist before this call, which reports through it. The parameters are fetched
  // whatever the result; only m_available depends on it.
  const int found = StereoIntrinsics_Initialization(m_calibrationLog.get());
  StereoIntrinsics_GetParameters(
      &c.calibrationMode, &c.imageWidth, &c.imageHeight, c.principalX, c.principalY, c.focalLength,
      c.reserved1, c.reserved2, &c.baseline, c.extrinsicRotation, c.extrinsicTranslation, c.cameraMatrix1,
      c.cameraMatrix2, c.distortion1, c.distortion2, c.rectification1, c.rectification2, c.projection1,
      c.projection2, c.serialNumber, c.trackingSystemName);
  m_available = found == 0 && c.trackingSystemName == traits.trackingSystemName;
}

// Only the Direct3D objects are released here, so the users of the stream have to stop it before
// the device goes.
SteamDevice::~SteamDevice() { _ReleaseDirect3D(); }

bool SteamDevice::IsDeviceAvailable() { return m_available; }

bool SteamDevice::GetFrameSize(int* width, int* height, int* frameBytes)
{
  if (!width || !height || !frameBytes) return false;
  *width = m_frameWidth;
  *height = m_frameHeight;
  *frameBytes = m_frameBytes;
  return true;
}

// Hands out what the library filled in even when the device is not available, so ask
// IsDeviceAvailable before relying on it.
bool SteamDevice::GetCameraPairParameters(CameraPairParameters* out)
{
  if (!out) return false;
  *out = m_calibration;
  return true;
}

bool SteamDevice::OpenDevice()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  vr::EVRInitError error = vr::VRInitError_None;
  // With m_initVR set, this device starts OpenVR itself under the chosen application type.
  // Otherwise the host must already have initialised it in this process, or no interface is found
  // and opening fails.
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

  // This is the size of the runtime's whole frame, both images stacked. For the 612 x 460 device
  // GetFrame expects 612 x 920 and at least 2252160 bytes.
  m_trackedCamera->GetCameraFrameSize(vr::k_unTrackedDeviceIndex_Hmd, vr::VRTrackedCameraFrameType_Distorted,
                                      &m_cameraFrameWidth, &m_cameraFrameHeight, &m_frameBufferSize);

  vr::ETrackedPropertyError propError = vr::TrackedProp_Success;
  m_vrSystem->GetStringTrackedDeviceProperty(vr::k_unTrackedDeviceIndex_Hmd,
                                             vr::Prop_CameraFirmwareDescription_String, m_firmwareDescription,
                                             sizeof m_firmwareDescription, &propError);
  if (propError != vr::TrackedProp_Success) return false;

  return _PrepareDirect3D();
}

#ifdef CAMPAIR_WITH_D3D11

// Creates only what is missing, so opening again while another module streams keeps the objects in
// use. A missing texture or view is no failure, since GetFrame then takes the buffer path.
bool SteamDevice::_PrepareDirect3D()
{
  if (!m_d3d) m_d3d = std::make_unique<Direct3DState>();
  Direct3DState& d = *m_d3d;
  if (!d.device) {
    static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                D3D_FEATURE_LEVEL_10_0};
    // Tries the graphics hardware first, then the WARP software renderer, then the reference
    // driver, and stops at the first that works.
    for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP, D3D_DRIVER_TYPE_REFERENCE}) {
      if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, 0, kLevels, 3, D3D11_SDK_VERSION, &d.device,
                                      nullptr, &d.context)))
        break;
    }
    if (!d.device) return false;
  }
  if (!d.sharedTexture) {
    d.sharedTextureDesc = D3D11_TEXTURE2D_DESC{m_cameraFrameWidth,
                                               m_cameraFrameHeight,
                                               1,
                                               1,
                                               DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                               {1, 0},
                                               D3D11_USAGE_DEFAULT,
                                               D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                                               0,
                                               D3D11_RESOURCE_MISC_SHARED};
    if (FAILED(d.device->CreateTexture2D(&d.sharedTextureDesc, nullptr, &d.sharedTexture)))
      d.sharedTexture = nullptr;
  }
  // The view covers the single mip level. GetFrame takes the texture path only when both the
  // texture and this view exist.
  if (d.sharedTexture && !d.cameraView) {
    const D3D11_SHADER_RESOURCE_VIEW_DESC view{
        DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, D3D11_SRV_DIMENSION_TEXTURE2D, {0, 1}};
    if (FAILED(d.device->CreateShaderResourceView(d.sharedTexture, &view, &d.cameraView)))
      d.cameraView = nullptr;
  }
  return true;
}

bool SteamDevice::_ReadTextureFrame(void* leftImage, void* rightImage)
{
  Direct3DState& d = *m_d3d;
  ID3D11Resource* resource = nullptr;
  // GetFrame gives the runtime the address of cameraView, so the texture is taken from whatever
  // view stands there now rather than from sharedTexture.
  d.cameraView->GetResource(&resource);
  ID3D11Texture2D* texture = nullptr;
  if (resource) {
    // GetResource and QueryInterface each add a reference: the resource's is dropped at once, the
    // texture's at the end of the method.
    resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture));
    resource->Release();
  }
  if (!texture) return false;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // The texture holds both images stacked; one of any other size is not read into the caller's images.
  const bool rgba8 = desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB ||
                     desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM ||
                     desc.Format == DXGI_FORMAT_R8G8B8A8_TYPELESS;
  const bool fits =
      desc.Width == uint32_t(m_frameWidth) && desc.Height == 2 * uint32_t(m_frameHeight) && rgba8;
  // The processor cannot map a default-usage texture for reading, so the frame goes through a
  // staging copy, made once and reused.
  if (fits && !d.stagingTexture) {
    d.stagingDesc = desc;
    d.stagingDesc.Usage = D3D11_USAGE_STAGING;
    d.stagingDesc.BindFlags = 0;
    d.stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.stagingDesc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    if (FAILED(d.device->CreateTexture2D(&d.stagingDesc, nullptr, &d.stagingTexture)))
      d.stagingTexture = nullptr;
  }
  bool copied = false;
  // CopyResource needs equal dimensions, so a texture that no longer matches the staging one is
  // not copied and the call returns false.
  if (fits && d.stagingTexture && d.stagingDesc.Width == desc.Width && d.stagingDesc.Height == desc.Height) {
    d.context->CopyResource(d.stagingTexture, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map is called without the do-not-wait flag, so it blocks until the copy above has finished.
    if (SUCCEEDED(d.context->Map(d.stagingTexture, 0, D3D11_MAP_READ, 0, &mapped)) && mapped.pData) {
      // Right camera on top, left camera below.
      const size_t rowBytes = size_t(desc.Width) * 4;
      const uint32_t half = desc.Height / 2;
      const auto* rows = static_cast<const uint8_t*>(mapped.pData);
      // Rows are copied singly because the mapped pitch may exceed the image's row. With 612
      // pixels a row has 2448 bytes; at a pitch of 2560, row 1 is read at byte 2560 and written at
      // 2448. With half at 460, the left image starts at texture row 460.
      for (uint32_t r = 0; r < half; ++r) {
        std::memcpy(static_cast<uint8_t*>(rightImage) + r * rowBytes, rows + size_t(r) * mapped.RowPitch,
                    rowBytes);
        std::memcpy(static_cast<uint8_t*>(leftImage) + r * rowBytes,
                    rows + size_t(half + r) * mapped.RowPitch, rowBytes);
      }
      d.context->Unmap(d.stagingTexture, 0);
      copied = true;
    }
  }
  texture->Release();
  return copied;
}

// Does nothing for objects that were never made. The struct stays with null pointers, so
// _PrepareDirect3D can fill it again.
void SteamDevice::_ReleaseDirect3D()
{
  if (!m_d3d) return;
  Direct3DState& d = *m_d3d;
  auto release = [](auto*& object) {
    if (object) object->Release();
    object = nullptr;
  };
  release(d.stagingTexture);
  // Direct3D 11 may defer destruction: clearing the state drops what the context still binds, and
  // the flush lets released objects really go.
  if (d.context) {
    d.context->ClearState();
    d.context->Flush();
  }
  release(d.context);
  release(d.device);
  release(d.sharedTexture);
  release(d.cameraView);
}

#else

// Without the Direct3D 11 layer there is nothing to prepare: the device is open for the buffer path.
bool SteamDevice::_PrepareDirect3D() { return true; }

// Present for linking only: GetFrame's texturePath is false in this build, so it is not called.
bool SteamDevice::_ReadTextureFrame(void*, void*) { return false; }

void SteamDevice::_ReleaseDirect3D() {}

#endif

// Needs a successful OpenDevice for the camera interface and the buffer size. Each successful
// start has to be paired with one StopStreaming: two starts count 2, the first stop leaves 1, the
// second ends the stream.
bool SteamDevice::StartStreaming()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_trackedCamera) return false;
  if (m_streamUsers > 0) {  // streaming for another module already: it shares the stream
    ++m_streamUsers;
    return true;
  }
  // Set to invalid first because success is judged by the handle, not by the returned error code.
  m_streamHandle = vr::INVALID_TRACKED_CAMERA_HANDLE;
  m_trackedCamera->AcquireVideoStreamingService(vr::k_unTrackedDeviceIndex_Hmd, &m_streamHandle);
  if (m_streamHandle == vr::INVALID_TRACKED_CAMERA_HANDLE) return false;
  // The non-throwing form gives null on failure, so the service just acquired can be handed back
  // before returning.
  m_frameBuffer.reset(new (std::nothrow) uint8_t[m_frameBufferSize]);
  if (!m_frameBuffer) {
    m_trackedCamera->ReleaseVideoStreamingService(m_streamHandle);
    return false;
  }
  // Sequence numbers of an earlier stream must not make a new frame look already delivered.
  m_lastSequence = 0;
  m_streamUsers = 1;
  return true;
}

bool SteamDevice::StopStreaming()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // Another module still streams: the stream and its objects stay for it.
  if (m_streamUsers > 1) {
    --m_streamUsers;
    return true;
  }
  m_streamUsers = 0;
  // GetFrame refuses to work without this buffer, on the texture path too. That is what ends
  // delivery after a stop, as m_streamHandle keeps its old value.
  m_frameBuffer.reset();
  // Later frames take the buffer path until OpenDevice prepares Direct3D 11 again.
  _ReleaseDirect3D();
  if (!m_trackedCamera) return false;
  m_trackedCamera->ReleaseVideoStreamingService(m_streamHandle);
  return true;
}

// False also means that no new frame has arrived, so a polling caller should simply try again.
// m_lastSequence is kept per device, not per user: a frame handed to one module is not handed to
// another. Both images need room for m_frameBytes each.
bool SteamDevice::GetFrame(void* leftImage, void* rightImage, uint32_t bufferBytes, FrameInfo* info,
                           void* d3dDeviceOrResource, void** shaderResourceView)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_trackedCamera || m_streamHandle == vr::INVALID_TRACKED_CAMERA_HANDLE || !leftImage || !rightImage ||
      bufferBytes < uint32_t(m_frameBytes) || !m_frameBuffer)
    return false;
  // The buffer path reads the runtime's frame as two of this device's images stacked: a runtime frame of
  // any other size is refused rather than read past either end.
  const uint64_t imageBytes = uint64_t(m_frameBytes);
  if (m_cameraFrameWidth != uint32_t(m_frameWidth) || m_cameraFrameHeight != 2 * uint32_t(m_frameHeight) ||
      m_frameBufferSize < 2 * imageBytes)
    return false;

#ifdef CAMPAIR_WITH_D3D11
  const bool texturePath = m_d3d && m_d3d->sharedTexture && m_d3d->cameraView;
#else
  const bool texturePath = false;
#endif
  // The header of the fetch that fills the images gives the frame's sequence and pose; a second fetch for
  // the caller's view may already reach a newer frame.
  vr::CameraVideoStreamFrameHeader_t header{};
  vr::EVRTrackedCameraError status = vr::VRTrackedCameraError_None;
#ifdef CAMPAIR_WITH_D3D11
  if (texturePath) {
    status = m_trackedCamera->GetVideoStreamTextureD3D11(
        m_streamHandle, vr::VRTrackedCameraFrameType_Distorted, m_d3d->sharedTexture,
        reinterpret_cast<void**>(&m_d3d->cameraView), &header, sizeof header);
  }
#endif
  if (!texturePath) {
    status = m_trackedCamera->GetVideoStreamFrameBuffer(
        m_streamHandle, vr::VRTrackedCameraFrameType_Distorted, m_frameBuffer.get(), m_frameBufferSize,
        &header, sizeof header);
  }
  // The caller's own view is optional and needs both pointers. If this fetch fails the whole call
  // fails, before m_lastSequence moves on, so the frame can still be delivered by a later call.
  if (d3dDeviceOrResource && shaderResourceView) {
    vr::CameraVideoStreamFrameHeader_t callerHeader{};
    status = m_trackedCamera->GetVideoStreamTextureD3D11(
        m_streamHandle, vr::VRTrackedCameraFrameType_Distorted, d3dDeviceOrResource, shaderResourceView,
        &callerHeader, sizeof callerHeader);
  }
  if (status != vr::VRTrackedCameraError_None) return false;
  // Checked before any copying, so a repeated frame leaves the caller's images untouched.
  if (header.nFrameSequence == m_lastSequence) return false;

  if (texturePath) {
    if (!_ReadTextureFrame(leftImage, rightImage)) return false;
  } else {
    // Right camera on top, left camera below.
    std::memcpy(leftImage, m_frameBuffer.get() + imageBytes, imageBytes);
    std::memcpy(rightImage, m_frameBuffer.get(), imageBytes);
  }
  // Set only after the images are filled: a failed read-back does not mark the frame as delivered.
  m_lastSequence = header.nFrameSequence;
  if (info)
    _FillFrameInfo(header.nFrameSequence, header.standingTrackedDevicePose.mDeviceToAbsoluteTracking.m,
                   *info);
  return true;
}

// Called from GetFrame with the lock held. Both cameras get the headset's rotation; only their
// positions differ.
void SteamDevice::_FillFrameInfo(uint32_t sequence, const float standingPose[3][4], FrameInfo& info)
{
  Eigen::Matrix4d p = ToMatrix4(standingPose);
  vr::IVRCompositor* compositor = Compositor();
  // Without a compositor the standing pose is used as it comes.
  const vr::ETrackingUniverseOrigin space =
      compositor ? compositor->GetTrackingSpace() : vr::TrackingUniverseStanding;
  if (space == vr::TrackingUniverseSeated && m_vrSystem) {
    // The zero pose maps seated to standing coordinates, so its inverse takes the standing pose
    // back. With an unrotated seated origin at height 1.2 and the headset at 1.5, the result is
    // 0.3. The raw space below works alike.
    p = ToMatrix4(m_vrSystem->GetSeatedZeroPoseToStandingAbsoluteTrackingPose().m).inverse() * p;
  } else if (space == vr::TrackingUniverseRawAndUncalibrated && m_vrSystem) {
    p = ToMatrix4(m_vrSystem->GetRawZeroPoseToStandingAbsoluteTrackingPose().m).inverse() * p;
  }
  // Left-handed: z negated on both sides.
  const Eigen::Matrix4d s = Eigen::Vector4d(1, 1, -1, 1).asDiagonal();
  // The mirror is its own inverse, so this is a change of basis and the rotation stays a proper
  // one: a headset at z = -2 moves to z = 2.
  const Eigen::Matrix4d m = s * p * s;
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = m.topRightCorner<3, 1>();

  // Writes the matrix column by column, with the position in elements 12 to 14. For an unrotated
  // headset at (0, 1.7, 2), the "lighthouse" left camera at (-0.0325, -0.0026, 0.071) gives
  // -0.0325, 1.6974 and 2.071.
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

// The caller supplies the array: *out must already point to at least six floats, the left camera's
// three followed by the right's.
bool SteamDevice::GetCameraOffsets(float** out)
{
  if (!out || !*out) return false;
  std::memcpy(*out, m_offsetA, sizeof m_offsetA);
  std::memcpy(*out + 3, m_offsetB, sizeof m_offsetB);
  return true;
}

// *out must point to at least twelve floats: four corners of three, so corner 2 fills elements 6
// to 8. The corners keep the runtime's right-handed coordinates, unlike the poses of GetFrame.
bool SteamDevice::GetPlayArea(float** out)
{
  if (!out || !*out) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (vr::IVRCompositor* compositor = Compositor()) {
    switch (compositor->GetTrackingSpace()) {
      case vr::TrackingUniverseSeated:
        // A seated space reports an all-zero area, replacing one remembered from standing use.
        std::memset(m_playArea, 0, sizeof m_playArea);
        break;
      case vr::TrackingUniverseStanding: {
        vr::EVRInitError error = vr::VRInitError_None;
        auto* chaperone =
            static_cast<vr::IVRChaperone*>(vr::VR_GetGenericInterface(vr::IVRChaperone_Version, &error));
        vr::HmdQuad_t rect{};
        // When the runtime has no rectangle to give, the last known corners stay and are returned;
        // the same holds for the raw space and for a missing compositor.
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

// Read only by OpenDevice, so set it before opening; a device already open is not affected.
bool SteamDevice::SetInitVRSystem(bool initVR)
{
  m_initVR = initVR;
  return true;
}

bool SteamDevice::SetApplicationType(uint32_t type)
{
  // A refused type leaves the earlier one in place. The type matters only when SetInitVRSystem has
  // been given true.
  if (type > 7) return false;
  m_applicationType = type;
  return true;
}

// Construction does not connect the quality controls: ConnectDevice is a separate step from
// OpenDevice. This object's connection is also distinct from the one
// CreateCameraQualityControlInterface returns.
QuorProDevice::QuorProDevice() : SteamDevice(kTraits), UVCCameraControlInterface("QUOR Pro") {}

QuorPoseDevice::QuorPoseDevice() : SteamDevice(kTraits), UVCCameraControlInterface("Tarvo") {}

// Yields the same numbers as the base class, taken straight from the traits: 640 * 480 * 4 =
// 1228800 bytes per image.
bool QuorPoseDevice::GetFrameSize(int* width, int* height, int* frameBytes)
{
  if (!width || !height || !frameBytes) return false;
  *width = kTraits.frameWidth;
  *height = kTraits.frameHeight;
  *frameBytes = kTraits.frameWidth * kTraits.frameHeight * 4;
  return true;
}

// The devices are built once and live until the program ends, so the pointers stay valid between
// calls and must not be deleted. Availability is settled in the constructors: a headset that
// appears after the first call does not change the list.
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
