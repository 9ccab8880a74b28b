// The adaptive octree and its dual marching cubes: tables and records, the octree on analytic volumes
// (refinement by curvature, coarse flat parts), the dual cells, the mesh (closed, on the surface, the
// same on any thread count and placement), growth and its warnings, the debug wireframes and the
// extraction into the export.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "AdaptiveMeshAudit.h"
#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "DualMarchingCubesBackends.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"
#include "VolumeTestSupport.h"

namespace {

using surfacetest::Sdf;
using surfacetest::TestVolume;

// The test volume as the voxel hash lists it: one table entry per block, all listed as occupied.
struct HashOf {
  explicit HashOf(const TestVolume& v)
  {
    for (size_t b = 0; b < v.list.size(); ++b) {
      const int4 q = v.list[b];
      table.push_back(BlockIndex{make_int3(q.x, q.y, q.z), q.w, 0, 0});
      occupied.push_back(static_cast<uint32_t>(b));
    }
    hash.d_hash = table.data();
    hash.d_occupiedBlocks = occupied.data();
    hash.numOccupiedBlocks = static_cast<uint32_t>(occupied.size());
    hash.d_sdf = v.sdfVoxels.data();
    hash.d_color = v.colors.data();
    hash.colorSubdivision = 1;
    hash.numSDFBlocks = static_cast<uint32_t>(v.list.size());
    hash.voxelSize = v.volume.voxelSize;
    hash.validWeight = v.volume.validWeight;
    dmc.d_hash = hash.d_hash;
    dmc.d_occupied = hash.d_occupiedBlocks;
    dmc.numOccupied = hash.numOccupiedBlocks;
    dmc.d_sdf = hash.d_sdf;
    dmc.d_color = hash.d_color;
    dmc.colorSubdivision = 1;
    dmc.voxelSize = hash.voxelSize;
    dmc.validWeight = 0;
  }
  std::vector<BlockIndex> table;
  std::vector<uint32_t> occupied;
  McHashVolume hash;
  DmcVolume dmc;
};

// A plane y = 0 (inside below) with a spherical cap of radius r raised around (cx, cz).
Sdf PlaneWithBump(float cx, float cz, float r)
{
  return [=](float3 p) {
    const float plane = p.y;
    const float3 c = make_float3(cx, 0.0f, cz);
    const float bump = surfacetest::Length(make_float3(p.x - c.x, p.y - c.y, p.z - c.z)) - r;
    return std::min(plane, bump);
  };
}

class DualMarchingCubesTest : public surfacetest::StatusEventTest {
protected:
  void SetUp() override { StatusEventTest::SetUp(); }
  // The octree's record as the engine builds it from its default settings; tests change what they vary.
  DmcSettings settings_ = surfacetest::DmcDefaults();
  static std::vector<std::string> Messages(int type, unsigned code)
  {
    std::vector<std::string> m;
    for (const auto& e : recontest::Events())
      if (e.type == type && e.code == code) m.push_back(e.message);
    return m;
  }
};

// Mesh positions welded by value: vertices the extraction made twice at one point (around edges whose
// owner cell was not made) become one, so closedness is a property of the surface.
std::vector<uint32_t> Welded(const surfacetest::Mesh& m)
{
  std::map<std::tuple<float, float, float>, uint32_t> ids;
  std::vector<uint32_t> remap(m.positions.size());
  for (size_t i = 0; i < m.positions.size(); ++i) {
    const float3 p = m.positions[i];
    remap[i] = ids.emplace(std::make_tuple(p.x, p.y, p.z), static_cast<uint32_t>(ids.size())).first->second;
  }
  std::vector<uint32_t> out;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const uint32_t a = remap[m.indices[t]], b = remap[m.indices[t + 1]], c = remap[m.indices[t + 2]];
    if (a == b || b == c || a == c) continue;  // a triangle of a degenerate cell, of no area
    out.insert(out.end(), {a, b, c});
  }
  return out;
}

// The triangles of a mesh as position triples, without those of no area (two corners at one point):
// which of several cells around an edge gives its vertex depends on the order the cells were made in,
// so a degenerate cell's triangle may use one vertex twice or two vertices at one point.
std::multiset<std::array<float, 9>> SurfaceKeys(const surfacetest::Mesh& m)
{
  std::vector<uint32_t> kept;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const float3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                 c = m.positions[m.indices[t + 2]];
    auto same = [](float3 p, float3 q) { return p.x == q.x && p.y == q.y && p.z == q.z; };
    if (same(a, b) || same(b, c) || same(a, c)) continue;
    kept.insert(kept.end(), {m.indices[t], m.indices[t + 1], m.indices[t + 2]});
  }
  return surfacetest::TriangleKeys(m.positions.data(), kept.data(), kept.size());
}

// Equal multisets, reported by their sizes and the number of keys only one side has.
::testing::AssertionResult SameKeys(const std::multiset<std::array<float, 9>>& a,
                                    const std::multiset<std::array<float, 9>>& b)
{
  if (a == b) return ::testing::AssertionSuccess();
  std::vector<std::array<float, 9>> d;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  return ::testing::AssertionFailure()
         << a.size() << " and " << b.size() << " triangles, " << d.size() << " on one side only";
}

struct Built {
  surfacetest::Mesh mesh;
  std::multiset<std::array<float, 9>> keys;
  uint32_t cells = 0;
  std::map<int, int> surfaceLeavesByDepth;  // leaves of the dual grid near the surface, by depth
};

// The leaves of the dual grid (the nodes reached from the root through split nodes) that the surface
// passes through, by depth.
std::map<int, int> SurfaceLeaves(
    CUDADualMarchingCubes& dmc, const Sdf& sdf,
    const std::function<bool(float3)>& where = [](float3) { return true; })
{
  Octree& o = dmc.GetGpuOctree();
  std::map<int, int> out;
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const OctreeNode& n = o._nodes[stack.back()];
    stack.pop_back();
    if (n.flags & kNodeSplit) {
      for (uint32_t c : n.children) stack.push_back(c);
      continue;
    }
    const float half = o._staticInfo[n.depth].halfSize;
    if (std::fabs(sdf(n.center)) < half * 1.7320508f && where(n.center)) ++out[n.depth];
  }
  return out;
}

// Builds and extracts around `centre` with the given configuration and thread count.
Built Extract(const TestVolume& v, const DmcSettings& settings, float3 centre, int threads,
              const DualMarchingCubeDebugConfig* config = nullptr, const Sdf* sdf = nullptr)
{
  voltest::ScopedThreads scoped(threads);
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings, config);
  CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
  mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
  mc.ExtractDualMarchingCubes(h.hash, dmc, centre);
  Built b;
  b.mesh = surfacetest::MeshOf(mc.m_exporter);
  b.keys = SurfaceKeys(b.mesh);
  b.cells = dmc.GetDualGrids().GetNumberOfCells();
  if (sdf != nullptr) b.surfaceLeavesByDepth = SurfaceLeaves(dmc, *sdf);
  return b;
}

