// Launchers of the census and matching-cost kernels over the shared bodies, compiled once per backend
// (included by CensusKernelsCPU.cpp and CensusKernelsCUDA.cu).
#pragma once

#include "CensusKernels.h"
#include "DepthKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {
namespace generic {

// One census word is written for each pixel by its own thread, in blocks of 16 x 16. The block
// grid is rounded up so that the right and bottom edges are covered: a width of 100 takes 7
// blocks, or 112 columns, and the bounds test drops the last 12.
inline Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized,
                     Stream stream)
{
  namespace gpu = Quor::gpu;
  return gpu::Launch(gpu::Dim3(gpu::DivUp(width, 16), gpu::DivUp(height, 16)), gpu::Dim3(16, 16), stream,
                     [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                       const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                       if (x < width && y < height)
                         census[static_cast<int64_t>(y) * width + x] =
                             census_kernel(source, width, height, x, y, generalized);
                     });
}

template <int D>
Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int height, Stream stream)
{
  namespace gpu = Quor::gpu;
  // Blocks are 32 x 8 here, again rounded up, so threads past the right or bottom edge must leave
  // before they touch the images or the cost volume.
  return gpu::Launch(gpu::Dim3(gpu::DivUp(width, 32), gpu::DivUp(height, 8)), gpu::Dim3(32, 8), stream,
                     [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                       const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                       if (x >= width || y >= height) return;
                       // The D costs of a pixel lie side by side: with width 640 and D 64, pixel
                       // (2, 1) starts at (640 + 2) * 64 = 41088. The offset is formed in 64 bits
                       // because a large image times D passes the range of int.
                       matching_cost_kernel<D>(censusLeft, censusRight, grayLeft, grayRight, width, x, y,
                                               cost + (static_cast<int64_t>(y) * width + x) * D);
                     });
}

}  // namespace generic
}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
