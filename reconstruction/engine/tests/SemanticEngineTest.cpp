// Semantic fusion through the reconstructor's interface: the registration, the frame step's hand-over,
// the fusion requests and waits, and the labels the engine's ray cast returns afterwards, on the
// synthetic box room in headset-pose mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SemanticFusionController.h"
#include "SyntheticRoom.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace {

using Quor::Matrix4x4;

std::mutex g_eventsMutex;
std::vector<std::pair<unsigned, std::string>> g_infos;
void Record(const EventData* e)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  if (e->type == 0) g_infos.emplace_back(e->code, e->message);
}
bool LoggedContaining(const std::string& text)
{
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  for (const auto& e : g_infos)
    if (e.second.find(text) != std::string::npos) return true;
  return false;
}

class SemanticEngine : public ::testing::Test {
protected:
  void SetUp() override
  {
    QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
    engine = static_cast<ReconstructionEngine*>(lib);
    IEventHandler* log = lib->GetEventHandlerManager()->GetDefaultHandler();
    log->EnableStdOut(false);
    log->AddCallback(0, "0recorder", Record);
    Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
    s.s_reconsBufferSizeRatio = 0.1f;
    s.m_semanticFusionEnabled = false;
    lib->ApplyConfigPreset(0);
    unsigned source = 0;
    float focal = 525.f;
    ASSERT_TRUE(lib->SetParameter(2, &source, 3));
    ASSERT_TRUE(lib->SetParameter(8, &focal, 4));
    ASSERT_TRUE(lib->Init());
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_infos.clear();
  }
  void TearDown() override { QuorStaticReconstructionLib::ReleaseReconstructorInstance(); }

  static CudaCameraParams Camera()
  {
    CudaCameraParams c = tracktest::Camera640();
    c.mx = 320.f;
    c.my = 240.f;
    c.m_depthMin = 0.1f;
    c.m_depthMax = 10.f;
    return c;
  }
  static Matrix4x4 Pose(int i) { return tracktest::RigidTransform(1.0 * i, 0, 1, 0, 0.01 * i, 0.0, 0.5); }
  int Frame(int i)
  {
    static const std::vector<uint32_t> grey(640 * 480, 0xff808080u);
    const std::vector<float4> p = tracktest::RenderPoints(tracktest::BoxRoom(), Pose(i), Camera());
    std::vector<float> d(p.size(), 0.f);
    for (size_t k = 0; k < p.size(); ++k)
      if (std::isfinite(p[k].z) && p[k].x != -INFINITY) d[k] = p[k].z;
    lib->SetExternalCameraPose(Pose(i));
    lib->SetInputDataRGBA(grey.data(), d.data(), 1.0f);
    return lib->RunTrackingProcess();
  }
  // The labels of the engine's ray cast (label / 255 in the fourth colour component), hit pixels only.
  std::vector<int> CastLabels()
  {
    Quor::gpu::DeviceBuffer<float4> target(640 * 480);
    float4* ptr = target.data();
    EXPECT_TRUE(lib->GetRayCastColor_Device(&ptr));
    std::vector<float4> host(640 * 480);
    (void)Quor::gpu::Memcpy(host.data(), ptr, host.size() * sizeof(float4), Quor::gpu::MemcpyDeviceToHost);
    std::vector<int> labels;
    for (const float4& c : host)
      if (c.x != -INFINITY && std::isfinite(c.w))
        labels.push_back(static_cast<int>(std::lround(c.w * 255.f)));
    return labels;
  }

  QuorStaticReconstructionLib* lib = nullptr;
  ReconstructionEngine* engine = nullptr;
};

void Posteriors(float* p, int label)
{
  for (int c = 0; c < 15; ++c)
    std::fill(p + static_cast<size_t>(c) * 640 * 480, p + static_cast<size_t>(c + 1) * 640 * 480,
              c == label - 1 ? 0.95f : 0.05f / 14);
}

