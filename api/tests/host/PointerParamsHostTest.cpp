// The parameters a host passes by pointer, read and written through the exported functions exactly as
// QuorKX_Ids.h says of each: "address of a pointer to N bytes", "receives a pointer", "N bytes at the
// argument", "a pointer, kept". Every destination is the host's own buffer with guard bytes behind it, so
// that a module writing elsewhere than the header says (or more than it says) is seen here, and under
// the address sanitizer as the crash a host would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "QuorKX_API.h"
#include "RecordingMaker.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// A host buffer of n bytes followed by guard bytes.
class HostBuffer {
public:
  explicit HostBuffer(size_t n) : m_bytes(n + kGuardBytes, kGuard), m_size(n) {}
  void* data() { return m_bytes.data(); }
  template <class T>
  T at(size_t index) const
  {
    T v;
    std::memcpy(&v, m_bytes.data() + index * sizeof(T), sizeof v);
    return v;
  }
  template <class T>
  void set(size_t index, T v)
  {
    std::memcpy(m_bytes.data() + index * sizeof(T), &v, sizeof v);
  }
  // The guard behind the n bytes is untouched.
  bool guardIntact() const
  {
    for (size_t i = m_size; i < m_bytes.size(); ++i)
      if (m_bytes[i] != kGuard) return false;
    return true;
  }
  // The n bytes were written (they no longer all hold the guard pattern).
  bool written() const
  {
    for (size_t i = 0; i < m_size; ++i)
      if (m_bytes[i] != kGuard) return true;
    return false;
  }

private:
  std::vector<unsigned char> m_bytes;
  size_t m_size;
};

class PointerParamsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    s_folder = (fs::current_path() / ("pointer_params_" + std::to_string(::getpid()))).string();
    quorrec::RecordingOptions options;
    options.folder = s_folder;
    options.frameCount = 4;
    options.writeScene = options.writeCameraDepth = options.writeRectifiedViews = false;
    options.writeRectifiedDepth = options.writeDataset = false;
    s_made = quorrec::MakeRecording(options);
    ::setenv("QUORKX_VR_RECORDING", s_folder.c_str(), 1);
    ::setenv("QUORKX_VR_FRAME_RATE", "0", 1);
  }
  static void TearDownTestSuite()
  {
    std::error_code ignored;
    fs::remove_all(s_folder, ignored);
  }
  void SetUp() override
  {
    ASSERT_TRUE(s_made.ok) << s_made.message;
    ASSERT_EQ(QuorKX_Initial(), 0);
  }
  void TearDown() override { QuorKX_Stop(); }

  static int Create(int type)
  {
    int id = -1;
    return QuorKX_CreateModule(type, &id) == 0 ? id : -1;
  }

  static std::string s_folder;
  static quorrec::RecordingResult s_made;
};

std::string PointerParamsTest::s_folder;
quorrec::RecordingResult PointerParamsTest::s_made;

// "address of a pointer to N bytes" for QuorKX_GetParameterFloatArray: the answer, and that exactly the
// N bytes of the host's buffer were written.
int ReadFloatArray(int module, int id, HostBuffer& buffer)
{
  void* p = buffer.data();
  return QuorKX_GetParameterFloatArray(module, id, &p);
}

