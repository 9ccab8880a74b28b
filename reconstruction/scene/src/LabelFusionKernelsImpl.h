// The label fusion's launch, written once: LabelFusionKernelsCPU.cpp compiles it with g++ (namespace
// LabelFusionKernels::cpu, the layer's worker threads), LabelFusionKernelsCUDA.cu with nvcc
// (LabelFusionKernels::cuda, CUDA kernels).
#pragma once

#include "LabelFusionBackends.h"
#include "LabelFusionKernels.h"

namespace LabelFusionKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;
using namespace VoxelHash;

void UpdateLabelVoxels(const SceneData& s, const HashParams& p, gpu::Texture2D<float> depth,
                       gpu::Texture2D<unsigned char> labels, const LabelTextures& table)
{
  if (p.m_numVisibleBlocks == 0) return;
  const LabelFusionParams lp{p.m_semanticConfUpdateThres, p.m_semanticConfDecayRate,
                             p.m_semanticTruncationBand, p.m_semanticMinUpdateDistance};
#if QUOR_BACKEND_CPU
  (void)gpu::Launch(gpu::Dim3(p.m_numVisibleBlocks), gpu::Dim3(1),
                    UpdateLabelBlockKernel{s, p, lp, depth, labels, table.textures[1]});
#else
  (void)gpu::LaunchBlocks(gpu::Dim3(p.m_numVisibleBlocks), gpu::Dim3(kLabelThreads),
                          UpdateLabelVoxelAsymKernel{s, p, lp, depth, labels, table.textures[1]});
#endif
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace LabelFusionKernels
