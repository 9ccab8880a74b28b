// The kernel launchers of the depth library. Each launcher exists once per backend (namespaces
// sgm::details::cpu and, in a CUDA build, sgm::details::cuda, defined by the kernel families'
// ...KernelsCPU.cpp and ...KernelsCUDA.cu files) and once in sgm::details, which dispatches on the
// process-wide device (DepthKernels.cpp). All pointers are device memory; images and maps are row-major
// without padding. A launcher returns the launch status; on the CPU the work is done when it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

#if defined(QUOR_WITH_CUDA)
#define SGM_BACKENDS(decl) \
  namespace cpu {          \
  decl;                    \
  }                        \
  namespace cuda {         \
  decl;                    \
  }                        \
  decl;
#else
#define SGM_BACKENDS(decl) \
  namespace cpu {          \
  decl;                    \
  }                        \
  decl;
#endif

namespace sgm {
namespace details {

using Quor::gpu::Status;
using Quor::gpu::Stream;

// ---- census and matching cost -------------------------------------------------------------------------

constexpr int kCensusWindowWidth = 9;
constexpr int kCensusWindowHeight = 7;

// 9 x 7 census strings of every pixel; pixels within 4 columns or 3 rows of the border get 0.
SGM_BACKENDS(Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized,
                           Stream stream))
// The engine's entry point: any window other than 9 x 7 is refused on stderr and computes nothing.
Status census(int windowWidth, int windowHeight, const uint8_t* source, uint64_t* census, int width,
              int height, bool generalized, Stream stream);

// Cost per pixel and disparity (pixel-major, D values a pixel). With both gray images given the cost is
// AD-census. Only D = 64 and 128 compute anything.
SGM_BACKENDS(Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight,
                                  const uint8_t* grayLeft, const uint8_t* grayRight, uint8_t* cost, int width,
                                  int height, int disparitySize, Stream stream))

// ---- semi-global aggregation --------------------------------------------------------------------------

// Scratch of the aggregation that the CPU backend keeps between frames (null on CUDA).
class AggregationWorkspace {
public:
  virtual ~AggregationWorkspace() = default;
  // Bytes of scratch held.
  virtual size_t bytes() const { return 0; }
};
SGM_BACKENDS(std::unique_ptr<AggregationWorkspace> createAggregationWorkspace(int width, int height,
                                                                              int disparitySize))

// Adds the path costs of one path (0 to 7) to `aggregated`.
SGM_BACKENDS(Status aggregate_path(const uint8_t* cost, uint16_t* aggregated, int width, int height,
                                   int disparitySize, int path, Stream stream))
// Adds the costs of all eight paths to `aggregated`, or, with `overwrite`, stores their sum (the previous
// content is then never read). `streams` holds eight streams (CUDA runs path i on stream i), or is null.
// `workspace` may be null (the CPU then allocates its scratch for this call). `costBound` is a bound the
// caller guarantees for every cost (64 for census costs, 255 for AD-census): with costs up to 155 every
// path cost fits in 8 bits, which the CPU backend uses.
SGM_BACKENDS(Status aggregate(const uint8_t* cost, uint16_t* aggregated, int width, int height,
                              int disparitySize, bool overwrite, AggregationWorkspace* workspace,
                              const Stream* streams, int costBound = 255))

// ---- winner-takes-all ---------------------------------------------------------------------------------

// Left and right disparities with sub-pixel offsets, the left pixels' best and second costs. Priors may be
// null. A pixel whose match is not unique gets -1.
SGM_BACKENDS(Status winner_takes_all(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                                     const uint16_t* aggregated, int width, int height, int disparitySize,
                                     const float* priorLeft, const float* priorRight, Stream stream))

// ---- the matching in one launcher ------------------------------------------------------------------------

