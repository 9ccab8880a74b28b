// Kernel bodies of the steps after winner-takes-all and of the conversions at the ends of the pipeline,
// shared by the CPU and CUDA backends: gray conversion, the plain and the hole-filling median, the
// left-right check with its confidence, the confidence-weighted guided filter and disparity to distance.
// Maps are 32-bit floats with -1 marking an invalid pixel.
#pragma once

#include <math.h>

#include <cstdint>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {

constexpr int kMaxMedianSize = 5;
constexpr int kMaxGuidedRadius = 7;
constexpr double kGuidedEpsilon = 100.0;
constexpr float kInvalid = -1.0f;

QUOR_HOST_DEVICE inline int clampMedianSize(int size)
{
  return size < 1 ? 1 : (size > kMaxMedianSize ? kMaxMedianSize : size);
}

QUOR_HOST_DEVICE inline int clampGuidedRadius(int radius)
{
  return radius > kMaxGuidedRadius ? kMaxGuidedRadius : radius;
}

// gray = 0.299 byte 0 + 0.587 byte 1 + 0.114 byte 2, in double precision, truncated.
QUOR_HOST_DEVICE inline uint8_t bgr_to_gray_cpu_kernel(const uint8_t* pixel)
{
  return static_cast<uint8_t>(0.299 * pixel[0] + 0.587 * pixel[1] + 0.114 * pixel[2]);
}

// Sorts v[0..n-1] ascending (n <= 25).
QUOR_HOST_DEVICE inline void insertionSort(float* v, int n)
{
  for (int i = 1; i < n; ++i) {
    const float key = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > key) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = key;
  }
}

// Lower median of the in-image values of the window of half-size r = (size - 1) / 2 around (x, y).
QUOR_HOST_DEVICE inline float median_filter_kernel(const float* source, int width, int height, int x, int y,
                                                   int size)
{
  const int r = (size - 1) / 2;
  float v[kMaxMedianSize * kMaxMedianSize];
  int n = 0;
  for (int yy = y - r; yy <= y + r; ++yy) {
    if (yy < 0 || yy >= height) continue;
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || xx >= width) continue;
      v[n++] = source[static_cast<int64_t>(yy) * width + xx];
    }
  }
  insertionSort(v, n);
  return v[(n - 1) / 2];
}

// A -1 pixel with fewer than size x size / 2 invalid positions in its window takes the lower median of the
// valid ones; every other pixel keeps its value. `source` is the map before the pass.
QUOR_HOST_DEVICE inline float median_filter_disp_kernel(const float* source, int width, int height, int x,
                                                        int y, int size)
{
  const float centre = source[static_cast<int64_t>(y) * width + x];
  if (centre != kInvalid) return centre;
  const int r = (size - 1) / 2;
  float v[kMaxMedianSize * kMaxMedianSize];
  int n = 0, holes = 0;
  for (int yy = y - r; yy <= y + r; ++yy) {
    if (yy < 0 || yy >= height) continue;
    for (int xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || xx >= width) continue;
      const float s = source[static_cast<int64_t>(yy) * width + xx];
      if (s == kInvalid)
        ++holes;
      else
        v[n++] = s;
    }
  }
  // With no valid value at all (a clipped corner window) there is nothing to take.
  if (holes >= size * size / 2 || n == 0) return kInvalid;
  insertionSort(v, n);
  return v[(n - 1) / 2];
}

// Left-right check of left pixel (x, y) with its confidence; updates dispLeft[p], writes confidence[p].
// A pixel that arrives invalid stays invalid with confidence 0 (it has no match to check).
template <class Gray>
QUOR_HOST_DEVICE inline void check_consistency_kernel(float* dispLeft, const float* dispRight,
                                                      const uint16_t* aggregated, const float* bestCost,
                                                      const float* secondCost, float* confidence,
                                                      const Gray* gray, int width, int x, int y, int D,
                                                      float threshold, bool guided, int attenuation)
{
  const int64_t p = static_cast<int64_t>(y) * width + x;
  const float dl = dispLeft[p];
  const int xr = static_cast<int>(static_cast<float>(x) - (dl + 0.5f));
  if (dl < 0.0f || xr < 0 || xr >= width) {
    confidence[p] = 0.0f;
    dispLeft[p] = kInvalid;
    return;
  }
  const int64_t pr = static_cast<int64_t>(y) * width + xr;
  const float r = dispRight[pr];
  int n = static_cast<int>(r + 0.5f);
  n = n < 0 ? 0 : (n > D - 1 ? D - 1 : n);
  const int xl = xr + n;
  if (xl >= width) {
    confidence[p] = 0.0f;
    dispLeft[p] = kInvalid;
    return;
  }
  const uint16_t* s = aggregated + (static_cast<int64_t>(y) * width + xl) * D;
  float c;
  if (n >= 1 && n <= D - 2) {
    const float sm = s[n - 1], s0 = s[n], sp = s[n + 1];
    // The slope of the steeper side: s0 - s- when s- > s+, else s+ - s0 (selected arithmetically: which side
    // wins is data-dependent and would be a badly predicted branch).
    const float steeper = static_cast<float>(sm > sp);
    c = s0 + (r - static_cast<float>(n)) * (steeper * (s0 - sm) + (1.0f - steeper) * (sp - s0));
  } else {
    c = s[n];
  }
  const float b = bestCost[p], b2 = secondCost[p];
  float k = (b2 - b) / (fabsf(b - c) + 1.0f);
  k = k < 0.0f ? 0.0f : (k > 5.0f ? 5.0f : k);
  if (dl < 7.0f) k *= expf(dl - 7.0f);
  if (attenuation >= 16) k *= 0.35f * powf(0.75f, static_cast<float>(attenuation - 15));
  confidence[p] = k;
  const float gap = fabsf(r - dl);
  if (gray[p] != 0 && dl > 0.0f && gap <= 1.0f && k >= threshold) return;
  if (guided) {
    if (gap > 2.0f && k < 1.0f) {
      dispLeft[p] = kInvalid;
      confidence[p] = 0.0f;
    }
  } else {
    dispLeft[p] = kInvalid;
  }
}

