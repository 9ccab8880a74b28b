// The mesh of a real depth map (frame 0 of the living-room RGB-D sequence in the test data) against a
// reference mesher written from the rules: grid points sampled every `step` pixels and back-projected,
// triangles between grid neighbours whose tested edges are shorter than the limit, vertices numbered in
// grid order.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "AnalyzerTestSupport.h"
#include "QuorDepthSpatialAnalyzerLib.h"

namespace {

using namespace analyzertest;
using Analyzer = QuorDepthSpatialAnalyzerLib;
using Triangle = std::tuple<int, int, int>;

// Returns the frame in centimetres: a raw value of 1234 becomes 123.4, and a raw 0 becomes
// kInvalid. An unreadable image, another size or another pixel type gives an empty vector, which
// the test reports as missing data.
std::vector<float> LivingRoomCm()
{
  // IMREAD_UNCHANGED keeps the 16-bit values; the default mode would convert the image to 8-bit
  // colour.
  const cv::Mat mm =
      cv::imread(std::string(QUOR_TESTDATA_DIR) + "/rgbd/livingroom1/depth/00000.png", cv::IMREAD_UNCHANGED);
  if (mm.empty() || mm.cols != static_cast<int>(kWidth) || mm.rows != static_cast<int>(kHeight) ||
      mm.type() != CV_16UC1)
    return {};
  std::vector<float> d(kWidth * kHeight);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) {
      const unsigned short v = mm.at<unsigned short>(static_cast<int>(y), static_cast<int>(x));
      d[y * kWidth + x] = v == 0 ? kInvalid : v * 0.1f;
    }
  return d;
}

struct Reference {
  std::vector<float3> vertices;
  // A multiset, so the order of triangles is free but a duplicate or missing one still shows. The
  // corner order inside a triple does count.
  std::multiset<Triangle> triangles;
};

Reference ReferenceMesh(const std::vector<float>& depthCm, unsigned step, double limit, float nearDepth,
                        float farDepth)
{
  // Integer division drops the rest: a width of 640 at step 3 gives 213 columns, the last at pixel
  // 636.
  const unsigned gw = kWidth / step, gh = kHeight / step;
  std::vector<float3> grid(gw * gh);
  std::vector<bool> valid(gw * gh);
  for (unsigned y = 0; y < gh; ++y)
    for (unsigned x = 0; x < gw; ++x) {
      const float d = 0.01f * depthCm[(y * step) * kWidth + x * step];
      // Both ends of the range are kept.
      valid[y * gw + x] = d >= nearDepth && d <= farDepth;
      // Image rows grow downwards while y points up, hence 240 minus the row.
      grid[y * gw + x] =
          make_float3(d * ((x * step - 320.0f) / kFocal), d * ((240.0f - y * step) / kFocal), d);
    }
  auto close = [&](unsigned a, unsigned b) {
    const float dx = grid[a].x - grid[b].x, dy = grid[a].y - grid[b].y, dz = grid[a].z - grid[b].z;
    return static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz)) < limit;
  };
  std::vector<Triangle> gridTriangles;
  // Node i and the node j below it give up to two triangles, both on edge i-j, with the same
  // winding. With gw = 4, i = 1 and j = 5 they are (1, 2, 5) and (1, 5, 4). Edges 2-5 and 5-4 go
  // untested, so their length rejects nothing.
  for (unsigned y = 0; y + 1 < gh; ++y)
    for (unsigned x = 0; x < gw; ++x) {
      const unsigned i = y * gw + x, j = i + gw;
      if (!valid[i] || !valid[j] || !close(i, j)) continue;
      if (x + 1 < gw && valid[i + 1] && close(i, i + 1)) gridTriangles.push_back({i, i + 1, j});
      if (x >= 1 && valid[j - 1] && close(i, j - 1)) gridTriangles.push_back({i, j, j - 1});
    }
  // Only grid points used by a triangle get a vertex, and the sorted keys give the numbering:
  // points 1, 2, 4, 5 become 0, 1, 2, 3, so (1, 5, 4) is stored as (0, 3, 2).
  std::map<int, int> number;
  for (const Triangle& t : gridTriangles) {
    number[std::get<0>(t)] = 0;
    number[std::get<1>(t)] = 0;
    number[std::get<2>(t)] = 0;
  }
  Reference r;
  for (auto& [gridIndex, vertex] : number) {
    vertex = static_cast<int>(r.vertices.size());
    r.vertices.push_back(grid[gridIndex]);
  }
  for (const Triangle& t : gridTriangles)
    r.triangles.insert({number[std::get<0>(t)], number[std::get<1>(t)], number[std::get<2>(t)]});
  return r;
}

