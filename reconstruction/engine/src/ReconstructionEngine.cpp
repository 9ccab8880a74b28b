// The reconstructor's factory, construction and teardown, settings, the sizing of the volume, the
// building of the pipeline and the reset.
#include "ReconstructionEngine.h"

#include <cmath>
#include <exception>
#include <sstream>

#include "CUDACameraTrackingImageErrorCalculator.h"
#include "CUDAIterativeClosestPoint.h"
#include "CUDAMarchingCubesHashSDF.h"
#include "CUDARayCastSDF.h"
#include "CameraTracker.h"
#include "ConfigurationPresets.h"
#include "DatasetReader.h"
#include "GlobalAppState.h"
#include "GlobalCameraTrackingState.h"
#include "IndoorObjSegmentation.h"
#include "OwnedRelease.h"
#include "PlaneColliderExtractor.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SectorGrid.h"
#include "SemanticFusionController.h"
#include "SettingsRecords.h"
#include "TrackerStateTrainer.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CameraLimits.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {
ReconstructionEngine* g_instance = nullptr;

Quor::GlobalAppState& Settings() { return Quor::GlobalAppState::GetInstance(); }
}  // namespace

// ---- the interface's own members and the factory

QuorStaticReconstructionLib::QuorStaticReconstructionLib() = default;
QuorStaticReconstructionLib::~QuorStaticReconstructionLib() = default;
QuorStaticReconstructionLib::QuorStaticReconstructionLib(const QuorStaticReconstructionLib&) {}
QuorStaticReconstructionLib& QuorStaticReconstructionLib::operator=(const QuorStaticReconstructionLib&)
{
  return *this;
}

QuorStaticReconstructionLib* QuorStaticReconstructionLib::CreateReconstructorInstance()
{
  if (g_instance == nullptr) {
    try {
      g_instance = new ReconstructionEngine();
    } catch (...) {
      // Construction only allocates handlers; a failure leaves no instance and the caller sees null.
      g_instance = nullptr;
    }
  }
  return g_instance;
}

void QuorStaticReconstructionLib::ReleaseReconstructorInstance()
{
  ReconstructionEngine* e = g_instance;
  g_instance = nullptr;
  delete e;
}

// ---- free helpers

void ComputeVolumeSizing(Quor::GlobalAppState& s)
{
  const float3 ext = s.s_streamingVoxelExtents;
  float e = ext.x;
  if (ext.y > e) e = ext.y;
  if (ext.z > e) e = ext.z;
  const float h = (s.s_sensorDepthMax - s.s_sensorDepthMin) * 0.5f;
  s.s_streamingPos = make_float3(0.0f, 0.0f, h + s.s_sensorDepthMin);
  s.s_streamingRadius = h * 1.7320508f + e * 0.8660254f;
  const double r = static_cast<double>(s.s_streamingRadius);
  const double v = static_cast<double>(s.s_SDFVoxelSize);
  const long long n = static_cast<long long>(r * r * r * 0.008181230868723419 / (v * v * v));
  const uint32_t low = static_cast<uint32_t>(static_cast<unsigned long long>(n) & 0xffffffffull);
  s.m_voxelBlockCount = static_cast<unsigned int>(static_cast<float>(low) * s.s_reconsBufferSizeRatio);
  s.m_hashBucketCount =
      static_cast<unsigned int>(static_cast<float>(s.m_voxelBlockCount) * s.s_reconsHashBucketSizeRatio);
}

Quor::Matrix4x4 MirrorPoseZ(const Quor::Matrix4x4& pose)
{
  Quor::Matrix4x4 m = pose;
  m(0, 2) = -m(0, 2);
  m(1, 2) = -m(1, 2);
  m(2, 0) = -m(2, 0);
  m(2, 1) = -m(2, 1);
  m(2, 3) = -m(2, 3);
  return m;
}

// ---- construction

ReconstructionEngine::ReconstructionEngine()
{
  m_eventManager = IEventHandlerManager::CreateHandlerManager();
  m_eventManager->SetDefaultHandlerName("Reconstruction Engine");
  m_log = m_eventManager->GetDefaultHandler();
  m_log->Info(0, "QuorStaticReconstruction Construction", 2);
  m_eventManager->CreateHandler("Memory")->EnableStdOut(true);
  m_eventManager->CreateHandler("Status");
}

