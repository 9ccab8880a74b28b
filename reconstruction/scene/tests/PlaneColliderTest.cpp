// Plane colliders: names, the three kinds, paint mode, progress and the collider file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>

#include "FailingDisk.h"
#include "PlaneColliderExtractor.h"
#include "PlaneFinder.h"
#include "PlaneMeshes.h"
#include "ReconEvents.h"

using planetest::kX;
using planetest::kY;
using planetest::kZ;
using planetest::MeshBuilder;
using recontest::Events;

namespace {

// The list is a function-local static because the callback is a plain function with no fixture to
// write to. It outlives each test, so SetUp empties it.
std::vector<std::string>& StatusEvents()
{
  static std::vector<std::string> events;
  return events;
}
void RecordStatus(const EventData* e)
{
  // Events of other codes are dropped, so the list holds bare progress texts in order of arrival
  // and tests can compare it whole.
  if (e->code == 26) StatusEvents().push_back(e->message);
}

class PlaneColliderTest : public recontest::EventTest {
protected:
  void SetUp() override
  {
    EventTest::SetUp();
    IEventHandler* status = IEventHandlerManager::CreateHandlerManager()->CreateHandler("Status");
    status->EnableStdOut(false);
    status->AddCallback(0, "Capture", &RecordStatus);
    StatusEvents().clear();
  }

  // Each vertex starts opaque white, so another colour found later in the input was painted by the
  // extraction. Indices go in as the builder made them.
  static ModelExporter Input(const MeshBuilder& m)
  {
    ModelExporter e(false, 1u << 30, 1u << 30);
    e.AppendPositions(m.positions.data(), unsigned(m.positions.size()));
    e.AppendNormals(m.normals.data(), unsigned(m.normals.size()));
    std::vector<unsigned> white(m.positions.size(), 0xffffffffu);
    e.AppendColors(white.data(), unsigned(white.size()));
    e.AppendIndices(m.indices.data(), unsigned(m.indices.size()), false, false);
    return e;
  }

  static std::vector<std::string> Names(const ModelExporter& e)
  {
    std::vector<std::string> names;
    for (unsigned i = 0; i < e.GetNumSubMesh(); ++i) names.push_back(e.GetSubMeshInfo(i)->name);
    return names;
  }

  // The whole message must match, not a part of it. Tests that expect a message to be absent clear
  // Events() first, or an earlier save could answer for a later one.
  static bool Logged(const std::string& text)
  {
    for (const recontest::Event& e : Events())
      if (e.message == text) return true;
    return false;
  }
};

// Separate square patches of 0.3 m, 1 m apart along x, all horizontal.
MeshBuilder Patches(int count)
{
  MeshBuilder m;
  // Seven vertices at 0.05 m span six cells, hence 0.3 m, and leave a 0.7 m gap to the next patch.
  // Each patch adds 49 vertices, so patch k starts at vertex 49 k, which the paint test relies on.
  for (int k = 0; k < count; ++k) m.Grid(7, 7, Eigen::Vector3d(1.0 * k, 0, 0), 0.05 * kX, 0.05 * kZ, kY);
  return m;
}

}  // namespace

TEST_F(PlaneColliderTest, OrientationWords)
{
  // The values sit close to cos 20 degrees (0.93969) and cos 80 degrees (0.17365), with the range
  // between them getting no word. NaN compares false with everything, so the vertical word cannot
  // rest on a plain "t below limit" test.
  struct Case {
    float t;
    const char* word;
  } cases[] = {{0.94f, "Horizontal_"},
               {0.9396925f, ""},
               {0.5f, ""},
               {0.1f, "Vertical_"},
               {0.17364822f, "Vertical_"},
               {std::numeric_limits<float>::quiet_NaN(), "Vertical_"}};
  for (const Case& c : cases) EXPECT_EQ(PlaneColliderExtractor::OrientationWord(c.t), c.word) << c.t;
  EXPECT_EQ(PlaneColliderExtractor::Number(0.5), "0.500000");
  // Negative zero keeps its sign in the text, so two normals that compare equal can still give
  // different collider names.
  EXPECT_EQ(PlaneColliderExtractor::Number(-0.0), "-0.000000");
}

