// Module type 5, "RigidReconstruction": observes the depth module and drives the process-wide
// reconstructor. For each depth frame it hands colour, depth and headset pose to the reconstructor, runs
// one tracking and integration step and publishes what the live extraction delivers (ray-cast view,
// live point cloud or live adaptive mesh, optionally grouped into sectors) with the camera pose and the
// frame count. On command it starts, stops and resets the reconstruction, switches the live outputs and
// exports the scene as mesh files under the export root's "Recons3DAsset/" folder. In the host's render
// event it copies the newest live geometry into the host's vertex and index buffers.
//
// Its file settings are RigidReconstructConfig (string parameter 21); its progress reporting lives in
// ReconstructionProgress.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RigidReconstructConfig.h"
#include "quorkx/Observer.h"

class QuorStaticReconstructionLib;
class ID3D11Buffer;

class RigidReconstructionModule : public Observer {
public:
  static constexpr const char* kName = "RigidReconstruction";
  static constexpr uint16_t kElementCount = ReconstructionElement_Count;

  // Element sizes of the output frame, in bytes.
  static constexpr int32_t kLiveVertexBytes = 80000000;
  static constexpr int32_t kLiveIndexBytes = 10000000;
  static constexpr int32_t kSectorArrayBytes = 4000000;
  static constexpr int32_t kColliderSubMeshSlots = 200;
  static constexpr int32_t kColliderVertexSlots = 50000;
  static constexpr int32_t kColliderIndexSlots = 100000;

  enum Element : uint16_t {
    kFrameCount = ReconstructionElement_FrameCount,
    kPose = ReconstructionElement_Pose,
    kVertexCount = ReconstructionElement_VertexCount,
    kVertexStride = ReconstructionElement_VertexStride,
    kVertices = ReconstructionElement_Vertices,
    kIndexCount = ReconstructionElement_IndexCount,
    kIndices = ReconstructionElement_Indices,
    kColliderKind = ReconstructionElement_ColliderKind,
    kColliderSubMeshCount = ReconstructionElement_ColliderSubMeshCount,
    kColliderVertexCounts = ReconstructionElement_ColliderVertexCounts,
    kColliderIndexCounts = ReconstructionElement_ColliderIndexCounts,
    kColliderVertices = ReconstructionElement_ColliderVertices,
    kColliderIndices = ReconstructionElement_ColliderIndices,
    kSectorCount = ReconstructionElement_SectorCount,
    kSectorIds = ReconstructionElement_SectorIds,
    kSectorVertexCounts = ReconstructionElement_SectorVertexCounts,
    kSectorIndexCounts = ReconstructionElement_SectorIndexCounts,
  };

  // The depth frame's elements the module reads.
  enum SourceElement : uint16_t {
    kSourceColour = DepthElement_Colour,
    kSourceDepth = DepthElement_Depth,
    kSourcePose = DepthElement_Pose
  };
  static constexpr int32_t kSourceColourBytes = 640 * 480 * 4;
  static constexpr int32_t kSourceDepthBytes = 640 * 480 * 4;

  enum Param : int {
    kParamFirstOwn = ReconstructionParam_ConfigFile,  // ids below belong to the reconstructor's settings
    kParamSensorIdx = ReconstructionParam_SensorIdx,
    kParamConfigFile = ReconstructionParam_ConfigFile,
    kParamQuality = ReconstructionParam_Quality,
    kParamExportCollider = ReconstructionParam_ExportCollider,
    kParamExportTextured = ReconstructionParam_ExportTextured,
    kParamExternalPose = ReconstructionParam_ExternalPose,
    kParamLiveRaycast = ReconstructionParam_LiveRaycast,
    kParamLivePointCloud = ReconstructionParam_LivePointCloud,
    kParamLiveAdaptiveMesh = ReconstructionParam_LiveAdaptiveMesh,
    kParamSceneColliders = ReconstructionParam_SceneColliders,
    kParamExportRoot = ReconstructionParam_ExportRoot,
    kParamLiveInterval = ReconstructionParam_LiveInterval,
    kParamSectors = ReconstructionParam_Sectors,
    kParamSegmentation = ReconstructionParam_Segmentation,
    kParamLiveSemantic = ReconstructionParam_LiveSemantic,
    kParamInstanceLimits = ReconstructionParam_SemanticInstanceLimits,
    kParamSemanticRefinement = ReconstructionParam_SemanticEnableRefinement,
    kParamHostVertexBuffer = ReconstructionParam_HostVertexBuffer,
    kParamHostIndexBuffer = ReconstructionParam_HostIndexBuffer,
  };

