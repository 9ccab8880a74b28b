// The label fusion's host side: the dispatch of its kernel by device.
#include "LabelFusion.h"

#include "LabelFusionBackends.h"
#include "quorgpu/Device.h"

void UpdateLabelVoxelAsymCUDA(const SceneData& sceneData, const HashParams& params,
                              Quor::gpu::Texture2D<float> depth, Quor::gpu::Texture2D<unsigned char> labels,
                              const VoxelHash::LabelTextures& table)
{
#if defined(QUOR_WITH_CUDA)
  // The CUDA entry point is named only in builds that define QUOR_WITH_CUDA, so other builds need
  // no definition of it to link. Despite the function's name, a non-CUDA default device takes the
  // CPU path.
  if (Quor::gpu::GetDefaultDevice().IsCUDA())
    return LabelFusionKernels::cuda::UpdateLabelVoxels(sceneData, params, depth, labels, table);
#endif
  LabelFusionKernels::cpu::UpdateLabelVoxels(sceneData, params, depth, labels, table);
}
