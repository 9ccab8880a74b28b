// Labelled meshes made of boxes for the scene-object tests: every box face is a grid of triangles with
// outward winding, vertices shared within one label (so a box, and boxes of one label that touch on the
// grid, form one connected group), and vertex 0 is a placeholder no triangle uses (it means "no vertex").
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "QuorLabeledMeshObjectDetection.h"
#include "SceneObjectExport.h"

namespace scenetest {

inline float3 f3(float x, float y, float z) { return make_float3(x, y, z); }

struct LabeledMesh {
  std::vector<LabeledVertex> vertices{LabeledVertex{f3(0, 0, 0), 0u}};
  std::vector<uint32_t> indices;
  std::map<std::tuple<long, long, long, int>, uint32_t> lookup;

  uint32_t Vertex(float3 p, uint8_t label)
  {
    const auto key = std::make_tuple(std::lround(p.x * 1e4f), std::lround(p.y * 1e4f),
                                     std::lround(p.z * 1e4f), static_cast<int>(label));
    const auto it = lookup.find(key);
    if (it != lookup.end()) return it->second;
    vertices.push_back(LabeledVertex{p, (static_cast<uint32_t>(label) << 24) | 0x808080u});
    const uint32_t index = static_cast<uint32_t>(vertices.size() - 1);
    lookup.emplace(key, index);
    return index;
  }

  // A triangle with its own corner labels (no sharing with anything else).
  void Triangle(float3 a, float3 b, float3 c, uint8_t la, uint8_t lb, uint8_t lc)
  {
    vertices.push_back(LabeledVertex{a, static_cast<uint32_t>(la) << 24});
    vertices.push_back(LabeledVertex{b, static_cast<uint32_t>(lb) << 24});
    vertices.push_back(LabeledVertex{c, static_cast<uint32_t>(lc) << 24});
    const uint32_t n = static_cast<uint32_t>(vertices.size());
    indices.insert(indices.end(), {n - 3, n - 2, n - 1});
  }

  // The parallelogram origin + [0, 1] u + [0, 1] v in nu x nv cells; the triangles face u x v.
  void Face(float3 o, float3 u, float3 v, int nu, int nv, uint8_t label)
  {
    auto at = [&](int i, int j) {
      const float a = static_cast<float>(i) / static_cast<float>(nu),
                  b = static_cast<float>(j) / static_cast<float>(nv);
      return Vertex(f3(o.x + a * u.x + b * v.x, o.y + a * u.y + b * v.y, o.z + a * u.z + b * v.z), label);
    };
    for (int i = 0; i < nu; ++i)
      for (int j = 0; j < nv; ++j) {
        const uint32_t p00 = at(i, j), p10 = at(i + 1, j), p11 = at(i + 1, j + 1), p01 = at(i, j + 1);
        indices.insert(indices.end(), {p00, p10, p11, p00, p11, p01});
      }
  }

  // An axis-aligned box with every face gridded at about cell metres, normals outward.
  void Box(float3 lo, float3 hi, uint8_t label, float cell)
  {
    const float sx = hi.x - lo.x, sy = hi.y - lo.y, sz = hi.z - lo.z;
    auto cells = [&](float s) { return std::max(1, static_cast<int>(std::lround(s / cell))); };
    const int nx = cells(sx), ny = cells(sy), nz = cells(sz);
    Face(f3(lo.x, hi.y, lo.z), f3(0, 0, sz), f3(sx, 0, 0), nz, nx, label);  // +y
    Face(f3(lo.x, lo.y, lo.z), f3(sx, 0, 0), f3(0, 0, sz), nx, nz, label);  // -y
    Face(f3(hi.x, lo.y, lo.z), f3(0, sy, 0), f3(0, 0, sz), ny, nz, label);  // +x
    Face(f3(lo.x, lo.y, lo.z), f3(0, 0, sz), f3(0, sy, 0), nz, ny, label);  // -x
    Face(f3(lo.x, lo.y, hi.z), f3(sx, 0, 0), f3(0, sy, 0), nx, ny, label);  // +z
    Face(f3(lo.x, lo.y, lo.z), f3(0, sy, 0), f3(sx, 0, 0), ny, nx, label);  // -z
  }

