// Bodies of the shared image-filter kernels, written once for the CPU and CUDA backends, and the
// Gaussian taps they weight their windows with.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/Launch.h"

// A sum reduction over the loop that follows, vectorised on the CPU backend (the order of the additions
// then follows the vector lanes; results agree with the plain loop to rounding). At -O2 GCC vectorises
// such loops only with -fvect-cost-model=dynamic: the CPU backend sources that compile these bodies
// pass it.
#define QUOR_RECON_PRAGMA(x) _Pragma(#x)
#if QUOR_BACKEND_CPU && defined(_OPENMP)
#define QUOR_SIMD_SUM2(a, b) QUOR_RECON_PRAGMA(omp simd reduction(+ : a, b))
#else
#define QUOR_SIMD_SUM2(a, b)
#endif

namespace DataProcessUtil {

constexpr float kInvalidDepth = -INFINITY;

// The weights exp(-d^2 / (2 sigma^2)) of a window of radius ceil(2 sigma). The window's radius is
// clamped to the image (samples past the image never count); radii up to kMaxTableRadius are served
// from a table built once per launch, wider windows compute each weight.
struct GaussianTaps {
  static constexpr int kMaxTableRadius = 64;

  int radius;
  float sigma;
  bool tabled;
  float weight[2 * kMaxTableRadius + 1];  // weight[d + radius], d in [-radius, radius], when tabled

  static GaussianTaps Make(float sigma, unsigned int w, unsigned int h)
  {
    GaussianTaps taps;
    taps.sigma = sigma;
    const double r = std::ceil(2.0 * static_cast<double>(sigma));
    const double limit = static_cast<double>(w > h ? w : h);
    taps.radius = (r > 0.0) ? static_cast<int>(r < limit ? r : limit) : 0;  // NaN and negatives give 0
    taps.tabled = taps.radius <= kMaxTableRadius;
    for (int i = 0; i < 2 * kMaxTableRadius + 1; ++i) taps.weight[i] = 0.0f;
    if (taps.tabled) {
      for (int d = -taps.radius; d <= taps.radius; ++d)
        taps.weight[d + taps.radius] =
            (d == 0) ? 1.0f : expf(-static_cast<float>(d * d) / (2.0f * sigma * sigma));
    }
    return taps;
  }

  // The weight of the window offset (dx, dy).
  QUOR_HOST_DEVICE float Weight(int dx, int dy) const
  {
    if (tabled) return weight[dx + radius] * weight[dy + radius];
    return expf(-static_cast<float>(dx * dx + dy * dy) / (2.0f * sigma * sigma));
  }
};

// The pixel of a thread of a per-pixel image kernel.
QUOR_HOST_DEVICE inline unsigned int PixelX(const Quor::gpu::KernelIndex& t)
{
  return t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
}
QUOR_HOST_DEVICE inline unsigned int PixelY(const Quor::gpu::KernelIndex& t)
{
  return t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
}

// Sums, over the valid elements of the window rows [y0, y1] and columns [x0, x1] around (x, y), the
// Gaussian weight and the weighted value; a column equal to skipColumn does not take part (pass -1 to
// keep every column).
QUOR_HOST_DEVICE inline void GaussianWindowSums(const float* in, unsigned int w, int x, int y, int x0, int x1,
                                                int y0, int y1, int skipColumn, int skipRow,
                                                const GaussianTaps& taps, float& weightSum, float& valueSum)
{
  float ws = 0.0f, vs = 0.0f;
  for (int cy = y0; cy <= y1; ++cy) {
    if (cy == skipRow) continue;
    const float* row = in + static_cast<size_t>(cy) * w;
    if (taps.tabled) {
      const float wy = taps.weight[cy - y + taps.radius];
      const int shift = taps.radius - x;  // weight[cx + shift] is the weight of column cx
      QUOR_SIMD_SUM2(ws, vs)
      for (int cx = x0; cx <= x1; ++cx) {
        const float v = row[cx];
        const bool use = v != kInvalidDepth && cx != skipColumn;
        const float g = use ? wy * taps.weight[cx + shift] : 0.0f;
        ws += g;
        vs += use ? g * v : 0.0f;
      }
    } else {
      for (int cx = x0; cx <= x1; ++cx) {
        const float v = row[cx];
        if (v == kInvalidDepth || cx == skipColumn) continue;
        const float g = taps.Weight(cx - x, cy - y);
        ws += g;
        vs += g * v;
      }
    }
  }
  weightSum = ws;
  valueSum = vs;
}

struct HoleFilterFloatKernel {
  float* out;
  const float* in;
  unsigned int w, h;
  GaussianTaps taps;

  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    const float centre = in[i];
    if (centre != kInvalidDepth) {
      out[i] = centre;
      return;
    }
    const int r = taps.radius, xi = static_cast<int>(x), yi = static_cast<int>(y);
    const int x0 = xi - r > 0 ? xi - r : 0,
              x1 = xi + r < static_cast<int>(w) - 1 ? xi + r : static_cast<int>(w) - 1;
    const int y0 = yi - r > 0 ? yi - r : 0,
              y1 = yi + r < static_cast<int>(h) - 1 ? yi + r : static_cast<int>(h) - 1;
    float ws, vs;
    GaussianWindowSums(in, w, xi, yi, x0, x1, y0, y1, -1, -1, taps, ws, vs);
    out[i] = ws > 0.0f ? vs / ws : kInvalidDepth;
  }
};

