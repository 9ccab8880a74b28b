// The camera pair over a recording of the synthetic room, checked against what the recording maker wrote:
// the calibration it chose and rectified, the stacked frames and the head path.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <fstream>

#include "RecordingMaker.h"
#include "SteamDevice.h"
#include "TestRecording.h"
#include "openvr.h"

using namespace quorvr_test;

namespace {

constexpr int kFrames = 3;
// One eye's image is 612 x 460 pixels of 4 bytes, 1,126,080 bytes; a stacked recording frame holds
// two of them, 2,252,160 bytes.
constexpr int kImageBytes = 612 * 460 * 4;

// Uses EXPECT because a fatal assertion needs a function that returns void; after a failed parse
// the test goes on with whatever v holds.
Json::Value ReadJson(const std::string& path)
{
  std::ifstream in(path);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << path << ": " << errors;
  return v;
}

// The tolerance is one part in a million of the expected value: 278 may be off by 0.000278. The
// floor of 1e-12 avoids a division by zero, but an expected 0 then allows a difference of only
// 1e-18, so values that can be zero are shifted by the caller first.
void ExpectRelative(double actual, double expected, const std::string& what)
{
  const double scale = std::max(std::fabs(expected), 1e-12);
  EXPECT_LE(std::fabs(actual - expected) / scale, 1e-6) << what << ": " << actual << " vs " << expected;
}

class RecordedRoom : public ::testing::Test {
protected:
  void SetUp() override
  {
    vr::VR_Shutdown();
    m_scratch = std::make_unique<ScratchFolder>("room");
    quorrec::RecordingOptions options;
    options.folder = m_scratch->Path();
    options.seed = 7;
    options.frameCount = kFrames;
    options.writeCameraDepth = false;
    options.writeRectifiedViews = false;
    options.writeRectifiedDepth = false;
    const quorrec::RecordingResult result = quorrec::MakeRecording(options);
    ASSERT_TRUE(result.ok) << result.message;
    m_env = std::make_unique<ScopedEnv>("QUORKX_VR_RECORDING", m_scratch->Path().c_str());
    m_rate = std::make_unique<ScopedEnv>("QUORKX_VR_FRAME_RATE", "0");
    m_scene = ReadJson(m_scratch->Path() + "/groundtruth/scene.json");
  }
  // Runs before the members are destroyed, so the runtime is closed while the folder and the
  // environment settings still exist.
  void TearDown() override { vr::VR_Shutdown(); }

  std::unique_ptr<ScratchFolder> m_scratch;
  std::unique_ptr<ScopedEnv> m_env, m_rate;
  Json::Value m_scene;
};

}  // namespace

TEST_F(RecordedRoom, CalibrationIsTheOneTheMakerRectified)
{
  dualcamera::QuorProDevice device;
  ASSERT_TRUE(device.IsDeviceAvailable());
  CameraPairParameters p;
  ASSERT_TRUE(device.GetCameraPairParameters(&p));
  // Mode 2 alone proves little, since it is also set after a refused rectification; the rectified
  // values below show that it succeeded.
  EXPECT_EQ(p.calibrationMode, 2);
  EXPECT_EQ(p.imageWidth, 612u);
  EXPECT_EQ(p.imageHeight, 460u);
  EXPECT_EQ(p.serialNumber, "LHR-QUOR0001");

  const Json::Value& rect = m_scene["rectified"];
  ExpectRelative(p.focalLength[0], rect["focal"].asDouble(), "focal length");
  ExpectRelative(p.focalLength[1], rect["focal"].asDouble(), "focal length");
  ExpectRelative(p.baseline, rect["baseline_mm"].asDouble(), "baseline");
  // These bounds do not come from scene.json, so an error shared by the maker and the library
  // would still show.
  EXPECT_NEAR(p.focalLength[0], 278.0, 10.0);
  EXPECT_NEAR(p.baseline, 64.75, 1.0);
  for (int i = 0; i < 9; ++i) {
    // Rotation elements near zero are compared absolutely.
    EXPECT_NEAR(p.rectification1[i], rect["R1"][i].asDouble(),
                1e-6 * std::max(1.0, std::fabs(p.rectification1[i])));
    EXPECT_NEAR(p.rectification2[i], rect["R2"][i].asDouble(),
                1e-6 * std::max(1.0, std::fabs(p.rectification2[i])));
  }
  // The rectified image is 1150 x 750, so its centre is (575, 375). The second row's centre is at
  // index 5, not 6, because the block is packed three values to a row.
  EXPECT_EQ(p.projection1[2], 575.0);
  EXPECT_EQ(p.projection1[5], 375.0);
  const Json::Value& fisheye = m_scene["fisheye"];
  for (int i = 0; i < 9; ++i) {
    // K contains zeros, where a relative check would demand near equality; adding 1 to both sides
    // gives them a tolerance of about 1e-6.
    ExpectRelative(p.cameraMatrix1[i] + 1.0, fisheye["left"]["K"][i].asDouble() + 1.0, "K1");
    ExpectRelative(p.cameraMatrix2[i] + 1.0, fisheye["right"]["K"][i].asDouble() + 1.0, "K2");
  }
  for (int i = 0; i < 4; ++i) {
    ExpectRelative(p.distortion1[i], fisheye["left"]["D"][i].asDouble(), "D1");
    ExpectRelative(p.distortion2[i], fisheye["right"]["D"][i].asDouble(), "D2");
  }
}

