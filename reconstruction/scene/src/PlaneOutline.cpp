// The 2D geometry of planes: convex outlines (Qhull, reentrant interface: each call has its own state,
// so outlines may be computed on several threads at once), the outline's area, the minimum-area
// rectangle, the outline samples of the merge pass and the polygon tests.
#include <libqhull_r/qhull_ra.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "PlaneFinder.h"

namespace quor {

namespace {

bool NonZero(const Eigen::Vector3d& v)
{
  return std::abs(v.x()) > 1e-12 || std::abs(v.y()) > 1e-12 || std::abs(v.z()) > 1e-12;
}

Eigen::Vector2d PlaneCoords(const Eigen::Vector3d& p, const Eigen::Vector3d& c, const Eigen::Vector3d& u,
                            const Eigen::Vector3d& v)
{
  // The part of p - c off the plane drops out. The results are true lengths only when u and v are
  // perpendicular unit vectors.
  return Eigen::Vector2d((p - c).dot(u), (p - c).dot(v));
}

// Indices of the points that are not strictly inside the octagon spanned by the extreme points in the
// eight directions at 45 degree steps (in that turning order), with a margin for rounding.
std::vector<int> CandidatesForHull(const std::vector<Eigen::Vector2d>& p)
{
  const int n = static_cast<int>(p.size());
  std::vector<int> all(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) all[k] = k;
  if (n < 64) return all;
  const Eigen::Vector2d dirs[8] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  int best[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double scale = 0;
  for (int k = 0; k < n; ++k) {
    scale = std::max(scale, p[k].cwiseAbs().maxCoeff());
    for (int d = 0; d < 8; ++d)
      if (p[k].dot(dirs[d]) > p[best[d]].dot(dirs[d])) best[d] = k;
  }
  // The same point can be extreme in several directions, as a triangle's three corners must serve
  // all eight, so equal neighbours are merged, also from last to first. A zero-length edge would
  // give a cross product of 0, and no point would then count as inside.
  std::vector<Eigen::Vector2d> octagon;
  for (int d = 0; d < 8; ++d)
    if (octagon.empty() || (p[best[d]] - octagon.back()).squaredNorm() > 0) octagon.push_back(p[best[d]]);
  while (octagon.size() > 1 && (octagon.front() - octagon.back()).squaredNorm() == 0) octagon.pop_back();
  if (octagon.size() < 3 || !std::isfinite(scale)) return all;
  // The margin is compared with a cross product, a squared length, so it grows with the square of
  // the scale: coordinates up to 20 give 1e-9 * 400 = 4e-7.
  const double margin = 1e-9 * std::max(scale, 1.0) * std::max(scale, 1.0);
  std::vector<int> kept;
  for (int k = 0; k < n; ++k) {
    bool inside = true;
    for (size_t e = 0; e < octagon.size() && inside; ++e) {
      const Eigen::Vector2d& a = octagon[e];
      const Eigen::Vector2d& b = octagon[(e + 1) % octagon.size()];
      const Eigen::Vector2d ab = b - a, ap = p[k] - a;
      // The corners turn counter-clockwise, so a positive cross product puts the point left of
      // this edge. Points on an edge or within the margin fail the test and stay candidates, which
      // costs Qhull a little work but loses no hull vertex.
      inside = ab.x() * ap.y() - ab.y() * ap.x() > margin;
    }
    if (!inside) kept.push_back(k);
  }
  return kept.size() >= 3 ? kept : all;
}

}  // namespace

// Returns the mesh vertex ids on the convex hull of the projected points, clockwise with axisU to
// the right and axisV up. The order comes from sorting by angle about centre, so it follows the
// boundary when centre lies inside the hull. Bad input, a failed allocation or a Qhull error gives
// an empty list.
std::vector<int> OutlineFromPoints(const MeshPtr& mesh, const std::vector<int>& ids,
                                   const Eigen::Vector3d& centre, const Eigen::Vector3d& axisU,
                                   const Eigen::Vector3d& axisV)
{
  if (!mesh || mesh->m_numVertices <= 0 || ids.size() < 3 || !NonZero(axisU) || !NonZero(axisV)) return {};
  std::vector<Eigen::Vector2d> all(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) all[k] = PlaneCoords(mesh->Position(ids[k]), centre, axisU, axisV);
  // Only points outside the octagon of the extreme points along x, y and the two diagonals can be hull
  // vertices: the others, most of a region, are left out of Qhull's input (the hull is the same).
  std::vector<int> source = CandidatesForHull(all);
  const int n = static_cast<int>(source.size());
  // Qhull takes the array and frees it with its own state.
  auto* points = static_cast<coordT*>(std::malloc(sizeof(coordT) * 2 * source.size()));
  if (points == nullptr) return {};
  for (int k = 0; k < n; ++k) {
    points[2 * k] = all[source[k]].x();
    points[2 * k + 1] = all[source[k]].y();
  }
  qhT state;
  qhT* qh = &state;
  qh_zero(qh, stderr);
  char options[] = "qhull ";
  const int status = qh_new_qhull(qh, 2, n, points, True, options, nullptr, stderr);
  struct Hull {
    int id;
    double angle;
  };
  std::vector<Hull> hull;
  if (status == 0 && qh->num_vertices > 0) {
    vertexT* vertex;
    // Qhull's point id is an index into points, so it goes through source to reach ids. The angle
    // is computed here because the array is gone after qh_freeqhull.
    FORALLvertices
    {
      const int k = qh_pointid(qh, vertex->point);
      if (k < 0 || k >= n) continue;
      hull.push_back({ids[source[k]], std::atan2(points[2 * k + 1], points[2 * k])});
    }
  }
  qh_freeqhull(qh, !qh_ALL);
  int curlong = 0, totlong = 0;
  qh_memfreeshort(qh, &curlong, &totlong);
  std::sort(hull.begin(), hull.end(), [](const Hull& a, const Hull& b) { return a.angle > b.angle; });
  std::vector<int> outline;
  outline.reserve(hull.size());
  for (const Hull& h : hull) outline.push_back(h.id);
  return outline;
}

bool Plane::ComputeOutline(const MeshPtr& mesh)
{
  m_outlineIds.clear();
  m_outlineIds = OutlineFromPoints(mesh, m_vertexIds, m_center, m_axisU, m_axisV);
  return !m_outlineIds.empty();
}

// Half the sum of the cross products of successive corners, taken along m_normal, which must have
// unit length. The outline is closed, so the position of the mesh origin cancels out, and the
// absolute value makes the turning direction irrelevant. Corners (0,0,0), (2,0,0), (2,2,0),
// (0,2,0) with normal z sum to 8 and give 4.
double Plane::ComputeArea(const MeshPtr& mesh) const
{
  if (m_outlineIds.empty()) return 0.0;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  const size_t n = m_outlineIds.size();
  for (size_t i = 0; i < n; ++i)
    sum += mesh->Position(m_outlineIds[i]).cross(mesh->Position(m_outlineIds[(i + 1) % n]));
  return 0.5 * std::abs(m_normal.dot(sum));
}

Eigen::Vector2d Plane::ProjectToPlane(const Eigen::Vector3d& p) const
{
  return PlaneCoords(p, m_center, m_axisU, m_axisV);
}

// A smallest rectangle around a convex outline has one side along an outline edge, so trying each
// edge direction is enough. A stored outline is reused: after a change of vertices or axes,
// ComputeOutline has to run first.
bool Plane::ComputeBoundingRect(const MeshPtr& mesh)
{
  if (m_outlineIds.empty()) ComputeOutline(mesh);
  const size_t n = m_outlineIds.size();
  std::vector<Eigen::Vector2d> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = ProjectToPlane(mesh->Position(m_outlineIds[i]));
  double bestArea = std::numeric_limits<double>::max(), bestAngle = 0, bestW = 0, bestH = 0;
  Eigen::Vector2d bestMin = Eigen::Vector2d::Zero(), bestMax = Eigen::Vector2d::Zero();
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector2d e = p[(i + 1) % n] - p[i];
    // Minus the edge's direction, so that turning by it lays the edge along x. For e = (1, 1) it
    // is -45 degrees and the edge becomes (1.414, 0).
    const double a = std::atan2(-e.y(), e.x());
    const double c = std::cos(a), s = std::sin(a);
    Eigen::Vector2d lo(std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
    Eigen::Vector2d hi(-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max());
    for (const Eigen::Vector2d& q : p) {
      const Eigen::Vector2d r(q.x() * c - q.y() * s, q.x() * s + q.y() * c);
      lo = lo.cwiseMin(r);
      hi = hi.cwiseMax(r);
    }
    const double w = hi.x() - lo.x(), h = hi.y() - lo.y();
    if (w * h < bestArea) {
      bestArea = w * h;
      bestAngle = a;
      bestW = w;
      bestH = h;
      bestMin = lo;
      bestMax = hi;
    }
  }
  // The best box was found in the turned frame. Turning two opposite corners back and halving
  // their sum gives its centre in plane coordinates.
  const double c = std::cos(-bestAngle), s = std::sin(-bestAngle);
  const Eigen::Vector2d lo(bestMin.x() * c - bestMin.y() * s, bestMin.x() * s + bestMin.y() * c);
  const Eigen::Vector2d hi(bestMax.x() * c - bestMax.y() * s, bestMax.x() * s + bestMax.y() * c);
  m_boundingRect = MakeRotatedRect(0.5 * (lo + hi), -bestAngle * 57.2957795, bestW, bestH);
  return true;
}

std::vector<Eigen::Vector3d> SampleOutline(const MeshPtr& mesh, const std::vector<int>& outline)
{
  std::vector<Eigen::Vector3d> samples;
  const size_t n = outline.size();
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d a = mesh->Position(outline[i]);
    const Eigen::Vector3d b = mesh->Position(outline[(i + 1) % n]);
    const double l = (b - a).norm();
    // An edge 0.35 long gets m = 3 and samples at 0, 0.117 and 0.233; its end is the first sample
    // of the next edge. A zero-length edge gets m = 0 and so never reaches the division by l.
    const int m = static_cast<int>(l * 10.0);
    // Every edge starts with its own vertex: an edge between 0.1 and 0.2 long that gave no sample
    // would leave a gap in the outline through which two touching planes never meet.
    samples.push_back(a);
    if (m < 1) continue;
    const Eigen::Vector3d d = (b - a) / l;
    const double step = l / m;
    for (int k = 1; k < m; ++k) samples.push_back(a + (k * step) * d);
  }
  return samples;
}

// The corners go round counter-clockwise from (+w/2, +h/2) and are then turned counter-clockwise
// about the centre. With centre (0, 0), w = 4, h = 2 and 90 degrees, the first corner (2, 1) ends
// at (-1, 2).
std::array<Eigen::Vector2d, 4> MakeRotatedRect(const Eigen::Vector2d& centre, double angleDegrees, double w,
                                               double h)
{
  const double cx = centre.x(), cy = centre.y();
  std::array<Eigen::Vector2d, 4> corners{{{cx + w / 2, cy + h / 2},
                                          {cx - w / 2, cy + h / 2},
                                          {cx - w / 2, cy - h / 2},
                                          {cx + w / 2, cy - h / 2}}};
  const Eigen::Vector2d mid = 0.5 * (corners[0] + corners[2]);
  const double t = angleDegrees * 0.017453292519943295;
  const double c = std::cos(t), s = std::sin(t);
  for (Eigen::Vector2d& k : corners) {
    const Eigen::Vector2d d = k - mid;
    k = Eigen::Vector2d(mid.x() + c * d.x() - s * d.y(), mid.y() + s * d.x() + c * d.y());
  }
  return corners;
}

// Tells whether the ray from point towards +x crosses the edge; PointInPolygon counts these
// crossings.
bool RayCrossesEdge(const Eigen::Vector2d& point, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
  Eigen::Vector2d q = point;
  if (std::isnan(q.y())) return false;
  const Eigen::Vector2d& lower = a.y() <= b.y() ? a : b;
  const Eigen::Vector2d& upper = a.y() <= b.y() ? b : a;
  // A ray exactly through a corner could count for both edges that meet there, so the point is
  // lifted just above it. At y = 8 adding DBL_EPSILON rounds away, and nextafter takes the next
  // double instead. A point level with a horizontal edge ends above it, so that edge is not
  // crossed.
  while (q.y() == lower.y() || q.y() == upper.y()) {
    const double raised = q.y() + DBL_EPSILON;
    q.y() = raised != q.y() ? raised : std::nextafter(q.y(), std::numeric_limits<double>::infinity());
  }
  if (q.y() > upper.y() || q.y() < lower.y()) return false;
  if (q.x() > std::max(lower.x(), upper.x())) return false;
  if (q.x() < std::min(lower.x(), upper.x())) return true;
  const double big = std::numeric_limits<double>::max();
  const double edgeSlope =
      std::abs(lower.x() - upper.x()) > DBL_EPSILON ? (upper.y() - lower.y()) / (upper.x() - lower.x()) : big;
  const double pointSlope =
      std::abs(lower.x() - q.x()) > DBL_EPSILON ? (q.y() - lower.y()) / (q.x() - lower.x()) : big;
  // Here the point is between the ends in x, and slopes from the lower end decide. For the edge
  // (0,0) to (2,2), the point (0.5, 1) has slope 2 >= 1 and lies left of it, while (1.5, 1) has
  // 0.67 and lies right.
  return pointSlope >= edgeSlope;
}

bool PointInPolygon(const Eigen::Vector2d& q, const Polygon2d& polygon)
{
  const Eigen::Index n = polygon.rows();
  int crossings = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index prev = i == 0 ? n - 1 : i - 1;
    if (RayCrossesEdge(q, polygon.row(prev).transpose(), polygon.row(i).transpose())) ++crossings;
  }
  // Even-odd rule: an odd count means inside, whichever way the polygon turns. A polygon without
  // rows contains nothing.
  return crossings % 2 == 1;
}

