// Plane segmentation: region growing over the vertex adjacency, the principal-axes fit, and the merge
// passes that join regions whose outlines touch or nest.
#include "PlaneFinder.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quor {

namespace {

// A vertex the finder may read: below both counts.
int ReadableVertices(const TriangularMeshF& mesh)
{
  return std::max(0, std::min(mesh.m_numVertices, mesh.m_numNormals));
}

}  // namespace

template <typename T>
void TriangularMesh<T>::BuildAdjacency(Eigen::SparseMatrix<int>& adjacency) const
{
  const int n = std::max(0, m_numVertices);
  const int readable = std::min(n, std::max(0, m_numNormals));
  // Column counts with repeats, then every column's rows sorted and repeats summed: the matrix a
  // triplet fill would give, without the triplet list's sort over the whole mesh.
  std::vector<int> start(static_cast<size_t>(n) + 1, 0);
  auto valid = [&](const unsigned int* t) {
    return t[0] < static_cast<unsigned>(readable) && t[1] < static_cast<unsigned>(readable) &&
           t[2] < static_cast<unsigned>(readable);
  };
  const int numTri = m_indices != nullptr ? std::max(0, m_numTriangles) : 0;
  for (int t = 0; t < numTri; ++t) {
    const unsigned int* tri = m_indices + 3 * static_cast<size_t>(t);
    if (!valid(tri)) continue;
    for (int k = 0; k < 3; ++k) start[tri[k] + 1] += 2;
  }
  for (int v = 0; v < n; ++v) start[v + 1] += start[v];
  std::vector<int> rows(static_cast<size_t>(start[n]));
  std::vector<int> fill(start.begin(), start.end() - 1);
  for (int t = 0; t < numTri; ++t) {
    const unsigned int* tri = m_indices + 3 * static_cast<size_t>(t);
    if (!valid(tri)) continue;
    for (int k = 0; k < 3; ++k) {
      const int a = static_cast<int>(tri[k]), b = static_cast<int>(tri[(k + 1) % 3]);
      rows[fill[a]++] = b;
      rows[fill[b]++] = a;
    }
  }
  std::vector<int> outer(static_cast<size_t>(n) + 1, 0), inner, values;
  inner.reserve(rows.size());
  values.reserve(rows.size());
  for (int v = 0; v < n; ++v) {
    int* b = rows.data() + start[v];
    int* e = rows.data() + start[v + 1];
    std::sort(b, e);
    for (int* r = b; r < e; ++r) {
      if (r != b && *r == r[-1]) {
        ++values.back();
        continue;
      }
      inner.push_back(*r);
      values.push_back(1);
    }
    outer[v + 1] = static_cast<int>(inner.size());
  }
  adjacency.resize(n, n);
  adjacency.resizeNonZeros(static_cast<Eigen::Index>(inner.size()));
  std::copy(outer.begin(), outer.end(), adjacency.outerIndexPtr());
  std::copy(inner.begin(), inner.end(), adjacency.innerIndexPtr());
  std::copy(values.begin(), values.end(), adjacency.valuePtr());
}

template <typename T>
bool TriangularMesh<T>::GetPosition(int index, double& x, double& y, double& z) const
{
  if (index < 0 || index >= m_numVertices) return false;
  x = m_positions[index].x;
  y = m_positions[index].y;
  z = m_positions[index].z;
  return true;
}

template struct TriangularMesh<float>;

double Plane::Fit(const MeshPtr& mesh)
{
  const size_t n = m_vertexIds.size();
  if (n == 0) return 0.0;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (int id : m_vertexIds) mean += mesh->Position(id);
  mean /= static_cast<double>(n);
  Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
  for (int id : m_vertexIds) {
    const Eigen::Vector3d d = mesh->Position(id) - mean;
    c.noalias() += d * d.transpose();
  }
  c /= static_cast<double>(n > 1 ? n - 1 : 1);
  Eigen::EigenSolver<Eigen::Matrix3d> solver(c);
  const Eigen::Vector3d values = solver.eigenvalues().real();
  const Eigen::Matrix3d vectors = solver.eigenvectors().real();
  std::array<int, 3> order{0, 1, 2};
  std::sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
  m_axisU = vectors.col(order[2]) / vectors.col(order[2]).norm();
  // The general solver gives no orthogonal pair within a repeated eigenvalue (a square region spreads
  // alike in every direction of its plane); plane coordinates on skewed axes would shear the outline
  // and its rectangle, so the second axis is made orthogonal to the first, keeping its sense.
  const Eigen::Vector3d v = vectors.col(order[1]) - vectors.col(order[1]).dot(m_axisU) * m_axisU;
  m_axisV = v / v.norm();
  // The normal becomes the fitted one, perpendicular to the two axes, on the side of the mean vertex
  // normal. The mean of the members' normals, each accepted within the growing angle of a drifting
  // running mean, leans by several degrees on a noisy reconstructed surface (4 to 6 on the walls of a
  // room) while its vertices lie in a plane within a fraction of a degree: the plane's offset, area and
  // merge tests and the colliders' names all read this normal.
  const Eigen::Vector3d fitted = m_axisU.cross(m_axisV);
  const double length = fitted.norm();
  if (std::isfinite(length) && length > 1e-12) {
    m_normal = (m_normal.dot(fitted) < 0 ? -fitted : fitted) / length;
    m_normal += Eigen::Vector3d::Zero();  // no negative zeros (the names print them)
  }
  return values[order[1]] / values[order[2]];
}

