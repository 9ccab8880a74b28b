// Model export and the whole-volume operations of the engine: the export of the reconstructed surface
// as a mesh file (optionally textured) with its optional collider pass, the scene colliders handed to the
// host, the restreaming of the volume around the camera, and the purge.
//
// The export stops the engine and leaves it stopped; its caller starts it again. The colliders are built
// on a coarse dual-marching-cubes mesh by the plane collider extractor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "GlobalAppState.h"
#include "PlaneColliderExtractor.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "VoxelHashData.h"
#include "quorcore/FileWrite.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {

float3 transformPoint(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}

// Settings changed for one pass and put back however the pass ends: an exception out of the extraction
// must not leave the next live mesh or export with the collider pass's node sizes.
class SettingsOverride {
public:
  SettingsOverride(std::initializer_list<std::pair<float*, float>> values)
  {
    for (const auto& v : values) {
      m_saved.emplace_back(v.first, *v.first);
      *v.first = v.second;
    }
  }
  ~SettingsOverride()
  {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) *it->first = it->second;
  }
  SettingsOverride(const SettingsOverride&) = delete;
  SettingsOverride& operator=(const SettingsOverride&) = delete;

private:
  std::vector<std::pair<float*, float>> m_saved;
};

std::string secondsText(double seconds)
{
  char text[64];
  std::snprintf(text, sizeof text, "%f", seconds);
  return text;
}

}  // namespace

