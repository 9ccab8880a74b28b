// Launchers of the superpixel path's kernels, compiled once per backend (included by
// HoleFillingKernelsCPU.cpp and HoleFillingKernelsCUDA.cu): one thread a quarter pixel or a superpixel.
#pragma once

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
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    histogram_kernel(merged, labels, histogram, holeCount, pixelCount, disparitySize, superpixels, i);
  });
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
