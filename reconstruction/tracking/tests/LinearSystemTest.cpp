// The tracking's linear system, its normal equations and their solve, against straightforward references:
// rows built pixel by pixel and summed in double, and Eigen's own decompositions.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "CUDAIterativeClosestPoint.h"
#include "CUDAIterativeClosestPointBackends.h"
#include "ReconEvents.h"
#include "SyntheticRoom.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Stream.h"

namespace {

namespace gpu = Quor::gpu;
using Quor::Matrix4x4;

const float kInf = -INFINITY;

struct RandomCorrespondences {
  std::vector<float4> src, corrPos, corrNormal;
};

// Random points about 1 to 3 m in front of the camera, their matches a few centimetres off along random
// unit normals; about one pixel in five has no match or no point.
RandomCorrespondences MakeRandom(int n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-1.f, 1.f), z(1.f, 3.f), off(-0.05f, 0.05f), unit(-1.f, 1.f),
      weight(0.f, 1.f);
  RandomCorrespondences r;
  for (int i = 0; i < n; ++i) {
    float4 p = make_float4(xy(rng), xy(rng), z(rng), 1.f);
    float3 m = make_float3(unit(rng), unit(rng), unit(rng));
    const float len = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
    float4 normal = make_float4(m.x / len, m.y / len, m.z / len, weight(rng));
    float4 q = make_float4(p.x + off(rng), p.y + off(rng), p.z + off(rng), 1.f);
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) q = make_float4(kInf, kInf, kInf, kInf);
    if (kind == 1) normal = make_float4(kInf, kInf, kInf, kInf);
    if (kind == 2) p = make_float4(kInf, kInf, kInf, kInf);
    r.src.push_back(p);
    r.corrPos.push_back(q);
    r.corrNormal.push_back(normal);
  }
  return r;
}

Matrix4x4 SomeTransform()
{
  Matrix4x4 m = Matrix4x4::Identity();
  const double a = 0.1, c = std::cos(a), s = std::sin(a);
  m(0, 0) = static_cast<float>(c);
  m(0, 2) = static_cast<float>(s);
  m(2, 0) = static_cast<float>(-s);
  m(2, 2) = static_cast<float>(c);
  m(0, 3) = 0.03f;
  m(1, 3) = -0.02f;
  m(2, 3) = 0.05f;
  return m;
}

bool Valid(const float4& v) { return v.x != kInf; }

// The row of one pixel in double: coefficients of rotation about z, y, x and translation x, y, z, then
// the point-to-plane residual.
Eigen::Matrix<double, 7, 1> ReferenceRow(const float4& p, const float4& q, const float4& m,
                                         const Matrix4x4& e)
{
  Eigen::Matrix<double, 7, 1> row = Eigen::Matrix<double, 7, 1>::Zero();
  if (!Valid(p) || !Valid(q) || !Valid(m)) return row;
  Eigen::Matrix4d t;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t(r, c) = e(r, c);
  const Eigen::Vector3d pt = (t * Eigen::Vector4d(p.x, p.y, p.z, 1.0)).head<3>();
  const Eigen::Vector3d n(m.x, m.y, m.z), qq(q.x, q.y, q.z);
  const Eigen::Vector3d c = n.cross(pt);
  row << c.z(), c.y(), c.x(), -n.x(), -n.y(), -n.z(), n.dot(pt - qq);
  return row;
}

// [A^T A | A^T b] of the eight-pixel observation rows; pixels past the last whole block of 64 do not
// enter.
Eigen::Matrix<double, 6, 7> ReferenceNormalEquations(const RandomCorrespondences& d, const Matrix4x4& e)
{
  const int n = static_cast<int>(d.src.size());
  const int used = n / 64 * 64;
  Eigen::Matrix<double, 6, 7> ata = Eigen::Matrix<double, 6, 7>::Zero();
  for (int r = 0; r < used / 8; ++r) {
    Eigen::Matrix<double, 7, 1> row = Eigen::Matrix<double, 7, 1>::Zero();
    for (int i = 0; i < 8; ++i)
      row += ReferenceRow(d.src[8 * r + i], d.corrPos[8 * r + i], d.corrNormal[8 * r + i], e);
    ata += row.head<6>() * row.transpose();
  }
  return ata;
}

