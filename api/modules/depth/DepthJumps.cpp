#include "DepthJumps.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorkx {

int DropDepthJumps(float* map, int width, int height, bool disparity, std::vector<float>& scratch, int radius,
                   float share, float side)
{
  if (!map || width <= 0 || height <= 0 || radius <= 0) return 0;
  const size_t n = size_t(width) * size_t(height);
  scratch.resize(5 * n);
  float* depth = scratch.data();  // the depth, +inf where there is none (ignored by the maximum)
  float* rowLo = depth + n;       // least and greatest depth along the row's window
  float* rowHi = rowLo + n;
  float* lo = rowHi + n;  // of the whole window
  float* hi = lo + n;
  constexpr float kInf = std::numeric_limits<float>::infinity();

  for (size_t i = 0; i < n; ++i) {
    const float v = map[i];
    depth[i] = v > 0.0f ? (disparity ? 1.0f / v : v) : kInf;
  }

  // Least and greatest over the row's window; a pixel without depth takes part in neither (+inf is
  // never the greatest of a window that holds a depth, -inf stands for it there).
  for (int y = 0; y < height; ++y) {
    const float* d = depth + size_t(y) * width;
    float* l = rowLo + size_t(y) * width;
    float* h = rowHi + size_t(y) * width;
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(0, x - radius), x1 = std::min(width - 1, x + radius);
      float mn = kInf, mx = -kInf;
      for (int k = x0; k <= x1; ++k) {
        const float v = d[k];
        mn = std::min(mn, v);
        mx = std::max(mx, v == kInf ? -kInf : v);
      }
      l[x] = mn;
      h[x] = mx;
    }
  }
  // Then over the window's rows, a row of the image at a time so that the inner loop runs along x.
  for (int y = 0; y < height; ++y) {
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    float* l = lo + size_t(y) * width;
    float* h = hi + size_t(y) * width;
    std::copy(rowLo + size_t(y0) * width, rowLo + size_t(y0 + 1) * width, l);
    std::copy(rowHi + size_t(y0) * width, rowHi + size_t(y0 + 1) * width, h);
    for (int k = y0 + 1; k <= y1; ++k) {
      const float* rl = rowLo + size_t(k) * width;
      const float* rh = rowHi + size_t(k) * width;
      for (int x = 0; x < width; ++x) {
        l[x] = std::min(l[x], rl[x]);
        h[x] = std::max(h[x], rh[x]);
      }
    }
  }

  int dropped = 0;
  for (size_t i = 0; i < n; ++i) {
    const float z = depth[i];
    if (z != kInf && hi[i] - lo[i] > share * z && z - lo[i] > side * z && hi[i] - z > side * z) {
      map[i] = -1.0f;
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace quorkx
