// Per-frame cost of the depth spatial analyzer at the headset's depth size (640 x 480), on the CPU
// backend, with 1 to 8 OpenMP threads.
//
// Scenes: the reference wall (depth 1.5 over the whole map) and frame 0 of the living-room RGB-D
// sequence in the test data (real depth, millimetres, 0 = none), as is and with a fifth of it knocked
// out in 8 x 8 blocks the way stereo leaves holes. Settings: the depth module's (step 8, filters
// skipped, adaptive search), the analyzer's defaults at step 8 (hole filling and smoothing on), and the
// module's at step 1. The stage benchmarks time the two filters and the step-1 triangulation alone.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "DataProcessUtil.h"
#include "QuorDepthSpatialAnalyzerLib.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Buffer.h"
#include "quorrecon/DataProcessUtil.h"

namespace {

constexpr unsigned kW = 640, kH = 480;
const float kInvalid = -INFINITY;

// Depth in the depth module's unit (centimetres; the analyzer is given the scale 0.01).
std::vector<float> WallCm() { return std::vector<float>(kW * kH, 150.0f); }

std::vector<float> LivingRoomCm(bool withHoles)
{
  static const cv::Mat mm =
      cv::imread(std::string(QUOR_TESTDATA_DIR) + "/rgbd/livingroom1/depth/00000.png", cv::IMREAD_UNCHANGED);
  std::vector<float> d(kW * kH, kInvalid);
  if (mm.empty() || mm.cols != static_cast<int>(kW) || mm.rows != static_cast<int>(kH)) return d;
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) {
      const unsigned short v = mm.at<unsigned short>(static_cast<int>(y), static_cast<int>(x));
      d[y * kW + x] = v == 0 ? kInvalid : v * 0.1f;
    }
  if (withHoles) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (unsigned by = 0; by < kH; by += 8)
      for (unsigned bx = 0; bx < kW; bx += 8)
        if (u(rng) < 0.2)
          for (unsigned y = by; y < by + 8; ++y)
            for (unsigned x = bx; x < bx + 8; ++x) d[y * kW + x] = kInvalid;
  }
  return d;
}

std::vector<float> Scene(int scene)
{
  switch (scene) {
    case 0:
      return WallCm();
    case 1:
      return LivingRoomCm(false);
    default:
      return LivingRoomCm(true);
  }
}

const char* SceneName(int scene)
{
  return scene == 0 ? "wall" : scene == 1 ? "livingroom" : "livingroom_holes";
}

struct Settings {
  const char* name;
  unsigned step;
  bool skipFilter, adaptive;
};
const Settings kSettings[] = {
    {"module_step8", 8, true, true}, {"filtered_step8", 8, false, false}, {"module_step1", 1, true, true}};

void BM_Frame(benchmark::State& state)
{
  const int scene = static_cast<int>(state.range(0));
  const Settings& s = kSettings[state.range(1)];
  omp_set_num_threads(static_cast<int>(state.range(2)));
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);

  QuorDepthSpatialAnalyzerLib* a = QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance();
  a->Initial(kW, kH, 274.26f, nullptr);
  a->SetParameterInt(QuorDepthSpatialAnalyzerLib::MeshSamplingStep, s.step);
  a->SetParameterBool(QuorDepthSpatialAnalyzerLib::SkipDepthFilter, s.skipFilter);
  a->SetParameterBool(QuorDepthSpatialAnalyzerLib::AdaptiveSearch, s.adaptive);
  a->SetParameterFloat(QuorDepthSpatialAnalyzerLib::FarDepth, 10.0f);
  a->SetParameterFloat(QuorDepthSpatialAnalyzerLib::NearDepth, 0.1f);

  const std::vector<float> depth = Scene(scene);
  const float pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::vector<float3> vertices(kW * kH);
  std::vector<int> indices(6 * kW * kH);
  unsigned vc = 0, ic = 0;
  for (auto _ : state) {
    a->InputDepthData(depth.data(), pose, 0.01f, 0);
    a->GetDepthMesh(&vc, vertices.data(), &ic, indices.data());
    benchmark::DoNotOptimize(vertices.data());
  }
  state.counters["vertices"] = vc;
  state.counters["triangles"] = ic / 3;
  state.SetLabel(std::string(SceneName(scene)) + "/" + s.name);
  QuorDepthSpatialAnalyzerLib::ReleaseDepthSpatialAnalyzerInstance();
}

void FrameArgs(benchmark::internal::Benchmark* b)
{
  for (int scene = 0; scene < 3; ++scene)
    for (int settings = 0; settings < 3; ++settings)
      for (int threads : {1, 8}) b->Args({scene, settings, threads});
}
BENCHMARK(BM_Frame)->Apply(FrameArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two filters of the analyzer's default path on the map with holes.
void BM_Filter(benchmark::State& state)
{
  const bool hole = state.range(0) == 0;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<float> depth = LivingRoomCm(true);
  for (float& v : depth)
    if (v != kInvalid) v *= 0.01f;
  Quor::gpu::DeviceBuffer<float> in(depth.size()), out(depth.size());
  in.Upload(depth.data(), depth.size());
  for (auto _ : state) {
    if (hole)
      DataProcessUtil::HoleFilterFloat(out.data(), in.data(), 10.0f, 0.1f, kW, kH);
    else
      DataProcessUtil::GaussFilterFloat(out.data(), in.data(), 5.0f, 0.1f, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetLabel(hole ? "hole filter sigma 10 (41 x 41)" : "gauss filter sigma 5 (21 x 21)");
}
BENCHMARK(BM_Filter)->ArgsProduct({{0, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
