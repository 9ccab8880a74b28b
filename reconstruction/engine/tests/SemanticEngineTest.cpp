// Semantic fusion through the reconstructor's interface: the registration, the frame step's hand-over,
// the fusion requests and waits, and the labels the engine's ray cast returns afterwards, on the
// synthetic box room in headset-pose mode.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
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

}  // namespace
