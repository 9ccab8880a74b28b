// The volume's vertex cache (VolumeLayout.h): the surface extraction allocates it on first use, the
// volume frees it with its other buffers.
#include <cstring>
#include <string>

#include "VolumeLayout.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {

// Manages the device buffers of a vertex cache: a pool of entries with two device-side counters,
// and a table with one int32 index per voxel. AllocateVertCache must run first, since it sizes the
// table, the pool and the host array of -1 values that each reset copies over the table. Reads of
// the counters copy from device to host.
std::string Loc(const char* method, int line) { return std::string(method) + ":" + std::to_string(line); }

// A macro, so that #call and __LINE__ give the text and line of the checked call.
#define CACHE_CHECK(call, method) Quor::CheckCudaError((call), #call, Loc(method, __LINE__))

uint32_t ReadCounter(const uint32_t* p, const char* method)
{
  uint32_t v = 0;
  // A pool without counters reads as 0.
  if (p == nullptr) return 0;
  CACHE_CHECK(Quor::gpu::Memcpy(&v, p, sizeof(v), Quor::gpu::MemcpyDeviceToHost), method);
  return v;
}

}  // namespace

void VertexCachePool::Allocate(int size)
{
  // A repeated call keeps the existing buffer, even if size differs.
  if (d_vertIdxInfo != nullptr) return;
  CACHE_CHECK(Quor::gpu::Malloc(&d_reserveCacheSize, sizeof(uint32_t)), "VertexCachePool::Allocate");
  CACHE_CHECK(Quor::gpu::Malloc(&d_numValidCache, sizeof(uint32_t)), "VertexCachePool::Allocate");
  // Needs d_reserveCacheSize allocated, because Resize writes the capacity there.
  Resize(size);
  Reset();
}

void VertexCachePool::Reset()
{
  CACHE_CHECK(Quor::gpu::Memset(d_numValidCache, 0, sizeof(uint32_t)), "VertexCachePool::Reset");
}

void VertexCachePool::Resize(int size)
{
  // Old entries are dropped, not copied, and d_numValidCache keeps its value.
  Quor::Quor_CudaSafeFree(d_vertIdxInfo);
  CACHE_CHECK(Quor::gpu::Malloc(&d_vertIdxInfo, sizeof(VertIndexCache) * static_cast<size_t>(size)),
              "VertexCachePool::Resize");
  const uint32_t s = static_cast<uint32_t>(size);
  CACHE_CHECK(Quor::gpu::Memcpy(d_reserveCacheSize, &s, sizeof(s), Quor::gpu::MemcpyHostToDevice),
              "VertexCachePool::Resize");
}

uint32_t VertexCachePool::GetNumValidCache() const
{
  return ReadCounter(d_numValidCache, "VertexCachePool::GetNumValidCache");
}
uint32_t VertexCachePool::GetTotalCacheSize() const
{
  return ReadCounter(d_reserveCacheSize, "VertexCachePool::GetTotalCacheSize");
}

void VertexCachePool::Free()
{
  Quor::Quor_CudaSafeFree(d_vertIdxInfo);
  Quor::Quor_CudaSafeFree(d_reserveCacheSize);
  Quor::Quor_CudaSafeFree(d_numValidCache);
}

void VertexCacheStore::AllocateVertCache(uint32_t voxels)
{
  if (d_cacheIdxOfVoxel != nullptr) return;
  numVoxels = voxels;
  CACHE_CHECK(Quor::gpu::Malloc(&d_cacheIdxOfVoxel, sizeof(int32_t) * voxels),
              "VertexCacheStore::AllocateVertCache");
  pool.Allocate(512000);
  h_negativeOneBuf = new int32_t[voxels];
  // Four 0xff bytes form the int32_t value -1, so a bytewise fill works.
  std::memset(h_negativeOneBuf, 0xff, sizeof(int32_t) * voxels);
}

void VertexCacheStore::ResetHashVertIdxCacheCUDA()
{
  pool.Reset();
  // Copies numVoxels indices, the length both arrays were allocated with.
  CACHE_CHECK(Quor::gpu::Memcpy(d_cacheIdxOfVoxel, h_negativeOneBuf, sizeof(int32_t) * numVoxels,
                                Quor::gpu::MemcpyHostToDevice),
              "VertexCacheStore::ResetHashVertIdxCacheCUDA");
}

void VertexCacheStore::Free()
{
  pool.Free();
  Quor::Quor_CudaSafeFree(d_cacheIdxOfVoxel);
  delete[] h_negativeOneBuf;
  h_negativeOneBuf = nullptr;
  numVoxels = 0;
}
