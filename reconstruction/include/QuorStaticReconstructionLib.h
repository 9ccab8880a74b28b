// The room reconstruction's one entry point: an abstract interface whose operations are the whole
// behaviour of the static-scene reconstruction (input, tracking, volume, live outputs, export, semantic
// fusion), and a factory pair that hands out one process-wide instance. Callers never delete it.
//
//   QuorStaticReconstructionLib* r = QuorStaticReconstructionLib::CreateReconstructorInstance();
//   r->ApplyConfigPreset(0);
//   unsigned int source = 1;  r->SetParameter(2, &source, 3);   // dataset
//   std::string folder = "...";  r->SetParameter(3, &folder, 5);
//   r->Init();                                                   // ends in Reset: frames run at once
//   while (r->RunTrackingProcess() == 0) { Quor::Matrix4x4 pose; r->GetCameraPose(pose); }
//   QuorStaticReconstructionLib::ReleaseReconstructorInstance();
//
// The module framework calls the operations by their position in the table of virtual functions, so the
// order below is fixed: the destructor first, then the 59 operations numbered 1 to 59 in the comments.
// The factory pair is not synchronised (it is called from module creation and release only).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "QuorStaticReconstructionLibExport.h"
#include "quorcore/EventHandler.h"
#include "quorcore/ModelExporter.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

namespace cv {
class Mat;
}
class QuorLabeledMeshObjectDetection;

class QUOR_RECON_API QuorStaticReconstructionLib {
public:
  // The most sectors one live delivery lists (the caller's three sector arrays hold as many entries).
  static constexpr int kMaxLiveSectors = 1000000;

  // Results of RunTrackingProcess.
  enum TrackingProcessResult : int {
    ProcessOk = 0,           // a frame was imported (and reconstructed while processing is on)
    ProcessFailed = 1,       // the reconstruction step failed or an exception ended it
    ProcessDatasetEnd = 2,   // the dataset has no further frame ("Finish Dataset"), until Reset
    ProcessStopped = 3,      // Stop was called or Start never was
    ProcessNoLiveFrame = 4,  // the live source delivered nothing ("No RGBD Data")
  };
  // Values of GetTrackingState.
  enum TrackingState : int {
    TrackingOk = 0,             // tracked or relocalised
    TrackingLowConfidence = 1,  // integration suspended
    TrackingRelocalising = 2,   // a relocalisation attempt is under way; tracking is skipped
    TrackingFailed = 3,         // tracking failed or relocalisation gave up
    TrackingInitial = 4,        // the tracker's state after a reset
  };
  // The outcome of ExportSceneObjectAttributes: a code and, unless the export was done, what went wrong.
  enum SceneObjectExportCode : int {
    SceneObjectsExported = 0,       // at least one object written, nothing failed
    SceneObjectsFusionOff = 1,      // no semantic fusion: no segmentation callback since the last Init
    SceneObjectsNoVolume = 2,       // the engine holds no volume (not initialised)
    SceneObjectsFolderRefused = 3,  // the output folder is refused (it climbs out or is no folder)
    SceneObjectsWriteFailed = 4,    // a file could not be written, or an old one removed
    SceneObjectsNoneFound = 5,      // the export ran and found no object to write
    SceneObjectsFailed = 6,         // the export ended by an exception
    SceneObjectsCancelled = 7,      // the caller's cancel check held before the export ended
  };
  struct SceneObjectExportStatus {
    int code = SceneObjectsExported;
    std::string message;
    int objects = 0;  // objects written
    bool Exported() const { return code == SceneObjectsExported; }
  };
  // Asked by the exports between their steps (cubes, boxes, files): true ends the export early, with no
  // file left half written. Called on the export's thread; empty: never cancelled.
  using CancelCheck = std::function<bool()>;
  // The segmentation callback: (colour keyframe, 4 bytes a pixel; 15 class-major posterior planes).
  using SegmentationCallback = std::function<void(const unsigned char*, float*)>;

  // The process-wide instance, constructed on the first call; later calls return the same object.
  static QuorStaticReconstructionLib* CreateReconstructorInstance();
  // Deletes the instance when there is one (its settings and the event manager go with it).
  static void ReleaseReconstructorInstance();

