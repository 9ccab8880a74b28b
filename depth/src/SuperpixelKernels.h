// Kernel bodies of the superpixel segmenter (simple linear iterative clustering), shared by the CPU and
// CUDA backends. The image is cut into a grid of cells of cellWidth x cellHeight pixels, one cluster per
// cell; each pixel joins the nearest of the nine clusters around its cell (by colour and, weighted by the
// compactness, position), and clusters move to the mean of their pixels.
#pragma once

#include <math.h>

#include <cstdint>

#include "DepthKernels.h"
#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

namespace sgm {
namespace details {

// Cluster record planes (5 x K floats) and accumulator planes (6 x K floats).
enum ClusterPlane { kColour0 = 0, kColour1 = 1, kColour2 = 2, kClusterX = 3, kClusterY = 4, kPixelCount = 5 };

constexpr float kSpxFarDistance = 100000.0f;

// The four bytes of a pixel as features, unchanged (0 to 255; no colour-space conversion).
QUOR_HOST_DEVICE inline float4 kRgb2CIELab(uchar4 pixel)
{
  return make_float4(pixel.x, pixel.y, pixel.z, pixel.w);
}

QUOR_HOST_DEVICE inline void kInitClusters(const float4* features, float* clusters, const SuperpixelGrid& g,
                                           int k)
{
  const int x = (k % g.columns) * g.cellWidth + g.cellWidth / 2;
  const int y = (k / g.columns) * g.cellHeight + g.cellHeight / 2;
  const float4 f = features[static_cast<int64_t>(y) * g.width + x];
  const int K = g.clusters;
  clusters[kColour0 * K + k] = f.x;
  clusters[kColour1 * K + k] = f.y;
  clusters[kColour2 * K + k] = f.z;
  clusters[kClusterX * K + k] = static_cast<float>(x);
  clusters[kClusterY * K + k] = static_cast<float>(y);
}

// The cluster whose cell holds pixel (x, y).
QUOR_HOST_DEVICE inline int cellOf(const SuperpixelGrid& g, int x, int y)
{
  return (y / g.cellHeight) * g.columns + x / g.cellWidth;
}

// Label of pixel (x, y): the strictly nearest of the candidates k + dy * columns + dx (dy, dx = -1, 0, 1 in
// this order, plain indices: a grid row's end is not treated specially), or -1 if none is nearer than
// kSpxFarDistance.
QUOR_HOST_DEVICE inline float kAssignment(const float4* features, const float* clusters,
                                          const SuperpixelGrid& g, float compactness, int x, int y)
{
  const float4 f = features[static_cast<int64_t>(y) * g.width + x];
  const int k = cellOf(g, x, y);
  const int K = g.clusters;
  const float spatial = compactness * compactness / static_cast<float>(g.cellWidth * g.cellHeight);
  float best = kSpxFarDistance;
  int label = -1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int c = k + dy * g.columns + dx;
      if (c < 0 || c >= K) continue;
      const float d0 = f.x - clusters[kColour0 * K + c];
      const float d1 = f.y - clusters[kColour1 * K + c];
      const float d2 = f.z - clusters[kColour2 * K + c];
      const float px = static_cast<float>(x) - clusters[kClusterX * K + c];
      const float py = static_cast<float>(y) - clusters[kClusterY * K + c];
      const float distance = sqrtf(d0 * d0 + d1 * d1 + d2 * d2 + (px * px + py * py) * spatial);
      if (distance < best) {
        best = distance;
        label = c;
      }
    }
  }
  return static_cast<float>(label);
}

// The cells that can hold pixels of cluster k, k - (dy * columns + dx) inside the grid, each once, in the
// fixed order the sums scan them; returns their number.
QUOR_HOST_DEVICE inline int clusterCells(const SuperpixelGrid& g, int k, int cells[9])
{
  int n = 0;
  for (int dy = 1; dy >= -1; --dy) {
    for (int dx = 1; dx >= -1; --dx) {
      const int cell = k - (dy * g.columns + dx);
      if (cell < 0 || cell >= g.clusters) continue;
      bool seen = false;
      for (int i = 0; i < n; ++i) seen = seen || cells[i] == cell;
      if (!seen) cells[n++] = cell;
    }
  }
  return n;
}

// The sums of cluster k's pixels: they can only lie in the cells of clusterCells, which are scanned in a
// fixed order (each once), so the sums do not depend on scheduling.
QUOR_HOST_DEVICE inline void accumulateCluster(const float4* features, const float* labels,
                                               float* accumulators, const SuperpixelGrid& g, int k)
{
  int cells[9];
  const int n = clusterCells(g, k, cells);
  float sum[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float target = static_cast<float>(k);
  for (int i = 0; i < n; ++i) {
    const int x0 = (cells[i] % g.columns) * g.cellWidth;
    const int y0 = (cells[i] / g.columns) * g.cellHeight;
    for (int y = y0; y < y0 + g.cellHeight; ++y) {
      for (int x = x0; x < x0 + g.cellWidth; ++x) {
        const int64_t p = static_cast<int64_t>(y) * g.width + x;
        if (labels[p] != target) continue;
        const float4 f = features[p];
        sum[kColour0] += f.x;
        sum[kColour1] += f.y;
        sum[kColour2] += f.z;
        sum[kClusterX] += static_cast<float>(x);
        sum[kClusterY] += static_cast<float>(y);
        sum[kPixelCount] += 1.0f;
      }
    }
  }
  for (int j = 0; j < 6; ++j) accumulators[j * g.clusters + k] = sum[j];
}

// A cluster with pixels moves to their mean; the accumulators are cleared.
QUOR_HOST_DEVICE inline void kUpdate(float* clusters, float* accumulators, int K, int k)
{
  const float n = accumulators[kPixelCount * K + k];
  if (n != 0.0f) {
    for (int j = 0; j < 5; ++j) clusters[j * K + k] = accumulators[j * K + k] / n;
  }
  for (int j = 0; j < 6; ++j) accumulators[j * K + k] = 0.0f;
}

// A pixel at least 2 from the border whose 5 x 5 window holds more than 15 pixels of other labels takes
// the label of the last of them in row order; every other pixel keeps its label.
QUOR_HOST_DEVICE inline float Enforce_Connectivity(const float* labels, int width, int height, int x, int y)
{
  const int64_t p = static_cast<int64_t>(y) * width + x;
  if (x < 2 || x >= width - 2 || y < 2 || y >= height - 2) return labels[p];
  const int own = static_cast<int>(labels[p]);
  int differing = 0;
  float last = labels[p];
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const float v = labels[p + static_cast<int64_t>(dy) * width + dx];
      if (static_cast<int>(v) != own) {
        ++differing;
        last = v;
      }
    }
  }
  return differing > 15 ? last : labels[p];
}

// 255 where the label differs from that of an in-image 4-neighbour, else 0.
QUOR_HOST_DEVICE inline uint8_t spxEdge_kernel(const float* labels, int width, int height, int x, int y)
{
  const int64_t p = static_cast<int64_t>(y) * width + x;
  const float l = labels[p];
  const bool edge = (x > 0 && labels[p - 1] != l) || (x + 1 < width && labels[p + 1] != l) ||
                    (y > 0 && labels[p - width] != l) || (y + 1 < height && labels[p + width] != l);
  return edge ? 255 : 0;
}

}  // namespace details
}  // namespace sgm
