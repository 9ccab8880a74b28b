// The parameter records of the tracking and surface parts, filled from the settings. The engine is the
// only reader of the settings object: the parts below it receive these records (or single values) as
// arguments, built here at the moment the engine hands them over, so that a key the host changes while
// the engine runs reaches them exactly when it did when they read the settings themselves.
#pragma once

#include <memory>

#include "CUDACameraTrackingImageErrorCalculator.h"
#include "CUDAMarchingCubesHashSDF.h"
#include "CUDAPointCloud.h"
#include "DualMarchingCubes.h"
#include "MarchingCubesData.h"
#include "PlaneColliderExtractor.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SectorGrid.h"
#include "VoxelHashData.h"

namespace Quor {

class GlobalAppState;

// The volume's capacities and fusion parameters (matrices identity, nothing visible).
HashParams HashParamsFromSettings(const GlobalAppState& settings);
// The volume of those parameters with the host chunk grid and stream-out slices of the settings.
std::unique_ptr<SceneVolumeManager> MakeSceneVolume(const GlobalAppState& settings);
MarchingCubesParams MarchingCubesParamsFromSettings(const GlobalAppState& settings);
SurfaceExportOptions SurfaceExportOptionsFromSettings(const GlobalAppState& settings);
DmcSettings DmcSettingsFromSettings(const GlobalAppState& settings);
RelocalizerParams RelocalizerParamsFromSettings(const GlobalAppState& settings);
ImageErrorParams ImageErrorParamsFromSettings(const GlobalAppState& settings);
SectorOptions SectorOptionsFromSettings(const GlobalAppState& settings);
PlaneColliderSettings PlaneColliderSettingsFromSettings(const GlobalAppState& settings);
// Raises the render size to at least one voxel in the settings (the host reads it back so), then takes
// the step, capacity, threshold, culling and mirroring.
PointCloudOptions PointCloudOptionsFromSettings(GlobalAppState& settings);

}  // namespace Quor