  QuorStaticReconstructionLib(const QuorStaticReconstructionLib&);
  QuorStaticReconstructionLib& operator=(const QuorStaticReconstructionLib&);

protected:
  QuorStaticReconstructionLib();
  virtual ~QuorStaticReconstructionLib();  // 0

public:
  // Settings and lifecycle. Parameter types are the serializer's codes: 1 bool, 2 int, 3 unsigned,
  // 4 float, 5 std::string; value points to a variable of that type.
  virtual bool ApplyConfigPreset(int preset) = 0;                // 1, always true
  virtual bool SetParameter(int id, void* value, int type) = 0;  // 2
  virtual bool GetParameter(int id, void* value, int type) = 0;  // 3
  virtual bool Init() = 0;                                       // 4, sizes the volume, then Create
  virtual bool Create() = 0;                                     // 5
  virtual bool Destroy() = 0;                                    // 6, always true
  virtual bool Stop() = 0;                                       // 7, always true
  virtual bool Start() = 0;                                      // 8, always true
  virtual bool Reset() = 0;                                      // 9, always true

  // Per-frame driver.
  virtual bool SetInputDataRGB(const unsigned char* rgb, const float* depth, float depthScale) = 0;  // 10
  virtual bool SetInputDataRGBA(const void* rgba, const float* depth, float depthScale) = 0;         // 11
  virtual int RunTrackingProcess() = 0;  // 12, TrackingProcessResult

  // Results of the last frame.
  virtual int IsTrackingLost() = 0;         // 13, 1 while integration is suspended
  virtual int GetTrackingState() = 0;       // 14, TrackingState
  virtual float GetFPS() = 0;               // 15
  virtual int GetFrameCount() = 0;          // 16
  virtual bool HasNewTrackingResult() = 0;  // 17, true once per frame
  virtual void SetExternalCameraPose(const Quor::Matrix4x4& pose) = 0;  // 18, row-major headset pose
  virtual bool GetCameraPose(Quor::Matrix4x4& pose) = 0;                // 19
  virtual bool GetCameraPosition(float3& position) = 0;                 // 20
  virtual bool GetSensorRawDepth_Host(float* depth) = 0;                // 21, width x height floats
  virtual bool GetSensorRawColor_Host(float4* color) = 0;               // 22
  virtual bool GetSensorRawDepth_Device(float** depth) = 0;             // 23
  virtual bool GetSensorRawColor_Device(float4** color) = 0;            // 24
  virtual bool GetRayCastWorldPos_Device(float4** target) = 0;          // 25, copies into *target
  virtual bool GetRayCastColor_Device(float4** target) = 0;             // 26
  virtual bool GetRayCastNormal_Device(float4** target) = 0;            // 27
  virtual void SetOutputNativeAxes(bool native) = 0;                    // 28, false mirrors z of outputs
  virtual void SetInputPoseNativeAxes(bool native) = 0;                 // 29, false mirrors z of input poses
  virtual bool SetLiveRaycastViewEnable(bool enable) = 0;               // 30, returns the previous value

