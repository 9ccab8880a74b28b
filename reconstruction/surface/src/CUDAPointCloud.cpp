/*
 * Extracts either a point cloud or an indexed triangle mesh from a hashed SDF volume into device
 * buffers that are sized once and reused. Create must come first; SetMode then decides whether an
 * index buffer exists, and ExtractPointCloud or ExtractAdaptiveMesh fills the buffers. Both
 * extractions share the same vertex, index and counter memory, so each one replaces the previous
 * result. Parameters are edited in a host copy and reach the device only when uploaded, while the
 * counts live on the device and are read back on request.
 */
#include "CUDAPointCloud.h"

#include <string>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "MarchingCubesData.h"
#include "PointCloudBackends.h"
#include "SceneVolumeManager.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {
std::string At(const char* where, int line) { return std::string(where) + ":" + std::to_string(line); }
// A macro, so that __LINE__ is the calling line and #stmt keeps the text of the failed call; the
// location reads like "PointCloudData::allocate:30".
#define PC_CHECK(stmt, where) Quor::CheckCudaError(stmt, #stmt, At(where, __LINE__))
}  // namespace

void PointCloudData::allocate(PointCloudParams& params)
{
  const char* where = "PointCloudData::allocate";
  m_onDevice = true;
  d_meshIndices = nullptr;
  m_capacity = params.m_maxPointCloudSize;
  PC_CHECK(gpu::Malloc(&d_params, sizeof(PointCloudParams)), where);
  PC_CHECK(gpu::Memcpy(d_params, &params, sizeof(PointCloudParams), gpu::MemcpyHostToDevice), where);
  // Sized by the 32-byte record: modes 1 and 2 fill the whole capacity with records of that size.
  PC_CHECK(gpu::Malloc(&d_pointsWithNormal, sizeof(VertexWithNormal) * params.m_maxPointCloudSize), where);
  PC_CHECK(gpu::Malloc(&d_numPoints, sizeof(uint32_t)), where);
  PC_CHECK(gpu::Malloc(&d_numIndices, sizeof(uint32_t)), where);
  // An alias of the same memory, not a second buffer: it is never freed on its own, and writing
  // through either pointer overwrites what the other sees.
  d_points = reinterpret_cast<Vertex*>(d_pointsWithNormal);
  resetDeviceBuffer(params);
}

void PointCloudData::allocIndices()
{
  // Lets SetMode and ExtractAdaptiveMesh both ask for the buffer without leaking one that already
  // exists.
  if (d_meshIndices != nullptr) return;
  PC_CHECK(gpu::Malloc(&d_meshIndices, sizeof(uint32_t) * m_capacity), "PointCloudData::allocIndices");
}

void PointCloudData::clearIndices()
{
  if (d_meshIndices != nullptr)
    PC_CHECK(gpu::Memset(d_meshIndices, 0, sizeof(uint32_t) * m_capacity), "PointCloudData::clearIndices");
}

void PointCloudData::freeIndices() { Quor::Quor_CudaSafeFree(d_meshIndices); }

// Returns 0 before allocation; otherwise each call copies the counter from the device, so keep the
// result instead of calling repeatedly.
uint32_t PointCloudData::getNumPoints() const
{
  uint32_t num = 0;
  if (d_numPoints != nullptr)
    PC_CHECK(gpu::Memcpy(&num, d_numPoints, sizeof(uint32_t), gpu::MemcpyDeviceToHost),
             "PointCloudData::getNumPoints");
  return num;
}

uint32_t PointCloudData::getNumIndices() const
{
  uint32_t num = 0;
  if (d_numIndices != nullptr)
    PC_CHECK(gpu::Memcpy(&num, d_numIndices, sizeof(uint32_t), gpu::MemcpyDeviceToHost),
             "PointCloudData::getNumIndices");
  return num;
}

void PointCloudData::updateParams(PointCloudParams& params)
{
  PC_CHECK(gpu::Memcpy(d_params, &params, sizeof(PointCloudParams), gpu::MemcpyHostToDevice),
           "PointCloudData::updateParams");
}

// Clears whole buffers, so params must not name a larger size than the one passed to allocate.
// ResetCUDA is the per-extraction reset: it touches the counters alone and leaves old records in
// place beyond the new count.
void PointCloudData::resetDeviceBuffer(PointCloudParams& params)
{
  const char* where = "PointCloudData::resetDeviceBuffer";
  if (d_pointsWithNormal != nullptr)
    PC_CHECK(gpu::Memset(d_pointsWithNormal, 0, sizeof(VertexWithNormal) * params.m_maxPointCloudSize),
             where);
  if (d_numPoints != nullptr) PC_CHECK(gpu::Memset(d_numPoints, 0, sizeof(uint32_t)), where);
  if (d_numIndices != nullptr) PC_CHECK(gpu::Memset(d_numIndices, 0, sizeof(uint32_t)), where);
}

