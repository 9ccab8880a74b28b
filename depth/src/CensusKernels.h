// Kernel bodies of the census transform and the matching cost, shared by the CPU and CUDA backends.
//
// Census: a 9 x 7 window around each pixel, numbered 0 to 62 row by row from the top-left (31 is the
// centre c). The plain transform appends, for every window pixel k != 31 in increasing k, the bit
// (c > I(k)); the generalized one compares mirrored pairs (k, 62 - k), k = 0..30, and appends
// (I(k) - I(62 - k) > 2) and then (I(k) - I(62 - k) > -2). Both give 62 bits, the first one ending in bit
// 61. Pixels within 4 columns or 3 rows of the border have no full window and get 0.
//
// Matching cost of left pixel (x, y) at disparity d against right pixel (x - d, y): the Hamming distance
// of the census strings, plus the absolute gray difference for AD-census (saturated at 255); when
// d > x there is no right pixel and the cost is the maximum, 64 or 255.
#pragma once

#include <cstdint>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {

constexpr uint8_t kCensusInvalidCost = 64;
constexpr uint8_t kADCensusInvalidCost = 255;

QUOR_HOST_DEVICE QUOR_FORCEINLINE int popcount64(uint64_t v)
{
#if QUOR_DEVICE_CODE
  return __popcll(v);
#else
  return __builtin_popcountll(v);
#endif
}

QUOR_HOST_DEVICE inline bool hasCensusWindow(int x, int y, int width, int height)
{
  return x >= 4 && x < width - 4 && y >= 3 && y < height - 3;
}

// The census string of pixel (x, y) (0 without a full window).
QUOR_HOST_DEVICE inline uint64_t census_kernel(const uint8_t* image, int width, int height, int x, int y,
                                               bool generalized)
{
  if (!hasCensusWindow(x, y, width, height)) return 0;
  const uint8_t* top = image + static_cast<int64_t>(y - 3) * width + (x - 4);
  uint64_t bits = 0;
  if (!generalized) {
    const int c = top[3 * width + 4];
    for (int k = 0; k < 63; ++k) {
      if (k == 31) continue;
      const int v = top[(k / 9) * width + k % 9];
      bits = (bits << 1) | static_cast<uint64_t>(c > v);
    }
  } else {
    for (int k = 0; k < 31; ++k) {
      const int m = 62 - k;
      const int d =
          static_cast<int>(top[(k / 9) * width + k % 9]) - static_cast<int>(top[(m / 9) * width + m % 9]);
      bits = (bits << 1) | static_cast<uint64_t>(d > 2);
      bits = (bits << 1) | static_cast<uint64_t>(d > -2);
    }
  }
  return bits;
}

// The D costs of left pixel (x, y) into cost[0..D-1]; grayLeft/grayRight null for the census-only cost.
template <int D>
QUOR_HOST_DEVICE inline void matching_cost_kernel(const uint64_t* censusLeft, const uint64_t* censusRight,
                                                  const uint8_t* grayLeft, const uint8_t* grayRight,
                                                  int width, int x, int y, uint8_t* cost)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  const uint64_t l = censusLeft[row + x];
  if (grayLeft == nullptr) {
    for (int d = 0; d < D; ++d)
      cost[d] = d <= x ? static_cast<uint8_t>(popcount64(l ^ censusRight[row + x - d])) : kCensusInvalidCost;
  } else {
    const int gl = grayLeft[row + x];
    for (int d = 0; d < D; ++d) {
      if (d > x) {
        cost[d] = kADCensusInvalidCost;
        continue;
      }
      const int diff = gl - static_cast<int>(grayRight[row + x - d]);
      const int c = popcount64(l ^ censusRight[row + x - d]) + (diff < 0 ? -diff : diff);
      cost[d] = static_cast<uint8_t>(c < 255 ? c : 255);
    }
  }
}

}  // namespace details
}  // namespace sgm