  int NumVertices() const { return static_cast<int>(vertices.size()); }
  int NumIndices() const { return static_cast<int>(indices.size()); }
};

// What the room holds, by class, as the boxes the tests compare with.
struct RoomTruth {
  ObjectBox floor, ceiling, bed, table, chairSeat;
  std::vector<ObjectBox> walls;
};

// A 4 m x 5 m room: floor and ceiling slabs, four walls with gaps at the corners (so that each is a
// group of its own), a bed, a table on four legs and a chair with a back rest on four legs. Room
// surfaces are gridded at 0.1 m and furniture at 0.05 m, each divided by fineness.
inline LabeledMesh MakeRoom(RoomTruth* truth = nullptr, int fineness = 1)
{
  LabeledMesh m;
  RoomTruth t;
  const float coarse = 0.1f / static_cast<float>(fineness), fine = 0.05f / static_cast<float>(fineness);
  t.floor = {f3(0, -0.1f, 0), f3(4, 0, 5)};
  m.Box(t.floor.min, t.floor.max, 5, coarse);
  t.ceiling = {f3(0, 2.6f, 0), f3(4, 2.7f, 5)};
  m.Box(t.ceiling.min, t.ceiling.max, 3, coarse);
  t.walls = {{f3(0.2f, 0, -0.1f), f3(3.8f, 2.6f, 0)},
             {f3(0.2f, 0, 5), f3(3.8f, 2.6f, 5.1f)},
             {f3(-0.1f, 0, 0.2f), f3(0, 2.6f, 4.8f)},
             {f3(4, 0, 0.2f), f3(4.1f, 2.6f, 4.8f)}};
  for (const ObjectBox& w : t.walls) m.Box(w.min, w.max, 12, coarse);
  t.bed = {f3(0.3f, 0, 3.0f), f3(1.8f, 0.5f, 4.9f)};
  m.Box(t.bed.min, t.bed.max, 1, coarse);
  // Table: a 1.2 x 0.8 top on legs at its corners.
  t.table = {f3(2.5f, 0, 0.5f), f3(3.7f, 0.75f, 1.3f)};
  m.Box(f3(2.5f, 0.7f, 0.5f), f3(3.7f, 0.75f, 1.3f), 10, fine);
  for (float x : {2.5f, 3.65f})
    for (float z : {0.5f, 1.25f}) m.Box(f3(x, 0, z), f3(x + 0.05f, 0.7f, z + 0.05f), 10, fine);
  // Chair: a 0.5 x 0.5 seat at 0.45 m with a back rest at its rear edge, on legs.
  t.chairSeat = {f3(1.0f, 0.4f, 1.0f), f3(1.5f, 0.45f, 1.5f)};
  m.Box(t.chairSeat.min, t.chairSeat.max, 4, fine);
  m.Box(f3(1.0f, 0.45f, 1.45f), f3(1.5f, 0.95f, 1.5f), 4, fine);
  for (float x : {1.0f, 1.45f})
    for (float z : {1.0f, 1.45f}) m.Box(f3(x, 0, z), f3(x + 0.05f, 0.4f, z + 0.05f), 4, fine);
  if (truth) *truth = t;
  return m;
}

// A source over one mesh: cube k delivers the triangles whose centroid lies in cube k of a row of
// cubes along x (size metres each, from x0), and a box delivers those within margin of the box. Cubes
// without triangles deliver nothing.
class MeshSource : public sceneobjects::LabeledMeshSource {
public:
  MeshSource(LabeledMesh mesh, int cubes, float x0, float size, float margin)
      : m_mesh(std::move(mesh)), m_cubes(cubes), m_x0(x0), m_size(size), m_margin(margin)
  {
  }
  int NumCubes() override { return m_cubes; }
  bool LoadCube(int k, sceneobjects::LabeledMeshView* view) override
  {
    const float lo = m_x0 + static_cast<float>(k) * m_size, hi = lo + m_size;
    return crop([&](float3 c) { return c.x >= lo && c.x < hi; }, view);
  }
  bool LoadBox(const ObjectBox& b, unsigned int, sceneobjects::LabeledMeshView* view) override
  {
    ++boxesLoaded;
    return crop(
        [&](float3 c) {
          return c.x >= b.min.x - m_margin && c.x <= b.max.x + m_margin && c.y >= b.min.y - m_margin &&
                 c.y <= b.max.y + m_margin && c.z >= b.min.z - m_margin && c.z <= b.max.z + m_margin;
        },
        view);
  }
  int boxesLoaded = 0;
  LabeledMesh& Mesh() { return m_mesh; }

private:
  template <typename Inside>
  bool crop(Inside inside, sceneobjects::LabeledMeshView* view)
  {
    m_vertices = m_mesh.vertices;  // a fresh copy: the detector may paint it
    m_indices.clear();
    for (size_t i = 0; i + 2 < m_mesh.indices.size(); i += 3) {
      const float3 a = m_mesh.vertices[m_mesh.indices[i]].position,
                   b = m_mesh.vertices[m_mesh.indices[i + 1]].position,
                   c = m_mesh.vertices[m_mesh.indices[i + 2]].position;
      const float3 centroid = f3((a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3);
      if (inside(centroid))
        m_indices.insert(m_indices.end(), m_mesh.indices.begin() + i, m_mesh.indices.begin() + i + 3);
    }
    if (m_indices.empty()) return false;
    *view = {m_vertices.data(), static_cast<int>(m_vertices.size()), m_indices.data(),
             static_cast<int>(m_indices.size())};
    return true;
  }

  LabeledMesh m_mesh;
  int m_cubes;
  float m_x0, m_size, m_margin;
  std::vector<LabeledVertex> m_vertices;
  std::vector<uint32_t> m_indices;
};

inline unsigned int Bit(int label) { return 1u << label; }
constexpr unsigned int kSixClasses = 0x143A;  // beds, ceilings, chairs, floors, tables, walls

}  // namespace scenetest
