// Winner-takes-all launcher over the shared bodies, compiled once per backend (included by
// WinnerTakesAllKernelsCPU.cpp and WinnerTakesAllKernelsCUDA.cu): one thread a pixel, left and right.
#pragma once

#include "DepthKernels.h"
#include "WinnerTakesAllKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {
namespace generic {

template <int D>
Status winner_takes_all(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                        const uint16_t* aggregated, int width, int height, const float* priorLeft,
                        const float* priorRight, Stream stream)
{
  namespace gpu = Quor::gpu;
  return gpu::Launch(gpu::Dim3(gpu::DivUp(width, 32), gpu::DivUp(height, 8)), gpu::Dim3(32, 8), stream,
                     [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                       const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                       if (x >= width || y >= height) return;
                       const int64_t i = static_cast<int64_t>(y) * width + x;
                       winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[i], bestCost[i],
                                                secondCost[i]);
                       dispRight[i] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
                     });
}

}  // namespace generic
}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
