#include "quorgpu/Status.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace Quor {
namespace gpu {

#if defined(QUOR_WITH_CUDA)
// The installed toolkit renumbered most statuses after CUDA 8; the names that survived map by name, the
// rest (statuses CUDA 8 did not have) become cudaErrorUnknown.
Status FromCudaRuntime(int toolkitStatus)
{
  switch (static_cast<cudaError_t>(toolkitStatus)) {
#define QUOR_SAME_NAME(name, number) \
  case ::name:                       \
    return Quor::gpu::name;
    QUOR_GPU_STATUSES(QUOR_SAME_NAME)
#undef QUOR_SAME_NAME
    default:
      return Quor::gpu::cudaErrorUnknown;
  }
}
#endif

}  // namespace gpu
}  // namespace Quor