// The guided filter works from window sums: first over the 2r + 1 rows of each column (GuidedColumnSums),
// then over 2r + 1 columns of those. Integer sums are exact and the double sums of float disparities (and
// of their products with 8-bit guides) are too, so the order of summation does not change them.
struct GuidedColumnSums {
  int32_t* validCount;  // positions with confidence above the threshold
  int32_t* guideAll;    // guide over every in-image position (outside positions count as 0)
  int32_t* guideValid;
  int32_t* guideSquaredValid;
  double* sourceValid;
  double* productValid;  // guide x source
};

QUOR_HOST_DEVICE inline void guided_column_sums(const GuidedColumnSums& sums, const float* source,
                                                const uint8_t* guide, const float* confidence, int width,
                                                int height, int x, int y, int r, float threshold)
{
  int32_t count = 0, all = 0, valid = 0, squared = 0;
  double src = 0.0, product = 0.0;
  const int y0 = y - r < 0 ? 0 : y - r;
  const int y1 = y + r > height - 1 ? height - 1 : y + r;
  for (int yy = y0; yy <= y1; ++yy) {
    const int64_t q = static_cast<int64_t>(yy) * width + x;
    const int g = guide[q];
    all += g;
    if (confidence[q] > threshold) {
      ++count;
      valid += g;
      squared += g * g;
      src += source[q];
      product += static_cast<double>(g) * source[q];
    }
  }
  const int64_t p = static_cast<int64_t>(y) * width + x;
  sums.validCount[p] = count;
  sums.guideAll[p] = all;
  sums.guideValid[p] = valid;
  sums.guideSquaredValid[p] = squared;
  sums.sourceValid[p] = src;
  sums.productValid[p] = product;
}

// Window totals of one pixel.
struct GuidedWindow {
  int64_t validCount;
  int64_t guideAll;
  int64_t guideValid;
  int64_t guideSquaredValid;
  double sourceValid;
  double productValid;
};

// The filter's answer for pixel p from its window totals.
QUOR_HOST_DEVICE inline void guided_filter_output(float* destination, const float* source,
                                                  const uint8_t* guide, int64_t p, int r, float tolerance,
                                                  const GuidedWindow& w)
{
  const double window = static_cast<double>(2 * r + 1) * (2 * r + 1);
  const double n = static_cast<double>(w.validCount);
  if (n < 0.25 * window) {
    destination[p] = kInvalid;
    return;
  }
  const double meanI = static_cast<double>(w.guideAll) / window;
  const double meanP = w.sourceValid / n;
  const double valid = static_cast<double>(w.guideValid);
  // Sums over the valid positions of (I - meanI)^2 and (I - meanI)(P - meanP), expanded.
  const double varI = static_cast<double>(w.guideSquaredValid) - 2.0 * meanI * valid + n * meanI * meanI;
  const double cov = w.productValid - meanP * valid - meanI * w.sourceValid + n * meanI * meanP;
  const double a = cov / (varI + kGuidedEpsilon);
  const double q = (w.sourceValid - a * valid + n * a * static_cast<double>(guide[p])) / n;
  if (q >= 1.0) destination[p] = static_cast<float>(q);
  if (tolerance > 0.0f && fabsf(destination[p] - source[p]) > tolerance) destination[p] = kInvalid;
}

// The filter at (x, y) from the column sums of its 2r + 1 columns.
QUOR_HOST_DEVICE inline void guided_filter_kernel(float* destination, const float* source,
                                                  const uint8_t* guide, const GuidedColumnSums& sums,
                                                  int width, int x, int y, int r, float tolerance)
{
  GuidedWindow w{0, 0, 0, 0, 0.0, 0.0};
  const int64_t row = static_cast<int64_t>(y) * width;
  const int x0 = x - r < 0 ? 0 : x - r;
  const int x1 = x + r > width - 1 ? width - 1 : x + r;
  for (int xx = x0; xx <= x1; ++xx) {
    const int64_t q = row + xx;
    w.validCount += sums.validCount[q];
    w.guideAll += sums.guideAll[q];
    w.guideValid += sums.guideValid[q];
    w.guideSquaredValid += sums.guideSquaredValid[q];
    w.sourceValid += sums.sourceValid[q];
    w.productValid += sums.productValid[q];
  }
  guided_filter_output(destination, source, guide, row + x, r, tolerance, w);
}

// Distance of a disparity for focal length x baseline fb: fb / d; -1 for an invalid (negative) disparity;
// fb itself below disparity 1.
QUOR_HOST_DEVICE inline float getDepthfromDisparity_kernel(float disparity, double focalBaseline)
{
  const double z = focalBaseline / static_cast<double>(disparity);
  if (z < 0.0) return kInvalid;
  if (disparity < 1.0f) return static_cast<float>(focalBaseline);
  return static_cast<float>(z);
}

}  // namespace details
}  // namespace sgm