// The system rows of n pixels whose correspondences are already known.
Quor::icp::SystemRowsFunctor Rows(float* system, float* rowErrors, int* rowCounts, const float4* src,
                                  const float4* pos, const float4* normal, int64_t n, const Matrix4x4& e)
{
  Quor::icp::SystemRowsFunctor f{};
  f.system = system;
  f.rowErrors = rowErrors;
  f.rowCounts = rowCounts;
  f.srcPos = src;
  f.corrPos = pos;
  f.corrNormal = normal;
  f.numPixels = n;
  f.numRows = n / 8;
  f.usedRows = n / 64 * 8;
  f.transform = e;
  f.search = false;
  return f;
}

// The correspondences of `d` on the device with the buffers of one system pass.
struct DeviceSystem {
  explicit DeviceSystem(const RandomCorrespondences& d)
      : n(static_cast<int64_t>(d.src.size())),
        rows(Quor::icp::ErrorRows(n)),
        src(n),
        pos(n),
        normal(n),
        system(7 * std::max<int64_t>(n / 8, 1)),
        rowErrors(rows),
        sum(1),
        rowCounts(rows),
        count(1)
  {
    src.Upload(d.src.data(), n);
    pos.Upload(d.corrPos.data(), n);
    normal.Upload(d.corrNormal.data(), n);
  }
  Quor::icp::SystemRowsFunctor Functor(const Matrix4x4& e)
  {
    return Rows(system.data(), rowErrors.data(), rowCounts.data(), src.data(), pos.data(), normal.data(), n,
                e);
  }
  Quor::icp::ErrorTotalFunctor Total()
  {
    return {rowErrors.data(), rowCounts.data(), rows, sum.data(), count.data()};
  }

  int64_t n, rows;
  gpu::DeviceBuffer<float4> src, pos, normal;
  gpu::DeviceBuffer<float> system, rowErrors, sum;
  gpu::DeviceBuffer<int> rowCounts, count;
};

class LinearSystemTest : public recontest::EventTest {
protected:
  void SetUp() override
  {
    EventTest::SetUp();
    ASSERT_EQ(Quor::icp::cpu::BlasCreate(&handle_, gpu::Stream()), gpu::BlasSuccess);
  }
  void TearDown() override
  {
    Quor::icp::cpu::BlasDestroy(&handle_);
    EventTest::TearDown();
  }

  // Builds the system of `d` on the device and returns the solver's accumulated normal equations.
  std::vector<float> NormalEquations(const RandomCorrespondences& d, const Matrix4x4& e, int passes = 1)
  {
    const int64_t n = static_cast<int64_t>(d.src.size());
    gpu::DeviceBuffer<float4> src(n), pos(n), normal(n);
    src.Upload(d.src.data(), n);
    pos.Upload(d.corrPos.data(), n);
    normal.Upload(d.corrNormal.data(), n);
    const int64_t rows = n / 8;
    // Garbage in the buffer: rows that receive no pixels must still come out zero.
    std::vector<float> garbage(static_cast<size_t>(7 * rows), 1.0e3f);
    gpu::DeviceBuffer<float> system(7 * rows);
    system.Upload(garbage.data(), 7 * rows);
    const int64_t errorRows = Quor::icp::ErrorRows(n);
    gpu::DeviceBuffer<float> rowErrors(errorRows), sum(1);
    gpu::DeviceBuffer<int> rowCounts(errorRows), count(1);
    EXPECT_EQ(
        QUOR_GPU_CALL(Quor::icp, SystemRows(Rows(system.data(), rowErrors.data(), rowCounts.data(),
                                                 src.data(), pos.data(), normal.data(), n, e),
                                            Quor::icp::ErrorTotalFunctor{rowErrors.data(), rowCounts.data(),
                                                                         errorRows, sum.data(), count.data()},
                                            gpu::Stream())),
        gpu::cudaSuccess);
    CUDALinearLeastSquaresSolver<6> solver(static_cast<unsigned>(rows), handle_);
    for (int i = 0; i < passes; ++i) solver.SolveNormalEqPass1(system.data(), static_cast<int>(rows));
    float x[6], cond, vectors[36], values[6];
    solver.SolveNormalEqPass2(x, cond, vectors, values, nullptr, gpu::Stream());
    return std::vector<float>(solver.HostNormalEquations(), solver.HostNormalEquations() + 42);
  }

  gpu::BlasHandle handle_;
};

