/*
 * Allocates, copies, fills and measures memory behind one interface for both backends. With CUDA
 * built in and in use, a call goes to the runtime and its status is translated; otherwise the Cpu
 * helpers do the work in host memory. CPU allocations are entered with their kind in a registry
 * guarded by its mutex, and a release frees only a pointer found there with the same kind. Launch
 * failures are kept separately through RecordLaunchStatus until GetLastError collects them.
 */
#include "quorgpu/Memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "ProcessState.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace Quor {
namespace gpu {

namespace detail {

// A success leaves an earlier failure in place, so it stays visible until GetLastError clears it;
// a later failure replaces it.
void RecordLaunchStatus(Status status)
{
  if (status != cudaSuccess) LastLaunchStatus() = status;
}

}  // namespace detail

namespace {

// cudaMalloc's alignment; also the pitch granularity of MallocPitch on the CPU backend.
constexpr size_t kAlignment = 256;

// Rounds v up to a multiple of a: 1000 with a = 256 gives 1255 / 256 * 256 = 1024. v + a - 1 must
// not overflow, which the callers check first.
size_t RoundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// SIZE_MAX stands for unknown: CpuAllocate's comparison with it then refuses nothing, and
// MemGetInfo answers cudaErrorUnknown.
size_t PhysicalMemory()
{
  static const size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(size) : SIZE_MAX;
  }();
  return bytes;
}

Status CpuAllocate(void** ptr, size_t bytes, detail::AllocationKind kind)
{
  if (ptr == nullptr) return cudaErrorInvalidValue;
  *ptr = nullptr;
  // Zero bytes succeed with a null pointer and no registry entry; CpuRelease accepts that null in
  // turn.
  if (bytes == 0) return cudaSuccess;
  // More than the machine has can never be served; refusing it up front also keeps sanitizer builds,
  // whose allocators abort on absurd sizes, on the same status path.
  if (bytes > SIZE_MAX - kAlignment || bytes > PhysicalMemory()) return cudaErrorMemoryAllocation;
  // aligned_alloc wants a size that is a multiple of the alignment; the check above keeps the
  // rounding from overflowing.
  void* p = std::aligned_alloc(kAlignment, RoundUp(bytes, kAlignment));
  if (p == nullptr) return cudaErrorMemoryAllocation;
  auto& registry = detail::Allocations();
  try {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The insertion can itself run out of memory. The block is then freed at once, since
    // CpuRelease would refuse a pointer that is not registered.
    registry.live.emplace(p, kind);
  } catch (const std::bad_alloc&) {
    std::free(p);
    return cudaErrorMemoryAllocation;
  }
  *ptr = p;
  return cudaSuccess;
}

Status CpuRelease(void* ptr, detail::AllocationKind kind, Status wrongPointer)
{
  if (ptr == nullptr) return cudaSuccess;
  auto& registry = detail::Allocations();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.live.find(ptr);
    // A second release of the same pointer, an address inside a block, or a host block passed to
    // Free ends here without touching the memory.
    if (it == registry.live.end() || it->second != kind) return wrongPointer;
    // Erased before the memory is freed: once freed, the address can be handed to another thread,
    // whose new entry would collide with this stale one.
    registry.live.erase(it);
  }
  std::free(ptr);
  return cudaSuccess;
}

bool ValidKind(MemcpyKind kind) { return kind >= MemcpyHostToHost && kind <= MemcpyDefault; }