ReconstructionEngine::~ReconstructionEngine()
{
  try {
    m_log->Info(0, "QuorStaticReconstruction Destruction\n", 2);
  } catch (...) {
  }
  Destroy();
  try {
    // Live outputs made without a pipeline (their switches work before Init) go too.
    _ReleaseLiveOutputs();
  } catch (...) {
  }
  try {
    _ReleaseObjectDetection();
  } catch (...) {
  }
  if (m_keyframeTask.valid()) m_keyframeTask.wait();
  Quor::GlobalAppState::DeleteInstance();
  IEventHandlerManager::ReleaseHandlerManager();
}

void ReconstructionEngine::_ReportException(const char* operation, const char* text)
{
  try {
    m_log->Info(0, std::string(operation) + " Failed Due to Exception: " + text, 2);
  } catch (...) {
  }
}

void ReconstructionEngine::_ErrorNoThrow(unsigned code, const std::string& message,
                                         const std::string& location)
{
  try {
    m_log->Error(code, message, location);
  } catch (...) {
    // The default handler raises every error; the event has been delivered to its callbacks first.
  }
}

// ---- settings

bool ReconstructionEngine::ApplyConfigPreset(int preset)
{
  _Guarded("ApplyConfigPreset", false, [&] {
    std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);
    return Quor::ApplyConfigurationPreset(preset, m_initialized);
  });
  return true;
}

bool ReconstructionEngine::SetParameter(int id, void* value, int type)
{
  return _Guarded("SetParameter", false, [&] {
    std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);
    Quor::GlobalAppState& s = Settings();
    if (type == Quor::ST_FLOAT && value != nullptr && (id == 6 || id == 7 || id == 8)) {
      const float v = *static_cast<const float*>(value);
      // A focal length of a few pixels sends every pixel's ray through thousands of blocks; a depth range
      // beyond any depth camera's lets depths of any size through to the volume's integer coordinates.
      const bool usable = id == 8 ? Quor::FocalLengthUsable(v, s.s_adapterWidth, s.s_adapterHeight)
                                  : Quor::DepthUsable(v) || v == 0.0f;
      if (!usable) {
        const std::string what = id == 8
                                     ? "s_datasetFocalLength " + std::to_string(v) +
                                           " is no focal length of a " + std::to_string(s.s_adapterWidth) +
                                           " x " + std::to_string(s.s_adapterHeight) + " camera"
                                     : std::string(id == 6 ? "s_sensorDepthMax " : "s_sensorDepthMin ") +
                                           std::to_string(v) + " is no depth a camera measures";
        m_log->Warning(13, "SetParameter: " + what, ENGINE_LOCATION("SetParameter"));
        return false;
      }
    }
    return s.SetParameter(id, value, static_cast<Quor::ESerializeType>(type));
  });
}

bool ReconstructionEngine::GetParameter(int id, void* value, int type)
{
  return _Guarded("GetParameter", false, [&] {
    std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);
    return Settings().GetParameter(id, value, static_cast<Quor::ESerializeType>(type));
  });
}

// ---- lifecycle

bool ReconstructionEngine::Init()
{
  try {
    std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);
    if (m_initialized) {
      // A second pipeline would replace the first without releasing it: refuse until Destroy.
      m_log->Warning(1, "Engine is already initialised; call Destroy before Init", ENGINE_LOCATION("Init"));
      return false;
    }
    Quor::GlobalAppState& s = Settings();
    ComputeVolumeSizing(s);
    if (s.s_enableExternalCameraTracker && s.s_externalCameraTrackerType == 0 &&
        g_externalTracker == nullptr) {
      g_externalTracker = std::make_unique<OpenvrCameraTracker>();
      if (m_createStageHook) m_createStageHook("external tracker");
    }
    return _CreatePipeline();
  } catch (const std::exception& e) {
    m_log->Info(0, std::string("Reconstruction Engine Init Failed Due to Exception: ") + e.what(), 2);
  } catch (...) {
    m_log->Info(0, "Reconstruction Engine Init Failed Due to Exception: unknown", 2);
  }
  // Whatever the failed attempt built goes now, so that a later Init starts clean (the build released
  // its own objects already; what Init made before it is left).
  try {
    _ReleasePipeline();
  } catch (...) {
    _ReportException("Init", "release of the failed build");
  }
  return false;
}

