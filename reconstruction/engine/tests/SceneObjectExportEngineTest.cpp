// The engine's scene-object export on a volume fused from a few synthetic live frames (a wall 1.5 m in
// front of the camera with a box face standing out of it), whose voxels are then labelled as wall, as
// semantic fusion would label them: the detector, the whole-volume and per-box passes, the files and
// the progress on "SemanticFusionProgress".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FailingDisk.h"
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

// The lowest and highest corner of the vertices of an OBJ file, and their count.
struct ObjBox {
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
  int vertices = 0, faces = 0;
};

ObjBox ReadObjBox(const std::string& path)
{
  ObjBox box;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("f ", 0) == 0) ++box.faces;
    if (line.rfind("v ", 0) != 0) continue;
    float p[3] = {};
    if (std::sscanf(line.c_str() + 2, "%f %f %f", &p[0], &p[1], &p[2]) != 3) continue;
    for (int k = 0; k < 3; ++k) box.lo[k] = std::min(box.lo[k], p[k]), box.hi[k] = std::max(box.hi[k], p[k]);
    ++box.vertices;
  }
  return box;
}

}  // namespace

TEST_F(SceneObjectEngineTest, WithoutSemanticFusionTheExportOnlySaysSo)
{
  EXPECT_EQ(m_lib->GetLabeledMeshObjectDetection(), nullptr);
  // A detector alone is not enough: the volume holds no labels without semantic fusion.
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  const std::string folder = "engine_objects_none";
  fs::remove_all(folder);
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 0x143A, {}, true, true, nullptr, {});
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
  EXPECT_EQ(m_lib->GetLabeledMeshObjectDetection(), detector);  // kept by a registration again
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);

  const std::string folder = "engine_objects/Recons3DAsset/Export";
  fs::remove_all("engine_objects");
  fs::create_directories(folder);
  std::ofstream(folder + "/host.txt") << "host";
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true, nullptr, {});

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
  // The collider file of the wall: colliders of its own mesh, in the mesh file's coordinates (a collider
  // written in another system would lie mirrored, outside the wall's box).
  const ObjBox mesh = ReadObjBox(folder + "/Wall_0.obj"), colliders = ReadObjBox(folder + "/Wall_0_cld.obj");
  ASSERT_GT(mesh.vertices, 0);
  ASSERT_GT(colliders.vertices, 0);
  EXPECT_GT(colliders.faces, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(colliders.lo[k], mesh.lo[k] - 0.02f) << k;
    EXPECT_LE(colliders.hi[k], mesh.hi[k] + 0.02f) << k;
  }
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
                                     nullptr, {});
  EXPECT_EQ(g_progress, (std::vector<std::string>{"49 100"}));
  EXPECT_FALSE(fs::exists("engine_refused"));
}

TEST_F(SceneObjectEngineTest, AFailingEvaluationDumpDoesNotStopTheExport)
{
  ASSERT_GT(LabelVolume(12), 0);
  // Labels from the segmenter: keyframes are released after fusion, so the dump has nothing to cast and
  // reports an error, which the default handler raises as an exception.
  Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
  settings.s_semanticSaveDebugDumpToFile = true;
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);
  const std::string folder = "engine_objects_dump/Recons3DAsset/Export";
  fs::remove_all("engine_objects_dump");
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true, nullptr, {});
  settings.s_semanticSaveDebugDumpToFile = false;
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.back(), "49 100");
  EXPECT_TRUE(fs::is_regular_file(folder + "/Wall_0.obj"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/Wall_0_cld.obj"));
}

TEST_F(SceneObjectEngineTest, AnExportThatCannotWriteItsObjectsSaysWhy)
{
  using Lib = QuorStaticReconstructionLib;
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  fs::remove_all("engine_outcomes");
  fs::create_directories("engine_outcomes");
  std::ofstream("engine_outcomes/a_file") << "not a folder";
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  auto exportTo = [&](const std::string& folder) {
    g_progress.clear();
    return m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true,
                                              nullptr, {});
  };
  auto listen = [&] { events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress); };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string folder;
    int code;
    int objects;
    bool ran;  // stopped, exported and started again: the final progress was sent
  };
  const Case cases[] = {
      {"never registered", [] {}, "engine_outcomes/none", Lib::SceneObjectsFusionOff, 0, false},
      {"registered, nothing labelled",
       [&] {
         m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
         listen();
       },
       "engine_outcomes/unlabelled", Lib::SceneObjectsNoneFound, 0, true},
      {"a folder that climbs out", [] {}, "engine_outcomes/../../x", Lib::SceneObjectsFolderRefused, 0, true},
      {"the labelled wall", [&] { ASSERT_GT(LabelVolume(12), 0); }, "engine_outcomes/wall",
       Lib::SceneObjectsExported, 1, true},
      // A file where the folder should be: the writer fails whoever runs it (root included).
      {"the folder is a file", [] {}, "engine_outcomes/a_file", Lib::SceneObjectsWriteFailed, 0, true},
      // Destroy releases the fusion controller while the settings keep semantic fusion on.
      {"after Destroy and a new Init",
       [&] {
         ASSERT_TRUE(m_lib->Destroy());
         ASSERT_TRUE(m_lib->Init());
         ASSERT_TRUE(m_lib->Start());
       },
       "engine_outcomes/reinit", Lib::SceneObjectsFusionOff, 0, false},
      {"registered after Destroy, no Init",
       [&] {
         ASSERT_TRUE(m_lib->Destroy());
         m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
         listen();
       },
       "engine_outcomes/destroyed", Lib::SceneObjectsNoVolume, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const Lib::SceneObjectExportStatus status = exportTo(c.folder);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(status.objects, c.objects);
    EXPECT_EQ(status.message.empty(), c.code == Lib::SceneObjectsExported) << status.message;
    const bool ran = !g_progress.empty() && g_progress.back() == "49 100";
    EXPECT_EQ(ran, c.ran);
    if (!c.ran) {
      EXPECT_TRUE(g_progress.empty());
    }
  }
  EXPECT_TRUE(fs::is_regular_file("engine_outcomes/wall/Wall_0.obj"));
  EXPECT_FALSE(fs::exists("engine_outcomes/reinit"));
}

