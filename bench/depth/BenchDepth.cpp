// Speed of our depth engine against OpenCV's semi-global matcher at the product's size, 640 x 480, with
// 64 and 128 disparities, at 1 and 8 threads: MODE_HH runs the same eight paths, MODE_SGBM_3WAY is its
// fastest mode. Input: the top-left 640 x 480 of the Middlebury reindeer pair. BM_Ours reports the engine's
// working memory (alloc_MB, its allocation total) and the growth of the process's resident set over the
// engine's construction and first frame (rss_growth_MB). OpenCV's thread count is cv::setNumThreads,
// ours omp_set_num_threads. QUOR_BENCH_BUSY adds busy-loop threads (see main).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CensusKernels.h"
#include "DepthBenchCommon.h"
#include "DepthKernels.h"
#include "HoleFilling.h"
#include "HoleFillingKernels.h"
#include "quorgpu/Launch.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

struct Pair {
  cv::Mat left, right, leftGray, rightGray;
};

const Pair& pair()
{
  static const Pair p = [] {
    Pair q;
    const std::string dir = std::string(QUOR_TESTDATA_DIR) + "/stereo/reindeer/";
    const cv::Rect r(0, 0, kWidth, kHeight);
    q.left = cv::imread(dir + "view1.png", cv::IMREAD_COLOR)(r).clone();
    q.right = cv::imread(dir + "view5.png", cv::IMREAD_COLOR)(r).clone();
    cv::cvtColor(q.left, q.leftGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(q.right, q.rightGray, cv::COLOR_BGR2GRAY);
    return q;
  }();
  return p;
}

void BM_Ours(benchmark::State& state)
{
  const int disparities = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  omp_set_num_threads(threads);
  const Pair& p = pair();
  // Memory: the engine's own allocation total, and the growth of the process's resident set over the
  // engine's construction and first frame (memory the allocator reuses from earlier benchmarks is not
  // counted there, so the allocation total is the figure to quote).
  const size_t before = depthbench::residentBytes();
  depthbench::OurMatcher ours(kWidth, kHeight, disparities, state.range(2) != 0);
  ours.run(p.leftGray, p.rightGray);
  const size_t residentGrowth = depthbench::residentBytes() - before;
  for (auto _ : state) benchmark::DoNotOptimize(ours.run(p.leftGray, p.rightGray).data);
  state.counters["alloc_MB"] = static_cast<double>(ours.engineBytes()) / (1 << 20);
  state.counters["rss_growth_MB"] = static_cast<double>(residentGrowth) / (1 << 20);
}

void BM_OpenCV(benchmark::State& state, int mode)
{
  const int disparities = static_cast<int>(state.range(0));
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const Pair& p = pair();
  depthbench::OpenCvMatcher matcher(disparities, 1, mode);
  matcher.run(p.leftGray, p.rightGray);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.run(p.leftGray, p.rightGray).data);
}

void BM_OpenCV_HH(benchmark::State& state) { BM_OpenCV(state, cv::StereoSGBM::MODE_HH); }
void BM_OpenCV_3WAY(benchmark::State& state) { BM_OpenCV(state, cv::StereoSGBM::MODE_SGBM_3WAY); }

void shapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"D", "threads"});
  for (int d : {64, 128})
    for (int t : {1, 8}) b->Args({d, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Ours without and with the guided filter (the third argument).
void ourShapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"D", "threads", "guided"});
  for (int g : {0, 1})
    for (int d : {64, 128})
      for (int t : {1, 8}) b->Args({d, t, g});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Ours)->Apply(ourShapes);

// The engine's stages on their own, on the same pair, to see where a frame's time goes.
struct StageData {
  int D;
  Quor::gpu::DeviceBuffer<uint8_t> left, right;
  Quor::gpu::DeviceBuffer<uint64_t> censusLeft, censusRight;
  Quor::gpu::DeviceBuffer<uint8_t> cost;
  Quor::gpu::DeviceBuffer<uint16_t> aggregated, fusedAggregated;
  Quor::gpu::DeviceBuffer<float> dispLeft, dispRight, best, second, filteredLeft, filteredRight, confidence,
      guided;
  Quor::gpu::DeviceBuffer<uint8_t> scratch;
  std::unique_ptr<sgm::details::AggregationWorkspace> workspace;

