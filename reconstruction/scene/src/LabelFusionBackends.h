// The entry points each backend of the label fusion defines (LabelFusionKernelsImpl.h), declared once for
// both backend namespaces so that the dispatch can call either and a definition that drifts from its
// declaration fails to link.
#pragma once

#include "LabelFusion.h"
#include "VoxelHashData.h"
#include "quorgpu/Texture.h"

#define QUOR_LABEL_FUSION_ENTRY_POINTS                                                               \
  void UpdateLabelVoxels(const SceneData& s, const HashParams& p, Quor::gpu::Texture2D<float> depth, \
                         Quor::gpu::Texture2D<unsigned char> labels, const VoxelHash::LabelTextures& table);

namespace LabelFusionKernels {
namespace cpu {
QUOR_LABEL_FUSION_ENTRY_POINTS
}
namespace cuda {
QUOR_LABEL_FUSION_ENTRY_POINTS
}
}  // namespace LabelFusionKernels

#undef QUOR_LABEL_FUSION_ENTRY_POINTS
