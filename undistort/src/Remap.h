// The bilinear remap of the undistortion workers, dispatched to the process's device (kernel bodies in
// RemapKernels.h, one backend each in RemapKernelsCPU.cpp and RemapKernelsCUDA.cu).
#pragma once

#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

namespace UndistortKernels {

struct RemapArgs {
  const uchar4* src = nullptr;
  int srcWidth = 0;
  int srcHeight = 0;
  int srcPitch = 0;             // pixels from one input row to the next
  const float* mapX = nullptr;  // dstWidth x dstHeight, rows packed
  const float* mapY = nullptr;
  uchar4* dst = nullptr;  // dstWidth x dstHeight, rows packed
  int dstWidth = 0;
  int dstHeight = 0;
};

// Remaps args.src into args.dst on the device the process runs on, ordered on `stream`. All pointers are
// device pointers (host memory on the CPU backend). cpuThreads caps the CPU backend's threads for this
// call (0: the calling thread's OpenMP default); the CUDA backend ignores it.
Quor::gpu::Status RemapBilinear(const RemapArgs& args, Quor::gpu::Stream stream, int cpuThreads = 0);

Quor::gpu::Status RemapBilinearCPU(const RemapArgs& args, int threads);
#if defined(QUOR_WITH_CUDA)
Quor::gpu::Status RemapBilinearCUDA(const RemapArgs& args, Quor::gpu::Stream stream);
#endif

}  // namespace UndistortKernels
