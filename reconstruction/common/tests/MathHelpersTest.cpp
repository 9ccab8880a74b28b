// Matrix inverse and product against Eigen, the float3 helpers and the stopwatch.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "quorrecon/Float3Math.h"
#include "quorrecon/Matrix4x4.h"
#include "quorrecon/Timer.h"

namespace {

using Quor::Matrix4x4;
using RowMatrix = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

// Reads the sixteen entries as row-major and returns a copy, so the result does not depend on the
// source's lifetime. Entry i therefore sits at (i / 4, i % 4), the index form the comparison loops
// use.
RowMatrix ToEigen(const Matrix4x4& m) { return Eigen::Map<const RowMatrix>(m.entries); }

// The axis may have any length except zero, since it is normalised here. The rotation fills the
// upper-left 3x3 block and the translation column 3; the bottom row keeps 0, 0, 0, 1 from the
// identity.
Matrix4x4 RigidPose(float angle, float ax, float ay, float az, float tx, float ty, float tz)
{
  const Eigen::Matrix3f r =
      Eigen::AngleAxisf(angle, Eigen::Vector3f(ax, ay, az).normalized()).toRotationMatrix();
  Matrix4x4 m = Matrix4x4::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r(i, j);
  m(0, 3) = tx;
  m(1, 3) = ty;
  m(2, 3) = tz;
  return m;
}

// Takes the values row by row. The list must hold exactly sixteen: nothing bounds the index, and a
// shorter list leaves the remaining entries as the constructor left them.
Matrix4x4 Filled(std::initializer_list<float> values)
{
  Matrix4x4 m;
  int i = 0;
  for (float v : values) m[i++] = v;
  return m;
}

TEST(Matrix4x4Test, InverseMatchesEigenOnInvertibleMatrices)
{
  const Matrix4x4 cases[] = {
      Matrix4x4::Identity(), RigidPose(0.7f, 1, 2, 3, 0.5f, -1.25f, 2.0f),
      RigidPose(3.0f, 0, 0, 1, -4.0f, 0.1f, 0.0f),
      // A general matrix without structure: every cofactor term matters.
      Filled({2, -1, 0.5f, 3, 0.25f, 4, -2, 1, 1, 1.5f, 3, -0.5f, -1, 2, 0.75f, 5}),
      Filled({0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}),  // a permutation (zero diagonal)
  };
  for (const Matrix4x4& m : cases) {
    Matrix4x4 inv = Matrix4x4::Identity();
    ASSERT_TRUE(m.Inverse(inv));
    const RowMatrix expected = ToEigen(m).inverse();
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(inv[i], expected(i / 4, i % 4), 1e-4f) << "element " << i;
  }
}

// Random matrices: the inverse (where Eigen finds the matrix well conditioned), the product and the
// column-major construction against Eigen.
TEST(Matrix4x4Test, RandomMatricesAgainstEigen)
{
  // The fixed seed repeats the same generator sequence on every run, so the n printed by a failure
  // leads back to the same matrices.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  int inverted = 0;
  for (int n = 0; n < 500; ++n) {
    Matrix4x4 a, b;
    for (int i = 0; i < 16; ++i) {
      a[i] = u(rng);
      b[i] = u(rng);
    }
    const RowMatrix ea = ToEigen(a), eb = ToEigen(b);
    const Matrix4x4 p = a * b;
    const RowMatrix ep = ea * eb;
    for (int i = 0; i < 16; ++i)
      ASSERT_NEAR(p[i], ep(i / 4, i % 4), 1e-5f) << "product " << n << " element " << i;

    // Both sides read the same sixteen floats by columns, so element 1 (row 0, column 1) must be
    // a[4]. Values are only moved, never computed, hence the exact comparison.
    const Matrix4x4 fromColumns = Matrix4x4::FromColumnMajor(a.entries);
    const Eigen::Matrix4f columnMajor = Eigen::Map<const Eigen::Matrix4f>(a.entries);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(fromColumns[i], columnMajor(i / 4, i % 4));

    // The reference inverse is computed in double, so the tolerance below has to cover little more
    // than the float rounding of the tested one.
    const Eigen::Matrix4d ad = ea.cast<double>();
    const Eigen::JacobiSVD<Eigen::Matrix4d> svd(ad);
    // Eigen sorts singular values in decreasing order, so this is largest over smallest. A
    // singular matrix gives a huge or infinite ratio and is skipped.
    const double condition = svd.singularValues()(0) / svd.singularValues()(3);
    if (condition > 1e3) continue;
    Matrix4x4 inv = Matrix4x4::Identity();
    ASSERT_TRUE(a.Inverse(inv));
    const Eigen::Matrix4d expected = ad.inverse();
    const double scale = expected.cwiseAbs().maxCoeff();
    // The allowed error grows with the conditioning and with the largest entry of the inverse:
    // condition 100 and a largest entry of 2 allow 1e-5 * 100 * 2 = 0.002.
    for (int i = 0; i < 16; ++i)
      ASSERT_NEAR(inv[i], expected(i / 4, i % 4), 1e-5 * condition * scale)
          << "inverse " << n << " element " << i;
    ++inverted;
  }
  // Keeps the skip above from hollowing out the test: at least 401 of the 500 matrices must really
  // have been inverted.
  EXPECT_GT(inverted, 400);
}

// For a rotation R and translation t the inverse is R transposed with translation -(R transposed *
// t). The inner loop accumulates that translation from column r of R, without using Eigen's
// inverse.
TEST(Matrix4x4Test, InverseOfRigidPoseIsTransposedRotationAndBackTranslation)
{
  const Matrix4x4 pose = RigidPose(1.1f, -0.3f, 1, 0.2f, 1.5f, 2.5f, -0.75f);
  Matrix4x4 inv;
  ASSERT_TRUE(pose.Inverse(inv));
  for (int r = 0; r < 3; ++r) {
    float t = 0;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(inv(r, c), pose(c, r), 1e-5f);
      t -= pose(c, r) * pose(c, 3);
    }
    EXPECT_NEAR(inv(r, 3), t, 1e-5f);
  }
}

