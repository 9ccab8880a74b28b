#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "GlobalAppState.h"
#include "ReconEvents.h"
#include "SurfaceTestVolumes.h"

namespace {

// A streamed volume over a test scene: its blocks sit in host chunks (the chunk of a block is its
// corner over the chunk extent, rounded); streaming in copies queued chunks' blocks into a device
// hash, two chunks per move, and streaming out empties it.
class FakeStreamedVolume : public McStreamedVolume {
public:
  FakeStreamedVolume(const surfacetest::TestVolume* scene, float voxelSize)
      : m_scene(scene), m_voxel(voxelSize)
  {
    if (scene == nullptr) return;
    for (size_t b = 0; b < scene->list.size(); ++b) {
      const int4 q = scene->list[b];
      const float edge = 8 * m_voxel;
      const int3 c = make_int3(static_cast<int>(std::lround(q.x * edge / 0.4f)),
                               static_cast<int>(std::lround(q.y * edge / 0.4f)),
                               static_cast<int>(std::lround(q.z * edge / 0.4f)));
      m_chunks[std::make_tuple(c.x, c.y, c.z)].push_back(b);
    }
  }
  float3 ChunkExtent() const override { return make_float3(0.4f, 0.4f, 0.4f); }
  int3 MinChunk() const override { return make_int3(-50, -50, -50); }
  int3 MaxChunk() const override { return make_int3(51, 51, 51); }
  bool IsChunkOnHost(int3 c) const override { return m_chunks.count(std::make_tuple(c.x, c.y, c.z)) != 0; }
  float BlockEdge() const override { return 8 * m_voxel; }
  void StreamOutAll() override { m_device.clear(); }
  void CollectChunksInBox(float3 lo, float3 hi) override
  {
    for (const auto& [key, blocks] : m_chunks) {
      const float x = std::get<0>(key) * 0.4f, y = std::get<1>(key) * 0.4f, z = std::get<2>(key) * 0.4f;
      if (x >= lo.x && y >= lo.y && z >= lo.z && x <= hi.x && y <= hi.y && z <= hi.z) m_queue.push_back(key);
    }
  }
  void HostToSwapBufferToDevice() override
  {
    for (int k = 0; k < 2 && !m_queue.empty(); ++k) {
      for (size_t b : m_chunks[m_queue.back()]) m_device.insert(b);
      m_queue.pop_back();
    }
    ++moves;
  }
  bool ChunksPending() const override { return !m_queue.empty(); }
  bool DeviceBufferFull() const override { return false; }
  void StreamInToDevice(float3, float) override { ++restores; }
  McHashVolume DeviceHash() override
  {
    m_table.clear();
    m_occupied.clear();
    for (size_t b : m_device) {
      const int4 q = m_scene->list[b];
      m_occupied.push_back(static_cast<uint32_t>(m_table.size()));
      m_table.push_back(McHashEntry{make_int3(q.x, q.y, q.z), q.w, 0, 0});
    }
    McHashVolume h;
    h.d_hash = m_table.data();
    h.d_occupiedBlocks = m_occupied.data();
    h.numOccupiedBlocks = static_cast<uint32_t>(m_occupied.size());
    h.d_sdf = m_scene->sdfVoxels.data();
    h.d_color = m_scene->colors.data();
    h.numSDFBlocks = static_cast<uint32_t>(m_scene->list.size());
    h.voxelSize = m_voxel;
    return h;
  }
  int moves = 0, restores = 0;

private:
  const surfacetest::TestVolume* m_scene;
  float m_voxel;
  std::map<std::tuple<int, int, int>, std::vector<size_t>> m_chunks;
  std::vector<std::tuple<int, int, int>> m_queue;
  std::set<size_t> m_device;
  std::vector<McHashEntry> m_table;
  std::vector<uint32_t> m_occupied;
};

class ChunkLoopTest : public surfacetest::SettingsTest {
protected:
  void SetUp() override
  {
    SettingsTest::SetUp();
    Quor::GlobalAppState::GetInstance().s_SDFVoxelSize = 0.05f;
  }
  static std::vector<std::string> Messages(int type, unsigned code)
  {
    std::vector<std::string> m;
    for (const auto& e : recontest::Events())
      if (e.type == type && e.code == code) m.push_back(e.message);
    return m;
  }
};

TEST_F(ChunkLoopTest, CubesTileTheSceneWithProgress)
{
  // A sphere of 2.9 m at 5 cm voxels: the stored chunks span 6.4 m on each axis, two cubes of 4 m.
  surfacetest::TestVolume scene(surfacetest::Sphere(make_float3(0.02f, 0.01f, -0.03f), 2.9f),
                                make_int3(-8, -8, -8), make_int3(7, 7, 7), 0.05f, 0.3f);
  FakeStreamedVolume streamed(&scene, 0.05f);
  CUDAMarchingCubesHashSDF whole(CUDAMarchingCubesHashSDF::ParamsFromSettings());
  whole.ExtractIsoSurface(scene.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);

  CUDAMarchingCubesHashSDF mc(CUDAMarchingCubesHashSDF::ParamsFromSettings());
  mc.ExtractIsoSurfaceAllChunks(streamed, make_float3(0, 0, 3), 4.0f);
  // Every triangle of the whole extraction, each once.
  EXPECT_EQ(surfacetest::TriangleKeys(mc.m_exporter), surfacetest::TriangleKeys(whole.m_exporter));
  EXPECT_EQ(Messages(0, 23),
            (std::vector<std::string>{"0", "12", "25", "37", "50", "62", "75", "87", "100"}));
  const std::vector<std::string> info = Messages(0, 0);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Extracting For Chunk: 1/8"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Extracting For Chunk: 8/8"), 1);
  EXPECT_EQ(streamed.restores, 1);
  EXPECT_TRUE(Messages(1, 11).empty());
}