// Run under the asan preset: a detector freed by the next registration is a use after free there.
TEST_F(SceneObjectEngineTest, ADetectorHandedOutOutlivesTheNextRegistrations)
{
  // A labelled square of two triangles: a detection run over it is a whole use of the detector.
  std::vector<LabeledVertex> vertices = {{make_float3(0, 0, 0), 12u << 24},
                                         {make_float3(2, 0, 0), 12u << 24},
                                         {make_float3(2, 2, 0), 12u << 24},
                                         {make_float3(0, 2, 0), 12u << 24}};
  const std::vector<uint32_t> indices = {0, 1, 2, 0, 2, 3};
  auto use = [&](QuorLabeledMeshObjectDetection* detector) {
    std::vector<LabeledVertex> copy = vertices;
    return detector->DetectObjects(copy.data(), indices.data(), 4, 6, 1u << 12, false);
  };
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  QuorLabeledMeshObjectDetection* held = m_lib->GetLabeledMeshObjectDetection();
  ASSERT_NE(held, nullptr);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  EXPECT_EQ(m_lib->GetLabeledMeshObjectDetection(), held);
  EXPECT_TRUE(use(held));

  // Another thread takes the detector and runs it while this one registers again and again.
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::thread user([&] {
    while (!done.load()) {
      if (QuorLabeledMeshObjectDetection* d = m_lib->GetLabeledMeshObjectDetection())
        if (use(d)) ++runs;
    }
  });
  // A host that registers a hundred times still has the one detector: the memory stays bounded.
  for (int k = 0; k < 100; ++k) {
    m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
    EXPECT_EQ(m_lib->GetLabeledMeshObjectDetection(), held) << k;
  }
  // At least one run on a detector of the loop's, however the threads were scheduled.
  while (runs.load() < 1) std::this_thread::yield();
  done.store(true);
  user.join();
  EXPECT_TRUE(use(held));
}

// The caller's window: after each detection step the export gives up the engine lock for a second with
// the pause signal raised, which the caller watches from its own thread.
TEST_F(SceneObjectEngineTest, ThePauseSignalReachesACallerOnAnotherThreadWhileTheExportRuns)
{
  ASSERT_GT(LabelVolume(12), 0);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  std::atomic<bool> signal{false}, exporting{true}, seenWhileExporting{false};
  std::thread caller([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (exporting.load() && std::chrono::steady_clock::now() < end) {
      if (signal.load()) {
        seenWhileExporting.store(exporting.load());
        return;
      }
      std::this_thread::yield();
    }
  });
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  const auto status = m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, "engine_objects_pause",
                                                         1u << 12, limits, true, true, &signal, {});
  exporting.store(false);
  caller.join();
  EXPECT_TRUE(status.Exported()) << status.message;
  EXPECT_TRUE(seenWhileExporting.load());
}

