/*
 * Picks keyframes from the colour frames offered to it and fuses their class labels into the voxel
 * volume. One worker thread runs the commands in the order given, so a frame is decided on before
 * any fusion requested after it. A fusion job segments the waiting keyframes, takes each pixel's
 * best class, then casts the model from each keyframe's pose and updates the voxels under the
 * engine lock, with an optional refinement. The keyframe store grows only on the worker, and the
 * fused and queued counts bound the part still waiting. Failures on the worker are kept until a
 * later call on the caller's side rethrows them.
 */
#include "SemanticFusionController.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SemanticImages.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;

namespace {
// The keyframe limit a flush passes; the job takes the smaller of this and the number waiting.
constexpr int kFlushAll = 65535;
// Once more than this has passed since the last keyframe, the next frame becomes one even if the
// navigator declines it.
constexpr int64_t kKeyframeIntervalMs = 5000;
const char* const kSegDump = "./SegDump/";
const std::vector<std::string> kSegDumpPrefixes{"color_", "depth_", "label_", "overlay_color_",
                                                "overlay_depth_"};
const std::vector<std::string> kEvalPrefixes{"FUSIONED_", "ORIGINAL_", "COLOR_FUSIONED_", "COLOR_ORIGINAL_"};
// Beside each keyframe's label images, the view they were cast from: a host that replays a recording
// through the modules cannot tell otherwise which frame, pose and camera a keyframe number stands for,
// so it could not compare the images with ground truth.
const std::vector<std::string> kEvalViewPrefixes{"CAMERA_"};

// Four lines of the row-major camera-to-world pose, then "fx fy cx cy width height" of the camera.
void WriteView(const std::string& path, const Quor::Matrix4x4& pose, const CudaCameraParams& camera)
{
  std::ofstream out(path);
  char line[160];
  // Nine significant digits are enough for a float to read back as exactly the same value.
  for (int r = 0; r < 4; ++r) {
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", double(pose(r, 0)), double(pose(r, 1)),
                  double(pose(r, 2)), double(pose(r, 3)));
    out << line;
  }
  std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g %u %u\n", double(camera.fx), double(camera.fy),
                double(camera.mx), double(camera.my), camera.m_imageWidth, camera.m_imageHeight);
  out << line;
}

std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }
IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

// A steady clock never jumps back when the system time is set, so the differences taken from it
// stay valid.
int64_t NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No keyframe or frame yet: the first frame offered always qualifies, whenever the clock started.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;

// Treats p as a point: the fourth column, the translation, is added in full.
float3 Apply(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) * p.z + m(0, 3),
                     m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) * p.z + m(1, 3),
                     m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) * p.z + m(2, 3));
}

// An encoder exception becomes false, so one image that cannot be written is reported and does not
// end the dump.
bool WriteImage(const std::string& path, const cv::Mat& image)
{
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    return false;
  }
}

