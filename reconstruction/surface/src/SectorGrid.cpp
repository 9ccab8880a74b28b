/*
 * Sorts the points of a cloud or the triangles of a mesh into the cells of a regular grid, then
 * packs the chosen cells one after another into flat output buffers. An Assign call comes first:
 * it stamps each element with a sector id and creates the sectors that are hit. GroupBySector then
 * sorts the elements by id, refreshes each sector's visibility and copies the elements of the
 * chosen sectors. Sectors stay in m_sectors between calls, so their visibility state and counts
 * carry over until the sector size changes.
 */
#include "SectorGrid.h"

#include <algorithm>
#include <cmath>

namespace {

// Margin by which a corner may lie outside a view plane and still count as in view, in metres.
constexpr float kFrustumMargin = 0.3f;

}  // namespace

// Writes only 1 or 2, so a previous state of 0 marks a sector's first update, provided a new
// Sector starts at 0. The grouping relies on that, so call this once per sector and pass: a second
// call would overwrite the state it compares with.
void Sector::UpdateVisibility(const CameraFrustum& frustum)
{
  m_prevState = m_state;
  m_state = EntirelyInView(frustum) ? 2 : 1;
}

bool Sector::IsInsideBoundary(float3 centre, float halfSize)
{
  m_insideBoundary = InsideBoundary(centre, halfSize);
  return m_insideBoundary;
}

// One corner outside is enough to fail, so a sector that straddles the edge of the view counts as
// not in view.
bool Sector::EntirelyInView(const CameraFrustum& frustum) const
{
  for (const float3& c : m_corners)
    if (!SectorGrid::_IsCornerInFrustum(c, frustum.planes)) return false;
  return true;
}

// The boundary is an axis-aligned cube and halfSize is half its edge. Its faces belong to it: with
// centre 0 and halfSize 2, a corner at 2 passes and one at 2.1 fails.
bool Sector::InsideBoundary(float3 centre, float halfSize) const
{
  for (const float3& c : m_corners) {
    if (c.x < centre.x - halfSize || c.x > centre.x + halfSize || c.y < centre.y - halfSize ||
        c.y > centre.y + halfSize || c.z < centre.z - halfSize || c.z > centre.z + halfSize)
      return false;
  }
  return true;
}

SectorGrid::SectorGrid(int numPerSide, float3 sectorSize)
    : m_numPerSide(numPerSide),
      m_sectorSize(sectorSize),
      m_pointRefs(kBufferSize, PointRef{nullptr, 0}),
      m_outVertices(kBufferSize, Vertex{}),
      m_triangles(kBufferSize, TriangleRef{{0, 0, 0}, 0}),
      m_vertexCopy(kBufferSize, Vertex{}),
      m_outIndices(kBufferSize, 0u)
{
}

SectorGrid::~SectorGrid() { ClearSectors(); }

// The map owns its sectors through raw pointers, so any Sector pointer obtained earlier dangles
// after this.
void SectorGrid::ClearSectors()
{
  for (auto& entry : m_sectors) delete entry.second;
  m_sectors.clear();
}

// A new size moves every cell, so old ids would name other regions; the sectors are dropped, and
// their visibility history with them.
void SectorGrid::_UpdateSectorSize(const SectorOptions& options)
{
  m_mirrorZ = options.mirrorZ;
  const float s = options.sectorSize;
  if (s != m_sectorSize.x || s != m_sectorSize.y || s != m_sectorSize.z) {
    ClearSectors();
    m_sectorSize = make_float3(s, s, s);
  }
}

bool SectorGrid::_IsCornerInFrustum(float3 c, const float4* planes)
{
  for (int i = 0; i < 4; ++i) {
    const float4& p = planes[i];
    // A plane's inner side is where the dot product reaches p.w. With p.w = 2, a dot product of
    // 1.8 still passes, as 1.8 + 0.3 >= 2. The negated comparison also rejects NaN.
    if (!(p.y * c.y + p.x * c.x + p.z * c.z + kFrustumMargin >= p.w)) return false;
  }
  return true;
}

int SectorGrid::SectorIdOf(float3 p) const
{
  const int n = m_numPerSide;
  // Shifts the cells so that the origin lies mid-grid: with n = 4 and cells 1 wide, x = -0.5
  // floors to -1 and becomes index 1.
  const float h = static_cast<float>(n / 2);
  // Cells are tested as floats first: an index outside [0, n) would alias another sector (or leave
  // the grid) once combined into one id.
  const float fx = std::floor(p.x / m_sectorSize.x) + h;
  const float fy = std::floor(p.y / m_sectorSize.y) + h;
  const float fz = std::floor(p.z / m_sectorSize.z) + h;
  const float limit = static_cast<float>(n);
  if (!(fx >= 0.0f && fx < limit && fy >= 0.0f && fy < limit && fz >= 0.0f && fz < limit)) return -1;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy), iz = static_cast<int>(fz);
  // x is the most significant digit and z the least: with n = 4, cell (1, 2, 3) gives 3 + 4 * (2 +
  // 4 * 1) = 27.
  return iz + n * (iy + n * ix);
}

