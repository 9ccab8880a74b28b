// The superpixel path's kernels on small hand-made quarter maps: the three-frame temporal merge, the
// per-superpixel histogram, mode and rejection, one pass of neighbour filling, the hole substitution before
// the guided filter and the combination of the refined map with the checked map; and the slot ring of the
// merge as the engine drives it.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DepthProcessState.h"
#include "DepthTestUtil.h"
#include "HoleFilling.h"
#include "HoleFillingKernels.h"
#include "StereoSGM.h"

using namespace sgm::details;
using depthtest::toDevice;
using depthtest::toHost;
namespace gpu = Quor::gpu;

namespace {

struct MergeCase {
  const char* what;
  float d0, k0, d1, k1, d2, k2;
  float merged, k0After;
};

TEST(TemporalMerge, TakesTheMostConfidentSlotOnlyWithinThreePixels)
{
  const MergeCase cases[] = {
      {"current most confident", 20.0f, 0.9f, 21.0f, 0.5f, 22.0f, 0.3f, 20.0f, 0.9f},
      {"current most confident but a hole", -1.0f, 0.9f, 21.0f, 0.1f, 22.0f, 0.1f, -1.0f, 0.9f},
      {"slot 1 more confident, within 3", 20.0f, 0.2f, 22.5f, 0.6f, 25.0f, 0.4f, 22.5f, 0.6f},
      {"slot 1 more confident, exactly 3 away", 20.0f, 0.2f, 23.0f, 0.6f, 25.0f, 0.4f, 20.0f, 0.2f},
      {"slot 1 more confident but a hole", 20.0f, 0.2f, -1.0f, 0.6f, 25.0f, 0.4f, 20.0f, 0.2f},
      {"slot 2 most confident", 20.0f, 0.2f, 21.0f, 0.6f, 18.5f, 0.8f, 18.5f, 0.8f},
      {"slots 1 and 2 tie: the lower slot", 20.0f, 0.2f, 21.0f, 0.6f, 19.0f, 0.6f, 21.0f, 0.6f},
      {"negative current confidence counts as 0", 20.0f, -0.5f, 30.0f, 0.0f, 30.0f, 0.0f, 20.0f, -0.5f},
      {"a merged value below 1 becomes a hole", 0.5f, 0.9f, 21.0f, 0.1f, 22.0f, 0.1f, -1.0f, 0.9f},
      {"a history value below 1 becomes a hole", 2.0f, 0.1f, 0.5f, 0.9f, 22.0f, 0.1f, -1.0f, 0.9f},
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<float> d0, k0, d1, k1, d2, k2;
  for (const MergeCase& c : cases) {
    d0.push_back(c.d0), k0.push_back(c.k0), d1.push_back(c.d1);
    k1.push_back(c.k1), d2.push_back(c.d2), k2.push_back(c.k2);
  }
  auto D0 = toDevice(d0), K0 = toDevice(k0), D1 = toDevice(d1), K1 = toDevice(k1), D2 = toDevice(d2),
       K2 = toDevice(k2), M = toDevice(std::vector<float>(n, 0.0f));
  // One row of n quarter pixels.
  ASSERT_EQ(
      muti_frame(D0.data(), D1.data(), D2.data(), K0.data(), K1.data(), K2.data(), M.data(), n, 1, Stream()),
      gpu::cudaSuccess);
  const std::vector<float> merged = toHost(M), k0After = toHost(K0);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(merged[i], cases[i].merged);
    EXPECT_EQ(k0After[i], cases[i].k0After);
  }
}

// Four superpixels on a 20 x 3 quarter map: 0 is x 0..9 of row 0, 1 is x 10..19 of row 0, 2 is row 1 and
// 3 is row 2.
TEST(SuperpixelVote, HistogramModeAndRejection)
{
  const int w2 = 20, h2 = 3, K = 4, D = 64;
  std::vector<float> labels(w2 * h2), merged(w2 * h2);
  for (int x = 0; x < w2; ++x) {
    labels[x] = x < 10 ? 0.0f : 1.0f;
    labels[w2 + x] = 2.0f;
    labels[2 * w2 + x] = 3.0f;
  }
  // Superpixel 0: bins 5 and 7 three times each (the tie keeps 5), no holes.
  const float sp0[10] = {5.2f, 5.9f, 5.0f, 7.1f, 7.3f, 7.8f, 9.0f, 9.5f, 3.0f, 4.0f};
  for (int x = 0; x < 10; ++x) merged[x] = sp0[x];
  // Superpixel 1: one value with integer part 0 in ten, a hole: exactly the rejection share.
  for (int x = 10; x < 20; ++x) merged[x] = x == 15 ? 0.5f : 12.5f;
  // Superpixel 2: one value beyond the histogram (a hole) in twenty; superpixel 3: one -1 in twenty.
  for (int x = 0; x < w2; ++x) {
    merged[w2 + x] = x == 3 ? 70.0f : 20.0f;
    merged[2 * w2 + x] = x == 4 ? -1.0f : 30.0f;
  }

  auto L = toDevice(labels), M = toDevice(merged);
  auto histogram = toDevice(std::vector<int>(K * D, 0));
  auto holes = toDevice(std::vector<int>(K, 0)), pixels = toDevice(std::vector<int>(K, 0));
  auto maximum = toDevice(std::vector<int>(K, -9)), mode = toDevice(std::vector<int>(K, -9));
  ASSERT_EQ(superpixel_histogram(M.data(), L.data(), histogram.data(), holes.data(), pixels.data(), D, K, w2,
                                 h2, Stream()),
            gpu::cudaSuccess);
  ASSERT_EQ(superpixel_mode(histogram.data(), maximum.data(), mode.data(), D, K, Stream()), gpu::cudaSuccess);
  EXPECT_EQ(toHost(pixels), (std::vector<int>{10, 10, 20, 20}));
  EXPECT_EQ(toHost(holes), (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(toHost(maximum), (std::vector<int>{3, 9, 19, 19}));
  EXPECT_EQ(toHost(mode), (std::vector<int>{5, 12, 20, 30}));

  // Centre colours (five planes of K floats): truncated to bytes, clamped at 0 and 255.
  std::vector<float> centres(5 * K, 0.0f);
  const float colour0[K] = {10.7f, -5.0f, 300.0f, 128.0f};
  for (int l = 0; l < K; ++l) centres[l] = colour0[l];
  auto C = toDevice(centres);
  auto colour = toDevice(std::vector<uint8_t>(3 * K, 7));
  ASSERT_EQ(superpixel_reject(colour.data(), mode.data(), holes.data(), pixels.data(), C.data(),
                              kRejectHoleFraction, K, Stream()),
            gpu::cudaSuccess);
  EXPECT_EQ(toHost(mode), (std::vector<int>{5, -1, 20, 30})) << "10 % holes reject, 5 % do not";
  const std::vector<uint8_t> bytes = toHost(colour);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[6], 255);

  auto F = toDevice(std::vector<float>(w2 * h2, 0.0f));
  ASSERT_EQ(superpixel_set_value(F.data(), L.data(), mode.data(), K, w2, h2, Stream()), gpu::cudaSuccess);
  const std::vector<float> filled = toHost(F);
  EXPECT_EQ(filled[0], 5.0f);
  EXPECT_EQ(filled[12], -1.0f);
  EXPECT_EQ(filled[w2 + 3], 20.0f);
  EXPECT_EQ(filled[2 * w2 + 4], 30.0f);
}

// A 60 x 60 quarter map of 6 x 6 superpixels of 10 x 10; the target is the one at column 3, row 3
// (x and y 30..39), a hole; its left, right, upper and lower neighbours hold 10, 20, 30 and 41.
struct FillCase {
  const char* what;
  bool leftColourFar;     // the left neighbour's colour is far from the target's
  bool noEdges;           // the edge map is empty
  bool surroundingHoles;  // every superpixel but the lower neighbour is a hole
  float expected;         // the target's value after one pass
};

TEST(NeighbourFilling, OnePassTakesTheMeanOfSimilarNeighbours)
{
  const int w2 = 60, h2 = 60, K = 36;
  const int target = 3 * 6 + 3, left = target - 1, right = target + 1, up = target - 6, down = target + 6;
  const FillCase cases[] = {
      // 10 border pixels on each side collect their neighbour: (100 + 200 + 300 + 410) / 40.
      {"similar neighbours", false, false, false, 25.0f},
      {"a neighbour of another colour is left out", true, false, false, 30.0f},
      {"holes off superpixel borders never collect", false, true, false, -1.0f},
      {"a superpixel among holes waits", false, false, true, -1.0f},
  };
  std::vector<float> labels(w2 * h2);
  std::vector<uint8_t> edges(w2 * h2, 0);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) labels[y * w2 + x] = static_cast<float>((y / 10) * 6 + x / 10);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      const float l = labels[y * w2 + x];
      const bool border =
          (x > 0 && labels[y * w2 + x - 1] != l) || (x + 1 < w2 && labels[y * w2 + x + 1] != l) ||
          (y > 0 && labels[(y - 1) * w2 + x] != l) || (y + 1 < h2 && labels[(y + 1) * w2 + x] != l);
      edges[y * w2 + x] = border ? 255 : 0;
    }
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> value(K, 50.0f);
    value[left] = 10.0f, value[right] = 20.0f, value[up] = 30.0f, value[down] = 41.0f;
    value[target] = -1.0f;
    if (c.surroundingHoles)
      for (int l = 0; l < K; ++l)
        if (l != down) value[l] = -1.0f;
    std::vector<float> filled(w2 * h2);
    for (int i = 0; i < w2 * h2; ++i) filled[i] = value[static_cast<int>(labels[i])];
    std::vector<uint8_t> colour(3 * K, 100);
    if (c.leftColourFar) colour[3 * left] = 140;

