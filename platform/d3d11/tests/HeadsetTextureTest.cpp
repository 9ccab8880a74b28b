// The headset's frames as textures of this layer: the virtual headset's texture fetch, and the camera
// pair device's texture path that reads them back into its images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QuorD3D11.h"
#include "TestRecording.h"
#include "d3d11.h"
#include "openvr.h"

#ifdef QUORD3D11_TEST_WITH_CAMERA
#include "CamPairInterface.h"
#endif

using namespace quorvr_test;

namespace {

class HeadsetTextures : public ::testing::Test {
protected:
  void SetUp() override
  {
    scratch = std::make_unique<ScratchFolder>("recording");
    folder = WriteRecording(scratch->Path(), options);
    recording = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", folder.c_str());
    rate = std::make_unique<ScopedEnv>("QUORKX_VR_FRAME_RATE", "0");
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                &device, nullptr, &context),
              S_OK);
  }
  void TearDown() override
  {
    context->Release();
    device->Release();
    vr::VR_Shutdown();
  }
  vr::IVRTrackedCamera* startCamera()
  {
    vr::EVRInitError error = vr::VRInitError_Init_NotInitialized;
    EXPECT_NE(vr::VR_Init(&error, vr::VRApplication_Scene), nullptr);
    return static_cast<vr::IVRTrackedCamera*>(
        vr::VR_GetGenericInterface(vr::IVRTrackedCamera_Version, &error));
  }
  // The runtime's camera with a stream acquired on it.
  void openStream(vr::IVRTrackedCamera*& camera, vr::TrackedCameraHandle_t& handle)
  {
    camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->AcquireVideoStreamingService(0, &handle), vr::VRTrackedCameraError_None);
  }
  // The texels of the texture behind a view, rows packed.
  std::vector<uint8_t> viewed(void* view)
  {
    ID3D11Resource* resource = nullptr;
    static_cast<ID3D11ShaderResourceView*>(view)->GetResource(&resource);
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture)), S_OK);
    resource->Release();
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    D3D11_TEXTURE2D_DESC s = d;
    s.Usage = D3D11_USAGE_STAGING;
    s.BindFlags = 0;
    s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Device* owner = nullptr;
    texture->GetDevice(&owner);
    ID3D11DeviceContext* ownerContext = nullptr;
    owner->GetImmediateContext(&ownerContext);
    std::vector<uint8_t> out(size_t(d.Width) * d.Height * 4);
    // The staging copy is made on the view's own device.
    ID3D11Texture2D* ownStaging = nullptr;
    EXPECT_EQ(owner->CreateTexture2D(&s, nullptr, &ownStaging), S_OK);
    ownerContext->CopyResource(ownStaging, texture);
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(ownerContext->Map(ownStaging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    for (UINT y = 0; y < d.Height; ++y)
      std::memcpy(&out[size_t(y) * d.Width * 4], static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                  d.Width * 4);
    ownerContext->Unmap(ownStaging, 0);
    ownStaging->Release();
    ownerContext->Release();
    owner->Release();
    texture->Release();
    return out;
  }

  RecordingOptions options;
  std::unique_ptr<ScratchFolder> scratch;
  std::string folder;
  std::unique_ptr<ScopedEnv> recording, rate;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
};

TEST_F(HeadsetTextures, TheRuntimeWritesFramesIntoTheTextureBehindTheView)
{
  const size_t before = quord3d11::LiveObjectCount();
  vr::IVRTrackedCamera* camera = nullptr;
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(openStream(camera, handle));
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  vr::CameraVideoStreamFrameHeader_t header{};

  // An empty slot receives a view of a new texture of the device.
  void* view = nullptr;
  ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &view, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  ASSERT_EQ(quord3d11::KindOf(view), quord3d11::ObjectKind::ShaderResourceView);
  EXPECT_EQ(header.nFrameSequence, 1u);
  EXPECT_EQ(viewed(view), MakeFrame(options, 0));
  EXPECT_EQ(quord3d11::LiveObjectCount(), before + 2);

  // The same slot again: the next frame goes into the same texture.
  void* again = view;
  ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &again, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  EXPECT_EQ(again, view);
  EXPECT_EQ(header.nFrameSequence, 2u);
  EXPECT_EQ(viewed(view), MakeFrame(options, 1));
  EXPECT_EQ(quord3d11::LiveObjectCount(), before + 2);

  // A resource stands for its device.
  ID3D11ShaderResourceView* asView = static_cast<ID3D11ShaderResourceView*>(view);
  ID3D11Resource* resource = nullptr;
  asView->GetResource(&resource);
  void* second = nullptr;
  ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, resource, &second, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  EXPECT_NE(second, view);
  EXPECT_EQ(viewed(second), MakeFrame(options, 2));
  static_cast<ID3D11ShaderResourceView*>(second)->Release();
  resource->Release();
  asView->Release();
  EXPECT_EQ(quord3d11::LiveObjectCount(), before);
  camera->ReleaseVideoStreamingService(handle);
}

