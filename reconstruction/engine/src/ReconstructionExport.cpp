// Model export and the whole-volume operations of the engine: the export of the reconstructed surface
// as a mesh file (optionally textured), the restreaming of the volume around the camera, and the purge.
//
// The export stops the engine and leaves it stopped; its caller starts it again. The collider pass of
// an export needs the plane collider extractor of the scene understanding, which this build does not
// have: an export asked for colliders writes the mesh and says that no collider file is written.
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "GlobalAppState.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "VoxelHashData.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {

float3 transformPoint(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}

std::string secondsText(double seconds)
{
  char text[64];
  std::snprintf(text, sizeof text, "%f", seconds);
  return text;
}

}  // namespace

void ReconstructionEngine::ExportModel(const std::string& path, Quor::ECoordinateSys targetSystem,
                                       bool textured, bool saveAsObj, bool withColliders,
                                       bool saveColliderFile, bool)
{
  Stop();
  // A reconstruction step or a live extraction in flight finishes meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
  try {
    if (!m_initialized || !g_sceneVolume || !g_marchingCubes || !g_occupiedBlocks) {
      m_log->Info(0, "Export Failed Due to Exception: the reconstruction is not initialised", 2);
      return;
    }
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

    m_log->Info(0, "Start Geometry Extraction...", 2);
    const Quor::Matrix4x4 cameraToWorld = g_sceneVolume->m_cameraToWorld;
    if (settings.s_streamingEnabled) {
      // The whole stored volume, cube by cube; the blocks around the streaming centre come back after.
      const float3 centre = transformPoint(cameraToWorld, settings.s_streamingPos);
      extractor.ExtractIsoSurfaceAllChunks(*g_sceneVolume, *g_occupiedBlocks, centre,
                                           settings.s_streamingRadius);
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
    if (textured) extractor.TexturingAndMergeGeo();
    extractor.SaveMesh();
    extractor.LogTimings();

    if (withColliders) {
      m_log->Warning(255,
                     std::string("Collider extraction not available: no collider mesh built") +
                         (saveColliderFile ? ", no collider file written" : ""),
                     ENGINE_LOCATION("ExportModel"));
    }

    m_log->Info(0, "Total Time Spent " + secondsText(Timer::GetTimeSeconds() - t0) + " Seconds", 1);
    m_frameCount = 0;
    m_fpsTimer.Restart();
  } catch (const std::exception& e) {
    m_log->Info(0, std::string("Export Failed Due to Exception: ") + e.what(), 2);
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
