#include "StereoSGMBuffers.h"

#include <cstdint>
#include <initializer_list>

#if !defined(QUOR_WITH_CUDA) && defined(__linux__)
#include <sys/mman.h>
#endif

#include "DepthFailure.h"
#include "quorgpu/Memory.h"

namespace sgm {

namespace gpu = Quor::gpu;

namespace {

// The CPU backend walks the large arrays (the matching and the aggregated costs, the census strings) through
// once or twice a frame: on 2 MiB pages, where the system gives them, the walks take a fraction of the
// page-table misses.
// The whole 2 MiB pages inside the array are advised before its first touch; the advice is only a hint.
void adviseLargePages(void* p, size_t bytes)
{
#if !defined(QUOR_WITH_CUDA) && defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kPage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

template <class T>
void StereoSGMBuffers::allocateArray(T** p, size_t count, int fillByte)
{
  const size_t bytes = count * sizeof(T);
  SGM_CHECK(gpu::Malloc(p, bytes));
  if (bytes >= (size_t{2} << 20)) adviseLargePages(*p, bytes);
  SGM_CHECK(gpu::Memset(*p, fillByte, bytes));
  m_bytes += bytes;
}

template <class T>
void StereoSGMBuffers::releaseArray(T*& p)
{
  if (p == nullptr) return;
  SGM_REPORT(gpu::Free(p));
  p = nullptr;
}

void StereoSGMBuffers::allocate(int width, int height, int disparitySize, int superpixels)
{
  const size_t P = static_cast<size_t>(width) * height;
  const size_t Q = static_cast<size_t>(width / 2) * (height / 2);
  const size_t D = static_cast<size_t>(disparitySize);
  const size_t S = static_cast<size_t>(superpixels > 0 ? superpixels : 0);
  allocateArray(&censusLeft, P, 0);
  allocateArray(&censusRight, P, 0);
  allocateArray(&aggregated, P * D, 0);
  allocateArray(&bestCost, P, 0);
  allocateArray(&secondCost, P, 0);
  allocateArray(&confidence, P, 0);
  allocateArray(&matchingCost, P * D, 0);
  allocateArray(&rawLeft, P, 0);
  allocateArray(&rawRight, P, 0);
  allocateArray(&dispLeft, P, 0);
  allocateArray(&dispRight, P, 0);
  allocateArray(&guided, P, 0);
  allocateArray(&distance, P, 0);
  allocateArray(&halfDisparity, Q, 0);
  allocateArray(&halfConfidence, Q, 0);
  allocateArray(&labels, Q, 0);
  allocateArray(&fullLabels, P, 0);
  allocateArray(&histogram, S * D, 0);
  allocateArray(&mode, S, 0);
  allocateArray(&pixelCount, S, 0);
  allocateArray(&holeCount, S, 0);
  allocateArray(&maximumCount, S, 0);
  allocateArray(&fixCountA, S, 0);
  allocateArray(&fixCountB, S, 0);
  allocateArray(&fillSum, S, 0);
  allocateArray(&fillCount, S, 0);
  allocateArray(&filled, Q, 0);
  allocateArray(&superpixelColour, 3 * S, 0);
  for (int i = 0; i < 3; ++i) {
    allocateArray(&historyDisparity[i], Q, 0);
    allocateArray(&historyConfidence[i], Q, 0);
  }
  allocateArray(&merged, Q, 0);
  allocateArray(&centres, 5 * S, 0);
  allocateArray(&edges, Q, 0);
  allocateArray(&halfGray, Q, 0);
  allocateArray(&halfColour, 4 * Q, 0);
  allocateArray(&guidedScratch, details::guidedFilterScratchBytes(width, height), 0);
  allocateArray(&mapScratch, P, 0);
  // The maps whose earlier content a step may keep (the guided filter where it has no answer, the
  // history of the temporal merge) or that a getter may hand out before the first frame start invalid.
  for (float* map : {rawLeft, rawRight, dispLeft, dispRight, guided, distance})
    SGM_CHECK(details::fill_map(map, -1.0f, static_cast<int64_t>(P), details::Stream()));
  for (float* map : {filled, merged, historyDisparity[0], historyDisparity[1], historyDisparity[2]})
    SGM_CHECK(details::fill_map(map, -1.0f, static_cast<int64_t>(Q), details::Stream()));
  for (auto& s : streams) SGM_CHECK(gpu::StreamCreate(&s));
  aggregation = details::createAggregationWorkspace(width, height, disparitySize);
}

void StereoSGMBuffers::release()
{
  releaseArray(censusLeft);
  releaseArray(censusRight);
  releaseArray(aggregated);
  releaseArray(bestCost);
  releaseArray(secondCost);
  releaseArray(confidence);
  releaseArray(matchingCost);
  releaseArray(rawLeft);
  releaseArray(rawRight);
  releaseArray(dispLeft);
  releaseArray(dispRight);
  releaseArray(guided);
  releaseArray(distance);
  releaseArray(halfDisparity);
  releaseArray(halfConfidence);
  releaseArray(labels);
  releaseArray(fullLabels);
  releaseArray(histogram);
  releaseArray(mode);
  releaseArray(pixelCount);
  releaseArray(holeCount);
  releaseArray(maximumCount);
  releaseArray(fixCountA);
  releaseArray(fixCountB);
  releaseArray(fillSum);
  releaseArray(fillCount);
  releaseArray(filled);
  releaseArray(superpixelColour);
  for (int i = 0; i < 3; ++i) {
    releaseArray(historyDisparity[i]);
    releaseArray(historyConfidence[i]);
  }
  releaseArray(merged);
  releaseArray(centres);
  releaseArray(edges);
  releaseArray(halfGray);
  releaseArray(halfColour);
  releaseArray(guidedScratch);
  releaseArray(mapScratch);
  for (auto& s : streams) {
    if (!s.IsDefault()) SGM_REPORT(gpu::StreamDestroy(s));
    s = details::Stream();
  }
  aggregation.reset();
  m_bytes = 0;
}

}  // namespace sgm