TEST_F(LinearSystemTest, NormalEquationsMatchPerPixelRowsSummedInDouble)
{
  struct Case {
    int pixels;
    unsigned seed;
  };
  // 40 x 24 is whole blocks of 64; 407 pixels leave 23 out of the system; 64 is one block; 5000 spans
  // several pieces of the CPU product.
  for (const Case& c : {Case{960, 1}, Case{407, 2}, Case{64, 3}, Case{40000, 4}}) {
    SCOPED_TRACE(c.pixels);
    const RandomCorrespondences d = MakeRandom(c.pixels, c.seed);
    const Matrix4x4 e = SomeTransform();
    const std::vector<float> got = NormalEquations(d, e);
    const Eigen::Matrix<double, 6, 7> want = ReferenceNormalEquations(d, e);
    const double scale = want.cwiseAbs().maxCoeff();
    for (int col = 0; col < 7; ++col)
      for (int row = 0; row < 6; ++row)
        EXPECT_NEAR(got[col * 6 + row], want(row, col), 2e-5 * scale) << row << "," << col;
  }
}

// The CPU's fused pass (the products of the observation rows summed in the pass over the pixels) against
// the per-row system and the dense product it replaces, and against the rows summed in double. Both
// paths form the same single-precision observation rows; they add the products in different orders (the
// product in single precision, the fused pass in single precision within blocks of pixels and in double
// across them), so they agree within 2e-5 of the largest entry, the bound the per-row path keeps against
// double itself. Error sums agree within 1e-5 (relative), counts exactly.
TEST_F(LinearSystemTest, FusedPassMatchesThePerRowSystem)
{
  struct Case {
    int pixels;
    unsigned seed;
  };
  // 1 and 127 pixels: no whole block, only the error sum; 407 leaves 23 pixels out of the system; 5001
  // ends inside a block of the fused pass; 40000 spans many.
  for (const Case& c :
       {Case{1, 11}, Case{127, 12}, Case{407, 13}, Case{960, 14}, Case{5001, 15}, Case{40000, 16}}) {
    SCOPED_TRACE(c.pixels);
    const RandomCorrespondences d = MakeRandom(c.pixels, c.seed);
    const Matrix4x4 e = SomeTransform();
    const int64_t n = c.pixels;
    DeviceSystem dev(d);
    const Quor::icp::SystemRowsFunctor f = dev.Functor(e);
    ASSERT_EQ(Quor::icp::cpu::SystemRows(f, dev.Total(), gpu::Stream()), gpu::cudaSuccess);
    CUDALinearLeastSquaresSolver<6> solver(static_cast<unsigned>(std::max<int64_t>(n / 8, 1)), handle_);
    solver.SolveNormalEqPass1(dev.system.data(), static_cast<int>(n / 8));
    float x[6], cond, vectors[36], values[6];
    solver.SolveNormalEqPass2(x, cond, vectors, values, nullptr, gpu::Stream());
    const std::vector<float> perRow(solver.HostNormalEquations(), solver.HostNormalEquations() + 42);
    float perRowSum = 0.f;
    int perRowCount = 0;
    dev.sum.Download(&perRowSum, 1);
    dev.count.Download(&perRowCount, 1);

    // The fused pass adds onto what the accumulator holds: start from garbage to see that it does.
    std::vector<Quor::icp::cpu::NormalEquationPartial> partials(
        static_cast<size_t>(Quor::icp::cpu::FusedChunks(n)));
    std::vector<float> fused(42, 1.f);
    float fusedSum = -1.f;
    int fusedCount = -1;
    Quor::icp::cpu::FusedNormalEquations(f, partials.data(), fused.data(), &fusedSum, &fusedCount);
    for (float& v : fused) v -= 1.f;

    const Eigen::Matrix<double, 6, 7> want = ReferenceNormalEquations(d, e);
    const double scale = std::max(want.cwiseAbs().maxCoeff(), 1e-3);
    for (int col = 0; col < 7; ++col)
      for (int row = 0; row < 6; ++row) {
        EXPECT_NEAR(fused[col * 6 + row], perRow[col * 6 + row], 2e-5 * scale) << row << "," << col;
        EXPECT_NEAR(fused[col * 6 + row], want(row, col), 2e-5 * scale) << row << "," << col;
      }
    EXPECT_EQ(fusedCount, perRowCount);
    EXPECT_NEAR(fusedSum, perRowSum, 1e-5 * perRowSum + 1e-9);
  }
}

TEST_F(LinearSystemTest, FirstPassAccumulatesOntoTheAccumulator)
{
  const RandomCorrespondences d = MakeRandom(640, 7);
  const std::vector<float> once = NormalEquations(d, SomeTransform(), 1);
  const std::vector<float> twice = NormalEquations(d, SomeTransform(), 2);
  for (int i = 0; i < 42; ++i) EXPECT_FLOAT_EQ(twice[i], 2.f * once[i]) << i;
}

