// Triangle records, connected groups and the group measurements.
#include <gtest/gtest.h>

#include <cmath>

#include "LabeledMeshFixtures.h"
#include "LabeledTriangles.h"

using scenetest::f3;
using scenetest::LabeledMesh;

namespace {

std::vector<LabeledTriangle*> pointers(std::vector<LabeledTriangle>& records)
{
  std::vector<LabeledTriangle*> p;
  for (LabeledTriangle& r : records) p.push_back(&r);
  return p;
}

}  // namespace

TEST(LabeledTriangles, OneRecordPerDistinctCornerLabel)
{
  struct Case {
    uint8_t l0, l1, l2;
    std::vector<uint8_t> labels;
  };
  const Case cases[] = {
      {4, 4, 4, {4}},    {4, 4, 5, {4, 5}},      {4, 5, 4, {4, 5}},
      {5, 4, 4, {5, 4}}, {4, 5, 12, {4, 5, 12}}, {4, 5, 5, {4, 5}},
  };
  for (const Case& c : cases) {
    LabeledMesh m;
    m.Triangle(f3(0, 0, 0), f3(1, 0, 0), f3(0, 0, 1), c.l0, c.l1, c.l2);
    std::vector<LabeledTriangle> records;
    BuildLabeledTriangles(m.vertices.data(), m.NumVertices(), m.indices.data(), m.NumIndices(), records);
    ASSERT_EQ(records.size(), c.labels.size()) << int(c.l0) << " " << int(c.l1) << " " << int(c.l2);
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].label, c.labels[i]);
      EXPECT_EQ(records[i].index, i);
      EXPECT_EQ(records[i].vertices[0], 1u);
      EXPECT_EQ(records[i].vertices[2], 3u);
    }
  }
}

TEST(LabeledTriangles, TrailingIndicesAndVerticesBeyondTheMeshAreLeftOut)
{
  LabeledMesh m;
  m.Triangle(f3(0, 0, 0), f3(1, 0, 0), f3(0, 0, 1), 5, 5, 5);
  m.Triangle(f3(0, 1, 0), f3(1, 1, 0), f3(0, 1, 1), 5, 5, 5);
  m.indices.push_back(1);
  m.indices.push_back(2);
  std::vector<LabeledTriangle> records;
  EXPECT_EQ(
      BuildLabeledTriangles(m.vertices.data(), m.NumVertices(), m.indices.data(), m.NumIndices(), records),
      0);
  EXPECT_EQ(records.size(), 2u);
  // A triangle naming a vertex past the end would read outside the caller's array.
  m.indices = {1, 2, 3, 4, 5, 99};
  EXPECT_EQ(
      BuildLabeledTriangles(m.vertices.data(), m.NumVertices(), m.indices.data(), m.NumIndices(), records),
      1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].vertices[0], 1u);
}

TEST(LabeledTriangles, NormalAndTilt)
{
  // Right angle at p0: normal +z, tilt 90 scaled by the classifiers' value of pi (a little above 90).
  const float3 n = TriangleNormal(f3(0, 0, 0), f3(1, 0, 0), f3(0, 1, 0));
  EXPECT_FLOAT_EQ(n.x, 0.0f);
  EXPECT_FLOAT_EQ(n.y, 0.0f);
  EXPECT_FLOAT_EQ(n.z, 1.0f);
  EXPECT_NEAR(TiltDegrees(n), 90.0000763f, 1e-5f);
  EXPECT_GT(TiltDegrees(n), 90.0f);
  // A thin triangle (angle at p0 about 11 degrees) keeps the orientation, taken at p1.
  const float3 thin = TriangleNormal(f3(0, 0, 0), f3(1, 0, 0), f3(1, 0.2f, 0));
  EXPECT_NEAR(thin.z, 1.0f, 1e-6f);
  // Up-facing and down-facing floor triangles.
  EXPECT_NEAR(TiltDegrees(TriangleNormal(f3(0, 0, 0), f3(0, 0, 1), f3(1, 0, 0))), 0.0f, 0.05f);
  EXPECT_NEAR(TiltDegrees(TriangleNormal(f3(0, 0, 0), f3(1, 0, 0), f3(0, 0, 1))), 180.0f, 0.05f);
  // A unit normal whose y rounds past 1 is still level, not "no angle".
  EXPECT_EQ(TiltDegrees(f3(0, 1.0000001f, 0)), 0.0f);
  EXPECT_NEAR(TiltDegrees(f3(0, -1.0000001f, 0)), 180.0f, 1e-3f);
  // A triangle without area has no direction: no threshold accepts it.
  EXPECT_TRUE(std::isnan(TiltDegrees(TriangleNormal(f3(0, 0, 0), f3(1, 0, 0), f3(2, 0, 0)))));
}

