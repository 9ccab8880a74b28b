// Semantic fusion: scene-class labels of keyframes fused into the voxels of the volume.
//
// The engine offers every processed frame (colour and pose) to QueueTask. A queue job decides whether it
// is a keyframe (external labels or cue, the keyframe navigator, or 5 s since the last one) and stores it.
// ExecuteTasks starts a fusion job that has the stored keyframes segmented through the host's callback
// (15 class-major posterior planes per keyframe), takes the most likely class of every pixel and, under
// the engine lock, ray casts the model from each keyframe pose and fuses the labels into the voxels in
// view, each keyframe followed by a dense CRF refinement (DenseCRFRefiner.h). Neither request waits: a job
// still running makes the request return at once. A failure inside a job is rethrown to whoever collects
// it: the next request, or a wait.
//
// The controller reads no global settings: the engine hands it a settings record at construction and
// again with every frame (UpdateSettings), for the few settings read while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CUDARayCastSDF.h"
#include "DenseCRFRefiner.h"
#include "LabelFusion.h"
#include "quorgpu/Texture.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

class IEventHandler;
class Navigator;
class SceneVolumeManager;

using SemanticLabelId = uint8_t;
constexpr int kSemanticClasses = 15;
// In evaluation images: no model surface along the pixel's ray.
constexpr SemanticLabelId kLabelNoSurface = 16;

using SemanticSegmentationCallback = std::function<void(const unsigned char*, float*)>;

// The settings the controller works with, as the engine's settings stand.
struct SemanticFusionSettings {
  int adapterWidth = 640;
  int adapterHeight = 480;
  float sensorDepthMin = 0.4f;
  float sensorDepthMax = 4.0f;
  float SDFTruncation = 0.06f;
  float SDFRayIncrementFactor = 0.8f;
  float SDFRayThresSampleDistFactor = 50.5f;
  float SDFRayThresDistFactor = 50.0f;
  float3 streamingPos{0.0f, 0.0f, 3.0f};
  float streamingRadius = 4.0f;
  bool enableDebugDump = false;
  bool saveDebugDumpToFile = false;
  bool labelFromExternalSrc = false;
  bool kfCueFromExternalSrc = false;
  float confUpdateThres = 0.8f;
  float validLabelThres = 0.8f;
  bool enableRefinement = true;
  DenseCRFParams refine{1, 1.0f, 0.02f, 200, 0.1f, 10.0f, 0.1f, 3.0f, 5.0f, 10.0f, 1};
  bool colorInformation = true;
  float colorVoxelSize = 0.01f;
  float SDFVoxelSize = 0.01f;
  std::string datasetFolderPath;
  uint32_t voxelBlockCount = 0;  // the volume's blocks (the own ray caster's box list)
};

// What the controller uses of the engine. The pointers point at the engine's own members, so that the
// controller sees the volume, ray caster and navigator the engine holds at the moment of use.
struct SemanticFusionEngine {
  std::recursive_mutex* lock = nullptr;  // the engine lock (recursive)
  // The engine's current objects (each may be none, and each may be made again while the engine lives).
  std::function<SceneVolumeManager*()> volume;
  std::function<CUDARayCastSDF*()> rayCast;  // the engine's ray caster, label output on
  std::function<Navigator*()> navigator;
  std::function<void()> restream;  // streams the volume back around the current camera
};

// The device copy of one keyframe as the label fusion kernel reads it.
class SemanticRes {
public:
  SemanticRes(int width, int height);
  ~SemanticRes();
  SemanticRes(const SemanticRes&) = delete;
  SemanticRes& operator=(const SemanticRes&) = delete;

  void HostLabelFmtToTexObj(const unsigned char* rawLabel);
  // The first `planes` of the 15 posterior planes into slots 1 to `planes` (slot 1: the confidence
  // plane, the only one the label fusion reads).
  void HostPosteriorFmtToTexObj(const float* rawPosterior, int planes = 15);
  void DeviceDepthToTexObj(const float* rawDepth);

  Quor::gpu::Texture2D<float> depthTex;
  Quor::gpu::Texture2D<unsigned char> labelTex;
  VoxelHash::LabelTextures posteriorTex;
  int paramDataSize = 0;
  int width = 0;
  int height = 0;

private:
  template <class T>
  void _CreateArray(T** array, size_t* pitch, Quor::gpu::Texture2D<T>& tex, const char* statement, int line);

  float* depthArray = nullptr;
  size_t depthPitch = 0;
  unsigned char* labelArray = nullptr;
  size_t labelPitch = 0;
  float* posteriorArray[16] = {};
  size_t posteriorPitch[16] = {};
};

class SemanticFusionController {
public:
  SemanticFusionController(const SemanticFusionSettings& settings, const CudaCameraParams* camera,
                           const SemanticFusionEngine* engine, SemanticSegmentationCallback segmenter,
                           IEventHandler* progress, bool releaseAfterFusion);
  ~SemanticFusionController();
  SemanticFusionController(const SemanticFusionController&) = delete;
  SemanticFusionController& operator=(const SemanticFusionController&) = delete;

