// Bilinear remap of an 8-bit four-channel image through per-pixel float maps, with a constant border of
// zero: the resampling the undistortion workers run, written once for both backends.
//
// Output pixel i takes the input position (mapX[i], mapY[i]), integer positions being pixel centres. The
// four neighbours around it are blended with the usual bilinear weights; a neighbour outside the input
// image counts as (0, 0, 0, 0), so a position more than one pixel outside gives zero and positions within
// the last pixel fade into the border. Channels are rounded to nearest (ties to even) and saturated.
#pragma once

#include <cstddef>

#include "Remap.h"
#include "quorgpu/Annotations.h"

#if !QUOR_DEVICE_CODE && defined(__SSE4_1__)
#include <immintrin.h>

#include <cstring>
#define UNDISTORT_REMAP_SSE 1
#endif
#include <cmath>

namespace UndistortKernels {
// One copy of the bodies per backend: a .cpp and a .cu file both instantiate them.
inline namespace QUOR_BACKEND_NAMESPACE {

#if UNDISTORT_REMAP_SSE
// Host form of the blend: the four channels of a pixel in one SSE register.
QUOR_FORCEINLINE __m128 LoadPixel(const uchar4& p)
{
  int bits;
  std::memcpy(&bits, &p, sizeof(bits));
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits)));
}

QUOR_FORCEINLINE uchar4 Blend(const uchar4& p00, const uchar4& p10, const uchar4& p01, const uchar4& p11,
                              float w00, float w10, float w01, float w11)
{
  __m128 sum = _mm_mul_ps(LoadPixel(p00), _mm_set1_ps(w00));
  sum = _mm_add_ps(sum, _mm_mul_ps(LoadPixel(p10), _mm_set1_ps(w10)));
  sum = _mm_add_ps(sum, _mm_mul_ps(LoadPixel(p01), _mm_set1_ps(w01)));
  sum = _mm_add_ps(sum, _mm_mul_ps(LoadPixel(p11), _mm_set1_ps(w11)));
  __m128i q = _mm_cvtps_epi32(sum);  // nearest, ties to even
  q = _mm_packus_epi32(q, q);
  q = _mm_packus_epi16(q, q);
  const int bits = _mm_cvtsi128_si32(q);
  uchar4 out;
  std::memcpy(&out, &bits, sizeof(out));
  return out;
}
#else
QUOR_HOST_DEVICE QUOR_FORCEINLINE unsigned char SaturateChannel(float v)
{
#if QUOR_DEVICE_CODE
  const int q = __float2int_rn(v);
#else
  const int q = static_cast<int>(std::nearbyint(v));
#endif
  return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 Blend(const uchar4& p00, const uchar4& p10, const uchar4& p01,
                                               const uchar4& p11, float w00, float w10, float w01, float w11)
{
  uchar4 out;
  out.x = SaturateChannel(p00.x * w00 + p10.x * w10 + p01.x * w01 + p11.x * w11);
  out.y = SaturateChannel(p00.y * w00 + p10.y * w10 + p01.y * w01 + p11.y * w11);
  out.z = SaturateChannel(p00.z * w00 + p10.z * w10 + p01.z * w01 + p11.z * w11);
  out.w = SaturateChannel(p00.w * w00 + p10.w * w10 + p01.w * w01 + p11.w * w11);
  return out;
}
#endif

QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 FetchOrZero(const RemapArgs& a, int x, int y)
{
  if (x >= 0 && x < a.srcWidth && y >= 0 && y < a.srcHeight)
    return a.src[static_cast<std::ptrdiff_t>(y) * a.srcPitch + x];
  uchar4 zero;
  zero.x = zero.y = zero.z = zero.w = 0;
  return zero;
}

// Output pixel i of the remap.
QUOR_HOST_DEVICE QUOR_FORCEINLINE void RemapBilinearPixel(const RemapArgs& a, std::ptrdiff_t i)
{
  const float x = a.mapX[i];
  const float y = a.mapY[i];
  // Written so that a NaN position, which fails every comparison, is outside too; the range test also
  // keeps the conversions to int below in range.
  if (!(x > -1.0f && x < static_cast<float>(a.srcWidth) && y > -1.0f &&
        y < static_cast<float>(a.srcHeight))) {
    uchar4 zero;
    zero.x = zero.y = zero.z = zero.w = 0;
    a.dst[i] = zero;
    return;
  }
  const float fx = floorf(x);
  const float fy = floorf(y);
  const int x1 = static_cast<int>(fx);
  const int y1 = static_cast<int>(fy);
  const float ax = x - fx;
  const float ay = y - fy;
  const float bx = 1.0f - ax;
  const float by = 1.0f - ay;

  uchar4 p00, p10, p01, p11;
  if (x1 >= 0 && y1 >= 0 && x1 + 1 < a.srcWidth && y1 + 1 < a.srcHeight) {
    const uchar4* row = a.src + static_cast<std::ptrdiff_t>(y1) * a.srcPitch + x1;
    p00 = row[0];
    p10 = row[1];
    p01 = row[a.srcPitch];
    p11 = row[a.srcPitch + 1];
  } else {
    p00 = FetchOrZero(a, x1, y1);
    p10 = FetchOrZero(a, x1 + 1, y1);
    p01 = FetchOrZero(a, x1, y1 + 1);
    p11 = FetchOrZero(a, x1 + 1, y1 + 1);
  }
  a.dst[i] = Blend(p00, p10, p01, p11, bx * by, ax * by, bx * ay, ax * ay);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace UndistortKernels