TEST(LabeledTriangles, SplitGroupsBySharedVertices)
{
  // Triangles 0 and 2 share one vertex; 1 stands alone; 3 joins 0 and 2 to nothing new.
  std::vector<LabeledTriangle> records(4);
  const uint32_t v[4][3] = {{1, 2, 3}, {7, 8, 9}, {3, 4, 5}, {5, 6, 4}};
  for (uint32_t i = 0; i < 4; ++i) {
    records[i].index = i;
    std::copy(v[i], v[i] + 3, records[i].vertices);
    records[i].centroid = f3(static_cast<float>(i), 0, 0);
  }
  ComponentSplitter splitter(10);
  auto p = pointers(records);
  std::vector<TriangleGroup> groups;
  splitter.Split(p.data(), 0, 3, groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].triangles, (std::vector<uint32_t>{0, 2, 3}));  // the group of the first record first
  EXPECT_EQ(groups[1].triangles, (std::vector<uint32_t>{1}));
  EXPECT_FLOAT_EQ(groups[0].meanCentroid.x, 5.0f / 3.0f);
  // One record, or a reversed range, yields nothing; the table is clean for the next split.
  groups.clear();
  splitter.Split(p.data(), 2, 2, groups);
  splitter.Split(p.data(), 3, 1, groups);
  EXPECT_TRUE(groups.empty());
  p = pointers(records);
  splitter.Split(p.data(), 0, 1, groups);
  EXPECT_EQ(groups.size(), 2u);
}

TEST(LabeledTriangles, SplitJoinsVerticesOfOnePosition)
{
  // Two triangles that meet only through a second vertex at a position the first one already has, as
  // the adaptive mesh emits where cells of different sizes meet: one group once positions are joined.
  struct Case {
    const char* what;
    float3 seam;               // the position of vertex 4, the second triangle's copy of vertex 3 (1, 0, 0)
    bool withVertexZeroThere;  // the second triangle uses vertex 0, placed at vertex 3's position
    size_t groups;
  } cases[] = {
      {"the same position", f3(1, 0, 0), false, 1},
      {"-0.0 against 0.0", f3(1, -0.0f, -0.0f), false, 1},
      {"a position 1e-6 away", f3(1.000001f, 0, 0), false, 2},
      {"not a number", f3(std::nanf(""), 0, 0), false, 2},
      {"vertex 0 at the position", f3(7, 7, 7), true, 2},
  };
  for (const Case& c : cases) {
    std::vector<LabeledVertex> vertices(7, LabeledVertex{f3(5, 5, 5), 0u});
    vertices[1].position = f3(0, 0, 0);
    vertices[2].position = f3(0, 1, 0);
    vertices[3].position = f3(1, 0, 0);
    vertices[4].position = c.seam;
    vertices[5].position = f3(2, 0, 0);
    vertices[6].position = f3(2, 1, 0);
    if (c.withVertexZeroThere) vertices[0].position = vertices[3].position;
    std::vector<LabeledTriangle> records(2);
    const uint32_t v[2][3] = {{1, 3, 2}, {4, 5, 6}};
    for (uint32_t i = 0; i < 2; ++i) {
      records[i].index = i;
      std::copy(v[i], v[i] + 3, records[i].vertices);
    }
    if (c.withVertexZeroThere) records[1].vertices[0] = 0;  // "no vertex", though at vertex 3's position
    ComponentSplitter splitter(7);
    auto p = pointers(records);
    std::vector<TriangleGroup> groups;
    splitter.Split(p.data(), 0, 1, groups);
    EXPECT_EQ(groups.size(), 2u) << c.what << ": by index alone the triangles are apart";
    splitter.JoinEqualPositions(vertices.data());
    groups.clear();
    p = pointers(records);
    splitter.Split(p.data(), 0, 1, groups);
    EXPECT_EQ(groups.size(), c.groups) << c.what;
    // A new mesh forgets the joins.
    splitter.Reset(7);
    groups.clear();
    p = pointers(records);
    splitter.Split(p.data(), 0, 1, groups);
    EXPECT_EQ(groups.size(), 2u) << c.what << " after Reset";
  }
}

