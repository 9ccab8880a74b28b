// CPU backend of the remap: the output rows are shared out among OpenMP threads in contiguous blocks, so
// each thread walks its maps and output linearly.
#include "RemapKernels.h"

#include <omp.h>

namespace UndistortKernels {

Quor::gpu::Status RemapBilinearCPU(const RemapArgs& args, int threads)
{
  if (args.dstWidth <= 0 || args.dstHeight <= 0) return Quor::gpu::cudaSuccess;
  if (!args.dst || !args.mapX || !args.mapY || (args.srcWidth > 0 && args.srcHeight > 0 && !args.src))
    return Quor::gpu::cudaErrorInvalidValue;
  const int rows = args.dstHeight;
  const std::ptrdiff_t width = args.dstWidth;
  const int team = threads > 0 ? threads : omp_get_max_threads();
#pragma omp parallel for schedule(static) num_threads(team)
  for (int y = 0; y < rows; ++y) {
    const std::ptrdiff_t begin = y * width;
    for (std::ptrdiff_t i = begin; i < begin + width; ++i) RemapBilinearPixel(args, i);
  }
  return Quor::gpu::cudaSuccess;
}

}  // namespace UndistortKernels
