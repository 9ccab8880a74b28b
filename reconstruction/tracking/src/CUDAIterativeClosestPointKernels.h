// The bodies of the camera tracking's GPU passes, compiled for the CPU and for CUDA alike: the image
// pyramid (resampling, normals), the projective correspondence search, the per-pixel linear system with
// its eight-pixel rows, and the weighted point-to-plane error of a set of correspondences.
//
// Images are row-major float4 arrays; an element is invalid when its x component is negative infinity.
#pragma once

#include <cmath>
#include <cstdint>

#include "quorgpu/Block.h"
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
// Threads of a block of the error pass.
constexpr unsigned kErrorBlockThreads = 128;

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

// Bilinear resampling of a float4 image over its valid samples (x, y and z all valid). The two rows of the
// 2 x 2 neighbourhood are averaged over their valid samples first, then blended by their weights.
struct ResampleFloat4Functor {
  float4* out;
  const float4* in;
  unsigned inW, inH, outW, outH;

  QUOR_HOST_DEVICE static bool Usable(const float4& v)
  {
    return v.x != NegInf() && v.y != NegInf() && v.z != NegInf();
  }

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const unsigned x = static_cast<unsigned>(i % outW), y = static_cast<unsigned>(i / outW);
    // A one-element side maps everything onto the first input element instead of dividing by zero.
    const float sx = outW > 1 ? static_cast<float>(inW - 1) / static_cast<float>(outW - 1) : 0.f;
    const float sy = outH > 1 ? static_cast<float>(inH - 1) / static_cast<float>(outH - 1) : 0.f;
    const float fx = x * sx, fy = y * sy;
    if (static_cast<unsigned>(fx + 0.5f) >= inW || static_cast<unsigned>(fy + 0.5f) >= inH) return;
    const int x0 = static_cast<int>(floorf(fx)), y0 = static_cast<int>(floorf(fy));
    const float a = fx - x0, b = fy - y0;
    float4 sum = make_float4(0.f, 0.f, 0.f, 0.f);
    float weight = 0.f;
    for (int row = 0; row < 2; ++row) {
      const int yy = y0 + row;
      if (yy < 0 || yy >= static_cast<int>(inH)) continue;
      float4 rowSum = make_float4(0.f, 0.f, 0.f, 0.f);
      float rowWeight = 0.f;
      for (int col = 0; col < 2; ++col) {
        const int xx = x0 + col;
        if (xx < 0 || xx >= static_cast<int>(inW)) continue;
        const float4 v = in[yy * inW + xx];
        const float w = col == 0 ? 1.f - a : a;
        if (!Usable(v) || w <= 0.f) continue;
        rowSum.x += w * v.x;
        rowSum.y += w * v.y;
        rowSum.z += w * v.z;
        rowSum.w += w * v.w;
        rowWeight += w;
      }
      const float rw = row == 0 ? 1.f - b : b;
      if (rowWeight > 0.f && rw > 0.f) {
        const float s = rw / rowWeight;
        sum.x += s * rowSum.x;
        sum.y += s * rowSum.y;
        sum.z += s * rowSum.z;
        sum.w += s * rowSum.w;
        weight += rw;
      }
    }
    if (weight > 0.f) {
      const float s = 1.f / weight;
      out[i] = make_float4(sum.x * s, sum.y * s, sum.z * s, sum.w * s);
    } else {
      out[i] = InvalidFloat4();
    }
  }
};

// Normals of a camera-space point image from central differences; they face the camera.
struct NormalsFunctor {
  float4* out;
  const float4* points;
  unsigned w, h;

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
    float4 result = InvalidFloat4();
    if (x > 0 && y > 0 && x < static_cast<int>(w) - 1 && y < static_cast<int>(h) - 1) {
      const float4 c = points[i], up = points[i - w], down = points[i + w], left = points[i - 1],
                   right = points[i + 1];
      if (IsValid(c) && IsValid(up) && IsValid(down) && IsValid(left) && IsValid(right)) {
        const float3 a = Xyz(down) - Xyz(up);
        const float3 b = Xyz(right) - Xyz(left);
        const float3 n = Cross(a, b);
        const float len = Length(n);
        if (len > 0.f) {
          const float s = -1.f / len;
          result = make_float4(n.x * s, n.y * s, n.z * s, 1.f);
        }
      }
    }
    out[i] = result;
  }
};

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

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    outPos[i] = InvalidFloat4();
    outNormal[i] = InvalidFloat4();
    const float4 p = srcPos[i], n = srcNormal[i];
    if (!IsValid(p) || !IsValid(n)) return;
    const float3 pt = TransformPoint(transform, Xyz(p));
    const float3 nt = TransformNormal(transform, Xyz(n));
    // A point on or behind the camera plane has no projection (its coordinates would not be finite).
    if (!(pt.z > 0.f)) return;
    const float u = camera.fx * pt.x / pt.z + camera.mx;
    const float v = camera.my - camera.fy * pt.y / pt.z;
    // Keep the integer conversions below in range.
    if (!(fabsf(u) < 1e8f) || !(fabsf(v) < 1e8f)) return;
    const int px = static_cast<int>(static_cast<float>(static_cast<int>(u + 0.5f)) / levelFactor);
    const int py = static_cast<int>(static_cast<float>(static_cast<int>(v + 0.5f)) / levelFactor);
    if (px < 0 || py < 0 || px >= static_cast<int>(w) || py >= static_cast<int>(h)) return;
    const int64_t j = static_cast<int64_t>(py) * w + px;
    const float4 q = dstPos[j], m = dstNormal[j];
    if (!IsValid(q) || !IsValid(m)) return;
    const float d = Length(pt - Xyz(q));
    if (d <= distThres && dot(nt, Xyz(m)) >= normalThres) {
      const float depthRange = camera.m_depthMax - camera.m_depthMin;
      float weight = 0.5f * ((1.f - d / distThres) + (1.f - (pt.z - camera.m_depthMin) / depthRange));
      if (!(weight > 0.f)) weight = 0.f;
      outPos[i] = q;
      outNormal[i] = make_float4(m.x, m.y, m.z, weight);
    }
  }
};

