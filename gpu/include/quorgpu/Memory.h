// Memory functions shaped like the CUDA runtime's, on the process-wide device (Device.h).
//
// On the CUDA backend they call the runtime and translate its status (Status.h). On the CPU backend
// device memory and pinned host memory are host memory aligned to 256 bytes, as cudaMalloc aligns it;
// allocations are still tracked by kind, so freeing a pointer that was not allocated (or freeing it twice,
// or with the wrong free) is reported the way the CUDA runtime reports it instead of corrupting the heap.
// Copies accept every direction on the CPU backend, but callers must name the direction they mean: the
// same code runs on CUDA, where the direction matters.
#pragma once

#include <cstddef>

#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"

namespace Quor {
namespace gpu {

// Directions of a copy, numbered as cudaMemcpyKind.
enum MemcpyKind : int {
  MemcpyHostToHost = 0,
  MemcpyHostToDevice = 1,
  MemcpyDeviceToHost = 2,
  MemcpyDeviceToDevice = 3,
  MemcpyDefault = 4
};

// Flags of HostAlloc, numbered as the CUDA runtime's (the CPU backend accepts and ignores them).
constexpr unsigned HostAllocDefault = 0x0;
constexpr unsigned HostAllocPortable = 0x1;
constexpr unsigned HostAllocMapped = 0x2;
constexpr unsigned HostAllocWriteCombined = 0x4;

// Device memory. A request of 0 bytes succeeds with a null pointer; a null `devPtr` is
// cudaErrorInvalidValue; an allocation that cannot be served is cudaErrorMemoryAllocation.
Status Malloc(void** devPtr, size_t bytes);
// Pitched device memory for `height` rows of `widthBytes`; the pitch is a multiple of 256 bytes.
Status MallocPitch(void** devPtr, size_t* pitch, size_t widthBytes, size_t height);
// Freeing null succeeds; a pointer that Malloc/MallocPitch did not return is cudaErrorInvalidDevicePointer.
Status Free(void* devPtr);

// Page-locked host memory (plain aligned host memory on the CPU backend).
Status MallocHost(void** ptr, size_t bytes);
Status HostAlloc(void** ptr, size_t bytes, unsigned flags);
// A pointer that MallocHost/HostAlloc did not return is cudaErrorInvalidHostPointer.
Status FreeHost(void* ptr);

template <class T>
Status Malloc(T** devPtr, size_t bytes)
{
  return Malloc(reinterpret_cast<void**>(devPtr), bytes);
}
template <class T>
Status MallocPitch(T** devPtr, size_t* pitch, size_t widthBytes, size_t height)
{
  return MallocPitch(reinterpret_cast<void**>(devPtr), pitch, widthBytes, height);
}
template <class T>
Status MallocHost(T** ptr, size_t bytes)
{
  return MallocHost(reinterpret_cast<void**>(ptr), bytes);
}
template <class T>
Status HostAlloc(T** ptr, size_t bytes, unsigned flags)
{
  return HostAlloc(reinterpret_cast<void**>(ptr), bytes, flags);
}

// Copies. Null pointers with a non-zero size are cudaErrorInvalidValue, an unknown direction is
// cudaErrorInvalidMemcpyDirection; overlapping ranges are copied as if through a temporary.
Status Memcpy(void* dst, const void* src, size_t bytes, MemcpyKind kind);
Status MemcpyAsync(void* dst, const void* src, size_t bytes, MemcpyKind kind, Stream stream = Stream());
// 2-D copies of `height` rows of `widthBytes`; a pitch smaller than the row is cudaErrorInvalidPitchValue.
Status Memcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes, size_t height,
                MemcpyKind kind);
Status Memcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes,
                     size_t height, MemcpyKind kind, Stream stream = Stream());

// Fills bytes with the low 8 bits of `value`.
Status Memset(void* devPtr, int value, size_t bytes);
Status MemsetAsync(void* devPtr, int value, size_t bytes, Stream stream = Stream());
Status Memset2D(void* devPtr, size_t pitch, int value, size_t widthBytes, size_t height);

// Free and total memory of the device; on the CPU backend the system's available and total memory.
Status MemGetInfo(size_t* freeBytes, size_t* totalBytes);

// The CPU backend's allocations (device and pinned host memory) not freed yet, in the whole process; 0 on
// the CUDA backend, whose memory the runtime keeps. Lets a test see that a teardown released everything.
size_t LiveAllocationCount();

// Waits for all work on the device (a no-op on the CPU backend).
Status DeviceSynchronize();
// The status of the last failed launch on this thread, reset to cudaSuccess by the call; Peek keeps it.
Status GetLastError();
Status PeekAtLastError();

namespace detail {
// Records a launch failure for GetLastError (the launch forms call it).
void RecordLaunchStatus(Status status);
}  // namespace detail

}  // namespace gpu
}  // namespace Quor
