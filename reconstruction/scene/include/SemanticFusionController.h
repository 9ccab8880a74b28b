// Semantic fusion: scene-class labels of keyframes fused into the voxels of the volume.
//
// The engine offers every processed frame (colour and pose) to QueueTask. The controller has one worker
// thread of its own, which owns the keyframe store and runs the controller's commands in the order they
// were given: a frame to decide on (external labels or cue, the fusion's keyframe navigator, or 5 s since
// the last keyframe, all by the time the frame was offered), a fusion of stored keyframes, a flush, the
// evaluation dump. A fusion has the keyframes segmented through the host's callback (15 class-major
// posterior planes per keyframe), takes the most likely class of every pixel and, under the engine lock,
// ray casts the model from each keyframe pose and fuses the labels into the voxels in view, each
// keyframe followed by a dense CRF refinement (DenseCRFRefiner.h). QueueTask and ExecuteTasks never
// wait; FlushTasks and DumpAllRayCastLabel return once every keyframe stored before them is fused. A
// failure inside a command is rethrown to whoever collects it: the next request of its kind, or a wait.
//
// The controller reads no global settings: the engine hands it a settings record at construction and
// again with every frame (UpdateSettings); every setting read while it runs comes from that live record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// What the controller uses of the engine. The functions answer the engine's objects at the moment of
// use, so that the controller sees the volume and ray caster the engine holds then.
struct SemanticFusionEngine {
  std::recursive_mutex* lock = nullptr;  // the engine lock (recursive)
  // The engine's current objects (each may be none, and each may be made again while the engine lives).
  std::function<SceneVolumeManager*()> volume;
  std::function<CUDARayCastSDF*()> rayCast;  // the engine's ray caster, label output on
  // The navigator of the fusion's keyframe choice, none for the 5 s rule alone. It must be the fusion's
  // own: frames another thread adds to it would change which frames become keyframes.
  std::function<Navigator*()> navigator;
  std::function<void()> restream;  // streams the volume back around the current camera
  // Milliseconds on a monotonic clock (none: the steady clock): the time a frame is offered, which the
  // queue pause and the 5 s rule compare.
  std::function<int64_t()> clockMs;
  // The engine keeps here the navigator it made for the fusion (navigator answers it); the record
  // outlives the controller.
  std::unique_ptr<Navigator> ownNavigator;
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
  // `posterior`: 15 planes of _numPixel floats or null. A frame offered within the queue pause (100 ms,
  // 0 with external labels) of the last one taken is dropped; one taken is copied and decided on by the
  // worker in its turn, whatever the worker is busy with.
  void QueueTask(const void* colour, const Quor::Matrix4x4& pose, const unsigned char* label,
                 const float* posterior);
  // Asks for a fusion of at most `maxKeyframes` stored keyframes; never waits. While an asked fusion
  // has not finished the request does nothing; the first request after it finished only collects it
  // (its failure rethrown here) and the next one starts the next fusion.
  void ExecuteTasks(int maxKeyframes);
  // Fuses every keyframe of the frames offered so far, after whatever the worker has still to do;
  // returns when they are fused. Its failure is rethrown.
  void FlushTasks();
  // The settings as they stand now: every setting read while the controller runs is read from here.
  void UpdateSettings(const SemanticFusionSettings& settings);
  // Wait until the asked fusions, or the frames offered, are done, and collect them; a failure they
  // raised is rethrown.
  void WaitExecuteTask();
  void WaitQueueTask();

  // The newest debug images, once per change of the fused count; the first call switches them on.
  bool GetLatestDebugImages(cv::Mat& colour, cv::Mat& depth, cv::Mat& label);
  // Fuses every keyframe (as FlushTasks), then ray casts every fused keyframe pose with the engine's
  // current volume and ray caster and writes its fused and own labels to "<dataset>/Eval". Runs on the
  // worker; returns when it is written, a failure rethrown.
  void DumpAllRayCastLabel();

