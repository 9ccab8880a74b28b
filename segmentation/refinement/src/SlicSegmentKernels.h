// The bodies of the superpixel clustering, shared by the CPU and CUDA backends. Clusters are planar: six
// components of superpixel s at k * count + s: mean blue, green, red (0..255), centre column and row,
// pixel count. Every value summed into the accumulators (bytes, pixel coordinates, ones) is an integer
// below 2^24, so the float sums are exact and do not depend on the order of the atomic additions.
#pragma once

#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Texture.h"
#include "quorgpu/VectorTypes.h"

namespace SlicSegmentUtil {

namespace gpu = Quor::gpu;

// Where the superpixel grid lies: cells of cellWidth x cellHeight, columns x rows of them.
struct SlicGrid {
  int width, height;
  int cellWidth, cellHeight;
  int columns, rows;
  int count;  // columns x rows
};

// The frame's bytes as floats, same order; no conversion of colour space.
struct Rgb2CIELabKernel {
  gpu::Texture2D<uchar4> frame;
  gpu::Surface2D<float4> colour;
  int width, height;
  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const int x = static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    const int y = static_cast<int>(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    if (x >= width || y >= height) return;
    const uchar4 p = frame.Read(x, y);
    colour.Write(make_float4(p.x, p.y, p.z, p.w), x, y);
  }
};

namespace RGB_BASE {

// Cell centre: the pixel at half the cell size (rounded down) from the cell's corner.
QUOR_HOST_DEVICE inline int CentreColumn(const SlicGrid& g, int s)
{
  return (s % g.columns) * g.cellWidth + g.cellWidth / 2;
}
QUOR_HOST_DEVICE inline int CentreRow(const SlicGrid& g, int s)
{
  return (s / g.columns) * g.cellHeight + g.cellHeight / 2;
}

struct InitClustersKernel {
  gpu::Surface2D<float4> colour;
  float* clusters;
  SlicGrid grid;
  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const int s = static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (s >= grid.count) return;
    const int x = CentreColumn(grid, s), y = CentreRow(grid, s);
    const float4 c = colour.Read(x, y);
    const int n = grid.count;
    clusters[s] = c.x;
    clusters[n + s] = c.y;
    clusters[2 * n + s] = c.z;
    clusters[3 * n + s] = static_cast<float>(x);
    clusters[4 * n + s] = static_cast<float>(y);
    clusters[5 * n + s] = 0.f;
  }
};

// The distance of a pixel to a cluster centre: colour difference squared plus position difference squared
// weighted by compactness^2 / pixels per superpixel.
QUOR_HOST_DEVICE inline float Distance(float b, float g, float r, float x, float y, const float* c,
                                       float weight)
{
  const float db = b - c[0], dg = g - c[1], dr = r - c[2], dx = x - c[3], dy = y - c[4];
  return db * db + dg * dg + dr * dr + (dx * dx + dy * dy) * weight;
}

constexpr float kFarthest = 100000.f;

// One block a superpixel cell (a cell taller than one block is split over blockIdx.y): the nine clusters
// of the cell and its neighbours in shared memory, one pixel a thread. Each pixel joins the nearest
// cluster (the first of the nine in row order on equal distances; none when all are at least 100000); the
// block sums its pixels per cluster and adds the sums to the accumulators atomically.
struct AssignmentKernel {
  struct Shared {
    float cluster[9][6];
    float sum[9][6];
    int index[9];  // cluster of candidate k, -1 outside the grid
    int winner[1024];
  };
  static constexpr int kPhases = 4;

  gpu::Surface2D<float4> colour;
  const float* clusters;
  SlicGrid grid;
  float pixelsPerSuperpixel;
  float compactnessSquared;
  gpu::Surface2D<float> labels;
  float* accumulators;

  QUOR_HOST_DEVICE bool Pixel(const gpu::KernelIndex& t, unsigned rank, int& x, int& y) const
  {
    const int s = static_cast<int>(t.blockIdx.x);
    const int tx = static_cast<int>(rank % t.blockDim.x), ty = static_cast<int>(rank / t.blockDim.x);
    const int row = static_cast<int>(t.blockIdx.y * t.blockDim.y) + ty;
    x = (s % grid.columns) * grid.cellWidth + tx;
    y = (s / grid.columns) * grid.cellHeight + row;
    return row < grid.cellHeight;
  }

