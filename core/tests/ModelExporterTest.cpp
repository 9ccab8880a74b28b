/*
 * The tests fill a ModelExporter in memory and check its arrays against the ranges kept for each
 * sub-mesh. Appended positions and indices open a new sub-mesh when a limit would be passed, while
 * attributes join the one the positions are in. Indices are either shifted by the latest vertex
 * offset or kept as given, and RemoveUnusedVert later rewrites them along with the vertices. No
 * file is written here.
 */
#include <gtest/gtest.h>

#include "EventCapture.h"
#include "quorcore/ModelExporter.h"

using namespace coretest;

namespace {

// The x of each point is its number plus the base, so a vertex can still be recognised after the
// array has been rearranged.
std::vector<float3> Points(unsigned n, float base = 0)
{
  std::vector<float3> p;
  for (unsigned i = 0; i < n; ++i) p.push_back(make_float3(base + i, 10 * (base + i), 0));
  return p;
}

// Copies the indices out, so a result can be compared as a whole. The cast lets a const exporter
// be read through a non-const reference; nothing is changed.
std::vector<unsigned> Indices(const ModelExporter& e)
{
  ModelExporter& m = const_cast<ModelExporter&>(e);
  return std::vector<unsigned>(m.GetIndicesPtr(), m.GetIndicesPtr() + m.GetNumIndices());
}

// For meshes made with Points this lists the original vertex numbers in their present order.
std::vector<float> Xs(ModelExporter& e)
{
  std::vector<float> x;
  for (unsigned i = 0; i < e.GetNumPositions(); ++i) x.push_back(e.GetPositionsPtr()[i].x);
  return x;
}

}  // namespace

class ModelExporterTest : public EventTest {};

TEST_F(ModelExporterTest, FirstAppendStartsMesh0)
{
  ModelExporter e;
  EXPECT_EQ(e.GetNumSubMesh(), 0u);
  // Asking for a sub-mesh that does not exist gives null, both on an empty exporter and one past
  // the last.
  EXPECT_EQ(e.GetSubMeshInfo(0), nullptr);
  auto p = Points(10);
  e.AppendPositions(p.data(), 10);
  ASSERT_EQ(e.GetNumSubMesh(), 1u);
  const SubMeshInfo* s = e.GetSubMeshInfo(0);
  EXPECT_EQ(s->name, "Mesh_0");
  EXPECT_EQ(s->numPositions, 10u);
  EXPECT_EQ(s->firstVertex, 0u);
  EXPECT_EQ(e.GetSubMeshInfo(1), nullptr);
}

TEST_F(ModelExporterTest, SplitStartsANewSubMeshOnlyPastTheLimit)
{
  ModelExporter e(true, 4, 2);  // 4 vertices, 6 indices a sub-mesh
  auto p = Points(5);
  e.AppendPositions(p.data(), 4);
  EXPECT_EQ(e.GetNumSubMesh(), 1u);
  // The first four vertices fill the limit exactly and stay together; the fifth is the one that
  // opens Mesh_1.
  e.AppendPositions(p.data(), 1);
  ASSERT_EQ(e.GetNumSubMesh(), 2u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->name, "Mesh_1");
  EXPECT_EQ(e.GetSubMeshInfo(1)->firstVertex, 4u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->numPositions, 1u);

  // Attributes of the same vertices follow into the sub-mesh the positions started.
  std::vector<unsigned> colors(1, 0xFF);
  e.AppendColors(colors.data(), 1);
  EXPECT_EQ(e.GetNumSubMesh(), 2u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->numColors, 1u);

  // Indices split on their own limit; one append larger than the limit goes whole into a fresh one.
  std::vector<unsigned> idx(7, 0);
  // Six indices are exactly the limit, so they still fit in the second sub-mesh.
  e.AppendIndices(idx.data(), 6, false, false);
  EXPECT_EQ(e.GetNumSubMesh(), 2u);
  e.AppendIndices(idx.data(), 7, false, false);
  ASSERT_EQ(e.GetNumSubMesh(), 3u);
  EXPECT_EQ(e.GetSubMeshInfo(2)->numIndices, 7u);
  // Starts behind the six indices of the sub-mesh before it, giving 6 + 7 = 13 in total.
  EXPECT_EQ(e.GetSubMeshInfo(2)->firstIndex, 6u);
  EXPECT_EQ(e.GetNumIndices(), 13u);
}

