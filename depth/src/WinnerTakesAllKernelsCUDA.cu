#include "WinnerTakesAllKernelsImpl.h"

namespace sgm {
namespace details {
namespace cuda {

Status winner_takes_all(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                        const uint16_t* aggregated, int width, int height, int disparitySize,
                        const float* priorLeft, const float* priorRight, Stream stream)
{
  if (disparitySize == 64)
    return generic::winner_takes_all<64>(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height,
                                         priorLeft, priorRight, stream);
  if (disparitySize == 128)
    return generic::winner_takes_all<128>(dispLeft, dispRight, bestCost, secondCost, aggregated, width,
                                          height, priorLeft, priorRight, stream);
  return Quor::gpu::cudaSuccess;
}

}  // namespace cuda
}  // namespace details
}  // namespace sgm
