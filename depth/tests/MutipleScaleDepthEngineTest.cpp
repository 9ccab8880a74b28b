// The two-level engine: the settings of its layers, the sizes it refuses, which layers its setters reach,
// host and device input, and the half-size result that restricts the full-size search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DepthProcessState.h"
#include "DepthTestUtil.h"
#include "MutipleScaleDepthEngine.h"
#include "StereoSGM.h"

using namespace sgm;
using depthtest::toDevice;
namespace gpu = Quor::gpu;

namespace {

constexpr int kW = 160, kH = 120;

StereoSGM::Builder builder(int w, int h, int inputType, OutputType output = OUTPUT_DISPARITY)
{
  StereoSGM::Builder b(SizeConfig{w, h, 64}, InoutConfig{8, 32, inputType, output});
  b.setGuidedFilterSizeLayer0(5)
      .setGuidedFilterSizeLayer1(3)
      .setConfidenceValue(0.05f)
      .setTolerance(2.0f)
      .setGeneralized(true)
      .setADCensus(false)
      .setMedianFilterSize(3)
      .setCameraParameter(CameraParameter{0.06, 400.0});
  return b;
}

// A textured gray pair of disparity `shift`.
struct GrayPair {
  std::vector<uint8_t> left, right;
};

GrayPair grayPair(int w, int h, int shift)
{
  const std::vector<uint8_t> wide = depthtest::texture(w + shift, h, 21);
  GrayPair p{std::vector<uint8_t>(static_cast<size_t>(w) * h),
             std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      p.left[static_cast<size_t>(y) * w + x] = wide[static_cast<size_t>(y) * (w + shift) + x];
      p.right[static_cast<size_t>(y) * w + x] = wide[static_cast<size_t>(y) * (w + shift) + x + shift];
    }
  return p;
}

double medianOfValid(const std::vector<float>& map, double* density)
{
  std::vector<float> valid;
  for (float v : map)
    if (v >= 0.0f) valid.push_back(v);
  *density = static_cast<double>(valid.size()) / map.size();
  if (valid.empty()) return -1.0;
  std::nth_element(valid.begin(), valid.begin() + valid.size() / 2, valid.end());
  return valid[valid.size() / 2];
}

TEST(MutipleScaleDepthEngine, LayersTakeTheirSettingsFromTheBuilder)
{
  MutipleScaleDepthEngine engine(builder(kW, kH, 1, OUTPUT_DISTANCE).setRefineFlag(true));
  StereoSGM* coarse = engine.layer0();
  StereoSGM* fine = engine.layer1();
  ASSERT_NE(coarse, nullptr);
  ASSERT_NE(fine, nullptr);
  // The half-size layer: twice the tolerance, no refinement, disparities out; its own radius.
  EXPECT_EQ(coarse->GetFilterRadius(), 5);
  EXPECT_FLOAT_EQ(coarse->GetTolerance(), 4.0f);
  EXPECT_FALSE(coarse->GetRefineFlag());
  EXPECT_EQ(coarse->GetDepthType(), OUTPUT_DISPARITY);
  EXPECT_FLOAT_EQ(coarse->GetConfidence_TH(), 0.05f);
  // The full-size layer reads the builder's layer-1 radius; the rest as given.
  EXPECT_EQ(fine->GetFilterRadius(), 3);
  EXPECT_FLOAT_EQ(fine->GetTolerance(), 2.0f);
  EXPECT_TRUE(fine->GetRefineFlag());
  EXPECT_EQ(fine->GetDepthType(), OUTPUT_DISTANCE);
  EXPECT_DOUBLE_EQ(fine->GetBaseline(), 0.06);
  EXPECT_DOUBLE_EQ(engine.GetFocalLength(), 400.0);
  // Only the full-size layer segments: the process-wide segmenter works on its half-size image.
  ASSERT_NE(details::depthProcessState().segmenter, nullptr);
  EXPECT_EQ(details::depthProcessState().superpixelCount, (kW * kH / 4) / 100);
}

TEST(MutipleScaleDepthEngine, RefusesSizesTheHalfSizeLayerCannotTake)
{
  const std::pair<int, int> sizes[] = {{162, 120}, {160, 118}, {0, 120}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.first) + " x " + std::to_string(s.second));
    EXPECT_THROW(MutipleScaleDepthEngine(builder(s.first, s.second, 1)), std::runtime_error);
  }
}

