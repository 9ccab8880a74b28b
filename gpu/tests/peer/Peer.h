// A shared library of the tests that links its own copy of the static QuorGpu, as every GPU library of
// the system does, to check that memory crosses library boundaries.
#pragma once

#include <cstddef>

#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

#if defined(QUOR_GPU_PEER_BUILD)
#define QUOR_GPU_PEER_API __attribute__((visibility("default")))
#else
#define QUOR_GPU_PEER_API
#endif

namespace QuorGpuPeer {
QUOR_GPU_PEER_API Quor::gpu::Status Allocate(void** ptr, size_t bytes);
QUOR_GPU_PEER_API Quor::gpu::Status Release(void* ptr);
QUOR_GPU_PEER_API Quor::gpu::Device DeviceSeen();
}  // namespace QuorGpuPeer