void PointCloudData::ResetCUDA()
{
  if (d_numPoints != nullptr) QUOR_GPU_CALL(PointCloudKernels, ResetCounters(d_numPoints, d_numIndices));
}

void PointCloudData::free()
{
  Quor::Quor_CudaSafeFree(d_params);
  Quor::Quor_CudaSafeFree(d_pointsWithNormal);
  Quor::Quor_CudaSafeFree(d_numPoints);
  Quor::Quor_CudaSafeFree(d_meshIndices);
  Quor::Quor_CudaSafeFree(d_numIndices);
  d_points = nullptr;
  m_capacity = 0;
}

void CheckMeshCUDA(uint32_t* d_indices, uint32_t numIndices, bool mirror)
{
  if (d_indices != nullptr) QUOR_GPU_CALL(PointCloudKernels, CheckMesh(d_indices, numIndices, mirror));
}

CUDAPointCloud::~CUDAPointCloud()
{
  m_data.free();
  if (m_cache != nullptr) m_cache->Free();
  delete m_cache;
}

// Converts a wanted point spacing into a whole number of voxels from 1 to 8, rounding down. With
// 0.004 voxels, a spacing of 0.010 gives 2.5 and so step 2, while 0.05 gives 12.5 and is held at
// 8.
int PointCloudStep(float renderSize, float voxelSize)
{
  if (renderSize < voxelSize) renderSize = voxelSize;
  const int step = static_cast<int>(renderSize / voxelSize);
  return step < 1 ? 1 : (step > 8 ? 8 : step);
}

void CUDAPointCloud::Create(int mode, const PointCloudOptions& options)
{
  m_params = PointCloudParams{};
  m_params.m_step = static_cast<int8_t>(options.step);
  m_params.m_maxPointCloudSize = options.maxPointCloudSize;
  m_params.m_sdfPairThreshold = options.sdfThreshold;
  m_params.m_sdfThreshold = m_params.m_sdfPairThreshold;
  m_params.m_useFrustumCulling = options.frustumCulling;
  m_params.m_mirrorZ = options.mirrorZ;
  m_data.allocate(m_params);
  // Has to follow allocate, which sets the index pointer to null and records the capacity that
  // allocIndices multiplies by.
  SetMode(mode);
}

void CUDAPointCloud::SetMode(int mode)
{
  // Changes the host copy only; the device sees the new mode at the next updateParams, which both
  // extraction methods call before their kernels run.
  m_params.m_mode = static_cast<uint8_t>(mode);
  if (mode == 2)
    m_data.allocIndices();
  else
    m_data.freeIndices();
}