// The separable form of a tabled window: a window's weight is the product of a weight per column offset
// and one per row offset, so its sums are the weighted column sums of its rows' weighted sums. Two
// per-element passes of 2r + 1 samples each replace one of (2r + 1)^2 samples. With the centre tap
// zeroed (WithoutCentre) the offset 0 weighs nothing on either axis: the window loses the row and the
// column through its element. Samples past the image never count. The sums equal the direct window's
// to rounding (the additions are grouped by rows).

// The taps with the weight of offset 0 set to 0.
inline GaussianTaps WithoutCentre(GaussianTaps taps)
{
  if (taps.tabled) taps.weight[taps.radius] = 0.0f;
  return taps;
}

// First pass, one item per element: the weight and the weighted value of the valid elements of the
// element's row within the radius.
struct GaussianRowSumsKernel {
  float* weightSums;
  float* valueSums;
  const float* in;
  unsigned int w;
  GaussianTaps taps;  // tabled

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const int x = static_cast<int>(i % w), r = taps.radius, last = static_cast<int>(w) - 1;
    const float* row = in + (i - x);
    float ws = 0.0f, vs = 0.0f;
    for (int d = -r; d <= r; ++d) {
      const int cx = x + d;
      const bool inside = cx >= 0 && cx <= last;
      const float v = row[inside ? cx : x];
      const bool use = inside && v != kInvalidDepth;
      const float g = use ? taps.weight[d + r] : 0.0f;
      ws += g;
      vs += use ? g * v : 0.0f;
    }
    weightSums[i] = ws;
    valueSums[i] = vs;
  }
};

// Second pass, one item per element: the window's sums from the row sums of the rows within the radius.
// FillHoles: a valid element is copied and an invalid one becomes the window's mean (the hole filter);
// otherwise an invalid element stays invalid and a valid one becomes the window's mean (the smoothing).
// A window without weight gives an invalid element.
template <bool FillHoles>
struct GaussianColumnMeanKernel {
  float* out;
  const float* in;
  const float* weightSums;
  const float* valueSums;
  unsigned int w, h;
  GaussianTaps taps;  // tabled

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const int y = static_cast<int>(i / w), r = taps.radius, last = static_cast<int>(h) - 1;
    const int64_t stride = static_cast<int64_t>(w);
    float ws = 0.0f, vs = 0.0f;
    for (int d = -r; d <= r; ++d) {
      const int cy = y + d;
      const bool inside = cy >= 0 && cy <= last;
      const int64_t j = inside ? i + d * stride : i;
      const float g = inside ? taps.weight[d + r] : 0.0f;
      ws += g * weightSums[j];
      vs += g * valueSums[j];
    }
    const float centre = in[i];
    const float mean = ws > 0.0f ? vs / ws : kInvalidDepth;
    if (FillHoles)
      out[i] = centre != kInvalidDepth ? centre : mean;
    else
      out[i] = centre != kInvalidDepth ? mean : kInvalidDepth;
  }
};

