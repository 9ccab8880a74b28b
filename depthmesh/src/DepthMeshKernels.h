// Bodies of the analyzer's kernels, written once for both backends. Only the two backend sources include
// this file: it declares the camera constant, of which each backend source holds its own copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "AnalyzerCameraParams.h"
#include "DataProcessUtil.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Constant.h"
#include "quorgpu/Launch.h"
#include "quorrecon/CameraModel.h"
#include "quorrecon/Float3Math.h"
#include "quorrecon/ImageFilterKernels.h"

namespace DataProcessUtil {
inline namespace depthmesh {

QUOR_CONSTANT(AnalyzerCameraParams, constCudaCameraParams);

QUOR_HOST_DEVICE inline float3 InvalidPoint() { return make_float3(-INFINITY, -INFINITY, -INFINITY); }
QUOR_HOST_DEVICE inline bool IsValidPoint(const float3& p) { return p.z != -INFINITY; }

// The point of pixel (x, y): pose x back-projection of its depth, or invalid outside the kept range.
QUOR_HOST_DEVICE inline float3 DepthPoint(const float* depth, unsigned int w, unsigned int x, unsigned int y)
{
  const AnalyzerCameraParams& c = constCudaCameraParams;
  const float d = depth[static_cast<size_t>(y) * w + x];
  if (d < c.m_depthMin || d > c.m_depthMax) return InvalidPoint();
  const float3 p = Quor::BackProject(c, static_cast<float>(x), static_cast<float>(y), d);
  const float px = p.x, py = p.y, pz = p.z;
  const float* m = c.m_pose;
  return make_float3(m[0] * px + m[1] * py + m[2] * pz + m[3], m[4] * px + m[5] * py + m[6] * pz + m[7],
                     m[8] * px + m[9] * py + m[10] * pz + m[11]);
}

struct ConvertDepthToCameraKernel {
  float3* points;
  const float* depth;
  unsigned int w, h;

  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    if (x >= w || y >= h) return;
    points[static_cast<size_t>(y) * w + x] = DepthPoint(depth, w, x, y);
  }
};

// The pixel of the w x h image that grid element (x, y) of a gw x gh grid samples (nearest, in integer
// arithmetic); false when it lies outside the image. The down-sampling and the sampled conversion share
// it, so that the conversion writes exactly the points the down-sampling reads.
QUOR_HOST_DEVICE inline bool GridSource(unsigned int x, unsigned int y, unsigned int w, unsigned int h,
                                        unsigned int gw, unsigned int gh, unsigned int& sx, unsigned int& sy)
{
  const uint64_t u = static_cast<uint64_t>(x) * w / gw, v = static_cast<uint64_t>(y) * h / gh;
  if (u >= w || v >= h) return false;
  sx = static_cast<unsigned int>(u);
  sy = static_cast<unsigned int>(v);
  return true;
}

// Only the pixels the down-sampling onto a gw x gh grid reads (GridSource).
struct ConvertSampledDepthToCameraKernel {
  float3* points;
  const float* depth;
  unsigned int w, h, gw, gh;

  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    if (x >= gw || y >= gh) return;
    unsigned int sx, sy;
    if (!GridSource(x, y, w, h, gw, gh, sx, sy)) return;
    points[static_cast<size_t>(sy) * w + sx] = DepthPoint(depth, w, sx, sy);
  }
};

// Nearest sampling of the point image onto the grid; with a mask, points labelled 15 are dropped.
template <bool kWithMask>
struct DownSamplingKernel {
  float3* grid;
  unsigned int gw, gh;
  const float3* points;
  unsigned int w, h;
  const unsigned char* mask;

  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    if (x >= gw || y >= gh) return;
    unsigned int sx, sy;
    float3 p = InvalidPoint();
    if (GridSource(x, y, w, h, gw, gh, sx, sy)) {
      const size_t s = static_cast<size_t>(sy) * w + sx;
      if (!kWithMask || mask[s] != kMaskedLabel) p = points[s];
    }
    grid[static_cast<size_t>(y) * gw + x] = p;
  }
};
using ConvertDownSamplingKernel = DownSamplingKernel<false>;
using ConvertDownSamplingWithMaskFilter = DownSamplingKernel<true>;

// Euclidean distance in single precision, compared with the limit in double precision, strictly less:
// a distance that is not a number fails.
QUOR_HOST_DEVICE inline bool CloserThan(const float3& a, const float3& b, double limit)
{
  const float3 d = a - b;
  const float length = sqrtf(dot(d, d));
  return static_cast<double>(length) < limit;
}

