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
  return gpu::ParallelFor(stream, static_cast<int64_t>(width) * height, [=] QUOR_HOST_DEVICE(int64_t i) {
    const int x = static_cast<int>(i % width);
    const int y = static_cast<int>(i / width);
    winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[i], bestCost[i], secondCost[i]);
    dispRight[i] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
  });
}

}  // namespace generic
}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
