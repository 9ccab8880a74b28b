/*
 * Creates, destroys and waits on stream handles, through the CUDA runtime when the process uses
 * that device and otherwise with small heap tokens. On the CPU path the token's address is the
 * handle, and membership in the process-wide registry decides whether it is valid. Creation
 * inserts it, destruction erases and frees it, and synchronizing only looks it up, each under the
 * registry's mutex.
 */
#include "quorgpu/Stream.h"

#include <new>

#include "ProcessState.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace Quor {
namespace gpu {

namespace {
// The CPU backend's stream handles: distinct addresses that stand for a queue that is always drained.
struct CpuStream {
  unsigned flags;
};
}  // namespace

Status StreamCreate(Stream* stream) { return StreamCreateWithFlags(stream, StreamDefault); }

Status StreamCreateWithFlags(Stream* stream, unsigned flags)
{
  // Checked before the backend is chosen, so both refuse the same arguments with the same status.
  if (stream == nullptr || flags > StreamNonBlocking) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) {
    cudaStream_t s = nullptr;
    Status status = FromCudaRuntime(cudaStreamCreateWithFlags(&s, flags));
    *stream = Stream(status == cudaSuccess ? static_cast<void*>(s) : nullptr);
    return status;
  }
#endif
  auto* token = new (std::nothrow) CpuStream{flags};
  if (token == nullptr) return cudaErrorMemoryAllocation;
  auto& registry = detail::Streams();
  try {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.live.insert(token);
  } catch (const std::bad_alloc&) {
    // The insert threw, so the registry does not hold the token and nobody else would free it.
    delete token;
    return cudaErrorMemoryAllocation;
  }
  *stream = Stream(token);
  return cudaSuccess;
}

Status StreamDestroy(Stream stream)
{
  if (stream.IsDefault()) return cudaErrorInvalidResourceHandle;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda())
    return FromCudaRuntime(cudaStreamDestroy(static_cast<cudaStream_t>(stream.Handle())));
#endif
  auto& registry = detail::Streams();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Of two concurrent destroys only one erases the entry, so the token is deleted once and a
    // stale handle is never dereferenced.
    if (registry.live.erase(stream.Handle()) == 0) return cudaErrorInvalidResourceHandle;
  }
  delete static_cast<CpuStream*>(stream.Handle());
  return cudaSuccess;
}

Status StreamSynchronize(Stream stream)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda())
    return FromCudaRuntime(cudaStreamSynchronize(static_cast<cudaStream_t>(stream.Handle())));
#endif
  if (stream.IsDefault()) return cudaSuccess;
  auto& registry = detail::Streams();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.live.count(stream.Handle()) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

}  // namespace gpu
}  // namespace Quor
