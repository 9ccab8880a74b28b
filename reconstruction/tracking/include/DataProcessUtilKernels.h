// Bodies of the reconstruction's per-pixel image kernels, written once for both backends. Each body is
// a functor called as k(x, y) for one pixel inside the image; DataProcessUtilKernelsImpl.h runs it one
// thread per pixel on CUDA and a row per task on the CPU (the loop over the row then vectorises).
#pragma once

#include <cmath>
#include <cstdint>

#include "DataProcessUtil.h"
#include "ReconConstants.h"
#include "quorgpu/Annotations.h"
#include "quorgpu/Atomics.h"
#include "quorrecon/CameraModel.h"
#include "quorrecon/ImageFilterKernels.h"

#define QUOR_RESTRICT __restrict__

namespace DataProcessUtil {

QUOR_HOST_DEVICE inline float4 InvalidFloat4()
{
  return make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
}
QUOR_HOST_DEVICE inline bool IsValid(float v) { return v != -INFINITY; }
QUOR_HOST_DEVICE inline bool IsValid(const float4& v) { return v.x != -INFINITY; }

// The camera point of pixel (x, y) at depth d (the model the depth meshing shares).
QUOR_HOST_DEVICE inline float3 CameraPoint(const CudaCameraParams& c, float x, float y, float d)
{
  return Quor::BackProject(c, x, y, d);
}

// Small geometry shared with the other GPU modules of the library.
QUOR_HOST_DEVICE inline float Distance2D(float2 a, float2 b)
{
  const float dx = a.x - b.x, dy = a.y - b.y;
  return sqrtf(dx * dx + dy * dy);
}
// Half the absolute shoelace sum.
QUOR_HOST_DEVICE inline float TriangleArea(float2 a, float2 b, float2 c)
{
  return 0.5f * fabsf(a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
}
// Inside when the three sub-triangles' areas sum to at most the whole; weights (A1 / T, A2 / T,
// 1 - A1 / T - A2 / T) with A1 the area of (p, b, c) and A2 of (a, p, c).
QUOR_HOST_DEVICE inline bool PointInTriangle(float2 p, float2 a, float2 b, float2 c, float3& weights)
{
  const float t = TriangleArea(a, b, c);
  const float a1 = TriangleArea(p, b, c), a2 = TriangleArea(a, p, c), a3 = TriangleArea(a, b, p);
  weights = make_float3(a1 / t, a2 / t, 1.0f - a1 / t - a2 / t);
  return a1 + a2 + a3 <= t;
}
QUOR_HOST_DEVICE inline float Fraction(float x) { return x - floorf(x); }
QUOR_HOST_DEVICE inline float3 Fraction(float3 v)
{
  return make_float3(Fraction(v.x), Fraction(v.y), Fraction(v.z));
}

// The window [x - r, x + r] x [y - r, y + r] cut to the image.
struct Window {
  int x0, x1, y0, y1;
  QUOR_HOST_DEVICE Window(int x, int y, int r, unsigned int w, unsigned int h)
  {
    x0 = x - r > 0 ? x - r : 0;
    y0 = y - r > 0 ? y - r : 0;
    x1 = x + r < static_cast<int>(w) - 1 ? x + r : static_cast<int>(w) - 1;
    y1 = y + r < static_cast<int>(h) - 1 ? y + r : static_cast<int>(h) - 1;
  }
};

struct ConvertDepthToCameraKernel {
  float4* out;
  const float* depth;
  unsigned int w;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float d = depth[i];
    const CudaCameraParams& c = constCudaCameraParams;
    const float3 p = CameraPoint(c, static_cast<float>(x), static_cast<float>(y), d);
    out[i] = IsValid(d) ? make_float4(p.x, p.y, p.z, 1.0f) : InvalidFloat4();
  }
#if QUOR_BACKEND_CPU
  // The CPU's form of one row: the same arithmetic on restrict pointers, vectorised.
  void Row(unsigned int y) const
  {
    const CudaCameraParams c = constCudaCameraParams;
    const float* QUOR_RESTRICT d = depth + static_cast<size_t>(y) * w;
    float4* QUOR_RESTRICT o = out + static_cast<size_t>(y) * w;
    const float yf = static_cast<float>(y);
#pragma omp simd
    for (unsigned int x = 0; x < w; ++x) {
      const float3 p = CameraPoint(c, static_cast<float>(x), yf, d[x]);
      const bool valid = IsValid(d[x]);
      o[x] = make_float4(valid ? p.x : -INFINITY, valid ? p.y : -INFINITY, valid ? p.z : -INFINITY,
                         valid ? 1.0f : -INFINITY);
    }
  }
#endif
};

struct ConvertColorToIntensityKernel {
  float* out;
  const float4* color;
  unsigned int w;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float4 c = color[i];
    out[i] = 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
  }
};

