// The engine's scene-object entry points: the labelled-mesh detector it hands out and the export of the
// detected objects. The export runs on the caller's thread under the engine lock: a first pass meshes
// every 4 m cube of the stored volume (vertex labels come from the voxels' label field through the
// adaptive mesh) and accumulates candidates, a second pass streams each candidate's box in again and
// writes the object found there.
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "GlobalAppState.h"
#include "IndoorObjSegmentation.h"
#include "PlaneColliderExtractor.h"
#include "ReconstructionEngine.h"
#include "SceneObjectExport.h"
#include "SceneVolumeManager.h"
#include "SemanticFusionController.h"
#include "SettingsRecords.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {

// The live host buffers hold at most this many vertices and indices; the export's copies are as large.
constexpr size_t kMeshCapacity = 2500000;

}  // namespace

void ReconstructionEngine::_CreateObjectDetection()
{
  // One detector for the engine's life: a registration again keeps it, so a pointer handed out before
  // stays valid and registrations cost nothing. Each export clears the candidates of its labels first.
  if (!m_objectDetector)
    m_objectDetector =
        std::make_unique<IndoorObjSegmentation>(Quor::GlobalAppState::GetInstance().m_mirrorOutputZ ? 1 : 0);
  g_objectDetection.store(m_objectDetector.get());
}

void ReconstructionEngine::_ReleaseObjectDetection()
{
  g_objectDetection.store(nullptr);
  m_objectDetector.reset();
}

QuorLabeledMeshObjectDetection* ReconstructionEngine::GetLabeledMeshObjectDetection()
{
  return g_objectDetection.load();
}

namespace {

// The detection step of one cube or box: the scene's adaptive mesh around the volume's pose (up to
// `attempts` deliveries, 11 ms apart), then the exporter's detection over it.
struct ObjectDetectionFunctor : LoopOverVolumeFunctor {
  ReconstructionEngine* engine = nullptr;
  sceneobjects::SceneObjectExporter* exporter = nullptr;
  std::unique_lock<std::recursive_mutex>* engineLock = nullptr;
  std::atomic<bool>* pauseSignal = nullptr;
  int attempts = 10;
  std::vector<Vertex> vertices;
  std::vector<unsigned int> indices;
  std::vector<int> sectorIds, sectorVertNums, sectorIdxNums;
  sceneobjects::LabeledMeshView mesh;

  // The scene mesh is extracted around the volume's pose: it becomes a translation to the region.
  void CentreOn(const float3& c)
  {
    SceneVolumeManager& volume = *engine->g_sceneVolume;
    Quor::Matrix4x4 pose = Quor::Matrix4x4::Identity(), inverse = Quor::Matrix4x4::Identity();
    pose.entries[3] = c.x;
    pose.entries[7] = c.y;
    pose.entries[11] = c.z;
    inverse.entries[3] = -c.x;
    inverse.entries[7] = -c.y;
    inverse.entries[11] = -c.z;
    volume.m_cameraToWorld = pose;
    volume.m_worldToCamera = inverse;
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    volume.NoteChanged();
  }

  // False when no mesh was delivered.
  bool FetchMesh()
  {
    vertices.resize(kMeshCapacity);
    indices.resize(kMeshCapacity);
    sectorIds.resize(1024);
    sectorVertNums.resize(1024);
    sectorIdxNums.resize(1024);
    unsigned int vertexCount = 0, indexCount = 0;
    int vertexSize = 0, sectors = 100;
    bool delivered = false;
    for (int attempt = 0; attempt < attempts && sectors > 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(11));
      delivered = engine->GetSceneAdaptiveMesh(&vertexCount, vertices.data(), &vertexSize, &sectors,
                                               sectorIds.data(), sectorVertNums.data(), sectorIdxNums.data(),
                                               &indexCount, indices.data()) ||
                  delivered;
    }
    if (sectors > 0 && delivered)
      IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(
          254,
          "Wrong mesh format: does not support spatially grouped mesh format; object detection will not work",
          "ReconstructionEngine::ExportSceneObjectAttributes::ObjectDetectionFunctor::Apply:" +
              std::to_string(__LINE__));
    if (!delivered || vertexCount == 0 || indexCount == 0) return false;
    mesh.vertices = reinterpret_cast<LabeledVertex*>(vertices.data());
    mesh.numVertices = static_cast<int>(vertexCount);
    mesh.indices = indices.data();
    mesh.numIndices = static_cast<int>(indexCount);
    return true;
  }

