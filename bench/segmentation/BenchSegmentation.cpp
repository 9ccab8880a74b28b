// Speed of the segmentation at the AI vision module's sizes and of the refinement's superpixels against
// OpenCV's SLIC. Superpixels: 640 x 480, nominal size 10, compactness 35, 30 iterations; OpenCV's
// SuperpixelSLIC (algorithm SLIC) with region size 10, ruler 35 and iterate(30) on the same image, the
// same thread count (cv::setNumThreads; ours omp_set_num_threads). The segmentation call of the modules by
// the current pipeline and by the reference one; after the benchmarks, the scene network's per-layer
// table by both executions. Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// to interleave the variants.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/slic.hpp>

#include "MXNetExecution.h"
#include "MXNetFiles.h"
#include "MXNetPredict.h"
#include "ModuleSegmentation.h"
#include "QuorSegmentRefinementLib.h"
#include "SegModel.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

// The top-left 640 x 480 of a real photograph (the reindeer view of the stereo test data), blue, green, red.
const cv::Mat& Photo()
{
  static const cv::Mat image = [] {
    cv::Mat m = cv::imread(std::string(QUOR_TESTDATA_DIR) + "/stereo/reindeer/view1.png", cv::IMREAD_COLOR);
    if (m.cols < kWidth || m.rows < kHeight) {
      cv::Mat r(kHeight, kWidth, CV_8UC3);
      cv::randu(r, 0, 255);
      return r;
    }
    return cv::Mat(m(cv::Rect(0, 0, kWidth, kHeight)).clone());
  }();
  return image;
}