// The scene-object export with its folder on a small disk of its own (a tmpfs: root only, skipped
// otherwise) that is full before the export, or fills during it: the export is a write failure, heard
// once with the final 100, and the objects of the export before are all there as they were, with no
// partial file left; once space is freed the next export writes them again.
TEST_F(SceneObjectEngineTest, ADiskThatFillsUpKeepsTheObjectsOfTheExportBefore)
{
  ASSERT_GT(LabelVolume(12), 0);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);
  fs::remove_all("engine_objects_disk");
  quortest::SmallDisk disk(fs::absolute("engine_objects_disk").string(), size_t(4) << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
  const std::string folder = disk.Folder() + "/Recons3DAsset/Export";
  std::vector<int> limits(16, 0);
  limits[12] = 2;
  using Lib = QuorStaticReconstructionLib;
  auto exportOnce = [&] {
    g_progress.clear();
    return m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true,
                                              nullptr, {});
  };
  auto filesIn = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
  };
  ASSERT_EQ(exportOnce().code, Lib::SceneObjectsExported);
  const auto earlier = filesIn();
  ASSERT_TRUE(earlier.count("Wall_0.obj") && earlier.count("Wall_0.xml") && earlier.count("Wall_0_cld.obj"));
  size_t setSize = 0;
  for (const auto& f : earlier) setSize += f.second.size();
  for (size_t keep : {size_t(0), setSize / 3, setSize * 3 / 4}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(disk.Fill(keep));
    const Lib::SceneObjectExportStatus status = exportOnce();
    EXPECT_EQ(status.code, Lib::SceneObjectsWriteFailed) << status.message;
    EXPECT_EQ(status.objects, 0);
    EXPECT_EQ(std::count(g_progress.begin(), g_progress.end(), "49 100"), 1);
    EXPECT_EQ(filesIn(), earlier);
    EXPECT_FALSE(fs::exists(folder + "/.objects-being-written"));
    std::printf("%zu bytes free of a %zu-byte set: %s\n", keep, setSize, status.message.c_str());
  }
  disk.Free();
  const Lib::SceneObjectExportStatus again = exportOnce();
  EXPECT_EQ(again.code, Lib::SceneObjectsExported) << again.message;
  EXPECT_EQ(filesIn(), earlier);
  EXPECT_NE(3, Frame());
}

// A cancel reaches the export between its cubes and between its objects: during the first pass and in
// the second the folder keeps what an earlier export wrote (the new objects replace the earlier ones only
// once all are whole), and none is written; the host still hears the final 100, and the engine takes
// frames again.
TEST_F(SceneObjectEngineTest, ACancelledExportLeavesOnlyWholeObjects)
{
  ASSERT_GT(LabelVolume(12), 0);
  m_lib->RegisterSemanticSegmentationCallback([](const unsigned char*, float*) {});
  IEventHandlerManager* events = m_lib->GetEventHandlerManager();
  if (!events->GetHandler("SemanticFusionProgress")) events->CreateHandler("SemanticFusionProgress");
  events->GetHandler("SemanticFusionProgress")->AddCallback(0, "TEST", &onProgress);
  const std::string folder = "engine_objects_cancel/Recons3DAsset/Export";
  fs::remove_all("engine_objects_cancel");
  std::vector<int> limits(16, 0);
  limits[12] = 1;
  using Lib = QuorStaticReconstructionLib;
  auto exportWith = [&](const Lib::CancelCheck& cancel) {
    g_progress.clear();
    return m_lib->ExportSceneObjectAttributes(Quor::COORDSYS_MIRROR_XZ, folder, 1u << 12, limits, true, true,
                                              nullptr, cancel);
  };
  // The cancel check's calls in a whole export: the last comes before the first object of the second pass.
  int checks = 0;
  ASSERT_EQ(exportWith([&] { return ++checks < 0; }).code, Lib::SceneObjectsExported);
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string wall = read(folder + "/Wall_0.obj"), attributes = read(folder + "/Wall_0.xml");
  ASSERT_FALSE(wall.empty());
  struct Case {
    const char* what;
    std::function<bool()> cancel;
    bool earlierObjectKept;
  };
  const Case cases[] = {
      {"before the first cube", [] { return true; }, true},
      {"at the first object of the second pass",
       [&, calls = 0]() mutable { return ++calls >= checks; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Lib::SceneObjectExportStatus status = exportWith(c.cancel);
    EXPECT_EQ(status.code, Lib::SceneObjectsCancelled);
    EXPECT_EQ(status.objects, 0);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), "49 100");
    EXPECT_EQ(c.earlierObjectKept, fs::exists(folder + "/Wall_0.obj"));
    if (c.earlierObjectKept) {
      EXPECT_EQ(read(folder + "/Wall_0.obj"), wall);
      EXPECT_EQ(read(folder + "/Wall_0.xml"), attributes);
    } else {
      EXPECT_FALSE(fs::exists(folder + "/Wall_0.xml"));
      EXPECT_FALSE(fs::exists(folder + "/Wall_0_cld.obj"));
    }
    EXPECT_TRUE(quortest::FilesEndingIn(folder, ".part").empty());
    EXPECT_FALSE(fs::exists(folder + "/.objects-being-written"));
    EXPECT_NE(3, Frame());
  }
  // Nothing of the cancelled ones is kept by the detector: the next export finds the wall as the first.
  ASSERT_EQ(exportWith({}).code, Lib::SceneObjectsExported);
  EXPECT_EQ(read(folder + "/Wall_0.obj"), wall);
}

