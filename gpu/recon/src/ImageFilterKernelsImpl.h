// The launches of the shared image kernels, written once: ImageFilterKernelsCPU.cpp compiles them with
// g++ (namespace DataProcessUtil::cpu), ImageFilterKernelsCUDA.cu with nvcc (DataProcessUtil::cuda).
#pragma once

#include "ImageFilterBackends.h"
#include "quorrecon/ImageFilterKernels.h"

namespace DataProcessUtil {
namespace QUOR_BACKEND_NAMESPACE {

void HoleFilterFloat(float* out, const float* in, float sigmaD, float /*sigmaR*/, unsigned int w,
                     unsigned int h, Quor::gpu::Stream stream)
{
  const HoleFilterFloatKernel kernel{out, in, w, h, GaussianTaps::Make(sigmaD, w, h)};
  (void)Quor::gpu::Launch(ImageGrid(w, h), ImageBlock(), stream, kernel);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace DataProcessUtil
