// One alignment of the livingroom1 pair (frame 1 onto frame 0) at 640 x 480: our Align with the default
// settings against OpenCV's FastICPOdometry::compute with the same levels and iterations, at 1 and 8
// threads (and our Align with the per-row system the GPU forms). Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N to interleave.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core/utility.hpp>

#include "TrackingBenchCommon.h"

using namespace trackbench;

namespace {

struct Pair {
  cv::Mat depth0 = LoadDepth(0), depth1 = LoadDepth(1);
  Frame frame0{depth0}, frame1{depth1};
};

Pair& ThePair()
{
  static Pair pair;
  return pair;
}

void BM_Align(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Pair& p = ThePair();
  auto icp = MakeTracker();
  for (auto _ : state) {
    const Quor::Matrix4x4 t =
        icp->Align(p.frame1.points.data(), p.frame1.normals.data(), p.frame0.points.data(),
                   p.frame0.normals.data(), Quor::Matrix4x4::Identity());
    benchmark::DoNotOptimize(t);
  }
}

// The same alignment with each iteration's normal equations formed the GPU's way (per-row system, then the
// dense product): the CPU's fused pass against the path it replaces.
void BM_AlignPerRowSystem(benchmark::State& state)
{
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Pair& p = ThePair();
  auto icp = MakeTracker();
  icp->UseReferenceSystem(true);
  for (auto _ : state) {
    const Quor::Matrix4x4 t =
        icp->Align(p.frame1.points.data(), p.frame1.normals.data(), p.frame0.points.data(),
                   p.frame0.normals.data(), Quor::Matrix4x4::Identity());
    benchmark::DoNotOptimize(t);
  }
}

void BM_OpenCvFastIcp(benchmark::State& state)
{
  cv::setNumThreads(static_cast<int>(state.range(0)));
  Pair& p = ThePair();
  auto odometry = MakeOpenCvOdometry();
  for (auto _ : state) {
    cv::Mat rt;
    benchmark::DoNotOptimize(
        odometry->compute(cv::Mat(), p.depth1, cv::Mat(), cv::Mat(), p.depth0, cv::Mat(), rt));
  }
}

BENCHMARK(BM_Align)->Arg(1)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlignPerRowSystem)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvFastIcp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
