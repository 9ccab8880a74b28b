/*
 * Splits an image into superpixels by running the kernel launchers in a fixed order over device
 * buffers that the object owns. Initialize derives the cell grid and allocates the buffers;
 * Segment then fills features, clusters and labels, and ExportLabels hands out a smoothed copy of
 * those labels. The null state of the buffers marks an object without a grid, for which Segment
 * and ExportLabels do nothing.
 */
#include "SuperpixelSegmenter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "DepthFailure.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime.h>
#endif

namespace sgm {

namespace gpu = Quor::gpu;

namespace {

template <class T>
void allocate(T** p, size_t count)
{
  SGM_SPX_CHECK(gpu::Malloc(p, count * sizeof(T)));
}

// Takes the pointer by reference so that the member itself becomes null; a repeated Release then
// frees nothing twice.
template <class T>
void release(T*& p)
{
  if (p == nullptr) return;
  SGM_REPORT(gpu::Free(p));
  p = nullptr;
}

}  // namespace

SuperpixelSegmenter::SuperpixelSegmenter()
{
#if defined(QUOR_WITH_CUDA)
  if (gpu::GetDefaultDevice().IsCUDA()) {
    SGM_SPX_CHECK(gpu::FromCudaRuntime(cudaSetDevice(0)));
    cudaDeviceProp properties{};
    SGM_SPX_CHECK(gpu::FromCudaRuntime(cudaGetDeviceProperties(&properties, 0)));
    if (properties.major < 3) {
      char text[128];
      std::snprintf(text, sizeof(text), "compute capability found = %d, compute capability >= 3 required !",
                    properties.major);
      throw details::GpuFailure(text, gpu::cudaErrorInvalidDevice);
    }
  }
#endif
}

SuperpixelSegmenter::~SuperpixelSegmenter() { Release(); }

// Searches outwards from s in both directions. For n = 100, s = 30 it finds 50 above and 25 below
// and returns 25, which is 5 away rather than 20.
int SuperpixelSegmenter::NearestDivisor(int n, int s)
{
  if (n <= 1 || s <= 1) return 1;
  if (s >= n) return n;
  if (n % s == 0) return s;
  // Here 1 < s < n, so the searches end at n and at 1 at the latest.
  int upper = s + 1;
  while (n % upper != 0) ++upper;
  int lower = s - 1;
  while (n % lower != 0) --lower;
  return s - lower < upper - s ? lower : upper;
}

void SuperpixelSegmenter::Initialize(int width, int height, int size, int sizeMode, float compactness,
                                     int iterations)
{
  Release();
  m_iterations = iterations;
  m_compactness = compactness;
  m_sizeMode = sizeMode;
  // In the other mode the side is that of a square holding one cluster's share of pixels: 640 x
  // 480 with size 300 gives sqrt(1024) = 32.
  m_side = sizeMode == 0
               ? size
               : static_cast<int>(std::sqrt(static_cast<double>(width) * height / (size > 0 ? size : 1)));
  m_grid.width = width;
  m_grid.height = height;
  // Cells must divide the image exactly, because accumulation scans whole cells without clipping.
  // A prime width of 641 with side 32 therefore gets cells 1 pixel wide.
  m_grid.cellWidth = NearestDivisor(width, m_side);
  m_grid.cellHeight = NearestDivisor(height, m_side);
  m_grid.columns = width / m_grid.cellWidth;
  m_grid.clusters = (width / m_grid.cellWidth) * (height / m_grid.cellHeight);
  const size_t pixels = static_cast<size_t>(width) * height;
  allocate(&m_image, pixels);
  allocate(&m_features, pixels);
  allocate(&m_labels, pixels);
  allocate(&m_labelsSecond, pixels);
  allocate(&m_clusters, static_cast<size_t>(5) * m_grid.clusters);
  allocate(&m_accumulators, static_cast<size_t>(6) * m_grid.clusters);
  // Nothing reads the second label buffer or the records before they are written; they start defined.
  SGM_SPX_CHECK(gpu::Memset(m_labelsSecond, 0, pixels * sizeof(float)));
  SGM_SPX_CHECK(gpu::Memset(m_clusters, 0, static_cast<size_t>(5) * m_grid.clusters * sizeof(float)));
  SGM_SPX_CHECK(gpu::Memset(m_accumulators, 0, static_cast<size_t>(6) * m_grid.clusters * sizeof(float)));
}

void SuperpixelSegmenter::Segment(const uint8_t* image, details::Stream stream)
{
  if (m_image == nullptr) return;
  const size_t pixels = static_cast<size_t>(m_grid.width) * m_grid.height;
  SGM_SPX_CHECK(gpu::MemcpyAsync(m_image, image, pixels * sizeof(uchar4), gpu::MemcpyDeviceToDevice, stream));
  SGM_SPX_CHECK(details::spx_features(m_image, m_features, m_grid.width, m_grid.height, stream));
  // Reseeding from the new features on each call keeps clusters of the previous image out.
  SGM_SPX_CHECK(details::spx_init_clusters(m_features, m_clusters, m_grid, stream));
  // The labels are written only in this loop, so they need at least one iteration. Each update
  // also moves the clusters after labelling and clears the accumulators.
  for (int i = 0; i < m_iterations; ++i) {
    SGM_SPX_CHECK(details::spx_assignment(m_features, m_clusters, m_labels, m_grid, m_compactness, stream));
    SGM_SPX_CHECK(details::spx_accumulate(m_features, m_labels, m_accumulators, m_grid, stream));
    SGM_SPX_CHECK(details::spx_update(m_clusters, m_accumulators, m_grid.clusters, stream));
  }
}

void SuperpixelSegmenter::ExportLabels(float* destination, details::Stream stream)
{
  if (m_labels == nullptr) return;
  const size_t bytes = static_cast<size_t>(m_grid.width) * m_grid.height * sizeof(float);
  SGM_SPX_CHECK(gpu::MemcpyAsync(destination, m_labels, bytes, gpu::MemcpyDeviceToDevice, stream));
  // Each pass reads neighbouring labels, so it cannot run in place; the two buffers alternate, and
  // the fourth pass ends in destination. m_labels stays unchanged.
  for (int pass = 0; pass < 2; ++pass) {
    SGM_SPX_CHECK(
        details::spx_enforce_connectivity(destination, m_labelsSecond, m_grid.width, m_grid.height, stream));
    SGM_SPX_CHECK(
        details::spx_enforce_connectivity(m_labelsSecond, destination, m_grid.width, m_grid.height, stream));
  }
}

void SuperpixelSegmenter::EdgeMap(const float* labels, uint8_t* edges, details::Stream stream)
{
  SGM_SPX_CHECK(details::spx_edges(labels, edges, m_grid.width, m_grid.height, stream));
}

// The grid keeps its values, so ClusterCount() still gives the old count while Clusters() is null.
void SuperpixelSegmenter::Release()
{
  release(m_image);
  release(m_features);
  release(m_labels);
  release(m_labelsSecond);
  release(m_clusters);
  release(m_accumulators);
}

}  // namespace sgm