class RealDepthMeshTest : public LoggedTest {};

TEST_F(RealDepthMeshTest, MatchesTheReferenceMesher)
{
  const std::vector<float> depth = LivingRoomCm();
  ASSERT_FALSE(depth.empty()) << "test data missing: " << QUOR_TESTDATA_DIR;
  Analyzer* a = Analyzer::CreateDepthSpatialAnalyzerInstance();
  ASSERT_TRUE(a->Initial(kWidth, kHeight, kFocal, &m_log));
  // The depth module's settings, and a plain case with a narrow kept range.
  struct Case {
    unsigned step;
    bool adaptive;
    float nearDepth, farDepth;
  } cases[] = {{8, true, 0.1f, 10.0f}, {4, false, 1.0f, 2.5f}, {3, true, 0.1f, 10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " adaptive " << c.adaptive);
    a->SetParameterInt(Analyzer::MeshSamplingStep, c.step);
    a->SetParameterBool(Analyzer::SkipDepthFilter, true);
    a->SetParameterBool(Analyzer::AdaptiveSearch, c.adaptive);
    a->SetParameterFloat(Analyzer::FarDepth, c.farDepth);
    a->SetParameterFloat(Analyzer::NearDepth, c.nearDepth);
    const std::vector<float> pose = ColumnMajorTranslation(0, 0, 0);
    // The pose has no translation and the reference applies none; 0.01 is the centimetre-to-metre
    // factor used there too.
    ASSERT_TRUE(a->InputDepthData(depth.data(), pose.data(), 0.01f, 0));
    std::vector<float3> vertices(kWidth * kHeight);
    // Room for two triangles, six indices, per pixel, enough for any step.
    std::vector<int> indices(6 * kWidth * kHeight);
    unsigned vc = 0, ic = 0;
    ASSERT_TRUE(a->GetDepthMesh(&vc, vertices.data(), &ic, indices.data()));

    // The edge limit depends on the search mode: 0.15 when adaptive, 0.05 otherwise.
    const Reference want = ReferenceMesh(depth, c.step, c.adaptive ? 0.15 : 0.05, c.nearDepth, c.farDepth);
    // Keeps two nearly empty meshes from passing as a match.
    ASSERT_GT(want.triangles.size(), 100u);
    ASSERT_EQ(vc, want.vertices.size());
    for (unsigned k = 0; k < vc; ++k) {
      ASSERT_NEAR(vertices[k].x, want.vertices[k].x, 1e-5f) << k;
      ASSERT_NEAR(vertices[k].y, want.vertices[k].y, 1e-5f) << k;
      // Depth is compared exactly, as it is just the scaled input; x and y go through more float
      // arithmetic and get a tolerance.
      ASSERT_EQ(vertices[k].z, want.vertices[k].z) << k;
    }
    std::multiset<Triangle> got;
    for (unsigned k = 0; k + 2 < ic; k += 3) got.insert({indices[k], indices[k + 1], indices[k + 2]});
    EXPECT_EQ(got, want.triangles);
  }
  Analyzer::ReleaseDepthSpatialAnalyzerInstance();
}

}  // namespace
