// The parameter records of the parts below the engine, from the settings (SettingsRecords.h).
#include "SettingsRecords.h"

#include "GlobalAppState.h"

namespace Quor {

HashParams HashParamsFromSettings(const GlobalAppState& g)
{
  // Value initialisation leaves fields that are not assigned below at zero instead of holding
  // stray memory.
  HashParams p{};
  int N = 0;
  if (g.s_colorInformation) {
    // Adding 0.5 before the truncating cast rounds to the nearest whole subdivision, so a quotient
    // that lands just under 2 still gives 2. The colour voxel size must be above zero whenever
    // colour is on.
    N = static_cast<int>(g.s_SDFVoxelSize / g.s_colorVoxelSize + 0.5f);
    // A colour voxel more than twice as large as the SDF voxel rounds to 0: 0.01 / 0.04 + 0.5 is
    // 0.75. It is raised to 1 because N = 0 stands for colour being off in the lines below.
    if (N < 1) N = 1;
  }
  p.m_cameraToWorld = Quor::Matrix4x4::Identity();
  p.m_worldToCamera = Quor::Matrix4x4::Identity();
  p.m_hashNumBuckets = g.m_hashBucketCount;
  p.m_hashBucketSize = kHashBucketSize;
  p.m_maxCollisionListSize = kMaxCollisionListSize;
  p.m_numSDFBlocks = g.m_voxelBlockCount;
  p.m_SDFBlockSize = kSDFBlockSize;
  p.m_voxelSize = g.s_SDFVoxelSize;
  p.m_colorInformation = g.s_colorInformation;
  p.m_colorSubdivision = N;
  p.m_colorVoxelsPerVoxel = N * N * N;
  // The size is derived from N and not copied from the setting, so that N colour voxels fill one
  // SDF voxel exactly. With voxels of 0.01 and a colour setting of 0.003, N is 3 and the size
  // becomes about 0.00333. The test on N avoids a division by zero when colour is off.
  p.m_colorVoxelSize = N > 0 ? p.m_voxelSize / static_cast<float>(N) : 0.0f;
  // Colour storage grows with the cube of N: 2 asks for eight colour blocks per SDF block, and 0
  // asks for none.
  p.m_numColorBlocks = p.m_numSDFBlocks * static_cast<uint32_t>(N * N * N);
  // Half an SDF voxel minus half a colour voxel. For a voxel of 0.01, N = 2 gives 0.005 - 0.0025 =
  // 0.0025, N = 1 gives 0, and colour off leaves the full half voxel of 0.005.
  const float offset = p.m_voxelSize * 0.5f - p.m_colorVoxelSize * 0.5f;
  p.m_colorVoxelOffset = make_float3(offset, offset, offset);
  p.m_maxIntegrationDistance = g.s_SDFMaxIntegrationDistance;
  p.m_truncationScale = g.s_SDFTruncationScale;
  p.m_truncation = g.s_SDFTruncation;
  p.m_integrationWeightSample = g.s_SDFIntegrationWeightSample;
  p.m_integrationWeightMax = g.s_SDFIntegrationWeightMax;
  p.m_validIntegrationWeight = g.s_SDFValidIntegrationWeight;
  p.m_integrationRegionWeightEnabled = g.s_integrationRegionWeightEnabled;
  p.m_semanticConfUpdateThres = g.s_semanticConfUpdateThres;
  p.m_semanticConfDecayRate = g.s_semanticConfDecayRate;
  p.m_semanticTruncationBand = g.s_semanticTruncationBand;
  p.m_semanticMinUpdateDistance = g.s_semanticMinUpdateDistance;
  p.m_streamingVoxelExtents = g.s_streamingVoxelExtents;
  p.m_streamingGridDimensions = g.s_streamingGridDimensions;
  p.m_streamingMinGridPos = g.s_streamingMinGridPos;
  p.m_streamingInitialChunkListSize = g.s_streamingInitialChunkListSize;
  return p;
}

// The caller owns the result. The streaming extents, grid dimensions and minimum position go in
// twice, inside the hash parameters and as separate arguments; both must come from the same
// settings or the two copies would disagree.
std::unique_ptr<SceneVolumeManager> MakeSceneVolume(const GlobalAppState& s)
{
  return std::make_unique<SceneVolumeManager>(HashParamsFromSettings(s), s.s_streamingVoxelExtents,
                                              s.s_streamingGridDimensions, s.s_streamingMinGridPos,
                                              static_cast<int32_t>(s.s_streamingOutParts));
}

MarchingCubesParams MarchingCubesParamsFromSettings(const GlobalAppState& s)
{
  MarchingCubesParams p;
  p.m_maxNumTriangles = s.s_marchingCubesMaxNumTriangles;
  // Both thresholds get the same value, which scales with the voxel size: a factor of 10 with
  // voxels of 0.01 gives 0.1.
  p.m_mcThreshold = p.m_mcThreshold2 = s.s_SDFMarchingCubeThreshFactor * s.s_SDFVoxelSize;
  // The mask keeps the low eight bits, so levels 0 to 255 pass unchanged and 256 wraps to 0.
  p.m_lodLevel = static_cast<uint8_t>(s.s_meshLodLevel & 0xffu);
  return p;
}

DmcSettings DmcSettingsFromSettings(const GlobalAppState& s)
{
  DmcSettings d;
  d.voxelSize = s.s_SDFVoxelSize;
  d.octreeRange = s.s_octreeRange;
  d.lowestTreeNodeSize = s.s_lowestTreeNodeSize;
  d.finestTreeNodeSize = s.s_finestTreeNodeSize;
  d.curvatureThreshold = s.s_curvatureThreshold;
  d.adaptErrorThreshold = s.s_adaptErrorThreshold;
  d.frustumCulling = s.s_enableFrustumCulling;
  d.mirrorZ = s.m_mirrorOutputZ;
  d.maxOctreeNodeNum = s.s_maxOctreeNodeNum;
  d.dualCells = DualCellParams{s.s_maxDualCellNum, s.s_maxProcNodeNum, s.s_maxProcFaceNum, s.s_maxProcEdgeNum,
                               s.s_maxProcVertNum};
  return d;
}

SurfaceExportOptions SurfaceExportOptionsFromSettings(const GlobalAppState& s)
{
  SurfaceExportOptions o;
  o.useDualMarchingCube = s.s_useDualMarchingCube;
  o.extractionOnGPU = s.s_extractionOnGPU;
  o.gatherMeshesByTex = s.s_gatherMeshesByTex;
  // The ratio counts in voxels, so 0.5 with voxels of 0.01 gives texels of 0.005.
  o.texelSize = s.s_texelToWorldRatio * s.s_SDFVoxelSize;
  o.validIntegrationWeight = s.s_SDFValidIntegrationWeight;
  o.dmc = DmcSettingsFromSettings(s);
  return o;
}

RelocalizerParams RelocalizerParamsFromSettings(const GlobalAppState& s)
{
  RelocalizerParams r;
  r.maxNumFrameToRetry = s.s_relocMaxNumFrameToRetry;
  r.candidateScoreThres = s.s_relocCandidateScoreThres;
  r.streamingPos = s.s_streamingPos;
  r.streamingRadius = s.s_streamingRadius;
  r.streamingOutParts = s.s_streamingOutParts;
  r.navigator.newKFThresDegree = s.s_naviNewKFThresDegree;
  r.navigator.newKFThresMeter = s.s_naviNewKFThresMeter;
  return r;
}

ImageErrorParams ImageErrorParamsFromSettings(const GlobalAppState& s)
{
  ImageErrorParams p;
  p.intensityThreshold = s.s_TrackingImageErrorIntensityThreshold;
  p.normalThreshold = s.s_TrackingImageErrorNormalThreshold;
  p.gradientThreshold = s.s_TrackingImageErrorGradientThreshold;
  p.save = s.s_enableTrackingImageErrorSave;
  return p;
}

SectorOptions SectorOptionsFromSettings(const GlobalAppState& s)
{
  SectorOptions o;
  o.sectorSize = s.s_sectorSize;
  o.mirrorZ = s.m_mirrorOutputZ;
  return o;
}

// The settings are taken by non-const reference because a render size below the voxel size is
// raised in the settings themselves, where later readers see it too. A size of 0.005 with voxels
// of 0.01 becomes 0.01.
PointCloudOptions PointCloudOptionsFromSettings(GlobalAppState& s)
{
  if (s.s_pointRenderSize < s.s_SDFVoxelSize) s.s_pointRenderSize = s.s_SDFVoxelSize;
  PointCloudOptions o;
  // This must follow the raise above, so that the step is computed from a render size of at least
  // one voxel.
  o.step = PointCloudStep(s.s_pointRenderSize, s.s_SDFVoxelSize);
  o.maxPointCloudSize = s.s_maxPointCloudSize;
  o.sdfThreshold = s.s_SDFVoxelSize * s.s_pointCloudThreshFactor;
  o.frustumCulling = s.s_enableFrustumCulling;
  o.mirrorZ = s.m_mirrorOutputZ;
  return o;
}

PlaneColliderSettings PlaneColliderSettingsFromSettings(const GlobalAppState& s)
{
  PlaneColliderSettings c;
  c.planeFindingDistThres = s.s_planeFindingDistThres;
  c.planeFindingAngleThres = s.s_planeFindingAngleThres;
  c.planeFindingMinArea = s.s_planeFindingMinArea;
  c.planeMergingAngleThres = s.s_planeMergingAngleThres;
  return c;
}

}  // namespace Quor