void ReconstructionEngine::ExportModel(const std::string& path, Quor::ECoordinateSys targetSystem,
                                       bool textured, bool saveAsObj, bool withColliders,
                                       bool saveColliderFile, bool, const CancelCheck& cancelled)
{
  Stop();
  const auto stopAsked = [&cancelled] { return cancelled && cancelled(); };
  // A reconstruction step or a live extraction in flight finishes meanwhile; a cancel ends the wait.
  const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < waitEnd && !stopAsked())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
  // Between the steps below a cancel ends the export: what was extracted is dropped, and a file is
  // written whole or not at all.
  // The export's files (atlases, model, MTL file, collider file) are written beside their names; the
  // model takes its names once it is whole with its atlases (then (25, 100)), and the earlier files stay
  // aside until the collider file is in place too. An export that cannot write them all puts the earlier
  // ones back (also when it ends by an exception).
  Quor::FileSetWriter files;
  // The host learns of an export that ends without its files.
  const auto reportEnd = [this](int end) {
    try {
      if (IEventHandler* status = m_eventManager->GetHandler("Status"))
        status->Info(kModelExportFailedEvent, std::to_string(end), 2);
    } catch (...) {
    }
  };
  const auto endIfCancelled = [&] {
    if (!stopAsked()) return false;
    // A model in place stays (the host heard (25, 100)); the collider file of the earlier export does
    // not belong to it and goes.
    if (files.CommittedCount() > 0) files.SetAside(path + "_cld.obj");
    files.Finish();
    reportEnd(ModelExportCancelled);
    m_log->Info(0, "Export Cancelled", 2);
    if (g_marchingCubes) g_marchingCubes->ResetForExport();
    return true;
  };
  struct ClearCancel {
    CUDAMarchingCubesHashSDF* extractor;
    PlaneColliderExtractor* colliders;
    ~ClearCancel()
    {
      if (extractor) {
        extractor->m_cancelled = nullptr;
        extractor->m_files = nullptr;
      }
      if (colliders) colliders->m_files = nullptr;
    }
  } clearCancel{g_marchingCubes.get(), g_colliderExtractor.get()};
  const auto endIfWriteFailed = [&](bool failed) {
    if (!failed) return false;
    files.RollBack();
    reportEnd(ModelExportWriteFailed);
    m_log->Info(0, "Export Failed: the files could not be written whole; the earlier files are kept", 2);
    if (g_marchingCubes) g_marchingCubes->ResetForExport();
    return true;
  };
  // A chunk loop that ends in an exception leaves the volume streamed out; the blocks around the
  // streaming centre are brought back so that reconstruction can go on where it was.
  bool streamedOut = false;
  float3 restreamCentre = make_float3(0, 0, 0);
  float restreamRadius = 0.0f;
  try {
    if (!m_initialized || !g_sceneVolume || !g_marchingCubes || !g_occupiedBlocks) {
      m_log->Info(0, "Export Failed Due to Exception: the reconstruction is not initialised", 2);
      reportEnd(ModelExportFailed);
      return;
    }
    if (endIfCancelled()) return;
    const double t0 = Timer::GetTimeSeconds();
    Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
    CUDAMarchingCubesHashSDF& extractor = *g_marchingCubes;
    extractor.ResetForExport();
    extractor.m_options = Quor::SurfaceExportOptionsFromSettings(settings);
    extractor.m_targetCoordSys = targetSystem;
    extractor.SetExportPath(path);
    extractor.m_textured = textured;
    extractor.m_withNormals = withColliders;
    extractor.m_saveAsObj = saveAsObj;
    extractor.m_reportProgress = true;
    extractor.m_cancelled = cancelled;
    extractor.m_files = &files;

    m_log->Info(0, "Start Geometry Extraction...", 2);
    const Quor::Matrix4x4 cameraToWorld = g_sceneVolume->m_cameraToWorld;
    if (settings.s_streamingEnabled) {
      // The whole stored volume, cube by cube; the blocks around the streaming centre come back after.
      const float3 centre = transformPoint(cameraToWorld, settings.s_streamingPos);
      restreamCentre = centre;
      restreamRadius = settings.s_streamingRadius;
      streamedOut = true;
      extractor.ExtractIsoSurfaceAllChunks(*g_sceneVolume, *g_occupiedBlocks, centre,
                                           settings.s_streamingRadius);
      streamedOut = false;
    } else if (settings.s_useDualMarchingCube) {
      // The octree's cube around the camera, with an octree object of the export's own.
      CUDADualMarchingCubes dmc(Quor::DmcSettingsFromSettings(settings));
      extractor.ExtractDualMarchingCubes(g_sceneVolume->GetSceneData(), *g_occupiedBlocks, *g_sceneVolume,
                                         dmc, transformPoint(cameraToWorld, make_float3(0, 0, 0)));
    } else {
      // Both bounds at zero: every block on the device.
      extractor.ExtractIsoSurface(g_sceneVolume->GetSceneData(), *g_occupiedBlocks, *g_sceneVolume,
                                  make_float3(0, 0, 0), make_float3(0, 0, 0), false);
    }
    if (endIfCancelled()) return;
    if (textured) {
      // Its atlases are written as it goes: once they all are, the model that names them follows.
      extractor.TexturingAndMergeGeo();
      if (extractor.m_exporter.GetNumPositions() == 0 && endIfCancelled()) return;
      if (endIfWriteFailed(extractor.m_writeFailed)) return;
    } else if (endIfCancelled()) {
      return;
    }
    const bool nothingToWrite = extractor.m_exporter.GetNumPositions() == 0;
    extractor.SaveMesh();
    extractor.LogTimings();
    if (extractor.m_exporter.LastWriteCancelled() && endIfCancelled()) return;
    if (endIfWriteFailed(extractor.m_writeFailed)) return;
    // No surface: that is the export's one end; the collider pass would find nothing either.
    if (nothingToWrite) reportEnd(ModelExportNothingToWrite);

    if (withColliders && !nothingToWrite) {
      if (endIfCancelled()) return;
      if (g_dualMarchingCubes == nullptr)
        g_dualMarchingCubes =
            std::make_unique<CUDADualMarchingCubes>(Quor::DmcSettingsFromSettings(settings));
      extractor.ResetForExport();
      extractor.m_textured = false;
      extractor.m_withNormals = true;
      extractor.m_saveAsObj = false;
      extractor.m_reportProgress = false;
      extractor.m_cancelled = cancelled;
      {
        std::lock_guard<std::recursive_mutex> settingsLock(m_settingsMutex);
        const SettingsOverride coarse(
            {{&settings.s_finestTreeNodeSize, 0.08f}, {&settings.s_curvatureThreshold, 0.3f}});
        // The octree takes its sizes from its record: the coarse ones for this build, the settings' own
        // again at the next live build.
        g_dualMarchingCubes->_settings = Quor::DmcSettingsFromSettings(settings);
        if (settings.s_streamingEnabled) {
          const float3 centre = transformPoint(cameraToWorld, settings.s_streamingPos);
          restreamCentre = centre;
          restreamRadius = settings.s_streamingRadius;
          streamedOut = true;
          extractor.ExtractDualMarchingCubesAllChunks(*g_sceneVolume, *g_occupiedBlocks, *g_dualMarchingCubes,
                                                      centre, settings.s_streamingRadius);
          streamedOut = false;
        } else {
          extractor.ExtractDualMarchingCubes(g_sceneVolume->GetSceneData(), *g_occupiedBlocks, *g_sceneVolume,
                                             *g_dualMarchingCubes,
                                             transformPoint(cameraToWorld, make_float3(0, 0, 0)));
        }
      }
      if (endIfCancelled()) return;
      if (!g_colliderExtractor) g_colliderExtractor = std::make_unique<PlaneColliderExtractor>();
      PlaneColliderExtractor& colliders = *g_colliderExtractor;
      colliders.m_meshColliders = colliders.m_convexColliders = colliders.m_boxColliders = true;
      colliders.m_buildColliders = saveColliderFile;
      colliders.m_rebaseIndices = true;
      colliders.m_reportProgress = true;
      colliders.m_settings = Quor::PlaneColliderSettingsFromSettings(settings);
      clearCancel.colliders = &colliders;
      if (colliders.ExtractColliders(extractor.m_exporter) && saveColliderFile) {
        if (endIfCancelled()) return;
        // The collider file is written beside its name; its 100 comes once it is in place with the model.
        colliders.m_files = &files;
        colliders.m_reportProgress = false;
        const bool saved = colliders.SaveColliderFile(path, Quor::COORDSYS_MIRROR_Z, targetSystem);
        colliders.m_files = nullptr;
        std::string why;
        bool inPlace = saved;
        if (inPlace && !files.Commit(&why)) {
          m_log->Info(0, "Saving Collider File failed: " + why, 2);
          inPlace = false;
        }
        if (endIfWriteFailed(!inPlace)) return;
        // A collider mesh without triangles writes no file: the earlier file does not belong to this model.
        if (colliders.m_colliderMesh.GetNumIndices() == 0) files.SetAside(path + "_cld.obj");
        try {
          if (IEventHandler* status = m_eventManager->GetHandler("Status")) status->Info(26, "100", 2);
        } catch (...) {
        }
      } else if (saveColliderFile) {
        files.SetAside(path + "_cld.obj");
      }
    }
    files.Finish();

    m_log->Info(0, "Total Time Spent " + secondsText(Timer::GetTimeSeconds() - t0) + " Seconds", 1);
    m_frameCount = 0;
    m_fpsTimer.Restart();
  } catch (const std::exception& e) {
    m_log->Info(0, std::string("Export Failed Due to Exception: ") + e.what(), 2);
    reportEnd(ModelExportFailed);
    if (streamedOut) {
      try {
        g_sceneVolume->StreamOutAll();
        g_sceneVolume->UpdateStreaming(restreamCentre, restreamRadius, 1);
      } catch (const std::exception& again) {
        m_log->Info(0, std::string("Restream Failed Due to Exception: ") + again.what(), 2);
      }
    }
  }
}

