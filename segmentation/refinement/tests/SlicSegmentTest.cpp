// The superpixel segmenter: the grid, each kernel against plain loops, and the merge and vote rules on
// frames whose superpixels are known (flat cells of the grid).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CUDASlicSegment.h"
#include "NearestDivisorGrid.h"
#include "SlicSegmentBackends.h"
#include "quorgpu/Buffer.h"

namespace gpu = Quor::gpu;
using SlicSegmentUtil::SlicGrid;

namespace {

TEST(SlicGridTest, NearestDivisorsAndLaunchShape)
{
  struct Case {
    int width, height;
    int cellW, cellH, columns, rows, count;
    unsigned blocksX, blocksY, threadsX, threadsY;
  };
  const Case cases[] = {
      {640, 480, 10, 10, 64, 48, 3072, 3072, 1, 10, 10},
      {644, 480, 7, 10, 92, 48, 4416, 4416, 1, 7, 10},       // 644 = 2 2 7 23: 7 is 3 away, 14 is 4
      {1151, 480, 1, 10, 1151, 48, 55248, 55248, 1, 1, 10},  // no divisor from 2 to 19
      {612, 460, 9, 10, 68, 46, 3128, 3128, 1, 9, 10},
      {24, 30, 12, 10, 2, 3, 6, 6, 1, 12, 10},  // 8 and 12 both 2 away: the larger
      {10, 10, 10, 10, 1, 1, 1, 1, 1, 10, 10},
  };
  for (const Case& c : cases) {
    CUDASlicSegment s(c.width, c.height, 1);
    const SlicGrid& g = s.Grid();
    EXPECT_EQ(g.cellWidth, c.cellW) << c.width;
    EXPECT_EQ(g.cellHeight, c.cellH) << c.height;
    EXPECT_EQ(g.columns, c.columns);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.count, c.count);
    gpu::Dim3 blocks, threads;
    SlicSegmentUtil::AssignmentShape(g, blocks, threads);
    EXPECT_EQ(blocks.x, c.blocksX);
    EXPECT_EQ(blocks.y, c.blocksY);
    EXPECT_EQ(threads.x, c.threadsX);
    EXPECT_EQ(threads.y, c.threadsY);
  }
  // A cell taller than 32 rows is split over block rows of 1024 / height.
  gpu::Dim3 blocks, threads;
  SlicSegmentUtil::AssignmentShape(SlicGrid{20, 80, 5, 40, 4, 2, 8}, blocks, threads);
  EXPECT_EQ(threads.y, 25u);
  EXPECT_EQ(blocks.y, 2u);
}

// The plain SLIC the kernels implement.
struct Reference {
  SlicGrid g;
  std::vector<float> clusters, index;
  const std::vector<uint8_t>& bgra;
  Reference(const SlicGrid& grid, const std::vector<uint8_t>& image) : g(grid), bgra(image)
  {
    clusters.assign(6 * g.count, 0.f);
    index.assign(g.width * g.height, -1.f);
    for (int s = 0; s < g.count; ++s) {
      const int x = (s % g.columns) * g.cellWidth + g.cellWidth / 2,
                y = (s / g.columns) * g.cellHeight + g.cellHeight / 2;
      for (int c = 0; c < 3; ++c) clusters[c * g.count + s] = bgra[4 * (y * g.width + x) + c];
      clusters[3 * g.count + s] = x;
      clusters[4 * g.count + s] = y;
    }
  }
  void Assign(float compactness2, std::vector<float>& acc)
  {
    const float weight = compactness2 / static_cast<float>(g.cellWidth * g.cellHeight);
    acc.assign(6 * g.count, 0.f);
    for (int y = 0; y < g.rows * g.cellHeight; ++y)
      for (int x = 0; x < g.columns * g.cellWidth; ++x) {
        const int cx = x / g.cellWidth, cy = y / g.cellHeight;
        const uint8_t* p = &bgra[4 * (y * g.width + x)];
        float best = 100000.f;
        int win = -1;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = cx + dx, ny = cy + dy;
            if (nx < 0 || ny < 0 || nx >= g.columns || ny >= g.rows) continue;
            const int k = ny * g.columns + nx;
            float c[5];
            for (int j = 0; j < 5; ++j) c[j] = clusters[j * g.count + k];
            const float db = p[0] - c[0], dg = p[1] - c[1], dr = p[2] - c[2], ddx = x - c[3], ddy = y - c[4];
            const float d = db * db + dg * dg + dr * dr + (ddx * ddx + ddy * ddy) * weight;
            if (d < best) best = d, win = k;
          }
        index[y * g.width + x] = static_cast<float>(win);
        if (win < 0) continue;
        const float v[6] = {float(p[0]), float(p[1]), float(p[2]), float(x), float(y), 1.f};
        for (int j = 0; j < 6; ++j) acc[j * g.count + win] += v[j];
      }
  }
  void Update(std::vector<float>& acc)
  {
    for (int s = 0; s < g.count; ++s) {
      const float n = acc[5 * g.count + s];
      if (n > 0)
        for (int j = 0; j < 5; ++j) clusters[j * g.count + s] = acc[j * g.count + s] / n;
      clusters[5 * g.count + s] = n;
    }
  }
};

