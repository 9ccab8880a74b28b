// The depth module as a host reaches it: through the exported functions, behind the see-through module,
// over a virtual headset replaying a recording of the synthetic room, with the real stereo depth library
// and depth spatial analyzer. The depth maps are checked against the recording's ground truth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "RecordingMaker.h"
#include "TessaroLog.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kPixels = kWidth * kHeight;

// One depth frame as the callback saw it.
struct DepthFrame {
  uint32_t sequence = 0;
  uint32_t recordingFrame = 0;  // metadata value A of the left image: the recording's frame index
  int32_t vertexCount = 0;
  int32_t vertexStride = 0;
  int32_t indexCount = 0;
  bool indicesInRange = true;
  std::vector<float> depth;
  std::vector<float> vertices;  // x, y, z of each vertex
};

std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<DepthFrame> g_frames;

void copyElement(int frame, unsigned short index, void* out, size_t bytes)
{
  void* p = nullptr;
  if (QuorKX_GetPointer(frame, index, &p) == 0 && p) std::memcpy(out, p, bytes);
}

// Runs on the depth module's thread.
void onDepthFrame(int frame)
{
  DepthFrame f;
  copyElement(frame, 2, &f.sequence, 4);
  copyElement(frame, 10, &f.recordingFrame, 4);
  copyElement(frame, 5, &f.vertexCount, 4);
  copyElement(frame, 6, &f.vertexStride, 4);
  copyElement(frame, 8, &f.indexCount, 4);
  f.depth.resize(kPixels);
  copyElement(frame, 1, f.depth.data(), kPixels * sizeof(float));
  void* indices = nullptr;
  if (f.indexCount > 0 && QuorKX_GetPointer(frame, 9, &indices) == 0 && indices) {
    const auto* idx = static_cast<const int32_t*>(indices);
    f.indicesInRange =
        std::all_of(idx, idx + f.indexCount, [&](int32_t i) { return i >= 0 && i < f.vertexCount; });
  }
  if (f.vertexCount > 0 && f.vertexCount <= kPixels) {
    f.vertices.resize(size_t(f.vertexCount) * 3);
    copyElement(frame, 7, f.vertices.data(), f.vertices.size() * sizeof(float));
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frames.push_back(std::move(f));
  g_arrived.notify_all();
}

std::vector<float> readFloats(const std::string& path, size_t count)
{
  std::vector<float> v(count, 0.0f);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(count * sizeof(float)));
  return in ? v : std::vector<float>();
}

// The room's triangles from the maker's room.obj (standing space, metres).
struct Triangle {
  double a[3], b[3], c[3];
};

std::vector<Triangle> readRoom(const std::string& path)
{
  std::ifstream in(path);
  std::vector<std::array<double, 3>> v;
  std::vector<Triangle> triangles;
  std::string tag;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    s >> tag;
    if (tag == "v") {
      std::array<double, 3> p{};
      s >> p[0] >> p[1] >> p[2];
      v.push_back(p);
    } else if (tag == "f") {
      size_t i = 0, j = 0, k = 0;
      s >> i >> j >> k;
      if (i < 1 || j < 1 || k < 1 || i > v.size() || j > v.size() || k > v.size()) continue;
      Triangle t{};
      for (int d = 0; d < 3; ++d) {
        t.a[d] = v[i - 1][d];
        t.b[d] = v[j - 1][d];
        t.c[d] = v[k - 1][d];
      }
      triangles.push_back(t);
    }
  }
  return triangles;
}

// Distance from p to the nearest of the room's faces. The faces are axis-aligned rectangles, each split
// into two triangles whose bounding box is the rectangle: the distance to a face is that to the box.
double distanceToRoom(const double p[3], const std::vector<Triangle>& room)
{
  double best = 1e30;
  for (const Triangle& t : room) {
    double d2 = 0;
    for (int d = 0; d < 3; ++d) {
      const double lo = std::min({t.a[d], t.b[d], t.c[d]}), hi = std::max({t.a[d], t.b[d], t.c[d]});
      const double e = p[d] < lo ? lo - p[d] : (p[d] > hi ? p[d] - hi : 0.0);
      d2 += e * e;
    }
    best = std::min(best, std::sqrt(d2));
  }
  return best;
}

