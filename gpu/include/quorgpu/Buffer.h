// RAII buffers over the memory functions (Memory.h) on the process-wide device.
//
//   DeviceBuffer<T>    n elements of device memory
//   HostBuffer<T>      n elements of pinned host memory (indexable on the host)
//   DeviceBuffer2D<T>  width x height elements of pitched device memory, with texture and surface views
//
// Buffers are move-only and free their memory when destroyed. Allocate/Upload/Download return a Status;
// the sizing constructors throw GpuError when the allocation fails. Transfers are checked against the
// buffer's size and answer cudaErrorInvalidValue instead of touching memory past it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorgpu/Memory.h"
#include "quorgpu/Status.h"
#include "quorgpu/Texture.h"

namespace Quor {
namespace gpu {

class GpuError : public std::runtime_error {
public:
  GpuError(Status status, const std::string& what)
      : std::runtime_error(what + ": " + StatusName(status)), status_(status)
  {
  }
  Status GetStatus() const { return status_; }

private:
  Status status_;
};

namespace detail {
inline bool RangeFits(size_t offset, size_t count, size_t size)
{
  return offset <= size && count <= size - offset;
}
inline bool BytesFit(size_t count, size_t elementSize) { return count <= SIZE_MAX / elementSize; }
}  // namespace detail

namespace detail {

// Where a buffer's memory comes from: device memory or pinned host memory.
struct DeviceMemory {
  static constexpr const char* kBufferName = "DeviceBuffer";
  static Status Allocate(void** p, size_t bytes) { return Malloc(p, bytes); }
  static void Release(void* p) { (void)Free(p); }
};
struct PinnedHostMemory {
  static constexpr const char* kBufferName = "HostBuffer";
  static Status Allocate(void** p, size_t bytes) { return MallocHost(p, bytes); }
  static void Release(void* p) { (void)FreeHost(p); }
};

// What DeviceBuffer and HostBuffer share: `count` elements of one kind of memory, owned and move-only.
template <class T, class Memory>
class OwnedArray {
public:
  OwnedArray() = default;
  explicit OwnedArray(size_t count)
  {
    const Status s = Allocate(count);
    if (s != cudaSuccess)
      throw GpuError(s, std::string(Memory::kBufferName) + " of " + std::to_string(count) + " elements");
  }
  ~OwnedArray() { Release(); }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  OwnedArray(OwnedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0))
  {
  }
  OwnedArray& operator=(OwnedArray&& o) noexcept
  {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  // Replaces the contents with `count` uninitialised elements (keeps nothing).
  Status Allocate(size_t count)
  {
    Release();
    if (!BytesFit(count, sizeof(T))) return cudaErrorMemoryAllocation;
    void* p = nullptr;
    const Status s = Memory::Allocate(&p, count * sizeof(T));
    if (s != cudaSuccess) return s;
    data_ = static_cast<T*>(p);
    size_ = count;
    return cudaSuccess;
  }
  void Release()
  {
    if (data_ != nullptr) Memory::Release(data_);
    data_ = nullptr;
    size_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t bytes() const { return size_ * sizeof(T); }
  bool empty() const { return size_ == 0; }

protected:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace detail

template <class T>
class DeviceBuffer : public detail::OwnedArray<T, detail::DeviceMemory> {
  using Base = detail::OwnedArray<T, detail::DeviceMemory>;

public:
  using Base::Base;

  Status Upload(const T* host, size_t count, size_t offset = 0)
  {
    if (!detail::RangeFits(offset, count, this->size_)) return cudaErrorInvalidValue;
    return Memcpy(this->data_ + offset, host, count * sizeof(T), MemcpyHostToDevice);
  }
  Status Download(T* host, size_t count, size_t offset = 0) const
  {
    if (!detail::RangeFits(offset, count, this->size_)) return cudaErrorInvalidValue;
    return Memcpy(host, this->data_ + offset, count * sizeof(T), MemcpyDeviceToHost);
  }
  // Copies from another device buffer of at least this size.
  Status CopyFrom(const DeviceBuffer& src)
  {
    if (src.size_ < this->size_) return cudaErrorInvalidValue;
    return Memcpy(this->data_, src.data_, this->size_ * sizeof(T), MemcpyDeviceToDevice);
  }
  // Sets every byte to `byteValue`.
  Status Fill(int byteValue) { return Memset(this->data_, byteValue, this->size_ * sizeof(T)); }
};

// Indexable on the host.
template <class T>
class HostBuffer : public detail::OwnedArray<T, detail::PinnedHostMemory> {
  using Base = detail::OwnedArray<T, detail::PinnedHostMemory>;

public:
  using Base::Base;

  T& operator[](size_t i) { return this->data_[i]; }
  const T& operator[](size_t i) const { return this->data_[i]; }
  T* begin() { return this->data_; }
  T* end() { return this->data_ + this->size_; }
  const T* begin() const { return this->data_; }
  const T* end() const { return this->data_ + this->size_; }
};

template <class T>
class DeviceBuffer2D {
public:
  DeviceBuffer2D() = default;
  DeviceBuffer2D(int width, int height)
  {
    const Status s = Allocate(width, height);
    if (s != cudaSuccess)
      throw GpuError(s, "DeviceBuffer2D of " + std::to_string(width) + " x " + std::to_string(height));
  }
  ~DeviceBuffer2D() { Release(); }
  DeviceBuffer2D(const DeviceBuffer2D&) = delete;
  DeviceBuffer2D& operator=(const DeviceBuffer2D&) = delete;
  DeviceBuffer2D(DeviceBuffer2D&& o) noexcept { Swap(o); }
  DeviceBuffer2D& operator=(DeviceBuffer2D&& o) noexcept
  {
    if (this != &o) {
      Release();
      Swap(o);
    }
    return *this;
  }

  // A negative size is cudaErrorInvalidValue.
  Status Allocate(int width, int height)
  {
    Release();
    if (width < 0 || height < 0) return cudaErrorInvalidValue;
    if (!detail::BytesFit(static_cast<size_t>(width), sizeof(T))) return cudaErrorMemoryAllocation;
    T* p = nullptr;
    size_t pitch = 0;
    const Status s =
        MallocPitch(&p, &pitch, static_cast<size_t>(width) * sizeof(T), static_cast<size_t>(height));
    if (s != cudaSuccess) return s;
    data_ = p;
    pitch_ = pitch;
    width_ = width;
    height_ = height;
    return cudaSuccess;
  }
  void Release()
  {
    if (data_ != nullptr) Free(data_);
    data_ = nullptr;
    pitch_ = 0;
    width_ = height_ = 0;
  }

  // Whole-image transfers from/to host rows `hostPitch` bytes apart (0: tightly packed).
  Status Upload(const T* host, size_t hostPitch = 0)
  {
    return Memcpy2D(data_, pitch_, host, hostPitch != 0 ? hostPitch : RowBytes(), RowBytes(),
                    static_cast<size_t>(height_), MemcpyHostToDevice);
  }
  Status Download(T* host, size_t hostPitch = 0) const
  {
    return Memcpy2D(host, hostPitch != 0 ? hostPitch : RowBytes(), data_, pitch_, RowBytes(),
                    static_cast<size_t>(height_), MemcpyDeviceToHost);
  }
  Status Fill(int byteValue)
  {
    return Memset2D(data_, pitch_, byteValue, RowBytes(), static_cast<size_t>(height_));
  }

  Texture2D<T> Texture(FilterMode filter = FilterMode::Point) const
  {
    return Texture2D<T>(data_, width_, height_, pitch_, filter);
  }
  Surface2D<T> Surface() { return Surface2D<T>(data_, width_, height_, pitch_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t pitch() const { return pitch_; }
  int width() const { return width_; }
  int height() const { return height_; }
  size_t RowBytes() const { return static_cast<size_t>(width_) * sizeof(T); }
  bool empty() const { return data_ == nullptr; }

private:
  void Swap(DeviceBuffer2D& o) noexcept
  {
    std::swap(data_, o.data_);
    std::swap(pitch_, o.pitch_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
  }

  T* data_ = nullptr;
  size_t pitch_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace gpu
}  // namespace Quor
