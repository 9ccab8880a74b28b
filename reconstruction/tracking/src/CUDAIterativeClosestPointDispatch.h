// Dispatch of the camera tracking's GPU passes by the process-wide device.
#pragma once

#include "CUDAIterativeClosestPointBackends.h"
#include "quorgpu/Device.h"

namespace Quor {
namespace icp {

#if defined(QUOR_WITH_CUDA)
#define QUOR_ICP_DISPATCH(call) \
  (Quor::gpu::GetDefaultDevice().IsCUDA() ? Quor::icp::cuda::call : Quor::icp::cpu::call)
#else
#define QUOR_ICP_DISPATCH(call) (Quor::icp::cpu::call)
#endif

}  // namespace icp
}  // namespace Quor
