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
constexpr int kFlushAll = 65535;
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

int64_t NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No keyframe yet: the first frame offered always qualifies, whenever the clock started.
constexpr int64_t kNoKeyframe = std::numeric_limits<int64_t>::min() / 2;
std::atomic<int64_t> g_lastKeyframeMs{kNoKeyframe};
std::atomic<int> g_dumpNumber{0};

std::mutex g_colourMapLock;
cv::Mat& DumpColourMap()
{
  static cv::Mat map;
  return map;
}
cv::Mat& EvalColourMap()
{
  static cv::Mat map;
  return map;
}

float3 Apply(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) * p.z + m(0, 3),
                     m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) * p.z + m(1, 3),
                     m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) * p.z + m(2, 3));
}

bool WriteImage(const std::string& path, const cv::Mat& image)
{
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    return false;
  }
}

// Collects a finished or pending job; its failure is rethrown to the caller.
void Collect(std::future<void>& job)
{
  std::future<void> done = std::move(job);
  done.get();
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Keyframe resources on the device

template <class T>
void SemanticRes::_CreateArray(T** array, size_t* pitch, gpu::Texture2D<T>& tex, const char* statement,
                               int line)
{
  Quor::CheckCudaError(gpu::MallocPitch(array, pitch, sizeof(T) * static_cast<size_t>(width), height),
                       statement, At("SemanticRes::SemanticRes", line));
  tex = gpu::Texture2D<T>(*array, width, height, *pitch, gpu::FilterMode::Point);
}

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

SemanticRes::~SemanticRes()
{
  (void)gpu::Free(depthArray);
  (void)gpu::Free(labelArray);
  for (float* p : posteriorArray) (void)gpu::Free(p);
}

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
  for (int i = 1; i < end; ++i)
    Quor::CheckCudaError(
        gpu::Memcpy2D(posteriorArray[i], posteriorPitch[i],
                      rawPosterior + static_cast<size_t>(paramDataSize) * (i - 1), sizeof(float) * width,
                      sizeof(float) * width, height, gpu::MemcpyHostToDevice),
        "cudaMemcpyToArrayAsync(posteriorArray, 0, 0, rawPosterior+paramDataSize*i, sizeof(float) * "
        "paramDataSize, cudaMemcpyHostToDevice, streamVec[i])",
        At("SemanticRes::HostPosteriorFmtToTexObj", __LINE__));
}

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

int64_t SemanticFusionController::LastKeyframeTimeMs() { return g_lastKeyframeMs.load(); }
void SemanticFusionController::SetLastKeyframeTimeMs(int64_t ms) { g_lastKeyframeMs.store(ms); }

SemanticFusionController::SemanticFusionController(const SemanticFusionSettings& settings,
                                                   const CudaCameraParams* camera,
                                                   const SemanticFusionEngine* engine,
                                                   SemanticSegmentationCallback segmenter,
                                                   IEventHandler* progress, bool releaseAfterFusion)
    : _segmenter(std::move(segmenter)),
      _engine(engine),
      _settings(settings),
      _liveSettings(settings),
      _progress(progress)
{
  // A controller without either cannot report or fuse: construction stops here even when the default
  // handler is set not to raise its errors.
  if (progress == nullptr) {
    DefaultHandler()->Error(4095, "Event logger missing",
                            At("SemanticFusionController::SemanticFusionController", 34));
    throw std::invalid_argument("SemanticFusionController: event logger missing");
  }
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
  const float increment = settings.SDFRayIncrementFactor * settings.SDFTruncation;
  rp.m_rayIncrement = increment;
  rp.m_thresSampleDist = increment * settings.SDFRayThresSampleDistFactor;
  rp.m_thresDist = increment * settings.SDFRayThresDistFactor;
  rp.m_useColor = false;
  rp.m_useLabel = false;
  _rayCast = std::make_unique<CUDARayCastSDF>(rp, _camera);

  if (_segmenter) _res = std::make_unique<SemanticRes>(_width, _height);

  _releaseAfterFusion = releaseAfterFusion;
  _debugImagesOn = settings.enableDebugDump;
  if (settings.enableDebugDump) _releaseAfterFusion = false;
  _saveDebugImages = settings.saveDebugDumpToFile;
  _labelsFromExternal = settings.labelFromExternalSrc;
  _queuePauseMs = _labelsFromExternal ? 0 : 100;
  _EnsureRefiner();
}

