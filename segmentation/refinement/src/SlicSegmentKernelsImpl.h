// The superpixel launches, written once for both backends.
#pragma once

#include "SlicSegmentBackends.h"

namespace SlicSegmentUtil {
namespace QUOR_BACKEND_NAMESPACE {

gpu::Status LaunchRgb2CIELab(gpu::Texture2D<uchar4> frame, gpu::Surface2D<float4> colour, int width,
                             int height)
{
  const gpu::Dim3 threads(32, 32), blocks(gpu::DivUp(width, 32), gpu::DivUp(height, 32));
  return gpu::Launch(blocks, threads, Rgb2CIELabKernel{frame, colour, width, height});
}

gpu::Status LaunchInitClusters(gpu::Surface2D<float4> colour, float* clusters, const SlicGrid& grid)
{
  return gpu::Launch(gpu::Dim3(gpu::DivUp(grid.count, 32)), gpu::Dim3(32),
                     RGB_BASE::InitClustersKernel{colour, clusters, grid});
}

gpu::Status LaunchAssignment(gpu::Surface2D<float4> colour, const float* clusters, const SlicGrid& grid,
                             float pixelsPerSuperpixel, float compactnessSquared,
                             gpu::Surface2D<float> labels, float* accumulators)
{
  gpu::Dim3 blocks, threads;
  AssignmentShape(grid, blocks, threads);
  const RGB_BASE::AssignmentKernel body{colour, clusters,    grid, pixelsPerSuperpixel, compactnessSquared,
                                        labels, accumulators};
#if QUOR_BACKEND_CPU
  // The shape the GPU would be given must be valid here too; then a cell a call.
  const gpu::Status shape = gpu::CheckLaunchShape(blocks, threads);
  if (shape != gpu::cudaSuccess) return shape;
  return gpu::Launch(gpu::Dim3(static_cast<unsigned>(grid.count)), gpu::Dim3(1),
                     RGB_BASE::AssignmentCellKernel{body});
#else
  return gpu::LaunchBlocks(blocks, threads, body);
#endif
}

gpu::Status LaunchUpdateClusters(const SlicGrid& grid, float* clusters, float* accumulators)
{
  const gpu::Dim3 blocks(gpu::DivUp(grid.count, 1024)), threads(1024);
  const RGB_BASE::UpdateClusterKernel body{grid.count, clusters, accumulators};
#if QUOR_BACKEND_CPU
  // A few thousand divisions: on the calling thread, which costs less than waking the workers once per
  // iteration (each cluster is its own item either way, so the result is the same).
  const gpu::Status shape = gpu::CheckLaunchShape(blocks, threads);
  if (shape != gpu::cudaSuccess) return shape;
  gpu::KernelIndex t;
  t.gridDim = blocks;
  t.blockDim = threads;
  t.count = threads.x;
  for (unsigned b = 0; b < blocks.x; ++b)
    for (unsigned x = 0; x < threads.x; ++x) {
      t.blockIdx = gpu::Dim3(b);
      t.threadIdx = gpu::Dim3(x);
      t.rank = x;
      body(t);
    }
  return gpu::cudaSuccess;
#else
  return gpu::Launch(blocks, threads, body);
#endif
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace SlicSegmentUtil