const Sector* SectorGrid::FindSector(int id) const
{
  const auto it = m_sectors.find(id);
  return it == m_sectors.end() ? nullptr : it->second;
}

Sector* SectorGrid::_GetOrCreateSector(int id)
{
  const auto it = m_sectors.find(id);
  if (it != m_sectors.end()) return it->second;
  const int n = m_numPerSide;
  const int h = n / 2;
  Sector* s = new Sector();
  s->m_id = id;
  // Undoes the packing of SectorIdOf, and the two must change together. With n = 4 and unit cells,
  // id 27 splits into (1, 2, 3), so the minimum corner is (-1, 0, 1).
  const float3 m = make_float3(m_sectorSize.x * static_cast<float>(id / n / n - h),
                               m_sectorSize.y * static_cast<float>((id / n) % n - h),
                               m_sectorSize.z * static_cast<float>(id % n - h));
  const float3 M = make_float3(m.x + m_sectorSize.x, m.y + m_sectorSize.y, m.z + m_sectorSize.z);
  s->m_minCorner = m;
  s->m_maxCorner = M;
  s->m_corners = {make_float3(m.x, m.y, m.z), make_float3(M.x, m.y, m.z), make_float3(m.x, M.y, m.z),
                  make_float3(m.x, m.y, M.z), make_float3(M.x, M.y, m.z), make_float3(m.x, M.y, M.z),
                  make_float3(M.x, m.y, M.z), make_float3(M.x, M.y, M.z)};
  // Only the corners are mirrored, and they are what the view and boundary tests read; m_minCorner
  // and m_maxCorner stay in grid space.
  if (m_mirrorZ)
    for (float3& c : s->m_corners) c.z = -c.z;
  m_sectors.emplace(id, s);
  return s;
}

void SectorGrid::AssignPointsToSectors(const Vertex* points, int count, const SectorOptions& options)
{
  _UpdateSectorSize(options);
  count = std::max(0, std::min(count, kBufferSize));
  m_numPoints = count;
  m_numTriangles = 0;
  for (int i = 0; i < count; ++i) {
    const int id = SectorIdOf(points[i].position);
    // Keeps a pointer into the caller's array, which must therefore stay alive and unmoved until
    // GroupBySector has copied from it.
    m_pointRefs[i] = PointRef{points + i, id};
    if (id >= 0) _GetOrCreateSector(id);
  }
}

void SectorGrid::AssignTrianglesToSectors(const Vertex* vertices, int count, const unsigned* indices,
                                          int indexCount, const SectorOptions& options)
{
  _UpdateSectorSize(options);
  count = std::max(0, std::min(count, kBufferSize));
  m_numPoints = count;
  if (indexCount < 0 || indexCount % 3 != 0) return;
  std::copy(vertices, vertices + count, m_vertexCopy.begin());
  const int triangles = std::min(indexCount / 3, kBufferSize);
  // An index below this limit is valid both in the vertex copy and in the remap table, so the
  // grouping can use it unchecked.
  const unsigned limit = static_cast<unsigned>(std::min(count, kRemapSize));
  m_numTriangles = triangles;
  for (int t = 0; t < triangles; ++t) {
    const unsigned a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
    TriangleRef& ref = m_triangles[t];
    ref.v[0] = static_cast<int32_t>(a);
    ref.v[1] = static_cast<int32_t>(b);
    ref.v[2] = static_cast<int32_t>(c);
    if (a >= limit || b >= limit || c >= limit) {
      ref.sectorId = -1;
      continue;
    }
    const float3 pa = m_vertexCopy[a].position, pb = m_vertexCopy[b].position, pc = m_vertexCopy[c].position;
    const float k = 0.33333334f;
    // The centroid puts a triangle whole into one sector, even where its vertices lie in others.
    const float3 centroid =
        make_float3((pa.x + pb.x + pc.x) * k, (pa.y + pb.y + pc.y) * k, (pa.z + pb.z + pc.z) * k);
    ref.sectorId = SectorIdOf(centroid);
    if (ref.sectorId >= 0) _GetOrCreateSector(ref.sectorId);
  }
}

void SectorGrid::GroupBySector(const CameraFrustum& view)
{
  m_outSectorIds.clear();
  m_numOutVertices = 0;
  m_numOutIndices = 0;
  if (m_numPoints == 0) return;
  if (m_numTriangles != 0)
    GroupMeshBySector(view);
  else
    GroupPointCloudBySector(view);
}