  // The caller's window: the engine lock is given up for a second while the signal is up.
  void Pause()
  {
    if (!pauseSignal || !engineLock) return;
    engineLock->unlock();
    pauseSignal->store(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    engineLock->lock();
  }

  bool Cancelled() override { return exporter->Cancelled(); }

  void Apply(const float3& centre, int cube, int cubes) override
  {
    CentreOn(centre);
    const bool fetched = FetchMesh();
    exporter->DetectCube(fetched ? &mesh : nullptr, cube, cubes);
    Pause();
  }
};

}  // namespace

namespace {

using ExportStatus = QuorStaticReconstructionLib::SceneObjectExportStatus;

// An export asked to write no files has nothing to find.
ExportStatus Outcome(const sceneobjects::SceneObjectExportResult& result, bool writeFiles)
{
  ExportStatus status;
  status.objects = result.objectsWritten;
  if (result.folderRefused) {
    status.code = QuorStaticReconstructionLib::SceneObjectsFolderRefused;
    status.message = result.error;
  } else if (!result.error.empty()) {
    status.code = QuorStaticReconstructionLib::SceneObjectsWriteFailed;
    status.message = result.error;
  } else if (result.cancelled) {
    status.code = QuorStaticReconstructionLib::SceneObjectsCancelled;
    status.message = "Export scene objects: cancelled before the export ended (" +
                     std::to_string(result.objectsWritten) + " objects written)";
  } else if (writeFiles && result.objectsWritten == 0) {
    status.code = QuorStaticReconstructionLib::SceneObjectsNoneFound;
    status.message = "Export scene objects: no object was found";
  }
  return status;
}

}  // namespace

// Warning code of a scene-object export that did not export.
constexpr unsigned kSceneObjectExportFailed = 256;

