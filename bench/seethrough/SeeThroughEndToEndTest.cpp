// The see-through path end to end, as a host sees it: a synthetic recording replayed by the virtual
// headset, the modules created and started through the public interface, frames received by callback and
// by copy, compared with the recording (sequence numbers, poses, camera metadata) and with the maker's
// ground-truth rectified views; the render events filling host textures and vertex buffers of the host's
// own Direct3D 11 device.
//
// Figures: one line per camera of mean and 99th-percentile grey difference against the ground truth
// over the pixels inside both images, and the frame rates measured.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CameraQualityControl.h"
#include "QuorD3D11.h"
#include "QuorKX_API.h"
#include "RecordingMaker.h"
#include "StereoIntrinsics.h"
#include "d3d11.h"
#include "openvr.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 612;
constexpr int kHeight = 460;
constexpr int kOutW = 1150;
constexpr int kOutH = 750;
constexpr int kOutBytes = kOutW * kOutH * 4;
constexpr int kFrames = 4;

// What the frame callback saw of one frame.
struct SeenFrame {
  uint32_t sequence = 0;
  double time = 0;  // seconds since the start of the test
  float poseA[16];
  float poseB[16];
  uint32_t metadata[10];
  std::vector<uint8_t> left, right;  // undistorted (or for the undistortion module, its images)
};

// The frames callbacks hand over, by module element layout.
struct Collector {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SeenFrame> frames;
  bool keepImages = true;
  // Element indices: images, sequence, poses, first metadata element.
  uint16_t leftElement = SeeThroughElement_LeftUndistorted, rightElement = SeeThroughElement_RightUndistorted,
           sequenceElement = SeeThroughElement_FrameSequence, poseElement = SeeThroughElement_LeftPose,
           metadataElement = SeeThroughElement_MetadataALeft;
  Clock::time_point start = Clock::now();

  void take(int handle)
  {
    SeenFrame f;
    f.time = std::chrono::duration<double>(Clock::now() - start).count();
    void* p = nullptr;
    if (QuorKX_GetPointer(handle, sequenceElement, &p) != 0) return;
    std::memcpy(&f.sequence, p, 4);
    if (QuorKX_GetPointer(handle, poseElement, &p) == 0) std::memcpy(f.poseA, p, 64);
    if (QuorKX_GetPointer(handle, uint16_t(poseElement + 1), &p) == 0) std::memcpy(f.poseB, p, 64);
    for (int k = 0; k < 10; ++k)
      if (QuorKX_GetPointer(handle, uint16_t(metadataElement + k), &p) == 0)
        std::memcpy(&f.metadata[k], p, 4);
    if (keepImages) {
      if (QuorKX_GetPointer(handle, leftElement, &p) == 0)
        f.left.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + kOutBytes);
      if (QuorKX_GetPointer(handle, rightElement, &p) == 0)
        f.right.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + kOutBytes);
    }
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(std::move(f));
    arrived.notify_all();
  }
  // Waits for n frames (at most timeout); returns what arrived.
  size_t waitFor(size_t n, double seconds = 60)
  {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames.size() >= n; });
    return frames.size();
  }
  std::vector<SeenFrame> snapshot()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

Collector* g_collector = nullptr;
void onFrame(int handle)
{
  if (g_collector) g_collector->take(handle);
}

std::string frameName(int i)
{
  char name[16];
  std::snprintf(name, sizeof name, "%06d.rgba", i);
  return name;
}

cv::Mat readRgba(const fs::path& file, int width, int height)
{
  cv::Mat image(height, width, CV_8UC4);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(image.data), static_cast<std::streamsize>(image.total() * 4));
  EXPECT_TRUE(in.good()) << file;
  return image;
}

struct Figures {
  double mean = 0;
  double p99 = 0;
  size_t pixels = 0;
};

