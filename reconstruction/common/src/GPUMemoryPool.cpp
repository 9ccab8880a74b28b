#include "quorrecon/GPUMemoryPool.h"

#include <cstddef>
#include <string>

#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {

namespace gpu = Quor::gpu;

std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

struct SetUpTexts {
  const char* function;
  const char* allocation;
  const char* clearing;
};

// Allocates and clears a pool block. When the allocation fails the pool is left empty (capacity 0, no
// block) before the failure is reported, so that a caller who survives the error event cannot take
// arrays from a block that does not exist.
template <class T>
void SetUpPool(T*& block, uint32_t& capacity, uint32_t& used, uint32_t count, bool host,
               const SetUpTexts& texts, int line)
{
  used = 0;
  capacity = count;
  const size_t bytes = sizeof(T) * static_cast<size_t>(count);
  gpu::Status status =
      host ? gpu::HostAlloc(&block, bytes, gpu::HostAllocDefault) : gpu::Malloc(&block, bytes);
  if (status != gpu::cudaSuccess) {
    block = nullptr;
    capacity = 0;
  }
  Quor::CheckCudaError(status, texts.allocation, At(texts.function, line));
  if (status != gpu::cudaSuccess) return;
  status = gpu::Memset(block, 0, bytes);
  Quor::CheckCudaError(status, texts.clearing, At(texts.function, line + 1));
}

// The overflow-free form of "used + n > capacity": a request can never wrap past the block's end.
template <class T>
T* TakeFromPool(T* block, uint32_t capacity, uint32_t& used, uint32_t n, IEventHandler* handler,
                const char* message, const char* function, int line)
{
  if (n > capacity - used) {
    if (handler != nullptr) handler->Error(254, message, At(function, line));
    return nullptr;
  }
  T* result = block + used;
  used += n;
  return result;
}

template <class T>
void ReleaseQuietly(T*& block, bool host) noexcept
{
  try {
    if (host)
      Quor::Quor_CudaSafeFreeHost(block);
    else
      Quor::Quor_CudaSafeFree(block);
  } catch (...) {
    // A destructor must not throw; the error event has been raised already.
  }
}

}  // namespace

GPUMemoryPool::GPUMemoryPool()
    : _eventHandler(IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler())
{
}

GPUMemoryPool::~GPUMemoryPool()
{
  ReleaseQuietly(_uchar3HostPool, true);
  ReleaseQuietly(_float3HostPool, true);
  ReleaseQuietly(_float2HostPool, true);
  ReleaseQuietly(_uintHostPool, true);
  ReleaseQuietly(_uchar3Pool, false);
  ReleaseQuietly(_ucharPool, false);
  ReleaseQuietly(_float3Pool, false);
  ReleaseQuietly(_float2Pool, false);
  ReleaseQuietly(_uintPool, false);
}

void GPUMemoryPool::InitUChar3HostPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitUChar3HostPool",
                                "cudaMallocHost(&_uchar3HostPool, sizeof(uchar3)* _numUChar3Host)",
                                "cudaMemset(_uchar3HostPool, 0, sizeof(uchar3)* _numUChar3Host)"};
  SetUpPool(_uchar3HostPool, _numUChar3Host, _usedUChar3Host, count, true, texts, __LINE__);
}

void GPUMemoryPool::InitFloat3HostPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitFloat3HostPool",
                                "cudaMallocHost(&_float3HostPool, sizeof(float3)* _numFloat3Host)",
                                "cudaMemset(_float3HostPool, 0, sizeof(float3)* _numFloat3Host)"};
  SetUpPool(_float3HostPool, _numFloat3Host, _usedFloat3Host, count, true, texts, __LINE__);
}

void GPUMemoryPool::InitFloat2HostPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitFloat2HostPool",
                                "cudaMallocHost(&_float2HostPool, sizeof(float2)* _numFloat2Host)",
                                "cudaMemset(_float2HostPool, 0, sizeof(float2)* _numFloat2Host)"};
  SetUpPool(_float2HostPool, _numFloat2Host, _usedFloat2Host, count, true, texts, __LINE__);
}

void GPUMemoryPool::InitUintHostPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitUintHostPool",
                                "cudaMallocHost(&_uintHostPool, sizeof(uint)* _numUintHost)",
                                "cudaMemset(_uintHostPool, 0, sizeof(uint)* _numUintHost)"};
  SetUpPool(_uintHostPool, _numUintHost, _usedUintHost, count, true, texts, __LINE__);
}

