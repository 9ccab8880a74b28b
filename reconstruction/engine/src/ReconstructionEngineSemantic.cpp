// The semantic fusion entry points: registering the segmentation callback (which creates the fusion
// controller, scene/SemanticFusionController.h), the fusion requests, the debug images, and the frame
// step's hand-over of each frame. The controller reads no global settings: it gets a record built here,
// once at registration and again with every frame.
#include <string>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "RGBDSensor.h"
#include "ReconstructionEngine.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SemanticFusionController.h"
#include "SettingsRecords.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {
SemanticFusionSettings SemanticSettingsFrom(const Quor::GlobalAppState& s)
{
  SemanticFusionSettings r;
  r.adapterWidth = static_cast<int>(s.s_adapterWidth);
  r.adapterHeight = static_cast<int>(s.s_adapterHeight);
  r.sensorDepthMin = s.s_sensorDepthMin;
  r.sensorDepthMax = s.s_sensorDepthMax;
  r.SDFTruncation = s.s_SDFTruncation;
  r.SDFRayIncrementFactor = s.s_SDFRayIncrementFactor;
  r.SDFRayThresSampleDistFactor = s.s_SDFRayThresSampleDistFactor;
  r.SDFRayThresDistFactor = s.s_SDFRayThresDistFactor;
  r.streamingPos = s.s_streamingPos;
  r.streamingRadius = s.s_streamingRadius;
  r.enableDebugDump = s.s_semanticEnableDebugDump;
  r.saveDebugDumpToFile = s.s_semanticSaveDebugDumpToFile;
  r.labelFromExternalSrc = s.s_semanticLabelFromExternalSrc;
  r.kfCueFromExternalSrc = s.s_semanticKfCueFromExternalSrc;
  r.confUpdateThres = s.s_semanticConfUpdateThres;
  r.validLabelThres = s.s_semanticValidLabelThres;
  r.enableRefinement = s.s_semanticEnableRefinement;
  r.refine = DenseCRFParams{s.s_semanticRefineNumIter,
                            s.s_semanticRefineInferenceRelax,
                            s.s_semanticRefineValidMaxSDF,
                            s.s_semanticRefineValidWeight,
                            s.s_semanticRefineSpatialStdDev,
                            s.s_semanticRefineColorStdDev,
                            s.s_semanticRefineNormalStdDev,
                            s.s_semanticRefinePairwiseGaussianWeight,
                            s.s_semanticRefinePairwiseBilateralWeight,
                            s.s_semanticRefineBufferSizeMaxGrowth,
                            s.s_semanticRefineTriggerInterval};
  r.colorInformation = s.s_colorInformation;
  r.colorVoxelSize = s.s_colorVoxelSize;
  r.SDFVoxelSize = s.s_SDFVoxelSize;
  r.datasetFolderPath = s.s_datasetFolderPath;
  r.voxelBlockCount = s.m_voxelBlockCount;
  return r;
}
}  // namespace

