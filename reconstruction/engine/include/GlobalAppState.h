// The reconstruction's settings: one process-wide object holding every tunable value of the library
// under its "s_" key, plus a few state members that the engine writes while it runs. Presets are
// overlaid onto it, the host reads and writes some keys by parameter id through the engine, and it
// can be written to and read from the core library's "name = value" text.
//
// The object is created on first use and deleted with the engine, so that a new engine starts from
// the defaults below. Every key is a plain member read without a lock: the host thread configures the
// engine before any engine thread starts, and later writers change single keys that are 32 bits wide
// (the strings are written only while no engine thread runs).
#pragma once

#include <atomic>
#include <string>

#include "quorcore/BaseConfig.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {

class GlobalAppState : public BaseConfig {
public:
  // The process-wide object, created with the defaults when there is none. Not guarded: the first call
  // comes from the host's configuring thread before the engine starts its threads.
  static GlobalAppState& GetInstance();
  // Deletes the process-wide object (the engine does this when it is destroyed); the next GetInstance
  // starts again from the defaults.
  static void DeleteInstance();

  GlobalAppState();
  ~GlobalAppState() override;

  GlobalAppState(const GlobalAppState&) = delete;
  GlobalAppState& operator=(const GlobalAppState&) = delete;

  // Members in storage order; defaults as initialisers. Lengths are in metres. The members named m_
  // have no key: they are neither written as text nor reachable by id.
  unsigned int s_sensorIdx{0u};
  unsigned int s_adapterWidth{640u};
  unsigned int s_adapterHeight{480u};
  float s_sensorDepthMax{4.0f};
  float s_sensorDepthMin{0.4f};
  float s_datasetFocalLength{571.26f};
  bool s_bUseCameraCalibration{false};
  bool s_recordCompression{true};
  bool s_colorInformation{true};
  float s_colorVoxelSize{0.01f};
  unsigned int m_hashBucketCount{192000u};
  unsigned int m_voxelBlockCount{96000u};
  float s_reconsBufferSizeRatio{0.7f};
  float s_reconsHashBucketSizeRatio{1.44f};
  float s_SDFVoxelSize{0.01f};
  float s_SDFTruncation{0.06f};
  float s_SDFTruncationScale{0.04f};
  float s_SDFMaxIntegrationDistance{3.0f};
  unsigned int s_SDFIntegrationWeightSample{3u};
  unsigned int s_SDFIntegrationWeightMax{255u};
  unsigned int s_SDFValidIntegrationWeight{30u};
  std::string s_datasetFolderPath;
  std::string s_datasetColorImgSuffix;
  unsigned int s_datasetTotalFrame{0u};
  bool s_datasetWithColorImg{true};
  bool s_datasetExternalPose{false};
  float s_depthSigmaD{2.0f};
  float s_depthSigmaR{0.1f};
  bool s_depthFilter{false};
  float s_colorSigmaD{1.0f};
  float s_colorSigmaR{0.08f};
  bool s_colorFilter{false};
  float s_SDFRayIncrementFactor{0.8f};
  float s_SDFRayThresSampleDistFactor{50.5f};
  float s_SDFRayThresDistFactor{50.0f};
  bool s_raycastColor{true};
  bool s_timingsDetailledEnabled{false};
  bool s_correspondingIntegrationEnabled{false};
  bool s_integrationRegionWeightEnabled{false};
  bool s_streamingEnabled{true};
  float3 s_streamingVoxelExtents{0.4f, 0.4f, 0.4f};
  int3 s_streamingGridDimensions{101, 101, 101};
  int3 s_streamingMinGridPos{-50, -50, -50};
  unsigned int s_streamingInitialChunkListSize{2000u};
  float s_streamingRadius{4.0f};
  float3 s_streamingPos{0.0f, 0.0f, 3.0f};
  unsigned int s_streamingOutParts{100u};
  float s_texelToWorldRatio{0.25f};
  bool s_gatherMeshesByTex{true};
  bool s_extractionOnGPU{true};
  unsigned int s_marchingCubesMaxNumTriangles{2500000u};
  float s_SDFMarchingCubeThreshFactor{10.0f};
  unsigned int s_meshLodLevel{1u};
  bool s_enableFrustumCulling{false};
  bool s_enableSector{false};
  float s_sectorSize{0.3f};
  int s_sectorNumPerSide{100};
  bool s_useDualMarchingCube{false};
  float s_octreeRange{5.12f};
  float s_lowestTreeNodeSize{0.64f};
  float s_finestTreeNodeSize{0.04f};
  float s_curvatureThreshold{0.3f};
  float s_adaptErrorThreshold{0.001f};
  unsigned int s_maxOctreeNodeNum{1000000u};
  unsigned int s_maxDualCellNum{200000u};
  unsigned int s_maxProcNodeNum{800000u};
  unsigned int s_maxProcFaceNum{800000u};
  unsigned int s_maxProcEdgeNum{800000u};
  unsigned int s_maxProcVertNum{800000u};
  bool s_offlineProcessing{false};
  float s_pointRenderSize{0.01f};
  unsigned int s_maxPointCloudSize{2500000u};
  float s_pointCloudThreshFactor{10.0f};
  bool s_enableExternalCameraTracker{true};
  bool s_enableExternalCameraTrackerOnlyForTheFirstFrame{false};
  int s_externalCameraTrackerType{0};
  std::string s_cameraTrackerDatasetInputFolderPath;
  int s_cameraTrackerDatasetNumFrames{0};
  bool s_writeRgbdSensorDataset{false};
  std::string s_rgbdSensorDatasetOutputFolderPath;
  bool s_writeExternalCameraTrackerDataset{false};
  std::string s_externalCameraTrackerDatasetOutputFolderPath;
  bool s_scanBoundaryEnabled{false};
  float3 s_scanBoundaryBox{1.0f, 1.0f, 1.0f};
  float s_scanBoundaryRadius{3.0f};
  float s_scanCamBoundaryRadius{3.0f};
  float s_scanBoundaryRadiusOffset{1.0f};
  float s_planeFindingDistThres{0.1f};
  float s_planeFindingAngleThres{40.0f};
  float s_planeFindingMinArea{0.07f};
  float s_planeMergingAngleThres{30.0f};
  bool s_collisionEnabled{false};
  float s_collisionBoudaryRadius{0.0f};
  bool s_enableTrackingImageError{false};
  bool s_enableTrackingImageErrorSave{false};
  int s_TrackingImageErrorIntensityThreshold{50};
  float s_TrackingImageErrorNormalThreshold{0.5f};
  float s_TrackingImageErrorGradientThreshold{0.01f};
  int s_trackingMode{0};
  bool s_devModeFailDetection{false};
  bool s_relocEnabled{false};
  float s_naviNewKFThresSimliarity{0.01f};
  float s_naviNewKFThresDegree{15.0f};
  float s_naviNewKFThresMeter{0.25f};
  int s_naviImgDownsampleRate{2};
  float s_relocCandidateScoreThres{0.03f};
  int s_relocMaxNumFrameToRetry{3000};
  bool m_semanticFusionEnabled{false};
  bool s_semanticEnableDebugDump{false};
  bool s_semanticSaveDebugDumpToFile{false};
  bool s_semanticLabelFromExternalSrc{false};
  bool s_semanticKfCueFromExternalSrc{false};
  float s_semanticConfUpdateThres{0.8f};
  float s_semanticConfDecayRate{0.987f};
  float s_semanticTruncationBand{0.12f};
  float s_semanticMinUpdateDistance{0.5f};
  float s_semanticValidLabelThres{0.8f};
  bool s_semanticEnableRefinement{true};
  int s_semanticRefineNumIter{1};
  float s_semanticRefineInferenceRelax{1.0f};
  float s_semanticRefineValidMaxSDF{0.02f};
  int s_semanticRefineValidWeight{200};
  float s_semanticRefineSpatialStdDev{0.1f};
  float s_semanticRefineColorStdDev{10.0f};
  float s_semanticRefineNormalStdDev{0.1f};
  float s_semanticRefinePairwiseGaussianWeight{3.0f};
  float s_semanticRefinePairwiseBilateralWeight{5.0f};
  float s_semanticRefineBufferSizeMaxGrowth{10.0f};
  int s_semanticRefineTriggerInterval{1};
  // Written by the per-frame driver and Reset, read by the live-extraction thread without a lock.
  std::atomic<bool> m_processingEnabled{true};
  bool m_mirrorOutputZ{false};
  bool m_mirrorInputPoseZ{false};
};

}  // namespace Quor
