// The fusion of the semantic segmentation's label maps into the volume: each voxel of the visible blocks
// near the observed surface keeps the label of highest decaying confidence, and each visible hash entry
// the mask of the labels its voxels hold.
#pragma once

#include "VoxelHashData.h"
#include "quorgpu/Texture.h"

namespace VoxelHash {

// The segmentation's per-pixel planes as textures; entry 1 holds the label confidence.
struct LabelTextures {
  Quor::gpu::Texture2D<float> textures[16];
};

}  // namespace VoxelHash

// Fuses a label map (and the confidence of table entry 1) seen through the depth frame into the voxels of
// the blocks of the last visibility scan (params.m_numVisibleBlocks of sceneData.d_hashVisible), with the
// camera record of the last upload (DataProcessUtil::UpdateConstCudaCameraParams, which Integrate does)
// and the pose and semantic thresholds of `params`; then sets each visible entry's label mask (bit l for
// every label l among its voxels). On the calling thread's default stream.
void UpdateLabelVoxelAsymCUDA(const SceneData& sceneData, const HashParams& params,
                              Quor::gpu::Texture2D<float> depth, Quor::gpu::Texture2D<unsigned char> labels,
                              const VoxelHash::LabelTextures& table);
