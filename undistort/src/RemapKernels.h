// Bilinear remap of an 8-bit four-channel image through per-pixel float maps, with a constant border of
// zero: the resampling the undistortion workers run, written once for both backends.
//
// Output pixel i takes the input position (mapX[i], mapY[i]), integer positions being pixel centres. The
// four neighbours around it are blended bilinearly, first down each of the two columns, then across; a
// neighbour outside the input image counts as (0, 0, 0, 0), so a position more than one pixel outside gives
// zero and positions within the last pixel fade into the border. Channels are rounded to nearest (ties to
// even) and saturated. Every step is a fused multiply-add or an exact subtraction, so both backends give
// the same bytes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Remap.h"
#include "quorgpu/Annotations.h"
#include "quorgpu/Launch.h"

// The AVX2 form of the blend is for g++ only; nvcc (both passes) compiles the portable form.
#if !defined(__CUDACC__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define UNDISTORT_REMAP_AVX2 1
#else
#define UNDISTORT_REMAP_AVX2 0
#endif

namespace UndistortKernels {
// One copy of the bodies per backend: a .cpp and a .cu file both instantiate them.
inline namespace QUOR_BACKEND_NAMESPACE {

QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 ZeroPixel()
{
  uchar4 zero;
  zero.x = zero.y = zero.z = zero.w = 0;
  return zero;
}

// Portable form of the 2 x 2 neighbourhood and the blend: the reference every other form must match to
// the byte, and the form of the device and of processors without the vector instructions.
struct PortableNeighbourhood {
  uchar4 topLeft, topRight, bottomLeft, bottomRight;
};

QUOR_HOST_DEVICE QUOR_FORCEINLINE unsigned char BlendChannel(float tl, float tr, float bl, float br, float ax,
                                                             float ay)
{
  const float left = fmaf(ay, bl - tl, tl);
  const float right = fmaf(ay, br - tr, tr);
  const float value = fmaf(ax, right - left, left);
#if QUOR_DEVICE_CODE
  const int q = __float2int_rn(value);
#else
  const int q = static_cast<int>(std::nearbyint(value));
#endif
  return static_cast<unsigned char>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 Blend(const PortableNeighbourhood& n, float ax, float ay)
{
  uchar4 out;
  out.x = BlendChannel(n.topLeft.x, n.topRight.x, n.bottomLeft.x, n.bottomRight.x, ax, ay);
  out.y = BlendChannel(n.topLeft.y, n.topRight.y, n.bottomLeft.y, n.bottomRight.y, ax, ay);
  out.z = BlendChannel(n.topLeft.z, n.topRight.z, n.bottomLeft.z, n.bottomRight.z, ax, ay);
  out.w = BlendChannel(n.topLeft.w, n.topRight.w, n.bottomLeft.w, n.bottomRight.w, ax, ay);
  return out;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE PortableNeighbourhood MakePortable(uchar4 tl, uchar4 tr, uchar4 bl,
                                                                     uchar4 br)
{
  PortableNeighbourhood n;
  n.topLeft = tl;
  n.topRight = tr;
  n.bottomLeft = bl;
  n.bottomRight = br;
  return n;
}

QUOR_HOST_DEVICE QUOR_FORCEINLINE PortableNeighbourhood LoadPortable(const uchar4* row, std::ptrdiff_t pitch)
{
  return MakePortable(row[0], row[1], row[pitch], row[pitch + 1]);
}

#if UNDISTORT_REMAP_AVX2
// Vector form of the 2 x 2 neighbourhood along the border: each row's two adjacent pixels in one 64-bit
// word, the left pixel in the low bytes.
struct VectorNeighbourhood {
  long long top;
  long long bottom;
};

QUOR_FORCEINLINE long long PixelPair(uchar4 left, uchar4 right)
{
  unsigned l, r;
  std::memcpy(&l, &left, sizeof(l));
  std::memcpy(&r, &right, sizeof(r));
  return static_cast<long long>((static_cast<unsigned long long>(r) << 32) | l);
}

// The portable blend's steps on the four channels at once, in 128-bit registers: each neighbour's channels
// are one register of four floats, and every step is the same fused multiply-add or subtraction per
// channel, so the bytes are the portable form's. (Eight-channel registers were slower: on processors that
// split 256-bit operations, the halves have to be moved across for the blend across.)
QUOR_FORCEINLINE uchar4 BlendChannels(__m128 tl, __m128 tr, __m128 bl, __m128 br, float ax, float ay)
{
  const __m128 down = _mm_set1_ps(ay);
  const __m128 left = _mm_fmadd_ps(down, _mm_sub_ps(bl, tl), tl);
  const __m128 right = _mm_fmadd_ps(down, _mm_sub_ps(br, tr), tr);
  const __m128 value = _mm_fmadd_ps(_mm_set1_ps(ax), _mm_sub_ps(right, left), left);
  __m128i q = _mm_cvtps_epi32(value);  // nearest, ties to even
  q = _mm_packus_epi32(q, q);
  q = _mm_packus_epi16(q, q);
  const int bits = _mm_cvtsi128_si32(q);
  uchar4 out;
  std::memcpy(&out, &bits, sizeof(out));
  return out;
}

QUOR_FORCEINLINE uchar4 Blend(const VectorNeighbourhood& n, float ax, float ay)
{
  const __m128i top = _mm_cvtsi64_si128(n.top);
  const __m128i bottom = _mm_cvtsi64_si128(n.bottom);
  return BlendChannels(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(top)),
                       _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(top, 4))),
                       _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bottom)),
                       _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bottom, 4))), ax, ay);
}