std::string frameName(uint32_t i)
{
  char name[16];
  std::snprintf(name, sizeof name, "%06u", i);
  return name;
}

// Distance errors (centimetres) over the pixels with ground truth, and the share of them with a depth.
struct Accuracy {
  double median = 0, p90 = 0, valid = 0;
};

Accuracy accuracyOf(const std::vector<float>& depthCm, const std::vector<float>& truthMetres)
{
  std::vector<double> errors;
  size_t known = 0;
  for (int i = 0; i < kPixels; ++i) {
    if (truthMetres[i] <= 0.0f) continue;
    ++known;
    if (depthCm[i] > 0.0f) errors.push_back(std::fabs(depthCm[i] - 100.0 * truthMetres[i]));
  }
  Accuracy a;
  if (errors.empty() || known == 0) return a;
  std::sort(errors.begin(), errors.end());
  a.median = errors[errors.size() / 2];
  a.p90 = errors[errors.size() * 9 / 10];
  a.valid = double(errors.size()) / double(known);
  return a;
}

class DepthPipelineTest : public ::testing::Test {
protected:
  // One recording per process, in a folder of its own: CTest runs the tests of this binary in parallel
  // processes in one working directory, and the virtual headset keeps the folder it opened first.
  static void SetUpTestSuite()
  {
    s_folder = "recording_" + std::to_string(::getpid());
    quorrec::RecordingOptions options;
    options.folder = s_folder;
    options.frameCount = 6;
    options.writeCameraDepth = false;
    options.writeRectifiedViews = false;
    s_made = quorrec::MakeRecording(options);
    ::setenv("QUORKX_VR_RECORDING", s_folder.c_str(), 1);
    ::setenv("QUORKX_VR_FRAME_RATE", "0", 1);  // the next frame at every fetch
  }

  static void TearDownTestSuite()
  {
    std::error_code ignored;
    std::filesystem::remove_all(s_folder, ignored);
  }

  void SetUp() override
  {
    ASSERT_TRUE(s_made.ok) << s_made.message;
    m_folder = s_folder;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frames.clear();
  }

  void TearDown() override { QuorKX_Stop(); }

  // See-through and depth modules created, not started.
  void CreatePipeline()
  {
    ASSERT_EQ(QuorKX_Initial(), 0);
    ASSERT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &m_seeThrough), 0);
    ASSERT_EQ(QuorKX_CreateModule(ModuleType_Depth, &m_depth), 0);
  }

  // See-through and depth modules started and linked, the callback registered.
  void StartPipeline()
  {
    CreatePipeline();
    StartCreated();
  }

  void StartCreated()
  {
    ASSERT_EQ(QuorKX_StartModule(m_seeThrough), 0);
    ASSERT_EQ(QuorKX_StartModule(m_depth), 0);
    ASSERT_EQ(QuorKX_RegisterCallback(m_depth, 1001, reinterpret_cast<void*>(&onDepthFrame)), 0);
    ASSERT_EQ(QuorKX_ModuleLink(m_seeThrough, m_depth, 0), 0);
  }

  // Waits until pred holds for the frames received, or the time is up.
  template <class Pred>
  bool waitFrames(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60))
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_arrived.wait_for(lock, limit, [&] { return pred(g_frames); });
  }

  std::vector<DepthFrame> frames()
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_frames;
  }

  static std::string s_folder;
  static quorrec::RecordingResult s_made;
  std::string m_folder;
  int m_seeThrough = -1;
  int m_depth = -1;
};

std::string DepthPipelineTest::s_folder;
quorrec::RecordingResult DepthPipelineTest::s_made;