    auto F = toDevice(filled), L = toDevice(labels);
    auto C = toDevice(colour);
    auto E = toDevice(c.noEdges ? std::vector<uint8_t>(w2 * h2, 0) : edges);
    auto A = toDevice(std::vector<int>(K, 0)), B = toDevice(std::vector<int>(K, 0));
    auto sum = toDevice(std::vector<int>(K, 0)), count = toDevice(std::vector<int>(K, 0));
    ASSERT_EQ(segment_fix(F.data(), L.data(), A.data(), B.data(), kSuperpixelSize, K, w2, h2, Stream()),
              gpu::cudaSuccess);
    EXPECT_EQ(toHost(B)[target], 4) << "samples at x, y = 32 and 37";
    ASSERT_EQ(hole_hist(F.data(), C.data(), L.data(), E.data(), kFillColourDistance, sum.data(), count.data(),
                        A.data(), B.data(), kFillNeighbourRatio, kSuperpixelSize, K, w2, h2, Stream()),
              gpu::cudaSuccess);
    ASSERT_EQ(hole_set_value(F.data(), L.data(), sum.data(), count.data(), K, w2, h2, Stream()),
              gpu::cudaSuccess);
    const std::vector<float> after = toHost(F);
    for (int y = 30; y < 40; ++y)
      for (int x = 30; x < 40; ++x) ASSERT_EQ(after[y * w2 + x], c.expected) << x << "," << y;
    // A superpixel that collected nothing keeps its value.
    EXPECT_EQ(after[45 * w2 + 35], 41.0f);
    if (!c.surroundingHoles) {
      EXPECT_EQ(after[5 * w2 + 5], 50.0f);
    }
  }
}

