// Launchers of the superpixel path's kernels, compiled once per backend (included by
// HoleFillingKernelsCPU.cpp and HoleFillingKernelsCUDA.cu): one thread a quarter pixel or a superpixel.
#pragma once

#include <algorithm>

#include "HoleFilling.h"
#include "HoleFillingKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;

Status muti_frame(const float* d0, const float* d1, const float* d2, float* k0, const float* k1,
                  const float* k2, float* merged, int w2, int h2, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    muti_frame_kernel(d0, d1, d2, k0, k1, k2, merged, i);
  });
}

Status superpixel_histogram(const float* merged, const float* labels, int* histogram, int* holeCount,
                            int* pixelCount, int disparitySize, int superpixels, int w2, int h2,
                            Stream stream)
{
#if QUOR_BACKEND_CPU
  // Bands of whole rows, one band an item. The counts are integer sums, so any order and any grouping give
  // the same counts, but pixels next to each other mostly share a superpixel: items of a few hundred
  // neighbouring pixels, which the workers claim one after the other, would have every worker add to the
  // same counters at once, each add waiting for the cache line to come from another core. A band of rows
  // holds the superpixels of its own stretch of the image, which the bands other workers take at the same
  // time share only along their edges.
  (void)stream;
  if (w2 <= 0 || h2 <= 0) return gpu::cudaSuccess;
  constexpr int kBandRows = kSuperpixelSize;  // the superpixels of one row of the grid
  return gpu::ParallelFor((h2 + kBandRows - 1) / kBandRows, [=](int64_t band) {
    const int64_t begin = band * kBandRows * w2;
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(h2) * w2, begin + int64_t{kBandRows} * w2);
    // What the body adds, gathered over runs of pixels that add to the same counters (a superpixel's pixels
    // lie in runs along the rows): one atomic add per run and counter instead of one per pixel.
    int runLabel = -1, runBin = -1, binRun = 0, pixelRun = 0;  // runBin -1: the run counts holes
    auto flush = [&] {
      if (runLabel < 0) return;
      if (runBin < 0)
        gpu::AtomicAdd(&holeCount[runLabel], binRun);
      else
        gpu::AtomicAdd(&histogram[static_cast<int64_t>(runLabel) * disparitySize + runBin], binRun);
      binRun = 0;
    };
    auto flushPixels = [&] {
      if (runLabel >= 0 && pixelRun > 0) gpu::AtomicAdd(&pixelCount[runLabel], pixelRun);
      pixelRun = 0;
    };
    for (int64_t i = begin; i < end; ++i) {
      const int l = labelAt(labels, i, superpixels);
      if (l < 0) continue;
      const float m = merged[i];
      const int value = m >= 0.0f ? static_cast<int>(m) : -1;
      const int bin = (m == -1.0f || value <= 0 || value >= disparitySize) ? -1 : value;
      if (l != runLabel) {
        flush();
        flushPixels();
        runLabel = l;
        runBin = bin;
      } else if (bin != runBin) {
        flush();
        runBin = bin;
      }
      ++binRun;
      ++pixelRun;
    }
    flush();
    flushPixels();
  });
#else
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    histogram_kernel(merged, labels, histogram, holeCount, pixelCount, disparitySize, superpixels, i);
  });
#endif
}

Status superpixel_mode(const int* histogram, int* maximumCount, int* mode, int disparitySize, int superpixels,
                       Stream stream)
{
  return gpu::ParallelFor(stream, superpixels, [=] QUOR_HOST_DEVICE(int64_t l) {
    findMaxBin_kernel(histogram, maximumCount, mode, disparitySize, static_cast<int>(l));
  });
}

Status superpixel_reject(uint8_t* colour, int* mode, const int* holeCount, const int* pixelCount,
                         const float* centres, float fraction, int superpixels, Stream stream)
{
  return gpu::ParallelFor(stream, superpixels, [=] QUOR_HOST_DEVICE(int64_t l) {
    binProcess_kernel(colour, mode, holeCount, pixelCount, centres, fraction, superpixels,
                      static_cast<int>(l));
  });
}

Status superpixel_set_value(float* filled, const float* labels, const int* mode, int superpixels, int w2,
                            int h2, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    segment_setValue_kernel(filled, labels, mode, superpixels, i);
  });
}

Status segment_fix(const float* filled, const float* labels, int* fixCountA, int* fixCountB, int size,
                   int superpixels, int w2, int h2, Stream stream)
{
  const FillGeometry g = fillGeometry(w2, h2, size, superpixels);
  if (g.spacing <= 0) return gpu::cudaErrorInvalidValue;
#if QUOR_BACKEND_CPU
  // Only pixels on the sampling grid ((y - offset) and (i - offset) multiples of the spacing) do anything:
  // the CPU visits just those, rows of the grid in parallel (the counts are integer atomics).
  (void)stream;
  if (w2 <= 0 || h2 <= g.offset) return gpu::cudaSuccess;
  const int gridRows = (h2 - 1 - g.offset) / g.spacing + 1;
  return gpu::ParallelFor(gridRows, [=](int64_t r) {
    const int y = g.offset + static_cast<int>(r) * g.spacing;
    const int64_t row = static_cast<int64_t>(y) * w2;
    const int64_t phase = ((g.offset - row) % g.spacing + g.spacing) % g.spacing;
    for (int64_t x = phase; x < w2; x += g.spacing)
      segmentFix_kernel(filled, labels, fixCountA, fixCountB, g, row + x);
  });
#else
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    segmentFix_kernel(filled, labels, fixCountA, fixCountB, g, i);
  });
#endif
}

Status hole_hist(const float* filled, const uint8_t* colour, const float* labels, const uint8_t* edges,
                 float colourDistance, int* fillSum, int* fillCount, const int* fixCountA,
                 const int* fixCountB, float ratio, int size, int superpixels, int w2, int h2, Stream stream)
{
  const FillGeometry g = fillGeometry(w2, h2, size, superpixels);
#if QUOR_BACKEND_CPU
  // Only holes do anything: the CPU looks at the map before calling the body (which finds its column by a
  // division), a row at a time.
  (void)stream;
  if (w2 <= 0 || h2 <= 0) return gpu::cudaSuccess;
  return gpu::ParallelFor(h2, [=](int64_t y) {
    for (int64_t i = y * w2, end = i + w2; i < end; ++i)
      if (filled[i] == -1.0f)
        hole_hist_kernel(filled, colour, labels, edges, colourDistance, fillSum, fillCount, fixCountA,
                         fixCountB, ratio, g, i);
  });
#else
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    hole_hist_kernel(filled, colour, labels, edges, colourDistance, fillSum, fillCount, fixCountA, fixCountB,
                     ratio, g, i);
  });
#endif
}

Status hole_set_value(float* filled, const float* labels, const int* fillSum, const int* fillCount,
                      int superpixels, int w2, int h2, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    hole_setValue_kernel(filled, labels, fillSum, fillCount, superpixels, i);
  });
}

Status hole_filling_sub(const float* filled, float* merged, float* halfConfidence, int w2, int h2,
                        Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    holefillingSub_kernel(filled, merged, halfConfidence, i);
  });
}

Status refine_combine(float* working, const float* confidence, float* refined, float farBand, int width,
                      int height, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(width) * height, [=] QUOR_HOST_DEVICE(int64_t i) {
    refineCombine_kernel(working, confidence, refined, farBand, i);
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