// Rethrows a failure kept for its collector, which it then no longer holds.
void Rethrow(std::exception_ptr& failure)
{
  if (!failure) return;
  std::exception_ptr e = std::move(failure);
  failure = nullptr;
  std::rethrow_exception(e);
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Keyframe resources on the device

template <class T>
void SemanticRes::_CreateArray(T** array, size_t* pitch, gpu::Texture2D<T>& tex, const char* statement,
                               int line)
{
  // The driver may pad each row, so copies into the array have to step by the returned pitch and
  // not by the width.
  Quor::CheckCudaError(gpu::MallocPitch(array, pitch, sizeof(T) * static_cast<size_t>(width), height),
                       statement, At("SemanticRes::SemanticRes", line));
  // Point filtering returns stored values unblended. A mix of labels 3 and 7 could read as 5, a
  // class neither pixel has.
  tex = gpu::Texture2D<T>(*array, width, height, *pitch, gpu::FilterMode::Point);
}

// Posterior arrays are made for slots 1 to 15 and none for slot 0, which matches labels that start
// at 1.
SemanticRes::SemanticRes(int w, int h) : paramDataSize(w * h), width(w), height(h)
{
  _CreateArray(&labelArray, &labelPitch, labelTex,
               "cudaMallocArray(&labelArray, &labelChannelDescs, width, height)", __LINE__);
  _CreateArray(&depthArray, &depthPitch, depthTex,
               "cudaMallocArray(&depthArray, &depthChannelDescs, width, height)", __LINE__);
  for (int i = 1; i < 16; ++i)
    _CreateArray(&posteriorArray[i], &posteriorPitch[i], posteriorTex.textures[i],
                 "cudaMallocArray(&posteriorArray, &posteriorChannelDescs, width, height)", __LINE__);
}

// A destructor has nobody to report to, so the results of the frees are dropped.
SemanticRes::~SemanticRes()
{
  (void)gpu::Free(depthArray);
  (void)gpu::Free(labelArray);
  for (float* p : posteriorArray) (void)gpu::Free(p);
}

// The host image is tightly packed, one byte per pixel and width bytes per row, while the device
// side steps by its own pitch.
void SemanticRes::HostLabelFmtToTexObj(const unsigned char* rawLabel)
{
  Quor::CheckCudaError(gpu::Memcpy2D(labelArray, labelPitch, rawLabel, static_cast<size_t>(width), width,
                                     height, gpu::MemcpyHostToDevice),
                       "cudaMemcpyToArray(labelArray, 0, 0, rawLabel, sizeof(uchar)*paramDataSize, "
                       "cudaMemcpyHostToDevice)",
                       At("SemanticRes::HostLabelFmtToTexObj", __LINE__));
}

void SemanticRes::HostPosteriorFmtToTexObj(const float* rawPosterior, int planes)
{
  // Plane c goes to slot c + 1.
  const int end = std::max(0, std::min(planes, 15)) + 1;
  // The number of planes is clamped to 0 to 15: 1 gives end 2 and fills slot 1 alone, 0 or less
  // copies nothing, and 20 stops after slot 15.
  for (int i = 1; i < end; ++i)
    Quor::CheckCudaError(
        gpu::Memcpy2D(posteriorArray[i], posteriorPitch[i],
                      rawPosterior + static_cast<size_t>(paramDataSize) * (i - 1), sizeof(float) * width,
                      sizeof(float) * width, height, gpu::MemcpyHostToDevice),
        "cudaMemcpyToArrayAsync(posteriorArray, 0, 0, rawPosterior+paramDataSize*i, sizeof(float) * "
        "paramDataSize, cudaMemcpyHostToDevice, streamVec[i])",
        At("SemanticRes::HostPosteriorFmtToTexObj", __LINE__));
}

// Takes the ray caster's depth straight from device memory, with no trip through the host. The
// source must be packed and of the same width and height.
void SemanticRes::DeviceDepthToTexObj(const float* rawDepth)
{
  Quor::CheckCudaError(gpu::Memcpy2D(depthArray, depthPitch, rawDepth, sizeof(float) * width,
                                     sizeof(float) * width, height, gpu::MemcpyDeviceToDevice),
                       "cudaMemcpyToArray(depthArray, 0, 0, rawDepth, sizeof(float)*paramDataSize, "
                       "cudaMemcpyDeviceToDevice)",
                       At("SemanticRes::DeviceDepthToTexObj", __LINE__));
}

// ---------------------------------------------------------------------------------------------------
// Controller

SemanticFusionController::SemanticFusionController(const SemanticFusionSettings& settings,
                                                   const CudaCameraParams* camera,
                                                   const SemanticFusionEngine* engine,
                                                   SemanticSegmentationCallback segmenter,
                                                   IEventHandler* progress, bool releaseAfterFusion)
    : _segmenter(std::move(segmenter)),
      _engine(engine),
      _liveSettings(settings),
      _jobSettings(settings),
      _progress(progress),
      _lastKeyframeMs(kNever),
      _lastOfferMs(kNever)
{
  // A controller without either cannot report or fuse: construction stops here even when the default
  // handler is set not to raise its errors.
  if (progress == nullptr) {
    DefaultHandler()->Error(4095, "Event logger missing",
                            At("SemanticFusionController::SemanticFusionController", 34));
    throw std::invalid_argument("SemanticFusionController: event logger missing");
  }
  // Checked before the camera is dereferenced below and before the worker exists, so the throw
  // leaves no thread behind.
  if (engine == nullptr || camera == nullptr) {
    DefaultHandler()->Error(4095, "Reconstruction instance missing",
                            At("SemanticFusionController::SemanticFusionController", 36));
    throw std::invalid_argument("SemanticFusionController: reconstruction instance missing");
  }
  _width = settings.adapterWidth;
  _height = settings.adapterHeight;
  _numPixel = _width * _height;
  _camera = *camera;
  _streamingOffset = settings.streamingPos;
  _streamingRadius = settings.streamingRadius;

  RayCastParams rp{};
  rp.m_viewMatrix = Quor::Matrix4x4::Identity();
  rp.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  rp.m_maxNumRayZBoundBox = 15u * settings.voxelBlockCount;
  rp.m_minDepth = settings.sensorDepthMin;
  rp.m_maxDepth = settings.sensorDepthMax;
  // Both thresholds scale with the step. With a truncation of 0.1 and an increment factor of 0.8
  // the step is 0.08, and a sample factor of 10 then gives a sample threshold of 0.8.
  const float increment = settings.SDFRayIncrementFactor * settings.SDFTruncation;
  rp.m_rayIncrement = increment;
  rp.m_thresSampleDist = increment * settings.SDFRayThresSampleDistFactor;
  rp.m_thresDist = increment * settings.SDFRayThresDistFactor;
  // The fusion reads only depth from this caster; the dump with colours and labels uses the
  // engine's own.
  rp.m_useColor = false;
  rp.m_useLabel = false;
  _rayCast = std::make_unique<CUDARayCastSDF>(rp, _camera);

  // Without a segmenter there are no device resources, and _FuseTask then returns before it
  // touches the volume.
  if (_segmenter) _res = std::make_unique<SemanticRes>(_width, _height);

  _releaseAfterFusion = releaseAfterFusion;
  _debugImagesOn = settings.enableDebugDump;
  // Debug images are built only for keyframes that are kept, so switching them on overrides the
  // release.
  if (settings.enableDebugDump) _releaseAfterFusion = false;
  _saveDebugImages = settings.saveDebugDumpToFile;
  _labelsFromExternal = settings.labelFromExternalSrc;
  // Frames that bring their own labels must not be thinned out by time, so the pause is 0 for
  // them; otherwise at most one frame in 100 ms is taken.
  _queuePauseMs = _labelsFromExternal ? 0 : 100;
  _EnsureRefiner();
  // Started last, because the worker uses the members set above.
  _worker = std::thread([this] { _WorkerLoop(); });
}

SemanticFusionController::~SemanticFusionController()
{
  // The commands given are done first (the fusion asked for included); nothing escapes a destructor: a
  // failure not collected before is dropped here.
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    // Set under the lock: otherwise the worker could test the flag, miss the notification and
    // sleep on, and the join would never return.
    _stopping = true;
  }
  _commandReady.notify_all();
  if (_worker.joinable()) _worker.join();
}

// The engine may supply the clock; the queue pause and the keyframe interval then both run on its
// time.
int64_t SemanticFusionController::_NowMs() const { return _engine->clockMs ? _engine->clockMs() : NowMs(); }

