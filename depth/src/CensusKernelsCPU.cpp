// CPU backend of the census and matching-cost kernels. The census is computed a row at a time with the
// comparisons vectorised across pixels: each window position adds one bit to eight byte planes, which are
// transposed into the 62-bit strings at the end. The result is bit for bit that of census_kernel.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "CensusKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

#if defined(__AVX2__)
// 2 p + (x <= y) in 8-bit lanes (x <= y: the saturated x - y is zero, a mask of all ones, and p + p minus
// the mask adds the one).
QUOR_FORCEINLINE __m256i appendNotGreater(__m256i p, __m256i x, __m256i y)
{
  const __m256i notGreater = _mm256_cmpeq_epi8(_mm256_subs_epu8(x, y), _mm256_setzero_si256());
  return _mm256_sub_epi8(_mm256_add_epi8(p, p), notGreater);
}

inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The census strings of 32 pixels from their eight bit planes (bits 0..55 fill planes 0..6 from the most
// significant bit of plane 0, bits 56..61 the low six bits of plane 7): the planes are transposed into
// 64-bit lanes as bytes p7, p6, .., p0, and p6 .. p0 then move down by two bits onto p7's six.
// The planes come by value: an array passed by address would keep the planes of the whole window in memory.
QUOR_FORCEINLINE void assembleStrings(__m256i p0, __m256i p1, __m256i p2, __m256i p3, __m256i p4, __m256i p5,
                                      __m256i p6, __m256i p7, uint64_t* out)
{
  // q[b]: byte b of every lane.
  const __m256i q[8] = {p7, p6, p5, p4, p3, p2, p1, p0};
  // a: 16-bit words of bytes (2m, 2m + 1), pixels 0-7 | 16-23 (lo) and 8-15 | 24-31 (hi).
  __m256i alo[4], ahi[4];
  for (int m = 0; m < 4; ++m) {
    alo[m] = _mm256_unpacklo_epi8(q[2 * m], q[2 * m + 1]);
    ahi[m] = _mm256_unpackhi_epi8(q[2 * m], q[2 * m + 1]);
  }
  // b[g][h]: 32-bit words of bytes 4h .. 4h + 3 of pixels 4g .. 4g + 3 (+ 16 in the high half).
  __m256i b[4][2];
  for (int h = 0; h < 2; ++h) {
    b[0][h] = _mm256_unpacklo_epi16(alo[2 * h], alo[2 * h + 1]);
    b[1][h] = _mm256_unpackhi_epi16(alo[2 * h], alo[2 * h + 1]);
    b[2][h] = _mm256_unpacklo_epi16(ahi[2 * h], ahi[2 * h + 1]);
    b[3][h] = _mm256_unpackhi_epi16(ahi[2 * h], ahi[2 * h + 1]);
  }
  const __m256i lowByte = _mm256_set1_epi64x(0xFF);
  for (int g = 0; g < 4; ++g) {
    // Whole strings of pixels 4g, 4g + 1 | 4g + 16, 4g + 17 and of 4g + 2, 4g + 3 | 4g + 18, 4g + 19.
    __m256i v[2] = {_mm256_unpacklo_epi32(b[g][0], b[g][1]), _mm256_unpackhi_epi32(b[g][0], b[g][1])};
    for (auto& w : v)
      w = _mm256_or_si256(_mm256_srli_epi64(_mm256_andnot_si256(lowByte, w), 2),
                          _mm256_and_si256(w, lowByte));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), _mm256_permute2x128_si256(v[0], v[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g + 16),
                        _mm256_permute2x128_si256(v[0], v[1], 0x31));
  }
}

// Window position K's bit (K != 31) of the plain transform, and pair K's two bits of the generalized one.
// Templates on K, so that every plane index is a constant and the planes stay in registers.
template <int K>
QUOR_FORCEINLINE void plainBit(__m256i* p, __m256i c, const uint8_t* top, int width)
{
  if constexpr (K != 31) {
    constexpr int bit = K < 31 ? K : K - 1;
    p[bit >> 3] = appendNotGreater(p[bit >> 3], c, load32(top + (K / 9) * width + K % 9));
  }
}

