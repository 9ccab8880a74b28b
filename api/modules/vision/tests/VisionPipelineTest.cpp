// The AI vision and human detection modules as a host reaches them: a host written in C (VisionHost.c)
// links them behind the see-through module over a virtual headset that replays a recording of the
// synthetic room with people in it; the models are fitted here by the model fitter on other recordings of
// the room. Labels and person masks are checked against the recording's ground truth.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"
#include "RecordingMaker.h"
#include "SegModel.h"
#include "TessaroLog.h"
#include "VisionHost.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 640, kH = 480, kPixels = kW * kH;
constexpr int kViews = 3;

struct Frame {
  int module = 0;
  unsigned sequence = 0, timeStamp = 0, recordingFrame = 0;
  float pose[16] = {};
  std::vector<unsigned char> labels;
  std::vector<float> distance;
  bool windowBlank = true;
};

std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<Frame> g_frames;

extern "C" void storeFrame(const VisionHostFrame* f)
{
  Frame c;
  c.module = f->module;
  c.sequence = f->sequence;
  c.timeStamp = f->timeStamp;
  c.recordingFrame = f->recordingFrame;
  std::memcpy(c.pose, f->pose, sizeof c.pose);
  c.labels.assign(f->labels, f->labels + kPixels);
  if (f->distance) c.distance.assign(f->distance, f->distance + kPixels);
  c.windowBlank =
      std::all_of(f->window, f->window + kPixels * 4, [&](unsigned char v) { return v == f->window[0]; });
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frames.push_back(std::move(c));
  g_arrived.notify_all();
}

std::string frameName(unsigned i)
{
  char name[16];
  std::snprintf(name, sizeof name, "%06u", i);
  return name;
}

// The published class of a scene label (bed, ceiling, chair, floor, table, wall; else 0).
int reduced(int label)
{
  switch (label) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    case 10:
      return 5;
    case 12:
      return 6;
    default:
      return 0;
  }
}

// Ground truth of the window: the recording's dataset camera is a 640 x 480 pinhole (focal 525, centre
// 320, 240) at the rectified left camera; the window is the rectified view's pixels (254 + c, 134 + r),
// focal f, centre (575, 375). Each window pixel takes the label of the dataset pixel on its ray.
struct Truth {
  std::vector<unsigned char> labels;  // scene labels; 0 where unknown
  std::vector<float> depth;           // metres along the axis; 0 where nothing is seen
};

class VisionPipelineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    s_root = fs::absolute("vision_" + std::to_string(::getpid()));
    fs::remove_all(s_root);
    auto make = [](const fs::path& folder, uint64_t seed, int frames, double rate, bool truthViews) {
      quorrec::RecordingOptions o;
      o.folder = folder.string();
      o.seed = seed;
      o.frameCount = frames;
      o.frameRate = rate;
      o.people = 2;
      o.writeRectifiedViews = false;
      o.writeRectifiedDepth = truthViews;
      o.writeDataset = truthViews;
      o.writeCameraDepth = true;
      return quorrec::MakeRecording(o);
    };
    // The fitted room models. The fit takes most of the set-up, and CTest runs every case in a process of
    // its own: the first process of a build fits them into a folder named after the binary's time stamp,
    // the others take them.
    const auto stamp = fs::last_write_time(fs::read_symlink("/proc/self/exe")).time_since_epoch().count();
    s_models = fs::absolute("vision_models_" + std::to_string(stamp));
    ASSERT_TRUE(quorseg::FitRoomModels(s_models.string(), s_error)) << s_error;
    // The replayed room: another seed, with people.
    s_recording = s_root / "replay";
    // Three views two seconds apart, replayed in a loop: every run measures each view once, so that the
    // refinement types are compared on the same pixels.
    const quorrec::RecordingResult r = make(s_recording, 9, kViews, 0.5, true);
    ASSERT_TRUE(r.ok) << r.message;
    ::setenv("QUORKX_VR_RECORDING", s_recording.c_str(), 1);
    ::setenv("QUORKX_VR_FRAME_RATE", "0", 1);  // the next frame at every fetch
    s_ready = true;
  }

  static void TearDownTestSuite() { fs::remove_all(s_root); }

  void SetUp() override
  {
    ASSERT_TRUE(s_ready) << s_error;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frames.clear();
  }

  void TearDown() override { VisionHost_Stop(); }

  static Truth truthOf(unsigned frame)
  {
    Truth t;
    t.labels.assign(kPixels, 0);
    t.depth.assign(kPixels, 0.f);
    std::ifstream sceneFile(s_recording / "groundtruth" / "scene.json");
    Json::Value scene;
    sceneFile >> scene;
    const double f = scene["rectified"]["focal"].asDouble();
    const double cx = scene["rectified"]["cx"].asDouble() - 254,
                 cy = scene["rectified"]["cy"].asDouble() - 134;
    const cv::Mat labels = cv::imread(
        (s_recording / "groundtruth" / "dataset" / ("frame-" + frameName(frame) + ".label.png")).string(),
        cv::IMREAD_UNCHANGED);
    if (labels.empty() || f <= 0) return t;
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        const int u = int(std::lround(320 + 525.0 * (c - cx) / f)),
                  v = int(std::lround(240 + 525.0 * (r - cy) / f));
        if (u >= 0 && u < labels.cols && v >= 0 && v < labels.rows)
          t.labels[r * kW + c] = labels.at<uint8_t>(v, u);
      }
    std::ifstream depth(s_recording / "groundtruth" / "rect_depth" / (frameName(frame) + ".f32"),
                        std::ios::binary);
    depth.read(reinterpret_cast<char*>(t.depth.data()), kPixels * sizeof(float));
    return t;
  }

  // Starts the host, waits until frames of `module` showed every view of the recording, stops. All frames
  // in the order they came go to `all`; the first frame of each view is returned.
  std::vector<Frame> run(const VisionHostOptions& options, int module, std::vector<Frame>* all = nullptr)
  {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_frames.clear();
    }
    const char* failed = "";
    const int started = VisionHost_Start(&options, &storeFrame, &failed);
    EXPECT_EQ(started, 0) << failed;
    if (started != 0) return {};
    std::vector<Frame> views(kViews), arrived;
    {
      std::unique_lock<std::mutex> lock(g_mutex);
      auto seen = [&] {
        std::vector<bool> got(kViews, false);
        for (const Frame& f : g_frames)
          if (f.module == module && f.recordingFrame < unsigned(kViews)) got[f.recordingFrame] = true;
        return std::count(got.begin(), got.end(), true) == kViews;
      };
      EXPECT_TRUE(g_arrived.wait_for(lock, std::chrono::seconds(180), seen));
      std::vector<bool> taken(kViews, false);
      for (const Frame& f : g_frames) {
        if (f.module != module) continue;
        arrived.push_back(f);
        if (f.recordingFrame < unsigned(kViews) && !taken[f.recordingFrame]) {
          taken[f.recordingFrame] = true;
          views[f.recordingFrame] = f;
        }
      }
    }
    VisionHost_Stop();
    if (all) *all = arrived;
    views.erase(std::remove_if(views.begin(), views.end(), [](const Frame& f) { return f.labels.empty(); }),
                views.end());
    return views;
  }

  static fs::path s_root, s_models, s_recording;
  static std::string s_error;
  static bool s_ready;
};

fs::path VisionPipelineTest::s_root, VisionPipelineTest::s_models, VisionPipelineTest::s_recording;
std::string VisionPipelineTest::s_error;
bool VisionPipelineTest::s_ready = false;

// Each frame carries its see-through frame's values: sequence rising, time stamp, the left camera's pose.
void expectFrameValues(const std::vector<Frame>& frames)
{
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    SCOPED_TRACE(testing::Message() << "frame " << f.sequence);
    EXPECT_FALSE(f.windowBlank);
    if (k > 0) {
      EXPECT_GT(f.sequence, frames[k - 1].sequence);
      EXPECT_GE(f.timeStamp, frames[k - 1].timeStamp);
    }
    // A rigid pose: orthonormal rotation, last row (0, 0, 0, 1) in column-major storage.
    for (int c = 0; c < 3; ++c) {
      double n = 0;
      for (int r = 0; r < 3; ++r) n += double(f.pose[4 * c + r]) * f.pose[4 * c + r];
      EXPECT_NEAR(n, 1.0, 1e-3);
      EXPECT_EQ(f.pose[4 * c + 3], 0.f);
    }
    EXPECT_EQ(f.pose[15], 1.f);
    EXPECT_GT(std::fabs(f.pose[13]), 0.5f);  // the head stands above the floor
  }
}

TEST_F(VisionPipelineTest, SceneLabelsPerRefinementType)
{
  double accuracy[3] = {}, meanIoU[3] = {};
  for (int refine = 0; refine < 3; ++refine) {
    VisionHostOptions o{};
    const std::string root = s_models.string();
    o.modelRoot = root.c_str();
    o.withAIVision = 1;
    o.refineType = refine;
    std::vector<Frame> all;
    const std::vector<Frame> frames = run(o, ModuleType_AIVision, &all);
    ASSERT_EQ(frames.size(), size_t(kViews));
    expectFrameValues(all);
    std::map<int, std::pair<double, double>> iou;  // class -> intersection, union
    double right = 0, labelled = 0;
    bool truthHas[7] = {};
    for (const Frame& f : frames) {
      const Truth t = truthOf(f.recordingFrame);
      for (int i = 0; i < kPixels; ++i) {
        ASSERT_LE(f.labels[i], 6);
        const int truth = reduced(t.labels[i]), got = f.labels[i];
        if (truth == 0) continue;
        truthHas[truth] = true;
        labelled += 1;
        right += truth == got;
        iou[truth].second += 1;
        if (truth == got) iou[truth].first += 1;
        if (got != truth && got != 0) iou[got].second += 1;
      }
    }
    // Over the classes of the ground truth; a class only predicted makes no class of its own.
    double sum = 0;
    int classes = 0;
    for (const auto& [label, v] : iou) {
      if (!truthHas[label]) continue;
      sum += v.first / v.second;
      ++classes;
    }
    accuracy[refine] = right / std::max(labelled, 1.0);
    meanIoU[refine] = classes ? sum / classes : 0;
    std::printf("AI vision, refinement type %d: %zu frames, pixel accuracy %.4f, mean IoU %.4f\n", refine,
                frames.size(), accuracy[refine], meanIoU[refine]);
  }
  EXPECT_GT(accuracy[0], 0.75);
  EXPECT_GT(meanIoU[0], 0.5);
  // The superpixel vote keeps the labels about as good (it is measured, not required to help).
  EXPECT_GT(accuracy[1], accuracy[0] - 0.05);
}

TEST_F(VisionPipelineTest, PersonMaskAndBlobDistances)
{
  VisionHostOptions o{};
  const std::string root = s_models.string();
  o.modelRoot = root.c_str();
  o.withHumanDetection = 1;
  o.depthStage = 1;
  std::vector<Frame> all;
  const std::vector<Frame> frames = run(o, ModuleType_HumanDetection, &all);
  ASSERT_EQ(frames.size(), size_t(kViews));
  expectFrameValues(all);
  double hit = 0, unite = 0;
  std::vector<double> errors;  // cm, published blob distance against the true depth of person pixels
  for (const Frame& f : frames) {
    const Truth t = truthOf(f.recordingFrame);
    for (int i = 0; i < kPixels; ++i) {
      const bool truth = t.labels[i] == 14, got = f.labels[i] != 0;
      hit += truth && got;
      unite += truth || got;
      if (!got) {
        EXPECT_EQ(f.distance[i], 0.f);
      }
      if (got && truth && f.distance[i] > 0 && t.depth[i] > 0)
        errors.push_back(std::fabs(f.distance[i] - 100.0 * t.depth[i]));
    }
  }
  const double personIoU = unite > 0 ? hit / unite : 0;
  std::sort(errors.begin(), errors.end());
  const double median = errors.empty() ? -1 : errors[errors.size() / 2];
  std::printf(
      "human detection: %zu frames, person IoU %.4f; blob distance against true depth: median %.1f cm over "
      "%zu pixels\n",
      frames.size(), personIoU, median, errors.size());
  EXPECT_GT(personIoU, 0.45);
  ASSERT_FALSE(errors.empty());
  EXPECT_LT(median, 30.0);
}

// Both modules behind one see-through module: each gets its own model's results although the library
// holds one engine at a time.
TEST_F(VisionPipelineTest, BothModulesAtOnce)
{
  VisionHostOptions o{};
  const std::string root = s_models.string();
  o.modelRoot = root.c_str();
  o.withAIVision = 1;
  o.withHumanDetection = 1;
  const char* failed = "";
  ASSERT_EQ(VisionHost_Start(&o, &storeFrame, &failed), 0) << failed;
  auto both = [](const std::vector<Frame>& f) {
    const auto n6 = std::count_if(f.begin(), f.end(), [](const Frame& x) { return x.module == 6; });
    return n6 >= 2 && size_t(f.size() - n6) >= 2;
  };
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_arrived.wait_for(lock, std::chrono::seconds(120), [&] { return both(g_frames); }));
  }
  VisionHost_Stop();
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Frame& f : g_frames) {
    const bool sceneLike =
        std::any_of(f.labels.begin(), f.labels.end(), [](unsigned char v) { return v >= 2 && v <= 6; });
    if (f.module == ModuleType_AIVision) {
      EXPECT_TRUE(sceneLike) << "an AI vision frame without scene classes";
    } else {
      // The person model's mask has one value; scene classes would show several.
      std::vector<int> values(256, 0);
      for (unsigned char v : f.labels) values[v] = 1;
      EXPECT_LE(std::count(values.begin(), values.end(), 1), 2);
    }
  }
}

