// DemoDepthControl run headless, as a person at its console would run it: a private Xvfb, a small
// recording replayed by the virtual headset, every key typed on standard input and its message awaited,
// then the exported room, the viewer's frame and the depth window's image looked at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingMaker.h"
#include "SampleHarness.h"

// Stopping the modules waits for a live extraction in flight, which the sanitizer builds run many times
// slower; the bounds on the way out scale with that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSanitizerSlowdown = 12.0;
#else
constexpr double kSanitizerSlowdown = 1.0;
#endif

namespace {

using quorsample::SampleProcess;

constexpr int kFrames = 12;  // the recording's frames; the pipeline takes them once through

bool Exists(const std::string& path)
{
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

class DemoDepthControlRun : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    s_root = ::testing::TempDir() + "demo_depth_control_" + std::to_string(getpid());
    quorrec::RecordingOptions options;
    options.folder = s_root + "/recording";
    options.frameCount = kFrames;
    options.writeScene = false;
    options.writeCameraDepth = false;
    options.writeRectifiedViews = false;
    options.writeRectifiedDepth = false;
    options.writeDataset = false;
    const quorrec::RecordingResult made = quorrec::MakeRecording(options);
    if (!made.ok) {
      s_error = "recording: " + made.message;
      return;
    }
    s_x = new quorsample::XServer;
    if (!s_x->Start(&s_error)) return;
  }
  static void TearDownTestSuite()
  {
    if (s_x) s_x->Stop();
    // The recording and the runs' folders (about 40 MB) go with the suite.
    std::error_code ignored;
    std::filesystem::remove_all(s_root, ignored);
  }

  // A working folder with the configuration file, and the program started in it.
  void Launch(const std::string& name)
  {
    ASSERT_TRUE(s_error.empty()) << s_error;
    work_ = s_root + "/" + name;
    out_ = work_ + "/out";
    ASSERT_EQ(std::system(("rm -rf '" + work_ + "' && mkdir -p '" + out_ +
                           "' && cp '" DEMO_TEST_CONFIG_PATH "' '" + work_ + "/QuorKX_Config.txt'")
                              .c_str()),
              0);
    process_ = std::make_unique<SampleProcess>();
    process_->SetLogFile(work_ + "/console.log");
    std::string error;
    std::vector<std::pair<std::string, std::string>> env = s_x->Environment();
    env.insert(env.end(), {{"QUORKX_VR_RECORDING", s_root + "/recording"}, {"QUORKX_SAMPLE_OUTPUT", out_}});
    // The depth window's toolkit reads the X server's keymap names with strndup over buffers that are not
    // NUL-terminated, which is correct; strict string checks take it for an overflow. Off for the
    // sample under the sanitizer, everything else as the caller set it.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":strict_string_checks=0");
    // And what that toolkit's system libraries leave allocated at exit (lsan.supp), whether or not the
    // caller set sanitizer options (leak checks are on by default in the sanitizer build).
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env.emplace_back("LSAN_OPTIONS", std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") +
                                         "suppressions=" DEMO_LSAN_SUPPRESSIONS);
    ASSERT_TRUE(process_->Start({DEMO_DEPTH_CONTROL_PATH}, env, work_, &error)) << error;
    std::string started;
    ASSERT_TRUE(process_->WaitFor("wait for key event|failed", 120.0, &started)) << process_->Output();
    if (started == "failed") {
      if (process_->Output().find("QuorKX_CreateModule -1 failed(1011)") != std::string::npos) {
        skipped_ = true;
        return;
      }
      FAIL() << "start-up failed:\n" << process_->Output();
    }
  }

  void Key(char key, const std::vector<std::string>& messages, double timeout = 20.0)
  {
    ASSERT_TRUE(process_->SendKeys(std::string(1, key)));
    for (const std::string& m : messages) {
      ASSERT_TRUE(process_->WaitFor(m, timeout)) << "key " << key << ": no \"" << m << "\"\n" << Tail();
    }
  }