TEST(Matrix4x4Test, InverseMayWriteIntoItsSource)
{
  Matrix4x4 m = Filled({2, -1, 0.5f, 3, 0.25f, 4, -2, 1, 1, 1.5f, 3, -0.5f, -1, 2, 0.75f, 5});
  // The reference result must be taken first, because the in-place call overwrites the source. An
  // implementation that stored elements while still reading the source would differ from it.
  Matrix4x4 separate;
  ASSERT_TRUE(m.Inverse(separate));
  ASSERT_TRUE(m.Inverse(m));
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(m[i], separate[i]);
}

TEST(Matrix4x4Test, SingularOrNotANumberLeavesTheOutputAlone)
{
  // A NaN determinant compares unequal to zero, so a plain test for zero would let this case
  // through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Matrix4x4 cases[] = {
      Filled({1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 1, 2, 3}),    // a zero row
      Filled({1, 2, 3, 4, 2, 4, 6, 8, 5, 6, 7, 8, 9, 1, 2, 3}),    // two proportional rows
      Filled({nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),  // determinant not a number
  };
  for (const Matrix4x4& m : cases) {
    // Sevens serve as a marker: even a partial write before the failure is detected would show.
    Matrix4x4 out = Filled({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    EXPECT_FALSE(m.Inverse(out));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 7.0f);
  }
}

TEST(Matrix4x4Test, ProductAndColumnMajorConstruction)
{
  const Matrix4x4 a = RigidPose(0.4f, 1, 0, 1, 1, 2, 3);
  const Matrix4x4 b = Filled({2, -1, 0.5f, 3, 0.25f, 4, -2, 1, 1, 1.5f, 3, -0.5f, -1, 2, 0.75f, 5});
  const Matrix4x4 p = a * b;
  const RowMatrix expected = ToEigen(a) * ToEigen(b);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], expected(i / 4, i % 4), 1e-5f);

  // Each value equals its own index, so an entry tells where it came from: (0, 3) is column 3, row
  // 0, thus 3 * 4 + 0 = 12.
  float columnMajor[16];
  for (int i = 0; i < 16; ++i) columnMajor[i] = static_cast<float>(i);
  const Matrix4x4 m = Matrix4x4::FromColumnMajor(columnMajor);
  EXPECT_EQ(m(0, 3), 12.0f);  // translation x of a column-major pose
  EXPECT_EQ(m(2, 3), 14.0f);
  EXPECT_EQ(m(3, 0), 3.0f);
}

TEST(Float3MathTest, ComponentWiseOperations)
{
  const float3 a = make_float3(1.5f, -2.0f, 4.0f), b = make_float3(0.5f, 3.0f, -1.0f);
  struct Case {
    float3 got, want;
  } cases[] = {
      {a - b, make_float3(1.0f, -5.0f, 5.0f)},
      {a + b, make_float3(2.0f, 1.0f, 3.0f)},
      {a * b, make_float3(0.75f, -6.0f, -4.0f)},
      {a * 2.0f, make_float3(3.0f, -4.0f, 8.0f)},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(c.got.x, c.want.x);
    EXPECT_FLOAT_EQ(c.got.y, c.want.y);
    EXPECT_FLOAT_EQ(c.got.z, c.want.z);
  }
  EXPECT_FLOAT_EQ(dot(a, b), 0.75f - 6.0f - 4.0f);
}

TEST(Float3MathTest, NormalizeHasNoSpecialCaseForZero)
{
  const float3 n = normalize(make_float3(3, 0, 4));
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_FLOAT_EQ(n.y, 0.0f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  // A zero vector yields non-finite components instead of an error or a zero vector, so callers
  // that may pass one have to check beforehand.
  const float3 z = normalize(make_float3(0, 0, 0));
  EXPECT_FALSE(std::isfinite(z.x));
  EXPECT_FALSE(std::isfinite(z.z));
}

TEST(TimerTest, RunningGrowsStoppedHoldsStartResumes)
{
  Timer t;
  t.Restart();
  const double first = t.GetElapsedSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double second = t.GetElapsedSeconds();
  // The bound is 5 ms below the sleep to leave slack for clock differences. There is no upper
  // bound, as a sleep may last longer on a busy machine.
  EXPECT_GE(second - first, 0.015);

  t.Stop();
  const double stopped = t.GetElapsedSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Exact equality holds only if a stopped timer returns its stored time without reading the clock
  // again.
  EXPECT_EQ(t.GetElapsedSeconds(), stopped);

  t.Start();  // resumes from the accumulated time
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.Stop();
  EXPECT_GE(t.GetElapsedSeconds(), stopped + 0.008);
  EXPECT_LT(t.GetElapsedSeconds(), stopped + 0.09);  // the 100 ms while stopped are not counted

  // Restart must drop the accumulated time as well: stopped covers at least the first 20 ms sleep,
  // while a fresh reading should be close to zero.
  t.Restart();
  EXPECT_LT(t.GetElapsedSeconds(), stopped);
}

}  // namespace
