// The analyzer's kernels: back-projection with the kept range and the pose, grid sampling with and
// without the mask, the triangle rules of both edge limits, and the analyzer's Gaussian filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "DataProcessUtil.h"
#include "quorrecon/DataProcessUtil.h"

namespace {

using analyzertest::kInvalid;
using analyzertest::ToDevice;
using analyzertest::ToHost;
using Quor::gpu::DeviceBuffer;

AnalyzerCameraParams Camera(unsigned w, unsigned h, float f, float depthMin, float depthMax)
{
  AnalyzerCameraParams c{};
  c.fx = c.fy = f;
  c.mx = w * 0.5f;
  c.my = h * 0.5f;
  c.m_imageWidth = w;
  c.m_imageHeight = h;
  c.m_depthMin = depthMin;
  c.m_depthMax = depthMax;
  for (int i = 0; i < 16; ++i) c.m_pose[i] = c.m_auxTransform[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  return c;
}

std::vector<float3> BackProject(const AnalyzerCameraParams& c, const std::vector<float>& depth)
{
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  DeviceBuffer<float> d = ToDevice(depth);
  DeviceBuffer<float3> points(depth.size());
  DataProcessUtil::ConvertDepthToCamera(points.data(), d.data(), c.m_imageWidth, c.m_imageHeight);
  return ToHost(points);
}

TEST(ConvertDepthToCameraTest, KeptRangeIsInclusive)
{
  const unsigned w = 8, h = 6;
  const AnalyzerCameraParams c = Camera(w, h, 4.0f, 0.5f, 2.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float depth;
    bool valid;
  } cases[] = {{0.5f, true},     {2.0f, true},      {1.0f, true},      {0.4999f, false},
               {2.0001f, false}, {kInvalid, false}, {INFINITY, false}, {0.0f, false}};
  std::vector<float> depth(w * h, 1.0f);
  for (size_t k = 0; k < std::size(cases); ++k) depth[k] = cases[k].depth;
  depth[40] = nan;
  const std::vector<float3> p = BackProject(c, depth);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].depth);
    if (cases[k].valid) {
      EXPECT_FLOAT_EQ(p[k].z, cases[k].depth);
    } else {
      EXPECT_EQ(p[k].x, kInvalid);
      EXPECT_EQ(p[k].y, kInvalid);
      EXPECT_EQ(p[k].z, kInvalid);
    }
  }
}

TEST(ConvertDepthToCameraTest, PixelRaysAndPose)
{
  const unsigned w = 640, h = 480;
  const float f = 274.26f;
  AnalyzerCameraParams c = Camera(w, h, f, 0.2f, 10.0f);
  std::vector<float> depth(w * h, 1.0f);
  std::vector<float3> p = BackProject(c, depth);
  // Element (0, 0) at depth 1 lies up and to the left: the image's y axis points down, the camera's up.
  EXPECT_FLOAT_EQ(p[0].x, -(w / (2.0f * f)));
  EXPECT_FLOAT_EQ(p[0].y, h / (2.0f * f));
  EXPECT_FLOAT_EQ(p[0].z, 1.0f);
  EXPECT_FLOAT_EQ(p[(h - 1) * w + (w - 1)].x, (w - 1 - w * 0.5f) / f);
  EXPECT_FLOAT_EQ(p[(h - 1) * w + (w - 1)].y, (h * 0.5f - (h - 1)) / f);

  // A pose turning the camera a quarter turn about y and moving it: row-major, translation in 3, 7, 11.
  const float pose[16] = {0, 0, 1, 1.5f, 0, 1, 0, -2.0f, -1, 0, 0, 0.25f, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) c.m_pose[i] = pose[i];
  depth[7 * w + 100] = 2.0f;
  p = BackProject(c, depth);
  const float cx = 2.0f * (100 - 320.0f) / f, cy = 2.0f * (240.0f - 7) / f, cz = 2.0f;
  const float3 q = p[7 * w + 100];
  EXPECT_NEAR(q.x, cz + 1.5f, 1e-6f);
  EXPECT_NEAR(q.y, cy - 2.0f, 1e-6f);
  EXPECT_NEAR(q.z, -cx + 0.25f, 1e-6f);
}

