// What the module tests share: a camera pair device of their own that delivers frames on demand, the
// calibration the modules receive, log capture, readers of pool elements and of Direct3D 11 textures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CamPairInterface.h"
#include "QuorD3D11.h"
#include "TessaroLog.h"
#include "UndistortCore.h"
#include "d3d11.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Observer.h"
#include "quorkx/Subject.h"

namespace moduletest {

// Gives the module tests both ends of a module: a fake camera pair that feeds it frames, and
// readers for what it leaves in the frame pool, the log and Direct3D objects. A test pushes a
// Calibration and raises pendingFrames, the module pulls the frame through GetFrame, and
// elementBytes, elementWord or D3DDevice::read fetch the result. Log capture, pool and
// undistortion library are shared by the whole process, so ModuleTest resets them around a test. A
// derived fixture must release its own Direct3D objects before calling ModuleTest::TearDown, which
// compares the live object count.
constexpr int kWidth = 612;
constexpr int kHeight = 460;
// Four bytes a pixel: 612 * 460 * 4 = 1126080 bytes for one camera image, and 1150 * 750 * 4 =
// 3450000 for one undistorted image.
constexpr int kImageBytes = kWidth * kHeight * 4;
constexpr int kOutWidth = 1150;
constexpr int kOutHeight = 750;
constexpr int kOutBytes = kOutWidth * kOutHeight * 4;

// A fisheye pair looking straight ahead, rectified to 1150 x 750 around the image centre; the right
// camera's principal point differs from the left's so that a swapped pair shows.
struct Calibration {
  // The same points stand in the camera matrices below, at index 2 for x and index 5 for y, so
  // change both places together.
  double principalX[2] = {306.5, 301.0};
  double principalY[2] = {230.25, 233.0};
  double focalLength[2] = {300.0, 300.0};
  double block1[16] = {};
  double block2[16] = {};
  double kLeft[9] = {278.5, 0, 306.5, 0, 278.75, 230.25, 0, 0, 1};
  double kRight[9] = {279.25, 0, 301.0, 0, 278.25, 233.0, 0, 0, 1};
  double dLeft[4] = {0.05, -0.01, 0.002, -0.0004};
  double dRight[4] = {0.048, -0.011, 0.0021, -0.0003};
  double rLeft[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double rRight[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Nine values of a 3 x 3 matrix packed row by row, then three zeros. 575 and 375 are half of
  // kOutWidth and kOutHeight.
  double pLeft[12] = {300, 0, 575, 0, 300, 375, 0, 0, 1, 0, 0, 0};
  double pRight[12] = {300, 0, 575, 0, 300, 375, 0, 0, 1, 0, 0, 0};
};

// The calibration pushed as the public interface pushes it, by the module type's ids.
inline void pushSeeThroughCalibration(Observer& m, const Calibration& c = Calibration())
{
  // The rotations (208, 209) come before the distortion coefficients (210, 211), unlike the order
  // of the fields in Calibration.
  m.SetParameterDoubleArray(201, c.principalX);
  m.SetParameterDoubleArray(202, c.principalY);
  m.SetParameterDoubleArray(203, c.focalLength);
  m.SetParameterDoubleArray(204, c.block1);
  m.SetParameterDoubleArray(205, c.block2);
  m.SetParameterDoubleArray(206, c.kLeft);
  m.SetParameterDoubleArray(207, c.kRight);
  m.SetParameterDoubleArray(208, c.rLeft);
  m.SetParameterDoubleArray(209, c.rRight);
  m.SetParameterDoubleArray(210, c.dLeft);
  m.SetParameterDoubleArray(211, c.dRight);
  m.SetParameterDoubleArray(212, c.pLeft);
  m.SetParameterDoubleArray(213, c.pRight);
}

// The same arrays as for the see-through module under a different numbering, which leaves out 5,
// 11 and 12. The two functions cannot stand in for each other.
inline void pushUndistortionCalibration(Observer& m, const Calibration& c = Calibration())
{
  m.SetParameterDoubleArray(3, c.principalX);
  m.SetParameterDoubleArray(4, c.principalY);
  m.SetParameterDoubleArray(6, c.focalLength);
  m.SetParameterDoubleArray(7, c.block1);
  m.SetParameterDoubleArray(8, c.block2);
  m.SetParameterDoubleArray(9, c.kLeft);
  m.SetParameterDoubleArray(10, c.kRight);
  m.SetParameterDoubleArray(13, c.rLeft);
  m.SetParameterDoubleArray(14, c.rRight);
  m.SetParameterDoubleArray(15, c.dLeft);
  m.SetParameterDoubleArray(16, c.dRight);
  m.SetParameterDoubleArray(17, c.pLeft);
  m.SetParameterDoubleArray(18, c.pRight);
}

// A camera pair device that delivers a frame each time the test queues one. Frame k: a pattern of its
// own in each image (or one flat grey per frame), the metadata block in the alpha bytes of the first 20
// pixels, poses of its own.
class FakeCameraDevice final : public dualcamera::CamPairInterface {
public:
  // Set either of these to false before the module starts to make OpenDevice or StartStreaming
  // fail. The attempt is still counted in opens or starts.
  bool openResult = true;
  bool streamResult = true;
  bool flatFrames = false;  // every pixel of frame k is grey level 20 + k % 200
  std::array<uint8_t, 20> leftMetadata{};
  std::array<uint8_t, 20> rightMetadata{};
  // The translation sits in elements 12 to 14. The two poses lie 0.065 apart in x and carry the
  // same translations as the offsets below.
  float poseA[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.0325f, -0.0026f, 0.071f, 1};
  float poseB[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.0325f, -0.0026f, 0.071f, 1};
  float offsets[6] = {-0.0325f, -0.0026f, 0.071f, 0.0325f, -0.0026f, 0.071f};
  float playArea[12] = {1, 0, 2, -1, 0, 2, -1, 0, -2, 1, 0, -2};

  // The counters are atomic so that a test can touch them while another thread is in GetFrame. The
  // sequence and the image copies below are plain members, to be read when no such call is
  // running.
  std::atomic<int> pendingFrames{0};
  std::atomic<int> frameCalls{0};
  std::atomic<int> opens{0}, starts{0}, stops{0};
  uint32_t sequence = 0;
  uint32_t applicationType = 1;
  bool initVR = false;
  void* lastDeviceArgument = nullptr;
  void* viewToHandOut = nullptr;  // written into an empty view slot when the caller gives one
  std::vector<uint8_t> lastLeft, lastRight;

  bool IsDeviceAvailable() override { return true; }
  bool GetFrameSize(int* width, int* height, int* frameBytes) override
  {
    if (!width || !height || !frameBytes) return false;
    *width = kWidth;
    *height = kHeight;
    *frameBytes = kImageBytes;
    return true;
  }
  // The device offers no calibration, so a test has to push one through the module's parameters.
  bool GetCameraPairParameters(CameraPairParameters*) override { return false; }
  bool OpenDevice() override
  {
    ++opens;
    return openResult;
  }
  bool StartStreaming() override
  {
    ++starts;
    streaming = streamResult;
    return streamResult;
  }
  bool StopStreaming() override
  {
    ++stops;
    streaming = false;
    return true;
  }
  bool GetFrame(void* left, void* right, uint32_t bufferBytes, dualcamera::FrameInfo* info, void* device,
                void** view) override
  {
    ++frameCalls;
    // A refused call is counted in frameCalls but uses up no pending frame and leaves the sequence
    // alone. The size is that of one image, not of the pair.
    if (!streaming || !left || !right || bufferBytes < uint32_t(kImageBytes)) return false;
    // The check and the decrement are two steps, which keeps the count from going below zero as
    // long as one thread at a time pulls frames.
    if (pendingFrames.load() <= 0) return false;
    --pendingFrames;
    // Raised before painting, so the first delivered frame is number 1 and 0 means that none has
    // come yet.
    ++sequence;
    paint(static_cast<uint8_t*>(left), sequence, 0);
    paint(static_cast<uint8_t*>(right), sequence, 1);
    // This has to follow paint, which sets every alpha byte to 255. Metadata byte i lands at
    // offset 4 * i + 3, so byte 19 is at 79.
    for (int i = 0; i < 20; ++i) {
      static_cast<uint8_t*>(left)[4 * i + 3] = leftMetadata[i];
      static_cast<uint8_t*>(right)[4 * i + 3] = rightMetadata[i];
    }
    // Copied after the metadata is in place, so the copies equal what the caller received byte for
    // byte.
    lastLeft.assign(static_cast<uint8_t*>(left), static_cast<uint8_t*>(left) + kImageBytes);
    lastRight.assign(static_cast<uint8_t*>(right), static_cast<uint8_t*>(right) + kImageBytes);
    if (info) {
      info->frameSequence = sequence;
      std::memcpy(info->poseA, poseA, sizeof poseA);
      std::memcpy(info->poseB, poseB, sizeof poseB);
    }
    // A slot that already holds a view keeps it. The pointer is copied as it is, with no reference
    // added.
    if (device && view) {
      lastDeviceArgument = device;
      if (!*view) *view = viewToHandOut;
    }
    return true;
  }
  bool GetCameraOffsets(float** out) override
  {
    // The caller provides the memory: *out must already point to room for six floats here, and for
    // twelve in GetPlayArea.
    if (!out || !*out) return false;
    std::memcpy(*out, offsets, sizeof offsets);
    return true;
  }
  bool GetPlayArea(float** out) override
  {
    if (!out || !*out) return false;
    std::memcpy(*out, playArea, sizeof playArea);
    return true;
  }
  bool SetInitVRSystem(bool value) override
  {
    initVR = value;
    return true;
  }
  bool SetApplicationType(uint32_t type) override
  {
    // Types 0 to 7 are taken; a higher one is refused and the earlier value stays.
    if (type > 7) return false;
    applicationType = type;
    return true;
  }

private:
  void paint(uint8_t* image, uint32_t k, int camera) const
  {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = image + 4 * (size_t(y) * kWidth + x);
        if (flatFrames) {
          // Frame 1 is grey 21 and frame 199 grey 219; frame 200 starts again at 20, so the level
          // never overflows a byte.
          p[0] = p[1] = p[2] = uint8_t(20 + k % 200);
        } else {
          // The values wrap at 256. Pixel (10, 5) of frame 2 is 16, 12, 15 on the left and 96, 12,
          // 55 on the right, so the first and third bytes tell the cameras apart.
          p[0] = uint8_t(x + 3 * k + 80 * camera);
          p[1] = uint8_t(y * 2 + k);
          p[2] = uint8_t((x ^ y) + 40 * camera);
        }
        p[3] = 255;
      }
  }

  // Follows the last StartStreaming or StopStreaming; while it is false GetFrame refuses, even
  // with frames pending.
  bool streaming = false;
};

// A module log whose lines the test reads back.
inline TessaroLogSystem* makeLog(const std::string& name)
{
  // Standard output is off because the lines are read back with takeLines, which relies on the
  // memory capture that ModuleTest::SetUp switches on.
  Tessaro_Log::KXIEventHandler* handler = Tessaro_Log::CreateHandlerManager()->CreateHandler(name);
  handler->SetEnabled(true);
  handler->SetLevel(10);
  handler->EnableStdOut(false);
  return new TessaroLogSystem(handler);
}

// Taking the lines also removes them, so a test calls this once to drop the lines of its setup and
// again to see what one step logged.
inline std::vector<std::string> takeLines() { return Tessaro_Log::TakeCapturedLines(); }

// Counts lines, not occurrences: a line that holds the text twice adds one.
inline int countLines(const std::vector<std::string>& lines, const std::string& text)
{
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

inline std::vector<uint8_t> elementBytes(FrameHandle handle, uint16_t index, size_t bytes)
{
  // A missing element gives an empty vector, so a comparison fails instead of reading through
  // null. The byte count is not checked against the element's size; the caller must know it.
  const auto* p = static_cast<const uint8_t*>(FrameBufferPool::Instance()->GetElementPointer(handle, index));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + bytes);
}

inline uint32_t elementWord(FrameHandle handle, uint16_t index)
{
  // Returns 0 for a missing element too, so expect a value other than 0 when the element's
  // presence matters.
  uint32_t v = 0;
  if (const void* p = FrameBufferPool::Instance()->GetElementPointer(handle, index)) std::memcpy(&v, p, 4);
  return v;
}

// What the library makes of a pair, for comparison with a module's output.
inline void referenceUndistortion(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right,
                                  std::vector<uint8_t>& outLeft, std::vector<uint8_t>& outRight)
{
  // The call takes no handle: the result depends on the setup the library holds at that moment, so
  // call this while the module's setup is in force.
  outLeft.assign(kOutBytes, 0);
  outRight.assign(kOutBytes, 0);
  unsigned char* l = outLeft.data();
  unsigned char* r = outRight.data();
  UndistortCore_Process(left.data(), right.data(), &l, &r);
}

// Owns the device and its immediate context. Textures and buffers made here come with one
// reference that belongs to the caller.
struct D3DDevice {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  D3DDevice()
  {
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor. The same holds for the methods below that return a value.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                &device, nullptr, &context),
              S_OK);
  }
  ~D3DDevice()
  {
    if (context) context->Release();
    if (device) device->Release();
  }
  ID3D11Texture2D* texture(UINT width = kOutWidth, UINT height = kOutHeight,
                           DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM) const
  {
    const D3D11_TEXTURE2D_DESC desc{
        width, height, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture2D* t = nullptr;
    // No initial data is given; the tests compare a texture nobody has written with all zeros.
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &t), S_OK);
    return t;
  }
  ID3D11Buffer* vertexBuffer(UINT bytes) const
  {
    // Dynamic with CPU write access, which is what lets fill map the buffer with WRITE_DISCARD.
    const D3D11_BUFFER_DESC desc{
        bytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer* b = nullptr;
    EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &b), S_OK);
    return b;
  }
  // A texture's texels, rows packed.
  std::vector<uint8_t> read(ID3D11Texture2D* t) const
  {
    D3D11_TEXTURE2D_DESC d{};
    t->GetDesc(&d);
    D3D11_TEXTURE2D_DESC s = d;
    // A default-usage texture cannot be mapped for reading, so the texels go through a staging
    // copy. Staging resources allow no bind flags, and CopyResource needs the same size and
    // format, hence the copied description.
    s.Usage = D3D11_USAGE_STAGING;
    s.BindFlags = 0;
    s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    s.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&s, nullptr, &staging), S_OK);
    std::vector<uint8_t> out;
    if (!staging) return out;
    context->CopyResource(staging, t);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
      // Four bytes a texel are assumed, which fits both R8G8B8A8_UNORM and R32_FLOAT. The mapped
      // rows may be padded to RowPitch, so they are copied one at a time.
      const size_t row = size_t(d.Width) * 4;
      out.resize(row * d.Height);
      for (UINT y = 0; y < d.Height; ++y)
        std::memcpy(&out[y * row], static_cast<uint8_t*>(m.pData) + size_t(y) * m.RowPitch, row);
      context->Unmap(staging, 0);
    }
    staging->Release();
    return out;
  }
  // A buffer's bytes (through a staging copy).
  std::vector<uint8_t> read(ID3D11Buffer* b) const
  {
    D3D11_BUFFER_DESC d{};
    b->GetDesc(&d);
    const D3D11_BUFFER_DESC s{d.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer* staging = nullptr;
    EXPECT_EQ(device->CreateBuffer(&s, nullptr, &staging), S_OK);
    std::vector<uint8_t> out;
    if (!staging) return out;
    context->CopyResource(staging, b);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
      out.assign(static_cast<uint8_t*>(m.pData), static_cast<uint8_t*>(m.pData) + d.ByteWidth);
      context->Unmap(staging, 0);
    }
    staging->Release();
    return out;
  }
  void fill(ID3D11Buffer* b, uint8_t value) const
  {
    D3D11_MAPPED_SUBRESOURCE m{};
    D3D11_BUFFER_DESC d{};
    b->GetDesc(&d);
    // A failed ASSERT leaves this function but not the calling test. Discarding makes the old
    // contents undefined, so the whole ByteWidth is written.
    ASSERT_EQ(context->Map(b, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    std::memset(m.pData, value, d.ByteWidth);
    context->Unmap(b, 0);
  }
};

// Frame callbacks of the tests: the handles seen, in order.
struct CallbackRecord {
  // Static because the callback is a plain function pointer with no place for an object; the mutex
  // lets frames arrive on another thread than the one that calls take.
  static std::mutex mutex;
  static std::vector<FrameHandle> handles;
  static void onFrame(int handle)
  {
    std::lock_guard<std::mutex> lock(mutex);
    handles.push_back(handle);
  }
  static std::vector<FrameHandle> take()
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FrameHandle> out;
    out.swap(handles);
    return out;
  }
};
// Inline, so that several test sources can include this header and still share one definition.
inline std::mutex CallbackRecord::mutex;
inline std::vector<FrameHandle> CallbackRecord::handles;

// Every test leaves the process as it found it: the pool gone, the library off, no Direct3D object left.
class ModuleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Tessaro_Log::SetMemoryCapture(true);
    // Lines and handles left from before are dropped first, so that a test sees its own alone.
    takeLines();
    CallbackRecord::take();
    m_liveBefore = quord3d11::LiveObjectCount();
  }
  void TearDown() override
  {
    // Runs after a derived fixture has let go of its module and objects. The pool goes before the
    // count, so that nothing it might still hold is counted as left behind.
    UndistortCore_TurnOff();
    FrameBufferPool::DestroyInstance();
    EXPECT_EQ(quord3d11::LiveObjectCount(), m_liveBefore) << "a Direct3D 11 object was left behind";
    Tessaro_Log::SetMemoryCapture(false);
  }

  size_t m_liveBefore = 0;
};

}  // namespace moduletest