QUOR_FORCEINLINE VectorNeighbourhood MakeVector(uchar4 tl, uchar4 tr, uchar4 bl, uchar4 br)
{
  return VectorNeighbourhood{PixelPair(tl, tr), PixelPair(bl, br)};
}

// The channels of one pixel as four floats, widened straight from memory.
QUOR_FORCEINLINE __m128 PixelChannels(const uchar4* pixel)
{
  int bits;
  std::memcpy(&bits, pixel, sizeof(bits));
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits)));
}

// The blend of a neighbourhood inside the image: each of the four pixels is widened from its own load,
// which spares moving the right pixel of each pair down first.
QUOR_FORCEINLINE uchar4 BlendInside(const uchar4* row, std::ptrdiff_t pitch, float ax, float ay)
{
  return BlendChannels(PixelChannels(row), PixelChannels(row + 1), PixelChannels(row + pitch),
                       PixelChannels(row + pitch + 1), ax, ay);
}
#endif

// The form a remap runs in: the vector form where this compiler pass has it.
constexpr bool kRemapVector = UNDISTORT_REMAP_AVX2 != 0;

template <bool Vector>
struct RemapForm {
  static QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 Load(const uchar4* row, std::ptrdiff_t pitch, float ax,
                                                       float ay)
  {
    return Blend(LoadPortable(row, pitch), ax, ay);
  }
  static QUOR_HOST_DEVICE QUOR_FORCEINLINE uchar4 Make(uchar4 tl, uchar4 tr, uchar4 bl, uchar4 br, float ax,
                                                       float ay)
  {
    return Blend(MakePortable(tl, tr, bl, br), ax, ay);
  }
};

#if UNDISTORT_REMAP_AVX2
template <>
struct RemapForm<true> {
  static QUOR_FORCEINLINE uchar4 Load(const uchar4* row, std::ptrdiff_t pitch, float ax, float ay)
  {
    return BlendInside(row, pitch, ax, ay);
  }
  static QUOR_FORCEINLINE uchar4 Make(uchar4 tl, uchar4 tr, uchar4 bl, uchar4 br, float ax, float ay)
  {
    return Blend(MakeVector(tl, tr, bl, br), ax, ay);
  }
};
#endif

// Output pixel i of the remap. The arguments arrive by value: the image stores (bytes, which may alias
// anything) would otherwise make the compiler reload every field for every pixel.
template <bool Vector = kRemapVector>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void RemapBilinearPixel(const uchar4* src, int width, int height,
                                                          std::ptrdiff_t pitch, float x, float y, uchar4* out)
{
  // Written so that a NaN position, which fails every comparison, is outside too; the range test also
  // keeps the conversions to int below in range.
  if (!(x > -1.0f && x < static_cast<float>(width) && y > -1.0f && y < static_cast<float>(height))) {
    *out = ZeroPixel();
    return;
  }
  const float fx = floorf(x);
  const float fy = floorf(y);
  const int x1 = static_cast<int>(fx);
  const int y1 = static_cast<int>(fy);

  if (x1 >= 0 && y1 >= 0 && x1 + 1 < width && y1 + 1 < height) {
    const uchar4* row = src + static_cast<std::ptrdiff_t>(y1) * pitch + x1;
    *out = RemapForm<Vector>::Load(row, pitch, x - fx, y - fy);
    return;
  }
  // Along the border: only neighbours inside the image are read.
  const bool left = x1 >= 0, right = x1 + 1 < width, top = y1 >= 0, bottom = y1 + 1 < height;
  const std::ptrdiff_t topRow = static_cast<std::ptrdiff_t>(y1) * pitch;
  const std::ptrdiff_t bottomRow = topRow + pitch;
  const uchar4 tl = top && left ? src[topRow + x1] : ZeroPixel();
  const uchar4 tr = top && right ? src[topRow + x1 + 1] : ZeroPixel();
  const uchar4 bl = bottom && left ? src[bottomRow + x1] : ZeroPixel();
  const uchar4 br = bottom && right ? src[bottomRow + x1 + 1] : ZeroPixel();
  *out = RemapForm<Vector>::Make(tl, tr, bl, br, x - fx, y - fy);
}

