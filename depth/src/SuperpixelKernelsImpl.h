// Launchers of the superpixel kernels, compiled once per backend (included by SuperpixelKernelsCPU.cpp and
// SuperpixelKernelsCUDA.cu).
#pragma once

#include <algorithm>

#include "DepthKernels.h"
#include "SuperpixelKernels.h"
#include "quorgpu/Launch.h"

#if defined(__AVX2__) && QUOR_BACKEND_CPU
#include <immintrin.h>
#endif

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {

namespace {

namespace gpu = Quor::gpu;

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// The CPU's assignment, a row at a time: along a row the candidates change only from one cell to the next,
// so each run of pixels in one cell loads its nine candidates once and compares eight pixels at a time, a
// vector lane a pixel, with the arithmetic and the order of kAssignment (the same labels). The pixels of a
// run left over (the cells are rarely a multiple of eight wide) take the same vector with the lanes past
// the run unused, rather than kAssignment's nine scalar square roots each.
Status assignmentRows(const float4* features, const float* clusters, float* labels, SuperpixelGrid g,
                      float compactness)
{
  return gpu::ParallelFor(g.height, [=](int64_t yy) {
    const int y = static_cast<int>(yy);
    const int K = g.clusters;
    const float spatial = compactness * compactness / static_cast<float>(g.cellWidth * g.cellHeight);
    const __m256 vSpatial = _mm256_set1_ps(spatial), vy = _mm256_set1_ps(static_cast<float>(y));
    const float4* f = features + yy * g.width;
    float* out = labels + yy * g.width;
    // Labels of the `count` (1 to 8) pixels from x on, all in cell k.
    auto group = [&](int x, int count, int k) {
      alignas(32) float c0[8] = {}, c1[8] = {}, c2[8] = {};
      for (int l = 0; l < count; ++l) {
        c0[l] = f[x + l].x;
        c1[l] = f[x + l].y;
        c2[l] = f[x + l].z;
      }
      const __m256 f0 = _mm256_load_ps(c0), f1 = _mm256_load_ps(c1), f2 = _mm256_load_ps(c2);
      const __m256 vx =
          _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
      __m256 best = _mm256_set1_ps(kSpxFarDistance), label = _mm256_set1_ps(-1.0f);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int c = k + dy * g.columns + dx;
          if (c < 0 || c >= K) continue;
          const __m256 d0 = f0 - _mm256_set1_ps(clusters[kColour0 * K + c]);
          const __m256 d1 = f1 - _mm256_set1_ps(clusters[kColour1 * K + c]);
          const __m256 d2 = f2 - _mm256_set1_ps(clusters[kColour2 * K + c]);
          const __m256 px = vx - _mm256_set1_ps(clusters[kClusterX * K + c]);
          const __m256 py = vy - _mm256_set1_ps(clusters[kClusterY * K + c]);
          // The expression of kAssignment, so that it is contracted into the same multiply-adds.
          const __m256 distance =
              _mm256_sqrt_ps(d0 * d0 + d1 * d1 + d2 * d2 + (px * px + py * py) * vSpatial);
          const __m256 nearer = _mm256_cmp_ps(distance, best, _CMP_LT_OQ);
          best = _mm256_blendv_ps(best, distance, nearer);
          label = _mm256_blendv_ps(label, _mm256_set1_ps(static_cast<float>(c)), nearer);
        }
      }
      if (count == 8) {
        _mm256_storeu_ps(out + x, label);
      } else {
        alignas(32) float result[8];
        _mm256_store_ps(result, label);
        for (int l = 0; l < count; ++l) out[x + l] = result[l];
      }
    };
    for (int start = 0; start < g.width;) {
      const int k = cellOf(g, start, y);
      const int end = std::min(g.width, (start / g.cellWidth + 1) * g.cellWidth);
      int x = start;
      for (; x + 8 <= end; x += 8) group(x, 8, k);
      if (x < end) group(x, end - x, k);
      start = end;
    }
  });
}

