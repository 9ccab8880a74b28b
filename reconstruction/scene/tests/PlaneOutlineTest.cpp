// Plane outlines: hulls, areas, rectangles, samples and the polygon tests.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "PlaneFinder.h"
#include "PlaneMeshes.h"

using planetest::kX;
using planetest::kY;
using planetest::kZ;
using planetest::MeshBuilder;

namespace {

quor::Polygon2d Square(double x0, double y0, double side)
{
  quor::Polygon2d p(4, 2);
  p << x0, y0, x0 + side, y0, x0 + side, y0 + side, x0, y0 + side;
  return p;
}

// A plane over the whole of a builder's vertices, fitted and outlined.
quor::Plane Outlined(const MeshBuilder& m, const quor::MeshPtr& mesh)
{
  quor::Plane p;
  for (int i = 0; i < int(m.positions.size()); ++i) p.m_vertexIds.push_back(i);
  for (int id : p.m_vertexIds) p.m_center += mesh->Position(id) / double(m.positions.size());
  p.m_normal = kY;
  p.Fit(mesh);
  p.ComputeOutline(mesh);
  return p;
}

}  // namespace

TEST(PlaneOutline, DegenerateInputsGiveNoOutline)
{
  MeshBuilder m;
  m.Grid(5, 1, Eigen::Vector3d::Zero(), 0.1 * kX, 0.1 * kZ, kY);  // collinear
  const quor::MeshPtr mesh = m.View();
  const Eigen::Vector3d c = Eigen::Vector3d::Zero();
  EXPECT_TRUE(quor::OutlineFromPoints(mesh, {0, 1}, c, kX, kZ).empty());
  EXPECT_TRUE(quor::OutlineFromPoints(mesh, {0, 1, 2}, c, kX, Eigen::Vector3d::Zero()).empty());
  EXPECT_TRUE(quor::OutlineFromPoints(mesh, {0, 1, 2, 3, 4}, c, kX, kZ).empty());
  quor::Plane empty;
  EXPECT_FALSE(empty.ComputeOutline(mesh));
  EXPECT_EQ(empty.ComputeArea(mesh), 0.0);
  EXPECT_TRUE(empty.ComputeBoundingRect(mesh));
  for (const Eigen::Vector2d& corner : empty.m_boundingRect) EXPECT_EQ(corner, Eigen::Vector2d::Zero());
}

TEST(PlaneOutline, SquareHasFourClockwiseCornersAndItsOwnRectangle)
{
  MeshBuilder m;
  m.Grid(11, 11, Eigen::Vector3d::Zero(), 0.1 * kX, 0.1 * kZ, kY);
  const quor::MeshPtr mesh = m.View();
  quor::Plane p = Outlined(m, mesh);
  ASSERT_EQ(p.m_outlineIds.size(), 4u);
  double last = 10;
  for (int id : p.m_outlineIds) {
    const Eigen::Vector2d q = p.ProjectToPlane(mesh->Position(id));
    const double angle = std::atan2(q.y(), q.x());
    EXPECT_LT(angle, last);
    last = angle;
  }
  EXPECT_NEAR(p.ComputeArea(mesh), 1.0, 1e-6);
  // Equal spreads in the plane: the axes are still orthogonal, so the plane coordinates are not sheared.
  EXPECT_NEAR(p.m_axisU.dot(p.m_axisV), 0.0, 1e-12);
  p.ComputeBoundingRect(mesh);
  const auto& r = p.m_boundingRect;
  EXPECT_NEAR((r[0] - r[1]).norm(), 1.0, 1e-6);
  EXPECT_NEAR((r[1] - r[2]).norm(), 1.0, 1e-6);
  // Corner 0 to corner 1 runs along the outline's first edge.
  const Eigen::Vector2d e0 = p.ProjectToPlane(mesh->Position(p.m_outlineIds[1])) -
                             p.ProjectToPlane(mesh->Position(p.m_outlineIds[0]));
  const Eigen::Vector2d side = r[0] - r[1];
  EXPECT_NEAR(std::abs(e0.normalized().dot(side.normalized())), 1.0, 1e-6);
}

