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

  // Written without early exits, every test folded into one flag and the look-up index kept in range,
  // so that the CPU's loop over pixels vectorises (gathers and blends instead of branches).
  QUOR_HOST_DEVICE QUOR_FORCEINLINE void operator()(int64_t i) const
  {
    const float4 p = srcPos[i], n = srcNormal[i];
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
    const int j = ok ? py * static_cast<int>(w) + px : 0;
    const float4 q = dstPos[j], m = dstNormal[j];
    ok &= IsValid(q) & IsValid(m);
    const float3 diff = pt - Xyz(q);
    const float d = sqrtf(dot(diff, diff));
    ok &= (d <= distThres) & (dot(nt, Xyz(m)) >= normalThres);
    const float depthRange = camera.m_depthMax - camera.m_depthMin;
    float weight = 0.5f * ((1.f - d / distThres) + (1.f - (pt.z - camera.m_depthMin) / depthRange));
    weight = weight > 0.f ? weight : 0.f;
    const float inf = NegInf();
    outPos[i] = ok ? q : make_float4(inf, inf, inf, inf);
    outNormal[i] = ok ? make_float4(m.x, m.y, m.z, weight) : make_float4(inf, inf, inf, inf);
  }
};

// The linearised point-to-plane row of one pixel: coefficients of (rotation about z, y, x, translation
// x, y, z) and the residual; zero where the pixel has no correspondence.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void PixelRow(const float4& p, const float4& q, const float4& m, const Matrix4x4& e,
                                      float row[kNumParams + 1])
{
  if (!IsValid(p) || !IsValid(q) || !IsValid(m)) {
    for (int k = 0; k <= kNumParams; ++k) row[k] = 0.f;
    return;
  }
  const float3 pt = TransformPoint(e, Xyz(p));
  const float3 n = Xyz(m);
  const float3 c = Cross(n, pt);
  row[0] = c.z;
  row[1] = c.y;
  row[2] = c.x;
  row[3] = -n.x;
  row[4] = -n.y;
  row[5] = -n.z;
  row[6] = dot(n, pt - Xyz(q));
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
      const float4 p = srcPos[kk], q = corrPos[kk], m = corrNormal[kk];
      const bool valid = inside & IsValid(p) & IsValid(q) & IsValid(m);
      const float3 pt = TransformPoint(transform, Xyz(p));
      const float e = dot(Xyz(m), Xyz(q) - pt);
      errors[i] = valid ? m.w * e * e : 0.f;
      counts[i] = valid ? 1 : 0;
      PixelRow(p, q, m, transform, rows[i]);
      if (!(valid & (r < usedRows)))
        for (int c = 0; c <= kNumParams; ++c) rows[i][c] = 0.f;
    }
    if (r < numRows) {
      for (int c = 0; c <= kNumParams; ++c) {
        const float a = rows[0][c] + rows[1][c], b = rows[2][c] + rows[3][c];
        const float d = rows[4][c] + rows[5][c], f = rows[6][c] + rows[7][c];
        system[c * numRows + r] = (a + b) + (d + f);
      }
    }
    rowErrors[r] = ((errors[0] + errors[1]) + (errors[2] + errors[3])) + ((errors[4] + errors[5]) + (errors[6] + errors[7]));
    rowCounts[r] = ((counts[0] + counts[1]) + (counts[2] + counts[3])) + ((counts[4] + counts[5]) + (counts[6] + counts[7]));
  }
};

// The rows of SystemRowsFunctor for `numPixels` pixels.
QUOR_HOST_DEVICE inline int64_t ErrorRows(int64_t numPixels) { return (numPixels + kPixelsPerRow - 1) / kPixelsPerRow; }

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
