// Test support: analytic signed-distance shapes written into a block pool as the volume stores it
// (8 x 8 x 8 voxel blocks, distances truncated, blocks only where the surface passes near), with the
// list of allocated blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "MarchingCubesData.h"
#include "ReconEvents.h"
#include "quorcore/ModelExporter.h"
#include "quorgpu/Memory.h"

namespace surfacetest {

// Events recorded as in recontest::EventTest, the "Status" handler's too.
class StatusEventTest : public recontest::EventTest {
protected:
  void SetUp() override
  {
    EventTest::SetUp();
    IEventHandlerManager::CreateHandlerManager()->CreateHandler("Status")->AddCallback(0, "Capture",
                                                                                       &recontest::Record);
  }
};

// The records the engine builds from its default settings, but for the voxel size; a test changes the
// values it varies.
inline MarchingCubesParams McParams(float voxelSize = 0.01f)
{
  MarchingCubesParams p;
  p.m_mcThreshold = p.m_mcThreshold2 = 10.0f * voxelSize;  // the threshold factor times the voxel size
  return p;
}
inline DmcSettings DmcDefaults(float voxelSize = 0.01f)
{
  DmcSettings d;
  d.voxelSize = voxelSize;
  return d;
}
inline SurfaceExportOptions ExportOptions(float voxelSize = 0.01f)
{
  SurfaceExportOptions o;
  o.texelSize = 0.25f * voxelSize;  // the texel-to-world ratio times the voxel size
  o.dmc = DmcDefaults(voxelSize);
  return o;
}

using Sdf = std::function<float(float3)>;

inline float Length(float3 p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z); }

inline Sdf Sphere(float3 c, float r)
{
  return [=](float3 p) { return Length(make_float3(p.x - c.x, p.y - c.y, p.z - c.z)) - r; };
}

inline Sdf Box(float3 c, float3 h)
{
  return [=](float3 p) {
    const float qx = std::fabs(p.x - c.x) - h.x, qy = std::fabs(p.y - c.y) - h.y,
                qz = std::fabs(p.z - c.z) - h.z;
    const float3 o = make_float3(std::max(qx, 0.0f), std::max(qy, 0.0f), std::max(qz, 0.0f));
    return Length(o) + std::min(std::max(qx, std::max(qy, qz)), 0.0f);
  };
}

inline Sdf Union(Sdf a, Sdf b)
{
  return [=](float3 p) { return std::min(a(p), b(p)); };
}

// Colour of a point: its position mapped to bytes (red from x, green from y, blue from z).
inline Voxel_color ColorAt(float3 p)
{
  auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(128.0f + v * 200.0f, 0.0f, 255.0f)); };
  return Voxel_color{byte(p.x), byte(p.y), byte(p.z), 1};
}

class TestVolume {
public:
  // Voxels within the truncation of the surface are observed; the blocks over [lo, hi] (in blocks) that
  // hold any such voxel are allocated, in a shuffled order as a hash would list them.
  TestVolume(const Sdf& sdf, int3 lo, int3 hi, float voxelSize = 0.01f, float truncation = 0.06f)
  {
    std::vector<int3> blocks;
    for (int bx = lo.x; bx <= hi.x; ++bx)
      for (int by = lo.y; by <= hi.y; ++by)
        for (int bz = lo.z; bz <= hi.z; ++bz) {
          bool near = false;
          for (int i = 0; i < 512 && !near; ++i) {
            const float3 p =
                Centre(make_int3(8 * bx + i % 8, 8 * by + (i / 8) % 8, 8 * bz + i / 64), voxelSize);
            near = std::fabs(sdf(p)) < truncation;
          }
          if (near) blocks.push_back(make_int3(bx, by, bz));
        }
    std::reverse(blocks.begin(), blocks.end());
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    sdfVoxels.resize(size_t(n) * 512);
    colors.resize(size_t(n) * 512);
    list.resize(n);
    for (uint32_t b = 0; b < n; ++b) {
      list[b] = make_int4(blocks[b].x, blocks[b].y, blocks[b].z, static_cast<int>(b * 512));
      for (int i = 0; i < 512; ++i) {
        const float3 p = Centre(
            make_int3(8 * blocks[b].x + i % 8, 8 * blocks[b].y + (i / 8) % 8, 8 * blocks[b].z + i / 64),
            voxelSize);
        const float d = std::clamp(sdf(p), -truncation, truncation);
        Voxel_sdf32& v = sdfVoxels[size_t(b) * 512 + i];
        v.sdf = static_cast<int16_t>(std::lround(d * 32767.0f));
        v.weight = std::fabs(sdf(p)) < truncation ? 1 : 0;
        v.label = 0;
        v.labelConfidence = 0.0f;
        colors[size_t(b) * 512 + i] = ColorAt(p);
      }
    }
    volume.d_sdf = sdfVoxels.data();
    volume.d_color = colors.data();
    volume.d_blocks = list.data();
    volume.numBlocks = n;
    volume.numVoxels = n * 512;
    volume.voxelSize = voxelSize;
    volume.validWeight = 1;  // the voxels near the surface carry weight 1
    volume.cache = &cache;
  }
  ~TestVolume() { cache.Free(); }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  static float3 Centre(int3 v, float s)
  {
    return make_float3(static_cast<float>(v.x) * s, static_cast<float>(v.y) * s, static_cast<float>(v.z) * s);
  }