// ---- Tables and records ------------------------------------------------------------------------------

TEST_F(DualMarchingCubesTest, TablesAndRecordsAreLaidOutAsTheKernelsRead)
{
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(mc::siblingIDToInt3[k][0], k & 1);
    EXPECT_EQ(mc::siblingIDToInt3[k][1], (k >> 1) & 1);
    EXPECT_EQ(mc::siblingIDToInt3[k][2], (k >> 2) & 1);
    // Entries 19 + k place child k at its parent's centre plus (2 bit - 1) half sizes.
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(mc::interpOffset[19 + k][a], 2.0f * mc::siblingIDToInt3[k][a] - 1.0f);
  }
  // The first 19: every offset with at most two non-zero components, once, sorted by x, y, z.
  std::set<std::array<float, 3>> seen;
  for (int i = 0; i < 19; ++i) {
    const std::array<float, 3> o = {mc::interpOffset[i][0], mc::interpOffset[i][1], mc::interpOffset[i][2]};
    EXPECT_LE((o[0] != 0) + (o[1] != 0) + (o[2] != 0), 2) << i;
    if (i > 0) {
      const std::array<float, 3> p = {mc::interpOffset[i - 1][0], mc::interpOffset[i - 1][1],
                                      mc::interpOffset[i - 1][2]};
      EXPECT_LT(p, o) << i;
    }
    seen.insert(o);
  }
  EXPECT_EQ(seen.size(), 19u);
  EXPECT_EQ((std::array<float, 3>{mc::interpOffset[0][0], mc::interpOffset[0][1], mc::interpOffset[0][2]}),
            (std::array<float, 3>{-1, -1, 0}));
  EXPECT_EQ((std::array<float, 3>{mc::interpOffset[9][0], mc::interpOffset[9][1], mc::interpOffset[9][2]}),
            (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ((std::array<float, 3>{mc::interpOffset[18][0], mc::interpOffset[18][1], mc::interpOffset[18][2]}),
            (std::array<float, 3>{1, 1, 0}));

  // Level offsets of the virtual pool and its sizing, for 64 blocks per side.
  VirtualNodesPool pool;
  int depth = 0;
  pool.Allocate(64, depth, true);
  EXPECT_EQ(depth, 6);
  EXPECT_EQ(pool._h_numIntetrnalNode, 37449u);
  EXPECT_EQ(pool._h_numBlockNodeNode, 262144u);
  const uint32_t offsets[7] = {0, 1, 9, 73, 585, 4681, 37449};
  for (int d = 0; d <= 6; ++d) EXPECT_EQ(pool._virtualNodeArrayStartOffset[d], offsets[d]) << d;
  // Record (x, y, z) of a level at (z 2^d + y) 2^d + x after the level's start.
  const VirtualPoolView v = pool.View();
  EXPECT_EQ(dmc::PoolIndex(v, 2, 1, 2, 3), 9u + (3u * 4 + 2) * 4 + 1);

  // Node flags and the vertex-record packing of a cell.
  EXPECT_EQ(kNodeInUse, 1u);
  EXPECT_EQ(kNodeSplit, 2u);
  EXPECT_EQ(sizeof(OctreeNode), 64u);
  EXPECT_EQ(sizeof(VirtualNodeCache), 40u);
  EXPECT_EQ(sizeof(CountInfo), 9u * 4);
  EXPECT_EQ(PackCellSlots(5, 9), 5u | (9u << 24));
  EXPECT_EQ(PackCellSlots(kCellSlotMask, 15) | kCellTriangulated, 0x8fffffffu);
}

TEST_F(DualMarchingCubesTest, DepthsPlacementAndTheVoxelSizeClamp)
{
  struct Case {
    float lowest, finest;
    int lowestDepth, finestDepth;
    bool warning;
  };
  const Case cases[] = {
      {0.64f, 0.04f, 3, 7, false}, {0.08f, 0.08f, 6, 6, false}, {0.64f, 0.005f, 3, 9, true}};
  for (const Case& c : cases) {
    recontest::Events().clear();
    DmcSettings settings = settings_;
    settings.lowestTreeNodeSize = c.lowest;
    settings.finestTreeNodeSize = c.finest;
    CUDADualMarchingCubes dmc(settings);
    EXPECT_EQ(dmc._numBlocksPerSide, 64);
    EXPECT_EQ(dmc._depthOfSDFBlock, 6);
    EXPECT_EQ(dmc._octreeParams.validDepth, 9);
    EXPECT_EQ(dmc._octreeParams.lowestDepth, c.lowestDepth);
    EXPECT_EQ(dmc._octreeParams.finestDepth, c.finestDepth);
    const std::vector<std::string> w = Messages(1, 34);
    ASSERT_EQ(w.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(w[0], "Max Depth will produce nodes smaller than voxel size, truncated to 9");
    }
  }
  CUDADualMarchingCubes dmc(settings_);
  // Toward zero: -0.05 m with 0.08 m blocks is block 0.
  dmc.UpdateOctreeCenter(make_float3(-0.05f, 1.0f, -0.17f));
  EXPECT_EQ(dmc._rootCenter.x, 0.0f);
  EXPECT_FLOAT_EQ(dmc._rootCenter.y, 12 * 0.08f);
  EXPECT_FLOAT_EQ(dmc._rootCenter.z, -2 * 0.08f);
  EXPECT_EQ(dmc._blockOrigin.x, -32);
  EXPECT_EQ(dmc._blockOrigin.y, 12 - 32);
  EXPECT_EQ(dmc._blockOrigin.z, -2 - 32);
}

// ---- Analytic volumes ----------------------------------------------------------------------------------

struct Shape {
  const char* name;
  Sdf sdf;
  float threshold;  // curvature threshold of the build
  bool closed;
  float tolerance;  // worst distance of a vertex to the true surface
};

// Leaves of 16 cm at the coarsest (the default 64 cm would hold these small shapes in one cell), finest
// 4 cm.
class AnalyticVolumes : public DualMarchingCubesTest {
protected:
  void SetUp() override
  {
    DualMarchingCubesTest::SetUp();
    settings_.lowestTreeNodeSize = 0.16f;
  }
};

TEST_F(AnalyticVolumes, RefinedWhereCurvedCoarseWhereFlatClosedAndOnTheSurface)
{
  // The sphere's voxel normals turn by about 2 degrees a voxel (mean curvature 0.011): below the default
  // threshold it stays at the coarsest leaves, below 0.005 it is refined to the finest everywhere. The
  // box's edges and the bump's rim are creases (curvature up to 20), its faces and the plane are flat.
  const Shape shapes[] = {
      {"sphere, threshold 0.005", surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f), 0.005f,
       true, 0.004f},
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f)),
       0.005f, true, 0.011f},
      {"plane with a bump", PlaneWithBump(0.1f, -0.05f, 0.12f), 0.3f, false, 0.034f},
  };
  for (const Shape& c : shapes) {
    SCOPED_TRACE(c.name);
    settings_.curvatureThreshold = c.threshold;
    TestVolume v(c.sdf, make_int3(-8, -8, -8), make_int3(7, 7, 7));
    HashOf h(v);
    CUDADualMarchingCubes dmc(settings_);
    CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
    mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
    mc.ExtractDualMarchingCubes(h.hash, dmc, make_float3(0, 0, 0));
    const surfacetest::Mesh m = surfacetest::MeshOf(mc.m_exporter);
    ASSERT_GT(m.indices.size(), 100u);
    EXPECT_GT(dmc.GetDualGrids().GetNumberOfCells(), 50u);
    float worst = 0.0f;
    for (const float3& p : m.positions) worst = std::max(worst, std::fabs(c.sdf(p)));
    EXPECT_LT(worst, c.tolerance);
    if (c.closed) {
      const std::vector<uint32_t> w = Welded(m);
      EXPECT_EQ(surfacetest::OpenEdges(w.data(), w.size()), 0u);
    }
  }
}

