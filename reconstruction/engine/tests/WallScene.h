// The synthetic scene of the engine's export tests: a camera at the origin looking at a wall 1.5 m away
// with a box face standing out of it at 1.2 m, fused from a few live frames.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

#include "GlobalAppState.h"
#include "QuorStaticReconstructionLib.h"

namespace wallscene {

constexpr int kW = 640, kH = 480;
constexpr float kFocal = 300.0f;

// Depth in centimetres of the wall at z = 1.5 m with a box face at z = 1.2 m in its middle.
inline std::vector<float> SceneDepth()
{
  std::vector<float> depth(kW * kH);
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u)
      depth[v * kW + u] = (std::abs(u - kW / 2) < 80 && std::abs(v - kH / 2) < 60) ? 120.0f : 150.0f;
  return depth;
}

// Preset 0 with live input at the scene's focal length, initialised and started; surfaces count as
// observed after their first frame. False when a step fails.
inline bool StartLiveEngine(QuorStaticReconstructionLib* lib)
{
  lib->ApplyConfigPreset(0);
  Quor::GlobalAppState::GetInstance().s_SDFValidIntegrationWeight = 1u;
  float focal = kFocal;
  unsigned live = 0;
  return lib->SetParameter(8, &focal, 4) && lib->SetParameter(2, &live, 3) && lib->Init() && lib->Start();
}

}  // namespace wallscene