// accumulateCluster on the CPU: the same cells in the same order and, within a cell row, the same pixels in
// the same order, but the labels are compared eight at a time and only the matching pixels are visited.
void accumulateClusterRows(const float4* features, const float* labels, float* accumulators,
                           const SuperpixelGrid& g, int k)
{
  int cells[9];
  const int n = clusterCells(g, k, cells);
  float sum[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float target = static_cast<float>(k);
  const int64_t total = static_cast<int64_t>(g.width) * g.height;
  const __m256 vTarget = _mm256_set1_ps(target);
  auto add = [&](int x, int y, int64_t p) {
    const float4 f = features[p];
    sum[kColour0] += f.x;
    sum[kColour1] += f.y;
    sum[kColour2] += f.z;
    sum[kClusterX] += static_cast<float>(x);
    sum[kClusterY] += static_cast<float>(y);
    sum[kPixelCount] += 1.0f;
  };
  for (int i = 0; i < n; ++i) {
    const int x0 = (cells[i] % g.columns) * g.cellWidth;
    const int y0 = (cells[i] / g.columns) * g.cellHeight;
    for (int y = y0; y < y0 + g.cellHeight; ++y) {
      const int64_t row = static_cast<int64_t>(y) * g.width;
      int x = x0;
      // Eight labels a vector; the cell's last few too (their lanes past the cell masked off) wherever the
      // vector stays inside the image.
      for (; x < x0 + g.cellWidth && (x + 8 <= x0 + g.cellWidth || row + x + 8 <= total); x += 8) {
        const int count = std::min(8, x0 + g.cellWidth - x);
        unsigned match = static_cast<unsigned>(_mm256_movemask_ps(
                             _mm256_cmp_ps(_mm256_loadu_ps(labels + row + x), vTarget, _CMP_EQ_OQ))) &
                         ((1u << count) - 1u);
        for (; match != 0; match &= match - 1) {
          const int xm = x + __builtin_ctz(match);
          add(xm, y, row + xm);
        }
      }
      for (; x < x0 + g.cellWidth; ++x)
        if (labels[row + x] == target) add(x, y, row + x);
    }
  }
  for (int j = 0; j < 6; ++j) accumulators[j * g.clusters + k] = sum[j];
}

// The CPU's connectivity pass, a row at a time, eight pixels a vector: the same counts of differing labels
// in the same row order as Enforce_Connectivity (integer comparisons only); borders take the shared body.
Status connectivityRows(const float* source, float* destination, int width, int height)
{
  return gpu::ParallelFor(height, [=](int64_t yy) {
    const int y = static_cast<int>(yy);
    float* out = destination + yy * width;
    int x = 0;
    if (y >= 2 && y < height - 2) {
      for (; x < 2 && x < width; ++x) out[x] = Enforce_Connectivity(source, width, height, x, y);
      for (; x + 8 <= width - 2; x += 8) {
        const float* p = source + yy * width + x;
        const __m256 centre = _mm256_loadu_ps(p);
        const __m256i own = _mm256_cvttps_epi32(centre);
        __m256i differing = _mm256_setzero_si256();
        __m256 last = centre;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const __m256 v = _mm256_loadu_ps(p + static_cast<int64_t>(dy) * width + dx);
            const __m256i other =
                _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_cvttps_epi32(v), own), _mm256_set1_epi32(-1));
            differing = _mm256_sub_epi32(differing, other);
            last = _mm256_blendv_ps(last, v, _mm256_castsi256_ps(other));
          }
        }
        const __m256i replace = _mm256_cmpgt_epi32(differing, _mm256_set1_epi32(15));
        _mm256_storeu_ps(out + x, _mm256_blendv_ps(centre, last, _mm256_castsi256_ps(replace)));
      }
    }
    for (; x < width; ++x) out[x] = Enforce_Connectivity(source, width, height, x, y);
  });
}
#endif

}  // namespace

Status spx_features(const uchar4* image, float4* features, int width, int height, Stream stream)
{
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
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
#if QUOR_BACKEND_CPU && defined(__AVX2__)
  (void)stream;
  if (grid.width <= 0 || grid.height <= 0) return gpu::cudaSuccess;
  return assignmentRows(features, clusters, labels, grid, compactness);
#else
  return gpu::ForEachPixel(grid.width, grid.height, gpu::Dim3(32, 32), stream,
                           [=] QUOR_HOST_DEVICE(int x, int y) {
                             labels[static_cast<int64_t>(y) * grid.width + x] =
                                 kAssignment(features, clusters, grid, compactness, x, y);
                           });
#endif
}

Status spx_accumulate(const float4* features, const float* labels, float* accumulators, SuperpixelGrid grid,
                      Stream stream)
{
#if QUOR_BACKEND_CPU && defined(__AVX2__)
  (void)stream;
  return gpu::ParallelFor(grid.clusters, [=](int64_t k) {
    accumulateClusterRows(features, labels, accumulators, grid, static_cast<int>(k));
  });
#else
  return gpu::ParallelFor(stream, grid.clusters, [=] QUOR_HOST_DEVICE(int64_t k) {
    accumulateCluster(features, labels, accumulators, grid, static_cast<int>(k));
  });
#endif
}

Status spx_update(float* clusters, float* accumulators, int clusterCount, Stream stream)
{
  return gpu::ParallelFor(stream, clusterCount, [=] QUOR_HOST_DEVICE(int64_t k) {
    kUpdate(clusters, accumulators, clusterCount, static_cast<int>(k));
  });
}

Status spx_enforce_connectivity(const float* source, float* destination, int width, int height, Stream stream)
{
#if QUOR_BACKEND_CPU && defined(__AVX2__)
  (void)stream;
  if (width <= 0 || height <= 0) return gpu::cudaSuccess;
  return connectivityRows(source, destination, width, height);
#else
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    destination[static_cast<int64_t>(y) * width + x] = Enforce_Connectivity(source, width, height, x, y);
  });
#endif
}

Status spx_edges(const float* labels, uint8_t* edges, int width, int height, Stream stream)
{
  return gpu::ForEachPixel(width, height, gpu::Dim3(32, 32), stream, [=] QUOR_HOST_DEVICE(int x, int y) {
    edges[static_cast<int64_t>(y) * width + x] = spxEdge_kernel(labels, width, height, x, y);
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
