// The analyzer's launches, written once: DepthMeshKernelsCPU.cpp compiles them with g++ (namespace
// ...::cpu, OpenMP threads), DepthMeshKernelsCUDA.cu with nvcc (...::cuda, CUDA kernels).
#pragma once

#include "DepthMeshBackends.h"
#include "DepthMeshKernels.h"
#include "quorgpu/Memory.h"
#include "quorrecon/ConstantUpload.h"

namespace DataProcessUtil {
// Turns each entry point into launches of the kernels in DepthMeshKernels.h, inside the namespace
// of the backend being compiled. The camera constant is the only state kept between calls that the
// kernels share; images and the triangle counter belong to the caller. Launch results are dropped,
// so callers get no status back.
inline namespace depthmesh {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;

void UpdateConstCudaCameraParams(const AnalyzerCameraParams& params)
{
  static const ConstantUploadTexts texts{
      "cudaGetSymbolSize(&size, constCudaCameraParams)",
      "cudaMemcpyToSymbol(constCudaCameraParams, &params, size, 0, cudaMemcpyHostToDevice)",
      "DataProcessUtil::UpdateConstCudaCameraParams", 51, 52};
  UploadConstant(constCudaCameraParams, params, texts);
}

// Threads past the image edge return at once: 360 rows take 23 rows of blocks, 368 rows of
// threads, and the last 8 do nothing.
void ConvertDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                          gpu::Stream stream)
{
  (void)gpu::Launch(ImageGrid(w, h), ImageBlock(), stream, ConvertDepthToCameraKernel{points, depth, w, h});
}

// The grid covers the samples, not the image, so the work follows gw x gh. With w = 640 and gw =
// 320, thread x = 5 converts pixel column 10.
void ConvertSampledDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                                 unsigned int gw, unsigned int gh, gpu::Stream stream)
{
  (void)gpu::Launch(ImageGrid(gw, gh), ImageBlock(), stream,
                    ConvertSampledDepthToCameraKernel{points, depth, w, h, gw, gh});
}

void ConvertDownSampling(float3* grid, unsigned int gw, unsigned int gh, const float3* points, unsigned int w,
                         unsigned int h, const unsigned char* mask, gpu::Stream stream)
{
  // The mask is indexed by image pixel, so it must be w x h, not gw x gh. The unmasked kernel
  // never reads it, which makes the null pointer harmless.
  if (mask != nullptr)
    (void)gpu::Launch(ImageGrid(gw, gh), ImageBlock(), stream,
                      ConvertDownSamplingWithMaskFilter{grid, gw, gh, points, w, h, mask});
  else
    (void)gpu::Launch(ImageGrid(gw, gh), ImageBlock(), stream,
                      ConvertDownSamplingKernel{grid, gw, gh, points, w, h, nullptr});
}

// Needs LaunchBlocks because the kernel runs in four phases with storage shared by a block. The
// triangle buffer must hold 2 (w - 1)(h - 1) entries at most, 12 for a 4 x 3 grid.
void CalculateTrianglesFromCameraDepth(int3* triangles, unsigned int* counter, const float3* grid,
                                       unsigned int w, unsigned int h, bool adaptiveSearch,
                                       gpu::Stream stream)
{
  if (adaptiveSearch)
    (void)gpu::LaunchBlocks(
        ImageGrid(w, h), ImageBlock(), stream,
        CalculateTrianglesFromCameraDepthWithAdaptiveSearchKernel{triangles, counter, grid, w, h});
  else
    (void)gpu::LaunchBlocks(ImageGrid(w, h), ImageBlock(), stream,
                            CalculateTrianglesFromCameraDepthKernel{triangles, counter, grid, w, h});
}

// The input and output must be different buffers, as neighbours are still read while results are
// written.
void GaussFilterFloat(float* out, const float* in, float sigma, float /*secondValue*/, unsigned int w,
                      unsigned int h, gpu::Stream stream)
{
  const GaussianTaps taps = GaussianTaps::Make(sigma, w, h);
  // Tabled windows in two separable passes without the centre taps (the window loses the element's row
  // and column); wide windows, empty images (the launch reports them) and a failed scratch take the
  // direct window.
  const int64_t n = static_cast<int64_t>(w) * h;
  void* scratch = nullptr;
  // The cheap tests come first, so nothing is allocated for a window or image that cannot use the
  // scratch.
  if (taps.tabled && n > 0 &&
      gpu::Malloc(&scratch, 2 * static_cast<size_t>(n) * sizeof(float)) == gpu::cudaSuccess) {
    float* weightSums = static_cast<float*>(scratch);
    // The scratch holds two images of n floats, weight sums first. They stay separate until the
    // column pass divides, since the number of valid elements differs from window to window.
    float* valueSums = weightSums + n;
    // A weight is the product of a row tap and a column tap, so dropping both centre taps removes
    // the whole cross. With sigma 5 the radius is 10, and 400 of the 441 window elements remain.
    const GaussianTaps cross = WithoutCentre(taps);
#if QUOR_BACKEND_CPU
    // On the CPU each block is one thread that handles a whole row.
    const gpu::Dim3 rows(h), one(1);
    (void)gpu::Launch(rows, one, stream, GaussianRowSumsRowKernel{weightSums, valueSums, in, w, cross});
    (void)gpu::Launch(rows, one, stream,
                      GaussianColumnMeanRowKernel<false>{out, in, weightSums, valueSums, w, h, cross});
#else
    (void)gpu::ParallelFor(stream, n, GaussianRowSumsKernel{weightSums, valueSums, in, w, cross});
    (void)gpu::ParallelFor(stream, n,
                           GaussianColumnMeanKernel<false>{out, in, weightSums, valueSums, w, h, cross});
#endif
    (void)gpu::Free(scratch);
    return;
  }
  (void)gpu::Launch(ImageGrid(w, h), ImageBlock(), stream, GaussFilterFloatKernel{out, in, w, h, taps});
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace depthmesh
}  // namespace DataProcessUtil
