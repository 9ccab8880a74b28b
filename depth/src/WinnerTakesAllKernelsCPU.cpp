// CPU backend of the winner-takes-all step, a row at a time (the row's aggregated costs stay in cache for
// its right pixels), or, for the matching launcher, 16 pixels at a time. With AVX2 each candidate becomes a
// 32-bit key, its cost in the high half and its disparity in the low half, so that the least key is the least
// cost at the smallest disparity, and every lane keeps its two least keys with three min/max operations a
// candidate: that is d1 and d2 with their costs, ties included, as the shared bodies in
// WinnerTakesAllKernels.h define them. A key that is no candidate is all ones. The left pixels search their D
// costs 16 at a time and merge the lanes at the end. The right pixels go in groups of 16, one lane each: step
// j of a group visits left pixel x0 + j, whose costs for disparities j - 15 .. j are one contiguous load, and
// element k of that load belongs to right pixel x0 + 15 - k at every step. The uniqueness test and the
// sub-pixel fit then run on the two keys, eight pixels at a time.
#include <algorithm>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "CpuGather.h"
#include "CpuLanes.h"
#include "WinnerTakesAllKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

constexpr uint32_t kNoKey = 0xFFFFFFFFu;

// The disparity of a pixel from its two least keys over the candidates [lo, hi] (cost(d): the cost of
// candidate d); c1 and c2 as selectDisparity writes them.
template <class Cost>
QUOR_FORCEINLINE float disparityFromKeys(uint32_t k1, uint32_t k2, int lo, int hi, const Cost& cost, int& c1,
                                         int& c2)
{
  c1 = kNoCost;
  c2 = kNoCost;
  if (k1 == kNoKey) return -1.0f;
  c1 = static_cast<int>(k1 >> 16);
  const int d1 = static_cast<int>(k1 & 0xFFFF);
  const int d2 = k2 == kNoKey ? -1 : static_cast<int>(k2 & 0xFFFF);
  if (k2 != kNoKey) c2 = static_cast<int>(k2 >> 16);
  if (!isUnique(c1, c2, d1, d2)) return -1.0f;
  // d1 is the least key: S(d1 - 1) > c1 and S(d1 + 1) >= c1, so the fit's divisor is positive.
  float offset = 0.0f;
  if (d1 - 1 >= lo && d1 + 1 <= hi) offset = subPixelOffset(cost(d1 - 1) - c1, cost(d1 + 1) - c1);
  return static_cast<float>(d1) + offset;
}

#if defined(__AVX2__)

