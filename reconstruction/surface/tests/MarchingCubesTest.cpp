/*
 * Checks marching cubes extraction on distance volumes sampled from shapes whose geometry is known
 * in closed form. A TestVolume holds the samples, a fresh extractor turns them into a mesh, and
 * small helpers reduce that mesh to open edges, an enclosed volume or an order-free set of
 * triangles that can be compared. Two tests go below the extractor, to the lookup tables and to
 * the pass that closes bad triangles. Status events collect in one shared list, which the overflow
 * test clears before each case it counts.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "MarchingCubesBackends.h"
#include "MarchingCubesTables.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"

namespace {

using surfacetest::Mesh;
using surfacetest::TestVolume;

class MarchingCubesTest : public surfacetest::StatusEventTest {
protected:
  // Builds a new extractor per call, so a geometry capacity grown in one call does not carry over
  // to the next. The vertex cache belongs to the volume and does persist.
  static Mesh Extract(TestVolume& v, MarchingCubesParams params = surfacetest::McParams(),
                      bool useBox = false, float3 lo = make_float3(0, 0, 0), float3 hi = make_float3(0, 0, 0))
  {
    CUDAMarchingCubesHashSDF mc(params);
    mc.ExtractIsoSurface(v.volume, lo, hi, useBox);
    return surfacetest::MeshOf(mc.m_exporter);
  }

  static size_t CountEvents(int type, unsigned code)
  {
    return std::count_if(recontest::Events().begin(), recontest::Events().end(),
                         [&](const recontest::Event& e) { return e.type == type && e.code == code; });
  }
};

// Every edge in exactly two triangles, once in each direction (closed and consistently oriented).
void ExpectWatertight(const Mesh& m)
{
  EXPECT_EQ(surfacetest::OpenEdges(m.indices.data(), m.indices.size()), 0u);
}

// Sums the signed tetrahedra between the origin and each triangle, a·(b×c)/6. Triangles wound
// counter-clockwise seen from outside add up to a positive volume; reversed winding flips the
// sign. The triangle (1,0,0), (0,1,0), (0,0,1) gives 1/6. The result means a volume only for a
// closed mesh.
double SignedVolume(const Mesh& m)
{
  double v = 0.0;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const float3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                 c = m.positions[m.indices[t + 2]];
    v += (a.x * (double(b.y) * c.z - double(b.z) * c.y) - a.y * (double(b.x) * c.z - double(b.z) * c.x) +
          a.z * (double(b.x) * c.y - double(b.y) * c.x)) /
         6.0;
  }
  return v;
}

// Nine floats per triangle, three corners of three coordinates. Comparing by position ignores
// vertex numbering and triangle order, and the multiset still shows a triangle emitted twice.
std::multiset<std::array<float, 9>> TriangleSet(const Mesh& m)
{
  return surfacetest::TriangleKeys(m.positions.data(), m.indices.data(), m.indices.size());
}

TEST(MarchingCubesTables, EdgeTableMatchesTriangleRowsAndOwners)
{
  EXPECT_EQ(mc::edgeTable[1], 0x109);
  EXPECT_EQ(mc::edgeTable[2], 0x203);
  EXPECT_EQ(mc::edgeTable[3], 0x30a);
  EXPECT_EQ((std::vector<int>(mc::triTable[1], mc::triTable[1] + 4)), (std::vector<int>{0, 8, 3, -1}));
  for (int cube = 0; cube < 256; ++cube) {
    int used = 0;
    // Gathers the edges named by the row up to its -1 end mark. Row 1 holds 0, 8, 3, so the bits
    // are 1 + 256 + 8 = 0x109, as its edge table entry says.
    for (int k = 0; k < 16 && mc::triTable[cube][k] >= 0; ++k) used |= 1 << mc::triTable[cube][k];
    EXPECT_EQ(used, mc::edgeTable[cube]) << cube;
  }
  // The owner of each edge holds it as its own +x, +z or +y edge.
  const int axisOfSlot[3] = {1, 4, 2};  // corner bit of the slot's direction
  for (int e = 0; e < 12; ++e) {
    const int a = mc::mcVertIDToTwoCorners[e][0], b = mc::mcVertIDToTwoCorners[e][1];
    // Packs the owner's cell offset into a corner number with x, y, z as bits 0, 1, 2: offset (1,
    // 0, 1) is corner 5. The two ends of an edge differ in one bit, so the lower number is the end
    // the edge leaves in the positive direction.
    const int owner =
        mc::shareVertTable[e][0] | (mc::shareVertTable[e][1] << 1) | (mc::shareVertTable[e][2] << 2);
    EXPECT_EQ(std::min(a, b), owner) << e;
    EXPECT_EQ(a ^ b, axisOfSlot[mc::shareVertTable[e][3]]) << e;
  }
}

// The distance function serves twice: it is sampled into the volume, then evaluated at the
// extracted vertices as the exact answer.
struct ShapeCase {
  const char* name;
  surfacetest::Sdf sdf;
  double volume;  // of the solid, m^3
};

TEST_F(MarchingCubesTest, AnalyticShapesAreClosedAccurateAndThreadIndependent)
{
  const float kPi = 3.14159265f;
  const ShapeCase cases[] = {
      {"sphere", surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f), 4.0 / 3.0 * kPi * 0.027},
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f)),
       8.0 * 0.203 * 0.152 * 0.247},
      {"touching spheres",
       surfacetest::Union(surfacetest::Sphere(make_float3(-0.2f, 0.003f, 0.001f), 0.2f),
                          surfacetest::Sphere(make_float3(0.2f, 0.003f, 0.001f), 0.2f)),
       2.0 * 4.0 / 3.0 * kPi * 0.008},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume v(c.sdf, make_int3(-6, -6, -6), make_int3(5, 5, 5));
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    const Mesh one = Extract(v);
    omp_set_num_threads(8);
    const Mesh eight = Extract(v);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the changed thread count for later tests.
    omp_set_num_threads(previous);
    // An empty mesh would pass the edge and equality checks below, so a minimum size is required
    // first.
    ASSERT_GT(one.indices.size(), 300u);
    ExpectWatertight(one);
    ExpectWatertight(eight);
    EXPECT_EQ(TriangleSet(one), TriangleSet(eight));
    // Facing the free space: the enclosed volume is positive and close to the solid's.
    EXPECT_NEAR(SignedVolume(one), c.volume, 0.02 * c.volume);
    float worst = 0.0f;
    // Measures vertices only; the error inside a triangle is covered by the volume check.
    for (const float3& p : one.positions) worst = std::max(worst, std::fabs(c.sdf(p)));
    EXPECT_LT(worst, 0.1f * 0.01f);
    RecordProperty(std::string("worst_distance_voxels_") + c.name, std::to_string(worst / 0.01f));
    EXPECT_EQ(one.colors.size(), one.positions.size());
    EXPECT_EQ(CountEvents(1, 9) + CountEvents(1, 22), 0u);
  }
}

TEST_F(MarchingCubesTest, OverflowsWarnGrowAndRepeatThePass)
{
  TestVolume v(surfacetest::Sphere(make_float3(0.0f, 0.0f, 0.0f), 0.2f), make_int3(-4, -4, -4),
               make_int3(3, 3, 3));
  const Mesh reference = Extract(v);
  const size_t vertices = reference.positions.size() + 1;  // with the reserved vertex

  // Geometry: a capacity just below the vertex count grows once; one equal to it counts as full.
  for (uint32_t capacity : {static_cast<uint32_t>(vertices) - 1, static_cast<uint32_t>(vertices)}) {
    recontest::Events().clear();
    MarchingCubesParams p = surfacetest::McParams();
    p.m_maxNumTriangles = capacity;
    CUDAMarchingCubesHashSDF mc(p);
    mc.ExtractIsoSurface(v.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    EXPECT_GE(CountEvents(1, 9), 1u) << capacity;
    // Each warning must go with exactly one growth step, however many were needed.
    EXPECT_EQ(mc.m_params.m_maxNumTriangles,
              capacity + (CountEvents(1, 9)) * CUDAMarchingCubesHashSDF::kGeometryGrowth);
    EXPECT_EQ(mc.m_exporter.GetNumIndices(), reference.indices.size());
  }

  // Cache: a pool smaller than the records a pass takes grows by 51,200 and the pass repeats.
  recontest::Events().clear();
  v.cache.AllocateVertCache(v.volume.numVoxels);
  // Shrunk after the allocation, so the extraction starts from 100 entries; the total expected
  // below depends on it.
  v.cache.pool.Resize(100);
  const Mesh grown = Extract(v);
  EXPECT_EQ(CountEvents(1, 22), 1u);
  EXPECT_EQ(v.cache.pool.GetTotalCacheSize(), 100u + CUDAMarchingCubesHashSDF::kCacheGrowth);
  EXPECT_EQ(TriangleSet(grown), TriangleSet(reference));
  ExpectWatertight(grown);
}

TEST_F(MarchingCubesTest, BoxKeepsCellsOfItsOwnCubeOnly)
{
  TestVolume v(surfacetest::Sphere(make_float3(0.0f, 0.0f, 0.0f), 0.2f), make_int3(-4, -4, -4),
               make_int3(3, 3, 3));
  const Mesh all = Extract(v);
  const MarchingCubesParams p = surfacetest::McParams();
  // The two halves x < 0 and x >= 0 make up the whole mesh, with no triangle twice.
  const Mesh low = Extract(v, p, true, make_float3(-1, -1, -1), make_float3(0, 1, 1));
  const Mesh high = Extract(v, p, true, make_float3(0, -1, -1), make_float3(1, 1, 1));
  EXPECT_EQ(low.indices.size() + high.indices.size(), all.indices.size());
  auto a = TriangleSet(low), b = TriangleSet(high);
  // Must run before the merge below, after which every triangle of b would be found in a.
  for (const auto& t : b) EXPECT_EQ(a.count(t), 0u);
  a.insert(b.begin(), b.end());
  EXPECT_EQ(a, TriangleSet(all));
}

TEST_F(MarchingCubesTest, EmptyVolumeGivesNothing)
{
  TestVolume v(surfacetest::Sphere(make_float3(5.0f, 5.0f, 5.0f), 0.1f), make_int3(-1, -1, -1),
               make_int3(0, 0, 0));
  // Makes sure the case really has no blocks: the sphere lies far from the sampled region around
  // the origin.
  ASSERT_EQ(v.volume.numBlocks, 0u);
  const Mesh m = Extract(v);
  EXPECT_TRUE(m.positions.empty());
  EXPECT_TRUE(m.indices.empty());
}

TEST(MarchingCubesCheck, ClosesTrianglesWithTheReservedIndexOrRepeatedVertices)
{
  // Four triangles: one with index 0, one repeating 4, one valid, and one whose first and last
  // corners match. The bad ones are zeroed in place, so the length stays 12, and the count is in
  // indices: 3 triangles make 9.
  std::vector<uint32_t> idx = {0, 5, 9, 4, 4, 9, 4, 5, 9, 7, 8, 7};
  uint32_t closed = 0;
  MarchingCubesData d;
  d.d_meshIndices = idx.data();
  d.d_numCloseIndices = &closed;
  ASSERT_EQ(mc::cpu::CheckMesh(d, static_cast<uint32_t>(idx.size())), Quor::gpu::cudaSuccess);
  EXPECT_EQ(idx, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 4, 5, 9, 0, 0, 0}));
  EXPECT_EQ(closed, 9u);
}

}  // namespace