  explicit StageData(int d)
      : D(d),
        left(kWidth * kHeight),
        right(kWidth * kHeight),
        censusLeft(kWidth * kHeight),
        censusRight(kWidth * kHeight),
        cost(static_cast<size_t>(kWidth) * kHeight * d),
        aggregated(static_cast<size_t>(kWidth) * kHeight * d),
        fusedAggregated(static_cast<size_t>(kWidth) * kHeight * d),
        dispLeft(kWidth * kHeight),
        dispRight(kWidth * kHeight),
        best(kWidth * kHeight),
        second(kWidth * kHeight),
        filteredLeft(kWidth * kHeight),
        filteredRight(kWidth * kHeight),
        confidence(kWidth * kHeight),
        guided(kWidth * kHeight),
        scratch(sgm::details::guidedFilterScratchBytes(kWidth, kHeight)),
        workspace(sgm::details::createAggregationWorkspace(kWidth, kHeight, d))
  {
    using namespace sgm::details;
    left.Upload(pair().leftGray.ptr<uint8_t>(), left.size());
    right.Upload(pair().rightGray.ptr<uint8_t>(), right.size());
    census(left.data(), censusLeft.data(), kWidth, kHeight, true, Stream());
    census(right.data(), censusRight.data(), kWidth, kHeight, true, Stream());
    matching_cost(censusLeft.data(), censusRight.data(), nullptr, nullptr, cost.data(), kWidth, kHeight, D,
                  Stream());
    aggregate(cost.data(), aggregated.data(), kWidth, kHeight, D, true, workspace.get(), nullptr,
              kCensusInvalidCost);
    winner_takes_all(dispLeft.data(), dispRight.data(), best.data(), second.data(), aggregated.data(), kWidth,
                     kHeight, D, nullptr, nullptr, Stream());
    median_filter(dispLeft.data(), filteredLeft.data(), kWidth, kHeight, 3, Stream());
    median_filter(dispRight.data(), filteredRight.data(), kWidth, kHeight, 3, Stream());
  }
};

StageData& stageData(int d)
{
  static StageData d64(64), d128(128);
  return d == 64 ? d64 : d128;
}

template <int kStage>
void BM_Stage(benchmark::State& state)
{
  using namespace sgm::details;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  StageData& s = stageData(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    switch (kStage) {
      case 0:
        census(s.left.data(), s.censusLeft.data(), kWidth, kHeight, true, Stream());
        census(s.right.data(), s.censusRight.data(), kWidth, kHeight, true, Stream());
        break;
      case 1:
        matching_cost(s.censusLeft.data(), s.censusRight.data(), nullptr, nullptr, s.cost.data(), kWidth,
                      kHeight, s.D, Stream());
        break;
      case 2:
        aggregate(s.cost.data(), s.aggregated.data(), kWidth, kHeight, s.D, true, s.workspace.get(), nullptr,
                  kCensusInvalidCost);
        break;
      case 3:
        winner_takes_all(s.dispLeft.data(), s.dispRight.data(), s.best.data(), s.second.data(),
                         s.aggregated.data(), kWidth, kHeight, s.D, nullptr, nullptr, Stream());
        break;
      case 4:
        median_filter(s.dispLeft.data(), s.filteredLeft.data(), kWidth, kHeight, 3, Stream());
        median_filter(s.dispRight.data(), s.filteredRight.data(), kWidth, kHeight, 3, Stream());
        break;
      case 5:
        s.guided.CopyFrom(s.filteredLeft);  // the check works in place: start from the same map each time
        check_consistency(s.guided.data(), s.filteredRight.data(), s.aggregated.data(), s.best.data(),
                          s.second.data(), s.confidence.data(), s.left.data(), kWidth, kHeight, s.D, 0.05f,
                          true, 0, Stream());
        break;
      case 7:
        // What the engine runs: cost rows inside the first pass, winners inside the last single-band sweep
        // (the same values as stages 1 to 3).
        semi_global_match(s.censusLeft.data(), s.censusRight.data(), nullptr, nullptr, s.cost.data(),
                          s.aggregated.data(), s.dispLeft.data(), s.dispRight.data(), s.best.data(),
                          s.second.data(), kWidth, kHeight, s.D, nullptr, nullptr, s.workspace.get(),
                          nullptr);
        break;
      case 8: {
        // As the engine runs it: the census strings of each row computed just before its costs, inside the
        // matching launcher, with the medians and the check.
        CensusInputs inputs;
        inputs.grayLeft = s.left.data();
        inputs.grayRight = s.right.data();
        inputs.censusLeft = s.censusLeft.data();
        inputs.censusRight = s.censusRight.data();
        inputs.generalized = true;
        MatchFilters filters;
        // The checked map to `guided`, which the check and guided-filter stages overwrite before reading:
        // the medians those stages start from stay as they are (the other maps get the same values again).
        filters.filteredLeft = s.guided.data();
        filters.filteredRight = s.filteredRight.data();
        filters.check = true;
        filters.confidence = s.confidence.data();
        filters.gray = s.left.data();
        filters.threshold = 0.05f;
        // As the engine, which reads S no more afterwards: the launcher stores only what its check needs,
        // into an S of its own (the check stage reads the whole of `aggregated`).
        filters.keepAggregated = false;
        semi_global_match(s.censusLeft.data(), s.censusRight.data(), nullptr, nullptr, s.cost.data(),
                          s.fusedAggregated.data(), s.dispLeft.data(), s.dispRight.data(), s.best.data(),
                          s.second.data(), kWidth, kHeight, s.D, nullptr, nullptr, s.workspace.get(), nullptr,
                          &filters, &inputs);
        break;
      }
      case 6:
        guided_filter(s.guided.data(), s.filteredLeft.data(), s.left.data(), s.confidence.data(), kWidth,
                      kHeight, 7, 5.0f, 0.05f, s.scratch.data(), Stream());
        break;
    }
  }
}

