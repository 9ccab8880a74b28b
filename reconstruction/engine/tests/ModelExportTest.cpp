// The engine's model export, restream and purge, on a volume fused from a few synthetic live frames: a
// camera at the origin looking at a wall 1.5 m away, with a box standing out of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "WallScene.h"
#include "quorcore/EventHandler.h"

namespace {

using wallscene::kH;
using wallscene::kW;

std::vector<float> sceneDepth() { return wallscene::SceneDepth(); }

std::vector<unsigned char> sceneColour()
{
  std::vector<unsigned char> rgba(kW * kH * 4);
  for (int i = 0; i < kW * kH; ++i) {
    rgba[4 * i] = static_cast<unsigned char>(i % 251);
    rgba[4 * i + 1] = static_cast<unsigned char>((i / kW) % 253);
    rgba[4 * i + 2] = 90;
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

std::vector<std::string> g_events;
void onEvent(const EventData* e) { g_events.push_back(std::to_string(e->code) + " " + e->message); }
// What the "Status" handler sent (the host's progress).
std::vector<std::string> g_status;
void onStatus(const EventData* e) { g_status.push_back(std::to_string(e->code) + " " + e->message); }

// The vertex positions of a binary PLY file as the writer lays it out: per vertex the float properties
// (x, y, z first), then the colour bytes.
std::vector<float> plyPositions(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t count = 0, recordBytes = 0;
  bool inVertex = false;
  while (std::getline(in, line)) {
    if (line.rfind("element vertex ", 0) == 0) {
      count = std::stoul(line.substr(15));
      inVertex = true;
    } else if (line.rfind("element ", 0) == 0) {
      inVertex = false;
    } else if (inVertex && line.rfind("property float", 0) == 0) {
      recordBytes += 4;
    } else if (inVertex && line.rfind("property uchar", 0) == 0) {
      recordBytes += 1;
    }
    if (line == "end_header") break;
  }
  std::vector<char> rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> xyz;
  for (size_t i = 0; i < count && recordBytes >= 12 && (i + 1) * recordBytes <= rest.size(); ++i) {
    float p[3];
    std::memcpy(p, rest.data() + i * recordBytes, 12);
    xyz.insert(xyz.end(), p, p + 3);
  }
  return xyz;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

class ModelExportTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    m_engine = QuorStaticReconstructionLib::CreateReconstructorInstance();
    IEventHandlerManager* events = m_engine->GetEventHandlerManager();
    events->GetDefaultHandler()->EnableStdOut(false);
    events->GetDefaultHandler()->AddCallback(0, "TEST", &onEvent);
    events->GetDefaultHandler()->AddCallback(1, "TEST", &onEvent);
    g_events.clear();
    // Four frames are fused: surfaces count as observed after the first.
    ASSERT_TRUE(wallscene::StartLiveEngine(m_engine));
    const std::vector<float> depth = sceneDepth();
    const std::vector<unsigned char> colour = sceneColour();
    for (int k = 0; k < 4; ++k) {
      m_engine->SetInputDataRGBA(colour.data(), depth.data(), 0.01f);
      m_engine->SetExternalCameraPose(Quor::Matrix4x4::Identity());
      ASSERT_EQ(0, m_engine->RunTrackingProcess()) << k;
    }
  }
  void TearDown() override { QuorStaticReconstructionLib::ReleaseReconstructorInstance(); }

  QuorStaticReconstructionLib* m_engine = nullptr;
};

TEST_F(ModelExportTest, PlainExportInBothTargetSystemsStopsTheEngine)
{
  std::remove("export_base.ply");
  std::remove("export_xz.ply");
  m_engine->ExportModel("export_base", Quor::COORDSYS_BASE, false, false, false, true, true, {});
  ASSERT_TRUE(fileExists("export_base.ply"));
  // The export leaves the engine stopped with its frame count cleared.
  EXPECT_EQ(0, m_engine->GetFrameCount());
  EXPECT_EQ(3, m_engine->RunTrackingProcess());
  m_engine->ExportModel("export_xz", Quor::COORDSYS_MIRROR_XZ, false, false, false, true, true, {});
  ASSERT_TRUE(fileExists("export_xz.ply"));

  const std::vector<float> base = plyPositions("export_base.ply");
  const std::vector<float> xz = plyPositions("export_xz.ply");
  ASSERT_GT(base.size(), 3000u);
  ASSERT_EQ(base.size(), xz.size());
  // The same mesh with x and z negated between the two systems (the extraction's vertex order is its
  // own each time: the positions are compared sorted).
  using P = std::array<float, 3>;
  std::vector<P> a, b;
  for (size_t i = 0; i < base.size(); i += 3) {
    a.push_back({base[i], base[i + 1], base[i + 2]});
    b.push_back({-xz[i], xz[i + 1], -xz[i + 2]});
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  size_t mismatched = 0, onWallOrBox = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    mismatched += std::fabs(a[i][0] - b[i][0]) > 1e-5f || std::fabs(a[i][1] - b[i][1]) > 1e-5f ||
                  std::fabs(a[i][2] - b[i][2]) > 1e-5f;
    const float z = std::fabs(a[i][2]);
    onWallOrBox += std::fabs(z - 1.5f) < 0.02f || std::fabs(z - 1.2f) < 0.02f;
  }
  EXPECT_EQ(0u, mismatched);
  // Nearly every vertex lies on the wall or the box face; the rest on the box's sides.
  EXPECT_GT(onWallOrBox, base.size() / 3 * 8 / 10);

  bool sawStart = false, sawTime = false;
  for (const std::string& e : g_events) {
    sawStart |= e == "0 Start Geometry Extraction...";
    sawTime |= e.rfind("0 Total Time Spent ", 0) == 0 && e.find(" Seconds") != std::string::npos;
  }
  EXPECT_TRUE(sawStart);
  EXPECT_FALSE(sawTime);  // level 1: sent, never delivered
}

TEST_F(ModelExportTest, TexturedExportWritesAnObjWithItsMaterial)
{
  std::remove("export_tex.obj");
  std::remove("export_tex.mtl");
  // Save as OBJ off: a textured model is written as OBJ all the same.
  m_engine->ExportModel("export_tex", Quor::COORDSYS_MIRROR_XZ, true, false, true, true, true, {});
  EXPECT_TRUE(fileExists("export_tex.obj"));
  EXPECT_TRUE(fileExists("export_tex.mtl"));
  bool forced = false;
  for (const std::string& e : g_events)
    forced |= e == "254 Forcing saving model as .obj when extracting textured model.";
  EXPECT_TRUE(forced);
}

// The collider pass: a coarse adaptive mesh of the scene goes out as colliders beside the model, and the
// node sizes it sets for itself are back afterwards. The wall and the box face before it are flat and
// upright: each goes out as a plane (convex and box colliders and its mesh), the rest as mesh groups.
TEST_F(ModelExportTest, CollidersAreWrittenBesideTheModel)
{
  std::remove("export_cld.ply");
  std::remove("export_cld_cld.obj");
  Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
  const float finest = settings.s_finestTreeNodeSize, curvature = settings.s_curvatureThreshold;
  m_engine->ExportModel("export_cld", Quor::COORDSYS_MIRROR_Z, false, false, true, true, true, {});
  EXPECT_TRUE(fileExists("export_cld.ply"));
  ASSERT_TRUE(fileExists("export_cld_cld.obj"));
  EXPECT_EQ(settings.s_finestTreeNodeSize, finest);
  EXPECT_EQ(settings.s_curvatureThreshold, curvature);
  std::ifstream obj("export_cld_cld.obj");
  std::string line;
  int groups = 0, mesh = 0, convex = 0, boxes = 0, faces = 0;
  while (std::getline(obj, line)) {
    faces += line.rfind("f ", 0) == 0;
    if (line.rfind("g ", 0) != 0) continue;
    ++groups;
    mesh += line.rfind("g PlaneMeshCollider_", 0) == 0;
    convex += line.rfind("g PlaneConvexCollider_Vertical_", 0) == 0;
    boxes += line.rfind("g PlaneBBCollider_Vertical_", 0) == 0;
  }
  EXPECT_EQ(convex, 2);
  EXPECT_EQ(boxes, 2);
  EXPECT_GT(mesh, 2);
  EXPECT_EQ(mesh + convex + boxes, groups);
  EXPECT_GT(faces, 0);
  bool saved = false;
  for (const std::string& e : g_events) saved |= e == "0 Done. File is Saved to export_cld_cld.obj";
  EXPECT_TRUE(saved);
}

// An exception in the collider pass's chunk loop: the pass's settings are back and the blocks around
// the camera are on the device again, as after an export that went through.
bool g_mesh_written = false;
void throwInColliderPass(const EventData* e)
{
  if (e->message.rfind("Done. File is Saved to export_fail", 0) == 0) g_mesh_written = true;
  if (g_mesh_written && e->message.rfind("Extracting For Chunk: ", 0) == 0)
    throw std::runtime_error("test fault");
}

TEST_F(ModelExportTest, FailedColliderPassPutsSettingsAndVolumeBack)
{
  auto* engine = dynamic_cast<ReconstructionEngine*>(m_engine);
  ASSERT_NE(engine, nullptr);
  const uint32_t freeBefore = engine->g_sceneVolume->GetHeapFreeCount();
  Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
  const float finest = settings.s_finestTreeNodeSize, curvature = settings.s_curvatureThreshold;
  g_mesh_written = false;
  m_engine->GetEventHandlerManager()->GetDefaultHandler()->AddCallback(0, "FAULT", &throwInColliderPass);
  m_engine->ExportModel("export_fail", Quor::COORDSYS_MIRROR_Z, false, false, true, true, true, {});
  m_engine->GetEventHandlerManager()->GetDefaultHandler()->RemoveCallback(0, "FAULT");
  ASSERT_TRUE(g_mesh_written);
  EXPECT_FALSE(fileExists("export_fail_cld.obj"));
  bool failed = false;
  for (const std::string& e : g_events) failed |= e == "0 Export Failed Due to Exception: test fault";
  EXPECT_TRUE(failed);
  EXPECT_EQ(settings.s_finestTreeNodeSize, finest);
  EXPECT_EQ(settings.s_curvatureThreshold, curvature);
  // Blocks are on the device, and a restream around the camera finds nothing left to bring in.
  const uint32_t freeAfter = engine->g_sceneVolume->GetHeapFreeCount();
  EXPECT_LT(freeAfter, freeBefore + 100);
  m_engine->RestreamSceneVolume();
  EXPECT_EQ(engine->g_sceneVolume->GetHeapFreeCount(), freeAfter);
}

// The host's scene colliders of both kinds, within the buffer sizes the interface names.
TEST_F(ModelExportTest, SceneCollidersOfBothKinds)
{
  std::vector<float3> positions(QuorStaticReconstructionLib::kSceneColliderMaxVertices);
  std::vector<unsigned> indices(QuorStaticReconstructionLib::kSceneColliderMaxIndices);
  std::vector<int> vertexCounts(QuorStaticReconstructionLib::kSceneColliderMaxSubMeshes),
      indexCounts(QuorStaticReconstructionLib::kSceneColliderMaxSubMeshes);
  for (int type : {0, 1}) {
    float3* p = positions.data();
    unsigned* i = indices.data();
    int* vc = vertexCounts.data();
    int* ic = indexCounts.data();
    unsigned count = 1234;
    m_engine->GetSceneColliders(type, &p, &i, &count, &vc, &ic);
    ASSERT_GE(count, 1u) << type;
    ASSERT_LE(count, QuorStaticReconstructionLib::kSceneColliderMaxSubMeshes);
    unsigned first = 0;
    for (unsigned k = 0; k < count; ++k) {
      if (type == 1) {
        EXPECT_EQ(vc[k], 4);
        EXPECT_EQ(ic[k], 6);
      } else {
        EXPECT_GE(vc[k], 4);
        EXPECT_EQ(ic[k], 3 * (vc[k] - 1));
      }
      // Indices are local to each sub-mesh.
      for (int e = 0; e < ic[k]; ++e) EXPECT_LT(i[first + e], unsigned(vc[k]));
      first += unsigned(ic[k]);
    }
  }
  // Null buffers give no colliders rather than a write through them.
  unsigned count = 7;
  m_engine->GetSceneColliders(0, nullptr, nullptr, &count, nullptr, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(ModelExportTest, RestreamKeepsTheSurfaceAndPurgeOnlyWarns)
{
  m_engine->RestreamSceneVolume();
  std::remove("export_restream.ply");
  m_engine->ExportModel("export_restream", Quor::COORDSYS_BASE, false, false, false, true, true, {});
  EXPECT_GT(plyPositions("export_restream.ply").size(), 3000u);
  g_events.clear();
  m_engine->PurgeSceneVolume();
  EXPECT_EQ(std::vector<std::string>{"11 PurgeSceneVolume() will be removed in the future"}, g_events);
}

// A cancel between the export's steps: at once nothing is written; after the mesh file it stays whole
// and no collider file follows; in the collider pass's chunk loop the pass ends there; while a textured
// model's atlases are made, or its file is written, neither they nor the model are left. Each time the volume is back on the
// device for the reconstruction to go on.
TEST_F(ModelExportTest, ACancelledExportWritesNoFurtherFile)
{
  auto* engine = dynamic_cast<ReconstructionEngine*>(m_engine);
  ASSERT_NE(engine, nullptr);
  struct Case {
    const char* what;
    bool textured;
    const char* cancelAfter;  // the default handler's message after which the check answers true
    bool afterTheMesh;        // only once the mesh file is written
    bool mesh, colliders;
  };
  const Case cases[] = {
      {"at once", false, "", false, false, false},
      {"after the mesh file", false, "Done. File is Saved to export_cancel.ply", false, true, false},
      {"in the collider pass", false, "Extracting For Chunk: 1/", true, true, false},
      {"while the atlases are made", true, "Compacting Textures...", false, false, false},
      {"while the textured model is written", true, "Saving Mesh File...", false, false, false},
      {"never", false, nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mesh = c.textured ? "export_cancel.obj" : "export_cancel.ply";
    for (const char* file : {"export_cancel.ply", "export_cancel.obj", "export_cancel.mtl", "export_cancel0.png",
                             "export_cancel_cld.obj"})
      std::remove(file);
    g_events.clear();
    const QuorStaticReconstructionLib::CancelCheck cancel = [&] {
      if (!c.cancelAfter) return false;
      bool meshSaved = false;
      for (const std::string& e : g_events) {
        meshSaved |= e.rfind("0 Done. File is Saved to export_cancel.", 0) == 0;
        if (e.find(c.cancelAfter) != std::string::npos && (!c.afterTheMesh || meshSaved)) return true;
      }
      return false;
    };
    g_status.clear();
    m_engine->GetEventHandlerManager()->GetHandler("Status")->AddCallback(0, "TEST", &onStatus);
    m_engine->ExportModel("export_cancel", Quor::COORDSYS_MIRROR_Z, c.textured, false, true, true, true, cancel);
    m_engine->GetEventHandlerManager()->GetHandler("Status")->RemoveCallback(0, "TEST");
    // A cancelled export ends with code 27 "1" on the host's progress; one that ran ends with 26 at 100.
    ASSERT_FALSE(g_status.empty());
    EXPECT_EQ(g_status.back(), c.cancelAfter ? "27 1" : "26 100");
    EXPECT_EQ(c.mesh, std::find(g_status.begin(), g_status.end(), "25 100") != g_status.end());
    EXPECT_EQ(c.mesh, fileExists(mesh));
    if (c.mesh && !c.textured) {
      EXPECT_GT(plyPositions(mesh).size(), 3000u);
    }
    if (c.textured) {
      EXPECT_EQ(c.mesh, fileExists("export_cancel0.png"));
      EXPECT_EQ(c.mesh, fileExists("export_cancel.mtl"));
    }
    EXPECT_EQ(c.colliders, fileExists("export_cancel_cld.obj"));
    EXPECT_EQ(c.cancelAfter != nullptr,
              std::find(g_events.begin(), g_events.end(), "0 Export Cancelled") != g_events.end());
    // The blocks around the camera are on the device: a restream finds nothing to bring in.
    const uint32_t freeAfter = engine->g_sceneVolume->GetHeapFreeCount();
    m_engine->RestreamSceneVolume();
    EXPECT_EQ(engine->g_sceneVolume->GetHeapFreeCount(), freeAfter);
  }
}

}  // namespace

// An export of a reconstruction without a surface has one end on the host's progress: (27, 2), and no
// collider pass after it (whose own no-triangles path would report 26 at 100).
TEST_F(ModelExportTest, AnExportWithoutSurfaceEndsOnceAsNothingToWrite)
{
  ASSERT_TRUE(m_engine->Reset());  // the room emptied
  for (bool textured : {false, true}) {
    SCOPED_TRACE(textured ? "textured" : "plain");
    std::remove("export_empty.ply");
    std::remove("export_empty_cld.obj");
    g_status.clear();
    m_engine->GetEventHandlerManager()->GetHandler("Status")->AddCallback(0, "TEST", &onStatus);
    m_engine->ExportModel("export_empty", Quor::COORDSYS_MIRROR_Z, textured, textured, true, true, true, {});
    m_engine->GetEventHandlerManager()->GetHandler("Status")->RemoveCallback(0, "TEST");
    std::vector<std::string> ends;
    for (const std::string& s : g_status)
      if (s.rfind("27 ", 0) == 0 || s == "26 100" || s == "25 100") ends.push_back(s);
    EXPECT_EQ(ends, std::vector<std::string>{"27 2"});
    EXPECT_FALSE(fileExists("export_empty_cld.obj"));
  }
}
