// The shared GPU image module of the reconstruction: the camera record of the constant blocks, the
// launch shape of the per-pixel image kernels and the image launchers that several GPU libraries call.
//
// Images are row-major arrays in device memory: element (x, y) of a w x h image is y * w + x. Negative
// infinity marks an invalid element. Launchers run their kernel on 16 x 16 thread blocks over a grid of
// ceil(w / 16) x ceil(h / 16) blocks on the given stream and return without waiting; a launch shape the
// device refuses (an empty image) skips the launch without a message.
#pragma once

#include <cstdint>

#include "quorgpu/Launch.h"
#include "quorgpu/Stream.h"

// The camera record of the current input (32 bytes). Other camera records that kernels read begin with
// the same eight fields in the same layout.
struct CudaCameraParams {
  float fx;  // focal length in x, pixels
  float fy;  // focal length in y, pixels
  float mx;  // principal point x
  float my;  // principal point y
  uint32_t m_imageWidth;
  uint32_t m_imageHeight;
  float m_depthMin;  // smallest depth used
  float m_depthMax;  // largest depth used
};
static_assert(sizeof(CudaCameraParams) == 32, "the camera record is 32 bytes");

namespace DataProcessUtil {

// The block and grid of every per-pixel image kernel.
constexpr unsigned kImageBlockSide = 16;
inline Quor::gpu::Dim3 ImageBlock() { return Quor::gpu::Dim3(kImageBlockSide, kImageBlockSide); }
inline Quor::gpu::Dim3 ImageGrid(unsigned w, unsigned h)
{
  return Quor::gpu::Dim3(Quor::gpu::DivUp(w, kImageBlockSide), Quor::gpu::DivUp(h, kImageBlockSide));
}

// Fills invalid elements: a valid element is copied; an invalid one becomes the mean of the valid
// elements of its (2r + 1) x (2r + 1) window, r = ceil(2 sigmaD), weighted by
// exp(-(dx^2 + dy^2) / (2 sigmaD^2)), or stays invalid when the window holds none. sigmaR is not read.
void HoleFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, unsigned int h,
                     Quor::gpu::Stream stream = Quor::gpu::Stream());

}  // namespace DataProcessUtil
