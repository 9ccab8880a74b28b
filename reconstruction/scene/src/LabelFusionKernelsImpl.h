// The label fusion's launch, written once: LabelFusionKernelsCPU.cpp compiles it with g++ (namespace
// LabelFusionKernels::cpu, the layer's worker threads), LabelFusionKernelsCUDA.cu with nvcc
// (LabelFusionKernels::cuda, CUDA kernels).
#pragma once

#include "LabelFusionBackends.h"
#include "LabelFusionKernels.h"
#include "quorgpu/Memory.h"

namespace LabelFusionKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;
using namespace VoxelHash;

void UpdateLabelVoxels(const SceneData& s, const HashParams& p, gpu::Texture2D<float> depth,
                       gpu::Texture2D<unsigned char> labels, const LabelTextures& table, bool cullBlocks)
{
  if (p.m_numVisibleBlocks == 0) return;
  const LabelFusionParams lp{p.m_semanticConfUpdateThres, p.m_semanticConfDecayRate,
                             p.m_semanticTruncationBand, p.m_semanticMinUpdateDistance};
  // Most blocks in the view frustum lie behind or in front of the surface this keyframe sees: the
  // depth ranges of image tiles let a block skip the projection of its 512 voxels when none of them can
  // be within the band (its mask is still rebuilt from its voxels). Without the buffer every voxel is
  // tested, with the same result.
  const CudaCameraParams& c = DataProcessUtil::constCudaCameraParams;
  const int w = static_cast<int>(c.m_imageWidth), h = static_cast<int>(c.m_imageHeight);
  const int tilesX = (w + kDepthTile - 1) / kDepthTile, tilesY = (h + kDepthTile - 1) / kDepthTile;
  float2* tiles = nullptr;
  if (cullBlocks && w > 0 && h > 0 &&
      gpu::Malloc(&tiles, sizeof(float2) * static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY)) ==
          gpu::cudaSuccess) {
    if (gpu::Launch(gpu::Dim3(static_cast<unsigned>(tilesX), static_cast<unsigned>(tilesY)), gpu::Dim3(1),
                    DepthTileRangeKernel{depth, lp.minDistance, w, h, tilesX, tiles}) != gpu::cudaSuccess) {
      (void)gpu::Free(tiles);
      tiles = nullptr;
    }
  } else {
    tiles = nullptr;
  }
  (void)gpu::LaunchBlocks(
      gpu::Dim3(p.m_numVisibleBlocks), gpu::Dim3(kLabelThreads),
      UpdateLabelVoxelAsymKernel{s, p, lp, depth, labels, table.textures[1], tiles, tilesX});
  (void)gpu::Free(tiles);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace LabelFusionKernels