TEST_F(PlaneColliderTest, FloorConvexColliderIsAFanNamedByItsPlane)
{
  MeshBuilder m;
  m.Grid(43, 41, Eigen::Vector3d::Zero(), 0.05 * kX, 0.05 * kZ, kY);  // 2.1 x 2.0 m
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  // The first flag picks the kind of collider; m_buildColliders asks for geometry. Without the
  // second the input is painted instead, as PaintModeColoursEachPlane shows.
  x.m_convexColliders = x.m_buildColliders = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  // The name is built from the kind, orientation word, area, normal and the plane's number. The
  // area follows from the grid: 42 cells by 40 cells of 0.05 m is 2.1 x 2.0 = 4.2.
  ASSERT_EQ(Names(x.m_colliderMesh),
            std::vector<std::string>{
                "PlaneConvexCollider_Horizontal_Area_4.200000_Normal_0.000000_1.000000_0.000000_0"});
  const SubMeshInfo* s = x.m_colliderMesh.GetSubMeshInfo(0);
  // Four hull corners come first and their mean is appended as vertex 4. The other vertices along
  // the straight edges do not count as corners, or the mean and the counts would change.
  ASSERT_EQ(s->numPositions, 5u);
  ASSERT_EQ(s->numIndices, 12u);
  const float3 mean = x.m_colliderMesh.GetPositionsPtr()[4];
  EXPECT_NEAR(mean.x, 1.05f, 1e-5f);
  EXPECT_NEAR(mean.z, 1.0f, 1e-5f);
  // Triangle k joins the mean to corners k and k + 1. The modulo closes the fan: the last triangle
  // is 4, 3, 0.
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned* t = x.m_colliderMesh.GetIndicesPtr() + 3 * k;
    EXPECT_EQ(t[0], 4u);
    EXPECT_EQ(t[1], k);
    EXPECT_EQ(t[2], (k + 1) % 4);
  }
}

TEST_F(PlaneColliderTest, BoxCollidersHaveFourCornersAndLocalIndices)
{
  MeshBuilder m = Patches(3);
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  x.m_boxColliders = x.m_buildColliders = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  ASSERT_EQ(x.m_colliderMesh.GetNumSubMesh(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const SubMeshInfo* s = x.m_colliderMesh.GetSubMeshInfo(i);
    // rfind with position 0 is a prefix test. It stops before the normal's digits, so a tiny
    // rounding difference or a negative zero there does not matter.
    EXPECT_EQ(s->name.rfind("PlaneBBCollider_Horizontal_Area_0.090000_Normal_", 0), 0u) << s->name;
    EXPECT_NE(s->name.find("_WH_0.300000_0.300000_" + std::to_string(i)), std::string::npos) << s->name;
    ASSERT_EQ(s->numPositions, 4u);
    ASSERT_EQ(s->numIndices, 6u);
    // m_rebaseIndices is off here, so each sub-mesh counts from 0 whatever its firstVertex is.
    // Adding firstVertex is up to the reader, as the position lookup below does. The two triangles
    // share the diagonal 0-2.
    const unsigned want[6] = {0, 1, 2, 0, 2, 3};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(x.m_colliderMesh.GetIndicesPtr()[s->firstIndex + k], want[k]);
    // The corners are the patch's: x from 1.0 i to 1.0 i + 0.3, z from 0 to 0.3, y = 0.
    std::set<std::pair<int, int>> corners;
    // A set of whole centimetres makes the check independent of which corner comes first and of
    // float noise. For patch 2, x = 2.3 becomes (2.3 - 2.0) * 100 = 30.
    for (int k = 0; k < 4; ++k) {
      const float3 p = x.m_colliderMesh.GetPositionsPtr()[s->firstVertex + k];
      EXPECT_NEAR(p.y, 0.0f, 1e-5f);
      corners.insert({int(std::lround((p.x - 1.0f * i) * 100)), int(std::lround(p.z * 100))});
    }
    EXPECT_EQ(corners, (std::set<std::pair<int, int>>{{0, 0}, {0, 30}, {30, 0}, {30, 30}}));
  }
}

TEST_F(PlaneColliderTest, ProgressForThreePlanes)
{
  ModelExporter input = Input(Patches(3));
  PlaneColliderExtractor x;
  x.m_convexColliders = x.m_buildColliders = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  // The planes share the range up to 95, rounded down: 95/3 gives 31, 190/3 gives 63, then 95.
  // Extraction ends at 99; the 100 comes from SaveColliderFile.
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"0", "31", "63", "95", "99"}));
  EXPECT_TRUE(Logged("Spatial Analyzing..."));
  StatusEvents().clear();
  x.m_reportProgress = false;
  x.ExtractColliders(input);
  EXPECT_TRUE(StatusEvents().empty());
}

