// CPU backend of the filter and conversion kernels. Two stages differ in form from the shared launchers,
// with the same results: the 3 x 3 median of interior pixels runs a min/max network that vectorises
// across the row, and the guided filter's window sums are running sums (exact, see FilterKernels.h)
// instead of a loop over each window.
#include <math.h>

#include <algorithm>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "CpuGather.h"
#include "FilterKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

QUOR_FORCEINLINE void sort2(float& a, float& b)
{
  const float lo = a < b ? a : b;
  const float hi = a < b ? b : a;
  a = lo;
  b = hi;
}

// Median of nine values (the fifth smallest) by a 19-exchange network.
QUOR_FORCEINLINE float median9(float p0, float p1, float p2, float p3, float p4, float p5, float p6, float p7,
                               float p8)
{
  sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
  sort2(p0, p1), sort2(p3, p4), sort2(p6, p7);
  sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
  sort2(p0, p3), sort2(p5, p8), sort2(p4, p7);
  sort2(p3, p6), sort2(p1, p4), sort2(p2, p5);
  sort2(p4, p7), sort2(p4, p2), sort2(p6, p4);
  sort2(p4, p2);
  return p4;
}

void median3Row(const float* source, float* destination, int width, int height, int y)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  float* __restrict out = destination + row;
  if (y == 0 || y == height - 1 || width < 3) {
    for (int x = 0; x < width; ++x) out[x] = median_filter_kernel(source, width, height, x, y, 3);
    return;
  }
  const float* __restrict a = source + row - width;
  const float* __restrict b = source + row;
  const float* __restrict c = source + row + width;
  out[0] = median_filter_kernel(source, width, height, 0, y, 3);
  for (int x = 1; x < width - 1; ++x)
    out[x] = median9(a[x - 1], a[x], a[x + 1], b[x - 1], b[x], b[x + 1], c[x - 1], c[x], c[x + 1]);
  out[width - 1] = median_filter_kernel(source, width, height, width - 1, y, 3);
}

// Vertical running sums of the guided filter for the columns [x0, x1) (at most kColumns of them) and the
// rows [y0, y1): the window of row y0 is summed afresh, the later rows' are running sums from it.
constexpr int kColumns = 64;

void guidedColumns(const GuidedColumnSums& sums, const float* source, const uint8_t* guide,
                   const float* confidence, int width, int height, int x0, int x1, int y0, int y1, int r,
                   float threshold)
{
  int32_t count[kColumns] = {}, all[kColumns] = {}, valid[kColumns] = {}, squared[kColumns] = {};
  double src[kColumns] = {}, product[kColumns] = {};
  const int n = x1 - x0;
  auto addRow = [&](int yy, int sign) {
    const int64_t base = static_cast<int64_t>(yy) * width + x0;
    for (int j = 0; j < n; ++j) {
      const int g = guide[base + j];
      const bool isValid = confidence[base + j] > threshold;
      const double v = source[base + j];
      all[j] += sign * g;
      if (isValid) {
        count[j] += sign;
        valid[j] += sign * g;
        squared[j] += sign * g * g;
        src[j] += sign * v;
        product[j] += sign * (g * v);
      }
    }
  };
  // The window of row y0 but its last row, which the loop adds first.
  for (int yy = std::max(0, y0 - r); yy < y0 + r && yy < height; ++yy) addRow(yy, 1);
  for (int y = y0; y < y1; ++y) {
    if (y + r < height) addRow(y + r, 1);
    const int64_t base = static_cast<int64_t>(y) * width + x0;
    for (int j = 0; j < n; ++j) {
      sums.validCount[base + j] = count[j];
      sums.guideAll[base + j] = all[j];
      sums.guideValid[base + j] = valid[j];
      sums.guideSquaredValid[base + j] = squared[j];
      sums.sourceValid[base + j] = src[j];
      sums.productValid[base + j] = product[j];
    }
    if (y - r >= 0) addRow(y - r, -1);
  }
}