// What one output pixel needs of its map position, worked out once per map load: where its neighbourhood
// starts and how far between the pixels it lies.
QUOR_HOST_DEVICE QUOR_FORCEINLINE RemapSample PrepareSample(float x, float y, int width, int height,
                                                            std::ptrdiff_t pitch)
{
  RemapSample s;
  if (!(x > -1.0f && x < static_cast<float>(width) && y > -1.0f && y < static_cast<float>(height))) {
    s.offset = kRemapOutside;
    s.a = s.b = 0.0f;
    return s;
  }
  const float fx = floorf(x);
  const float fy = floorf(y);
  const int x1 = static_cast<int>(fx);
  const int y1 = static_cast<int>(fy);
  if (x1 >= 0 && y1 >= 0 && x1 + 1 < width && y1 + 1 < height) {
    s.offset = static_cast<int32_t>(static_cast<std::ptrdiff_t>(y1) * pitch + x1);
    s.a = x - fx;
    s.b = y - fy;
  } else {
    s.offset = kRemapBorder;  // keeps the position itself for the careful path
    s.a = x;
    s.b = y;
  }
  return s;
}

template <bool Vector = kRemapVector>
QUOR_HOST_DEVICE QUOR_FORCEINLINE void RemapSamplePixel(const uchar4* src, int width, int height,
                                                        std::ptrdiff_t pitch, int32_t offset, float a,
                                                        float b, uchar4* out)
{
  if (offset >= 0) {
    *out = RemapForm<Vector>::Load(src + offset, pitch, a, b);
  } else if (offset == kRemapBorder) {
    RemapBilinearPixel<Vector>(src, width, height, pitch, a, b, out);
  } else {
    *out = ZeroPixel();
  }
}

struct PrepareRemapFunctor {
  const float* mapX;
  const float* mapY;
  int srcWidth;
  int srcHeight;
  std::ptrdiff_t srcPitch;
  RemapSamples samples;

  QUOR_HOST_DEVICE QUOR_FORCEINLINE void operator()(int64_t i) const
  {
    const RemapSample s = PrepareSample(mapX[i], mapY[i], srcWidth, srcHeight, srcPitch);
    samples.offset[i] = s.offset;
    samples.a[i] = s.a;
    samples.b[i] = s.b;
  }
};

template <bool Vector = kRemapVector>
struct RemapSamplesFunctor {
  const uchar4* src;
  int srcWidth;
  int srcHeight;
  std::ptrdiff_t srcPitch;
  const int32_t* offset;
  const float* a;
  const float* b;
  uchar4* dst;

  QUOR_HOST_DEVICE QUOR_FORCEINLINE void operator()(int64_t i) const
  {
    RemapSamplePixel<Vector>(src, srcWidth, srcHeight, srcPitch, offset[i], a[i], b[i], dst + i);
  }
};

// The launches, the same for both backends: one item per output pixel.
inline Quor::gpu::Status LaunchPrepareRemap(const PrepareArgs& args, Quor::gpu::Stream stream)
{
  if (args.count <= 0) return Quor::gpu::cudaSuccess;
  if (!args.mapX || !args.mapY || !args.samples.Complete()) return Quor::gpu::cudaErrorInvalidValue;
  const PrepareRemapFunctor f{args.mapX,      args.mapY,     args.srcWidth,
                              args.srcHeight, args.srcPitch, args.samples};
  return Quor::gpu::ParallelFor(stream, args.count, f);
}

inline Quor::gpu::Status LaunchRemapBilinear(const RemapArgs& args, Quor::gpu::Stream stream)
{
  if (args.count <= 0) return Quor::gpu::cudaSuccess;
  if (!args.dst || !args.samples.Complete() || (args.srcWidth > 0 && args.srcHeight > 0 && !args.src))
    return Quor::gpu::cudaErrorInvalidValue;
  const RemapSamplesFunctor<> f{
      args.src,       args.srcWidth,  args.srcHeight, args.srcPitch, args.samples.offset,
      args.samples.a, args.samples.b, args.dst};
  return Quor::gpu::ParallelFor(stream, args.count, f);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace UndistortKernels
