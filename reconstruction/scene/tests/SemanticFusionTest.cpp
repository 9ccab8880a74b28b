// The semantic fusion controller: keyframe selection, the argmax, the fusion jobs with their progress
// and failures, the label fusion into a small volume, the debug images and the two dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ImageLibrarySuppressions.h"
#include "ReconEvents.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "ScopedWorkDir.h"
#include "SemanticFusionController.h"
#include "SemanticImages.h"
#include "VolumeTestSupport.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 32, kH = 24, kPixels = kW * kH;

// The progress values sent so far; the fusion job sends them from its own thread.
std::mutex g_progressLock;
std::vector<std::string> g_progress;
std::vector<std::string> Progress()
{
  std::lock_guard<std::mutex> lock(g_progressLock);
  return g_progress;
}
void ClearProgress()
{
  std::lock_guard<std::mutex> lock(g_progressLock);
  g_progress.clear();
}
void RecordProgress(const EventData* e)
{
  std::lock_guard<std::mutex> lock(g_progressLock);
  if (e->code == 48) g_progress.push_back(e->message);
}

// A navigator whose count grows on the calls the script marks.
class ScriptedNavigator : public Navigator {
public:
  explicit ScriptedNavigator(std::vector<bool> grows) : _grows(std::move(grows)) {}
  int AddKeyframe(const uchar4*, const Quor::Matrix4x4&) override
  {
    if (_calls < _grows.size() && _grows[_calls]) ++_count;
    if (_calls >= _grows.size() && !_grows.empty() && _grows.back()) ++_count;
    ++_calls;
    return _count;
  }
  int GetNumKeyframes() override { return _count; }

private:
  std::vector<bool> _grows;
  size_t _calls = 0;
  int _count = 0;
};

RayCastParams LabelCastParams(uint32_t blocks)
{
  RayCastParams rp{};
  rp.m_viewMatrix = Quor::Matrix4x4::Identity();
  rp.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  rp.m_maxNumRayZBoundBox = 15 * blocks;
  rp.m_minDepth = 0.4f;
  rp.m_maxDepth = 4.0f;
  rp.m_rayIncrement = 0.8f * 0.06f;
  rp.m_thresSampleDist = rp.m_rayIncrement * 50.5f;
  rp.m_thresDist = rp.m_rayIncrement * 50.0f;
  rp.m_useColor = true;
  rp.m_useLabel = true;
  return rp;
}

// A label colour map of 256 entries in the working directory, as the dumps read it.
void WriteColourMap()
{
  fs::create_directories("colormap");
  cv::Mat map(1, 256, CV_8UC3);
  for (int v = 0; v < 256; ++v)
    map.at<cv::Vec3b>(0, v) = cv::Vec3b(static_cast<uchar>(v), 255 - v, 7 * v % 256);
  ASSERT_TRUE(cv::imwrite("colormap/colormap_16_labels.png", map));
}

// A small volume holding a plane 1 m in front of the identity pose (its right half empty when asked),
// the engine's lock, ray caster and navigator, and a controller over them. Each test works in a folder of
// its own: the colour map, the dumps and their folders are written by relative names, and the tests run
// side by side.
class FusionRig : public recontest::EventTest {
protected:
  tracktest::ScopedWorkDir workDir_;

  FusionRig()
      : params_(voltest::SmallParams(20000, 12000, 1)),
        volume_(params_),
        camera_(voltest::Camera(kW, kH, 26.0f, 15.5f, 11.5f)),
        engineCast_(LabelCastParams(params_.m_numSDFBlocks), camera_)
  {
  }

  void SetUp() override
  {
    recontest::EventTest::SetUp();
    IEventHandler* h = IEventHandlerManager::CreateHandlerManager()->CreateHandler("SemanticFusionProgress");
    h->EnableStdOut(false);
    h->AddCallback(0, "Progress", &RecordProgress);
    progress_ = h;
    ClearProgress();
    WriteColourMap();
    settings_.adapterWidth = kW;
    settings_.adapterHeight = kH;
    settings_.voxelBlockCount = params_.m_numSDFBlocks;
    settings_.enableRefinement = false;
    engine_.lock = &lock_;
    engine_.volume = [this] { return volumePtr_; };
    engine_.rayCast = [this] { return castPtr_; };
    engine_.navigator = [this] { return navigator_; };
    engine_.restream = [this] { ++restreams_; };
    // The controllers' clock: each frame offered is clockStepMs_ later than the one before, past the
    // queue pause unless a test says otherwise.
    engine_.clockMs = [this] { return clockMs_ += clockStepMs_; };
  }