TEST_F(AnalyticVolumes, LeavesFollowTheCurvatureThreshold)
{
  // Sphere: coarsest leaves at the default threshold, finest below its curvature.
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume sv(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf sh(sv);
  for (float threshold : {0.3f, 0.005f}) {
    settings_.curvatureThreshold = threshold;
    CUDADualMarchingCubes dmc(settings_);
    dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
    ASSERT_TRUE(dmc.GenerateOctreeFromHashData(sh.dmc));
    const std::map<int, int> leaves = SurfaceLeaves(dmc, sphere);
    const int finest = dmc._octreeParams.finestDepth, lowest = dmc._octreeParams.lowestDepth;
    int atFinest = 0, coarse = 0;
    for (const auto& [d, n] : leaves) (d == finest ? atFinest : coarse) += d <= lowest + 1 ? n : 0;
    if (threshold == 0.3f) {
      EXPECT_EQ(leaves.count(finest), 0u);
      EXPECT_GT(coarse, 50);
    } else {
      EXPECT_EQ(leaves.size(), 1u);
      EXPECT_GT(leaves.at(finest), 1000);
    }
  }
  // Plane with a bump at the default threshold: the finest leaves gather at the bump's rim (a crease),
  // the plane away from the bump is covered by the coarsest leaves.
  settings_.curvatureThreshold = 0.3f;
  const Sdf bumpy = PlaneWithBump(0.1f, -0.05f, 0.12f);
  TestVolume bv(bumpy, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf bh(bv);
  CUDADualMarchingCubes dmc(settings_);
  dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
  ASSERT_TRUE(dmc.GenerateOctreeFromHashData(bh.dmc));
  const int finest = dmc._octreeParams.finestDepth, lowest = dmc._octreeParams.lowestDepth;
  auto rim = [](float3 p) {
    return std::fabs(std::hypot(p.x - 0.1f, p.z + 0.05f) - 0.12f) < 0.06f && std::fabs(p.y) < 0.06f;
  };
  // Away from the bump and from the edges of the volume's data: a leaf within one coarsest leaf of an
  // edge stays finer, as the cells towards the edge would have no distance there.
  auto far = [](float3 p) {
    return std::hypot(p.x - 0.1f, p.z + 0.05f) > 0.4f && std::fabs(p.x) < 0.46f && std::fabs(p.z) < 0.46f;
  };
  const std::map<int, int> atRim = SurfaceLeaves(dmc, bumpy, rim), away = SurfaceLeaves(dmc, bumpy, far);
  EXPECT_GT(atRim.count(finest) ? atRim.at(finest) : 0, 30);
  ASSERT_FALSE(away.empty());
  for (const auto& [d, n] : away)
    EXPECT_LE(d, lowest) << n << " leaves at depth " << d << " away from the bump";
}

TEST_F(DualMarchingCubesTest, FillAndAveragesCarryAPlanesDistanceToEveryRecord)
{
  // Of a level plane every voxel and block normal is exact, so the fill's extrapolation from the allocated
  // band out to the cube's faces and the plain means up the levels give every record the plane's distance
  // at its centre: a record left empty, a neighbour taken from the wrong place or a candidate extrapolated
  // the wrong way shows here.
  const float height = 0.013f;
  const Sdf plane = [=](float3 p) { return p.y - height; };
  TestVolume v(plane, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings_);
  CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
  mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
  mc.ExtractDualMarchingCubes(h.hash, dmc, make_float3(0, 0, 0));
  const VirtualPoolView pool = dmc._pool.View();
  const float range = settings_.octreeRange;
  // The cube's minimum corner: half the range below the root, which sits half a voxel below its block
  // corner.
  const float low = dmc._rootCenter.y - 0.5f * dmc._voxelSize - 0.5f * range;
  for (int d = dmc._octreeParams.lowestDepth; d <= pool.depthOfSDFBlock; ++d) {
    SCOPED_TRACE(d);
    const uint32_t side = 1u << d;
    const float size = range / static_cast<float>(side);
    uint32_t empty = 0;
    float worst = 0.0f;
    for (uint32_t i = 0; i < side * side * side; ++i) {
      const VirtualNodeCache& r = pool.records[pool.start[d] + i];
      if (r.status == kCacheEmpty) {
        ++empty;
        continue;
      }
      const float y = low + (static_cast<float>((i / side) % side) + 0.5f) * size;
      worst = std::max(worst, std::fabs(r.sdf - plane(make_float3(0.0f, y, 0.0f))));
    }
    EXPECT_EQ(empty, 0u);
    EXPECT_LT(worst, 1e-3f);
  }
}

TEST_F(AnalyticVolumes, SameMeshOnOneAndEightThreadsAndOnEveryPlacement)
{
  settings_.curvatureThreshold = 0.005f;
  const Sdf box = surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f));
  TestVolume v(box, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  const Built one = Extract(v, settings_, make_float3(0, 0, 0), 1);
  const Built eight = Extract(v, settings_, make_float3(0, 0, 0), 8);
  ASSERT_GT(one.keys.size(), 500u);
  EXPECT_EQ(one.cells, eight.cells);
  EXPECT_TRUE(SameKeys(one.keys, eight.keys));
  // The host placements of the debug configuration build the same cells and mesh.
  for (const auto& [octreeGPU, cellsGPU] :
       {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
    DualMarchingCubeDebugConfig config;
    config.OctreeOnGPU = octreeGPU;
    config.DualCellOnGPU = cellsGPU;
    const Built b = Extract(v, settings_, make_float3(0, 0, 0), 8, &config);
    EXPECT_EQ(b.cells, one.cells) << octreeGPU << cellsGPU;
    EXPECT_TRUE(SameKeys(b.keys, one.keys)) << octreeGPU << cellsGPU;
  }
}

// Volumes for holding the processor's forms of the octree build to the kernels they stand in for: they
// leave voxels unobserved (the fills run, inside the blocks and over the block level), have zero gradients
// (a flat box face meets truncation) and curved parts (the refinement runs at every level).
struct ReferenceCase {
  const char* name;
  Sdf sdf;
  float threshold;
};

std::vector<ReferenceCase> ReferenceCases()
{
  return {
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f)),
       0.005f},
      {"sphere", surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f), 0.02f},
      {"bump", PlaneWithBump(0.05f, -0.03f, 0.12f), 0.0f},
  };
}

