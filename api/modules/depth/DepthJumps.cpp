#include "DepthJumps.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorkx {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Least of `lo` and greatest of `hi` over the window [x - radius, x + radius] of one row, cut at the row's
// ends. The inner loops run along the row, so that they vectorise.
void rowWindow(const float* lo, const float* hi, float* outLo, float* outHi, int width, int radius)
{
  const int r = std::min(radius, width - 1);
  for (int x = 0; x < width; ++x) {
    if (x == r && x + r < width) x = width - r;  // the middle below
    if (x >= width) break;
    const int x0 = std::max(0, x - r), x1 = std::min(width - 1, x + r);
    float mn = kInf, mx = -kInf;
    for (int k = x0; k <= x1; ++k) {
      mn = std::min(mn, lo[k]);
      mx = std::max(mx, hi[k]);
    }
    outLo[x] = mn;
    outHi[x] = mx;
  }
  if (2 * r >= width) return;
  const int n = width - 2 * r;  // x = r .. width - r - 1: the whole window lies in the row
  std::copy(lo, lo + n, outLo + r);
  std::copy(hi, hi + n, outHi + r);
  for (int k = 1; k <= 2 * r; ++k) {
#pragma omp simd
    for (int i = 0; i < n; ++i) {
      outLo[r + i] = std::min(outLo[r + i], lo[k + i]);
      outHi[r + i] = std::max(outHi[r + i], hi[k + i]);
    }
  }
}

}  // namespace

int DropDepthJumps(float* map, int width, int height, bool disparity, std::vector<float>& scratch)
{
  constexpr int radius = kDepthJumpRadius;
  constexpr float share = kDepthJumpShare, side = kDepthJumpSide;
  if (!map || width <= 0 || height <= 0) return 0;
  const size_t n = size_t(width) * size_t(height), w = size_t(width);
  scratch.resize(4 * n + 2 * w);
  float* depthLo = scratch.data();  // the depth, +inf where there is none (ignored by the least)
  float* depthHi = depthLo + n;     // the depth, -inf where there is none (ignored by the greatest)
  float* rowLo = depthHi + n;       // least and greatest depth along the row's window
  float* rowHi = rowLo + n;
  float* lo = rowHi + n;  // of the whole window, for the row being decided
  float* hi = lo + w;

#pragma omp simd
  for (size_t i = 0; i < n; ++i) {
    const float v = map[i];
    const bool valid = v > 0.0f;
    const float z = disparity ? 1.0f / v : v;
    depthLo[i] = valid ? z : kInf;
    depthHi[i] = valid ? z : -kInf;
  }
  for (int y = 0; y < height; ++y) {
    const size_t row = size_t(y) * w;
    rowWindow(depthLo + row, depthHi + row, rowLo + row, rowHi + row, width, radius);
  }
  // Then over the window's rows, and each row decided as soon as its windows are complete; the inner
  // loops run along x.
  int dropped = 0;
  for (int y = 0; y < height; ++y) {
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    std::copy(rowLo + size_t(y0) * w, rowLo + size_t(y0 + 1) * w, lo);
    std::copy(rowHi + size_t(y0) * w, rowHi + size_t(y0 + 1) * w, hi);
    for (int k = y0 + 1; k <= y1; ++k) {
      const float* rl = rowLo + size_t(k) * w;
      const float* rh = rowHi + size_t(k) * w;
#pragma omp simd
      for (int x = 0; x < width; ++x) {
        lo[x] = std::min(lo[x], rl[x]);
        hi[x] = std::max(hi[x], rh[x]);
      }
    }
    const float* z = depthLo + size_t(y) * w;
    float* out = map + size_t(y) * w;
#pragma omp simd reduction(+ : dropped)
    for (int x = 0; x < width; ++x) {
      const bool drop = z[x] != kInf && hi[x] - lo[x] > share * z[x] && z[x] - lo[x] > side * z[x] &&
                        hi[x] - z[x] > side * z[x];
      dropped += drop;
      out[x] = drop ? -1.0f : out[x];
    }
  }
  return dropped;
}

}  // namespace quorkx
