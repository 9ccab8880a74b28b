// CUDA backend of the remap: one thread per output pixel, the same body as the CPU backend.
#include "RemapKernels.h"

namespace UndistortKernels {
namespace {

__global__ void RemapBilinearKernel(RemapArgs args)
{
  const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(args.dstWidth) * args.dstHeight;
  if (i < n) RemapBilinearPixel(args, i);
}

}  // namespace

Quor::gpu::Status RemapBilinearCUDA(const RemapArgs& args, Quor::gpu::Stream stream)
{
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(args.dstWidth) * args.dstHeight;
  if (n <= 0) return Quor::gpu::cudaSuccess;
  constexpr int kBlock = 256;
  const unsigned blocks = static_cast<unsigned>((n + kBlock - 1) / kBlock);
  RemapBilinearKernel<<<blocks, kBlock, 0, static_cast<cudaStream_t>(stream.Handle())>>>(args);
  return Quor::gpu::FromCudaRuntime(cudaGetLastError());
}

}  // namespace UndistortKernels