Status CpuCopy(void* dst, const void* src, size_t bytes, MemcpyKind kind)
{
  // The kind is checked first, so a bad one is reported even for zero bytes; beyond that it has no
  // effect on the copy.
  if (!ValidKind(kind)) return cudaErrorInvalidMemcpyDirection;
  if (bytes == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

Status CpuCopy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes, size_t height,
                 MemcpyKind kind)
{
  if (!ValidKind(kind)) return cudaErrorInvalidMemcpyDirection;
  if (widthBytes > dpitch || widthBytes > spitch) return cudaErrorInvalidPitchValue;
  if (widthBytes == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // With no gap between rows the image is one block, so a single move does it. Otherwise only
  // widthBytes of each row move and the padding in dst keeps its contents: width 1000 and pitch
  // 1024 leave 24 bytes per row alone.
  if (dpitch == widthBytes && spitch == widthBytes) {
    std::memmove(d, s, widthBytes * height);
    return cudaSuccess;
  }
  for (size_t row = 0; row < height; ++row) std::memmove(d + row * dpitch, s + row * spitch, widthBytes);
  return cudaSuccess;
}

Status CpuSet2D(void* ptr, size_t pitch, int value, size_t widthBytes, size_t height)
{
  if (widthBytes > pitch) return cudaErrorInvalidPitchValue;
  if (widthBytes == 0 || height == 0) return cudaSuccess;
  if (ptr == nullptr) return cudaErrorInvalidValue;
  auto* d = static_cast<unsigned char*>(ptr);
  for (size_t row = 0; row < height; ++row) std::memset(d + row * pitch, value, widthBytes);
  return cudaSuccess;
}

// MemAvailable from /proc/meminfo (what the kernel can hand out without swapping), else free pages.
size_t AvailableSystemMemory()
{
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<size_t>(kb) * 1024;
  }
  // Reached when /proc/meminfo cannot be opened or yields no MemAvailable figure; a result of 0
  // means this query failed too or found no free pages.
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(size) : 0;
}

#if defined(QUOR_WITH_CUDA)
Status Cuda(cudaError_t status) { return FromCudaRuntime(status); }
// A plain cast, so MemcpyKind must keep cudaMemcpyKind's numbering.
cudaMemcpyKind ToCuda(MemcpyKind kind) { return static_cast<cudaMemcpyKind>(kind); }
cudaStream_t ToCuda(Stream stream) { return static_cast<cudaStream_t>(stream.Handle()); }
#endif

}  // namespace

Status Malloc(void** devPtr, size_t bytes)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) {
    if (devPtr == nullptr) return cudaErrorInvalidValue;
    // Gives the same result as CpuAllocate for zero bytes, without asking the runtime.
    if (bytes == 0) {
      *devPtr = nullptr;
      return cudaSuccess;
    }
    return Cuda(cudaMalloc(devPtr, bytes));
  }
#endif
  return CpuAllocate(devPtr, bytes, detail::AllocationKind::Device);
}

Status MallocPitch(void** devPtr, size_t* pitch, size_t widthBytes, size_t height)
{
  if (devPtr == nullptr || pitch == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMallocPitch(devPtr, pitch, widthBytes, height));
#endif
  if (widthBytes > SIZE_MAX - kAlignment) return cudaErrorMemoryAllocation;
  const size_t p = RoundUp(widthBytes, kAlignment);
  // Refuses a p * height that would wrap around to a small allocation; the height test avoids
  // dividing by zero. Width 1000 and height 3 give p = 1024 and 3072 bytes.
  if (height != 0 && p > SIZE_MAX / height) return cudaErrorMemoryAllocation;
  Status s = CpuAllocate(devPtr, p * height, detail::AllocationKind::Device);
  *pitch = s == cudaSuccess ? p : 0;
  return s;
}

Status Free(void* devPtr)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaFree(devPtr));
#endif
  return CpuRelease(devPtr, detail::AllocationKind::Device, cudaErrorInvalidDevicePointer);
}

Status MallocHost(void** ptr, size_t bytes) { return HostAlloc(ptr, bytes, HostAllocDefault); }

Status HostAlloc(void** ptr, size_t bytes, unsigned flags)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) {
    if (ptr == nullptr) return cudaErrorInvalidValue;
    return Cuda(cudaHostAlloc(ptr, bytes, flags));
  }
#endif
  // The flags are only range-checked here; they do not change how the CPU block is allocated.
  if (flags > (HostAllocPortable | HostAllocMapped | HostAllocWriteCombined)) return cudaErrorInvalidValue;
  return CpuAllocate(ptr, bytes, detail::AllocationKind::Host);
}