  int QueuedCount() const { return _numQueued.load(); }
  int FusedCount() const { return _numFused.load(); }
  bool HasRefiner() const;
  DenseCRFRefiner* Refiner();
  bool ReleasesAfterFusion() const { return _releaseAfterFusion.load(); }
  bool DebugImagesOn() const { return _debugImagesOn.load(); }
  // An asked fusion (ExecuteTasks, a flush or a dump) not finished yet.
  bool FusionPending() const;
  // The stored label image and posteriors of keyframe k (null when none or released; for the tests,
  // valid until the keyframe is released or the controller destroyed).
  const unsigned char* KeyframeLabels(int k) const;
  const float* KeyframePosteriors(int k) const;
  Quor::Matrix4x4 KeyframePose(int k) const;
  // The time of this controller's last keyframe (the clock's milliseconds); none yet at construction,
  // so that the first frame qualifies.
  int64_t LastKeyframeTimeMs() const { return _lastKeyframeMs.load(); }
  void SetLastKeyframeTimeMs(int64_t ms) { _lastKeyframeMs.store(ms); }

  // The argmax of 15 class-major planes: label = 1 + the first largest plane above 0 (1 when none is),
  // and plane 0 becomes the winning value.
  static void LabelFromPosteriors(float* posteriors, unsigned char* labels, int numPixel);

private:
  struct Frame {
    std::unique_ptr<uint8_t[]> colour;
    Quor::Matrix4x4 pose;
    std::unique_ptr<unsigned char[]> label;
    std::unique_ptr<float[]> posterior;
    int64_t offeredMs = 0;
  };
  int64_t _NowMs() const;
  // Runs `command` on the worker after every command given before it.
  void _Post(std::function<void()> command);
  void _WorkerLoop();
  // Waits until `pending` (guarded by _commandLock) is 0.
  void _WaitUntilDone(const int& pending);
  // Fuses every stored keyframe on the worker's thread, the caller waiting; `then` follows on the worker.
  void _FlushAndWait(const std::function<void()>& then);

  // The worker's steps.
  void _QueueFrame(Frame& frame);
  void _ExecuteTasksAsync(int maxKeyframes);
  // Fuses keyframe `index` with the engine lock held. With `deferInference` the refinement only gathers
  // its voxels (true when it did): the caller runs the inference without the lock and writes back.
  bool _FuseTask(int index, bool deferInference = false);
  // Keyframe `index`'s label image and confidence plane into the device resources.
  void _UploadKeyframe(int index);
  void _DumpToTempBuffer(const uint8_t* colour, unsigned char* label, const float* posterior,
                         const float* deviceDepth, bool save);
  void _WriteDebugFiles(int number);
  // The label colour map, read at the first use (the working folder's file, else the one built in).
  const cv::Mat& _LabelColourMap();
  void _DumpAll();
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
  int _uploadedKeyframe = -1;  // the keyframe whose labels the device resources hold, until it is fused
  int _queuePauseMs = 100;
  // The keyframe store: the worker alone changes it, under _storeLock so that the accessors above can
  // read it from other threads; the worker reads it without the lock.
  mutable std::mutex _storeLock;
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
  mutable std::mutex _settingsLock;
  SemanticFusionSettings _liveSettings;
  SemanticFusionSettings _jobSettings;  // the worker's copy of the live record for the command it runs
  IEventHandler* _progress;
  std::mutex _debugImageLock;
  cv::Mat _debugColour;
  cv::Mat _debugDepth;
  cv::Mat _debugLabel;
  std::unique_ptr<DenseCRFRefiner> _refiner;
  bool _refinerDecided = false;
  // The instance's clocks and counters.
  std::atomic<int64_t> _lastKeyframeMs;
  std::atomic<int64_t> _lastOfferMs;  // the frame thread's: the last frame taken
  int _dumpNumber = 0;                // the keyframe debug dump's file number
  cv::Mat _colourMap;                 // the worker's

  // The worker and its commands.
  mutable std::mutex _commandLock;
  std::condition_variable _commandReady;
  std::condition_variable _commandDone;
  std::deque<std::function<void()>> _commands;
  bool _stopping = false;
  int _pendingFrames = 0;           // frames taken and not decided on yet
  int _pendingFusions = 0;          // fusions asked for (requests, flushes, dumps) and not finished
  bool _fusionUncollected = false;  // a request's fusion finished, not collected by a request or wait
  std::exception_ptr _queueFailure;
  std::exception_ptr _fusionFailure;
  std::thread _worker;  // last: started once everything above is made
};
