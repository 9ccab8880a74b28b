#include "CensusKernelsImpl.h"

namespace sgm {
namespace details {
namespace cuda {

Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized, Stream stream)
{
  return generic::census(source, census, width, height, generalized, stream);
}

Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int height, int disparitySize,
                     Stream stream)
{
  if (disparitySize == 64)
    return generic::matching_cost<64>(censusLeft, censusRight, grayLeft, grayRight, cost, width, height,
                                      stream);
  if (disparitySize == 128)
    return generic::matching_cost<128>(censusLeft, censusRight, grayLeft, grayRight, cost, width, height,
                                       stream);
  return Quor::gpu::cudaSuccess;
}

}  // namespace cuda
}  // namespace details
}  // namespace sgm
