// Dispatch of the probe family by the process-wide device.
#include "Probe.h"

#include "ProbeBackends.h"
#include "quorgpu/Device.h"

namespace Quor {
namespace gpu {
namespace probe {

namespace {
// Calls the CUDA entry point when the process runs on CUDA, else the CPU one.
#if defined(QUOR_WITH_CUDA)
#define QUOR_PROBE_DISPATCH(call) return GetDefaultDevice().IsCUDA() ? cuda::call : cpu::call
#else
#define QUOR_PROBE_DISPATCH(call) return cpu::call
#endif
}  // namespace

Status CountVisits(int64_t n, unsigned char* visits) { QUOR_PROBE_DISPATCH(CountVisits(n, visits)); }

Status RecordLaunch(Dim3 grid, Dim3 block, KernelIndex* records)
{
  QUOR_PROBE_DISPATCH(RecordLaunch(grid, block, records));
}

Status BlockSumAndScan(const int* in, int blocks, int threads, int* sums, int* inclusive, int* exclusive,
                       int* totals, int* exclusiveFromLocal)
{
  QUOR_PROBE_DISPATCH(
      BlockSumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal));
}

Status BlockSumAndScan(const float* in, int blocks, int threads, float* sums, float* inclusive,
                       float* exclusive, float* totals, float* exclusiveFromLocal)
{
  QUOR_PROBE_DISPATCH(
      BlockSumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal));
}

Status BlockCompact(const int* in, int blocks, int threads, int* out, unsigned* counts)
{
  QUOR_PROBE_DISPATCH(BlockCompact(in, blocks, threads, out, counts));
}

Status AtomicContention(int64_t n, AtomicTotals* totals) { QUOR_PROBE_DISPATCH(AtomicContention(n, totals)); }

Status AtomicExchangeChain(int64_t n, int* slot, int* olds)
{
  QUOR_PROBE_DISPATCH(AtomicExchangeChain(n, slot, olds));
}

Status SampleTexture(Texture2D<float> texture, const float2* points, int n, float* point, float* linear,
                     float* byMode)
{
  QUOR_PROBE_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

Status SampleTexture(Texture2D<uchar4> texture, const float2* points, int n, uchar4* point, float4* linear,
                     float4* byMode)
{
  QUOR_PROBE_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

Status SampleTexture(Texture2D<unsigned short> texture, const float2* points, int n, unsigned short* point,
                     float* linear, float* byMode)
{
  QUOR_PROBE_DISPATCH(SampleTexture(texture, points, n, point, linear, byMode));
}

Status WriteSurface(Surface2D<float> surface, const int2* coords, const float* values, int n, float* reads)
{
  QUOR_PROBE_DISPATCH(WriteSurface(surface, coords, values, n, reads));
}

Status ScaleByConstant(const ScaleParams& params, const float* in, float* out, int n)
{
  QUOR_PROBE_DISPATCH(ScaleByConstant(params, in, out, n));
}

Status PatchConstant(const void* src, size_t bytes, size_t offset)
{
  QUOR_PROBE_DISPATCH(PatchConstant(src, bytes, offset));
}

Status ScaleByCurrentConstant(const float* in, float* out, int n)
{
  QUOR_PROBE_DISPATCH(ScaleByCurrentConstant(in, out, n));
}

}  // namespace probe
}  // namespace gpu
}  // namespace Quor
