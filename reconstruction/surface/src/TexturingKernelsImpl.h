// The launchers over the kernel bodies, included once per backend.
#pragma once

#include "TexturingBackends.h"
#include "TexturingKernels.h"

namespace tex {
namespace QUOR_BACKEND_NAMESPACE {

using Quor::gpu::Dim3;
using Quor::gpu::Status;
using Quor::gpu::Stream;

namespace {
// Rounds up, so 256 items take one block and 257 take two. Zero items give zero blocks, which is
// why the launchers return success early on an empty input. The 64-bit parameter keeps the added
// 255 from wrapping a 32-bit count.
Dim3 BlocksOf256(uint64_t n) { return Dim3(static_cast<unsigned>((n + 255) / 256)); }
}  // namespace

Status Unwrap(const GeoView& g, Stream stream)
{
  if (g.numVert == 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::Launch(BlocksOf256(g.numVert), Dim3(256), stream, UnwrappingKernel{g});
}

Status ReduceMaxUV(const float2* uvs, uint32_t n, float2* blockMax, Stream stream)
{
  if (n == 0) return Quor::gpu::cudaSuccess;
  // Blocks are counted per 256 UVs but run 128 threads each: 300 UVs launch two blocks of 128.
  return Quor::gpu::LaunchBlocks(BlocksOf256(n), Dim3(128), stream, ReduceGetMaxUVKernel{uvs, n, blockMax});
}

Status RescaleUV(float2* uvs, uint32_t n, float scale, Stream stream)
{
  if (n == 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::Launch(BlocksOf256(n), Dim3(256), stream, ReScaleUVKernel{uvs, n, scale});
}

Status UpdateAtlasUV(float2* uvs, uint32_t n, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
  if (n == 0) return Quor::gpu::cudaSuccess;
  const UpdateAtlasUVKernel k{
      uvs, n, static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
  // No stream is passed here, unlike in the other launchers.
  return Quor::gpu::Launch(BlocksOf256(n), Dim3(256), k);
}

// The fill, the colour query and three passes of edge growing, in order on the stream.
Status FillTexture(const TexView& t, const GeoView& g, const McVolumeView& volume, Stream stream)
{
  // Widened before multiplying, so the product is formed in 64 bits.
  const uint64_t texels = static_cast<uint64_t>(t.width) * t.height;
  if (texels == 0) return Quor::gpu::cudaSuccess;
  Status s = Quor::gpu::cudaSuccess;
  // Without a whole triangle only the fill is skipped; the colour query and edge passes still run.
  if (g.numIdx / 3 > 0)
    s = Quor::gpu::Launch(BlocksOf256(g.numIdx / 3), Dim3(256), stream, FillGeoTrianglesKernel{t, g});
  if (s == Quor::gpu::cudaSuccess)
    s = Quor::gpu::Launch(BlocksOf256(texels), Dim3(256), stream, QueryColorKernel{t, volume});
  // Statuses are updated between passes, not after the last: three edge launches, two updates. The
  // first failed launch ends the sequence and its status is returned.
  for (int pass = 0; pass < 3 && s == Quor::gpu::cudaSuccess; ++pass) {
    s = Quor::gpu::Launch(BlocksOf256(texels), Dim3(256), stream, SupersampleEdgeKernel{t});
    if (s == Quor::gpu::cudaSuccess && pass < 2)
      s = Quor::gpu::Launch(BlocksOf256(texels), Dim3(256), stream, UpdateTexelStatusKernel{t});
  }
  return s;
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace tex