// The launchers count and collect exactly what the per-pixel bodies (what the CUDA backend runs) give over
// every pixel, on maps whose width is not a multiple of the sampling spacing, so that the grid's phase
// changes from row to row.
TEST(NeighbourFilling, LaunchersEqualThePerPixelBodies)
{
  const int sizes[][2] = {{60, 60}, {77, 53}, {41, 33}};
  int sampled = 0, collected = 0;
  for (const auto& size : sizes) {
    const int w2 = size[0], h2 = size[1], K = ((w2 + 9) / 10) * ((h2 + 9) / 10);
    const size_t n = static_cast<size_t>(w2) * h2;
    std::vector<float> labels(n), filled(n);
    std::vector<uint8_t> edges(n);
    const auto holes = depthtest::randomVector<uint8_t>(n, 0, 3, 21);
    const auto values = depthtest::randomVector<uint8_t>(n, 0, 60, 22);
    const auto edgeBits = depthtest::randomVector<uint8_t>(n, 0, 1, 23);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x) {
        const size_t i = static_cast<size_t>(y) * w2 + x;
        labels[i] = static_cast<float>((y / 10) * ((w2 + 9) / 10) + x / 10);
        filled[i] = holes[i] == 0 ? -1.0f : static_cast<float>(values[i]);
        edges[i] = edgeBits[i] != 0 ? 255 : 0;
      }
    const auto colour = depthtest::randomVector<uint8_t>(3 * static_cast<size_t>(K), 98, 102, 24);
    // The bodies over every pixel, on the host.
    const FillGeometry g = fillGeometry(w2, h2, kSuperpixelSize, K);
    std::vector<int> a(K, 0), b(K, 0), sum(K, 0), count(K, 0);
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i)
      segmentFix_kernel(filled.data(), labels.data(), a.data(), b.data(), g, i);
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i)
      hole_hist_kernel(filled.data(), colour.data(), labels.data(), edges.data(), kFillColourDistance,
                       sum.data(), count.data(), a.data(), b.data(), kFillNeighbourRatio, g, i);
    auto F = toDevice(filled), L = toDevice(labels);
    auto C = toDevice(colour), E = toDevice(edges);
    auto A = toDevice(std::vector<int>(K, 0)), B = toDevice(std::vector<int>(K, 0));
    auto S = toDevice(std::vector<int>(K, 0)), N = toDevice(std::vector<int>(K, 0));
    ASSERT_EQ(segment_fix(F.data(), L.data(), A.data(), B.data(), kSuperpixelSize, K, w2, h2, Stream()),
              gpu::cudaSuccess);
    ASSERT_EQ(hole_hist(F.data(), C.data(), L.data(), E.data(), kFillColourDistance, S.data(), N.data(),
                        A.data(), B.data(), kFillNeighbourRatio, kSuperpixelSize, K, w2, h2, Stream()),
              gpu::cudaSuccess);
    EXPECT_EQ(toHost(A), a) << w2 << "x" << h2;
    EXPECT_EQ(toHost(B), b) << w2 << "x" << h2;
    EXPECT_EQ(toHost(S), sum) << w2 << "x" << h2;
    EXPECT_EQ(toHost(N), count) << w2 << "x" << h2;
    for (int k = 0; k < K; ++k) sampled += b[k], collected += count[k];
  }
  // The fixtures exercise both: holes were sampled and some collected a neighbour's disparity.
  EXPECT_GT(sampled, 0);
  EXPECT_GT(collected, 0);
}

