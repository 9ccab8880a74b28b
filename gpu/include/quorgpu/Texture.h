// 2-D texture and surface views over pitched device memory.
//
// Addressing is clamped and coordinates are unnormalised, with CUDA's texel convention: texel (i, j)
// covers [i, i + 1) x [j, j + 1) and its centre is at (i + 0.5, j + 0.5). Point filtering returns the
// texel containing (x, y); linear filtering blends the four texels around (x - 0.5, y - 0.5), so a lookup
// at a texel centre returns that texel exactly and lookups past the border repeat the border texels.
// Both backends read the memory with the same arithmetic, so results agree across them; the views are
// plain records passed to kernels by value.
//
// Element types: float, float2, float4, uchar4, unsigned char, unsigned short, short, int, unsigned.
// Fetch returns the element; FetchLinear and Sample return the float form (float, float2 or float4)
// without normalising integer values (an 8-bit channel blends in 0..255).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {
namespace gpu {

enum class FilterMode : int { Point = 0, Linear = 1 };

// The float form of an element type, and the conversions and blends of linear filtering.
template <class T>
struct TexelTraits;

#define QUOR_SCALAR_TEXEL(T)                                                     \
  template <>                                                                    \
  struct TexelTraits<T> {                                                        \
    using Float = float;                                                         \
    QUOR_HOST_DEVICE static float ToFloat(T v) { return static_cast<float>(v); } \
  };
QUOR_SCALAR_TEXEL(float)
QUOR_SCALAR_TEXEL(unsigned char)
QUOR_SCALAR_TEXEL(unsigned short)
QUOR_SCALAR_TEXEL(short)
QUOR_SCALAR_TEXEL(int)
QUOR_SCALAR_TEXEL(unsigned int)
#undef QUOR_SCALAR_TEXEL

template <>
struct TexelTraits<float2> {
  using Float = float2;
  QUOR_HOST_DEVICE static float2 ToFloat(float2 v) { return v; }
};
template <>
struct TexelTraits<float4> {
  using Float = float4;
  QUOR_HOST_DEVICE static float4 ToFloat(float4 v) { return v; }
};
template <>
struct TexelTraits<uchar4> {
  using Float = float4;
  QUOR_HOST_DEVICE static float4 ToFloat(uchar4 v)
  {
    return make_float4(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z),
                       static_cast<float>(v.w));
  }
};

namespace detail {
QUOR_HOST_DEVICE inline float Blend(float a, float b, float w) { return a + (b - a) * w; }
QUOR_HOST_DEVICE inline float2 Blend(float2 a, float2 b, float w)
{
  return make_float2(Blend(a.x, b.x, w), Blend(a.y, b.y, w));
}
QUOR_HOST_DEVICE inline float4 Blend(float4 a, float4 b, float w)
{
  return make_float4(Blend(a.x, b.x, w), Blend(a.y, b.y, w), Blend(a.z, b.z, w), Blend(a.w, b.w, w));
}
QUOR_HOST_DEVICE inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
// floor() for the coordinate ranges of images, without the library call; NaN maps to 0.
QUOR_HOST_DEVICE inline int FloorToInt(float v)
{
  if (!(v > -2147483520.0f)) return v < 0.0f ? -2147483647 : 0;
  if (v >= 2147483520.0f) return 2147483647;
  const int i = static_cast<int>(v);
  return (static_cast<float>(i) > v) ? i - 1 : i;
}
}  // namespace detail

template <class T>
struct Texture2D {
  using Float = typename TexelTraits<T>::Float;

  const T* data = nullptr;
  int width = 0;
  int height = 0;
  size_t pitch = 0;  // bytes from one row to the next
  FilterMode filter = FilterMode::Point;

  QUOR_HOST_DEVICE Texture2D() {}
  QUOR_HOST_DEVICE Texture2D(const T* data_, int width_, int height_, size_t pitch_,
                             FilterMode filter_ = FilterMode::Point)
      : data(data_), width(width_), height(height_), pitch(pitch_), filter(filter_)
  {
  }

  // The texel at integer coordinates, clamped to the image.
  QUOR_HOST_DEVICE T Read(int x, int y) const
  {
    x = detail::Clamp(x, 0, width - 1);
    y = detail::Clamp(y, 0, height - 1);
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(data) + pitch * y)[x];
  }
  // Point filtering: the texel containing (x, y).
  QUOR_HOST_DEVICE T Fetch(float x, float y) const
  {
    return Read(detail::FloorToInt(x), detail::FloorToInt(y));
  }
  // Linear filtering of the four texels around (x - 0.5, y - 0.5).
  QUOR_HOST_DEVICE Float FetchLinear(float x, float y) const
  {
    const float xb = x - 0.5f;
    const float yb = y - 0.5f;
    const int x0 = detail::FloorToInt(xb);
    const int y0 = detail::FloorToInt(yb);
    const float ax = xb - static_cast<float>(x0);
    const float ay = yb - static_cast<float>(y0);
    using Traits = TexelTraits<T>;
    const Float top = detail::Blend(Traits::ToFloat(Read(x0, y0)), Traits::ToFloat(Read(x0 + 1, y0)), ax);
    const Float bottom =
        detail::Blend(Traits::ToFloat(Read(x0, y0 + 1)), Traits::ToFloat(Read(x0 + 1, y0 + 1)), ax);
    return detail::Blend(top, bottom, ay);
  }
  // Filtering by the view's mode, in the float form.
  QUOR_HOST_DEVICE Float Sample(float x, float y) const
  {
    if (filter == FilterMode::Linear) return FetchLinear(x, y);
    return TexelTraits<T>::ToFloat(Fetch(x, y));
  }
};

template <class T>
struct Surface2D {
  T* data = nullptr;
  int width = 0;
  int height = 0;
  size_t pitch = 0;  // bytes from one row to the next

  QUOR_HOST_DEVICE Surface2D() {}
  QUOR_HOST_DEVICE Surface2D(T* data_, int width_, int height_, size_t pitch_)
      : data(data_), width(width_), height(height_), pitch(pitch_)
  {
  }

  // Element coordinates (not bytes), clamped to the image for reads and writes alike.
  QUOR_HOST_DEVICE T Read(int x, int y) const { return *Address(x, y); }
  QUOR_HOST_DEVICE void Write(const T& value, int x, int y) const { *Address(x, y) = value; }
  QUOR_HOST_DEVICE Texture2D<T> AsTexture(FilterMode filter = FilterMode::Point) const
  {
    return Texture2D<T>(data, width, height, pitch, filter);
  }

private:
  QUOR_HOST_DEVICE T* Address(int x, int y) const
  {
    x = detail::Clamp(x, 0, width - 1);
    y = detail::Clamp(y, 0, height - 1);
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(data) + pitch * y) + x;
  }
};

}  // namespace gpu
}  // namespace Quor