TEST_F(SemanticEngine, RegisteredFusionLabelsTheRoomThatTheRayCastReturns)
{
  cv::Mat a, b, c;
  EXPECT_FALSE(lib->GetSemanticDebugImages(a, b, c));
  std::atomic<int> calls{0}, secondCalls{0};
  lib->RegisterSemanticSegmentationCallback([&](const unsigned char*, float* p) {
    ++calls;
    Posteriors(p, 12);
  });
  // A second registration keeps the first callback.
  lib->RegisterSemanticSegmentationCallback([&](const unsigned char*, float* p) {
    ++secondCalls;
    Posteriors(p, 3);
  });
  ASSERT_NE(engine->g_semanticFusion, nullptr);
  EXPECT_NE(lib->GetEventHandlerManager()->GetHandler("SemanticFusionProgress"), nullptr);
  EXPECT_TRUE(Quor::GlobalAppState::GetInstance().m_semanticFusionEnabled);
  EXPECT_TRUE(engine->g_rayCast->getRayCastParams().m_useLabel);
  ASSERT_TRUE(lib->Start());
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Frame(i), 0);
    lib->SemanticFusion(1);
  }
  lib->SemanticFusionFlushAllTasks();
  lib->SemanticFusionSyncAfterConsume();
  lib->SemanticFusionFlushAllTasks();
  lib->SemanticFusionSyncAfterConsume();
  EXPECT_GE(calls.load(), 1);
  EXPECT_EQ(secondCalls.load(), 0);
  // Back at the first keyframe's pose (the camera moved too little for another): its view is labelled.
  // The engine's ray cast is the model at the frame's start pose, so the second frame there shows it.
  ASSERT_EQ(Frame(0), 0);
  ASSERT_EQ(Frame(0), 0);
  const std::vector<int> labels = CastLabels();

  ASSERT_GT(labels.size(), 100000u);
  size_t wall = 0;
  for (int l : labels) wall += l == 12 ? 1 : 0;
  EXPECT_GT(wall, labels.size() * 97 / 100);
  EXPECT_TRUE(lib->Stop());
}

TEST_F(SemanticEngine, AFailedFusionJobIsReportedByTheWait)
{
  lib->RegisterSemanticSegmentationCallback(
      [](const unsigned char*, float*) { throw std::runtime_error("model went away"); });
  ASSERT_TRUE(lib->Start());
  ASSERT_EQ(Frame(0), 0);
  engine->g_semanticFusion->WaitQueueTask();
  lib->SemanticFusion(1);
  lib->SemanticFusionSyncAfterConsume();
  EXPECT_TRUE(LoggedContaining("SemanticFusionSyncAfterConsume Failed Due to Exception: model went away"));
  EXPECT_EQ(engine->g_semanticFusion->FusedCount(), 0);
  EXPECT_TRUE(lib->Stop());
}

// Which frames become semantic keyframes does not depend on the relocaliser's keyframe job, which adds
// the same poses to its navigator from another thread: forced to run before the fusion's decision on
// every frame, or after it, the fusion keeps the same keyframes.
TEST_F(SemanticEngine, KeyframeChoiceDoesNotDependOnTheRelocalisersKeyframeJob)
{
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const bool relocalise = s.s_relocEnabled;
  s.s_relocEnabled = true;
  ASSERT_TRUE(lib->Destroy());
  ASSERT_TRUE(lib->Init());
  s.s_relocEnabled = relocalise;
  ASSERT_NE(engine->g_relocalizer, nullptr);
  lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float* p) { Posteriors(p, 12); });
  ASSERT_NE(engine->g_semanticFusion, nullptr);
  // Frames 150 ms apart on the fusion's clock: past the queue pause, well within the 5 s rule, so the
  // navigator's rule alone decides after the first frame.
  int64_t clock = 0;
  engine->m_semanticEngine->clockMs = [&clock] { return clock += 150; };
  ASSERT_TRUE(lib->Start());
  static const std::vector<uint32_t> grey(640 * 480, 0xff808080u);
  const uchar4* colour = reinterpret_cast<const uchar4*>(grey.data());
  std::vector<std::vector<Matrix4x4>> chosen;
  for (const bool relocaliserFirst : {true, false, true}) {
    SemanticFusionController& fusion = *engine->g_semanticFusion;
    const int before = fusion.QueuedCount();
    // 0 to 21 degrees in steps of 3: the navigator's 15 degrees are passed once.
    for (int i = 0; i < 8; ++i) {
      if (relocaliserFirst) engine->g_relocalizer->AddKeyframe(colour, Pose(3 * i));
      ASSERT_EQ(Frame(3 * i), 0);
      if (engine->m_keyframeTask.valid()) engine->m_keyframeTask.wait();
      fusion.WaitQueueTask();
      if (!relocaliserFirst) engine->g_relocalizer->AddKeyframe(colour, Pose(3 * i));
    }
    std::vector<Matrix4x4> poses;
    for (int k = before; k < fusion.QueuedCount(); ++k) poses.push_back(fusion.KeyframePose(k));
    chosen.push_back(poses);
  }
  ASSERT_FALSE(chosen[0].empty());
  for (size_t run = 1; run < chosen.size(); ++run) {
    ASSERT_EQ(chosen[run].size(), chosen[0].size()) << "run " << run;
    for (size_t k = 0; k < chosen[0].size(); ++k)
      for (int e = 0; e < 16; ++e)
        EXPECT_EQ(chosen[run][k].entries[e], chosen[0][k].entries[e]) << run << " " << k;
  }
  EXPECT_TRUE(lib->Stop());
}