void SemanticFusionController::_Post(std::function<void()> command)
{
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    _commands.push_back(std::move(command));
  }
  _commandReady.notify_one();
}

void SemanticFusionController::_WorkerLoop()
{
  for (;;) {
    std::function<void()> command;
    {
      std::unique_lock<std::mutex> lock(_commandLock);
      _commandReady.wait(lock, [this] { return _stopping || !_commands.empty(); });
      // An empty queue here means the controller is stopping. Commands still waiting at that point
      // are run first, one per round.
      if (_commands.empty()) return;
      command = std::move(_commands.front());
      _commands.pop_front();
    }
    // Run without the lock, so callers can go on posting while a long fusion is under way. An
    // exception leaving the command would end the program, which is why each posted command
    // catches its own.
    command();  // keeps its own failure for its collector and counts itself done
  }
}

// The counter comes by reference so that each wake-up reads its present value; a copy would never
// reach 0.
void SemanticFusionController::_WaitUntilDone(const int& pending)
{
  std::unique_lock<std::mutex> lock(_commandLock);
  _commandDone.wait(lock, [&pending] { return pending == 0; });
}

// Turns false when the job ends, even if its result has not been collected yet.
bool SemanticFusionController::FusionPending() const
{
  std::lock_guard<std::mutex> lock(_commandLock);
  return _pendingFusions > 0;
}

SemanticFusionSettings SemanticFusionController::_CurrentSettings() const
{
  std::lock_guard<std::mutex> lock(_settingsLock);
  return _liveSettings;
}

// A fusion job copies these settings when it starts, so a change never falls in the middle of one.
// What the constructor took over, such as image size, streaming radius, ray steps and queue pause,
// stays as it was.
void SemanticFusionController::UpdateSettings(const SemanticFusionSettings& settings)
{
  std::lock_guard<std::mutex> lock(_settingsLock);
  _liveSettings = settings;
}

// The decision falls once, when refinement is on and a volume exists, and it stands even if it is
// against a refiner. Until then every keyframe fused asks again.
void SemanticFusionController::_EnsureRefiner()
{
  if (_refinerDecided || !_jobSettings.enableRefinement) return;
  SceneVolumeManager* volume = _engine->volume ? _engine->volume() : nullptr;
  if (volume == nullptr) return;  // decided once the volume exists
  _refinerDecided = true;
  const SemanticFusionSettings& s = _jobSettings;
  // The ratio of the voxel sizes, rounded: 0.01 over 0.005 gives 2 and is refused, equal sizes
  // give 1 and pass. Without colour information it is 0, which is refused too.
  const int subdivision =
      s.colorInformation ? std::max(1, static_cast<int>(std::lround(s.SDFVoxelSize / s.colorVoxelSize))) : 0;
  if (subdivision != 1) {
    DefaultHandler()->Info(0, "Geometry/color must be of same resolution! DenseCRF will not run", 1);
    return;
  }
  // Built before the store lock is taken, so readers of the keyframes do not wait for it.
  auto refiner = std::make_unique<DenseCRFRefiner>(s.refine, volume->GetHashParams());
  if (!refiner->IsUsable()) return;
  std::lock_guard<std::mutex> lock(_storeLock);  // HasRefiner and Refiner read it from other threads
  _refiner = std::move(refiner);
}

bool SemanticFusionController::HasRefiner() const
{
  std::lock_guard<std::mutex> lock(_storeLock);
  return _refiner != nullptr;
}

// The pointer remains good after the lock is released: the refiner is set at most once and lives
// as long as the controller.
DenseCRFRefiner* SemanticFusionController::Refiner()
{
  std::lock_guard<std::mutex> lock(_storeLock);
  return _refiner.get();
}

// Null for a number out of range, but also for a keyframe not yet labelled or already released.
// The pointer is lent: with release after fusion on, the buffer goes at the end of its job.
const unsigned char* SemanticFusionController::KeyframeLabels(int k) const
{
  std::lock_guard<std::mutex> lock(_storeLock);
  return k >= 0 && k < static_cast<int>(_labels.size()) ? _labels[static_cast<size_t>(k)].get() : nullptr;
}

// Once the labels have been derived here, the first plane holds each pixel's confidence and no
// longer the score of class 0.
const float* SemanticFusionController::KeyframePosteriors(int k) const
{
  std::lock_guard<std::mutex> lock(_storeLock);
  return k >= 0 && k < static_cast<int>(_posteriors.size()) ? _posteriors[static_cast<size_t>(k)].get()
                                                            : nullptr;
}

// An unknown number gives the identity, which cannot be told from a real identity pose, so check
// the range first.
Quor::Matrix4x4 SemanticFusionController::KeyframePose(int k) const
{
  std::lock_guard<std::mutex> lock(_storeLock);
  return k >= 0 && k < static_cast<int>(_poses.size()) ? _poses[static_cast<size_t>(k)]
                                                       : Quor::Matrix4x4::Identity();
}

void SemanticFusionController::_Progress(int percent) { _progress->Info(48, std::to_string(percent), 2); }

