// CPU backend of the winner-takes-all step, a row at a time (the row's aggregated costs stay in cache for
// its right pixels). With AVX2 the left pixels search their D costs 16 at a time; the right pixels go in
// groups of 16, one lane each: step j of a group visits left pixel x0 + j, whose costs for the group's
// disparities j - 15 .. j are one contiguous load, reversed so that lane i holds disparity j - i. The
// results are those of the shared bodies in WinnerTakesAllKernels.h.
#include <algorithm>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "WinnerTakesAllKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

#if defined(__AVX2__)

inline __m256i lanes16() { return _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

inline uint16_t horizontalMin(__m256i v)
{
  const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m)));
}

// Lanes 0..15 of a 16-element run in reverse order.
inline __m256i reverse16(__m256i v)
{
  const __m256i bytes = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13,
                                         10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, bytes), 0x4E);
}

// Costs d0 .. d0 + 15 of s with the lanes outside [lo, hi] (and the lane `knock`) raised to 0xFFFF.
inline __m256i maskedCosts(const uint16_t* s, int d0, __m256i lo, __m256i hi, __m256i knock)
{
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + d0));
  const __m256i index = _mm256_add_epi16(lanes16(), _mm256_set1_epi16(static_cast<short>(d0)));
  __m256i out = _mm256_or_si256(_mm256_cmpgt_epi16(lo, index), _mm256_cmpgt_epi16(index, hi));
  out = _mm256_or_si256(out, _mm256_cmpeq_epi16(index, knock));
  return _mm256_or_si256(v, out);
}

// The first disparity in d0 .. of the masked costs equal to `value`, or -1.
template <int D>
inline int firstEqual(const uint16_t* s, int lo, int hi, int skip, uint16_t value)
{
  const __m256i vlo = _mm256_set1_epi16(static_cast<short>(lo));
  const __m256i vhi = _mm256_set1_epi16(static_cast<short>(hi));
  const __m256i vknock = _mm256_set1_epi16(static_cast<short>(skip));
  const __m256i target = _mm256_set1_epi16(static_cast<short>(value));
  for (int d0 = lo & ~15; d0 <= hi; d0 += 16) {
    const __m256i v = maskedCosts(s, d0, vlo, vhi, vknock);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, target)));
    if (mask != 0) return d0 + __builtin_ctz(mask) / 2;
  }
  return -1;
}

template <int D>
inline void leftPixel(const uint16_t* s, int lo, int hi, float& disparity, float& best, float& second)
{
  const __m256i vlo = _mm256_set1_epi16(static_cast<short>(lo));
  const __m256i vhi = _mm256_set1_epi16(static_cast<short>(hi));
  const __m256i none = _mm256_set1_epi16(-1);
  __m256i m = _mm256_set1_epi16(-1);
  for (int d0 = lo & ~15; d0 <= hi; d0 += 16) m = _mm256_min_epu16(m, maskedCosts(s, d0, vlo, vhi, none));
  const uint16_t c1 = horizontalMin(m);
  const int d1 = firstEqual<D>(s, lo, hi, -1, c1);
  const __m256i vknock = _mm256_set1_epi16(static_cast<short>(d1));
  m = _mm256_set1_epi16(-1);
  for (int d0 = lo & ~15; d0 <= hi; d0 += 16) m = _mm256_min_epu16(m, maskedCosts(s, d0, vlo, vhi, vknock));
  const uint16_t c2 = horizontalMin(m);  // 0xFFFF: no second candidate
  best = c1;
  second = c2;
  if (!(kUniquenessRatio * static_cast<float>(c2) >= static_cast<float>(c1))) {
    const int d2 = firstEqual<D>(s, lo, hi, d1, c2);
    if (!isUnique(c1, c2, d1, d2)) {
      disparity = -1.0f;
      return;
    }
  }
  float offset = 0.0f;
  if (d1 - 1 >= lo && d1 + 1 <= hi) offset = subPixelOffset(s[d1 - 1] - c1, s[d1 + 1] - c1);
  disparity = static_cast<float>(d1) + offset;
}