QuorStaticReconstructionLib::SceneObjectExportStatus ReconstructionEngine::ExportSceneObjectAttributes(
    Quor::ECoordinateSys targetSystem, std::string outputFolder, unsigned int labelMask,
    const std::vector<int>& maxObjectNums, bool, bool exportMeshes, std::atomic<bool>* pauseSignal,
    const CancelCheck& cancelled)
{
  IEventHandler* defaultHandler = IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler();
  auto refuse = [&](int code, const std::string& message) {
    try {
      defaultHandler->Warning(kSceneObjectExportFailed, message,
                              ENGINE_LOCATION("ExportSceneObjectAttributes"));
    } catch (...) {
    }
    ExportStatus status;
    status.code = code;
    status.message = message;
    return status;
  };
  // The engine's one detector; registration and the locked part below both take the engine lock.
  IndoorObjSegmentation* detector = g_objectDetection.load();
  // The registration of semantic fusion sets the settings' flag and makes the controller; without them the
  // volume holds no labels. Destroy releases the controller while the flag stays set, so a new Init has
  // none until the next registration.
  if (detector == nullptr || g_semanticFusion == nullptr ||
      !Quor::GlobalAppState::GetInstance().m_semanticFusionEnabled)
    return refuse(SceneObjectsFusionOff,
                  "Export scene object attributes failed because semantic fusion is not enabled");
  if (!m_initialized || g_sceneVolume == nullptr)
    return refuse(SceneObjectsNoVolume,
                  "Export scene object attributes failed because the reconstruction holds no volume");
  Stop();
  // The evaluation dump ray casts the kept keyframes while no job runs; the export does not depend on it,
  // so a dump that fails (its errors arrive as exceptions) is reported and the export goes on.
  if (Quor::GlobalAppState::GetInstance().s_semanticSaveDebugDumpToFile && g_semanticFusion) {
    try {
      g_semanticFusion->DumpAllRayCastLabel();
    } catch (const std::exception& e) {
      try {
        m_log->Info(0, std::string("Export scene objects: the evaluation dump failed: ") + e.what(), 2);
      } catch (...) {
      }
    }
  }
  IEventHandler* progress = m_eventManager->GetHandler("SemanticFusionProgress");
  if (progress == nullptr) progress = m_eventManager->CreateHandler("SemanticFusionProgress");
  auto send = [&](const std::string& text) {
    try {
      progress->Info(49, text, 2);
    } catch (...) {
    }
  };
  ExportStatus status;
  {
    std::unique_lock<std::recursive_mutex> lock(m_reconstructionMutex);
    try {
      const bool mirrored = Quor::GlobalAppState::GetInstance().m_mirrorOutputZ;
      sceneobjects::SceneObjectExportOptions options;
      options.sourceSystem = mirrored ? Quor::COORDSYS_BASE : Quor::COORDSYS_MIRROR_Z;
      options.targetSystem = targetSystem;
      options.flipZ = sceneobjects::SceneObjectFlipZ(mirrored, targetSystem);
      options.labelMask = labelMask;
      options.maxObjectNums = maxObjectNums;
      options.maxObjectNums.resize(16, 3);
      options.writeFiles = exportMeshes;
      options.cancelled = cancelled;
      // Each object's collider file: the plane colliders of its own mesh (convex, box and mesh colliders),
      // in the systems of its mesh file. The extractor is the model export's, so it keeps these switches.
      const PlaneColliderSettings colliderSettings =
          Quor::PlaneColliderSettingsFromSettings(Quor::GlobalAppState::GetInstance());
      auto writeColliders = [this, &colliderSettings](ModelExporter& objectMesh, const std::string& path,
                                                      Quor::ECoordinateSys from, Quor::ECoordinateSys to,
                                                      Quor::FileSetWriter* files) {
        if (!g_colliderExtractor) g_colliderExtractor = std::make_unique<PlaneColliderExtractor>();
        PlaneColliderExtractor& colliders = *g_colliderExtractor;
        colliders.m_meshColliders = colliders.m_convexColliders = colliders.m_boxColliders = true;
        colliders.m_buildColliders = true;
        colliders.m_rebaseIndices = true;
        colliders.m_reportProgress = false;
        colliders.m_settings = colliderSettings;
        if (!colliders.ExtractColliders(objectMesh)) return false;
        colliders.m_files = files;
        const bool saved = colliders.SaveColliderFile(path, from, to);
        colliders.m_files = nullptr;
        if (!saved) throw std::runtime_error(path + "_cld.obj could not be written whole");
        return colliders.m_colliderMesh.GetNumIndices() > 0;
      };
      sceneobjects::SceneObjectExporter exporter(
          *detector, options, send,
          [&](const std::string& text) {
            try {
              m_log->Info(0, text, 2);
            } catch (...) {
            }
          },
          writeColliders);
      ObjectDetectionFunctor functor;
      functor.engine = this;
      functor.exporter = &exporter;
      functor.engineLock = &lock;
      functor.pauseSignal = pauseSignal;
      if (exporter.Begin(outputFolder)) {
        const Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
        g_sceneVolume->ProcessAllChunks(functor, static_cast<int32_t>(labelMask), settings.s_streamingPos,
                                        settings.s_streamingRadius);
        // A cancel during the volume pass leaves the folder as it was: its old files are removed only
        // at the end of that pass.
        if (!exporter.Cancelled() && exporter.EndVolumePass()) {
          exporter.ExportBoxes(
              [&](const ObjectBox& box, unsigned int bit, sceneobjects::LabeledMeshView* mesh) {
                g_sceneVolume->StreamInBox(box.min, box.max, static_cast<int32_t>(bit));
                functor.CentreOn(make_float3((box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f,
                                             (box.min.z + box.max.z) * 0.5f));
                if (!functor.FetchMesh()) return false;
                *mesh = functor.mesh;
                functor.Pause();
                return true;
              });
        }
      }
      const sceneobjects::SceneObjectExportResult& result = exporter.Result();
      if (!result.folderRefused) m_log->Info(0, sceneobjects::ExportTimesText(result.times), 2);
      status = Outcome(result, exportMeshes);
    } catch (const std::exception& e) {
      status = ExportStatus();
      status.code = SceneObjectsFailed;
      status.message = std::string("Export scene objects failed due to exception: ") + e.what();
    }
  }
  if (!status.Exported()) {
    try {
      m_log->Warning(kSceneObjectExportFailed, status.message,
                     ENGINE_LOCATION("ExportSceneObjectAttributes"));
    } catch (...) {
    }
  }
  // The host waits for the final progress: it is sent whatever happened above, once the engine runs again.
  Start();
  send("100");
  return status;
}
