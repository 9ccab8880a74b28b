// Launchers of the resampling kernels, compiled once per backend (included by ResampleKernelsCPU.cpp and
// ResampleKernelsCUDA.cu): one thread a destination pixel, blocks of 32 x 32 (the CPU: a row at a time).
#pragma once

#include <algorithm>

#include "DepthKernels.h"
#include "ResampleKernels.h"
#include "quorgpu/Launch.h"

#if defined(__AVX2__) && QUOR_BACKEND_CPU
#include <immintrin.h>
#endif

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {

namespace {

namespace gpu = Quor::gpu;

#if QUOR_BACKEND_CPU
// The CPU's Gaussian downscales, a destination row at a time. The pixels whose 5 x 5 window lies inside the
// source row run eight at a time, a vector lane a pixel, each lane summing its 25 taps with the multiply-adds
// of downscale_gaussian_at in its order (so the bytes are the same); the pixels at the edges take the shared
// body. One pixel's taps form a chain of dependent additions, which a thread a pixel would wait on.
template <int kChannels>
Status downscaleGaussianRows(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  // Inside: 2 x - 2 >= 0 and 2 x + 2 <= fullWidth - 1.
  const int first = hw < 1 ? hw : 1, end = std::max(first, std::min(hw, (fullWidth - 3) / 2 + 1));
  return gpu::ParallelFor(hh, [=](int64_t yy) {
    const int y = static_cast<int>(yy);
    auto edge = [&](int x) {
      if (kChannels == 1)
        downscale_gaussian_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
      else
        downscale_gaussian8UC3_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
    };
    for (int x = 0; x < first; ++x) edge(x);
    int x = first;
#if defined(__AVX2__)
    const uint8_t* rows[5];
    for (int j = 0; j < 5; ++j)
      rows[j] = source + static_cast<int64_t>(clampTo(2 * y + j - 2, fullHeight)) * fullWidth * kChannels;
    uint8_t* out = destination + yy * hw * kChannels;
    // Eight pixels at a time while their loads stay inside the row: tap (j, i) of pixel x + l is source
    // pixel 2 (x + l) + i - 2, so a tap's eight values are the even pixels of sixteen in a row.
    const __m128i evenBytes = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i low = _mm256_set1_epi32(0xFF);
    for (; x + 8 <= end && 2 * x + 18 <= fullWidth; x += 8) {
      __m256 sum[kChannels == 1 ? 1 : 3];
      for (auto& v : sum) v = _mm256_setzero_ps();
      for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
          const __m256 w = _mm256_set1_ps(gaussianWeight(j, i));
          const uint8_t* r = rows[j] + (2 * x + i - 2) * kChannels;
          if (kChannels == 1) {
            const __m128i bytes =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)), evenBytes);
            sum[0] = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), sum[0]);
          } else {
            const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r)));
            const __m256 b =
                _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32)));
            const __m256i pixels =
                _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
            for (int c = 0; c < 3; ++c) {
              // Destination channel c is source byte 2 - c.
              const __m256i v = _mm256_and_si256(_mm256_srli_epi32(pixels, 8 * (2 - c)), low);
              sum[c] = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(v), sum[c]);
            }
          }
        }
      alignas(32) int32_t values[3][8];
      for (int c = 0; c < (kChannels == 1 ? 1 : 3); ++c)
        _mm256_store_si256(reinterpret_cast<__m256i*>(values[c]), _mm256_cvttps_epi32(sum[c]));
      for (int l = 0; l < 8; ++l) {
        if (kChannels == 1) {
          out[x + l] = static_cast<uint8_t>(values[0][l]);
        } else {
          for (int c = 0; c < 3; ++c) out[4 * (x + l) + c] = static_cast<uint8_t>(values[c][l]);
          out[4 * (x + l) + 3] = 0;
        }
      }
    }
#endif
    for (; x < end; ++x) edge(x);
    for (int x = end; x < hw; ++x) edge(x);
  });
}
#endif

}  // namespace

Status downscale_gaussian(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                          Stream stream)
{
#if QUOR_BACKEND_CPU
  (void)stream;
  return downscaleGaussianRows<1>(destination, source, fullWidth, fullHeight);
#else
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return gpu::ForEachPixel(hw, hh, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_gaussian_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
#endif
}

Status downscale_gaussian_8UC3(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                               Stream stream)
{
#if QUOR_BACKEND_CPU
  (void)stream;
  return downscaleGaussianRows<4>(destination, source, fullWidth, fullHeight);
#else
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return gpu::ForEachPixel(hw, hh, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_gaussian8UC3_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
#endif
}

Status downscale_32FC1(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return gpu::ForEachPixel(hw, hh, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_32FC1_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
}

Status upscale_linear(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return gpu::ForEachPixel(
      fullWidth, fullHeight, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
        destination[static_cast<int64_t>(y) * fullWidth + x] = upscale_linear_kernerl(source, hw, hh, x, y);
      });
}

Status upscale_linear_GF(float* destination, const float* source, int fullWidth, int fullHeight,
                         Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return gpu::ForEachPixel(fullWidth, fullHeight, gpu::Dim3(32, 32), stream,
                           [=] QUOR_HOST_DEVICE(int x, int y) {
                             destination[static_cast<int64_t>(y) * fullWidth + x] =
                                 upscale_linear_GF_kernerl(source, hw, hh, x, y);
                           });
}

Status upscale_linear_label(float* destination, const float* source, int fullWidth, int fullHeight,
                            Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return gpu::ForEachPixel(fullWidth, fullHeight, gpu::Dim3(32, 32), stream,
                           [=] QUOR_HOST_DEVICE(int x, int y) {
                             destination[static_cast<int64_t>(y) * fullWidth + x] =
                                 upscale_linear_label_kernerl(source, hw, hh, x, y);
                           });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