template <int K>
QUOR_FORCEINLINE void generalizedBits(__m256i* p, const uint8_t* top, int width)
{
  constexpr int M = 62 - K;
  const __m256i a = load32(top + (K / 9) * width + K % 9);
  const __m256i b = load32(top + (M / 9) * width + M % 9);
  // a - b > 2 is a > b + 2, collected as its complement; a - b > -2 is the complement of b > a + 1 (sums
  // saturated at 255, where the outcome is the same).
  p[(2 * K) >> 3] = appendNotGreater(p[(2 * K) >> 3], a, _mm256_adds_epu8(b, _mm256_set1_epi8(2)));
  p[(2 * K + 1) >> 3] = appendNotGreater(p[(2 * K + 1) >> 3], b, _mm256_adds_epu8(a, _mm256_set1_epi8(1)));
}

template <int... K>
QUOR_FORCEINLINE void plainBits(__m256i* p, __m256i c, const uint8_t* top, int width,
                                std::integer_sequence<int, K...>)
{
  (plainBit<K>(p, c, top, width), ...);
}

template <int... K>
QUOR_FORCEINLINE void generalizedPairs(__m256i* p, const uint8_t* top, int width,
                                       std::integer_sequence<int, K...>)
{
  (generalizedBits<K>(p, top, width), ...);
}

// The census strings of 32 pixels, their eight bit planes kept in registers over the whole window. The
// planes collect the complements of the bits (one operation fewer a bit), flipped back at the end.
void censusStrings32(const uint8_t* top, int width, bool generalized, uint64_t* out)
{
  __m256i p[8];
  for (auto& v : p) v = _mm256_setzero_si256();
  if (!generalized) {
    plainBits(p, load32(top + 3 * width + 4), top, width, std::make_integer_sequence<int, 63>());
    for (int i = 0; i < 7; ++i) p[i] = _mm256_xor_si256(p[i], _mm256_set1_epi8(-1));
    p[7] = _mm256_xor_si256(p[7], _mm256_set1_epi8(0x3F));
  } else {
    generalizedPairs(p, top, width, std::make_integer_sequence<int, 31>());
    // The first bit of each pair: bits 7, 5, 3, 1 of planes 0..6, bits 5, 3, 1 of plane 7.
    for (int i = 0; i < 7; ++i) p[i] = _mm256_xor_si256(p[i], _mm256_set1_epi8(static_cast<char>(0xAA)));
    p[7] = _mm256_xor_si256(p[7], _mm256_set1_epi8(0x2A));
  }
  assembleStrings(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], out);
}
#endif

void censusRow(const uint8_t* source, uint64_t* out, int width, int height, int y, bool generalized)
{
  const int first = 4, end = width - 4;
  int x0 = first;
#if defined(__AVX2__)
  // Window position k of pixel x is top[(k / 9) * width + k % 9 + x - 4].
  const uint8_t* top = source + static_cast<int64_t>(y - 3) * width - 4;
  // Groups of 32 pixels in 8-bit lanes; the last group overlaps the one before it when the row is not a
  // multiple of 32 (its pixels are simply computed twice).
  if (end - first >= 32) {
    for (int x = first; x + 32 <= end; x += 32) censusStrings32(top + x, width, generalized, out + x);
    if ((end - first) % 32 != 0) censusStrings32(top + end - 32, width, generalized, out + end - 32);
    x0 = end;
  }
#endif
  for (int x = x0; x < end; ++x) out[x] = census_kernel(source, width, height, x, y, generalized);
}