// Points whose x holds their pixel index, so that a sampled grid shows where it sampled.
std::vector<float3> IndexedPoints(unsigned w, unsigned h)
{
  std::vector<float3> p(w * h);
  for (unsigned i = 0; i < w * h; ++i) p[i] = make_float3(static_cast<float>(i), 0, 1);
  return p;
}

TEST(ConvertDownSamplingTest, SamplesSpreadOverTheImage)
{
  const unsigned w = 10, h = 7;
  DeviceBuffer<float3> points = ToDevice(IndexedPoints(w, h));
  struct Case {
    unsigned gw, gh;
    std::vector<unsigned> columns, rows;
  } cases[] = {
      {5, 3, {0, 2, 4, 6, 8}, {0, 2, 4}},  // step 2: every second pixel
      {3, 2, {0, 3, 6}, {0, 3}},           // step 3 (10 / 3 and 7 / 3 truncated)
      {4, 2, {0, 2, 5, 7}, {0, 3}},        // a width that is no multiple: (x * w) / gw
      {10, 7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gw);
    DeviceBuffer<float3> grid(c.gw * c.gh);
    DataProcessUtil::ConvertDownSampling(grid.data(), c.gw, c.gh, points.data(), w, h, nullptr);
    const std::vector<float3> g = ToHost(grid);
    for (unsigned y = 0; y < c.gh; ++y)
      for (unsigned x = 0; x < c.gw; ++x)
        EXPECT_EQ(g[y * c.gw + x].x, static_cast<float>(c.rows[y] * w + c.columns[x])) << x << "," << y;
  }
}

TEST(ConvertDownSamplingTest, SampledConversionGivesTheGridOfTheFullConversion)
{
  // Depths in and out of the kept range; grids of the mesh steps, one that is no divisor of the size and
  // one of every pixel. The sampled conversion writes exactly the pixels the grid reads, with the full
  // conversion's points, and leaves every other point as it was.
  const unsigned w = 37, h = 23;
  AnalyzerCameraParams c = Camera(w, h, 30.0f, 0.5f, 4.0f);
  const float pose[16] = {0, 0, 1, 1.5f, 0, 1, 0, -2.0f, -1, 0, 0, 0.25f, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) c.m_pose[i] = pose[i];
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.2f, 4.5f);
  std::vector<float> depth(w * h);
  for (float& d : depth) d = value(rng);
  const std::vector<float3> full = BackProject(c, depth);
  const float3 untouched = make_float3(7.0f, 8.0f, 9.0f);
  DeviceBuffer<float> d = ToDevice(depth);
  for (const unsigned step : {1u, 3u, 8u, 10u}) {
    SCOPED_TRACE(step);
    const unsigned gw = w / step, gh = h / step;
    DeviceBuffer<float3> points = ToDevice(std::vector<float3>(w * h, untouched));
    DataProcessUtil::ConvertSampledDepthToCamera(points.data(), d.data(), w, h, gw, gh);
    const std::vector<float3> p = ToHost(points);
    std::vector<bool> read(w * h, false);
    for (unsigned y = 0; y < gh; ++y)
      for (unsigned x = 0; x < gw; ++x) read[(y * h / gh) * w + x * w / gw] = true;
    for (unsigned i = 0; i < w * h; ++i) {
      const float3 want = read[i] ? full[i] : untouched;
      ASSERT_EQ(std::memcmp(&p[i], &want, sizeof(float3)), 0) << "pixel " << i;
    }
  }
}

TEST(ConvertDownSamplingTest, OnlyLabel15IsMaskedOut)
{
  const unsigned w = 4, h = 2;
  DeviceBuffer<float3> points = ToDevice(IndexedPoints(w, h));
  const std::vector<unsigned char> labels = {0, 14, 15, 16, 255, 15, 1, 15};
  DeviceBuffer<unsigned char> mask = ToDevice(labels);
  DeviceBuffer<float3> grid(w * h);
  DataProcessUtil::ConvertDownSampling(grid.data(), w, h, points.data(), w, h, mask.data());
  const std::vector<float3> g = ToHost(grid);
  for (unsigned i = 0; i < w * h; ++i) {
    SCOPED_TRACE(i);
    if (labels[i] == 15)
      EXPECT_EQ(g[i].z, kInvalid);
    else
      EXPECT_EQ(g[i].x, static_cast<float>(i));
  }
}