void BM_Superpixels_Ours(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  cv::Mat bgra;
  cv::cvtColor(Photo(), bgra, cv::COLOR_BGR2BGRA);
  QuorSegmentRefinementLib* r = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  r->Release();
  if (!r->Initial(kWidth, kHeight, 30)) state.SkipWithError("Initial failed");
  std::vector<unsigned char> labels(kWidth * kHeight, 5);
  for (auto _ : state) {
    // The refinement's superpixel step (its labels are downloaded by the vote, as in the module).
    if (!r->SegmentProcess(bgra.data, 0)) state.SkipWithError("SegmentProcess failed");
    if (state.range(1) != 0) r->RefineLabels(labels.data(), nullptr, 0);
  }
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
}
BENCHMARK(BM_Superpixels_Ours)
    ->ArgNames({"threads", "vote"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Superpixels_OpenCV(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  const int saved = cv::getNumThreads();
  cv::setNumThreads(threads);
  const cv::Mat& image = Photo();
  for (auto _ : state) {
    cv::Ptr<cv::ximgproc::SuperpixelSLIC> slic =
        cv::ximgproc::createSuperpixelSLIC(image, cv::ximgproc::SLIC, 10, 35.f);
    slic->iterate(30);
    benchmark::DoNotOptimize(slic->getNumberOfSuperpixels());
  }
  cv::setNumThreads(saved);
}
BENCHMARK(BM_Superpixels_OpenCV)
    ->ArgNames({"threads"})
    ->Arg(8)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The modules' calls. Scene (model 0): the AI vision module's, sizing 1 to 640 x 480, custom
// normalisation, input box 448 x 336, output mode 1, class maximum; per frame a 640 x 480 RGBA image,
// output kind 1, pixel format 2, no history, the probability planes copied out; refine 1 to 3 add the
// module's refinement types: superpixels and the vote per superpixel (1), the merge at threshold 35 and the
// vote per region (2), the superpixels alone (3). Person (model 1): the human detection module's, sizing
// 0, built-in normalisation, output mode 2 (the mask), threshold 0.58, output kind 2. The networks are the
// fitted models' (heads unfitted: the same layers and cost). reference 1: the pipeline as first written
// (QUOR_SEGMENTATION_REFERENCE=1: buffers per frame, one thread, the network on the dnn module).
void BM_ModuleSegmentation_Process(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  const int saved = cv::getNumThreads();
  cv::setNumThreads(threads);
  const int refine = static_cast<int>(state.range(1));
  const bool person = state.range(2) == 1;
  const bool reference = state.range(3) == 1;
  const std::string root =
      (std::filesystem::temp_directory_path() / ("bench_segmentation_" + std::to_string(::getpid())))
          .string();
  std::string error;
  const quorseg::ModelKind kind = person ? quorseg::ModelKind::Person : quorseg::ModelKind::Scene;
  if (!quorseg::WriteModelFolder(root, kind, quorseg::UnfittedNetwork(kind, quorseg::FitOptions()), error))
    state.SkipWithError(error.c_str());
  if (reference) ::setenv("QUOR_SEGMENTATION_REFERENCE", "1", 1);
  const int code = person ? ModuleSegmentation_Initialization(nullptr, 1, 0, kWidth, kHeight, 0, root, 448,
                                                              336, 123.68f, 116.78f, 103.94f, 58.8235f,
                                                              58.8235f, 58.8235f, 2, 0, 1, 14, 0.58f, 0.3f)
                          : ModuleSegmentation_Initialization(nullptr, 1, 1, kWidth, kHeight, 1, root, 448,
                                                              336, 123.68f, 116.78f, 103.94f, 58.8235f,
                                                              58.8235f, 58.8235f, 1, 0, 0, 4, 0.f, 0.3f);
  ::unsetenv("QUOR_SEGMENTATION_REFERENCE");
  if (code != 0) state.SkipWithError("initialisation failed");
  uint16_t w = kWidth, h = kHeight, c = 4;
  int bytes = 0, count = 0;
  ModuleSegmentation_GetSegmentationMapSize(&w, &h, &c, &bytes, &count);
  std::vector<unsigned char> labels(bytes);
  std::vector<float> scores(count);
  cv::Mat rgba, bgra;
  cv::cvtColor(Photo(), rgba, cv::COLOR_BGR2RGBA);
  cv::cvtColor(Photo(), bgra, cv::COLOR_BGR2BGRA);
  QuorSegmentRefinementLib* r = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  r->Release();
  if (refine) r->Initial(w, h, 30);
  for (auto _ : state) {
    // The unfitted person head finds nobody: 100, an empty mask, as a frame without people.
    const int result = ModuleSegmentation_Process(rgba.data, labels.data(), person ? nullptr : scores.data(),
                                                  kWidth, kHeight, person ? 2 : 1, 2, false);
    if (result != 0 && result != 100) state.SkipWithError("Process failed");
    if (refine == 0 || !r->SegmentProcess(bgra.data, 0)) continue;
    if (refine == 1)
      r->RefineLabels(labels.data(), nullptr, 0);
    else if (refine == 2 && r->MergeSuperpixels(35.f))
      r->RefineLabels(labels.data(), nullptr, 1);
  }
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
  ModuleSegmentation_TurnOff();
  std::filesystem::remove_all(root);
  cv::setNumThreads(saved);
}
BENCHMARK(BM_ModuleSegmentation_Process)
    ->ArgNames({"threads", "refine", "person", "reference"})
    ->ArgsProduct({{8}, {0, 1, 2, 3}, {0}, {0, 1}})
    ->Args({8, 0, 1, 0})
    ->Args({8, 0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scene network's forward pass alone (MXPredSetInput, MXPredForward, MXPredGetOutput) on a tensor of
// the AI vision module's box, by the predictor's own layers (reference 0) and by the dnn module (1).
struct ScenePredictor {
  PredictorHandle handle = nullptr;
  std::vector<float> input, output;
  explicit ScenePredictor(int reference, quorseg::ModelKind kind = quorseg::ModelKind::Scene)
  {
    const quorseg::ModelFiles model = quorseg::UnfittedNetwork(kind, quorseg::FitOptions());
    const char* keys[] = {"data"};
    const mx_uint planes = kind == quorseg::ModelKind::Scene ? 3 : 4;
    const mx_uint indptr[] = {0, 4}, shape[] = {1, planes, 336, 448};
    if (MXPredCreate(model.symbolJson.c_str(), model.params.data(), static_cast<int>(model.params.size()), 1,
                     0, 1, keys, indptr, shape, &handle) != 0 ||
        QuorMXPredSetReference(handle, reference) != 0) {
      handle = nullptr;
      return;
    }
    input.resize(planes * 336 * 448);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (float& v : input) v = u(rng);
    mx_uint* out = nullptr;
    mx_uint dims = 0;
    MXPredGetOutputShape(handle, 0, &out, &dims);
    size_t count = 1;
    for (mx_uint d = 0; d < dims; ++d) count *= out[d];
    output.resize(count);
  }
  ~ScenePredictor()
  {
    if (handle) MXPredFree(handle);
  }
  bool Pass()
  {
    return MXPredSetInput(handle, "data", input.data(), static_cast<mx_uint>(input.size())) == 0 &&
           MXPredForward(handle) == 0 &&
           MXPredGetOutput(handle, 0, output.data(), static_cast<mx_uint>(output.size())) == 0;
  }
};

void BM_Predictor_Forward(benchmark::State& state)
{
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(0)));
  ScenePredictor p(static_cast<int>(state.range(1)));
  if (!p.handle) state.SkipWithError(MXGetLastError());
  for (auto _ : state)
    if (!p.Pass()) state.SkipWithError(MXGetLastError());
  cv::setNumThreads(saved);
}
BENCHMARK(BM_Predictor_Forward)
    ->ArgNames({"threads", "reference"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The per-layer table of the scene network at 8 threads: the median over passes taken in turn by the two
// executions, and the multiply-adds of each layer.
void PrintLayerTable(int passes)
{
  const int saved = cv::getNumThreads();
  cv::setNumThreads(8);
  ScenePredictor own(0), dnn(1);
  if (!own.handle || !dnn.handle) {
    std::printf("per-layer table: %s\n", MXGetLastError());
    return;
  }
  mx_uint layers = 0;
  QuorMXPredGetLayerCount(own.handle, &layers);
  std::vector<std::vector<double>> times[2];
  times[0].assign(layers, {});
  times[1].assign(layers, {});
  std::vector<double> totals[2];
  for (int i = 0; i < passes; ++i)
    for (int k = 0; k < 2; ++k) {
      ScenePredictor& p = k == 0 ? own : dnn;
      const auto start = std::chrono::steady_clock::now();
      p.Pass();
      totals[k].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      for (mx_uint l = 0; l < layers; ++l) {
        const char *name = nullptr, *type = nullptr;
        double ms = 0, macs = 0;
        QuorMXPredGetLayer(p.handle, l, &name, &type, &ms, &macs);
        times[k][l].push_back(ms);
      }
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("\nScene network, 1 x 3 x 336 x 448, 8 threads, median of %d passes each, taken in turn:\n",
              passes);
  std::printf("  %-22s %-20s %12s %12s %12s\n", "layer", "type", "MMAC", "own ms", "dnn ms");
  double macs = 0, sums[2] = {0, 0};
  for (mx_uint l = 0; l < layers; ++l) {
    const char *name = nullptr, *type = nullptr;
    double ms = 0, m = 0;
    QuorMXPredGetLayer(own.handle, l, &name, &type, &ms, &m);
    macs += m;
    const double a = median(times[0][l]), b = median(times[1][l]);
    sums[0] += a;
    sums[1] += b;
    std::printf("  %-22s %-20s %12.2f %12.2f %12.2f\n", name, type, m / 1e6, a, b);
  }
  std::printf("  %-22s %-20s %12.2f %12.2f %12.2f  (sum of the layers' medians)\n", "all layers", "",
              macs / 1e6, sums[0], sums[1]);
  std::printf(
      "  whole pass (input, forward, output): own %.2f ms, dnn %.2f ms; %.1f GMAC/s on the own layers\n",
      median(totals[0]), median(totals[1]), macs / 1e6 / median(totals[0]));
  // The person network's arithmetic (4 input planes, 2 classes).
  ScenePredictor person(0, quorseg::ModelKind::Person);
  double personMacs = 0;
  mx_uint personLayers = 0;
  if (person.handle && QuorMXPredGetLayerCount(person.handle, &personLayers) == 0)
    for (mx_uint l = 0; l < personLayers; ++l) {
      const char *name = nullptr, *type = nullptr;
      double ms = 0, m = 0;
      QuorMXPredGetLayer(person.handle, l, &name, &type, &ms, &m);
      personMacs += m;
    }
  std::printf("  person network, 1 x 4 x 336 x 448: %.2f MMAC a pass\n", personMacs / 1e6);
  cv::setNumThreads(saved);
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintLayerTable(15);
  return 0;
}