#if defined(__AVX2__)
// Population counts of four 64-bit lanes (by nibble look-up), one count in the low byte of each lane.
QUOR_FORCEINLINE __m256i popcount4x64(__m256i v)
{
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3,
                                       1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// The Hamming distances of disparities d0 .. d0 + 15 of a left string l, with r[i] the right string at
// disparity d0 + 15 - i, in disparity order.
QUOR_FORCEINLINE __m128i hamming16(uint64_t l, const uint64_t* r)
{
  const __m256i vl = _mm256_set1_epi64x(static_cast<long long>(l));
  __m256i packed = _mm256_setzero_si256();
  for (int q = 0; q < 4; ++q) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 4 * q));
    // Lane i of group q: r[4q + i]; its count goes to byte q of the lane.
    packed = _mm256_or_si256(packed, _mm256_slli_epi64(popcount4x64(_mm256_xor_si256(v, vl)), 8 * q));
  }
  // Bytes 0..3 of each lane to the low half: source position 4 i + q for r[4q + i].
  const __m256i compact = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2,
                                           3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(packed, compact), 0x08);
  // Disparity d0 + j is r[15 - j] = r[4q + i], at position 4 i + q.
  const __m128i order = _mm_setr_epi8(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  return _mm_shuffle_epi8(_mm256_castsi256_si128(halves), order);
}
#endif

#if defined(__AVX2__)
// Costs d0 .. d0 + 15 of a left pixel with census l and gray gl (AD-census: grayRight given), with r and g
// the right row's census and gray at the pixel's own column (r[-d] is disparity d).
QUOR_FORCEINLINE __m128i costs16(uint64_t l, __m128i gl, const uint64_t* r, const uint8_t* g, bool adCensus,
                                 int d0)
{
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Right pixels -d0 - 15 .. -d0 are disparities d0 + 15 .. d0.
  __m128i v = hamming16(l, r - d0 - 15);
  if (adCensus) {
    const __m128i gr =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g - d0 - 15)), reverse);
    const __m128i diff = _mm_or_si128(_mm_subs_epu8(gl, gr), _mm_subs_epu8(gr, gl));
    v = _mm_adds_epu8(v, diff);  // saturates at 255
  }
  return v;
}
#endif

#if defined(__AVX2__)
// Census-only costs from nibble planes. The right strings of the pixels a row's costs read are split into
// 16 planes of 4-bit nibbles (plane k, element i: nibble k of right pixel a + i); the popcount of
// l ^ r over one nibble is then a 16-entry table look-up whose table depends on l's nibble alone, so each
// of the 16 planes costs one byte shuffle and one add for 32 disparities at once.

// kNibbleCounts[v][i] = popcount(v ^ (i & 15)), repeated in both 128-bit halves.
struct NibbleCounts {
  alignas(32) uint8_t table[16][32];
  NibbleCounts()
  {
    for (int v = 0; v < 16; ++v)
      for (int i = 0; i < 32; ++i) table[v][i] = static_cast<uint8_t>(__builtin_popcount(v ^ (i & 15)));
  }
};
const NibbleCounts kNibbleCounts;

