// The chunked export over the fusion volume's own streaming: the stored scene is meshed cube by cube,
// each cube streamed in from the host store, meshed and streamed out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "FusionVolumeTestSupport.h"
#include "ReconEvents.h"
#include "SceneVolumeManager.h"
#include "VolumeTestSupport.h"

namespace {

constexpr float kVoxel = 0.05f, kTruncation = 0.3f;

HashParams Params(uint32_t blocks)
{
  HashParams p = voltest::SmallParams(20011, blocks, 0);
  p.m_voxelSize = kVoxel;
  p.m_truncation = kTruncation;
  p.m_validIntegrationWeight = 1;  // the written shapes mark their observed voxels with weight 1
  return p;
}

class ChunkLoopTest : public surfacetest::StatusEventTest {
protected:
  static std::vector<std::string> Messages(int type, unsigned code)
  {
    std::vector<std::string> m;
    for (const auto& e : recontest::Events())
      if (e.type == type && e.code == code) m.push_back(e.message);
    return m;
  }
};

TEST_F(ChunkLoopTest, SceneLargerThanTheDevicePoolIsMeshedWholeCubeByCube)
{
  // A sphere of 2.9 m at 5 cm voxels: the stored chunks span 6.4 m on each axis, two cubes of 4 m.
  const surfacetest::Sdf sphere = surfacetest::Sphere(make_float3(0.02f, 0.01f, -0.03f), 2.9f);
  const int3 lo = make_int3(-8, -8, -8), hi = make_int3(7, 7, 7);
  const surfacetest::TestVolume shape(sphere, lo, hi, kVoxel, kTruncation);
  const uint32_t total = static_cast<uint32_t>(shape.list.size());
  ASSERT_GT(total, 1000u);

  // The reference: the whole sphere on a device that holds it, meshed at once.
  SceneVolumeManager whole(Params(total + 100));
  surfacetest::WriteShape(whole, shape);
  OccupiedBlocksData occupied;
  occupied.Allocate(static_cast<int32_t>(whole.m_hashNumBuckets));
  CUDAMarchingCubesHashSDF reference(surfacetest::McParams(kVoxel));
  reference.ExtractIsoSurface(whole.GetSceneData(), occupied, whole, make_float3(0, 0, 0),
                              make_float3(0, 0, 0), false);
  ASSERT_GT(reference.m_exporter.GetNumIndices(), 3000u);

  // The same sphere stored on the host by quadrants through a device pool of under half of it: no more
  // than one cube and its margin can be on the device at a time.
  const uint32_t pool = total * 45 / 100;
  SceneVolumeManager streamed(Params(pool));
  for (int q = 0; q < 4; ++q) {
    surfacetest::WriteShape(
        streamed, shape, [q](int3 b) { return (b.x < 0) == ((q & 1) != 0) && (b.y < 0) == ((q & 2) != 0); });
    streamed.StreamOutAll();
  }
  ASSERT_EQ(streamed.GetNumBlocksOnHost(), total);
  recontest::Events().clear();

  CUDAMarchingCubesHashSDF mc(surfacetest::McParams(kVoxel));
  mc.m_options = surfacetest::ExportOptions(kVoxel);
  mc.ExtractIsoSurfaceAllChunks(streamed, occupied, make_float3(0, 0, 3), 1.0f);
  // Every triangle of the whole extraction, each once.
  EXPECT_EQ(surfacetest::TriangleKeys(mc.m_exporter), surfacetest::TriangleKeys(reference.m_exporter));
  EXPECT_EQ(Messages(0, 23),
            (std::vector<std::string>{"0", "12", "25", "37", "50", "62", "75", "87", "100"}));
  const std::vector<std::string> info = Messages(0, 0);
  for (int c = 1; c <= 8; ++c)
    EXPECT_EQ(std::count(info.begin(), info.end(), "Extracting For Chunk: " + std::to_string(c) + "/8"), 1);
  EXPECT_TRUE(Messages(1, 2).empty()) << "a cube did not fit the device pool";
  EXPECT_TRUE(Messages(1, 11).empty());
  // Afterwards the blocks around the centre are back on the device, the rest stay stored; none is lost.
  const uint32_t onDevice = pool - streamed.GetHeapFreeCount();
  EXPECT_GT(onDevice, 0u);
  EXPECT_LT(onDevice, total / 4);
  EXPECT_EQ(onDevice + streamed.GetNumBlocksOnHost(), total);
  occupied.Free();
}

TEST_F(ChunkLoopTest, EmptySceneVisitsNoCube)
{
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual marching cubes" : "marching cubes");
    recontest::Events().clear();
    SceneVolumeManager empty(Params(400));
    OccupiedBlocksData occupied;
    occupied.Allocate(static_cast<int32_t>(empty.m_hashNumBuckets));
    CUDAMarchingCubesHashSDF mc(surfacetest::McParams(kVoxel));
    mc.m_options = surfacetest::ExportOptions(kVoxel);
    mc.m_options.useDualMarchingCube = dual;
    mc.ResetForExport();
    mc.SetExportPath("nowhere/room");
    mc.ExtractIsoSurfaceAllChunks(empty, occupied, make_float3(0, 0, 3), 4.0f);
    // The dual loop reports progress only when the export asks for it.
    EXPECT_EQ(Messages(0, 23), dual ? std::vector<std::string>{} : std::vector<std::string>{"100"});
    EXPECT_EQ(empty.GetIncomingTriggers(), 0u);
    EXPECT_EQ(empty.GetHeapFreeCount(), 400u);
    EXPECT_TRUE(Messages(1, 11).empty());
    mc.SaveMesh();
    const std::vector<std::string> info = Messages(0, 0);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Extracting For Chunk: 1/1"), 0);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Save Mesh: No triangles, abort."), 1);
    occupied.Free();
  }
}