TEST_F(LinearSystemTest, SolveMatchesEigenAndReportsSingularValues)
{
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    // A tall random system of 64 rows stands in for the GPU rows.
    const int rows = 64;
    Eigen::Matrix<float, Eigen::Dynamic, 7> a(rows, 7);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 7; ++c) a(r, c) = static_cast<float>(g(rng) * (c == 6 ? 0.01 : 1.0 + c));
    gpu::DeviceBuffer<float> system(rows * 7);
    system.Upload(a.data(), rows * 7);  // column-major, as the solver reads it
    CUDALinearLeastSquaresSolver<6> solver(rows, handle_);
    solver.SolveNormalEqPass1(system.data(), rows);
    float x[6], cond = 0.f, vectors[36], values[6];
    ASSERT_TRUE(solver.SolveNormalEqPass2(x, cond, vectors, values, nullptr, gpu::Stream()));

    const Eigen::Matrix<double, Eigen::Dynamic, 7> ad = a.cast<double>();
    const Eigen::Matrix<double, 6, 6> ata = ad.leftCols<6>().transpose() * ad.leftCols<6>();
    const Eigen::Matrix<double, 6, 1> atb = ad.leftCols<6>().transpose() * ad.col(6);
    const Eigen::Matrix<double, 6, 1> want = ata.ldlt().solve(atb);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eig(ata);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(x[i], want(i), 1e-4 * want.cwiseAbs().maxCoeff() + 1e-7) << i;
      // Singular values of a symmetric positive matrix are its eigenvalues, in decreasing order.
      EXPECT_NEAR(values[i], eig.eigenvalues()(5 - i), 1e-4 * eig.eigenvalues()(5)) << i;
      // Each left singular vector is an eigenvector (up to sign).
      Eigen::Matrix<double, 6, 1> v;
      for (int k = 0; k < 6; ++k) v(k) = vectors[6 * i + k];
      EXPECT_NEAR(std::abs(v.dot(eig.eigenvectors().col(5 - i))), 1.0, 1e-3) << i;
    }
    EXPECT_NEAR(cond, eig.eigenvalues()(5) / eig.eigenvalues()(0), 1e-3 * cond);
  }
}

TEST_F(LinearSystemTest, DegenerateSystemFailsAndLeavesEveryOutputUntouched)
{
  struct Case {
    const char* name;
    float value;  // every element of the 8-row system
  };
  // All zero, and rows so small that every element of A^T A stays within 1e-5 of zero.
  for (const Case& c : {Case{"zero", 0.f}, Case{"tiny", 1e-4f}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> rows(8 * 7, c.value);
    gpu::DeviceBuffer<float> system(rows.size());
    system.Upload(rows.data(), rows.size());
    CUDALinearLeastSquaresSolver<6> solver(8, handle_);
    solver.SolveNormalEqPass1(system.data(), 8);
    float x[6], cond = 123.f, vectors[36], values[6];
    for (int i = 0; i < 6; ++i) x[i] = values[i] = 42.f;
    for (float& v : vectors) v = 42.f;
    EXPECT_FALSE(solver.SolveNormalEqPass2(x, cond, vectors, values, nullptr, gpu::Stream()));
    EXPECT_EQ(cond, 123.f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(x[i], 42.f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], 42.f);
    for (float v : vectors) EXPECT_EQ(v, 42.f);
  }
}

TEST_F(LinearSystemTest, ErrorSumAndCountMatchAReferenceInDouble)
{
  // A short last row (1, 127 and 5001 pixels) counts too.
  for (int pixels : {1, 127, 128, 5001}) {
    SCOPED_TRACE(pixels);
    const RandomCorrespondences d = MakeRandom(pixels, 100 + pixels);
    const Matrix4x4 e = SomeTransform();
    DeviceSystem dev(d);
    ASSERT_EQ(QUOR_GPU_CALL(Quor::icp, SystemRows(dev.Functor(e), dev.Total(), gpu::Stream())),
              gpu::cudaSuccess);
    float gotSum = 0.f;
    int gotCount = 0;
    dev.sum.Download(&gotSum, 1);
    dev.count.Download(&gotCount, 1);

    double wantSum = 0.0;
    int wantCount = 0;
    for (int i = 0; i < pixels; ++i) {
      const Eigen::Matrix<double, 7, 1> row = ReferenceRow(d.src[i], d.corrPos[i], d.corrNormal[i], e);
      if (!Valid(d.src[i]) || !Valid(d.corrPos[i]) || !Valid(d.corrNormal[i])) continue;
      wantSum += d.corrNormal[i].w * row(6) * row(6);
      ++wantCount;
    }
    EXPECT_EQ(gotCount, wantCount);
    EXPECT_NEAR(gotSum, wantSum, 1e-5 * wantSum + 1e-9);
  }
}

}  // namespace