  std::vector<Voxel_sdf32> sdfVoxels;
  std::vector<Voxel_color> colors;
  std::vector<int4> list;
  VertexCacheStore cache;
  McBlockVolume volume;
};

// A mesh as the exporter holds it.
struct Mesh {
  std::vector<float3> positions;
  std::vector<uint32_t> colors;
  std::vector<uint32_t> indices;
};

inline Mesh MeshOf(ModelExporter& e)
{
  Mesh m;
  m.positions.assign(e.GetPositionsPtr(), e.GetPositionsPtr() + e.GetNumPositions());
  m.colors.assign(e.GetColorsPtr(), e.GetColorsPtr() + e.GetNumColors());
  m.indices.assign(e.GetIndicesPtr(), e.GetIndicesPtr() + e.GetNumIndices());
  return m;
}

// Triangles as position triples, each rotated to start at its smallest corner (orientation kept), so
// that meshes with other vertex orders compare equal.
inline std::multiset<std::array<float, 9>> TriangleKeys(const float3* p, const uint32_t* idx,
                                                        size_t numIndices)
{
  std::multiset<std::array<float, 9>> out;
  for (size_t t = 0; t + 2 < numIndices; t += 3) {
    std::array<float3, 3> q = {p[idx[t]], p[idx[t + 1]], p[idx[t + 2]]};
    int f = 0;
    for (int k = 1; k < 3; ++k)
      if (std::tie(q[k].x, q[k].y, q[k].z) < std::tie(q[f].x, q[f].y, q[f].z)) f = k;
    std::array<float, 9> key;
    for (int k = 0; k < 3; ++k) {
      key[3 * k] = q[(f + k) % 3].x;
      key[3 * k + 1] = q[(f + k) % 3].y;
      key[3 * k + 2] = q[(f + k) % 3].z;
    }
    out.insert(key);
  }
  return out;
}

inline std::multiset<std::array<float, 9>> TriangleKeys(ModelExporter& e)
{
  return TriangleKeys(e.GetPositionsPtr(), e.GetIndicesPtr(), e.GetNumIndices());
}

// Directed edges that are not matched by exactly one edge the other way: 0 for a closed, consistently
// oriented mesh.
inline size_t OpenEdges(const uint32_t* idx, size_t numIndices)
{
  std::map<std::pair<uint32_t, uint32_t>, int> directed;
  for (size_t t = 0; t + 2 < numIndices; t += 3)
    for (int k = 0; k < 3; ++k) ++directed[{idx[t + k], idx[t + (k + 1) % 3]}];
  size_t open = 0;
  for (const auto& [edge, n] : directed) {
    const auto back = directed.find({edge.second, edge.first});
    if (n != 1 || back == directed.end() || back->second != 1) ++open;
  }
  return open;
}

}  // namespace surfacetest
