// Launchers of the resampling kernels, compiled once per backend (included by ResampleKernelsCPU.cpp and
// ResampleKernelsCUDA.cu): one thread a destination pixel, blocks of 32 x 32.
#pragma once

#include "DepthKernels.h"
#include "ResampleKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {

namespace {

namespace gpu = Quor::gpu;

// Runs f(x, y) over a width x height destination.
template <class F>
Status overPixels(int width, int height, Stream stream, F f)
{
  if (width <= 0 || height <= 0) return gpu::cudaSuccess;
  return gpu::Launch(gpu::Dim3(gpu::DivUp(width, 32), gpu::DivUp(height, 32)), gpu::Dim3(32, 32), stream,
                     [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                       const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                       if (x < width && y < height) f(x, y);
                     });
}

}  // namespace

Status downscale_gaussian(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                          Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return overPixels(hw, hh, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_gaussian_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
}

Status downscale_gaussian_8UC3(uint8_t* destination, const uint8_t* source, int fullWidth, int fullHeight,
                               Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return overPixels(hw, hh, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_gaussian8UC3_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
}

Status downscale_32FC1(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  return overPixels(hw, hh, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    downscale_32FC1_kernerl(source, destination, hw, fullWidth, fullHeight, x, y);
  });
}

Status upscale_linear(float* destination, const float* source, int fullWidth, int fullHeight, Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return overPixels(fullWidth, fullHeight, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * fullWidth + x] = upscale_linear_kernerl(source, hw, hh, x, y);
  });
}

Status upscale_linear_GF(float* destination, const float* source, int fullWidth, int fullHeight,
                         Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return overPixels(fullWidth, fullHeight, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * fullWidth + x] = upscale_linear_GF_kernerl(source, hw, hh, x, y);
  });
}

Status upscale_linear_label(float* destination, const float* source, int fullWidth, int fullHeight,
                            Stream stream)
{
  const int hw = fullWidth / 2, hh = fullHeight / 2;
  if (hw <= 0 || hh <= 0) return gpu::cudaSuccess;
  return overPixels(fullWidth, fullHeight, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * fullWidth + x] = upscale_linear_label_kernerl(source, hw, hh, x, y);
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
