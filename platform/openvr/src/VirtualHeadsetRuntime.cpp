// The runtime of the virtual headset: one process-wide state behind one lock, filled from the recording
// folder at VR_Init and dropped at VR_Shutdown. The four interface objects live for the whole process, so
// a pointer that a caller kept past VR_Shutdown answers errors instead of touching freed memory.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VirtualHeadsetRecording.h"
#include "openvr.h"

#ifdef QUOR_OPENVR_WITH_D3D11
#include "QuorD3D11.h"
#include "d3d11.h"
#endif

namespace vr {
namespace {

using Clock = std::chrono::steady_clock;

// One acquired camera handle. start drives the paced mode and fetches drives the unpaced one; both
// belong to the handle, so each acquire begins again at frame 0 whatever other streams are doing.
struct Stream {
  Clock::time_point start;
  uint64_t fetches = 0;
};

// Every member below the mutex is read and written with the mutex held. References taken into
// recording, such as its Description(), are good only until the lock is let go, because
// VR_Shutdown replaces the recording.
struct RuntimeState {
  std::mutex mutex;
  // While this is false, streams is empty: VR_Shutdown clears it and acquiring is refused. A
  // successful handle lookup therefore also proves that a recording is loaded.
  bool initialised = false;
  quorvr::Recording recording;
  // Frames per second the streams run at; 0: every fetch hands out the next frame.
  double frameRate = 0.0;
  std::map<TrackedCameraHandle_t, Stream> streams;
  // Neither VR_Init nor VR_Shutdown resets this, so a handle kept from an earlier session is not
  // found among the streams of a later one. Counting from 1 keeps 0 from being handed out at the
  // start.
  TrackedCameraHandle_t nextHandle = 1;
  // The last frame read from the recording, so that polling callers do not read the file again.
  std::vector<uint8_t> cachedFrame;
  // -1 marks an empty cache. The type is wider than the uint32_t frame indices, so no index can be
  // mistaken for -1.
  int64_t cachedFrameIndex = -1;
  // Grows with every read into the cache: equal values mean the cache holds the same bytes.
  uint64_t cachedFrameGeneration = 0;
  // Per texture the frames were last uploaded into: the cache generation uploaded and the texture's
  // content stamp right after. A poll that finds both unchanged finds the frame in the texture already,
  // and uploading it again would be a copy of the whole stacked frame per poll.
  struct Upload {
    // The first load raises the cache generation to 1, so a default entry with 0 matches no loaded
    // frame.
    uint64_t generation = 0;
    uint64_t contentStamp = 0;
  };
  // The keys are bare addresses without a reference on the texture. They are compared, never
  // dereferenced, and an address may come back for a different texture, which is why the stamp is
  // checked along with the generation.
  std::map<const void*, Upload> uploads;
};

// The state is built on the first call, which C++ makes safe when several threads arrive at once.
RuntimeState& State()
{
  static RuntimeState state;
  return state;
}

void Report(const std::string& message) { std::fprintf(stderr, "virtual headset: %s\n", message.c_str()); }

// The frame rate the streams run at: the recording's, unless QUORKX_VR_FRAME_RATE says otherwise.
double ChooseFrameRate(double recorded)
{
  const char* text = std::getenv(quorvr::kFrameRateVariable);
  if (!text || !*text) return recorded;
  char* end = nullptr;
  const double rate = std::strtod(text, &end);
  // end == text catches text with no number and *end catches trailing characters. strtod also
  // accepts "inf" and "nan", hence isfinite. So "30" gives 30, "0" selects unpaced streams, and
  // "30fps" falls back to the recorded rate.
  if (end == text || *end != '\0' || !std::isfinite(rate) || rate < 0.0 || rate > quorvr::kMaxFrameRate) {
    Report(std::string(quorvr::kFrameRateVariable) + "=\"" + text +
           "\" is not a frame rate (0 to 1000, 0 for as fast as asked); using the recording's " +
           std::to_string(recorded));
    return recorded;
  }
  return rate;
}

// The twelve floats are stored row by row, four to a row: m[1][3] comes from values[7], since 4 *
// 1 + 3 = 7.
HmdMatrix34_t ToMatrix(const std::array<float, 12>& values)
{
  HmdMatrix34_t m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = values[4 * r + c];
  return m;
}

// Stands in for a pose when no recording is loaded, because the pose getters have no way to return
// an error.
HmdMatrix34_t Identity34()
{
  HmdMatrix34_t m{};
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0f;
  return m;
}

class VirtualSystem final : public IVRSystem {
public:
  uint32_t GetStringTrackedDeviceProperty(TrackedDeviceIndex_t device, ETrackedDeviceProperty prop,
                                          char* value, uint32_t bufferSize,
                                          ETrackedPropertyError* error) override
  {
    ETrackedPropertyError dummy;
    // Pointing at a local lets the code below write *error without testing for null each time.
    if (!error) error = &dummy;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) {
      *error = TrackedProp_NotInitialized;
      return 0;
    }
    if (device != k_unTrackedDeviceIndex_Hmd) {
      *error = TrackedProp_InvalidDevice;
      return 0;
    }
    const quorvr::HeadsetDescription& d = s.recording.Description();
    // Points into the recording's description rather than at a copy, so it must be used up before
    // the lock is released.
    const std::string* text = nullptr;
    switch (prop) {
      case Prop_TrackingSystemName_String:
        text = &d.trackingSystemName;
        break;
      case Prop_SerialNumber_String:
        text = &d.serialNumber;
        break;
      case Prop_CameraFirmwareDescription_String:
        text = &d.cameraFirmwareDescription;
        break;
      default:
        *error = TrackedProp_UnknownProperty;
        return 0;
    }
    // The size includes the terminating zero and is also returned when the buffer is missing or
    // too short, so a caller can ask first and allocate afterwards. A text of 3 characters needs
    // 4: a bufferSize of 3 copies nothing and returns 4.
    const uint32_t needed = static_cast<uint32_t>(text->size() + 1);
    if (!value || bufferSize < needed) {
      *error = TrackedProp_BufferTooSmall;
      return needed;
    }
    std::memcpy(value, text->c_str(), needed);
    *error = TrackedProp_Success;
    return needed;
  }

  HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() override
  {
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialised ? ToMatrix(s.recording.Description().seatedZeroPose) : Identity34();
  }

  HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() override
  {
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialised ? ToMatrix(s.recording.Description().rawZeroPose) : Identity34();
  }
};

// A caller acquires a handle, fetches frames with it and releases it. Both fetch methods share the
// same path: NextFrameNumber picks the number, LoadFrame brings that frame into the common cache,
// and MakeHeader describes it. These helpers take no lock themselves and rely on the caller's; the
// mutex is not recursive, so locking again inside them would hang.
class VirtualTrackedCamera final : public IVRTrackedCamera {
public:
  EVRTrackedCameraError HasCamera(TrackedDeviceIndex_t device, bool* hasCamera) override
  {
    if (!hasCamera) return VRTrackedCameraError_InvalidArgument;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return VRTrackedCameraError_OperationFailed;
    *hasCamera = device == k_unTrackedDeviceIndex_Hmd;
    return VRTrackedCameraError_None;
  }

  EVRTrackedCameraError GetCameraFrameSize(TrackedDeviceIndex_t device, EVRTrackedCameraFrameType type,
                                           uint32_t* width, uint32_t* height,
                                           uint32_t* frameBufferSize) override
  {
    if (!width || !height || !frameBufferSize) return VRTrackedCameraError_InvalidArgument;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return VRTrackedCameraError_OperationFailed;
    // The three outputs are written only after this check, so a refused call leaves the caller's
    // values as they were.
    if (device != k_unTrackedDeviceIndex_Hmd || type != VRTrackedCameraFrameType_Distorted)
      return VRTrackedCameraError_NotSupportedForThisDevice;
    const quorvr::HeadsetDescription& d = s.recording.Description();
    *width = d.stackedFrameWidth;
    *height = d.stackedFrameHeight;
    *frameBufferSize = static_cast<uint32_t>(d.FrameBytes());
    return VRTrackedCameraError_None;
  }