TEST_F(PlaneColliderTest, PaintModeColoursEachPlane)
{
  MeshBuilder m = Patches(12);
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  // m_buildColliders stays off, so the result is the input's own vertex colours and the collider
  // mesh stays empty.
  x.m_convexColliders = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  EXPECT_EQ(x.m_colliderMesh.GetNumSubMesh(), 0u);
  // Plane p gets (22, 44, 66) times p + 1, each channel modulo 256. Plane 11 shows the wrap: 264,
  // 528 and 792 become 8, 16 and 24.
  struct Case {
    int plane;
    unsigned r, g, b;
  } cases[] = {{0, 22, 44, 66}, {1, 44, 88, 132}, {11, 8, 16, 24}};
  for (const Case& c : cases) {
    const unsigned colour = input.GetColorsPtr()[49 * c.plane + 10];
    // Red is in the lowest byte, then green and blue, with full alpha on top.
    EXPECT_EQ(colour, c.r | c.g << 8 | c.b << 16 | 255u << 24) << "plane " << c.plane;
  }
}

TEST_F(PlaneColliderTest, NoTrianglesAborts)
{
  MeshBuilder m = Patches(1);
  // Positions and normals remain, so it is the lack of triangles alone that makes the extraction
  // give up.
  m.indices.clear();
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  x.m_convexColliders = x.m_buildColliders = true;
  EXPECT_FALSE(x.ExtractColliders(input));
  EXPECT_TRUE(Logged("Spatial Analyzing..."));
  EXPECT_TRUE(Logged("Export Colliders: No triangles, abort."));
  // An abort closes the progress with 100 itself, since no save will follow to do it.
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"0", "100"}));
  EXPECT_EQ(x.m_colliderMesh.GetNumPositions(), 0u);
}

TEST_F(PlaneColliderTest, WithoutPlanesTheMeshGoesOutInTrailingGroups)
{
  // Every normal differs from its neighbours' by more than the growing angle: no region reaches 50.
  MeshBuilder m;
  m.Grid(10, 10, Eigen::Vector3d::Zero(), 0.05 * kX, 0.05 * kZ, kY, nullptr,
         [](int i, int j) { return (i + j) % 2 ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 1, 0); });
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  x.m_meshColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  ASSERT_GT(x.m_colliderMesh.GetNumSubMesh(), 0u);
  const auto names = Names(x.m_colliderMesh);
  // With no plane to describe, the name is just the kind and a running number, without
  // orientation, area or normal.
  for (size_t g = 0; g < names.size(); ++g) EXPECT_EQ(names[g], "PlaneMeshCollider_" + std::to_string(g));
  EXPECT_EQ(x.m_colliderMesh.GetNumIndices(), m.indices.size());
}

