// Live outputs: the switches, the extraction thread, the host copies of the newest extraction with their
// sector grouping, the getters and the ray-cast view (semantic fusion: ReconstructionEngineSemantic.cpp; the
// scene colliders are with the export, ReconstructionExport.cpp; the scene objects:
// ReconstructionEngineSceneObjects.cpp).
//
// Locks: the thread only tries the engine lock and holds it for the extraction on the device; the host
// copy and the grouping run under the live-output lock, which the getters only try. What rewrites or frees
// the point cloud's buffers besides the extraction (mode change, reset, teardown) takes both. Engine lock
// before live-output lock, always.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CUDAPointCloud.h"
#include "CUDARayCastSDF.h"
#include "DualMarchingCubes.h"
#include "GlobalAppState.h"
#include "OwnedRelease.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SectorGrid.h"
#include "SettingsRecords.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace gpu = Quor::gpu;

namespace {
// The host buffers, and what a caller's buffers must hold: 40,000,000 bytes of vertices, 2,500,000
// indices.
constexpr size_t kHostVertexBytes = 40000000;
constexpr unsigned kHostIndices = 2500000;
const char* const kPointCloudMissing =
    "Point Cloud is not enabled, Please call SetLivePointCloudEnable first";
const char* const kAdaptiveMissing =
    "Live Adaptive is not enabled, Please call SetLiveAdaptiveMeshEnable first";

Quor::GlobalAppState& Settings() { return Quor::GlobalAppState::GetInstance(); }

// Triangles naming a vertex at or beyond `numVertices` become (0, 0, 0), the mesh check's "removed".
void DropTrianglesBeyond(unsigned* indices, unsigned numIndices, unsigned numVertices)
{
  for (unsigned t = 0; t + 2 < numIndices; t += 3)
    if (indices[t] >= numVertices || indices[t + 1] >= numVertices || indices[t + 2] >= numVertices)
      indices[t] = indices[t + 1] = indices[t + 2] = 0;
}
std::unique_ptr<CUDAPointCloud> NewPointCloud(int mode)
{
  auto pc = std::make_unique<CUDAPointCloud>();
  pc->Create(mode, Quor::PointCloudOptionsFromSettings(Settings()));
  return pc;
}
}  // namespace

// ---- switches

bool ReconstructionEngine::SetLivePointCloudEnable(bool enable)
{
  try {
    if (enable && g_pointCloud == nullptr) {
      // The thread reads the pointer under the engine lock.
      std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
      g_pointCloud = NewPointCloud(m_livePointCloudMode);
      _LogGpuMemory("post-point-cloud-init");
    }
    if (m_livePointCloudEnabled.exchange(enable) == enable) return true;
    if (enable) {
      SetLiveAdaptiveMeshEnable(false);
      _StartLiveThread();
    }
  } catch (const std::exception& e) {
    _ReportException("SetLivePointCloudEnable", e.what());
  } catch (...) {
    _ReportException("SetLivePointCloudEnable", "unknown");
  }
  return true;
}

bool ReconstructionEngine::SetLiveAdaptiveMeshEnable(bool enable)
{
  try {
    if (enable && (g_dualMarchingCubes == nullptr || g_pointCloud == nullptr)) {
      std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
      if (g_dualMarchingCubes == nullptr) {
        g_dualMarchingCubes =
            std::make_unique<CUDADualMarchingCubes>(Quor::DmcSettingsFromSettings(Settings()));
        _LogGpuMemory("post-dual-marching-cube");
      }
      if (g_pointCloud == nullptr) {
        g_pointCloud = NewPointCloud(m_livePointCloudMode);
        _LogGpuMemory("post-point-cloud-init");
      }
    }
    if (m_liveAdaptiveMeshEnabled.exchange(enable) == enable) return true;
    if (enable) {
      SetLivePointCloudEnable(false);
      _StartLiveThread();
    }
  } catch (const std::exception& e) {
    _ReportException("SetLiveAdaptiveMeshEnable", e.what());
  } catch (...) {
    _ReportException("SetLiveAdaptiveMeshEnable", "unknown");
  }
  return true;
}

void ReconstructionEngine::SetLivePointCloudMode(int mode)
{
  try {
    m_livePointCloudMode = mode;
    // The index buffer is allocated or freed: never under a running extraction, nor under the host
    // copy, which the thread makes under the live-output lock alone.
    std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
    std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
    if (g_pointCloud != nullptr) g_pointCloud->SetMode(mode);
  } catch (const std::exception& e) {
    _ReportException("SetLivePointCloudMode", e.what());
  } catch (...) {
    _ReportException("SetLivePointCloudMode", "unknown");
  }
}

