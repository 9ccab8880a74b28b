// Stand-in for the reconstruction library's interface header while that header is not in this branch:
// the operations in their slot order as the module calls them, so that the module and its tests build.
// Only the reconstruction module's tests see this folder; it goes away when the library's own header
// is merged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quorcore/EventHandler.h"
#include "quorcore/ModelExporter.h"
#include "quorcore/Serializer.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

// Declares the abstract interface of a reconstruction object that callers reach through a pointer
// from a static create function. Setup, input, tracking, live extraction, export and semantic
// calls all go to that one object, and the class itself holds no data. The order of the virtual
// functions is the contract: one inserted, removed or moved shifts the slots after it, and a
// caller built against another order would land in the wrong function. Results come back as return
// values or through pointers and references that the caller passes in.
class QuorLabeledMeshObjectDetection;
namespace cv {
class Mat;
}

using SemanticSegmentationCallback = std::function<void(const unsigned char*, float*)>;

class QuorStaticReconstructionLib {
public:
  // The class is abstract and its constructor protected, so callers get an instance here and not
  // with new. Static functions take no slot in the virtual table.
  static QuorStaticReconstructionLib* CreateReconstructorInstance();
  // Takes no pointer, so it can only act on an instance that the library keeps track of itself.
  static void ReleaseReconstructorInstance();

  // The body copies nothing. Declaring it also suppresses the implicit default constructor, which
  // is why one is declared explicitly below.
  QuorStaticReconstructionLib(const QuorStaticReconstructionLib&) {}
  QuorStaticReconstructionLib& operator=(const QuorStaticReconstructionLib&) { return *this; }