  // The nine candidates are spread over the block's threads (a block may have fewer than nine).
  QUOR_HOST_DEVICE void operator()(gpu::Phase<0>, const gpu::KernelIndex& t, Shared& sh) const
  {
    const int s = static_cast<int>(t.blockIdx.x);
    for (int k = static_cast<int>(t.rank); k < 9; k += static_cast<int>(t.count)) {
      const int cx = s % grid.columns + k % 3 - 1, cy = s / grid.columns + k / 3 - 1;
      const bool inside = cx >= 0 && cx < grid.columns && cy >= 0 && cy < grid.rows;
      sh.index[k] = inside ? cy * grid.columns + cx : -1;
      for (int j = 0; j < 6; ++j) sh.cluster[k][j] = inside ? clusters[j * grid.count + sh.index[k]] : 0.f;
    }
  }

  QUOR_HOST_DEVICE void operator()(gpu::Phase<1>, const gpu::KernelIndex& t, Shared& sh) const
  {
    int x, y;
    if (!Pixel(t, t.rank, x, y)) {
      sh.winner[t.rank] = -1;
      return;
    }
    const float4 p = colour.Read(x, y);
    const float weight = compactnessSquared / pixelsPerSuperpixel;
    float best = kFarthest;
    int winner = -1;
    for (int k = 0; k < 9; ++k) {
      if (sh.index[k] < 0) continue;
      const float d =
          Distance(p.x, p.y, p.z, static_cast<float>(x), static_cast<float>(y), sh.cluster[k], weight);
      if (d < best) {
        best = d;
        winner = k;
      }
    }
    sh.winner[t.rank] = winner;
    labels.Write(winner >= 0 ? static_cast<float>(sh.index[winner]) : -1.f, x, y);
  }

  // The thread of candidate k sums the pixels that chose k.
  QUOR_HOST_DEVICE void operator()(gpu::Phase<2>, const gpu::KernelIndex& t, Shared& sh) const
  {
    for (int k = static_cast<int>(t.rank); k < 9; k += static_cast<int>(t.count)) {
      float sum[6] = {0, 0, 0, 0, 0, 0};
      for (unsigned r = 0; r < t.count && sh.index[k] >= 0; ++r) {
        if (sh.winner[r] != k) continue;
        int x, y;
        Pixel(t, r, x, y);
        const float4 p = colour.Read(x, y);
        sum[0] += p.x;
        sum[1] += p.y;
        sum[2] += p.z;
        sum[3] += static_cast<float>(x);
        sum[4] += static_cast<float>(y);
        sum[5] += 1.f;
      }
      for (int j = 0; j < 6; ++j) sh.sum[k][j] = sum[j];
    }
  }

  QUOR_HOST_DEVICE void operator()(gpu::Phase<3>, const gpu::KernelIndex& t, Shared& sh) const
  {
    for (int k = static_cast<int>(t.rank); k < 9; k += static_cast<int>(t.count)) {
      if (sh.index[k] < 0 || sh.sum[k][5] == 0.f) continue;
      for (int j = 0; j < 6; ++j) gpu::AtomicAdd(accumulators + j * grid.count + sh.index[k], sh.sum[k][j]);
    }
  }
};

#if QUOR_BACKEND_CPU
// The processor's form of the assignment: one cell a call, its pixels in vector lanes (the rows of the
// cell are taken in pieces of at most 1024 pixels, as the blocks take them). Same distances, same choice
// on equal distances, same integer sums as the block kernel, which stays the reference.
struct AssignmentCellKernel {
  AssignmentKernel body;

  template <class T>
  static T* RowOf(const gpu::Surface2D<T>& surface, int x, int y)
  {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(surface.data) + surface.pitch * y) + x;
  }

