/*
 * Forwards allocation, release and the device query to the GPU layer, keeping no state and
 * returning its results unchanged.
 */
#include "Peer.h"

#include "quorgpu/Memory.h"

namespace QuorGpuPeer {
Quor::gpu::Status Allocate(void** ptr, size_t bytes) { return Quor::gpu::Malloc(ptr, bytes); }
Quor::gpu::Status Release(void* ptr) { return Quor::gpu::Free(ptr); }
Quor::gpu::Device DeviceSeen() { return Quor::gpu::GetDefaultDevice(); }
}  // namespace QuorGpuPeer
