// Dispatch of the probe family by the process-wide device.
#include "Probe.h"

#include "ProbeBackends.h"
#include "quorgpu/Device.h"

namespace Quor {
namespace gpu {
namespace probe {

// The macro takes the call without a backend namespace and also supplies the return, so no
// statement follows it in these functions.
Status CountVisits(int64_t n, unsigned char* visits) { QUOR_GPU_DISPATCH(CountVisits(n, visits)); }

Status RecordLaunch(Dim3 grid, Dim3 block, KernelIndex* records)
{
  QUOR_GPU_DISPATCH(RecordLaunch(grid, block, records));
}

// The pointer types choose between the int and float overloads once more inside the chosen
// backend, so the argument lists here and there must agree.
Status BlockSumAndScan(const int* in, int blocks, int threads, int* sums, int* inclusive, int* exclusive,
                       int* totals, int* exclusiveFromLocal)
{
  QUOR_GPU_DISPATCH(
      BlockSumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal));
}

Status BlockSumAndScan(const float* in, int blocks, int threads, float* sums, float* inclusive,
                       float* exclusive, float* totals, float* exclusiveFromLocal)
{
  QUOR_GPU_DISPATCH(
      BlockSumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal));
}

Status BlockCompact(const int* in, int blocks, int threads, int* out, unsigned* counts)
{
  QUOR_GPU_DISPATCH(BlockCompact(in, blocks, threads, out, counts));
}

Status AtomicContention(int64_t n, AtomicTotals* totals) { QUOR_GPU_DISPATCH(AtomicContention(n, totals)); }

Status AtomicExchangeChain(int64_t n, int* slot, int* olds)
{
  QUOR_GPU_DISPATCH(AtomicExchangeChain(n, slot, olds));
}

Status SampleTexture(Texture2D<float> texture, const float2* points, int n, float* point, float* linear,
                     float* byMode)
{
  QUOR_GPU_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

// Linear results are float4 because a blend of bytes is rarely a whole number; point results keep
// the texel type.
Status SampleTexture(Texture2D<uchar4> texture, const float2* points, int n, uchar4* point, float4* linear,
                     float4* byMode)
{
  QUOR_GPU_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

Status SampleTexture(Texture2D<unsigned short> texture, const float2* points, int n, unsigned short* point,
                     float* linear, float* byMode)
{
  QUOR_GPU_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

// The surface is a view passed by value, yet writes through it land in the image it refers to.
Status WriteSurface(Surface2D<float> surface, const int2* coords, const float* values, int n, float* reads)
{
  QUOR_GPU_DISPATCH(WriteSurface(surface, coords, values, n, reads));
}

// Leaves `params` in the constant afterwards. PatchConstant and ScaleByCurrentConstant build on
// that content, so the order in which the three are called decides the result.
Status ScaleByConstant(const ScaleParams& params, const float* in, float* out, int n)
{
  QUOR_GPU_DISPATCH(ScaleByConstant(params, in, out, n));
}

// `offset` counts bytes from the start of ScaleParams: 0 is scale, 4 is offset and 8 is table[0].
Status PatchConstant(const void* src, size_t bytes, size_t offset)
{
  QUOR_GPU_DISPATCH(PatchConstant(src, bytes, offset));
}

Status ScaleByCurrentConstant(const float* in, float* out, int n)
{
  QUOR_GPU_DISPATCH(ScaleByCurrentConstant(in, out, n));
}

}  // namespace probe
}  // namespace gpu
}  // namespace Quor
