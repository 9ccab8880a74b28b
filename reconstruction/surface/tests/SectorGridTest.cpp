#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SectorGrid.h"

namespace {

Vertex V(float x, float y, float z, uint32_t c = 0) { return Vertex{make_float3(x, y, z), c}; }

// A view that holds everything (every plane passes for any point) or nothing.
CameraFrustum AllInView()
{
  CameraFrustum f;
  for (auto& p : f.planes) p = make_float4(0, 0, 0, -1);
  return f;
}
CameraFrustum NothingInView()
{
  CameraFrustum f;
  for (auto& p : f.planes) p = make_float4(0, 0, 0, 1);
  return f;
}

class SectorGridTest : public ::testing::Test {
protected:
  // What the engine passes at its default settings; a test changes what it varies.
  SectorOptions options;
  void SetUp() override { grid = std::make_unique<SectorGrid>(100, make_float3(0.3f, 0.3f, 0.3f)); }
  void TearDown() override { grid.reset(); }
  std::unique_ptr<SectorGrid> grid;
};

TEST_F(SectorGridTest, IdsAndCorners)
{
  struct Case {
    float3 p;
    int id;
  } cases[] = {
      {make_float3(0.1f, -0.1f, 0.45f), 51 + 100 * (49 + 100 * 50)},
      {make_float3(0, 0, 0), 50 + 100 * (50 + 100 * 50)},
      {make_float3(-15.0f, -15.0f, -15.0f), 0},  // lowest corner of the grid
      {make_float3(14.99f, 14.99f, 14.99f), 99 + 100 * (99 + 100 * 99)},
      // Outside the grid: without a range check these would alias real sectors.
      {make_float3(0.0f, 0.0f, 15.1f), -1},  // z cell 100 would read as the next y row
      {make_float3(0.0f, -15.01f, 0.0f), -1},
      {make_float3(1e9f, 0.0f, 0.0f), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(grid->SectorIdOf(c.p), c.id) << c.p.x << " " << c.p.y << " " << c.p.z;

  Vertex p = V(0.1f, -0.1f, 0.45f);
  grid->AssignPointsToSectors(&p, 1, options);
  const Sector* s = grid->FindSector(51 + 100 * (49 + 100 * 50));
  ASSERT_NE(s, nullptr);
  EXPECT_NEAR(s->m_minCorner.x, 0.0f, 1e-6f);
  EXPECT_NEAR(s->m_minCorner.y, -0.3f, 1e-6f);
  EXPECT_NEAR(s->m_minCorner.z, 0.3f, 1e-6f);
  EXPECT_NEAR(s->m_maxCorner.z, 0.6f, 1e-6f);
  ASSERT_EQ(s->m_corners.size(), 8u);
  // Order mmm, Mmm, mMm, mmM, MMm, mMM, MmM, MMM.
  EXPECT_NEAR(s->m_corners[1].x, 0.3f, 1e-6f);
  EXPECT_NEAR(s->m_corners[2].y, 0.0f, 1e-6f);
  EXPECT_NEAR(s->m_corners[3].z, 0.6f, 1e-6f);
  EXPECT_NEAR(s->m_corners[6].x, 0.3f, 1e-6f);
  EXPECT_NEAR(s->m_corners[6].y, -0.3f, 1e-6f);
  EXPECT_EQ(s->m_state, 0);
}

TEST_F(SectorGridTest, MirroredOutputNegatesCornerZOnly)
{
  options.mirrorZ = true;
  Vertex p = V(0.1f, -0.1f, 0.45f);
  grid->AssignPointsToSectors(&p, 1, options);
  const Sector* s = grid->FindSector(51 + 100 * (49 + 100 * 50));
  ASSERT_NE(s, nullptr);
  EXPECT_NEAR(s->m_corners[0].z, -0.3f, 1e-6f);
  EXPECT_NEAR(s->m_corners[7].z, -0.6f, 1e-6f);
  EXPECT_NEAR(s->m_minCorner.z, 0.3f, 1e-6f);
}

TEST_F(SectorGridTest, CornerMarginAndVisibility)
{
  // One plane x >= 1 (normal +x, offset 1), the others always pass.
  float4 planes[4] = {make_float4(1, 0, 0, 1), make_float4(0, 0, 0, -1), make_float4(0, 0, 0, -1),
                      make_float4(0, 0, 0, -1)};
  EXPECT_TRUE(SectorGrid::_IsCornerInFrustum(make_float3(0.75f, 0, 0), planes));   // 0.25 outside
  EXPECT_FALSE(SectorGrid::_IsCornerInFrustum(make_float3(0.65f, 0, 0), planes));  // 0.35 outside
}

TEST_F(SectorGridTest, PointGroupingIncludesNewThenOnlyFullyVisible)
{
  std::vector<Vertex> pts = {V(0.1f, 0.1f, 0.1f, 1), V(1.0f, 0.1f, 0.1f, 2), V(0.2f, 0.2f, 0.2f, 3),
                             V(0.0f, 0.0f, 40.0f, 4)};  // the last one lies outside the grid
  grid->m_frustum = NothingInView();
  grid->AssignPointsToSectors(pts.data(), static_cast<int>(pts.size()), options);
  grid->GroupBySector();
  // First grouping: every sector is new, in view or not; the point outside the grid is left out.
  const int a = grid->SectorIdOf(pts[0].position), b = grid->SectorIdOf(pts[1].position);
  ASSERT_LT(a, b);
  EXPECT_EQ(grid->m_outSectorIds, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(grid->m_numOutVertices, 3);
  EXPECT_EQ(grid->GetSectorVertNum(a), 2);
  EXPECT_EQ(grid->GetSectorVertNum(b), 1);
  EXPECT_EQ(grid->m_sectors.size(), 2u);

  // Second grouping with nothing in view: no sector is listed.
  grid->AssignPointsToSectors(pts.data(), static_cast<int>(pts.size()), options);
  grid->GroupBySector();
  EXPECT_TRUE(grid->m_outSectorIds.empty());
  EXPECT_EQ(grid->m_numOutVertices, 0);
  EXPECT_EQ(grid->GetSectorVertNum(a), 0);
  EXPECT_EQ(grid->FindSector(a)->m_prevNumVerts, 2);

  // Everything in view: both listed again.
  grid->m_frustum = AllInView();
  grid->AssignPointsToSectors(pts.data(), static_cast<int>(pts.size()), options);
  grid->GroupBySector();
  EXPECT_EQ(grid->m_outSectorIds.size(), 2u);
  EXPECT_EQ(grid->m_numOutVertices, 3);

  // A changed sector size clears every sector, so all are new again.
  options.sectorSize = 0.5f;
  grid->m_frustum = NothingInView();
  grid->AssignPointsToSectors(pts.data(), static_cast<int>(pts.size()), options);
  grid->GroupBySector();
  EXPECT_EQ(grid->m_sectorSize.x, 0.5f);
  EXPECT_EQ(grid->m_numOutVertices, 3);
  EXPECT_EQ(grid->GetSectorIdxNum(12345), 0);  // unknown id: 0, nothing created
  EXPECT_EQ(grid->FindSector(12345), nullptr);
}

TEST_F(SectorGridTest, MeshGroupingRenumbersPerSectorAndRepeatsSharedVertices)
{
  // Two triangles in sector A (near the origin) sharing two vertices, one in sector B whose vertex 1 is
  // also used by A's triangles; vertex 5 of B lies in A's box but B's centroid decides.
  std::vector<Vertex> v = {V(0.05f, 0.05f, 0.05f, 10), V(0.1f, 0.05f, 0.05f, 11), V(0.05f, 0.1f, 0.05f, 12),
                           V(0.1f, 0.1f, 0.05f, 13),   V(0.8f, 0.05f, 0.05f, 14), V(0.8f, 0.1f, 0.05f, 15)};
  std::vector<unsigned> idx = {4, 1, 5, 0, 1, 2, 1, 3, 2};
  grid->m_frustum = AllInView();
  grid->AssignTrianglesToSectors(v.data(), 6, idx.data(), 9, options);
  grid->GroupBySector();
  const int a = grid->SectorIdOf(v[0].position), b = grid->SectorIdOf(make_float3(0.5667f, 0.0667f, 0.05f));
  ASSERT_EQ(grid->m_outSectorIds, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(grid->GetSectorVertNum(a), 4);
  EXPECT_EQ(grid->GetSectorIdxNum(a), 6);
  EXPECT_EQ(grid->GetSectorVertNum(b), 3);
  EXPECT_EQ(grid->GetSectorIdxNum(b), 3);
  ASSERT_EQ(grid->m_numOutVertices, 7);
  ASSERT_EQ(grid->m_numOutIndices, 9);
  // B's block repeats vertex 1 and numbers from 0.
  std::vector<uint32_t> bIdx(grid->m_outIndices.begin() + 6, grid->m_outIndices.begin() + 9);
  EXPECT_EQ(bIdx, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(grid->m_outVertices[4].color, 14u);
  EXPECT_EQ(grid->m_outVertices[5].color, 11u);
  for (int i = 0; i < 6; ++i) EXPECT_LT(grid->m_outIndices[i], 4u);

  // With the boundary test on, a sector seen before is listed only when inside the cube.
  grid->m_useBoundary = true;
  grid->m_boundaryCentre = make_float3(0, 0, 0);
  grid->m_boundaryHalfSize = 0.5f;
  grid->AssignTrianglesToSectors(v.data(), 6, idx.data(), 9, options);
  grid->GroupBySector();
  EXPECT_EQ(grid->m_outSectorIds, (std::vector<int32_t>{a}));
  EXPECT_EQ(grid->m_numOutVertices, 4);
}

TEST_F(SectorGridTest, MeshInputsThatCannotBeGrouped)
{
  std::vector<Vertex> v = {V(0.05f, 0.05f, 0.05f), V(0.1f, 0.05f, 0.05f), V(0.05f, 0.1f, 0.05f)};
  std::vector<unsigned> idx = {0, 1, 2, 0, 1, 7};  // the second triangle names a vertex not given
  grid->AssignTrianglesToSectors(v.data(), 3, idx.data(), 5,
                                 options);  // not a multiple of 3: nothing assigned
  EXPECT_EQ(grid->m_numTriangles, 0);
  EXPECT_TRUE(grid->m_sectors.empty());
  grid->AssignTrianglesToSectors(v.data(), 3, idx.data(), 6, options);
  EXPECT_EQ(grid->m_numTriangles, 2);
  grid->GroupBySector();
  EXPECT_EQ(grid->m_numOutIndices, 3);
  EXPECT_EQ(grid->m_numOutVertices, 3);
}

}  // namespace
