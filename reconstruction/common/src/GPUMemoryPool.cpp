/*
 * Carves arrays out of nine preallocated blocks, four in host memory and five on the device, by
 * moving a counter forward. A constant record ties each pool's fields, memory kind and event texts
 * together, so that one set of templates can set up, take from and release them all. An Init call
 * has to precede the Malloc calls of the same pool, since a pool without a block has capacity 0
 * and refuses any request above zero elements. Arrays are not returned one by one: they stay valid
 * until the block itself is freed with the pool object.
 */
#include "quorrecon/GPUMemoryPool.h"

#include <cstddef>
#include <string>

#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {

namespace gpu = Quor::gpu;

// Builds the "function:line" text of an event's location, such as "GPUMemoryPool::MallocUints:"
// followed by the number.
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

// One of the nine pools: its fields in the pool object, where its memory lives, and the texts of its
// events. The texts stay verbatim (hosts and their logs match them): the statements as the checked calls
// are written, the functions' qualified names and the shortage messages.
template <class T>
struct PoolKind {
  // Pointers to members, not addresses: they name a field of the class, and pool.*kind.block picks
  // that field in whichever pool object is passed in. One constant record therefore serves every
  // GPUMemoryPool instance.
  T* GPUMemoryPool::*block;
  uint32_t GPUMemoryPool::*capacity;
  // Counted in elements of T, like the capacity, and kept at or below it; the subtraction in Take
  // depends on that.
  uint32_t GPUMemoryPool::*used;
  // Selects both the allocator in SetUp and the matching release in ReleaseQuietly. The two must
  // agree, because the runtime refuses pinned host memory that is released as device memory.
  bool host;
  const char* setUpFunction;
  const char* allocation;
  const char* clearing;
  const char* takeFunction;
  const char* shortage;
};

using Pool = GPUMemoryPool;
// These records are filled by position, so the values must follow the field order of PoolKind.
// Capacity and used have the same type: swapping them would still compile, and Take would then
// compare against the wrong counter.
const PoolKind<uchar3> kUChar3Host{&Pool::_uchar3HostPool,
                                   &Pool::_numUChar3Host,
                                   &Pool::_usedUChar3Host,
                                   true,
                                   "GPUMemoryPool::InitUChar3HostPool",
                                   "cudaMallocHost(&_uchar3HostPool, sizeof(uchar3)* _numUChar3Host)",
                                   "cudaMemset(_uchar3HostPool, 0, sizeof(uchar3)* _numUChar3Host)",
                                   "GPUMemoryPool::MallocUC3sHost",
                                   "not enough host uchar3 pool size"};
const PoolKind<float3> kFloat3Host{&Pool::_float3HostPool,
                                   &Pool::_numFloat3Host,
                                   &Pool::_usedFloat3Host,
                                   true,
                                   "GPUMemoryPool::InitFloat3HostPool",
                                   "cudaMallocHost(&_float3HostPool, sizeof(float3)* _numFloat3Host)",
                                   "cudaMemset(_float3HostPool, 0, sizeof(float3)* _numFloat3Host)",
                                   "GPUMemoryPool::MallocFloat3sHost",
                                   "not enough host float3 pool size"};
const PoolKind<float2> kFloat2Host{&Pool::_float2HostPool,
                                   &Pool::_numFloat2Host,
                                   &Pool::_usedFloat2Host,
                                   true,
                                   "GPUMemoryPool::InitFloat2HostPool",
                                   "cudaMallocHost(&_float2HostPool, sizeof(float2)* _numFloat2Host)",
                                   "cudaMemset(_float2HostPool, 0, sizeof(float2)* _numFloat2Host)",
                                   "GPUMemoryPool::MallocFloat2sHost",
                                   "not enough host float2 pool size"};
// The statement text says uint while the element type is unsigned int. The string is only a label
// for events; the size that is really allocated comes from sizeof(T) in SetUp.
const PoolKind<unsigned int> kUintHost{&Pool::_uintHostPool,
                                       &Pool::_numUintHost,
                                       &Pool::_usedUintHost,
                                       true,
                                       "GPUMemoryPool::InitUintHostPool",
                                       "cudaMallocHost(&_uintHostPool, sizeof(uint)* _numUintHost)",
                                       "cudaMemset(_uintHostPool, 0, sizeof(uint)* _numUintHost)",
                                       "GPUMemoryPool::MallocUintsHost",
                                       "not enough host uint pool size"};
// Has the same element type as the host uchar3 record, so the compiler cannot tell when one is
// used in place of the other. The field names and the host flag are what keep the two pools apart.
const PoolKind<uchar3> kUChar3{&Pool::_uchar3Pool,
                               &Pool::_numUChar3,
                               &Pool::_usedUChar3,
                               false,
                               "GPUMemoryPool::InitUChar3Pool",
                               "cudaMalloc(&_uchar3Pool, sizeof(uchar3)* _numUChar3)",
                               "cudaMemset(_uchar3Pool, 0, sizeof(uchar3)* _numUChar3)",
                               "GPUMemoryPool::MallocUC3s",
                               "not enough uchar3 pool size"};
