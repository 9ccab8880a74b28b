// CPU backend of the census and matching-cost kernels. The census is computed a row at a time with the
// comparisons vectorised across pixels: each window position adds one bit to eight byte planes, which are
// assembled into the 62-bit strings at the end. The result is bit for bit that of census_kernel.
#include <algorithm>
#include <cstring>

#include "CensusKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

constexpr int kChunk = 256;

// Appends one comparison bit per pixel to plane `bit / 8`.
inline void appendBit(uint8_t (&planes)[8][kChunk], int bit, const uint8_t* __restrict flags, int n)
{
  uint8_t* __restrict p = planes[bit >> 3];
  for (int j = 0; j < n; ++j) p[j] = static_cast<uint8_t>((p[j] << 1) | flags[j]);
}

void censusRow(const uint8_t* source, uint64_t* out, int width, int y, bool generalized)
{
  alignas(64) uint8_t planes[8][kChunk];
  alignas(64) uint8_t flags[kChunk];
  for (int x0 = 4; x0 < width - 4; x0 += kChunk) {
    const int n = std::min(kChunk, width - 4 - x0);
    std::memset(planes, 0, sizeof(planes));
    // Window position k of pixel x0 + j is top[(k / 9) * width + k % 9 + j].
    const uint8_t* top = source + static_cast<int64_t>(y - 3) * width + (x0 - 4);
    if (!generalized) {
      const uint8_t* __restrict c = top + 3 * width + 4;
      int bit = 0;
      for (int k = 0; k < 63; ++k) {
        if (k == 31) continue;
        const uint8_t* __restrict v = top + (k / 9) * width + k % 9;
        for (int j = 0; j < n; ++j) flags[j] = c[j] > v[j] ? 1 : 0;
        appendBit(planes, bit++, flags, n);
      }
    } else {
      int bit = 0;
      for (int k = 0; k < 31; ++k) {
        const int m = 62 - k;
        const uint8_t* __restrict a = top + (k / 9) * width + k % 9;
        const uint8_t* __restrict b = top + (m / 9) * width + m % 9;
        // a - b > 2 and a - b > -2, without widening: through the saturated differences.
        for (int j = 0; j < n; ++j) flags[j] = (a[j] > b[j] ? a[j] - b[j] : 0) > 2 ? 1 : 0;
        appendBit(planes, bit++, flags, n);
        for (int j = 0; j < n; ++j) flags[j] = (b[j] > a[j] ? b[j] - a[j] : 0) < 2 ? 1 : 0;
        appendBit(planes, bit++, flags, n);
      }
    }
    // Bits 0..55 fill planes 0..6 completely, bits 56..61 the low six bits of plane 7.
    uint64_t* __restrict o = out + x0;
    for (int j = 0; j < n; ++j) {
      uint64_t v = 0;
      for (int p = 0; p < 7; ++p) v |= static_cast<uint64_t>(planes[p][j]) << (54 - 8 * p);
      o[j] = v | planes[7][j];
    }
  }
}

template <int D>
void matchingCostRow(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int y)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  const uint64_t* __restrict cl = censusLeft + row;
  const uint64_t* __restrict cr = censusRight + row;
  for (int x = 0; x < width; ++x) {
    uint8_t* __restrict c = cost + (row + x) * D;
    if (x < D - 1) {
      // The first columns have disparities without a right pixel: the shared body handles them.
      matching_cost_kernel<D>(censusLeft, censusRight, grayLeft, grayRight, width, x, y, c);
      continue;
    }
    const uint64_t l = cl[x];
    const uint64_t* __restrict r = cr + x;  // r[-d] is the right pixel at disparity d
    if (grayLeft == nullptr) {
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
}

}  // namespace

Status census(const uint8_t* source, uint64_t* census, int width, int height, bool generalized, Stream)
{
  namespace gpu = Quor::gpu;
  return gpu::ParallelFor(height, [=](int64_t yy) {
    const int y = static_cast<int>(yy);
    uint64_t* out = census + yy * width;
    if (y < 3 || y >= height - 3 || width < 9) {
      std::fill(out, out + width, uint64_t{0});
      return;
    }
    std::fill(out, out + 4, uint64_t{0});
    std::fill(out + width - 4, out + width, uint64_t{0});
    censusRow(source, out, width, y, generalized);
  });
}

Status matching_cost(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                     const uint8_t* grayRight, uint8_t* cost, int width, int height, int disparitySize,
                     Stream)
{
  namespace gpu = Quor::gpu;
  if (disparitySize == 64)
    return gpu::ParallelFor(height, [=](int64_t y) {
      matchingCostRow<64>(censusLeft, censusRight, grayLeft, grayRight, cost, width, static_cast<int>(y));
    });
  if (disparitySize == 128)
    return gpu::ParallelFor(height, [=](int64_t y) {
      matchingCostRow<128>(censusLeft, censusRight, grayLeft, grayRight, cost, width, static_cast<int>(y));
    });
  return gpu::cudaSuccess;
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