SemanticFusionController::~SemanticFusionController()
{
  // Nothing escapes a destructor: a failure of a job not collected before is dropped here.
  try {
    if (_queueJob.valid()) _queueJob.wait();
  } catch (...) {
  }
  try {
    if (_fusionJob.valid()) _fusionJob.wait();
  } catch (...) {
  }
}

SemanticFusionSettings SemanticFusionController::_CurrentSettings() const
{
  std::lock_guard<std::mutex> lock(_settingsLock);
  return _liveSettings;
}

void SemanticFusionController::UpdateSettings(const SemanticFusionSettings& settings)
{
  std::lock_guard<std::mutex> lock(_settingsLock);
  _liveSettings = settings;
}

void SemanticFusionController::_EnsureRefiner()
{
  if (_refinerDecided || !_settings.enableRefinement) return;
  SceneVolumeManager* volume = _engine->volume ? _engine->volume() : nullptr;
  if (volume == nullptr) return;  // decided once the volume exists
  _refinerDecided = true;
  const int subdivision =
      _settings.colorInformation
          ? std::max(1, static_cast<int>(std::lround(_settings.SDFVoxelSize / _settings.colorVoxelSize)))
          : 0;
  if (subdivision != 1) {
    DefaultHandler()->Info(0, "Geometry/color must be of same resolution! DenseCRF will not run", 1);
    return;
  }
  _refiner = std::make_unique<DenseCRFRefiner>(_settings.refine, volume->GetHashParams());
  if (!_refiner->IsUsable()) _refiner.reset();
}

const unsigned char* SemanticFusionController::KeyframeLabels(int k) const
{
  std::lock_guard<std::mutex> lock(_posteriorLock);
  return k >= 0 && k < static_cast<int>(_labels.size()) ? _labels[static_cast<size_t>(k)].get() : nullptr;
}

const float* SemanticFusionController::KeyframePosteriors(int k) const
{
  std::lock_guard<std::mutex> lock(_posteriorLock);
  return k >= 0 && k < static_cast<int>(_posteriors.size()) ? _posteriors[static_cast<size_t>(k)].get()
                                                            : nullptr;
}

Quor::Matrix4x4 SemanticFusionController::KeyframePose(int k) const
{
  std::lock_guard<std::mutex> lock(_poseLock);
  return k >= 0 && k < static_cast<int>(_poses.size()) ? _poses[static_cast<size_t>(k)]
                                                       : Quor::Matrix4x4::Identity();
}

void SemanticFusionController::_Progress(int percent) { _progress->Info(48, std::to_string(percent), 2); }

void SemanticFusionController::QueueTask(const void* colour, const Quor::Matrix4x4& pose,
                                         const unsigned char* label, const float* posterior)
{
  if (_queueJob.valid()) {
    if (_queueJob.wait_for(std::chrono::microseconds(1)) != std::future_status::ready) return;
    Collect(_queueJob);
  }
  const size_t n = static_cast<size_t>(_numPixel);
  std::unique_ptr<uint8_t[]> c(new uint8_t[n * 4]);
  std::memcpy(c.get(), colour, n * 4);
  std::unique_ptr<unsigned char[]> l;
  if (label != nullptr) {
    l.reset(new unsigned char[n]);
    std::memcpy(l.get(), label, n);
  }
  std::unique_ptr<float[]> p;
  if (posterior != nullptr) {
    p.reset(new float[n * kSemanticClasses]);
    std::memcpy(p.get(), posterior, n * kSemanticClasses * sizeof(float));
  }
  auto job = [this, pose](std::unique_ptr<uint8_t[]> c, std::unique_ptr<unsigned char[]> l,
                          std::unique_ptr<float[]> p) {
    _QueueTaskAsync(std::move(c), pose, std::move(l), std::move(p));
  };
  _queueJob = std::async(std::launch::async, job, std::move(c), std::move(l), std::move(p));
}