  void FusePlane(bool rightHalfEmpty)
  {
    voltest::Frame f = voltest::PlaneFrame(camera_, 1.0f);
    if (rightHalfEmpty) {
      for (int y = 0; y < kH; ++y)
        for (int x = kW / 2; x < kW; ++x) f.depth[static_cast<size_t>(y) * kW + x] = -INFINITY;
      f.Upload();
    }
    for (int i = 0; i < 3; ++i)
      volume_.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, camera_,
                        voltest::NoBoundary(), 1);
  }

  std::unique_ptr<SemanticFusionController> Make(SemanticSegmentationCallback segmenter = nullptr)
  {
    if (!segmenter) segmenter = [](const unsigned char*, float* p) { UniformSegmenter(p, 5); };
    return std::make_unique<SemanticFusionController>(settings_, &camera_, &engine_, std::move(segmenter),
                                                      progress_, !settings_.labelFromExternalSrc);
  }

  // Posteriors of one winning label at 0.9, the rest sharing 0.1.
  static void UniformSegmenter(float* p, int label)
  {
    for (int c = 0; c < kSemanticClasses; ++c)
      std::fill(p + static_cast<size_t>(c) * kPixels, p + static_cast<size_t>(c + 1) * kPixels,
                c == label - 1 ? 0.9f : 0.1f / 14);
  }

  std::vector<uint8_t> colour_ = std::vector<uint8_t>(kPixels * 4, 100);
  HashParams params_;
  SceneVolumeManager volume_;
  SceneVolumeManager* volumePtr_ = &volume_;
  CudaCameraParams camera_;
  CUDARayCastSDF engineCast_;
  CUDARayCastSDF* castPtr_ = &engineCast_;
  Navigator* navigator_ = nullptr;
  std::recursive_mutex lock_;
  int restreams_ = 0;
  std::atomic<int64_t> clockMs_{1000000};
  int64_t clockStepMs_ = 1000;
  SemanticFusionEngine engine_;
  SemanticFusionSettings settings_;
  IEventHandler* progress_ = nullptr;
};

TEST_F(FusionRig, ConstructionWithoutHandlerOrEngineReportsAndStops)
{
  KeepErrorsFromThrowing();
  EXPECT_THROW(SemanticFusionController(settings_, &camera_, &engine_, nullptr, nullptr, true),
               std::invalid_argument);
  EXPECT_THROW(SemanticFusionController(settings_, &camera_, nullptr, nullptr, progress_, true),
               std::invalid_argument);
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& e : recontest::Events())
    if (e.type == 2 && e.code == 4095) errors.emplace_back(e.message, e.location);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, "Event logger missing");
  EXPECT_EQ(errors[0].second, "SemanticFusionController::SemanticFusionController:34");
  EXPECT_EQ(errors[1].first, "Reconstruction instance missing");
  EXPECT_EQ(errors[1].second, "SemanticFusionController::SemanticFusionController:36");
}

TEST_F(FusionRig, KeyframeSelection)
{
  struct Case {
    const char* name;
    bool external, cue;
    std::vector<bool> navigator;  // empty: no navigator
    int64_t sinceLastMs;
    bool withLabel, withPosterior;
    bool keyframe;
  };
  const Case cases[] = {
      {"external: a frame with posteriors", true, false, {}, 0, false, true, true},
      {"external: a frame without is dropped, however long ago", true, false, {}, 60000, true, false, false},
      {"cue: a frame with a label image", false, true, {}, 0, true, false, true},
      {"cue: no label image, the 5 s rule does not apply", false, true, {}, 60000, false, true, false},
      {"navigator counts a new keyframe", false, false, {true}, 0, false, false, true},
      {"navigator unchanged, recent keyframe", false, false, {false}, 0, false, false, false},
      {"navigator unchanged, more than 5000 ms since the last",
       false,
       false,
       {false},
       5100,
       false,
       false,
       true},
      {"no navigator, 4900 ms since the last", false, false, {}, 4900, false, false, false},
      {"no navigator, more than 5000 ms since the last", false, false, {}, 5100, false, false, true},
  };
  std::vector<unsigned char> label(kPixels, 3);
  std::vector<float> posterior(static_cast<size_t>(kPixels) * kSemanticClasses, 0.5f);
  clockStepMs_ = 0;
  for (const Case& k : cases) {
    settings_.labelFromExternalSrc = k.external;
    settings_.kfCueFromExternalSrc = k.cue;
    ScriptedNavigator nav(k.navigator);
    navigator_ = k.navigator.empty() ? nullptr : &nav;
    auto c = Make();
    c->SetLastKeyframeTimeMs(clockMs_ - k.sinceLastMs);
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), k.withLabel ? label.data() : nullptr,
                 k.withPosterior ? posterior.data() : nullptr);
    c->WaitQueueTask();
    EXPECT_EQ(c->QueuedCount(), k.keyframe ? 1 : 0) << k.name;
    if (k.keyframe && k.cue) {
      // The cue's label image and posteriors are not kept: the segmenter labels the keyframe.
      EXPECT_EQ(c->KeyframeLabels(0), nullptr) << k.name;
      EXPECT_EQ(c->KeyframePosteriors(0), nullptr) << k.name;
    }
    navigator_ = nullptr;
  }
}

TEST_F(FusionRig, FramesOfferedDuringTheQueuePauseAreDropped)
{
  ScriptedNavigator nav({true});  // every frame offered is a keyframe
  navigator_ = &nav;
  clockStepMs_ = 0;
  auto c = Make();
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  clockMs_ += 99;
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);  // in the 100 ms pause
  c->WaitQueueTask();
  EXPECT_EQ(c->QueuedCount(), 1);
  clockMs_ += 1;
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  c->WaitQueueTask();
  EXPECT_EQ(c->QueuedCount(), 2);
}