QUOR_HOST_DEVICE inline uint32_t ColorByte(float c) { return static_cast<uint32_t>(c * 255.0f) & 0xFFu; }

struct ConvertDepthColorToVertexKernel {
  CameraCudaTextureObj textures;
  Vertex* out;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const CudaCameraParams& c = constCudaCameraParams;
    const size_t i = static_cast<size_t>(y) * c.m_imageWidth + x;
    const float d = textures.depth_texture_obj_.Fetch(static_cast<float>(x), static_cast<float>(y));
    Vertex v;
    if (!IsValid(d)) {
      v.position = make_float3(-INFINITY, -INFINITY, -INFINITY);
      v.color = 0;
    } else {
      const float4 col = textures.color_texture_obj_.Fetch(static_cast<float>(x), static_cast<float>(y));
      v.position = CameraPoint(c, static_cast<float>(x), static_cast<float>(y), d);
      // The raw input shows tinted red: the red byte is always full.
      v.color = 0xFFu | ColorByte(col.y) << 8 | ColorByte(col.z) << 16 | 0xFFu << 24;
    }
    out[i] = v;
  }
};

// The thinning step of a ray-cast point at depth d: every (int)(5 / d)-th pixel, at least every third.
QUOR_HOST_DEVICE inline int RayCastPointStep(float d)
{
  const int s = static_cast<int>(5.0f / d);
  return s < 3 ? 3 : s;
}

struct ConvertRayCastDataToVertexKernel {
  const float* depth;
  const float4* color;
  Vertex* out;
  unsigned int* count;
  unsigned int w;
  Quor::Matrix4x4 m;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float d = depth[i];
    if (!IsValid(d)) return;
    const float s = static_cast<float>(RayCastPointStep(d));
    if (fmodf(static_cast<float>(x), s) != 0.0f || fmodf(static_cast<float>(y), s) != 0.0f) return;
    const float3 p = CameraPoint(constCudaCameraParams, static_cast<float>(x), static_cast<float>(y), d);
    Vertex v;
    v.position =
        make_float3(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                    m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]);
    const float4 c = color[i];
    v.color = ColorByte(c.x) | ColorByte(c.y) << 8 | ColorByte(c.z) << 16 | 0xFF000000u;
    out[Quor::gpu::AtomicAdd(count, 1u)] = v;
  }
};

template <class T>
struct CopyKernel {
  T* out;
  const T* in;
  unsigned int w;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    out[i] = in[i];
  }
};
using CopyDataFloatKernel = CopyKernel<float>;
using CopyDataFloat4Kernel = CopyKernel<float4>;

struct CopyDepthKernel {
  float* out;
  const float* in;
  unsigned int w;
  float minDepth, maxDepth;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float d = in[i];
    out[i] = (d >= minDepth && d <= maxDepth) ? d : -INFINITY;
  }
};

struct CopyColorByteToFloat4Kernel {
  float4* out;
  const uint8_t* in;
  unsigned int w;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const uint8_t r = in[4 * i], g = in[4 * i + 1], b = in[4 * i + 2], a = in[4 * i + 3];
    const float k = 1.0f / 255.0f;
    const float4 c = make_float4(r * k, g * k, b * k, a == 255 ? 1.0f : 0.0f);
    out[i] = (r | g | b) == 0 ? InvalidFloat4() : c;
  }
#if QUOR_BACKEND_CPU
  void Row(unsigned int y) const
  {
    const uint8_t* QUOR_RESTRICT p = in + 4 * static_cast<size_t>(y) * w;
    float4* QUOR_RESTRICT o = out + static_cast<size_t>(y) * w;
    const float k = 1.0f / 255.0f;
#pragma omp simd
    for (unsigned int x = 0; x < w; ++x) {
      const uint8_t r = p[4 * x], g = p[4 * x + 1], b = p[4 * x + 2], a = p[4 * x + 3];
      const bool valid = (r | g | b) != 0;
      o[x] = make_float4(valid ? r * k : -INFINITY, valid ? g * k : -INFINITY, valid ? b * k : -INFINITY,
                         valid ? (a == 255 ? 1.0f : 0.0f) : -INFINITY);
    }
  }
#endif
};