// Copies what it takes before it returns, so the caller may reuse its buffers at once. They must
// have the adapter's size: four bytes per pixel for colour, one for labels and kSemanticClasses
// floats for posteriors. A failure from an earlier frame is thrown here, and the frame offered
// with this call is then not taken.
void SemanticFusionController::QueueTask(const void* colour, const Quor::Matrix4x4& pose,
                                         const unsigned char* label, const float* posterior)
{
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    Rethrow(_queueFailure);
  }
  // The queue pause: a frame within it of the last one taken is dropped without a copy.
  const int64_t now = _NowMs();
  // Measured from the last frame taken, not the last one offered: with a pause of 100, frames at
  // 0, 60 and 110 ms give 0 and 110. The starting value is half the lowest int64, so this
  // subtraction cannot overflow.
  if (now - _lastOfferMs.load() < _queuePauseMs) return;
  _lastOfferMs.store(now);
  // With the dataset's labels only a frame that brings them is a keyframe: the others are not copied.
  if (_labelsFromExternal && posterior == nullptr) return;
  // Shared, because std::function requires a copyable callable and the frame's own buffers cannot
  // be copied.
  auto frame = std::make_shared<Frame>();
  const size_t n = static_cast<size_t>(_numPixel);
  frame->colour.reset(new uint8_t[n * 4]);
  std::memcpy(frame->colour.get(), colour, n * 4);
  frame->pose = pose;
  if (label != nullptr) {
    frame->label.reset(new unsigned char[n]);
    std::memcpy(frame->label.get(), label, n);
  }
  if (posterior != nullptr) {
    frame->posterior.reset(new float[n * kSemanticClasses]);
    std::memcpy(frame->posterior.get(), posterior, n * kSemanticClasses * sizeof(float));
  }
  // The time of the offer, not of the decision: a fusion ahead in the queue may delay the worker,
  // and that must not stretch the keyframe interval.
  frame->offeredMs = now;
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    // Counted before it is posted; otherwise a waiting caller could find 0 while the command is
    // still to run.
    ++_pendingFrames;
  }
  _Post([this, frame] {
    std::exception_ptr failure;
    try {
      _QueueFrame(*frame);
    } catch (...) {
      failure = std::current_exception();
    }
    // A keyframe's buffers have moved to the store by now, so this frees those of a rejected
    // frame, and does so before anyone waiting is told it is done.
    frame->colour.reset();
    frame->label.reset();
    frame->posterior.reset();
    {
      std::lock_guard<std::mutex> lock(_commandLock);
      // A newer failure replaces one not yet collected; a success leaves the older one in place.
      if (failure) _queueFailure = failure;
      --_pendingFrames;
    }
    _commandDone.notify_all();
  });
}

void SemanticFusionController::_QueueFrame(Frame& frame)
{
  bool keyframe = false;
  if (_labelsFromExternal) {
    keyframe = frame.posterior != nullptr;
  } else if (_CurrentSettings().kfCueFromExternalSrc) {
    // Here a label image serves only as the signal. Its contents are dropped, and the segmenter
    // labels the keyframe later.
    keyframe = frame.label != nullptr;
    frame.label.reset();
    frame.posterior.reset();
  } else {
    Navigator* navigator = _engine->navigator ? _engine->navigator() : nullptr;
    if (navigator != nullptr) {
      const int before = navigator->GetNumKeyframes();
      // The navigator is judged by its number of keyframes: a change means it took this frame.
      const int after =
          navigator->AddKeyframe(reinterpret_cast<const uchar4*>(frame.colour.get()), frame.pose);
      keyframe = after != before;
    }
    // Also applies without a navigator, when keyframes come by time alone. With the last one at
    // 1000 ms, a frame at 6000 is not yet due and one at 6001 is.
    if (frame.offeredMs - _lastKeyframeMs.load() > kKeyframeIntervalMs) keyframe = true;
  }
  if (!keyframe) return;
  _lastKeyframeMs.store(frame.offeredMs);
  const int number = _numQueued.load();
  {
    // The four lists grow together, so one index fits them all. A posterior or label the frame did
    // not bring is stored as null, which tells the job to make it.
    std::lock_guard<std::mutex> lock(_storeLock);
    _colours.push_back(std::move(frame.colour));
    _poses.push_back(frame.pose);
    _posteriors.push_back(std::move(frame.posterior));
    _labels.push_back(std::move(frame.label));
  }
  DefaultHandler()->Info(0, "[SemanticCtrl] queue task " + std::to_string(number), 1);
  // Raised only after the lists have grown, so every number below the count has its entries.
  _numQueued.fetch_add(1);
}

// Returns without waiting for the fusion. Called once per frame it goes through a cycle: one call
// starts a job, calls during the job do nothing, the first call after it collects the result, and
// the next may start another.
void SemanticFusionController::ExecuteTasks(int maxKeyframes)
{
  bool work = false;
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    if (_pendingFusions > 0) return;  // still running
    if (_fusionUncollected) {
      // Finished since the last request: this one collects it (its failure rethrown) and starts none,
      // so that the fusion leaves the frame steps one request in two while keyframes wait.
      _fusionUncollected = false;
      Rethrow(_fusionFailure);
      return;
    }
    // Frames offered but not yet decided on are not in the queued count, so they may be left for a
    // later request.
    work = _numFused.load() < _numQueued.load();
    if (work) ++_pendingFusions;
  }
  if (!work) {
    _Progress(100);
    return;
  }
  _Post([this, maxKeyframes] {
    std::exception_ptr failure;
    try {
      _jobSettings = _CurrentSettings();
      _ExecuteTasksAsync(maxKeyframes);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(_commandLock);
      // Null after a success, in which case collecting it throws nothing.
      _fusionFailure = failure;
      _fusionUncollected = true;
      --_pendingFusions;
    }
    _commandDone.notify_all();
  });
}

