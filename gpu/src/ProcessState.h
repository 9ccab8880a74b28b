// State of the layer that must be one per process. QuorGpu is a static library linked into several
// shared libraries (and into test programs); each of them would hold its own copy of these objects, and a
// buffer allocated through one library could not be freed through another, nor would they agree on the
// device. The state therefore lives in the small shared library QuorGpuState, which they all link.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "QuorGpuStateExport.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

namespace Quor {
namespace gpu {
namespace detail {

enum class AllocationKind : int { Device = 0, Host = 1 };

struct AllocationRegistry {
  std::mutex mutex;
  std::unordered_map<void*, AllocationKind> live;
};

struct StreamRegistry {
  std::mutex mutex;
  std::unordered_set<void*> live;
};

QUOR_GPU_STATE_API AllocationRegistry& Allocations();
QUOR_GPU_STATE_API StreamRegistry& Streams();
// The calling thread's last launch failure.
QUOR_GPU_STATE_API Status& LastLaunchStatus();
// The device chosen for the process (computed once).
QUOR_GPU_STATE_API const Device& ProcessDevice();

inline bool UseCuda()
{
#if defined(QUOR_WITH_CUDA)
  return ProcessDevice().IsCUDA();
#else
  return false;
#endif
}

}  // namespace detail
}  // namespace gpu
}  // namespace Quor
