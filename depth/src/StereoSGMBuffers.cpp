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

// Every array of the engine with its element count, in allocation order: allocate and release both walk
// this one list. f(T*& array, size_t count).
template <class F>
void StereoSGMBuffers::forEachArray(const ArraySizes& n, F&& f)
{
  const size_t P = n.pixels, Q = n.quarter, D = n.disparities, S = n.superpixels;
  f(censusLeft, P);
  f(censusRight, P);
  f(aggregated, P * D);
  f(bestCost, P);
  f(secondCost, P);
  f(confidence, P);
  f(matchingCost, P * D);
  f(rawLeft, P);
  f(rawRight, P);
  f(dispLeft, P);
  f(dispRight, P);
  f(guided, P);
  f(distance, P);
  f(halfDisparity, Q);
  f(halfConfidence, Q);
  f(labels, Q);
  f(fullLabels, P);
  f(histogram, S * D);
  f(mode, S);
  f(pixelCount, S);
  f(holeCount, S);
  f(maximumCount, S);
  f(fixCountA, S);
  f(fixCountB, S);
  f(fillSum, S);
  f(fillCount, S);
  f(filled, Q);
  f(superpixelColour, 3 * S);
  for (int i = 0; i < 3; ++i) {
    f(historyDisparity[i], Q);
    f(historyConfidence[i], Q);
  }
  f(merged, Q);
  f(centres, 5 * S);
  f(edges, Q);
  f(halfGray, Q);
  f(halfColour, 4 * Q);
  f(guidedScratch, n.guidedScratchBytes);
  f(mapScratch, P);
}

void StereoSGMBuffers::allocate(int width, int height, int disparitySize, int superpixels)
{
  ArraySizes n;
  n.pixels = static_cast<size_t>(width) * height;
  n.quarter = static_cast<size_t>(width / 2) * (height / 2);
  n.disparities = static_cast<size_t>(disparitySize);
  n.superpixels = static_cast<size_t>(superpixels > 0 ? superpixels : 0);
  n.guidedScratchBytes = details::guidedFilterScratchBytes(width, height);
  forEachArray(n, [this](auto*& array, size_t count) { allocateArray(&array, count, 0); });
  const size_t P = n.pixels, Q = n.quarter;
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
  forEachArray(ArraySizes(), [this](auto*& array, size_t) { releaseArray(array); });
  for (auto& s : streams) {
    if (!s.IsDefault()) SGM_REPORT(gpu::StreamDestroy(s));
    s = details::Stream();
  }
  aggregation.reset();
  m_bytes = 0;
}

}  // namespace sgm