  // Frame thread; never waits. `colour`: _numPixel RGBA pixels; `label`: _numPixel bytes or null;
  // `posterior`: 15 planes of _numPixel floats or null.
  void QueueTask(const void* colour, const Quor::Matrix4x4& pose, const unsigned char* label,
                 const float* posterior);
  // Starts a fusion job for at most `maxKeyframes` stored keyframes; never waits.
  void ExecuteTasks(int maxKeyframes);
  // The settings as they stand now: the keyframe cue, the refinement switch and the dataset folder are
  // read from here while the controller runs.
  void UpdateSettings(const SemanticFusionSettings& settings);
  // Wait for the pending job and collect it; a failure the job raised is rethrown.
  void WaitExecuteTask();
  void WaitQueueTask();

  // The newest debug images, once per change of the fused count; the first call switches them on.
  bool GetLatestDebugImages(cv::Mat& colour, cv::Mat& depth, cv::Mat& label);
  // Ray casts every fused keyframe pose and writes its fused and own labels to "<dataset>/Eval".
  void DumpAllRayCastLabel();

  int QueuedCount() const { return _numQueued.load(); }
  int FusedCount() const { return _numFused.load(); }
  bool HasRefiner() const { return _refiner != nullptr; }
  DenseCRFRefiner* Refiner() { return _refiner.get(); }
  bool ReleasesAfterFusion() const { return _releaseAfterFusion.load(); }
  bool DebugImagesOn() const { return _debugImagesOn.load(); }
  // The stored label image and posteriors of keyframe k (null when none or released; for the tests).
  const unsigned char* KeyframeLabels(int k) const;
  const float* KeyframePosteriors(int k) const;
  Quor::Matrix4x4 KeyframePose(int k) const;
  // The time of the last keyframe, milliseconds on the monotonic clock, one value for the process.
  static int64_t LastKeyframeTimeMs();
  static void SetLastKeyframeTimeMs(int64_t ms);

  // The argmax of 15 class-major planes: label = 1 + the first largest plane above 0 (1 when none is),
  // and plane 0 becomes the winning value.
  static void LabelFromPosteriors(float* posteriors, unsigned char* labels, int numPixel);

private:
  void _QueueTaskAsync(std::unique_ptr<uint8_t[]> colour, Quor::Matrix4x4 pose,
                       std::unique_ptr<unsigned char[]> label, std::unique_ptr<float[]> posterior);
  void _ExecuteTasksAsync(int maxKeyframes);
  // Fuses keyframe `index` with the engine lock held. With `deferInference` the refinement only gathers
  // its voxels (true when it did): the caller runs the inference without the lock and writes back.
  bool _FuseTask(int index, bool deferInference = false);
  // Keyframe `index`'s label image and confidence plane into the device resources.
  void _UploadKeyframe(int index);
  void _DumpToTempBuffer(const uint8_t* colour, unsigned char* label, const float* posterior,
                         const float* deviceDepth, bool save);
  void _Progress(int percent);
  void _EnsureRefiner();
  SemanticFusionSettings _CurrentSettings() const;

  SemanticSegmentationCallback _segmenter;
  std::unique_ptr<CUDARayCastSDF> _rayCast;
  std::unique_ptr<SemanticRes> _res;
  const SemanticFusionEngine* _engine;
  std::atomic<int> _numQueued{0};
  std::atomic<int> _numFused{0};
  // The fused count at the last delivery of debug images (kept per controller, so that a new
  // controller's first images are not taken for ones already delivered).
  std::atomic<int> _delivered{0};
  std::future<void> _queueJob;
  std::future<void> _fusionJob;
  int _uploadedKeyframe = -1;  // the keyframe whose labels the device resources hold, until it is fused
  int _queuePauseMs = 100;
  std::vector<std::unique_ptr<uint8_t[]>> _colours;
  std::vector<std::unique_ptr<unsigned char[]>> _labels;
  std::vector<std::unique_ptr<float[]>> _posteriors;
  std::vector<Quor::Matrix4x4> _poses;
  int _numPixel = 0;
  int _width = 0;
  int _height = 0;
  CudaCameraParams _camera{};
  float3 _streamingOffset{};
  float _streamingRadius = 0.0f;
  std::atomic<bool> _releaseAfterFusion{true};
  std::atomic<bool> _debugImagesOn{false};
  bool _saveDebugImages = false;
  bool _labelsFromExternal = false;
  SemanticFusionSettings _settings;
  mutable std::mutex _settingsLock;
  SemanticFusionSettings _liveSettings;
  IEventHandler* _progress;
  mutable std::mutex _poseLock;
  mutable std::mutex _colourLock;
  mutable std::mutex _posteriorLock;
  std::mutex _debugImageLock;
  cv::Mat _debugColour;
  cv::Mat _debugDepth;
  cv::Mat _debugLabel;
  std::unique_ptr<DenseCRFRefiner> _refiner;
  bool _refinerDecided = false;
};