bool ReconstructionEngine::_InitRGBDSensor()
{
  const unsigned id = Settings().s_sensorIdx;
  const std::string loc = ENGINE_LOCATION("_InitRGBDSensor");
  m_log->Info(0, "Set DataSource:" + std::to_string(id), 2);
  switch (id) {
    case 0:
      m_log->Info(0, "Set not to use sensor device", 2);
      g_sensor = nullptr;
      return true;
    case 1: {
      auto owned = std::make_unique<DatasetReader>();
      DatasetReader* reader = owned.get();
      g_sensor = std::move(owned);
      if (m_createStageHook) m_createStageHook("sensor");
      if (reader->open() < 0) {
        m_log->Error(6, "No Connected Sensor Found", loc);
        return false;
      }
      return true;
    }
    case 2:
      m_log->Error(5, "Requires KINECT V1 SDK and enable KINECT macro", loc);
      return false;
    case 3:
      m_log->Error(5, "Requires  Kinect 2.0 SDK and enable KINECT_ONE macro", loc);
      return false;
    case 4:
      m_log->Error(5, "Requires INTEL_SENSOR macro", loc);
      return false;
    case 5:
      m_log->Error(5, "Requires Real Sense SDK and REAL_SENSE macro", loc);
      return false;
    default:
      m_log->Error(5, "unknown sensor id " + std::to_string(id), loc);
      return false;
  }
}

bool ReconstructionEngine::Create()
{
  return _Guarded("Create", false, [&] { return _CreatePipeline(); });
}

bool ReconstructionEngine::_CreatePipeline()
{
  std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);
  if (m_initialized) {
    m_log->Warning(1, "Engine is already initialised; call Destroy before Create", ENGINE_LOCATION("Create"));
    return false;
  }
  // Each stage reports its object to the test hook once it is made.
  auto made = [this](const char* stage) {
    if (m_createStageHook) m_createStageHook(stage);
  };
  try {
    Quor::GlobalAppState& s = Settings();
    GlobalCameraTrackingState& t = GlobalCameraTrackingState::GetInstance();
    _LogGpuMemory("init");
    if (!_InitRGBDSensor()) {
      m_log->Error(5, "Sensor Type is Not Valid", ENGINE_LOCATION("Create"));
      _ReleasePipeline();
      return false;
    }
    Quor::Matrix4x4 K = Quor::Matrix4x4::Identity();
    if (g_sensor != nullptr) {
      K = g_sensor->m_depthIntrinsicMatrix;
    } else {
      const float f = s.s_datasetFocalLength;
      K(0, 0) = f;
      K(1, 1) = f;
      K(0, 2) = static_cast<float>(s.s_adapterWidth) / 2.0f;
      K(1, 2) = static_cast<float>(s.s_adapterHeight) / 2.0f;
    }
    if (!Quor::FocalLengthUsable(K(0, 0), s.s_adapterWidth, s.s_adapterHeight) ||
        !Quor::FocalLengthUsable(K(1, 1), s.s_adapterWidth, s.s_adapterHeight)) {
      // From the settings file: no frame could be fused in a useful time with it.
      m_log->Error(5,
                   "Focal length " + std::to_string(K(0, 0)) + " is no focal length of a " +
                       std::to_string(s.s_adapterWidth) + " x " + std::to_string(s.s_adapterHeight) +
                       " camera",
                   ENGINE_LOCATION("Create"));
      _ReleasePipeline();
      return false;
    }
    g_DataImportation.SetSensorAndIntrinsics(s.s_adapterWidth, s.s_adapterHeight, g_sensor.get(), K);
    g_DataImportation.Create();
    made("frame import");
    const unsigned w = g_DataImportation.GetWidth(), h = g_DataImportation.GetHeight();

    if (s.s_relocEnabled) {
      const RelocalizerParams reloc = Quor::RelocalizerParamsFromSettings(s);
      // The engine's navigator, made here when there is none (as the relocaliser would make it).
      if (g_navigator == nullptr) g_navigator = std::make_unique<Navigator_simple>(reloc.navigator);
      made("navigator");
      Navigator* navigator = g_navigator.get();
      g_relocalizer = std::make_unique<Relocalizer>(&navigator, reloc);
      made("relocalizer");
    }

    g_cameraTracking = std::make_unique<CUDAIterativeClosestPoint>(w, h, t.s_maxLevels, s.s_relocEnabled);
    g_cameraTracking->SetLevelParams(t.s_maxOuterIter, t.s_maxInnerIter, t.s_distThres, t.s_normalThres,
                                     t.s_residualEarlyOut, t.s_distTransThres, t.s_angleTransThres);
    g_cameraTracking->SetCameraParams(g_DataImportation.GetCameraParams());
    made("camera tracking");
    g_imageErrorCalculator = std::make_unique<CUDACameraTrackingImageErrorCalculator>(w, h, t.s_maxLevels);
    made("image error");

    g_sceneVolume = Quor::MakeSceneVolume(s);
    g_sceneVolume->m_semanticFusion = s.m_semanticFusionEnabled;
    made("scene volume");
    g_occupiedBlocks = std::make_unique<OccupiedBlocksData>();
    g_occupiedBlocks->Allocate(static_cast<int32_t>(g_sceneVolume->m_hashNumBuckets));
    made("occupied blocks");

    RayCastParams rp{};
    rp.m_viewMatrix = Quor::Matrix4x4::Identity();
    rp.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
    rp.m_maxNumRayZBoundBox = 15u * s.m_voxelBlockCount;
    rp.m_minDepth = s.s_sensorDepthMin;
    rp.m_maxDepth = s.s_sensorDepthMax;
    const float inc = s.s_SDFRayIncrementFactor * s.s_SDFTruncation;
    rp.m_rayIncrement = inc;
    rp.m_thresSampleDist = inc * s.s_SDFRayThresSampleDistFactor;
    rp.m_thresDist = inc * s.s_SDFRayThresDistFactor;
    rp.m_useColor = s.s_raycastColor;
    rp.m_useLabel = s.m_semanticFusionEnabled;
    g_rayCast = std::make_unique<CUDARayCastSDF>(rp, g_DataImportation.GetCameraParams());
    made("ray cast");

    g_marchingCubes = std::make_unique<CUDAMarchingCubesHashSDF>(Quor::MarchingCubesParamsFromSettings(s));
    g_marchingCubes->m_options = Quor::SurfaceExportOptionsFromSettings(s);
    made("marching cubes");

    m_boundaryParams.enabled = s.s_scanBoundaryEnabled;
    m_boundaryParams.box = s.s_scanBoundaryBox;
    m_boundaryParams.radius = s.s_scanBoundaryRadius;
    m_boundaryParams.cameraRadius = s.s_scanCamBoundaryRadius;
    m_boundaryParams.radiusFactor = s.s_scanBoundaryRadiusOffset;
    m_boundaryParams.zero3 = make_float3(0.0f, 0.0f, 0.0f);
    m_boundaryParams.zero = 0;
    m_boundaryParams.centre = make_float3(0.0f, 0.0f, 0.0f);
    m_boundaryParams.collisionRadius = s.s_collisionBoudaryRadius;

    if (s.s_devModeFailDetection) {
      g_trackerStateTrainer = std::make_unique<TrackerStateTrainer>("./Dump/");
      made("tracker state trainer");
    }
    _LogGpuMemory("post-init");
    m_initialized = true;
    Reset();
    return true;
  } catch (...) {
    // Nothing of a failed build stays behind: the caller may fix the settings and try again. The build's
    // own failure is the one reported.
    try {
      _ReleasePipeline();
    } catch (...) {
    }
    throw;
  }
}