// A paced stream hands out the same frame to every poll within its period. The runtime may leave a
// texture alone that still holds that frame, but never one written in between.
TEST_F(HeadsetTextures, PollsOfTheSameFrameLeaveNoOtherContentInTheTexture)
{
  rate.reset();
  rate = std::make_unique<ScopedEnv>("QUORKX_VR_FRAME_RATE", "0.25");  // one frame in four seconds
  vr::IVRTrackedCamera* camera = nullptr;
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(openStream(camera, handle));
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  vr::CameraVideoStreamFrameHeader_t header{};
  const std::vector<uint8_t> frame = MakeFrame(options, 0);

  void* view = nullptr;
  ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &view, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  ASSERT_EQ(viewed(view), frame);
  ID3D11Resource* texture = nullptr;
  static_cast<ID3D11ShaderResourceView*>(view)->GetResource(&texture);
  const std::vector<uint8_t> other(frame.size(), 0x3c);
  const UINT rowBytes = UINT(options.width) * 4;

  void* second = nullptr;  // another texture, polled in turn with the first
  for (int poll = 0; poll < 3; ++poll) {
    context->UpdateSubresource(texture, 0, nullptr, other.data(), rowBytes, 0);
    ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &view, &header, sizeof header),
              vr::VRTrackedCameraError_None);
    EXPECT_EQ(header.nFrameSequence, 1u) << poll;  // still the first frame
    EXPECT_EQ(viewed(view), frame) << poll;
    ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &second, &header, sizeof header),
              vr::VRTrackedCameraError_None);
    EXPECT_EQ(viewed(second), frame) << poll;
    EXPECT_EQ(viewed(view), frame) << poll;
    // Nothing wrote in between: the poll has nothing to upload.
    const uint64_t stamp = quord3d11::ContentStamp(texture);
    ASSERT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &view, &header, sizeof header),
              vr::VRTrackedCameraError_None);
    EXPECT_EQ(quord3d11::ContentStamp(texture), stamp) << poll;
  }
  texture->Release();
  static_cast<ID3D11ShaderResourceView*>(second)->Release();
  static_cast<ID3D11ShaderResourceView*>(view)->Release();
  camera->ReleaseVideoStreamingService(handle);
}

TEST_F(HeadsetTextures, FetchesThatCannotBeServedUseNoFrame)
{
  vr::IVRTrackedCamera* camera = nullptr;
  vr::TrackedCameraHandle_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(openStream(camera, handle));
  const auto distorted = vr::VRTrackedCameraFrameType_Distorted;
  vr::CameraVideoStreamFrameHeader_t header{};

  const D3D11_TEXTURE2D_DESC smallDesc{
      16, 16, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
      0,  0};
  ID3D11Texture2D* small = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&smallDesc, nullptr, &small), S_OK);
  ID3D11ShaderResourceView* smallView = nullptr;
  ASSERT_EQ(device->CreateShaderResourceView(small, nullptr, &smallView), S_OK);
  std::vector<uint8_t> notAnObject(64, 0xab);
  int notAView = 0;

  struct Case {
    const char* what;
    void* deviceOrResource;
    void* slot;
    vr::EVRTrackedCameraError result;
  };
  const Case cases[] = {
      {"not a Direct3D object", notAnObject.data(), nullptr,
       vr::VRTrackedCameraError_NotSupportedForThisDevice},
      {"a view too small for the frame", device, smallView, vr::VRTrackedCameraError_InvalidArgument},
      {"a slot holding something else", device, &notAView, vr::VRTrackedCameraError_InvalidArgument},
  };
  for (const Case& c : cases) {
    void* slot = c.slot;
    EXPECT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, c.deviceOrResource, &slot, &header,
                                                 sizeof header),
              c.result)
        << c.what;
    EXPECT_EQ(slot, c.slot) << c.what;
  }
  EXPECT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, nullptr, &header, sizeof header),
            vr::VRTrackedCameraError_InvalidArgument);
  void* slot = nullptr;
  EXPECT_EQ(camera->GetVideoStreamTextureD3D11(handle + 1, distorted, device, &slot, &header, sizeof header),
            vr::VRTrackedCameraError_InvalidHandle);
  EXPECT_EQ(camera->GetVideoStreamTextureD3D11(handle, distorted, device, &slot, &header, 96),
            vr::VRTrackedCameraError_InvalidFrameHeaderVersion);

  // None of them used up a frame.
  ASSERT_EQ(camera->GetVideoStreamFrameBuffer(handle, distorted, nullptr, 0, &header, sizeof header),
            vr::VRTrackedCameraError_None);
  EXPECT_EQ(header.nFrameSequence, 1u);
  smallView->Release();
  small->Release();
  camera->ReleaseVideoStreamingService(handle);
}