const PoolKind<unsigned char> kUChar{&Pool::_ucharPool,
                                     &Pool::_numUChar,
                                     &Pool::_usedUChar,
                                     false,
                                     "GPUMemoryPool::InitUCharPool",
                                     "cudaMalloc(&_ucharPool, sizeof(uchar)* _numUChar)",
                                     "cudaMemset(_ucharPool, 0, sizeof(uchar)* _numUChar)",
                                     "GPUMemoryPool::MallocUCs",
                                     "not enough uchar pool size"};
const PoolKind<float3> kFloat3{&Pool::_float3Pool,
                               &Pool::_numFloat3,
                               &Pool::_usedFloat3,
                               false,
                               "GPUMemoryPool::InitFloat3Pool",
                               "cudaMalloc(&_float3Pool, sizeof(float3)* _numFloat3)",
                               "cudaMemset(_float3Pool, 0, sizeof(float3)* _numFloat3)",
                               "GPUMemoryPool::MallocFloat3s",
                               "not enough float3 pool size"};
const PoolKind<float2> kFloat2{&Pool::_float2Pool,
                               &Pool::_numFloat2,
                               &Pool::_usedFloat2,
                               false,
                               "GPUMemoryPool::InitFloat2Pool",
                               "cudaMalloc(&_float2Pool, sizeof(float2)* _numFloat2)",
                               "cudaMemset(_float2Pool, 0, sizeof(float2)* _numFloat2)",
                               "GPUMemoryPool::MallocFloat2s",
                               "not enough float2 pool size"};
const PoolKind<unsigned int> kUint{&Pool::_uintPool,
                                   &Pool::_numUint,
                                   &Pool::_usedUint,
                                   false,
                                   "GPUMemoryPool::InitUintPool",
                                   "cudaMalloc(&_uintPool, sizeof(uint)* _numUint)",
                                   "cudaMemset(_uintPool, 0, sizeof(uint)* _numUint)",
                                   "GPUMemoryPool::MallocUints",
                                   "not enough uint pool size"};

// Allocates and clears a pool block. When the allocation fails the pool is left empty (capacity 0, no
// block) before the failure is reported, so that a caller who survives the error event cannot take
// arrays from a block that does not exist.
template <class T>
void SetUp(GPUMemoryPool& pool, const PoolKind<T>& kind, uint32_t count, int line)
{
  // References into the pool object, so the assignments below, including the address the allocator
  // writes through &block, change the pool directly.
  T*& block = pool.*kind.block;
  uint32_t& capacity = pool.*kind.capacity;
  pool.*kind.used = 0;
  capacity = count;
  // The product is formed in size_t because it can exceed 32 bits: 4294967295 float3 elements of
  // 12 bytes need 51539607540 bytes.
  const size_t bytes = sizeof(T) * static_cast<size_t>(count);
  gpu::Status status =
      kind.host ? gpu::HostAlloc(&block, bytes, gpu::HostAllocDefault) : gpu::Malloc(&block, bytes);
  // This reset has to come before CheckCudaError, which can throw and would otherwise leave the
  // requested capacity standing without a block behind it.
  if (status != gpu::cudaSuccess) {
    block = nullptr;
    capacity = 0;
  }
  Quor::CheckCudaError(status, kind.allocation, At(kind.setUpFunction, line));
  // Reached when the error event did not throw. The clearing below must be skipped then, because
  // block is null.
  if (status != gpu::cudaSuccess) return;
  status = gpu::Memset(block, 0, bytes);
  // The clearing reports the number after the allocation's, so the two steps can be told apart in
  // a log although they share one function name.
  Quor::CheckCudaError(status, kind.clearing, At(kind.setUpFunction, line + 1));
}

// The overflow-free form of "used + n > capacity": a request can never wrap past the block's end.
template <class T>
T* Take(GPUMemoryPool& pool, const PoolKind<T>& kind, uint32_t n, int line)
{
  // The test and the update of this counter are separate plain steps, so calls that take from the
  // same pool must not overlap.
  uint32_t& used = pool.*kind.used;
  // With capacity 16 and 8 used, 8 elements are left, and a request for 4294967291 is refused.
  // Added in 32 bits, 8 + 4294967291 would wrap to 3 and pass a test against 16. The subtraction
  // itself cannot wrap as long as used stays within the capacity.
  if (n > pool.*kind.capacity - used) {
    // Without a handler the refusal is silent, and the null result is the only sign of it. With
    // one, Error may throw, in which case the caller gets no return value; used is unchanged
    // either way.
    if (pool._eventHandler != nullptr)
      pool._eventHandler->Error(254, kind.shortage, At(kind.takeFunction, line));
    return nullptr;
  }
  // The offset counts elements, so consecutive requests are adjacent with no padding: after 60
  // elements, the next array starts at block + 60. A request for 0 returns the current position
  // without moving it, which is null when there is no block.
  T* result = pool.*kind.block + used;
  used += n;
  return result;
}