struct CopyColorFloat4ToUchar4Kernel {
  uchar4* out;
  const float4* in;
  unsigned int w;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float4 c = in[i];
    out[i] =
        make_uchar4(static_cast<unsigned char>(ColorByte(c.x)), static_cast<unsigned char>(ColorByte(c.y)),
                    static_cast<unsigned char>(ColorByte(c.z)), static_cast<unsigned char>(ColorByte(c.w)));
  }
};

// Float and float4 arithmetic for the filters and the resampling, written once for both element types.
QUOR_HOST_DEVICE inline float ScaleOf(float v, float s) { return v * s; }
QUOR_HOST_DEVICE inline float4 ScaleOf(const float4& v, float s)
{
  return make_float4(v.x * s, v.y * s, v.z * s, v.w * s);
}
QUOR_HOST_DEVICE inline void AddTo(float& a, float v) { a += v; }
QUOR_HOST_DEVICE inline void AddTo(float4& a, const float4& v)
{
  a.x += v.x;
  a.y += v.y;
  a.z += v.z;
  a.w += v.w;
}
template <class T>
QUOR_HOST_DEVICE inline T Zero();
template <>
QUOR_HOST_DEVICE inline float Zero<float>()
{
  return 0.0f;
}
template <>
QUOR_HOST_DEVICE inline float4 Zero<float4>()
{
  return make_float4(0.0f, 0.0f, 0.0f, 0.0f);
}
template <class T>
QUOR_HOST_DEVICE inline T Invalid();
template <>
QUOR_HOST_DEVICE inline float Invalid<float>()
{
  return -INFINITY;
}
template <>
QUOR_HOST_DEVICE inline float4 Invalid<float4>()
{
  return InvalidFloat4();
}
// A resampling sample counts when valid: float4 needs x, y and z.
QUOR_HOST_DEVICE inline bool IsResampleValid(float v) { return v != -INFINITY; }
QUOR_HOST_DEVICE inline bool IsResampleValid(const float4& v)
{
  return v.x != -INFINITY && v.y != -INFINITY && v.z != -INFINITY;
}
// The squared range distance of a neighbour to the centre: over all four components for float4.
QUOR_HOST_DEVICE inline float RangeDistanceSquared(float a, float b) { return (a - b) * (a - b); }
QUOR_HOST_DEVICE inline float RangeDistanceSquared(const float4& a, const float4& b)
{
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z, dw = a.w - b.w;
  return dx * dx + dy * dy + dz * dz + dw * dw;
}

template <class T>
struct ResampleKernel {
  T* out;
  const T* in;
  unsigned int inW, inH, outW, outH;
  // The source position x (inW - 1) / (outW - 1): the integer product first, so that the last output
  // element lands exactly on the last input element. A one-element axis reads element 0.
  QUOR_HOST_DEVICE static float Source(unsigned int x, unsigned int in, unsigned int out)
  {
    if (out < 2) return 0.0f;
    return static_cast<float>(static_cast<uint64_t>(x) * (in - 1)) / static_cast<float>(out - 1);
  }
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const float fx = Source(x, inW, outW), fy = Source(y, inH, outH);
    if (static_cast<unsigned int>(fx + 0.5f) >= inW || static_cast<unsigned int>(fy + 0.5f) >= inH) return;
    const int x0 = static_cast<int>(floorf(fx)), y0 = static_cast<int>(floorf(fy));
    const float a = fx - static_cast<float>(x0), b = fy - static_cast<float>(y0);
    T sum = Zero<T>();
    float weight = 0.0f;
    for (int row = 0; row < 2; ++row) {
      const int yy = y0 + row;
      if (yy < 0 || yy >= static_cast<int>(inH)) continue;
      T rowSum = Zero<T>();
      float rowWeight = 0.0f;
      for (int col = 0; col < 2; ++col) {
        const int xx = x0 + col;
        if (xx < 0 || xx >= static_cast<int>(inW)) continue;
        const T v = in[static_cast<size_t>(yy) * inW + xx];
        if (!IsResampleValid(v)) continue;
        const float wc = col == 0 ? 1.0f - a : a;
        AddTo(rowSum, ScaleOf(v, wc));
        rowWeight += wc;
      }
      if (rowWeight > 0.0f) {
        const float wr = row == 0 ? 1.0f - b : b;
        AddTo(sum, ScaleOf(rowSum, wr / rowWeight));
        weight += wr;
      }
    }
    out[static_cast<size_t>(y) * outW + x] = weight > 0.0f ? ScaleOf(sum, 1.0f / weight) : Invalid<T>();
  }
};
using CopyDataToResampleFloatKernel = ResampleKernel<float>;
using CopyDataToResampleFloat4Kernel = ResampleKernel<float4>;