#ifdef QUORD3D11_TEST_WITH_CAMERA

// The bottom half of the stacked frame is the left image, the top half the right one.
std::vector<uint8_t> half(const std::vector<uint8_t>& stacked, bool bottom)
{
  const size_t bytes = stacked.size() / 2;
  return std::vector<uint8_t>(stacked.begin() + (bottom ? bytes : 0),
                              stacked.begin() + (bottom ? 2 * bytes : bytes));
}

TEST_F(HeadsetTextures, TheCameraDeviceReadsFramesBackFromItsSharedTexture)
{
  const size_t before = quord3d11::LiveObjectCount();
  const std::vector<dualcamera::CamPairInterface*> devices = dualcamera::CreateDualCameraDevice();
  ASSERT_EQ(devices.size(), 1u);
  dualcamera::CamPairInterface* pair = devices[0];
  ASSERT_TRUE(pair->SetInitVRSystem(true));
  ASSERT_TRUE(pair->OpenDevice());
  // Its own device, the shared texture and the view the runtime writes into.
  EXPECT_EQ(quord3d11::LiveObjectCount(), before + 3);
  ASSERT_TRUE(pair->StartStreaming());

  const size_t imageBytes = 612 * 460 * 4;
  std::vector<uint8_t> left(imageBytes), right(imageBytes);
  dualcamera::FrameInfo info{};
  ASSERT_TRUE(pair->GetFrame(left.data(), right.data(), uint32_t(imageBytes), &info, nullptr, nullptr));
  EXPECT_EQ(info.frameSequence, 1u);
  EXPECT_EQ(left, half(MakeFrame(options, 0), true));
  EXPECT_EQ(right, half(MakeFrame(options, 0), false));
  EXPECT_EQ(quord3d11::LiveObjectCount(), before + 4) << "the staging texture, made at the first frame";

  // With the caller's device and an empty slot, the slot receives a view too. Unpaced, that second fetch
  // takes the next frame: the images, the sequence number and the pose still belong to one frame.
  void* view = nullptr;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(pair->GetFrame(left.data(), right.data(), uint32_t(imageBytes), &info, device, &view));
    const uint32_t frame = (info.frameSequence - 1) % options.frameCount;
    EXPECT_EQ(left, half(MakeFrame(options, frame), true)) << info.frameSequence;
    EXPECT_EQ(right, half(MakeFrame(options, frame), false)) << info.frameSequence;
    // The pose of frame i is translated by (0.1 i, 1.6, -0.05 i); the left camera's offset on top.
    EXPECT_NEAR(info.poseA[12], 0.1f * frame - 0.0325f, 1e-5) << info.frameSequence;
    ASSERT_EQ(quord3d11::KindOf(view), quord3d11::ObjectKind::ShaderResourceView);
  }
  static_cast<ID3D11ShaderResourceView*>(view)->Release();

  // Stopping lets go of the Direct3D objects; a new stream then takes the buffer path.
  ASSERT_TRUE(pair->StopStreaming());
  EXPECT_EQ(quord3d11::LiveObjectCount(), before);
  ASSERT_TRUE(pair->StartStreaming());
  ASSERT_TRUE(pair->GetFrame(left.data(), right.data(), uint32_t(imageBytes), &info, nullptr, nullptr));
  const uint32_t frame = (info.frameSequence - 1) % options.frameCount;
  EXPECT_EQ(left, half(MakeFrame(options, frame), true));
  EXPECT_TRUE(pair->StopStreaming());
}

#endif  // QUORD3D11_TEST_WITH_CAMERA

}  // namespace