  virtual bool ApplyConfigPreset(int preset) = 0;
  // A void pointer carries neither type nor size, so the id and type passed here must agree with
  // what value really points to; the compiler cannot check it.
  virtual bool SetParameter(int id, void* value, int type) = 0;
  virtual bool GetParameter(int id, void* value, int type) = 0;
  virtual bool Init() = 0;
  virtual bool Create() = 0;
  virtual bool Destroy() = 0;
  virtual bool Stop() = 0;
  virtual bool Start() = 0;
  virtual bool Reset() = 0;
  virtual bool SetInputDataRGB(const unsigned char* rgb, const float* depth, float depthScale) = 0;
  virtual bool SetInputDataRGBA(const void* rgba, const float* depth, float depthScale) = 0;
  virtual int RunTrackingProcess() = 0;
  virtual int IsTrackingLost() = 0;
  virtual int GetTrackingState() = 0;
  virtual float GetFPS() = 0;
  virtual int GetFrameCount() = 0;
  virtual bool HasNewTrackingResult() = 0;
  virtual void SetExternalCameraPose(const Quor::Matrix4x4& pose) = 0;
  virtual bool GetCameraPose(Quor::Matrix4x4& pose) = 0;
  virtual bool GetCameraPosition(float3& position) = 0;
  // The host forms take a plain pointer and can only fill memory the caller already owns, with no
  // size passed to check it against. The device forms take a pointer to a pointer, so they can
  // hand an address back instead.
  virtual bool GetSensorRawDepth_Host(float* depth) = 0;
  virtual bool GetSensorRawColor_Host(float4* color) = 0;
  virtual bool GetSensorRawDepth_Device(float** depth) = 0;
  virtual bool GetSensorRawColor_Device(float4** color) = 0;
  virtual bool GetRayCastWorldPos_Device(float4** target) = 0;
  virtual bool GetRayCastColor_Device(float4** target) = 0;
  virtual bool GetRayCastNormal_Device(float4** target) = 0;
  virtual void SetOutputNativeAxes(bool native) = 0;
  virtual void SetInputPoseNativeAxes(bool native) = 0;
  virtual bool SetLiveRaycastViewEnable(bool enable) = 0;
  virtual bool SetLiveAdaptiveMeshEnable(bool enable) = 0;
  virtual bool SetLivePointCloudEnable(bool enable) = 0;
  virtual void SetLivePointCloudMode(int mode) = 0;
  virtual void SetLiveExtractionInterval(int milliseconds) = 0;
  virtual void SetSectorEnable(bool enable) = 0;
  // Reports an index count but has no parameter for the indices themselves, unlike the point cloud
  // and mesh calls below.
  virtual bool GetLiveRaycastView(unsigned* vertexCount, void* vertices, int* vertexBytes,
                                  unsigned* indexCount) = 0;
  virtual bool GetLiveRaycastView_Device(unsigned* vertexCount, void** vertices, int* vertexBytes,
                                         unsigned* indexCount) = 0;
  // No capacity is passed for the vertex, index or sector arrays, so the signature alone cannot
  // guard against a buffer that is too short.
  virtual bool GetLivePointCloud(unsigned* vertexCount, void* vertices, int* vertexBytes, int* sectorCount,
                                 int* sectorIds, int* sectorVertexCounts, int* sectorIndexCounts,
                                 unsigned* indexCount, unsigned* indices) = 0;
  virtual bool GetLivePointCloud_Device(unsigned* vertexCount, void** vertices, int* vertexBytes,
                                        unsigned* indexCount, unsigned** indices) = 0;
  virtual bool GetLiveMesh(unsigned* vertexCount, void* vertices, int* vertexBytes, int* sectorCount,
                           int* sectorIds, int* sectorVertexCounts, int* sectorIndexCounts,
                           unsigned* indexCount, unsigned* indices, bool wholeScene) = 0;
  virtual bool GetLiveAdaptiveMesh(unsigned* vertexCount, void* vertices, int* vertexBytes, int* sectorCount,
                                   int* sectorIds, int* sectorVertexCounts, int* sectorIndexCounts,
                                   unsigned* indexCount, unsigned* indices) = 0;
  virtual bool GetSceneAdaptiveMesh(unsigned* vertexCount, void* vertices, int* vertexBytes, int* sectorCount,
                                    int* sectorIds, int* sectorVertexCounts, int* sectorIndexCounts,
                                    unsigned* indexCount, unsigned* indices) = 0;
  virtual bool GetLiveAdaptiveMesh_Device(unsigned* vertexCount, void** vertices, int* vertexBytes,
                                          unsigned* indexCount, unsigned** indices) = 0;
  virtual void GetSceneColliders(int colliderType, float3** positions, unsigned** indices,
                                 unsigned* subMeshCount, int** subMeshVertexCounts,
                                 int** subMeshIndexCounts) = 0;
  // Five bools stand in a row, so swapped arguments still compile. The call returns nothing, so a
  // failed export cannot be seen from the result.
  virtual void ExportModel(const std::string& path, Quor::ECoordinateSys system, bool textured,
                           bool saveAsObj, bool withColliders, bool saveColliderFile, bool unused) = 0;
  virtual bool IsAvailable() = 0;
  virtual Quor::Matrix4x4 GetDepthIntrinsics() = 0;
  virtual IEventHandlerManager* GetEventHandlerManager() = 0;
  // The callback receives two bare pointers and no dimensions, so both sides must already agree on
  // the image size. Invoking an empty std::function throws std::bad_function_call.
  virtual void RegisterSemanticSegmentationCallback(SemanticSegmentationCallback callback) = 0;
  virtual void SemanticFusion(int count) = 0;
  virtual void SemanticFusionFlushAllTasks() = 0;
  virtual void SemanticFusionSyncAfterConsume() = 0;
  // References need only the forward declaration of cv::Mat above; a caller that creates the
  // images must include the OpenCV header.
  virtual bool GetSemanticDebugImages(cv::Mat& colour, cv::Mat& depth, cv::Mat& label) = 0;
  virtual void ExportSceneObjectAttributes(Quor::ECoordinateSys system, std::string folder,
                                           unsigned labelMask, const std::vector<int>& maxObjects,
                                           bool unused, bool exportMeshes, bool* pauseSignal) = 0;
  virtual QuorLabeledMeshObjectDetection* GetLabeledMeshObjectDetection() = 0;
  virtual void PurgeSceneVolume() = 0;
  virtual void RestreamSceneVolume() = 0;
  virtual void RewindDataset(int frames) = 0;
  virtual bool IsDevModeFailDetection() = 0;

protected:
  QuorStaticReconstructionLib() = default;
  // Protected, so deleting through the interface pointer does not compile outside the class
  // hierarchy. Declared last, it leaves the slots of the operations before it undisturbed.
  virtual ~QuorStaticReconstructionLib() = default;
};
