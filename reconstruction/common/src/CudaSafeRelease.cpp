/*
 * Releases device memory, pinned host memory and CUDA arrays, and passes each call's status to
 * CheckCudaError with the statement text and a location. The location names the public
 * Quor_CudaSafe entry point rather than the function here, so events point at the call the user of
 * the library made.
 */
#include "quorrecon/CudaSafeRelease.h"

#include <string>

#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace Quor {
namespace detail {

namespace {
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
}  // namespace

void SafeFreeDevice(void* pointer)
{
  CheckCudaError(gpu::Free(pointer), "cudaFree(pointer)", At("Quor::Quor_CudaSafeFree", __LINE__));
}

void SafeFreeHost(void* pointer)
{
  CheckCudaError(gpu::FreeHost(pointer), "cudaFreeHost(pointer)",
                 At("Quor::Quor_CudaSafeFreeHost", __LINE__));
}

void SafeFreeArray(void* pointer)
{
#if defined(QUOR_WITH_CUDA)
  if (QUOR_GPU_ON_CUDA()) {  // the runtime's own call: only the CUDA build has it
    const gpu::Status status = gpu::FromCudaRuntime(cudaFreeArray(static_cast<cudaArray_t>(pointer)));
    CheckCudaError(status, "cudaFreeArray(pointer)", At("Quor::Quor_CudaSafeFreeArray", __LINE__));
    return;
  }
#endif
  // When CUDA is not the active device, an array is freed like any other block, but the event text
  // still names cudaFreeArray.
  CheckCudaError(gpu::Free(pointer), "cudaFreeArray(pointer)", At("Quor::Quor_CudaSafeFreeArray", __LINE__));
}

}  // namespace detail
}  // namespace Quor
