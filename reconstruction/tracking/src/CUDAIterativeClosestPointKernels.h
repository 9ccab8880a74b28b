// The bodies of the camera tracking's GPU passes, compiled for the CPU and for CUDA alike: the projective
// correspondence search, the per-pixel linear system with its eight-pixel rows, and the weighted
// point-to-plane error of a set of correspondences. (The image pyramid is the shared image module's.)
//
// Images are row-major float4 arrays; an element is invalid when its x component is negative infinity.
#pragma once

#include <cmath>
#include <cstdint>

#include "quorgpu/Launch.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Float3Math.h"
#include "quorrecon/Matrix4x4.h"

namespace Quor {
namespace icp {

constexpr int kNumParams = 6;
// Pixels summed into one observation row of the linear system.
constexpr int kPixelsPerRow = 8;
// Pixels that enter the system: whole blocks of this many pixels.
constexpr int kSystemBlockPixels = 64;

QUOR_HOST_DEVICE inline float NegInf() { return -INFINITY; }
QUOR_HOST_DEVICE inline float4 InvalidFloat4()
{
  const float v = NegInf();
  return make_float4(v, v, v, v);
}
QUOR_HOST_DEVICE inline bool IsValid(const float4& v) { return v.x != NegInf(); }
QUOR_HOST_DEVICE inline float3 Xyz(const float4& v) { return make_float3(v.x, v.y, v.z); }
QUOR_HOST_DEVICE inline float3 Cross(float3 a, float3 b)
{
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
QUOR_HOST_DEVICE inline float Length(float3 a) { return sqrtf(dot(a, a)); }

// Element i of a float4 image, read and written one component at a time on the CPU: a copy of the whole
// record is an aggregate copy that keeps the compiler from vectorising the loop over pixels. The GPU reads
// and writes the record at once.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float4 Load4(const float4* image, int64_t i)
{
#if defined(__CUDA_ARCH__)
  return image[i];
#else
  // Addressed as floats: a gather of a record's component at a computed index then has the scale of a
  // float, which the CPU's gather instructions take.
  const float* f = reinterpret_cast<const float*>(image) + 4 * i;
  return make_float4(f[0], f[1], f[2], f[3]);
#endif
}
// Element j of a float4 image at a computed index (a look-up): on the CPU addressed with 32-bit float
// offsets, the form of the CPU's gather instructions, so that a loop over pixels that looks elements up
// vectorises.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float4 Gather4(const float4* image, int j)
{
#if defined(__CUDA_ARCH__)
  return image[j];
#else
  const float* f = reinterpret_cast<const float*>(image);
  const int o = 4 * j;
  return make_float4(f[o], f[o + 1], f[o + 2], f[o + 3]);
#endif
}
QUOR_HOST_DEVICE QUOR_FORCEINLINE void Store4(float4* image, int64_t i, const float4& v)
{
#if defined(__CUDA_ARCH__)
  image[i] = v;
#else
  image[i].x = v.x;
  image[i].y = v.y;
  image[i].z = v.z;
  image[i].w = v.w;
#endif
}

// R p + t and R n of a row-major transform.
QUOR_HOST_DEVICE inline float3 TransformPoint(const Matrix4x4& m, float3 p)
{
  return make_float3(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                     m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]);
}
QUOR_HOST_DEVICE inline float3 TransformNormal(const Matrix4x4& m, float3 n)
{
  return make_float3(m[0] * n.x + m[1] * n.y + m[2] * n.z, m[4] * n.x + m[5] * n.y + m[6] * n.z,
                     m[8] * n.x + m[9] * n.y + m[10] * n.z);
}

// Projective correspondences at one pyramid level: a source pixel is carried by the estimate into the
// model camera, projected with the full-resolution intrinsics and looked up at the level's resolution.
struct CorrespondenceFunctor {
  const float4* srcPos;
  const float4* srcNormal;
  const float4* dstPos;
  const float4* dstNormal;
  float4* outPos;
  float4* outNormal;
  unsigned w, h;
  float distThres, normalThres, levelFactor;
  Matrix4x4 transform;  // row-major
  CudaCameraParams camera;

