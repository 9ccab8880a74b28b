// DepthCore_Process at the product's size, 640 x 480, through the C interface: engine types 0 to 3,
// refine (superpixel hole filling and temporal merge) off and on, at 1 and 8 threads. Input: the depth
// window of the recording maker's rectified views of frame 0 (made once in a temporary folder), host
// images in, a host disparity map out.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DepthCoreFigures.h"

namespace {

const depthcorefig::Recording& recording()
{
  static const depthcorefig::Recording rec = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("bench_depthcore_" + std::to_string(getpid()));
    depthcorefig::Recording r;
    std::string message;
    const bool ok = depthcorefig::makeRecording(folder.string(), 1, &message) &&
                    depthcorefig::readRecording(folder.string(), 1, &r, &message);
    std::filesystem::remove_all(folder);
    if (!ok) {
      std::fprintf(stderr, "recording: %s\n", message.c_str());
      std::exit(1);
    }
    return r;
  }();
  return rec;
}

void BM_DepthCoreProcess(benchmark::State& state)
{
  const unsigned type = static_cast<unsigned>(state.range(0));
  const bool refine = state.range(1) != 0;
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const depthcorefig::Recording& rec = recording();
  const depthcorefig::View& view = rec.frames.front().view;
  depthcorefig::Session session(type, refine, view.width, view.height, rec.focal, rec.baselineMetres, 0);
  std::vector<float> map;
  if (!session.ok() || !session.process(view, &map)) {
    state.SkipWithError("DepthCore could not run");
    return;
  }
  for (auto _ : state) {
    if (!session.process(view, &map)) {
      state.SkipWithError("DepthCore_Process failed");
      break;
    }
    benchmark::DoNotOptimize(map.data());
  }
  size_t valid = 0;
  for (float v : map) valid += v >= 0.0f;
  state.counters["valid_pct"] = 100.0 * static_cast<double>(valid) / map.size();
}

void shapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"type", "refine", "threads"});
  for (int type = 0; type <= 3; ++type)
    for (int refine : {0, 1})
      for (int threads : {1, 8}) b->Args({type, refine, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DepthCoreProcess)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