void SectorGrid::GroupPointCloudBySector(const CameraFrustum& view)
{
  // Brings equal ids together, so one pass sees each sector as a single run; the order of points
  // within a sector is not kept.
  std::sort(m_pointRefs.begin(), m_pointRefs.begin() + m_numPoints,
            [](const PointRef& a, const PointRef& b) { return a.sectorId < b.sectorId; });
  Sector* current = nullptr;
  bool included = false;
  int written = 0;
  auto finish = [&]() {
    if (current == nullptr) return;
    current->m_prevNumVerts = current->m_numVerts;
    current->m_numVerts = written;
  };
  int lastId = -1;
  for (int i = 0; i < m_numPoints; ++i) {
    const PointRef& ref = m_pointRefs[i];
    if (ref.sectorId < 0) continue;  // outside the grid: no sector
    if (current == nullptr || ref.sectorId != lastId) {
      finish();
      lastId = ref.sectorId;
      current = _GetOrCreateSector(ref.sectorId);
      written = 0;
      current->UpdateVisibility(view);
      // A sector is output when entirely in view, or at its first update whatever the view.
      included = current->m_state == 2 || current->m_prevState == 0;
      if (included) m_outSectorIds.push_back(ref.sectorId);
    }
    // Once the buffer is full the remaining points are dropped, but their sectors are still
    // listed, with the count actually written.
    if (!included || m_numOutVertices >= kBufferSize) continue;
    m_outVertices[m_numOutVertices++] = *ref.point;
    ++written;
  }
  finish();
}

void SectorGrid::GroupMeshBySector(const CameraFrustum& view)
{
  std::sort(m_triangles.begin(), m_triangles.begin() + m_numTriangles,
            [](const TriangleRef& a, const TriangleRef& b) { return a.sectorId < b.sectorId; });
  if (m_vertexRemap.empty()) m_vertexRemap.assign(kRemapSize, -1);
  const int remapped = std::min(m_numPoints, kRemapSize);
  // Clearing this much is enough, as triangles with a vertex at or past this bound carry sector id
  // -1 and are skipped.
  std::fill(m_vertexRemap.begin(), m_vertexRemap.begin() + remapped, -1);
  // The entries set for the current sector, so that a sector change resets only those.
  std::vector<int32_t> touched;
  Sector* current = nullptr;
  bool included = false;
  int verts = 0, tris = 0, lastId = -1;
  auto finish = [&]() {
    if (current == nullptr) return;
    current->m_prevNumVerts = current->m_numVerts;
    current->m_numIdx = 3 * tris;
    current->m_numVerts = verts;
  };
  for (int t = 0; t < m_numTriangles; ++t) {
    const TriangleRef& tri = m_triangles[t];
    if (tri.sectorId < 0) continue;  // outside the grid or naming a vertex not given
    if (current == nullptr || tri.sectorId != lastId) {
      finish();
      for (int32_t v : touched) m_vertexRemap[v] = -1;
      touched.clear();
      lastId = tri.sectorId;
      current = _GetOrCreateSector(tri.sectorId);
      verts = tris = 0;
      bool inside = true;
      if (m_useBoundary) inside = current->IsInsideBoundary(m_boundaryCentre, m_boundaryHalfSize);
      current->UpdateVisibility(view);
      // The boundary restricts only sectors seen before; a first update passes regardless.
      included = current->m_prevState == 0 || (current->m_state == 2 && inside);
      if (included) m_outSectorIds.push_back(tri.sectorId);
    }
    if (!included) continue;
    int fresh = 0;
    for (int k = 0; k < 3; ++k) {
      bool repeated = false;
      // A vertex named twice takes one output slot: for (5, 5, 8) with 8 already mapped, fresh is
      // 1.
      for (int j = 0; j < k; ++j) repeated = repeated || tri.v[j] == tri.v[k];
      if (!repeated && m_vertexRemap[tri.v[k]] < 0) ++fresh;
    }
    // A triangle that does not fit whole into the output is left out.
    if (m_numOutIndices + 3 > kBufferSize || m_numOutVertices + fresh > kBufferSize) continue;
    for (int k = 0; k < 3; ++k) {
      const int32_t v = tri.v[k];
      if (m_vertexRemap[v] < 0) {
        // Indices restart at 0 in each sector. If earlier sectors wrote 10 vertices, a first
        // triangle (7, 9, 12) is stored as 0, 1, 2, and a reader must add 10. A vertex shared by
        // two sectors is written once for each.
        m_vertexRemap[v] = verts++;
        touched.push_back(v);
        m_outVertices[m_numOutVertices++] = m_vertexCopy[v];
      }
      m_outIndices[m_numOutIndices++] = static_cast<uint32_t>(m_vertexRemap[v]);
    }
    ++tris;
  }
  finish();
  for (int32_t v : touched) m_vertexRemap[v] = -1;
}

// An unknown id gives 0 and creates no sector. A known one reports the last grouping that reached
// it, which need not be the latest.
int SectorGrid::GetSectorVertNum(int id) const
{
  const Sector* s = FindSector(id);
  return s == nullptr ? 0 : s->m_numVerts;
}

int SectorGrid::GetSectorIdxNum(int id) const
{
  const Sector* s = FindSector(id);
  return s == nullptr ? 0 : s->m_numIdx;
}