  // The model point q and normal (m, weight) matched to source pixel i, both invalid when there is none;
  // returns whether there is one. Written without early exits, every test folded into one flag and the
  // look-up index kept in range, so that the CPU's loops over pixels vectorise (gathers and blends
  // instead of branches).
  QUOR_HOST_DEVICE QUOR_FORCEINLINE bool Find(int64_t i, float4& matchPos, float4& matchNormal) const
  {
    const float4 p = Load4(srcPos, i), n = Load4(srcNormal, i);
    bool ok = IsValid(p) & IsValid(n);
    const float3 pt = TransformPoint(transform, Xyz(p));
    const float3 nt = TransformNormal(transform, Xyz(n));
    // A point on or behind the camera plane has no projection (its coordinates would not be finite).
    ok &= pt.z > 0.f;
    const float z = ok ? pt.z : 1.f;
    float u = camera.fx * pt.x / z + camera.mx;
    float v = camera.my - camera.fy * pt.y / z;
    // Keep the integer conversions below in range.
    ok &= (fabsf(u) < 1e8f) & (fabsf(v) < 1e8f);
    u = ok ? u : 0.f;
    v = ok ? v : 0.f;
    const int px = static_cast<int>(static_cast<float>(static_cast<int>(u + 0.5f)) / levelFactor);
    const int py = static_cast<int>(static_cast<float>(static_cast<int>(v + 0.5f)) / levelFactor);
    ok &= (px >= 0) & (py >= 0) & (px < static_cast<int>(w)) & (py < static_cast<int>(h));
    // Masked rather than chosen: a choice here becomes a choice between two addresses, which is no
    // gather. Unsigned, so that the product of a pixel far outside wraps instead of overflowing.
    const int j = static_cast<int>((static_cast<unsigned>(py) * w + static_cast<unsigned>(px)) &
                                   (0u - static_cast<unsigned>(ok)));
    const float4 q = Gather4(dstPos, j), m = Gather4(dstNormal, j);
    ok &= IsValid(q) & IsValid(m);
    const float3 diff = pt - Xyz(q);
    const float d = sqrtf(dot(diff, diff));
    ok &= (d <= distThres) & (dot(nt, Xyz(m)) >= normalThres);
    const float depthRange = camera.m_depthMax - camera.m_depthMin;
    float weight = 0.5f * ((1.f - d / distThres) + (1.f - (pt.z - camera.m_depthMin) / depthRange));
    weight = weight > 0.f ? weight : 0.f;
    const float inf = NegInf();
    // Component by component: a choice between whole records is an aggregate copy on the CPU.
    matchPos.x = ok ? q.x : inf;
    matchPos.y = ok ? q.y : inf;
    matchPos.z = ok ? q.z : inf;
    matchPos.w = ok ? q.w : inf;
    matchNormal.x = ok ? m.x : inf;
    matchNormal.y = ok ? m.y : inf;
    matchNormal.z = ok ? m.z : inf;
    matchNormal.w = ok ? weight : inf;
    return ok;
  }