void ReconstructionEngine::RegisterSemanticSegmentationCallback(SegmentationCallback callback)
{
  _Guarded("RegisterSemanticSegmentationCallback", 0, [&] {
    Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
    // The settings lock before the engine lock, in the order of the frame step.
    std::lock_guard<std::recursive_mutex> settingsLock(m_settingsMutex);
    std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
    // The first registration makes the scene-object detector and later ones keep it; the first callback
    // stays in force.
    _CreateObjectDetection();
    if (g_semanticFusion != nullptr) return 0;
    IEventHandler* progress = m_eventManager->CreateHandler("SemanticFusionProgress");
    if (m_semanticEngine == nullptr) {
      m_semanticEngine = std::make_unique<SemanticFusionEngine>();
      m_semanticEngine->lock = &m_reconstructionMutex;
      m_semanticEngine->volume = [this] { return g_sceneVolume.get(); };
      m_semanticEngine->rayCast = [this] { return g_rayCast.get(); };
      // The fusion's keyframes come from a navigator of its own, with the navigator's thresholds: the
      // relocaliser's keyframe job adds to the engine's from another thread.
      m_semanticEngine->ownNavigator =
          std::make_unique<Navigator_simple>(Quor::RelocalizerParamsFromSettings(s).navigator);
      Navigator* keyframes = m_semanticEngine->ownNavigator.get();
      m_semanticEngine->navigator = [keyframes] { return keyframes; };
      m_semanticEngine->restream = [this] { RestreamSceneVolume(); };
    }
    const SemanticFusionSettings settings = SemanticSettingsFrom(s);
    const CudaCameraParams camera = g_DataImportation.GetCameraParams();
    g_semanticFusion = std::make_unique<SemanticFusionController>(settings, &camera, m_semanticEngine.get(),
                                                                  std::move(callback), progress,
                                                                  !settings.labelFromExternalSrc);
    m_log->Info(0, "Semantic segmentation callback registered", 1);
    m_log->Info(0, "Semantic fusion enabled", 1);
    s.m_semanticFusionEnabled = true;
    // The volume took the switch when it was made: it keeps the label masks through streaming from now on.
    if (g_sceneVolume != nullptr) g_sceneVolume->m_semanticFusion = true;
    if (g_rayCast != nullptr) g_rayCast->setUseLabel(true);
    return 0;
  });
}

void ReconstructionEngine::SemanticFusion(int count)
{
  if (g_semanticFusion == nullptr) return _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusion"));
  _Guarded("SemanticFusion", 0, [&] {
    g_semanticFusion->ExecuteTasks(count);
    return 0;
  });
}

void ReconstructionEngine::SemanticFusionFlushAllTasks()
{
  if (g_semanticFusion == nullptr) return _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusionFlushAllTasks"));
  // Returns once every keyframe of the frames handed over so far is fused.
  _Guarded("SemanticFusionFlushAllTasks", 0, [&] {
    g_semanticFusion->FlushTasks();
    return 0;
  });
}

void ReconstructionEngine::SemanticFusionSyncAfterConsume()
{
  if (g_semanticFusion == nullptr)
    return _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusionSyncAfterConsume"));
  // A job that failed is reported here rather than lost.
  _Guarded("SemanticFusionSyncAfterConsume", 0, [&] {
    g_semanticFusion->WaitExecuteTask();
    return 0;
  });
}

void ReconstructionEngine::_SemanticNotEnabled(const std::string& location)
{
  if (m_semanticWarningShown) return;
  m_semanticWarningShown = true;
  m_log->Warning(255, "Semantic fusion not enabled", location);
}

bool ReconstructionEngine::GetSemanticDebugImages(cv::Mat& color, cv::Mat& depth, cv::Mat& label)
{
  if (g_semanticFusion == nullptr) return false;
  return _Guarded("GetSemanticDebugImages", false,
                  [&] { return g_semanticFusion->GetLatestDebugImages(color, depth, label); });
}

void ReconstructionEngine::_SemanticHandOver()
{
  const unsigned char* labels = nullptr;
  const float* confidences = nullptr;
  if (g_sensor != nullptr) {
    if (g_sensor->m_labelMapReady) {
      labels = g_sensor->m_labelMap;
      g_sensor->m_labelMapReady = false;
    }
    if (g_sensor->m_labelConfidenceReady) {
      confidences = g_sensor->m_labelConfidence;
      g_sensor->m_labelConfidenceReady = false;
    }
  }
  g_semanticFusion->UpdateSettings(SemanticSettingsFrom(Quor::GlobalAppState::GetInstance()));
  g_semanticFusion->QueueTask(g_DataImportation.GetHostColor(), m_currentPose, labels, confidences);
}

void ReconstructionEngine::_WaitSemanticJobs()
{
  if (g_semanticFusion == nullptr) return;
  _Guarded("Stop", 0, [&] {
    g_semanticFusion->WaitExecuteTask();
    return 0;
  });
  _Guarded("Stop", 0, [&] {
    g_semanticFusion->WaitQueueTask();
    return 0;
  });
}

void ReconstructionEngine::_ReleaseSemanticFusion()
{
  g_semanticFusion.reset();  // waits for its jobs
  m_semanticEngine.reset();
}