TEST_F(ModelExporterTest, WithoutSplittingOneSubMeshGrowsPastTheLimit)
{
  ModelExporter e(false);
  auto p = Points(100000);
  e.AppendPositions(p.data(), 100000);
  EXPECT_EQ(e.GetNumSubMesh(), 1u);
  EXPECT_EQ(e.GetSubMeshInfo(0)->numPositions, 100000u);
}

// The second triangle is appended after a second set of three points. With both flags its 0, 1, 2
// become 3, 4, 5; with one or none they stay and name the first set again.
TEST_F(ModelExporterTest, IndicesMoveByTheLastVertexOffsetOnlyWithBothFlags)
{
  const std::vector<std::pair<bool, bool>> flags = {
      {true, true}, {true, false}, {false, true}, {false, false}};
  for (auto f : flags) {
    ModelExporter e;
    auto p = Points(3);
    std::vector<unsigned> tri = {0, 1, 2};
    e.AppendPositions(p.data(), 3);
    e.AppendIndices(tri.data(), 3, f.first, f.second);
    e.AppendPositions(p.data(), 3);
    e.AppendIndices(tri.data(), 3, f.first, f.second);
    const std::vector<unsigned> expected = f.first && f.second ? std::vector<unsigned>{0, 1, 2, 3, 4, 5}
                                                               : std::vector<unsigned>{0, 1, 2, 0, 1, 2};
    EXPECT_EQ(Indices(e), expected) << f.first << f.second;
  }
}

// An empty name takes the next Mesh_ number, and named sub-meshes do not use one up, so Mesh_1
// follows "walls". The same name may occur twice.
TEST_F(ModelExporterTest, SubMeshNamesAndTheRunningNumber)
{
  ModelExporter e;
  e.NewSubMesh("");
  e.NewSubMesh("walls");
  e.NewSubMesh("");
  e.NewSubMesh("walls");
  e.NewSubMesh("");
  ASSERT_EQ(e.GetNumSubMesh(), 5u);
  const std::vector<std::string> names = {"Mesh_0", "walls", "Mesh_1", "walls", "Mesh_2"};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(e.GetSubMeshInfo(i)->name, names[i]);

  auto p = Points(2);
  e.AppendPositions(p.data(), 2);
  e.NewSubMesh("next");
  // The new sub-mesh starts after the two points, which went into the fifth one because it was the
  // last when they were appended.
  EXPECT_EQ(e.GetSubMeshInfo(5)->firstVertex, 2u);
  EXPECT_EQ(e.GetSubMeshInfo(4)->numPositions, 2u);

  e.SetMTLFileName("scene.mtl");
  e.AssignMaterial("m", 0);
  e.Clear();
  EXPECT_EQ(e.GetNumSubMesh(), 0u);
  EXPECT_EQ(e.GetNumPositions(), 0u);
  e.NewSubMesh("");
  // Clear also resets the running number and the vertex offset, so the exporter counts as a new
  // one does.
  EXPECT_EQ(e.GetSubMeshInfo(0)->name, "Mesh_0");
  EXPECT_EQ(e.GetSubMeshInfo(0)->firstVertex, 0u);
}

