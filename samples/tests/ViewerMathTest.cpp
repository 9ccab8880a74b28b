// The viewer's projection, its view from a pose and the depth colour ramp, against their formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "ViewerMath.h"

namespace {

using quorviewer::ColorRamp;
using quorviewer::ProjectionFromFocal;
using quorviewer::ViewFromPose;

// Column-major matrix times (x, y, z, 1).
void Apply(const float m[16], const float p[3], float out[4])
{
  for (int r = 0; r < 4; ++r) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

TEST(ViewerProjection, EntriesFollowTheFocalLength)
{
  const struct {
    float focal;
    double t;  // tangent of half the vertical field of view
  } cases[] = {{240.0f, 1.0}, {480.0f, 0.5}, {525.0f, 240.0 / 525.0}, {120.0f, 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focal);
    float m[16];
    ProjectionFromFocal(c.focal, m);
    EXPECT_NEAR(m[0], 1.0 / (c.t * 1.3333334), 1e-6);
    EXPECT_NEAR(m[5], 1.0 / c.t, 1e-6);
    EXPECT_FLOAT_EQ(m[10], 1.00001f);
    EXPECT_FLOAT_EQ(m[11], 1.0f);
    EXPECT_FLOAT_EQ(m[14], -0.00100001f);
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 15}) EXPECT_EQ(m[i], 0.0f) << i;
  }
}

TEST(ViewerProjection, ReproducesTheDepthCamera)
{
  // A point seen by a 640 x 480 camera of focal f at pixel (u, v) (principal point at the centre, rows
  // downward, camera looking along +z) lands at the same place of the window, scaled to -1..1.
  const float f = 431.0f;
  float m[16];
  ProjectionFromFocal(f, m);
  const float points[][3] = {{0.3f, -0.2f, 2.0f}, {-1.0f, 0.5f, 4.0f}, {0.0f, 0.0f, 1.0f}};
  for (const auto& p : points) {
    float clip[4];
    Apply(m, p, clip);
    const double u = 320.0 + f * p[0] / p[2];
    const double v = 240.0 + f * p[1] / p[2];
    EXPECT_NEAR(clip[0] / clip[3], (u - 320.0) / 320.0, 1e-5);
    EXPECT_NEAR(clip[1] / clip[3], (v - 240.0) / 240.0, 1e-5);
  }
  // Near plane 0.0005 maps to -1 and far plane 100 to +1.
  const float nearPoint[3] = {0, 0, 0.0005f}, farPoint[3] = {0, 0, 100.0f};
  float clip[4];
  Apply(m, nearPoint, clip);
  EXPECT_NEAR(clip[2] / clip[3], -1.0, 1e-4);
  Apply(m, farPoint, clip);
  EXPECT_NEAR(clip[2] / clip[3], 1.0, 1e-4);
}

TEST(ViewerView, IsTheInverseOfARigidPose)
{
  // Rotation of 30 degrees about y, then a translation.
  const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
  const float pose[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0.4f, -1.2f, 2.5f, 1};
  float view[16];
  ViewFromPose(pose, view);
  // view x pose = identity.
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += view[k * 4 + row] * pose[col * 4 + k];
      EXPECT_NEAR(sum, row == col ? 1.0 : 0.0, 1e-6) << row << "," << col;
    }
  }
}

TEST(ViewerView, NormalisesTheAxesForTheTranslationOnly)
{
  // Axes of lengths 2, 1 and 0.5: the rotation rows are written as they stand, the translation uses
  // unit axes.
  const float pose[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 3, 4, 5, 1};
  float view[16];
  ViewFromPose(pose, view);
  EXPECT_FLOAT_EQ(view[0], 2.0f);
  EXPECT_FLOAT_EQ(view[5], 1.0f);
  EXPECT_FLOAT_EQ(view[10], 0.5f);
  EXPECT_FLOAT_EQ(view[12], -3.0f);
  EXPECT_FLOAT_EQ(view[13], -4.0f);
  EXPECT_FLOAT_EQ(view[14], -5.0f);
  EXPECT_FLOAT_EQ(view[3], 0.0f);
  EXPECT_FLOAT_EQ(view[7], 0.0f);
  EXPECT_FLOAT_EQ(view[11], 0.0f);
  EXPECT_FLOAT_EQ(view[15], 1.0f);
  // Row i is axis i: the entries [4] and [1] swap places relative to the pose.
  const float skew[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1};
  ViewFromPose(skew, view);
  EXPECT_FLOAT_EQ(view[4], 2.0f);
  EXPECT_FLOAT_EQ(view[1], 4.0f);
  EXPECT_FLOAT_EQ(view[8], 3.0f);
  EXPECT_FLOAT_EQ(view[2], 7.0f);
}

TEST(ColorRampTest, StopsAndClamping)
{
  const struct {
    double v;
    double b, g, r;
  } cases[] = {
      {0.0, 0, 0, 1}, {0.125, 0, 0.5, 1}, {0.25, 0, 1, 1}, {0.375, 0, 1, 0.5},
      {0.5, 0, 1, 0}, {0.625, 0.5, 1, 0}, {0.75, 1, 1, 0}, {0.875, 1, 0.5, 0},
      {1.0, 1, 0, 0}, {7.0, 1, 0, 0},     {-3.0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    const quorviewer::RampColor color = ColorRamp(c.v, 0.0, 1.0);
    EXPECT_NEAR(color.blue, c.b, 1e-12);
    EXPECT_NEAR(color.green, c.g, 1e-12);
    EXPECT_NEAR(color.red, c.r, 1e-12);
  }
  // Another range: the same stops.
  const quorviewer::RampColor mid = ColorRamp(150.0, 100.0, 200.0);
  EXPECT_DOUBLE_EQ(mid.green, 1.0);
  EXPECT_DOUBLE_EQ(mid.red, 0.0);
  EXPECT_EQ(quorviewer::RampByte(0.5), 128);  // 127.5 rounds to the even neighbour
  EXPECT_EQ(quorviewer::RampByte(1.2), 255);
  EXPECT_EQ(quorviewer::RampByte(-0.1), 0);
}

}  // namespace