  // The number a key's message printed ("max grid size : %f").
  double KeyValue(char key, const std::string& prefix)
  {
    std::string matched;
    EXPECT_TRUE(process_->SendKeys(std::string(1, key)));
    EXPECT_TRUE(process_->WaitFor(prefix + "-?[0-9.]+", 10.0, &matched)) << Tail();
    return matched.size() > prefix.size() ? std::atof(matched.c_str() + prefix.size()) : -1e9;
  }

  std::string Tail() const
  {
    const std::string all = process_->Output();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }

  static std::string s_root;
  static std::string s_error;
  static quorsample::XServer* s_x;
  std::string work_, out_;
  std::unique_ptr<SampleProcess> process_;
  bool skipped_ = false;
};

std::string DemoDepthControlRun::s_root;
std::string DemoDepthControlRun::s_error;
quorsample::XServer* DemoDepthControlRun::s_x = nullptr;

// The share of pixels of the depth image (above the legend, below the read-out) that are colours of the
// ramp, and how many distinct ramp colours there are.
void RampFigures(const cv::Mat& depth, double* onRamp, int* distinct)
{
  int on = 0, all = 0;
  std::vector<bool> seen(1 << 24, false);
  *distinct = 0;
  for (int r = 70; r < 470; ++r) {
    for (int c = 0; c < depth.cols; ++c) {
      const cv::Vec3b p = depth.at<cv::Vec3b>(r, c);
      ++all;
      // A ramp colour has one channel at 0 and one at 255 (blue-green-red order, red at 0 depth).
      const bool zero = p[0] == 0 || p[1] == 0 || p[2] == 0;
      const bool full = p[0] == 255 || p[1] == 255 || p[2] == 255;
      if (zero && full) {
        ++on;
        const int key = (p[0] << 16) | (p[1] << 8) | p[2];
        if (!seen[key]) {
          seen[key] = true;
          ++*distinct;
        }
      }
    }
  }
  *onRamp = all ? static_cast<double>(on) / all : 0.0;
}

int CountWhite(const cv::Mat& image)
{
  int white = 0;
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) white += image.at<cv::Vec3b>(r, c) == cv::Vec3b(255, 255, 255);
  }
  return white;
}

// Straight white segments at least `minLength` pixels long. The live mesh is drawn as white lines over the
// room: its triangles span a few octree cells, so few of its edges cross half the window; a mesh whose
// sectors index each other's vertices draws long lines across the whole image instead.
int LongWhiteSegments(const cv::Mat& image, int minLength)
{
  cv::Mat white;
  cv::inRange(image, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
  std::vector<cv::Vec4i> segments;
  cv::HoughLinesP(white, segments, 1, CV_PI / 360, 60, minLength, 2);
  return static_cast<int>(segments.size());
}

// Reads an exported OBJ back: vertex and face counts, every face index inside the vertices.
bool ReadObj(const std::string& path, size_t* vertices, size_t* faces, std::string* why)
{
  std::ifstream in(path);
  if (!in) {
    *why = "cannot open " + path;
    return false;
  }
  std::string line;
  *vertices = *faces = 0;
  std::vector<long> indices;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "v") {
      double x, y, z;
      if (!(fields >> x >> y >> z)) {
        *why = "bad vertex line: " + line;
        return false;
      }
      ++*vertices;
    } else if (tag == "f") {
      std::string corner;
      int n = 0;
      while (fields >> corner) {
        indices.push_back(std::atol(corner.c_str()));
        ++n;
      }
      if (n != 3) {
        *why = "face without three corners: " + line;
        return false;
      }
      ++*faces;
    }
  }
  for (long i : indices) {
    if (i < 1 || static_cast<size_t>(i) > *vertices) {
      *why = "face index " + std::to_string(i) + " outside " + std::to_string(*vertices) + " vertices";
      return false;
    }
  }
  return true;
}