inline __m256i lanes16() { return _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// Key k into the two least keys (m1 <= m2) of each lane.
QUOR_FORCEINLINE void pushKey(__m256i& m1, __m256i& m2, __m256i k)
{
  const __m256i loser = _mm256_max_epu32(m1, k);
  m1 = _mm256_min_epu32(m1, k);
  m2 = _mm256_min_epu32(m2, loser);
}

// The two least of the pairs (m1, m2) and (n1, n2), lane by lane.
QUOR_FORCEINLINE void mergeKeys(__m256i& m1, __m256i& m2, __m256i n1, __m256i n2)
{
  const __m256i loser = _mm256_max_epu32(m1, n1);
  m1 = _mm256_min_epu32(m1, n1);
  m2 = _mm256_min_epu32(_mm256_min_epu32(m2, n2), loser);
}

// disparityFromKeys for eight pixels: keys k1, k2, candidate ranges [lo, hi], and the cost of candidate d
// of lane i at element base_i + d step of s (32-bit indices). Writes the disparities and the costs c1, c2.
template <bool kInCache>
QUOR_FORCEINLINE void disparityFromKeys8(__m256i k1, __m256i k2, __m256i lo, __m256i hi, __m256i base,
                                         int step, const uint16_t* s, __m256& disparity, __m256i& c1,
                                         __m256i& c2)
{
  const __m256i none = _mm256_set1_epi32(-1), low = _mm256_set1_epi32(0xFFFF), one = _mm256_set1_epi32(1);
  const __m256i noFirst = _mm256_cmpeq_epi32(k1, none), noSecond = _mm256_cmpeq_epi32(k2, none);
  const __m256i d1 = _mm256_and_si256(k1, low);
  const __m256i d2 = _mm256_blendv_epi8(_mm256_and_si256(k2, low), none, noSecond);
  // An absent key has cost 0xFFFF, which is kNoCost.
  c1 = _mm256_srli_epi32(k1, 16);
  c2 = _mm256_srli_epi32(k2, 16);
  const __m256 c1f = _mm256_cvtepi32_ps(c1), c2f = _mm256_cvtepi32_ps(c2);
  const __m256i unique =
      _mm256_or_si256(_mm256_castps_si256(_mm256_cmp_ps(_mm256_mul_ps(_mm256_set1_ps(kUniquenessRatio), c2f),
                                                        c1f, _CMP_GE_OQ)),
                      _mm256_cmpgt_epi32(_mm256_set1_epi32(2), _mm256_abs_epi32(_mm256_sub_epi32(d1, d2))));
  // Both neighbours of d1 must be candidates for the sub-pixel fit.
  const __m256i use =
      _mm256_andnot_si256(noFirst, _mm256_and_si256(_mm256_cmpgt_epi32(d1, lo), _mm256_cmpgt_epi32(hi, d1)));
  // The neighbour below is read as the low half of the 32-bit word at its own index, the one above as the
  // high half of the word that ends there: both words lie between the two costs, inside s.
  const __m256i vstep = _mm256_set1_epi32(step);
  const __m256i belowIndex = _mm256_add_epi32(base, _mm256_mullo_epi32(_mm256_sub_epi32(d1, one), vstep));
  const __m256i aboveIndex =
      _mm256_sub_epi32(_mm256_add_epi32(base, _mm256_mullo_epi32(_mm256_add_epi32(d1, one), vstep)), one);
  const __m256i zero = _mm256_setzero_si256();
  const int* words = reinterpret_cast<const int*>(s);
  // Costs just walked (kInCache) are read by plain loads, which complete sooner than a gather there.
  const __m256i below =
      _mm256_and_si256(kInCache ? gather32<2>(words, belowIndex, use)
                                : _mm256_mask_i32gather_epi32(zero, words, belowIndex, use, 2),
                       low);
  const __m256i above =
      _mm256_srli_epi32(kInCache ? gather32<2>(words, aboveIndex, use)
                                 : _mm256_mask_i32gather_epi32(zero, words, aboveIndex, use, 2),
                        16);
  const __m256i a = _mm256_sub_epi32(below, c1), b = _mm256_sub_epi32(above, c1);
  // subPixelOffset(a, b) where used; elsewhere the quotient is 0 / 1.
  const __m256i right = _mm256_cmpgt_epi32(b, a);
  const __m256i num =
      _mm256_and_si256(_mm256_blendv_epi8(_mm256_sub_epi32(b, a), _mm256_sub_epi32(a, b), right), use);
  const __m256i den = _mm256_blendv_epi8(one, _mm256_blendv_epi8(a, b, right), use);
  const __m256 t = _mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den));
  const __m256 t2 = _mm256_mul_ps(t, t);
  __m256 p = _mm256_set1_ps(-3.5988432e-6f);
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(1.6044118e-4f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(-4.6817541e-3f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(7.9692626e-2f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(-6.4596409e-1f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(1.5707963f));
  const __m256 sine = _mm256_mul_ps(p, t);
  const __m256 half =
      _mm256_blendv_ps(_mm256_set1_ps(-0.5f), _mm256_set1_ps(0.5f), _mm256_castsi256_ps(right));
  const __m256 offset = _mm256_and_ps(_mm256_mul_ps(half, sine), _mm256_castsi256_ps(use));
  const __m256i keep = _mm256_andnot_si256(noFirst, unique);
  disparity = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), _mm256_add_ps(_mm256_cvtepi32_ps(d1), offset),
                               _mm256_castsi256_ps(keep));
}

// Sixteen candidates (costs c, disparities d, 16-bit lanes) into two key pairs; with kMasked the lanes
// outside [lo, hi] are no candidates.
template <bool kMasked>
QUOR_FORCEINLINE void pushCandidates(__m256i c, __m256i d, __m256i lo, __m256i hi, __m256i& a1, __m256i& a2,
                                     __m256i& b1, __m256i& b2)
{
  if (kMasked) {
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(lo, d), _mm256_cmpgt_epi16(d, hi));
    c = _mm256_or_si256(c, outside);
    d = _mm256_or_si256(d, outside);
  }
  // Elements 0-3 and 8-11 go to the a keys, 4-7 and 12-15 to the b keys.
  pushKey(a1, a2, _mm256_unpacklo_epi16(d, c));
  pushKey(b1, b2, _mm256_unpackhi_epi16(d, c));
}

