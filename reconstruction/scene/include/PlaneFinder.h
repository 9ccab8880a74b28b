// Plane segmentation of a triangle mesh: regions grown over the mesh's edge adjacency from seed vertices
// while the vertex normals stay close to the region's mean normal and the vertices close to its plane,
// each region then fitted (principal axes), outlined (2D convex hull in its own plane) and boxed
// (minimum-area rectangle), coplanar regions that continue one another merged, and small ones dropped.
//
// Everything runs on the caller's thread in double precision over the caller's single-precision arrays;
// nothing here reads global settings: the thresholds are the finder's fields, set by its owner.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <array>
#include <memory>
#include <vector>

#include "quorgpu/VectorTypes.h"

namespace quor {

template <typename T>
struct TriangularMeshTraits;
template <>
struct TriangularMeshTraits<float> {
  using Vec3 = float3;
};

// A non-owning view of a mesh. Every index must be below both counts; nothing at or beyond the counts
// is read.
template <typename T>
struct TriangularMesh {
  using Vec3 = typename TriangularMeshTraits<T>::Vec3;

  const Vec3* m_positions = nullptr;
  int m_numVertices = 0;
  const unsigned int* m_indices = nullptr;
  int m_numTriangles = 0;
  const Vec3* m_normals = nullptr;  // one per vertex, any length
  int m_numNormals = 0;

  TriangularMesh() = default;
  TriangularMesh(const Vec3* positions, int numVertices, const unsigned int* indices, int numTriangles,
                 const Vec3* normals, int numNormals)
      : m_positions(positions),
        m_numVertices(numVertices),
        m_indices(indices),
        m_numTriangles(numTriangles),
        m_normals(normals),
        m_numNormals(numNormals)
  {
  }

  // Square, column-compressed: entry (a, b) counts the triangle edges between a and b (an inner edge
  // shared by two triangles holds 2). The rows of column v are v's neighbours in ascending order.
  // Triangles with an index at or beyond either count are left out.
  void BuildAdjacency(Eigen::SparseMatrix<int>& adjacency) const;
  bool GetPosition(int index, double& x, double& y, double& z) const;
  Eigen::Vector3d Position(int index) const
  {
    return Eigen::Vector3d(m_positions[index].x, m_positions[index].y, m_positions[index].z);
  }
  Eigen::Vector3d Normal(int index) const
  {
    return Eigen::Vector3d(m_normals[index].x, m_normals[index].y, m_normals[index].z);
  }
};

extern template struct TriangularMesh<float>;

using TriangularMeshF = TriangularMesh<float>;
using MeshPtr = std::shared_ptr<const TriangularMeshF>;

// One planar region. The normal is unit at creation; during growing it is the running mean of unit vertex
// normals (slightly shorter than 1); the fit replaces it by the unit normal of the fitted plane, on the
// mean's side. The offset along the normal is always m_normal . m_center.
class Plane {
public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Vector3d m_normal = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_axisU = Eigen::Vector3d::Zero();  // largest spread
  Eigen::Vector3d m_axisV = Eigen::Vector3d::Zero();  // middle spread
  std::vector<int> m_vertexIds;                       // in order of acceptance; the seed stands twice
  std::array<Eigen::Vector2d, 4> m_boundingRect{
      {Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()}};
  std::vector<int> m_outlineIds;  // convex outline, clockwise in plane coordinates

  // Principal axes of the member vertices and the normal they span; returns middle / largest eigenvalue
  // (0 with no member, the plane unchanged).
  double Fit(const MeshPtr& mesh);
  // Absorbs the other plane's vertices; centre, normal, axes, outline and rectangle recomputed.
  void Merge(const Plane& other, const MeshPtr& mesh);
  bool ComputeOutline(const MeshPtr& mesh);
  double ComputeArea(const MeshPtr& mesh) const;
  bool ComputeBoundingRect(const MeshPtr& mesh);
  Eigen::Vector2d ProjectToPlane(const Eigen::Vector3d& p) const;
};

using PlanePtr = std::shared_ptr<Plane>;

// 2D polygon: n points as an n x 2 column-major matrix (all x, then all y).
using Polygon2d = Eigen::Matrix<double, Eigen::Dynamic, 2>;

// Convex outline of the listed vertices in the plane coordinates given by centre and axes, as mesh
// vertex indices sorted by descending angle about the centre. Empty when it cannot be computed (no
// vertices, fewer than 3 listed, a zero axis, a degenerate hull).
std::vector<int> OutlineFromPoints(const MeshPtr& mesh, const std::vector<int>& ids,
                                   const Eigen::Vector3d& centre, const Eigen::Vector3d& axisU,
                                   const Eigen::Vector3d& axisV);
// Points along the closed outline, about 0.1 apart: every edge gives its start point and, when it is
// m tenths long, m - 1 more at l / m spacing, so that every outline vertex is among the samples.
std::vector<Eigen::Vector3d> SampleOutline(const MeshPtr& mesh, const std::vector<int>& outline);
// Corners of a w x h rectangle about the centre turned by the angle (degrees): corner 0 to 1 is w long,
// 1 to 2 is h long.
std::array<Eigen::Vector2d, 4> MakeRotatedRect(const Eigen::Vector2d& centre, double angleDegrees, double w,
                                               double h);
// One polygon lies inside the other (same answer both ways round).
bool PolygonContains(const Polygon2d& a, const Polygon2d& b);
bool PointInPolygon(const Eigen::Vector2d& q, const Polygon2d& polygon);
bool RayCrossesEdge(const Eigen::Vector2d& q, const Eigen::Vector2d& a, const Eigen::Vector2d& b);
bool SegmentsIntersect(const Eigen::Vector2d& p1, const Eigen::Vector2d& p2, const Eigen::Vector2d& p3,
                       const Eigen::Vector2d& p4);

}  // namespace quor

class PlaneFinder {
public:
  double m_distThres = 0.05;
  double m_angleThres = 0.349066;  // 20 degrees
  int m_minVertexNum = 50;
  bool m_checkEigenRatio = true;
  double m_minEigenRatio = 0.01;
  double m_minArea = 0.01;
  bool m_mergePlanes = false;
  double m_mergeAngleThres = 0.2617995;  // 15 degrees
  std::vector<quor::PlanePtr> m_planes;

  // Never fails; an empty mesh gives an empty list. The list is also kept in m_planes.
  std::vector<quor::PlanePtr> FindPlanes(const quor::MeshPtr& mesh);

private:
  void _GrowRegions(const quor::MeshPtr& mesh);
  void _MergePass(const quor::MeshPtr& mesh);
};