// The segmenter runs on the worker holding none of the store's locks: frames offered meanwhile, each
// past the queue pause, are all kept and become keyframes once the worker gets to them.
TEST_F(FusionRig, FramesOfferedWhileASlowSegmenterRunsAreKept)
{
  settings_.kfCueFromExternalSrc = true;  // a frame with a label image is a keyframe
  std::mutex gate;
  std::condition_variable opened;
  bool inSegmenter = false, open = false;
  auto c = Make([&](const unsigned char*, float* p) {
    std::unique_lock<std::mutex> lock(gate);
    inSegmenter = true;
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
    UniformSegmenter(p, 5);
  });
  const std::vector<unsigned char> label(kPixels, 5);
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), label.data(), nullptr);
  c->WaitQueueTask();
  ASSERT_EQ(c->QueuedCount(), 1);
  c->ExecuteTasks(1);
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(60), [&] { return inSegmenter; }));
  }
  for (int i = 0; i < 3; ++i)
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), label.data(), nullptr);
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  c->WaitExecuteTask();
  c->WaitQueueTask();
  EXPECT_EQ(c->FusedCount(), 1);
  EXPECT_EQ(c->QueuedCount(), 4);
}

TEST(SemanticArgmax, LabelIsOnePlusTheFirstLargestPlane)
{
  struct Case {
    const char* name;
    std::vector<float> planes;
    int label;
    float confidence;
  };
  std::vector<float> tie(15, 0.1f);
  tie[3] = tie[7] = 0.4f;
  std::vector<float> last(15, 0.01f);
  last[14] = 0.8f;
  const Case cases[] = {{"all equal and positive", std::vector<float>(15, 0.2f), 1, 0.2f},
                        {"all zero", std::vector<float>(15, 0.0f), 1, 0.0f},
                        {"all negative", std::vector<float>(15, -1.0f), 1, 0.0f},
                        {"a tie keeps the lower class", tie, 4, 0.4f},
                        {"the last plane", last, 15, 0.8f}};
  for (const Case& k : cases) {
    // Two pixels, the second all zero, so that the planes' stride is exercised.
    std::vector<float> p(30, 0.0f);
    for (int c = 0; c < 15; ++c) p[static_cast<size_t>(c) * 2] = k.planes[static_cast<size_t>(c)];
    unsigned char labels[2] = {};
    SemanticFusionController::LabelFromPosteriors(p.data(), labels, 2);
    EXPECT_EQ(labels[0], k.label) << k.name;
    EXPECT_FLOAT_EQ(p[0], k.confidence) << k.name;
    EXPECT_EQ(labels[1], 1) << k.name;
  }
}

TEST(SemanticResTest, EveryPosteriorPlaneReachesItsSlot)
{
  SemanticRes res(kW, kH);
  std::vector<float> planes(static_cast<size_t>(kPixels) * 15);
  for (int c = 0; c < 15; ++c)
    for (int i = 0; i < kPixels; ++i) planes[static_cast<size_t>(c) * kPixels + i] = c + 0.001f * i;
  res.HostPosteriorFmtToTexObj(planes.data());
  if (!Quor::gpu::GetDefaultDevice().IsCPU()) GTEST_SKIP() << "reads the textures on the host";
  for (int c = 0; c < 15; ++c)
    for (int y : {0, kH - 1})
      for (int x : {0, 5, kW - 1})
        EXPECT_FLOAT_EQ(res.posteriorTex.textures[c + 1].Read(x, y), c + 0.001f * (y * kW + x)) << c;
  // The fusion's upload of the confidence plane alone leaves the other slots as they were.
  for (float& v : planes) v += 100.0f;
  res.HostPosteriorFmtToTexObj(planes.data(), 1);
  EXPECT_FLOAT_EQ(res.posteriorTex.textures[1].Read(5, 0), 100.005f);
  EXPECT_FLOAT_EQ(res.posteriorTex.textures[2].Read(5, 0), 1.005f);
}

class FusionJobs : public FusionRig {
protected:
  // Keyframes from an external source (no pause, one per frame with posteriors).
  void QueueExternal(SemanticFusionController& c, int count)
  {
    std::vector<float> posterior(static_cast<size_t>(kPixels) * kSemanticClasses);
    UniformSegmenter(posterior.data(), 5);
    for (int i = 0; i < count; ++i) {
      c.QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, posterior.data());
      c.WaitQueueTask();
    }
  }
};

TEST_F(FusionJobs, ProgressSequences)
{
  settings_.labelFromExternalSrc = true;
  FusePlane(false);
  struct Case {
    int queued, n;
    std::vector<std::string> progress;
    int fused;
  };
  const Case cases[] = {{3, 3, {"0", "16", "33", "50", "66", "83", "100"}, 3},
                        {3, 1, {"0", "50", "100"}, 1},
                        {1, 1, {"0", "50", "100"}, 1},
                        {2, 0, {"100"}, 0},
                        {0, 5, {"100"}, 0}};
  for (const Case& k : cases) {
    auto c = Make();
    QueueExternal(*c, k.queued);
    ClearProgress();
    restreams_ = 0;
    c->ExecuteTasks(k.n);
    c->WaitExecuteTask();
    EXPECT_EQ(Progress(), k.progress) << k.queued << " queued, N = " << k.n;
    EXPECT_EQ(c->FusedCount(), k.fused);
    EXPECT_EQ(restreams_, k.queued > 0 ? 1 : 0);
  }
}