// Reads a binary little-endian PLY's header back: vertex and face counts, and the body's size.
bool ReadPly(const std::string& path, size_t* vertices, size_t* faces, std::string* why)
{
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != "ply") {
    *why = path + " is no PLY file";
    return false;
  }
  *vertices = *faces = 0;
  while (std::getline(in, line) && line != "end_header") {
    std::istringstream fields(line);
    std::string word, name;
    size_t count = 0;
    if (fields >> word >> name >> count && word == "element") {
      if (name == "vertex") *vertices = count;
      if (name == "face") *faces = count;
    }
  }
  if (line != "end_header") {
    *why = path + ": no end of header";
    return false;
  }
  return true;
}

TEST_F(DemoDepthControlRun, EveryKeyThenExportAndQuit)
{
  Launch("keys");
  if (skipped_) GTEST_SKIP() << "the reconstruction module (type 5) is not part of this build";
  if (HasFatalFailure()) return;

  // The depth window first, so that its frames flow while the other keys are tried.
  Key('6', {"QuorKX_RegisterDepthDataCallback 0"});
  const struct {
    char key;
    std::vector<std::string> messages;
  } keys[] = {
      {'j', {"Depth change DENOISE_M to 5\\(0\\)"}},
      {'k', {"Depth change DENOISE_G to 7\\(0\\)"}},
      {'l', {"Depth change CONFIDENCE_TH 1\\.000000\\(0\\)"}},
      {'b', {"Send Command : DISABLE DEPTH REFINEMENT\\(0\\)"}},
      {'b', {"Send Command : ENABLE DEPTH REFINEMENT\\(0\\)"}},
      {'n', {"Send Command : DISABLE DEPTH EDGE ENHANCE\\(0\\)"}},
      {'n', {"Send Command : ENABLE DEPTH EDGE ENHANCE\\(0\\)"}},
      {'m', {"Send Command : Change Depth case to : CLOSE_RANGE\\(0\\)"}},
      {'m', {"Send Command : Change Depth case to : DEFAULT\\(0\\)"}},
      {'o', {"Command : START EXTRACT_DEPTH_MESH\\(0\\)"}},
      {'o', {"Command : STOP EXTRACT_DEPTH_MESH\\(0\\)"}},
      {'p', {"\\[Depth Module\\] ENABLE_FPSCONTROL : 1\n"}},
      {'p', {"\\[Depth Module\\] DISABLE_FPSCONTROL\n"}},
      {'9', {"EnableDepth Off", "QuorKX_ChangeModuleLinkStatus 0"}},
      {'9', {"EnableDepth On", "QuorKX_ChangeModuleLinkStatus 0"}},
      {'q', {"QuorKX_RegisterDepthDataCallback 0", "QuorKX_RegisterRigidReconstructionDataCallback 0"}},
      // A second q registers nothing twice and starts no second viewer.
      {'q', {"QuorKX_RegisterDepthDataCallback 0", "QuorKX_RegisterRigidReconstructionDataCallback 0"}},
      {'w', {"Send Command : START RIGID RECONSTRUCTION\\(0\\)"}},
      {'t', {"Send Command : STOP EXTRACT POINT CLOUD\\(0\\)"}},
      {'t', {"Send Command : START EXTRACT POINT CLOUD\\(0\\)"}},
      {'f', {"ENABLE_SECTOR_GROUPING 1\n", "SECTOR_SIZE [0-9.]+\n", "SECTOR_NUM_PER_SIDE [0-9]+\n"}},
      {'f', {"ENABLE_SECTOR_GROUPING 0\n"}},
      {'r', {"Reconstruction data : LIVE_ADAPTIVE mode\n", "ENABLE_SECTOR_GROUPING 1\n"}},
      {'r', {"Reconstruction data : FULL_POINT_CLOUD mode\n", "ENABLE_SECTOR_GROUPING 1\n"}},
      {'r', {"Reconstruction data : LITE_POINT_CLOUD mode\n", "ENABLE_SECTOR_GROUPING 0\n"}},
      // Back to the live mesh, drawn white, for the viewer's frame below.
      {'r', {"Reconstruction data : LIVE_ADAPTIVE mode\n", "ENABLE_SECTOR_GROUPING 1\n"}},
  };
  for (const auto& k : keys) {
    Key(k.key, k.messages);
    if (HasFatalFailure()) return;
  }
  // a and z double and halve, s and x likewise, d and c step by 0.02.
  const struct {
    char up, down;
    const char* prefix;
    bool additive;
  } scales[] = {{'a', 'z', "max grid size : ", false},
                {'s', 'x', "min grid size : ", false},
                {'d', 'c', "error threshold : ", true}};
  for (const auto& s : scales) {
    const double up = KeyValue(s.up, s.prefix);
    const double up2 = KeyValue(s.up, s.prefix);
    const double down = KeyValue(s.down, s.prefix);
    if (s.additive) {
      EXPECT_NEAR(up2 - up, 0.02, 1e-5) << s.prefix;
      EXPECT_NEAR(down, up, 1e-5) << s.prefix;
    } else {
      EXPECT_NEAR(up2, 2 * up, 1e-5 + 1e-6 * up) << s.prefix;
      EXPECT_NEAR(down, up, 1e-5 + 1e-6 * up) << s.prefix;
    }
  }

  // Let the recording pass once through depth into the reconstruction, and the reconstruction build a
  // live mesh for the viewer where the engine has live outputs (it publishes a frame only with one).
  const std::string status = out_ + "/status.txt";
  const auto start = std::chrono::steady_clock::now();
  auto waitStatus = [&](const char* name, long long atLeast, int seconds) {
    while (quorsample::ReadStatusValue(status, name) < atLeast &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return quorsample::ReadStatusValue(status, name);
  };
  EXPECT_GE(waitStatus("depth_frames", kFrames, 120), kFrames) << Tail();
  const bool live =
      process_->Output().find("Live extraction is not available in this build") == std::string::npos;
  if (live) {
    // The live extraction runs when the reconstruction is not busy: at the latest once the recording has
    // ended, later under the sanitizers.
    // The live mesh (the only output with indices here) in sectors, as the last r switched it on.
    EXPECT_GT(waitStatus("reconstruction_indices", 1, kSanitizerSlowdown > 1.0 ? 480 : 120), 0) << Tail();
    EXPECT_GT(quorsample::ReadStatusValue(status, "reconstruction_sectors"), 0);
    // The frame that brought the mesh carries the reconstructor's own frame count: frames were fused.
    EXPECT_GT(quorsample::ReadStatusValue(status, "reconstruction_fused_frames"), 0);
    const long long drawn = quorsample::ReadStatusValue(status, "viewer_frames");
    waitStatus("viewer_frames", drawn + 10, 180);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // one more screenshot after the mesh
  }

  Key('7', {"QuorKX_UnregisterDepthDataCallback 0"});
  Key('y', {"Send Command : Save Reconstruction Data to QuorPro\\(0\\)"});
  // The export runs on the module's thread: its end is its last log line or its refusal.
  std::string exportEnd;
  EXPECT_TRUE(
      process_->WaitFor("Done\\. File is Saved to|Write Mesh File: No triangles|Export Failed|export "
                        "refused|Model export is not "
                        "available in this build",
                        240.0, &exportEnd))
      << Tail();
  Key('e', {"Send Command : STOP RIGID RECONSTRUCTION\\(0\\)"});
  Key('`', {"Exit\\. Please press any key to close it\\.\n"}, 30.0 * kSanitizerSlowdown);
  ASSERT_TRUE(process_->SendKeys("x"));
  const auto quit = std::chrono::steady_clock::now();
  int code = -1;
  ASSERT_TRUE(process_->WaitExit(10.0 * kSanitizerSlowdown, &code))
      << "still running long after its last key";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  EXPECT_EQ(code, 0);
  EXPECT_LT(seconds, 5.0 * kSanitizerSlowdown);
  std::printf("exit %d, %.2f s after the last key\n", code, seconds);

  // The depth window shows a depth ramp: nearly every pixel a ramp colour, and many of them.
  const cv::Mat depth = cv::imread(out_ + "/depth.png", cv::IMREAD_COLOR);
  ASSERT_EQ(depth.rows, 540);
  ASSERT_EQ(depth.cols, 640);
  double onRamp = 0;
  int distinct = 0;
  RampFigures(depth, &onRamp, &distinct);
  std::printf("depth window: %.1f %% ramp colours, %d distinct\n", 100 * onRamp, distinct);
  EXPECT_GT(onRamp, 0.9);
  EXPECT_GT(distinct, 50);

  // The viewer shows the white live mesh over the camera image, not only the background.
  const cv::Mat viewer = cv::imread(out_ + "/viewer.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(viewer.empty());
  ASSERT_EQ(viewer.cols, 800);
  const int white = CountWhite(viewer);
  std::printf("viewer: %d white pixels of %d\n", white, viewer.rows * viewer.cols);

  // The exported room reads back.
  const bool exported = exportEnd != "Model export is not available in this build";
  const std::string base = work_ + "/Recons3DAsset/QuorPro";
  if (exported) {
    size_t vertices = 0, faces = 0;
    std::string why;
    if (Exists(base + ".obj")) {
      ASSERT_TRUE(ReadObj(base + ".obj", &vertices, &faces, &why)) << why;
    } else {
      ASSERT_TRUE(Exists(base + ".ply")) << "no " << base << ".obj or .ply";
      ASSERT_TRUE(ReadPly(base + ".ply", &vertices, &faces, &why)) << why;
    }
    EXPECT_GT(vertices, 100u);
    EXPECT_GT(faces, 100u);
    std::printf("exported room: %zu vertices, %zu triangles\n", vertices, faces);
  }
  const int longSegments = LongWhiteSegments(viewer, viewer.rows / 2);
  std::printf("viewer: %d white segments of at least %d pixels\n", longSegments, viewer.rows / 2);
  if (live) {
    // The room's measured surface after the short recording: a few thousand pixels in the optimised build,
    // about 2,000 under the sanitizers on a loaded machine (before the adaptive mesh stopped meshing nodes
    // without samples, its guessed triangles across the room added some 90,000).
    EXPECT_GT(white, viewer.rows * viewer.cols / 1000);
    EXPECT_LT(longSegments, 15) << "the live mesh is drawn as lines across the image";
  }

  // What this engine cannot do yet is reported as not checked rather than passed.
  if (!live || !exported) {
    GTEST_SKIP()
        << "checked: every key's message, the depth ramp, the exit; not checked, since the engine of "
           "this build lacks them: "
        << (live ? "" : "the viewer's live mesh (no live extraction) ")
        << (exported ? "" : "the exported room (no model export)");
  }
}

TEST_F(DemoDepthControlRun, ConsoleEventsAndEndOfInput)
{
  // Ctrl+C is handled and the program goes on; a closed terminal or a request to end stops everything
  // and ends it; the end of standard input leaves the key loop as the grave accent does.
  const struct {
    const char* name;
    int signal;  // 0: close standard input instead
    bool ends;
  } cases[] = {{"interrupt", SIGINT, false},
               {"hangup", SIGHUP, true},
               {"terminate", SIGTERM, true},
               {"end-of-input", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch(c.name);
    if (skipped_) GTEST_SKIP() << "the reconstruction module (type 5) is not part of this build";
    if (HasFatalFailure()) return;
    if (c.signal) {
      ASSERT_TRUE(process_->Signal(c.signal));
    } else {
      process_->CloseInput();
    }
    int code = -1;
    if (c.ends) {
      ASSERT_TRUE(process_->WaitExit(15.0, &code)) << Tail();
      EXPECT_EQ(code, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_TRUE(process_->Running());
      Key('j', {"Depth change DENOISE_M to 5\\(0\\)"});
      Key('`', {"Exit\\. Please press any key"});
      process_->CloseInput();
      ASSERT_TRUE(process_->WaitExit(15.0, &code));
      EXPECT_EQ(code, 0);
    }
  }
}

}  // namespace
