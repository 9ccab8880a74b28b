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

// Costs d0 .. d0 + 15 of s with the lanes outside [lo, hi] raised to 0xFFFF.
inline __m256i maskedCosts(const uint16_t* s, int d0, __m256i lo, __m256i hi)
{
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + d0));
  const __m256i index = _mm256_add_epi16(lanes16(), _mm256_set1_epi16(static_cast<short>(d0)));
  return _mm256_or_si256(v, _mm256_or_si256(_mm256_cmpgt_epi16(lo, index), _mm256_cmpgt_epi16(index, hi)));
}

// The first disparity whose lane is set in `lanes` (two mask bits a lane, 32 bits a group of 16), without
// branches: a group with no lane set counts as far beyond the end.
template <int V>
inline int firstLane(const uint32_t (&lanes)[V])
{
  int first = 1 << 20;
  for (int v = 0; v < V; ++v) {
    const int at = v * 16 + static_cast<int>(_tzcnt_u32(lanes[v])) / 2 + (lanes[v] == 0) * (1 << 20);
    first = at < first ? at : first;
  }
  return first;
}

// The sub-pixel offset when `use`, else 0, computed without branches (the unused quotient may be anything).
inline float offsetIf(bool use, int a, int b)
{
  const bool right = b > a;
  int num = right ? a - b : b - a;
  int den = right ? b : a;
  den = use ? den : 1;
  const float o = (right ? 0.5f : -0.5f) * sinHalfPi(static_cast<float>(num) / static_cast<float>(den));
  return use ? o : 0.0f;
}