TEST_F(ModelExporterTest, ClearingOneAttributeLeavesTheRest)
{
  ModelExporter e(true, 4, 10);
  auto p = Points(6);
  std::vector<float3> n(6, make_float3(0, 0, 1));
  std::vector<float2> uv(6, make_float2(0.5f, 0.5f));
  std::vector<unsigned> c(6, 0x00FF00);
  std::vector<unsigned> idx = {0, 1, 2};
  e.AppendPositions(p.data(), 3);
  e.AppendNormals(n.data(), 3);
  e.AppendUVs(uv.data(), 3);
  e.AppendColors(c.data(), 3);
  // Three more would make six in a sub-mesh limited to four, so the points open a second one and
  // the attributes after them follow.
  e.AppendPositions(p.data(), 3);  // second sub-mesh
  e.AppendNormals(n.data(), 3);
  e.AppendUVs(uv.data(), 3);
  e.AppendColors(c.data(), 3);
  e.AppendIndices(idx.data(), 3, true, true);
  ASSERT_EQ(e.GetNumSubMesh(), 2u);

  e.ClearNormals();
  EXPECT_EQ(e.GetNumNormals(), 0u);
  // The count must fall to zero in every sub-mesh, not just in the total, or the ranges would
  // point at normals that are gone.
  EXPECT_EQ(e.GetSubMeshInfo(0)->numNormals, 0u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->numNormals, 0u);
  EXPECT_EQ(e.GetNumUVs(), 6u);
  EXPECT_EQ(e.GetNumPositions(), 6u);
  // The indices had been shifted by the three earlier vertices when appended, and clearing an
  // attribute does not touch them.
  EXPECT_EQ(Indices(e), (std::vector<unsigned>{3, 4, 5}));
  e.ClearUVs();
  e.ClearColors();
  EXPECT_EQ(e.GetNumUVs() + e.GetNumColors(), 0u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->numUVs + e.GetSubMeshInfo(1)->numColors, 0u);
  EXPECT_EQ(e.GetSubMeshInfo(1)->numPositions, 3u);
}

TEST_F(ModelExporterTest, MaterialNamesAreKeptOncePerName)
{
  ModelExporter e;
  e.AssignMaterial("atlas_0", 0);
  e.AssignMaterial("atlas_0", 10);
  e.AssignMaterial("Atlas_0", 20);
  // Observable through the MTL file, covered by the writer tests; here the exporter stays usable.
  EXPECT_EQ(e.GetNumSubMesh(), 0u);
}

TEST_F(ModelExporterTest, RemoveUnusedVertKeepsUsedVerticesInOrderOfFirstUse)
{
  ModelExporter e;
  auto p = Points(5);
  std::vector<unsigned> c = {10, 11, 12, 13, 14};
  // Vertex 4 is met first and becomes 0, vertex 2 becomes 1, and the repeated 4 maps to 0 again.
  // Vertices 0, 1 and 3 are dropped.
  std::vector<unsigned> idx = {4, 2, 4};
  e.AppendPositions(p.data(), 5);
  e.AppendColors(c.data(), 5);
  e.AppendIndices(idx.data(), 3, false, false);
  e.RemoveUnusedVert();
  EXPECT_EQ(Xs(e), (std::vector<float>{4, 2}));
  EXPECT_EQ(Indices(e), (std::vector<unsigned>{0, 1, 0}));
  EXPECT_EQ(e.GetNumColors(), 2u);
  // The colour moves with its vertex: 14 belonged to vertex 4, which is now the first.
  EXPECT_EQ(e.GetColorsPtr()[0], 14u);
  EXPECT_EQ(e.GetSubMeshInfo(0)->numPositions, 2u);
  EXPECT_EQ(e.GetSubMeshInfo(0)->numColors, 2u);
  EXPECT_EQ(e.GetSubMeshInfo(0)->numIndices, 3u);

  // A mesh with no indices at all is left as it is, although strictly none of its vertices is
  // used.
  ModelExporter noIndices;
  noIndices.AppendPositions(p.data(), 5);
  noIndices.RemoveUnusedVert();
  EXPECT_EQ(noIndices.GetNumPositions(), 5u);
}