// The two least keys of each of the eight lanes of a left pixel's candidates (a1 <= a2).
template <int D, bool kMasked>
QUOR_FORCEINLINE void leftLaneKeys(const uint16_t* s, int lo, int hi, __m256i& a1, __m256i& a2)
{
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i vlo = _mm256_set1_epi16(static_cast<short>(lo)),
                vhi = _mm256_set1_epi16(static_cast<short>(hi));
  __m256i b1 = ones, b2 = ones;
  a1 = ones;
  a2 = ones;
  for (int v = 0; v < D / 16; ++v) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * v));
    const __m256i d = _mm256_add_epi16(lanes16(), _mm256_set1_epi16(static_cast<short>(16 * v)));
    pushCandidates<kMasked>(c, d, vlo, vhi, a1, a2, b1, b2);
  }
  mergeKeys(a1, a2, b1, b2);
}

template <int D>
QUOR_FORCEINLINE void leftLaneKeysFor(const uint16_t* s, int lo, int hi, __m256i& a1, __m256i& a2)
{
  if (lo == 0 && hi == D - 1)
    leftLaneKeys<D, false>(s, lo, hi, a1, a2);
  else
    leftLaneKeys<D, true>(s, lo, hi, a1, a2);
}

// The lane merge of two pixels at once: lanes 0-3 of the result belong to the pixel of m, 4-7 to that of n.
QUOR_FORCEINLINE void mergeHalves(__m256i m1, __m256i m2, __m256i n1, __m256i n2, __m256i& r1, __m256i& r2)
{
  r1 = lowLanes(m1, n1);
  r2 = lowLanes(m2, n2);
  mergeKeys(r1, r2, highLanes(m1, n1), highLanes(m2, n2));
}

// Keys k1, k2 of left pixels p .. p + 7 (costs s + p D), lane i for pixel p + i, with their ranges lo, hi:
// the pixels' lane keys are merged across pixels, so that each step of the merge serves several of them.
template <int D>
QUOR_FORCEINLINE void leftKeys8(const uint16_t* s, const int32_t* lo, const int32_t* hi, __m256i& k1,
                                __m256i& k2)
{
  // The pixels in order (the costs are read in order); slot j is pixel j.
  __m256i h1[4], h2[4];
  for (int q = 0; q < 4; ++q) {
    __m256i m1, m2, n1, n2;
    leftLaneKeysFor<D>(s + 2 * q * D, lo[2 * q], hi[2 * q], m1, m2);
    leftLaneKeysFor<D>(s + (2 * q + 1) * D, lo[2 * q + 1], hi[2 * q + 1], n1, n2);
    // Lanes 0-3: slot 2q, 4-7: slot 2q + 1.
    mergeHalves(m1, m2, n1, n2, h1[q], h2[q]);
  }
  __m256i t1[2], t2[2];
  for (int q = 0; q < 2; ++q) {
    // Lanes 0, 1: slot 4q, 2, 3: slot 4q + 2, 4, 5: slot 4q + 1, 6, 7: slot 4q + 3.
    t1[q] = _mm256_unpacklo_epi64(h1[2 * q], h1[2 * q + 1]);
    t2[q] = _mm256_unpacklo_epi64(h2[2 * q], h2[2 * q + 1]);
    mergeKeys(t1[q], t2[q], _mm256_unpackhi_epi64(h1[2 * q], h1[2 * q + 1]),
              _mm256_unpackhi_epi64(h2[2 * q], h2[2 * q + 1]));
  }
  // Lanes: slots 0, 2, 4, 6, 1, 3, 5, 7, put in order at the end.
  auto even = [](__m256i a, __m256i b) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
  };
  auto odd = [](__m256i a, __m256i b) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD));
  };
  k1 = even(t1[0], t1[1]);
  k2 = even(t2[0], t2[1]);
  mergeKeys(k1, k2, odd(t1[0], t1[1]), odd(t2[0], t2[1]));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  k1 = _mm256_permutevar8x32_epi32(k1, order);
  k2 = _mm256_permutevar8x32_epi32(k2, order);
}

