// Small fixed-size vector and matrix types for the maker's ray caster: plain doubles, inlined, so that
// the per-pixel loops stay free of library calls.
#pragma once

#include <cmath>

namespace quorrec {

struct Vec3 {
  double x = 0, y = 0, z = 0;
  // There is no range check: an index other than 0 or 1 gives z.
  double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Norm(Vec3 a) { return std::sqrt(Dot(a, a)); }
// The vector must not be zero: 1 / 0 is infinite, and infinity times 0 makes each component NaN.
inline Vec3 Normalized(Vec3 a) { return (1.0 / Norm(a)) * a; }

// Row-major 3 x 3 matrix.
struct Mat3 {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

  // v must point to nine readable doubles; v[5], for example, lands in row 1, column 2.
  static Mat3 FromRowMajor(const double* v)
  {
    Mat3 r;
    for (int i = 0; i < 9; ++i) r.m[i / 3][i % 3] = v[i];
    return r;
  }
  // For a rotation this is also the inverse, which is how RectifiedCoverage turns rectified rays
  // back.
  Mat3 Transposed() const
  {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m[i][j] = m[j][i];
    return r;
  }
};

inline Vec3 operator*(const Mat3& a, Vec3 v)
{
  return {a.m[0][0] * v.x + a.m[0][1] * v.y + a.m[0][2] * v.z,
          a.m[1][0] * v.x + a.m[1][1] * v.y + a.m[1][2] * v.z,
          a.m[2][0] * v.x + a.m[2][1] * v.y + a.m[2][2] * v.z};
}
inline Mat3 operator*(const Mat3& a, const Mat3& b)
{
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  return r;
}

// Angles are in radians, and a positive one turns y towards z: a quarter turn takes (0, 1, 0) to
// (0, 0, 1).
inline Mat3 RotationX(double a)
{
  Mat3 r;
  r.m[1][1] = std::cos(a);
  r.m[1][2] = -std::sin(a);
  r.m[2][1] = std::sin(a);
  r.m[2][2] = std::cos(a);
  return r;
}
// A positive angle turns z towards x, so the minus sign sits below the diagonal here, unlike in
// the other two rotations.
inline Mat3 RotationY(double a)
{
  Mat3 r;
  r.m[0][0] = std::cos(a);
  r.m[0][2] = std::sin(a);
  r.m[2][0] = -std::sin(a);
  r.m[2][2] = std::cos(a);
  return r;
}
inline Mat3 RotationZ(double a)
{
  Mat3 r;
  r.m[0][0] = std::cos(a);
  r.m[0][1] = -std::sin(a);
  r.m[1][0] = std::sin(a);
  r.m[1][1] = std::cos(a);
  return r;
}

// A rigid transform: p' = rotation p + translation.
struct Rigid {
  Mat3 rotation;
  Vec3 translation;

  Vec3 Apply(Vec3 p) const { return rotation * p + translation; }
  // The right operand acts first: (a * b).Apply(p) equals a.Apply(b.Apply(p)). So head *
  // leftToHead takes a point from the left camera to the head and then to the standing space.
  Rigid operator*(const Rigid& b) const
  {
    return {rotation * b.rotation, rotation * b.translation + translation};
  }
};

}  // namespace quorrec