std::vector<uint8_t> Noise(int w, int h, unsigned seed)
{
  // Smooth blobs plus noise: clusters move, some pixels change sides.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 40);
  std::vector<uint8_t> img(4 * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        img[4 * (y * w + x) + c] = static_cast<uint8_t>(
            c == 3 ? 255
                   : std::clamp(120 + 90 * std::sin(0.21 * x * (c + 1) + 0.13 * y) + u(rng), 0.0, 255.0));
  return img;
}

TEST(SlicKernels, SegmenterMatchesThePlainLoops)
{
  const std::pair<int, int> sizes[] = {{30, 20}, {37, 23}, {64, 48}, {44, 30}};
  for (const auto& [w, h] : sizes) {
    for (int iterations : {0, 1, 5}) {
      const std::vector<uint8_t> img = Noise(w, h, 11 + w);
      CUDASlicSegment seg(w, h, iterations);
      ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
      Reference ref(seg.Grid(), img);
      std::vector<float> acc;
      for (int i = 0; i < iterations; ++i) {
        ref.Assign(35.f * 35.f, acc);
        ref.Update(acc);
      }
      const std::vector<float> clusters = seg.DownloadClusters();
      for (size_t i = 0; i < clusters.size(); ++i)
        ASSERT_NEAR(clusters[i], ref.clusters[i], 1e-3f)
            << w << "x" << h << " it " << iterations << " at " << i;
      if (iterations > 0) {
        const std::vector<float> index = seg.DownloadIndexMap();
        for (int y = 0; y < seg.Grid().rows * seg.Grid().cellHeight; ++y)
          for (int x = 0; x < seg.Grid().columns * seg.Grid().cellWidth; ++x)
            ASSERT_EQ(index[y * w + x], ref.index[y * w + x]) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

// Each launcher on its own, on a grid whose cells are taller than one block (the split rows).
TEST(SlicKernels, LaunchersOneByOne)
{
  const SlicGrid g{20, 80, 5, 40, 4, 2, 8};
  const std::vector<uint8_t> img = Noise(g.width, g.height, 5);
  gpu::DeviceBuffer2D<uchar4> frame(g.width, g.height);
  gpu::DeviceBuffer2D<float4> colour(g.width, g.height);
  gpu::DeviceBuffer2D<float> labels(g.width, g.height);
  gpu::DeviceBuffer<float> clusters(6 * g.count), acc(6 * g.count);
  ASSERT_EQ(frame.Upload(reinterpret_cast<const uchar4*>(img.data())), gpu::cudaSuccess);
  ASSERT_EQ(acc.Fill(0), gpu::cudaSuccess);
  ASSERT_EQ(SlicSegmentUtil::cpu::LaunchRgb2CIELab(frame.Texture(), colour.Surface(), g.width, g.height),
            gpu::cudaSuccess);
  std::vector<float4> lab(g.width * g.height);
  ASSERT_EQ(colour.Download(lab.data()), gpu::cudaSuccess);
  for (int i = 0; i < g.width * g.height; ++i) {
    ASSERT_EQ(lab[i].x, img[4 * i]);
    ASSERT_EQ(lab[i].z, img[4 * i + 2]);
    ASSERT_EQ(lab[i].w, img[4 * i + 3]);
  }
  ASSERT_EQ(SlicSegmentUtil::cpu::LaunchInitClusters(colour.Surface(), clusters.data(), g), gpu::cudaSuccess);
  Reference ref(g, img);
  std::vector<float> got(6 * g.count);
  ASSERT_EQ(clusters.Download(got.data(), got.size()), gpu::cudaSuccess);
  EXPECT_EQ(got, ref.clusters);
  ASSERT_EQ(SlicSegmentUtil::cpu::LaunchAssignment(colour.Surface(), clusters.data(), g, 200.f, 35.f * 35.f,
                                                   labels.Surface(), acc.data()),
            gpu::cudaSuccess);
  std::vector<float> refAcc;
  ref.Assign(35.f * 35.f, refAcc);
  ASSERT_EQ(acc.Download(got.data(), got.size()), gpu::cudaSuccess);
  EXPECT_EQ(got, refAcc);  // exact: integer sums
  std::vector<float> index(g.width * g.height);
  ASSERT_EQ(labels.Download(index.data()), gpu::cudaSuccess);
  EXPECT_EQ(index, ref.index);
  ASSERT_EQ(SlicSegmentUtil::cpu::LaunchUpdateClusters(g, clusters.data(), acc.data()), gpu::cudaSuccess);
  ref.Update(refAcc);
  ASSERT_EQ(clusters.Download(got.data(), got.size()), gpu::cudaSuccess);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], ref.clusters[i]) << i;
  ASSERT_EQ(acc.Download(got.data(), got.size()), gpu::cudaSuccess);
  EXPECT_EQ(got, std::vector<float>(6 * g.count, 0.f));  // reset for the next iteration
}

// The processor's assignment (a cell a call, pixels in vector lanes) against the block kernel it stands in
// for, run as blocks: same labels, same sums, on grids with one-row and split cells.
TEST(SlicKernels, CellFormEqualsTheBlockKernel)
{
  const SlicGrid grids[] = {{20, 80, 5, 40, 4, 2, 8},
                            {37, 23, 1, 1, 37, 23, 851},
                            {64, 48, 10, 10, 6, 4, 24},
                            {36, 30, 9, 10, 4, 3, 12}};
  for (const SlicGrid& g : grids) {
    const std::vector<uint8_t> img = Noise(g.width, g.height, 9);
    gpu::DeviceBuffer2D<uchar4> frame(g.width, g.height);
    gpu::DeviceBuffer2D<float4> colour(g.width, g.height);
    gpu::DeviceBuffer2D<float> labelsA(g.width, g.height), labelsB(g.width, g.height);
    gpu::DeviceBuffer<float> clusters(6 * g.count), accA(6 * g.count), accB(6 * g.count);
    ASSERT_EQ(frame.Upload(reinterpret_cast<const uchar4*>(img.data())), gpu::cudaSuccess);
    ASSERT_EQ(accA.Fill(0), gpu::cudaSuccess);
    ASSERT_EQ(accB.Fill(0), gpu::cudaSuccess);
    ASSERT_EQ(labelsA.Fill(0), gpu::cudaSuccess);
    ASSERT_EQ(labelsB.Fill(0), gpu::cudaSuccess);
    ASSERT_EQ(SlicSegmentUtil::cpu::LaunchRgb2CIELab(frame.Texture(), colour.Surface(), g.width, g.height),
              gpu::cudaSuccess);
    ASSERT_EQ(SlicSegmentUtil::cpu::LaunchInitClusters(colour.Surface(), clusters.data(), g),
              gpu::cudaSuccess);
    // Move the centres off the cell centres, so that pixels change cells.
    ASSERT_EQ(SlicSegmentUtil::cpu::LaunchAssignment(colour.Surface(), clusters.data(), g, 50.f, 35.f * 35.f,
                                                     labelsA.Surface(), accA.data()),
              gpu::cudaSuccess);
    ASSERT_EQ(SlicSegmentUtil::cpu::LaunchUpdateClusters(g, clusters.data(), accA.data()), gpu::cudaSuccess);
    ASSERT_EQ(SlicSegmentUtil::cpu::LaunchAssignment(colour.Surface(), clusters.data(), g, 50.f, 35.f * 35.f,
                                                     labelsA.Surface(), accA.data()),
              gpu::cudaSuccess);
    gpu::Dim3 blocks, threads;
    SlicSegmentUtil::AssignmentShape(g, blocks, threads);
    const SlicSegmentUtil::RGB_BASE::AssignmentKernel body{
        colour.Surface(), clusters.data(), g, 50.f, 35.f * 35.f, labelsB.Surface(), accB.data()};
    ASSERT_EQ(gpu::LaunchBlocks(blocks, threads, body), gpu::cudaSuccess);
    std::vector<float> a(g.width * g.height), b(g.width * g.height);
    ASSERT_EQ(labelsA.Download(a.data()), gpu::cudaSuccess);
    ASSERT_EQ(labelsB.Download(b.data()), gpu::cudaSuccess);
    EXPECT_EQ(a, b) << g.width << "x" << g.height;
    std::vector<float> sa(6 * g.count), sb(6 * g.count);
    ASSERT_EQ(accA.Download(sa.data(), sa.size()), gpu::cudaSuccess);
    ASSERT_EQ(accB.Download(sb.data(), sb.size()), gpu::cudaSuccess);
    EXPECT_EQ(sa, sb) << g.width << "x" << g.height;
  }
}

// A frame of flat 10 x 10 cells: every superpixel is exactly its cell. colours[s] is cell s's grey level.
std::vector<uint8_t> FlatCells(int columns, int rows, const std::vector<int>& colours)
{
  const int w = 10 * columns, h = 10 * rows;
  std::vector<uint8_t> img(4 * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = colours[(y / 10) * columns + x / 10];
      uint8_t* p = &img[4 * (y * w + x)];
      p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
      p[3] = 255;
    }
  return img;
}

// Neighbouring cells differ by at least one grey level, so that no boundary pixel is at equal distance
// from two clusters and every superpixel stays its cell. A grey difference d is d times the square root of
// 3 over blue, green and red.
TEST(SlicMerge, RegionsGrowInRasterOrderFromAllButTheLastRowAndColumn)
{
  struct Case {
    const char* name;
    std::vector<int> colours;  // 3 cells a row
    float threshold;
    std::vector<int> regions;
  };
  const Case cases[] = {
      {"near neighbours join; the last column is never a source",
       {50, 51, 200, 51, 50, 201},
       5.f,
       {0, 0, 2, 0, 0, 5}},
      {"threshold 0 merges nothing", {50, 51, 50, 51, 50, 51}, 0.f, {0, 1, 2, 3, 4, 5}},
      {"2 levels (3.5) pass 5, 3 levels (5.2) do not", {50, 52, 120, 53, 130, 122}, 5.f, {0, 0, 2, 3, 4, 5}},
      {"a single row merges nothing", {50, 51, 50}, 5.f, {0, 1, 2}},
      {"a later assignment replaces an earlier one",
       {50, 90, 200, 92, 91, 250, 10, 251, 130},
       5.f,
       {0, 1, 2, 3, 3, 5, 6, 7, 8}},
      // Steps of 2 levels (3.5) pass 6, 4 levels (6.9) do not: each step passes, so the region of 50 runs on
      // to the 56s, 10.4 from it; the last cell is reached only from the last row and column.
      {"a chain of small steps carries one region on",
       {50, 52, 54, 52, 54, 56, 54, 56, 58},
       6.f,
       {0, 0, 0, 0, 0, 0, 0, 0, 8}},
  };
  for (const Case& c : cases) {
    const int columns = 3, rows = static_cast<int>(c.colours.size()) / 3;
    const std::vector<uint8_t> img = FlatCells(columns, rows, c.colours);
    CUDASlicSegment seg(10 * columns, 10 * rows, 3);
    ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
    ASSERT_TRUE(seg.MergeSuperpixels(c.threshold));
    EXPECT_EQ(seg.Regions(), c.regions) << c.name;
  }
}

// The merge on real superpixels of a textured frame against the rule written out: deviations from the
// pixels of each superpixel, lengths over blue, green and red, each neighbour compared with s.
TEST(SlicMerge, MatchesThePlainRuleOnTexturedFrames)
{
  const int w = 60, h = 40;
  const std::vector<uint8_t> img = Noise(w, h, 21);
  for (float threshold : {0.f, 20.f, 60.f, 120.f, 400.f}) {
    CUDASlicSegment seg(w, h, 4);
    ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
    ASSERT_TRUE(seg.MergeSuperpixels(threshold));
    const SlicGrid& g = seg.Grid();
    const std::vector<float> index = seg.DownloadIndexMap(), cl = seg.DownloadClusters();
    std::vector<double> dev(3 * g.count, 0.0);
    for (int i = 0; i < w * h; ++i) {
      if (index[i] < 0) continue;
      const int s = static_cast<int>(index[i]);
      for (int c = 0; c < 3; ++c) dev[3 * s + c] += std::pow(img[4 * i + c] - cl[c * g.count + s], 2.0);
    }
    for (int s = 0; s < g.count; ++s)
      for (int c = 0; c < 3; ++c)
        dev[3 * s + c] = cl[5 * g.count + s] > 0 ? std::sqrt(dev[3 * s + c] / cl[5 * g.count + s]) : 0;
    std::vector<int> region(g.count);
    for (int s = 0; s < g.count; ++s) region[s] = s;
    auto close = [&](int a, int b) {
      double m = 0, d = 0;
      for (int c = 0; c < 3; ++c) {
        m += std::pow(cl[c * g.count + a] - cl[c * g.count + b], 2.0);
        d += std::pow(dev[3 * a + c] - dev[3 * b + c], 2.0);
      }
      return std::sqrt(m) + std::sqrt(d) < threshold;
    };
    for (int gy = 0; gy < g.rows - 1; ++gy)
      for (int gx = 0; gx < g.columns - 1; ++gx) {
        const int s = gy * g.columns + gx;
        if (cl[5 * g.count + s] <= 0) continue;
        for (int t : {s + g.columns, s + 1})
          if (cl[5 * g.count + t] > 0 && close(s, t)) region[t] = region[s];
      }
    EXPECT_EQ(seg.Regions(), region) << "threshold " << threshold;
  }
}

struct VoteCase {
  const char* name;
  std::function<void(std::vector<uint8_t>& labels, std::vector<float>& probs)>
      fill;  // cell 0 = pixels 0..9 of rows 0..9
  bool withProbabilities;
  int mode;
  bool mergeFirst;
  std::vector<int> cell0;  // expected labels of some pixels of cell 0: (row-major index in the cell, label)
};

TEST(SlicVote, RulesAndTies)
{
  auto cellPixel = [](int k) { return (k / 10) * 20 + k % 10; };  // pixel k of cell 0 in a 20 x 20 frame
  const VoteCase cases[] = {
      {"60 labelled 4 and 40 labelled 15 give 4",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = k < 60 ? 4 : 15;
       },
       false,
       0,
       false,
       {4, 4, 4}},
      {"50 and 50: the smaller label",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = k < 50 ? 15 : 4;
       },
       false,
       0,
       false,
       {4, 4, 4}},
      {"label 200 is not counted but gets the winner",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = k < 70 ? 200 : 9;
       },
       false,
       0,
       false,
       {9, 9, 9}},
      {"nothing counted: labels stay",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = k < 50 ? 200 : 17;
       },
       false,
       0,
       false,
       {200, 17, 17}},
      {"label 0 counts and can win",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = k < 51 ? 0 : 3;
       },
       false,
       0,
       false,
       {0, 0, 0}},
      {"best mean probability 0.49 gives 0",
       [&](auto& l, auto& p) {
         for (int k = 0; k < 100; ++k) {
           l[cellPixel(k)] = 5;
           p[4 * 400 + cellPixel(k)] = 0.49f;
         }
       },
       true,
       0,
       false,
       {0, 0, 0}},
      {"the best mean wins over the most frequent",
       [&](auto& l, auto& p) {
         for (int k = 0; k < 100; ++k) {
           const int label = k < 80 ? 5 : 7;
           l[cellPixel(k)] = label;
           p[(label - 1) * 400 + cellPixel(k)] = label == 5 ? 0.6f : 0.9f;
         }
       },
       true,
       0,
       false,
       {7, 7, 7}},
      {"equal means: the smaller label",
       [&](auto& l, auto& p) {
         for (int k = 0; k < 100; ++k) {
           const int label = k % 2 ? 8 : 6;
           l[cellPixel(k)] = label;
           p[(label - 1) * 400 + cellPixel(k)] = 0.75f;
         }
       },
       true,
       0,
       false,
       {6, 6, 6}},
      {"mode 1 before any merge votes per superpixel",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = 2;
       },
       false,
       1,
       false,
       {2, 2, 2}},
      {"mode 1 after a merge votes per region: cells 1 and 2 outvote cell 0",
       [&](auto& l, auto&) {
         for (int k = 0; k < 100; ++k) l[cellPixel(k)] = 2;
       },
       false,
       1,
       true,
       {11, 11, 11}},
  };
  for (const VoteCase& c : cases) {
    // Four nearly equal cells: cells 0, 1 and 2 form one region after a merge (cell 3 is below and right of
    // the last sources).
    const std::vector<uint8_t> img = FlatCells(2, 2, {60, 61, 62, 63});
    CUDASlicSegment seg(20, 20, 3);
    ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
    if (c.mergeFirst) {
      ASSERT_TRUE(seg.MergeSuperpixels(5.f));
    }
    std::vector<uint8_t> labels(400, 11);  // the other cells all 11
    std::vector<float> probs(15 * 400, 0.f);
    c.fill(labels, probs);
    ASSERT_TRUE(
        seg.RefineLabels(labels.data(), labels.data(), c.withProbabilities ? probs.data() : nullptr, c.mode));
    EXPECT_EQ(labels[cellPixel(0)], c.cell0[0]) << c.name;
    EXPECT_EQ(labels[cellPixel(55)], c.cell0[1]) << c.name;
    EXPECT_EQ(labels[cellPixel(99)], c.cell0[2]) << c.name;
    // Cell 1 keeps its own vote, except in one region with cell 0.
    const int expectedCell1 = c.withProbabilities ? 0 : 11;
    EXPECT_EQ(labels[15], expectedCell1) << c.name;
  }
}

