// Streams: an ordered queue of GPU work. On the CUDA backend a Stream wraps a cudaStream_t; on the CPU
// backend every launch and copy runs to completion when it is issued, so issue order is execution order
// and synchronising is a no-op. The default-constructed Stream is the default (null) stream.
#pragma once

#include "quorgpu/Status.h"

namespace Quor {
namespace gpu {

class Stream {
public:
  constexpr Stream() = default;
  constexpr explicit Stream(void* handle) : handle_(handle) {}
  // The backend's handle: a cudaStream_t on CUDA, an opaque token on the CPU, null for the default stream.
  constexpr void* Handle() const { return handle_; }
  constexpr bool IsDefault() const { return handle_ == nullptr; }

private:
  void* handle_ = nullptr;
};

// Flags of StreamCreateWithFlags, numbered as the CUDA runtime's.
constexpr unsigned StreamDefault = 0x0;
constexpr unsigned StreamNonBlocking = 0x1;

Status StreamCreate(Stream* stream);
Status StreamCreateWithFlags(Stream* stream, unsigned flags);
// Destroying the default stream, or a stream that was not created (or already destroyed), answers
// cudaErrorInvalidResourceHandle.
Status StreamDestroy(Stream stream);
Status StreamSynchronize(Stream stream);

}  // namespace gpu
}  // namespace Quor