TEST_F(PointerParamsTest, CameraModulesFloatArraysAndHostPointers)
{
  const int camera = Create(ModuleType_CameraDevice);
  const int seeThrough = Create(ModuleType_SeeThrough);
  const int undistortion = Create(ModuleType_Undistortion);
  ASSERT_GE(camera, 0);
  ASSERT_GE(seeThrough, 0);
  ASSERT_GE(undistortion, 0);

  // Camera offsets (6 floats) and play area (12 floats), from both camera modules.
  struct ArrayCase {
    int module, id;
    size_t floats;
  };
  const ArrayCase arrays[] = {{seeThrough, SeeThroughParam_CameraOffsets, 6},
                              {seeThrough, SeeThroughParam_PlayArea, 12},
                              {camera, CameraDeviceParam_CameraOffsets, 6},
                              {camera, CameraDeviceParam_PlayArea, 12}};
  for (const ArrayCase& c : arrays) {
    HostBuffer b(c.floats * sizeof(float));
    EXPECT_EQ(ReadFloatArray(c.module, c.id, b), 0) << c.id;
    EXPECT_TRUE(b.written()) << c.id;
    EXPECT_TRUE(b.guardIntact()) << c.id;
    for (size_t i = 0; i < c.floats; ++i) EXPECT_TRUE(std::isfinite(b.at<float>(i))) << c.id << " " << i;
  }
  // The two cameras sit a few centimetres apart on the headset.
  HostBuffer offsets(6 * sizeof(float));
  ASSERT_EQ(ReadFloatArray(seeThrough, SeeThroughParam_CameraOffsets, offsets), 0);
  const double apart =
      std::hypot(offsets.at<float>(0) - offsets.at<float>(3), offsets.at<float>(1) - offsets.at<float>(4),
                 offsets.at<float>(2) - offsets.at<float>(5));
  EXPECT_GT(apart, 0.01);
  EXPECT_LT(apart, 0.2);

  // Host pointers: "a pointer, kept" when set, "receives a pointer" when read; null again afterwards, so
  // that no module hands the test's stand-in object to the camera or the display.
  int stand_in = 0;
  struct PointerCase {
    int module, id;
  };
  const PointerCase pointers[] = {
      {seeThrough, SeeThroughParam_HostResource},        {seeThrough, SeeThroughParam_HostViewSlot},
      {seeThrough, SeeThroughParam_HostTextureLeft},     {seeThrough, SeeThroughParam_HostTextureRight},
      {camera, CameraDeviceParam_HostResource},          {camera, CameraDeviceParam_HostViewSlot},
      {undistortion, UndistortionParam_HostTextureLeft}, {undistortion, UndistortionParam_HostTextureRight}};
  for (const PointerCase& c : pointers) {
    EXPECT_EQ(QuorKX_SetParameterNativePtr(c.module, c.id, &stand_in), 0) << c.id;
    void* back = nullptr;
    EXPECT_EQ(QuorKX_GetParameterNativePtr(c.module, c.id, &back), 0) << c.id;
    EXPECT_EQ(back, &stand_in) << c.id;
    EXPECT_EQ(QuorKX_SetParameterNativePtr(c.module, c.id, nullptr), 0) << c.id;
    EXPECT_EQ(QuorKX_GetParameterNativePtr(c.module, c.id, &back), 0) << c.id;
    EXPECT_EQ(back, nullptr) << c.id;
  }

  // The undistortion tables and centres exist once the see-through module has initialised the library.
  ASSERT_EQ(QuorKX_StartModule(seeThrough), 0);
  int width = 0, height = 0;
  ASSERT_EQ(QuorKX_GetParameterInt(seeThrough, SeeThroughParam_DistortedWidth, &width), 0);
  ASSERT_EQ(QuorKX_GetParameterInt(seeThrough, SeeThroughParam_DistortedHeight, &height), 0);
  const size_t tableBytes = size_t(width) * size_t(height) * 16;
  EXPECT_EQ(tableBytes, 4504320u);
  const ArrayCase tables[] = {{seeThrough, SeeThroughParam_TableLeft, 0},
                              {seeThrough, SeeThroughParam_TableRight, 0},
                              {undistortion, UndistortionParam_TableLeft, 0},
                              {undistortion, UndistortionParam_TableRight, 0}};
  for (const ArrayCase& c : tables) {
    HostBuffer b(tableBytes);
    EXPECT_EQ(ReadFloatArray(c.module, c.id, b), 0) << c.id;
    EXPECT_TRUE(b.guardIntact()) << c.id;
    // Record 0 is the first camera pixel's centre (0.5, 0.5); the last record the last pixel's.
    EXPECT_FLOAT_EQ(b.at<float>(0), 0.5f) << c.id;
    EXPECT_FLOAT_EQ(b.at<float>(1), 0.5f) << c.id;
    EXPECT_FLOAT_EQ(b.at<float>(tableBytes / 4 - 4), width - 0.5f) << c.id;
    EXPECT_FLOAT_EQ(b.at<float>(tableBytes / 4 - 3), height - 0.5f) << c.id;
  }
  for (const ArrayCase& c : {ArrayCase{seeThrough, SeeThroughParam_UndistortedCenter, 0},
                             ArrayCase{undistortion, UndistortionParam_UndistortedCenter, 0}}) {
    HostBuffer b(4 * sizeof(double));
    EXPECT_EQ(ReadFloatArray(c.module, c.id, b), 0) << c.id;
    EXPECT_TRUE(b.guardIntact()) << c.id;
    // Centres inside the 1150 x 750 undistorted image.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_GT(b.at<double>(i), 0.0) << c.id << " " << i;
      EXPECT_LT(b.at<double>(i), i % 2 == 0 ? 1150.0 : 750.0) << c.id << " " << i;
    }
  }

  // Image-quality records, 32 bytes: read through the address of a pointer, set from a pointer (copied).
  // The see-through module's start connected the camera's controls, which both modules share. Every
  // property: the recording's camera supports ten of them; the others answer the control's refusal.
  for (int module : {seeThrough, camera}) {
    int supported = 0;
    for (int id = CameraQualityParam_First; id <= CameraQualityParam_Last; ++id) {
      HostBuffer record(32);
      void* p = record.data();
      const int answer = QuorKX_GetParameterNativePtr(module, id, &p);
      EXPECT_TRUE(answer == 0 || answer == KXResult_Failed || answer == KXResult_ControlNotSupported)
          << id << ": " << answer;
      EXPECT_TRUE(record.guardIntact()) << id;
      EXPECT_EQ(p, record.data()) << id;
      if (answer == 0) {
        ++supported;
        EXPECT_LE(record.at<int32_t>(2), record.at<int32_t>(3)) << id;  // minimum, maximum
      }
    }
    EXPECT_EQ(supported, 10) << module;
  }
  for (int module : {seeThrough, camera}) {
    HostBuffer record(32);
    void* p = record.data();
    ASSERT_EQ(QuorKX_GetParameterNativePtr(module, CameraQualityParam_Brightness, &p), 0) << module;
    EXPECT_EQ(p, record.data());  // the host's pointer is left as it was
    EXPECT_TRUE(record.guardIntact());
    EXPECT_EQ(record.at<int32_t>(0), 0);    // status: supported
    EXPECT_EQ(record.at<int32_t>(2), -64);  // minimum
    EXPECT_EQ(record.at<int32_t>(3), 64);   // maximum
    HostBuffer change(32);
    std::memcpy(change.data(), record.data(), 32);
    change.set<int32_t>(6, 70);  // outside the range: the camera refuses it
    EXPECT_EQ(QuorKX_SetParameterNativePtr(module, CameraQualityParam_Brightness, change.data()), -1);
    change.set<int32_t>(6, module == seeThrough ? 12 : -5);
    EXPECT_EQ(QuorKX_SetParameterNativePtr(module, CameraQualityParam_Brightness, change.data()), 0);
    HostBuffer back(32);
    p = back.data();
    ASSERT_EQ(QuorKX_GetParameterNativePtr(module, CameraQualityParam_Brightness, &p), 0);
    EXPECT_EQ(back.at<int32_t>(6), module == seeThrough ? 12 : -5);
    EXPECT_TRUE(back.guardIntact());
  }

  // The display's quad positions: a pointer to 4 vertices of x, y, z, copied at once; a null one refused.
  const float quad[12] = {-1, 1, 2, 1, 1, 2, 1, -1, 2, -1, -1, 2};
  for (int id : {SeeThroughParam_QuadModelALeft, SeeThroughParam_QuadModelARight,
                 SeeThroughParam_QuadModelBLeft, SeeThroughParam_QuadModelBRight}) {
    EXPECT_EQ(QuorKX_SetParameterNativePtr(seeThrough, id, const_cast<float*>(quad)), 0) << id;
    EXPECT_EQ(QuorKX_SetParameterNativePtr(seeThrough, id, nullptr), -1) << id;
  }
}

