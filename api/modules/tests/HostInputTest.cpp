// Recordings a host may meet that do not fit what the camera modules expect, replayed through the
// exported functions with the real camera, see-through and undistortion modules. Each test writes its own
// recording and runs in a process of its own (CTest starts one per test), since the camera pair device
// and its calibration are read once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "RecordingMaker.h"
#include "TessaroLog.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_seeThroughFrames{0};
std::atomic<int> g_cameraFrames{0};
std::atomic<uint32_t> g_lastSequence{0};
std::atomic<uint32_t> g_distinctSequences{0};

void onSeeThroughFrame(int frame)
{
  void* p = nullptr;
  uint32_t sequence = 0;
  if (QuorKX_GetPointer(frame, 4, &p) == 0 && p) std::memcpy(&sequence, p, 4);
  if (sequence != g_lastSequence.exchange(sequence)) ++g_distinctSequences;
  ++g_seeThroughFrames;
}

void onCameraFrame(int) { ++g_cameraFrames; }

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int countLines(const std::vector<std::string>& lines, const std::string& text)
{
  int n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

class HostInputTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_folder = (fs::current_path() / ("host_input_" + std::to_string(::getpid()))).string();
    g_seeThroughFrames = 0;
    g_cameraFrames = 0;
    g_lastSequence = 0;
    g_distinctSequences = 0;
    Tessaro_Log::SetMemoryCapture(true);
  }

  void TearDown() override
  {
    QuorKX_Stop();
    Tessaro_Log::SetMemoryCapture(false);
    ::unsetenv("QUORKX_VR_FRAME_RATE");
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  // A short recording without ground truth, replayed from now on.
  void MakeRecording(double frameRate = 30.0, const char* rateOverride = "0")
  {
    quorrec::RecordingOptions options;
    options.folder = m_folder;
    options.frameCount = 4;
    options.frameRate = frameRate;
    options.writeScene = options.writeCameraDepth = options.writeRectifiedViews = false;
    options.writeRectifiedDepth = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    ASSERT_TRUE(made.ok) << made.message;
    ::setenv("QUORKX_VR_RECORDING", m_folder.c_str(), 1);
    if (rateOverride)
      ::setenv("QUORKX_VR_FRAME_RATE", rateOverride, 1);
    else
      ::unsetenv("QUORKX_VR_FRAME_RATE");
  }

  std::string ConfigPath() const { return m_folder + "/lighthouse/LHR-QUOR0001/config.json"; }

  void EditConfig(const std::function<void(Json::Value&)>& edit)
  {
    Json::Value root;
    {
      std::ifstream in(ConfigPath());
      ASSERT_TRUE(in) << ConfigPath();
      in >> root;
    }
    edit(root);
    std::ofstream(ConfigPath()) << Json::StyledWriter().write(root);
  }

  int Create(int type)
  {
    int id = -1;
    const int result = QuorKX_CreateModule(type, &id);
    return result == 0 ? id : -1000 + result;
  }

  std::string m_folder;
};

// ---------------------------------------------------------------------------------------------------
// A calibration whose image size is not the camera's: the undistortion tables are built by the first
// module that starts (here the undistortion module, from the calibration's size); the see-through
// module's frames, of the camera's size, are refused with an error line instead of being remapped past
// the ends of their images.

