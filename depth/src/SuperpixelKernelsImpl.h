// Launchers of the superpixel kernels, compiled once per backend (included by SuperpixelKernelsCPU.cpp and
// SuperpixelKernelsCUDA.cu).
#pragma once

#include "DepthKernels.h"
#include "SuperpixelKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {

namespace {

namespace gpu = Quor::gpu;

template <class F>
Status overImage(int width, int height, Stream stream, F f)
{
  if (width <= 0 || height <= 0) return gpu::cudaSuccess;
  return gpu::Launch(gpu::Dim3(gpu::DivUp(width, 32), gpu::DivUp(height, 32)), gpu::Dim3(32, 32), stream,
                     [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
                       const int y = t.blockIdx.y * t.blockDim.y + t.threadIdx.y;
                       if (x < width && y < height) f(x, y);
                     });
}

}  // namespace

Status spx_features(const uchar4* image, float4* features, int width, int height, Stream stream)
{
  return overImage(width, height, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    const int64_t p = static_cast<int64_t>(y) * width + x;
    features[p] = kRgb2CIELab(image[p]);
  });
}

Status spx_init_clusters(const float4* features, float* clusters, SuperpixelGrid grid, Stream stream)
{
  return gpu::ParallelFor(stream, grid.clusters, [=] QUOR_HOST_DEVICE(int64_t k) {
    kInitClusters(features, clusters, grid, static_cast<int>(k));
  });
}

Status spx_assignment(const float4* features, const float* clusters, float* labels, SuperpixelGrid grid,
                      float compactness, Stream stream)
{
  return overImage(grid.width, grid.height, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    labels[static_cast<int64_t>(y) * grid.width + x] =
        kAssignment(features, clusters, grid, compactness, x, y);
  });
}

Status spx_accumulate(const float4* features, const float* labels, float* accumulators, SuperpixelGrid grid,
                      Stream stream)
{
  return gpu::ParallelFor(stream, grid.clusters, [=] QUOR_HOST_DEVICE(int64_t k) {
    accumulateCluster(features, labels, accumulators, grid, static_cast<int>(k));
  });
}

Status spx_update(float* clusters, float* accumulators, int clusterCount, Stream stream)
{
  return gpu::ParallelFor(stream, clusterCount, [=] QUOR_HOST_DEVICE(int64_t k) {
    kUpdate(clusters, accumulators, clusterCount, static_cast<int>(k));
  });
}

Status spx_enforce_connectivity(const float* source, float* destination, int width, int height, Stream stream)
{
  return overImage(width, height, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * width + x] = Enforce_Connectivity(source, width, height, x, y);
  });
}

Status spx_edges(const float* labels, uint8_t* edges, int width, int height, Stream stream)
{
  return overImage(width, height, stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    edges[static_cast<int64_t>(y) * width + x] = spxEdge_kernel(labels, width, height, x, y);
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