// Waits, with a generous bound, until the controller has no fusion outstanding.
bool WaitUntilNoFusionPending(const SemanticFusionController& c)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c.FusionPending()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A segmenter that, when asked to, holds its first call until the test opens it.
class GatedSegmenter {
public:
  explicit GatedSegmenter(bool holdFirst) : _hold(holdFirst) {}
  SemanticSegmentationCallback Callback()
  {
    return [this](const unsigned char*, float* p) {
      std::unique_lock<std::mutex> lock(_lock);
      if (_calls++ == 0 && _hold) {
        _entered = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open; });
      }
      FusionRig_UniformSegmenter(p, 5);
    };
  }
  bool WaitEntered()
  {
    std::unique_lock<std::mutex> lock(_lock);
    return _changed.wait_for(lock, std::chrono::seconds(60), [this] { return _entered || !_hold; });
  }
  void Open()
  {
    {
      std::lock_guard<std::mutex> lock(_lock);
      _open = true;
    }
    _changed.notify_all();
  }
  static void FusionRig_UniformSegmenter(float* p, int label)
  {
    for (int c = 0; c < kSemanticClasses; ++c)
      std::fill(p + static_cast<size_t>(c) * kPixels, p + static_cast<size_t>(c + 1) * kPixels,
                c == label - 1 ? 0.9f : 0.1f / 14);
  }

private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _hold;
  bool _entered = false, _open = false;
  int _calls = 0;
};

TEST_F(FusionJobs, ARunningJobIsPolledAndAFinishedOneOnlyCollected)
{
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  GatedSegmenter segmenter(true);
  auto c = Make(segmenter.Callback());
  for (int i = 0; i < 2; ++i) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
  }
  ASSERT_EQ(c->QueuedCount(), 2);
  c->ExecuteTasks(1);
  ASSERT_TRUE(segmenter.WaitEntered());
  ClearProgress();
  c->ExecuteTasks(1);  // running: returns without an event
  EXPECT_TRUE(Progress().empty());
  segmenter.Open();
  ASSERT_TRUE(WaitUntilNoFusionPending(*c));  // finished
  ClearProgress();
  c->ExecuteTasks(1);  // finished: only collected
  EXPECT_TRUE(Progress().empty());
  EXPECT_EQ(c->FusedCount(), 1);
  c->ExecuteTasks(1);  // starts the next job
  c->WaitExecuteTask();
  EXPECT_EQ(c->FusedCount(), 2);
}

// Before an export every keyframe is fused, whatever state the last job is in: finished and not
// collected, or still running while another keyframe is stored.
TEST_F(FusionJobs, AFlushFusesEveryKeyframe)
{
  FusePlane(false);
  settings_.enableDebugDump = true;  // keyframes kept, for the dump
  fs::create_directories("flushed");
  settings_.datasetFolderPath = fs::absolute("flushed").string();
  enum class Flush { FlushTasks, Dump };
  struct Case {
    const char* name;
    Flush flush;
    bool running;  // the first job still in its segmenter when the third keyframe is offered
  };
  const Case cases[] = {{"FlushTasks after a finished job", Flush::FlushTasks, false},
                        {"the evaluation dump after a finished job", Flush::Dump, false},
                        {"FlushTasks, a keyframe stored while the job ran", Flush::FlushTasks, true},
                        {"the evaluation dump, a keyframe stored while the job ran", Flush::Dump, true}};
  for (const Case& k : cases) {
    ScriptedNavigator nav({true});
    navigator_ = &nav;
    GatedSegmenter segmenter(k.running);
    auto c = Make(segmenter.Callback());
    for (int i = 0; i < 2; ++i) {
      c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
      c->WaitQueueTask();
    }
    c->ExecuteTasks(1);
    if (k.running) {
      ASSERT_TRUE(segmenter.WaitEntered()) << k.name;
      c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
      segmenter.Open();
    } else {
      ASSERT_TRUE(WaitUntilNoFusionPending(*c)) << k.name;
      ASSERT_EQ(c->FusedCount(), 1) << k.name;
    }
    const int stored = k.running ? 3 : 2;
    switch (k.flush) {
      case Flush::FlushTasks:
        c->FlushTasks();
        break;
      case Flush::Dump:
        c->DumpAllRayCastLabel();
        EXPECT_TRUE(fs::exists("flushed/Eval/FUSIONED_00000" + std::to_string(stored - 1) + ".png"))
            << k.name;
        break;
    }
    EXPECT_EQ(c->QueuedCount(), stored) << k.name;
    EXPECT_EQ(c->FusedCount(), stored) << k.name;
    navigator_ = nullptr;
  }
}

// Refinement switched on after the controller was made: the next fusion makes the refiner and refines.
TEST_F(FusionJobs, RefinementSwitchedOnLaterRefines)
{
  FusePlane(false);
  settings_.enableRefinement = false;
  settings_.refine.validWeight = 1;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make([](const unsigned char*, float* p) { UniformSegmenter(p, 12); });
  EXPECT_FALSE(c->HasRefiner());
  settings_.enableRefinement = true;
  c->UpdateSettings(settings_);
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  c->WaitQueueTask();
  c->ExecuteTasks(1);
  c->WaitExecuteTask();
  ASSERT_EQ(c->FusedCount(), 1);
  ASSERT_TRUE(c->HasRefiner());
  EXPECT_EQ(c->Refiner()->CallCount(), 1u);
  navigator_ = nullptr;
}

