// State the depth engines share across the process: the superpixel segmenter that the latest
// full-resolution engine created, its superpixel count, and the slot counter of the three-frame temporal
// merge, which outlives engines.
#pragma once

#include <memory>

namespace sgm {

class SuperpixelSegmenter;

namespace details {

struct DepthProcessState {
  std::shared_ptr<SuperpixelSegmenter> segmenter;
  int superpixelCount = 0;
  int temporalSlot = 0;
  // Off: the merge keeps the current frame's values (DepthCore_SetTemporalMerge).
  bool temporalMerge = true;
};

DepthProcessState& depthProcessState();

}  // namespace details
}  // namespace sgm