using Triangle = std::tuple<int, int, int>;

std::multiset<Triangle> Triangulate(const std::vector<float3>& grid, unsigned w, unsigned h, bool adaptive)
{
  DeviceBuffer<float3> g = ToDevice(grid);
  DeviceBuffer<int3> triangles(2 * grid.size());
  DeviceBuffer<unsigned> counter(1);
  const unsigned zero = 0;
  EXPECT_EQ(counter.Upload(&zero, 1), Quor::gpu::cudaSuccess);
  DataProcessUtil::CalculateTrianglesFromCameraDepth(triangles.data(), counter.data(), g.data(), w, h,
                                                     adaptive);
  unsigned n = 0;
  EXPECT_EQ(counter.Download(&n, 1), Quor::gpu::cudaSuccess);
  EXPECT_LE(n, 2 * grid.size());
  const std::vector<int3> t = ToHost(triangles);
  std::multiset<Triangle> out;
  for (unsigned k = 0; k < n; ++k) out.insert({t[k].x, t[k].y, t[k].z});
  return out;
}

std::vector<float3> RegularGrid(unsigned w, unsigned h, float spacing)
{
  std::vector<float3> g(w * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) g[y * w + x] = make_float3(x * spacing, -(y * spacing), 1.5f);
  return g;
}

// The right triangle of every point but the last column and row; the lower-left one of every point but
// the first column and the last row.
std::multiset<Triangle> ExpectedTriangles(unsigned w, unsigned h, bool right, bool lowerLeft)
{
  std::multiset<Triangle> out;
  for (unsigned y = 0; y + 1 < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const int i = y * w + x, j = (y + 1) * w + x;
      if (right && x + 1 < w) out.insert({i, i + 1, j});
      if (lowerLeft && x >= 1) out.insert({i, j, j - 1});
    }
  }
  return out;
}

TEST(TriangulationTest, EdgeLimitsOnRegularGrids)
{
  const unsigned w = 5, h = 4;
  struct Case {
    const char* name;
    float spacing;
    bool adaptive;
    bool right, lowerLeft;
  } cases[] = {
      // 0.044 apart: the sides pass 0.05, the 0.062 diagonal only 0.15.
      {"step 8 at 1.5, plain", 0.04375f, false, true, false},
      {"step 8 at 1.5, adaptive", 0.04375f, true, true, true},
      {"0.06 apart, plain", 0.06f, false, false, false},
      {"0.06 apart, adaptive", 0.06f, true, true, true},
      {"0.2 apart, plain", 0.2f, false, false, false},
      {"0.2 apart, adaptive", 0.2f, true, false, false},
      {"0.1 apart, adaptive: sides pass, the 0.141 diagonal too", 0.1f, true, true, true},
      {"0.11 apart, adaptive: the 0.156 diagonal fails", 0.11f, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Triangulate(RegularGrid(w, h, c.spacing), w, h, c.adaptive),
              ExpectedTriangles(w, h, c.right, c.lowerLeft));
  }
}

TEST(TriangulationTest, EachTriangleTestsOnlyTheEdgesAtItsFirstVertex)
{
  const float3 far = make_float3(5, 5, 5);
  // 2 x 2 grid P R / D DR. The right triangle (P, R, D) checks P-D and P-R, not the diagonal R-D.
  {
    const std::vector<float3> g = {make_float3(0, 0, 1), make_float3(0.04f, 0, 1), make_float3(0, -0.04f, 1),
                                   far};
    EXPECT_EQ(Triangulate(g, 2, 2, false), (std::multiset<Triangle>{{0, 1, 2}}));  // diagonal 0.057
  }
  // The lower-left triangle of R (R, DR, D) checks R-DR and R-D, not the bottom edge D-DR.
  {
    const std::vector<float3> g = {far, make_float3(0, 0, 1), make_float3(-0.1f, -0.1f, 1),
                                   make_float3(0.1f, -0.1f, 1)};
    EXPECT_EQ(Triangulate(g, 2, 2, true), (std::multiset<Triangle>{{1, 3, 2}}));  // bottom edge 0.2
  }
}

