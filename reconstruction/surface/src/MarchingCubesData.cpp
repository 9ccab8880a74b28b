/*
 * Owns the buffers of a marching-cubes mesh, in device or host memory as chosen at allocation, and
 * moves results from device to host. The flag stored by allocate steers later reads, writes and
 * frees, so it must keep matching the pointers. Kernels advance the counters in these buffers; the
 * host reads them back to size its copies. Normals come last, since their arrays are sized from
 * the final point count.
 */
#include "MarchingCubesData.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "MarchingCubesBackends.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {

std::string Loc(const char* method, int line) { return std::string(method) + ":" + std::to_string(line); }

#define MC_CHECK(call, method) Quor::CheckCudaError((call), #call, Loc(method, __LINE__))

// Host memory comes back zeroed through the trailing (), while device memory is not cleared here,
// so device counters need the Reset launcher before their first use.
template <class T>
void AllocOn(bool device, T*& p, size_t count, const char* method)
{
  if (device) {
    MC_CHECK(Quor::gpu::Malloc(&p, sizeof(T) * count), method);
  } else {
    p = new T[count]();
  }
}

template <class T>
void FreeOn(bool device, T*& p)
{
  if (device) {
    Quor::Quor_CudaSafeFree(p);
  } else {
    delete[] p;
    p = nullptr;
  }
}

uint32_t ReadCounter(const uint32_t* p, bool device, const char* method)
{
  uint32_t v = 0;
  if (p == nullptr) return 0;
  if (device)
    MC_CHECK(Quor::gpu::Memcpy(&v, p, sizeof(v), Quor::gpu::MemcpyDeviceToHost), method);
  else
    v = *p;
  return v;
}

}  // namespace

// Only the capacity is taken from params; their values reach d_params through updateParams, which
// must run before a kernel reads them.
void MarchingCubesData::allocate(const MarchingCubesParams& params, bool onDevice)
{
  // Set first because allocateGeoData takes the memory kind from this member.
  m_onDevice = onDevice;
  AllocOn(onDevice, d_params, 1, "MarchingCubesData::allocate");
  AllocOn(onDevice, d_numCloseIndices, 1, "MarchingCubesData::allocate");
  AllocOn(onDevice, d_numIndices, 1, "MarchingCubesData::allocate");
  AllocOn(onDevice, d_numPoints, 1, "MarchingCubesData::allocate");
  allocateGeoData(params.m_maxNumTriangles);
}

// n counts array entries, not triangles: n = 300 gives 300 vertices and 300 indices, enough for
// 100 triangles.
void MarchingCubesData::allocateGeoData(uint32_t n)
{
  AllocOn(m_onDevice, d_meshIndices, n, "MarchingCubesData::allocateGeoData");
  AllocOn(m_onDevice, d_positons, n, "MarchingCubesData::allocateGeoData");
  AllocOn(m_onDevice, d_colors, n, "MarchingCubesData::allocateGeoData");
}

void MarchingCubesData::freeGeoData()
{
  FreeOn(m_onDevice, d_meshIndices);
  FreeOn(m_onDevice, d_positons);
  FreeOn(m_onDevice, d_colors);
}

void MarchingCubesData::updateParams(const MarchingCubesParams& params)
{
  if (m_onDevice)
    MC_CHECK(Quor::gpu::Memcpy(d_params, &params, sizeof(params), Quor::gpu::MemcpyHostToDevice),
             "MarchingCubesData::updateParams");
  else
    *d_params = params;
}

uint32_t MarchingCubesData::getNumPoints() const
{
  return ReadCounter(d_numPoints, m_onDevice, "MarchingCubesData::getNumPoints");
}
uint32_t MarchingCubesData::getNumIndices() const
{
  return ReadCounter(d_numIndices, m_onDevice, "MarchingCubesData::getNumIndices");
}
uint32_t MarchingCubesData::getNumCloseIndices() const
{
  return ReadCounter(d_numCloseIndices, m_onDevice, "MarchingCubesData::getNumCloseIndices");
}

// The source must be on the device, as the copies run device to host.
void MarchingCubesData::copyToCPU(MarchingCubesData& dst) const
{
  // Only the used part of the geometry is copied: the counters bound it (clamped to the capacity).
  MarchingCubesParams params;
  MC_CHECK(Quor::gpu::Memcpy(&params, d_params, sizeof(params), Quor::gpu::MemcpyDeviceToHost),
           "MarchingCubesData::copyToCPU");
  MarchingCubesParams hostParams = params;
  // Pass 2 adds to the counters before testing the capacity, so they can exceed it. With capacity
  // 1000, counts of 1200 points and 900 indices become 1000 and 900, and the host arrays get 1000
  // entries.
  const uint32_t points = std::min(getNumPoints(), params.m_maxNumTriangles);
  const uint32_t indices = std::min(getNumIndices(), params.m_maxNumTriangles);
  hostParams.m_maxNumTriangles = std::max(points, indices);
  dst.allocate(hostParams, false);
  *dst.d_params = params;
  *dst.d_numPoints = points;
  *dst.d_numIndices = indices;
  *dst.d_numCloseIndices = getNumCloseIndices();
  const auto D2H = Quor::gpu::MemcpyDeviceToHost;
  MC_CHECK(Quor::gpu::Memcpy(dst.d_meshIndices, d_meshIndices, sizeof(uint32_t) * indices, D2H),
           "MarchingCubesData::copyToCPU");
  MC_CHECK(Quor::gpu::Memcpy(dst.d_positons, d_positons, sizeof(float3) * points, D2H),
           "MarchingCubesData::copyToCPU");
  MC_CHECK(Quor::gpu::Memcpy(dst.d_colors, d_colors, sizeof(uint32_t) * points, D2H),
           "MarchingCubesData::copyToCPU");
}

void MarchingCubesData::allocateNormals()
{
  if (m_onDevice) {
    const uint32_t n = getNumPoints();
    MC_CHECK(Quor::gpu::Malloc(&d_normal, sizeof(float3) * n), "MarchingCubesData::allocateNormals");
    // ComputeNormalFunctor adds into these entries, so they must start at zero.
    MC_CHECK(Quor::gpu::Memset(d_normal, 0, sizeof(float3) * n), "MarchingCubesData::allocateNormals");
  } else {
    d_normal = new float3[*d_numPoints]();
  }
}

void MarchingCubesData::copyNormalToCPU(MarchingCubesData& dst) const
{
  // Needs the point count that copyToCPU stored in dst. Being clamped, it does not exceed the
  // count that sized the device normals.
  dst.allocateNormals();
  MC_CHECK(Quor::gpu::Memcpy(dst.d_normal, d_normal, sizeof(float3) * *dst.d_numPoints,
                             Quor::gpu::MemcpyDeviceToHost),
           "MarchingCubesData::copyNormalToCPU");
}

void MarchingCubesData::free()
{
  FreeOn(m_onDevice, d_params);
  FreeOn(m_onDevice, d_numIndices);
  FreeOn(m_onDevice, d_numCloseIndices);
  FreeOn(m_onDevice, d_numPoints);
  freeGeoData();
}
