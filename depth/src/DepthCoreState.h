// The process-wide state behind the DepthCore_ functions (DepthCore.cpp). Tests reach it to stand in for
// a failing device.
#pragma once

#include <cstdint>
#include <memory>

#include "DepthEngine.h"
#include "StereoSGM.h"
#include "quorgpu/Stream.h"

class TessaroLogSystem;

namespace sgm {
namespace details {

struct DepthCoreState {
  TessaroLogSystem* log = nullptr;
  bool ownsLog = false;
  unsigned sourceType = 0;
  DepthEngine engine;
  std::unique_ptr<StereoSGM::Builder> builder;
  uint8_t* leftColour = nullptr;
  uint8_t* rightColour = nullptr;
  uint8_t* leftGray = nullptr;
  uint8_t* rightGray = nullptr;
  Quor::gpu::Stream streamA;
  Quor::gpu::Stream streamB;
  bool initialized = false;
};

DepthCoreState& depthCoreState();

}  // namespace details
}  // namespace sgm
