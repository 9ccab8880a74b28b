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
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    segmentFix_kernel(filled, labels, fixCountA, fixCountB, g, i);
  });
}

Status hole_hist(const float* filled, const uint8_t* colour, const float* labels, const uint8_t* edges,
                 float colourDistance, int* fillSum, int* fillCount, const int* fixCountA,
                 const int* fixCountB, float ratio, int size, int superpixels, int w2, int h2, Stream stream)
{
  const FillGeometry g = fillGeometry(w2, h2, size, superpixels);
  return gpu::ParallelFor(stream, static_cast<int64_t>(w2) * h2, [=] QUOR_HOST_DEVICE(int64_t i) {
    hole_hist_kernel(filled, colour, labels, edges, colourDistance, fillSum, fillCount, fixCountA, fixCountB,
                     ratio, g, i);
  });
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

Status refine_combine(float* working, const float* refined, float nearBand, float farBand, int width,
                      int height, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(width) * height, [=] QUOR_HOST_DEVICE(int64_t i) {
    refineCombine_kernel(working, refined, nearBand, farBand, i);
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
