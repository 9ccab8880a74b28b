// The superpixel segmenter: its grid, its clustering against a reference implementation, and the
// connectivity and border passes on hand-made label maps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DepthKernels.h"
#include "DepthTestUtil.h"
#include "SuperpixelKernels.h"
#include "SuperpixelSegmenter.h"

using namespace sgm::details;
using depthtest::randomVector;
using depthtest::toDevice;
using depthtest::toHost;

namespace {

TEST(SuperpixelGrid, CellsAreTheNearestDivisors)
{
  struct Case {
    int width, height, size, mode, cellWidth, cellHeight, clusters;
  };
  const Case cases[] = {
      {320, 240, 10, 0, 10, 10, 768},   // the engine's half-size image
      {321, 240, 10, 0, 3, 10, 2568},   // the divisors of 321 nearest to 10 are 3 and 107
      {320, 240, 768, 1, 10, 10, 768},  // a count: side sqrt(320 x 240 / 768) = 10
      {60, 42, 8, 0, 10, 7, 36},        // 6 and 10 are both 2 away from 8: the larger wins
  };
  for (const Case& c : cases) {
    sgm::SuperpixelSegmenter s;
    s.Initialize(c.width, c.height, c.size, c.mode, 50.0f, 1);
    EXPECT_EQ(s.Grid().cellWidth, c.cellWidth) << c.width;
    EXPECT_EQ(s.Grid().cellHeight, c.cellHeight) << c.height;
    EXPECT_EQ(s.ClusterCount(), c.clusters) << c.width << "x" << c.height;
  }
  EXPECT_EQ(sgm::SuperpixelSegmenter::NearestDivisor(60, 8), 10);  // tie of 6 and 10 goes to the larger
  EXPECT_EQ(sgm::SuperpixelSegmenter::NearestDivisor(42, 8), 7);
}

// SLIC straight from its description.
struct ReferenceSlic {
  int w, h, sw, sh, cols, K;
  float m;
  std::vector<float> features;  // 4 per pixel
  std::vector<float> clusters;  // 5 per cluster, record-major
  std::vector<int> labels;

  void run(const std::vector<uint8_t>& image, int iterations)
  {
    features.assign(image.begin(), image.end());
    clusters.assign(5 * K, 0.0f);
    for (int k = 0; k < K; ++k) {
      const int x = (k % cols) * sw + sw / 2, y = (k / cols) * sh + sh / 2;
      for (int c = 0; c < 3; ++c) clusters[5 * k + c] = features[4 * (y * w + x) + c];
      clusters[5 * k + 3] = static_cast<float>(x);
      clusters[5 * k + 4] = static_cast<float>(y);
    }
    labels.assign(w * h, -1);
    for (int it = 0; it < iterations; ++it) {
      std::vector<double> acc(6 * K, 0.0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int k = (y / sh) * cols + x / sw;
          float best = 100000.0f;
          int label = -1;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int c = k + dy * cols + dx;
              if (c < 0 || c >= K) continue;
              float col = 0;
              for (int j = 0; j < 3; ++j) {
                const float d = features[4 * (y * w + x) + j] - clusters[5 * c + j];
                col += d * d;
              }
              const float px = x - clusters[5 * c + 3], py = y - clusters[5 * c + 4];
              const float dist = std::sqrt(col + (px * px + py * py) * (m * m / (sw * sh)));
              if (dist < best) best = dist, label = c;
            }
          labels[y * w + x] = label;
          for (int j = 0; j < 3; ++j) acc[6 * label + j] += features[4 * (y * w + x) + j];
          acc[6 * label + 3] += x;
          acc[6 * label + 4] += y;
          acc[6 * label + 5] += 1;
        }
      for (int k = 0; k < K; ++k)
        if (acc[6 * k + 5] != 0)
          for (int j = 0; j < 5; ++j)
            clusters[5 * k + j] = static_cast<float>(acc[6 * k + j] / acc[6 * k + 5]);
    }
  }
};