// The linearised point-to-plane row of one pixel: coefficients of (rotation about z, y, x, translation
// x, y, z) and the residual; zero where the pixel has no correspondence.
QUOR_HOST_DEVICE inline void PixelRow(const float4& p, const float4& q, const float4& m, const Matrix4x4& e,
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

// Observation row r of the system: the rows of pixels 8r .. 8r + 7 added as a tree (neighbours, then
// pairs, then quads), written column-major (float k of the row at system[k * numRows + r]). Only whole
// blocks of 64 pixels enter the system; the rows past them are zero, so no row is left from an earlier
// level or frame.
struct LinearSystemFunctor {
  float* system;
  const float4* srcPos;
  const float4* corrPos;
  const float4* corrNormal;
  int64_t numRows;
  int64_t usedRows;
  Matrix4x4 transform;

  QUOR_HOST_DEVICE void operator()(int64_t r) const
  {
    float sum[kNumParams + 1];
    if (r < usedRows) {
      float rows[kPixelsPerRow][kNumParams + 1];
      const int64_t first = r * kPixelsPerRow;
      for (int i = 0; i < kPixelsPerRow; ++i)
        PixelRow(srcPos[first + i], corrPos[first + i], corrNormal[first + i], transform, rows[i]);
      for (int k = 0; k <= kNumParams; ++k) {
        const float a = rows[0][k] + rows[1][k], b = rows[2][k] + rows[3][k];
        const float c = rows[4][k] + rows[5][k], d = rows[6][k] + rows[7][k];
        sum[k] = (a + b) + (c + d);
      }
    } else {
      for (int k = 0; k <= kNumParams; ++k) sum[k] = 0.f;
    }
    for (int k = 0; k <= kNumParams; ++k) system[k * numRows + r] = sum[k];
  }
};

// Weighted squared point-to-plane error and correspondence count, one partial per block of 128 pixels.
// The partials are added in block order afterwards, so the sums do not depend on the number of workers.
struct ErrorPartialsKernel {
  struct Shared {
    float error[kErrorBlockThreads];
    int count[kErrorBlockThreads];
  };
  static constexpr int kPhases = 3;
  const float4* srcPos;
  const float4* corrPos;
  const float4* corrNormal;
  int64_t numPixels;
  Matrix4x4 transform;
  float* blockErrors;
  int* blockCounts;

  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& s) const
  {
    const int64_t i = static_cast<int64_t>(t.blockIdx.x) * t.count + t.rank;
    float e2 = 0.f;
    int c = 0;
    if (i < numPixels) {
      const float4 p = srcPos[i], q = corrPos[i], m = corrNormal[i];
      if (IsValid(p) && IsValid(q) && IsValid(m)) {
        const float3 pt = TransformPoint(transform, Xyz(p));
        const float e = dot(Xyz(m), Xyz(q) - pt);
        e2 = m.w * e * e;
        c = 1;
      }
    }
    s.error[t.rank] = e2;
    s.count[t.rank] = c;
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& s) const
  {
    gpu::BlockReduceSum(t, s.error);
    gpu::BlockReduceSum(t, s.count);
  }
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& s) const
  {
    if (t.rank == 0) {
      blockErrors[t.blockIdx.x] = s.error[0];
      blockCounts[t.blockIdx.x] = s.count[0];
    }
  }
};

// The sums of the partials, in block order, by one thread.
struct ErrorTotalFunctor {
  const float* blockErrors;
  const int* blockCounts;
  int64_t numBlocks;
  float* errorSum;
  int* numCorrespondences;

  QUOR_HOST_DEVICE void operator()(int64_t) const
  {
    float e = 0.f;
    int c = 0;
    for (int64_t b = 0; b < numBlocks; ++b) {
      e += blockErrors[b];
      c += blockCounts[b];
    }
    *errorSum = e;
    *numCorrespondences = c;
  }
};

}  // namespace icp
}  // namespace Quor