// matching_cost (census cost, or AD-census with both gray images), aggregate (all paths, stored) and
// winner_takes_all, with the results of the three launchers run one after the other. The CPU computes
// each piece of a row's costs just before the first aggregation pass reads it, and, on one thread, selects
// each row's winners as soon as its aggregated costs are final, while they are in cache. `cost` and
// `aggregated` hold the costs and the aggregated costs afterwards (`aggregated` in part only with filters
// whose keepAggregated is false).
//
// With `filters`, the launcher goes on with the engine's next steps on the winners (see MatchFilters); the
// CPU on one thread runs them a few rows behind the winners, while those rows' aggregated costs are still
// in cache, and with several threads as passes after the winners.
// With `censusInputs`, the launcher also computes the census strings of both images first (as `census`
// would), into its censusLeft / censusRight, which must be the inputs' buffers: the CPU computes each row's
// strings just before that row's costs, so the strings need no launch of their own.
struct CensusInputs {
  const uint8_t* grayLeft = nullptr;
  const uint8_t* grayRight = nullptr;
  uint64_t* censusLeft = nullptr;
  uint64_t* censusRight = nullptr;
  bool generalized = false;
};
struct MatchFilters {
  float* filteredLeft = nullptr;   // median_filter of dispLeft, of size medianSize
  float* filteredRight = nullptr;  // the same of dispRight
  int medianSize = 3;
  bool check = false;  // then check_consistency of the filtered maps, with the members below
  float* confidence = nullptr;
  const uint8_t* gray = nullptr;
  float threshold = 0.0f;
  bool guided = false;
  int attenuation = 0;
  // False: the caller reads S no more after the launcher, which then need only store the part of it the
  // check reads after the other rows' winners (on the CPU with several workers, the rows at the edges of the
  // bands of rows it works in; the maps are the same either way).
  bool keepAggregated = true;
};
SGM_BACKENDS(Status semi_global_match(
    const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
    const uint8_t* grayRight, uint8_t* cost, uint16_t* aggregated, float* dispLeft, float* dispRight,
    float* bestCost, float* secondCost, int width, int height, int disparitySize, const float* priorLeft,
    const float* priorRight, AggregationWorkspace* workspace, const Stream* streams,
    const MatchFilters* filters = nullptr, const CensusInputs* censusInputs = nullptr))

namespace cpu {
// Row pieces the CPU launchers are made of (D = 64 or 128): the costs of left pixels x0 .. x1 - 1 of row y
// (`stream`: written past the caches, for a pass over the whole volume that nothing reads until it ends).
void matching_cost_row(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                       const uint8_t* grayRight, uint8_t* cost, int width, int disparitySize, int y, int x0,
                       int x1, bool stream = false);
// Row y of census: the strings of row y read source rows y - 3 .. y + 3 alone.
void census_row(const uint8_t* source, uint64_t* census, int width, int height, int y, bool generalized);
// The winners of left and right pixels x0 .. x0 + n - 1 of row y (n <= 16), which read the aggregated costs
// of left pixels x0 .. x0 + n + D - 2 of the row.
void winner_takes_all_piece(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                            const uint16_t* aggregated, int width, int height, int disparitySize, int y,
                            int x0, int n, const float* priorLeft, const float* priorRight);
// Census costs take the processor's 512-bit population count where it has one (checked at run time), unless
// disallowed here; allow_popcount512 returns the previous setting. Both paths give the same bytes.
bool popcount512_available();
bool allow_popcount512(bool allowed);
// Row y of median_filter and of check_consistency. `costsInCache`: the row's aggregated costs were written
// moments ago (read by plain loads), else they come from memory (prefetched ahead); the result is the same.
void median_filter_row(const float* source, float* destination, int width, int height, int size, int y);
void check_consistency_row(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                           const float* bestCost, const float* secondCost, float* confidence,
                           const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                           bool guided, int attenuation, int y, bool costsInCache = true);
}  // namespace cpu

// ---- consistency check, filters, conversions ------------------------------------------------------------

// Sets count floats to value.
SGM_BACKENDS(Status fill_map(float* map, float value, int64_t count, Stream stream))
// gray = 0.299 R + 0.587 G + 0.114 B of four-byte pixels, truncated.
SGM_BACKENDS(Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream))
// Plain median over the in-image part of a size x size window (size clamped to 1..5).
SGM_BACKENDS(Status median_filter(const float* source, float* destination, int width, int height, int size,
                                  Stream stream))
