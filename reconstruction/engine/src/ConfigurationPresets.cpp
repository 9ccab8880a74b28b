/*
 * Builds named sets of settings and picks the one to lay over the global settings. A constructor
 * registers the address and name of its fields through _AddField, and the set is then reached as
 * one shared instance through GetInstance. ApplyConfigurationPreset turns a preset number into a
 * set with FindConfigurationPreset, hands it to the global settings, and only then chooses the
 * camera tracking set by the tracking mode found there. That order matters, because a sensor set
 * can bring its own tracking mode.
 */
#include "ConfigurationPresets.h"

#include "GlobalAppState.h"
#include "GlobalCameraTrackingState.h"

// Function-local statics: built on first use, safe against concurrent first use, alive until unload.
#define QUOR_CONFIG_INSTANCE(Class) \
  Class& Class::GetInstance()       \
  {                                 \
    static Class instance;          \
    return instance;                \
  }

// The constructors register addresses of fields, so a single instance that stays in place keeps
// those pointers valid for whoever holds them.
QUOR_CONFIG_INSTANCE(GlobalCameraTrackingState)
QUOR_CONFIG_INSTANCE(ICPCameraTrackingConfig)
QUOR_CONFIG_INSTANCE(LightHouseCameraTrackingConfig)

GlobalCameraTrackingState::GlobalCameraTrackingState()
{
  _AddField(&s_maxLevels, "s_maxLevels");
  _AddField(&s_maxOuterIter, "s_maxOuterIter");
  _AddField(&s_maxInnerIter, "s_maxInnerIter");
  _AddField(&s_weightsDepth, "s_weightsDepth");
  _AddField(&s_weightsColor, "s_weightsColor");
  _AddField(&s_colorGradientMin, "s_colorGradientMin");
  _AddField(&s_colorThres, "s_colorThres");
  _AddField(&s_distThres, "s_distThres");
  _AddField(&s_normalThres, "s_normalThres");
  _AddField(&s_angleTransThres, "s_angleTransThres");
  _AddField(&s_distTransThres, "s_distTransThres");
  _AddField(&s_residualEarlyOut, "s_residualEarlyOut");
}
GlobalCameraTrackingState::~GlobalCameraTrackingState() = default;

// Registers five of the twelve names that GlobalCameraTrackingState registers; s_maxOuterIter and
// s_weightsDepth, for instance, have no entry here.
ICPCameraTrackingConfig::ICPCameraTrackingConfig()
{
  _AddField(&s_distThres, "s_distThres");
  _AddField(&s_normalThres, "s_normalThres");
  _AddField(&s_maxLevels, "s_maxLevels");
  _AddField(&s_angleTransThres, "s_angleTransThres");
  _AddField(&s_distTransThres, "s_distTransThres");
}
ICPCameraTrackingConfig::~ICPCameraTrackingConfig() = default;

// Registers the same five names as the ICP set, so each tracking mode brings its own value for
// each field the other one brings.
LightHouseCameraTrackingConfig::LightHouseCameraTrackingConfig()
{
  _AddField(&s_maxLevels, "s_maxLevels");
  _AddField(&s_distThres, "s_distThres");
  _AddField(&s_normalThres, "s_normalThres");
  _AddField(&s_angleTransThres, "s_angleTransThres");
  _AddField(&s_distTransThres, "s_distTransThres");
}
LightHouseCameraTrackingConfig::~LightHouseCameraTrackingConfig() = default;