// The nodes, every pool record, the empty count of the block level and the mesh of one build.
struct BuildSnapshot {
  std::vector<OctreeNode> nodes;
  std::vector<VirtualNodeCache> records;
  int32_t emptyBlockRecords = 0;
  std::multiset<std::array<float, 9>> keys;
};

BuildSnapshot SnapshotBuild(const TestVolume& v, const DmcSettings& settings, int threads,
                            bool referenceBlockPass, bool referenceUpward)
{
  dmc::cpu::UseReferenceBlockPass(referenceBlockPass);
  dmc::cpu::UseReferenceUpwardPass(referenceUpward);
  voltest::ScopedThreads scoped(threads);
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings);
  CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
  mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
  mc.ExtractDualMarchingCubes(h.hash, dmc, make_float3(0, 0, 0));
  dmc::cpu::UseReferenceBlockPass(false);
  dmc::cpu::UseReferenceUpwardPass(false);
  BuildSnapshot s;
  Octree& o = dmc.GetGpuOctree();
  s.nodes.assign(o._nodes, o._nodes + o.GetNumberOfNodes());
  const VirtualPoolView pool = dmc._pool.View();
  s.records.assign(pool.records, pool.records + dmc._pool.NumRecords());
  s.emptyBlockRecords = *dmc._d_numEmptyNodes;
  s.keys = SurfaceKeys(surfacetest::MeshOf(mc.m_exporter));
  return s;
}

// Bit-for-bit equality of two builds' records (and nodes, when both took the blocks in the same order: on
// several workers the block pass numbers the children as the blocks finish), and the same mesh.
void ExpectSameBuild(const BuildSnapshot& a, const BuildSnapshot& reference, bool sameNodeOrder = true)
{
  ASSERT_GT(reference.keys.size(), 100u);
  ASSERT_EQ(a.nodes.size(), reference.nodes.size());
  if (sameNodeOrder) {
    EXPECT_EQ(std::memcmp(a.nodes.data(), reference.nodes.data(), sizeof(OctreeNode) * a.nodes.size()), 0);
  }
  ASSERT_EQ(a.records.size(), reference.records.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.records.size(); ++i)
    differing += std::memcmp(&a.records[i], &reference.records[i], sizeof(VirtualNodeCache)) != 0;
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(a.emptyBlockRecords, reference.emptyBlockRecords);
  EXPECT_TRUE(SameKeys(a.keys, reference.keys));
}

// The processor's whole-block form of the block pass against the block kernel run thread by thread: on
// one worker the blocks are taken in the same order, so the nodes and every pool record must match bit for
// bit; on eight workers the mesh must.
TEST_F(AnalyticVolumes, WholeBlockPassMatchesTheBlockKernel)
{
  for (const ReferenceCase& c : ReferenceCases()) {
    SCOPED_TRACE(c.name);
    settings_.curvatureThreshold = c.threshold;
    TestVolume v(c.sdf, make_int3(-8, -8, -8), make_int3(7, 7, 7));
    const BuildSnapshot reference = SnapshotBuild(v, settings_, 1, true, false);
    ExpectSameBuild(SnapshotBuild(v, settings_, 1, false, false), reference);
    EXPECT_TRUE(SameKeys(SnapshotBuild(v, settings_, 8, false, false).keys, reference.keys));
  }
}

// The processor's forms of the block level's normals and fill against the kernels run on one worker; on eight
// workers the records must still match bit for bit (the records are placed by position, only the
// nodes are numbered in the order the blocks finish).
TEST_F(AnalyticVolumes, UpwardPassMatchesTheKernels)
{
  for (const ReferenceCase& c : ReferenceCases()) {
    SCOPED_TRACE(c.name);
    settings_.curvatureThreshold = c.threshold;
    TestVolume v(c.sdf, make_int3(-8, -8, -8), make_int3(7, 7, 7));
    const BuildSnapshot reference = SnapshotBuild(v, settings_, 1, false, true);
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      ExpectSameBuild(SnapshotBuild(v, settings_, threads, false, false), reference, threads == 1);
    }
  }
}

// The block-level normals by rows against the kernels on a level of random records: empty ones, equal
// neighbours (a zero gradient empties the record), records at the level's faces.
TEST(BlockLevelNormals, MatchTheKernelsOnARandomLevel)
{
  constexpr int D = 4, side = 1 << D, count = side * side * side;
  constexpr uint32_t first = 73;
  std::vector<VirtualNodeCache> base(first + count);
  uint32_t seed = 12345u;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (VirtualNodeCache& r : base) {
    std::memset(&r, 0, sizeof r);
    const uint32_t u = next();
    r.status = u % 3 == 0 ? kCacheEmpty : kCacheData;
    // Few distinct values, so that many neighbours are equal and some gradients are zero.
    r.sdf = r.status == kCacheEmpty ? kNoSdf : 0.01f * static_cast<float>((u >> 8) % 3);
  }
  auto run = [&](bool reference, std::vector<float3>& gradient, int32_t& empty) {
    std::vector<VirtualNodeCache> records = base;
    VirtualPoolView view{};
    view.records = records.data();
    view.start[D] = first;
    view.depthOfSDFBlock = D;
    view.blocksPerSide = side;
    gradient.assign(count, make_float3(7.0f, 7.0f, 7.0f));
    empty = 0;
    dmc::cpu::UseReferenceUpwardPass(reference);
    EXPECT_EQ(dmc::cpu::ComputeNormals(view, gradient.data(), &empty), Quor::gpu::cudaSuccess);
    dmc::cpu::UseReferenceUpwardPass(false);
    return records;
  };
  std::vector<float3> gReference, gRows;
  int32_t eReference = 0, eRows = 0;
  const std::vector<VirtualNodeCache> reference = run(true, gReference, eReference);
  const std::vector<VirtualNodeCache> rows = run(false, gRows, eRows);
  int32_t emptied = 0;
  for (size_t i = first; i < base.size(); ++i)
    emptied += base[i].status != kCacheEmpty && reference[i].status == kCacheEmpty;
  EXPECT_GT(emptied, 0);
  EXPECT_EQ(eRows, eReference);
  EXPECT_EQ(std::memcmp(rows.data(), reference.data(), sizeof(VirtualNodeCache) * rows.size()), 0);
  EXPECT_EQ(std::memcmp(gRows.data(), gReference.data(), sizeof(float3) * gRows.size()), 0);
}

