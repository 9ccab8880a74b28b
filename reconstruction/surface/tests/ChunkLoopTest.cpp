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

TEST_F(ChunkLoopTest, EmptySceneVisitsNoCubeAndDualAsksWarn)
{
  Quor::GlobalAppState::GetInstance().s_useDualMarchingCube = true;
  FakeStreamedVolume empty(nullptr, 0.05f);
  CUDAMarchingCubesHashSDF mc(CUDAMarchingCubesHashSDF::ParamsFromSettings());
  mc.ResetForExport();
  mc.SetExportPath("nowhere/room");
  mc.ExtractIsoSurfaceAllChunks(empty, make_float3(0, 0, 3), 4.0f);
  EXPECT_EQ(Messages(0, 23), (std::vector<std::string>{"100"}));
  EXPECT_EQ(empty.moves, 0);
  EXPECT_EQ(Messages(1, 11).size(), 1u);
  mc.SaveMesh();
  const std::vector<std::string> info = Messages(0, 0);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Save Mesh: No triangles, abort."), 1);
}

}  // namespace