// A navigator for the relocaliser whose reset asks another thread whether it could take the engine lock at
// that moment: the engine's reset resets it on its own thread right after emptying the volume, in the
// same step.
struct LockProbeNavigator : Navigator {
  std::recursive_mutex* lock = nullptr;
  std::atomic<int> resets{0}, unlocked{0};
  bool IsInitialized() override { return true; }
  void Reset() override
  {
    std::recursive_mutex* probed = lock;
    const bool free = std::async(std::launch::async, [probed] {
                        if (!probed->try_lock()) return false;
                        probed->unlock();
                        return true;
                      }).get();
    ++resets;
    if (free) ++unlocked;
  }
};

// The host's stop and start (Stop, then Reset and Start) come on the host's thread, while the module asks
// for a fusion job after every step on its own: a job asked for by a step that began before the stop runs
// on the fusion's worker during the reset, streaming the volume around its keyframe. The reset used to
// empty the volume outside the engine lock that the job holds (the free list then took back blocks it
// held already, past its array); it empties it under the lock now, and the pool stays sound.
TEST_F(SemanticEngine, ResetEmptiesTheVolumeUnderTheEngineLockWhileFusionJobsRun)
{
  lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float* p) { Posteriors(p, 12); });
  SemanticFusionController& fusion = *engine->g_semanticFusion;
  SceneVolumeManager& volume = *engine->g_sceneVolume;
  LockProbeNavigator probe;
  probe.lock = &engine->m_reconstructionMutex;
  Navigator* navigator = &probe;
  engine->g_relocalizer = std::make_unique<Relocalizer>(&navigator, RelocalizerParams{});
  struct DestroyedFirst {  // the engine's keyframe jobs and relocaliser end before the probe goes
    QuorStaticReconstructionLib* lib;
    ~DestroyedFirst() { lib->Destroy(); }
  } destroyedFirst{lib};
  ASSERT_TRUE(lib->Start());
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(3 * cycle + i), 0) << "cycle " << cycle;
    fusion.WaitQueueTask();
    ASSERT_TRUE(lib->Stop());
    EXPECT_EQ(volume.CheckFreeList(), "") << "cycle " << cycle;
    lib->SemanticFusion(1);  // the module's step that began before the stop
    ASSERT_TRUE(lib->Reset());
    ASSERT_TRUE(lib->Start());
    lib->SemanticFusionSyncAfterConsume();
    EXPECT_EQ(volume.CheckFreeList(), "") << "cycle " << cycle;
  }
  EXPECT_EQ(probe.resets.load(), 3);
  EXPECT_EQ(probe.unlocked.load(), 0) << "the volume was emptied outside the engine lock";
  // The reconstruction goes on from the emptied volume, fusion and all.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(i), 0);
  lib->SemanticFusionFlushAllTasks();
  lib->SemanticFusionSyncAfterConsume();
  EXPECT_GT(fusion.FusedCount(), 0);
  EXPECT_LT(volume.GetHeapFreeCount(), volume.m_numSDFBlocks);
  EXPECT_EQ(volume.CheckFreeList(), "");
  EXPECT_TRUE(lib->Stop());
}

}  // namespace