// The fill on a small block level set up by hand with what the volumes rarely give: records with data at
// the level's faces and corners, a neighbour with data whose distance is not a number (its candidate is
// refused, so a listed record can stay empty for good), a record already filled but not normalised, and
// regions that never meet. Records, state words, the last frontier and the empty count must all match.
TEST(BlockLevelFill, MatchesTheKernelPassesOnAHandMadeLevel)
{
  constexpr int D = 3, side = 1 << D, count = side * side * side;
  constexpr uint32_t first = 9;  // the level's records start after a coarser level's
  struct Seed {
    int x, y, z;
    float sdf;
    float3 normal;
    uint32_t status;
  };
  const float nan = std::nanf("");
  const Seed seeds[] = {
      {0, 0, 0, 0.05f, make_float3(0.6f, 0.0f, 0.8f), kCacheData},
      {7, 7, 7, -0.02f, make_float3(0.0f, -1.0f, 0.0f), kCacheData},
      {3, 4, 2, 0.01f, make_float3(0.48f, 0.6f, 0.64f), kCacheFilledNormalised},
      {4, 4, 2, -0.03f, make_float3(-0.36f, 0.48f, 0.8f), kCacheData},
      {7, 0, 3, nan, make_float3(1.0f, 0.0f, 0.0f), kCacheData},
      {0, 7, 5, 0.2f, make_float3(0.3f, 0.4f, 0.5f), kCacheFilled},
  };
  struct Level {
    std::vector<VirtualNodeCache> records;
    std::vector<uint32_t> lists, state;
    int32_t empty = 0;
    uint32_t n = 0;
    VirtualPoolView view{};
  };
  auto make = [&] {
    Level l;
    l.records.resize(first + count);
    for (VirtualNodeCache& r : l.records) {
      std::memset(&r, 0, sizeof r);
      r.sdf = kNoSdf;
    }
    for (const Seed& s : seeds) {
      VirtualNodeCache& r = l.records[first + static_cast<uint32_t>((s.z * side + s.y) * side + s.x)];
      r.sdf = s.sdf;
      r.normal = s.normal;
      r.status = s.status;
      r.sampleCount = 1;
    }
    for (int i = 0; i < count; ++i) l.empty += l.records[first + i].status == kCacheEmpty;
    l.lists.assign(2 * count, 0xdeadbeefu);
    l.state.assign(count, 0xdeadbeefu);
    l.view.records = l.records.data();
    l.view.start[D] = first;
    l.view.depthOfSDFBlock = D;
    l.view.blocksPerSide = side;
    uint32_t seeded = 0;
    EXPECT_EQ(dmc::cpu::SeedFillFrontier(l.view, l.state.data(), l.lists.data(), &seeded),
              Quor::gpu::cudaSuccess);
    l.n = seeded;
    return l;
  };
  const float blockSize = 0.08f;
  // The kernels pass by pass, as the build runs them.
  Level reference = make();
  {
    uint32_t* lists[2] = {reference.lists.data(), reference.lists.data() + count};
    int32_t previous = -1;
    int current = 0;
    uint32_t n = reference.n;
    while (reference.empty != 0 && reference.empty != previous && n > 0) {
      previous = reference.empty;
      ASSERT_EQ(dmc::cpu::PropagateSDF(reference.view, blockSize, &reference.empty, reference.state.data(),
                                       lists[current], n),
                Quor::gpu::cudaSuccess);
      ASSERT_EQ(dmc::cpu::UpdateNodeCacheStatus(reference.view, reference.state.data(), lists[current], n),
                Quor::gpu::cudaSuccess);
      uint32_t next = 0;
      ASSERT_EQ(dmc::cpu::NextFillFrontier(reference.view, reference.state.data(), lists[current], n,
                                           lists[1 - current], &next),
                Quor::gpu::cudaSuccess);
      n = next;
      current = 1 - current;
    }
  }
  Level host = make();
  ASSERT_EQ(dmc::cpu::FillBlockLevel(host.view, blockSize, &host.empty, host.state.data(), host.lists.data(),
                                     host.lists.data() + count, host.n),
            Quor::gpu::cudaSuccess);
  // The NaN neighbour's own neighbours stay empty unless another region reaches them: some records remain.
  EXPECT_GT(reference.empty, 0);
  EXPECT_LT(reference.empty, count - 10);
  EXPECT_EQ(host.empty, reference.empty);
  EXPECT_EQ(
      std::memcmp(host.records.data(), reference.records.data(), sizeof(VirtualNodeCache) * (first + count)),
      0);
  EXPECT_EQ(host.state, reference.state);
  EXPECT_EQ(host.lists, reference.lists);
}

TEST_F(AnalyticVolumes, LiveMeshCarriesTheVoxelLabels)
{
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume v(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  for (Voxel_sdf32& x : v.sdfVoxels) x.label = 7;
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings_);
  std::vector<Vertex> vertices(200000);
  std::vector<uint32_t> indices(200000);
  uint32_t nv = 0, ni = 0;
  AdaptiveMeshBuffers out{vertices.data(), indices.data(), &nv, &ni, 200000};
  ASSERT_TRUE(dmc.ExtractAdaptiveMesh(h.dmc, make_float3(0, 0, 0), out));
  ASSERT_GT(ni, 300u);
  ASSERT_LT(nv, out.capacity);
  for (uint32_t i = kFirstVertexIndex; i < nv; ++i) EXPECT_EQ(vertices[i].color >> 24, 7u) << i;
  for (uint32_t i = 0; i < ni; ++i) EXPECT_LT(indices[i], nv);
}

// ---- Dual cells --------------------------------------------------------------------------------------