// Grey difference over the output pixels whose source lies inside the fisheye image with a pixel of
// margin (outside, the undistortion's border and the ground truth's both hold zero).
Figures compare(const std::vector<std::pair<const std::vector<uint8_t>*, cv::Mat>>& pairs,
                const cv::Mat& mapX, const cv::Mat& mapY)
{
  std::vector<int> diffs;
  for (const auto& [ours, truth] : pairs) {
    cv::Mat a, b;
    cv::cvtColor(cv::Mat(kOutH, kOutW, CV_8UC4, const_cast<uint8_t*>(ours->data())), a, cv::COLOR_RGBA2GRAY);
    cv::cvtColor(truth, b, cv::COLOR_RGBA2GRAY);
    for (int v = 0; v < kOutH; ++v)
      for (int u = 0; u < kOutW; ++u) {
        const float x = mapX.at<float>(v, u), y = mapY.at<float>(v, u);
        if (!(x >= 1 && y >= 1 && x <= kWidth - 2 && y <= kHeight - 2)) continue;
        diffs.push_back(std::abs(int(a.at<uchar>(v, u)) - int(b.at<uchar>(v, u))));
      }
  }
  Figures r;
  r.pixels = diffs.size();
  if (diffs.empty()) return r;
  double sum = 0;
  for (int d : diffs) sum += d;
  r.mean = sum / double(diffs.size());
  const size_t k = size_t(0.99 * double(diffs.size() - 1));
  std::nth_element(diffs.begin(), diffs.begin() + long(k), diffs.end());
  r.p99 = diffs[k];
  return r;
}

class SeeThroughEndToEnd : public ::testing::Test {
protected:
  // A recording of the synthetic room with its rectified ground truth, replayed as fast as asked (rate "0")
  // or at the recording's own rate (rate null).
  void SetUp() override
  {
    // Test cases run in parallel processes in one work folder: one recording each.
    m_folder = fs::absolute(std::string("recording_") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    quorrec::RecordingOptions options;
    options.folder = m_folder.string();
    options.seed = 7;
    options.frameCount = kFrames;
    options.writeCameraDepth = false;
    options.writeRectifiedDepth = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    ASSERT_TRUE(made.ok) << made.message;
    setenv("QUORKX_VR_RECORDING", m_folder.c_str(), 1);
    setenv("QUORKX_VR_FRAME_RATE", "0", 1);
    restartHeadset();
    ASSERT_EQ(QuorKX_Initial(), 0);
    m_collector.start = Clock::now();
    g_collector = &m_collector;
  }
  void TearDown() override
  {
    EXPECT_EQ(QuorKX_Stop(), 0);
    g_collector = nullptr;
    fs::remove_all(m_folder);
  }

  // The headset runtime lives as long as the process and reads its recording and frame rate when it
  // starts: restarted, it serves this case's recording at the rate now asked for, whichever cases ran
  // before in the same process.
  static void restartHeadset()
  {
    vr::VR_Shutdown();
    vr::EVRInitError error = vr::VRInitError_None;
    vr::VR_Init(&error, vr::VRApplication_Bootstrapper);
    ASSERT_EQ(error, vr::VRInitError_None);
  }

  int createAndStart(int type)
  {
    int id = -1;
    EXPECT_EQ(QuorKX_CreateModule(type, &id), 0) << type;
    EXPECT_EQ(QuorKX_StartModule(id), 0) << type;
    return id;
  }

  // The recorded headset pose of frame i (3 x 4, row-major) in the modules' left-handed convention with a
  // camera offset carried through it: the 16 column-major floats the modules publish.
  std::vector<float> expectedPose(uint32_t i, const float offset[3])
  {
    std::ifstream in(m_folder / "poses.bin", std::ios::binary);
    in.seekg(std::streamoff(i) * 48);
    float p[12];
    in.read(reinterpret_cast<char*>(p), sizeof p);
    // M = S P S with S = diag(1, 1, -1, 1).
    double m[3][4];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = p[4 * r + c] * ((r == 2) != (c == 2) ? -1.0 : 1.0);
    std::vector<float> out(16, 0.0f);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) out[4 * c + r] = float(m[r][c]);
    for (int r = 0; r < 3; ++r)
      out[12 + r] = float(m[r][0] * offset[0] + m[r][1] * offset[1] + m[r][2] * offset[2] + m[r][3]);
    out[15] = 1.0f;
    return out;
  }