  void operator()(const gpu::KernelIndex& t) const
  {
    const SlicGrid& g = body.grid;
    const int s = static_cast<int>(t.blockIdx.x);
    const int x0 = (s % g.columns) * g.cellWidth, y0 = (s / g.columns) * g.cellHeight;
    float cluster[9][5];
    int index[9];
    for (int k = 0; k < 9; ++k) {
      const int cx = s % g.columns + k % 3 - 1, cy = s / g.columns + k / 3 - 1;
      index[k] = cx >= 0 && cx < g.columns && cy >= 0 && cy < g.rows ? cy * g.columns + cx : -1;
      for (int j = 0; j < 5; ++j) cluster[k][j] = index[k] >= 0 ? body.clusters[j * g.count + index[k]] : 0.f;
    }
    const float weight = body.compactnessSquared / body.pixelsPerSuperpixel;
    float sum[9][6] = {};
    alignas(64) float pb[1024], pg[1024], pr[1024], px[1024], py[1024], best[1024];
    alignas(64) int win[1024];
    const int rowsPerPiece = g.cellWidth > 0 ? 1024 / g.cellWidth : 1;
    for (int r0 = 0; r0 < g.cellHeight; r0 += rowsPerPiece) {
      const int rows = r0 + rowsPerPiece < g.cellHeight ? rowsPerPiece : g.cellHeight - r0;
      const int n = rows * g.cellWidth;
      for (int r = 0; r < rows; ++r) {
        // Cells lie inside the frame: whole rows of the cell are read in place.
        const float4* row = RowOf(body.colour, x0, y0 + r0 + r);
        for (int x = 0; x < g.cellWidth; ++x) {
          const int i = r * g.cellWidth + x;
          pb[i] = row[x].x;
          pg[i] = row[x].y;
          pr[i] = row[x].z;
          px[i] = static_cast<float>(x0 + x);
          py[i] = static_cast<float>(y0 + r0 + r);
        }
      }
      for (int i = 0; i < n; ++i) {
        best[i] = kFarthest;
        win[i] = -1;
      }
      for (int k = 0; k < 9; ++k) {
        if (index[k] < 0) continue;
        const float* c = cluster[k];
#pragma omp simd
        for (int i = 0; i < n; ++i) {
          const float d = Distance(pb[i], pg[i], pr[i], px[i], py[i], c, weight);
          const bool nearer = d < best[i];
          best[i] = nearer ? d : best[i];
          win[i] = nearer ? k : win[i];
        }
      }
      for (int r = 0; r < rows; ++r) {
        float* out = RowOf(body.labels, x0, y0 + r0 + r);
        for (int x = 0; x < g.cellWidth; ++x) {
          const int w = win[r * g.cellWidth + x];
          out[x] = w >= 0 ? static_cast<float>(index[w]) : -1.f;
        }
      }
      // Four sets of sums, pixel i into set i % 4: neighbouring pixels mostly join the same candidate, and
      // one set would make each add wait for the store of the one before (integer sums below 2^24, exact
      // in any order).
      float part[4][9][8] = {};
      for (int i = 0; i < n; ++i) {
        const int w = win[i];
        if (w < 0) continue;
        float* q = part[i & 3][w];
        q[0] += pb[i];
        q[1] += pg[i];
        q[2] += pr[i];
        q[3] += px[i];
        q[4] += py[i];
        q[5] += 1.f;
      }
      for (int k = 0; k < 9; ++k)
        for (int j = 0; j < 6; ++j)
          sum[k][j] += (part[0][k][j] + part[1][k][j]) + (part[2][k][j] + part[3][k][j]);
    }
    for (int k = 0; k < 9; ++k) {
      if (index[k] < 0 || sum[k][5] == 0.f) continue;
      for (int j = 0; j < 6; ++j) gpu::AtomicAdd(body.accumulators + j * g.count + index[k], sum[k][j]);
    }
  }
};
#endif

// New means and centres from the accumulators, which are reset for the next iteration. A cluster that
// received no pixel keeps its colour and centre, with count 0.
struct UpdateClusterKernel {
  int count;
  float* clusters;
  float* accumulators;
  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const int s = static_cast<int>(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (s >= count) return;
    const float n = accumulators[5 * count + s];
    if (n > 0.f)
      for (int j = 0; j < 5; ++j) clusters[j * count + s] = accumulators[j * count + s] / n;
    clusters[5 * count + s] = n;
    for (int j = 0; j < 6; ++j) accumulators[j * count + s] = 0.f;
  }
};

}  // namespace RGB_BASE
}  // namespace SlicSegmentUtil