// Planes of right pixels a .. a + n - 1 of the row r (pixels outside 0 .. width - 1 read as 0) into
// planes[k * stride + i], n rounded up to 32. Each group of 32 strings is transposed into its 8 byte
// planes in registers and every byte plane split into its two nibble planes.
void buildNibblePlanes(const uint64_t* r, int width, int a, int n, uint8_t* planes, int stride)
{
  const __m256i pairBytes = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9,
                                             2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i pairWords = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9,
                                             2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i low = _mm256_set1_epi8(0x0F);
  alignas(32) uint64_t padded[32];
  for (int i0 = 0; i0 < n; i0 += 32) {
    const int first = a + i0;
    const uint64_t* src = r + first;
    if (first < 0 || first + 32 > width) {
      for (int j = 0; j < 32; ++j) padded[j] = first + j >= 0 && first + j < width ? r[first + j] : 0;
      src = padded;
    }
    // B[j]: 16-bit word b holds byte b of strings 4j, 4j + 1 (low half) and 4j + 2, 4j + 3 (high half).
    __m256i b[8];
    for (int j = 0; j < 8; ++j)
      b[j] =
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * j)), pairBytes);
    // C: 32-bit word b of half h holds byte b of strings 8m + {0, 1, 4, 5} + 2h (lo: bytes 0-3, hi: 4-7).
    __m256i cl[4], ch[4];
    for (int m = 0; m < 4; ++m) {
      cl[m] = _mm256_unpacklo_epi16(b[2 * m], b[2 * m + 1]);
      ch[m] = _mm256_unpackhi_epi16(b[2 * m], b[2 * m + 1]);
    }
    // E[g][t]: 64-bit word q of half h holds byte 2t + q of strings 16g + {0, 1, 4, 5, 8, 9, 12, 13} + 2h.
    __m256i e[2][4];
    for (int g = 0; g < 2; ++g) {
      e[g][0] = _mm256_unpacklo_epi32(cl[2 * g], cl[2 * g + 1]);
      e[g][1] = _mm256_unpackhi_epi32(cl[2 * g], cl[2 * g + 1]);
      e[g][2] = _mm256_unpacklo_epi32(ch[2 * g], ch[2 * g + 1]);
      e[g][3] = _mm256_unpackhi_epi32(ch[2 * g], ch[2 * g + 1]);
    }
    for (int t = 0; t < 4; ++t) {
      for (int q = 0; q < 2; ++q) {
        // Byte 2t + q of all 32 strings; 16-bit word u of half h holds strings 4u + 2h, 4u + 2h + 1.
        const __m256i f =
            q == 0 ? _mm256_unpacklo_epi64(e[0][t], e[1][t]) : _mm256_unpackhi_epi64(e[0][t], e[1][t]);
        // Words interleaved across the halves: strings in order.
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(f, 0xD8), pairWords);
        const int k = 2 * (2 * t + q);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + k * stride + i0),
                            _mm256_and_si256(bytes, low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + (k + 1) * stride + i0),
                            _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low));
      }
    }
  }
}

// Census costs of left pixels x0 .. x1 - 1 of row y through nibble planes, in segments of at most kSegment
// pixels, so that the planes have a fixed stride (one base register reaches all 16). kStream: the costs go
// out with non-temporal stores (where 32-byte aligned), for a pass that writes the whole cost volume before
// anything reads it: the volume is far larger than the caches, and plain stores would first read every line
// they overwrite from memory.
template <int D, bool kStream>
void censusCostRowPlanes(const uint64_t* __restrict cl, const uint64_t* cr, uint8_t* cost, int width,
                         int64_t row, int x0, int x1)
{
  static_assert(D % 32 == 0, "32 disparities a vector");
  constexpr int kSegment = 512;
  constexpr int kStride = kSegment + D + 32;
  alignas(32) uint8_t planes[16 * kStride];
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                           12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                         20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i missing = _mm256_set1_epi8(static_cast<char>(kCensusInvalidCost));
  constexpr int kBlocks = D / 32;
  for (int xs = x0; xs < x1; xs += kSegment) {
    const int xe = std::min(x1, xs + kSegment);
    // Right pixels xs - D + 1 .. xe - 1.
    const int a = xs - (D - 1);
    buildNibblePlanes(cr, width, a, (xe - xs + D - 1 + 31) / 32 * 32, planes, kStride);
    for (int x = xs; x < xe; ++x) {
      const uint64_t l = cl[x];
      // Block b (disparities 32 b .. 32 b + 31) reads right pixels x - 32 b - 31 .. x - 32 b, in that order.
      const uint8_t* p = planes + (x - 31 - a);
      // Two sums a block (even and odd planes) keep the chains of adds short.
      __m256i acc[2][kBlocks];
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) {
        const __m256i lut = _mm256_load_si256(
            reinterpret_cast<const __m256i*>(kNibbleCounts.table[static_cast<unsigned>(l >> (4 * k)) & 15u]));
#pragma GCC unroll 4
        for (int b = 0; b < kBlocks; ++b) {
          const __m256i v = _mm256_shuffle_epi8(
              lut, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k * kStride - 32 * b)));
          acc[k & 1][b] = k < 2 ? v : _mm256_add_epi8(acc[k & 1][b], v);
          // Keeps the sums in registers in this order: left free, the compiler computes all shuffles first
          // and spills them.
          asm("" : "+x"(acc[k & 1][b]));
        }
      }
      uint8_t* __restrict c = cost + (row + x) * D;
      for (int b = 0; b < kBlocks; ++b) {
        // Disparity order: the 32 bytes reversed.
        __m256i v = _mm256_permute4x64_epi64(
            _mm256_shuffle_epi8(_mm256_add_epi8(acc[0][b], acc[1][b]), reverse), 0x4E);
        if (x < D - 1) {
          // Disparity 32 b + j has a right pixel when 32 b + j <= x.
          const __m256i beyond =
              _mm256_cmpgt_epi8(_mm256_add_epi8(lanes, _mm256_set1_epi8(static_cast<char>(32 * b))),
                                _mm256_set1_epi8(static_cast<char>(x)));
          v = _mm256_blendv_epi8(v, missing, beyond);
        }
        if (kStream && (reinterpret_cast<uintptr_t>(c) & 31) == 0)
          _mm256_stream_si256(reinterpret_cast<__m256i*>(c + 32 * b), v);
        else
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 32 * b), v);
      }
    }
  }
  if (kStream) _mm_sfence();
}