BENCHMARK_TEMPLATE(BM_Stage, 0)->Name("Stage/census_pair")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 1)->Name("Stage/matching_cost")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 2)->Name("Stage/aggregation")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 3)->Name("Stage/winner_takes_all")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 7)->Name("Stage/cost_aggregation_winners_fused")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 8)->Name("Stage/census_to_check_fused")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 4)->Name("Stage/median_pair")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 5)->Name("Stage/consistency_check")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Stage, 6)->Name("Stage/guided_filter_r7")->Apply(shapes);
// The superpixel path's histogram of the merged map per superpixel at the engine's quarter size (320 x 240,
// superpixels of 10 x 10), against the same body run one pixel an item with one atomic add per pixel and
// counter (the launcher's earlier form).
struct SuperpixelStageData {
  static constexpr int w2 = kWidth / 2, h2 = kHeight / 2, D = 128;
  static constexpr int columns = w2 / 10, K = columns * (h2 / 10);
  Quor::gpu::DeviceBuffer<float> labels{static_cast<size_t>(w2) * h2}, merged{static_cast<size_t>(w2) * h2};
  Quor::gpu::DeviceBuffer<int> histogram{static_cast<size_t>(K) * D}, holes{K}, pixels{K};

  SuperpixelStageData()
  {
    // Cells of 10 x 10 whose borders wander by a pixel or two, as the segmentation's do; disparities
    // constant over runs with a fifth holes.
    std::vector<float> l(labels.size()), m(merged.size());
    cv::RNG rng(3);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x) {
        const int cx = std::min(columns - 1, std::max(0, (x + rng.uniform(-2, 3)) / 10));
        const int cy = std::min(h2 / 10 - 1, std::max(0, (y + rng.uniform(-2, 3)) / 10));
        l[static_cast<size_t>(y) * w2 + x] = static_cast<float>(cy * columns + cx);
        m[static_cast<size_t>(y) * w2 + x] =
            rng.uniform(0, 5) == 0 ? -1.0f : static_cast<float>(20 + (cx + cy) % 40) + 0.25f;
      }
    labels.Upload(l.data(), l.size());
    merged.Upload(m.data(), m.size());
  }
};

template <int kStage>
void BM_SuperpixelStage(benchmark::State& state)
{
  using namespace sgm::details;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  static SuperpixelStageData s;
  constexpr int w2 = SuperpixelStageData::w2, h2 = SuperpixelStageData::h2, D = SuperpixelStageData::D,
                K = SuperpixelStageData::K;
  const float* merged = s.merged.data();
  const float* labels = s.labels.data();
  int* histogram = s.histogram.data();
  int* holes = s.holes.data();
  int* pixels = s.pixels.data();
  for (auto _ : state) {
    switch (kStage) {
      case 0:
        superpixel_histogram(merged, labels, histogram, holes, pixels, D, K, w2, h2, Stream());
        break;
      case 1:
        Quor::gpu::ParallelFor(static_cast<int64_t>(w2) * h2, [=](int64_t i) {
          histogram_kernel(merged, labels, histogram, holes, pixels, D, K, i);
        });
        break;
    }
  }
}

void superpixelShapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_SuperpixelStage, 0)->Name("Stage/superpixel_histogram")->Apply(superpixelShapes);
BENCHMARK_TEMPLATE(BM_SuperpixelStage, 1)
    ->Name("Stage/superpixel_histogram_atomic_per_pixel")
    ->Apply(superpixelShapes);
BENCHMARK(BM_OpenCV_HH)->Apply(shapes);
BENCHMARK(BM_OpenCV_3WAY)->Apply(shapes);

}  // namespace

// QUOR_BENCH_BUSY=N runs N busy-loop threads beside the benchmarks for the host's own work (a game engine
// rendering on several threads of the same PC); they inherit the process's processor affinity, so under
// taskset they compete for the same cores. Interleave ours and OpenCV's in one run with
// --benchmark_enable_random_interleaving=true and repetitions.
int main(int argc, char** argv)
{
  const char* busyText = std::getenv("QUOR_BENCH_BUSY");
  const int busy = busyText != nullptr ? std::max(0, std::atoi(busyText)) : 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busyThreads;
  for (int i = 0; i < busy; ++i)
    busyThreads.emplace_back([&stop] {
      volatile unsigned x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
    });
  benchmark::AddCustomContext("busy_threads", std::to_string(busy));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop = true;
  for (auto& t : busyThreads) t.join();
  return 0;
}
