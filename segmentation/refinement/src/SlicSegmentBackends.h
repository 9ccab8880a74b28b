// The launchers of the superpixel kernels, defined by each backend (SlicSegmentKernelsImpl.h) and declared
// here once for both, so that a definition cannot drift from its declaration.
#pragma once

#include "SlicSegmentKernels.h"

#define QUOR_SLIC_ENTRY_POINTS                                                                             \
  gpu::Status LaunchRgb2CIELab(gpu::Texture2D<uchar4> frame, gpu::Surface2D<float4> colour, int width,     \
                               int height);                                                                \
  gpu::Status LaunchInitClusters(gpu::Surface2D<float4> colour, float* clusters, const SlicGrid& grid);    \
  gpu::Status LaunchAssignment(gpu::Surface2D<float4> colour, const float* clusters, const SlicGrid& grid, \
                               float pixelsPerSuperpixel, float compactnessSquared,                        \
                               gpu::Surface2D<float> labels, float* accumulators);                         \
  gpu::Status LaunchUpdateClusters(const SlicGrid& grid, float* clusters, float* accumulators);

namespace SlicSegmentUtil {
namespace cpu {
QUOR_SLIC_ENTRY_POINTS
}
namespace cuda {
QUOR_SLIC_ENTRY_POINTS
}

// Launch geometry of the assignment: a block of cell width x min(cell height, 1024 / cell height) threads
// (m = 1024 / cell height rows of the cell), count x ceil(cell height / m) blocks.
inline void AssignmentShape(const SlicGrid& g, gpu::Dim3& blocks, gpu::Dim3& threads)
{
  const int m = g.cellHeight > 0 ? 1024 / g.cellHeight : 1;
  const int rows = m < g.cellHeight ? (m > 0 ? m : 1) : g.cellHeight;
  threads = gpu::Dim3(static_cast<unsigned>(g.cellWidth), static_cast<unsigned>(rows));
  blocks = gpu::Dim3(static_cast<unsigned>(g.count), static_cast<unsigned>((g.cellHeight + rows - 1) / rows));
}
}  // namespace SlicSegmentUtil

#undef QUOR_SLIC_ENTRY_POINTS