// Right pixels x0 .. x0 + 15 of row y (all inside the row, and every load of the group inside S).
template <int D>
inline void rightGroup(const uint16_t* aggregated, int width, int y, int x0, const float* prior, float* out)
{
  alignas(32) int16_t los[16], his[16];
  const int64_t row = static_cast<int64_t>(y) * width;
  for (int i = 0; i < 16; ++i) {
    int lo, hi;
    candidateRange<D>(prior, row + x0 + i, lo, hi);
    los[i] = static_cast<int16_t>(lo);
    his[i] = static_cast<int16_t>(hi);
  }
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(los));
  const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(his));
  const __m256i lanes = lanes16();
  const __m256i invalidCost = _mm256_set1_epi16(0x7FFF);
  __m256i best = invalidCost, second = invalidCost;
  __m256i bestD = _mm256_set1_epi16(-1), secondD = bestD;
  const int lastJ = std::min(D + 14, width - 1 - x0);  // left pixel x0 + j stays inside the row
  for (int j = 0; j <= lastJ; ++j) {
    const __m256i d = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<short>(j)), lanes);
    const __m256i invalid = _mm256_or_si256(_mm256_cmpgt_epi16(lo, d), _mm256_cmpgt_epi16(d, hi));
    const uint16_t* src = aggregated + (row + x0 + j) * D + j - 15;
    __m256i v = reverse16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    v = _mm256_blendv_epi8(v, invalidCost, invalid);
    // Costs stay below 0x7FFF, so signed comparisons order them. Disparities arrive in increasing order in
    // every lane: strict comparisons keep the smaller disparity on ties.
    const __m256i lt = _mm256_cmpgt_epi16(best, v);
    const __m256i lt2 = _mm256_cmpgt_epi16(second, v);
    second = _mm256_blendv_epi8(_mm256_min_epi16(second, v), best, lt);
    secondD = _mm256_blendv_epi8(_mm256_blendv_epi8(secondD, d, lt2), bestD, lt);
    best = _mm256_min_epi16(best, v);
    bestD = _mm256_blendv_epi8(bestD, d, lt);
  }
  alignas(32) int16_t c1s[16], c2s[16], d1s[16], d2s[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(c1s), best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(c2s), second);
  _mm256_store_si256(reinterpret_cast<__m256i*>(d1s), bestD);
  _mm256_store_si256(reinterpret_cast<__m256i*>(d2s), secondD);
  for (int i = 0; i < 16; ++i) {
    const int x = x0 + i;
    const int d1 = d1s[i];
    if (d1 < 0) {
      out[x] = -1.0f;
      continue;
    }
    const int c1 = c1s[i];
    const int d2 = d2s[i];
    const int c2 = d2 < 0 ? kNoCost : c2s[i];
    if (!isUnique(c1, c2, d1, d2)) {
      out[x] = -1.0f;
      continue;
    }
    const int hiLane = std::min<int>(his[i], width - 1 - x);
    float offset = 0.0f;
    if (d1 - 1 >= los[i] && d1 + 1 <= hiLane) {
      const uint16_t* s = aggregated + (row + x) * D;  // S((x + d, y), d) = s[d * (D + 1)]
      offset = subPixelOffset(s[(d1 - 1) * (D + 1)] - c1, s[(d1 + 1) * (D + 1)] - c1);
    }
    out[x] = static_cast<float>(d1) + offset;
  }
}

#endif  // __AVX2__

template <int D>
void winnerRow(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
               const uint16_t* aggregated, int width, int height, int y, const float* priorLeft,
               const float* priorRight)
{
  const int64_t row = static_cast<int64_t>(y) * width;
#if defined(__AVX2__)
  for (int x = 0; x < width; ++x) {
    int lo, hi;
    candidateRange<D>(priorLeft, row + x, lo, hi);
    leftPixel<D>(aggregated + (row + x) * D, lo, hi, dispLeft[row + x], bestCost[row + x],
                 secondCost[row + x]);
  }
  const int64_t total = static_cast<int64_t>(width) * height * D;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    // The group's loads reach 15 elements before its first pixel's costs and up to D + 15 pixels on.
    const int64_t first = (row + x) * D - 15;
    const int64_t last = (row + std::min(width - 1, x + D + 14)) * D + D + 15;
    if (first < 0 || last > total) break;
    rightGroup<D>(aggregated, width, y, x, priorRight, dispRight + row);
  }
  for (; x < width; ++x) dispRight[row + x] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
    // A group that was skipped for its loads is handled by the shared body above; later full groups too.
#else
  for (int x = 0; x < width; ++x) {
    winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[row + x], bestCost[row + x],
                             secondCost[row + x]);
    dispRight[row + x] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
  }
#endif
}

}  // namespace

Status winner_takes_all(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                        const uint16_t* aggregated, int width, int height, int disparitySize,
                        const float* priorLeft, const float* priorRight, Stream)
{
  namespace gpu = Quor::gpu;
  if (disparitySize == 64)
    return gpu::ParallelFor(height, [=](int64_t y) {
      winnerRow<64>(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height, static_cast<int>(y),
                    priorLeft, priorRight);
    });
  if (disparitySize == 128)
    return gpu::ParallelFor(height, [=](int64_t y) {
      winnerRow<128>(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height,
                     static_cast<int>(y), priorLeft, priorRight);
    });
  return gpu::cudaSuccess;
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
