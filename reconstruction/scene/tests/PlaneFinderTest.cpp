// Plane segmentation: adjacency, region growing and its tests, the fit, and the merge passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "PlaneFinder.h"
#include "PlaneMeshes.h"

using planetest::kX;
using planetest::kY;
using planetest::kZ;
using planetest::MeshBuilder;

namespace {

PlaneFinder Finder(bool merge, double minArea = 0.0)
{
  PlaneFinder f;
  f.m_mergePlanes = merge;
  f.m_minArea = minArea;
  return f;
}

std::set<int> Members(const quor::Plane& p)
{
  return std::set<int>(p.m_vertexIds.begin(), p.m_vertexIds.end());
}

}  // namespace

TEST(PlaneAdjacency, EdgesCountedPerTriangleAndRowsAscending)
{
  const float3 p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  // Two triangles over the diagonal 0-2, and one whose index is out of range (left out).
  const unsigned idx[9] = {0, 1, 2, 0, 2, 3, 0, 3, 7};
  quor::TriangularMeshF mesh(p, 4, idx, 3, p, 4);
  Eigen::SparseMatrix<int> a;
  mesh.BuildAdjacency(a);
  ASSERT_EQ(a.rows(), 4);
  EXPECT_EQ(a.coeff(0, 2), 2);
  EXPECT_EQ(a.coeff(2, 0), 2);
  EXPECT_EQ(a.coeff(0, 1), 1);
  EXPECT_EQ(a.coeff(1, 3), 0);
  EXPECT_EQ(a.nonZeros(), 10);
  for (int c = 0; c < 4; ++c)
    for (int e = a.outerIndexPtr()[c] + 1; e < a.outerIndexPtr()[c + 1]; ++e)
      EXPECT_LT(a.innerIndexPtr()[e - 1], a.innerIndexPtr()[e]);
  double x, y, z;
  EXPECT_TRUE(mesh.GetPosition(2, x, y, z));
  EXPECT_EQ(x + y + z, 2.0);
  EXPECT_FALSE(mesh.GetPosition(4, x, y, z));
}

TEST(PlaneFinding, EmptyMeshesGiveNoPlane)
{
  PlaneFinder f = Finder(true);
  EXPECT_TRUE(f.FindPlanes(MeshBuilder().View()).empty());
  MeshBuilder noTriangles;
  noTriangles.Grid(20, 20, Eigen::Vector3d::Zero(), 0.01 * kX, 0.01 * kZ, kY);
  noTriangles.indices.clear();
  EXPECT_TRUE(f.FindPlanes(noTriangles.View()).empty());
  EXPECT_TRUE(f.m_planes.empty());
}

TEST(PlaneFinding, FlatGridIsOnePlaneWithTheSeedTwice)
{
  MeshBuilder m;
  m.Grid(100, 100, Eigen::Vector3d::Zero(), 0.01 * kX, 0.01 * kZ, kY);
  for (bool merge : {false, true}) {
    PlaneFinder f = Finder(merge);
    const auto planes = f.FindPlanes(m.View());
    ASSERT_EQ(planes.size(), 1u);
    const quor::Plane& p = *planes[0];
    ASSERT_EQ(p.m_vertexIds.size(), 10001u);
    EXPECT_EQ(p.m_vertexIds[0], 0);
    EXPECT_EQ(p.m_vertexIds[1], 0);
    EXPECT_EQ(Members(p).size(), 10000u);
    EXPECT_NEAR(std::abs(p.m_normal.y()), 1.0, 1e-12);
    EXPECT_NEAR(p.m_center.x(), 0.495 * 10000 / 10001, 1e-9);  // the seed at x = 0 twice
    EXPECT_NEAR(std::abs(p.m_axisU.y()) + std::abs(p.m_axisV.y()), 0.0, 1e-9);
    EXPECT_EQ(p.m_outlineIds.size(), 4u);
    EXPECT_NEAR(p.ComputeArea(m.View()), 0.99 * 0.99, 1e-6);
  }
}

TEST(PlaneFinding, SizeTestCountsTheSeedTwice)
{
  struct Case {
    int nu, nv;
    size_t planes;  // list length nu * nv + 1
  } cases[] = {{6, 8, 0}, {7, 7, 1}};
  for (const Case& c : cases) {
    MeshBuilder m;
    m.Grid(c.nu, c.nv, Eigen::Vector3d::Zero(), 0.05 * kX, 0.05 * kZ, kY);
    PlaneFinder f = Finder(false);
    EXPECT_EQ(f.FindPlanes(m.View()).size(), c.planes) << c.nu * c.nv + 1 << " entries";
  }
}

TEST(PlaneFinding, StripsFailTheEigenRatio)
{
  MeshBuilder m;
  m.Grid(200, 2, Eigen::Vector3d::Zero(), 0.01 * kX, 0.01 * kZ, kY);
  for (bool check : {true, false}) {
    PlaneFinder f = Finder(false);
    f.m_checkEigenRatio = check;
    EXPECT_EQ(f.FindPlanes(m.View()).size(), check ? 0u : 1u);
  }
}

TEST(PlaneFinding, ZeroNormalSeedIsDroppedAndItsNeighboursStillGrow)
{
  MeshBuilder m;
  m.Grid(20, 20, Eigen::Vector3d::Zero(), 0.01 * kX, 0.01 * kZ, kY, nullptr,
         [](int i, int j) { return i == 0 && j == 0 ? Eigen::Vector3d::Zero() : kY; });
  PlaneFinder f = Finder(false);
  const auto planes = f.FindPlanes(m.View());
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(Members(*planes[0]).count(0), 0u);
  EXPECT_EQ(Members(*planes[0]).size(), 399u);
}