// kBilateral: spatial weight times exp(-range^2 / (2 sigmaR^2)) (in double); otherwise the spatial weight
// of the neighbours whose range distance is below sigmaR.
template <class T, bool kBilateral>
struct EdgePreservingFilterKernel {
  T* out;
  const T* in;
  unsigned int w, h;
  float sigmaR;
  GaussianTaps taps;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    const T c = in[i];
    if (!IsValid(c)) {
      out[i] = Invalid<T>();
      return;
    }
    const Window win(static_cast<int>(x), static_cast<int>(y), taps.radius, w, h);
    const float rangeLimit = sigmaR * sigmaR;
    const double rangeScale = 1.0 / (2.0 * static_cast<double>(sigmaR) * static_cast<double>(sigmaR));
    T sum = Zero<T>();
    float weight = 0.0f;
    for (int cy = win.y0; cy <= win.y1; ++cy) {
      for (int cx = win.x0; cx <= win.x1; ++cx) {
        const T v = in[static_cast<size_t>(cy) * w + cx];
        if (!IsValid(v)) continue;
        const float r2 = RangeDistanceSquared(v, c);
        float g = taps.Weight(cx - static_cast<int>(x), cy - static_cast<int>(y));
        if (kBilateral) {
          g = static_cast<float>(static_cast<double>(g) * exp(-static_cast<double>(r2) * rangeScale));
        } else if (!(r2 < rangeLimit)) {
          continue;
        }
        AddTo(sum, ScaleOf(v, g));
        weight += g;
      }
    }
    out[i] = weight > 0.0f ? ScaleOf(sum, 1.0f / weight) : Invalid<T>();
  }
};
using BilateralFilterFloatKernel = EdgePreservingFilterKernel<float, true>;
using BilateralFilterFloat4Kernel = EdgePreservingFilterKernel<float4, true>;
using GaussFilterFloatKernel = EdgePreservingFilterKernel<float, false>;
using GaussFilterFloat4Kernel = EdgePreservingFilterKernel<float4, false>;

struct CalculateNormalsKernel {
  float4* out;
  const float4* positions;
  unsigned int w, h;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    if (x == 0 || y == 0 || x + 1 >= w || y + 1 >= h) {
      out[i] = InvalidFloat4();
      return;
    }
    // Branch-free inside the image, so that the CPU's loop over a row vectorises: invalid neighbours
    // make the arithmetic non-finite, and the selection below drops it.
    const float4 c = positions[i], up = positions[i + w], down = positions[i - w], right = positions[i + 1],
                 left = positions[i - 1];
    const float ax = up.x - down.x, ay = up.y - down.y, az = up.z - down.z;
    const float bx = right.x - left.x, by = right.y - left.y, bz = right.z - left.z;
    const float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
    const float len = sqrtf(nx * nx + ny * ny + nz * nz);
    const float inv = 1.0f / len;
    const bool valid =
        IsValid(c) & IsValid(up) & IsValid(down) & IsValid(right) & IsValid(left) & (len > 0.0f);
    out[i] = valid ? make_float4(-nx * inv, -ny * inv, -nz * inv, 1.0f) : InvalidFloat4();
  }
#if QUOR_BACKEND_CPU
  void Row(unsigned int y) const
  {
    float4* QUOR_RESTRICT o = out + static_cast<size_t>(y) * w;
    if (y == 0 || y + 1 >= h || w < 3) {
      for (unsigned int x = 0; x < w; ++x) o[x] = InvalidFloat4();
      return;
    }
    const float4* QUOR_RESTRICT c = positions + static_cast<size_t>(y) * w;
    const float4* QUOR_RESTRICT up = c + w;
    const float4* QUOR_RESTRICT down = c - w;
    o[0] = InvalidFloat4();
    o[w - 1] = InvalidFloat4();
#pragma omp simd
    for (unsigned int x = 1; x < w - 1; ++x) {
      const float ax = up[x].x - down[x].x, ay = up[x].y - down[x].y, az = up[x].z - down[x].z;
      const float bx = c[x + 1].x - c[x - 1].x, by = c[x + 1].y - c[x - 1].y, bz = c[x + 1].z - c[x - 1].z;
      const float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
      const float len = sqrtf(nx * nx + ny * ny + nz * nz);
      const float inv = 1.0f / len;
      const bool valid = IsValid(c[x].x) & IsValid(up[x].x) & IsValid(down[x].x) & IsValid(c[x + 1].x) &
                         IsValid(c[x - 1].x) & (len > 0.0f);
      o[x] = make_float4(valid ? -nx * inv : -INFINITY, valid ? -ny * inv : -INFINITY,
                         valid ? -nz * inv : -INFINITY, valid ? 1.0f : -INFINITY);
    }
  }