// The triangles of one grid element (x, y), at most two, into out[]: the right triangle (i, i + 1, j)
// tests the edges P-D and P-R at its first vertex, the lower-left triangle (i, j, j - 1) the edges P-D
// and P-DL. Together they cover each quad of grid points, sharing its diagonal from upper right to
// lower left.
QUOR_HOST_DEVICE inline int TrianglesOfElement(const float3* grid, int x, int y, int w, int h, double limit,
                                               int3* out)
{
  const int i = y * w + x;
  const float3 p = grid[i];
  if (!IsValidPoint(p)) return 0;
  const float3 r = (x + 1 < w) ? grid[i + 1] : InvalidPoint();
  if (y + 1 >= h) return 0;
  const int j = (y + 1) * w + x;
  const float3 d = grid[j];
  const float3 dl = (x >= 1) ? grid[j - 1] : InvalidPoint();
  if (!IsValidPoint(d)) return 0;
  int n = 0;
  if (IsValidPoint(r) && CloserThan(p, d, limit) && CloserThan(p, r, limit))
    out[n++] = make_int3(i, i + 1, j);
  if (IsValidPoint(dl) && CloserThan(p, d, limit) && CloserThan(p, dl, limit))
    out[n++] = make_int3(i, j, j - 1);
  return n;
}

// One element's triangles, each at a slot taken with an atomic increment of the counter.
QUOR_HOST_DEVICE inline void GenTriangleWithLimit(int3* triangles, unsigned int* counter, const float3* grid,
                                                  const int3& element, int w, int h, double limit)
{
  int3 found[2];
  const int n = TrianglesOfElement(grid, element.x, element.y, w, h, limit, found);
  for (int k = 0; k < n; ++k) triangles[Quor::gpu::AtomicAdd(counter, 1u)] = found[k];
}

QUOR_HOST_DEVICE inline void GenTriangle(int3* triangles, unsigned int* counter, const float3* grid,
                                         const int3& element, int w, int h)
{
  GenTriangleWithLimit(triangles, counter, grid, element, w, h, kTriangleEdgeLimit);
}

QUOR_HOST_DEVICE inline void GenTriangleAdaptiveSearch(int3* triangles, unsigned int* counter,
                                                       const float3* grid, const int3& element, int w, int h)
{
  GenTriangleWithLimit(triangles, counter, grid, element, w, h, kAdaptiveTriangleEdgeLimit);
}

// The triangulation kernels. Each 16 x 16 block gathers its threads' triangles first and takes the
// slots for all of them with one atomic addition on the counter: the triangles are the same as with one
// atomic increment per triangle, and the counter is no longer fought over by every thread (with step 1
// a frame makes some 600,000 triangles, and CPU threads contending for one counter ran slower than a
// single thread). Within a block the triangles keep the threads' order; the blocks' order follows the
// scheduling, as before.
template <bool kAdaptive>
struct TriangulationKernel {
  struct Shared {
    unsigned int offsets[kImageBlockSide * kImageBlockSide];
    unsigned int total;
    unsigned int base;
  };
  struct Local {
    int3 found[2];
    int count;
  };
  static constexpr int kPhases = 4;

  int3* triangles;
  unsigned int* counter;
  const float3* grid;
  unsigned int w, h;

  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<0>, const Quor::gpu::KernelIndex& t, Shared& s,
                                   Local& l) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    l.count = 0;
    if (x < w && y < h)
      l.count = TrianglesOfElement(grid, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                   static_cast<int>(h),
                                   kAdaptive ? kAdaptiveTriangleEdgeLimit : kTriangleEdgeLimit, l.found);
    s.offsets[t.rank] = static_cast<unsigned int>(l.count);
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<1>, const Quor::gpu::KernelIndex& t, Shared& s,
                                   Local&) const
  {
    Quor::gpu::BlockExclusiveSum(t, s.offsets, &s.total);
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<2>, const Quor::gpu::KernelIndex& t, Shared& s,
                                   Local&) const
  {
    if (t.rank == 0) s.base = s.total > 0 ? Quor::gpu::AtomicAdd(counter, s.total) : 0u;
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<3>, const Quor::gpu::KernelIndex& t, Shared& s,
                                   Local& l) const
  {
    for (int k = 0; k < l.count; ++k) triangles[s.base + s.offsets[t.rank] + k] = l.found[k];
  }
};
using CalculateTrianglesFromCameraDepthKernel = TriangulationKernel<false>;
using CalculateTrianglesFromCameraDepthWithAdaptiveSearchKernel = TriangulationKernel<true>;

// The analyzer's Gaussian filter (it leaves out the row and the column through the element).
struct GaussFilterFloatKernel {
  float* out;
  const float* in;
  unsigned int w, h;
  GaussianTaps taps;

  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    out[i] = kInvalidDepth;
    if (in[i] == kInvalidDepth) return;
    const int r = taps.radius, xi = static_cast<int>(x), yi = static_cast<int>(y);
    const int x0 = xi - r > 0 ? xi - r : 0,
              x1 = xi + r < static_cast<int>(w) - 1 ? xi + r : static_cast<int>(w) - 1;
    const int y0 = yi - r > 0 ? yi - r : 0,
              y1 = yi + r < static_cast<int>(h) - 1 ? yi + r : static_cast<int>(h) - 1;
    float ws, vs;
    GaussianWindowSums(in, w, xi, yi, x0, x1, y0, y1, xi, yi, taps, ws, vs);
    if (ws > 0.0f) out[i] = vs / ws;
  }
};

}  // namespace depthmesh
}  // namespace DataProcessUtil