TEST(LabeledTriangles, SplitKeepsMoreThanSixteenBitsOfGroupsApart)
{
  // 70,000 separate pairs of triangles: a 16-bit group number would wrap and fuse groups.
  const uint32_t pairs = 70000;
  std::vector<LabeledTriangle> records(2 * pairs);
  for (uint32_t i = 0; i < pairs; ++i)
    for (uint32_t k = 0; k < 2; ++k) {
      LabeledTriangle& r = records[2 * i + k];
      r.index = 2 * i + k;
      r.vertices[0] = 4 * i + 1;
      r.vertices[1] = 4 * i + 2 + k;
      r.vertices[2] = 4 * i + 3 + k;
    }
  ComponentSplitter splitter(static_cast<int>(4 * pairs + 4));
  auto p = pointers(records);
  std::vector<TriangleGroup> groups;
  splitter.Split(p.data(), 0, p.size() - 1, groups);
  ASSERT_EQ(groups.size(), pairs);
  for (uint32_t i = 0; i < pairs; i += 9973)
    EXPECT_EQ(groups[i].triangles, (std::vector<uint32_t>{2 * i, 2 * i + 1}));
}

TEST(LabeledTriangles, GroupBoxIgnoresVertexZero)
{
  LabeledMesh m;
  m.Triangle(f3(0, 0, 0), f3(1, 0, 0), f3(0, 2, 1), 5, 5, 5);
  std::vector<LabeledTriangle> records;
  BuildLabeledTriangles(m.vertices.data(), m.NumVertices(), m.indices.data(), m.NumIndices(), records);
  TriangleGroup g;
  g.triangles = {0};
  ASSERT_TRUE(ComputeGroupBox(g, records, m.vertices.data()));
  EXPECT_FLOAT_EQ(g.boxMax.y, 2.0f);
  EXPECT_FLOAT_EQ(g.boxSize.z, 1.0f);
  EXPECT_FLOAT_EQ(g.boxCenter.x, 0.5f);
  // All members touching vertex 0: no box, the group unchanged.
  records[0].vertices[1] = 0;
  TriangleGroup h = TriangleGroup::FreshPart();
  h.triangles = {0};
  EXPECT_FALSE(ComputeGroupBox(h, records, m.vertices.data()));
  EXPECT_GT(h.boxMin.x, 1e38f);
}

TEST(LabeledTriangles, NearestMemberAndDominantNormal)
{
  // A floor patch facing up with a few side-facing triangles: the larger cluster is "up".
  LabeledMesh m;
  m.Face(f3(0, 0, 0), f3(0, 0, 1), f3(1, 0, 0), 6, 6, 5);     // 72 triangles facing +y
  m.Face(f3(0, 0, 0), f3(0, 0.2f, 0), f3(0, 0, 1), 1, 2, 5);  // 4 facing +x
  std::vector<LabeledTriangle> records;
  BuildLabeledTriangles(m.vertices.data(), m.NumVertices(), m.indices.data(), m.NumIndices(), records);
  TriangleGroup g;
  for (const LabeledTriangle& r : records) g.triangles.push_back(r.index);
  g.meanCentroid = f3(0.55f, 0, 0.55f);
  FindNearestTriangle(g, records);
  ASSERT_GE(g.nearestTriangle, 0);
  EXPECT_NEAR(records[g.nearestTriangle].centroid.x, 0.55f, 0.1f);
  EXPECT_NEAR(g.nearestNormal.y, 1.0f, 1e-5f);
  EstimateDominantNormal(g, records);
  EXPECT_NEAR(g.dominantNormal.y, 1.0f, 1e-4f);
  TriangleGroup again = g;
  EstimateDominantNormal(again, records);
  EXPECT_EQ(again.dominantNormal.y, g.dominantNormal.y);  // repeatable

  // One usable normal; none (an empty group is left alone).
  TriangleGroup one;
  one.triangles = {g.triangles.back()};
  EstimateDominantNormal(one, records);
  EXPECT_NEAR(one.dominantNormal.x, 1.0f, 1e-5f);
  TriangleGroup none;
  none.dominantNormal = f3(7, 7, 7);
  EstimateDominantNormal(none, records);
  FindNearestTriangle(none, records);
  EXPECT_EQ(none.dominantNormal.x, 7.0f);
  EXPECT_EQ(none.nearestTriangle, 0);
}