TEST(SlicVote, MergedRegionTakesTheVoteOfAllItsPixels)
{
  // Cells 0 and 2: 100 pixels of 3; cell 1: 60 of 9 and 40 of 3. Per superpixel cell 1 is 9; merged with
  // cells 0 and 2, 3 wins.
  const std::vector<uint8_t> img = FlatCells(2, 2, {60, 61, 62, 63});
  CUDASlicSegment seg(20, 20, 3);
  ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
  std::vector<uint8_t> labels(400, 3);
  for (int y = 0; y < 10; ++y)
    for (int x = 10; x < 20; ++x) labels[y * 20 + x] = y < 6 ? 9 : 3;
  std::vector<uint8_t> perSuperpixel = labels;
  ASSERT_TRUE(seg.RefineLabels(perSuperpixel.data(), perSuperpixel.data(), nullptr, 0));
  EXPECT_EQ(perSuperpixel[15], 9);
  ASSERT_TRUE(seg.MergeSuperpixels(5.f));
  ASSERT_TRUE(seg.RefineLabels(labels.data(), labels.data(), nullptr, 1));
  EXPECT_EQ(labels[15], 3);
  EXPECT_EQ(labels[19], 3);
}

// A white pixel among black cells is farther than the assignment's starting distance from every cluster
// (3 x 255^2 > 100000): it belongs to no superpixel, and no vote, per superpixel or per region, writes it.
TEST(SlicVote, PixelOfNoSuperpixelKeepsItsLabel)
{
  std::vector<uint8_t> img = FlatCells(2, 2, {0, 1, 2, 3});
  const int white = 1 * 20 + 1;  // off the cell centre, which seeds the cluster's colour
  for (int c = 0; c < 3; ++c) img[4 * white + c] = 255;
  CUDASlicSegment seg(20, 20, 3);
  ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
  EXPECT_LT(seg.DownloadIndexMap()[white], 0.f);
  for (int mode : {0, 1}) {
    if (mode == 1) {
      ASSERT_TRUE(seg.MergeSuperpixels(5.f));
    }
    std::vector<uint8_t> labels(400, 3);
    labels[white] = 7;
    labels[white + 1] = 7;  // a pixel of superpixel 0, outvoted
    ASSERT_TRUE(seg.RefineLabels(labels.data(), labels.data(), nullptr, mode));
    EXPECT_EQ(labels[white], 7) << "mode " << mode;
    EXPECT_EQ(labels[white + 1], 3) << "mode " << mode;
  }
}

TEST(SlicSegmenter, StaleSuperpixelsAreNeverMergedOrVoted)
{
  const std::vector<uint8_t> img = FlatCells(2, 1, {60, 200});
  CUDASlicSegment seg(20, 10, 2);
  std::vector<uint8_t> labels(200, 4);
  EXPECT_FALSE(seg.MergeSuperpixels(35.f));  // no frame yet
  EXPECT_FALSE(seg.RefineLabels(labels.data(), labels.data(), nullptr, 0));
  ASSERT_TRUE(seg._SegmentProcess(img.data(), 0));
  EXPECT_TRUE(seg.MergeSuperpixels(35.f));
  // A frame that failed leaves the buffers of the one before: they are not used as if they were its own.
  EXPECT_FALSE(seg._SegmentProcess(img.data(), 2));
  EXPECT_FALSE(seg.MergeSuperpixels(35.f));
  EXPECT_FALSE(seg.RefineLabels(labels.data(), labels.data(), nullptr, 0));
  EXPECT_FALSE(seg._SegmentProcess(nullptr, 0));
  EXPECT_FALSE(seg.RefineLabels(labels.data(), labels.data(), nullptr, 0));
  EXPECT_EQ(labels, std::vector<uint8_t>(200, 4));
}

}  // namespace