// Processors with 512-bit vectors and their 64-bit population count (checked once, at run time: the
// library is built for AVX2) take the census costs from it directly: eight strings a vector, one XOR and
// one count each, no tables. The result is the same bytes.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUOR_COST_POPCOUNT512 1
bool cpuHasPopcount512()
{
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vpopcntdq");
  return has;
}
std::atomic<bool> gPopcount512Allowed{true};
bool hasPopcount512() { return cpuHasPopcount512() && gPopcount512Allowed.load(std::memory_order_relaxed); }

// Costs of left pixels x0 .. x1 - 1 of the row whose right strings are r (r[x] for pixel x; with kHead
// readable from r[x0 - D + 1] on, and the disparities beyond x, which have no right pixel, get the cost of
// a missing match). Vector k of a 64-disparity block holds the counts of right pixels x - h - 8 k - 7 ..
// x - h - 8 k: lane j is disparity h + 8 k + 7 - j. The eight vectors are merged into one, byte k of lane j
// from vector k, and one byte permutation puts the 64 bytes in disparity order.
// (GCC 12 takes the undefined first operand inside some of the 512-bit intrinsics for an uninitialised use.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int D, bool kHead>
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vpopcntdq"))) void censusCostsPopcount512(
    const uint64_t* __restrict cl, const uint64_t* __restrict r, uint8_t* __restrict cost, int64_t row,
    int x0, int x1)
{
  static_assert(D % 64 == 0, "64 disparities a vector");
  alignas(64) uint8_t order[64];
  for (int d = 0; d < 64; ++d) order[d] = static_cast<uint8_t>(8 * (7 - d % 8) + d / 8);
  const __m512i permutation = _mm512_load_si512(order);
  const __m512i lanes =
      _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
                      41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                      19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i missing = _mm512_set1_epi8(static_cast<char>(kCensusInvalidCost));
  for (int x = x0; x < x1; ++x) {
    const __m512i l = _mm512_set1_epi64(static_cast<long long>(cl[x]));
    uint8_t* c = cost + (row + x) * D;
    for (int h = 0; h < D; h += 64) {
      __m512i merged = _mm512_setzero_si512();
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const __m512i n = _mm512_popcnt_epi64(_mm512_xor_si512(l, _mm512_loadu_si512(r + x - h - 8 * k - 7)));
        merged = _mm512_or_si512(merged, _mm512_slli_epi64(n, 8 * k));
      }
      __m512i v = _mm512_permutexvar_epi8(permutation, merged);
      if (kHead)
        v = _mm512_mask_blend_epi8(
            _mm512_cmpgt_epu8_mask(_mm512_add_epi8(lanes, _mm512_set1_epi8(static_cast<char>(h))),
                                   _mm512_set1_epi8(static_cast<char>(x))),
            v, missing);
      _mm512_storeu_si512(c + h, v);
    }
  }
}

