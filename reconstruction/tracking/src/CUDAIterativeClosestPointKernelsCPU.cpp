// The CPU backend of the camera tracking's GPU passes, and the CPU's fused system pass.
#include "CUDAIterativeClosestPointKernelsImpl.h"
#include "DataProcessUtilKernels.h"
#include "quorgpu/WorkPool.h"

namespace Quor {
namespace icp {
namespace cpu {
namespace {

constexpr int kTile = kSystemBlockPixels;         // pixels handled together: one block of the system
constexpr int kTileRows = kTile / kPixelsPerRow;  // observation rows of a tile
constexpr int kProducts = 21 + kNumParams;        // upper triangle of A^T A, then A^T b

// The terms of the pixels of a tile: rows, errors and counts, pixel by pixel (the pixel loop runs over
// independent pixels without branches, which the compiler vectorises).
struct TileTerms {
  float rows[kNumParams + 1][kTile];
  float errors[kTile];
  int counts[kTile];
};

// The terms of pixel k from its correspondence (q, m) at k of `corrPos` and `corrNormal`.
QUOR_FORCEINLINE void PixelInto(const SystemRowsFunctor& f, const float4* corrPos, const float4* corrNormal,
                                int64_t k, int i, TileTerms& t)
{
  float row[kNumParams + 1];
  float e;
  int n;
  PixelTerms(Load4(f.srcPos, k), Load4(corrPos, k), Load4(corrNormal, k), f.transform, true,
             k / kPixelsPerRow < f.usedRows, row, e, n);
#pragma GCC unroll 8
  for (int c = 0; c <= kNumParams; ++c) t.rows[c][i] = row[c];
  t.errors[i] = e;
  t.counts[i] = n;
}

// One block of pixels into its partial sums. The product loop runs over independent observation rows
// without branches, so that the compiler vectorises it as well.
template <bool Search>
void FusedChunk(const SystemRowsFunctor& fields, int64_t chunk, NormalEquationPartial& out)
{
  // Local copies: the pixel loop's stores could otherwise alias the functor's fields, which would then be
  // read again for every pixel and keep the loop from vectorising.
  const SystemRowsFunctor f = fields;
  const CorrespondenceFunctor match = fields.match;
  const int64_t begin = chunk * kFusedChunkPixels;
  const int64_t end = std::min(begin + kFusedChunkPixels, f.numPixels);
  alignas(64) float acc[kProducts][kTileRows] = {};
  double error = 0.0;
  int64_t count = 0;
  for (int64_t tile = begin; tile < end; tile += kTile) {
    alignas(64) TileTerms t;
    // The pixel count is not a constant to the compiler: the pixel loop reads the images with gaps
    // (components it does not use), which needs a remainder loop the compiler can only add to a loop of
    // unknown length.
    const int pixels = static_cast<int>(std::min<int64_t>(kTile, end - tile));
    // The search runs as a loop of its own, its results read back from the cache by the terms' loop: in
    // one loop the compiler folds the match's validity into the terms' as a choice between truth values,
    // which it cannot vectorise, and the whole pixel loop stayed scalar.
    if (Search) {
#pragma omp simd
      for (int i = 0; i < pixels; ++i) match(tile + i);
    }
    const float4* corrPos = Search ? match.outPos : f.corrPos;
    const float4* corrNormal = Search ? match.outNormal : f.corrNormal;
#pragma omp simd
    for (int i = 0; i < pixels; ++i) PixelInto(f, corrPos, corrNormal, tile + i, i, t);
    // The pixels past the end of the image of the last tile add nothing.
    for (int i = pixels; i < kTile; ++i) {
      for (int c = 0; c <= kNumParams; ++c) t.rows[c][i] = 0.f;
      t.errors[i] = 0.f;
      t.counts[i] = 0;
    }
    float tileError = 0.f;
    int tileCount = 0;
#pragma omp simd reduction(+ : tileError, tileCount)
    for (int i = 0; i < kTile; ++i) {
      tileError += t.errors[i];
      tileCount += t.counts[i];
    }
    error += tileError;
    count += tileCount;
#pragma omp simd
    for (int r = 0; r < kTileRows; ++r) {
      float o[kNumParams + 1];
#pragma GCC unroll 8
      for (int c = 0; c <= kNumParams; ++c) {
        const float* x = t.rows[c] + kPixelsPerRow * r;
        o[c] = SumOfEight(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
      }
      int p = 0;
#pragma GCC unroll 8
      for (int a = 0; a < kNumParams; ++a)
#pragma GCC unroll 8
        for (int b = a; b < kNumParams; ++b) acc[p++][r] += o[a] * o[b];
#pragma GCC unroll 8
      for (int a = 0; a < kNumParams; ++a) acc[21 + a][r] += o[a] * o[kNumParams];
    }
  }
  auto lanes = [&](int p) {
    double s = 0.0;
    for (int r = 0; r < kTileRows; ++r) s += acc[p][r];
    return s;
  };
  for (int p = 0; p < 21; ++p) out.ata[p] = lanes(p);
  for (int a = 0; a < kNumParams; ++a) out.atb[a] = lanes(21 + a);
  out.error = error;
  out.count = count;
}

}  // namespace

void FusedNormalEquations(const SystemRowsFunctor& f, NormalEquationPartial* partials, float* normalEquations,
                          float* errorSum, int* numCorrespondences)
{
  const int64_t chunks = FusedChunks(f.numPixels);
  gpu::pool::ForEachChunk(chunks, gpu::pool::LaunchParticipants(), [&](int64_t c, int) {
    if (f.search)
      FusedChunk<true>(f, c, partials[c]);
    else
      FusedChunk<false>(f, c, partials[c]);
  });
  double ata[21] = {}, atb[kNumParams] = {}, error = 0.0;
  int64_t count = 0;
  for (int64_t c = 0; c < chunks; ++c) {
    for (int p = 0; p < 21; ++p) ata[p] += partials[c].ata[p];
    for (int a = 0; a < kNumParams; ++a) atb[a] += partials[c].atb[a];
    error += partials[c].error;
    count += partials[c].count;
  }
  int p = 0;
  for (int a = 0; a < kNumParams; ++a) {
    for (int b = a; b < kNumParams; ++b, ++p) {
      normalEquations[b * kNumParams + a] += static_cast<float>(ata[p]);
      if (a != b) normalEquations[a * kNumParams + b] += static_cast<float>(ata[p]);
    }
    normalEquations[kNumParams * kNumParams + a] += static_cast<float>(atb[a]);
  }
  *errorSum = static_cast<float>(error);
  *numCorrespondences = static_cast<int>(count);
}

namespace {
// Rows of a pass handed out together: a few rows keep the claims cheap against the work and still give
// the workers hundreds of pieces to balance at the pyramid's sizes.
constexpr int64_t kPyramidRowsPerChunk = 4;
}  // namespace

void PyramidPass(const PyramidLevelWork* images, int count)
{
  constexpr int kMaxImages = 4;
  if (count > kMaxImages) {
    PyramidPass(images, kMaxImages);
    PyramidPass(images + kMaxImages, count - kMaxImages);
    return;
  }
  // The pass's rows in order: each image's normal rows, then its resampled rows.
  constexpr int kMaxPieces = 2 * kMaxImages;
  struct Piece {
    const PyramidLevelWork* work;
    bool normals;
    int64_t firstRow;
  };
  Piece pieces[kMaxPieces];
  int numPieces = 0;
  int64_t rows = 0;
  for (int i = 0; i < count; ++i) {
    const PyramidLevelWork& m = images[i];
    if (m.normals != nullptr && m.w > 0 && m.h > 0) {
      pieces[numPieces++] = {&m, true, rows};
      rows += m.h;
    }
    if (m.coarser != nullptr && m.coarserW > 0 && m.coarserH > 0) {
      pieces[numPieces++] = {&m, false, rows};
      rows += m.coarserH;
    }
  }
  const int64_t chunks = (rows + kPyramidRowsPerChunk - 1) / kPyramidRowsPerChunk;
  gpu::pool::ForEachChunk(chunks, gpu::pool::LaunchParticipants(), [&](int64_t c, int) {
    const int64_t end = std::min(rows, (c + 1) * kPyramidRowsPerChunk);
    int p = 0;
    for (int64_t row = c * kPyramidRowsPerChunk; row < end; ++row) {
      while (p + 1 < numPieces && pieces[p + 1].firstRow <= row) ++p;
      const PyramidLevelWork& m = *pieces[p].work;
      const unsigned y = static_cast<unsigned>(row - pieces[p].firstRow);
      if (pieces[p].normals) {
        DataProcessUtil::CalculateNormalsKernel{m.normals, m.points, m.w, m.h}.Row(y);
      } else {
        const DataProcessUtil::ResampleKernel<float4> k{m.coarser, m.points,   m.w,
                                                        m.h,       m.coarserW, m.coarserH};
        for (unsigned x = 0; x < m.coarserW; ++x) k(x, y);
      }
    }
  });
}

}  // namespace cpu
}  // namespace icp
}  // namespace Quor
