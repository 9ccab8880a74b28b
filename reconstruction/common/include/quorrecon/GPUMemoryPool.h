// Typed GPU memory pools: each pool is one block allocated and cleared once; arrays are then taken from
// it one after the other and never released on their own. Four pools live in pinned host memory
// (uchar3, float3, float2, uint), five in device memory (uchar3, uchar, float3, float2, uint).
//
// Set up each kind at most once per pool object; the destructor releases every block. A pool too small
// for a request raises error 254 through the default event handler (an exception there) and, with
// callbacks that return, yields null and leaves the pool unchanged. Not thread-safe: a pool belongs to
// the thread that runs the work using it.
#pragma once

#include <cstdint>

#include "quorgpu/VectorTypes.h"

class IEventHandler;

class GPUMemoryPool {
public:
  GPUMemoryPool();
  ~GPUMemoryPool();
  GPUMemoryPool(const GPUMemoryPool&) = delete;
  GPUMemoryPool& operator=(const GPUMemoryPool&) = delete;

  // Pool set-up: capacity := count elements, used := 0, block allocated and cleared to zero.
  void InitUChar3HostPool(uint32_t count);
  void InitFloat3HostPool(uint32_t count);
  void InitFloat2HostPool(uint32_t count);
  void InitUintHostPool(uint32_t count);
  void InitUChar3Pool(uint32_t count);
  void InitUCharPool(uint32_t count);
  void InitFloat3Pool(uint32_t count);
  void InitFloat2Pool(uint32_t count);
  void InitUintPool(uint32_t count);

  // The next n elements of a pool (host pointers for host pools, device pointers for device pools). A
  // request that exactly fills the pool succeeds; n = 0 returns the current position.
  uchar3* MallocUC3sHost(uint32_t n);
  float3* MallocFloat3sHost(uint32_t n);
  float2* MallocFloat2sHost(uint32_t n);
  unsigned int* MallocUintsHost(uint32_t n);
  uchar3* MallocUC3s(uint32_t n);
  unsigned char* MallocUCs(uint32_t n);
  float3* MallocFloat3s(uint32_t n);
  float2* MallocFloat2s(uint32_t n);
  unsigned int* MallocUints(uint32_t n);

  uint32_t _numUChar3Host = 0, _numFloat3Host = 0, _numFloat2Host = 0, _numUintHost = 0;
  uchar3* _uchar3HostPool = nullptr;
  float3* _float3HostPool = nullptr;
  float2* _float2HostPool = nullptr;
  unsigned int* _uintHostPool = nullptr;
  uint32_t _usedUChar3Host = 0, _usedFloat3Host = 0, _usedFloat2Host = 0, _usedUintHost = 0;

  uint32_t _numUChar3 = 0, _numUChar = 0, _numFloat3 = 0, _numFloat2 = 0, _numUint = 0;
  uchar3* _uchar3Pool = nullptr;
  unsigned char* _ucharPool = nullptr;
  float3* _float3Pool = nullptr;
  float2* _float2Pool = nullptr;
  unsigned int* _uintPool = nullptr;
  uint32_t _usedUChar3 = 0, _usedUChar = 0, _usedFloat3 = 0, _usedFloat2 = 0, _usedUint = 0;

  IEventHandler* _eventHandler = nullptr;  // the default handler; not owned
};