// N left pixels at once: each pixel's search is a chain of dependent reductions, and interleaving
// independent pixels lets them overlap.
template <int D, int N>
inline void leftPixels(const uint16_t* const* s, const int* lo, const int* hi, float* disparity, float* best,
                       float* second)
{
  constexpr int V = D / 16;
  __m256i c[N][V];
  uint16_t c1[N], c2[N];
  int d1[N], d2[N];
  uint32_t hits[N][V];
  for (int k = 0; k < N; ++k) {
    const __m256i vlo = _mm256_set1_epi16(static_cast<short>(lo[k]));
    const __m256i vhi = _mm256_set1_epi16(static_cast<short>(hi[k]));
    __m256i m = _mm256_set1_epi16(-1);
    for (int v = 0; v < V; ++v) {
      c[k][v] = maskedCosts(s[k], 16 * v, vlo, vhi);
      m = _mm256_min_epu16(m, c[k][v]);
    }
    c1[k] = horizontalMin(m);
  }
  for (int k = 0; k < N; ++k) {
    const __m256i c1v = _mm256_set1_epi16(static_cast<short>(c1[k]));
    for (int v = 0; v < V; ++v)
      hits[k][v] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(c[k][v], c1v)));
    d1[k] = firstLane<V>(hits[k]);
  }
  // The runner-up: the least cost with d1's lane knocked out, and the first disparity that has it.
  for (int k = 0; k < N; ++k) {
    const __m256i knock = _mm256_set1_epi16(static_cast<short>(d1[k]));
    __m256i m = _mm256_set1_epi16(-1);
    for (int v = 0; v < V; ++v) {
      const __m256i index = _mm256_add_epi16(lanes16(), _mm256_set1_epi16(static_cast<short>(16 * v)));
      c[k][v] = _mm256_or_si256(c[k][v], _mm256_cmpeq_epi16(index, knock));
      m = _mm256_min_epu16(m, c[k][v]);
    }
    c2[k] = horizontalMin(m);  // 0xFFFF: no second candidate
  }
  for (int k = 0; k < N; ++k) {
    const __m256i c2v = _mm256_set1_epi16(static_cast<short>(c2[k]));
    for (int v = 0; v < V; ++v)
      hits[k][v] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(c[k][v], c2v)));
    d2[k] = c2[k] == 0xFFFF ? -1 : firstLane<V>(hits[k]);
  }
  for (int k = 0; k < N; ++k) {
    best[k] = c1[k];
    second[k] = c2[k];
    const bool unique = isUnique(c1[k], c2[k], d1[k], d2[k]);
    const bool use = d1[k] - 1 >= lo[k] && d1[k] + 1 <= hi[k];
    const int below = s[k][d1[k] > 0 ? d1[k] - 1 : 0], above = s[k][d1[k] < D - 1 ? d1[k] + 1 : D - 1];
    const float offset = offsetIf(use, below - c1[k], above - c1[k]);
    disparity[k] = unique ? static_cast<float>(d1[k]) + offset : -1.0f;
  }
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
    // Left pixel x + d must lie inside the row.
    his[i] = static_cast<int16_t>(std::min(hi, width - 1 - (x0 + i)));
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
  // The sixteen results, eight lanes at a time in 32 bits.
  for (int half = 0; half < 2; ++half) {
    auto widen = [half](__m256i v) {
      return _mm256_cvtepi16_epi32(half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
    };
    const __m256i d1 = widen(bestD), d2 = widen(secondD), c1 = widen(best);
    const __m256i lo32 = widen(lo), hi32 = widen(hi);
    const __m256i none = _mm256_set1_epi32(-1);
    const __m256i hasSecond = _mm256_cmpgt_epi32(d2, none);
    const __m256i c2 = _mm256_blendv_epi8(_mm256_set1_epi32(kNoCost), widen(second), hasSecond);
    const __m256 c1f = _mm256_cvtepi32_ps(c1), c2f = _mm256_cvtepi32_ps(c2);
    const __m256i gap = _mm256_abs_epi32(_mm256_sub_epi32(d1, d2));
    const __m256i unique =
        _mm256_or_si256(_mm256_castps_si256(_mm256_cmp_ps(
                            _mm256_mul_ps(_mm256_set1_ps(kUniquenessRatio), c2f), c1f, _CMP_GE_OQ)),
                        _mm256_cmpgt_epi32(_mm256_set1_epi32(2), gap));
    const __m256i found = _mm256_cmpgt_epi32(d1, none);
    // Both neighbours of d1 must be candidates for the sub-pixel fit.
    const __m256i use = _mm256_and_si256(_mm256_cmpgt_epi32(d1, lo32), _mm256_cmpgt_epi32(hi32, d1));
    // S((x + d, y), d) is element (row + x) D + d (D + 1). The neighbour below is read as the low half of
    // a 32-bit word at its own index, the one above as the high half of the word that ends there, so that
    // no read leaves S.
    const __m256i x =
        _mm256_add_epi32(_mm256_set1_epi32(x0 + 8 * half), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i base = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row)), x),
                                            _mm256_set1_epi32(D));
    const __m256i step = _mm256_set1_epi32(D + 1);
    const __m256i belowIndex =
        _mm256_add_epi32(base, _mm256_mullo_epi32(_mm256_sub_epi32(d1, _mm256_set1_epi32(1)), step));
    const __m256i aboveIndex = _mm256_sub_epi32(
        _mm256_add_epi32(base, _mm256_mullo_epi32(_mm256_add_epi32(d1, _mm256_set1_epi32(1)), step)),
        _mm256_set1_epi32(1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i belowWord =
        _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(aggregated), belowIndex, use, 2);
    const __m256i aboveWord =
        _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(aggregated), aboveIndex, use, 2);
    const __m256i a = _mm256_sub_epi32(_mm256_and_si256(belowWord, _mm256_set1_epi32(0xFFFF)), c1);
    const __m256i b = _mm256_sub_epi32(_mm256_srli_epi32(aboveWord, 16), c1);
    alignas(32) int32_t as[8], bs[8], uses[8], results[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(as), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bs), b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(uses), use);
    alignas(32) float offsets[8];
    for (int i = 0; i < 8; ++i) offsets[i] = offsetIf(uses[i] != 0, as[i], bs[i]);
    const __m256 disparity = _mm256_add_ps(_mm256_cvtepi32_ps(d1), _mm256_load_ps(offsets));
    const __m256i keep = _mm256_and_si256(found, unique);
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(results),
        _mm256_blendv_epi8(_mm256_castps_si256(_mm256_set1_ps(-1.0f)), _mm256_castps_si256(disparity), keep));
    std::copy(results, results + 8, reinterpret_cast<int32_t*>(out + x0 + 8 * half));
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
  constexpr int kTogether = 2;
  int x = 0;
  for (; x < width; x += kTogether) {
    const int n = std::min(kTogether, width - x);
    const uint16_t* s[kTogether];
    int lo[kTogether], hi[kTogether];
    for (int k = 0; k < kTogether; ++k) {
      const int xk = std::min(x + k, width - 1);  // a lone last pixel is simply done twice
      s[k] = aggregated + (row + xk) * D;
      candidateRange<D>(priorLeft, row + xk, lo[k], hi[k]);
    }
    float disparity[kTogether], best[kTogether], second[kTogether];
    leftPixels<D, kTogether>(s, lo, hi, disparity, best, second);
    for (int k = 0; k < n; ++k) {
      dispLeft[row + x + k] = disparity[k];
      bestCost[row + x + k] = best[k];
      secondCost[row + x + k] = second[k];
    }
  }
  const int64_t total = static_cast<int64_t>(width) * height * D;
  x = 0;
  // The groups gather with 32-bit element indices.
  const int groupsEnd = total < (int64_t{1} << 30) ? width : 0;
  for (; x + 16 <= groupsEnd; x += 16) {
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
