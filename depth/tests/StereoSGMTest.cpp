// The single-level engine: its settings record, its checks, the order in which it runs the stages (against
// the same stages run one by one), its outputs and hand-out modes, and the holder of the C interface.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "DepthKernels.h"
#include "DepthProcessState.h"
#include "DepthTestUtil.h"
#include "StereoSGM.h"

using namespace sgm;
using depthtest::toDevice;
using depthtest::toHost;
namespace gpu = Quor::gpu;

namespace {

// Starts a test from plain settings: 8-bit input, 32-bit output, generalized census, no AD term,
// full resolution. Fields not set here keep the constructor's defaults, among them radius 6,
// median 3 and threshold 0.05, so a test that wants an unfiltered map has to set the radius to 0
// itself.
StereoSGM::Builder builder(int w, int h, int D)
{
  StereoSGM::Builder b(SizeConfig{w, h, D}, InoutConfig{8, 32, 1, OUTPUT_DISPARITY});
  b.setTolerance(-1.0f).setGeneralized(true).setADCensus(false).setHalfResFlag(false);
  return b;
}

TEST(StereoSGMBuilder, ConstructorDefaultsAndSetters)
{
  StereoSGM::Builder b(SizeConfig{64, 32, 128}, InoutConfig{8, 32, 3, OUTPUT_DISTANCE});
  EXPECT_EQ(b.size.width, 64);
  EXPECT_EQ(b.inout.inputType, 3);
  EXPECT_FLOAT_EQ(b.confidenceThreshold, 0.05f);
  EXPECT_EQ(b.medianFilterSize, 3);
  EXPECT_EQ(b.priorDisparityL, nullptr);
  EXPECT_EQ(b.priorDisparityR, nullptr);
  EXPECT_DOUBLE_EQ(b.camera.baseline, 1.0);
  EXPECT_DOUBLE_EQ(b.camera.focalLength, 1.0);
  EXPECT_EQ(b.layer, 1);
  EXPECT_EQ(b.guidedFilterSizeLayer0, 6);
  EXPECT_EQ(b.guidedFilterSizeLayer1, 6);
  EXPECT_FALSE(b.refine);
  float prior = 0;
  // Each setter returns a reference to the builder it was called on, which is what lets the chain
  // work; the address comparison below would fail if one returned a copy. Nearly every value
  // differs from its default, so a setter that stored nothing shows up.
  StereoSGM::Builder& same = b.setSize({32, 16, 64})
                                 .setCameraParameter({0.06, 400.0})
                                 .setConfidenceValue(-1.0f)
                                 .setMedianFilterSize(5)
                                 .setPirorDisparityL(&prior)
                                 .setPirorDisparityR(&prior)
                                 .setLayer(0)
                                 .setGuidedFilterSizeLayer0(3)
                                 .setGuidedFilterSizeLayer1(4)
                                 .setTolerance(2.0f)
                                 .setGeneralized(false)
                                 .setADCensus(true)
                                 .setRefineFlag(true)
                                 .setHalfResFlag(true);
  EXPECT_EQ(&same, &b);
  EXPECT_EQ(b.size.disparitySize, 64);
  EXPECT_DOUBLE_EQ(b.camera.focalLength, 400.0);
  EXPECT_EQ(b.priorDisparityR, &prior);
  EXPECT_EQ(b.guidedFilterSizeLayer1, 4);
  EXPECT_TRUE(b.adCensus && b.refine && b.halfRes && !b.generalized);
}

struct BadConfig {
  int width, height, D, inputBits, outputBits;
  // Compared word for word with what(), so rewording a message in the engine means changing it
  // here too.
  const char* message;
};

class StereoSGMConfigTest : public ::testing::TestWithParam<BadConfig> {};

// The constructor does the checking, so building the engine is enough and no frame is run. Only
// std::runtime_error is caught: an exception of another type escapes the body and fails the case.
TEST_P(StereoSGMConfigTest, ThrowsBeforeAllocating)
{
  const BadConfig c = GetParam();
  StereoSGM::Builder b = builder(c.width, c.height, c.D);
  b.setInoutType({c.inputBits, c.outputBits, 1, 0});
  try {
    StereoSGM engine(b);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Rows with several faults fix the order of the checks: 641 x 480 with 96 disparities and 32/16
// bits breaks three rules, yet must report the odd width. Zero is even, so a width of 0 passes the
// parity rule and needs the message about positive sizes. An unsupported input depth of 32 bits
// gives the same message as a wrong output depth.
INSTANTIATE_TEST_SUITE_P(
    Configs, StereoSGMConfigTest,
    ::testing::Values(BadConfig{641, 480, 64, 8, 32, "width and height must be even"},
                      BadConfig{640, 481, 64, 8, 32, "width and height must be even"},
                      BadConfig{641, 480, 96, 32, 16, "width and height must be even"},  // checked first
                      BadConfig{640, 480, 64, 32, 32, "depth bits must be 32"},
                      BadConfig{640, 480, 64, 8, 16, "depth bits must be 32"},
                      BadConfig{640, 480, 96, 8, 32, "disparity size must be 64 or 128"},
                      BadConfig{640, 480, 96, 16, 32, "disparity size must be 64 or 128"},
                      BadConfig{0, 480, 64, 8, 32, "width and height must be positive"}));

// A rectified pair with a known disparity: a step from `near` (left half) to `far` (right half).
struct SyntheticPair {
  // Both images are row-major with one byte per pixel and no padding, so pixel (x, y) is at y *
  // width + x.
  int width, height;
  std::vector<uint8_t> left, right;
};

// The step is placed at w / 2 of the right image, so in the left image it lies further right by
// the disparity. With w = 96 and disparities 9 and 17, right columns 0 to 47 show left columns 9
// to 56 and column 48 shows 65; left columns 57 to 64 have no partner.
SyntheticPair syntheticPair(int w, int h, int nearD, int farD, uint32_t seed)
{
  // The texture is wider than the images so that the right image has real content at its right
  // edge. The largest index read is w - 1 + max(nearD, farD), one less than the last texture
  // column.
  const int margin = std::max(nearD, farD) + 1;
  const auto base = depthtest::texture(w + margin, h, seed);
  SyntheticPair p{w, h, std::vector<uint8_t>(w * h), std::vector<uint8_t>(w * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.left[y * w + x] = base[y * (w + margin) + x];
  // Right pixel x sees what the left image shows at x + d.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = x < w / 2 ? nearD : farD;
      p.right[y * w + x] = base[y * (w + margin) + std::min(w + margin - 1, x + d)];
    }
  return p;
}

struct EngineOutputs {
  std::vector<float> map, confidence;
};

// Runs one frame and returns host copies. The confidence buffer starts at 7, a value the tests do
// not expect back, so a map of zeros proves that the engine wrote it. The device inputs are locals
// that live until execute has returned and the outputs are in host memory.
EngineOutputs runEngine(StereoSGM& engine, const SyntheticPair& p, bool wantConfidence = true)
{
  auto l = toDevice(p.left), r = toDevice(p.right);
  EngineOutputs o{std::vector<float>(p.width * p.height), std::vector<float>(p.width * p.height, 7.0f)};
  // Outputs are passed as pointers to pointers: with input type 1 the engine copies to the address
  // stored here, while with bit 1 set it replaces the address with its own.
  void* out = o.map.data();
  void* conf = o.confidence.data();
  engine.execute(l.data(), r.data(), &out, wantConfidence ? &conf : nullptr, nullptr, nullptr, 0);
  return o;
}

// One combination of settings, given both to the engine and to the reference. A radius of 0 turns
// the guided filter off and a negative threshold turns the consistency check off; a threshold of 0
// still runs the check.
struct PipelineCase {
  int D, radius;
  float threshold, tolerance;
  bool generalized, adCensus;
  int median;
};

// The stages one by one through the launchers, with the eight paths aggregated separately.
EngineOutputs referencePipeline(const SyntheticPair& p, const PipelineCase& c)
{
  using namespace sgm::details;
  const int w = p.width, h = p.height, D = c.D;
  const size_t n = static_cast<size_t>(w) * h;
  auto l = toDevice(p.left), r = toDevice(p.right);
  gpu::DeviceBuffer<uint64_t> cl(n), cr(n);
  census(l.data(), cl.data(), w, h, c.generalized, Stream());
  census(r.data(), cr.data(), w, h, c.generalized, Stream());
  // One byte for each pixel and disparity: 96 x 40 pixels with 64 disparities take 245,760
  // entries. The aggregated volume has the same count in 16 bits, since it holds sums over eight
  // paths.
  gpu::DeviceBuffer<uint8_t> cost(n * D);
  // Null images leave the cost to the census codes alone; the AD term needs the grey values as
  // well.
  matching_cost(cl.data(), cr.data(), c.adCensus ? l.data() : nullptr, c.adCensus ? r.data() : nullptr,
                cost.data(), w, h, D, Stream());
  gpu::DeviceBuffer<uint16_t> s(n * D);
  // The eight calls below add into this one volume, so it has to start at zero; leftover memory
  // would become part of the sums.
  s.Fill(0);
  for (int path = 0; path < 8; ++path) aggregate_path(cost.data(), s.data(), w, h, D, path, Stream());
  gpu::DeviceBuffer<float> rawL(n), rawR(n), best(n), second(n), dl(n), dr(n), conf(n), guided(n);
  // The two null pointers are the priors, so the search covers the full disparity range. The best
  // and second-best costs are kept because the consistency check reads them for the confidence.
  winner_takes_all(rawL.data(), rawR.data(), best.data(), second.data(), s.data(), w, h, D, nullptr, nullptr,
                   Stream());
  median_filter(rawL.data(), dl.data(), w, h, c.median, Stream());
  median_filter(rawR.data(), dr.data(), w, h, c.median, Stream());
  // When the check is skipped nothing else fills the confidence, so it is zeroed first, as the
  // engine's own buffer is.
  std::vector<float> zeros(n, 0.0f);
  conf.Upload(zeros.data(), n);
  // The flag c.radius > 0 picks the check's guided variant, which keeps more pixels when a filter
  // will follow. The check therefore depends on the radius even though it runs before the filter.
  if (c.threshold >= 0)
    check_consistency(dl.data(), dr.data(), s.data(), best.data(), second.data(), conf.data(), l.data(), w, h,
                      D, c.threshold, c.radius > 0, 0, Stream());
  // Without a filter the checked left map is the final one; otherwise the result comes from the
  // separate guided buffer.
  if (c.radius <= 0) return {toHost(dl), toHost(conf)};
  std::vector<float> invalid(n, -1.0f);
  guided.Upload(invalid.data(), n);  // the engine's guided buffer starts invalid
  gpu::DeviceBuffer<uint8_t> scratch(guidedFilterScratchBytes(w, h));
  guided_filter(guided.data(), dl.data(), l.data(), conf.data(), w, h, c.radius, c.tolerance, c.threshold,
                scratch.data(), Stream());
  return {toHost(guided), toHost(conf)};
}

class StereoSGMPipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// Runs the whole engine and the stage-by-stage reference on the same pair and compares the maps
// bit for bit. No tolerance is needed, because both are expected to do the same arithmetic; a
// stage moved, dropped or given another argument shows up as a difference.
TEST_P(StereoSGMPipelineTest, RunsTheStagesInOrder)
{
  const PipelineCase c = GetParam();
  const SyntheticPair p = syntheticPair(96, 40, 9, 17, 3);
  StereoSGM::Builder b = builder(p.width, p.height, c.D);
  b.setGuidedFilterSizeLayer0(c.radius).setConfidenceValue(c.threshold).setTolerance(c.tolerance);
  b.setGeneralized(c.generalized).setADCensus(c.adCensus).setMedianFilterSize(c.median);
  StereoSGM engine(b);
  const EngineOutputs got = runEngine(engine, p);
  const EngineOutputs want = referencePipeline(p, c);
  EXPECT_EQ(got.map, want.map);
  if (c.threshold >= 0) {
    EXPECT_EQ(got.confidence, want.confidence);
  } else {
    // Without the check the confidence map is never written: it keeps its initial zeros.
    EXPECT_EQ(got.confidence, std::vector<float>(got.confidence.size(), 0.0f));
  }
}

// The rows vary the census type, the AD term, the disparity count, the median size and the filter.
// The last row is the one with a negative threshold, and so the one that takes the zero-confidence
// branch.
INSTANTIATE_TEST_SUITE_P(Settings, StereoSGMPipelineTest,
                         ::testing::Values(PipelineCase{64, 0, 0.0f, -1.0f, true, false, 3},
                                           PipelineCase{128, 7, 0.05f, 5.0f, true, false, 3},
                                           PipelineCase{64, 9, 0.05f, 2.0f, true, true,
                                                        3},  // radius 9 acts as 7
                                           PipelineCase{64, 3, 0.2f, -1.0f, false, false, 5},
                                           PipelineCase{64, 0, -1.0f, -1.0f, true, false, 1}));

// Checks the result against the truth instead of against other code. The radius of 0 keeps the
// guided filter from smoothing the map, and the threshold of 0 still lets the check mark pixels
// invalid.
TEST(StereoSGM, RecoversAKnownDisparity)
{
  const SyntheticPair p = syntheticPair(160, 60, 12, 25, 5);
  StereoSGM engine(builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(0.0f));
  const auto map = runEngine(engine, p).map;
  int valid = 0, right = 0;
  // Starting at column 30 skips the left strip, where a pixel's partner at x - d would fall
  // outside the right image.
  for (int y = 4; y < p.height - 4; ++y)
    for (int x = 30; x < p.width - 5; ++x) {
      // With w = 160 this leaves out columns 51 to 109. In the left image disparity 12 holds up to
      // column 91, columns 92 to 104 have no partner, and 25 starts at 105, so testing x < w / 2
      // is right only outside this band.
      if (std::abs(x - p.width / 2) < 30) continue;  // around the step occlusion changes the answer
      const float d = map[y * p.width + x];
      // A negative value marks a rejected pixel. It counts neither for nor against the accuracy;
      // the minimum on valid below keeps a nearly empty map from passing.
      if (d < 0) continue;
      ++valid;
      right += std::fabs(d - (x < p.width / 2 ? 12 : 25)) <= 1.0f;
    }
  // The loops visit 66 columns of 52 rows, 3432 pixels, so a bit under a third of them must have a
  // depth.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(right, valid * 95 / 100);
}

// Changing the OpenMP thread count would carry over into later tests. googletest builds a new
// fixture for each test, so saved_ holds the count from before the body, and TearDown restores it
// even when an ASSERT leaves the body early.
class StereoSGMThreadsTest : public ::testing::Test {
protected:
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = omp_get_max_threads();
};

TEST_F(StereoSGMThreadsTest, SameMapOnOneAndManyThreads)
{
  const SyntheticPair p = syntheticPair(320, 48, 20, 41, 9);
  StereoSGM::Builder b = builder(p.width, p.height, 128);
  b.setGuidedFilterSizeLayer0(7).setConfidenceValue(0.05f).setTolerance(5.0f);
  omp_set_num_threads(1);
  StereoSGM one(b);
  const EngineOutputs single = runEngine(one, p);
  omp_set_num_threads(8);
  // A second engine is built after the count has changed, so that construction as well as the
  // frame runs with eight threads.
  StereoSGM many(b);
  const EngineOutputs eight = runEngine(many, p);
  EXPECT_EQ(single.map, eight.map);
  EXPECT_EQ(single.confidence, eight.confidence);
}

// On the superpixel path the segmentation runs beside the matching whenever there are two participants or
// more (the matching then takes one fewer); over frames that go through the merge's history ring, the maps,
// confidences and labels must be those of one thread running every stage in turn.
TEST_F(StereoSGMThreadsTest, SuperpixelPathSameWithTheSegmentationBesideTheMatching)
{
  const int w = 320, h = 96;
  std::vector<SyntheticPair> frames;
  std::vector<std::vector<uint8_t>> colours;
  // The near disparity goes from 14 to 17 and the seeds change too, so the frames differ and a
  // history slot mixed up in the merge would change the result.
  for (uint32_t f = 0; f < 4; ++f) {
    frames.push_back(syntheticPair(w, h, 14 + static_cast<int>(f), 37, 21 + f));
    const auto tint = depthtest::texture(w, h, 90 + f);
    std::vector<uint8_t> colour(4 * static_cast<size_t>(w) * h);
    // The first channel is the left image, the third an independent texture and the second their
    // mean: left 100 and tint 200 give 100, 150, 200, 255. The sum is computed as int, so it
    // cannot wrap before it is halved.
    for (int i = 0; i < w * h; ++i) {
      colour[4 * i + 0] = frames.back().left[i];
      colour[4 * i + 1] = static_cast<uint8_t>((frames.back().left[i] + tint[i]) / 2);
      colour[4 * i + 2] = tint[i];
      colour[4 * i + 3] = 255;
    }
    colours.push_back(colour);
  }
  // Runs the whole sequence with the given thread count on a new engine and returns three vectors
  // per frame: map, confidence, labels. The count is set before the engine is built.
  auto run = [&](int threads) {
    omp_set_num_threads(threads);
    StereoSGM::Builder b = builder(w, h, 128);
    b.setGuidedFilterSizeLayer0(7).setConfidenceValue(0.05f).setTolerance(5.0f).setRefineFlag(true);
    // Baseline times focal length is 0.06 x 280 = 16.8, so a disparity of 14 becomes a distance of
    // 1.2.
    b.setInoutType({8, 32, 1, OUTPUT_DISTANCE}).setCameraParameter({0.06, 280.0});
    StereoSGM engine(b);
    // The merge's ring of history slots is the process's: every run starts it afresh.
    details::depthProcessState().temporalSlot = 0;
    // This switch is in the same process-wide state as the slot, so each run sets it instead of
    // relying on what ran before.
    details::depthProcessState().temporalMerge = true;
    std::vector<std::vector<float>> results;
    for (size_t f = 0; f < frames.size(); ++f) {
      auto l = toDevice(frames[f].left), r = toDevice(frames[f].right);
      auto colour = toDevice(colours[f]);
      std::vector<float> map(w * h, 3.0f), confidence(w * h, 3.0f), labels(w * h, 3.0f);
      void* out = map.data();
      void* conf = confidence.data();
      void* lab = labels.data();
      // One engine takes the four frames in order; a new engine or another order would give the
      // merge a different history.
      engine.execute(l.data(), r.data(), &out, &conf, &lab, colour.data(), 0);
      results.push_back(map);
      results.push_back(confidence);
      results.push_back(labels);
    }
    return results;
  };
  const auto single = run(1);
  // Guards the comparison: maps made up mostly of invalid pixels would agree between thread counts
  // without showing much.
  int holes = 0;
  for (float v : single[0]) holes += v < 0;
  ASSERT_LT(holes, w * h / 2);  // depth where the texture is
  // Two is the smallest count at which the segmentation runs beside the matching, which is then
  // left with one participant; three and eight leave it two and seven.
  for (int threads : {2, 3, 8}) {
    const auto many = run(threads);
    ASSERT_EQ(many.size(), single.size());
    // Results are flat with three entries per frame, so index 7 is frame 2, output 1, the
    // confidence.
    for (size_t i = 0; i < single.size(); ++i)
      EXPECT_EQ(many[i], single[i]) << threads << " threads, frame " << i / 3 << ", output " << i % 3;
  }
}

TEST(StereoSGM, DistanceOutputAndFinalDisparity)
{
  const SyntheticPair p = syntheticPair(96, 40, 9, 17, 11);
  StereoSGM::Builder b = builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(0.0f);
  // The product 0.5 x 100 = 50 is the distance at disparity 1, the numerator used in the expected
  // values below.
  b.setCameraParameter({0.5, 100.0});
  StereoSGM disparityEngine(b);
  const auto disparity = runEngine(disparityEngine, p).map;
  b.setInoutType({8, 32, 1, OUTPUT_DISTANCE});
  StereoSGM engine(b);
  EXPECT_EQ(engine.GetDepthType(), OUTPUT_DISTANCE);
  const auto distance = runEngine(engine, p).map;
  // Invalid pixels stay at -1 instead of being divided. Disparities from 0 up to 1 are treated as
  // 1, which caps the distance at 50 and avoids a division by zero; a disparity of 12.5 gives 4.
  for (size_t i = 0; i < distance.size(); ++i) {
    const float d = disparity[i];
    const float want = d < 0 ? -1.0f : (d < 1.0f ? 50.0f : static_cast<float>(50.0 / d));
    ASSERT_FLOAT_EQ(distance[i], want) << i;
  }
  // The getters read the final disparity of the last frame, before its conversion.
  std::vector<float> again(distance.size()), distances(distance.size());
  void* dst = again.data();
  // With false the getter copies into the buffer that dst points at; with true it stores a device
  // pointer in dst instead.
  engine.GetDepthDisparity(&dst, false);
  EXPECT_EQ(again, disparity);
  dst = distances.data();
  engine.GetDepthDistance(&dst, false);
  EXPECT_EQ(distances, distance);
  // Any other depth type than 1 gives disparities.
  engine.SetDepthType(static_cast<OutputType>(2));
  EXPECT_EQ(runEngine(engine, p).map, disparity);
}

TEST(StereoSGM, HandsOutDevicePointersWithInputTypeBit1)
{
  const SyntheticPair p = syntheticPair(96, 40, 9, 17, 13);
  StereoSGM::Builder b = builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(0.0f);
  StereoSGM copying(b);
  const EngineOutputs copied = runEngine(copying, p);
  // Input type 3 is bit 0, as in the other tests, plus bit 1, which switches the outputs from
  // copying to handing out pointers.
  b.setInoutType({8, 32, 3, OUTPUT_DISPARITY});
  StereoSGM engine(b);
  auto l = toDevice(p.left), r = toDevice(p.right);
  // Both start null, so a non-null value afterwards must have been stored by the engine.
  void* out = nullptr;
  void* conf = nullptr;
  engine.execute(l.data(), r.data(), &out, &conf, nullptr, nullptr, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(conf, nullptr);
  const size_t n = copied.map.size();
  std::vector<float> map(n), confidence(n);
  // The pointers refer to device memory, so the values are brought over with Memcpy before
  // comparing. The engine is still alive here, and the test does not free what it was handed.
  gpu::Memcpy(map.data(), out, n * sizeof(float), gpu::MemcpyDeviceToHost);
  gpu::Memcpy(confidence.data(), conf, n * sizeof(float), gpu::MemcpyDeviceToHost);
  EXPECT_EQ(map, copied.map);
  EXPECT_EQ(confidence, copied.confidence);
  // The right disparity: handed out or copied, the same map.
  void* handed = nullptr;
  engine.GetDepthDisparityRight(&handed, true);
  ASSERT_NE(handed, nullptr);
  std::vector<float> rightCopy(n, 5.0f), rightHanded(n);
  void* dst = rightCopy.data();
  engine.GetDepthDisparityRight(&dst, false);
  gpu::Memcpy(rightHanded.data(), handed, n * sizeof(float), gpu::MemcpyDeviceToHost);
  EXPECT_EQ(rightCopy, rightHanded);
}

TEST(StereoSGM, HalfResolutionNeverFilters)
{
  const SyntheticPair p = syntheticPair(96, 40, 9, 17, 15);
  const PipelineCase checkedOnly{64, 0, 0.05f, -1.0f, true, false, 3};
  StereoSGM::Builder b = builder(p.width, p.height, 64).setConfidenceValue(0.05f);
  // With the radius above 0 the check keeps more (its guided variant); the map is still not filtered.
  b.setGuidedFilterSizeLayer0(7).setRefineFlag(true).setHalfResFlag(true);
  StereoSGM engine(b);
  PipelineCase guidedCheck = checkedOnly;
  guidedCheck.radius = 7;
  EngineOutputs want = referencePipeline(p, checkedOnly);
  // The reference with radius 7 filters; rebuild its checked map with the guided flag but no filter.
  {
    StereoSGM::Builder full =
        builder(p.width, p.height, 64).setConfidenceValue(0.05f).setGuidedFilterSizeLayer0(7);
    // Differs from the engine above only in the refine flag, so equal maps also show that this
    // flag changes nothing in the map at half resolution.
    StereoSGM unfiltered(full.setHalfResFlag(true));
    want = runEngine(unfiltered, p);
  }
  const EngineOutputs got = runEngine(engine, p);
  EXPECT_EQ(got.map, want.map);
  // The full-resolution reference with radius 7 does filter. Requiring a difference shows that the
  // filter has a visible effect on this pair, so the equality above is not a coincidence.
  EXPECT_NE(got.map, referencePipeline(p, guidedCheck).map);
}

TEST(StereoSGM, LabelsOnlyOnTheSuperpixelPath)
{
  const SyntheticPair p = syntheticPair(160, 80, 9, 17, 17);
  StereoSGM::Builder b = builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(0.0f);
  StereoSGM engine(b);
  auto l = toDevice(p.left), r = toDevice(p.right);
  std::vector<uint8_t> colourHost(4 * p.left.size());
  for (size_t i = 0; i < p.left.size(); ++i)
    for (int c = 0; c < 3; ++c) colourHost[4 * i + c] = p.left[i];
  auto colour = toDevice(colourHost);
  const size_t n = p.left.size();
  // Labels are never negative, so -7 marks an entry that was not written.
  std::vector<float> map(n), labels(n, -7.0f);
  void* out = map.data();
  void* labelOut = labels.data();
  // Not on the superpixel path: the label buffer is left alone.
  engine.execute(l.data(), r.data(), &out, nullptr, &labelOut, colour.data(), 0);
  EXPECT_EQ(labels, std::vector<float>(n, -7.0f));
  // The engine was built without the flag, so this also covers turning the superpixel path on
  // between frames.
  engine.SetRefineFlag(true);
  engine.execute(l.data(), r.data(), &out, nullptr, &labelOut, colour.data(), 0);
  // Superpixels of 10 x 10 at half size: 8 x 4 labels of the 80 x 40 half image.
  int distinct = 0;
  std::vector<bool> seen(32, false);
  // The buffer has an entry for each full-size pixel, and each must hold a label from 0 to 31. The
  // asserts come before the lookup because the value is used as an index into seen.
  for (float v : labels) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 32.0f);
    if (!seen[static_cast<int>(v)]) seen[static_cast<int>(v)] = true, ++distinct;
  }
  // More than half of the 32 labels must occur, which a constant or nearly constant label map
  // would fail.
  EXPECT_GT(distinct, 16);
  // A null label pointer pointer is fine on the superpixel path too.
  engine.execute(l.data(), r.data(), &out, nullptr, nullptr, colour.data(), 0);
}

TEST(StereoSGM, PriorsRestrictTheSearch)
{
  const SyntheticPair p = syntheticPair(96, 40, 10, 10, 19);
  const size_t n = p.left.size();
  // The true disparity is 10 and the prior is 40, deliberately far apart: an unrestricted search
  // would find 10, so values near 40 can come only from the band.
  std::vector<float> priorHost(n, 40.0f);
  auto prior = toDevice(priorHost);
  // A negative threshold turns the consistency check off, so it cannot reject the forced matches
  // and leave the map empty.
  StereoSGM::Builder b =
      builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(-1.0f);
  // The builder stores the bare pointer, so the device buffer has to outlive the engine's frames;
  // it is declared before the engine and thus destroyed after it.
  b.setPirorDisparityL(prior.data()).setPirorDisparityR(prior.data());
  StereoSGM engine(b);
  const auto map = runEngine(engine, p).map;
  int inBand = 0;
  for (float d : map) {
    ASSERT_TRUE(d < 0 || (d >= 23.5f && d <= 56.5f)) << d;  // 40 +- 16 and the sub-pixel offset
    inBand += d >= 0;
  }
  // Invalid pixels pass the range test above, so an all-invalid map has to be ruled out
  // separately.
  EXPECT_GT(inBand, 0);
}

TEST(StereoSGM, ReleasedEngineDoesNothing)
{
  const SyntheticPair p = syntheticPair(64, 32, 5, 5, 21);
  StereoSGM engine(builder(p.width, p.height, 64));
  engine.release();
  // A second release must be harmless. Afterwards execute and the getter return without touching
  // the caller's buffer, which the fill value of 3 shows.
  engine.release();
  std::vector<float> map(p.left.size(), 3.0f);
  auto l = toDevice(p.left), r = toDevice(p.right);
  void* out = map.data();
  engine.execute(l.data(), r.data(), &out, nullptr, nullptr, nullptr, 0);
  engine.GetDepthDisparity(&out, false);
  EXPECT_EQ(map, std::vector<float>(map.size(), 3.0f));
}

// Checks storage only, with no frame run. The new values differ from those the engine was built
// with, so a setter without effect is noticed.
TEST(StereoSGM, SettersAndGettersStoreTheFields)
{
  StereoSGM engine(builder(64, 32, 64).setCameraParameter({0.25, 300.0}).setGuidedFilterSizeLayer0(5));
  EXPECT_DOUBLE_EQ(engine.GetBaseline(), 0.25);
  EXPECT_DOUBLE_EQ(engine.GetFocalLength(), 300.0);
  EXPECT_EQ(engine.GetFilterRadius(), 5);
  engine.SetBaseline(2.0);
  engine.SetConfidence_TH(0.3f);
  engine.SetFilterRadius(9);  // stored as given; the filter clamps it
  engine.SetMedianFilterSize(0);
  engine.SetTolerance(1.5f);
  engine.SetCensusType(false);
  engine.SetADCensusMode(true);
  engine.SetRefineFlag(true);
  EXPECT_DOUBLE_EQ(engine.GetBaseline(), 2.0);
  EXPECT_FLOAT_EQ(engine.GetConfidence_TH(), 0.3f);
  EXPECT_EQ(engine.GetFilterRadius(), 9);
  EXPECT_EQ(engine.GetMedianFilterSize(), 0);
  EXPECT_FLOAT_EQ(engine.GetTolerance(), 1.5f);
  EXPECT_FALSE(engine.GetCensusType());
  EXPECT_TRUE(engine.GetADCensusMode());
  EXPECT_TRUE(engine.GetRefineFlag());
}

TEST(StereoSGM, SegmenterOutlivesAReplacedEngine)
{
  const SyntheticPair p = syntheticPair(160, 80, 9, 17, 23);
  StereoSGM::Builder b = builder(p.width, p.height, 64).setRefineFlag(true);
  // Held by pointer so that it can be destroyed while the second engine is still in use.
  auto first = std::make_unique<StereoSGM>(b);
  StereoSGM second(b);  // replaces the process-wide segmenter
  first.reset();        // the first engine's segmenter goes with it; the second keeps its own
  auto l = toDevice(p.left), r = toDevice(p.right);
  std::vector<uint8_t> colourHost(4 * p.left.size(), 90);
  auto colour = toDevice(colourHost);
  std::vector<float> map(p.left.size()), labels(p.left.size(), -7.0f);
  void* out = map.data();
  void* labelOut = labels.data();
  second.execute(l.data(), r.data(), &out, nullptr, &labelOut, colour.data(), 0);
  // A label of -7 here would mean that the second engine had lost its segmenter when the first was
  // destroyed.
  for (float v : labels) ASSERT_GE(v, 0.0f);
}

// ---- the holder -----------------------------------------------------------------------------------------

TEST(DepthEngineHolder, EmptyHolderAnswersNeutrally)
{
  DepthEngine holder;
  EXPECT_EQ(holder.get(), nullptr);
  holder.SetBaseline(3.0);
  // With no engine inside, the call must return before it looks at its arguments, which are all
  // null here.
  holder.execute(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_DOUBLE_EQ(holder.GetBaseline(), 0.0);
  EXPECT_EQ(holder.GetFilterRadius(), 0);
  EXPECT_FALSE(holder.GetCensusType());
  // The fallback is a valid enum value, so a caller cannot tell an empty holder from a disparity
  // engine by this getter; get() does tell them apart.
  EXPECT_EQ(holder.GetDepthType(), OUTPUT_DISPARITY);
  holder.release();
}

TEST(DepthEngineHolder, ForwardsAndReleases)
{
  const SyntheticPair p = syntheticPair(96, 40, 9, 17, 25);
  StereoSGM::Builder b = builder(p.width, p.height, 64).setGuidedFilterSizeLayer0(0).setConfidenceValue(0.0f);
  StereoSGM direct(b);
  const auto want = runEngine(direct, p).map;
  DepthEngine holder;
  // The holder takes over the raw pointer, so the test does not delete it.
  holder.reset(new StereoSGM(b));
  // Sets the value the builder already gave, so the forwarding is exercised while the map can
  // still be compared with the direct engine's.
  holder.SetMedianFilterSize(3);
  EXPECT_EQ(holder.GetMedianFilterSize(), 3);
  auto l = toDevice(p.left), r = toDevice(p.right);
  std::vector<float> map(want.size());
  void* out = map.data();
  holder.execute(l.data(), r.data(), &out, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(map, want);
  holder.reset(new StereoSGM(b));  // the first engine is destroyed
  holder.release();
  EXPECT_EQ(holder.get(), nullptr);
}

}  // namespace