TEST(Superpixels, SegmentMatchesReference)
{
  const int w = 60, h = 40;
  // Blocks of colour with noise, so that clusters move and borders bend.
  auto image = randomVector<uint8_t>(4 * w * h, 0, 40, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) image[4 * (y * w + x) + c] += ((x * 7 + y * 3) / 23 % 3 == c) ? 150 : 0;
  sgm::SuperpixelSegmenter seg;
  seg.Initialize(w, h, 10, 0, 20.0f, 4);
  auto dimage = toDevice(image);
  seg.Segment(dimage.data(), Stream());
  ReferenceSlic ref{w, h, 10, 10, 6, 24, 20.0f, {}, {}, {}};
  ref.run(image, 4);
  // Labels before the connectivity passes: export into a buffer, then compare with the passes undone by
  // checking the records, which the passes do not touch.
  std::vector<float> records(5 * 24);
  Quor::gpu::Memcpy(records.data(), seg.Clusters(), records.size() * sizeof(float),
                    Quor::gpu::MemcpyDeviceToHost);
  for (int k = 0; k < 24; ++k)
    for (int j = 0; j < 5; ++j)
      ASSERT_NEAR(records[j * 24 + k], ref.clusters[5 * k + j], 1e-3f) << k << " " << j;
  // The exported labels are the assignment after four connectivity passes.
  std::vector<float> labels(ref.labels.begin(), ref.labels.end());
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<float> next(labels.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) next[y * w + x] = Enforce_Connectivity(labels.data(), w, h, x, y);
    labels = next;
  }
  Quor::gpu::DeviceBuffer<float> exported(w * h);
  seg.ExportLabels(exported.data(), Stream());
  EXPECT_EQ(toHost(exported), labels);
}

TEST(Superpixels, ClusterWithoutPixelsKeepsItsCentre)
{
  const int K = 2;
  std::vector<float> clusters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // planar: 5 planes of 2
  std::vector<float> acc = {30, 0, 60, 0, 90, 0, 12, 0, 15, 0, 3, 0};
  kUpdate(clusters.data(), acc.data(), K, 0);
  kUpdate(clusters.data(), acc.data(), K, 1);
  EXPECT_EQ(clusters, (std::vector<float>{10, 2, 20, 4, 30, 6, 4, 8, 5, 10}));
  EXPECT_EQ(acc, std::vector<float>(12, 0.0f));
}

std::vector<float> connectivityPass(const std::vector<float>& labels, int w, int h)
{
  auto src = toDevice(labels);
  Quor::gpu::DeviceBuffer<float> dst(labels.size());
  spx_enforce_connectivity(src.data(), dst.data(), w, h, Stream());
  return toHost(dst);
}

TEST(Superpixels, ConnectivityReplacesIsolatedPixelsOnly)
{
  const int w = 12, h = 12;
  std::vector<float> labels(w * h, 1.0f);
  labels[5 * w + 3] = 4.0f;  // isolated
  // A strip two pixels wide: every pixel whose window spans five of its rows keeps its label.
  for (int y = 1; y < 11; ++y) labels[y * w + 6] = labels[y * w + 7] = 7.0f;
  labels[0] = 9.0f;  // a border pixel is never changed
  const auto out = connectivityPass(labels, w, h);
  EXPECT_EQ(out[5 * w + 3], 1.0f);
  for (int y = 3; y <= 8; ++y) EXPECT_EQ(out[y * w + 6], 7.0f) << y;
  EXPECT_EQ(out[0], 9.0f);
}

TEST(Superpixels, ConnectivityTakesTheLastDifferingLabel)
{
  // The centre's window holds 24 others of labels 2 and 3; the last in row order is 3.
  const int w = 5, h = 5;
  std::vector<float> labels(25, 2.0f);
  labels[12] = 8.0f;
  labels[24] = 3.0f;
  EXPECT_EQ(connectivityPass(labels, w, h)[12], 3.0f);
}