#if QUOR_BACKEND_CPU
// The CPU form of the two passes: a row of elements per block of one thread, the loops over the row's
// elements vectorised. The additions per element run in the order of the element-wise kernels above.
#if defined(_OPENMP)
#define QUOR_SIMD_LOOP QUOR_RECON_PRAGMA(omp simd)
#else
#define QUOR_SIMD_LOOP
#endif

struct GaussianRowSumsRowKernel {
  float* weightSums;
  float* valueSums;
  const float* in;
  unsigned int w;
  GaussianTaps taps;  // tabled

  void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const size_t first = static_cast<size_t>(t.blockIdx.x) * w;
    float* ws = weightSums + first;
    float* vs = valueSums + first;
    const float* row = in + first;
    const int n = static_cast<int>(w), r = taps.radius;
    for (int x = 0; x < n; ++x) ws[x] = vs[x] = 0.0f;
    for (int d = -r; d <= r; ++d) {
      const float g = taps.weight[d + r];
      if (g == 0.0f) continue;
      const int lo = d < 0 ? -d : 0, hi = d > 0 ? n - d : n;  // elements whose sample x + d is inside
      const float* shifted = row + d;
      QUOR_SIMD_LOOP
      for (int x = lo; x < hi; ++x) {
        const float v = shifted[x];
        const bool use = v != kInvalidDepth;
        ws[x] += use ? g : 0.0f;
        vs[x] += use ? g * v : 0.0f;
      }
    }
  }
};

template <bool FillHoles>
struct GaussianColumnMeanRowKernel {
  float* out;
  const float* in;
  const float* weightSums;
  const float* valueSums;
  unsigned int w, h;
  GaussianTaps taps;  // tabled

  void operator()(const Quor::gpu::KernelIndex& t) const
  {
    constexpr int kChunk = 256;
    const int y = static_cast<int>(t.blockIdx.x), n = static_cast<int>(w), r = taps.radius;
    const int last = static_cast<int>(h) - 1;
    const size_t first = static_cast<size_t>(y) * w;
    for (int x0 = 0; x0 < n; x0 += kChunk) {
      const int count = n - x0 < kChunk ? n - x0 : kChunk;
      float aw[kChunk], av[kChunk];
      for (int k = 0; k < count; ++k) aw[k] = av[k] = 0.0f;
      for (int d = -r; d <= r; ++d) {
        const int cy = y + d;
        if (cy < 0 || cy > last) continue;
        const float g = taps.weight[d + r];
        const float* rw = weightSums + static_cast<size_t>(cy) * w + x0;
        const float* rv = valueSums + static_cast<size_t>(cy) * w + x0;
        QUOR_SIMD_LOOP
        for (int k = 0; k < count; ++k) {
          aw[k] += g * rw[k];
          av[k] += g * rv[k];
        }
      }
      const float* centre = in + first + x0;
      float* o = out + first + x0;
      QUOR_SIMD_LOOP
      for (int k = 0; k < count; ++k) {
        const float mean = aw[k] > 0.0f ? av[k] / aw[k] : kInvalidDepth;
        const bool valid = centre[k] != kInvalidDepth;
        o[k] = FillHoles ? (valid ? centre[k] : mean) : (valid ? mean : kInvalidDepth);
      }
    }
  }
};
#endif  // QUOR_BACKEND_CPU

}  // namespace DataProcessUtil