  // Live outputs (vertex buffers hold 40,000,000 bytes, index buffers 2,500,000 entries, sector arrays
  // kMaxLiveSectors entries: a delivery lists at most that many sectors, whatever the grid's size).
  virtual bool SetLiveAdaptiveMeshEnable(bool enable) = 0;       // 31
  virtual bool SetLivePointCloudEnable(bool enable) = 0;         // 32
  virtual void SetLivePointCloudMode(int mode) = 0;              // 33
  virtual void SetLiveExtractionInterval(int milliseconds) = 0;  // 34, at least 300
  virtual void SetSectorEnable(bool enable) = 0;                 // 35
  virtual bool GetLiveRaycastView(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                  unsigned int* indexListNum) = 0;  // 36
  virtual bool GetLiveRaycastView_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                         unsigned int* indexListNum) = 0;  // 37
  virtual bool GetLivePointCloud(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                 int* sectorNum, int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                                 unsigned int* indexListNum, unsigned int* indexListBuff) = 0;  // 38
  virtual bool GetLivePointCloud_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                        unsigned int* indexListNum, unsigned int** indexListBuff) = 0;  // 39
  virtual bool GetLiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte, int* sectorNum,
                           int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                           unsigned int* indexListNum, unsigned int* indexListBuff,
                           bool wholeScene) = 0;  // 40
  virtual bool GetLiveAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                   int* sectorNum, int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                                   unsigned int* indexListNum, unsigned int* indexListBuff) = 0;  // 41
  virtual bool GetSceneAdaptiveMesh(unsigned int* verticesNum, void* verticesBuff, int* vertSizeInByte,
                                    int* sectorNum, int* sectorIds, int* sectorVertNums, int* sectorIdxNums,
                                    unsigned int* indexListNum, unsigned int* indexListBuff) = 0;  // 42
  virtual bool GetLiveAdaptiveMesh_Device(unsigned int* verticesNum, void** verticesBuff, int* vertSizeInByte,
                                          unsigned int* indexListNum,
                                          unsigned int** indexListBuff) = 0;  // 43

  // Colliders and export. The scene colliders' buffers hold at least kSceneColliderMaxSubMeshes counts
  // each, kSceneColliderMaxVertices positions and kSceneColliderMaxIndices indices: whole sub-meshes are
  // copied in order while they fit, and the sub-mesh count says how many were.
  static constexpr unsigned int kSceneColliderMaxSubMeshes = 200;
  static constexpr unsigned int kSceneColliderMaxVertices = 50000;
  static constexpr unsigned int kSceneColliderMaxIndices = 100000;
  virtual void GetSceneColliders(int colliderType, float3** positions, unsigned int** indices,
                                 unsigned int* subMeshCount, int** vertexCounts,
                                 int** indexCounts) = 0;  // 44
  // A model export that does not write its mesh file, or is cancelled before its collider file, ends
  // with this code on the "Status" handler, the end as its text (the mesh file written ends with code 25
  // at 100, and the collider file after it with code 26 at 100).
  static constexpr unsigned kModelExportFailedEvent = 27;
  enum ModelExportEnd : int {
    ModelExportCancelled = 1,      // the caller's cancel check held
    ModelExportNothingToWrite = 2, // the mesh had no triangles
    ModelExportFailed = 3,         // not initialised, or an exception
    ModelExportWriteFailed = 5,    // a file could not be written whole (a full disk): none is in place
  };
  // A cancelled export writes no further file: the mesh file is written whole or not at all, and the
  // collider file after it likewise. The export's files are written beside their names and replace the
  // earlier files of those names only once all are whole; an export that could not write them all
  // leaves the earlier files as they were.
  virtual void ExportModel(const std::string& path, Quor::ECoordinateSys targetSystem, bool textured,
                           bool saveAsObj, bool withColliders, bool saveColliderFile, bool unused,
                           const CancelCheck& cancelled) = 0;  // 45

  // Information.
  virtual bool IsAvailable() = 0;                              // 46, always true
  virtual Quor::Matrix4x4 GetDepthIntrinsics() = 0;            // 47
  virtual IEventHandlerManager* GetEventHandlerManager() = 0;  // 48

  // Semantic fusion and scene objects.
  virtual void RegisterSemanticSegmentationCallback(SegmentationCallback callback) = 0;     // 49
  virtual void SemanticFusion(int count) = 0;                                               // 50
  virtual void SemanticFusionFlushAllTasks() = 0;                                           // 51
  virtual void SemanticFusionSyncAfterConsume() = 0;                                        // 52
  virtual bool GetSemanticDebugImages(cv::Mat& color, cv::Mat& depth, cv::Mat& label) = 0;  // 53
  // The pause signal, when given, is raised from the export's thread while the engine lock is given up
  // for a second after each detection step; the caller reads it from another thread. A cancelled export
  // (checked before every cube and every object) ends with SceneObjectsCancelled: the objects written
  // before are whole, each with its attribute and collider file, and a cancel during the first pass
  // leaves the folder as it was.
  virtual SceneObjectExportStatus ExportSceneObjectAttributes(Quor::ECoordinateSys targetSystem,
                                                              std::string outputFolder,
                                                              unsigned int labelMask,
                                                              const std::vector<int>& maxObjectNums,
                                                              bool unused, bool exportMeshes,
                                                              std::atomic<bool>* pauseSignal,
                                                              const CancelCheck& cancelled) = 0;  // 54
  // Valid for the engine's whole life: a new registration brings a new detector, and the ones handed out
  // before stay until the engine goes.
  virtual QuorLabeledMeshObjectDetection* GetLabeledMeshObjectDetection() = 0;  // 55

  // Volume operations and dataset control.
  virtual void PurgeSceneVolume() = 0;         // 56
  virtual void RestreamSceneVolume() = 0;      // 57
  virtual void RewindDataset(int frames) = 0;  // 58, dataset source only
  virtual bool IsDevModeFailDetection() = 0;   // 59
};