void ReconstructionEngine::_ReleasePipeline()
{
  using engine_detail::ReleaseOwned;
  using engine_detail::ReleaseStep;
  m_initialized = false;
  std::exception_ptr failure;
  const engine_detail::StageHook& hook = m_releaseStageHook;
  ReleaseStep("keyframe task", hook, failure, [&] {
    std::future<void> task = std::move(m_keyframeTask);
    if (task.valid()) task.wait();
  });
  // The fusion's jobs read the volume, the ray caster and the navigator: it goes before them.
  ReleaseStep("semantic fusion", hook, failure, [&] { _ReleaseSemanticFusion(); });
  ReleaseStep("frame import", hook, failure, [&] { g_DataImportation.Release(); });
  g_DataImportation.DetachSensor();
  ReleaseOwned(g_occupiedBlocks, "occupied blocks", hook, failure, [](OccupiedBlocksData& o) { o.Free(); });
  ReleaseOwned(g_cameraTracking, "camera tracking", hook, failure,
               [](CUDAIterativeClosestPoint& t) { t.FreeLinearSystem(); });
  ReleaseOwned(g_imageErrorCalculator, "image error", hook, failure,
               [](CUDACameraTrackingImageErrorCalculator& c) { c.Free(); });
  ReleaseOwned(g_navigator, "navigator", hook, failure);
  ReleaseOwned(g_relocalizer, "relocalizer", hook, failure);
  ReleaseOwned(g_rayCast, "ray cast", hook, failure);
  ReleaseOwned(g_marchingCubes, "marching cubes", hook, failure);
  ReleaseOwned(g_trackerStateTrainer, "tracker state trainer", hook, failure);
  ReleaseOwned(g_sceneVolume, "scene volume", hook, failure);
  ReleaseOwned(g_externalTracker, "external tracker", hook, failure);
  ReleaseOwned(g_sensor, "sensor", hook, failure);
  ReleaseOwned(g_sectorGrid, "sector grid", hook, failure);
  if (failure) std::rethrow_exception(failure);
}

