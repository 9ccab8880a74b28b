// CUDA backend of the remap: the same bodies and launch as the CPU backend, as CUDA kernels.
#include "RemapKernels.h"

namespace UndistortKernels {

Quor::gpu::Status PrepareRemapCUDA(const PrepareArgs& args, Quor::gpu::Stream stream)
{
  return LaunchPrepareRemap(args, stream);
}

Quor::gpu::Status RemapBilinearCUDA(const RemapArgs& args, Quor::gpu::Stream stream)
{
  return LaunchRemapBilinear(args, stream);
}

}  // namespace UndistortKernels
