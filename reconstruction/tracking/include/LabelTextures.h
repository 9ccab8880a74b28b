// The table of texture views the label fusion kernel takes (UpdateLabelVoxelAsymCUDA): 16 slots, slot 1
// the label confidence; the semantic fusion fills slots 1 to 15 with its posterior planes.
#pragma once

#include "quorgpu/Texture.h"

namespace VoxelHash {
struct LabelTextures {
  Quor::gpu::Texture2D<float> textures[16];  // entry 1: the label confidence
};
}  // namespace VoxelHash
