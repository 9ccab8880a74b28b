// GPU memory pools: set-up, taking arrays up to the capacity, the full-pool error, requests that would
// wrap past the block, a failed set-up, and the safe-release operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "ReconEvents.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"
#include "quorrecon/GPUMemoryPool.h"

namespace {

using recontest::Events;

// One pool kind seen through uniform accessors, so that every case runs over all nine pools.
struct PoolKind {
  const char* name;
  const char* fullMessage;
  const char* takeFunction;
  size_t elementSize;
  std::function<void(GPUMemoryPool&, uint32_t)> init;
  std::function<const void*(GPUMemoryPool&, uint32_t)> take;
  std::function<uint32_t(const GPUMemoryPool&)> used;
  std::function<uint32_t(const GPUMemoryPool&)> capacity;
};

#define QUOR_POOL_KIND(label, message, Init, Take, usedField, numField, T)                               \
  PoolKind                                                                                               \
  {                                                                                                      \
    label, message, "GPUMemoryPool::" #Take, sizeof(T), [](GPUMemoryPool& p, uint32_t n) { p.Init(n); }, \
        [](GPUMemoryPool& p, uint32_t n) -> const void* { return p.Take(n); },                           \
        [](const GPUMemoryPool& p) { return p.usedField; },                                              \
        [](const GPUMemoryPool& p) { return p.numField; }                                                \
  }

const PoolKind kKinds[] = {
    QUOR_POOL_KIND("host uchar3", "not enough host uchar3 pool size", InitUChar3HostPool, MallocUC3sHost,
                   _usedUChar3Host, _numUChar3Host, uchar3),
    QUOR_POOL_KIND("host float3", "not enough host float3 pool size", InitFloat3HostPool, MallocFloat3sHost,
                   _usedFloat3Host, _numFloat3Host, float3),
    QUOR_POOL_KIND("host float2", "not enough host float2 pool size", InitFloat2HostPool, MallocFloat2sHost,
                   _usedFloat2Host, _numFloat2Host, float2),
    QUOR_POOL_KIND("host uint", "not enough host uint pool size", InitUintHostPool, MallocUintsHost,
                   _usedUintHost, _numUintHost, unsigned int),
    QUOR_POOL_KIND("uchar3", "not enough uchar3 pool size", InitUChar3Pool, MallocUC3s, _usedUChar3,
                   _numUChar3, uchar3),
    QUOR_POOL_KIND("uchar", "not enough uchar pool size", InitUCharPool, MallocUCs, _usedUChar, _numUChar,
                   unsigned char),
    QUOR_POOL_KIND("float3", "not enough float3 pool size", InitFloat3Pool, MallocFloat3s, _usedFloat3,
                   _numFloat3, float3),
    QUOR_POOL_KIND("float2", "not enough float2 pool size", InitFloat2Pool, MallocFloat2s, _usedFloat2,
                   _numFloat2, float2),
    QUOR_POOL_KIND("uint", "not enough uint pool size", InitUintPool, MallocUints, _usedUint, _numUint,
                   unsigned int),
};

class GPUMemoryPoolTest : public recontest::EventTest {};

TEST_F(GPUMemoryPoolTest, ArraysAreConsecutiveClearedAndEndAtTheCapacity)
{
  KeepErrorsFromThrowing();
  for (const PoolKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Events().clear();
    GPUMemoryPool pool;
    kind.init(pool, 100);
    EXPECT_EQ(kind.capacity(pool), 100u);
    const auto* a = static_cast<const unsigned char*>(kind.take(pool, 60));
    const auto* b = static_cast<const unsigned char*>(kind.take(pool, 40));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 60 * kind.elementSize);
    EXPECT_EQ(kind.used(pool), 100u);
    // The block was cleared at set-up (on this backend both kinds of memory are host-readable).
    for (size_t i = 0; i < 100 * kind.elementSize; ++i) ASSERT_EQ(a[i], 0) << "byte " << i;
    EXPECT_TRUE(Events().empty());

    EXPECT_EQ(kind.take(pool, 1), nullptr);
    EXPECT_EQ(kind.used(pool), 100u);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].type, 2);
    EXPECT_EQ(Events()[0].code, 254u);
    EXPECT_EQ(Events()[0].message, kind.fullMessage);
    EXPECT_EQ(Events()[0].location.rfind(std::string(kind.takeFunction) + ":", 0), 0u)
        << Events()[0].location;
    EXPECT_EQ(kind.take(pool, 0), b + 40 * kind.elementSize);  // n = 0: the current position
  }
}