void ReconstructionEngine::SetSectorEnable(bool enable)
{
  try {
    std::lock_guard<std::recursive_mutex> engine(m_reconstructionMutex);
    std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
    Quor::GlobalAppState& s = Settings();
    s.s_enableSector = enable;
    if (enable && g_sectorGrid == nullptr) {
      const int n = std::max(1, s.s_sectorNumPerSide);
      g_sectorGrid =
          std::make_unique<SectorGrid>(n, make_float3(s.s_sectorSize, s.s_sectorSize, s.s_sectorSize));
      g_sectorGrid->m_cameraParams = g_DataImportation.GetCameraParams();
      // The caller's sector arrays hold kMaxLiveSectors entries however many cells the grid has.
      const size_t capacity = std::min(static_cast<size_t>(n) * n * n, static_cast<size_t>(kMaxLiveSectors));
      _sectorCapacity = 0;
      _sectorIds = std::make_unique<int[]>(capacity);
      _sectorVertNums = std::make_unique<int[]>(capacity);
      _sectorIdxNums = std::make_unique<int[]>(capacity);
      _sectorCapacity = static_cast<int>(capacity);
    } else if (!enable && g_sectorGrid != nullptr) {
      g_sectorGrid->ClearSectors();
    }
  } catch (const std::exception& e) {
    _ReportException("SetSectorEnable", e.what());
  } catch (...) {
    _ReportException("SetSectorEnable", "unknown");
  }
}

// ---- the extraction thread

void ReconstructionEngine::_StartLiveThread()
{
  if (m_liveThread != nullptr) return;
  m_exitLiveThread = false;
  m_liveThread = std::make_unique<std::thread>(&ReconstructionEngine::_LiveExtractionLoop, this);
}

