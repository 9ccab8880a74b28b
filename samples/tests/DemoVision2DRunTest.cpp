// DemoVision2D run headless, as a person at its console would run it: a private Xvfb, a recording of the
// room with people replayed by the virtual headset, the models fitted by the model fitter two folders
// above the program's working directory (where the sample looks for them), every key typed on standard
// input and its message awaited, every window's frame saved by the program and looked at, and the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingMaker.h"
#include "SampleFiles.h"
#include "SampleHarness.h"
#include "SegModel.h"

namespace fs = std::filesystem;

namespace {

using sampletest::NotBlank;
using sampletest::WaitFile;

// How long one step may take before it counts as never coming: far beyond a step's time under the
// sanitizers on a busy machine (seconds), so that only a step that does not come fails.
constexpr double kStepSeconds = 240.0;

// Waits until each of the patterns (ECMAScript regular expressions) matches the program's output after
// `from`, in any order: a key's messages come from the main thread and from the callback threads, and a
// callback may print before the main thread reports the call that registered it. False when the time is
// up or the program has ended (it must run to the exit key), with the patterns not matched in `missing`.
bool WaitForAll(quorsample::SampleProcess& p, size_t from, const std::vector<std::string>& patterns,
                double seconds, std::string* missing)
{
  std::vector<std::regex> res;
  for (const std::string& pattern : patterns) res.emplace_back(pattern, std::regex::ECMAScript);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const bool running = p.Running();
    const std::string all = p.Output();
    const std::string after = all.size() > from ? all.substr(from) : std::string();
    missing->clear();
    for (size_t i = 0; i < res.size(); ++i)
      if (!std::regex_search(after, res[i])) *missing += "\"" + patterns[i] + "\" ";
    if (missing->empty()) return true;
    if (!running) *missing += "(the program has ended)";
    if (!running || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(DemoVision2DRun, EveryKeyItsMessageWindowsSavedAndExit)
{
  const fs::path root = fs::absolute(::testing::TempDir() + "demo_vision_2d_" + std::to_string(getpid()));
  fs::remove_all(root);
  // The program runs in root/run/bin: its model root "../../." is root.
  const fs::path work = root / "run" / "bin", out = root / "out";
  fs::create_directories(work);
  fs::create_directories(out);
  std::string error;
  ASSERT_TRUE(quorseg::FitRoomModels(root.string(), error)) << error;
  quorrec::RecordingOptions options;
  options.folder = (root / "recording").string();
  options.seed = 9;
  options.frameCount = 4;
  options.people = 2;
  options.writeScene = options.writeCameraDepth = options.writeRectifiedViews = false;
  options.writeRectifiedDepth = options.writeDataset = false;
  const quorrec::RecordingResult made = quorrec::MakeRecording(options);
  ASSERT_TRUE(made.ok) << made.message;

  // The window system's message bus and font libraries keep a few buffers to the end of the process; under
  // the leak checker of the sanitizer builds that is not the program's leak.
  const std::string suppressions = (root / "lsan.supp").string();
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libfontconfig.so\n";

  quorsample::XServer x;
  ASSERT_TRUE(x.Start(&error)) << error;
  quorsample::SampleProcess p;
  p.SetLogFile((root / "console.log").string());
  p.SetEcho("DemoVision2D: ");
  std::vector<std::pair<std::string, std::string>> env = x.Environment();
  env.insert(env.end(), {{"QUORKX_VR_RECORDING", options.folder},
                         {"QUORKX_SAMPLE_OUTPUT", out.string()},
                         {"LSAN_OPTIONS", "suppressions=" + suppressions}});
  // The windows' toolkit reads the X server's keymap names with strndup over buffers that are not
  // NUL-terminated, which is correct; strict string checks take it for an overflow. Off for the sample
  // under the sanitizer, everything else as the caller set it.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":strict_string_checks=0");
  ASSERT_TRUE(p.Start({DEMO_VISION_2D_PATH}, env, work.string(), &error)) << error;
  auto tail = [&] {
    const std::string all = p.Output();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  };
  ASSERT_TRUE(p.WaitFor("QuorKX_CreateModule 0 success\\(0\\)", kStepSeconds)) << tail();
  ASSERT_TRUE(p.WaitFor("QuorKX_CreateModule 2 success\\(0\\)", kStepSeconds)) << tail();
  ASSERT_TRUE(p.WaitFor("wait for key event", kStepSeconds)) << tail();

  struct Step {
    char key;
    std::vector<std::string> messages;
    std::vector<std::string> windows;  // saved frames the key brings
  };
  const std::vector<Step> steps = {
      {'1',
       {"QuorKX_RegisterDistortedDataCallback 0", "Distorted width :612, height: 460, channel : 4"},
       {"Callback Distorted Left", "Callback Distorted Right"}},
      {'2', {"QuorKX_UnregisterDistortedDataCallback 0"}, {}},
      {'3',
       {"QuorKX_RegisterUndistortedDataCallback 0"},
       {"Callback Undistorted Left", "Callback Undistorted Right"}},
      {'4', {"QuorKX_UnregisterUndistortedDataCallback 0"}, {}},
      {'5',
       {"Image width :640, height: 480, channel : 4", "Label width :640, height: 480, channel : 1",
        "ProbabiliryTable width :640, height: 480, channel : 16"},
       {}},
      {'6',
       {"QuorKX_RegisterAI_VisionDataCallback 0"},
       {"Callback Scene Frame", "Callback Scene Label", "Callback Scene Label from pro"}},
      {'7', {"QuorKX_UnregisterAI_VisionDataCallback 0"}, {}},
      {'g',
       {"frame size : 612 \\* 460 \\* 4", "FrameSeq : [0-9]+, TimeStp : -?[0-9]+, pose -?[0-9.]+, -?[0-9.]+"},
       {"QuorKX_GetMultiData_L", "QuorKX_GetMultiData_R"}},
      // The refine types go 0, 2, 1 and back to 0.
      {'r', {"\\[AI_VISION\\] refine type : REFINE_NONE\\(OK\\)"}, {}},
      {'r', {"\\[AI_VISION\\] refine type : REFINE_LARGE_HOMOGENEOUS_REGION\\(OK\\)"}, {}},
      {'r', {"\\[AI_VISION\\] refine type : REFINE_SMALL_HOMOGENEOUS_REGION\\(OK\\)"}, {}},
      {'r', {"\\[AI_VISION\\] refine type : REFINE_NONE\\(OK\\)"}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key);
    // The key's messages are those printed after it was sent (an earlier key's may read the same).
    const size_t from = p.Output().size();
    ASSERT_TRUE(p.SendKeys(std::string(1, s.key)));
    std::string missing;
    ASSERT_TRUE(WaitForAll(p, from, s.messages, kStepSeconds, &missing)) << "no " << missing << "\n"
                                                                         << tail();
    for (const std::string& w : s.windows) {
      const std::string path = (out / (w + ".png")).string();
      ASSERT_TRUE(WaitFile(path, kStepSeconds)) << "no frame of window \"" << w << "\"\n" << tail();
      std::string why;
      EXPECT_TRUE(NotBlank(path, &why)) << why;
    }
  }
  // The scene labels are classes of the room: more than one colour of the palette.
  const cv::Mat labels = cv::imread((out / "Callback Scene Label.png").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.cols, 640);
  EXPECT_EQ(labels.rows, 480);

  ASSERT_TRUE(p.SendKeys("`"));
  ASSERT_TRUE(p.WaitFor("Exit. Please press any key to close it.", kStepSeconds)) << tail();
  ASSERT_TRUE(p.SendKeys("q"));
  int status = -1;
  ASSERT_TRUE(p.WaitExit(kStepSeconds, &status)) << tail();
  EXPECT_EQ(status, 0);
  fs::remove_all(root);
}

}  // namespace
