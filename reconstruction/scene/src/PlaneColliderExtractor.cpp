// Plane colliders: the planes of a mesh turned into named collider sub-meshes, or painted into the mesh.
#include "PlaneColliderExtractor.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "Geometry.h"
#include "PlaneFinder.h"
#include "quorcore/EventHandler.h"
#include "quorcore/FileWrite.h"

namespace {

constexpr unsigned kColliderProgressCode = 26;
// The settings hold angles in degrees, while the finder takes the cosine of its growing angle and
// compares its merge angle with acos, so both must be radians.
constexpr double kDegreesToRadians = 0.017453292519943295;

IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

// Progress goes to the "Status" handler the engine creates; without it there is nobody to tell.
void Progress(int percent)
{
  if (IEventHandler* status = IEventHandlerManager::CreateHandlerManager()->GetHandler("Status"))
    status->Info(kColliderProgressCode, std::to_string(percent), 2);
}

// The components are narrowed to float first and then divided by their own length, so the rounded
// vector has unit length. A zero vector divides 0 by 0 and gives components that are not numbers,
// which OrientationWord answers with "Vertical_".
float3 UnitFloat(const Eigen::Vector3d& v)
{
  const float x = static_cast<float>(v.x()), y = static_cast<float>(v.y()), z = static_cast<float>(v.z());
  const float l = std::sqrt(x * x + y * y + z * z);
  return make_float3(x / l, y / l, z / l);
}

}  // namespace

PlaneColliderExtractor::PlaneColliderExtractor() : m_colliderMesh(true, 65530, 65530) {}