void ReconstructionEngine::GetSceneColliders(int colliderType, float3** positions, unsigned int** indices,
                                             unsigned int* subMeshCount, int** vertexCounts,
                                             int** indexCounts)
{
  std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
  if (subMeshCount != nullptr) *subMeshCount = 0;
  if (positions == nullptr || *positions == nullptr || indices == nullptr || *indices == nullptr ||
      subMeshCount == nullptr || vertexCounts == nullptr || *vertexCounts == nullptr ||
      indexCounts == nullptr || *indexCounts == nullptr)
    return;
  try {
    if (!m_initialized || !g_sceneVolume || !g_marchingCubes || !g_occupiedBlocks) return;
    if (!g_colliderExtractor) g_colliderExtractor = std::make_unique<PlaneColliderExtractor>();
    const double t0 = Timer::GetTimeSeconds();
    Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
    CUDAMarchingCubesHashSDF& extractor = *g_marchingCubes;
    extractor.ResetForExport();
    extractor.m_reportProgress = false;
    extractor.m_withNormals = true;
    extractor.m_textured = false;
    extractor.m_saveAsObj = false;
    m_log->Info(0, "Doing Triangulation...", 2);
    if (g_dualMarchingCubes == nullptr)
      g_dualMarchingCubes = std::make_unique<CUDADualMarchingCubes>(Quor::DmcSettingsFromSettings(settings));
    {
      std::lock_guard<std::recursive_mutex> settingsLock(m_settingsMutex);
      const SettingsOverride coarse(
          {{&settings.s_lowestTreeNodeSize, 0.08f}, {&settings.s_finestTreeNodeSize, 0.08f}});
      g_dualMarchingCubes->_settings = Quor::DmcSettingsFromSettings(settings);
      extractor.ExtractDualMarchingCubes(
          g_sceneVolume->GetSceneData(), *g_occupiedBlocks, *g_sceneVolume, *g_dualMarchingCubes,
          transformPoint(g_sceneVolume->m_cameraToWorld, make_float3(0, 0, 0)));
    }
    m_log->Info(0, "Triangulation Time " + secondsText(Timer::GetTimeSeconds() - t0) + " Seconds", 1);
    PlaneColliderExtractor& colliders = *g_colliderExtractor;
    colliders.m_meshColliders = false;
    colliders.m_convexColliders = colliderType == 0;
    colliders.m_boxColliders = colliderType == 1;
    colliders.m_buildColliders = true;
    colliders.m_rebaseIndices = false;
    colliders.m_settings = Quor::PlaneColliderSettingsFromSettings(settings);
    colliders.ExtractColliders(extractor.m_exporter);

    // The caller's buffers have the sizes the interface names; whole sub-meshes go out while they fit.
    ModelExporter& mesh = colliders.m_colliderMesh;
    unsigned copied = 0, vertexTotal = 0, indexTotal = 0;
    for (unsigned i = 0; i < mesh.GetNumSubMesh() && copied < kSceneColliderMaxSubMeshes; ++i) {
      const SubMeshInfo* sub = mesh.GetSubMeshInfo(i);
      if (vertexTotal + sub->numPositions > kSceneColliderMaxVertices ||
          indexTotal + sub->numIndices > kSceneColliderMaxIndices)
        break;
      std::copy(mesh.GetPositionsPtr() + sub->firstVertex,
                mesh.GetPositionsPtr() + sub->firstVertex + sub->numPositions, *positions + vertexTotal);
      std::copy(mesh.GetIndicesPtr() + sub->firstIndex,
                mesh.GetIndicesPtr() + sub->firstIndex + sub->numIndices, *indices + indexTotal);
      (*vertexCounts)[copied] = static_cast<int>(sub->numPositions);
      (*indexCounts)[copied] = static_cast<int>(sub->numIndices);
      vertexTotal += sub->numPositions;
      indexTotal += sub->numIndices;
      ++copied;
    }
    *subMeshCount = copied;
  } catch (const std::exception& e) {
    m_log->Info(0, std::string("Scene Colliders Failed Due to Exception: ") + e.what(), 2);
  }
}