  EVRTrackedCameraError AcquireVideoStreamingService(TrackedDeviceIndex_t device,
                                                     TrackedCameraHandle_t* handle) override
  {
    if (!handle) return VRTrackedCameraError_InvalidArgument;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return VRTrackedCameraError_OperationFailed;
    if (device != k_unTrackedDeviceIndex_Hmd) return VRTrackedCameraError_NotSupportedForThisDevice;
    const TrackedCameraHandle_t h = s.nextHandle++;
    // Paced time counts from the acquire, not from the first fetch: at 30 frames per second, a
    // first fetch half a second later gets frame 15.
    s.streams[h] = Stream{Clock::now(), 0};
    *handle = h;
    return VRTrackedCameraError_None;
  }

  EVRTrackedCameraError ReleaseVideoStreamingService(TrackedCameraHandle_t handle) override
  {
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // erase returns how many entries it removed, so releasing twice, or after VR_Shutdown, reports
    // an invalid handle.
    return s.streams.erase(handle) ? VRTrackedCameraError_None : VRTrackedCameraError_InvalidHandle;
  }

  EVRTrackedCameraError GetVideoStreamFrameBuffer(TrackedCameraHandle_t handle,
                                                  EVRTrackedCameraFrameType type, void* buffer,
                                                  uint32_t bufferSize, CameraVideoStreamFrameHeader_t* header,
                                                  uint32_t headerSize) override
  {
    // A different size means the caller was built with another header layout, and filling it could
    // write past its end. The size is ignored when no header is wanted.
    if (header && headerSize != sizeof(CameraVideoStreamFrameHeader_t))
      return VRTrackedCameraError_InvalidFrameHeaderVersion;
    // A null buffer with size 0 is a valid request for the header alone; a null buffer with a size
    // is a mistake.
    if (!buffer && bufferSize != 0) return VRTrackedCameraError_InvalidArgument;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.streams.find(handle);
    if (it == s.streams.end()) return VRTrackedCameraError_InvalidHandle;
    if (type != VRTrackedCameraFrameType_Distorted) return VRTrackedCameraError_NotSupportedForThisDevice;
    const quorvr::HeadsetDescription& d = s.recording.Description();
    const size_t frameBytes = d.FrameBytes();
    // This has to come before NextFrameNumber, which in unpaced mode uses up a frame: a call
    // refused for its arguments must not make the stream skip one. A larger buffer is fine, and
    // the bytes past frameBytes stay untouched.
    if (buffer && bufferSize < frameBytes) return VRTrackedCameraError_InvalidFrameBufferSize;

    const uint64_t k = NextFrameNumber(s, it->second);
    // k keeps counting while index wraps around the recording: with 100 frames, k = 250 reads
    // frame 50. The modulo relies on a recording with at least one frame.
    const uint32_t index = static_cast<uint32_t>(k % d.frameCount);
    // A header-only fetch skips reading the file but still advances an unpaced stream. A failed
    // load has advanced it too, so the next fetch tries the following frame.
    if (buffer) {
      if (!LoadFrame(s, index)) return VRTrackedCameraError_FrameBufferingFailure;
      std::memcpy(buffer, s.cachedFrame.data(), frameBytes);
    }
    if (header) *header = MakeHeader(s, type, k, index);
    return VRTrackedCameraError_None;
  }

#ifdef QUOR_OPENVR_WITH_D3D11
  // The frame goes into the texture behind the view in the caller's slot; an empty slot receives a view of
  // a new texture (the stacked frame's size, sRGB RGBA) made on the caller's device, or on the device of
  // the caller's resource, which the caller releases. Anything but a device or resource of the Direct3D 11
  // layer is not a device this camera serves.
  EVRTrackedCameraError GetVideoStreamTextureD3D11(TrackedCameraHandle_t handle,
                                                   EVRTrackedCameraFrameType type, void* deviceOrResource,
                                                   void** view, CameraVideoStreamFrameHeader_t* header,
                                                   uint32_t headerSize) override
  {
    if (header && headerSize != sizeof(CameraVideoStreamFrameHeader_t))
      return VRTrackedCameraError_InvalidFrameHeaderVersion;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.streams.find(handle);
    if (it == s.streams.end()) return VRTrackedCameraError_InvalidHandle;
    if (type != VRTrackedCameraFrameType_Distorted) return VRTrackedCameraError_NotSupportedForThisDevice;
    // The pointer arrives untyped, so its kind must be known before the casts further down.
    const quord3d11::ObjectKind kind = quord3d11::KindOf(deviceOrResource);
    if (kind != quord3d11::ObjectKind::Device && kind != quord3d11::ObjectKind::Texture2D &&
        kind != quord3d11::ObjectKind::Buffer)
      return VRTrackedCameraError_NotSupportedForThisDevice;
    if (!view) return VRTrackedCameraError_InvalidArgument;
    const quorvr::HeadsetDescription& d = s.recording.Description();

    // The texture to fill: behind the given view, which must hold the whole stacked frame.
    ID3D11Texture2D* target = nullptr;
    // Once set, target holds one reference, from QueryInterface here or from CreateTexture2D
    // below, and each return after that has to release it.
    if (*view) {
      if (quord3d11::KindOf(*view) != quord3d11::ObjectKind::ShaderResourceView)
        return VRTrackedCameraError_InvalidArgument;
      ID3D11Resource* resource = nullptr;
      static_cast<ID3D11ShaderResourceView*>(*view)->GetResource(&resource);
      if (resource) {
        // GetResource and QueryInterface each add a reference. The one on resource is dropped
        // straight away; target stays null if the view is not of a 2D texture.
        resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&target));
        resource->Release();
      }
      D3D11_TEXTURE2D_DESC desc{};
      if (target) target->GetDesc(&desc);
      // The null test comes first because desc is just zeros without a target. Size and 4 bytes
      // per pixel must match since the upload copies the whole frame at width * 4 bytes per row,
      // and UpdateSubresource does not accept dynamic or immutable textures.
      if (!target || desc.Width != d.stackedFrameWidth || desc.Height != d.stackedFrameHeight ||
          D3D11FormatBytes(desc.Format) != 4 || desc.Usage != D3D11_USAGE_DEFAULT) {
        if (target) target->Release();
        return VRTrackedCameraError_InvalidArgument;
      }
    }