// Fixed notation with six decimals: 0.5 becomes "0.500000". snprintf cuts a longer text to the
// buffer; the largest float needs 46 characters and fits.
std::string PlaneColliderExtractor::Number(double value)
{
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// t is the absolute y of a unit normal, the cosine of its tilt from the y axis. The bounds are the
// cosines of 20 and 80 degrees: a tilt of 10 degrees (0.985) is horizontal, 85 degrees (0.087)
// vertical, and 45 degrees (0.707) gets no word, so the name goes straight on to "Area_". A value
// that is not a number fails both comparisons and needs its own test.
std::string PlaneColliderExtractor::OrientationWord(float t)
{
  if (t >= 0.9396926f) return "Horizontal_";
  if (t <= 0.17364822f || std::isnan(t)) return "Vertical_";
  return "";
}

// NewSubMesh comes first because the two appends fill the sub-mesh it opens. The fan, box and mesh
// callers pass indices that count from 0 within their own positions.
void PlaneColliderExtractor::_AppendSubMesh(const std::string& name, const float3* positions,
                                            unsigned numPositions, const unsigned* indices,
                                            unsigned numIndices)
{
  m_colliderMesh.NewSubMesh(name);
  m_colliderMesh.AppendPositions(positions, numPositions);
  m_colliderMesh.AppendIndices(indices, numIndices, true, m_rebaseIndices);
}

// Finds the planes, then either builds colliders from them or, with m_buildColliders off, paints
// them into the input's own colours. Returns false just for an input without triangles; finding no
// plane still returns true.
bool PlaneColliderExtractor::ExtractColliders(ModelExporter& input)
{
  // Cleared before the triangle check, so a run that aborts also drops the colliders of the run
  // before.
  m_colliderMesh.Clear();
  m_timer.Start();
  if (m_reportProgress) Progress(0);
  IEventHandler* log = DefaultHandler();
  log->Info(0, "Spatial Analyzing...", 2);
  const unsigned numVertices = input.GetNumPositions();
  const unsigned numTriangles = input.GetNumIndices() / 3;
  if (numTriangles == 0) {
    log->Info(0, "Export Colliders: No triangles, abort.", 2);
    if (m_reportProgress) Progress(100);
    return false;
  }
  // The plane number of each vertex, -1 for a vertex in no plane. It is filled in the loop below
  // when mesh colliders are built.
  std::vector<int> planeIds(numVertices, -1);

  PlaneFinder finder;
  finder.m_distThres = m_settings.planeFindingDistThres;
  finder.m_angleThres = m_settings.planeFindingAngleThres * kDegreesToRadians;
  finder.m_minArea = m_settings.planeFindingMinArea;
  finder.m_mergeAngleThres = m_settings.planeMergingAngleThres * kDegreesToRadians;
  // With merging on, the finder applies the minimum area after the merge passes, so small
  // fragments can still join a larger plane before they are judged.
  finder.m_mergePlanes = true;
  // Normals the input does not carry for every vertex are not read: the view ends at the shorter count.
  auto mesh = std::make_shared<const quor::TriangularMeshF>(
      input.GetPositionsPtr(), static_cast<int>(numVertices), input.GetIndicesPtr(),
      static_cast<int>(numTriangles), input.GetNormalsPtr(),
      static_cast<int>(std::min(numVertices, input.GetNumNormals())));
  const std::vector<quor::PlanePtr> planes = finder.FindPlanes(mesh);
  const int numPlanes = static_cast<int>(planes.size());

  const bool anyKind = m_meshColliders || m_convexColliders || m_boxColliders;
  std::vector<float> areas(planes.size(), 0.0f);
  std::vector<float3> normals(planes.size(), make_float3(0, 0, 0));
  // Painting indexes the colours by vertex number, so it needs a colour for every vertex; with
  // fewer, the planes are found but nothing is painted.
  const bool paintable = input.GetNumColors() >= numVertices;
  float progress = 0.0f;
  for (int i = 0; i < numPlanes; ++i) {
    const quor::Plane& plane = *planes[i];
    std::string word;
    if (anyKind) {
      normals[i] = UnitFloat(plane.m_normal);
      word = OrientationWord(std::abs(normals[i].y));
    }
    // The box collider does not use this area: its name carries the area of the bounding rectangle
    // instead.
    if (m_meshColliders || m_convexColliders) areas[i] = static_cast<float>(plane.ComputeArea(mesh));
    const float3 n = normals[i];
    const std::string normalPart = "Normal_" + Number(n.x) + "_" + Number(n.y) + "_" + Number(n.z) + "_";
    if (m_buildColliders) {
      const size_t c = plane.m_outlineIds.size();
      if (m_convexColliders && c > 1) {
        std::vector<float3> fan;
        fan.reserve(c + 1);
        float sx = 0, sy = 0, sz = 0;
        for (int id : plane.m_outlineIds) {
          const float3 p = input.GetPositionsPtr()[id];
          fan.push_back(p);
          sx += p.x;
          sy += p.y;
          sz += p.z;
        }
        const float inv = 1.0f / static_cast<float>(c);
        // The mean of the outline points goes in last, at index c, so outline point k keeps index
        // k.
        fan.push_back(make_float3(sx * inv, sy * inv, sz * inv));
        std::vector<unsigned> idx;
        idx.reserve(3 * c);
        // One triangle per outline edge, from the centre; the modulo closes the ring. For c = 4
        // the triangles are (4,0,1), (4,1,2), (4,2,3) and (4,3,0).
        for (size_t k = 0; k < c; ++k) {
          idx.push_back(static_cast<unsigned>(c));
          idx.push_back(static_cast<unsigned>(k));
          idx.push_back(static_cast<unsigned>((k + 1) % c));
        }
        _AppendSubMesh(
            "PlaneConvexCollider_" + word + "Area_" + Number(areas[i]) + "_" + normalPart + std::to_string(i),
            fan.data(), static_cast<unsigned>(fan.size()), idx.data(), static_cast<unsigned>(idx.size()));
      }
      if (m_boxColliders) {
        float3 corner[4];
        for (int k = 0; k < 4; ++k) {
          // The rectangle's corners are in plane coordinates relative to m_center; the two axes
          // carry them back into mesh space.
          const Eigen::Vector3d p = plane.m_center + plane.m_boundingRect[k].x() * plane.m_axisU +
                                    plane.m_boundingRect[k].y() * plane.m_axisV;
          corner[k] =
              make_float3(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
        }
        // Lengths in plane coordinates equal lengths in space because the fit makes the axes unit
        // and orthogonal. The "Right" direction below runs from corner 2 to corner 3, along the
        // side opposite the one measured as w.
        const double w = (plane.m_boundingRect[0] - plane.m_boundingRect[1]).norm();
        const double h = (plane.m_boundingRect[1] - plane.m_boundingRect[2]).norm();
        const float rx = corner[3].x - corner[2].x, ry = corner[3].y - corner[2].y,
                    rz = corner[3].z - corner[2].z;
        const float rl = std::sqrt(rx * rx + ry * ry + rz * rz);
        // Two triangles sharing the diagonal 0-2, which relies on the corners going round the
        // rectangle in order.
        const unsigned idx[6] = {0, 1, 2, 0, 2, 3};
        _AppendSubMesh("PlaneBBCollider_" + word + "Area_" + Number(w * h) + "_" + normalPart + "Right_" +
                           Number(rx / rl) + "_" + Number(ry / rl) + "_" + Number(rz / rl) + "_" + "WH_" +
                           Number(w) + "_" + Number(h) + "_" + std::to_string(i),
                       corner, 4, idx, 6);
      }
      if (m_meshColliders)
        for (int id : plane.m_vertexIds) planeIds[id] = i;
    } else if (paintable) {
      const unsigned k = static_cast<unsigned>(i + 1);
      // Three multiples of k, each wrapped to a byte, under a full top byte. Plane 0 has k = 1 and
      // gets 22, 44 and 66, packed as 0xFF422C16; the sequence repeats after 128 planes.
      const unsigned colour =
          ((22 * k) % 256) | (((44 * k) % 256) << 8) | (((66 * k) % 256) << 16) | (255u << 24);
      for (int id : plane.m_vertexIds) input.GetColorsPtr()[id] = colour;
    }
    if (m_reportProgress) {
      progress += 100.0f / static_cast<float>(numPlanes);
      // The planes share the range up to 95 equally: with four planes the first three report 23,
      // 47 and 71.
      Progress(static_cast<int>(progress * 0.95f));
    }
  }
  // This waits for the end of the loop because grouping needs the plane numbers of all vertices.
  if (m_meshColliders && m_buildColliders) _AddMeshColliders(input, areas, normals, numPlanes, planeIds);
  // The last step to 100 is left to SaveColliderFile, which reports it once a mesh with indices
  // has been written.
  if (m_reportProgress) Progress(99);
  log->Info(0, "Total Time (sec) of Plane Finding = " + Number(m_timer.Seconds()), 1);
  log->Info(0, "# Planes Found = " + std::to_string(numPlanes), 1);
  return true;
}

// Groups the triangles by the plane numbers of their vertices and appends every non-empty group as
// a sub-mesh. Groups that belong to no plane are exported too, named by group number without area
// or normal.
void PlaneColliderExtractor::_AddMeshColliders(ModelExporter& input, const std::vector<float>& areas,
                                               const std::vector<float3>& normals, int numPlanes,
                                               const std::vector<int>& planeIds)
{
  const unsigned numVertices = input.GetNumPositions();
  // The grouper copies normals for every vertex; an input without them gets zero normals here (the
  // colliders do not carry normals anyway).
  std::vector<float3> zeroNormals;
  const float3* vertexNormals = input.GetNormalsPtr();
  if (input.GetNumNormals() < numVertices) {
    zeroNormals.assign(numVertices, make_float3(0, 0, 0));
    vertexNormals = zeroNormals.data();
  }
  GeometryGrouper grouper(0.0f);  // no texture: the texel size is never used
  grouper.SetGeometry(input.GetPositionsPtr(), nullptr, numVertices, input.GetIndicesPtr(),
                      input.GetNumIndices(), vertexNormals);
  grouper.GroupByVertexId(planeIds.data());
  // The initial stamp must differ from every group number: starting at 0 would make group 0 take
  // its vertices as already numbered and export no positions.
  std::vector<uint32_t> stamp(numVertices, 0xffffffffu), local(numVertices, 0);
  std::vector<float3> positions;
  std::vector<unsigned> indices;
  for (uint32_t g = 0; g < grouper._groups.size(); ++g) {
    if (grouper._groups[g].empty()) continue;
    // A group is named after the plane its triangles belong to. Groups come in ascending plane id, but a
    // plane none of whose triangles has all three vertices in it has no group, so the group number is
    // not the plane's number.
    const GroupedTriangle& first = grouper._triangles[grouper._groups[g][0]];
    const int a = planeIds[first.v[0]];
    // All three corners must carry the same plane number; a first corner in no plane has -1 and
    // fails the range test, which also keeps a from indexing normals and areas.
    const bool ofPlane = a >= 0 && a < numPlanes && planeIds[first.v[1]] == a && planeIds[first.v[2]] == a;
    std::string name = "PlaneMeshCollider_";
    if (ofPlane) {
      const float3 n = normals[a];
      name += OrientationWord(std::abs(n.y)) + "Area_" + Number(areas[a]) + "_" + "Normal_" + Number(n.x) +
              "_" + Number(n.y) + "_" + Number(n.z) + "_" + std::to_string(a);
    } else {
      name += std::to_string(g);
    }
    // The group's own vertices in order of first use and its local indices, as the grouper's group
    // geometry has them; the renumbering is stamped by group, so that no group clears a table the size
    // of the mesh.
    positions.clear();
    indices.clear();
    for (uint32_t t : grouper._groups[g])
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = grouper._triangles[t].v[k];
        // First use in this group: the vertex gets the next local number. Triangles (7,3,9) and
        // (9,3,5) give positions 7, 3, 9, 5 and indices 0,1,2, 2,1,3.
        if (stamp[v] != g) {
          stamp[v] = g;
          local[v] = static_cast<uint32_t>(positions.size());
          positions.push_back(grouper._positions[v]);
        }
        indices.push_back(local[v]);
      }
    if (positions.size() < kMaxSubMeshElements && indices.size() / 3 < kMaxSubMeshElements) {
      _AppendSubMesh(name, positions.data(), static_cast<unsigned>(positions.size()), indices.data(),
                     static_cast<unsigned>(indices.size()));
      continue;
    }
    // A plane of more vertices or triangles than a sub-mesh holds goes out in pieces of the same name.
    std::unique_ptr<Geometry> geometry(grouper.CreateGroupGeometry(g, false, nullptr, nullptr));
    std::vector<Geometry*> pieces;
    geometry->Split(pieces);
    for (Geometry* piece : pieces) {
      // Takes ownership of the piece, so it is freed as soon as its data has been appended.
      std::unique_ptr<Geometry> owned(piece);
      _AppendSubMesh(name, owned->_positions, owned->_numVert, owned->_indices, owned->_numIdx);
    }
  }
}

// Writes the mesh that ExtractColliders left behind. An empty mesh goes through the same write and
// returns true unless that fails, but it gets neither the "Done" message nor progress 100.
bool PlaneColliderExtractor::SaveColliderFile(const std::string& path, Quor::ECoordinateSys source,
                                              Quor::ECoordinateSys target)
{
  IEventHandler* log = DefaultHandler();
  const auto start = std::chrono::steady_clock::now();
  log->Info(0, "Saving Collider File...", 2);
  const bool written = m_colliderMesh.GetNumIndices() > 0;
  m_colliderMesh.SetFileSet(m_files);
  // The file set is attached for this write alone; the destructor detaches it on every way out,
  // including the early return after a failed write.
  struct Unset {
    ModelExporter& mesh;
    ~Unset() { mesh.SetFileSet(nullptr); }
  } unset{m_colliderMesh};
  m_colliderMesh.WriteFile(path + "_cld", source, target, true);
  if (m_colliderMesh.LastWriteFailed()) {
    log->Info(0, "Saving Collider File failed: " + path + "_cld.obj could not be written whole", 2);
    return false;
  }
  if (written) {
    log->Info(0, "Done. File is Saved to " + path + "_cld.obj", 2);
    if (m_reportProgress) Progress(100);
  }
  log->Info(0,
            "Total Time (sec) of Saving Collider File = " +
                Number(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()),
            1);
  return true;
}