template <int D>
void censusCostRowPopcount512(const uint64_t* cl, const uint64_t* cr, uint8_t* cost, int width, int64_t row,
                              int x0, int x1)
{
  // The first D - 1 columns have disparities without a right pixel: they read the right strings through a
  // copy with D + 8 strings of padding before it.
  const int head = std::min(x1, std::max(x0, D - 1));
  if (x0 < head) {
    constexpr int kPadding = D + 8;
    alignas(64) uint64_t padded[kPadding + D];
    std::fill(padded, padded + kPadding + D, uint64_t{0});
    std::copy(cr, cr + std::min(width, D), padded + kPadding);
    censusCostsPopcount512<D, true>(cl, padded + kPadding, cost, row, x0, head);
  }
  if (head < x1) censusCostsPopcount512<D, false>(cl, cr, cost, row, head, x1);
}
#pragma GCC diagnostic pop
#endif
#endif

// The costs of left pixels x0 .. x1 - 1 of row y; `stream` as kStream above (census costs through the nibble
// planes only: the other forms are left to the cache).
template <int D>
void matchingCostRow(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int y, int x0, int x1,
                     bool stream = false)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  const uint64_t* __restrict cl = censusLeft + row;
  const uint64_t* __restrict cr = censusRight + row;
  const bool adCensus = grayLeft != nullptr;
#if defined(__AVX2__)
  if (!adCensus) {
#if defined(QUOR_COST_POPCOUNT512)
    if (hasPopcount512()) {
      censusCostRowPopcount512<D>(cl, cr, cost, width, row, x0, x1);
      return;
    }
#endif
    if (stream)
      censusCostRowPlanes<D, true>(cl, cr, cost, width, row, x0, x1);
    else
      censusCostRowPlanes<D, false>(cl, cr, cost, width, row, x0, x1);
    return;
  }
  // The first D - 1 columns have disparities without a right pixel: they read the right row through a copy
  // with D + 16 pixels of padding before it, and those disparities get the cost of a missing match.
  constexpr int kPadding = D + 16;
  const int head = std::min(x1, D - 1);
  if (x0 < head) {
    alignas(32) uint64_t paddedCensus[kPadding + D + 16];
    alignas(32) uint8_t paddedGray[kPadding + D + 16];
    const int copied = std::min(width, D + 16);
    std::fill(paddedCensus, paddedCensus + kPadding, uint64_t{0});
    std::copy(cr, cr + copied, paddedCensus + kPadding);
    std::fill(paddedGray, paddedGray + kPadding + D + 16, uint8_t{0});
    if (adCensus) std::copy(grayRight + row, grayRight + row + copied, paddedGray + kPadding);
    const __m128i missing =
        _mm_set1_epi8(static_cast<char>(adCensus ? kADCensusInvalidCost : kCensusInvalidCost));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int x = x0; x < head; ++x) {
      uint8_t* __restrict c = cost + (row + x) * D;
      const __m128i gl = _mm_set1_epi8(static_cast<char>(adCensus ? grayLeft[row + x] : 0));
      for (int d0 = 0; d0 < D; d0 += 16) {
        __m128i v = costs16(cl[x], gl, paddedCensus + kPadding + x, paddedGray + kPadding + x, adCensus, d0);
        // Lane j is disparity d0 + j, which has a right pixel when j <= x - d0.
        const int last = std::max(-1, std::min(15, x - d0));
        v = _mm_blendv_epi8(v, missing, _mm_cmpgt_epi8(lanes, _mm_set1_epi8(static_cast<char>(last))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + d0), v);
      }
    }
    x0 = head;
  }
  for (int x = x0; x < x1; ++x) {
    uint8_t* __restrict c = cost + (row + x) * D;
    const __m128i gl = _mm_set1_epi8(static_cast<char>(adCensus ? grayLeft[row + x] : 0));
    for (int d0 = 0; d0 < D; d0 += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + d0),
                       costs16(cl[x], gl, cr + x, adCensus ? grayRight + row + x : nullptr, adCensus, d0));
  }