    // Taken after the argument checks, so a refused call uses up no frame, and loaded before any
    // texture is made, so a read failure leaves the caller's slot empty.
    const uint64_t k = NextFrameNumber(s, it->second);
    const uint32_t index = static_cast<uint32_t>(k % d.frameCount);
    if (!LoadFrame(s, index)) {
      if (target) target->Release();
      return VRTrackedCameraError_FrameBufferingFailure;
    }
    // Here a null target means the slot was empty; a filled slot without a usable texture has
    // already returned.
    if (!target) {
      ID3D11Device* device = nullptr;
      if (kind == quord3d11::ObjectKind::Device) {
        device = static_cast<ID3D11Device*>(deviceOrResource);
        // GetDevice in the other branch adds a reference, so this one does the same and the single
        // Release below suits both.
        device->AddRef();
      } else {
        static_cast<ID3D11Resource*>(deviceOrResource)->GetDevice(&device);
      }
      const D3D11_TEXTURE2D_DESC desc{
          d.stackedFrameWidth, d.stackedFrameHeight,       1, 1, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, {1, 0},
          D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
      ID3D11ShaderResourceView* made = nullptr;
      // The slot is written only when both creations succeed; otherwise made stays null and marks
      // the failure. The view keeps its own reference on the texture, so releasing target at the
      // end leaves the texture alive for as long as the caller holds the view.
      if (device && SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &target)) &&
          SUCCEEDED(device->CreateShaderResourceView(target, nullptr, &made))) {
        *view = made;
      }
      if (device) device->Release();
      if (!made) {
        if (target) target->Release();
        return VRTrackedCameraError_OperationFailed;
      }
    }
    // The upload goes through the device that owns the texture. For a view supplied by the caller,
    // that need not be the device behind deviceOrResource.
    ID3D11Device* owner = nullptr;
    target->GetDevice(&owner);
    ID3D11DeviceContext* context = nullptr;
    if (owner) owner->GetImmediateContext(&context);
    if (context) {
      UploadFrame(s, context, target, d.stackedFrameWidth * 4);
      context->Release();
    }
    if (owner) owner->Release();
    target->Release();
    if (header) *header = MakeHeader(s, type, k, index);
    return VRTrackedCameraError_None;
  }