void guidedRow(float* destination, const float* source, const uint8_t* guide, const GuidedColumnSums& sums,
               int width, int y, int r, float tolerance)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  GuidedWindow w{0, 0, 0, 0, 0.0, 0.0};
  auto addColumn = [&](int xx, int sign) {
    const int64_t q = row + xx;
    w.validCount += sign * sums.validCount[q];
    w.guideAll += sign * sums.guideAll[q];
    w.guideValid += sign * sums.guideValid[q];
    w.guideSquaredValid += sign * sums.guideSquaredValid[q];
    w.sourceValid += sign * sums.sourceValid[q];
    w.productValid += sign * sums.productValid[q];
  };
  for (int xx = 0; xx < r && xx < width; ++xx) addColumn(xx, 1);
  for (int x = 0; x < width; ++x) {
    if (x + r < width) addColumn(x + r, 1);
    guided_filter_output(destination, source, guide, row + x, r, tolerance, w);
    if (x - r >= 0) addColumn(x - r, -1);
  }
}

}  // namespace

Status fill_map(float* map, float value, int64_t count, Stream stream)
{
  return generic::fill_map(map, value, count, stream);
}

Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream)
{
#if defined(__AVX2__)
  // A row an item, four pixels a vector of doubles. The weighted sum is written as the body's expression
  // on vector operands, so that the compiler contracts it into the same multiply-adds (or none) as the
  // body's: the same bytes.
  (void)stream;
  if (width <= 0 || height <= 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::ParallelFor(height, [=](int64_t y) {
    const uint8_t* in = colour + 4 * y * width;
    uint8_t* out = gray + y * width;
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m256d w0 = _mm256_set1_pd(0.299), w1 = _mm256_set1_pd(0.587), w2 = _mm256_set1_pd(0.114);
    const __m128i bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
      const __m256d p0 = _mm256_cvtepi32_pd(_mm_and_si128(pixels, low));
      const __m256d p1 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(pixels, 8), low));
      const __m256d p2 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(pixels, 16), low));
      const __m256d sum = w0 * p0 + w1 * p1 + w2 * p2;
      const int packed = _mm_cvtsi128_si32(_mm_shuffle_epi8(_mm256_cvttpd_epi32(sum), bytes));
      std::memcpy(out + x, &packed, 4);
    }
    for (; x < width; ++x) out[x] = bgr_to_gray_cpu_kernel(in + 4 * x);
  });
#else
  return generic::bgr_to_gray(colour, gray, width, height, stream);
#endif
}

void median_filter_row(const float* source, float* destination, int width, int height, int size, int y)
{
  // Clamped as the launchers clamp it: the body's window holds at most 5 x 5 values.
  const int s = clampMedianSize(size);
  if (s == 3) {
    median3Row(source, destination, width, height, y);
    return;
  }
  const int64_t row = static_cast<int64_t>(y) * width;
  for (int x = 0; x < width; ++x) destination[row + x] = median_filter_kernel(source, width, height, x, y, s);
}

Status median_filter(const float* source, float* destination, int width, int height, int size, Stream stream)
{
  if (clampMedianSize(size) != 3)
    return generic::median_filter(source, destination, width, height, size, stream);
  return Quor::gpu::ParallelFor(
      height, [=](int64_t y) { median3Row(source, destination, width, height, static_cast<int>(y)); });
}

Status median_filter_disp(float* map, float* scratch, int width, int height, int size, Stream stream)
{
  return generic::median_filter_disp(map, scratch, width, height, size, stream);
}

namespace {

#if defined(__AVX2__)
inline __m256i loadGray8(const uint8_t* g)
{
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g)));
}
inline __m256i loadGray8(const uint16_t* g)
{
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
}