  enum Command : int {
    kCommandStart = ReconstructionCommand_Start,
    kCommandStop = ReconstructionCommand_Stop,
    kCommandFrameLog = ReconstructionCommand_FrameLog,
    kCommandLiveExtraction = ReconstructionCommand_LiveExtraction,
    kCommandPointCloudMode = ReconstructionCommand_PointCloudMode,
    kCommandExportBase = ReconstructionCommand_ExportBase,
    kCommandExport = ReconstructionCommand_Export,
    kCommandExportObjectsRight = ReconstructionCommand_ExportObjectsRight,
    kCommandSemanticExport = ReconstructionCommand_SemanticExport,
  };

  enum RunState : int { kRunning = 0, kStopped = 3 };

  // Module log codes of refusals and clamps.
  static constexpr unsigned kLogExportRefused = 50101;
  static constexpr unsigned kLogForeignSource = 50102;
  static constexpr unsigned kLogHostBufferSmall = 50103;
  static constexpr unsigned kLogSemanticHandlerMissing = 50104;
  static constexpr unsigned kLogPoseRefused = 50105;
  static constexpr unsigned kLogSemanticExportFailed = 50106;
  static constexpr unsigned kLogConfigRefused = 50110;  // a value of the configuration file

  // A scene-object export (its flush of the pending keyframes included) that reports no progress for this
  // long is cancelled and given up at the host (its worker is still awaited before the reconstructor
  // goes).
  static constexpr std::chrono::milliseconds kSemanticExportStallLimit{120000};

  RigidReconstructionModule();
  ~RigidReconstructionModule() override;

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override;
  int GetParameterFloatArray(int, void*) override;
  int GetParameterFloat(int id, float* out) override;
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int id, bool* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int id, const char* value) override;
  int SetParameterFloatArray(int id, const float* values) override;
  int SetParameterFloat(int id, float value) override;
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int id, bool value) override;
  void renderEvent(int eventId) override;
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // Progress listeners of the host (callback types 1 and 2), shared by the whole process.
  static void AddProgressCallback(void* callback);
  static void SetSemanticProgressCallback(void* callback);

  // State the tests read.
  int runState() const { return m_runState.load(); }
  int trackingResult() const { return m_trackingResult.load(); }
  bool exportRequested() const { return m_exportRequested.load(); }
  int exportCoordinateSystem() const { return m_exportCoordSys.load(); }
  std::string exportName();
  std::string exportRoot();
  // The path of the last export handed to the reconstructor (empty before any).
  std::string lastExportPath();
  const RigidReconstructConfig& configuration() const { return m_config; }
  QuorStaticReconstructionLib* reconstructor() const { return m_reconstructor; }
  bool frameLog() const { return m_frameLog.load(); }
  bool liveExtraction() const { return m_liveExtraction.load(); }
  int pointCloudMode() const { return m_pointCloudMode.load(); }
  // Tests shorten the stall limit of the scene-object export.
  void setSemanticExportStallLimit(std::chrono::milliseconds limit) { m_semanticStallLimit = limit; }