  cv::Mat truth(const char* camera, uint32_t index)
  {
    return readRgba(m_folder / "groundtruth" / camera / frameName(int(index)), kOutW, kOutH);
  }

  // The maps the calibration gives for each camera, to tell inside pixels from the border.
  void maps(cv::Mat& lx, cv::Mat& ly, cv::Mat& rx, cv::Mat& ry)
  {
    CameraPairParameters c{};
    ASSERT_EQ(StereoIntrinsics_Initialization(nullptr), 0);
    ASSERT_EQ(StereoIntrinsics_GetParameters(&c.calibrationMode, &c.imageWidth, &c.imageHeight, c.principalX,
                                             c.principalY, c.focalLength, c.reserved1, c.reserved2,
                                             &c.baseline, c.extrinsicRotation, c.extrinsicTranslation,
                                             c.cameraMatrix1, c.cameraMatrix2, c.distortion1, c.distortion2,
                                             c.rectification1, c.rectification2, c.projection1, c.projection2,
                                             c.serialNumber, c.trackingSystemName),
              0);
    auto m3 = [](const double* v) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(v)).clone(); };
    cv::fisheye::initUndistortRectifyMap(m3(c.cameraMatrix1), cv::Mat(4, 1, CV_64F, c.distortion1).clone(),
                                         m3(c.rectification1), m3(c.projection1), cv::Size(kOutW, kOutH),
                                         CV_32FC1, lx, ly);
    cv::fisheye::initUndistortRectifyMap(m3(c.cameraMatrix2), cv::Mat(4, 1, CV_64F, c.distortion2).clone(),
                                         m3(c.rectification2), m3(c.projection2), cv::Size(kOutW, kOutH),
                                         CV_32FC1, rx, ry);
  }

  // Compares the undistorted pairs the callback kept with the ground truth of their frames.
  void expectGroundTruth(const std::vector<SeenFrame>& frames, const char* what)
  {
    cv::Mat lx, ly, rx, ry;
    maps(lx, ly, rx, ry);
    std::vector<std::pair<const std::vector<uint8_t>*, cv::Mat>> left, right;
    for (const SeenFrame& f : frames) {
      if (f.left.empty()) continue;
      const uint32_t index = (f.sequence - 1) % kFrames;
      left.push_back({&f.left, truth("rect_left", index)});
      right.push_back({&f.right, truth("rect_right", index)});
    }
    const Figures l = compare(left, lx, ly);
    const Figures r = compare(right, rx, ry);
    std::printf(
        "%s against the ground truth, %zu frames: left mean %.2f p99 %.0f, right mean %.2f p99 %.0f grey "
        "levels "
        "over %zu + %zu pixels\n",
        what, left.size(), l.mean, l.p99, r.mean, r.p99, l.pixels, r.pixels);
    EXPECT_GT(l.pixels, left.size() * 500000);
    EXPECT_GT(r.pixels, right.size() * 500000);
    EXPECT_LT(l.mean, 1.0);
    EXPECT_LT(r.mean, 1.0);
    EXPECT_LE(l.p99, 6.0);
    EXPECT_LE(r.p99, 6.0);
  }

  fs::path m_folder;
  Collector m_collector;
};

const float kOffsetA[3] = {-0.0325f, -0.0026f, 0.071f};
const float kOffsetB[3] = {0.0325f, -0.0026f, 0.071f};

