// The depth tracker's per-pyramid-level settings and the two tracking-mode overlays: depth ICP (mode 0)
// and headset poses with a one-level refinement (mode 1). Entry i of every vector belongs to pyramid
// level i. Unlike the global settings, these objects live until the library is unloaded, so a tracking
// overlay outlives an engine.
#pragma once

#include <vector>

#include "quorcore/BaseConfig.h"

class GlobalCameraTrackingState : public Quor::BaseConfig {
public:
  // The one object, built with the defaults on first use (safe against concurrent first use).
  static GlobalCameraTrackingState& GetInstance();

  GlobalCameraTrackingState();
  ~GlobalCameraTrackingState() override;

  unsigned int s_maxLevels = 3;
  std::vector<unsigned int> s_maxOuterIter{8, 6, 6, 4};
  std::vector<unsigned int> s_maxInnerIter{1, 1, 1, 1};
  std::vector<float> s_weightsDepth{1.0f, 0.5f, 0.5f, 0.5f};
  std::vector<float> s_weightsColor{0.0f, 0.5f, 0.5f, 0.5f};
  std::vector<float> s_colorGradientMin{0.005f, 0.005f, 0.005f, 0.005f};
  std::vector<float> s_colorThres{0.1f, 0.1f, 0.1f, 0.1f};
  std::vector<float> s_distThres{0.15f, 0.15f, 0.15f, 0.15f};
  std::vector<float> s_normalThres{0.95f, 0.95f, 0.95f, 0.95f};
  std::vector<float> s_angleTransThres{0.8f, 0.8f, 0.8f, 0.8f};
  std::vector<float> s_distTransThres{0.8f, 0.8f, 0.8f, 0.8f};
  std::vector<float> s_residualEarlyOut{0.01f, 0.01f, 0.01f, 0.01f};
};

// Mode 0: depth ICP on the full pyramid. Besides the correspondence thresholds it holds the level count
// and the transform thresholds at their defaults, which mode 1 changes: without them a return from
// mode 1 to ICP would keep tracking on one level with the headset mode's thresholds.
class ICPCameraTrackingConfig : public Quor::BaseConfig {
public:
  static ICPCameraTrackingConfig& GetInstance();
  ICPCameraTrackingConfig();
  ~ICPCameraTrackingConfig() override;

  std::vector<float> s_distThres{0.15f, 0.15f, 0.15f, 0.15f};
  std::vector<float> s_normalThres{0.95f, 0.95f, 0.95f, 0.95f};
  unsigned int s_maxLevels = 3;
  std::vector<float> s_angleTransThres{0.8f, 0.8f, 0.8f, 0.8f};
  std::vector<float> s_distTransThres{0.8f, 0.8f, 0.8f, 0.8f};
};

// Mode 1: the headset gives the pose; ICP only refines it on one level with tighter thresholds.
class LightHouseCameraTrackingConfig : public Quor::BaseConfig {
public:
  static LightHouseCameraTrackingConfig& GetInstance();
  LightHouseCameraTrackingConfig();
  ~LightHouseCameraTrackingConfig() override;

  unsigned int s_maxLevels = 1;
  std::vector<float> s_distThres{0.1f, 0.1f, 0.1f, 0.1f};
  std::vector<float> s_normalThres{0.97f, 0.97f, 0.97f, 0.97f};
  std::vector<float> s_angleTransThres{1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> s_distTransThres{1.0f, 1.0f, 1.0f, 1.0f};
};