void ReconstructionEngine::RestreamSceneVolume()
{
  std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
  if (!g_sceneVolume) return;
  try {
    const Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
    const float3 centre = transformPoint(m_currentPose, settings.s_streamingPos);
    // One full pass out and in around the centre (all stream-out parts at once), the part counters
    // moved on as after a regular pass.
    g_sceneVolume->UpdateStreaming(centre, settings.s_streamingRadius, 1);
    g_sceneVolume->m_cameraToWorld = m_currentPose;
    Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
    if (!m_currentPose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
    g_sceneVolume->m_worldToCamera = inverse;
    DataProcessUtil::UpdateConstCudaHashParams(*g_sceneVolume);
    g_sceneVolume->m_numVisibleBlocks = g_sceneVolume->GetSceneData().ScanVoxelInFrustum(*g_sceneVolume);
    g_sceneVolume->NoteChanged();
    DataProcessUtil::UpdateConstCudaHashParams(*g_sceneVolume);
  } catch (const std::exception& e) {
    m_log->Info(0, std::string("Restream Failed Due to Exception: ") + e.what(), 2);
  }
}

void ReconstructionEngine::PurgeSceneVolume()
{
  m_log->Warning(11, "PurgeSceneVolume() will be removed in the future", ENGINE_LOCATION("PurgeSceneVolume"));
}