void Plane::Merge(const Plane& other, const MeshPtr& mesh)
{
  m_vertexIds.insert(m_vertexIds.end(), other.m_vertexIds.begin(), other.m_vertexIds.end());
  Eigen::Vector3d centre = Eigen::Vector3d::Zero(), normal = Eigen::Vector3d::Zero();
  for (int id : m_vertexIds) {
    centre += mesh->Position(id);
    normal += mesh->Normal(id);
  }
  m_center = centre / static_cast<double>(m_vertexIds.size());
  m_normal = normal / normal.norm();
  Fit(mesh);
  ComputeOutline(mesh);
  ComputeBoundingRect(mesh);
}

}  // namespace quor

using quor::MeshPtr;
using quor::Plane;
using quor::PlanePtr;

std::vector<PlanePtr> PlaneFinder::FindPlanes(const MeshPtr& mesh)
{
  m_planes.clear();
  if (mesh && quor::ReadableVertices(*mesh) > 0 && mesh->m_positions != nullptr &&
      mesh->m_normals != nullptr) {
    _GrowRegions(mesh);
    if (m_mergePlanes) {
      _MergePass(mesh);
      std::vector<PlanePtr> kept;
      for (const PlanePtr& p : m_planes)
        if (p->ComputeArea(mesh) >= m_minArea) kept.push_back(p);
      m_planes.swap(kept);
    }
  }
  return m_planes;
}

void PlaneFinder::_GrowRegions(const MeshPtr& mesh)
{
  const quor::TriangularMeshF& m = *mesh;
  const int n = quor::ReadableVertices(m);
  Eigen::SparseMatrix<int> adjacency;
  m.BuildAdjacency(adjacency);
  const int* outer = adjacency.outerIndexPtr();
  const int* inner = adjacency.innerIndexPtr();

  // Every vertex a region takes from its queue is visited for good, accepted or not: a vertex one region
  // rejects can neither seed a later region nor join one. Leaving the rejected border vertices open to
  // later regions (so that the wall beside the floor gets the row the floor's growth tested) was tried:
  // on a reconstructed room each object's rounded border then grows into dozens of small regions of its
  // own, and with the collider pass's merge angle (30 degrees) and distance (0.1 m) these chain one
  // region into the next across the room (a bed top merged with the occlusion ramp behind the table and
  // doubled its area). A dropped region's vertices stay visited too, so that no vertex is grown twice.
  std::vector<uint8_t> visited(static_cast<size_t>(n), 0);
  std::vector<int> queue;
  std::vector<PlanePtr> grown;
  // angle < m_angleThres, as a cosine; a threshold of pi or more lets every numeric direction in.
  const double cosThres = m_angleThres >= M_PI ? -1.0 - 1e-12 : std::cos(std::max(0.0, m_angleThres));
  for (int s = 0; s < n; ++s) {
    if (visited[s]) continue;
    auto plane = std::allocate_shared<Plane>(Eigen::aligned_allocator<Plane>());
    plane->m_center = m.Position(s);
    const Eigen::Vector3d seedNormal = m.Normal(s);
    plane->m_normal = seedNormal / seedNormal.norm();
    plane->m_vertexIds.push_back(s);
    queue.assign(1, s);
    for (size_t head = 0; head < queue.size(); ++head) {
      const int v = queue[head];
      if (visited[v]) continue;
      visited[v] = 1;
      const Eigen::Vector3d p = m.Position(v);
      const Eigen::Vector3d raw = m.Normal(v);
      const Eigen::Vector3d u = raw / raw.norm();
      // The angle test on cosines (acos falls as its argument rises); a non-numeric cosine fails it.
      const double cosine = plane->m_normal.dot(u);
      if (!(cosine > cosThres)) continue;
      if (std::abs(plane->m_normal.dot(p) - plane->m_normal.dot(plane->m_center)) >= m_distThres) continue;
      plane->m_vertexIds.push_back(v);
      const double k = static_cast<double>(plane->m_vertexIds.size());
      plane->m_center = (p + (k - 1.0) * plane->m_center) / k;
      plane->m_normal = (u + (k - 1.0) * plane->m_normal) / k;
      for (int e = outer[v]; e < outer[v + 1]; ++e) {
        const int w = inner[e];
        if (!visited[w]) queue.push_back(w);
      }
    }
    if (static_cast<int>(plane->m_vertexIds.size()) >= m_minVertexNum) grown.push_back(plane);
  }
  // Regions are judged once growing is over (judging one does not change what the others grow); the
  // accepted planes keep the order of their seeds. One after the other: the judges are short, and
  // threads waiting on each other cost more than they save on a busy machine.
  std::vector<uint8_t> accepted(grown.size(), 0);
  for (long r = 0; r < static_cast<long>(grown.size()); ++r) {
    Plane& plane = *grown[r];
    const double ratio = plane.Fit(mesh);
    if (m_checkEigenRatio && !(ratio >= m_minEigenRatio)) continue;
    if (!plane.ComputeOutline(mesh)) continue;
    if (!m_mergePlanes && !(plane.ComputeArea(mesh) >= m_minArea)) continue;
    plane.ComputeBoundingRect(mesh);
    accepted[r] = 1;
  }
  for (size_t r = 0; r < grown.size(); ++r)
    if (accepted[r]) m_planes.push_back(grown[r]);
}