namespace {

// The pass that also searches the correspondences gives the same correspondences, rows, errors and
// counts, bit for bit, as the search followed by the plain pass.
TEST(SystemRowsTest, SearchInThePassEqualsSearchThenPass)
{
  const CudaCameraParams cam = tracktest::Camera640();
  const tracktest::Room room = tracktest::BoxRoom();
  const Matrix4x4 pose = tracktest::RigidTransform(12.0, 0.3, 1.0, 0.0, 0.1, 0.2, -0.5);
  const tracktest::DeviceImages model(tracktest::RenderPoints(room, pose, cam), 640, 480);
  const tracktest::DeviceImages frame(
      tracktest::RenderPoints(room, pose * tracktest::RigidTransform(2.0, 1, 1, 0, 0.03, 0.01, 0), cam), 640,
      480);
  const int64_t n = 640 * 480;
  const Matrix4x4 e = tracktest::RigidTransform(0.5, 0, 1, 0, 0.01, 0, 0);
  struct Outputs {
    gpu::DeviceBuffer<float4> pos{640 * 480}, normal{640 * 480};
    gpu::DeviceBuffer<float> system{7 * 640 * 480 / 8}, rowErrors{640 * 480 / 8}, sum{1};
    gpu::DeviceBuffer<int> rowCounts{640 * 480 / 8}, count{1};
  } separate, fused;
  auto matcher = [&](Outputs& o) {
    return Quor::icp::CorrespondenceFunctor{frame.points.data(),
                                            frame.normals.data(),
                                            model.points.data(),
                                            model.normals.data(),
                                            o.pos.data(),
                                            o.normal.data(),
                                            640,
                                            480,
                                            0.15f,
                                            0.95f,
                                            1.f,
                                            e,
                                            cam};
  };
  auto run = [&](Outputs& o, bool search) {
    const Quor::icp::CorrespondenceFunctor match = matcher(o);
    if (!search) QUOR_GPU_CALL(Quor::icp, Correspondences(match, gpu::Stream()));
    Quor::icp::SystemRowsFunctor rows = Rows(o.system.data(), o.rowErrors.data(), o.rowCounts.data(),
                                             frame.points.data(), o.pos.data(), o.normal.data(), n, e);
    rows.search = search;
    rows.match = match;
    QUOR_GPU_CALL(Quor::icp, SystemRows(rows,
                                        Quor::icp::ErrorTotalFunctor{o.rowErrors.data(), o.rowCounts.data(),
                                                                     n / 8, o.sum.data(), o.count.data()},
                                        gpu::Stream()));
  };
  run(separate, false);
  run(fused, true);
  auto same = [](const auto& a, const auto& b, size_t count) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(a.data())>>;
    std::vector<T> x(count), y(count);
    a.Download(x.data(), count);
    b.Download(y.data(), count);
    return std::memcmp(x.data(), y.data(), count * sizeof(T)) == 0;
  };
  EXPECT_TRUE(same(separate.pos, fused.pos, n));
  EXPECT_TRUE(same(separate.normal, fused.normal, n));
  EXPECT_TRUE(same(separate.system, fused.system, 7 * n / 8));
  EXPECT_TRUE(same(separate.rowErrors, fused.rowErrors, n / 8));
  EXPECT_TRUE(same(separate.rowCounts, fused.rowCounts, n / 8));
  int matched = 0;
  fused.count.Download(&matched, 1);
  EXPECT_GT(matched, n / 2);

  // The CPU's fused pass searches with the same code: the same correspondences bit for bit and the same
  // count.
  Outputs cpuFused;
  Quor::icp::SystemRowsFunctor rows =
      Rows(cpuFused.system.data(), cpuFused.rowErrors.data(), cpuFused.rowCounts.data(), frame.points.data(),
           cpuFused.pos.data(), cpuFused.normal.data(), n, e);
  rows.search = true;
  rows.match = matcher(cpuFused);
  std::vector<Quor::icp::cpu::NormalEquationPartial> partials(
      static_cast<size_t>(Quor::icp::cpu::FusedChunks(n)));
  float normalEquations[42] = {};
  float errorSum = 0.f;
  int fusedCount = 0;
  Quor::icp::cpu::FusedNormalEquations(rows, partials.data(), normalEquations, &errorSum, &fusedCount);
  EXPECT_TRUE(same(separate.pos, cpuFused.pos, n));
  EXPECT_TRUE(same(separate.normal, cpuFused.normal, n));
  EXPECT_EQ(fusedCount, matched);
}

}  // namespace