void CUDAPointCloud::ExtractPointCloud(SceneData& scene, OccupiedBlocksData& occupied, const HashParams& hash,
                                       const CameraFrustum& frustum, float3 boxMin, float3 boxMax,
                                       const PointCloudOptions& options)
{
  // Mode 2 alone is not enough: without an index buffer the call falls back to extracting points.
  const bool mesh = m_params.m_mode == 2 && m_data.d_meshIndices != nullptr;
  if (mesh) {
    if (m_cache == nullptr) m_cache = new VertexCacheStore();
    // One cache slot for every voxel of every SDF block, so any voxel can be looked up directly.
    m_cache->AllocateVertCache(hash.m_numSDFBlocks * static_cast<uint32_t>(kVoxelsPerBlock));
    m_cache->ResetHashVertIdxCacheCUDA();
  }
  m_data.ResetCUDA();
  // A reservation of a cell's triangles that overflows leaves the entries below the capacity unwritten:
  // zero, they are removed triangles instead of stale indices.
  if (mesh) m_data.clearIndices();
  occupied.ResetLength();
  GetOccupiedBlocksDataCUDA(scene, hash, occupied);

  m_params.m_mirrorZ = options.mirrorZ;
  m_params.m_boxMin = boxMin;
  m_params.m_boxMax = boxMax;
  m_params.m_useBoundingBox = false;
  const int oldStep = m_params.m_step;
  const int step = options.step;
  // Thresholds are rescaled by the ratio of new to previous step, which keeps them proportional to
  // the step across calls. A threshold of 0.02 at step 1 becomes 0.04 at step 2 and returns to
  // 0.02 at step 1. The previous step must therefore be nonzero and be read before m_step is
  // overwritten; options.sdfThreshold is used only by Create.
  m_params.m_sdfPairThreshold *= static_cast<float>(step) / static_cast<float>(oldStep);
  m_params.m_sdfThreshold *= static_cast<float>(step) / static_cast<float>(oldStep);
  m_params.m_step = static_cast<int8_t>(step);
  m_params.m_useFrustumCulling = options.frustumCulling;
  m_data.updateParams(m_params);

  // Holds host pointers to the caller's arguments and to members, so it is valid only during this
  // call.
  ExtractArgs a{};
  a.params = &hash;
  a.scene = &scene;
  a.pc = &m_params;
  a.frustum = frustum;
  a.occupied = occupied.d_occupiedBlocks;
  a.numOccupied = occupied.GetNumOccupiedBlocks();
  a.data = &m_data;
  a.mesh = mesh;
  // Colour needs all three: the volume stores it, its blocks are allocated, and the subdivision is
  // positive.
  a.color = hash.m_colorInformation && scene.d_colorBlocks != nullptr && hash.m_colorSubdivision > 0;
  if (mesh) {
    a.cacheIdxOfVoxel = m_cache->d_cacheIdxOfVoxel;
    a.cacheRecords = m_cache->pool.d_vertIdxInfo;
    a.cacheCount = m_cache->pool.d_numValidCache;
    uint32_t cap = 0;
    PC_CHECK(gpu::Memcpy(&cap, m_cache->pool.d_reserveCacheSize, sizeof(uint32_t), gpu::MemcpyDeviceToHost),
             "CUDAPointCloud::ExtractPointCloud");
    a.cacheCapacity = cap;
  }
  QUOR_GPU_CALL(PointCloudKernels, ExtractPoints(a));

  const uint32_t points = m_data.getNumPoints();
  const uint32_t indices = mesh ? m_data.getNumIndices() : 0u;
  // A count equal to the capacity also warns, since a full buffer cannot be told apart from a
  // truncated one.
  if (points >= m_params.m_maxPointCloudSize || indices >= m_params.m_maxPointCloudSize)
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(
        9, "Too many point-cloud in this frame, try to increase the vertex limit",
        At("CUDAPointCloud::ExtractPointCloud", __LINE__));
  if (mesh) {
    // Runs before the normals, which are computed from the index triples and so depend on the
    // final winding.
    CheckMeshCUDA(m_data.d_meshIndices, indices, m_params.m_mirrorZ);
    QUOR_GPU_CALL(PointCloudKernels,
                  ComputeNormals(m_data.d_pointsWithNormal, m_data.d_meshIndices, points, indices));
  }
}

bool CUDAPointCloud::ExtractAdaptiveMesh(SceneData& scene, OccupiedBlocksData& occupied,
                                         const SceneVolumeManager& volume, CUDADualMarchingCubes& dmc,
                                         const float3& centre, bool mirrorZ)
{
  // Indices are needed here whatever the current mode is; the buffer then stays until SetMode
  // picks a mode other than 2 or the data is freed.
  m_data.allocIndices();
  m_data.ResetCUDA();
  m_data.clearIndices();
  m_params.m_mirrorZ = mirrorZ;
  m_data.updateParams(m_params);
  const DmcVolume v = DmcVolumeOf(HashVolumeOf(scene, occupied, volume), volume.m_validIntegrationWeight);
  // The adaptive mesh's 16-byte vertices go into the point buffer, read as Vertex records.
  AdaptiveMeshBuffers out;
  out.d_vertices = m_data.d_points;
  out.d_indices = m_data.d_meshIndices;
  out.d_numVertices = m_data.d_numPoints;
  out.d_numIndices = m_data.d_numIndices;
  out.capacity = m_data.m_capacity;
  // On failure the mirroring and mesh check are skipped, so the caller must not use the buffers as
  // a finished mesh.
  if (!dmc.ExtractAdaptiveMesh(v, centre, out)) return false;
  // The dual extraction writes world positions: mirrored output negates z here, and the mesh check
  // reverses the winding to match.
  if (m_params.m_mirrorZ) QUOR_GPU_CALL(PointCloudKernels, MirrorZ(m_data.d_points, m_data.getNumPoints()));
  CheckMeshCUDA(m_data.d_meshIndices, m_data.getNumIndices(), m_params.m_mirrorZ);
  return true;
}