void PlaneFinder::_MergePass(const MeshPtr& mesh)
{
  auto polygonIn = [&](const Plane& frame, const Plane& of) {
    quor::Polygon2d poly(static_cast<Eigen::Index>(of.m_outlineIds.size()), 2);
    for (size_t k = 0; k < of.m_outlineIds.size(); ++k)
      poly.row(static_cast<Eigen::Index>(k)) =
          frame.ProjectToPlane(mesh->Position(of.m_outlineIds[k])).transpose();
    return poly;
  };
  bool merged = true;
  while (merged) {
    merged = false;
    const size_t n = m_planes.size();
    std::vector<std::vector<Eigen::Vector3d>> samples(n);
    std::vector<size_t> label(n);
    for (long k = 0; k < static_cast<long>(n); ++k)
      samples[k] = quor::SampleOutline(mesh, m_planes[k]->m_outlineIds);
    for (size_t k = 0; k < n; ++k) label[k] = k;
    // Whether plane j joins plane i depends on the two planes alone; the label copies that follow
    // depend on their order, so the pairs are judged first and the labels copied in order after.
    std::vector<uint8_t> joins(n * n, 0);
    for (long li = 0; li < static_cast<long>(n); ++li) {
      const size_t i = static_cast<size_t>(li);
      const Plane& a = *m_planes[i];
      const quor::Polygon2d pi = polygonIn(a, a);
      for (size_t j = i + 1; j < n; ++j) {
        const Plane& b = *m_planes[j];
        if (std::acos(std::clamp(a.m_normal.dot(b.m_normal), -1.0, 1.0)) > m_mergeAngleThres) continue;
        const double dij = std::abs(a.m_normal.dot(b.m_center) - a.m_normal.dot(a.m_center));
        const double dji = std::abs(b.m_normal.dot(a.m_center) - b.m_normal.dot(b.m_center));
        if (dij > m_distThres && dji > m_distThres) continue;
        const double limit2 = m_distThres * m_distThres;
        bool touch = false;
        for (size_t p = 0; p < samples[i].size() && !touch; ++p)
          for (const Eigen::Vector3d& q : samples[j])
            if ((samples[i][p] - q).squaredNorm() < limit2) {
              touch = true;
              break;
            }
        if (touch) {
          joins[i * n + j] = 1;
          continue;
        }
        const quor::Polygon2d qj = polygonIn(a, b);
        const bool nested = quor::PolygonContains(pi, qj) || quor::PolygonContains(qj, pi);
        if (nested && (dij < 0.5 * m_distThres || dji < 0.5 * m_distThres)) joins[i * n + j] = 1;
      }
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (joins[i * n + j]) {
          label[j] = label[i];
          merged = true;
        }
    if (!merged) break;
    std::vector<std::vector<size_t>> groups(n);
    for (size_t k = 0; k < n; ++k) groups[label[k]].push_back(k);
    // Each group's planes go into its first one. A merge recomputes the plane from all its vertices, so
    // absorbing the others one by one ends where appending their vertices and merging the last one does:
    // the outlines and fits in between are left out.
    for (size_t g = 0; g < n; ++g) {
      if (groups[g].size() < 2) continue;
      Plane& first = *m_planes[groups[g][0]];
      for (size_t m = 1; m + 1 < groups[g].size(); ++m) {
        const std::vector<int>& ids = m_planes[groups[g][m]]->m_vertexIds;
        first.m_vertexIds.insert(first.m_vertexIds.end(), ids.begin(), ids.end());
      }
      first.Merge(*m_planes[groups[g].back()], mesh);
    }
    std::vector<PlanePtr> next;
    for (size_t g = 0; g < n; ++g)
      if (!groups[g].empty()) next.push_back(m_planes[groups[g][0]]);
    m_planes.swap(next);
  }
}