// Two controllers of one process (two engines) each keep their own keyframe clock, refinement trigger
// count and dump number.
TEST_F(FusionJobs, TwoControllersKeepTheirOwnClocksAndCounters)
{
  FusePlane(false);
  settings_.enableRefinement = true;
  settings_.refine.validWeight = 1;
  settings_.refine.triggerInterval = 2;
  settings_.enableDebugDump = true;
  settings_.saveDebugDumpToFile = true;
  clockStepMs_ = 0;
  ScriptedNavigator navA({false}), navB({false});  // keyframes by the 5 s rule alone
  navigator_ = &navA;
  auto a = Make();
  navigator_ = &navB;
  auto b = Make();
  for (SemanticFusionController* c : {a.get(), b.get()}) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    EXPECT_EQ(c->QueuedCount(), 1);  // the first frame of each is a keyframe
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
    ASSERT_EQ(c->FusedCount(), 1);
    ASSERT_TRUE(c->HasRefiner());
    EXPECT_EQ(c->Refiner()->CallCount(), 1u);
    // Each controller's first keyframe dump is number 0 (the folder holds the newest one's files).
    EXPECT_TRUE(fs::exists("SegDump/color_000000.jpg"));
  }
  navigator_ = nullptr;
}

// The keyframe debug dump cannot stop a fusion: without a colour map file the built-in map colours the
// labels, and a dump folder that cannot be made is a warning. Every job fuses its own keyframe once.
TEST_F(FusionJobs, ADebugDumpThatCannotUseItsFilesFusesOn)
{
  FusePlane(false);
  settings_.enableDebugDump = true;
  settings_.saveDebugDumpToFile = true;
  struct Case {
    const char* name;
    bool colourMapFile, dumpFolderIsAFile;
  };
  const Case cases[] = {{"no colour map file", false, false}, {"the dump folder is a file", true, true}};
  for (const Case& k : cases) {
    fs::remove_all("SegDump");
    if (k.dumpFolderIsAFile) std::ofstream("SegDump") << "x";
    fs::remove_all("colormap");
    if (k.colourMapFile) WriteColourMap();
    recontest::Events().clear();
    ScriptedNavigator nav({true});
    navigator_ = &nav;
    auto c = Make();
    cv::Mat colour, depth, label;
    for (int i = 1; i <= 2; ++i) {
      c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
      c->WaitQueueTask();
      c->ExecuteTasks(1);
      EXPECT_NO_THROW(c->WaitExecuteTask()) << k.name;
      EXPECT_EQ(c->FusedCount(), i) << k.name;
      ASSERT_TRUE(c->GetLatestDebugImages(colour, depth, label)) << k.name;
    }
    const cv::Mat map = k.colourMapFile ? cv::imread("colormap/colormap_16_labels.png", cv::IMREAD_COLOR)
                                        : SemanticImages::BuiltInLabelColourMap();
    EXPECT_EQ(label.at<cv::Vec3b>(3, 3), map.at<cv::Vec3b>(0, 5)) << k.name;
    int warnings = 0;
    for (const auto& e : recontest::Events()) warnings += e.type == 1 ? 1 : 0;
    EXPECT_EQ(warnings > 0, k.dumpFolderIsAFile) << k.name;
    if (!k.dumpFolderIsAFile) {
      EXPECT_TRUE(fs::exists("SegDump/label_000001.jpg")) << k.name;
    }
    navigator_ = nullptr;
    fs::remove_all("SegDump");
  }
}

// The evaluation dump runs on the worker, in turn with the frames offered from another thread meanwhile:
// it reads the keyframe store as no one changes it (run under ThreadSanitizer too).
TEST_F(FusionJobs, EvaluationDumpBesideFramesOffered)
{
  FusePlane(false);
  settings_.labelFromExternalSrc = true;  // every frame with posteriors is a keyframe, all kept
  fs::create_directories("beside");
  settings_.datasetFolderPath = fs::absolute("beside").string();
  auto c = Make();
  QueueExternal(*c, 2);
  c->ExecuteTasks(2);
  c->WaitExecuteTask();
  std::vector<float> posterior(static_cast<size_t>(kPixels) * kSemanticClasses);
  UniformSegmenter(posterior.data(), 12);
  std::thread frames([&] {
    for (int i = 0; i < 20; ++i)
      c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, posterior.data());
  });
  c->DumpAllRayCastLabel();
  c->DumpAllRayCastLabel();
  frames.join();
  c->WaitQueueTask();
  EXPECT_EQ(c->QueuedCount(), 22);
  const int fused = c->FusedCount();
  EXPECT_GE(fused, 2);
  int written = 0;
  for (const auto& e : fs::directory_iterator("beside/Eval"))
    written += e.path().filename().string().rfind("FUSIONED_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(written, fused);
}

