// The launches of the shared image kernels, written once: ImageFilterKernelsCPU.cpp compiles them with
// g++ (namespace DataProcessUtil::cpu), ImageFilterKernelsCUDA.cu with nvcc (DataProcessUtil::cuda).
#pragma once

#include "ImageFilterBackends.h"
#include "quorgpu/Memory.h"
#include "quorrecon/ImageFilterKernels.h"

namespace DataProcessUtil {
namespace QUOR_BACKEND_NAMESPACE {

void HoleFilterFloat(float* out, const float* in, float sigmaD, float /*sigmaR*/, unsigned int w,
                     unsigned int h, Quor::gpu::Stream stream)
{
  const GaussianTaps taps = GaussianTaps::Make(sigmaD, w, h);
  // Tabled windows in two separable passes through a scratch of two sums per element; wide windows,
  // empty images (the launch reports them) and a failed scratch take the direct window.
  const int64_t n = static_cast<int64_t>(w) * h;
  void* scratch = nullptr;
  if (taps.tabled && n > 0 &&
      Quor::gpu::Malloc(&scratch, 2 * static_cast<size_t>(n) * sizeof(float)) == Quor::gpu::cudaSuccess) {
    float* weightSums = static_cast<float*>(scratch);
    float* valueSums = weightSums + n;
#if QUOR_BACKEND_CPU
    const Quor::gpu::Dim3 rows(h), one(1);
    (void)Quor::gpu::Launch(rows, one, stream, GaussianRowSumsRowKernel{weightSums, valueSums, in, w, taps});
    (void)Quor::gpu::Launch(rows, one, stream,
                            GaussianColumnMeanRowKernel<true>{out, in, weightSums, valueSums, w, h, taps});
#else
    (void)Quor::gpu::ParallelFor(stream, n, GaussianRowSumsKernel{weightSums, valueSums, in, w, taps});
    (void)Quor::gpu::ParallelFor(stream, n,
                                 GaussianColumnMeanKernel<true>{out, in, weightSums, valueSums, w, h, taps});
#endif
    (void)Quor::gpu::Free(scratch);
    return;
  }
  const HoleFilterFloatKernel kernel{out, in, w, h, taps};
  (void)Quor::gpu::Launch(ImageGrid(w, h), ImageBlock(), stream, kernel);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace DataProcessUtil