TEST(SuperpixelVote, HistogramLauncherEqualsThePerPixelBody)
{
  // Grid labels with strays (a neighbour's label, none, one past the last superpixel) and merged values that
  // are holes, below bin 1, past the last bin or ordinary, in runs and alone, so that the launcher's runs of
  // equal counters break at every kind of change.
  const int sizes[][2] = {{60, 60}, {77, 53}, {41, 7}, {320, 24}};
  const int D = 64;
  for (const auto& size : sizes) {
    const int w2 = size[0], h2 = size[1], columns = (w2 + 9) / 10, K = columns * ((h2 + 9) / 10);
    const size_t n = static_cast<size_t>(w2) * h2;
    const auto stray = depthtest::randomVector<int>(n, 0, 40, 31);
    const auto kind = depthtest::randomVector<int>(n, 0, 9, 32);
    const auto values = depthtest::randomFloats(n, 1.0f, 63.9f, 33);
    std::vector<float> labels(n), merged(n);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x) {
        const size_t i = static_cast<size_t>(y) * w2 + x;
        int l = (y / 10) * columns + x / 10;
        if (stray[i] == 0) l = l + 1 < K ? l + 1 : 0;
        labels[i] = stray[i] == 1 ? -1.0f : (stray[i] == 2 ? static_cast<float>(K) : static_cast<float>(l));
        // Runs of four along the row share a value, so equal bins meet.
        const float v = values[i - x % 4];
        merged[i] = kind[i] == 0 ? -1.0f : kind[i] == 1 ? 0.5f : kind[i] == 2 ? 70.0f : v;
      }
    std::vector<int> histogram(static_cast<size_t>(K) * D, 0), holes(K, 0), pixels(K, 0);
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i)
      histogram_kernel(merged.data(), labels.data(), histogram.data(), holes.data(), pixels.data(), D, K, i);
    for (int threads : {1, 4}) {
      const int saved = omp_get_max_threads();
      omp_set_num_threads(threads);
      auto M = toDevice(merged), L = toDevice(labels);
      auto H = toDevice(std::vector<int>(histogram.size(), 0));
      auto O = toDevice(std::vector<int>(K, 0)), P = toDevice(std::vector<int>(K, 0));
      ASSERT_EQ(
          superpixel_histogram(M.data(), L.data(), H.data(), O.data(), P.data(), D, K, w2, h2, Stream()),
          gpu::cudaSuccess);
      EXPECT_EQ(toHost(H), histogram) << w2 << "x" << h2 << ", " << threads << " threads";
      EXPECT_EQ(toHost(O), holes) << w2 << "x" << h2 << ", " << threads << " threads";
      EXPECT_EQ(toHost(P), pixels) << w2 << "x" << h2 << ", " << threads << " threads";
      omp_set_num_threads(saved);
    }
  }
}