TEST_F(FusionJobs, AFailedJobIsRethrownAndItsKeyframesFusedByTheNext)
{
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  bool fail = true;
  auto c = Make([&](const unsigned char*, float* p) {
    UniformSegmenter(p, 5);
    if (fail) throw std::runtime_error("segmentation failed");
  });
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  c->WaitQueueTask();
  c->ExecuteTasks(10);
  EXPECT_THROW(c->WaitExecuteTask(), std::runtime_error);
  EXPECT_EQ(c->FusedCount(), 0);
  // The failed keyframe kept no half-made posteriors: the next job segments it again.
  EXPECT_EQ(c->KeyframePosteriors(0), nullptr);
  c->ExecuteTasks(10);
  // A finished job that failed is rethrown by the request that collects it, too.
  while (c->FusedCount() == 0) {
    try {
      c->ExecuteTasks(10);
    } catch (const std::runtime_error&) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fail = false;
  c->ExecuteTasks(10);
  c->WaitExecuteTask();
  EXPECT_EQ(c->FusedCount(), 1);
}

// The label cast of the engine's ray caster after fusion: label per pixel, -inf depth where no surface.
struct LabelCast {
  std::vector<float4> colours;
  std::vector<float> depth;
};
LabelCast CastLabels(CUDARayCastSDF& cast, SceneVolumeManager& volume)
{
  volume.m_cameraToWorld = Quor::Matrix4x4::Identity();
  volume.m_worldToCamera = Quor::Matrix4x4::Identity();
  DataProcessUtil::UpdateConstCudaHashParams(volume);
  volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
  DataProcessUtil::UpdateConstCudaHashParams(volume);
  cast.render(volume.GetSceneData(), volume, Quor::Matrix4x4::Identity());
  LabelCast out{std::vector<float4>(kPixels), std::vector<float>(kPixels)};
  (void)Quor::gpu::Memcpy(out.colours.data(), cast.getRayCastData().d_colors, sizeof(float4) * kPixels,
                          Quor::gpu::MemcpyDeviceToHost);
  (void)Quor::gpu::Memcpy(out.depth.data(), cast.getRayCastData().d_depth, sizeof(float) * kPixels,
                          Quor::gpu::MemcpyDeviceToHost);
  return out;
}

// Of that cast: the pixels with a surface, and of them those labelled `label`.
std::pair<int, int> CastHitsAndLabelled(CUDARayCastSDF& cast, SceneVolumeManager& volume, int label)
{
  const LabelCast labels = CastLabels(cast, volume);
  int hits = 0, labelled = 0;
  for (int i = 0; i < kPixels; ++i) {
    if (!std::isfinite(labels.depth[i])) continue;
    ++hits;
    labelled += std::lround(labels.colours[i].w * 255.0f) == label ? 1 : 0;
  }
  return {hits, labelled};
}

TEST_F(FusionJobs, KeyframeLabelsReachTheVolumeAndTheLabelCast)
{
  FusePlane(false);
  for (bool refine : {false, true}) {
    settings_.enableRefinement = refine;
    settings_.refine.validWeight = 1;
    ScriptedNavigator nav({true});
    navigator_ = &nav;
    const int label = refine ? 12 : 5;
    auto c = Make([label](const unsigned char*, float* p) { UniformSegmenter(p, label); });
    EXPECT_EQ(c->HasRefiner(), refine);
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
    ASSERT_EQ(c->FusedCount(), 1);
    const auto [hits, labelled] = CastHitsAndLabelled(engineCast_, volume_, label);
    EXPECT_GT(hits, kPixels * 9 / 10) << refine;
    EXPECT_EQ(labelled, hits) << refine;
    navigator_ = nullptr;
  }
}

// One job fuses two keyframes of the same view, labelled 5 and then 12 (the first keyframe's labels go to
// the device before the job takes the engine lock): the second keyframe's own labels reach the volume,
// replacing the first's, whose confidence has decayed below theirs.
TEST_F(FusionJobs, EachKeyframeOfAJobFusesItsOwnLabels)
{
  FusePlane(false);
  settings_.enableRefinement = false;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  int calls = 0;
  auto c = Make([&calls](const unsigned char*, float* p) { UniformSegmenter(p, calls++ == 0 ? 5 : 12); });
  for (int i = 0; i < 2; ++i) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
  }
  ASSERT_EQ(c->QueuedCount(), 2);
  c->ExecuteTasks(2);
  c->WaitExecuteTask();
  ASSERT_EQ(c->FusedCount(), 2);
  const auto [hits, twelve] = CastHitsAndLabelled(engineCast_, volume_, 12);
  EXPECT_GT(hits, kPixels * 9 / 10);
  EXPECT_EQ(twelve, hits);
  navigator_ = nullptr;
}

// The refinement infers without the engine lock. A volume emptied meanwhile (here by the restream that
// follows the gathering) and fused again at the same place gets none of its labels: they belonged to the
// voxels that were emptied.
TEST_F(FusionJobs, ARefinementOfAVolumeEmptiedMeanwhileWritesNothing)
{
  FusePlane(false);
  settings_.enableRefinement = true;
  settings_.refine.validWeight = 1;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  for (const bool emptied : {false, true}) {
    engine_.restream = [this, emptied] {
      if (!emptied) return;
      volume_.Reset();
      FusePlane(false);
    };
    auto c = Make([](const unsigned char*, float* p) { UniformSegmenter(p, 12); });
    ASSERT_TRUE(c->HasRefiner());
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
    ASSERT_EQ(c->FusedCount(), 1);
    const auto [hits, twelve] = CastHitsAndLabelled(engineCast_, volume_, 12);
    EXPECT_GT(hits, kPixels * 9 / 10) << emptied;
    EXPECT_EQ(twelve, emptied ? 0 : hits) << emptied;
  }
  navigator_ = nullptr;
}