void GPUMemoryPool::InitUChar3Pool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitUChar3Pool",
                                "cudaMalloc(&_uchar3Pool, sizeof(uchar3)* _numUChar3)",
                                "cudaMemset(_uchar3Pool, 0, sizeof(uchar3)* _numUChar3)"};
  SetUpPool(_uchar3Pool, _numUChar3, _usedUChar3, count, false, texts, __LINE__);
}

void GPUMemoryPool::InitUCharPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitUCharPool",
                                "cudaMalloc(&_ucharPool, sizeof(uchar)* _numUChar)",
                                "cudaMemset(_ucharPool, 0, sizeof(uchar)* _numUChar)"};
  SetUpPool(_ucharPool, _numUChar, _usedUChar, count, false, texts, __LINE__);
}

void GPUMemoryPool::InitFloat3Pool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitFloat3Pool",
                                "cudaMalloc(&_float3Pool, sizeof(float3)* _numFloat3)",
                                "cudaMemset(_float3Pool, 0, sizeof(float3)* _numFloat3)"};
  SetUpPool(_float3Pool, _numFloat3, _usedFloat3, count, false, texts, __LINE__);
}

void GPUMemoryPool::InitFloat2Pool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitFloat2Pool",
                                "cudaMalloc(&_float2Pool, sizeof(float2)* _numFloat2)",
                                "cudaMemset(_float2Pool, 0, sizeof(float2)* _numFloat2)"};
  SetUpPool(_float2Pool, _numFloat2, _usedFloat2, count, false, texts, __LINE__);
}

void GPUMemoryPool::InitUintPool(uint32_t count)
{
  static const SetUpTexts texts{"GPUMemoryPool::InitUintPool",
                                "cudaMalloc(&_uintPool, sizeof(uint)* _numUint)",
                                "cudaMemset(_uintPool, 0, sizeof(uint)* _numUint)"};
  SetUpPool(_uintPool, _numUint, _usedUint, count, false, texts, __LINE__);
}

uchar3* GPUMemoryPool::MallocUC3sHost(uint32_t n)
{
  return TakeFromPool(_uchar3HostPool, _numUChar3Host, _usedUChar3Host, n, _eventHandler,
                      "not enough host uchar3 pool size", "GPUMemoryPool::MallocUC3sHost", __LINE__);
}

float3* GPUMemoryPool::MallocFloat3sHost(uint32_t n)
{
  return TakeFromPool(_float3HostPool, _numFloat3Host, _usedFloat3Host, n, _eventHandler,
                      "not enough host float3 pool size", "GPUMemoryPool::MallocFloat3sHost", __LINE__);
}

float2* GPUMemoryPool::MallocFloat2sHost(uint32_t n)
{
  return TakeFromPool(_float2HostPool, _numFloat2Host, _usedFloat2Host, n, _eventHandler,
                      "not enough host float2 pool size", "GPUMemoryPool::MallocFloat2sHost", __LINE__);
}

unsigned int* GPUMemoryPool::MallocUintsHost(uint32_t n)
{
  return TakeFromPool(_uintHostPool, _numUintHost, _usedUintHost, n, _eventHandler,
                      "not enough host uint pool size", "GPUMemoryPool::MallocUintsHost", __LINE__);
}

uchar3* GPUMemoryPool::MallocUC3s(uint32_t n)
{
  return TakeFromPool(_uchar3Pool, _numUChar3, _usedUChar3, n, _eventHandler, "not enough uchar3 pool size",
                      "GPUMemoryPool::MallocUC3s", __LINE__);
}

unsigned char* GPUMemoryPool::MallocUCs(uint32_t n)
{
  return TakeFromPool(_ucharPool, _numUChar, _usedUChar, n, _eventHandler, "not enough uchar pool size",
                      "GPUMemoryPool::MallocUCs", __LINE__);
}

float3* GPUMemoryPool::MallocFloat3s(uint32_t n)
{
  return TakeFromPool(_float3Pool, _numFloat3, _usedFloat3, n, _eventHandler, "not enough float3 pool size",
                      "GPUMemoryPool::MallocFloat3s", __LINE__);
}

float2* GPUMemoryPool::MallocFloat2s(uint32_t n)
{
  return TakeFromPool(_float2Pool, _numFloat2, _usedFloat2, n, _eventHandler, "not enough float2 pool size",
                      "GPUMemoryPool::MallocFloat2s", __LINE__);
}

unsigned int* GPUMemoryPool::MallocUints(uint32_t n)
{
  return TakeFromPool(_uintPool, _numUint, _usedUint, n, _eventHandler, "not enough uint pool size",
                      "GPUMemoryPool::MallocUints", __LINE__);
}