TEST_F(DepthPipelineTest, HostReceivesDepthMapsAndMeshes)
{
  StartPipeline();
  // The calibration reached the module: the rectified focal length and the baseline in centimetres.
  double focal = 0, baseline = 0;
  ASSERT_EQ(QuorKX_GetParameterDouble(m_depth, 5, &focal), 0);
  ASSERT_EQ(QuorKX_GetParameterDouble(m_depth, 6, &baseline), 0);
  EXPECT_GT(focal, 100.0);
  EXPECT_GT(baseline, 3.0);
  EXPECT_LT(baseline, 10.0);

  ASSERT_EQ(QuorKX_SetCommandBool(m_depth, 0, true), 0);
  auto meshes = [](const std::vector<DepthFrame>& f) {
    return std::count_if(f.begin(), f.end(), [](const DepthFrame& d) { return d.vertexCount > 0; });
  };
  ASSERT_TRUE(waitFrames([&](const std::vector<DepthFrame>& f) { return meshes(f) >= 6; }))
      << frames().size() << " frames, " << meshes(frames()) << " with a mesh";
  int depthCase = -1;
  ASSERT_EQ(QuorKX_GetParameterInt(m_depth, 13, &depthCase), 0);
  EXPECT_EQ(depthCase, 1);

  const std::vector<Triangle> room = readRoom(m_folder + "/groundtruth/room.obj");
  ASSERT_FALSE(room.empty());
  std::vector<double> meshErrors;  // cm

  const std::vector<DepthFrame> got = frames();
  bool meshStarted = false;
  for (size_t k = 0; k < got.size(); ++k) {
    const DepthFrame& f = got[k];
    SCOPED_TRACE(testing::Message() << "frame " << f.sequence);
    if (k > 0) {
      EXPECT_GT(f.sequence, got[k - 1].sequence);
    }
    EXPECT_EQ(f.vertexStride, 12);
    // Once meshes come, every frame has one.
    if (meshStarted) {
      EXPECT_GT(f.vertexCount, 0);
    }
    meshStarted = meshStarted || f.vertexCount > 0;
    EXPECT_EQ(f.indexCount % 3, 0);
    EXPECT_TRUE(f.indicesInRange);
    if (f.vertexCount > 0) {
      EXPECT_GT(f.indexCount, 0);
    }
    // The mesh lies in the pose's space, the standing space with z negated.
    for (size_t k = 0; k + 2 < f.vertices.size(); k += 3) {
      const double p[3] = {f.vertices[k], f.vertices[k + 1], -double(f.vertices[k + 2])};
      meshErrors.push_back(100.0 * distanceToRoom(p, room));
    }

    const std::vector<float> truth =
        readFloats(m_folder + "/groundtruth/rect_depth/" + frameName(f.recordingFrame) + ".f32", kPixels);
    ASSERT_EQ(truth.size(), size_t(kPixels)) << f.recordingFrame;
    const Accuracy a = accuracyOf(f.depth, truth);
    std::printf("frame %u (recording %u): vertices %d, indices %d, median %.2f cm, p90 %.2f cm, valid %.3f\n",
                f.sequence, f.recordingFrame, f.vertexCount, f.indexCount, a.median, a.p90, a.valid);
    EXPECT_GT(a.valid, 0.5);
    EXPECT_LT(a.median, 5.0);
  }
  // The meshes sit on the room's surfaces: depth scale, camera and pose reach the analyzer as they should.
  ASSERT_FALSE(meshErrors.empty());
  std::sort(meshErrors.begin(), meshErrors.end());
  const double median = meshErrors[meshErrors.size() / 2];
  std::printf("mesh vertices %zu: median distance to the room %.2f cm\n", meshErrors.size(), median);
  EXPECT_LT(median, 5.0);
}

