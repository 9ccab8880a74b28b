// Kernel bodies of the resampling between full size (W x H) and half size (W / 2 x H / 2), shared by the
// CPU and CUDA backends. Source coordinates are clamped into the source image.
#pragma once

#include <cstdint>

#include "quorgpu/Annotations.h"

namespace sgm {
namespace details {

// Rows of the 5 x 5 smoothing kernel of the Gaussian downscales (the outer product of 0.061361, 0.244770,
// 0.387740, 0.244770, 0.061361).
QUOR_HOST_DEVICE inline float gaussianWeight(int j, int i)
{
#if defined(__CUDA_ARCH__)
  const float k[5][5] = {
#else
  // On the CPU a table of the program's, not one built on the stack at every call.
  static constexpr float k[5][5] = {
#endif
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.023792f, 0.094907f, 0.150342f, 0.094907f, 0.023792f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f}
  };
  return k[j][i];
}

QUOR_HOST_DEVICE inline int clampTo(int v, int limit) { return v < 0 ? 0 : (v > limit - 1 ? limit - 1 : v); }

// Byte `channel` of `channels`-byte pixels, Gaussian-weighted around full pixel (2x, 2y), truncated.
QUOR_HOST_DEVICE inline uint8_t downscale_gaussian_at(const uint8_t* source, int fullWidth, int fullHeight,
                                                      int x, int y, int channels, int channel)
{
  float sum = 0.0f;
  for (int j = -2; j <= 2; ++j) {
    const int sy = clampTo(2 * y + j, fullHeight);
    for (int i = -2; i <= 2; ++i) {
      const int sx = clampTo(2 * x + i, fullWidth);
      sum += gaussianWeight(j + 2, i + 2) *
             source[(static_cast<int64_t>(sy) * fullWidth + sx) * channels + channel];
    }
  }
  return static_cast<uint8_t>(sum);
}

QUOR_HOST_DEVICE inline void downscale_gaussian_kernerl(const uint8_t* source, uint8_t* destination,
                                                        int halfWidth, int fullWidth, int fullHeight, int x,
                                                        int y)
{
  destination[static_cast<int64_t>(y) * halfWidth + x] =
      downscale_gaussian_at(source, fullWidth, fullHeight, x, y, 1, 0);
}

// Four-byte pixels; the channel order is reversed (destination bytes 0, 1, 2 from source bytes 2, 1, 0).
QUOR_HOST_DEVICE inline void downscale_gaussian8UC3_kernerl(const uint8_t* source, uint8_t* destination,
                                                            int halfWidth, int fullWidth, int fullHeight,
                                                            int x, int y)
{
  uint8_t* out = destination + (static_cast<int64_t>(y) * halfWidth + x) * 4;
  out[0] = downscale_gaussian_at(source, fullWidth, fullHeight, x, y, 4, 2);
  out[1] = downscale_gaussian_at(source, fullWidth, fullHeight, x, y, 4, 1);
  out[2] = downscale_gaussian_at(source, fullWidth, fullHeight, x, y, 4, 0);
  out[3] = 0;
}

QUOR_HOST_DEVICE inline void downscale_32FC1_kernerl(const float* source, float* destination, int halfWidth,
                                                     int fullWidth, int fullHeight, int x, int y)
{
  destination[static_cast<int64_t>(y) * halfWidth + x] =
      source[static_cast<int64_t>(clampTo(2 * y, fullHeight)) * fullWidth + clampTo(2 * x, fullWidth)];
}

// The half-size samples around full pixel (x, y): (x0, y0), (x1, y0), (x1, y1), (x0, y1).
struct UpscaleSamples {
  float s00, s10, s11, s01;
  bool even;
};

QUOR_HOST_DEVICE inline UpscaleSamples upscaleSamples(const float* source, int halfWidth, int halfHeight,
                                                      int x, int y)
{
  const int x0 = clampTo(x / 2, halfWidth), y0 = clampTo(y / 2, halfHeight);
  const int x1 = x0 + 1 < halfWidth ? x0 + 1 : x0;
  const int y1 = y0 + 1 < halfHeight ? y0 + 1 : y0;
  UpscaleSamples s;
  s.s00 = source[static_cast<int64_t>(y0) * halfWidth + x0];
  s.s10 = source[static_cast<int64_t>(y0) * halfWidth + x1];
  s.s11 = source[static_cast<int64_t>(y1) * halfWidth + x1];
  s.s01 = source[static_cast<int64_t>(y1) * halfWidth + x0];
  s.even = (x % 2 == 0) && (y % 2 == 0);
  return s;
}

// Mean of those valid samples (0 or more) that lie around full pixel (x, y): the half image holds full
// pixel (2 x0, 2 y0) at (x0, y0), so an odd x lies halfway between columns x0 and x1 and an even x on
// column x0, and likewise for y. Averaging in a sample that does not surround the pixel (the diagonal one
// of a pixel between two samples) would shift the map by most of a pixel. False when none is valid.
QUOR_HOST_DEVICE inline bool meanAround(const UpscaleSamples& s, int x, int y, float& mean)
{
  const bool oddX = x % 2 != 0, oddY = y % 2 != 0;
  float sum = 0.0f;
  int n = 0;
  if (s.s00 >= 0.0f) sum += s.s00, ++n;
  if (oddX && s.s10 >= 0.0f) sum += s.s10, ++n;
  if (oddY && s.s01 >= 0.0f) sum += s.s01, ++n;
  if (oddX && oddY && s.s11 >= 0.0f) sum += s.s11, ++n;
  if (n == 0) return false;
  mean = sum / static_cast<float>(n);
  return true;
}

// Half-size disparities to full size, doubled; a pixel between samples takes the mean of the valid samples
// around it (meanAround).
QUOR_HOST_DEVICE inline float upscale_linear_kernerl(const float* source, int halfWidth, int halfHeight,
                                                     int x, int y)
{
  const UpscaleSamples s = upscaleSamples(source, halfWidth, halfHeight, x, y);
  if (s.even) return s.s00 < 0.0f ? -1.0f : 2.0f * s.s00;
  float mean;
  return meanAround(s, x, y, mean) ? 2.0f * mean : -1.0f;
}

// Half-size disparities to full size, values kept; at most 1.0 counts as invalid. A pixel between samples
// takes the mean of the valid samples around it (meanAround).
QUOR_HOST_DEVICE inline float upscale_linear_GF_kernerl(const float* source, int halfWidth, int halfHeight,
                                                        int x, int y)
{
  const UpscaleSamples s = upscaleSamples(source, halfWidth, halfHeight, x, y);
  if (s.even) return s.s00 > 1.0f ? s.s00 : -1.0f;
  float mean;
  return meanAround(s, x, y, mean) && mean > 1.0f ? mean : -1.0f;
}

// Half-size labels to full size: the first of a, b, c that another of the later samples repeats, else d.
QUOR_HOST_DEVICE inline float upscale_linear_label_kernerl(const float* source, int halfWidth, int halfHeight,
                                                           int x, int y)
{
  const UpscaleSamples s = upscaleSamples(source, halfWidth, halfHeight, x, y);
  const int a = static_cast<int>(s.s00), b = static_cast<int>(s.s10), c = static_cast<int>(s.s11),
            d = static_cast<int>(s.s01);
  if (s.even) return static_cast<float>(a);
  if (a == b || a == c || a == d) return static_cast<float>(a);
  if (b == c || b == d) return static_cast<float>(b);
  if (c == d) return static_cast<float>(c);
  return static_cast<float>(d);
}

}  // namespace details
}  // namespace sgm
