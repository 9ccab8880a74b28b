// The engine's scene-object export on a volume fused from a few synthetic live frames (a wall 1.5 m in
// front of the camera with a box face standing out of it), whose voxels are then labelled as wall, as
// semantic fusion would label them: the detector, the whole-volume and per-box passes, the files and
// the progress on "SemanticFusionProgress".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GlobalAppState.h"
#include "QuorLabeledMeshObjectDetection.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "WallScene.h"
#include "quorcore/EventHandler.h"

namespace fs = std::filesystem;

namespace {

using wallscene::kH;
using wallscene::kW;

std::vector<std::string> g_progress, g_info;
void onProgress(const EventData* e) { g_progress.push_back(std::to_string(e->code) + " " + e->message); }
void onInfo(const EventData* e) { g_info.push_back(e->message); }

class SceneObjectEngineTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_lib = QuorStaticReconstructionLib::CreateReconstructorInstance();
    IEventHandlerManager* events = m_lib->GetEventHandlerManager();
    events->GetDefaultHandler()->EnableStdOut(false);
    events->GetDefaultHandler()->AddCallback(0, "TEST", &onInfo);
    g_progress.clear();
    g_info.clear();
    ASSERT_TRUE(wallscene::StartLiveEngine(m_lib));
    for (int k = 0; k < 4; ++k) ASSERT_EQ(0, Frame()) << k;
  }
  // One frame of the scene at the origin; the engine's answer.
  int Frame()
  {
    const std::vector<float> depth = wallscene::SceneDepth();
    const std::vector<unsigned char> colour(kW * kH * 4, 128);
    m_lib->SetInputDataRGBA(colour.data(), depth.data(), 0.01f);
    m_lib->SetExternalCameraPose(Quor::Matrix4x4::Identity());
    return m_lib->RunTrackingProcess();
  }
  void TearDown() override { QuorStaticReconstructionLib::ReleaseReconstructorInstance(); }

  ReconstructionEngine* Engine() { return static_cast<ReconstructionEngine*>(m_lib); }

  // Every allocated block of the device volume labelled `label`, its entry's label mask with it, as
  // semantic fusion leaves them (with fusion on, streaming keeps the blocks' label masks).
  int LabelVolume(uint8_t label)
  {
    Quor::GlobalAppState::GetInstance().m_semanticFusionEnabled = true;
    // An octree no coarser than 8 cm: the small scene then meshes alike from every cube centre (the
    // preset's 64 cm nodes leave a flat wall a handful of triangles, depending on where the root lies).
    Quor::GlobalAppState::GetInstance().s_lowestTreeNodeSize = 0.08f;
    SceneVolumeManager& v = *Engine()->g_sceneVolume;
    v.m_semanticFusion = true;  // the volume takes the switch when it is made, before this test sets it
    SceneData& d = v.GetSceneData();
    int blocks = 0;
    for (uint32_t e = 0; e < v.m_hashNumBuckets * v.m_hashBucketSize; ++e) {
      BlockIndex& entry = d.d_hash[e];
      if (entry.firstVoxel < 0) continue;
      entry.labelMask = 1u << label;
      for (int i = 0; i < 512; ++i) d.d_SDFBlocks[entry.firstVoxel + i].label = label;
      ++blocks;
    }
    return blocks;
  }

  QuorStaticReconstructionLib* m_lib = nullptr;
};

}  // namespace

TEST_F(SceneObjectEngineTest, WithoutSemanticFusionTheExportOnlySaysSo)
{
  EXPECT_EQ(m_lib->GetLabeledMeshObjectDetection(), nullptr);
  // A detector alone is not enough: the volume holds no labels without semantic fusion.
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  const std::string folder = "engine_objects_none";
  fs::remove_all(folder);
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 0x143A, {}, true, true, nullptr);
  EXPECT_FALSE(fs::exists(folder));
  // (Its one message is a diagnostic of level 1, which no handler delivers.)
  // Neither stopped nor started: the engine still takes frames.
  EXPECT_EQ(0, Frame());
}

TEST_F(SceneObjectEngineTest, ExportWritesTheLabelledWallAndEndsAtOneHundred)
{
  ASSERT_GT(LabelVolume(12), 0);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  QuorLabeledMeshObjectDetection* detector = m_lib->GetLabeledMeshObjectDetection();
  ASSERT_NE(detector, nullptr);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  EXPECT_NE(m_lib->GetLabeledMeshObjectDetection(), nullptr);  // a new one replaces it
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);

  const std::string folder = "engine_objects/Recons3DAsset/Export";
  fs::remove_all("engine_objects");
  fs::create_directories(folder);
  std::ofstream(folder + "/host.txt") << "host";
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true, nullptr);

  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.back(), "49 100");
  EXPECT_NE(std::find(g_progress.begin(), g_progress.end(), "49 50"), g_progress.end());
  EXPECT_NE(std::find(g_progress.begin(), g_progress.end(), "49 87.500000"), g_progress.end());
  EXPECT_TRUE(fs::is_regular_file(folder + "/Wall_0.obj"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/Wall_0.xml"));
  EXPECT_FALSE(fs::exists(folder + "/Wall_1.obj"));
  EXPECT_TRUE(fs::exists(folder + "/host.txt"));
  std::ifstream xml(folder + "/Wall_0.xml");
  const std::string text((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<tag>Wall</tag>"), std::string::npos);
  EXPECT_NE(text.find("<objfilename>Wall_0.obj</objfilename>"), std::string::npos);
  // Started again at the end.
  EXPECT_NE(3, Frame());
}

TEST_F(SceneObjectEngineTest, AFolderThatClimbsOutIsRefusedAndTheHostStillHearsOneHundred)
{
  Quor::GlobalAppState::GetInstance().m_semanticFusionEnabled = true;
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_BASE, "engine_refused/../../x", 0x143A, {}, true, true,
                                     nullptr);
  EXPECT_EQ(g_progress, (std::vector<std::string>{"49 100"}));
  EXPECT_FALSE(fs::exists("engine_refused"));
}