// Without the mesh the module stays in the default depth case and publishes no mesh.
TEST_F(DepthPipelineTest, DepthWithoutMesh)
{
  StartPipeline();
  ASSERT_TRUE(waitFrames([](const std::vector<DepthFrame>& f) { return f.size() >= 4; }));
  int depthCase = -1;
  ASSERT_EQ(QuorKX_GetParameterInt(m_depth, 13, &depthCase), 0);
  EXPECT_EQ(depthCase, 0);
  for (const DepthFrame& f : frames()) {
    EXPECT_EQ(f.vertexCount, 0);
    EXPECT_EQ(f.indexCount, 0);
    const std::vector<float> truth =
        readFloats(m_folder + "/groundtruth/rect_depth/" + frameName(f.recordingFrame) + ".f32", kPixels);
    ASSERT_EQ(truth.size(), size_t(kPixels));
    const Accuracy a = accuracyOf(f.depth, truth);
    std::printf("frame %u (recording %u): median %.2f cm, p90 %.2f cm, valid %.3f\n", f.sequence,
                f.recordingFrame, a.median, a.p90, a.valid);
    EXPECT_GT(a.valid, 0.5) << f.sequence;
    EXPECT_LT(a.median, 5.0) << f.sequence;
  }
}

// ---------------------------------------------------------------------------------------------------
// Recovery: settings the depth library refuses, given by the host before a case change or before the
// start. While the library cannot compute depth no frame is published (its depth element would hold an
// earlier frame's map under a new sequence number); a valid setting or command brings depth back.

struct RecoveryCase {
  const char* name;
  std::function<void(int depth)> beforeStart;  // may be empty
  std::function<void(int depth)> fault;        // may be empty (the fault came before the start)
  std::function<void(int depth)> mend;
  bool keepsPublishing;  // the previous case stays at work while the refused one is dropped
  int caseAfterMend;
};