TEST_F(GPUMemoryPoolTest, RequestsBeforeSetUp)
{
  KeepErrorsFromThrowing();
  for (const PoolKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Events().clear();
    GPUMemoryPool pool;
    EXPECT_EQ(kind.take(pool, 0), nullptr);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(kind.take(pool, 1), nullptr);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].message, kind.fullMessage);
  }
}

TEST_F(GPUMemoryPoolTest, FullPoolRaisesOnTheDefaultHandler)
{
  GPUMemoryPool pool;
  pool.InitFloat3Pool(10);
  ASSERT_NE(pool.MallocFloat3s(10), nullptr);
  EXPECT_THROW(pool.MallocFloat3s(1), std::runtime_error);
  EXPECT_EQ(pool._usedFloat3, 10u);
}

// used + n in 32 bits wraps for a request close to 2^32: it must still be refused, not handed out
// past the end of the block.
TEST_F(GPUMemoryPoolTest, RequestThatWouldWrapIsRefused)
{
  KeepErrorsFromThrowing();
  GPUMemoryPool pool;
  pool.InitUintPool(16);
  ASSERT_NE(pool.MallocUints(8), nullptr);
  EXPECT_EQ(pool.MallocUints(UINT32_MAX - 4), nullptr);
  EXPECT_EQ(pool._usedUint, 8u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].message, "not enough uint pool size");
}

TEST_F(GPUMemoryPoolTest, KindsAreSeparate)
{
  GPUMemoryPool pool;
  pool.InitFloat3Pool(8);
  pool.InitFloat3HostPool(8);
  ASSERT_NE(pool.MallocFloat3s(5), nullptr);
  EXPECT_EQ(pool._usedFloat3, 5u);
  EXPECT_EQ(pool._usedFloat3Host, 0u);
  EXPECT_NE(pool._float3Pool, pool._float3HostPool);
}

// An allocation the device cannot serve raises error 19 with the allocation's statement location; the
// pool is then empty, so a caller who carries on gets no array from a block that does not exist.
TEST_F(GPUMemoryPoolTest, FailedSetUpLeavesAnEmptyPool)
{
  GPUMemoryPool pool;
  EXPECT_THROW(pool.InitFloat3Pool(UINT32_MAX), std::runtime_error);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events()[0].code, 19u);
  EXPECT_EQ(Events()[0].message, "cudaErrorMemoryAllocation");
  EXPECT_EQ(Events()[0].location.rfind("GPUMemoryPool::InitFloat3Pool:", 0), 0u);
  EXPECT_EQ(pool._float3Pool, nullptr);
  EXPECT_EQ(pool._numFloat3, 0u);
  KeepErrorsFromThrowing();
  EXPECT_EQ(pool.MallocFloat3s(1), nullptr);
}

class SafeReleaseTest : public recontest::EventTest {};

TEST_F(SafeReleaseTest, NullIsLeftAloneAndSetPointersAreCleared)
{
  float* device = nullptr;
  Quor::Quor_CudaSafeFree(device);  // no runtime call, no event
  EXPECT_TRUE(Events().empty());

  ASSERT_EQ(Quor::gpu::Malloc(&device, 64), Quor::gpu::cudaSuccess);
  Quor::Quor_CudaSafeFree(device);
  EXPECT_EQ(device, nullptr);

  int* host = nullptr;
  ASSERT_EQ(Quor::gpu::MallocHost(&host, 64), Quor::gpu::cudaSuccess);
  Quor::Quor_CudaSafeFreeHost(host);
  EXPECT_EQ(host, nullptr);

  unsigned char* array = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(Quor::gpu::MallocPitch(&array, &pitch, 40, 4), Quor::gpu::cudaSuccess);
  Quor::Quor_CudaSafeFreeArray(array);
  EXPECT_EQ(array, nullptr);
  EXPECT_TRUE(Events().empty());
}

// A release the runtime refuses (here: pinned memory released as device memory) raises error 19 and
// leaves the pointer set.
TEST_F(SafeReleaseTest, RefusedReleaseRaisesAndKeepsThePointer)
{
  int* host = nullptr;
  ASSERT_EQ(Quor::gpu::MallocHost(&host, 64), Quor::gpu::cudaSuccess);
  int* wrong = host;
  EXPECT_THROW(Quor::Quor_CudaSafeFree(wrong), std::runtime_error);
  EXPECT_EQ(wrong, host);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].code, 19u);
  EXPECT_EQ(Events()[0].message, "cudaErrorInvalidDevicePointer");
  EXPECT_EQ(Events()[0].location.rfind("Quor::Quor_CudaSafeFree:", 0), 0u);
  Quor::Quor_CudaSafeFreeHost(host);
  EXPECT_EQ(host, nullptr);
}

}  // namespace