  QUOR_HOST_DEVICE QUOR_FORCEINLINE void operator()(int64_t i) const
  {
    float4 q, m;
    Find(i, q, m);
    Store4(outPos, i, q);
    Store4(outNormal, i, m);
  }
};

// What one pixel adds: its linearised point-to-plane row (coefficients of rotation about z, y, x and
// translation along x, y, z, then the residual; zero unless the pixel has a correspondence and
// `inSystem`), its weighted squared point-to-plane error and its correspondence count. Pixels past the
// image (`inside` false) add nothing. Straight code without loops or branches, so that the CPU's loops
// over pixels vectorise.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void PixelTerms(const float4& p, const float4& q, const float4& m,
                                                  const Matrix4x4& e, bool inside, bool inSystem,
                                                  float row[kNumParams + 1], float& error, int& count)
{
  const bool valid = inside & IsValid(p) & IsValid(q) & IsValid(m);
  const float3 pt = TransformPoint(e, Xyz(p));
  const float3 n = Xyz(m);
  const float r = dot(n, Xyz(q) - pt);
  error = valid ? m.w * r * r : 0.f;
  count = valid ? 1 : 0;
  const bool keep = valid & inSystem;
  const float3 c = Cross(n, pt);
  row[0] = keep ? c.z : 0.f;
  row[1] = keep ? c.y : 0.f;
  row[2] = keep ? c.x : 0.f;
  row[3] = keep ? -n.x : 0.f;
  row[4] = keep ? -n.y : 0.f;
  row[5] = keep ? -n.z : 0.f;
  row[6] = keep ? dot(n, pt - Xyz(q)) : 0.f;
}

// The tree in which the eight pixel rows of an observation row are added (neighbours, then pairs, then
// quads), the same on every path.
QUOR_HOST_DEVICE QUOR_FORCEINLINE float SumOfEight(float a0, float a1, float a2, float a3, float a4, float a5,
                                                   float a6, float a7)
{
  return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
}

// Observation row r of the linear system and the error of its pixels. Pixels 8r .. 8r + 7 each give a
// system row and a weighted squared error; the eight are added as a tree (neighbours, then pairs, then
// quads) on both backends. The system row is written column-major (float k of row r at
// system[k * numRows + r]); only whole blocks of 64 pixels enter the system and the rows past them are
// zero, so no row is left from an earlier level or frame. The errors and counts go to rowErrors[r] and
// rowCounts[r] for every row, the last one possibly short.
//
// With `search` set the pixels' correspondences are found first (and written out) by `match`, in the same
// pass: at the first inner iteration of an outer iteration the frame is read once instead of three times.
struct SystemRowsFunctor {
  float* system;
  float* rowErrors;
  int* rowCounts;
  const float4* srcPos;
  const float4* corrPos;
  const float4* corrNormal;
  int64_t numPixels;
  int64_t numRows;   // observation rows of the system: numPixels / 8
  int64_t usedRows;  // rows whose pixels enter the system: whole blocks of 64 pixels
  Matrix4x4 transform;
  bool search;
  CorrespondenceFunctor match;

  QUOR_HOST_DEVICE QUOR_FORCEINLINE void operator()(int64_t r) const
  {
    float rows[kPixelsPerRow][kNumParams + 1];
    float errors[kPixelsPerRow];
    int counts[kPixelsPerRow];
    const int64_t first = r * kPixelsPerRow;
    // No early exits in the loop (a flag instead), so that it unrolls into straight code.
    for (int i = 0; i < kPixelsPerRow; ++i) {
      const int64_t k = first + i;
      const bool inside = k < numPixels;
      const int64_t kk = inside ? k : 0;
      if (search && inside) match(kk);
      PixelTerms(Load4(srcPos, kk), Load4(corrPos, kk), Load4(corrNormal, kk), transform, inside,
                 r < usedRows, rows[i], errors[i], counts[i]);
    }
    if (r < numRows) {
      for (int c = 0; c <= kNumParams; ++c)
        system[c * numRows + r] = SumOfEight(rows[0][c], rows[1][c], rows[2][c], rows[3][c], rows[4][c],
                                             rows[5][c], rows[6][c], rows[7][c]);
    }
    rowErrors[r] =
        SumOfEight(errors[0], errors[1], errors[2], errors[3], errors[4], errors[5], errors[6], errors[7]);
    rowCounts[r] = ((counts[0] + counts[1]) + (counts[2] + counts[3])) +
                   ((counts[4] + counts[5]) + (counts[6] + counts[7]));
  }
};

// The rows of SystemRowsFunctor for `numPixels` pixels.
QUOR_HOST_DEVICE inline int64_t ErrorRows(int64_t numPixels)
{
  return (numPixels + kPixelsPerRow - 1) / kPixelsPerRow;
}

// The sums of the rows' errors and counts, in row order, by one thread: the same on any number of workers.
struct ErrorTotalFunctor {
  const float* rowErrors;
  const int* rowCounts;
  int64_t rows;
  float* errorSum;
  int* numCorrespondences;

  QUOR_HOST_DEVICE void operator()(int64_t) const
  {
    float e = 0.f;
    int c = 0;
    for (int64_t b = 0; b < rows; ++b) {
      e += rowErrors[b];
      c += rowCounts[b];
    }
    *errorSum = e;
    *numCorrespondences = c;
  }
};

}  // namespace icp
}  // namespace Quor