void SemanticFusionController::_QueueTaskAsync(std::unique_ptr<uint8_t[]> colour, Quor::Matrix4x4 pose,
                                               std::unique_ptr<unsigned char[]> label,
                                               std::unique_ptr<float[]> posterior)
{
  bool keyframe = false;
  if (_labelsFromExternal) {
    keyframe = posterior != nullptr;
  } else if (_CurrentSettings().kfCueFromExternalSrc) {
    keyframe = label != nullptr;
    label.reset();
    posterior.reset();
  } else {
    Navigator* navigator = _engine->navigator ? _engine->navigator() : nullptr;
    if (navigator != nullptr) {
      const int before = navigator->GetNumKeyframes();
      const int after = navigator->AddKeyframe(reinterpret_cast<const uchar4*>(colour.get()), pose);
      keyframe = after != before;
    }
    if (NowMs() - g_lastKeyframeMs.load() > kKeyframeIntervalMs) keyframe = true;
  }
  if (keyframe) {
    g_lastKeyframeMs.store(NowMs());
    std::lock_guard<std::mutex> c(_colourLock);
    std::lock_guard<std::mutex> p(_poseLock);
    std::lock_guard<std::mutex> q(_posteriorLock);
    const int number = _numQueued.load();
    _colours.push_back(std::move(colour));
    _poses.push_back(pose);
    _posteriors.push_back(std::move(posterior));
    _labels.push_back(std::move(label));
    DefaultHandler()->Info(0, "[SemanticCtrl] queue task " + std::to_string(number), 1);
    _numQueued.fetch_add(1);
  }
  if (_queuePauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_queuePauseMs));
}

void SemanticFusionController::ExecuteTasks(int maxKeyframes)
{
  if (_fusionJob.valid()) {
    if (_fusionJob.wait_for(std::chrono::microseconds(1)) != std::future_status::ready) return;
    Collect(_fusionJob);
    return;
  }
  if (_numFused.load() < _numQueued.load()) {
    _fusionJob = std::async(std::launch::async, [this, maxKeyframes] { _ExecuteTasksAsync(maxKeyframes); });
  } else {
    _Progress(100);
  }
}

void SemanticFusionController::WaitExecuteTask()
{
  if (_fusionJob.valid()) Collect(_fusionJob);
}

void SemanticFusionController::WaitQueueTask()
{
  if (_queueJob.valid()) Collect(_queueJob);
}

void SemanticFusionController::LabelFromPosteriors(float* posteriors, unsigned char* labels, int numPixel)
{
  cv::Mat view(1, numPixel, CV_8UC1, labels);
  const size_t plane = static_cast<size_t>(numPixel);
  view.forEach<uchar>([&](uchar& l, const int* pos) {
    const size_t i = static_cast<size_t>(pos[1]);
    float best = 0.0f;
    int index = 0;
    for (int c = 0; c < kSemanticClasses; ++c) {
      const float v = posteriors[plane * c + i];
      if (v > best) {
        best = v;
        index = c;
      }
    }
    l = static_cast<uchar>(index + 1);
    posteriors[i] = best;
  });
}