// Blocks until the worker has fused all waiting keyframes and run the given step. It must not be
// called on the worker itself, which would then wait for a command only it can run.
void SemanticFusionController::_FlushAndWait(const std::function<void()>& then)
{
  // The frames offered before are decided on first (they were given first), so every keyframe among
  // them is fused.
  std::exception_ptr failure;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(_commandLock);
    // While this is counted, ExecuteTasks starts no job of its own.
    ++_pendingFusions;
  }
  // Capturing locals by reference is sound only because this function does not return before done
  // is set.
  _Post([&] {
    std::exception_ptr caught;
    try {
      _jobSettings = _CurrentSettings();
      if (_numFused.load() < _numQueued.load()) {
        _ExecuteTasksAsync(kFlushAll);
      } else {
        _Progress(100);
      }
      // Runs on the worker after the fusion, so no other job can change the keyframes meanwhile.
      // It is skipped if the fusion throws.
      if (then) then();
    } catch (...) {
      caught = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(_commandLock);
      // The flush collects a finished request's job too; a failure of that job, whose keyframes the
      // flush fused again, still reaches the caller.
      failure = caught ? caught : _fusionFailure;
      _fusionFailure = nullptr;
      _fusionUncollected = false;
      done = true;
      --_pendingFusions;
    }
    _commandDone.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(_commandLock);
    // Waits for its own flag, since another thread's request could keep the shared counter above
    // 0.
    _commandDone.wait(lock, [&done] { return done; });
  }
  if (failure) std::rethrow_exception(failure);
}

void SemanticFusionController::FlushTasks() { _FlushAndWait(nullptr); }

void SemanticFusionController::WaitExecuteTask()
{
  _WaitUntilDone(_pendingFusions);
  std::lock_guard<std::mutex> lock(_commandLock);
  // Cleared even without a failure, so that the next ExecuteTasks starts a job instead of spending
  // its call on collecting this one.
  _fusionUncollected = false;
  Rethrow(_fusionFailure);
}

void SemanticFusionController::WaitQueueTask()
{
  _WaitUntilDone(_pendingFrames);
  std::lock_guard<std::mutex> lock(_commandLock);
  Rethrow(_queueFailure);
}

// Works in place: if class 1 scores highest with 0.7, the pixel gets label 2 and its entry in the
// first plane becomes 0.7. A second run on the same buffer would take that confidence for the
// score of class 0.
void SemanticFusionController::LabelFromPosteriors(float* posteriors, unsigned char* labels, int numPixel)
{
  cv::Mat view(1, numPixel, CV_8UC1, labels);
  const size_t plane = static_cast<size_t>(numPixel);
  // OpenCV may spread the pixels over threads. Each call touches only its own pixel's entries in
  // the planes, so no lock is needed.
  view.forEach<uchar>([&](uchar& l, const int* pos) {
    const size_t i = static_cast<size_t>(pos[1]);
    float best = 0.0f;
    int index = 0;
    for (int c = 0; c < kSemanticClasses; ++c) {
      const float v = posteriors[plane * c + i];
      // Strictly greater, so a tie goes to the lower class, and a pixel with no score above 0 gets
      // label 1 with confidence 0.
      if (v > best) {
        best = v;
        index = c;
      }
    }
    l = static_cast<uchar>(index + 1);
    posteriors[i] = best;
  });
}

// Runs in two phases: the segmenter and the argmax first, without the engine lock, then the voxel
// updates under it. If anything throws, the fused count stays where it was and the next job takes
// the same keyframes again, reusing labels already stored.
void SemanticFusionController::_ExecuteTasksAsync(int maxKeyframes)
{
  const int start = _numFused.load();
  const int end = _numQueued.load();
  const int n = end - start;
  const int count = std::max(0, std::min(maxKeyframes, n));
  const size_t pixels = static_cast<size_t>(_numPixel);

  for (int l = 0; l < count; ++l) {
    const int k = start + l;
    // Divided by all that wait, not by those this job takes: with 4 waiting and a limit of 2, the
    // steps are 0, 12, 50, 62 and then 100.
    _Progress(static_cast<int>(50.0f * static_cast<float>(l) / static_cast<float>(n)));
    // The store is the worker's: the segmenter runs holding no lock, and frames go on being offered.
    const uint8_t* colour = _colours[static_cast<size_t>(k)].get();
    DefaultHandler()->Info(0, "[SemanticCtrl] execute task " + std::to_string(k), 1);
    if (!_posteriors[static_cast<size_t>(k)]) {
      // Stored only once the segmenter has filled it: a segmenter that fails leaves the keyframe
      // without posteriors, so that the next job segments it again.
      std::unique_ptr<float[]> posterior(new float[pixels * kSemanticClasses]());
      _segmenter(colour, posterior.get());
      // Held only while the pointer is stored, because the getters read the list from other
      // threads.
      std::lock_guard<std::mutex> lock(_storeLock);
      _posteriors[static_cast<size_t>(k)] = std::move(posterior);
    }
    // Labels that came with the frame are kept, and its posteriors then stay just as they were
    // offered.
    if (!_labels[static_cast<size_t>(k)]) {
      std::unique_ptr<unsigned char[]> label(new unsigned char[pixels]);
      LabelFromPosteriors(_posteriors[static_cast<size_t>(k)].get(), label.get(), _numPixel);
      std::lock_guard<std::mutex> lock(_storeLock);
      _labels[static_cast<size_t>(k)] = std::move(label);
    }
  }

  // The first keyframe's labels and confidences are the controller's own data: they go to the device
  // before the engine lock is taken, so that the frame steps do not wait for the copies.
  if (count > 0) _UploadKeyframe(start);
  // The last keyframe's refinement infers without the engine lock: its voxels are gathered under the
  // lock, the reconstruction goes on while the inference runs on the copies, and the labels go back under
  // the lock, into the blocks wherever they lie by then. The labels are those of a refinement at the
  // gathering, as the keyframes before it have (the next keyframe's fusion reads them).
  SceneVolumeManager* gatheredFrom = nullptr;
  uint64_t gatheredResets = 0;
  {
    std::lock_guard<std::recursive_mutex> engineLock(*_engine->lock);
    for (int i = start; i < start + count; ++i) {
      _Progress(50 + static_cast<int>(50.0f * static_cast<float>(i - start) / static_cast<float>(n)));
      // Only the job's last keyframe may defer its inference; the earlier ones must be refined at
      // once because the next fusion builds on their labels.
      if (_FuseTask(i, i + 1 == start + count)) {
        gatheredFrom = _engine->volume();
        // Remembered with the volume's address: a reset empties the volume but leaves it at the
        // same address.
        gatheredResets = gatheredFrom->GetResetCount();
      }
    }
    // Each keyframe moved the streaming to its own pose, so the engine's hook, if there is one,
    // runs once after the last of them and under the same lock.
    if (_engine->restream) _engine->restream();
    // With an inference still to come, the keyframes are not counted until its labels are back.
    if (gatheredFrom == nullptr) {
      _Progress(100);
      _numFused.store(start + count);
    }
  }
  if (gatheredFrom != nullptr) {
    // The inference on four of the pool's threads: it no longer holds up the frame steps, and it leaves
    // them the rest of the cores.
    const int threads = omp_get_max_threads();
    // The setting holds for later parallel regions started by this thread, so both ways out
    // restore it. With fewer than four threads the number stays as it is.
    omp_set_num_threads(std::min(threads, 4));
    try {
      _refiner->Infer();
      omp_set_num_threads(threads);
    } catch (...) {
      omp_set_num_threads(threads);
      _refiner->Finish();  // the keyframes count as not fused: the next job fuses them again
      throw;
    }
    {
      std::lock_guard<std::recursive_mutex> engineLock(*_engine->lock);
      SceneVolumeManager* volume = _engine->volume();
      // A volume emptied or replaced meanwhile holds none of the gathered voxels any more.
      if (volume == gatheredFrom && volume->GetResetCount() == gatheredResets) {
        _refiner->WriteBack(*volume);
        volume->NoteChanged();
      }
      _Progress(100);
      _numFused.store(start + count);
    }
    _refiner->Finish();
  }

  // Reached only when nothing threw, so a keyframe that must be fused again still has its data.
  // The slots remain as null and the poses are kept, so the numbering does not shift.
  if (_releaseAfterFusion.load()) {
    std::lock_guard<std::mutex> lock(_storeLock);
    for (int i = start; i < start + count; ++i) {
      _colours[static_cast<size_t>(i)].reset();
      _labels[static_cast<size_t>(i)].reset();
      _posteriors[static_cast<size_t>(i)].reset();
    }
  }
}

