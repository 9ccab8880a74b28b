// The reconstructor: the one implementation of QuorStaticReconstructionLib. It owns every object of the
// reconstruction pipeline (frame source and import, camera tracking, relocalisation, the voxel-hash
// volume with its host streaming, the ray caster, the mesh extractor) and drives one frame per
// RunTrackingProcess: import, track (depth ICP against the model, or the headset's own pose), relocalise,
// integrate, stream, and prepare the view constants the live outputs read.
//
// The sources are split by concern: ReconstructionEngine.cpp (construction, settings, sizing, Create,
// Reset, Destroy), ReconstructionEngineFrame.cpp (the per-frame driver), ReconstructionEngineAccess.cpp
// (results, poses and images), ReconstructionEngineLive.cpp (the live outputs with their extraction
// thread, and the scene-understanding entry points) and ReconstructionExport.cpp (model export and the
// whole-volume operations).
//
// No exception leaves an operation of the interface: each one catches and reports on the engine's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataImportation.h"
#include "QuorStaticReconstructionLib.h"
#include "VolumeViewKey.h"
#include "VoxelHashData.h"
#include "quorrecon/Timer.h"

namespace Quor {
class GlobalAppState;
}
class CameraTracker;
class CUDAIterativeClosestPoint;
class CUDACameraTrackingImageErrorCalculator;
class CUDAMarchingCubesHashSDF;
class CUDADualMarchingCubes;
class PlaneColliderExtractor;
class CUDAPointCloud;
class CUDARayCastSDF;
class DatasetReader;
class IndoorObjSegmentation;
class Navigator;
class Relocalizer;
class RGBDSensor;
class SceneVolumeManager;
struct StoredChunks;
class SectorGrid;
class SemanticFusionController;
struct SemanticFusionEngine;
class TrackerStateTrainer;

// The four planes of the camera's view from the pose (camera to world), with the principal point (cx, cy)
// and the focal length fx, which serves both axes. The apex lies 0.8 m behind the camera.
CameraFrustum ComputeCameraFrustum(const Quor::Matrix4x4& pose, float cx, float cy, float fx);

// The volume's capacities from the depth range and voxel size of the settings: writes s_streamingPos,
// s_streamingRadius, m_voxelBlockCount and m_hashBucketCount of the settings.
void ComputeVolumeSizing(Quor::GlobalAppState& settings);

// The pose z-mirrored: conjugated with the reflection of the z axis.
Quor::Matrix4x4 MirrorPoseZ(const Quor::Matrix4x4& pose);

class ReconstructionEngine : public QuorStaticReconstructionLib {
public:
  ReconstructionEngine();
  ~ReconstructionEngine() override;
  ReconstructionEngine(const ReconstructionEngine&) = delete;
  ReconstructionEngine& operator=(const ReconstructionEngine&) = delete;

  bool ApplyConfigPreset(int preset) override;
  bool SetParameter(int id, void* value, int type) override;
  bool GetParameter(int id, void* value, int type) override;
  bool Init() override;
  bool Create() override;
  bool Destroy() override;
  bool Stop() override;
  bool Start() override;
  bool Reset() override;

  bool SetInputDataRGB(const unsigned char* rgb, const float* depth, float depthScale) override;
  bool SetInputDataRGBA(const void* rgba, const float* depth, float depthScale) override;
  int RunTrackingProcess() override;

  int IsTrackingLost() override;
  int GetTrackingState() override;
  float GetFPS() override;
  int GetFrameCount() override;
  bool HasNewTrackingResult() override;
  void SetExternalCameraPose(const Quor::Matrix4x4& pose) override;
  bool GetCameraPose(Quor::Matrix4x4& pose) override;
  bool GetCameraPosition(float3& position) override;
  bool GetSensorRawDepth_Host(float* depth) override;
  bool GetSensorRawColor_Host(float4* color) override;
  bool GetSensorRawDepth_Device(float** depth) override;
  bool GetSensorRawColor_Device(float4** color) override;
  bool GetRayCastWorldPos_Device(float4** target) override;
  bool GetRayCastColor_Device(float4** target) override;
  bool GetRayCastNormal_Device(float4** target) override;
  void SetOutputNativeAxes(bool native) override;
  void SetInputPoseNativeAxes(bool native) override;
  bool SetLiveRaycastViewEnable(bool enable) override;