TEST_F(SeeThroughEndToEnd, FramesReachTheHostUndistortedWithTheirSequencePosesAndMetadata)
{
  const int id = createAndStart(ModuleType_SeeThrough);
  int width = 0, height = 0;
  EXPECT_EQ(QuorKX_GetParameterInt(id, SeeThroughParam_UndistortedWidth, &width), 0);
  EXPECT_EQ(QuorKX_GetParameterInt(id, SeeThroughParam_UndistortedHeight, &height), 0);
  EXPECT_EQ(width, kOutW);
  EXPECT_EQ(height, kOutH);
  ASSERT_EQ(QuorKX_RegisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  ASSERT_GE(m_collector.waitFor(2 * kFrames), size_t(2 * kFrames));

  // A copy of the current frame: the same bytes as the callback's pointer gave for that frame.
  uint32_t sequence = 0;
  std::vector<uint8_t> copied(kOutBytes);
  int32_t sequenceBytes = 4, imageBytes = kOutBytes;
  DataElementRequest requests[2] = {{&sequence, SeeThroughElement_FrameSequence, &sequenceBytes},
                                    {copied.data(), SeeThroughElement_LeftUndistorted, &imageBytes}};
  ASSERT_EQ(QuorKX_GetMultiData(id, requests, 2), 0);
  DataElementRequest sizes[1] = {{nullptr, SeeThroughElement_RightUndistorted, nullptr}};
  ASSERT_EQ(QuorKX_GetMultiDataSize(id, sizes, 1), 0);
  EXPECT_EQ(*sizes[0].size, kOutBytes);
  ASSERT_EQ(QuorKX_UnregisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  const std::vector<SeenFrame> frames = m_collector.snapshot();

  // The copied frame may come after the last one the callback kept; a kept frame of the same recorded
  // frame has the same undistorted bytes (checked below for every pair of them).
  bool copiedCompared = false;
  for (size_t k = 0; k < frames.size(); ++k) {
    const SeenFrame& f = frames[k];
    if (k > 0) {
      EXPECT_GT(f.sequence, frames[k - 1].sequence);
    }
    const uint32_t index = (f.sequence - 1) % kFrames;
    EXPECT_EQ(std::vector<float>(f.poseA, f.poseA + 16), expectedPose(index, kOffsetA)) << f.sequence;
    EXPECT_EQ(std::vector<float>(f.poseB, f.poseB + 16), expectedPose(index, kOffsetB)) << f.sequence;
    // The maker's block: A the frame index, B 30, C 62160, D the camera (0 left, 1 right), E 0.
    const uint32_t metadata[10] = {index, index, 3000, 3000, 1000, 1000, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(f.metadata, f.metadata + 10),
              std::vector<uint32_t>(metadata, metadata + 10))
        << f.sequence;
    if (!copiedCompared && sequence > 0 && index == (sequence - 1) % kFrames) {
      EXPECT_EQ(f.left, copied) << "copy of frame " << sequence << ", callback of frame " << f.sequence;
      copiedCompared = true;
    }
    // Frames of the same recorded frame are undistorted alike.
    if (k >= kFrames) {
      EXPECT_EQ(f.left, frames[k - kFrames].left) << f.sequence;
    }
  }
  EXPECT_TRUE(copiedCompared) << sequence;
  expectGroundTruth(frames, "see-through module");
}

TEST_F(SeeThroughEndToEnd, TheRenderEventFillsTheHostsTexturesAndVertexBuffers)
{
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &device, nullptr, &context),
            S_OK);
  UnitySetGraphicsDevice(device, GraphicsDeviceType_Direct3D11, 0);
  const D3D11_TEXTURE2D_DESC textureDesc{kOutW,
                                         kOutH,
                                         1,
                                         1,
                                         DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                         {1, 0},
                                         D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_SHADER_RESOURCE,
                                         0,
                                         0};
  const D3D11_BUFFER_DESC bufferDesc{
      128, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
  ID3D11Texture2D* textures[2] = {};
  ID3D11Buffer* buffers[2] = {};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(device->CreateTexture2D(&textureDesc, nullptr, &textures[k]), S_OK);
    ASSERT_EQ(device->CreateBuffer(&bufferDesc, nullptr, &buffers[k]), S_OK);
  }

  int id = -1;
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &id), 0);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, SeeThroughParam_HostTextureLeft, textures[0]), 0);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, SeeThroughParam_HostTextureRight, textures[1]), 0);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, SeeThroughParam_QuadBufferALeft, buffers[0]), 0);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, SeeThroughParam_QuadBufferARight, buffers[1]), 0);
  EXPECT_EQ(QuorKX_SetParameterBool(id, SeeThroughParam_ShowALeft, true), 0);
  EXPECT_EQ(QuorKX_SetParameterBool(id, SeeThroughParam_ShowARight, true), 0);
  // The host's device also gets a view of every camera frame.
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, SeeThroughParam_HostResource, device), 0);
  ASSERT_EQ(QuorKX_StartModule(id), 0);
  ASSERT_EQ(QuorKX_RegisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  ASSERT_GE(m_collector.waitFor(kFrames), size_t(kFrames));

  UnityRenderEvent(id);
  ASSERT_EQ(QuorKX_UnregisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  const std::vector<SeenFrame> frames = m_collector.snapshot();

  auto read = [&](ID3D11Resource* resource, UINT bytes, bool texture) {
    std::vector<uint8_t> out(bytes);
    ID3D11Resource* staging = nullptr;
    if (texture) {
      D3D11_TEXTURE2D_DESC s = textureDesc;
      s.Usage = D3D11_USAGE_STAGING;
      s.BindFlags = 0;
      s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      ID3D11Texture2D* t = nullptr;
      EXPECT_EQ(device->CreateTexture2D(&s, nullptr, &t), S_OK);
      staging = t;
    } else {
      const D3D11_BUFFER_DESC s{bytes, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
      ID3D11Buffer* b = nullptr;
      EXPECT_EQ(device->CreateBuffer(&s, nullptr, &b), S_OK);
      staging = b;
    }
    context->CopyResource(staging, resource);
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    const UINT rowBytes = texture ? kOutW * 4 : bytes;
    const UINT rows = texture ? kOutH : 1;
    for (UINT r = 0; r < rows; ++r)
      std::memcpy(&out[size_t(r) * rowBytes], static_cast<uint8_t*>(m.pData) + size_t(r) * m.RowPitch,
                  rowBytes);
    context->Unmap(staging, 0);
    staging->Release();
    return out;
  };

  // The textures hold one whole frame: left and right of the same frame, as the callback saw it.
  const std::vector<uint8_t> left = read(textures[0], kOutBytes, true);
  const std::vector<uint8_t> right = read(textures[1], kOutBytes, true);
  int matched = -1;
  for (size_t k = 0; k < frames.size(); ++k)
    if (frames[k].left == left && frames[k].right == right) matched = int(k);
  ASSERT_GE(matched, 0) << "the host textures hold no frame the host was handed";

  // The set-A quads posed with that frame's camera poses (or a later one of the same recorded frame).
  const std::vector<uint8_t> bytes = read(buffers[0], 128, false);
  float vertices[32];
  std::memcpy(vertices, bytes.data(), 128);
  const float templateA0[3] = {-4.209155082702637f, -2.7425010204315186f, 1.9290000200271606f};
  const uint32_t index = (frames[size_t(matched)].sequence - 1) % kFrames;
  const std::vector<float> pose = expectedPose(index, kOffsetA);
  for (int r = 0; r < 3; ++r) {
    const float expected =
        pose[r] * templateA0[0] + pose[4 + r] * templateA0[1] + pose[8 + r] * templateA0[2] + pose[12 + r];
    EXPECT_NEAR(vertices[r], expected, 1e-4) << r;
  }
  EXPECT_EQ(vertices[6], 0.0f);  // u, v of vertex 0
  EXPECT_EQ(vertices[7], 1.0f);

  // The host's view of the camera frame: the stacked frame in a texture of the host's device.
  void* view = nullptr;
  ASSERT_EQ(QuorKX_GetParameterNativePtr(id, SeeThroughParam_HostViewSlot, &view), 0);
  ASSERT_EQ(quord3d11::KindOf(view), quord3d11::ObjectKind::ShaderResourceView);
  ID3D11Device* viewDevice = nullptr;
  static_cast<ID3D11ShaderResourceView*>(view)->GetDevice(&viewDevice);
  EXPECT_EQ(viewDevice, device);
  viewDevice->Release();

  EXPECT_EQ(QuorKX_Stop(), 0);
  static_cast<ID3D11ShaderResourceView*>(view)->Release();
  for (int k = 0; k < 2; ++k) {
    textures[k]->Release();
    buffers[k]->Release();
  }
  context->Release();
  device->Release();
  EXPECT_EQ(quord3d11::LiveObjectCount(), 0u)
      << "every Direct3D 11 object of the modules and the camera is gone";
}

TEST_F(SeeThroughEndToEnd, PacedFramesComeAtTheRecordingsRate)
{
  // The headset at the recording's 30 frames a second: the sequence numbers the host receives advance at
  // that rate, however many frames a slow machine drops, and frames never come faster.
  unsetenv("QUORKX_VR_FRAME_RATE");
  ASSERT_EQ(QuorKX_Stop(), 0);
  restartHeadset();
  const int id = createAndStart(ModuleType_SeeThrough);
  m_collector.keepImages = false;
  ASSERT_EQ(QuorKX_RegisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  ASSERT_GE(m_collector.waitFor(32), 32u);
  ASSERT_EQ(QuorKX_UnregisterCallback(id, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  std::vector<SeenFrame> frames = m_collector.snapshot();
  const SeenFrame& first = frames[1];  // the first frame may wait for the stream to start
  const SeenFrame& last = frames.back();
  const double seconds = last.time - first.time;
  const double sequenceRate = (last.sequence - first.sequence) / seconds;
  const double callbackRate = double(frames.size() - 2) / seconds;
  std::printf(
      "headset at 30 fps: sequence numbers advance at %.1f per second, callbacks at %.1f per second\n",
      sequenceRate, callbackRate);
  EXPECT_NEAR(sequenceRate, 30.0, 4.5);
  // Each frame is handed over once at most: never more callbacks than the headset made frames.
  for (size_t k = 1; k < frames.size(); ++k) EXPECT_GT(frames[k].sequence, frames[k - 1].sequence);

  // Pacing on, at 12 frames a second: the module holds the headset's frames back to that rate.
  ASSERT_EQ(QuorKX_Stop(), 0);
  int paced = -1;
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &paced), 0);
  EXPECT_EQ(QuorKX_SetParameterBool(paced, FramePacingParam_Enabled, true), 0);
  EXPECT_EQ(QuorKX_SetParameterInt(paced, FramePacingParam_FrameRate, 12), 0);
  ASSERT_EQ(QuorKX_StartModule(paced), 0);
  {
    std::lock_guard<std::mutex> lock(m_collector.mutex);
    m_collector.frames.clear();
  }
  ASSERT_EQ(QuorKX_RegisterCallback(paced, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  // Over about a second and a half, so that a late first callback on a busy machine moves the rate little.
  ASSERT_GE(m_collector.waitFor(20), 20u);
  ASSERT_EQ(QuorKX_UnregisterCallback(paced, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  frames = m_collector.snapshot();
  const double pacedRate = double(frames.size() - 2) / (frames.back().time - frames[1].time);
  std::printf("pacing at 12 fps: callbacks at %.1f per second\n", pacedRate);
  EXPECT_LE(pacedRate, 12.5);
  EXPECT_GE(pacedRate, 6.0);
}

TEST_F(SeeThroughEndToEnd, TheUndistortionModuleBehindTheCameraModule)
{
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &device, nullptr, &context),
            S_OK);
  const int camera = createAndStart(ModuleType_CameraDevice);
  int undistortion = -1;
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_Undistortion, &undistortion), 0);
  int tableBytes = 0;
  EXPECT_EQ(QuorKX_GetParameterInt(undistortion, UndistortionParam_TableBytes, &tableBytes), 0);
  EXPECT_EQ(tableBytes, kWidth * kHeight * 16);
  ASSERT_EQ(QuorKX_StartModule(undistortion), 0);
  double centre[4] = {};
  void* centreDestination = centre;
  EXPECT_EQ(
      QuorKX_GetParameterFloatArray(undistortion, UndistortionParam_UndistortedCenter, &centreDestination),
      0);
  EXPECT_EQ(centre[0], 575.0);
  ASSERT_EQ(QuorKX_ModuleLink(camera, undistortion, LinkMode_Default), 0);

  m_collector.leftElement = UndistortionElement_LeftImage;
  m_collector.rightElement = UndistortionElement_RightImage;
  m_collector.sequenceElement = UndistortionElement_FrameSequence;
  m_collector.poseElement = UndistortionElement_LeftPose;
  m_collector.metadataElement = UndistortionElement_MetadataALeft;
  ASSERT_EQ(QuorKX_RegisterCallback(undistortion, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)),
            0);
  ASSERT_GE(m_collector.waitFor(kFrames), size_t(kFrames));

  // The render event copies the newest published pair into the host's textures.
  UnitySetGraphicsDevice(device, GraphicsDeviceType_Direct3D11, 0);
  const D3D11_TEXTURE2D_DESC desc{
      kOutW, kOutH, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
      0,     0};
  ID3D11Texture2D* textures[2] = {};
  for (ID3D11Texture2D*& t : textures) ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &t), S_OK);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(undistortion, UndistortionParam_HostTextureLeft, textures[0]), 0);
  EXPECT_EQ(QuorKX_SetParameterNativePtr(undistortion, UndistortionParam_HostTextureRight, textures[1]), 0);
  UnityRenderEvent(undistortion);
  ASSERT_EQ(
      QuorKX_UnregisterCallback(undistortion, CallbackType_FrameData, reinterpret_cast<void*>(&onFrame)), 0);
  const std::vector<SeenFrame> frames = m_collector.snapshot();

  for (const SeenFrame& f : frames) {
    const uint32_t index = (f.sequence - 1) % kFrames;
    EXPECT_EQ(std::vector<float>(f.poseA, f.poseA + 16), expectedPose(index, kOffsetA)) << f.sequence;
    EXPECT_EQ(f.metadata[0], index);
    EXPECT_EQ(f.metadata[7], 1u);
  }
  expectGroundTruth(frames, "undistortion module");

  D3D11_TEXTURE2D_DESC s = desc;
  s.Usage = D3D11_USAGE_STAGING;
  s.BindFlags = 0;
  s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&s, nullptr, &staging), S_OK);
  std::vector<uint8_t> hostLeft(kOutBytes);
  context->CopyResource(staging, textures[0]);
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
  for (int r = 0; r < kOutH; ++r)
    std::memcpy(&hostLeft[size_t(r) * kOutW * 4], static_cast<uint8_t*>(m.pData) + size_t(r) * m.RowPitch,
                kOutW * 4);
  context->Unmap(staging, 0);
  staging->Release();
  bool matched = false;
  for (const SeenFrame& f : frames) matched = matched || f.left == hostLeft;
  EXPECT_TRUE(matched) << "the host texture holds no frame the host was handed";

  EXPECT_EQ(QuorKX_Stop(), 0);
  for (ID3D11Texture2D* t : textures) t->Release();
  context->Release();
  device->Release();
}