namespace Quor {

QUOR_CONFIG_INSTANCE(OstrelSensorConfig)
QUOR_CONFIG_INSTANCE(DefaultSensorConfig)
QUOR_CONFIG_INSTANCE(OstrelICPTrackerConfig)
QUOR_CONFIG_INSTANCE(LowEndInitialConfig)
QUOR_CONFIG_INSTANCE(MidEndInitialConfig)
QUOR_CONFIG_INSTANCE(HighEndInitialConfig)
QUOR_CONFIG_INSTANCE(LowEndRuntimeConfig)
QUOR_CONFIG_INSTANCE(MidEndRuntimeConfig)
QUOR_CONFIG_INSTANCE(HighEndRuntimeConfig)

OstrelSensorConfig::OstrelSensorConfig()
{
  _AddField(&s_adapterWidth, "s_adapterWidth");
  _AddField(&s_adapterHeight, "s_adapterHeight");
  _AddField(&s_sensorDepthMax, "s_sensorDepthMax");
  _AddField(&s_sensorDepthMin, "s_sensorDepthMin");
  _AddField(&s_correspondingIntegrationEnabled, "s_correspondingIntegrationEnabled");
  _AddField(&s_integrationRegionWeightEnabled, "s_integrationRegionWeightEnabled");
  // Registered so that ApplyConfigurationPreset can pick the tracking set that goes with this
  // sensor.
  _AddField(&s_trackingMode, "s_trackingMode");
}
OstrelSensorConfig::~OstrelSensorConfig() = default;

DefaultSensorConfig::DefaultSensorConfig()
{
  _AddField(&s_adapterWidth, "s_adapterWidth");
  _AddField(&s_adapterHeight, "s_adapterHeight");
  _AddField(&s_sensorDepthMax, "s_sensorDepthMax");
  _AddField(&s_sensorDepthMin, "s_sensorDepthMin");
  // OstrelSensorConfig has no such entry. DatasetReader::open falls back on this setting when
  // focal_length.txt gives no usable number.
  _AddField(&s_datasetFocalLength, "s_datasetFocalLength");
  _AddField(&s_correspondingIntegrationEnabled, "s_correspondingIntegrationEnabled");
  _AddField(&s_integrationRegionWeightEnabled, "s_integrationRegionWeightEnabled");
  _AddField(&s_trackingMode, "s_trackingMode");
}
DefaultSensorConfig::~DefaultSensorConfig() = default;

OstrelICPTrackerConfig::OstrelICPTrackerConfig()
{
  _AddField(&s_adapterWidth, "s_adapterWidth");
  _AddField(&s_adapterHeight, "s_adapterHeight");
  _AddField(&s_sensorDepthMax, "s_sensorDepthMax");
  _AddField(&s_sensorDepthMin, "s_sensorDepthMin");
  // This entry and s_relocEnabled are what the set registers beyond the fields of
  // OstrelSensorConfig.
  _AddField(&s_SDFMaxIntegrationDistance, "s_SDFMaxIntegrationDistance");
  _AddField(&s_correspondingIntegrationEnabled, "s_correspondingIntegrationEnabled");
  _AddField(&s_integrationRegionWeightEnabled, "s_integrationRegionWeightEnabled");
  _AddField(&s_relocEnabled, "s_relocEnabled");
  _AddField(&s_trackingMode, "s_trackingMode");
}
OstrelICPTrackerConfig::~OstrelICPTrackerConfig() = default;

TierInitialConfig::TierInitialConfig(float colorVoxelSize, float sdfVoxelSize)
    : s_colorVoxelSize(colorVoxelSize), s_SDFVoxelSize(sdfVoxelSize)
{
  _AddField(&s_colorVoxelSize, "s_colorVoxelSize");
  _AddField(&s_SDFVoxelSize, "s_SDFVoxelSize");
}
TierInitialConfig::~TierInitialConfig() = default;

TierRuntimeConfig::TierRuntimeConfig(float pointRenderSize) : s_pointRenderSize(pointRenderSize)
{
  _AddField(&s_pointRenderSize, "s_pointRenderSize");
}
TierRuntimeConfig::~TierRuntimeConfig() = default;

// Presets 2, 3 and 4 have two sets each, and engineCreated decides between them: 3 gives
// MidEndInitialConfig when it is false and MidEndRuntimeConfig when it is true. Presets 0, 1 and 5
// ignore the flag. The result points to a shared static, so the caller must not delete it; other
// numbers, such as 6 or -1, give null.
BaseConfig* FindConfigurationPreset(int preset, bool engineCreated)
{
  switch (preset) {
    case 0:
      return &OstrelSensorConfig::GetInstance();
    case 1:
      return &DefaultSensorConfig::GetInstance();
    case 5:
      return &OstrelICPTrackerConfig::GetInstance();
    case 2:
      // The conditional operator needs one common pointer type for its two branches, hence the
      // casts.
      return engineCreated ? static_cast<BaseConfig*>(&LowEndRuntimeConfig::GetInstance())
                           : static_cast<BaseConfig*>(&LowEndInitialConfig::GetInstance());
    case 3:
      return engineCreated ? static_cast<BaseConfig*>(&MidEndRuntimeConfig::GetInstance())
                           : static_cast<BaseConfig*>(&MidEndInitialConfig::GetInstance());
    case 4:
      return engineCreated ? static_cast<BaseConfig*>(&HighEndRuntimeConfig::GetInstance())
                           : static_cast<BaseConfig*>(&HighEndInitialConfig::GetInstance());
    default:
      return nullptr;
  }
}

bool ApplyConfigurationPreset(int preset, bool engineCreated)
{
  GlobalAppState& settings = GlobalAppState::GetInstance();
  BaseConfig* subset = FindConfigurationPreset(preset, engineCreated);
  if (subset != nullptr) settings.OverwriteConfigSubset(*subset);

  GlobalCameraTrackingState& tracking = GlobalCameraTrackingState::GetInstance();
  // Read after the overlay, so a tracking mode brought by the preset counts at once. A mode other
  // than 0 or 1 leaves the tracking state as it was.
  if (settings.s_trackingMode == 0)
    tracking.OverwriteConfigSubset(ICPCameraTrackingConfig::GetInstance());
  else if (settings.s_trackingMode == 1)
    tracking.OverwriteConfigSubset(LightHouseCameraTrackingConfig::GetInstance());
  // False means an unknown preset; the tracking set for the current mode may still have been
  // applied.
  return subset != nullptr;
}

}  // namespace Quor