// A plane none of whose triangles lies wholly in it has no group; the next plane's group must still
// carry that plane's name, not its predecessor's.
TEST_F(PlaneColliderTest, MeshCollidersNamedAfterTheirOwnPlane)
{
  MeshBuilder m;
  // Plane 0: a wall of 20 x 20 vertices whose every triangle reaches a cell centre with a normal 60
  // degrees off: the wall's vertices grow together over the cells' sides, the centres stay alone.
  const Eigen::Vector3d tilted(0, std::sin(M_PI / 3), std::cos(M_PI / 3));
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 20; ++i) {
      m.positions.push_back(make_float3(0.05f * i, 0.05f * j, 0));
      m.normals.push_back(make_float3(0, 0, 1));
    }
  for (int j = 0; j + 1 < 20; ++j)
    for (int i = 0; i + 1 < 20; ++i) {
      const unsigned c = unsigned(m.positions.size());
      m.positions.push_back(make_float3(0.05f * i + 0.025f, 0.05f * j + 0.025f, 0));
      m.normals.push_back(make_float3(0, float(tilted.y()), float(tilted.z())));
      // Corners a and b are the cell's lower side, d and e its upper one, and c is the centre. All
      // four triangles use c, so the 400 wall vertices alone contain no complete triangle.
      const unsigned a = unsigned(j * 20 + i), b = a + 1, d = a + 20, e = d + 1;
      m.indices.insert(m.indices.end(), {a, b, c, b, e, c, e, d, c, d, a, c});
    }
  // Plane 1: a floor patch far away, 3 m up.
  m.Grid(20, 20, Eigen::Vector3d(5, 3, 0), 0.05 * kX, 0.05 * kZ, kY);
  // Running the finder directly pins the premise: two planes, with the wall first. If the floor
  // came first, the name check below would no longer show that a skipped plane leaves later names
  // alone.
  PlaneFinder f;
  f.m_distThres = 0.1;
  f.m_angleThres = 40 * 0.017453292519943295;
  f.m_minArea = 0.07;
  f.m_mergePlanes = true;
  f.m_mergeAngleThres = 30 * 0.017453292519943295;
  const auto planes = f.FindPlanes(m.View());
  ASSERT_EQ(planes.size(), 2u);
  ASSERT_EQ(planes[0]->m_vertexIds.size(), 401u);

  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  x.m_meshColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  bool found = false;
  unsigned triangles = 0;
  for (unsigned i = 0; i < x.m_colliderMesh.GetNumSubMesh(); ++i) {
    const SubMeshInfo* s = x.m_colliderMesh.GetSubMeshInfo(i);
    triangles += s->numIndices / 3;
    // A sub-mesh counts as floor if it has vertices and they all lie at exactly y = 3, the height
    // the patch was built at. An empty one does not count.
    bool floor = s->numPositions > 0;
    for (unsigned k = 0; k < s->numPositions; ++k)
      floor &= x.m_colliderMesh.GetPositionsPtr()[s->firstVertex + k].y == 3.0f;
    if (!floor) {
      EXPECT_EQ(s->name.find("Area_"), std::string::npos) << s->name;
      continue;
    }
    found = true;
    // The patch spans 19 cells each way, 0.95 x 0.95 = 0.9025. The final 1 is the floor's plane
    // number, kept although plane 0 has no group.
    EXPECT_EQ(s->name, "PlaneMeshCollider_Horizontal_Area_0.902500_Normal_0.000000_1.000000_0.000000_1");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(triangles, m.indices.size() / 3);
}

// A plane of more vertices than a sub-mesh holds: its mesh collider goes out in pieces of its name, none
// beyond the exporter's limits, no triangle lost.
TEST_F(PlaneColliderTest, LargePlaneMeshColliderIsSplit)
{
  MeshBuilder m;
  m.Grid(260, 260, Eigen::Vector3d::Zero(), 0.01 * kX, 0.01 * kZ, kY);  // 67600 vertices
  ModelExporter input = Input(m);
  PlaneColliderExtractor x;
  x.m_meshColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  ASSERT_GE(x.m_colliderMesh.GetNumSubMesh(), 2u);
  unsigned triangles = 0;
  for (unsigned i = 0; i < x.m_colliderMesh.GetNumSubMesh(); ++i) {
    const SubMeshInfo* s = x.m_colliderMesh.GetSubMeshInfo(i);
    EXPECT_EQ(s->name.rfind("PlaneMeshCollider_Horizontal_Area_", 0), 0u) << s->name;
    EXPECT_LE(s->numPositions, 65530u);
    EXPECT_LE(s->numIndices, 3u * 65530u);
    for (unsigned k = 0; k < s->numIndices; ++k) {
      const unsigned v = x.m_colliderMesh.GetIndicesPtr()[s->firstIndex + k];
      // With m_rebaseIndices on, indices count over the whole collider mesh, so each must fall
      // inside its own sub-mesh's vertex range.
      ASSERT_GE(v, s->firstVertex);
      ASSERT_LT(v, s->firstVertex + s->numPositions);
    }
    triangles += s->numIndices / 3;
  }
  // Vertices on a cut may be repeated in several pieces, so the triangles are what must add up:
  // 259 x 259 x 2 = 134162.
  EXPECT_EQ(triangles, m.indices.size() / 3);
}