// Intersects the two infinite lines by determinants, then checks that the point lies on both
// segments. (0,0)-(2,2) and (0,2)-(2,0) give den = -8 and the point (1, 1). Parallel segments
// return false, even when they overlap.
bool SegmentsIntersect(const Eigen::Vector2d& p1, const Eigen::Vector2d& p2, const Eigen::Vector2d& p3,
                       const Eigen::Vector2d& p4)
{
  const double den = (p3.y() - p4.y()) * (p1.x() - p2.x()) - (p3.x() - p4.x()) * (p1.y() - p2.y());
  if (std::abs(den) < DBL_EPSILON) return false;
  const double c12 = p1.x() * p2.y() - p1.y() * p2.x();
  const double c34 = p3.x() * p4.y() - p3.y() * p4.x();
  const double x = (c12 * (p3.x() - p4.x()) - c34 * (p1.x() - p2.x())) / den;
  const double y = (c12 * (p3.y() - p4.y()) - c34 * (p1.y() - p2.y())) / den;
  auto within = [&](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    return x >= std::min(a.x(), b.x()) - DBL_EPSILON && x <= std::max(a.x(), b.x()) + DBL_EPSILON &&
           y >= std::min(a.y(), b.y()) - DBL_EPSILON && y <= std::max(a.y(), b.y()) + DBL_EPSILON;
  };
  return within(p1, p2) && within(p3, p4);
}

// True when either polygon lies in the other, so the argument order does not matter. One corner of
// each is enough for the first test because the loop then rules out crossing edges.
bool PolygonContains(const Polygon2d& a, const Polygon2d& b)
{
  const Eigen::Index na = a.rows(), nb = b.rows();
  if (na < 3 || nb < 3) return false;
  if (!PointInPolygon(a.row(0).transpose(), b) && !PointInPolygon(b.row(0).transpose(), a)) return false;
  for (Eigen::Index i = 0; i < na; ++i)
    for (Eigen::Index k = 0; k < nb; ++k)
      if (SegmentsIntersect(a.row(i).transpose(), a.row((i + 1) % na).transpose(), b.row(k).transpose(),
                            b.row((k + 1) % nb).transpose()))
        return false;
  return true;
}

}  // namespace quor