#else
  EVRTrackedCameraError GetVideoStreamTextureD3D11(TrackedCameraHandle_t handle, EVRTrackedCameraFrameType,
                                                   void*, void**, CameraVideoStreamFrameHeader_t*,
                                                   uint32_t) override
  {
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The handle is checked first so that a stale one gets the same error as in a build with
    // Direct3D 11.
    if (s.streams.find(handle) == s.streams.end()) return VRTrackedCameraError_InvalidHandle;
    return VRTrackedCameraError_NotSupportedForThisDevice;
  }
#endif

private:
#ifdef QUOR_OPENVR_WITH_D3D11
  // The cached frame into the texture, unless the texture still holds exactly that upload.
  static void UploadFrame(RuntimeState& s, ID3D11DeviceContext* context, ID3D11Texture2D* target,
                          UINT rowPitch)
  {
    // The upload is skipped only if both values match: a new generation means the cache was
    // refilled, a new stamp means the texture was written since.
    const auto found = s.uploads.find(target);
    if (found != s.uploads.end() && found->second.generation == s.cachedFrameGeneration &&
        found->second.contentStamp == quord3d11::ContentStamp(target))
      return;
    // The null box covers the whole texture, so the cache must hold a full frame. LoadFrame has to
    // have succeeded just before.
    context->UpdateSubresource(target, 0, nullptr, s.cachedFrame.data(), rowPitch, 0);
    // Textures released since leave entries whose stamps no live memory has; a handful is plenty.
    if (found == s.uploads.end() && s.uploads.size() >= 16) s.uploads.clear();
    // The stamp must be read after the copy, as one taken earlier would describe the old contents.
    // When a 17th texture has emptied the map, the others simply get one extra upload at their
    // next poll.
    s.uploads[target] = RuntimeState::Upload{s.cachedFrameGeneration, quord3d11::ContentStamp(target)};
  }