void SemanticFusionController::_UploadKeyframe(int index)
{
  if (!_res) return;
  unsigned char* label = _labels[static_cast<size_t>(index)].get();
  const float* posterior = _posteriors[static_cast<size_t>(index)].get();
  // After the argmax the first plane holds each pixel's confidence, the only plane the update reads:
  // the other 14 stay on the host.
  _res->HostPosteriorFmtToTexObj(posterior, 1);
  _res->HostLabelFmtToTexObj(label);
  // Noted so that _FuseTask does not copy the same keyframe again under the engine lock.
  _uploadedKeyframe = index;
}

// Returns true only if voxels were gathered and wait for Infer. The caller must hold the engine
// lock, since the volume's pose and its streaming are changed here.
bool SemanticFusionController::_FuseTask(int index, bool deferInference)
{
  SceneVolumeManager* volume = _engine->volume();
  if (volume == nullptr || !_res) return false;
  _EnsureRefiner();
  const Quor::Matrix4x4 pose = _poses[static_cast<size_t>(index)];
  // Streams around a point given in camera coordinates: an offset of (0, 0, 2) puts the centre two
  // units along the camera's z axis, in world space.
  volume->UpdateStreaming(Apply(pose, _streamingOffset), _streamingRadius, 1);
  volume->m_cameraToWorld = pose;
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  // A pose that cannot be inverted falls back to the identity, so no half-computed matrix is used.
  if (!pose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
  volume->m_worldToCamera = inverse;
  // The parameters go out twice: first with the new pose, which the scan for visible blocks needs,
  // then with the number of blocks the scan found.
  DataProcessUtil::UpdateConstCudaHashParams(*volume);
  volume->m_numVisibleBlocks = volume->GetSceneData().ScanVoxelInFrustum(*volume);
  DataProcessUtil::UpdateConstCudaHashParams(*volume);
  volume->NoteChanged();

  // Cast also when nothing is in view: the rendering is then cleared instead of showing the last
  // keyframe's model.
  _rayCast->render(volume->GetSceneData(), *volume, pose);
  const float* depth = _rayCast->getRayCastData().d_depth;
  unsigned char* label = _labels[static_cast<size_t>(index)].get();
  const float* posterior = _posteriors[static_cast<size_t>(index)].get();
  _res->DeviceDepthToTexObj(depth);
  if (_uploadedKeyframe != index) _UploadKeyframe(index);
  // The device holds one keyframe at a time. Forgetting the number makes a later fusion of the
  // same one upload its data again.
  _uploadedKeyframe = -1;
  UpdateLabelVoxelAsymCUDA(volume->GetSceneData(), *volume, _res->depthTex, _res->labelTex,
                           _res->posteriorTex);

  // Built before the refinement below, and after the voxel update, which works from the copies on
  // the device.
  if (_debugImagesOn.load() && !_releaseAfterFusion.load())
    _DumpToTempBuffer(_colours[static_cast<size_t>(index)].get(), label, posterior, depth, _saveDebugImages);
  bool gathered = false;
  // The setting is that of the running job, so turning refinement off leaves an existing refiner
  // unused, not destroyed.
  if (_refiner && _jobSettings.enableRefinement) {
    if (deferInference) {
      gathered = _refiner->Gather(volume->GetSceneData(), *volume);
    } else {
      _refiner->Refine(volume->GetSceneData(), *volume);
    }
    volume->NoteChanged();
  }
  return gathered;
}

// ---------------------------------------------------------------------------------------------------
// Debug images and dumps

bool SemanticFusionController::GetLatestDebugImages(cv::Mat& colour, cv::Mat& depth, cv::Mat& label)
{
  // The first request only switches the images on and keeps later keyframes from being released;
  // there is something to return once another keyframe has been fused.
  if (!_debugImagesOn.load()) {
    _releaseAfterFusion = false;
    _debugImagesOn = true;
    return false;
  }
  const int fused = _numFused.load();
  // Each state of the fused count is delivered once; asking again before the next job has finished
  // gives false.
  if (fused == _delivered.load()) return false;
  std::lock_guard<std::mutex> lock(_debugImageLock);
  // Keyframes fused before the images were switched on built none.
  if (_debugColour.empty()) return false;
  // Deep copies, because the worker overwrites its own images at the next keyframe.
  colour = _debugColour.clone();
  depth = _debugDepth.clone();
  label = _debugLabel.clone();
  _delivered.store(fused);
  return true;
}

void SemanticFusionController::_DumpToTempBuffer(const uint8_t* colour, unsigned char* label,
                                                 const float* posterior, const float* deviceDepth, bool save)
{
  // Held until the files are written too, so a request for the images can wait on the disk.
  std::lock_guard<std::mutex> lock(_debugImageLock);
  const cv::Mat& colourMap = _LabelColourMap();
  // A running number of the images built, which differs from the keyframe number if earlier
  // keyframes were fused without images.
  const int number = _dumpNumber++;

  const cv::Mat rgba(_height, _width, CV_8UC4, const_cast<uint8_t*>(colour));
  // OpenCV writes images in BGR order; without the conversion red and blue would be swapped in the
  // files.
  cv::cvtColor(rgba, _debugColour, cv::COLOR_RGBA2BGR);

  // Wraps the stored labels without a copy, so whatever the mask changes stays in the keyframe's
  // own labels.
  cv::Mat labels(_height, _width, CV_8UC1, label);
  SemanticImages::ConfidenceMask(labels, posterior, _jobSettings.confUpdateThres);
  _debugLabel = SemanticImages::ColourLabels(labels, colourMap);

  std::vector<float> depthHost(static_cast<size_t>(_numPixel));
  Quor::CheckCudaError(
      gpu::Memcpy(depthHost.data(), deviceDepth, sizeof(float) * _numPixel, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(depth_host, d_depth, sizeof(float)*_numPixel, cudaMemcpyDeviceToHost)",
      At("SemanticFusionController::_DumpToTempBuffer", 452));
  _debugDepth = SemanticImages::DepthDebugImage(depthHost.data(), _width, _height);

  if (!save) return;
  // The files accompany the fusion: a folder or a file that cannot be written is reported, as a
  // warning, and the keyframe is fused all the same.
  try {
    _WriteDebugFiles(number);
  } catch (const std::exception& e) {
    DefaultHandler()->Warning(254, std::string("semantic debug dump not written: ") + e.what(),
                              At("SemanticFusionController::_DumpToTempBuffer", __LINE__));
  }
}

const cv::Mat& SemanticFusionController::_LabelColourMap()
{
  // Read at first use and then kept; an empty result is tried again the next time.
  if (_colourMap.empty()) _colourMap = SemanticImages::ReadLabelColourMap();
  return _colourMap;
}

void SemanticFusionController::_WriteDebugFiles(int number)
{
  SemanticImages::ClearDumpFiles(kSegDump, kSegDumpPrefixes, ".jpg");
  cv::Mat overlayColour, overlayDepth;
  // An even blend: 200 in the image and 100 in the label colour give 150. Both must agree in size
  // and channels, or OpenCV throws and the caller turns that into a warning.
  cv::addWeighted(_debugColour, 0.5, _debugLabel, 0.5, 0.0, overlayColour);
  cv::addWeighted(_debugDepth, 0.5, _debugLabel, 0.5, 0.0, overlayDepth);
  const std::vector<std::pair<std::string, cv::Mat>> files{{"color_", _debugColour},
                                                           {"depth_", _debugDepth},
                                                           {"label_", _debugLabel},
                                                           {"overlay_color_", overlayColour},
                                                           {"overlay_depth_", overlayDepth}};
  for (const auto& f : files) {
    const std::string path = SemanticImages::DumpFileName(kSegDump, f.first, number, ".jpg");
    // A file that fails is reported, and the remaining ones are still written.
    if (!WriteImage(path, f.second))
      DefaultHandler()->Warning(254, "imwrite failed: " + path,
                                At("SemanticFusionController::_DumpToTempBuffer", __LINE__));
  }
}

void SemanticFusionController::DumpAllRayCastLabel()
{
  // The comparison needs each keyframe's own labels, which are gone after fusion in this mode.
  if (_releaseAfterFusion.load()) {
    DefaultHandler()->Error(254, "Have you forgot to keep the keyframes?",
                            At("SemanticFusionController::DumpAllRayCastLabel", 479));
    return;
  }
  // Everything waiting is fused first, so all keyframes are compared with the same finished model.
  _FlushAndWait([this] { _DumpAll(); });
}

void SemanticFusionController::_DumpAll()
{
  const std::string dataset = _jobSettings.datasetFolderPath;
  // With no dataset folder set, this is "./Eval".
  const std::string folder = (dataset.empty() ? std::string(".") : dataset) + "/" + "Eval";
  SemanticImages::ClearDumpFiles(folder, kEvalPrefixes, ".png");
  std::error_code noFolder;
  if (std::filesystem::is_directory(folder, noFolder))  // a folder that could not be made is reported once
    SemanticImages::ClearDumpFiles(folder, kEvalViewPrefixes, ".txt");

  const size_t pixels = static_cast<size_t>(_numPixel);
  std::vector<float4> hColour(pixels);
  std::vector<float> hDepth(pixels), hConf(pixels);
  const cv::Mat& colourMap = _LabelColourMap();
  const int fused = _numFused.load();
  int released = 0;
  // Casts the finished volume from each kept keyframe's pose and writes the result beside that
  // keyframe's own labels.
  for (int i = 0; i < fused; ++i) {
    // Keyframes fused while they were still released after fusion (before the debug images were first
    // asked for) have no labels left to compare with.
    if (!_labels[static_cast<size_t>(i)] || !_posteriors[static_cast<size_t>(i)]) {
      ++released;
      continue;
    }
    const Quor::Matrix4x4 pose = _poses[static_cast<size_t>(i)];
    CudaCameraParams camera{};
    {
      // The engine's volume and ray caster as they are now: the engine may have made new ones.
      std::lock_guard<std::recursive_mutex> engineLock(*_engine->lock);
      SceneVolumeManager* volume = _engine->volume ? _engine->volume() : nullptr;
      CUDARayCastSDF* rayCast = _engine->rayCast ? _engine->rayCast() : nullptr;
      // Ends the whole dump, and the note on released keyframes below is then not given.
      if (volume == nullptr || rayCast == nullptr) return;
      volume->UpdateStreaming(Apply(pose, _streamingOffset), _streamingRadius, 1);
      volume->m_cameraToWorld = pose;
      Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
      if (!pose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
      volume->m_worldToCamera = inverse;
      DataProcessUtil::UpdateConstCudaHashParams(*volume);
      volume->m_numVisibleBlocks = volume->GetSceneData().ScanVoxelInFrustum(*volume);
      DataProcessUtil::UpdateConstCudaHashParams(*volume);
      volume->NoteChanged();
      // The engine's caster must render at the adapter's size, because the copies below take that
      // many pixels from its buffers.
      rayCast->render(volume->GetSceneData(), *volume, pose);
      camera = rayCast->getCameraParams();
      const RayCastData& d = rayCast->getRayCastData();
      const std::string at = "SemanticFusionController::DumpAllRayCastLabel";
      Quor::CheckCudaError(
          gpu::Memcpy(hColour.data(), d.d_colors, sizeof(float4) * pixels, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_color, d_color, sizeof(float4) * _numPixel, cudaMemcpyDeviceToHost)",
          At(at.c_str(), 505));
      Quor::CheckCudaError(
          gpu::Memcpy(hDepth.data(), d.d_depth, sizeof(float) * pixels, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_depth, d_depth, sizeof(float) * _numPixel, cudaMemcpyDeviceToHost)",
          At(at.c_str(), 511));
      Quor::CheckCudaError(
          gpu::Memcpy(hConf.data(), d.d_labelConf, sizeof(float) * pixels, gpu::MemcpyDeviceToHost),
          "cudaMemcpy(h_labelConf, d_labelConf, sizeof(float) * _numPixel, cudaMemcpyDeviceToHost)",
          At(at.c_str(), 516));
    }
    cv::Mat fusedLabels(_height, _width, CV_8UC1);
    // The label travels in w as a fraction of 255. The cast rounds: label 3 may come back as
    // 2.9999998 and still gives 3, where cutting off the decimals would give 2.
    for (size_t p = 0; p < pixels; ++p) fusedLabels.data[p] = cv::saturate_cast<uchar>(hColour[p].w * 255.0f);
    const cv::Mat depthView(_height, _width, CV_32FC1, hDepth.data());
    const cv::Mat confView(_height, _width, CV_32FC1, hConf.data());
    SemanticImages::FusedLabelMask(fusedLabels, depthView, confView, _jobSettings.validLabelThres);

    // A view on the stored labels, not a copy, so the mask works on the store itself.
    cv::Mat own(_height, _width, CV_8UC1, _labels[static_cast<size_t>(i)].get());
    SemanticImages::ConfidenceMask(own, _posteriors[static_cast<size_t>(i)].get(),
                                   _jobSettings.confUpdateThres);

    const std::string base = folder + "/";
    // The files carry the keyframe's number, so released keyframes leave gaps and the images of
    // one keyframe share a number.
    if (!WriteImage(SemanticImages::DumpFileName(base, "FUSIONED_", i, ".png"), fusedLabels))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 550));
    if (!WriteImage(SemanticImages::DumpFileName(base, "ORIGINAL_", i, ".png"), own))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 551));
    // Takes the camera of the engine's caster, the one this view was really rendered with, not the
    // controller's copy.
    WriteView(SemanticImages::DumpFileName(base, "CAMERA_", i, ".txt"), pose, camera);

    if (!WriteImage(SemanticImages::DumpFileName(base, "COLOR_FUSIONED_", i, ".png"),
                    SemanticImages::ColourLabels(fusedLabels, colourMap)))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 564));
    if (!WriteImage(SemanticImages::DumpFileName(base, "COLOR_ORIGINAL_", i, ".png"),
                    SemanticImages::ColourLabels(own, colourMap)))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 565));
  }
  if (released > 0)
    DefaultHandler()->Warning(254,
                              std::to_string(released) + " of " + std::to_string(fused) +
                                  " keyframes were released after fusion and are not in the dump",
                              At("SemanticFusionController::DumpAllRayCastLabel", __LINE__));
}
