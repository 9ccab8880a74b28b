// Configuration presets: small settings objects holding a few keys of the global settings with fixed
// values. A preset request overlays one of them onto Quor::GlobalAppState (the keys it holds take its
// values, every other key stays) and then the tracking-mode overlay that s_trackingMode selects onto
// GlobalCameraTrackingState.
//
//   0 OstrelSensorConfig      1 DefaultSensorConfig      5 OstrelICPTrackerConfig
//   2 LowEnd, 3 MidEnd, 4 HighEnd: the Initial class before the engine is created (voxel sizes), the
//     Runtime class while it is (point spacing only; the volume keeps its voxel sizes)
//
// Every preset object is built on first use and lives until the library is unloaded.
#pragma once

#include "quorcore/BaseConfig.h"

namespace Quor {

class OstrelSensorConfig : public BaseConfig {
public:
  static OstrelSensorConfig& GetInstance();
  OstrelSensorConfig();
  ~OstrelSensorConfig() override;

  unsigned int s_adapterWidth = 640;
  unsigned int s_adapterHeight = 480;
  float s_sensorDepthMax = 3.0f;
  float s_sensorDepthMin = 0.2f;
  bool s_correspondingIntegrationEnabled = true;
  bool s_integrationRegionWeightEnabled = true;
  int s_trackingMode = 1;
};

class DefaultSensorConfig : public BaseConfig {
public:
  static DefaultSensorConfig& GetInstance();
  DefaultSensorConfig();
  ~DefaultSensorConfig() override;

  unsigned int s_adapterWidth = 640;
  unsigned int s_adapterHeight = 480;
  float s_sensorDepthMax = 4.0f;
  float s_sensorDepthMin = 0.4f;
  float s_datasetFocalLength = 571.26f;
  bool s_correspondingIntegrationEnabled = false;
  bool s_integrationRegionWeightEnabled = false;
  int s_trackingMode = 0;
};

class OstrelICPTrackerConfig : public BaseConfig {
public:
  static OstrelICPTrackerConfig& GetInstance();
  OstrelICPTrackerConfig();
  ~OstrelICPTrackerConfig() override;

  unsigned int s_adapterWidth = 640;
  unsigned int s_adapterHeight = 480;
  float s_sensorDepthMax = 3.0f;
  float s_sensorDepthMin = 0.2f;
  float s_SDFMaxIntegrationDistance = 1.5f;
  bool s_correspondingIntegrationEnabled = true;
  bool s_integrationRegionWeightEnabled = true;
  bool s_relocEnabled = true;
  int s_trackingMode = 0;
};

// The graphics-card tiers. Initial: colour and distance voxel edges; Runtime: point spacing.
class TierInitialConfig : public BaseConfig {
public:
  TierInitialConfig(float colorVoxelSize, float sdfVoxelSize);
  ~TierInitialConfig() override;

  float s_colorVoxelSize;
  float s_SDFVoxelSize;
};

class TierRuntimeConfig : public BaseConfig {
public:
  explicit TierRuntimeConfig(float pointRenderSize);
  ~TierRuntimeConfig() override;

  float s_pointRenderSize;
};

class LowEndInitialConfig : public TierInitialConfig {
public:
  static LowEndInitialConfig& GetInstance();
  LowEndInitialConfig() : TierInitialConfig(0.01f, 0.02f) {}
};
class MidEndInitialConfig : public TierInitialConfig {
public:
  static MidEndInitialConfig& GetInstance();
  MidEndInitialConfig() : TierInitialConfig(0.01f, 0.01f) {}
};
class HighEndInitialConfig : public TierInitialConfig {
public:
  static HighEndInitialConfig& GetInstance();
  HighEndInitialConfig() : TierInitialConfig(0.005f, 0.01f) {}
};
class LowEndRuntimeConfig : public TierRuntimeConfig {
public:
  static LowEndRuntimeConfig& GetInstance();
  LowEndRuntimeConfig() : TierRuntimeConfig(0.02f) {}
};
class MidEndRuntimeConfig : public TierRuntimeConfig {
public:
  static MidEndRuntimeConfig& GetInstance();
  MidEndRuntimeConfig() : TierRuntimeConfig(0.01f) {}
};
class HighEndRuntimeConfig : public TierRuntimeConfig {
public:
  static HighEndRuntimeConfig& GetInstance();
  HighEndRuntimeConfig() : TierRuntimeConfig(0.01f) {}
};

// The preset object of a number for an engine that is (engineCreated) or is not created yet; null for
// a number outside 0 to 5.
BaseConfig* FindConfigurationPreset(int preset, bool engineCreated);

// The overlays of one preset request: the preset onto the global settings (an unknown number changes
// no key), then the tracking-mode overlay of the resulting s_trackingMode (0 ICP, 1 headset; any other
// mode none) onto GlobalCameraTrackingState. Returns whether the number named a preset.
bool ApplyConfigurationPreset(int preset, bool engineCreated);

}  // namespace Quor