TEST_F(RecordedRoom, FramesAndPosesFollowTheRecording)
{
  dualcamera::QuorProDevice device;
  ASSERT_TRUE(device.OpenDevice());
  ASSERT_TRUE(device.StartStreaming());

  const std::string poses = ReadFile(m_scratch->Path() + "/poses.bin");
  ASSERT_EQ(poses.size(), size_t(48 * kFrames));
  const Json::Value& leftToHead = m_scene["camera_to_head"]["left"];
  const double centre[3] = {leftToHead[3].asDouble(), leftToHead[7].asDouble(), leftToHead[11].asDouble()};

  std::vector<uint8_t> left(kImageBytes), right(kImageBytes);
  // One pass more than there are frames: at n = 3 the device must deliver frame 0 again while the
  // sequence number goes on to 4.
  for (int n = 0; n < kFrames + 1; ++n) {
    const int frame = n % kFrames;
    dualcamera::FrameInfo info{};
    ASSERT_TRUE(device.GetFrame(left.data(), right.data(), kImageBytes, &info, nullptr, nullptr));
    EXPECT_EQ(info.frameSequence, uint32_t(n + 1));

    char name[32];
    std::snprintf(name, sizeof name, "/frames/%06d.rgba", frame);
    const std::string stacked = ReadFile(m_scratch->Path() + name);
    ASSERT_EQ(stacked.size(), size_t(2 * kImageBytes));
    EXPECT_EQ(std::memcmp(left.data(), stacked.data() + kImageBytes, kImageBytes), 0)
        << "left is the bottom half";
    EXPECT_EQ(std::memcmp(right.data(), stacked.data(), kImageBytes), 0) << "right is the top half";

    // The recorded head pose, right-handed, row-major.
    float head[12];
    std::memcpy(head, poses.data() + 48 * frame, 48);
    // Back to the runtime's right-handed frame, pose A's rotation is the head's ...
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        // Mirroring z on both sides of a rotation negates the elements with exactly one index
        // equal to 2; element (2, 2) is negated twice and keeps its sign. poseA is column-major,
        // so r = 2, c = 0 compares -poseA[2] with head[8].
        const float sign = (r == 2) != (c == 2) ? -1.0f : 1.0f;
        EXPECT_NEAR(sign * info.poseA[4 * c + r], head[4 * r + c], 1e-6f) << "frame " << n << " R" << r << c;
        EXPECT_EQ(info.poseB[4 * c + r], info.poseA[4 * c + r]);
      }
    // ... and its position is the left camera's centre that the maker rendered from.
    for (int r = 0; r < 3; ++r) {
      double expected = head[4 * r + 3];
      for (int c = 0; c < 3; ++c) expected += head[4 * r + c] * centre[c];
      const float actual = r == 2 ? -info.poseA[12 + r] : info.poseA[12 + r];
      EXPECT_NEAR(actual, expected, 1e-5) << "frame " << n << " position " << r;
    }
    // The right camera sits 65 mm along the head's x axis.
    for (int r = 0; r < 3; ++r) {
      // The head's x axis is the first column of its rotation, head[0], head[4] and head[8], with
      // z mirrored as in poseA.
      const float headX = r == 2 ? -head[4 * r] : head[4 * r];
      EXPECT_NEAR(info.poseB[12 + r] - info.poseA[12 + r], 0.065f * headX, 1e-5f);
    }
  }
  device.StopStreaming();
}