TEST_F(FusionJobs, RefinerNeedsColourAtTheDistanceResolution)
{
  settings_.enableRefinement = true;
  struct Case {
    bool colour;
    float colourVoxel;
    bool refiner;
  };
  for (const Case k : {Case{true, 0.01f, true}, Case{true, 0.012f, true}, Case{true, 0.005f, false},
                       Case{false, 0.01f, false}}) {
    settings_.colorInformation = k.colour;
    settings_.colorVoxelSize = k.colourVoxel;
    EXPECT_EQ(Make()->HasRefiner(), k.refiner) << k.colour << " " << k.colourVoxel;
  }
}

TEST_F(FusionJobs, DebugImagesSwitchOnAtTheFirstRequestAndComeOncePerJob)
{
  FusePlane(false);
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make();
  cv::Mat colour, depth, label;
  EXPECT_TRUE(c->ReleasesAfterFusion());
  // A keyframe fused before the images are switched on builds none.
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  c->WaitQueueTask();
  c->ExecuteTasks(1);
  c->WaitExecuteTask();
  EXPECT_FALSE(c->GetLatestDebugImages(colour, depth, label));
  EXPECT_TRUE(c->DebugImagesOn());
  EXPECT_FALSE(c->ReleasesAfterFusion());
  EXPECT_FALSE(c->GetLatestDebugImages(colour, depth, label));  // nothing built yet
  for (int i = 0; i < 3; ++i) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
  }
  c->ExecuteTasks(3);
  c->WaitExecuteTask();
  ASSERT_TRUE(c->GetLatestDebugImages(colour, depth, label));
  EXPECT_EQ(colour.size(), cv::Size(kW, kH));
  EXPECT_EQ(colour.type(), CV_8UC3);
  EXPECT_EQ(depth.type(), CV_8UC3);
  EXPECT_EQ(label.type(), CV_8UC3);
  // The label image went through the confidence mask (0.9 >= 0.8 keeps label 5) and the colour map.
  EXPECT_EQ(label.at<cv::Vec3b>(3, 3), cv::Vec3b(5, 250, 35));
  EXPECT_FALSE(c->GetLatestDebugImages(colour, depth, label));
  // Kept, not released, for the evaluation dump; the one fused before the switch was released.
  EXPECT_NE(c->KeyframeLabels(3), nullptr);
  EXPECT_EQ(c->KeyframeLabels(0), nullptr);
}

std::set<std::string> FilesIn(const std::string& folder)
{
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(FusionJobs, KeyframeDumpKeepsTheNewestFiveFilesAndLeavesForeignFilesAlone)
{
  FusePlane(false);
  fs::create_directories("SegDump/keep_me");
  std::ofstream("SegDump/notes.txt") << "mine";
  settings_.enableDebugDump = true;
  settings_.saveDebugDumpToFile = true;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make();
  for (int i = 0; i < 10; ++i) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
  }
  ASSERT_EQ(c->FusedCount(), 10);
  std::set<std::string> files = FilesIn("SegDump");
  EXPECT_TRUE(files.count("notes.txt"));
  EXPECT_TRUE(files.count("keep_me"));
  files.erase("notes.txt");
  files.erase("keep_me");
  ASSERT_EQ(files.size(), 5u);
  const std::string number = files.begin()->substr(files.begin()->size() - 10, 6);
  for (const char* prefix : {"color_", "depth_", "label_", "overlay_color_", "overlay_depth_"})
    EXPECT_TRUE(files.count(std::string(prefix) + number + ".jpg")) << prefix << number;
}