TEST_F(DualMarchingCubesTest, EmptyVolumeSplitsTheRootOnceAndMakesNoCell)
{
  TestVolume none(surfacetest::Sphere(make_float3(0, 0, 0), 0.1f), make_int3(5, 5, 5), make_int3(4, 4, 4));
  HashOf h(none);
  CUDADualMarchingCubes dmc(settings_);
  dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
  ASSERT_TRUE(dmc.GenerateOctreeFromHashData(h.dmc));
  EXPECT_EQ(dmc.GetGpuOctree().GetNumberOfNodes(), 9u);
  EXPECT_EQ(dmc._dualGrids.GetNumberOfCells(), 0u);
  EXPECT_EQ(dmc._lastDualGridPasses, 2u);
  // The first pass over the root: 8 nodes, 4 faces of each kind, 2 edges of each axis, 1 vertex.
  DualGrids& g = dmc._dualGrids;
  g.ResetRootAndSrcList();
  CountInfo source;
  g.GetProcessingCountInfo(source);
  g.ResetProcessingCountInfo();
  ASSERT_EQ(QUOR_GPU_CALL(dmc, ProcessDualGridsIterative(dmc.GetGpuOctree().Policy(), g.View(), source)),
            Quor::gpu::cudaSuccess);
  CountInfo c;
  g.GetProcessingCountInfo(c);
  EXPECT_EQ(c.NodeCount, 8u);
  EXPECT_EQ(c.FaceXYCount, 4u);
  EXPECT_EQ(c.FaceYZCount, 4u);
  EXPECT_EQ(c.FaceXZCount, 4u);
  EXPECT_EQ(c.EdgeXCount, 2u);
  EXPECT_EQ(c.EdgeYCount, 2u);
  EXPECT_EQ(c.EdgeZCount, 2u);
  EXPECT_EQ(c.VertCount, 1u);
  EXPECT_EQ(c.TotalCount, 27u);
}

// A pass can hand on exactly as many items as it took: the build goes on until nothing is left.
TEST_F(AnalyticVolumes, RepeatedPassTotalsDoNotEndTheBuild)
{
  settings_.curvatureThreshold = 0.005f;
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume v(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings_);
  dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
  ASSERT_TRUE(dmc.GenerateOctreeFromHashData(h.dmc));
  const uint32_t cells = dmc._dualGrids.GetNumberOfCells();
  // Replay the passes, stopping where the total repeats as a stopping rule on repeats would.
  DualGrids& g = dmc._dualGrids;
  g.ResetRootAndSrcList();
  CountInfo counts;
  g.GetProcessingCountInfo(counts);
  uint32_t previous = 0, k = 0, passes = 0;
  bool repeated = false;
  while (counts.TotalCount != 0) {
    if (counts.TotalCount == previous) {
      repeated = true;
      break;
    }
    previous = counts.TotalCount;
    const CountInfo source = counts;
    g.ResetProcessingCountInfo();
    ASSERT_EQ(QUOR_GPU_CALL(dmc, ProcessDualGridsIterative(dmc.GetGpuOctree().Policy(), g.View(), source)),
              Quor::gpu::cudaSuccess);
    k = 1 - k;
    g.SetSourceAndTargetListIndex(k);
    g.GetProcessingCountInfo(counts);
    ++passes;
  }
  EXPECT_LE(dmc._lastDualGridPasses, MaxDualGridPasses(dmc._octreeParams.validDepth));
  // On this volume the total repeats after 4 of the 8 passes; stopping there loses cells.
  ASSERT_TRUE(repeated);
  EXPECT_EQ(passes, 4u);
  EXPECT_EQ(dmc._lastDualGridPasses, 8u);
  EXPECT_LT(g.GetNumberOfCells(), cells / 2);
  RecordProperty("cells", static_cast<int>(cells));
  RecordProperty("cells_when_stopped_at_the_repeat", static_cast<int>(g.GetNumberOfCells()));
}

// ---- Growth and its warnings ---------------------------------------------------------------------------