// The launchers give exactly the per-pixel (per-cluster) bodies' results (what the CUDA backend runs) on
// grids whose width is not a multiple of the cell width and on images narrower than a vector: the CPU's row
// forms must pick the same nearest cluster, add up the same pixels in the same order and count the same
// differing labels.
TEST(Superpixels, AssignmentSumsAndConnectivityEqualTheSharedBodies)
{
  struct Shape {
    int width, height, cellWidth, cellHeight;
  };
  for (const Shape& sh :
       {Shape{60, 40, 10, 10}, Shape{53, 17, 8, 6}, Shape{7, 9, 3, 3}, Shape{37, 5, 12, 5}}) {
    SuperpixelGrid g{sh.width, sh.height, sh.cellWidth, sh.cellHeight, sh.width / sh.cellWidth, 0};
    g.clusters = g.columns * (sh.height / sh.cellHeight);
    const size_t n = static_cast<size_t>(sh.width) * sh.height;
    const auto raw = depthtest::randomFloats(4 * n, 0.0f, 100.0f, 11);
    std::vector<float4> features(n);
    for (size_t i = 0; i < n; ++i) features[i] = float4{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2], 0.0f};
    // Cluster records near their cells, colours anywhere.
    auto clusters = depthtest::randomFloats(5 * static_cast<size_t>(g.clusters), 0.0f, 100.0f, 12);
    for (int k = 0; k < g.clusters; ++k) {
      clusters[kClusterX * g.clusters + k] =
          static_cast<float>((k % g.columns) * g.cellWidth) + 0.37f * (k % 5);
      clusters[kClusterY * g.clusters + k] =
          static_cast<float>((k / g.columns) * g.cellHeight) + 0.53f * (k % 3);
    }
    auto df = toDevice(features);
    auto dc = toDevice(clusters);
    Quor::gpu::DeviceBuffer<float> labels(n), connected(n);
    ASSERT_EQ(spx_assignment(df.data(), dc.data(), labels.data(), g, 20.0f, Stream()),
              Quor::gpu::cudaSuccess);
    const auto got = toHost(labels);
    for (int y = 0; y < sh.height; ++y)
      for (int x = 0; x < sh.width; ++x)
        ASSERT_EQ(got[static_cast<size_t>(y) * sh.width + x],
                  kAssignment(features.data(), clusters.data(), g, 20.0f, x, y))
            << sh.width << "x" << sh.height << " " << x << "," << y;
    // The sums of every cluster's pixels, from those labels.
    Quor::gpu::DeviceBuffer<float> sums(6 * static_cast<size_t>(g.clusters));
    ASSERT_EQ(spx_accumulate(df.data(), labels.data(), sums.data(), g, Stream()), Quor::gpu::cudaSuccess);
    std::vector<float> want(6 * static_cast<size_t>(g.clusters));
    for (int k = 0; k < g.clusters; ++k) accumulateCluster(features.data(), got.data(), want.data(), g, k);
    EXPECT_EQ(toHost(sums), want) << sh.width << "x" << sh.height;
    // Labels of few values, so that windows hold many of the same and of other labels.
    std::vector<float> few(n);
    const auto picks = randomVector<uint8_t>(n, 0, 3, 13);
    for (size_t i = 0; i < n; ++i) few[i] = static_cast<float>(picks[i] == 3 ? -1 : picks[i] * 7);
    auto dl = toDevice(few);
    ASSERT_EQ(spx_enforce_connectivity(dl.data(), connected.data(), sh.width, sh.height, Stream()),
              Quor::gpu::cudaSuccess);
    const auto out = toHost(connected);
    for (int y = 0; y < sh.height; ++y)
      for (int x = 0; x < sh.width; ++x)
        ASSERT_EQ(out[static_cast<size_t>(y) * sh.width + x],
                  Enforce_Connectivity(few.data(), sh.width, sh.height, x, y))
            << sh.width << "x" << sh.height << " " << x << "," << y;
  }
}

TEST(Superpixels, EdgesMarkLabelBorders)
{
  const int w = 6, h = 3;
  std::vector<float> labels = {0, 0, 0, 1, 1, 1,  //
                               0, 0, 0, 1, 1, 1,  //
                               0, 0, 0, 1, 1, 1};
  auto d = toDevice(labels);
  Quor::gpu::DeviceBuffer<uint8_t> edges(w * h);
  spx_edges(d.data(), edges.data(), w, h, Stream());
  const auto e = toHost(edges);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(e[y * w + x], (x == 2 || x == 3) ? 255 : 0) << x << "," << y;
}

}  // namespace
