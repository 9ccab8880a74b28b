// Release of GPU buffers: only a set pointer is released, the runtime's status goes through
// Quor::CheckCudaError, and the pointer is cleared. A failed release raises the error event (an exception
// on the default handler) before the pointer is cleared, so the pointer then stays set.
#pragma once

namespace Quor {

namespace detail {
void SafeFreeDevice(void* pointer);
void SafeFreeHost(void* pointer);
void SafeFreeArray(void* pointer);
}  // namespace detail

// Device memory (cudaFree).
template <class T>
void Quor_CudaSafeFree(T*& pointer)
{
  if (pointer != nullptr) detail::SafeFreeDevice(const_cast<void*>(static_cast<const void*>(pointer)));
  pointer = nullptr;
}

// Pinned host memory (cudaFreeHost).
template <class T>
void Quor_CudaSafeFreeHost(T*& pointer)
{
  if (pointer != nullptr) detail::SafeFreeHost(const_cast<void*>(static_cast<const void*>(pointer)));
  pointer = nullptr;
}

// A CUDA array (cudaFreeArray). The CPU backend has no CUDA arrays: what stands in for one there is
// pitched device memory, which this releases.
template <class T>
void Quor_CudaSafeFreeArray(T*& pointer)
{
  if (pointer != nullptr) detail::SafeFreeArray(const_cast<void*>(static_cast<const void*>(pointer)));
  pointer = nullptr;
}

}  // namespace Quor