// The dual loop over the streamed volume: an octree at each cube's centre, the cells whose corner 0 lies
// in the cube, progress only when asked for; the object's growth caps are back after the export and no
// block is lost by the streaming.
TEST_F(ChunkLoopTest, DualMarchingCubesTilesTheSceneAndLeavesTheObjectsCaps)
{
  SurfaceExportOptions options = surfacetest::ExportOptions(kVoxel);
  options.useDualMarchingCube = true;
  options.validIntegrationWeight = 0;
  // 16 blocks of 40 cm a side; leaves from 40 cm down to 10 cm.
  options.dmc.octreeRange = 6.4f;
  options.dmc.lowestTreeNodeSize = 0.4f;
  options.dmc.finestTreeNodeSize = 0.1f;
  const float r = 2.9f;
  const surfacetest::Sdf sphere = surfacetest::Sphere(make_float3(0.02f, 0.01f, -0.03f), r);
  const surfacetest::TestVolume shape(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7), kVoxel, kTruncation);
  const uint32_t total = static_cast<uint32_t>(shape.list.size());
  const uint32_t pool = total * 45 / 100;
  SceneVolumeManager streamed(Params(pool));
  for (int q = 0; q < 4; ++q) {
    surfacetest::WriteShape(
        streamed, shape, [q](int3 b) { return (b.x < 0) == ((q & 1) != 0) && (b.y < 0) == ((q & 2) != 0); });
    streamed.StreamOutAll();
  }
  ASSERT_EQ(streamed.GetNumBlocksOnHost(), total);
  OccupiedBlocksData occupied;
  occupied.Allocate(static_cast<int32_t>(streamed.m_hashNumBuckets));
  for (bool engineObject : {false, true}) {
    SCOPED_TRACE(engineObject ? "the engine's object" : "an object of the export's own");
    recontest::Events().clear();
    CUDAMarchingCubesHashSDF mc(surfacetest::McParams(kVoxel));
    mc.m_options = options;
    mc.ResetForExport();
    mc.m_reportProgress = engineObject;
    if (engineObject) {
      CUDADualMarchingCubes dmc(options.dmc);
      mc.ExtractDualMarchingCubesAllChunks(streamed, occupied, dmc, make_float3(0, 0, 3), 4.0f);
      EXPECT_FALSE(dmc._unlimitedGrowth);
      EXPECT_EQ(Messages(0, 23),
                (std::vector<std::string>{"0", "12", "25", "37", "50", "62", "75", "87", "100"}));
    } else {
      mc.ExtractIsoSurfaceAllChunks(streamed, occupied, make_float3(0, 0, 3), 4.0f);
      EXPECT_TRUE(Messages(0, 23).empty());
    }
    EXPECT_TRUE(Messages(1, 11).empty());
    EXPECT_TRUE(Messages(1, 2).empty()) << "a cube did not fit the device pool";
    EXPECT_EQ(pool - streamed.GetHeapFreeCount() + streamed.GetNumBlocksOnHost(), total);
    const surfacetest::Mesh m = surfacetest::MeshOf(mc.m_exporter);
    ASSERT_GT(m.indices.size(), 3000u);
    // On the sphere, and once: the cubes' octrees overlap by 2.4 m, yet the area is the sphere's.
    double area = 0.0;
    float worst = 0.0f;
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      const float3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                   c = m.positions[m.indices[t + 2]];
      const float3 u = make_float3(b.x - a.x, b.y - a.y, b.z - a.z),
                   v = make_float3(c.x - a.x, c.y - a.y, c.z - a.z);
      area += 0.5 * surfacetest::Length(
                        make_float3(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x));
    }
    for (const float3& p : m.positions) worst = std::max(worst, std::fabs(sphere(p)));
    EXPECT_LT(worst, 0.05f);
    EXPECT_NEAR(area, 4.0 * M_PI * r * r, 0.03 * 4.0 * M_PI * r * r);
  }
  occupied.Free();
}

}  // namespace