// check_consistency_kernel for left pixels x .. x + 7 of row y. The right disparities and the costs are
// gathered (S with 32-bit element indices); the exponential of the few pixels below disparity 7 is the
// scalar expf, so that every pixel's confidence is the shared body's. `attenuationFactor` is the factor the
// attenuation applies (1 below 16).
template <class Gray, bool kInCache>
QUOR_FORCEINLINE void checkEight(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                                 const float* bestCost, const float* secondCost, float* confidence,
                                 const Gray* gray, int width, int x, int64_t row, int D, float threshold,
                                 bool guided, bool attenuate, float attenuationFactor)
{
  const int64_t p = row + x;
  const __m256 dl = _mm256_loadu_ps(dispLeft + p);
  const __m256 xs =
      _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i xr = _mm256_cvttps_epi32(_mm256_sub_ps(xs, _mm256_add_ps(dl, _mm256_set1_ps(0.5f))));
  const __m256i w = _mm256_set1_epi32(width), zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256 zerof = _mm256_setzero_ps();
  // A pixel without a match to check: no disparity left, no confidence.
  __m256i lost = _mm256_or_si256(
      _mm256_castps_si256(_mm256_cmp_ps(dl, zerof, _CMP_LT_OQ)),
      _mm256_or_si256(_mm256_cmpgt_epi32(zero, xr), _mm256_cmpgt_epi32(w, xr) ^ _mm256_set1_epi32(-1)));
  const __m256 r = kInCache
                       ? _mm256_castsi256_ps(gather32<4>(dispRight + row, xr, ~lost))
                       : _mm256_mask_i32gather_ps(zerof, dispRight + row, xr, _mm256_castsi256_ps(~lost), 4);
  __m256i n = _mm256_cvttps_epi32(_mm256_add_ps(r, _mm256_set1_ps(0.5f)));
  n = _mm256_min_epi32(_mm256_max_epi32(n, zero), _mm256_set1_epi32(D - 1));
  const __m256i xl = _mm256_add_epi32(xr, n);
  lost = _mm256_or_si256(lost, _mm256_cmpgt_epi32(xl, _mm256_sub_epi32(w, one)));
  // S(n - 1), S(n) from the word that starts at n - 1 (at n for n = 0), S(n + 1) from the word at n: both
  // words lie inside the pixel's D costs.
  const __m256i e =
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row)), xl),
                                          _mm256_set1_epi32(D)),
                       n);
  const __m256i inner =
      _mm256_and_si256(_mm256_cmpgt_epi32(n, zero), _mm256_cmpgt_epi32(_mm256_set1_epi32(D - 1), n));
  const __m256i hasBelow = _mm256_cmpgt_epi32(n, zero);
  const int* words = reinterpret_cast<const int*>(aggregated);
  const __m256i a = kInCache
                        ? gather32<2>(words, _mm256_add_epi32(e, hasBelow), ~lost)
                        : _mm256_mask_i32gather_epi32(zero, words, _mm256_add_epi32(e, hasBelow), ~lost, 2);
  const __m256i b = kInCache
                        ? gather32<2>(words, e, _mm256_andnot_si256(lost, inner))
                        : _mm256_mask_i32gather_epi32(zero, words, e, _mm256_andnot_si256(lost, inner), 2);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256 sm = _mm256_cvtepi32_ps(_mm256_and_si256(a, low));
  const __m256 s0 =
      _mm256_cvtepi32_ps(_mm256_blendv_epi8(_mm256_and_si256(a, low), _mm256_srli_epi32(a, 16), hasBelow));
  const __m256 sp = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 16));
  const __m256 steeper = _mm256_and_ps(_mm256_cmp_ps(sm, sp, _CMP_GT_OQ), _mm256_set1_ps(1.0f));
  const __m256 slope =
      _mm256_add_ps(_mm256_mul_ps(steeper, _mm256_sub_ps(s0, sm)),
                    _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), steeper), _mm256_sub_ps(sp, s0)));
  const __m256 interpolated =
      _mm256_add_ps(s0, _mm256_mul_ps(_mm256_sub_ps(r, _mm256_cvtepi32_ps(n)), slope));
  const __m256 c = _mm256_blendv_ps(s0, interpolated, _mm256_castsi256_ps(inner));
  const __m256 best = _mm256_loadu_ps(bestCost + p), second = _mm256_loadu_ps(secondCost + p);
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 k =
      _mm256_div_ps(_mm256_sub_ps(second, best),
                    _mm256_add_ps(_mm256_and_ps(_mm256_sub_ps(best, c), absMask), _mm256_set1_ps(1.0f)));
  // Clamped to [0, 5] (the divisor is at least 1).
  k = _mm256_blendv_ps(k, zerof, _mm256_cmp_ps(k, zerof, _CMP_LT_OQ));
  k = _mm256_blendv_ps(k, _mm256_set1_ps(5.0f), _mm256_cmp_ps(k, _mm256_set1_ps(5.0f), _CMP_GT_OQ));
  alignas(32) float ks[8], dls[8];
  const int near = _mm256_movemask_ps(
      _mm256_andnot_ps(_mm256_castsi256_ps(lost), _mm256_cmp_ps(dl, _mm256_set1_ps(7.0f), _CMP_LT_OQ)));
  if (near != 0) {
    _mm256_store_ps(ks, k);
    _mm256_store_ps(dls, dl);
    for (int i = 0; i < 8; ++i)
      if ((near >> i) & 1) ks[i] *= expf(dls[i] - 7.0f);
    k = _mm256_load_ps(ks);
  }
  if (attenuate) k = _mm256_mul_ps(k, _mm256_set1_ps(attenuationFactor));
  const __m256 gap = _mm256_and_ps(_mm256_sub_ps(r, dl), absMask);
  const __m256 one1 = _mm256_set1_ps(1.0f);
  const __m256i lit = _mm256_cmpgt_epi32(loadGray8(gray + p), zero);
  const __m256 keep =
      _mm256_and_ps(_mm256_and_ps(_mm256_castsi256_ps(lit), _mm256_cmp_ps(dl, zerof, _CMP_GT_OQ)),
                    _mm256_and_ps(_mm256_cmp_ps(gap, one1, _CMP_LE_OQ),
                                  _mm256_cmp_ps(k, _mm256_set1_ps(threshold), _CMP_GE_OQ)));
  __m256 drop, clear;  // drop: disparity to -1; clear: confidence to 0
  if (guided) {
    clear = _mm256_andnot_ps(keep, _mm256_and_ps(_mm256_cmp_ps(gap, _mm256_set1_ps(2.0f), _CMP_GT_OQ),
                                                 _mm256_cmp_ps(k, one1, _CMP_LT_OQ)));
    drop = clear;
  } else {
    drop = _mm256_andnot_ps(keep, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    clear = zerof;
  }
  drop = _mm256_or_ps(drop, _mm256_castsi256_ps(lost));
  clear = _mm256_or_ps(clear, _mm256_castsi256_ps(lost));
  _mm256_storeu_ps(confidence + p, _mm256_blendv_ps(k, zerof, clear));
  _mm256_storeu_ps(dispLeft + p, _mm256_blendv_ps(dl, _mm256_set1_ps(kInvalid), drop));
}
#endif

