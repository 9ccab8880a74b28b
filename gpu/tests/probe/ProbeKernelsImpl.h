// The probe family's launches, written once. Included by ProbeKernelsCPU.cpp (g++: namespace
// probe::cpu, OpenMP) and ProbeKernelsCUDA.cu (nvcc: namespace probe::cuda, CUDA kernels).
#pragma once

#include "ProbeBackends.h"
#include "ProbeKernels.h"

namespace Quor {
namespace gpu {
namespace probe {
namespace QUOR_BACKEND_NAMESPACE {

// One ParallelFor launch covers the whole range, and its status is returned as it comes.
Status CountVisits(int64_t n, unsigned char* visits) { return ParallelFor(n, CountVisitsFunctor{visits}); }

Status RecordLaunch(Dim3 grid, Dim3 block, KernelIndex* records)
{
  return Launch(grid, block, RecordLaunchFunctor{records});
}

// Shared body of both BlockSumAndScan overloads. T is deduced from every pointer, so the input and
// all five outputs must have the same element type.
template <class T>
Status SumAndScan(const T* in, int blocks, int threads, T* sums, T* inclusive, T* exclusive, T* totals,
                  T* exclusiveFromLocal)
{
  // The five output pointers share one type, so the compiler would not notice two of them swapped;
  // their order must follow the kernel's members.
  const SumAndScanKernel<T> kernel{in, sums, inclusive, exclusive, totals, exclusiveFromLocal};
  // Both counts must be non-negative, because the cast would turn -1 into 4294967295.
  return LaunchBlocks(Dim3(static_cast<unsigned>(blocks)), Dim3(static_cast<unsigned>(threads)), kernel);
}

Status BlockSumAndScan(const int* in, int blocks, int threads, int* sums, int* inclusive, int* exclusive,
                       int* totals, int* exclusiveFromLocal)
{
  return SumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal);
}

Status BlockSumAndScan(const float* in, int blocks, int threads, float* sums, float* inclusive,
                       float* exclusive, float* totals, float* exclusiveFromLocal)
{
  return SumAndScan(in, blocks, threads, sums, inclusive, exclusive, totals, exclusiveFromLocal);
}

Status BlockCompact(const int* in, int blocks, int threads, int* out, unsigned* counts)
{
  return LaunchBlocks(Dim3(static_cast<unsigned>(blocks)), Dim3(static_cast<unsigned>(threads)),
                      CompactKernel{in, out, counts});
}

// n serves twice: as the launch range and as a value the functor can read.
Status AtomicContention(int64_t n, AtomicTotals* totals)
{
  return ParallelFor(n, AtomicContentionFunctor{totals, n});
}

Status AtomicExchangeChain(int64_t n, int* slot, int* olds)
{
  return ParallelFor(n, ExchangeChainFunctor{slot, olds});
}

// The three overloads differ in texel type. point keeps that type, while linear and byMode are
// floating point, since a blend of neighbouring texels need not be a whole number.
Status SampleTexture(Texture2D<float> texture, const float2* points, int n, float* point, float* linear,
                     float* byMode)
{
  return ParallelFor(n, SampleFunctor<float>{texture, points, point, linear, byMode});
}

Status SampleTexture(Texture2D<uchar4> texture, const float2* points, int n, uchar4* point, float4* linear,
                     float4* byMode)
{
  return ParallelFor(n, SampleFunctor<uchar4>{texture, points, point, linear, byMode});
}

Status SampleTexture(Texture2D<unsigned short> texture, const float2* points, int n, unsigned short* point,
                     float* linear, float* byMode)
{
  return ParallelFor(n, SampleFunctor<unsigned short>{texture, points, point, linear, byMode});
}

Status WriteSurface(Surface2D<float> surface, const int2* coords, const float* values, int n, float* reads)
{
  // The launch is a single block of one thread, so n goes to the functor instead of setting the
  // launch size.
  return Launch(Dim3(1), Dim3(1), WriteSurfaceFunctor{surface, coords, values, n, reads});
}

Status ScaleByConstant(const ScaleParams& params, const float* in, float* out, int n)
{
  const Status s = CopyToConstant(c_scaleParams, params);
  // Launching after a failed copy would run the functor with whatever the constant held before.
  if (s != cudaSuccess) return s;
  return ParallelFor(n, ScaleFunctor{in, out});
}

// bytes comes before offset, and as both are size_t a swapped pair would still compile.
Status PatchConstant(const void* src, size_t bytes, size_t offset)
{
  return CopyToConstant(c_scaleParams, src, bytes, offset);
}

// Unlike ScaleByConstant, this copies nothing first, so c_scaleParams stays as the last
// ScaleByConstant or PatchConstant left it.
Status ScaleByCurrentConstant(const float* in, float* out, int n)
{
  return ParallelFor(n, ScaleFunctor{in, out});
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace probe
}  // namespace gpu
}  // namespace Quor