// Fills -1 pixels of `map` in place by the median of their valid neighbours; `scratch` holds width x height
// floats (the pass reads a copy of the map).
SGM_BACKENDS(Status median_filter_disp(float* map, float* scratch, int width, int height, int size,
                                       Stream stream))
// Left-right check with confidence: updates dispLeft, writes confidence.
SGM_BACKENDS(Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                                      const float* bestCost, const float* secondCost, float* confidence,
                                      const uint8_t* gray, int width, int height, int disparitySize,
                                      float threshold, bool guided, int attenuation, Stream stream))
SGM_BACKENDS(Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                                      const float* bestCost, const float* secondCost, float* confidence,
                                      const uint16_t* gray, int width, int height, int disparitySize,
                                      float threshold, bool guided, int attenuation, Stream stream))
// Bytes of scratch the guided filter needs for a map of this size.
size_t guidedFilterScratchBytes(int width, int height);
// Confidence-weighted guided filter of `source` into `destination` (radius clamped to 7). Where the filter
// has no answer (q < 1) the destination keeps its content.
SGM_BACKENDS(Status guided_filter(float* destination, const float* source, const uint8_t* guide,
                                  const float* confidence, int width, int height, int radius, float tolerance,
                                  float threshold, void* scratch, Stream stream))
// Distance = focalBaseline / disparity; -1 for invalid pixels, focalBaseline below disparity 1.
SGM_BACKENDS(Status depth_from_disparity(float* destination, const float* source, double focalBaseline,
                                         int width, int height, Stream stream))

// ---- resampling between full and half size (width / 2, height / 2) --------------------------------------

SGM_BACKENDS(Status downscale_gaussian(uint8_t* destination, const uint8_t* source, int fullWidth,
                                       int fullHeight, Stream stream))
// Four-byte pixels; destination bytes 0..2 take source bytes 2..0, byte 3 is 0.
SGM_BACKENDS(Status downscale_gaussian_8UC3(uint8_t* destination, const uint8_t* source, int fullWidth,
                                            int fullHeight, Stream stream))
SGM_BACKENDS(Status downscale_32FC1(float* destination, const float* source, int fullWidth, int fullHeight,
                                    Stream stream))
SGM_BACKENDS(Status upscale_linear(float* destination, const float* source, int fullWidth, int fullHeight,
                                   Stream stream))
SGM_BACKENDS(Status upscale_linear_GF(float* destination, const float* source, int fullWidth, int fullHeight,
                                      Stream stream))
SGM_BACKENDS(Status upscale_linear_label(float* destination, const float* source, int fullWidth,
                                         int fullHeight, Stream stream))

// ---- superpixel clustering (the segmenter's kernels) ----------------------------------------------------

struct SuperpixelGrid {
  int width;
  int height;
  int cellWidth;
  int cellHeight;
  int columns;   // width / cellWidth
  int clusters;  // K
};

SGM_BACKENDS(Status spx_features(const uchar4* image, float4* features, int width, int height, Stream stream))
// clusters: 5 planes of K floats (colour 0..2, x, y).
SGM_BACKENDS(Status spx_init_clusters(const float4* features, float* clusters, SuperpixelGrid grid,
                                      Stream stream))
SGM_BACKENDS(Status spx_assignment(const float4* features, const float* clusters, float* labels,
                                   SuperpixelGrid grid, float compactness, Stream stream))
// accumulators: 6 planes of K floats (colour 0..2, x, y, pixel count), overwritten.
SGM_BACKENDS(Status spx_accumulate(const float4* features, const float* labels, float* accumulators,
                                   SuperpixelGrid grid, Stream stream))
SGM_BACKENDS(Status spx_update(float* clusters, float* accumulators, int clusterCount, Stream stream))
SGM_BACKENDS(Status spx_enforce_connectivity(const float* source, float* destination, int width, int height,
                                             Stream stream))
SGM_BACKENDS(Status spx_edges(const float* labels, uint8_t* edges, int width, int height, Stream stream))

}  // namespace details
}  // namespace sgm