// A floor and a wall meeting along an edge: the floor's growth tests the wall's first row and rejects
// it. That row stays visited: it neither joins the wall nor seeds a region of its own (on a reconstructed
// room such border vertices grew into small regions that the merge chained across the room).
TEST(PlaneFinding, VertexRejectedByOneRegionJoinsNoOther)
{
  MeshBuilder m;
  m.Grid(30, 30, Eigen::Vector3d::Zero(), 0.02 * kX, 0.02 * kZ, kY);
  const unsigned wall = m.Grid(30, 30, 0.02 * kY, 0.02 * kX, 0.02 * kY, kZ);
  // Stitch the wall's first row to the floor's row z = 0.
  for (int i = 0; i + 1 < 30; ++i) {
    const unsigned a = unsigned(i), b = unsigned(i + 1), c = wall + unsigned(i + 1), d = wall + unsigned(i);
    m.indices.insert(m.indices.end(), {a, b, c, a, c, d});
  }
  PlaneFinder f = Finder(false);
  const auto planes = f.FindPlanes(m.View());
  ASSERT_EQ(planes.size(), 2u);
  EXPECT_EQ(Members(*planes[0]).size(), 900u);
  const std::set<int> wallIds = Members(*planes[1]);
  EXPECT_EQ(wallIds.size(), 870u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(wallIds.count(int(wall) + i), 0u) << "wall row 0, vertex " << i;
  // The wall's seed is the first vertex the floor never tested, row 1's first (it stands twice).
  EXPECT_EQ(planes[1]->m_vertexIds.front(), int(wall) + 30);
  EXPECT_EQ(planes[1]->m_vertexIds.size(), 871u);
}

// Two coplanar patches separated by a strip of disturbed normals grow apart and merge when asked.
TEST(PlaneMerging, TouchingCoplanarPatchesMerge)
{
  MeshBuilder m;
  m.Grid(60, 30, Eigen::Vector3d::Zero(), 0.02 * kX, 0.02 * kZ, kY, nullptr,
         [](int i, int) { return i == 30 ? Eigen::Vector3d(1, 1, 0) : kY; });
  for (bool merge : {false, true}) {
    PlaneFinder f = Finder(merge);
    const auto planes = f.FindPlanes(m.View());
    EXPECT_EQ(planes.size(), merge ? 1u : 2u);
    if (merge && planes.size() == 1) {
      EXPECT_NEAR(planes[0]->m_normal.norm(), 1.0, 1e-12);
      EXPECT_EQ(Members(*planes[0]).size(), 59u * 30u);
    }
  }
}

// A small patch inside a large coplanar patch's hole, farther from its outline than the distance
// threshold, merges only when nearly in the same plane.
TEST(PlaneMerging, NestedPatchMergesOnlyWhenNearlyInPlane)
{
  struct Case {
    double height;
    size_t planes;
  } cases[] = {{0.01, 1}, {0.04, 2}};
  for (const Case& c : cases) {
    MeshBuilder m;
    m.Grid(51, 51, Eigen::Vector3d::Zero(), 0.02 * kX, 0.02 * kZ, kY,
           [](int i, int j) { return i < 10 || i > 40 || j < 10 || j > 40; });
    m.Grid(11, 11, Eigen::Vector3d(0.4, c.height, 0.4), 0.02 * kX, 0.02 * kZ, kY);
    PlaneFinder f = Finder(true);
    EXPECT_EQ(f.FindPlanes(m.View()).size(), c.planes) << "height " << c.height;
  }
}

TEST(PlaneMerging, SmallRegionsGoAtTheEndUnlessMerged)
{
  MeshBuilder m;
  m.Grid(10, 10, Eigen::Vector3d::Zero(), 0.02 * kX, 0.02 * kZ, kY);     // 0.0324 m^2
  m.Grid(10, 10, Eigen::Vector3d(5, 0, 0), 0.02 * kX, 0.02 * kZ, kY);    // far away
  m.Grid(30, 30, Eigen::Vector3d(5.2, 0, 0), 0.02 * kX, 0.02 * kZ, kY);  // 0.3364 m^2, 0.02 away
  PlaneFinder f = Finder(true, 0.05);
  const auto planes = f.FindPlanes(m.View());
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(Members(*planes[0]).size(), 1000u);
}

// Vertex normals that all lean the same way (a reconstructed surface's normals are biased like this at
// a grazing view): the plane's normal is that of its vertices' plane, not the mean of their normals.
TEST(PlaneFinding, NormalIsTheFittedPlanes)
{
  MeshBuilder m;
  const Eigen::Vector3d leaning = (kY + std::tan(10 * M_PI / 180) * kX).normalized();
  m.Grid(30, 30, Eigen::Vector3d::Zero(), 0.02 * kX, 0.02 * kZ, leaning);
  PlaneFinder f = Finder(false);
  const auto planes = f.FindPlanes(m.View());
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_NEAR(planes[0]->m_normal.y(), 1.0, 1e-9);  // on the side of the vertex normals
  EXPECT_NEAR(planes[0]->m_normal.dot(planes[0]->m_axisU), 0.0, 1e-12);
}