Status FreeHost(void* ptr)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaFreeHost(ptr));
#endif
  return CpuRelease(ptr, detail::AllocationKind::Host, cudaErrorInvalidHostPointer);
}

Status Memcpy(void* dst, const void* src, size_t bytes, MemcpyKind kind)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemcpy(dst, src, bytes, ToCuda(kind)));
#endif
  return CpuCopy(dst, src, bytes, kind);
}

Status MemcpyAsync(void* dst, const void* src, size_t bytes, MemcpyKind kind, Stream stream)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemcpyAsync(dst, src, bytes, ToCuda(kind), ToCuda(stream)));
#endif
  // The copy is finished on return, so the stream has nothing left to order.
  return CpuCopy(dst, src, bytes, kind);
}

Status Memcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes, size_t height,
                MemcpyKind kind)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda())
    return Cuda(cudaMemcpy2D(dst, dpitch, src, spitch, widthBytes, height, ToCuda(kind)));
#endif
  return CpuCopy2D(dst, dpitch, src, spitch, widthBytes, height, kind);
}

Status Memcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t widthBytes,
                     size_t height, MemcpyKind kind, Stream stream)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda())
    return Cuda(
        cudaMemcpy2DAsync(dst, dpitch, src, spitch, widthBytes, height, ToCuda(kind), ToCuda(stream)));
#endif
  return CpuCopy2D(dst, dpitch, src, spitch, widthBytes, height, kind);
}

Status Memset(void* devPtr, int value, size_t bytes)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemset(devPtr, value, bytes));
#endif
  if (bytes == 0) return cudaSuccess;
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  std::memset(devPtr, value, bytes);
  return cudaSuccess;
}

Status MemsetAsync(void* devPtr, int value, size_t bytes, Stream stream)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemsetAsync(devPtr, value, bytes, ToCuda(stream)));
#endif
  return Memset(devPtr, value, bytes);
}

Status Memset2D(void* devPtr, size_t pitch, int value, size_t widthBytes, size_t height)
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemset2D(devPtr, pitch, value, widthBytes, height));
#endif
  return CpuSet2D(devPtr, pitch, value, widthBytes, height);
}

Status MemGetInfo(size_t* freeBytes, size_t* totalBytes)
{
  if (freeBytes == nullptr || totalBytes == nullptr) return cudaErrorInvalidValue;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaMemGetInfo(freeBytes, totalBytes));
#endif
  if (PhysicalMemory() == SIZE_MAX) return cudaErrorUnknown;
  *totalBytes = PhysicalMemory();
  *freeBytes = AvailableSystemMemory();
  // The two figures come from different sources, so the free one is capped to keep it within the
  // total.
  if (*freeBytes > *totalBytes) *freeBytes = *totalBytes;
  return cudaSuccess;
}

// Counts the CPU registry only: the CUDA paths above allocate without registering.
size_t LiveAllocationCount()
{
  auto& registry = detail::Allocations();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.live.size();
}

Status DeviceSynchronize()
{
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) return Cuda(cudaDeviceSynchronize());
#endif
  return cudaSuccess;
}

Status GetLastError()
{
  Status& last = detail::LastLaunchStatus();
  Status s = last;
  last = cudaSuccess;
#if defined(QUOR_WITH_CUDA)
  if (detail::UseCuda()) {
    // Called even when a launch failure is already held, because it also clears the runtime's own
    // error; the launch failure takes precedence.
    Status runtime = Cuda(cudaGetLastError());
    if (s == cudaSuccess) s = runtime;
  }
#endif
  return s;
}

Status PeekAtLastError()
{
  // Same precedence as GetLastError, but nothing is cleared, so a later GetLastError still finds
  // the error.
  Status s = detail::LastLaunchStatus();
#if defined(QUOR_WITH_CUDA)
  if (s == cudaSuccess && detail::UseCuda()) s = Cuda(cudaPeekAtLastError());
#endif
  return s;
}

}  // namespace gpu
}  // namespace Quor