TEST_F(DualMarchingCubesTest, CellAndListCapacitiesGrowSevenAndSixTimesThenSkip)
{
  CUDADualMarchingCubes dmc(settings_);
  struct Case {
    const char* name;
    uint32_t DualCellParams::*capacity;
    std::vector<uint32_t> sequence;
    std::string text;
  };
  const Case cases[] = {
      {"cells",
       &DualCellParams::maxCellNum,
       {200000, 240000, 288000, 345600, 414720, 497664, 597196, 716635},
       "dual cells"},
      {"nodes",
       &DualCellParams::maxNodeNum,
       {800000, 960000, 1152000, 1382400, 1658880, 1990656, 2388787},
       "processing dual cell nodes"},
      {"faces",
       &DualCellParams::maxFaceNum,
       {800000, 960000, 1152000, 1382400, 1658880, 1990656, 2388787},
       "processing dual cell faces"},
      {"edges",
       &DualCellParams::maxEdgeNum,
       {800000, 960000, 1152000, 1382400, 1658880, 1990656, 2388787},
       "processing dual cell edges"},
      {"vertices",
       &DualCellParams::maxVertNum,
       {800000, 960000, 1152000, 1382400, 1658880, 1990656, 2388787},
       "processing dual cell vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recontest::Events().clear();
    const DualCellParams start = dmc._dualCellParams;
    for (size_t step = 0; step < c.sequence.size(); ++step) {
      ASSERT_EQ(dmc._dualCellParams.*c.capacity, c.sequence[step]);
      const uint32_t cap = dmc._dualCellParams.*c.capacity;
      CountInfo info{};
      uint32_t cells = 0;
      if (c.capacity == &DualCellParams::maxCellNum) cells = cap - 20;
      if (c.capacity == &DualCellParams::maxNodeNum) info.NodeCount = cap - 160;
      if (c.capacity == &DualCellParams::maxFaceNum) info.FaceYZCount = cap - 80;
      if (c.capacity == &DualCellParams::maxEdgeNum) info.EdgeZCount = cap - 40;
      if (c.capacity == &DualCellParams::maxVertNum) info.VertCount = cap - 20;
      const uint32_t flags = dmc._CheckDualCellMemoryLimit(cells, info);
      EXPECT_EQ(flags, step + 1 < c.sequence.size() ? 1u : 2u) << step;
    }
    const std::vector<std::string> w = Messages(1, 9);
    ASSERT_EQ(w.size(), c.sequence.size());
    EXPECT_EQ(w.front().rfind("Too many " + c.text + " in this frame...reallocate: ", 0), 0u) << w.front();
    EXPECT_EQ(w.back().rfind("Too many " + c.text + " in this frame...skip: ", 0), 0u) << w.back();
    // An export lifts the cap.
    dmc._unlimitedGrowth = true;
    CountInfo info{};
    info.NodeCount = dmc._dualCellParams.maxNodeNum - 160;
    info.FaceYZCount = dmc._dualCellParams.maxFaceNum - 80;
    info.EdgeZCount = dmc._dualCellParams.maxEdgeNum - 40;
    info.VertCount = dmc._dualCellParams.maxVertNum - 20;
    EXPECT_EQ(dmc._CheckDualCellMemoryLimit(dmc._dualCellParams.maxCellNum - 20, info), 1u);
    dmc._unlimitedGrowth = false;
    dmc._dualCellParams = start;
  }
  // Below the margins nothing grows; three counts are reported joined by commas.
  recontest::Events().clear();
  CountInfo info{};
  info.FaceXYCount = 1;
  info.FaceYZCount = 799920;
  info.FaceXZCount = 3;
  EXPECT_EQ(dmc._CheckDualCellMemoryLimit(199979, CountInfo{}), 0u);
  EXPECT_EQ(dmc._CheckDualCellMemoryLimit(0, info), 1u);
  EXPECT_EQ(Messages(1, 9),
            (std::vector<std::string>{
                "Too many processing dual cell faces in this frame...reallocate: 1,799920,3"}));
}

TEST_F(AnalyticVolumes, SmallStoresGrowAndTheBuildIsRedoneWholeOrSkipped)
{
  settings_.curvatureThreshold = 0.005f;
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume v(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  const Built reference = Extract(v, settings_, make_float3(0, 0, 0), 8);
  // Node store, cells and extraction buffers far too small: each grows by its steps and the result is
  // the same mesh.
  settings_.maxOctreeNodeNum = 2000;
  settings_.dualCells.maxCellNum = 300;
  MarchingCubesParams small = surfacetest::McParams();
  small.m_maxNumTriangles = 2000;
  recontest::Events().clear();
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings_);
  CUDAMarchingCubesHashSDF mc(small);
  mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
  mc.ExtractDualMarchingCubes(h.hash, dmc, make_float3(0, 0, 0));
  EXPECT_TRUE(SameKeys(SurfaceKeys(surfacetest::MeshOf(mc.m_exporter)), reference.keys));
  const std::vector<std::string> w = Messages(1, 9);
  const auto count = [&](const std::string& prefix) {
    return std::count_if(w.begin(), w.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  EXPECT_GE(count("Too many octree node in this frame...reallocate:"), 2);
  EXPECT_EQ(count("Too many octree node in this frame...skip:"), 0);
  EXPECT_GE(count("Too many dual cells in this frame...reallocate: "), 6);
  EXPECT_EQ(count("Too many vertex/index in this chunk, doing re-allocate..."), 1);
  EXPECT_EQ(mc.m_params.m_maxNumTriangles, 102000u);
  EXPECT_GT(dmc._octreeParams.maxNodeNum, 2000u);
  EXPECT_GT(dmc._dualCellParams.maxCellNum, reference.cells);
}

// ---- Faults the extraction used to have ---------------------------------------------------------------

TEST_F(AnalyticVolumes, ExportExtractionLeavesCullingAndGrowthAsTheyWere)
{
  settings_.frustumCulling = true;
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume v(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf h(v);
  CUDADualMarchingCubes dmc(settings_);
  CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
  mc.m_options.validIntegrationWeight = 0;  // the test volumes mark observed voxels with weight 1
  mc.ExtractDualMarchingCubes(h.hash, dmc, make_float3(0, 0, 0));
  EXPECT_GT(mc.m_exporter.GetNumIndices(), 300u);  // culling was off for the export's build
  EXPECT_TRUE(dmc._settings.frustumCulling);
}

// ---- Debug configuration and wireframes ----------------------------------------------------------------

TEST_F(DualMarchingCubesTest, DebugConfigurationKeysAndDefaults)
{
  DualMarchingCubeDebugConfig c;
  std::string text;
  c.SerializeToString(text);
  EXPECT_EQ(text,
            "DualCellCPURecursive = false\nDualCellOnGPU = true\nFunctionType = 10\nOctreeOnGPU = true\n"
            "RenderContent = 2\nRenderOctreeDepth = 0\n");
  c.DeserializeFromString("RenderContent = 0\nRenderOctreeDepth = 6\nOctreeOnGPU = 0\n");
  EXPECT_EQ(c.RenderContent, 0u);
  EXPECT_EQ(c.RenderOctreeDepth, 6u);
  EXPECT_FALSE(c.OctreeOnGPU);
  CUDADualMarchingCubes dmc(settings_, &c);
  EXPECT_EQ(dmc._octreeParams.renderOctreeDepth, 6);
  EXPECT_EQ(dmc._octreeParams.functionType, 10);
  EXPECT_FALSE(dmc._octree.OnGPU());
  EXPECT_TRUE(dmc._dualGrids.OnGPU());
}

TEST_F(DualMarchingCubesTest, WireframesOfTheOctreeAndTheCells)
{
  settings_.lowestTreeNodeSize = 0.16f;
  const Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f);
  TestVolume v(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7));
  HashOf h(v);
  for (unsigned depth : {0u, 6u}) {
    DualMarchingCubeDebugConfig config;
    config.RenderContent = 0;
    config.RenderOctreeDepth = depth;
    CUDADualMarchingCubes dmc(settings_, &config);
    dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
    ASSERT_TRUE(dmc.GenerateOctreeFromHashData(h.dmc));
    uint32_t atDepth = 0;
    Octree& o = dmc.GetGpuOctree();
    for (uint32_t i = 1; i < o.GetNumberOfNodes(); ++i) atDepth += o._nodes[i].depth == depth ? 1u : 0u;
    EXPECT_EQ(dmc.GetNumberOfOctreeCornerVert(), 8 * atDepth) << depth;
    EXPECT_EQ(dmc.GetNumberOfOctreeCornerIdx(), 24 * atDepth) << depth;
    if (depth == 6) {
      ASSERT_GT(atDepth, 100u);
      const Vertex* w = dmc.GetOctreeNodesCornerVert();
      const uint32_t* idx = dmc.GetOctreeNodesCornerIdx();
      EXPECT_EQ(w[0].color, 0xff0000ffu);
      const uint32_t lines[24] = {4, 5, 5, 1, 1, 0, 0, 4, 6, 7, 7, 3, 3, 2, 2, 6, 4, 6, 5, 7, 1, 3, 0, 2};
      for (int k = 0; k < 24; ++k) EXPECT_EQ(idx[k] % 8, lines[k]);
      // Each box is 0.99 of its node, centred on it.
      const float h6 = o._staticInfo[6].halfSize;
      EXPECT_NEAR(w[7].position.x - w[0].position.x, 2 * 0.99f * h6, 1e-5f);
    }
  }
  // The cells' wireframe: 8 corners a cell, white inside, black 0.5 m and more outside.
  DualMarchingCubeDebugConfig config;
  config.RenderContent = 1;
  config.DualCellOnGPU = false;
  CUDADualMarchingCubes dmc(settings_, &config);
  dmc.UpdateOctreeCenter(make_float3(0, 0, 0));
  ASSERT_TRUE(dmc.GenerateOctreeFromHashData(h.dmc));
  const uint32_t cells = dmc._dualGrids.GetNumberOfCells();
  ASSERT_GT(cells, 10u);
  EXPECT_EQ(dmc.GetNumberOfDualCellCornerVert(), 8 * cells);
  EXPECT_EQ(dmc.GetNumberOfDualCellCornerIdx(), 24 * cells);
  const Vertex* w = dmc.GetDualCellsCornerVert();
  Octree& o = dmc.HostOctree();
  for (uint32_t k = 0; k < 8; ++k) {
    const OctreeNode& n = o._nodes[dmc._dualGrids._cells[0].n[k]];
    EXPECT_EQ(w[k].position.z, -n.center.z);
    const float t = 1.0f - std::min(std::max(2.0f * n.sdf, 0.0f), 1.0f);
    const uint32_t g = static_cast<uint32_t>(255.0f * t * t);
    EXPECT_EQ(w[k].color, g | (g << 8) | (g << 16) | 0xff000000u);
    if (n.sdf <= 0.0f) {
      EXPECT_EQ(w[k].color, 0xffffffffu);
    }
  }
}

TEST_F(DualMarchingCubesTest, WireframeBoxesAreWholeOrLeftOut)
{
  std::vector<Vertex> vert(20);
  std::vector<uint32_t> idx(100);
  uint32_t nv = 0, ni = 0;
  WireframeBuffers w{vert.data(), idx.data(), &nv, &ni, 16, 100};
  float3 corners[8];
  uint32_t colors[8];
  for (int k = 0; k < 8; ++k) {
    corners[k] = make_float3(float(k), 0, 0);
    colors[k] = 1;
  }
  for (int box = 0; box < 3; ++box) dmc::AppendBox(w, corners, colors);
  EXPECT_EQ(nv, 16u);
  EXPECT_EQ(ni, 48u);
  EXPECT_EQ(idx[24], 8u + 4u);
}

}  // namespace

namespace {

// The area of the triangles whose centroids lie within `half` of the y axis in x and z, and the largest
// distance of their corners from the plane y = y0.
std::pair<float, float> PlaneAreaAndError(const surfacetest::Mesh& m, float half, float y0)
{
  double area = 0.0;
  float worst = 0.0f;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const float3 p = m.positions[m.indices[t]], q = m.positions[m.indices[t + 1]],
                 r = m.positions[m.indices[t + 2]];
    if (std::fabs((p.x + q.x + r.x) / 3) > half || std::fabs((p.z + q.z + r.z) / 3) > half) continue;
    const float3 u = make_float3(q.x - p.x, q.y - p.y, q.z - p.z),
                 v = make_float3(r.x - p.x, r.y - p.y, r.z - p.z);
    area += 0.5 * surfacetest::Length(
                      make_float3(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x));
    for (const float3& c : {p, q, r}) worst = std::max(worst, std::fabs(c.y - y0));
  }
  return {static_cast<float>(area), worst};
}

}  // namespace