#else
  (void)stream;
  for (int x = x0; x < x1; ++x) {
    uint8_t* __restrict c = cost + (row + x) * D;
    if (x < D - 1) {
      // The first columns have disparities without a right pixel: the shared body handles them.
      matching_cost_kernel<D>(censusLeft, censusRight, grayLeft, grayRight, width, x, y, c);
      continue;
    }
    const uint64_t l = cl[x];
    const uint64_t* __restrict r = cr + x;  // r[-d] is the right pixel at disparity d
    if (!adCensus) {
      for (int d = 0; d < D; ++d) c[d] = static_cast<uint8_t>(__builtin_popcountll(l ^ r[-d]));
    } else {
      const int gl = grayLeft[row + x];
      const uint8_t* __restrict g = grayRight + row + x;
      for (int d = 0; d < D; ++d) {
        const int diff = gl - static_cast<int>(g[-d]);
        const int v = __builtin_popcountll(l ^ r[-d]) + (diff < 0 ? -diff : diff);
        c[d] = static_cast<uint8_t>(v < 255 ? v : 255);
      }
    }
  }
#endif
}

}  // namespace

bool popcount512_available()
{
#if defined(QUOR_COST_POPCOUNT512)
  return cpuHasPopcount512();
#else
  return false;
#endif
}

bool allow_popcount512(bool allowed)
{
#if defined(QUOR_COST_POPCOUNT512)
  return gPopcount512Allowed.exchange(allowed);
#else
  (void)allowed;
  return false;
#endif
}

void matching_cost_row(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                       const uint8_t* grayRight, uint8_t* cost, int width, int disparitySize, int y, int x0,
                       int x1, bool stream)
{
  if (disparitySize == 64)
    matchingCostRow<64>(censusLeft, censusRight, grayLeft, grayRight, cost, width, y, x0, x1, stream);
  else if (disparitySize == 128)
    matchingCostRow<128>(censusLeft, censusRight, grayLeft, grayRight, cost, width, y, x0, x1, stream);
}

void census_row(const uint8_t* source, uint64_t* census, int width, int height, int y, bool generalized)
{
  uint64_t* out = census + static_cast<int64_t>(y) * width;
  if (y < 3 || y >= height - 3 || width < 9) {
    std::fill(out, out + width, uint64_t{0});
    return;
  }
  std::fill(out, out + 4, uint64_t{0});
  std::fill(out + width - 4, out + width, uint64_t{0});
  censusRow(source, out, width, height, y, generalized);
}

Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized, Stream)
{
  namespace gpu = Quor::gpu;
  return gpu::ParallelFor(height, [=](int64_t y) {
    census_row(source, census, width, height, static_cast<int>(y), generalized);
  });
}

Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int height, int disparitySize,
                     Stream)
{
  namespace gpu = Quor::gpu;
  if (disparitySize == 64)
    return gpu::ParallelFor(height, [=](int64_t y) {
      matchingCostRow<64>(censusLeft, censusRight, grayLeft, grayRight, cost, width, static_cast<int>(y), 0,
                          width, true);
    });
  if (disparitySize == 128)
    return gpu::ParallelFor(height, [=](int64_t y) {
      matchingCostRow<128>(censusLeft, censusRight, grayLeft, grayRight, cost, width, static_cast<int>(y), 0,
                           width, true);
    });
  return gpu::cudaSuccess;
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