TEST_F(FusionJobs, EvaluationDumpWritesFusedAndOwnLabelsWithSixteenWhereNoSurface)
{
  FusePlane(true);
  const fs::path dataset = fs::absolute("dataset_eval");
  fs::create_directories(dataset / "Eval");
  std::ofstream((dataset / "Eval" / "mine.png").string()) << "x";
  settings_.datasetFolderPath = dataset.string();
  settings_.enableDebugDump = true;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make();
  c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
  c->WaitQueueTask();
  c->ExecuteTasks(1);
  c->WaitExecuteTask();
  c->DumpAllRayCastLabel();
  const std::set<std::string> files = FilesIn((dataset / "Eval").string());
  EXPECT_EQ(files, (std::set<std::string>{"mine.png", "FUSIONED_000000.png", "ORIGINAL_000000.png",
                                          "COLOR_FUSIONED_000000.png", "COLOR_ORIGINAL_000000.png",
                                          "CAMERA_000000.txt"}));
  // The view of the keyframe: its pose row by row, then the ray caster's camera.
  std::ifstream view((dataset / "Eval" / "CAMERA_000000.txt").string());
  std::vector<double> numbers;
  for (double v; view >> v;) numbers.push_back(v);
  ASSERT_EQ(numbers.size(), 22u);
  for (int e = 0; e < 16; ++e) EXPECT_EQ(numbers[static_cast<size_t>(e)], e % 5 == 0 ? 1.0 : 0.0) << e;
  const CudaCameraParams& cam = engineCast_.getCameraParams();
  const float camera[6] = {cam.fx, cam.fy, cam.mx, cam.my, float(kW), float(kH)};
  for (int e = 0; e < 6; ++e) EXPECT_EQ(float(numbers[16 + static_cast<size_t>(e)]), camera[e]) << e;
  const cv::Mat fused = cv::imread((dataset / "Eval" / "FUSIONED_000000.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat own = cv::imread((dataset / "Eval" / "ORIGINAL_000000.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat colour =
      cv::imread((dataset / "Eval" / "COLOR_FUSIONED_000000.png").string(), cv::IMREAD_COLOR);
  ASSERT_EQ(fused.type(), CV_8UC1);
  EXPECT_EQ(fused.at<uchar>(kH / 2, 4), 5);
  EXPECT_EQ(fused.at<uchar>(kH / 2, kW - 3), 16);
  EXPECT_EQ(colour.at<cv::Vec3b>(kH / 2, kW - 3), cv::Vec3b(16, 239, 112));
  EXPECT_EQ(own.at<uchar>(kH / 2, kW - 3), 5);
  // Again with nothing fused since: the same files, the foreign one still there.
  c->DumpAllRayCastLabel();
  EXPECT_EQ(FilesIn((dataset / "Eval").string()), files);
}

// The engine may make a new ray caster while the dump runs (the old one then is gone): each keyframe is
// cast with the one the engine holds at that moment.
TEST_F(FusionJobs, EvaluationDumpCastsWithTheEnginesCurrentRayCaster)
{
  FusePlane(false);
  fs::create_directories("current");
  settings_.datasetFolderPath = fs::absolute("current").string();
  settings_.enableDebugDump = true;
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make();
  for (int i = 0; i < 2; ++i) {
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
  }
  c->ExecuteTasks(2);
  c->WaitExecuteTask();
  ASSERT_EQ(c->FusedCount(), 2);
  // A second ray caster of another focal length, which the engine holds from the dump's second look on.
  CUDARayCastSDF remade(LabelCastParams(params_.m_numSDFBlocks),
                        voltest::Camera(kW, kH, 30.0f, 15.5f, 11.5f));
  int looks = 0;
  engine_.rayCast = [&]() -> CUDARayCastSDF* { return looks++ == 0 ? &engineCast_ : &remade; };
  c->DumpAllRayCastLabel();
  engine_.rayCast = [this] { return castPtr_; };
  for (const auto& [file, focal] : {std::pair<const char*, float>{"current/Eval/CAMERA_000000.txt", 26.0f},
                                    std::pair<const char*, float>{"current/Eval/CAMERA_000001.txt", 30.0f}}) {
    std::ifstream view(file);
    std::vector<double> numbers;
    for (double v; view >> v;) numbers.push_back(v);
    ASSERT_EQ(numbers.size(), 22u) << file;
    EXPECT_EQ(float(numbers[16]), focal) << file;
  }
  navigator_ = nullptr;
}

// The debug images switched on after a keyframe was fused and released: the evaluation dump writes the
// keyframes it still holds and says how many it could not, instead of reading the released ones.
TEST_F(FusionJobs, EvaluationDumpSkipsKeyframesReleasedBeforeTheyWereKept)
{
  FusePlane(false);
  fs::create_directories("kept");
  settings_.datasetFolderPath = fs::absolute("kept").string();
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  auto c = Make();
  cv::Mat colour, depth, label;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      EXPECT_FALSE(c->GetLatestDebugImages(colour, depth, label));  // keeps from now on
    }
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
  }
  ASSERT_EQ(c->FusedCount(), 2);
  ASSERT_EQ(c->KeyframeLabels(0), nullptr);
  recontest::Events().clear();
  c->DumpAllRayCastLabel();
  EXPECT_FALSE(fs::exists("kept/Eval/ORIGINAL_000000.png"));
  EXPECT_TRUE(fs::exists("kept/Eval/ORIGINAL_000001.png"));
  EXPECT_TRUE(fs::exists("kept/Eval/FUSIONED_000001.png"));
  int skipped = 0;
  for (const auto& e : recontest::Events())
    skipped += e.type == 1 && e.message.find("1 of 2 keyframes were released") != std::string::npos;
  EXPECT_EQ(skipped, 1);
  navigator_ = nullptr;
}

TEST_F(FusionJobs, EvaluationDumpFailuresAreReported)
{
  FusePlane(false);
  ScriptedNavigator nav({true});
  navigator_ = &nav;
  {
    // Keyframes released after fusion: the error, and the folder untouched.
    auto c = Make();
    settings_.datasetFolderPath = fs::absolute("released").string();
    EXPECT_THROW(c->DumpAllRayCastLabel(), std::exception);
    EXPECT_FALSE(fs::exists("released/Eval"));
  }
  {
    // A dataset "folder" that is a file: the folder cannot be made, and no write succeeds.
    std::ofstream("not_a_folder") << "x";
    settings_.datasetFolderPath = fs::absolute("not_a_folder").string();
    settings_.enableDebugDump = true;
    auto c = Make();
    c->QueueTask(colour_.data(), Quor::Matrix4x4::Identity(), nullptr, nullptr);
    c->WaitQueueTask();
    c->ExecuteTasks(1);
    c->WaitExecuteTask();
    KeepErrorsFromThrowing();
    recontest::Events().clear();
    c->DumpAllRayCastLabel();
    int folder = 0, writes = 0;
    for (const auto& e : recontest::Events()) {
      folder += e.type == 2 && e.code == 65535 ? 1 : 0;
      writes += e.type == 2 && e.code == 254 && e.message == "imwrite failed" ? 1 : 0;
    }
    EXPECT_EQ(folder, 1);
    EXPECT_EQ(writes, 4);
  }
}

}  // namespace