// Without model files neither module starts: the Part's codes, a log line, and nothing is published.
TEST_F(VisionPipelineTest, MissingModelFolder)
{
  Tessaro_Log::SetMemoryCapture(true);
  Tessaro_Log::TakeCapturedLines();
  const fs::path empty = s_root / "no_models";
  fs::create_directories(empty / "model" / "sceneSemantic");
  fs::create_directories(empty / "model" / "human");
  std::ofstream(empty / "model" / "human" / "human-symbol.json") << "{}";  // the parameter file is missing
  const std::string root = empty.string();
  ASSERT_EQ(QuorKX_Initial(), 0);
  int see = -1, ai = -1, human = -1;
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &see), 0);
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_AIVision, &ai), 0);
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_HumanDetection, &human), 0);
  unsigned char block[368] = {};
  std::memcpy(block, root.data(), root.size());
  const int32_t length = int32_t(root.size()), device = SegmentationDevice_CPU;
  std::memcpy(block + 260, &length, 4);
  std::memcpy(block + 336, &device, 4);  // the AI vision module's device
  std::memcpy(block + 264, &device, 4);  // the human detection module's
  ASSERT_EQ(QuorKX_SetParameterStruct(ai, 0, block), 0);
  ASSERT_EQ(QuorKX_SetParameterStruct(human, 6, block), 0);
  ASSERT_EQ(QuorKX_StartModule(see), 0);
  EXPECT_EQ(QuorKX_StartModule(ai), SegmentationStartError_ModelMissing);
  EXPECT_EQ(QuorKX_StartModule(human), SegmentationStartError_ModelMissing);
  EXPECT_EQ(QuorKX_ModuleLink(see, ai, 1), KXResult_ModuleNotStarted);
  EXPECT_EQ(QuorKX_ModuleLink(see, human, 0), KXResult_ModuleNotStarted);
  const std::vector<std::string> lines = Tessaro_Log::TakeCapturedLines();
  Tessaro_Log::SetMemoryCapture(false);
  auto has = [&](const std::string& a, const std::string& b) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("7001", "missing model path! = ")) << lines.size() << " lines";
  EXPECT_TRUE(has("AI_VisionModule::initial:391", "missing model path"));
  EXPECT_TRUE(has("init_SEG NG", ""));
  // The settings can be mended after a refused start: the struct is refused only once started.
  EXPECT_EQ(QuorKX_SetParameterStruct(ai, 0, block), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_TRUE(g_frames.empty());
}

// Model files that are there but hold no network the library can build: the start is refused with the
// code the header names for it.
TEST_F(VisionPipelineTest, BrokenModelFile)
{
  const fs::path broken = s_root / "broken_models";
  fs::create_directories(broken / "model" / "sceneSemantic");
  std::ofstream(broken / "model" / "sceneSemantic" / "scene-symbol.json") << "{\"nodes\": 3}";
  std::ofstream(broken / "model" / "sceneSemantic" / "scene-0000.params") << "not a parameter file";
  const std::string root = broken.string();
  ASSERT_EQ(QuorKX_Initial(), 0);
  int see = -1, ai = -1;
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &see), 0);
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_AIVision, &ai), 0);
  unsigned char block[368] = {};
  void* p = block;
  ASSERT_EQ(QuorKX_GetParameterStruct(ai, AIVisionParam_Settings, &p), 0);
  std::memset(block, 0, 260);
  std::memcpy(block, root.data(), root.size());
  const int32_t length = int32_t(root.size());
  std::memcpy(block + 260, &length, 4);
  ASSERT_EQ(QuorKX_SetParameterStruct(ai, AIVisionParam_Settings, block), 0);
  ASSERT_EQ(QuorKX_StartModule(see), 0);
  EXPECT_EQ(QuorKX_StartModule(ai), SegmentationStartError_ModelBroken);
}

TEST_F(VisionPipelineTest, SettingsAreRefusedOnceStarted)
{
  VisionHostOptions o{};
  const std::string root = s_models.string();
  o.modelRoot = root.c_str();
  o.withAIVision = 1;
  o.withHumanDetection = 1;
  const char* failed = "";
  ASSERT_EQ(VisionHost_Start(&o, &storeFrame, &failed), 0) << failed;
  unsigned char block[368] = {};
  void* p = block;
  ASSERT_EQ(QuorKX_GetParameterStruct(VisionHost_AIVisionId(), 0, &p), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), root);
  int32_t count = 0;
  std::memcpy(&count, block + 320, 4);
  EXPECT_EQ(count, 640 * 480 * 15);  // as the library reported it for the scene model
  EXPECT_EQ(QuorKX_SetParameterStruct(VisionHost_AIVisionId(), 0, block), KXResult_StructRefused);
  EXPECT_EQ(QuorKX_SetParameterStruct(VisionHost_HumanDetectionId(), 6, block), KXResult_StructRefused);
  // The calibration reached the human detection module's depth settings; its getters answer 1 for them.
  double focal = 0;
  EXPECT_EQ(QuorKX_GetParameterDouble(VisionHost_HumanDetectionId(), 4, &focal), 1);
}

}  // namespace
