/*
 * Runs the stereo camera devices against small recordings that each test writes into a scratch
 * folder and names to the runtime through an environment variable. A test sets its options and
 * calls UseRecording before it constructs a device, because the constructor already reads the
 * calibration and may leave the runtime running. Control then goes through OpenDevice,
 * StartStreaming and GetFrame to StopStreaming. Expected images are generated again from the same
 * options, while expected poses and calibration values are worked out by hand. The runtime is
 * shared by the whole process, so the fixture takes it down around each test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CamPairInterface.h"
#include "FreshProcess.h"
#include "SteamDevice.h"
#include "TestRecording.h"
#include "openvr.h"

using namespace quorvr_test;
using dualcamera::FrameInfo;
using dualcamera::QuorPoseDevice;
using dualcamera::QuorProDevice;

namespace {

// One camera image at four bytes a pixel: 612 x 460 x 4 = 1126080 bytes. The stacked frame of 612
// x 920 holds two of them.
constexpr int kProImageBytes = 612 * 460 * 4;

// A recording named by QUORKX_VR_RECORDING for the length of a test, the runtime down before and after.
class CameraPair : public ::testing::Test {
protected:
  void SetUp() override { vr::VR_Shutdown(); }
  void TearDown() override { vr::VR_Shutdown(); }

  // Call this before constructing a device. The recording is complete on disk before the variable
  // names it. With the rate left at "0", calls to GetFrame in direct succession get successive
  // frames; a rate such as "0.5" holds each frame for two seconds.
  void UseRecording(const RecordingOptions& options, const char* rate = "0")
  {
    // Kept because Half needs the same options to generate the expected pixels after the test's
    // own copy has been handed over.
    m_options = options;
    m_scratch = std::make_unique<ScratchFolder>("recording");
    WriteRecording(m_scratch->Path(), options);
    m_env = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", m_scratch->Path().c_str());
    m_rate = std::make_unique<ScopedEnv>("QUORKX_VR_FRAME_RATE", rate);
  }

  // The two camera images of recorded frame i: the bottom half is the left camera, the top half the right.
  std::vector<uint8_t> Half(uint32_t frame, bool bottom) const
  {
    // The frame is generated again and not read from its file, so a test that overwrites a frame
    // file does not change what Half returns.
    const std::vector<uint8_t> stacked = MakeFrame(m_options, frame);
    const size_t half = stacked.size() / 2;
    // For a 612 x 920 frame the stacked size is 2252160 bytes and half is 1126080: the bottom half
    // is bytes 1126080 to 2252159, the top half bytes 0 to 1126079.
    return std::vector<uint8_t>(stacked.begin() + (bottom ? half : 0),
                                stacked.begin() + (bottom ? 2 * half : half));
  }

  RecordingOptions m_options;
  std::unique_ptr<ScratchFolder> m_scratch;
  // Members are destroyed in reverse order, so declaring these after m_scratch ends them before
  // the folder their path points to. TearDown has run by then, which means the runtime is down
  // while the folder still exists.
  std::unique_ptr<ScopedEnv> m_env, m_rate;
};

// Column-major 4 x 4 pose from a row-major rotation and a translation.
std::array<float, 16> ColumnMajor(const std::array<float, 9>& r, const std::array<float, 3>& t)
{
  // Each group of four is one column, so the first takes r[0], r[3], r[6] from the row-major
  // input. The translation lands in elements 12 to 14, which is where a failing index of
  // ExpectPose points for a wrong position.
  return {r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, t[0], t[1], t[2], 1};
}

void ExpectPose(const float* actual, const std::array<float, 16>& expected, const char* what)
{
  // The tolerance leaves room for float rounding in sums such as 1 - 0.0325, yet is far below the
  // smallest camera offset used here, 0.0026.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << " element " << i;
}

}  // namespace

// One tracking system name and the answer expected from each device class. The two flags are
// separate because a name can match neither class.
struct AvailabilityCase {
  const char* name;
  const char* trackingSystemName;  // null: no recording at all
  bool pro, pose;
};

// GoogleTest finds this overload through the argument's type and shows the case name in its
// messages in place of the raw bytes of the struct.
void PrintTo(const AvailabilityCase& c, std::ostream* os) { *os << c.name; }

class Availability : public CameraPair, public ::testing::WithParamInterface<AvailabilityCase> {};

// Both device classes are constructed over the same recording, and the name must match in full:
// "lighthouse2" begins with "lighthouse" but makes neither device available.
TEST_P(Availability, FollowsTheCalibrationsTrackingSystemName)
{
  const AvailabilityCase& c = GetParam();
  std::unique_ptr<ScopedEnv> none;
  if (c.trackingSystemName) {
    RecordingOptions options;
    options.trackingSystemName = c.trackingSystemName;
    // The stacked size follows the device: 640 x 960 for two images of 640 x 480, otherwise 612 x
    // 920 for two of 612 x 460.
    options.width = std::string(c.trackingSystemName) == "brenmoreyes" ? 640 : 612;
    options.height = std::string(c.trackingSystemName) == "brenmoreyes" ? 960 : 920;
    options.frameCount = 1;
    UseRecording(options);
  } else {
    none = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", nullptr);
    // The calibration library keeps what it read last for the whole process, and a search that fails
    // early leaves it in place: only a process that has read no calibration shows the devices of a
    // machine without a headset. Run the case in a fresh process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for this statement. Failed expectations in
    // the child are not counted by the parent, so the exit code is what carries the result back,
    // and the block has to end in checks.Exit().
    EXPECT_EXIT(
        {
          quortest::FreshProcessChecks checks;
          QuorProDevice pro;
          QuorPoseDevice pose;
          CameraPairParameters p;
          pro.GetCameraPairParameters(&p);
          EXPECT_FALSE(pro.IsDeviceAvailable());
          EXPECT_FALSE(pose.IsDeviceAvailable());
          EXPECT_EQ(p.calibrationMode, 0);
          EXPECT_EQ(p.imageWidth, 0);
          EXPECT_EQ(p.focalLength[0], 0.0);
          EXPECT_EQ(p.trackingSystemName, "");
          EXPECT_EQ(p.serialNumber, "");
          checks.Exit();
        },
        ::testing::ExitedWithCode(0), "");
    // The parent stops here. Going on would construct devices in a process where an earlier test
    // may have left its calibration, which is what the fresh process avoids.
    return;
  }
  QuorProDevice pro;
  QuorPoseDevice pose;
  EXPECT_EQ(pro.IsDeviceAvailable(), c.pro);
  EXPECT_EQ(pose.IsDeviceAvailable(), c.pose);
  CameraPairParameters p;
  // Reading the parameters does not depend on availability: it succeeds for "lighthouse2" too,
  // where both devices are unavailable. Only the null pointer below is refused.
  ASSERT_TRUE(pro.GetCameraPairParameters(&p));
  EXPECT_EQ(p.trackingSystemName, c.trackingSystemName);
  EXPECT_FALSE(pro.GetCameraPairParameters(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Names, Availability,
                         ::testing::Values(AvailabilityCase{"no_recording", nullptr, false, false},
                                           AvailabilityCase{"lighthouse", "lighthouse", true, false},
                                           AvailabilityCase{"brenmoreyes", "brenmoreyes", false, true},
                                           AvailabilityCase{"longer_name", "lighthouse2", false, false}),
                         [](const testing::TestParamInfo<AvailabilityCase>& info) {
                           // This becomes the last part of the test name, so case names must be
                           // unique and use only letters, digits and underscores.
                           return info.param.name;
                         });

// The factory builds its devices once per process; this is the only test that calls it.
TEST_F(CameraPair, FactoryReturnsTheOneMatchingDeviceWithItsCalibration)
{
  // The default options name the "lighthouse" tracking system, which is why exactly one device, a
  // QuorProDevice, is expected.
  RecordingOptions options;
  options.frameCount = 1;
  UseRecording(options);
  const std::vector<dualcamera::CamPairInterface*> devices = dualcamera::CreateDualCameraDevice();
  ASSERT_EQ(devices.size(), 1u);
  auto* pro = dynamic_cast<QuorProDevice*>(devices[0]);
  ASSERT_NE(pro, nullptr);
  // Vectors of pointers compare by address, so equality means that the second call hands out the
  // same object and does not build another.
  EXPECT_EQ(dualcamera::CreateDualCameraDevice(), devices);

  CameraPairParameters p;
  ASSERT_TRUE(devices[0]->GetCameraPairParameters(&p));
  const CalibrationOptions& c = options.calibration;
  EXPECT_EQ(p.calibrationMode, 2);
  EXPECT_EQ(p.imageWidth, 612u);
  // Half the height of the stacked frame: 920 / 2 = 460.
  EXPECT_EQ(p.imageHeight, 460u);
  EXPECT_EQ(p.serialNumber, "QX-TEST-0001");
  EXPECT_EQ(p.trackingSystemName, "lighthouse");
  EXPECT_EQ(p.principalX[1], c.cx[1]);
  // Element 0 of a camera matrix is the horizontal focal length, so the second camera's matrix
  // must start with fx[1].
  EXPECT_EQ(p.cameraMatrix2[0], c.fx[1]);
  EXPECT_EQ(p.distortion1[3], c.coeffs[0][3]);
  // Identity rotation and a translation along x: one focal length, the smallest of the four, and the
  // translation's length as the baseline.
  EXPECT_EQ(p.focalLength[0], 278.25);
  // The baseline is a computed length, so the comparison allows a few units in the last place
  // where the copied values above must be equal.
  EXPECT_DOUBLE_EQ(p.baseline, 64.75);
  // Elements 0 and 4 lie on the diagonal of a 3 x 3 matrix. With no rotation between the cameras
  // and the baseline along x, rectification has nothing to turn and they stay 1.
  EXPECT_EQ(p.rectification1[0], 1.0);
  EXPECT_EQ(p.rectification2[4], 1.0);

  int w = 0, h = 0, bytes = 0;
  ASSERT_TRUE(devices[0]->GetFrameSize(&w, &h, &bytes));
  EXPECT_EQ(w, 612);
  EXPECT_EQ(h, 460);
  EXPECT_EQ(bytes, kProImageBytes);
}

// Covers one full life of a stream and the start of a second one on the same open device.
TEST_F(CameraPair, StreamsTheRecordingsHalvesInSequence)
{
  RecordingOptions options;
  options.frameCount = 3;
  UseRecording(options);
  QuorProDevice device;
  ASSERT_TRUE(device.IsDeviceAvailable());
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  // Four reads of three frames: the fourth has n % 3 = 0 and shows the first picture again, while
  // its sequence number goes on to 4. The number counts frames of the stream and not positions in
  // the recording.
  for (uint32_t n = 0; n < 4; ++n) {
    FrameInfo info{};
    ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr)) << n;
    EXPECT_EQ(info.frameSequence, n + 1);
    EXPECT_TRUE(left == Half(n % 3, true)) << "left image of frame " << n;
    EXPECT_TRUE(right == Half(n % 3, false)) << "right image of frame " << n;
  }
  // Info is optional.
  EXPECT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  EXPECT_TRUE(device.StopStreaming());
  // Stopping ends delivery at once even though the device is still open.
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  // A new stream starts over.
  ASSERT_TRUE(device.StartStreaming());
  FrameInfo info{};
  ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr));
  // Five frames were delivered before the stop, so a 1 here shows that the count belongs to the
  // stream and not to the device.
  EXPECT_EQ(info.frameSequence, 1u);
  EXPECT_TRUE(device.StopStreaming());
}

TEST_F(CameraPair, RedAboveBlueGivesBlueLeftAndRedRight)
{
  RecordingOptions options;
  options.frameCount = 1;
  UseRecording(options);
  // Zero-filled and held as a string because WriteFile takes text. The size must be that of the
  // replaced frame, since a recording with a frame of the wrong size does not start.
  std::string stacked(size_t(612) * 920 * 4, '\0');
  for (size_t px = 0; px < size_t(612) * 920; ++px) {
    // Rows are stored from the top, so the first 612 x 460 = 281520 pixels form the upper image.
    const bool top = px < size_t(612) * 460;
    // Bytes run red, green, blue, alpha. Offset 0 makes the top half red and offset 2 the bottom
    // half blue; char(255) reads back as 255 through uint8_t whatever the sign of char.
    stacked[4 * px + (top ? 0 : 2)] = char(255);
    stacked[4 * px + 3] = char(255);
  }
  // The file is replaced before the device is constructed, so the runtime meets the new pixels
  // from its first start.
  WriteFile(FramePath(m_scratch->Path(), options, 0), stacked);
  QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  EXPECT_EQ((std::vector<int>{left[0], left[1], left[2]}), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ((std::vector<int>{right[0], right[1], right[2]}), (std::vector<int>{255, 0, 0}));
  // The last pixel is checked as well as the first: an image that ran over the border between the
  // halves would be right at one end and wrong at the other.
  EXPECT_EQ((std::vector<int>{left[kProImageBytes - 4], right[kProImageBytes - 4]}),
            (std::vector<int>{0, 255}));
}

// Goes through the refusals in the order in which a caller can meet them: not open, no stream,
// missing or short buffers, and at last no new frame.
TEST_F(CameraPair, GetFrameRefusesAndLeavesTheImagesUntouched)
{
  RecordingOptions options;
  options.frameCount = 2;
  // Two seconds a frame: every call below falls within the first frame.
  UseRecording(options, "0.5");
  QuorProDevice device;
  // The 7s, and the 77 below, are marks that a successful call would overwrite, so finding them
  // unchanged shows that a refused call wrote nothing.
  std::vector<uint8_t> left(kProImageBytes, 7), right(kProImageBytes, 7);
  FrameInfo info{};
  info.frameSequence = 77;
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr))
      << "not open";
  ASSERT_TRUE(device.OpenDevice());
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr))
      << "no stream";
  ASSERT_TRUE(device.StartStreaming());
  EXPECT_FALSE(device.GetFrame(nullptr, right.data(), kProImageBytes, &info, nullptr, nullptr));
  EXPECT_FALSE(device.GetFrame(left.data(), nullptr, kProImageBytes, &info, nullptr, nullptr));
  // One byte too few is enough for a refusal; the image is not cut to fit the buffer.
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes - 1, &info, nullptr, nullptr));
  // One check after five refusals is enough, since a write by any of them would have replaced the
  // mark.
  EXPECT_EQ(left[0], 7);
  EXPECT_EQ(info.frameSequence, 77u);

  // The refused calls did not use up the frame: the first valid call still gets number 1.
  ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr));
  EXPECT_EQ(info.frameSequence, 1u);
  std::fill(left.begin(), left.end(), 7);
  info.frameSequence = 77;
  // A false result is also the normal answer while no new frame has come, so a polling caller must
  // not take it for a broken stream.
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr))
      << "same frame";
  EXPECT_EQ(left[0], 7);
  EXPECT_EQ(info.frameSequence, 77u);
  device.StopStreaming();
}

TEST_F(CameraPair, CallersTextureViewIsRefusedUntilTheTexturePathExists)
{
  RecordingOptions options;
  options.frameCount = 1;
  UseRecording(options);
  QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  // Only its address matters: the test needs a pointer that is not null, and the int is no
  // graphics resource.
  int fakeResource = 0;
  void* view = nullptr;
  // Giving both a resource and a place for the view asks for the texture path. The call fails as a
  // whole, although its buffers are valid, and leaves the view null.
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, &fakeResource, &view));
  EXPECT_EQ(view, nullptr);
  // Only one of the two given: the buffer path alone.
  EXPECT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, &fakeResource, nullptr));
  device.StopStreaming();
}

TEST_F(CameraPair, RuntimeFrameOfAnotherSizeIsRefused)
{
  RecordingOptions options;
  options.width = 640;
  options.height = 960;
  options.frameCount = 1;
  UseRecording(options);
  QuorProDevice device;  // 612 x 460 images over a 640 x 960 stacked frame
  // Availability comes from the calibration's tracking system name alone, so the device is
  // available although the frame size does not fit it.
  ASSERT_TRUE(device.IsDeviceAvailable());
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  // Each buffer holds half of the runtime's own frame, 1228800 bytes, and so more than the
  // device's 1126080. A buffer that is too small can therefore not be the cause of the refusal.
  std::vector<uint8_t> left(640 * 480 * 4), right(640 * 480 * 4);
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), uint32_t(left.size()), nullptr, nullptr, nullptr));
  device.StopStreaming();
}

TEST_F(CameraPair, FrameFileBrokenDuringStreamingIsRefused)
{
  RecordingOptions options;
  options.frameCount = 2;
  UseRecording(options);
  QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  // This has to come after the stream has started, because a recording that already holds a frame
  // of the wrong size keeps the runtime from starting. Frame 0 stays intact, so only the second
  // read meets the damage.
  WriteFile(FramePath(m_scratch->Path(), options, 1), "truncated");
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  EXPECT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  // Captured from here so that the text checked belongs to the failed read alone. It must name the
  // file of frame index 1.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("frames/000001.rgba"), std::string::npos);
  device.StopStreaming();
}

TEST_F(CameraPair, QuorPoseDeviceStreamsItsLargerImages)
{
  RecordingOptions options;
  options.trackingSystemName = "brenmoreyes";
  options.width = 640;
  options.height = 960;
  options.frameCount = 1;
  UseRecording(options);
  QuorPoseDevice device;
  ASSERT_TRUE(device.IsDeviceAvailable());
  int w = 0, h = 0, bytes = 0;
  ASSERT_TRUE(device.GetFrameSize(&w, &h, &bytes));
  // Half of the 960 stacked rows gives 480, and 640 x 480 x 4 = 1228800 bytes for one image.
  EXPECT_EQ((std::vector<int>{w, h, bytes}), (std::vector<int>{640, 480, 1228800}));
  EXPECT_FALSE(device.GetFrameSize(&w, nullptr, &bytes));
  float offsets[6];
  // The method takes the address of a pointer and fills the array it points to, so the caller owns
  // the storage and needs room for six floats.
  float* out = offsets;
  ASSERT_TRUE(device.GetCameraOffsets(&out));
  // Left x, y, z and then right x, y, z. The values are handed over as constants, so exact
  // equality holds.
  EXPECT_EQ((std::vector<float>(offsets, offsets + 6)),
            (std::vector<float>{-0.0325f, -0.0158f, 0.06756f, 0.0325f, -0.0158f, 0.06756f}));
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(1228800), right(1228800);
  ASSERT_TRUE(device.GetFrame(left.data(), right.data(), 1228800, nullptr, nullptr, nullptr));
  EXPECT_TRUE(left == Half(0, true));
  EXPECT_TRUE(right == Half(0, false));
  device.StopStreaming();
}

// Headset poses in the runtime's standing space and the left and right camera poses they give.
struct PoseCase {
  const char* name;
  std::array<float, 12> headset;  // row-major 3 x 4, right-handed
  // Column-major and left-handed, as GetFrame stores them in poseA and poseB.
  std::array<float, 16> left, right;
};

void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

class Poses : public CameraPair, public ::testing::WithParamInterface<PoseCase> {};

// Going left-handed negates z, and the camera offset is turned by the headset's rotation before it
// is added. In "turned" the headset at (1, 2, 3) becomes (1, 2, -3), and the left offset (-0.0325,
// -0.0026, 0.071) turns into (-0.071, -0.0026, -0.0325), which gives (0.929, 1.9974, -3.0325).
TEST_P(Poses, AreLeftHandedWithTheCameraOffsetsApplied)
{
  RecordingOptions options;
  options.frameCount = 1;
  const std::array<float, 12> headset = GetParam().headset;
  // The pose is captured by value because m_options keeps a copy of this function beyond the end
  // of the test body.
  options.pose = [headset](uint32_t) { return headset; };
  UseRecording(options);
  QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  FrameInfo info{};
  ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr));
  ExpectPose(info.poseA, GetParam().left, "left");
  ExpectPose(info.poseB, GetParam().right, "right");
  device.StopStreaming();
}

// Rotation of 90 degrees about y (right-handed): x -> -z, z -> x. Left-handed it is [0 0 -1; 0 1 0; 1 0 0].
INSTANTIATE_TEST_SUITE_P(
    Standing, Poses,
    ::testing::Values(PoseCase{"identity", IdentityPose(),
                               ColumnMajor({1, 0, 0, 0, 1, 0, 0, 0, 1}, {-0.0325f, -0.0026f, 0.071f}),
                               ColumnMajor({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.0325f, -0.0026f, 0.071f})},
                      PoseCase{"translated",
                               {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3},
                               ColumnMajor({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.9675f, 1.9974f, -2.929f}),
                               ColumnMajor({1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.0325f, 1.9974f, -2.929f})},
                      PoseCase{"turned",
                               {0, 0, 1, 1, 0, 1, 0, 2, -1, 0, 0, 3},
                               ColumnMajor({0, 0, -1, 0, 1, 0, 1, 0, 0}, {0.929f, 1.9974f, -3.0325f}),
                               ColumnMajor({0, 0, -1, 0, 1, 0, 1, 0, 0}, {0.929f, 1.9974f, -2.9675f})}),
    [](const testing::TestParamInfo<PoseCase>& info) { return info.param.name; });

// In seated and raw space the pose is taken relative to that space's zero pose: a headset standing at
// the zero pose is at the origin.
struct SpaceCase {
  const char* space;
  // Whether the headset comes out at the origin when it stands at the seated zero pose (frame 0)
  // and at the raw zero pose (frame 1). Standing space expects neither.
  bool relativeToSeated, relativeToRaw;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.space; }

class TrackingSpace : public CameraPair, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(TrackingSpace, PosesAreExpressedInTheCompositorsSpace)
{
  // Turned by 90 degrees as well as moved, so undoing the translation alone would not bring the
  // headset back to the origin.
  const std::array<float, 12> seatedZero = {0, 0, 1, 0.5f, 0, 1, 0, 1.2f, -1, 0, 0, 0.25f};
  const std::array<float, 12> rawZero = {1, 0, 0, -2, 0, 1, 0, 0.5f, 0, 0, 1, 3};
  RecordingOptions options;
  options.frameCount = 2;
  options.trackingSpace = GetParam().space;
  options.seatedZeroPose = seatedZero;
  options.rawZeroPose = rawZero;
  // Frame 0 puts the headset at the seated zero pose and frame 1 at the raw one, so one recording
  // tests both for each space.
  options.pose = [&](uint32_t i) { return i == 0 ? seatedZero : rawZero; };
  UseRecording(options);
  QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());
  std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
  // With the headset at the origin, only the left camera's own offset remains in the pose.
  const std::array<float, 16> atOrigin =
      ColumnMajor({1, 0, 0, 0, 1, 0, 0, 0, 1}, {-0.0325f, -0.0026f, 0.071f});
  for (uint32_t frame = 0; frame < 2; ++frame) {
    FrameInfo info{};
    ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kProImageBytes, &info, nullptr, nullptr));
    const bool relative = frame == 0 ? GetParam().relativeToSeated : GetParam().relativeToRaw;
    bool isOrigin = true;
    // The match is gathered into one flag because a mismatch is the expected result in half the
    // checks or more; comparing element by element would fail there.
    for (int i = 0; i < 16; ++i) isOrigin = isOrigin && std::fabs(info.poseA[i] - atOrigin[i]) < 1e-5f;
    EXPECT_EQ(isOrigin, relative) << "frame " << frame;
  }
  device.StopStreaming();

  float area[12];
  // The -9 marks tell zeros written by the call from an array it left alone.
  std::fill(area, area + 12, -9.0f);
  float* out = area;
  ASSERT_TRUE(device.GetPlayArea(&out));
  const bool standing = std::string(GetParam().space) == "standing";
  // The play area has values in standing space only. In the other spaces the call still succeeds
  // and writes twelve zeros.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(area[k], standing ? options.playArea[k] : 0.0f) << k;
}

INSTANTIATE_TEST_SUITE_P(Spaces, TrackingSpace,
                         ::testing::Values(SpaceCase{"standing", false, false},
                                           SpaceCase{"seated", true, false}, SpaceCase{"raw", false, true}),
                         [](const testing::TestParamInfo<SpaceCase>& info) { return info.param.space; });

TEST_F(CameraPair, OpenDeviceStartsTheRuntimeOnlyWhenAsked)
{
  RecordingOptions options;
  options.frameCount = 1;
  UseRecording(options);
  QuorProDevice device;
  vr::VR_Shutdown();  // the calibration reader left the runtime running
  // By default OpenDevice only joins a runtime that is already up, so with the runtime down it
  // fails.
  EXPECT_FALSE(device.OpenDevice());

  // Type 7 is accepted and 8 refused.
  EXPECT_FALSE(device.SetApplicationType(8));
  EXPECT_TRUE(device.SetApplicationType(7));
  EXPECT_TRUE(device.SetInitVRSystem(true));
  EXPECT_TRUE(device.OpenDevice());
  vr::EVRInitError error;
  // The runtime hands out interfaces only while it is initialised, so a pointer here proves that
  // OpenDevice started it.
  EXPECT_NE(vr::VR_GetGenericInterface(vr::IVRSystem_Version, &error), nullptr);

  // Without a recording the runtime cannot start.
  vr::VR_Shutdown();
  // Hides the fixture's variable until the test ends. The device is still set to start the
  // runtime, so OpenDevice tries again and this time fails.
  ScopedEnv none("QUORKX_VR_RECORDING", nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(device.OpenDevice());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(device.StartStreaming()) << "the runtime is down";
}

TEST_F(CameraPair, OffsetsAndPlayAreaNeedAnArray)
{
  RecordingOptions options;
  options.frameCount = 1;
  UseRecording(options);
  QuorProDevice device;
  float values[12] = {};
  float* out = values;
  // The offsets are known without opening the device or starting a stream.
  ASSERT_TRUE(device.GetCameraOffsets(&out));
  EXPECT_EQ((std::vector<float>(values, values + 6)),
            (std::vector<float>{-0.0325f, -0.0026f, 0.071f, 0.0325f, -0.0026f, 0.071f}));
  // Two kinds of missing array are refused: a pointer that holds null, and no pointer at all.
  float* none = nullptr;
  EXPECT_FALSE(device.GetCameraOffsets(&none));
  EXPECT_FALSE(device.GetCameraOffsets(nullptr));
  EXPECT_FALSE(device.GetPlayArea(&none));
  EXPECT_FALSE(device.GetPlayArea(nullptr));
}

// Bad input from the recording or its calibration file: the device never crashes, and the calibration
// reader's log (the device's "JSON" handler) says what went wrong with its code.
struct BadInput {
  const char* name;
  // Runs after a valid recording has been written and before the device is constructed, so each
  // case damages one thing only.
  std::function<void(const std::string& folder, const RecordingOptions& options)> breakIt;
  // Faults that stop the calibration from being read leave the device unavailable. Those found
  // later, such as bad lens values, leave it available because the tracking system name was
  // already known.
  bool available;
  const char* logLine;  // what one line of the log holds
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public CameraPair, public ::testing::WithParamInterface<BadInput> {};

// Builds the calibration from the options, applies one edit and overwrites the file. All other
// values stay valid, so the logged line can be traced to the edit.
void EditCalibration(const std::string& folder, const RecordingOptions& options,
                     const std::function<void(Json::Value&)>& edit)
{
  Json::Value root = CalibrationJson(options);
  edit(root);
  WriteFile(CalibrationPath(folder, options), ToJson(root));
}

TEST_P(BadInputs, AreReportedAndNothingBreaks)
{
  const BadInput& c = GetParam();
  RecordingOptions options;
  options.frameCount = 2;
  UseRecording(options);
  c.breakIt(m_scratch->Path(), options);
  Tessaro_Log::SetMemoryCapture(true);
  // Throws away earlier lines, so the list taken after construction holds only what this device
  // logged.
  Tessaro_Log::TakeCapturedLines();
  testing::internal::CaptureStderr();
  // Construction is the step under test: it reads the calibration and writes the log, which is why
  // both captures surround just this line.
  QuorProDevice device;
  const std::string stderrText = testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Tessaro_Log::TakeCapturedLines();
  // The switch is shared by the whole process and must be turned off again for the tests that
  // follow.
  Tessaro_Log::SetMemoryCapture(false);

  EXPECT_EQ(device.IsDeviceAvailable(), c.available);
  bool logged = false;
  std::string all;
  for (const std::string& line : lines) {
    // One matching line is enough. The others are collected in all, so a failure shows the
    // complete log.
    logged = logged || line.find(c.logLine) != std::string::npos;
    all += line + "\n";
  }
  EXPECT_TRUE(logged) << "no line holds \"" << c.logLine << "\" in:\n" << all << stderrText;
  CameraPairParameters p;
  ASSERT_TRUE(device.GetCameraPairParameters(&p));
  // Even after a failed read the numbers must be finite. A zero translation has length 0, and
  // dividing by it would spread NaN or infinity into the matrices.
  for (double v : {p.focalLength[0], p.baseline, p.rectification1[0], p.rectification2[8], p.projection1[0]})
    EXPECT_TRUE(std::isfinite(v));
  if (!c.available) {
    // The device answers every operation; nothing streams without it being opened.
    std::vector<uint8_t> left(kProImageBytes), right(kProImageBytes);
    EXPECT_FALSE(device.GetFrame(left.data(), right.data(), kProImageBytes, nullptr, nullptr, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadInputs,
    ::testing::Values(
        BadInput{"no_recording", [](auto&, auto&) { ::unsetenv("QUORKX_VR_RECORDING"); }, false,
                 "[JSON] ERROR 20000 Get OpenVR path failed"},
        BadInput{"frame_of_wrong_size",
                 [](auto& f, auto& s) { WriteFile(FramePath(f, s, 1), std::string(100, 'x')); }, false,
                 "[JSON] ERROR 20017 openvr api init fail"},
        BadInput{
            "truncated_poses",
            [](auto& f, auto&) { WriteFile(f + "/poses.bin", ReadFile(f + "/poses.bin").substr(0, 60)); },
            false, "[JSON] ERROR 20017 openvr api init fail"},
        BadInput{"missing_config", [](auto& f, auto& s) { std::filesystem::remove(CalibrationPath(f, s)); },
                 false, "[JSON] ERROR 20010 device config file open failed : "},
        BadInput{"truncated_config",
                 [](auto& f, auto& s) {
                   const std::string text = ReadFile(CalibrationPath(f, s));
                   // Half of the text leaves the outer object without its closing brace, so the
                   // file opens but does not parse.
                   WriteFile(CalibrationPath(f, s), text.substr(0, text.size() / 2));
                 },
                 false, "[JSON] ERROR 20010 parse faild"},
        BadInput{"version_below_2",
                 [](auto& f, auto& s) {
                   // Just below the lowest accepted version, 2. The file parses, yet the
                   // calibration as a whole is refused.
                   EditCalibration(f, s, [](Json::Value& r) { r["tracked_camera"]["version"] = "1.9.9"; });
                 },
                 false, "[JSON] ERROR 20011 Cali_not_valid"},
        BadInput{"serial_mismatch",
                 [](auto& f, auto& s) {
                   // A different serial number gives a warning only: the calibration is still used
                   // and the device stays available.
                   EditCalibration(f, s, [](Json::Value& r) { r["device_serial_number"] = "OTHER-7"; });
                 },
                 true, "[JSON] WARNING 20016 serial number not match(HMD-QX-TEST-0001 & JSON-OTHER-7)"},
        BadInput{"focal_length_as_text",
                 [](auto& f, auto& s) {
                   EditCalibration(
                       f, s, [](Json::Value& r) { r["tracked_camera"]["intrinsics"]["focal_x"] = "278.5"; });
                 },
                 true, "[JSON] ERROR 20009 Get Parameters fail"},
        BadInput{"four_coefficients",
                 [](auto& f, auto& s) {
                   EditCalibration(f, s, [](Json::Value& r) {
                     // Cuts the list to its first four entries, which is too short for the second
                     // camera.
                     r["second_tracked_camera"]["intrinsics"]["distort"]["coeffs"].resize(4);
                   });
                 },
                 true, "[JSON] ERROR 20009 Get Parameters fail"},
        BadInput{"zero_translation",
                 [](auto& f, auto& s) {
                   EditCalibration(f, s, [](Json::Value& r) {
                     // Both cameras then sit at the same point: there is no baseline and no
                     // direction to rectify along.
                     for (int i = 0; i < 3; ++i) r["dual_extrinsics"]["translation"][i] = 0.0;
                   });
                 },
                 true, "[JSON] ERROR 20009 process cali_V2 data error"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });
