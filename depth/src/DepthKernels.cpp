// Dispatch of every kernel launcher to the backend of the process-wide device.
#include "DepthKernels.h"

#include <cstdio>

#include "quorgpu/Device.h"

namespace sgm {
namespace details {

// The call passed to the dispatch macro has no namespace; the backend copies with this same
// signature live in cpu and, in a CUDA build, cuda. The macro also supplies the return, so these
// bodies need no return statement of their own.
Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized, Stream stream)
{
  // Inside this function the name census means the output pointer, which hides the launcher, so
  // the call only compiles because the dispatch qualifies it with a backend namespace.
  QUOR_GPU_DISPATCH(census(source, census, width, height, generalized, stream));
}

// Checks the window, then forwards to the overload without one. It exists only here, not per
// backend.
Status census(int windowWidth, int windowHeight, const uint8_t* source, uint64_t* census, int width,
              int height, bool generalized, Stream stream)
{
  // Width and height are compared separately, so a 7 x 9 window is refused just like 5 x 5.
  if (windowWidth != kCensusWindowWidth || windowHeight != kCensusWindowHeight) {
    std::fprintf(stderr, "unsupported census window, only 9x7\n");
    // The status is success, so SGM_CHECK does not throw on a refused window, and the census
    // buffer keeps whatever it held. The stderr line is the only sign of the refusal.
    return Quor::gpu::cudaSuccess;
  }
  // The qualification is required: a bare census would name the pointer parameter. The argument
  // list without window sizes selects the dispatching overload, so this does not call itself.
  return details::census(source, census, width, height, generalized, stream);
}

Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int height, int disparitySize,
                     Stream stream)
{
  // With another disparity count, such as 96, cost is left untouched and the status is still
  // success, so a caller cannot tell from the status that nothing was computed.
  if (disparitySize != 64 && disparitySize != 128) return Quor::gpu::cudaSuccess;
  QUOR_GPU_DISPATCH(matching_cost(censusLeft, censusRight, grayLeft, grayRight, cost, width, height,
                                  disparitySize, stream));
}

// The caller owns the result and passes its raw pointer to aggregate or semi_global_match. Null is
// a normal result on CUDA, not an error, and aggregate accepts it.
std::unique_ptr<AggregationWorkspace> createAggregationWorkspace(int width, int height, int disparitySize)
{
  QUOR_GPU_DISPATCH(createAggregationWorkspace(width, height, disparitySize));
}

// Since the path is added to what aggregated already holds, a caller summing paths 0 to 7 one by
// one must zero the buffer first; aggregate with overwrite set needs no such clearing.
Status aggregate_path(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                      int path, Stream stream)
{
  QUOR_GPU_DISPATCH(aggregate_path(cost, aggregated, width, height, disparitySize, path, stream));
}

Status aggregate(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                 bool overwrite, AggregationWorkspace* workspace, const Stream* streams, int costBound)
{
  // costBound has a default of 255 in the backend declarations too, so dropping it here would
  // still compile but would lose a caller's tighter bound. A bound of 64 lies under the 155 limit
  // for 8-bit path costs; 255 does not.
  QUOR_GPU_DISPATCH(
      aggregate(cost, aggregated, width, height, disparitySize, overwrite, workspace, streams, costBound));
}

Status semi_global_match(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                         const uint8_t* grayRight, uint8_t* cost, uint16_t* aggregated, float* dispLeft,
                         float* dispRight, float* bestCost, float* secondCost, int width, int height,
                         int disparitySize, const float* priorLeft, const float* priorRight,
                         AggregationWorkspace* workspace, const Stream* streams, const MatchFilters* filters,
                         const CensusInputs* censusInputs)
{
  // filters and censusInputs default to null in the backends. Leaving either out of this call
  // would compile and silently skip the filtering or the census step.
  QUOR_GPU_DISPATCH(semi_global_match(censusLeft, censusRight, grayLeft, grayRight, cost, aggregated,
                                      dispLeft, dispRight, bestCost, secondCost, width, height, disparitySize,
                                      priorLeft, priorRight, workspace, streams, filters, censusInputs));
}

Status winner_takes_all(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                        const uint16_t* aggregated, int width, int height, int disparitySize,
                        const float* priorLeft, const float* priorRight, Stream stream)
{
  // Same limit as in matching_cost: for other disparity counts all four output maps keep their
  // previous content and success is returned.
  if (disparitySize != 64 && disparitySize != 128) return Quor::gpu::cudaSuccess;
  QUOR_GPU_DISPATCH(winner_takes_all(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height,
                                     disparitySize, priorLeft, priorRight, stream));
}

// count is in floats, not bytes: a 640 x 480 map takes 307200.
Status fill_map(float* map, float value, int64_t count, Stream stream)
{
  QUOR_GPU_DISPATCH(fill_map(map, value, count, stream));
}

Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream)
{
  QUOR_GPU_DISPATCH(bgr_to_gray(colour, gray, width, height, stream));
}

Status median_filter(const float* source, float* destination, int width, int height, int size, Stream stream)
{
  QUOR_GPU_DISPATCH(median_filter(source, destination, width, height, size, stream));
}

// The result lands in map itself, so scratch must be a separate buffer; median_filter instead
// writes to its own destination.
Status median_filter_disp(float* map, float* scratch, int width, int height, int size, Stream stream)
{
  QUOR_GPU_DISPATCH(median_filter_disp(map, scratch, width, height, size, stream));
}

// Differs from the next overload only in the gray type, which also selects the matching backend
// overload. dispLeft is changed in place, while dispRight is only read.
Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream stream)
{
  QUOR_GPU_DISPATCH(check_consistency(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray,
                                      width, height, disparitySize, threshold, guided, attenuation, stream));
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint16_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream stream)
{
  QUOR_GPU_DISPATCH(check_consistency(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray,
                                      width, height, disparitySize, threshold, guided, attenuation, stream));
}

// Computed here without dispatch, so both backends share one size: 2 * 8 + 4 * 4 = 32 bytes a
// pixel, or 9830400 bytes for 640 x 480. Casting width first keeps the product out of int
// arithmetic.
size_t guidedFilterScratchBytes(int width, int height)
{
  // Two double planes and four 32-bit planes.
  return static_cast<size_t>(width) * height * (2 * sizeof(double) + 4 * sizeof(int32_t));
}

// scratch must hold at least guidedFilterScratchBytes for the same width and height. Fill
// destination beforehand, because pixels without an answer keep their old values.
Status guided_filter(float* destination, const float* source, const uint8_t* guide, const float* confidence,
                     int width, int height, int radius, float tolerance, float threshold, void* scratch,
                     Stream stream)
{
  QUOR_GPU_DISPATCH(guided_filter(destination, source, guide, confidence, width, height, radius, tolerance,
                                  threshold, scratch, stream));
}

Status depth_from_disparity(float* destination, const float* source, double focalBaseline, int width,
                            int height, Stream stream)
{
  QUOR_GPU_DISPATCH(depth_from_disparity(destination, source, focalBaseline, width, height, stream));
}

// Both sizes describe the larger image: 640 x 480 here means a 320 x 240 destination.
Status downscale_gaussian(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                          Stream stream)
{
  QUOR_GPU_DISPATCH(downscale_gaussian(destination, source, fullWidth, fullHeight, stream));
}

Status downscale_gaussian_8UC3(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                               Stream stream)
{
  QUOR_GPU_DISPATCH(downscale_gaussian_8UC3(destination, source, fullWidth, fullHeight, stream));
}

Status downscale_32FC1(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  QUOR_GPU_DISPATCH(downscale_32FC1(destination, source, fullWidth, fullHeight, stream));
}

// The sizes are again those of the larger map, here the destination; the source is half as wide
// and high.
Status upscale_linear(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  QUOR_GPU_DISPATCH(upscale_linear(destination, source, fullWidth, fullHeight, stream));
}

Status upscale_linear_GF(float* destination, const float* source, int fullWidth, int fullHeight,
                         Stream stream)
{
  QUOR_GPU_DISPATCH(upscale_linear_GF(destination, source, fullWidth, fullHeight, stream));
}

Status upscale_linear_label(float* destination, const float* source, int fullWidth, int fullHeight,
                            Stream stream)
{
  QUOR_GPU_DISPATCH(upscale_linear_label(destination, source, fullWidth, fullHeight, stream));
}

Status spx_features(const uchar4* image, float4* features, int width, int height, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_features(image, features, width, height, stream));
}

// Gives the first spx_assignment its starting clusters, from the features that spx_features wrote.
Status spx_init_clusters(const float4* features, float* clusters, SuperpixelGrid grid, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_init_clusters(features, clusters, grid, stream));
}

Status spx_assignment(const float4* features, const float* clusters, float* labels, SuperpixelGrid grid,
                      float compactness, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_assignment(features, clusters, labels, grid, compactness, stream));
}

// The accumulators are overwritten, so they need no clearing between rounds of assignment,
// accumulation and update.
Status spx_accumulate(const float4* features, const float* labels, float* accumulators, SuperpixelGrid grid,
                      Stream stream)
{
  QUOR_GPU_DISPATCH(spx_accumulate(features, labels, accumulators, grid, stream));
}

// Takes only the count instead of the grid. It must equal the grid's clusters value, since that is
// the length of each plane in both buffers.
Status spx_update(float* clusters, float* accumulators, int clusterCount, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_update(clusters, accumulators, clusterCount, stream));
}

Status spx_enforce_connectivity(const float* source, float* destination, int width, int height, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_enforce_connectivity(source, destination, width, height, stream));
}

Status spx_edges(const float* labels, uint8_t* edges, int width, int height, Stream stream)
{
  QUOR_GPU_DISPATCH(spx_edges(labels, edges, width, height, stream));
}

}  // namespace details
}  // namespace sgm