struct SizeCase {
  const char* name;
  int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class CalibrationSize : public HostInputTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CalibrationSize, FramesOfAnotherSizeAreRefusedWithAnErrorLine)
{
  const SizeCase& c = GetParam();
  MakeRecording();
  EditConfig([&](Json::Value& root) {
    for (const char* camera : {"tracked_camera", "second_tracked_camera"}) {
      root[camera]["intrinsics"]["width"] = c.width;
      root[camera]["intrinsics"]["height"] = c.height;
    }
  });
  ASSERT_EQ(QuorKX_Initial(), 0);
  const int camera = Create(ModuleType_CameraDevice);
  const int seeThrough = Create(ModuleType_SeeThrough);
  const int undistortion = Create(ModuleType_Undistortion);
  ASSERT_GE(camera, 0);
  ASSERT_GE(seeThrough, 0);
  ASSERT_GE(undistortion, 0);
  Tessaro_Log::TakeCapturedLines();
  ASSERT_EQ(QuorKX_StartModule(camera), 0);
  ASSERT_EQ(QuorKX_StartModule(undistortion), 0);
  ASSERT_EQ(QuorKX_StartModule(seeThrough), 0);
  ASSERT_EQ(QuorKX_ModuleLink(camera, undistortion, 0), 0);
  ASSERT_EQ(QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData,
                                    reinterpret_cast<void*>(&onSeeThroughFrame)),
            0);

  std::vector<std::string> lines;
  const std::string refusal = "frame refused: the undistortion tables are not for 612 x 460 camera images";
  EXPECT_TRUE(waitUntil(
      [&] {
        for (std::string& l : Tessaro_Log::TakeCapturedLines()) lines.push_back(std::move(l));
        return countLines(lines, refusal) >= 3;
      },
      std::chrono::seconds(20)));
  EXPECT_GT(countLines(lines, "SeeThroughModule::mainf"), 0);
  // Nothing undistorted with the wrong tables reached the host.
  EXPECT_EQ(g_seeThroughFrames.load(), 0);
  EXPECT_EQ(QuorKX_Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Mismatches, CalibrationSize,
                         ::testing::Values(SizeCase{"OneColumnMore", 613, 460}, SizeCase{"Vga", 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// A calibration file that is not a calibration's size: a link to a device that never ends, or a file of
// gigabytes (sparse, so that it takes no disk). The reader stops at its bound and refuses the file as
// unreadable, so no camera module can be created, in about the time a normal file takes.

struct HugeCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};

void PrintTo(const HugeCase& c, std::ostream* out) { *out << c.name; }

class HugeCalibration : public HostInputTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeCalibration, IsRefusedAsUnreadable)
{
  MakeRecording();
  fs::remove(ConfigPath());
  GetParam().make(ConfigPath());
  ASSERT_EQ(QuorKX_Initial(), 0);
  const auto start = std::chrono::steady_clock::now();
  int id = -1;
  EXPECT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &id), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::vector<std::string> lines = Tessaro_Log::TakeCapturedLines();
  EXPECT_GT(countLines(lines, "parse faild"), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, HugeCalibration,
                         ::testing::Values(HugeCase{"LinkToDevZero",
                                                    [](const std::string& p) {
                                                      fs::create_symlink("/dev/zero", p);
                                                    }},
                                           HugeCase{"SparseFileOfFourGigabytes",
                                                    [](const std::string& p) {
                                                      const int fd =
                                                          ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
                                                      ASSERT_GE(fd, 0);
                                                      ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
                                                      ::close(fd);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// The camera device module and the see-through module on the one headset: both stream the one camera
// pair, both get frames, and stopping (in whichever order their threads end) releases the pair's objects
// once. Several rounds in one process, as a host that stops and starts again.

TEST_F(HostInputTest, BothCameraModulesStreamTheOnePairAndStopCleanly)
{
  MakeRecording();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    g_seeThroughFrames = 0;
    g_cameraFrames = 0;
    ASSERT_EQ(QuorKX_Initial(), 0);
    const int camera = Create(ModuleType_CameraDevice);
    const int seeThrough = Create(ModuleType_SeeThrough);
    ASSERT_GE(camera, 0);
    ASSERT_GE(seeThrough, 0);
    ASSERT_EQ(QuorKX_StartModule(camera), 0);
    ASSERT_EQ(QuorKX_StartModule(seeThrough), 0);
    ASSERT_EQ(
        QuorKX_RegisterCallback(camera, CallbackType_FrameData, reinterpret_cast<void*>(&onCameraFrame)), 0);
    ASSERT_EQ(QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData,
                                      reinterpret_cast<void*>(&onSeeThroughFrame)),
              0);
    EXPECT_TRUE(
        waitUntil([] { return g_cameraFrames >= 3 && g_seeThroughFrames >= 3; }, std::chrono::seconds(30)))
        << g_cameraFrames << " camera frames, " << g_seeThroughFrames << " see-through frames";
    ASSERT_EQ(QuorKX_Stop(), 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// Frame rates beyond any camera: in the recording the headset is refused (no headset connected), as the
// override the recording's own rate stays and the replay goes on frame after frame.

TEST_F(HostInputTest, AFrameRateBeyondAnyCameraInTheRecordingConnectsNoHeadset)
{
  MakeRecording(1e300, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_EQ(QuorKX_Initial(), 0);
  int id = -1;
  EXPECT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &id), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\"frame_rate\" must be above 0 and at most 1000"), std::string::npos) << err;
}

TEST_F(HostInputTest, AFrameRateOverrideBeyondAnyCameraKeepsTheRecordingsRate)
{
  MakeRecording(30.0, "1e300");
  testing::internal::CaptureStderr();
  ASSERT_EQ(QuorKX_Initial(), 0);
  const int seeThrough = Create(ModuleType_SeeThrough);
  ASSERT_GE(seeThrough, 0);
  ASSERT_EQ(QuorKX_StartModule(seeThrough), 0);
  ASSERT_EQ(QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData,
                                    reinterpret_cast<void*>(&onSeeThroughFrame)),
            0);
  // At the recording's 30 frames a second, four new frames come within a few seconds.
  EXPECT_TRUE(waitUntil([] { return g_distinctSequences >= 4; }, std::chrono::seconds(20)))
      << g_distinctSequences << " distinct frames";
  EXPECT_EQ(QuorKX_Stop(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QUORKX_VR_FRAME_RATE=\"1e300\" is not a frame rate"), std::string::npos) << err;
}

}  // namespace
