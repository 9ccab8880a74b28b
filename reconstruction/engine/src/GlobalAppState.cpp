/*
 * Holds the process-wide settings object and the tables through which its settings are reached by
 * key or by number. The first GetInstance call builds the object, and its constructor fills the
 * tables in two passes: it first pairs the address of each listed field with a text key, then ties
 * some of those keys to small integer ids. The ids refer to keys, not to fields, so an id leads to
 * its field by way of the key. DeleteInstance ends the object's life, and a later GetInstance
 * starts again with a new one.
 */
#include "GlobalAppState.h"

namespace Quor {

namespace {
// Null means that no instance exists. The pointer is constant-initialised, so it is already null
// before any dynamic initialiser runs, and GetInstance can be called from the initialiser of a
// global in another source file. As a plain pointer it deletes nothing at process exit; the object
// lives until DeleteInstance is called.
GlobalAppState* g_instance = nullptr;
}

// Returns a reference to the one shared object, so a change made through it is seen by every
// holder. The reference stays valid only until DeleteInstance; fetch it again after that instead
// of keeping it. No lock is taken here, so the first call has to be complete before other threads
// start calling.
GlobalAppState& GlobalAppState::GetInstance()
{
  // The pointer is assigned only after the constructor has returned. Code run by the constructor
  // must therefore not call GetInstance: it would still find null and begin constructing a second
  // object. If the constructor throws, the pointer stays null and the next call tries again.
  if (g_instance == nullptr) g_instance = new GlobalAppState();
  return *g_instance;
}

// May be called when no instance exists, or twice in a row, because deleting a null pointer does
// nothing. The caller must make sure that no reference from GetInstance is still in use.
void GlobalAppState::DeleteInstance()
{
  delete g_instance;
  // Without this reset, the next GetInstance would see a non-null pointer and return the destroyed
  // object instead of building a new one.
  g_instance = nullptr;
}

// The body assigns no setting a value; it only registers names for the fields. A new setting needs
// its own line here, since a member that is merely declared compiles but gets no key. The key is
// the string literal, not the identifier: renaming a member leaves its key as it was, while
// editing the literal changes the name that outside text has to use.
GlobalAppState::GlobalAppState()
{
  // Registration order is the order of the key tables; the text form sorts by key regardless.
  _AddField(&s_sensorIdx, "s_sensorIdx");
  _AddField(&s_adapterWidth, "s_adapterWidth");
  // Shows the two orders apart: the tables receive s_adapterWidth before s_adapterHeight, while
  // text sorted by key has s_adapterHeight first.
  _AddField(&s_adapterHeight, "s_adapterHeight");
  _AddField(&s_sensorDepthMax, "s_sensorDepthMax");
  _AddField(&s_sensorDepthMin, "s_sensorDepthMin");
  _AddField(&s_datasetFocalLength, "s_datasetFocalLength");
  _AddField(&s_bUseCameraCalibration, "s_bUseCameraCalibration");
  _AddField(&s_recordCompression, "s_recordCompression");
  _AddField(&s_colorInformation, "s_colorInformation");
  _AddField(&s_colorVoxelSize, "s_colorVoxelSize");
  _AddField(&s_reconsBufferSizeRatio, "s_reconsBufferSizeRatio");
  _AddField(&s_reconsHashBucketSizeRatio, "s_reconsHashBucketSizeRatio");
  _AddField(&s_SDFVoxelSize, "s_SDFVoxelSize");
  _AddField(&s_SDFMarchingCubeThreshFactor, "s_SDFMarchingCubeThreshFactor");
  _AddField(&s_SDFTruncation, "s_SDFTruncation");
  // This key begins with the whole of the one before it, so a search for s_SDFTruncation in
  // settings text has to compare complete keys, not prefixes.
  _AddField(&s_SDFTruncationScale, "s_SDFTruncationScale");
  _AddField(&s_SDFMaxIntegrationDistance, "s_SDFMaxIntegrationDistance");
  _AddField(&s_SDFIntegrationWeightSample, "s_SDFIntegrationWeightSample");
  _AddField(&s_SDFIntegrationWeightMax, "s_SDFIntegrationWeightMax");
  _AddField(&s_SDFValidIntegrationWeight, "s_SDFValidIntegrationWeight");
  _AddField(&s_datasetFolderPath, "s_datasetFolderPath");
  _AddField(&s_datasetColorImgSuffix, "s_datasetColorImgSuffix");
  _AddField(&s_datasetTotalFrame, "s_datasetTotalFrame");
  _AddField(&s_datasetWithColorImg, "s_datasetWithColorImg");
  _AddField(&s_datasetExternalPose, "s_datasetExternalPose");
  _AddField(&s_depthSigmaD, "s_depthSigmaD");
  _AddField(&s_depthSigmaR, "s_depthSigmaR");
  _AddField(&s_depthFilter, "s_depthFilter");
  _AddField(&s_colorSigmaD, "s_colorSigmaD");
  _AddField(&s_colorSigmaR, "s_colorSigmaR");
  _AddField(&s_colorFilter, "s_colorFilter");
  _AddField(&s_SDFRayIncrementFactor, "s_SDFRayIncrementFactor");
  _AddField(&s_SDFRayThresSampleDistFactor, "s_SDFRayThresSampleDistFactor");
  _AddField(&s_SDFRayThresDistFactor, "s_SDFRayThresDistFactor");
  _AddField(&s_raycastColor, "s_raycastColor");
  _AddField(&s_timingsDetailledEnabled, "s_timingsDetailledEnabled");
  _AddField(&s_correspondingIntegrationEnabled, "s_correspondingIntegrationEnabled");
  _AddField(&s_integrationRegionWeightEnabled, "s_integrationRegionWeightEnabled");
  _AddField(&s_streamingEnabled, "s_streamingEnabled");
  _AddField(&s_streamingVoxelExtents, "s_streamingVoxelExtents");
  _AddField(&s_streamingGridDimensions, "s_streamingGridDimensions");
  _AddField(&s_streamingMinGridPos, "s_streamingMinGridPos");
  _AddField(&s_streamingInitialChunkListSize, "s_streamingInitialChunkListSize");
  _AddField(&s_streamingRadius, "s_streamingRadius");
  _AddField(&s_streamingPos, "s_streamingPos");
  _AddField(&s_streamingOutParts, "s_streamingOutParts");
  _AddField(&s_texelToWorldRatio, "s_texelToWorldRatio");
  _AddField(&s_gatherMeshesByTex, "s_gatherMeshesByTex");
  _AddField(&s_extractionOnGPU, "s_extractionOnGPU");
  _AddField(&s_marchingCubesMaxNumTriangles, "s_marchingCubesMaxNumTriangles");
  _AddField(&s_meshLodLevel, "s_meshLodLevel");
  _AddField(&s_enableFrustumCulling, "s_enableFrustumCulling");
  _AddField(&s_enableSector, "s_enableSector");
  _AddField(&s_sectorSize, "s_sectorSize");
  _AddField(&s_sectorNumPerSide, "s_sectorNumPerSide");
  _AddField(&s_useDualMarchingCube, "s_useDualMarchingCube");
  _AddField(&s_octreeRange, "s_octreeRange");
  _AddField(&s_lowestTreeNodeSize, "s_lowestTreeNodeSize");
  _AddField(&s_finestTreeNodeSize, "s_finestTreeNodeSize");
  _AddField(&s_curvatureThreshold, "s_curvatureThreshold");
  _AddField(&s_adaptErrorThreshold, "s_adaptErrorThreshold");
  _AddField(&s_maxOctreeNodeNum, "s_maxOctreeNodeNum");
  _AddField(&s_maxDualCellNum, "s_maxDualCellNum");
  _AddField(&s_maxProcNodeNum, "s_maxProcNodeNum");
  _AddField(&s_maxProcFaceNum, "s_maxProcFaceNum");
  _AddField(&s_maxProcEdgeNum, "s_maxProcEdgeNum");
  _AddField(&s_maxProcVertNum, "s_maxProcVertNum");
  _AddField(&s_offlineProcessing, "s_offlineProcessing");
  _AddField(&s_pointRenderSize, "s_pointRenderSize");
  _AddField(&s_maxPointCloudSize, "s_maxPointCloudSize");
  _AddField(&s_pointCloudThreshFactor, "s_pointCloudThreshFactor");
  _AddField(&s_enableExternalCameraTracker, "s_enableExternalCameraTracker");
  _AddField(&s_enableExternalCameraTrackerOnlyForTheFirstFrame,
            "s_enableExternalCameraTrackerOnlyForTheFirstFrame");
  _AddField(&s_externalCameraTrackerType, "s_externalCameraTrackerType");
  _AddField(&s_cameraTrackerDatasetInputFolderPath, "s_cameraTrackerDatasetInputFolderPath");
  _AddField(&s_cameraTrackerDatasetNumFrames, "s_cameraTrackerDatasetNumFrames");
  _AddField(&s_writeRgbdSensorDataset, "s_writeRgbdSensorDataset");
  _AddField(&s_rgbdSensorDatasetOutputFolderPath, "s_rgbdSensorDatasetOutputFolderPath");
  _AddField(&s_writeExternalCameraTrackerDataset, "s_writeExternalCameraTrackerDataset");
  _AddField(&s_externalCameraTrackerDatasetOutputFolderPath,
            "s_externalCameraTrackerDatasetOutputFolderPath");
  _AddField(&s_scanBoundaryEnabled, "s_scanBoundaryEnabled");
  _AddField(&s_scanBoundaryBox, "s_scanBoundaryBox");
  _AddField(&s_scanBoundaryRadius, "s_scanBoundaryRadius");
  _AddField(&s_scanCamBoundaryRadius, "s_scanCamBoundaryRadius");
  _AddField(&s_scanBoundaryRadiusOffset, "s_scanBoundaryRadiusOffset");
  _AddField(&s_planeFindingDistThres, "s_planeFindingDistThres");
  _AddField(&s_planeFindingAngleThres, "s_planeFindingAngleThres");
  _AddField(&s_planeFindingMinArea, "s_planeFindingMinArea");
  _AddField(&s_planeMergingAngleThres, "s_planeMergingAngleThres");
  _AddField(&s_collisionEnabled, "s_collisionEnabled");
  // The literal repeats the member's spelling letter for letter. Altering the spelling in the
  // literal alone still compiles, but the setting is then registered under a different key.
  _AddField(&s_collisionBoudaryRadius, "s_collisionBoudaryRadius");
  _AddField(&s_enableTrackingImageError, "s_enableTrackingImageError");
  _AddField(&s_enableTrackingImageErrorSave, "s_enableTrackingImageErrorSave");
  _AddField(&s_TrackingImageErrorIntensityThreshold, "s_TrackingImageErrorIntensityThreshold");
  _AddField(&s_TrackingImageErrorNormalThreshold, "s_TrackingImageErrorNormalThreshold");
  _AddField(&s_TrackingImageErrorGradientThreshold, "s_TrackingImageErrorGradientThreshold");
  _AddField(&s_trackingMode, "s_trackingMode");
  _AddField(&s_relocEnabled, "s_relocEnabled");
  _AddField(&s_naviNewKFThresSimliarity, "s_naviNewKFThresSimliarity");
  _AddField(&s_naviNewKFThresDegree, "s_naviNewKFThresDegree");
  _AddField(&s_naviNewKFThresMeter, "s_naviNewKFThresMeter");
  _AddField(&s_naviImgDownsampleRate, "s_naviImgDownsampleRate");
  _AddField(&s_relocCandidateScoreThres, "s_relocCandidateScoreThres");
  _AddField(&s_relocMaxNumFrameToRetry, "s_relocMaxNumFrameToRetry");
  _AddField(&s_devModeFailDetection, "s_devModeFailDetection");
  _AddField(&s_semanticEnableDebugDump, "s_semanticEnableDebugDump");
  _AddField(&s_semanticSaveDebugDumpToFile, "s_semanticSaveDebugDumpToFile");
  _AddField(&s_semanticLabelFromExternalSrc, "s_semanticLabelFromExternalSrc");
  _AddField(&s_semanticKfCueFromExternalSrc, "s_semanticKfCueFromExternalSrc");
  _AddField(&s_semanticConfUpdateThres, "s_semanticConfUpdateThres");
  _AddField(&s_semanticConfDecayRate, "s_semanticConfDecayRate");
  _AddField(&s_semanticTruncationBand, "s_semanticTruncationBand");
  _AddField(&s_semanticMinUpdateDistance, "s_semanticMinUpdateDistance");
  _AddField(&s_semanticValidLabelThres, "s_semanticValidLabelThres");
  _AddField(&s_semanticEnableRefinement, "s_semanticEnableRefinement");
  _AddField(&s_semanticRefineNumIter, "s_semanticRefineNumIter");
  _AddField(&s_semanticRefineInferenceRelax, "s_semanticRefineInferenceRelax");
  _AddField(&s_semanticRefineValidMaxSDF, "s_semanticRefineValidMaxSDF");
  _AddField(&s_semanticRefineValidWeight, "s_semanticRefineValidWeight");
  _AddField(&s_semanticRefineSpatialStdDev, "s_semanticRefineSpatialStdDev");
  _AddField(&s_semanticRefineColorStdDev, "s_semanticRefineColorStdDev");
  _AddField(&s_semanticRefineNormalStdDev, "s_semanticRefineNormalStdDev");
  _AddField(&s_semanticRefinePairwiseGaussianWeight, "s_semanticRefinePairwiseGaussianWeight");
  _AddField(&s_semanticRefinePairwiseBilateralWeight, "s_semanticRefinePairwiseBilateralWeight");
  _AddField(&s_semanticRefineBufferSizeMaxGrowth, "s_semanticRefineBufferSizeMaxGrowth");
  _AddField(&s_semanticRefineTriggerInterval, "s_semanticRefineTriggerInterval");

  // The ids the host uses through the engine's parameter calls; 21 to 42 are free. 17 to 19 let a host
  // choose the labels of a recording's own frames and keep the evaluation dump of the fused labels: a
  // host that replays a recording has no other way to reach these keys.
  _BindParamAndFieldName(0, "s_SDFVoxelSize");
  // The key is passed as text, so the compiler does not check it against the fields. Each key
  // bound in this block is also registered above; keep the two literals identical when either is
  // edited.
  _BindParamAndFieldName(1, "s_colorVoxelSize");
  _BindParamAndFieldName(2, "s_sensorIdx");
  _BindParamAndFieldName(3, "s_datasetFolderPath");
  _BindParamAndFieldName(4, "s_datasetColorImgSuffix");
  _BindParamAndFieldName(5, "s_datasetTotalFrame");
  // The maximum has the lower id, 6, and the minimum has 7. Swapping the numbers would still
  // compile, but a host using the present ids would then set the opposite ends of the range.
  _BindParamAndFieldName(6, "s_sensorDepthMax");
  _BindParamAndFieldName(7, "s_sensorDepthMin");
  _BindParamAndFieldName(8, "s_datasetFocalLength");
  _BindParamAndFieldName(9, "s_pointRenderSize");
  _BindParamAndFieldName(10, "s_useDualMarchingCube");
  _BindParamAndFieldName(11, "s_lowestTreeNodeSize");
  _BindParamAndFieldName(12, "s_finestTreeNodeSize");
  _BindParamAndFieldName(13, "s_curvatureThreshold");
  _BindParamAndFieldName(14, "s_datasetExternalPose");
  // The id is the explicit first argument, not the position of the line, so 20 can stand between
  // 14 and 15. Adding or moving a line leaves the other ids unchanged.
  _BindParamAndFieldName(20, "s_enableFrustumCulling");
  _BindParamAndFieldName(15, "s_sectorSize");
  _BindParamAndFieldName(16, "s_sectorNumPerSide");
  // Only the label source gets an id; s_semanticKfCueFromExternalSrc, registered beside it, has
  // none in this block.
  _BindParamAndFieldName(17, "s_semanticLabelFromExternalSrc");
  _BindParamAndFieldName(18, "s_semanticEnableDebugDump");
  _BindParamAndFieldName(19, "s_semanticSaveDebugDumpToFile");
  // Takes the first number after the free range. Only the switch for refinement is bound; the
  // s_semanticRefine settings that tune it, such as s_semanticRefineNumIter, are registered by key
  // without an id.
  _BindParamAndFieldName(43, "s_semanticEnableRefinement");
}

// Runs through the delete in DeleteInstance. The defaulted body does no work of its own beyond
// destroying the members and bases.
GlobalAppState::~GlobalAppState() = default;

}  // namespace Quor