void SemanticFusionController::_ExecuteTasksAsync(int maxKeyframes)
{
  const int start = _numFused.load();
  const int end = _numQueued.load();
  const int n = end - start;
  const int count = std::max(0, std::min(maxKeyframes, n));
  const size_t pixels = static_cast<size_t>(_numPixel);

  for (int l = 0; l < count; ++l) {
    const int k = start + l;
    _Progress(static_cast<int>(50.0f * static_cast<float>(l) / static_cast<float>(n)));
    std::unique_lock<std::mutex> colourLock(_colourLock);
    std::lock_guard<std::mutex> posteriorLock(_posteriorLock);
    const uint8_t* colour = _colours[static_cast<size_t>(k)].get();
    colourLock.unlock();
    DefaultHandler()->Info(0, "[SemanticCtrl] execute task " + std::to_string(k), 1);
    if (!_posteriors[static_cast<size_t>(k)]) {
      // Stored only once the segmenter has filled it: a segmenter that fails leaves the keyframe
      // without posteriors, so that the next job segments it again.
      std::unique_ptr<float[]> posterior(new float[pixels * kSemanticClasses]());
      _segmenter(colour, posterior.get());
      _posteriors[static_cast<size_t>(k)] = std::move(posterior);
    }
    if (!_labels[static_cast<size_t>(k)]) {
      std::unique_ptr<unsigned char[]> label(new unsigned char[pixels]);
      LabelFromPosteriors(_posteriors[static_cast<size_t>(k)].get(), label.get(), _numPixel);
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
      if (_FuseTask(i, i + 1 == start + count)) {
        gatheredFrom = _engine->volume();
        gatheredResets = gatheredFrom->GetResetCount();
      }
    }
    if (_engine->restream) _engine->restream();
    if (gatheredFrom == nullptr) {
      _Progress(100);
      _numFused.store(start + count);
    }
  }
  if (gatheredFrom != nullptr) {
    // The inference on four of the pool's threads: it no longer holds up the frame steps, and it leaves
    // them the rest of the cores.
    const int threads = omp_get_max_threads();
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

  if (_releaseAfterFusion.load()) {
    std::lock_guard<std::mutex> colourLock(_colourLock);
    std::lock_guard<std::mutex> posteriorLock(_posteriorLock);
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
  unsigned char* label = nullptr;
  const float* posterior = nullptr;
  {
    std::lock_guard<std::mutex> lock(_posteriorLock);
    label = _labels[static_cast<size_t>(index)].get();
    posterior = _posteriors[static_cast<size_t>(index)].get();
  }
  // After the argmax the first plane holds each pixel's confidence, the only plane the update reads:
  // the other 14 stay on the host.
  _res->HostPosteriorFmtToTexObj(posterior, 1);
  _res->HostLabelFmtToTexObj(label);
  _uploadedKeyframe = index;
}

bool SemanticFusionController::_FuseTask(int index, bool deferInference)
{
  SceneVolumeManager* volume = _engine->volume();
  if (volume == nullptr || !_res) return false;
  _EnsureRefiner();
  Quor::Matrix4x4 pose;
  {
    std::lock_guard<std::mutex> lock(_poseLock);
    pose = _poses[static_cast<size_t>(index)];
  }
  volume->UpdateStreaming(Apply(pose, _streamingOffset), _streamingRadius, 1);
  volume->m_cameraToWorld = pose;
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  if (!pose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
  volume->m_worldToCamera = inverse;
  DataProcessUtil::UpdateConstCudaHashParams(*volume);
  volume->m_numVisibleBlocks = volume->GetSceneData().ScanVoxelInFrustum(*volume);
  DataProcessUtil::UpdateConstCudaHashParams(*volume);
  volume->NoteChanged();

  // Cast also when nothing is in view: the rendering is then cleared instead of showing the last
  // keyframe's model.
  _rayCast->render(volume->GetSceneData(), *volume, pose);
  const float* depth = _rayCast->getRayCastData().d_depth;
  unsigned char* label = nullptr;
  const float* posterior = nullptr;
  {
    std::lock_guard<std::mutex> lock(_posteriorLock);
    label = _labels[static_cast<size_t>(index)].get();
    posterior = _posteriors[static_cast<size_t>(index)].get();
  }
  _res->DeviceDepthToTexObj(depth);
  if (_uploadedKeyframe != index) _UploadKeyframe(index);
  _uploadedKeyframe = -1;
  UpdateLabelVoxelAsymCUDA(volume->GetSceneData(), *volume, _res->depthTex, _res->labelTex,
                           _res->posteriorTex);

  if (_debugImagesOn.load() && !_releaseAfterFusion.load()) {
    std::lock_guard<std::mutex> lock(_colourLock);
    _DumpToTempBuffer(_colours[static_cast<size_t>(index)].get(), label, posterior, depth, _saveDebugImages);
  }
  bool gathered = false;
  if (_refiner && _CurrentSettings().enableRefinement) {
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
  if (!_debugImagesOn.load()) {
    _releaseAfterFusion = false;
    _debugImagesOn = true;
    return false;
  }
  const int fused = _numFused.load();
  if (fused == _delivered.load()) return false;
  std::lock_guard<std::mutex> lock(_debugImageLock);
  // Keyframes fused before the images were switched on built none.
  if (_debugColour.empty()) return false;
  colour = _debugColour.clone();
  depth = _debugDepth.clone();
  label = _debugLabel.clone();
  _delivered.store(fused);
  return true;
}

void SemanticFusionController::_DumpToTempBuffer(const uint8_t* colour, unsigned char* label,
                                                 const float* posterior, const float* deviceDepth, bool save)
{
  std::lock_guard<std::mutex> lock(_debugImageLock);
  cv::Mat colourMap;
  {
    std::lock_guard<std::mutex> mapLock(g_colourMapLock);
    if (DumpColourMap().empty()) DumpColourMap() = SemanticImages::ReadLabelColourMap();
    colourMap = DumpColourMap();
  }
  if (colourMap.empty())
    DefaultHandler()->Error(254, "imread() colormap failed while creating semantic debug dump",
                            At("SemanticFusionController::_DumpToTempBuffer", 426));
  const int number = g_dumpNumber.fetch_add(1);

  const cv::Mat rgba(_height, _width, CV_8UC4, const_cast<uint8_t*>(colour));
  cv::cvtColor(rgba, _debugColour, cv::COLOR_RGBA2BGR);

  cv::Mat labels(_height, _width, CV_8UC1, label);
  SemanticImages::ConfidenceMask(labels, posterior, _settings.confUpdateThres);
  if (!colourMap.empty()) _debugLabel = SemanticImages::ColourLabels(labels, colourMap);

  std::vector<float> depthHost(static_cast<size_t>(_numPixel));
  Quor::CheckCudaError(
      gpu::Memcpy(depthHost.data(), deviceDepth, sizeof(float) * _numPixel, gpu::MemcpyDeviceToHost),
      "cudaMemcpy(depth_host, d_depth, sizeof(float)*_numPixel, cudaMemcpyDeviceToHost)",
      At("SemanticFusionController::_DumpToTempBuffer", 452));
  _debugDepth = SemanticImages::DepthDebugImage(depthHost.data(), _width, _height);

  if (!save) return;
  SemanticImages::ClearDumpFiles(kSegDump, kSegDumpPrefixes, ".jpg");
  std::vector<std::pair<std::string, cv::Mat>> files{{"color_", _debugColour}, {"depth_", _debugDepth}};
  if (!_debugLabel.empty()) {
    cv::Mat overlayColour, overlayDepth;
    cv::addWeighted(_debugColour, 0.5, _debugLabel, 0.5, 0.0, overlayColour);
    cv::addWeighted(_debugDepth, 0.5, _debugLabel, 0.5, 0.0, overlayDepth);
    files.emplace_back("label_", _debugLabel);
    files.emplace_back("overlay_color_", overlayColour);
    files.emplace_back("overlay_depth_", overlayDepth);
  }
  // A failed write is reported, as a warning: the fusion that the dump accompanies goes on.
  for (const auto& f : files) {
    const std::string path = SemanticImages::DumpFileName(kSegDump, f.first, number, ".jpg");
    if (!WriteImage(path, f.second))
      DefaultHandler()->Warning(254, "imwrite failed: " + path,
                                At("SemanticFusionController::_DumpToTempBuffer", __LINE__));
  }
}

void SemanticFusionController::DumpAllRayCastLabel()
{
  if (_releaseAfterFusion.load()) {
    DefaultHandler()->Error(254, "Have you forgot to keep the keyframes?",
                            At("SemanticFusionController::DumpAllRayCastLabel", 479));
    return;
  }
  ExecuteTasks(kFlushAll);
  const std::string dataset = _CurrentSettings().datasetFolderPath;
  const std::string folder = (dataset.empty() ? std::string(".") : dataset) + "/" + "Eval";
  SemanticImages::ClearDumpFiles(folder, kEvalPrefixes, ".png");
  std::error_code noFolder;
  if (std::filesystem::is_directory(folder, noFolder))  // a folder that could not be made is reported once
    SemanticImages::ClearDumpFiles(folder, kEvalViewPrefixes, ".txt");
  if (_fusionJob.valid()) Collect(_fusionJob);

  SceneVolumeManager* volume = _engine->volume();
  CUDARayCastSDF* rayCast = _engine->rayCast ? _engine->rayCast() : nullptr;
  if (volume == nullptr || rayCast == nullptr) return;
  const size_t pixels = static_cast<size_t>(_numPixel);
  std::vector<float4> hColour(pixels);
  std::vector<float> hDepth(pixels), hConf(pixels);
  const int fused = _numFused.load();
  for (int i = 0; i < fused; ++i) {
    const Quor::Matrix4x4 pose = _poses[static_cast<size_t>(i)];
    {
      std::lock_guard<std::recursive_mutex> engineLock(*_engine->lock);
      volume->UpdateStreaming(Apply(pose, _streamingOffset), _streamingRadius, 1);
      volume->m_cameraToWorld = pose;
      Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
      if (!pose.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
      volume->m_worldToCamera = inverse;
      DataProcessUtil::UpdateConstCudaHashParams(*volume);
      volume->m_numVisibleBlocks = volume->GetSceneData().ScanVoxelInFrustum(*volume);
      DataProcessUtil::UpdateConstCudaHashParams(*volume);
      volume->NoteChanged();
      rayCast->render(volume->GetSceneData(), *volume, pose);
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
    for (size_t p = 0; p < pixels; ++p) fusedLabels.data[p] = cv::saturate_cast<uchar>(hColour[p].w * 255.0f);
    const cv::Mat depthView(_height, _width, CV_32FC1, hDepth.data());
    const cv::Mat confView(_height, _width, CV_32FC1, hConf.data());
    SemanticImages::FusedLabelMask(fusedLabels, depthView, confView, _settings.validLabelThres);

    cv::Mat own(_height, _width, CV_8UC1, _labels[static_cast<size_t>(i)].get());
    SemanticImages::ConfidenceMask(own, _posteriors[static_cast<size_t>(i)].get(), _settings.confUpdateThres);

    const std::string base = folder + "/";
    if (!WriteImage(SemanticImages::DumpFileName(base, "FUSIONED_", i, ".png"), fusedLabels))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 550));
    if (!WriteImage(SemanticImages::DumpFileName(base, "ORIGINAL_", i, ".png"), own))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 551));
    WriteView(SemanticImages::DumpFileName(base, "CAMERA_", i, ".txt"), pose, rayCast->getCameraParams());

    cv::Mat colourMap;
    {
      std::lock_guard<std::mutex> mapLock(g_colourMapLock);
      if (EvalColourMap().empty()) EvalColourMap() = SemanticImages::ReadLabelColourMap();
      colourMap = EvalColourMap();
    }
    if (colourMap.empty()) continue;  // no colours to map labels to
    if (!WriteImage(SemanticImages::DumpFileName(base, "COLOR_FUSIONED_", i, ".png"),
                    SemanticImages::ColourLabels(fusedLabels, colourMap)))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 564));
    if (!WriteImage(SemanticImages::DumpFileName(base, "COLOR_ORIGINAL_", i, ".png"),
                    SemanticImages::ColourLabels(own, colourMap)))
      DefaultHandler()->Error(254, "imwrite failed",
                              At("SemanticFusionController::DumpAllRayCastLabel", 565));
  }
}