TEST(MutipleScaleDepthEngine, SettersReachTheLayersOfTheirTable)
{
  MutipleScaleDepthEngine engine(builder(kW, kH, 1));
  StereoSGM* coarse = engine.layer0();
  StereoSGM* fine = engine.layer1();
  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<bool(StereoSGM*)> changed;
    bool coarseToo;
  };
  const Case cases[] = {
      {"filter radius", [&] { engine.SetFilterRadius(6); },
       [](StereoSGM* l) { return l->GetFilterRadius() == 6; }, true},
      {"median size", [&] { engine.SetMedianFilterSize(5); },
       [](StereoSGM* l) { return l->GetMedianFilterSize() == 5; }, true},
      {"tolerance", [&] { engine.SetTolerance(1.5f); },
       [](StereoSGM* l) { return l->GetTolerance() == 1.5f; }, true},
      {"census type", [&] { engine.SetCensusType(false); }, [](StereoSGM* l) { return !l->GetCensusType(); },
       true},
      {"AD-census", [&] { engine.SetADCensusMode(true); }, [](StereoSGM* l) { return l->GetADCensusMode(); },
       true},
      {"refine", [&] { engine.SetRefineFlag(true); }, [](StereoSGM* l) { return l->GetRefineFlag(); }, true},
      {"confidence threshold", [&] { engine.SetConfidence_TH(0.25f); },
       [](StereoSGM* l) { return l->GetConfidence_TH() == 0.25f; }, false},
      {"depth type", [&] { engine.SetDepthType(OUTPUT_DISTANCE); },
       [](StereoSGM* l) { return l->GetDepthType() == OUTPUT_DISTANCE; }, false},
      {"baseline", [&] { engine.SetBaseline(0.125); }, [](StereoSGM* l) { return l->GetBaseline() == 0.125; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_TRUE(c.changed(fine));
    EXPECT_EQ(c.changed(coarse), c.coarseToo);
  }
  // The getters answer for the full-size layer.
  EXPECT_EQ(engine.GetFilterRadius(), 6);
  EXPECT_FLOAT_EQ(engine.GetConfidence_TH(), 0.25f);
  EXPECT_EQ(engine.GetDepthType(), OUTPUT_DISTANCE);
}

TEST(MutipleScaleDepthEngine, HostAndDeviceInputGiveTheSameMap)
{
  const int shift = 12;
  const GrayPair p = grayPair(kW, kH, shift);
  const size_t n = static_cast<size_t>(kW) * kH;

  // Host images (input type 0): the engine stages them itself and copies the map out.
  MutipleScaleDepthEngine host(builder(kW, kH, 0));
  std::vector<float> fromHost(n, -7.0f);
  void* out = fromHost.data();
  host.execute(p.left.data(), p.right.data(), &out, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(out, fromHost.data());
  double density = 0.0;
  EXPECT_NEAR(medianOfValid(fromHost, &density), shift, 0.5);
  EXPECT_GT(density, 0.6);
  host.release();

  // Device images with the map handed out (input type 3).
  auto left = toDevice(p.left), right = toDevice(p.right);
  MutipleScaleDepthEngine device(builder(kW, kH, 3));
  void* handed = nullptr;
  device.execute(left.data(), right.data(), &handed, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handed, nullptr);
  std::vector<float> fromDevice(n);
  ASSERT_EQ(gpu::Memcpy(fromDevice.data(), handed, n * sizeof(float), gpu::MemcpyDeviceToHost),
            gpu::cudaSuccess);
  EXPECT_EQ(fromDevice, fromHost);
}

TEST(MutipleScaleDepthEngine, FullSizeSearchFollowsTheUpscaledHalfSizeResult)
{
  // The half-size layer finds 20; the full-size layer searches within 16 of its prior, so it finds 40 only
  // when the prior is the half-size disparity upscaled and doubled (20 would keep it below 37).
  const int shift = 40;
  const GrayPair p = grayPair(kW, kH, shift);
  auto left = toDevice(p.left), right = toDevice(p.right);
  MutipleScaleDepthEngine engine(builder(kW, kH, 3));
  void* handed = nullptr;
  engine.execute(left.data(), right.data(), &handed, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handed, nullptr);
  const size_t n = static_cast<size_t>(kW) * kH;
  std::vector<float> map(n);
  ASSERT_EQ(gpu::Memcpy(map.data(), handed, n * sizeof(float), gpu::MemcpyDeviceToHost), gpu::cudaSuccess);
  double density = 0.0;
  EXPECT_NEAR(medianOfValid(map, &density), shift, 0.5);
  EXPECT_GT(density, 0.4);

  // After release nothing runs and nothing is handed out.
  engine.release();
  void* none = nullptr;
  engine.execute(left.data(), right.data(), &none, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