bool ReconstructionEngine::Destroy()
{
  std::lock_guard<std::recursive_mutex> lock(m_settingsMutex);  // never under a running frame
  if (!m_initialized) return true;
  // Both halves run whatever the other throws: each object is released once, none is left behind.
  bool failed = false;
  try {
    m_exitLiveThread = true;
    _ReleaseLiveOutputs();
  } catch (...) {
    failed = true;
  }
  try {
    _ReleasePipeline();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    try {
      m_log->Info(0, "Destroy Exception for GPU Memory", 2);
    } catch (...) {
    }
  }
  return true;
}

bool ReconstructionEngine::Stop()
{
  m_stopped = true;
  _WaitSemanticJobs();
  return true;
}

bool ReconstructionEngine::Start()
{
  m_stopped = false;
  return true;
}

void ReconstructionEngine::_ResetTrackingState()
{
  if (g_sceneVolume != nullptr) g_sceneVolume->Reset();
  if (g_relocalizer != nullptr) g_relocalizer->ResetTracking();
  if (g_cameraTracking != nullptr) {
    g_cameraTracking->_trackingSamples.clear();
    g_cameraTracking->_lastDeltaAngle = 0.f;
    g_cameraTracking->_lastDeltaTranslation = 0.f;
    g_cameraTracking->_state = 4;
  }
  m_trackingState = 0;
  m_integrationSuspended = 0;
  m_firstFrameAccepted = false;
  m_currentPose = Quor::Matrix4x4::Identity();
  m_lastGoodPose = Quor::Matrix4x4::Identity();
}

bool ReconstructionEngine::Reset()
{
  _Guarded("Reset", false, [&] {
    // The engine lock as well: the host calls Reset on its own thread, and a semantic fusion job, a
    // scene-object export or a live extraction may use the volume meanwhile on theirs (a job asked for
    // by a step that began before the stop runs after it). Emptying the volume under them would refill
    // the free list with blocks the hash still holds. Both locks are taken together: the frame step
    // takes the settings lock first, the model export the engine lock first.
    std::scoped_lock lock(m_settingsMutex, m_reconstructionMutex);
    // The keyframe job of the last frame adds to the navigator that the reset empties.
    if (m_keyframeTask.valid()) m_keyframeTask.wait();
    // Nothing of the engine runs past a reset: a frame being read ahead is waited for and dropped.
    if (DatasetReader* reader = dynamic_cast<DatasetReader*>(g_sensor.get())) reader->stopReadAhead();
    m_stopped = false;
    m_pointCloudExtracted = true;
    m_adaptiveMeshExtracted = false;
    m_raycastViewExtracted = false;
    g_DataImportation.ResetFrameCount();
    if (g_sensor != nullptr) g_sensor->clearRecordedFrames();
    _ResetLivePointCloud();
    m_fpsTimer.Restart();
    m_liveTimer.Restart();
    m_frameCount = 0;
    Settings().m_processingEnabled = true;
    m_lastExternalPose = Quor::Matrix4x4::Identity();
    m_initialPose = Quor::Matrix4x4::Identity();
    _ResetTrackingState();
    return true;
  });
  return true;
}

// ---- information

bool ReconstructionEngine::IsAvailable() { return true; }

Quor::Matrix4x4 ReconstructionEngine::GetDepthIntrinsics() { return g_DataImportation.GetIntrinsics(); }

IEventHandlerManager* ReconstructionEngine::GetEventHandlerManager() { return m_eventManager; }

void ReconstructionEngine::RewindDataset(int frames)
{
  if (Settings().s_sensorIdx != 1) return;
  if (DatasetReader* reader = dynamic_cast<DatasetReader*>(g_sensor.get())) reader->requestRewind(frames);
}

bool ReconstructionEngine::IsDevModeFailDetection()
{
  const Quor::GlobalAppState& s = Settings();
  return s.s_devModeFailDetection && s.s_sensorIdx == 1;
}

void ReconstructionEngine::_LogGpuMemory(const std::string& stage)
{
  size_t freeBytes = 0, totalBytes = 0;
  if (Quor::gpu::MemGetInfo(&freeBytes, &totalBytes) != Quor::gpu::cudaSuccess) return;
  const size_t freeMb = freeBytes >> 20, totalMb = totalBytes >> 20;
  std::ostringstream out;
  if (!stage.empty()) out << "[" << stage << "]\n";
  out << "\tTotal " << totalMb << " MB   Used " << (totalMb - freeMb) << " MB   Free " << freeMb
      << " MB   \n";
  // The report goes to the "Memory" handler, which prints to the console.
  if (IEventHandler* memory = m_eventManager->GetHandler("Memory")) memory->Info(0, out.str(), 2);
}
