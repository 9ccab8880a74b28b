// State of the layer that must be one per process. QuorGpu is a static library linked into several
// shared libraries; with hidden visibility each of them would hold its own copy of these objects, and a
// buffer allocated through one library could not be freed through another. The accessors are therefore
// exported with default visibility: the dynamic linker binds every copy to the first one loaded.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

#define QUOR_GPU_PROCESS_WIDE __attribute__((visibility("default")))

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

QUOR_GPU_PROCESS_WIDE AllocationRegistry& Allocations();
QUOR_GPU_PROCESS_WIDE StreamRegistry& Streams();
// The calling thread's last launch failure.
QUOR_GPU_PROCESS_WIDE Status& LastLaunchStatus();
// The device chosen for the process (computed once).
QUOR_GPU_PROCESS_WIDE const Device& ProcessDevice();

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