#endif
};

struct CalculateIntensityAndDerivativesKernel {
  const float* intensity;
  unsigned int w, h;
  float4* out;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    float4 r = InvalidFloat4();
    if (x > 0 && y > 0 && x + 1 < w && y + 1 < h) {
      const float* p = intensity + i;
      const float tl = p[-static_cast<long>(w) - 1], t = p[-static_cast<long>(w)],
                  tr = p[-static_cast<long>(w) + 1];
      const float l = p[-1], c = p[0], rr = p[1];
      const float bl = p[w - 1], b = p[w], br = p[w + 1];
      if (IsValid(tl) && IsValid(t) && IsValid(tr) && IsValid(l) && IsValid(c) && IsValid(rr) &&
          IsValid(bl) && IsValid(b) && IsValid(br)) {
        const float gx = (tr + 2.0f * rr + br) - (tl + 2.0f * l + bl);
        const float gy = (bl + 2.0f * b + br) - (tl + 2.0f * t + tr);
        r = make_float4(c, gx / 8.0f, gy / 8.0f, 1.0f);
      }
    }
    out[i] = r;
  }
};

struct CalculateNormalsCosineKernel {
  const float4* a;
  const float4* b;
  float* out;
  unsigned int w, h;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    float r = -INFINITY;
    if (x > 0 && y > 0 && x + 1 < w && y + 1 < h) {
      const float4 u = a[i], v = b[i];
      if (IsValid(u) && IsValid(v)) {
        const float lu = sqrtf(u.x * u.x + u.y * u.y + u.z * u.z),
                    lv = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
        if (lu > 0.0f && lv > 0.0f) r = (u.x * v.x + u.y * v.y + u.z * v.z) / (lu * lv);
      }
    }
    out[i] = r;
  }
};

struct CalculateSurfaceCorrespondencesKernel {
  const float4* srcPositions;
  const float4* srcNormals;
  const float4* tgtPositions;
  const float4* tgtNormals;
  float4* outPositions;
  float4* outNormals;
  unsigned int w, h;
  float distThres, normalThres, levelFactor;
  Quor::Matrix4x4 m;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const size_t i = static_cast<size_t>(y) * w + x;
    outPositions[i] = InvalidFloat4();
    outNormals[i] = InvalidFloat4();
    const float4 p = srcPositions[i], n = srcNormals[i];
    if (!IsValid(p) || !IsValid(n)) return;
    const float px = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
    const float py = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
    const float pz = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
    const float nx = m[0] * n.x + m[1] * n.y + m[2] * n.z;
    const float ny = m[4] * n.x + m[5] * n.y + m[6] * n.z;
    const float nz = m[8] * n.x + m[9] * n.y + m[10] * n.z;
    const CudaCameraParams& c = constCudaCameraParams;
    const float u = c.fx * px / pz + c.mx, v = -c.fy * py / pz + c.my;
    const int factor = static_cast<int>(levelFactor);
    if (factor <= 0) return;
    const int tx = static_cast<int>(u + 0.5f) / factor, ty = static_cast<int>(v + 0.5f) / factor;
    if (tx < 0 || ty < 0 || tx >= static_cast<int>(w) || ty >= static_cast<int>(h)) return;
    const size_t j = static_cast<size_t>(ty) * w + tx;
    const float4 q = tgtPositions[j], mn = tgtNormals[j];
    if (!IsValid(q) || !IsValid(mn)) return;
    const float dx = px - q.x, dy = py - q.y, dz = pz - q.z;
    const float d = sqrtf(dx * dx + dy * dy + dz * dz);
    if (d > distThres || nx * mn.x + ny * mn.y + nz * mn.z < normalThres) return;
    float weight =
        0.5f * ((1.0f - d / distThres) + (1.0f - (pz - c.m_depthMin) / (c.m_depthMax - c.m_depthMin)));
    if (!(weight > 0.0f)) weight = 0.0f;
    outPositions[i] = q;
    outNormals[i] = make_float4(mn.x, mn.y, mn.z, weight);
  }
};

struct CalculateDepthValidRatioKernel {
  CameraCudaTextureObj textures;
  int* count;
  QUOR_HOST_DEVICE void operator()(unsigned int x, unsigned int y) const
  {
    const float d = textures.depth_texture_obj_.Fetch(static_cast<float>(x), static_cast<float>(y));
    if (d != -INFINITY && d >= 0.5f && d <= constCudaCameraParams.m_depthMax) Quor::gpu::AtomicAdd(count, 1);
  }
};

}  // namespace DataProcessUtil
