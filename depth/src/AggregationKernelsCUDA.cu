#include "AggregationKernelsImpl.h"
#include "quorgpu/Memory.h"

namespace sgm {
namespace details {
namespace cuda {

std::unique_ptr<AggregationWorkspace> createAggregationWorkspace(int, int, int) { return nullptr; }

Status aggregate_path(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                      int path, Stream stream)
{
  if (disparitySize == 64)
    return generic::aggregate_path<64, true>(cost, aggregated, width, height, path, stream);
  if (disparitySize == 128)
    return generic::aggregate_path<128, true>(cost, aggregated, width, height, path, stream);
  return Quor::gpu::cudaErrorInvalidValue;
}

Status aggregate(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                 bool overwrite, AggregationWorkspace*, const Stream* streams, int)
{
  namespace gpu = Quor::gpu;
  const size_t bytes = static_cast<size_t>(width) * height * disparitySize * sizeof(uint16_t);
  if (overwrite) {
    const Status s = gpu::MemsetAsync(aggregated, 0, bytes, streams != nullptr ? streams[0] : Stream());
    if (s != gpu::cudaSuccess) return s;
    // The other streams must not add before the clear is done.
    if (streams != nullptr) gpu::StreamSynchronize(streams[0]);
  }
  for (int path = 0; path < 8; ++path) {
    const Status s = aggregate_path(cost, aggregated, width, height, disparitySize, path,
                                    streams != nullptr ? streams[path] : Stream());
    if (s != gpu::cudaSuccess) return s;
  }
  return gpu::cudaSuccess;
}

Status semi_global_match(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                         const uint8_t* grayRight, uint8_t* cost, uint16_t* aggregated, float* dispLeft,
                         float* dispRight, float* bestCost, float* secondCost, int width, int height,
                         int disparitySize, const float* priorLeft, const float* priorRight,
                         AggregationWorkspace* workspace, const Stream* streams, const MatchFilters* filters,
                         const CensusInputs* censusInputs)
{
  namespace gpu = Quor::gpu;
  const Stream first = streams != nullptr ? streams[0] : Stream();
  Status s = gpu::cudaSuccess;
  if (censusInputs != nullptr) {
    if (censusInputs->censusLeft != censusLeft || censusInputs->censusRight != censusRight)
      return gpu::cudaErrorInvalidValue;
    s = cuda::census(censusInputs->grayLeft, censusInputs->censusLeft, width, height,
                     censusInputs->generalized, first);
    if (s != gpu::cudaSuccess) return s;
    s = cuda::census(censusInputs->grayRight, censusInputs->censusRight, width, height,
                     censusInputs->generalized, first);
    if (s != gpu::cudaSuccess) return s;
  }
  s = cuda::matching_cost(censusLeft, censusRight, grayLeft, grayRight, cost, width, height, disparitySize,
                          first);
  if (s != gpu::cudaSuccess) return s;
  // Every path reads the costs.
  if (streams != nullptr) gpu::StreamSynchronize(first);
  s = cuda::aggregate(cost, aggregated, width, height, disparitySize, true, workspace, streams, 255);
  if (s != gpu::cudaSuccess) return s;
  if (streams != nullptr)
    for (int i = 0; i < 8; ++i) gpu::StreamSynchronize(streams[i]);
  s = cuda::winner_takes_all(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height,
                             disparitySize, priorLeft, priorRight, Stream());
  if (s != gpu::cudaSuccess || filters == nullptr) return s;
  s = cuda::median_filter(dispLeft, filters->filteredLeft, width, height, filters->medianSize, Stream());
  if (s != gpu::cudaSuccess) return s;
  s = cuda::median_filter(dispRight, filters->filteredRight, width, height, filters->medianSize, Stream());
  if (s != gpu::cudaSuccess || !filters->check) return s;
  return cuda::check_consistency(filters->filteredLeft, filters->filteredRight, aggregated, bestCost,
                                 secondCost, filters->confidence, filters->gray, width, height, disparitySize,
                                 filters->threshold, filters->guided, filters->attenuation, Stream());
}

}  // namespace cuda
}  // namespace details
}  // namespace sgm