// Every vertex of a triangle lies on an edge its first vertex tests, so a point that is invalid, or
// whose coordinates are not numbers (its distances fail every comparison), is in no triangle.
TEST(TriangulationTest, InvalidAndNotANumberPointsMakeNoTriangle)
{
  const unsigned w = 4, h = 4;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float3 bad[] = {make_float3(kInvalid, kInvalid, kInvalid), make_float3(nan, nan, nan),
                        make_float3(0.0f, 0.0f, nan)};
  for (const float3& b : bad) {
    for (int spot : {0, 5, 15}) {
      SCOPED_TRACE(spot);
      std::vector<float3> g = RegularGrid(w, h, 0.01f);
      g[spot] = b;
      std::multiset<Triangle> want;
      for (const Triangle& t : ExpectedTriangles(w, h, true, true))
        if (std::get<0>(t) != spot && std::get<1>(t) != spot && std::get<2>(t) != spot) want.insert(t);
      EXPECT_EQ(Triangulate(g, w, h, true), want);
    }
  }
}

// The analyzer's filter by its definition: the window without the row and the column through the
// element, evaluated per sample in double precision.
std::vector<float> ReferenceGauss(const std::vector<float>& in, int w, int h, float sigma)
{
  const int r = static_cast<int>(std::ceil(2.0 * sigma));
  std::vector<float> out(in.size(), kInvalid);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (in[y * w + x] == kInvalid) continue;
      double ws = 0, vs = 0;
      for (int cy = y - r; cy <= y + r; ++cy)
        for (int cx = x - r; cx <= x + r; ++cx) {
          if (cx < 0 || cy < 0 || cx >= w || cy >= h || cx == x || cy == y) continue;
          const float v = in[cy * w + cx];
          if (v == kInvalid) continue;
          const double g =
              std::exp(-double((cx - x) * (cx - x) + (cy - y) * (cy - y)) / (2.0 * sigma * sigma));
          ws += g;
          vs += g * v;
        }
      if (ws > 0) out[y * w + x] = static_cast<float>(vs / ws);
    }
  }
  return out;
}

std::vector<float> RunGauss(const std::vector<float>& in, unsigned w, unsigned h, float sigma)
{
  DeviceBuffer<float> din = ToDevice(in), dout(in.size());
  DataProcessUtil::GaussFilterFloat(dout.data(), din.data(), sigma, 0.1f, w, h);
  return ToHost(dout);
}

TEST(AnalyzerGaussFilterTest, MatchesTheWindowWithoutItsCross)
{
  const unsigned w = 61, h = 45;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> in(w * h);
  for (unsigned i = 0; i < w * h; ++i) in[i] = u(rng) < 0.25f ? kInvalid : 1.0f + u(rng);
  // A valid pixel whose only valid neighbours lie on its own row and column: it has no usable sample.
  for (unsigned y = 20; y <= 40; ++y)
    for (unsigned x = 20; x <= 40; ++x) in[y * w + x] = (x == 30 || y == 30) ? 2.0f : kInvalid;
  for (float sigma : {5.0f, 1.5f}) {
    SCOPED_TRACE(sigma);
    const std::vector<float> want = ReferenceGauss(in, w, h, sigma), got = RunGauss(in, w, h, sigma);
    for (unsigned i = 0; i < w * h; ++i) {
      if (want[i] == kInvalid)
        ASSERT_EQ(got[i], kInvalid) << i;
      else
        ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
  }
  EXPECT_EQ(RunGauss(in, w, h, 5.0f)[30 * w + 30], kInvalid);
}

TEST(AnalyzerGaussFilterTest, IsolatedPixelIsLostButSurvivesTheHoleFilter)
{
  const unsigned w = 50, h = 40;
  std::vector<float> in(w * h, kInvalid);
  in[20 * w + 25] = 1.25f;
  EXPECT_EQ(RunGauss(in, w, h, 5.0f)[20 * w + 25], kInvalid);

  DeviceBuffer<float> din = ToDevice(in), dout(in.size());
  DataProcessUtil::HoleFilterFloat(dout.data(), din.data(), 10.0f, 0.1f, w, h);
  EXPECT_EQ(ToHost(dout)[20 * w + 25], 1.25f);
}

}  // namespace