TEST_F(PointerParamsTest, StructsOfTheReconstructionAndVisionModules)
{
  const int recon = Create(ModuleType_RigidReconstruction);
  const int vision = Create(ModuleType_AIVision);
  const int human = Create(ModuleType_HumanDetection);
  ASSERT_GE(recon, 0);
  ASSERT_GE(vision, 0);
  ASSERT_GE(human, 0);

  // Instance limits: 24 bytes at the argument, both ways.
  HostBuffer limits(24);
  for (int i = 0; i < SemanticInstance_Count; ++i) limits.set<int32_t>(i, 10 + i);
  ASSERT_EQ(QuorKX_SetParameterStruct(recon, ReconstructionParam_SemanticInstanceLimits, limits.data()), 0);
  HostBuffer back(24);
  ASSERT_EQ(QuorKX_GetParameterStruct(recon, ReconstructionParam_SemanticInstanceLimits,
                                      static_cast<void**>(back.data())),
            0);
  EXPECT_TRUE(back.guardIntact());
  for (int i = 0; i < SemanticInstance_Count; ++i) EXPECT_EQ(back.at<int32_t>(i), 10 + i) << i;
  // The same block through the native-pointer functions.
  HostBuffer again(24);
  ASSERT_EQ(QuorKX_GetParameterNativePtr(recon, ReconstructionParam_SemanticInstanceLimits,
                                         static_cast<void**>(again.data())),
            0);
  EXPECT_EQ(std::memcmp(again.data(), back.data(), 24), 0);
  EXPECT_TRUE(again.guardIntact());

  // Host buffers: a pointer, kept; read back as received pointers.
  int stand_in = 0;
  for (int id : {ReconstructionParam_HostVertexBuffer, ReconstructionParam_HostIndexBuffer}) {
    EXPECT_EQ(QuorKX_SetParameterNativePtr(recon, id, &stand_in), 0);
    void* p = nullptr;
    EXPECT_EQ(QuorKX_GetParameterNativePtr(recon, id, &p), 0);
    EXPECT_EQ(p, &stand_in);
    EXPECT_EQ(QuorKX_SetParameterNativePtr(recon, id, nullptr), 0);
  }
  // The external pose: the array itself, 16 floats.
  const float pose[16] = {1, 0, 0, 0.5f, 0, 1, 0, 1.6f, 0, 0, 1, -0.2f, 0, 0, 0, 1};
  EXPECT_EQ(QuorKX_SetParameterFloatArray(recon, ReconstructionParam_ExternalPose, pose), 0);

  // The vision modules' settings: read through the address of a pointer to the host's block (368 and 268
  // bytes), written from a pointer to it; a device they have not is refused and nothing changes.
  struct SettingsCase {
    int module, id;
    size_t bytes, deviceOffset;
  };
  for (const SettingsCase& c : {SettingsCase{vision, AIVisionParam_Settings, 368, 336},
                                SettingsCase{human, HumanDetectionParam_Settings, 268, 264}}) {
    HostBuffer block(c.bytes);
    void* p = block.data();
    ASSERT_EQ(QuorKX_GetParameterStruct(c.module, c.id, &p), 0) << c.id;
    EXPECT_EQ(p, block.data());
    EXPECT_TRUE(block.guardIntact()) << c.id;
    int32_t device = 0, length = -1;
    std::memcpy(&device, static_cast<unsigned char*>(block.data()) + c.deviceOffset, 4);
    std::memcpy(&length, static_cast<unsigned char*>(block.data()) + 260, 4);
    EXPECT_EQ(device, SegmentationDevice_CPU) << c.id;
    const char root[] = "models/here";
    std::memset(block.data(), 0, 260);
    std::memcpy(block.data(), root, sizeof root - 1);
    const int32_t rootLength = sizeof root - 1;
    std::memcpy(static_cast<unsigned char*>(block.data()) + 260, &rootLength, 4);
    for (int32_t unknown : {0, 3, -1}) {
      std::memcpy(static_cast<unsigned char*>(block.data()) + c.deviceOffset, &unknown, 4);
      EXPECT_EQ(QuorKX_SetParameterStruct(c.module, c.id, block.data()), KXResult_ValueRefused) << unknown;
    }
    HostBuffer kept(c.bytes);
    p = kept.data();
    ASSERT_EQ(QuorKX_GetParameterStruct(c.module, c.id, &p), 0);
    EXPECT_NE(std::memcmp(kept.data(), root, sizeof root), 0) << "a refused block was taken";
    const int32_t gpu = SegmentationDevice_GPU;
    std::memcpy(static_cast<unsigned char*>(block.data()) + c.deviceOffset, &gpu, 4);
    EXPECT_EQ(QuorKX_SetParameterStruct(c.module, c.id, block.data()), 0);
    HostBuffer taken(c.bytes);
    p = taken.data();
    ASSERT_EQ(QuorKX_GetParameterStruct(c.module, c.id, &p), 0);
    EXPECT_EQ(std::memcmp(taken.data(), root, sizeof root), 0);
    std::memcpy(&device, static_cast<unsigned char*>(taken.data()) + c.deviceOffset, 4);
    EXPECT_EQ(device, SegmentationDevice_GPU);
    EXPECT_TRUE(taken.guardIntact());
  }
  // The human detection module's play area: the array itself, 12 floats.
  const float area[12] = {-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1};
  EXPECT_EQ(QuorKX_SetParameterFloatArray(human, HumanDetectionParam_PlayArea, area), 0);

  // The human detection module's focal length and baseline go to the depth library: none of 0 or less.
  for (int id : {HumanDetectionParam_FocalLength, HumanDetectionParam_Baseline}) {
    for (double refused : {0.0, -1.0, HUGE_VAL})
      EXPECT_EQ(QuorKX_SetParameterDouble(human, id, refused), KXResult_ValueRefused);
    EXPECT_EQ(QuorKX_SetParameterDouble(human, id, 6.5), 0);
  }

  // The AI vision module's refine type: 0 to 2; another is refused and the one in force stays.
  EXPECT_EQ(QuorKX_SetParameterInt(vision, AIVisionParam_RefineType, AIVisionRefine_LargeRegions), 0);
  for (int refine : {3, -1, 100}) {
    EXPECT_EQ(QuorKX_SetParameterInt(vision, AIVisionParam_RefineType, refine), KXResult_ValueRefused);
    int v = -1;
    EXPECT_EQ(QuorKX_GetParameterInt(vision, AIVisionParam_RefineType, &v), 0);
    EXPECT_EQ(v, AIVisionRefine_LargeRegions) << refine;
  }
}

}  // namespace
