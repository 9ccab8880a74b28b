// The undistortion of one stereo frame at the product's sizes (612 x 460 RGBA pair to 1150 x 750), through
// the library's C interface, against OpenCV's remap of both images on the same maps.
//
// Thread counts: the library's argument is the caller's OpenMP thread budget, which the two cameras share
// (at 1 the right camera still runs on the library's task thread, so two threads are busy); OpenCV's is
// cv::setNumThreads for the two remaps, run one after the other. The single-image pair of benchmarks
// compares one worker with one cv::remap at exactly one thread each.
//
// The library's code is linked as the objects the shared library is made of, so that one worker can be
// timed on its own.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/imgproc.hpp>

#include "DefishApp.h"
#include "FisheyeFixture.h"
#include "UndistortCore.h"

namespace {

using namespace fixture;

struct Pair {
  Camera left = MakeCamera(false);
  Camera right = MakeCamera(true);
  cv::Mat inLeft = SyntheticFisheyeImage(left);
  cv::Mat inRight = SyntheticFisheyeImage(right);
  cv::Mat mapLeftX, mapLeftY, mapRightX, mapRightY;
  Pair()
  {
    ReferenceMaps(left, nullptr, kOutputWidth, kOutputHeight, mapLeftX, mapLeftY);
    ReferenceMaps(right, nullptr, kOutputWidth, kOutputHeight, mapRightX, mapRightY);
  }
};

const Pair& TestPair()
{
  static const Pair pair;
  return pair;
}

void TurnOnLibrary()
{
  static const bool on = [] {
    const Pair& p = TestPair();
    double principalX[2] = {p.left.K[2], p.right.K[2]}, principalY[2] = {p.left.K[5], p.right.K[5]};
    double focal[2] = {p.left.P[0], p.right.P[0]}, block[16] = {};
    UndistortCore_Initialization(nullptr, 2, kInputWidth, kInputHeight, kOutputWidth, kOutputHeight,
                                 principalX, principalY, focal, block, block, p.left.K, p.right.K, p.left.D,
                                 p.right.D, p.left.R, p.right.R, p.left.P, p.right.P);
    return UndistortCore_TurnOn() == 0;
  }();
  (void)on;
}

void BM_UndistortCore_Process(benchmark::State& state)
{
  TurnOnLibrary();
  const Pair& p = TestPair();
  const int previous = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  cv::Mat outLeft(kOutputHeight, kOutputWidth, CV_8UC4), outRight(kOutputHeight, kOutputWidth, CV_8UC4);
  unsigned char* l = outLeft.data;
  unsigned char* r = outRight.data;
  for (auto _ : state) {
    UndistortCore_Process(p.inLeft.data, p.inRight.data, &l, &r);
    benchmark::DoNotOptimize(outLeft.data[0]);
    benchmark::ClobberMemory();
  }
  omp_set_num_threads(previous);
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_CvRemap_Pair(benchmark::State& state)
{
  const Pair& p = TestPair();
  const int previous = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::Mat outLeft(kOutputHeight, kOutputWidth, CV_8UC4), outRight(kOutputHeight, kOutputWidth, CV_8UC4);
  for (auto _ : state) {
    cv::remap(p.inLeft, outLeft, p.mapLeftX, p.mapLeftY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    cv::remap(p.inRight, outRight, p.mapRightX, p.mapRightY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    benchmark::DoNotOptimize(outLeft.data[0]);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous);
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_DefishApp_UndistortFrame(benchmark::State& state)
{
  const Pair& p = TestPair();
  TessaroLogSystem log;
  DefishApp worker(&log, kInputWidth, kInputHeight, kOutputWidth, kOutputHeight, p.left.K, p.left.D, p.left.R,
                   p.left.P);
  cv::Mat out(kOutputHeight, kOutputWidth, CV_8UC4);
  for (auto _ : state) {
    worker.UndistortFrame(p.inLeft.data, out.data, 1);
    benchmark::DoNotOptimize(out.data[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CvRemap_Image(benchmark::State& state)
{
  const Pair& p = TestPair();
  const int previous = cv::getNumThreads();
  cv::setNumThreads(1);
  cv::Mat out(kOutputHeight, kOutputWidth, CV_8UC4);
  for (auto _ : state) {
    cv::remap(p.inLeft, out, p.mapLeftX, p.mapLeftY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    benchmark::DoNotOptimize(out.data[0]);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DefishApp_UndistortFrame)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvRemap_Image)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndistortCore_Process)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvRemap_Pair)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