private:
  void commandEvents(int id, int intValue, bool boolValue, const std::string& text);
  void log(const std::string& message);
  // Hands the model export to the reconstructor: true when the path was accepted.
  bool runExport();
  void registerSegmentation();
  void runSemanticExport();
  // Answers every command 8 not taken up: each hears (50, error).
  void refuseSemanticRequests(int error, const std::string& message);
  // The worker thread: the flush of the pending keyframes (with `flush`), then the scene-object export;
  // its outcome goes to m_semanticCode and m_semanticMessage.
  void semanticWorker(int system, const std::string& path, const std::vector<int>& limits, bool flush);
  // Tells the host (callback type 2) and the module's log that the semantic export ended without its
  // objects.
  void reportSemanticFailure(int error, const std::string& message);
  // Waits for a scene-object export still running on its worker.
  void joinSemanticWorker();
  // At the module's end: cancels and awaits the worker, and answers every request not taken up.
  void endSemanticExports();
  bool readSourceFrame(FrameHandle input, const void*& colour, const void*& depth, const float*& pose);

  QuorStaticReconstructionLib* m_reconstructor = nullptr;
  RigidReconstructConfig m_config;
  std::mutex m_configMutex;  // the host loads the file while the module thread reads it
  const std::string m_colourSuffix = ".png";

  std::atomic<int> m_trackingResult{3};
  std::atomic<int> m_runState{kStopped};
  std::atomic<bool> m_frameLog{true};
  std::atomic<bool> m_liveExtraction{true};
  std::atomic<bool> m_liveRaycast{true};
  std::atomic<bool> m_liveAdaptiveMesh{false};
  std::atomic<bool> m_livePointCloud{false};
  std::atomic<bool> m_sectors{false};
  std::atomic<bool> m_sceneColliders{false};
  std::atomic<int32_t> m_colliderKind{0};  // Int 35: 0 convex, 1 box
  std::atomic<int> m_pointCloudMode{0};
  std::atomic<int> m_liveInterval{1000};
  std::atomic<bool> m_exportRequested{false};
  std::atomic<int> m_exportCoordSys{CoordinateSystem_MirrorZ};
  std::mutex m_exportMutex;  // export root, name and the last path: host thread and module thread
  std::string m_exportRoot = "./";
  std::string m_exportName = "AutoExport";
  std::string m_lastExportPath;

  std::atomic<ID3D11Buffer*> m_hostVertexBuffer{nullptr};
  std::atomic<ID3D11Buffer*> m_hostIndexBuffer{nullptr};
  std::atomic<bool> m_newGeometry{false};
  uint32_t m_reportedVertexNeed = 0;
  uint32_t m_reportedIndexNeed = 0;

  // The depth frame's colour and depth as the reconstructor takes them (module thread only).
  std::vector<uint32_t> m_engineColour;
  std::vector<float> m_engineDepth;

  float m_externalPose[16] = {};
  float m_commandFloat3[3] = {};
  int m_commandInt = 0;  // the last integer command value; under the input mutex
  float m_fps = 0.0f;
  int64_t m_lastFrameTime = 0;

  // Scene understanding.
  std::atomic<bool> m_segmentationRequested{false};
  std::atomic<bool> m_segmentationRegistered{false};
  std::atomic<bool> m_liveSemantic{false};
  // Commands 8 received and not yet taken up by the module thread: each is run or refused, and heard.
  std::atomic<int> m_semanticRequests{0};
  // The running scene-object export is to end (the module stops, or the export stalled).
  std::atomic<bool> m_semanticCancel{false};
  std::atomic<bool> m_semanticSettling{false};  // the worker's pause between the flush and the export
  // The scene-object export's worker and its outcome, under m_semanticMutex.
  std::thread m_semanticWorker;
  std::mutex m_semanticMutex;
  std::condition_variable m_semanticDone;
  bool m_semanticFinished = false;
  int m_semanticCode = 0;
  std::string m_semanticMessage;
  std::chrono::milliseconds m_semanticStallLimit = kSemanticExportStallLimit;
  std::mutex m_limitsMutex;
  int32_t m_instanceLimits[SemanticInstance_Count] = {};

  bool m_initialised = false;
  bool m_foreignSourceReported = false;
  bool m_releasedOnce = false;
};