template <int D, bool kMasked>
QUOR_FORCEINLINE void leftKeys(const uint16_t* s, int lo, int hi, uint32_t& k1, uint32_t& k2)
{
  __m256i a1, a2;
  leftLaneKeys<D, kMasked>(s, lo, hi, a1, a2);
  mergeKeys(a1, a2, swapLanes(a1), swapLanes(a2));
  mergeKeys(a1, a2, _mm256_shuffle_epi32(a1, 0x4E), _mm256_shuffle_epi32(a2, 0x4E));
  mergeKeys(a1, a2, _mm256_shuffle_epi32(a1, 0xB1), _mm256_shuffle_epi32(a2, 0xB1));
  k1 = static_cast<uint32_t>(_mm256_cvtsi256_si32(a1));
  k2 = static_cast<uint32_t>(_mm256_cvtsi256_si32(a2));
}

template <int D>
QUOR_FORCEINLINE void leftKeysFor(const uint16_t* s, int lo, int hi, uint32_t& k1, uint32_t& k2)
{
  if (lo == 0 && hi == D - 1)
    leftKeys<D, false>(s, lo, hi, k1, k2);
  else
    leftKeys<D, true>(s, lo, hi, k1, k2);
}

// Left pixels x0 .. x0 + n - 1 of row `row` (n <= kLeftChunk): the keys first, then the results eight at a
// time.
constexpr int kLeftChunk = 128;

template <int D, bool kInCache = false>
void leftChunk(const uint16_t* aggregated, int64_t row, int x0, int n, const float* prior, float* disparity,
               float* bestCost, float* secondCost)
{
  alignas(32) int32_t los[kLeftChunk], his[kLeftChunk];
  for (int i = 0; prior == nullptr && i < n; ++i) {
    los[i] = 0;
    his[i] = D - 1;
  }
  for (int i = 0; prior != nullptr && i < n; ++i) {
    int lo, hi;
    candidateRange<D>(prior, row + x0 + i, lo, hi);
    los[i] = lo;
    his[i] = hi;
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i base =
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row + x0 + i)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                           _mm256_set1_epi32(D));
    __m256i k1, k2;
    leftKeys8<D>(aggregated + (row + x0 + i) * D, los + i, his + i, k1, k2);
    __m256 d;
    __m256i c1, c2;
    disparityFromKeys8<kInCache>(k1, k2, _mm256_load_si256(reinterpret_cast<const __m256i*>(los + i)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(his + i)), base, 1,
                                 aggregated, d, c1, c2);
    _mm256_storeu_ps(disparity + x0 + i, d);
    _mm256_storeu_ps(bestCost + x0 + i, _mm256_cvtepi32_ps(c1));
    _mm256_storeu_ps(secondCost + x0 + i, _mm256_cvtepi32_ps(c2));
  }
  for (; i < n; ++i) {
    uint32_t k1, k2;
    leftKeysFor<D>(aggregated + (row + x0 + i) * D, los[i], his[i], k1, k2);
    int c1, c2;
    disparity[x0 + i] =
        disparityFromKeys(k1, k2, los[i], his[i], LeftCosts<D>{aggregated + (row + x0 + i) * D}, c1, c2);
    bestCost[x0 + i] = static_cast<float>(c1);
    secondCost[x0 + i] = static_cast<float>(c2);
  }
}