// Row y, left to right; with AVX2 eight pixels at a time, else one at a time with the cost a pixel reads
// (normally at its own position and near its own disparity: a consistent match projects back onto itself)
// prefetched a few pixels ahead. kInCache: the row's costs were aggregated moments ago and are still in
// cache, so nothing is prefetched and the eight pixels' values are read by plain loads (CpuGather.h).
template <class Gray, bool kInCache = false>
void checkRow(float* dispLeft, const float* dispRight, const uint16_t* aggregated, const float* bestCost,
              const float* secondCost, float* confidence, const Gray* gray, int width, int height,
              int disparitySize, float threshold, bool guided, int attenuation, int y)
{
  constexpr int kAhead = 12;
  const bool gathers = static_cast<int64_t>(width) * height * disparitySize < (int64_t{1} << 31);
  const bool attenuate = attenuation >= 16;
  const float attenuationFactor =
      attenuate ? 0.35f * powf(0.75f, static_cast<float>(attenuation - 15)) : 1.0f;
  const int64_t row = static_cast<int64_t>(y) * width;
  int x = 0;
#if defined(__AVX2__)
  for (; gathers && x + 8 <= width; x += 8) {
    // The costs of the pixels four groups on, at their own disparities (where a consistent match reads).
    if (!kInCache && x + 40 <= width)
      for (int i = 32; i < 40; ++i) {
        const float ahead = dispLeft[row + x + i];
        const int d = ahead > 0.0f ? std::min(disparitySize - 1, static_cast<int>(ahead)) : 0;
        __builtin_prefetch(aggregated + (row + x + i) * disparitySize + d, 0, 3);
      }
    checkEight<Gray, kInCache>(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                               x, row, disparitySize, threshold, guided, attenuate, attenuationFactor);
  }
#else
  (void)gathers;
  (void)attenuate;
  (void)attenuationFactor;
#endif
  for (; x < width; ++x) {
    if (!kInCache && x + kAhead < width) {
      const float ahead = dispLeft[row + x + kAhead];
      const int d = ahead > 0.0f ? std::min(disparitySize - 1, static_cast<int>(ahead)) : 0;
      __builtin_prefetch(aggregated + (row + x + kAhead) * disparitySize + d, 0, 3);
    }
    check_consistency_kernel(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                             x, y, disparitySize, threshold, guided, attenuation);
  }
}