// Catches everything so that one refused release neither ends the program through noexcept nor
// keeps the destructor from reaching the remaining pools. Pools that were never set up hold null,
// which the safe-release calls leave alone.
template <class T>
void ReleaseQuietly(GPUMemoryPool& pool, const PoolKind<T>& kind) noexcept
{
  try {
    if (kind.host)
      Quor::Quor_CudaSafeFreeHost(pool.*kind.block);
    else
      Quor::Quor_CudaSafeFree(pool.*kind.block);
  } catch (...) {
    // A destructor must not throw; the error event has been raised already.
  }
}

}  // namespace

// The handler is fetched once, here, and Take raises its shortage events on it. Failures in SetUp
// go through CheckCudaError instead and do not use this member.
GPUMemoryPool::GPUMemoryPool()
    : _eventHandler(IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler())
{
}

// Frees the blocks whole, so every array taken from this object becomes invalid here, whoever
// still holds it. The pools are independent, so their order does not matter, but a new pool kind
// needs its own call in this list.
GPUMemoryPool::~GPUMemoryPool()
{
  ReleaseQuietly(*this, kUChar3Host);
  ReleaseQuietly(*this, kFloat3Host);
  ReleaseQuietly(*this, kFloat2Host);
  ReleaseQuietly(*this, kUintHost);
  ReleaseQuietly(*this, kUChar3);
  ReleaseQuietly(*this, kUChar);
  ReleaseQuietly(*this, kFloat3);
  ReleaseQuietly(*this, kFloat2);
  ReleaseQuietly(*this, kUint);
}

// __LINE__ is expanded in each of these methods and passed down, because inside SetUp it would
// give the same number for every pool. The count is in elements, not bytes.
void GPUMemoryPool::InitUChar3HostPool(uint32_t count) { SetUp(*this, kUChar3Host, count, __LINE__); }
void GPUMemoryPool::InitFloat3HostPool(uint32_t count) { SetUp(*this, kFloat3Host, count, __LINE__); }
void GPUMemoryPool::InitFloat2HostPool(uint32_t count) { SetUp(*this, kFloat2Host, count, __LINE__); }
void GPUMemoryPool::InitUintHostPool(uint32_t count) { SetUp(*this, kUintHost, count, __LINE__); }
void GPUMemoryPool::InitUChar3Pool(uint32_t count) { SetUp(*this, kUChar3, count, __LINE__); }
void GPUMemoryPool::InitUCharPool(uint32_t count) { SetUp(*this, kUChar, count, __LINE__); }
void GPUMemoryPool::InitFloat3Pool(uint32_t count) { SetUp(*this, kFloat3, count, __LINE__); }
void GPUMemoryPool::InitFloat2Pool(uint32_t count) { SetUp(*this, kFloat2, count, __LINE__); }
void GPUMemoryPool::InitUintPool(uint32_t count) { SetUp(*this, kUint, count, __LINE__); }

// The contents are zero only as set up: Take does not clear what it hands out. Callers must check
// for null, since a full pool yields it whenever the error event does not throw.
uchar3* GPUMemoryPool::MallocUC3sHost(uint32_t n) { return Take(*this, kUChar3Host, n, __LINE__); }
float3* GPUMemoryPool::MallocFloat3sHost(uint32_t n) { return Take(*this, kFloat3Host, n, __LINE__); }
float2* GPUMemoryPool::MallocFloat2sHost(uint32_t n) { return Take(*this, kFloat2Host, n, __LINE__); }
unsigned int* GPUMemoryPool::MallocUintsHost(uint32_t n) { return Take(*this, kUintHost, n, __LINE__); }
uchar3* GPUMemoryPool::MallocUC3s(uint32_t n) { return Take(*this, kUChar3, n, __LINE__); }
unsigned char* GPUMemoryPool::MallocUCs(uint32_t n) { return Take(*this, kUChar, n, __LINE__); }
float3* GPUMemoryPool::MallocFloat3s(uint32_t n) { return Take(*this, kFloat3, n, __LINE__); }
float2* GPUMemoryPool::MallocFloat2s(uint32_t n) { return Take(*this, kFloat2, n, __LINE__); }
unsigned int* GPUMemoryPool::MallocUints(uint32_t n) { return Take(*this, kUint, n, __LINE__); }