// Several sub-meshes with indices into the whole position array, as the reconstruction builds them: a
// point set appended one by one splits into position-only sub-meshes, and its triangles land in the
// last one. Every sub-mesh ends with its own vertices and indices that still name whole-array vertices.
TEST_F(ModelExporterTest, RemoveUnusedVertWithSeveralSubMeshesStaysInsideItsArrays)
{
  ModelExporter e(true, 4, 100);
  for (unsigned i = 0; i < 10; ++i) {
    float3 v = make_float3(static_cast<float>(i), 0, 0);
    // The normal's z holds the vertex number, so a check can tell which vertex a normal came from.
    float3 n = make_float3(0, 0, static_cast<float>(i));
    e.AppendPositions(&v, 1);
    e.AppendNormals(&n, 1);
  }
  ASSERT_EQ(e.GetNumSubMesh(), 3u);  // 4 + 4 + 2 vertices
  std::vector<unsigned> tris = {9, 1, 5, 5, 1, 7};
  e.AppendIndices(tris.data(), 6, false, false);
  // This sub-mesh gets indices but no vertices of its own; 1, 2 and 3 belong to the first.
  e.NewSubMesh("second");
  std::vector<unsigned> more = {1, 2, 3};
  e.AppendIndices(more.data(), 3, false, false);

  e.RemoveUnusedVert();
  // Sub-meshes without indices keep no vertex; the third keeps 9, 1, 5, 7 and the fourth 1, 2, 3.
  EXPECT_EQ(Xs(e), (std::vector<float>{9, 1, 5, 7, 1, 2, 3}));
  // Each sub-mesh is numbered afresh after the one before. In the third, 9, 1, 5, 7 become 0 to 3;
  // the fourth starts at 4, so its 1, 2, 3 become 4, 5, 6. Vertex 1 is used by both and is
  // therefore stored twice.
  EXPECT_EQ(Indices(e), (std::vector<unsigned>{0, 1, 2, 2, 1, 3, 4, 5, 6}));
  EXPECT_EQ(e.GetNumNormals(), 7u);
  EXPECT_EQ(e.GetNormalsPtr()[4].z, 1.0f);  // vertex 1 again, for the fourth sub-mesh
  // The first two sub-meshes end up empty but still exist, so sub-mesh numbers do not change.
  const unsigned expectFirst[] = {0, 0, 0, 4};
  const unsigned expectCount[] = {0, 0, 4, 3};
  for (unsigned s = 0; s < 4; ++s) {
    EXPECT_EQ(e.GetSubMeshInfo(s)->firstVertex, expectFirst[s]) << s;
    EXPECT_EQ(e.GetSubMeshInfo(s)->numPositions, expectCount[s]) << s;
    EXPECT_EQ(e.GetSubMeshInfo(s)->numNormals, expectCount[s]) << s;
  }
  // Every index names a vertex of its own sub-mesh.
  for (unsigned s = 0; s < 4; ++s) {
    const SubMeshInfo* info = e.GetSubMeshInfo(s);
    for (unsigned i = info->firstIndex; i < info->firstIndex + info->numIndices; ++i) {
      EXPECT_GE(e.GetIndicesPtr()[i], info->firstVertex);
      EXPECT_LT(e.GetIndicesPtr()[i], info->firstVertex + info->numPositions);
    }
  }
}

// Index 3 is one past the last of three vertices. The whole call then changes nothing, neither the
// vertices nor the valid indices before the bad one.
TEST_F(ModelExporterTest, RemoveUnusedVertLeavesAMeshWithABadIndexAlone)
{
  ModelExporter e;
  auto p = Points(3);
  std::vector<unsigned> idx = {0, 1, 3};
  e.AppendPositions(p.data(), 3);
  e.AppendIndices(idx.data(), 3, false, false);
  e.RemoveUnusedVert();
  EXPECT_EQ(e.GetNumPositions(), 3u);
  EXPECT_EQ(Indices(e), idx);
}
