// Kernel bodies of the winner-takes-all step, shared by the CPU and CUDA backends.
//
// Left pixel p: over the candidate disparities (all of 0..D-1, or, with a usable prior q at p, those
// within 16 of q), d1 is the one of least aggregated cost S(p, d) (the smaller d on ties), c1 its cost, and
// d2, c2 the same over the other candidates. The disparity is d1 plus a sub-pixel offset from the costs
// of d1 - 1 and d1 + 1 when the match is unique (c1 <= 0.95 c2, or d2 next to d1), else -1: an ambiguous
// pixel has no disparity. Right pixel x: the same over the costs S((x + d, y), d) of the left pixels that
// map onto it (d with x + d < width) and the right prior.
//
// The sub-pixel offset needs both neighbours of d1 among the candidates: at the edge of the disparity
// range or of a prior's band it is 0 (the interpolation has no second side there, and its divisor could be
// zero or negative).
#pragma once

#include <math.h>

#include <cstdint>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {

constexpr int kPriorBand = 16;
constexpr float kUniquenessRatio = 0.95f;
// The cost given to "no second candidate".
constexpr uint16_t kNoCost = 0xFFFF;

// The candidate range [lo, hi] of a pixel for D disparities and its prior (null: none).
template <int D>
QUOR_HOST_DEVICE inline void candidateRange(const float* prior, int64_t index, int& lo, int& hi)
{
  lo = 0;
  hi = D - 1;
  if (prior == nullptr) return;
  const float q = prior[index];
  // A prior restricts the search only when it is a usable disparity of this level.
  const float limit = D == 64 ? 64.0f : 127.0f;
  if (!(q > 0.0f && q < limit)) return;
  // |d - q| <= 16 for integers d.
  const int first = static_cast<int>(ceilf(q - kPriorBand));
  const int last = static_cast<int>(floorf(q + kPriorBand));
  if (first > lo) lo = first;
  if (last < hi) hi = last;
}

// a b + c, rounded once where the target has a fused multiply-add. The CPU backend's vector form and CUDA
// fuse; left to the compiler, the body would fuse only in optimised builds and round differently from them.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float multiplyAdd(float a, float b, float c)
{
#if QUOR_DEVICE_CODE || defined(__FMA__)
  return fmaf(a, b, c);
#else
  return a * b + c;
#endif
}

// sin(t pi / 2) for t in [-1, 1] by its Taylor polynomial to t^11 (error below 2e-7): the same arithmetic on
// every backend, and several times faster than a general sine.
QUOR_HOST_DEVICE inline float sinHalfPi(float t)
{
  const float t2 = t * t;
  float p = -3.5988432e-6f;
  p = multiplyAdd(p, t2, 1.6044118e-4f);
  p = multiplyAdd(p, t2, -4.6817541e-3f);
  p = multiplyAdd(p, t2, 7.9692626e-2f);
  p = multiplyAdd(p, t2, -6.4596409e-1f);
  p = multiplyAdd(p, t2, 1.5707963f);
  return p * t;
}

// Offset of the sine fit at d1 from a = S(d1 - 1) - c1 > 0 and b = S(d1 + 1) - c1 >= 0.
QUOR_HOST_DEVICE inline float subPixelOffset(int a, int b)
{
  if (b > a) return 0.5f * sinHalfPi(static_cast<float>(a - b) / static_cast<float>(b));
  return -0.5f * sinHalfPi(static_cast<float>(b - a) / static_cast<float>(a));
}

QUOR_HOST_DEVICE inline bool isUnique(int c1, int c2, int d1, int d2)
{
  const int gap = d1 > d2 ? d1 - d2 : d2 - d1;
  return kUniquenessRatio * static_cast<float>(c2) >= static_cast<float>(c1) || gap <= 1;
}

// The winner over the candidate range [lo, hi] of the costs cost(d) (a functor); returns the disparity
// (or -1) and writes c1, c2.
template <class Cost>
QUOR_HOST_DEVICE inline float selectDisparity(const Cost& cost, int lo, int hi, int& c1, int& c2)
{
  int d1 = -1, d2 = -1;
  c1 = kNoCost;
  c2 = kNoCost;
  for (int d = lo; d <= hi; ++d) {
    const int v = cost(d);
    if (d1 < 0 || v < c1) {
      c2 = c1;
      d2 = d1;
      c1 = v;
      d1 = d;
    } else if (d2 < 0 || v < c2) {
      c2 = v;
      d2 = d;
    }
  }
  if (d1 < 0) return -1.0f;
  if (d2 < 0) c2 = kNoCost;
  if (!isUnique(c1, c2, d1, d2)) return -1.0f;
  float offset = 0.0f;
  if (d1 - 1 >= lo && d1 + 1 <= hi) offset = subPixelOffset(cost(d1 - 1) - c1, cost(d1 + 1) - c1);
  return static_cast<float>(d1) + offset;
}

template <int D>
struct LeftCosts {
  const uint16_t* s;
  QUOR_HOST_DEVICE int operator()(int d) const { return s[d]; }
};

template <int D>
struct RightCosts {
  const uint16_t* s;  // S of left pixel (x, y), the right pixel's own column
  QUOR_HOST_DEVICE int operator()(int d) const { return s[static_cast<int64_t>(d) * (D + 1)]; }
};

// Left pixel (x, y): disparity, best and second cost.
template <int D>
QUOR_HOST_DEVICE inline void winner_takes_all_left(const uint16_t* aggregated, int width, int x, int y,
                                                   const float* prior, float& disparity, float& best,
                                                   float& second)
{
  const int64_t p = static_cast<int64_t>(y) * width + x;
  int lo, hi, c1, c2;
  candidateRange<D>(prior, p, lo, hi);
  disparity = selectDisparity(LeftCosts<D>{aggregated + p * D}, lo, hi, c1, c2);
  best = static_cast<float>(c1);
  second = static_cast<float>(c2);
}

// Right pixel (x, y): its disparity.
template <int D>
QUOR_HOST_DEVICE inline float winner_takes_all_right(const uint16_t* aggregated, int width, int x, int y,
                                                     const float* prior)
{
  const int64_t p = static_cast<int64_t>(y) * width + x;
  int lo, hi, c1, c2;
  candidateRange<D>(prior, p, lo, hi);
  if (hi > width - 1 - x) hi = width - 1 - x;
  return selectDisparity(RightCosts<D>{aggregated + p * D}, lo, hi, c1, c2);
}

}  // namespace details
}  // namespace sgm