TEST_F(SeeThroughEndToEnd, QualityControlsOfTheRecordedCamera)
{
  const int id = createAndStart(ModuleType_SeeThrough);
  dualcamera::CameraQualityRecord record{};
  void* destination = &record;
  // Exposure (property 14): the range the recording declares, from its default.
  ASSERT_EQ(QuorKX_GetParameterNativePtr(id, CameraQualityParam_Exposure, &destination), 0);
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(record.minValue, -13);
  EXPECT_EQ(record.maxValue, -1);
  EXPECT_EQ(record.defaultValue, -6);
  record.value = -3;
  EXPECT_EQ(QuorKX_SetParameterNativePtr(id, CameraQualityParam_Exposure, &record), 0);
  dualcamera::CameraQualityRecord read{};
  destination = &read;
  ASSERT_EQ(QuorKX_GetParameterNativePtr(id, CameraQualityParam_Exposure, &destination), 0);
  EXPECT_EQ(read.value, -3);
  // Command 0 resets every property to its default.
  EXPECT_EQ(QuorKX_SetCommandInt(id, CameraCommand_ResetQuality, 0), 0);
  ASSERT_EQ(QuorKX_GetParameterNativePtr(id, CameraQualityParam_Exposure, &destination), 0);
  EXPECT_EQ(read.value, -6);
  // ColorEnable (property 6) is not supported by the recorded camera: the read fails and says so.
  EXPECT_EQ(QuorKX_GetParameterNativePtr(id, CameraQualityParam_ColorEnable, &destination), -1);
  EXPECT_EQ(read.status, dualcamera::kControlNotSupported);
}

}  // namespace
