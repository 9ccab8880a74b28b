// Launchers of the filter and conversion kernels over the shared bodies, compiled once per backend
// (included by FilterKernelsCPU.cpp and FilterKernelsCUDA.cu). One thread a pixel.
#pragma once

#include "DepthKernels.h"
#include "FilterKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {

// The scratch of the guided filter: the two double planes first, then the four integer planes.
inline GuidedColumnSums guidedScratchPlanes(void* scratch, int width, int height)
{
  // Widened before multiplying, so the pixel count is not limited to the range of int.
  const size_t n = static_cast<size_t>(width) * height;
  double* d = static_cast<double*>(scratch);
  // The doubles lead so that the integer planes, which need only 4-byte alignment, can follow
  // without padding. A pixel takes 2 x 8 + 4 x 4 = 32 bytes, so 640 x 480 needs 9,830,400 bytes,
  // with the integers starting at byte 4,915,200.
  int32_t* i = reinterpret_cast<int32_t*>(d + 2 * n);
  return GuidedColumnSums{i, i + n, i + 2 * n, i + 3 * n, d, d + n};
}

namespace QUOR_BACKEND_NAMESPACE {
namespace generic {

namespace gpu = Quor::gpu;

inline Status fill_map(float* map, float value, int64_t count, Stream stream)
{
  return gpu::ParallelFor(stream, count, [=] QUOR_HOST_DEVICE(int64_t i) { map[i] = value; });
}

inline Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream)
{
  // Pixels are 4 bytes apart and the fourth byte is not read.
  return gpu::ParallelFor(stream, static_cast<int64_t>(width) * height, [=] QUOR_HOST_DEVICE(int64_t i) {
    gray[i] = bgr_to_gray_cpu_kernel(colour + 4 * i);
  });
}

inline Status median_filter(const float* source, float* destination, int width, int height, int size,
                            Stream stream)
{
  // The body's window array holds 25 values, so a size of 9 runs as 5. An even size acts as the
  // odd one below it: 4 gives half-size 1, a 3 x 3 window.
  const int s = clampMedianSize(size);
  // Pixels run in no fixed order and read their neighbours, so destination must not overlap
  // source.
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 8), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * width + x] = median_filter_kernel(source, width, height, x, y, s);
  });
}

inline Status median_filter_disp(float* map, float* scratch, int width, int height, int size, Stream stream)
{
  const int s = clampMedianSize(size);
  // A window of one pixel has no neighbour to fill from, so the map would come out unchanged.
  if (s == 1) return gpu::cudaSuccess;
  const size_t bytes = static_cast<size_t>(width) * height * sizeof(float);
  // Filling reads this snapshot, so a filled hole never counts as a valid neighbour of another and
  // the result does not depend on pixel order.
  const Status copied = gpu::MemcpyAsync(scratch, map, bytes, gpu::MemcpyDeviceToDevice, stream);
  if (copied != gpu::cudaSuccess) return copied;
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 8), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    map[static_cast<int64_t>(y) * width + x] = median_filter_disp_kernel(scratch, width, height, x, y, s);
  });
}

template <class Gray>
Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence, const Gray* gray,
                         int width, int height, int disparitySize, float threshold, bool guided,
                         int attenuation, Stream stream)
{
  // Updating dispLeft in place works because a pixel touches only its own entry there; it reads
  // other columns of dispRight, which must therefore be a separate map.
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 8), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    check_consistency_kernel(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                             x, y, disparitySize, threshold, guided, attenuation);
  });
}

inline Status guided_filter(float* destination, const float* source, const uint8_t* guide,
                            const float* confidence, int width, int height, int radius, float tolerance,
                            float threshold, void* scratch, Stream stream)
{
  const int r = clampGuidedRadius(radius);
  // Only the upper end is clamped above; radius 0 is accepted as a one-pixel window.
  if (r < 0) return gpu::cudaErrorInvalidValue;
  const GuidedColumnSums sums = guidedScratchPlanes(scratch, width, height);
  // The column sums must be complete before the second launch, which reads up to r columns to
  // either side. At r = 7 the two passes visit 15 + 15 entries a pixel instead of 225.
  Status s = gpu::ForEachPixel(width, height, gpu::Dim3(32, 8), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    guided_column_sums(sums, source, guide, confidence, width, height, x, y, r, threshold);
  });
  if (s != gpu::cudaSuccess) return s;
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 8), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    guided_filter_kernel(destination, source, guide, sums, width, x, y, r, tolerance);
  });
}

inline Status depth_from_disparity(float* destination, const float* source, double focalBaseline, int width,
                                   int height, Stream stream)
{
  return gpu::ParallelFor(stream, static_cast<int64_t>(width) * height, [=] QUOR_HOST_DEVICE(int64_t i) {
    // With focalBaseline 100, disparity 4 gives 25, 0.5 and 0 give 100, and -1 stays -1.
    destination[i] = getDepthfromDisparity_kernel(source[i], focalBaseline);
  });
}

}  // namespace generic
}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