TEST_F(ChunkLoopTest, EmptySceneVisitsNoCube)
{
  FakeStreamedVolume empty(nullptr, 0.05f);
  CUDAMarchingCubesHashSDF mc(CUDAMarchingCubesHashSDF::ParamsFromSettings());
  mc.ResetForExport();
  mc.SetExportPath("nowhere/room");
  mc.ExtractIsoSurfaceAllChunks(empty, make_float3(0, 0, 3), 4.0f);
  EXPECT_EQ(Messages(0, 23), (std::vector<std::string>{"100"}));
  EXPECT_EQ(empty.moves, 0);
  mc.SaveMesh();
  const std::vector<std::string> info = Messages(0, 0);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Save Mesh: No triangles, abort."), 1);
}

// The dual loop: an octree at each cube's centre, the cells whose corner 0 lies in the cube, progress
// only when asked for; the object's growth caps are back after the export.
TEST_F(ChunkLoopTest, DualMarchingCubesTilesTheSceneAndLeavesTheObjectsCaps)
{
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_useDualMarchingCube = true;
  s.s_SDFValidIntegrationWeight = 0;
  // 16 blocks of 40 cm a side; leaves from 40 cm down to 10 cm.
  s.s_octreeRange = 6.4f;
  s.s_lowestTreeNodeSize = 0.4f;
  s.s_finestTreeNodeSize = 0.1f;
  const float r = 2.9f;
  const surfacetest::Sdf sphere = surfacetest::Sphere(make_float3(0.02f, 0.01f, -0.03f), r);
  surfacetest::TestVolume scene(sphere, make_int3(-8, -8, -8), make_int3(7, 7, 7), 0.05f, 0.3f);
  FakeStreamedVolume streamed(&scene, 0.05f);
  for (bool engineObject : {false, true}) {
    SCOPED_TRACE(engineObject ? "the engine's object" : "an object of the export's own");
    recontest::Events().clear();
    CUDAMarchingCubesHashSDF mc(CUDAMarchingCubesHashSDF::ParamsFromSettings());
    mc.ResetForExport();
    mc.m_reportProgress = engineObject;
    if (engineObject) {
      CUDADualMarchingCubes dmc;
      mc.ExtractDualMarchingCubesAllChunks(streamed, dmc, make_float3(0, 0, 3), 4.0f);
      EXPECT_FALSE(dmc._unlimitedGrowth);
      EXPECT_EQ(Messages(0, 23),
                (std::vector<std::string>{"0", "12", "25", "37", "50", "62", "75", "87", "100"}));
    } else {
      mc.ExtractIsoSurfaceAllChunks(streamed, make_float3(0, 0, 3), 4.0f);
      EXPECT_TRUE(Messages(0, 23).empty());
    }
    EXPECT_TRUE(Messages(1, 11).empty());
    EXPECT_EQ(streamed.restores, engineObject ? 2 : 1);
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
}

}  // namespace