#endif

  // Frame index of the recording into the cache, unless it is there already. With the state's lock held.
  static bool LoadFrame(RuntimeState& s, uint32_t index)
  {
    // All streams share this one-frame cache, so two streams at different positions push out each
    // other's frame and read the file again.
    if (s.cachedFrameIndex == int64_t(index)) return true;
    // Emptied before the read, because a failure may leave the buffer partly overwritten; the old
    // index would then vouch for the wrong bytes.
    s.cachedFrameIndex = -1;
    std::string error;
    // resize can throw when memory runs out. Catching it here turns that into a plain failure
    // instead of an exception leaving the interface call.
    try {
      s.cachedFrame.resize(s.recording.Description().FrameBytes());
      if (!s.recording.ReadFrame(index, s.cachedFrame.data(), s.cachedFrame.size(), error)) {
        Report(error);
        return false;
      }
    } catch (const std::exception& e) {
      Report(std::string("cannot read frame ") + std::to_string(index) + ": " + e.what());
      return false;
    }
    s.cachedFrameIndex = index;
    // The count goes up for each read, even of the same frame: loading frames 5, 6 and 5 gives
    // three generations, so the second 5 is uploaded afresh. It is not reset at shutdown, so a
    // later session does not reuse old values.
    ++s.cachedFrameGeneration;
    return true;
  }

  // k supplies the sequence number and index the pose. With 100 frames, k = 250 and index = 50
  // give sequence 251 with the pose of frame 50, the same frame whose pixels were loaded. Fields
  // not set here stay zero.
  static CameraVideoStreamFrameHeader_t MakeHeader(RuntimeState& s, EVRTrackedCameraFrameType type,
                                                   uint64_t k, uint32_t index)
  {
    const quorvr::HeadsetDescription& d = s.recording.Description();
    CameraVideoStreamFrameHeader_t h{};
    h.eFrameType = type;
    h.nWidth = d.stackedFrameWidth;
    h.nHeight = d.stackedFrameHeight;
    h.nBytesPerPixel = 4;
    // Sequence numbers start at 1 and keep growing across loops of the recording.
    h.nFrameSequence = static_cast<uint32_t>(k + 1);
    h.standingTrackedDevicePose.mDeviceToAbsoluteTracking = ToMatrix(s.recording.Pose(index));
    h.standingTrackedDevicePose.eTrackingResult = TrackingResult_Running_OK;
    h.standingTrackedDevicePose.bPoseIsValid = true;
    h.standingTrackedDevicePose.bDeviceIsConnected = true;
    return h;
  }

  // The frame number a fetch of this stream gets now: the frame that time has reached, or, unpaced, the
  // one after the previous fetch.
  static uint64_t NextFrameNumber(RuntimeState& s, Stream& stream)
  {
    // Returns the count before raising it, so the first fetch gets 0. Each call uses up a number,
    // which is why the callers ask just once per fetch.
    if (s.frameRate <= 0.0) return stream.fetches++;
    // Paced numbers depend on time alone: at 30 frames per second, 0.05 s gives 1.5 and so frame
    // 1. Polls within the same frame period get the same number, and a slow caller skips frames.
    // The steady clock never runs backwards, so the value is not negative and does not fall.
    const double seconds = std::chrono::duration<double>(Clock::now() - stream.start).count();
    return static_cast<uint64_t>(std::floor(seconds * s.frameRate));
  }
};

class VirtualCompositor final : public IVRCompositor {
public:
  ETrackingUniverseOrigin GetTrackingSpace() override
  {
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // There is no error to return here, so standing is the answer until a recording is loaded.
    if (!s.initialised) return TrackingUniverseStanding;
    return static_cast<ETrackingUniverseOrigin>(s.recording.Description().trackingSpace);
  }
};

class VirtualChaperone final : public IVRChaperone {
public:
  bool GetPlayAreaRect(HmdQuad_t* rect) override
  {
    if (!rect) return false;
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A false return leaves the caller's rectangle untouched.
    if (!s.initialised) return false;
    const std::array<float, 12>& p = s.recording.Description().playArea;
    // The play area is four corners of three coordinates in a row: corner 2 takes p[6], p[7] and
    // p[8].
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 3; ++k) rect->vCorners[c].v[k] = p[3 * c + k];
    return true;
  }
};

// These objects have no data members; each call goes to State(). That is what lets one pointer
// stay usable across shutdown and a new VR_Init.
VirtualSystem g_system;
VirtualTrackedCamera g_trackedCamera;
VirtualCompositor g_compositor;
VirtualChaperone g_chaperone;

}  // namespace

IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType)
{
  EVRInitError dummy;
  if (!peError) peError = &dummy;
  // Building strings and opening the recording may allocate, so the whole body is guarded and no
  // exception reaches the caller. Unwinding also releases the lock.
  try {
    // The application type is checked for range and has no further effect.
    if (eApplicationType < VRApplication_Other || eApplicationType > VRApplication_Bootstrapper) {
      *peError = VRInitError_Init_InvalidApplicationType;
      return nullptr;
    }
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A repeated VR_Init keeps the loaded recording and does not read the environment again. Calls
    // are not counted, so a single VR_Shutdown ends the session for every caller.
    if (s.initialised) {
      *peError = VRInitError_None;
      return &g_system;
    }
    const char* folder = std::getenv(quorvr::kRecordingVariable);
    if (!folder || !*folder) {
      Report(std::string("no headset connected: ") + quorvr::kRecordingVariable +
             " does not name a recording folder");
      *peError = VRInitError_Init_HmdNotFound;
      return nullptr;
    }
    // Opened into a local first, so a folder that fails to open never reaches the shared state.
    quorvr::Recording recording;
    std::string error;
    if (!recording.Open(folder, error)) {
      Report(std::string("no headset connected: the recording ") + folder + " is not valid: " + error);
      *peError = VRInitError_Init_HmdNotFound;
      return nullptr;
    }
    s.recording = std::move(recording);
    s.frameRate = ChooseFrameRate(s.recording.Description().frameRate);
    s.streams.clear();
    s.cachedFrame.clear();
    // Without this, an index cached from an earlier recording could pass for the same index of the
    // new one.
    s.cachedFrameIndex = -1;
    // Set last: if a step above throws, the runtime still counts as not initialised.
    s.initialised = true;
    *peError = VRInitError_None;
    return &g_system;
  } catch (...) {
    Report("initialisation failed: out of memory");
    *peError = VRInitError_Init_HmdNotFound;
    return nullptr;
  }
}

void VR_Shutdown()
{
  RuntimeState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initialised = false;
  // Outstanding handles become invalid here, so callers need not release them first.
  s.streams.clear();
  s.recording = quorvr::Recording();
  // clear() would keep the capacity; swapping with an empty vector gives the frame's memory back.
  std::vector<uint8_t>().swap(s.cachedFrame);
  s.cachedFrameIndex = -1;
  s.uploads.clear();
}

// Needs no VR_Init, as it only compares the text. The match is exact, and the list must stay in
// step with VR_GetGenericInterface.
bool VR_IsInterfaceVersionValid(const char* version)
{
  if (!version) return false;
  return std::strcmp(version, IVRSystem_Version) == 0 ||
         std::strcmp(version, IVRTrackedCamera_Version) == 0 ||
         std::strcmp(version, IVRCompositor_Version) == 0 || std::strcmp(version, IVRChaperone_Version) == 0;
}

void* VR_GetGenericInterface(const char* version, EVRInitError* peError)
{
  EVRInitError dummy;
  if (!peError) peError = &dummy;
  {
    // The lock covers just the check of the flag. The pointers handed out below refer to permanent
    // objects, whose methods check the state again for themselves.
    RuntimeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) {
      *peError = VRInitError_Init_NotInitialized;
      return nullptr;
    }
  }
  *peError = VRInitError_None;
  if (version) {
    // The cast to the interface type matters because the result travels as void*: the caller turns
    // it back into an interface pointer, which is valid only if it started as one.
    if (std::strcmp(version, IVRSystem_Version) == 0) return static_cast<IVRSystem*>(&g_system);
    if (std::strcmp(version, IVRTrackedCamera_Version) == 0)
      return static_cast<IVRTrackedCamera*>(&g_trackedCamera);
    if (std::strcmp(version, IVRCompositor_Version) == 0) return static_cast<IVRCompositor*>(&g_compositor);
    if (std::strcmp(version, IVRChaperone_Version) == 0) return static_cast<IVRChaperone*>(&g_chaperone);
  }
  *peError = VRInitError_Init_InterfaceNotFound;
  // A null version ends up here as well, with the same error as an unknown name.
  return nullptr;
}

}  // namespace vr