void ReconstructionEngine::_LiveExtractionLoop()
{
  while (!m_exitLiveThread) {
    try {
      _LiveExtractionPass();
    } catch (const std::exception& e) {
      // Reported, and the device error raised for the next frame; the thread goes on with the next pass,
      // so that live output resumes once the cause is gone.
      try {
        m_log->Info(0, std::string("Live Extraction Failed Due to Exception: ") + e.what(), 2);
      } catch (...) {
      }
      m_deviceError = true;
    } catch (...) {
      try {
        m_log->Info(0, "Live Extraction Failed Due to Exception: unknown", 2);
      } catch (...) {
      }
      m_deviceError = true;
    }
    // The pause, cut into short sleeps so that Destroy does not wait for a whole interval.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, m_liveIntervalMs.load()));
    while (!m_exitLiveThread && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ReconstructionEngine::_LiveExtractionPass()
{
  Quor::GlobalAppState& s = Settings();
  if (m_stopped || !s.m_processingEnabled || !(m_livePointCloudEnabled || m_liveAdaptiveMeshEnabled)) return;
  std::unique_lock<std::recursive_mutex> engine(m_reconstructionMutex, std::try_to_lock);
  if (!engine.owns_lock()) {
    // A reconstruction step runs: skip, never wait for it.
    ++m_liveSkippedPasses;
    return;
  }
  if (!m_initialized || g_sceneVolume == nullptr || g_occupiedBlocks == nullptr || g_pointCloud == nullptr)
    return;
  SceneVolumeManager& volume = *g_sceneVolume;
  // The frame step rewrites the grid's view under the engine lock; the grouping, which runs after the
  // engine lock is given back, judges the sectors by this copy.
  const CameraFrustum view = g_sectorGrid != nullptr ? g_sectorGrid->m_frustum : CameraFrustum{};
  if (m_livePointCloudEnabled && !m_pointCloudExtracted) {
    g_pointCloud->ExtractPointCloud(volume.GetSceneData(), *g_occupiedBlocks, volume, m_cameraFrustum,
                                    make_float3(0, 0, 0), make_float3(0, 0, 0),
                                    Quor::PointCloudOptionsFromSettings(s));
    _JoinDeviceThread();
    // Marked under the engine lock: a frame step that clears the flag after this point asks for the
    // next extraction, which a flag set after the copy would hide.
    m_pointCloudExtracted = true;
    const StoredChunks stored = volume.CopyStoredChunks();
    engine.unlock();
    std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
    _GroupLivePointCloudSector(view, stored);
    m_hasNewLiveData = true;
    ++m_liveExtractions;
  } else if (m_liveAdaptiveMeshEnabled && !m_adaptiveMeshExtracted && g_dualMarchingCubes != nullptr) {
    const Quor::Matrix4x4& pose = volume.m_cameraToWorld;
    const float3 centre = make_float3(pose.entries[3], pose.entries[7], pose.entries[11]);
    g_dualMarchingCubes->_settings = Quor::DmcSettingsFromSettings(s);
    if (!g_pointCloud->ExtractAdaptiveMesh(volume.GetSceneData(), *g_occupiedBlocks, volume,
                                           *g_dualMarchingCubes, centre, s.m_mirrorOutputZ))
      return;  // node limit: the next pass tries again
    _JoinDeviceThread();
    m_adaptiveMeshExtracted = true;
    const StoredChunks stored = volume.CopyStoredChunks();
    engine.unlock();
    std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
    _GroupLiveAdaptiveMeshSector(view, stored);
    m_hasNewLiveData = true;
    ++m_liveExtractions;
  }
}

void ReconstructionEngine::_ReleaseLiveOutputs()
{
  m_exitLiveThread = true;
  if (m_liveThread != nullptr) {
    if (m_liveThread->joinable()) m_liveThread->join();
    m_liveThread.reset();
  }
  std::lock_guard<std::recursive_mutex> engine(m_reconstructionMutex);
  std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
  std::exception_ptr failure;
  engine_detail::ReleaseOwned(g_pointCloud, "point cloud", m_releaseStageHook, failure);
  engine_detail::ReleaseOwned(g_dualMarchingCubes, "dual marching cubes", m_releaseStageHook, failure);
  _sectorIds.reset();
  _sectorVertNums.reset();
  _sectorIdxNums.reset();
  _sectorCapacity = 0;
  _sectorNum = 0;
  engine_detail::ReleaseStep("live vertices", m_releaseStageHook, failure,
                             [&] { Quor::Quor_CudaSafeFreeHost(_verticesBuff); });
  engine_detail::ReleaseStep("live indices", m_releaseStageHook, failure,
                             [&] { Quor::Quor_CudaSafeFreeHost(_indexListBuff); });
  engine_detail::ReleaseStep("live invalid points", m_releaseStageHook, failure,
                             [&] { Quor::Quor_CudaSafeFree(_inValidPointsBuffer); });
  _verticesNum = _indexListNum = 0;
  m_hasNewLiveData = false;
  if (failure) std::rethrow_exception(failure);
}

void ReconstructionEngine::_ResetLivePointCloud()
{
  std::lock_guard<std::recursive_mutex> engine(m_reconstructionMutex);
  std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
  if (g_pointCloud != nullptr) g_pointCloud->m_data.resetDeviceBuffer(g_pointCloud->m_params);
}

// ---- host copies and sector grouping (live-output lock held)

namespace {
void AllocHostVertices(Vertex*& buffer)
{
  if (buffer == nullptr)
    Quor::CheckCudaError(gpu::MallocHost(&buffer, kHostVertexBytes),
                         "cudaMallocHost(&_verticesBuff, sizeof(Vertex) * 2500000)",
                         "ReconstructionEngine::_GroupLiveSector:" + std::to_string(__LINE__));
}
void AllocHostIndices(unsigned*& buffer)
{
  if (buffer == nullptr)
    Quor::CheckCudaError(gpu::MallocHost(&buffer, sizeof(unsigned) * kHostIndices),
                         "cudaMallocHost(&_indexListBuff, sizeof(unsigned int) * 2500000)",
                         "ReconstructionEngine::_GroupLiveSector:" + std::to_string(__LINE__));
}
}  // namespace

void ReconstructionEngine::_GroupLivePointCloudSector(const CameraFrustum& view, const StoredChunks& stored)
{
  Quor::GlobalAppState& s = Settings();
  const int mode = g_pointCloud->Mode();
  _sectorNum = 0;
  _indexListNum = 0;
  _vertSizeInByte = PointRecordBytes(mode);
  const unsigned found = g_pointCloud->m_data.getNumPoints();
  // The host buffer (and the caller's) holds 40,000,000 bytes: 2,500,000 records of 16 bytes but only
  // 1,250,000 of 32; what does not fit is left out and reported.
  const unsigned fits = static_cast<unsigned>(kHostVertexBytes / static_cast<size_t>(_vertSizeInByte));
  _verticesNum = std::min(found, fits);
  // Sectors are regrouped for 16-byte records only; a clamped extraction (here or on the device) tells
  // nothing of the sectors whose points it left out, so it empties none.
  const bool sectors = s.s_enableSector && g_sectorGrid != nullptr && _vertSizeInByte == 16;
  const bool whole = found <= fits && found < g_pointCloud->m_data.m_capacity;
  if (sectors) {
    g_sectorGrid->m_useBoundary = false;
    g_sectorGrid->m_boundaryHalfSize = 0.0f;
  }
  if (found > fits)
    m_log->Warning(9,
                   "Live point cloud of " + std::to_string(found) + " points clamped to " +
                       std::to_string(fits) + " (the output buffers hold 40000000 bytes)",
                   ENGINE_LOCATION("_GroupLivePointCloudSector"));
  if (_verticesNum == 0) {
    // Nothing to group; the sectors in view that held points are still extracted to nothing.
    if (sectors && whole) _AppendEmptiedSectors(view, {}, stored);
    return;
  }
  AllocHostVertices(_verticesBuff);
  Quor::CheckCudaError(
      gpu::Memcpy(_verticesBuff, g_pointCloud->m_data.d_points,
                  static_cast<size_t>(_vertSizeInByte) * _verticesNum, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(_verticesBuff, d_points, vertSizeInByte * _verticesNum, cudaMemcpyDeviceToHost)",
      ENGINE_LOCATION("_GroupLivePointCloudSector"));
  if (mode == 2 && g_pointCloud->m_data.d_meshIndices != nullptr) {
    const unsigned indices = std::min(g_pointCloud->m_data.getNumIndices(), kHostIndices - kHostIndices % 3);
    _indexListNum = indices - indices % 3;
    if (_indexListNum > 0) {
      AllocHostIndices(_indexListBuff);
      Quor::CheckCudaError(gpu::Memcpy(_indexListBuff, g_pointCloud->m_data.d_meshIndices,
                                       sizeof(unsigned) * _indexListNum, gpu::MemcpyDeviceToHost),
                           "cudaMemcpy(_indexListBuff, d_meshIndices, sizeof(uint) * _indexListNum, "
                           "cudaMemcpyDeviceToHost)",
                           ENGINE_LOCATION("_GroupLivePointCloudSector"));
      if (_verticesNum < found) DropTrianglesBeyond(_indexListBuff, _indexListNum, _verticesNum);
    }
  }
  if (!s.s_enableSector || g_sectorGrid == nullptr) return;
  if (_vertSizeInByte != 16) {
    // The sector grid regroups 16-byte records only: the 32-byte points of modes 1 and 2 are delivered
    // whole and ungrouped instead of being cut into half records.
    if (!m_sectorFormatWarningShown) {
      m_sectorFormatWarningShown = true;
      m_log->Warning(254,
                     "Sectors group 16-byte points only: point-cloud mode " + std::to_string(mode) +
                         " is delivered without sectors",
                     ENGINE_LOCATION("_GroupLivePointCloudSector"));
    }
    return;
  }
  SectorGrid& grid = *g_sectorGrid;
  grid.AssignPointsToSectors(_verticesBuff, static_cast<int>(_verticesNum),
                             Quor::SectorOptionsFromSettings(s));
  grid.GroupBySector(view);
  _verticesNum = static_cast<unsigned>(std::max(0, grid.m_numOutVertices));
  if (_verticesNum > 0) std::memcpy(_verticesBuff, grid.m_outVertices.data(), sizeof(Vertex) * _verticesNum);
  for (int id : grid.m_outSectorIds) {
    if (_sectorNum >= _sectorCapacity) break;
    _sectorIds[_sectorNum] = id;
    _sectorVertNums[_sectorNum] = grid.GetSectorVertNum(id);
    _sectorIdxNums[_sectorNum] = 0;
    ++_sectorNum;
  }
  if (whole) _AppendEmptiedSectors(view, grid.m_outSectorIds, stored);
}

void ReconstructionEngine::_GroupLiveAdaptiveMeshSector(const CameraFrustum& view, const StoredChunks& stored)
{
  Quor::GlobalAppState& s = Settings();
  _vertSizeInByte = 16;
  _sectorNum = 0;
  const unsigned foundVertices = g_pointCloud->m_data.getNumPoints();
  const unsigned foundIndices = g_pointCloud->m_data.getNumIndices();
  // A mesh clamped here or on the device tells nothing of the sectors whose triangles it left out.
  const unsigned capacity = g_pointCloud->m_data.m_capacity;
  const bool whole = foundVertices <= kHostVertexBytes / 16 && foundIndices <= kHostIndices - kHostIndices % 3 &&
                     foundVertices < capacity && foundIndices < capacity;
  _verticesNum = std::min(foundVertices, static_cast<unsigned>(kHostVertexBytes / 16));
  const unsigned indices = std::min(foundIndices, kHostIndices - kHostIndices % 3);
  _indexListNum = indices - indices % 3;
  const bool sectors = s.s_enableSector && g_sectorGrid != nullptr;
  if (sectors) {
    // The octree's cube bounds the sectors this extraction meshes.
    SectorGrid& grid = *g_sectorGrid;
    grid.m_useBoundary = true;
    grid.m_boundaryCentre = g_dualMarchingCubes->_rootCenter;
    grid.m_boundaryHalfSize = 0.5f * s.s_octreeRange;
  }
  if (_verticesNum == 0 || _indexListNum == 0) {
    _verticesNum = 0;
    _indexListNum = 0;
    // Nothing to group; the sectors in view that held triangles are still meshed to nothing.
    if (sectors && whole) _AppendEmptiedSectors(view, {}, stored);
    return;
  }
  AllocHostVertices(_verticesBuff);
  Quor::CheckCudaError(
      gpu::Memcpy(_verticesBuff, g_pointCloud->m_data.d_points, sizeof(Vertex) * _verticesNum,
                  gpu::MemcpyDeviceToHost),
      "cudaMemcpy(_verticesBuff, d_points, sizeof(Vertex) * _verticesNum, cudaMemcpyDeviceToHost)",
      ENGINE_LOCATION("_GroupLiveAdaptiveMeshSector"));
  AllocHostIndices(_indexListBuff);
  Quor::CheckCudaError(gpu::Memcpy(_indexListBuff, g_pointCloud->m_data.d_meshIndices,
                                   sizeof(unsigned) * _indexListNum, gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(_indexListBuff, d_meshIndices, sizeof(uint) * _indexListNum, "
                       "cudaMemcpyDeviceToHost)",
                       ENGINE_LOCATION("_GroupLiveAdaptiveMeshSector"));
  DropTrianglesBeyond(_indexListBuff, _indexListNum, _verticesNum);
  if (!sectors) return;
  SectorGrid& grid = *g_sectorGrid;
  grid.AssignTrianglesToSectors(_verticesBuff, static_cast<int>(_verticesNum), _indexListBuff,
                                static_cast<int>(_indexListNum), Quor::SectorOptionsFromSettings(s));
  grid.GroupBySector(view);
  _verticesNum = static_cast<unsigned>(std::max(0, grid.m_numOutVertices));
  _indexListNum = static_cast<unsigned>(std::max(0, grid.m_numOutIndices));
  if (_verticesNum > 0 && _indexListNum > 0) {
    std::memcpy(_verticesBuff, grid.m_outVertices.data(), sizeof(Vertex) * _verticesNum);
    std::memcpy(_indexListBuff, grid.m_outIndices.data(), sizeof(unsigned) * _indexListNum);
  }
  for (int id : grid.m_outSectorIds) {
    if (_sectorNum >= _sectorCapacity) break;
    _sectorIds[_sectorNum] = id;
    _sectorVertNums[_sectorNum] = grid.GetSectorVertNum(id);
    _sectorIdxNums[_sectorNum] = grid.GetSectorIdxNum(id);
    ++_sectorNum;
  }
  if (whole) _AppendEmptiedSectors(view, grid.m_outSectorIds, stored);
}

// The grid lists only the sectors that hold points or triangles of this extraction, so a sector that
// was extracted again to nothing would keep, at the host, the piece it was last given. Every sector the
// grid knows held some once and was delivered then; those this extraction covered again (judged as the
// grid judges the sectors it lists: entirely in view, and for the mesh inside the octree's cube) without
// a point or triangle of their own are appended as empty pieces: no vertices, no indices. A sector near
// blocks the volume has streamed out to its host store (`stored`, copied under the engine lock) is left
// out: the extraction read the device's blocks only, so it cannot tell that the sector holds nothing.
// The empty pieces take no room in the vertex and index blocks, so the listed sectors' blocks stay where
// they are. The sectors' own states are left to the grid's groupings. `listed` is in ascending order, as
// the grid lists its sectors.
void ReconstructionEngine::_AppendEmptiedSectors(const CameraFrustum& view, const std::vector<int32_t>& listed,
                                                 const StoredChunks& stored)
{
  const SectorGrid& grid = *g_sectorGrid;
  for (const auto& entry : grid.m_sectors) {
    if (_sectorNum >= _sectorCapacity) break;
    if (std::binary_search(listed.begin(), listed.end(), entry.first)) continue;
    const Sector& sector = *entry.second;
    if (grid.m_useBoundary && !sector.InsideBoundary(grid.m_boundaryCentre, grid.m_boundaryHalfSize))
      continue;
    if (!sector.EntirelyInView(view)) continue;
    if (!stored.bits.empty()) {
      float3 lowest = sector.m_corners.front(), highest = lowest;
      for (const float3& c : sector.m_corners) {
        lowest = make_float3(std::min(lowest.x, c.x), std::min(lowest.y, c.y), std::min(lowest.z, c.z));
        highest = make_float3(std::max(highest.x, c.x), std::max(highest.y, c.y), std::max(highest.z, c.z));
      }
      if (stored.MayHoldBlocksNear(lowest, highest)) continue;
    }
    _sectorIds[_sectorNum] = entry.first;
    _sectorVertNums[_sectorNum] = 0;
    _sectorIdxNums[_sectorNum] = 0;
    ++_sectorNum;
  }
}

// ---- getters

bool ReconstructionEngine::_DeliverLive(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                        int* sectorNum, int* sectorIds, int* sectorVertNums,
                                        int* sectorIdxNums, unsigned int* indexListNum,
                                        unsigned int* indexListBuff)
{
  m_hasNewLiveData = false;
  *verticesNum = _verticesNum;
  *vertSizeInByte = _vertSizeInByte;
  if (_verticesNum > 0)
    std::memcpy(verticesBuff, _verticesBuff, static_cast<size_t>(_vertSizeInByte) * _verticesNum);
  *indexListNum = _indexListNum;
  if (_indexListNum > 0) std::memcpy(indexListBuff, _indexListBuff, sizeof(unsigned) * _indexListNum);
  if (sectorNum != nullptr) {
    *sectorNum = _sectorNum;
    if (_sectorNum > 0) {
      std::memcpy(sectorIds, _sectorIds.get(), sizeof(int) * _sectorNum);
      std::memcpy(sectorVertNums, _sectorVertNums.get(), sizeof(int) * _sectorNum);
      std::memcpy(sectorIdxNums, _sectorIdxNums.get(), sizeof(int) * _sectorNum);
    }
  }
  return true;
}

bool ReconstructionEngine::GetLivePointCloud(unsigned int* verticesNum, void* verticesBuff,
                                             int* vertSizeInByte, int* sectorNum, int* sectorIds,
                                             int* sectorVertNums, int* sectorIdxNums,
                                             unsigned int* indexListNum, unsigned int* indexListBuff)
{
  if (g_pointCloud == nullptr) {
    m_log->Warning(255, kPointCloudMissing, ENGINE_LOCATION("GetLivePointCloud"));
    return false;
  }
  if (!m_livePointCloudEnabled || !m_hasNewLiveData) return false;
  if (verticesNum == nullptr || verticesBuff == nullptr || vertSizeInByte == nullptr ||
      sectorNum == nullptr || sectorIds == nullptr || sectorVertNums == nullptr || sectorIdxNums == nullptr ||
      indexListNum == nullptr || indexListBuff == nullptr)
    return false;
  std::unique_lock<std::recursive_mutex> out(m_liveOutputMutex, std::try_to_lock);
  if (!out.owns_lock()) return false;
  return _DeliverLive(verticesNum, verticesBuff, vertSizeInByte, sectorNum, sectorIds, sectorVertNums,
                      sectorIdxNums, indexListNum, indexListBuff);
}

bool ReconstructionEngine::GetLiveAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff,
                                               int* vertSizeInByte, int* sectorNum, int* sectorIds,
                                               int* sectorVertNums, int* sectorIdxNums,
                                               unsigned int* indexListNum, unsigned int* indexListBuff)
{
  if (g_dualMarchingCubes == nullptr) {
    m_log->Warning(255, kAdaptiveMissing, ENGINE_LOCATION("GetLiveAdaptiveMesh"));
    return false;
  }
  if (!m_liveAdaptiveMeshEnabled || !m_hasNewLiveData) return false;
  if (verticesNum == nullptr || verticesBuff == nullptr || vertSizeInByte == nullptr ||
      indexListNum == nullptr || indexListBuff == nullptr)
    return false;
  if (sectorNum != nullptr && (sectorIds == nullptr || sectorVertNums == nullptr || sectorIdxNums == nullptr))
    return false;
  std::unique_lock<std::recursive_mutex> out(m_liveOutputMutex, std::try_to_lock);
  if (!out.owns_lock()) return false;
  return _DeliverLive(verticesNum, verticesBuff, vertSizeInByte, sectorNum, sectorIds, sectorVertNums,
                      sectorIdxNums, indexListNum, indexListBuff);
}

bool ReconstructionEngine::GetLiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                       int* sectorNum, int* sectorIds, int* sectorVertNums,
                                       int* sectorIdxNums, unsigned int* indexListNum,
                                       unsigned int* indexListBuff, bool wholeScene)
{
  if (wholeScene)
    return GetSceneAdaptiveMesh(verticesNum, verticesBuff, vertSizeInByte, sectorNum, sectorIds,
                                sectorVertNums, sectorIdxNums, indexListNum, indexListBuff);
  return GetLiveAdaptiveMesh(verticesNum, verticesBuff, vertSizeInByte, sectorNum, sectorIds, sectorVertNums,
                             sectorIdxNums, indexListNum, indexListBuff);
}

bool ReconstructionEngine::GetSceneAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff,
                                                int* vertSizeInByte, int* sectorNum, int* sectorIds,
                                                int* sectorVertNums, int* sectorIdxNums,
                                                unsigned int* indexListNum, unsigned int* indexListBuff)
{
  if (verticesNum == nullptr || verticesBuff == nullptr || vertSizeInByte == nullptr ||
      indexListNum == nullptr || indexListBuff == nullptr)
    return false;
  std::lock_guard<std::recursive_mutex> engine(m_reconstructionMutex);
  std::lock_guard<std::recursive_mutex> out(m_liveOutputMutex);
  SetLiveAdaptiveMeshEnable(true);
  if (!m_initialized || g_sceneVolume == nullptr || g_occupiedBlocks == nullptr || g_pointCloud == nullptr ||
      g_dualMarchingCubes == nullptr)
    return false;
  SceneVolumeManager& volume = *g_sceneVolume;
  const Quor::Matrix4x4& pose = volume.m_cameraToWorld;
  const float3 centre = make_float3(pose.entries[3], pose.entries[7], pose.entries[11]);
  const Quor::GlobalAppState& s = Settings();
  g_dualMarchingCubes->_settings = Quor::DmcSettingsFromSettings(s);
  if (!g_pointCloud->ExtractAdaptiveMesh(volume.GetSceneData(), *g_occupiedBlocks, volume,
                                         *g_dualMarchingCubes, centre, s.m_mirrorOutputZ))
    return false;
  _JoinDeviceThread();
  _GroupLiveAdaptiveMeshSector(g_sectorGrid != nullptr ? g_sectorGrid->m_frustum : CameraFrustum{},
                               volume.CopyStoredChunks());
  m_adaptiveMeshExtracted = true;
  m_hasNewLiveData = true;
  return _DeliverLive(verticesNum, verticesBuff, vertSizeInByte, sectorNum, sectorIds, sectorVertNums,
                      sectorIdxNums, indexListNum, indexListBuff);
}

// The device getters hand out the extractor's own buffers. They are written under the engine lock, so
// the counts are read under it too (tried, like the live-output lock: busy means "not now").
bool ReconstructionEngine::GetLivePointCloud_Device(unsigned int* verticesNum, void** verticesBuff,
                                                    int* vertSizeInByte, unsigned int* indexListNum,
                                                    unsigned int** indexListBuff)
{
  if (vertSizeInByte != nullptr) *vertSizeInByte = PointRecordBytes(m_livePointCloudMode);
  if (g_pointCloud == nullptr) {
    m_log->Warning(255, kPointCloudMissing, ENGINE_LOCATION("GetLivePointCloud_Device"));
    return false;
  }
  if (!m_livePointCloudEnabled || !m_hasNewLiveData || verticesNum == nullptr || verticesBuff == nullptr)
    return false;
  std::unique_lock<std::recursive_mutex> engine(m_reconstructionMutex, std::try_to_lock);
  if (!engine.owns_lock()) return false;
  std::unique_lock<std::recursive_mutex> out(m_liveOutputMutex, std::try_to_lock);
  if (!out.owns_lock()) return false;
  m_hasNewLiveData = false;
  *verticesNum = g_pointCloud->m_data.getNumPoints();
  *verticesBuff = g_pointCloud->m_data.d_points;
  if (indexListNum != nullptr && indexListBuff != nullptr) {
    *indexListNum = g_pointCloud->m_data.d_meshIndices != nullptr ? g_pointCloud->m_data.getNumIndices() : 0u;
    *indexListBuff = g_pointCloud->m_data.d_meshIndices;
  }
  return true;
}

bool ReconstructionEngine::GetLiveAdaptiveMesh_Device(unsigned int* verticesNum, void** verticesBuff,
                                                      int* vertSizeInByte, unsigned int* indexListNum,
                                                      unsigned int** indexListBuff)
{
  if (vertSizeInByte != nullptr) *vertSizeInByte = 16;
  if (g_dualMarchingCubes == nullptr) {
    m_log->Warning(255, kAdaptiveMissing, ENGINE_LOCATION("GetLiveAdaptiveMesh_Device"));
    return false;
  }
  if (!m_liveAdaptiveMeshEnabled || !m_hasNewLiveData || verticesNum == nullptr || verticesBuff == nullptr ||
      indexListNum == nullptr || indexListBuff == nullptr)
    return false;
  std::unique_lock<std::recursive_mutex> engine(m_reconstructionMutex, std::try_to_lock);
  if (!engine.owns_lock()) return false;
  std::unique_lock<std::recursive_mutex> out(m_liveOutputMutex, std::try_to_lock);
  if (!out.owns_lock()) return false;
  m_hasNewLiveData = false;
  CUDADualMarchingCubes& dmc = *g_dualMarchingCubes;
  switch (dmc._debugConfig.RenderContent) {
    case 0:
      *verticesNum = dmc.GetNumberOfOctreeCornerVert();
      *verticesBuff = dmc.GetOctreeNodesCornerVert();
      *indexListNum = dmc.GetNumberOfOctreeCornerIdx();
      *indexListBuff = dmc.GetOctreeNodesCornerIdx();
      break;
    case 1:
      *verticesNum = dmc.GetNumberOfDualCellCornerVert();
      *verticesBuff = dmc.GetDualCellsCornerVert();
      *indexListNum = dmc.GetNumberOfDualCellCornerIdx();
      *indexListBuff = dmc.GetDualCellsCornerIdx();
      break;
    default:
      *verticesNum = g_pointCloud->m_data.getNumPoints();
      *verticesBuff = g_pointCloud->m_data.d_points;
      *indexListNum = g_pointCloud->m_data.getNumIndices();
      *indexListBuff = g_pointCloud->m_data.d_meshIndices;
  }
  return true;
}

// ---- the ray-cast view

bool ReconstructionEngine::GetLiveRaycastView(unsigned int* verticesNum, void* verticesBuff,
                                              int* vertSizeInByte, unsigned int* indexListNum)
{
  if (vertSizeInByte != nullptr) *vertSizeInByte = 16;
  if (indexListNum != nullptr) *indexListNum = 0;
  if (verticesNum == nullptr || verticesBuff == nullptr) return false;
  Quor::GlobalAppState& s = Settings();
  if (m_liveTimer.GetElapsedSeconds() * 1000.0 <= 33.0 && s.m_processingEnabled) return false;
  // The view uses the ray caster and the input textures of the frame step: never beside one.
  std::unique_lock<std::recursive_mutex> engine(m_reconstructionMutex, std::try_to_lock);
  if (!engine.owns_lock() || !m_initialized || g_rayCast == nullptr || g_sceneVolume == nullptr) return false;
  _LiveRaycastView(verticesNum, verticesBuff, nullptr);
  if (m_firstFrameAccepted) m_liveTimer.Restart();
  return true;
}

bool ReconstructionEngine::GetLiveRaycastView_Device(unsigned int* verticesNum, void** verticesBuff,
                                                     int* vertSizeInByte, unsigned int* indexListNum)
{
  if (vertSizeInByte != nullptr) *vertSizeInByte = 16;
  if (indexListNum != nullptr) *indexListNum = 0;
  if (!Settings().m_processingEnabled || verticesNum == nullptr || verticesBuff == nullptr) return false;
  std::unique_lock<std::recursive_mutex> engine(m_reconstructionMutex, std::try_to_lock);
  if (!engine.owns_lock() || !m_initialized || g_rayCast == nullptr || g_sceneVolume == nullptr) return false;
  _LiveRaycastView(verticesNum, nullptr, verticesBuff);
  return true;
}

// The view itself, under the engine lock: before the first accepted frame the raw input as red-tinted
// points (once per frame step), afterwards the volume ray cast at the current pose (once per frame step).
// Host copies go to `hostBuff`, device pointers to `deviceBuff`; a view already delivered writes nothing.
void ReconstructionEngine::_LiveRaycastView(unsigned int* verticesNum, void* hostBuff, void** deviceBuff)
{
  if (!m_firstFrameAccepted) {
    const unsigned n = g_DataImportation.GetWidth() * g_DataImportation.GetHeight();
    *verticesNum = n;
    if (_inValidPointsBuffer == nullptr)
      Quor::CheckCudaError(gpu::Malloc(&_inValidPointsBuffer, sizeof(Vertex) * n),
                           "cudaMalloc(&_inValidPointsBuffer, sizeof(Vertex)*(*verticesNum))",
                           ENGINE_LOCATION("GetLiveRaycastView"));
    if (m_pointCloudExtracted) return;
    DataProcessUtil::ConvertDepthColorToVertex(g_DataImportation.GetTextureObjs(), _inValidPointsBuffer);
    if (hostBuff != nullptr) {
      Quor::CheckCudaError(
          gpu::Memcpy(hostBuff, _inValidPointsBuffer, sizeof(Vertex) * n, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(verticesBuff, _inValidPointsBuffer, sizeof(Vertex)*(*verticesNum), "
          "cudaMemcpyDeviceToHost)",
          ENGINE_LOCATION("GetLiveRaycastView"));
      m_log->Info(0, "Integration hasn't been valid yet", 1);
    } else {
      *deviceBuff = _inValidPointsBuffer;
    }
    m_pointCloudExtracted = true;
    return;
  }
  Quor::Quor_CudaSafeFree(_inValidPointsBuffer);
  if (m_raycastViewExtracted) return;
  // Cast at the current pose; the next frame's tracking casts from this very pose before anything
  // touches the volume again, and takes these images instead of casting them once more.
  _CastAtVolumePose(m_currentPose);
  g_rayCast->generatePointCloud();
  const RayCastData& d = g_rayCast->getRayCastData();
  unsigned n = 0;
  Quor::CheckCudaError(gpu::Memcpy(&n, d.d_pointCloudNum, sizeof(unsigned), gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(verticesNum, d_pointCloudNum, sizeof(uint), cudaMemcpyDeviceToHost)",
                       ENGINE_LOCATION("GetLiveRaycastView"));
  *verticesNum = n;
  if (hostBuff == nullptr)
    *deviceBuff = d.d_pointCloud;
  else if (n > 0)
    Quor::CheckCudaError(gpu::Memcpy(hostBuff, d.d_pointCloud, sizeof(Vertex) * n, gpu::MemcpyDeviceToHost),
                         "cudaMemcpy(verticesBuff, d_pointCloud, (*vertSizeInByte)*(*verticesNum), "
                         "cudaMemcpyDeviceToHost)",
                         ENGINE_LOCATION("GetLiveRaycastView"));
  m_raycastViewExtracted = true;
}