TEST(HoleSubstitution, OnlyFilledHolesAreTrusted)
{
  // Merged hole with a filled value; merged hole the superpixels could not fill; merged disparity.
  auto filled = toDevice(std::vector<float>{12.0f, -1.0f, 12.0f});
  auto merged = toDevice(std::vector<float>{-1.0f, -1.0f, 7.0f});
  auto confidence = toDevice(std::vector<float>{0.3f, 0.3f, 0.3f});
  ASSERT_EQ(hole_filling_sub(filled.data(), merged.data(), confidence.data(), 3, 1, Stream()),
            gpu::cudaSuccess);
  EXPECT_EQ(toHost(merged), (std::vector<float>{12.0f, -1.0f, 7.0f}));
  // A remaining hole must not enter the guided filter as a trusted disparity of -1.
  EXPECT_EQ(toHost(confidence), (std::vector<float>{1.0f, 0.0f, 0.3f}));
}

TEST(RefineCombination, FillsHolesAndKeepsTheCheckedDetail)
{
  struct Case {
    const char* what;
    // trust: the confidence the guided filter gets (check: 0.4); a pixel left a hole gets 0, or its -1
    // would be averaged into the filtered values around it.
    float checked, refined, expected, trust;
  };
  const Case cases[] = {
      {"a checked hole takes the refined value, trusted", -1.0f, 15.0f, 15.0f, 1.0f},
      {"a checked value below 1 is a hole", 0.5f, 15.0f, 15.0f, 1.0f},
      {"both holes", -1.0f, -1.0f, -1.0f, 0.0f},
      {"a refined hole keeps the checked value", 20.0f, -1.0f, 20.0f, 0.4f},
      {"a refined value below 1 is a hole", 20.0f, 0.5f, 20.0f, 0.4f},
      // The coarse refined value never replaces a checked one, however close.
      {"close to the refined value: the checked value", 20.0f, 20.4f, 20.0f, 0.4f},
      {"within the far band: the checked value", 20.0f, 20.5f, 20.0f, 0.4f},
      {"on the far band", 20.0f, 19.25f, 20.0f, 0.4f},
      {"beyond the far band: unreliable", 20.0f, 21.0f, -1.0f, 0.0f},
      // Two pixels of disparity are 40 cm at two metres: no longer a plausible sub-pixel disagreement.
      {"two pixels off the refined value: unreliable", 20.0f, 18.0f, -1.0f, 0.0f},
      {"a checked value below 1 with a refined hole", 0.5f, -1.0f, -1.0f, 0.0f},
  };
  std::vector<float> checked, refined;
  for (const Case& c : cases) checked.push_back(c.checked), refined.push_back(c.refined);
  const int n = static_cast<int>(checked.size());
  auto W = toDevice(checked), R = toDevice(refined), K = toDevice(std::vector<float>(n, 0.4f));
  ASSERT_EQ(refine_combine(W.data(), K.data(), R.data(), kRefineFarBand, n, 1, Stream()), gpu::cudaSuccess);
  const std::vector<float> out = toHost(W), trust = toHost(R), confidence = toHost(K);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[i], cases[i].expected) << cases[i].what;
    EXPECT_EQ(trust[i], cases[i].trust) << cases[i].what;
    EXPECT_EQ(confidence[i], 0.4f) << "the check's confidence stays: " << cases[i].what;
  }
}

TEST(TemporalMerge, EachRefineFrameAdvancesTheProcessWideSlot)
{
  const int w = 160, h = 120;
  const std::vector<uint8_t> wide = depthtest::texture(w + 8, h, 3);
  std::vector<uint8_t> left(w * h), right(w * h), colour(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      left[y * w + x] = wide[y * (w + 8) + x];
      right[y * w + x] = wide[y * (w + 8) + x + 8];
      for (int c = 0; c < 4; ++c) colour[(y * w + x) * 4 + c] = left[y * w + x];
    }
  auto L = toDevice(left), R = toDevice(right), C = toDevice(colour);
  sgm::StereoSGM::Builder b(sgm::SizeConfig{w, h, 64}, sgm::InoutConfig{8, 32, 3, sgm::OUTPUT_DISPARITY});
  b.setGuidedFilterSizeLayer0(5).setHalfResFlag(false).setTolerance(2.0f);
  sgm::StereoSGM engine(b);
  int& slot = depthProcessState().temporalSlot;
  const int start = slot;
  void* map = nullptr;
  engine.execute(L.data(), R.data(), &map, nullptr, nullptr, C.data(), 0);
  EXPECT_EQ(slot, start) << "without refine the ring stays";
  engine.SetRefineFlag(true);
  for (int frame = 1; frame <= 4; ++frame) {
    engine.execute(L.data(), R.data(), &map, nullptr, nullptr, C.data(), 0);
    EXPECT_EQ(slot, (start + frame) % 3);
  }
  // Without the colour image the engine cannot segment and stays off the superpixel path.
  engine.execute(L.data(), R.data(), &map, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(slot, (start + 4) % 3);
}

}  // namespace