// Right pixels x0 .. x0 + 15 of row y (all inside the row, and every load of the group inside S).
template <int D, bool kInCache = false>
void rightGroup(const uint16_t* aggregated, int width, int y, int x0, const float* prior, float* out)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  // Element k of every load belongs to right pixel x0 + 15 - k.
  alignas(32) int16_t los[16], his[16];
  alignas(32) int32_t los32[16], his32[16];
  bool full = true;
  if (prior == nullptr) {
    // lo = 0 and hi = min(D - 1, width - 1 - x) = min(D - 1, last + k), with last >= -15.
    const int last = std::min(width - 16 - x0, D - 1);
    full = last == D - 1;
    const __m256i top16 = _mm256_set1_epi16(D - 1), top32 = _mm256_set1_epi32(D - 1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(los), _mm256_setzero_si256());
    _mm256_store_si256(reinterpret_cast<__m256i*>(his),
                       _mm256_min_epi16(top16, _mm256_add_epi16(_mm256_set1_epi16(last), lanes16())));
    for (int half = 0; half < 2; ++half) {
      // The elements of the key lanes, as below.
      const __m256i element = _mm256_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11);
      const __m256i k = _mm256_add_epi32(element, _mm256_set1_epi32(4 * half));
      _mm256_store_si256(reinterpret_cast<__m256i*>(los32 + 8 * half), _mm256_setzero_si256());
      _mm256_store_si256(reinterpret_cast<__m256i*>(his32 + 8 * half),
                         _mm256_min_epi32(top32, _mm256_add_epi32(_mm256_set1_epi32(last), k)));
    }
  }
  for (int k = 0; prior != nullptr && k < 16; ++k) {
    const int x = x0 + 15 - k;
    int lo, hi;
    candidateRange<D>(prior, row + x, lo, hi);
    hi = std::min(hi, width - 1 - x);  // left pixel x + d must lie inside the row
    los[k] = static_cast<int16_t>(lo);
    his[k] = static_cast<int16_t>(hi);
    // Widened in the order of the key lanes (see below): half (k >> 2) & 1, lane (k & 3) + 4 (k >> 3).
    const int lane = 8 * ((k >> 2) & 1) + (k & 3) + 4 * (k >> 3);
    los32[lane] = lo;
    his32[lane] = hi;
    full = full && lo == 0 && hi == D - 1;
  }
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(los));
  const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(his));
  const __m256i ones = _mm256_set1_epi32(-1), one = _mm256_set1_epi16(1);
  __m256i a1 = ones, a2 = ones, b1 = ones, b2 = ones;
  // Step j: element k is disparity j - 15 + k of left pixel x0 + j.
  __m256i d = _mm256_sub_epi16(lanes16(), _mm256_set1_epi16(15));
  const uint16_t* src = aggregated + (row + x0) * D - 15;
  const int lastJ = std::min(D + 14, width - 1 - x0);
  auto load = [&](int j) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + j * (D + 1))); };
  int j = 0;
  if (full) {
    // With the full range in every lane (then lastJ = D + 14), only the first 15 steps (elements
    // k < 15 - j, disparity below 0) and the last 15 (k > D + 14 - j, beyond D - 1) hold non-candidates:
    // their masks are windows of a table of 16 ones and 16 zeros.
    alignas(32) static const int16_t kOutside[48] = {
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,  0,  0,
        0,  0,  0,  0,  0,  0,  0,  0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    auto masked = [&](int j, const int16_t* mask) {
      const __m256i outside = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
      pushCandidates<false>(_mm256_or_si256(load(j), outside), _mm256_or_si256(d, outside), lo, hi, a1, a2,
                            b1, b2);
    };
    for (; j < 15; ++j, d = _mm256_add_epi16(d, one)) masked(j, kOutside + 1 + j);
    for (; j < D; ++j, d = _mm256_add_epi16(d, one))
      pushCandidates<false>(load(j), d, lo, hi, a1, a2, b1, b2);
    for (; j <= D + 14; ++j, d = _mm256_add_epi16(d, one)) masked(j, kOutside + 16 + j - D + 1);
  } else {
    for (; j <= lastJ; ++j, d = _mm256_add_epi16(d, one))
      pushCandidates<true>(load(j), d, lo, hi, a1, a2, b1, b2);
  }
  // Key lane i of the a keys holds element (i & 3) + 2 (i & 4), of the b keys that element + 4: right pixel
  // x0 + 15 - element.
  const __m256i laneElement = _mm256_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11);
  __m256 results[2];
  for (int half = 0; half < 2; ++half) {
    const __m256i element = _mm256_add_epi32(laneElement, _mm256_set1_epi32(4 * half));
    const __m256i x = _mm256_sub_epi32(_mm256_set1_epi32(x0 + 15), element);
    const __m256i base = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row)), x),
                                            _mm256_set1_epi32(D));
    const __m256i lo32 = _mm256_load_si256(reinterpret_cast<const __m256i*>(los32 + 8 * half));
    const __m256i hi32 = _mm256_load_si256(reinterpret_cast<const __m256i*>(his32 + 8 * half));
    __m256i c1, c2;
    disparityFromKeys8<kInCache>(half == 0 ? a1 : b1, half == 0 ? a2 : b2, lo32, hi32, base, D + 1,
                                 aggregated, results[half], c1, c2);
  }
  // Elements 0-7 and 8-15 in order, then reversed: the disparities of pixels x0 + 8 .. x0 + 15 and x0 .. x0
  // + 7.
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256 first = _mm256_permute2f128_ps(results[0], results[1], 0x20);
  const __m256 second = _mm256_permute2f128_ps(results[0], results[1], 0x31);
  _mm256_storeu_ps(out + x0 + 8, _mm256_permutevar8x32_ps(first, reverse));
  _mm256_storeu_ps(out + x0, _mm256_permutevar8x32_ps(second, reverse));
}