  bool SetLiveAdaptiveMeshEnable(bool enable) override;
  bool SetLivePointCloudEnable(bool enable) override;
  void SetLivePointCloudMode(int mode) override;
  void SetLiveExtractionInterval(int milliseconds) override;
  void SetSectorEnable(bool enable) override;
  bool GetLiveRaycastView(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                          unsigned int* indexListNum) override;
  bool GetLiveRaycastView_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                 unsigned int* indexListNum) override;
  bool GetLivePointCloud(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte, int* sectorNum,
                         int* sectorIds, int* sectorVertNums, int* sectorIdxNums, unsigned int* indexListNum,
                         unsigned int* indexListBuff) override;
  bool GetLivePointCloud_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                unsigned int* indexListNum, unsigned int** indexListBuff) override;
  bool GetLiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte, int* sectorNum,
                   int* sectorIds, int* sectorVertNums, int* sectorIdxNums, unsigned int* indexListNum,
                   unsigned int* indexListBuff, bool wholeScene) override;
  bool GetLiveAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte, int* sectorNum,
                           int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                           unsigned int* indexListNum, unsigned int* indexListBuff) override;
  bool GetSceneAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                            int* sectorNum, int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                            unsigned int* indexListNum, unsigned int* indexListBuff) override;
  bool GetLiveAdaptiveMesh_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                  unsigned int* indexListNum, unsigned int** indexListBuff) override;

  void GetSceneColliders(int colliderType, float3** positions, unsigned int** indices,
                         unsigned int* subMeshCount, int** vertexCounts, int** indexCounts) override;
  void ExportModel(const std::string& path, Quor::ECoordinateSys targetSystem, bool textured, bool saveAsObj,
                   bool withColliders, bool saveColliderFile, bool unused,
                   const CancelCheck& cancelled) override;

  bool IsAvailable() override;
  Quor::Matrix4x4 GetDepthIntrinsics() override;
  IEventHandlerManager* GetEventHandlerManager() override;

  void RegisterSemanticSegmentationCallback(SegmentationCallback callback) override;
  void SemanticFusion(int count) override;
  void SemanticFusionFlushAllTasks() override;
  void SemanticFusionSyncAfterConsume() override;
  bool GetSemanticDebugImages(cv::Mat& color, cv::Mat& depth, cv::Mat& label) override;
  SceneObjectExportStatus ExportSceneObjectAttributes(Quor::ECoordinateSys targetSystem,
                                                      std::string outputFolder, unsigned int labelMask,
                                                      const std::vector<int>& maxObjectNums, bool unused,
                                                      bool exportMeshes,
                                                      std::atomic<bool>* pauseSignal,
                                                      const CancelCheck& cancelled) override;
  QuorLabeledMeshObjectDetection* GetLabeledMeshObjectDetection() override;

  void PurgeSceneVolume() override;
  void RestreamSceneVolume() override;
  void RewindDataset(int frames) override;
  bool IsDevModeFailDetection() override;

  // Stage times of the last RunTrackingProcess, milliseconds (the benchmark and the tests read them).
  struct StageTimes {
    double import = 0, tracking = 0, integration = 0, streaming = 0, raycast = 0, total = 0;
  };
  const StageTimes& GetLastStageTimes() const { return m_stageTimes; }

  // Pipeline objects (read by the tests and by the export operations), each owned by the engine alone:
  // _ReleasePipeline and _ReleaseLiveOutputs take each out of its member before releasing it, so nothing
  // is released twice, and go on past a release that fails, so nothing is left behind.
  bool m_initialized = false;
  DataImportation<float, float4> g_DataImportation;
  std::unique_ptr<CUDAIterativeClosestPoint> g_cameraTracking;
  std::unique_ptr<CUDACameraTrackingImageErrorCalculator> g_imageErrorCalculator;
  std::unique_ptr<Navigator> g_navigator;
  // Semantic fusion, from RegisterSemanticSegmentationCallback on (ReconstructionEngineSemantic.cpp), and
  // what it is given of the engine.
  std::unique_ptr<SemanticFusionController> g_semanticFusion;
  std::unique_ptr<SemanticFusionEngine> m_semanticEngine;
  std::unique_ptr<Relocalizer> g_relocalizer;
  std::unique_ptr<TrackerStateTrainer> g_trackerStateTrainer;
  std::unique_ptr<SceneVolumeManager> g_sceneVolume;
  std::unique_ptr<OccupiedBlocksData> g_occupiedBlocks;
  std::unique_ptr<CUDARayCastSDF> g_rayCast;
  std::unique_ptr<CUDAMarchingCubesHashSDF> g_marchingCubes;
  BoundaryParams m_boundaryParams{};
  std::unique_ptr<CameraTracker> g_externalTracker;
  std::unique_ptr<RGBDSensor> g_sensor;
  std::unique_ptr<SectorGrid> g_sectorGrid;
  CameraFrustum m_cameraFrustum{};

  Quor::Matrix4x4 m_externalPoseInput = Quor::Matrix4x4::Identity();
  // The last pose given was none a camera has: the next frame is skipped rather than fused at an old pose.
  bool m_externalPoseRefused = false;
  Quor::Matrix4x4 m_lastExternalPose = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_initialPose = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_currentPose = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_lastGoodPose = Quor::Matrix4x4::Identity();

  int m_frameCount = 0;
  float m_fps = 0.0f;
  std::atomic<bool> m_stopped{true};
  std::atomic<bool> m_exitLiveThread{false};
  std::atomic<bool> m_deviceError{false};
  Timer m_fpsTimer;
  Timer m_liveTimer;
  bool m_newTrackingResult = false;
  std::atomic<bool> m_firstFrameAccepted{false};
  std::atomic<bool> m_livePointCloudEnabled{false};
  std::atomic<bool> m_liveAdaptiveMeshEnabled{false};
  std::atomic<bool> m_liveRaycastViewEnabled{false};
  std::atomic<bool> m_hasNewLiveData{false};
  std::atomic<bool> m_pointCloudExtracted{false};
  std::atomic<bool> m_adaptiveMeshExtracted{false};
  std::atomic<bool> m_raycastViewExtracted{false};
  bool m_semanticWarningShown = false;
  bool m_liveWarningShown = false;
  std::atomic<int> m_liveIntervalMs{1000};
  std::atomic<int> m_livePointCloudMode{0};
  int m_trackingState = 0;
  int m_integrationSuspended = 0;
  bool m_headsetJumping = false;  // the headset tracker's jump answer at this frame's pose update
  IEventHandlerManager* m_eventManager = nullptr;
  IEventHandler* m_log = nullptr;
  std::future<void> m_keyframeTask;
  std::recursive_mutex m_reconstructionMutex;
  std::recursive_mutex m_liveOutputMutex;
  // Guards the settings object against a host thread writing a key (strings above all) while the engine
  // reads it: the parameter operations, the presets, Init and each frame take it.
  std::recursive_mutex m_settingsMutex;

  // Live outputs (ReconstructionEngineLive.cpp): the extraction thread, its extractors, and the host
  // copy of the newest extraction with its sector lists (guarded by m_liveOutputMutex).
  std::unique_ptr<std::thread> m_liveThread;
  std::unique_ptr<CUDAPointCloud> g_pointCloud;
  std::unique_ptr<CUDADualMarchingCubes> g_dualMarchingCubes;
  // The plane colliders of the export and of the host's scene colliders, made on first use.
  std::unique_ptr<PlaneColliderExtractor> g_colliderExtractor;
  Vertex* _verticesBuff = nullptr;
  unsigned int _verticesNum = 0;
  int _vertSizeInByte = 0;
  unsigned int* _indexListBuff = nullptr;
  unsigned int _indexListNum = 0;
  int _sectorNum = 0;
  std::unique_ptr<int[]> _sectorIds;
  std::unique_ptr<int[]> _sectorVertNums;
  std::unique_ptr<int[]> _sectorIdxNums;
  int _sectorCapacity = 0;
  Vertex* _inValidPointsBuffer = nullptr;
  bool m_sectorFormatWarningShown = false;
  // The scene-object detector (ReconstructionEngineSceneObjects.cpp): made by the first registration of a
  // segmentation callback and kept by later ones, until the engine goes, so that a pointer handed out
  // never dangles. Read without a lock.
  std::atomic<IndoorObjSegmentation*> g_objectDetection{nullptr};
  std::unique_ptr<IndoorObjSegmentation> m_objectDetector;
  // Passes of the extraction thread that found the engine busy, and extractions made (tests, benchmark).
  std::atomic<int> m_liveSkippedPasses{0};
  std::atomic<int> m_liveExtractions{0};

  // Fault injection for the tests: called with the name of each stage of the pipeline's build after the
  // stage has made its object, and of each stage of the release after the stage has taken its object out
  // (before releasing it); an exception it throws fails that stage.
  std::function<void(const char* stage)> m_createStageHook;
  std::function<void(const char* stage)> m_releaseStageHook;