TEST_F(PlaneColliderTest, SaveWritesBesideThePath)
{
  // The test does not create this folder, so in a fresh temporary directory the save has to.
  const std::string dir = ::testing::TempDir() + "planes_save/out";
  ModelExporter input = Input(Patches(2));
  PlaneColliderExtractor x;
  x.m_convexColliders = x.m_boxColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  StatusEvents().clear();
  x.SaveColliderFile(dir + "/room", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_MIRROR_Z);
  std::ifstream file(dir + "/room_cld.obj");
  ASSERT_TRUE(file.good());
  EXPECT_TRUE(Logged("Done. File is Saved to " + dir + "/room_cld.obj"));
  EXPECT_EQ(StatusEvents(), std::vector<std::string>{"100"});
  // An empty collider mesh writes nothing and claims nothing.
  Events().clear();
  x.m_colliderMesh.Clear();
  // A name not used before is needed here, since the file saved above would otherwise still be
  // found.
  x.SaveColliderFile(dir + "/empty", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_MIRROR_Z);
  EXPECT_FALSE(std::ifstream(dir + "/empty_cld.obj").good());
  EXPECT_FALSE(Logged("Done. File is Saved to " + dir + "/empty_cld.obj"));
}

std::string ReadAll(const std::string& path)
{
  // Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A collider file on a stream that fails part way (the process's file size limit cuts it): false, no
// "Done." message and no 100, the earlier file of the name as it was and no partial file; written again
// without the limit it is whole.
TEST_F(PlaneColliderTest, ACollidersFileThatCannotBeWrittenWholeIsNotClaimed)
{
  const std::string dir = ::testing::TempDir() + "planes_cut";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ModelExporter input = Input(Patches(2));
  PlaneColliderExtractor x;
  x.m_convexColliders = x.m_boxColliders = x.m_buildColliders = x.m_rebaseIndices = true;
  ASSERT_TRUE(x.ExtractColliders(input));
  ASSERT_TRUE(x.SaveColliderFile(dir + "/whole", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE));
  const std::string whole = ReadAll(dir + "/whole_cld.obj");
  ASSERT_GT(whole.size(), 400u);
  // The cuts fall before the first byte, part way, and near the end. The new file is one byte
  // shorter than the reference because of its name, so the last cut leaves it two bytes short.
  for (const size_t cut : {size_t(0), size_t(200), whole.size() - 3}) {
    SCOPED_TRACE(cut);
    {
      // The inner scope closes the stream, so the earlier file is on disk before the size limit
      // applies.
      std::ofstream earlier(dir + "/room_cld.obj", std::ios::trunc);
      earlier << "the earlier colliders\n";
    }
    Events().clear();
    StatusEvents().clear();
    bool saved = true;
    {
      // The limit is confined to this block, so the checks below and the next round's earlier file
      // are not subject to it.
      quortest::FileSizeLimit limit(cut);
      ASSERT_TRUE(limit.Ok());
      saved = x.SaveColliderFile(dir + "/room", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE);
    }
    EXPECT_FALSE(saved);
    EXPECT_FALSE(Logged("Done. File is Saved to " + dir + "/room_cld.obj"));
    EXPECT_TRUE(StatusEvents().empty());
    EXPECT_EQ(ReadAll(dir + "/room_cld.obj"), "the earlier colliders\n");
    EXPECT_TRUE(quortest::FilesEndingIn(dir, ".part").empty());
  }
  ASSERT_TRUE(x.SaveColliderFile(dir + "/room", Quor::COORDSYS_MIRROR_Z, Quor::COORDSYS_BASE));
  std::string expected = whole;
  // The file mentions its own path, so that must be swapped before comparing. The 14 is the length
  // of "/whole_cld.obj".
  expected.replace(expected.find(dir + "/whole_cld.obj"), dir.size() + 14, dir + "/room_cld.obj");
  EXPECT_EQ(ReadAll(dir + "/room_cld.obj"), expected);
  std::filesystem::remove_all(dir);
}