#endif  // __AVX2__

template <int D>
void winnerRow(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
               const uint16_t* aggregated, int width, int height, int y, const float* priorLeft,
               const float* priorRight)
{
  const int64_t row = static_cast<int64_t>(y) * width;
#if defined(__AVX2__)
  const int64_t total = static_cast<int64_t>(width) * height * D;
  // The gathers index S with 32-bit element indices.
  const bool gathers = total < (int64_t{1} << 31);
  for (int x = 0; gathers && x < width; x += kLeftChunk)
    leftChunk<D>(aggregated, row, x, std::min(kLeftChunk, width - x), priorLeft, dispLeft + row,
                 bestCost + row, secondCost + row);
  for (int x = 0; !gathers && x < width; ++x)
    winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[row + x], bestCost[row + x],
                             secondCost[row + x]);
  int x = 0;
  for (; gathers && x + 16 <= width; x += 16) {
    // The group's loads start 15 elements before its first pixel's costs and end with disparity lastJ of
    // left pixel x + lastJ.
    const int lastJ = std::min(D + 14, width - 1 - x);
    if ((row + x) * D - 15 < 0 || (row + x + lastJ) * D + lastJ + 1 > total) break;
    rightGroup<D>(aggregated, width, y, x, priorRight, dispRight + row);
  }
  // A group whose loads would leave S, and the pixels after the last full group, take the shared body.
  for (; x < width; ++x) dispRight[row + x] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
#else
  for (int x = 0; x < width; ++x) {
    winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[row + x], bestCost[row + x],
                             secondCost[row + x]);
    dispRight[row + x] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
  }
#endif
}

// Left and right pixels x0 .. x0 + n - 1 of row y (n <= 16): the pieces winnerRow is made of.
template <int D>
void winnerPiece(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                 const uint16_t* aggregated, int width, int height, int y, int x0, int n,
                 const float* priorLeft, const float* priorRight)
{
  const int64_t row = static_cast<int64_t>(y) * width;
#if defined(__AVX2__)
  const int64_t total = static_cast<int64_t>(width) * height * D;
  if (total < (int64_t{1} << 31)) {
    leftChunk<D, true>(aggregated, row, x0, n, priorLeft, dispLeft + row, bestCost + row, secondCost + row);
    // The right pixels take the group form exactly where winnerRow gives it to them: in the groups before
    // the first one whose loads would leave S (which happens in the first and the last row only).
    auto inside = [&](int x) {
      const int lastJ = std::min(D + 14, width - 1 - x);
      return (row + x) * D - 15 >= 0 && (row + x + lastJ) * D + lastJ + 1 <= total;
    };
    bool grouped = n == 16;
    if (grouped && (y == 0 || y == height - 1))
      for (int x = 0; grouped && x <= x0; x += 16) grouped = inside(x);
    if (grouped) {
      rightGroup<D, true>(aggregated, width, y, x0, priorRight, dispRight + row);
      return;
    }
  } else {
    for (int x = x0; x < x0 + n; ++x)
      winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[row + x], bestCost[row + x],
                               secondCost[row + x]);
  }
#else
  for (int x = x0; x < x0 + n; ++x)
    winner_takes_all_left<D>(aggregated, width, x, y, priorLeft, dispLeft[row + x], bestCost[row + x],
                             secondCost[row + x]);
#endif
  for (int x = x0; x < x0 + n; ++x)
    dispRight[row + x] = winner_takes_all_right<D>(aggregated, width, x, y, priorRight);
}

}  // namespace

void winner_takes_all_piece(float* dispLeft, float* dispRight, float* bestCost, float* secondCost,
                            const uint16_t* aggregated, int width, int height, int disparitySize, int y,
                            int x0, int n, const float* priorLeft, const float* priorRight)
{
  if (disparitySize == 64)
    winnerPiece<64>(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height, y, x0, n, priorLeft,
                    priorRight);
  else if (disparitySize == 128)
    winnerPiece<128>(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height, y, x0, n,
                     priorLeft, priorRight);
}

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