TEST_F(AnalyticVolumes, AFlatSurfaceIsMeshedWhereverItLies)
{
  // A flat surface is collapsed toward the coarsest leaves. Where it crosses a leaf away from the leaf's
  // faces, the cells that span it need neighbouring leaves with distances on its other side, where no
  // block may be allocated: a leaf that collapses next to one without data loses its part of the
  // surface (at y = 0.2 with the default coarsest size, the whole plane: no cell at all).
  for (float y0 : {0.0f, 0.03f, 0.2f, 0.23f}) {
    for (float coarsest : {0.64f, 0.32f, 0.16f, 0.08f}) {
      SCOPED_TRACE(testing::Message() << "plane y = " << y0 << ", coarsest leaves " << coarsest << " m");
      settings_.lowestTreeNodeSize = coarsest;
      const Sdf plane = [=](float3 p) { return p.y - y0; };
      TestVolume v(plane, make_int3(-16, -8, -16), make_int3(15, 7, 15));
      const Built b = Extract(v, settings_, make_float3(0, 0, 0), 1);
      const auto [area, worst] = PlaneAreaAndError(b.mesh, 1.0f, y0);
      EXPECT_GT(area, 3.5f);  // of the 4 m^2 of the square
      EXPECT_LT(area, 4.5f);
      EXPECT_LT(worst, 0.005f);
    }
  }
}

TEST_F(DualMarchingCubesTest, NoSurfaceFromNodesWithoutSamples)
{
  // Around the allocated band the fill extrapolates distances into the unallocated blocks, and the means
  // up the levels give every coarse record a value; a leaf that covers only such records has no measured
  // voxel under it. A cell with such a node meshes a guessed surface: a plane continued past its data,
  // or a shape's sides drawn out into empty space, with long triangles from fine leaves to coarse ones.
  struct Case {
    const char* name;
    Sdf sdf;
    int3 lo, hi;        // the blocks the data may occupy
    float coarsest;     // leaf size
    uint32_t minCells;  // meshed cells of the measured surface
  };
  const int3 wide0 = make_int3(-12, -8, -12), wide1 = make_int3(11, 7, 11);
  const int3 small0 = make_int3(-8, -8, -8), small1 = make_int3(7, 7, 7);
  const Case cases[] = {
      {"level plane patch", [](float3 p) { return p.y - 0.013f; }, wide0, wide1, 0.64f, 150},
      {"tilted plane patch", [](float3 p) { return 0.94f * p.y + 0.34f * p.x - 0.02f; }, wide0, wide1, 0.64f,
       500},
      {"plane with a bump", PlaneWithBump(0.1f, -0.05f, 0.12f), small0, small1, 0.64f, 100},
      {"sphere", surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f), small0, small1, 0.16f, 100},
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f)),
       small0, small1, 0.16f, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.lowestTreeNodeSize = c.coarsest;
    TestVolume v(c.sdf, c.lo, c.hi);
    HashOf h(v);
    CUDADualMarchingCubes dmc(settings_);
    std::vector<Vertex> vertices(400000);
    std::vector<uint32_t> indices(400000);
    uint32_t nv = 0, ni = 0;
    AdaptiveMeshBuffers out{vertices.data(), indices.data(), &nv, &ni, 400000};
    ASSERT_TRUE(dmc.ExtractAdaptiveMesh(h.dmc, make_float3(0.05f, 0.03f, -0.02f), out));
    ASSERT_LT(nv, out.capacity);
    const surfacetest::CellAudit a = surfacetest::AuditCells(dmc, vertices.data(), indices.data());
    EXPECT_GT(a.meshedCells, c.minCells);
    EXPECT_EQ(a.guessedCells, 0u) << "of " << a.meshedCells << " meshed cells";
    EXPECT_EQ(a.longTriangles, 0u) << "of " << a.triangles << " triangles; longest edge " << a.longestEdge;
  }
}