// Lines captured from every log handler, gathered while waiting.
class CapturedLog {
public:
  CapturedLog() { Tessaro_Log::SetMemoryCapture(true), Tessaro_Log::TakeCapturedLines(); }
  ~CapturedLog() { Tessaro_Log::SetMemoryCapture(false); }
  int count(const std::string& text)
  {
    for (std::string& line : Tessaro_Log::TakeCapturedLines()) m_lines.push_back(std::move(line));
    return int(std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Waits until count(text) reaches n.
  bool waitFor(const std::string& text, int n, std::chrono::seconds limit = std::chrono::seconds(60))
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(text) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

private:
  std::vector<std::string> m_lines;
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class DepthRecoveryTest : public DepthPipelineTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(DepthRecoveryTest, RefusedSettingsPublishNoStaleDepthAndAValidCommandBringsDepthBack)
{
  const RecoveryCase& c = GetParam();
  CapturedLog log;
  CreatePipeline();
  if (c.beforeStart) c.beforeStart(m_depth);
  StartCreated();
  const auto count = [](const std::vector<DepthFrame>& f) { return f.size(); };
  if (c.fault) {
    ASSERT_TRUE(waitFrames([&](const std::vector<DepthFrame>& f) { return count(f) >= 2; }));
    c.fault(m_depth);
  }
  ASSERT_TRUE(log.waitFor("depth change case failed", 1)) << "the refusal was not reported";
  // Every frame since the refusal took effect: none, or frames of the case that kept working.
  const size_t atRefusal = frames().size();
  if (c.keepsPublishing) {
    ASSERT_TRUE(waitFrames([&](const std::vector<DepthFrame>& f) { return count(f) >= atRefusal + 3; }));
    int depthCase = -1;
    ASSERT_EQ(QuorKX_GetParameterInt(m_depth, 13, &depthCase), 0);
    EXPECT_EQ(depthCase, 0);
  } else {
    // Each frame the module takes reports its error again: three more of them, and nothing published.
    const int failures = log.count("depth change case failed");
    ASSERT_TRUE(log.waitFor("depth change case failed", failures + 3));
    EXPECT_EQ(frames().size(), atRefusal) << "frames published while the library could not compute depth";
  }

  const size_t atMend = frames().size();
  c.mend(m_depth);
  ASSERT_TRUE(waitFrames([&](const std::vector<DepthFrame>& f) { return count(f) >= atMend + 3; }))
      << "depth did not come back";
  int depthCase = -1;
  ASSERT_EQ(QuorKX_GetParameterInt(m_depth, 13, &depthCase), 0);
  EXPECT_EQ(depthCase, c.caseAfterMend);

  // Every published map is the depth of its own frame.
  const std::vector<DepthFrame> got = frames();
  for (size_t k = 0; k < got.size(); ++k) {
    const DepthFrame& f = got[k];
    if (k > 0) {
      EXPECT_GT(f.sequence, got[k - 1].sequence);
    }
    const std::vector<float> truth =
        readFloats(m_folder + "/groundtruth/rect_depth/" + frameName(f.recordingFrame) + ".f32", kPixels);
    ASSERT_EQ(truth.size(), size_t(kPixels));
    const Accuracy a = accuracyOf(f.depth, truth);
    EXPECT_GT(a.valid, 0.5) << "frame " << f.sequence;
    EXPECT_LT(a.median, 5.0) << "frame " << f.sequence;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, DepthRecoveryTest,
    ::testing::Values(RecoveryCase{"NegativeCaseCommand", nullptr,
                                   [](int d) { ASSERT_EQ(QuorKX_SetCommandInt(d, 5, -1), 0); },
                                   [](int d) { ASSERT_EQ(QuorKX_SetCommandInt(d, 5, 1), 0); }, true, 1}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Settings the depth library cannot use (an output type it has not, filters beyond its limits, an engine
// it has not, a focal length or baseline of no camera) are refused when the host sets them: the answer
// names the refusal, the value in force stays and reads back, and depth frames go on through a
// re-initialisation of the library (a depth case change). The clamps the module makes on purpose stay.

struct SettingCase {
  const char* name;
  int id;
  bool isDouble;
  double value;
};

TEST_F(DepthPipelineTest, SettingsTheLibraryCannotUseAreRefusedAtOnceAndDepthGoesOn)
{
  CapturedLog log;
  StartPipeline();
  ASSERT_TRUE(waitFrames([](const std::vector<DepthFrame>& f) { return f.size() >= 2; }));
  const SettingCase refused[] = {
      {"output type 7", DepthParam_OutputType, false, 7},
      {"output type -1", DepthParam_OutputType, false, -1},
      {"median filter size 1000", DepthParam_MedianFilterSize, false, 1000},
      {"median filter size 6", DepthParam_MedianFilterSize, false, 6},
      {"median filter size -1", DepthParam_MedianFilterSize, false, -1},
      {"filter radius 1000", DepthParam_FilterRadius, false, 1000},
      {"filter radius 8", DepthParam_FilterRadius, false, 8},
      {"filter radius -1", DepthParam_FilterRadius, false, -1},
      {"depth case 9", DepthParam_DepthCase, false, 9},
      {"depth case 2", DepthParam_DepthCase, false, 2},
      {"depth case -1", DepthParam_DepthCase, false, -1},
      {"focal length 0", DepthParam_FocalLength, true, 0.0},
      {"focal length -300", DepthParam_FocalLength, true, -300.0},
      {"focal length NaN", DepthParam_FocalLength, true, std::nan("")},
      {"focal length infinite", DepthParam_FocalLength, true, HUGE_VAL},
      {"baseline 0", DepthParam_Baseline, true, 0.0},
      {"baseline -6.4", DepthParam_Baseline, true, -6.4},
      {"baseline NaN", DepthParam_Baseline, true, std::nan("")},
  };
  for (const SettingCase& c : refused) {
    SCOPED_TRACE(c.name);
    // The output type has no getter: the accuracy of the maps after the re-initialisation shows it.
    const bool readable = c.id != DepthParam_OutputType;
    int intBefore = -7, intAfter = -8;
    double doubleBefore = -7, doubleAfter = -8;
    if (c.isDouble) {
      ASSERT_EQ(QuorKX_GetParameterDouble(m_depth, c.id, &doubleBefore), 0);
      EXPECT_EQ(QuorKX_SetParameterDouble(m_depth, c.id, c.value), KXResult_ValueRefused);
      ASSERT_EQ(QuorKX_GetParameterDouble(m_depth, c.id, &doubleAfter), 0);
      EXPECT_EQ(doubleAfter, doubleBefore);
    } else {
      if (readable) {
        ASSERT_EQ(QuorKX_GetParameterInt(m_depth, c.id, &intBefore), 0);
      }
      EXPECT_EQ(QuorKX_SetParameterInt(m_depth, c.id, static_cast<int>(c.value)), KXResult_ValueRefused);
      if (readable) {
        ASSERT_EQ(QuorKX_GetParameterInt(m_depth, c.id, &intAfter), 0);
        EXPECT_EQ(intAfter, intBefore);
      }
    }
  }
  // The library's own limits are taken, and the clamps of the sampling step and of the pacing stay.
  const std::pair<std::pair<int, int>, int> taken[] = {{{DepthParam_MedianFilterSize, 5}, 5},
                                                       {{DepthParam_FilterRadius, 7}, 7},
                                                       {{DepthParam_MeshSamplingStep, 0}, 1},
                                                       {{DepthParam_MeshSamplingStep, 31}, 30},
                                                       {{DepthParam_MeshSamplingStep, 8}, 8}};
  for (const auto& [set, readBack] : taken) {
    EXPECT_EQ(QuorKX_SetParameterInt(m_depth, set.first, set.second), 0) << set.first << " " << set.second;
    int v = -1;
    EXPECT_EQ(QuorKX_GetParameterInt(m_depth, set.first, &v), 0);
    EXPECT_EQ(v, readBack) << set.first << " " << set.second;
  }
  EXPECT_EQ(QuorKX_SetParameterInt(m_depth, FramePacingParam_FrameRate, 0), 0);
  EXPECT_EQ(QuorKX_SetParameterInt(m_depth, DepthParam_OutputType, DepthOutputType_Distance), 0);

  // A re-initialisation of the library (to the close-range case and back) with the settings in force:
  // it succeeds, and every map after it is the depth of its frame.
  for (int depthCase : {DepthCase_CloseRange, DepthCase_DefaultRange}) {
    const int changes = log.count("successfully change depth case");
    ASSERT_EQ(QuorKX_SetCommandInt(m_depth, DepthCommand_DepthCase, depthCase), 0);
    ASSERT_TRUE(log.waitFor("successfully change depth case", changes + 1)) << depthCase;
    const size_t atChange = frames().size();
    ASSERT_TRUE(waitFrames([&](const std::vector<DepthFrame>& f) { return f.size() >= atChange + 3; }))
        << "no depth after the change to case " << depthCase;
    int current = -1;
    ASSERT_EQ(QuorKX_GetParameterInt(m_depth, DepthParam_DepthCase, &current), 0);
    EXPECT_EQ(current, depthCase);
    const std::vector<DepthFrame> got = frames();
    for (size_t k = atChange + 1; k < got.size(); ++k) {
      const std::vector<float> truth = readFloats(
          m_folder + "/groundtruth/rect_depth/" + frameName(got[k].recordingFrame) + ".f32", kPixels);
      ASSERT_EQ(truth.size(), size_t(kPixels));
      const Accuracy a = accuracyOf(got[k].depth, truth);
      EXPECT_GT(a.valid, 0.5) << "case " << depthCase << ", frame " << got[k].sequence;
      EXPECT_LT(a.median, 5.0) << "case " << depthCase << ", frame " << got[k].sequence;
    }
  }
  // Nothing refused reached the library.
  EXPECT_EQ(log.count("depth change case failed"), 0);
  for (const char* complaint :
       {"Invalid output depth type", "Invalid size in median filter", "Invalid radius in guided filter",
        "Invalid focal length", "Invalid baseline", "Invalid engine type"})
    EXPECT_EQ(log.count(complaint), 0) << complaint;
}

}  // namespace