// Rows in parallel.
template <class Gray>
Status checkRows(float* dispLeft, const float* dispRight, const uint16_t* aggregated, const float* bestCost,
                 const float* secondCost, float* confidence, const Gray* gray, int width, int height,
                 int disparitySize, float threshold, bool guided, int attenuation)
{
  return Quor::gpu::ParallelFor(height, [=](int64_t y) {
    checkRow(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width, height,
             disparitySize, threshold, guided, attenuation, static_cast<int>(y));
  });
}

}  // namespace

void check_consistency_row(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                           const float* bestCost, const float* secondCost, float* confidence,
                           const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                           bool guided, int attenuation, int y, bool costsInCache)
{
  if (costsInCache)
    checkRow<uint8_t, true>(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                            height, disparitySize, threshold, guided, attenuation, y);
  else
    checkRow<uint8_t, false>(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                             height, disparitySize, threshold, guided, attenuation, y);
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream)
{
  return checkRows(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width, height,
                   disparitySize, threshold, guided, attenuation);
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint16_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream)
{
  return checkRows(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width, height,
                   disparitySize, threshold, guided, attenuation);
}

Status guided_filter(float* destination, const float* source, const uint8_t* guide, const float* confidence,
                     int width, int height, int radius, float tolerance, float threshold, void* scratch,
                     Stream)
{
  namespace gpu = Quor::gpu;
  const int r = clampGuidedRadius(radius);
  if (r < 0) return gpu::cudaErrorInvalidValue;
  const GuidedColumnSums sums = guidedScratchPlanes(scratch, width, height);
  // One pass over bands of rows: each band sums its own columns' windows, then filters its rows while those
  // sums are still in the core's cache (32 bytes a pixel: 320 KiB for 16 rows of 640 pixels). A band sums the
  // 2r rows above its first row again, work a pass of whole columns would not repeat, but no worker waits for
  // the columns of another, and the sums do not go to memory and back.
  constexpr int kBandRows = 16;
  const int bands = (height + kBandRows - 1) / kBandRows;
  return gpu::ParallelFor(bands, [=](int64_t b) {
    const int y0 = static_cast<int>(b) * kBandRows, y1 = std::min(height, y0 + kBandRows);
    for (int x0 = 0; x0 < width; x0 += kColumns)
      guidedColumns(sums, source, guide, confidence, width, height, x0, std::min(width, x0 + kColumns), y0,
                    y1, r, threshold);
    for (int y = y0; y < y1; ++y) guidedRow(destination, source, guide, sums, width, y, r, tolerance);
  });
}

Status depth_from_disparity(float* destination, const float* source, double focalBaseline, int width,
                            int height, Stream stream)
{
  return generic::depth_from_disparity(destination, source, focalBaseline, width, height, stream);
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
