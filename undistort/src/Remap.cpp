/*
 * Sends both remap steps, preparing the samples and blending a frame, to the CUDA backend when it
 * is built in and the default device is CUDA, and otherwise to the CPU backend without the stream.
 */
#include "Remap.h"

#include "quorgpu/Device.h"

namespace UndistortKernels {

Quor::gpu::Status PrepareRemap(const PrepareArgs& args, Quor::gpu::Stream stream)
{
#if defined(QUOR_WITH_CUDA)
  if (Quor::gpu::GetDefaultDevice().IsCUDA()) return PrepareRemapCUDA(args, stream);
#endif
  (void)stream;  // the CPU backend runs the work as it is issued
  return PrepareRemapCPU(args);
}

Quor::gpu::Status RemapBilinear(const RemapArgs& args, Quor::gpu::Stream stream, int cpuThreads)
{
#if defined(QUOR_WITH_CUDA)
  if (Quor::gpu::GetDefaultDevice().IsCUDA()) return RemapBilinearCUDA(args, stream);
#endif
  (void)stream;
  return RemapBilinearCPU(args, cpuThreads);
}

}  // namespace UndistortKernels
