// Kernel bodies of the semi-global cost aggregation, shared by the CPU and CUDA backends.
//
// Eight straight paths run over the matching cost C from the image border; along a path, with p the
// current pixel and p' the previous one,
//     L(p, d) = C(p, d) + min(L(p', d), L(p', d - 1) + P1, L(p', d + 1) + P1, m' + P2) - m'
// where m' is the minimum of L(p', .) (0 and L(p', .) = 0 before the first pixel) and the neighbours
// outside 0..D-1 are left out. The aggregated cost S is the sum of the eight L. Everything is 16-bit
// unsigned: L never exceeds 255 + P2, so S fits.
//
// Paths (the step from p' to p):
//   0 (+1, 0)   1 (+1, +1)   2 (0, +1)   3 (-1, +1)   4 (-1, 0)   5 (-1, -1)   6 (0, -1)   7 (+1, -1)
// Rows are the scanlines of paths 0 and 4, columns those of 2 and 6. The width + height - 1 diagonals of
// path 1 start at column max(0, width - 1 - k) and row max(0, k - width + 1) (k = 0 .. width + height - 2);
// paths 3, 5 and 7 use the same diagonals mirrored in x, in x and y, and in y.
#pragma once

#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/Atomics.h"

namespace sgm {
namespace details {

constexpr uint16_t kPenaltyP1 = 20;
constexpr uint16_t kPenaltyP2 = 100;

// One pixel of a path: the D path costs of p into cur from those of p' (prev, null before the first pixel
// of a scanline) and their minimum; returns the minimum of cur.
template <int D>
QUOR_HOST_DEVICE inline uint16_t aggregation_step(const uint8_t* cost, const uint16_t* prev, uint16_t prevMin,
                                                  uint16_t* cur)
{
  uint16_t minimum = 0xFFFF;
  for (int d = 0; d < D; ++d) {
    int best = 0;
    if (prev != nullptr) {
      best = prev[d];
      if (d > 0 && prev[d - 1] + kPenaltyP1 < best) best = prev[d - 1] + kPenaltyP1;
      if (d < D - 1 && prev[d + 1] + kPenaltyP1 < best) best = prev[d + 1] + kPenaltyP1;
      if (prevMin + kPenaltyP2 < best) best = prevMin + kPenaltyP2;
      best -= prevMin;
    }
    const uint16_t v = static_cast<uint16_t>(cost[d] + best);
    cur[d] = v;
    if (v < minimum) minimum = v;
  }
  return minimum;
}

// The step of path `path` and the number of its scanlines.
QUOR_HOST_DEVICE inline void pathDirection(int path, int& dx, int& dy)
{
  const int steps[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  dx = steps[path][0];
  dy = steps[path][1];
}

QUOR_HOST_DEVICE inline int pathScanlines(int path, int width, int height)
{
  if (path == 0 || path == 4) return height;
  if (path == 2 || path == 6) return width;
  return width + height - 1;
}

// The first pixel of scanline k of path `path`.
QUOR_HOST_DEVICE inline void pathStart(int path, int k, int width, int height, int& x, int& y)
{
  switch (path) {
    case 0:
      x = 0, y = k;
      return;
    case 4:
      x = width - 1, y = k;
      return;
    case 2:
      x = k, y = 0;
      return;
    case 6:
      x = k, y = height - 1;
      return;
    default:
      break;
  }
  // The diagonals of path 1, mirrored for the other oblique paths.
  const int x1 = width - 1 - k > 0 ? width - 1 - k : 0;
  const int y1 = k - width + 1 > 0 ? k - width + 1 : 0;
  x = (path == 1 || path == 7) ? x1 : width - 1 - x1;
  y = (path == 1 || path == 3) ? y1 : height - 1 - y1;
}

// Adds the path costs of one pixel to S. Paths that run concurrently (CUDA streams) add through 32-bit
// atomics on pairs of disparities: a pair's low half never carries, since S stays below 65536.
template <int D, bool kAtomic>
QUOR_HOST_DEVICE inline void addPathCosts(uint16_t* aggregated, const uint16_t* path)
{
  if (kAtomic) {
    uint32_t* words = reinterpret_cast<uint32_t*>(aggregated);
    for (int d = 0; d < D; d += 2) {
      const uint32_t pair = static_cast<uint32_t>(path[d]) | (static_cast<uint32_t>(path[d + 1]) << 16);
      Quor::gpu::AtomicAdd(words + d / 2, static_cast<unsigned>(pair));
    }
  } else {
    for (int d = 0; d < D; ++d) aggregated[d] = static_cast<uint16_t>(aggregated[d] + path[d]);
  }
}

// Walks scanline k of one path and adds its path costs to S.
template <int D, bool kAtomic>
QUOR_HOST_DEVICE inline void aggregate_scanline(const uint8_t* cost, uint16_t* aggregated, int width,
                                                int height, int path, int k)
{
  uint16_t buffers[2][D];
  int dx = 0, dy = 0, x = 0, y = 0;
  pathDirection(path, dx, dy);
  pathStart(path, k, width, height, x, y);
  const uint16_t* prev = nullptr;
  uint16_t prevMin = 0;
  for (int i = 0; x >= 0 && x < width && y >= 0 && y < height; ++i, x += dx, y += dy) {
    const int64_t p = static_cast<int64_t>(y) * width + x;
    uint16_t* cur = buffers[i & 1];
    prevMin = aggregation_step<D>(cost + p * D, prev, prevMin, cur);
    addPathCosts<D, kAtomic>(aggregated + p * D, cur);
    prev = cur;
  }
}

}  // namespace details
}  // namespace sgm