private:
  bool _InitRGBDSensor();
  // The build of Create; error events raised on the way leave it as exceptions, after it released what
  // it had built.
  bool _CreatePipeline();
  void _ReleasePipeline();
  void _ResetTrackingState();
  bool _Reconstruction();
  void _Track(const Quor::Matrix4x4& headsetPose, Quor::Matrix4x4& trackingResult);
  void _RenderAtVolumePose(const Quor::Matrix4x4& pose);
  // The scan and the ray cast from the pose; a cast of the same volume state from the same pose stands.
  void _CastAtVolumePose(const Quor::Matrix4x4& pose);
  void _JoinDeviceThread();
  void _LogGpuMemory(const std::string& stage);
  // Reports an exception caught at the boundary of an operation (info on the log, never throwing).
  void _ReportException(const char* operation, const char* text);
  // Runs the body of an operation; an exception is reported and the operation answers `failed`.
  template <class R, class F>
  R _Guarded(const char* operation, R failed, F&& body)
  {
    try {
      return body();
    } catch (const std::exception& e) {
      _ReportException(operation, e.what());
    } catch (...) {
      _ReportException(operation, "unknown");
    }
    return failed;
  }
  // The detector, made on first use (output axes as set then) and kept.
  void _CreateObjectDetection();
  void _ReleaseObjectDetection();
  // Warning 255 "Semantic fusion not enabled", once per engine.
  void _SemanticNotEnabled(const std::string& location);
  // The frame step's hand-over of the frame (and the sensor's labels) to semantic fusion.
  void _SemanticHandOver();
  // Waits for the fusion jobs (Stop) and releases the controller (Destroy); failures are reported.
  void _WaitSemanticJobs();
  void _ReleaseSemanticFusion();
  // Error events on the default handler raise; these report without letting it leave the engine.
  void _ErrorNoThrow(unsigned code, const std::string& message, const std::string& location);
  // Live outputs: the thread body, one pass of it, the host copies with their grouping, and the
  // teardown (joins the thread, frees the extractors and buffers) that Destroy runs first.
  void _LiveExtractionLoop();
  void _LiveExtractionPass();
  // `view` is the sector grid's camera view and `stored` the volume's host-store chunks, both copied
  // under the engine lock.
  void _GroupLivePointCloudSector(const CameraFrustum& view, const StoredChunks& stored);
  void _GroupLiveAdaptiveMeshSector(const CameraFrustum& view, const StoredChunks& stored);
  void _AppendEmptiedSectors(const CameraFrustum& view, const std::vector<int32_t>& listed,
                             const StoredChunks& stored);
  bool _DeliverLive(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte, int* sectorNum,
                    int* sectorIds, int* sectorVertNums, int* sectorIdxNums, unsigned int* indexListNum,
                    unsigned int* indexListBuff);
  void _StartLiveThread();
  void _LiveRaycastView(unsigned int* verticesNum, void* hostBuff, void** deviceBuff);
  void _ReleaseLiveOutputs();
  // Part of Reset: the live point cloud's buffer and counters zeroed (under the engine lock, which the
  // extraction holds, and the live-output lock, which the host copy holds).
  void _ResetLivePointCloud();

  StageTimes m_stageTimes;
  // The pose and volume state of the engine's last visibility scan, whose list the volume still holds
  // while the key matches.
  VolumeViewKey m_lastScan;
};