TEST(PlaneOutline, RectangleTurnsWithItsFirstEdge)
{
  // A 2 x 1 rectangle turned by 30 degrees in its plane: the minimum box is the rectangle itself.
  MeshBuilder m;
  const double t = 30 * M_PI / 180;
  const Eigen::Vector3d u = std::cos(t) * kX + std::sin(t) * kZ, v = -std::sin(t) * kX + std::cos(t) * kZ;
  m.Grid(21, 11, Eigen::Vector3d::Zero(), 0.1 * u, 0.1 * v, kY);
  const quor::MeshPtr mesh = m.View();
  quor::Plane p = Outlined(m, mesh);
  p.ComputeBoundingRect(mesh);
  const auto& r = p.m_boundingRect;
  const double w = (r[0] - r[1]).norm(), h = (r[1] - r[2]).norm();
  EXPECT_NEAR(w * h, 2.0, 1e-6);
  EXPECT_NEAR(std::max(w, h), 2.0, 1e-6);
  for (const Eigen::Vector2d& corner : r) {
    bool onOutline = false;
    for (int id : p.m_outlineIds) onOutline |= (p.ProjectToPlane(mesh->Position(id)) - corner).norm() < 1e-6;
    EXPECT_TRUE(onOutline) << corner.transpose();
  }
}

TEST(PlaneOutline, MakeRotatedRectCornerOrder)
{
  const auto c = quor::MakeRotatedRect(Eigen::Vector2d(1, 2), 90, 4, 2);
  const Eigen::Vector2d want[4] = {{0, 4}, {0, 0}, {2, 0}, {2, 4}};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR((c[k] - want[k]).norm(), 0.0, 1e-12) << k;
}

// Every edge gives its start point and one more point per further tenth of its length.
TEST(PlaneOutline, SamplesPerEdge)
{
  struct Case {
    double length;
    size_t samples;
  } cases[] = {{0.15, 1}, {0.05, 1}, {1.0, 10}};
  for (const Case& c : cases) {
    // A degenerate two-vertex outline: one edge there and one back.
    const float3 p[2] = {{0, 0, 0}, {float(c.length), 0, 0}};
    const unsigned idx[3] = {0, 1, 1};
    auto mesh = std::make_shared<const quor::TriangularMeshF>(p, 2, idx, 1, p, 2);
    const auto s = quor::SampleOutline(mesh, {0, 1});
    ASSERT_EQ(s.size(), 2 * c.samples) << c.length;
    EXPECT_EQ(s[0], Eigen::Vector3d::Zero());
    if (c.samples > 1) {
      EXPECT_NEAR(s[1].x(), 0.1, 1e-7);
    }
    EXPECT_NEAR(s[c.samples].x(), c.length, 1e-7) << "the second edge starts at the far vertex";
  }
}

TEST(PlaneOutline, Containment)
{
  struct Case {
    const char* what;
    quor::Polygon2d a, b;
    bool contains;
  } cases[] = {
      {"identical squares share corners", Square(0, 0, 1), Square(0, 0, 1), false},
      {"small inside large", Square(0, 0, 4), Square(1, 1, 1), true},
      {"apart", Square(0, 0, 1), Square(3, 0, 1), false},
      {"overlapping", Square(0, 0, 2), Square(1, 1, 2), false},
      {"too few vertices", Square(0, 0, 4).topRows(2), Square(1, 1, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quor::PolygonContains(c.a, c.b), c.contains) << c.what;
    EXPECT_EQ(quor::PolygonContains(c.b, c.a), c.contains) << c.what << " (swapped)";
  }
}

TEST(PlaneOutline, PointAndSegmentTests)
{
  const quor::Polygon2d sq = Square(0, 0, 1);
  EXPECT_TRUE(quor::PointInPolygon({0.5, 0.5}, sq));
  EXPECT_FALSE(quor::PointInPolygon({1.5, 0.5}, sq));
  // At the height of a vertex the point is nudged up and the count stays right.
  EXPECT_TRUE(quor::PointInPolygon({0.5, 0.0}, sq));
  EXPECT_FALSE(quor::PointInPolygon({0.5, std::nan("")}, sq));
  // Where adding DBL_EPSILON changes nothing (|y| >= 2), the nudge still moves on.
  EXPECT_TRUE(quor::RayCrossesEdge({0, 4}, {1, 4}, {1, 8}));
  EXPECT_FALSE(quor::RayCrossesEdge({2, 4}, {1, 4}, {1, 8}));
  EXPECT_FALSE(quor::RayCrossesEdge({0, -4}, {1, -8}, {1, -4}));
  EXPECT_TRUE(quor::SegmentsIntersect({0, 0}, {1, 1}, {0, 1}, {1, 0}));
  EXPECT_FALSE(quor::SegmentsIntersect({0, 0}, {1, 0}, {0, 1}, {1, 1}));    // parallel
  EXPECT_FALSE(quor::SegmentsIntersect({0, 0}, {1, 0}, {0.5, 0}, {2, 0}));  // overlapping, parallel
  EXPECT_TRUE(quor::SegmentsIntersect({0, 0}, {1, 0}, {1, 0}, {1, 1}));     // shared end point
  EXPECT_FALSE(quor::SegmentsIntersect({0, 0}, {1, 0}, {2, -1}, {2, 1}));
}
