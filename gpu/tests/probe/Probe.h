// A small kernel family that exercises every part of the layer, run by the layer's tests on whichever
// device the process uses (the CPU here; both backends where a CUDA device answers). It is also the
// worked example of the kernel-family pattern (gpu/README.md):
//
//   Probe.h              the family's interface (this file): plain functions over device memory
//   ProbeKernels.h       the kernel bodies: host-device functors, shared by both backends
//   ProbeKernelsImpl.h   the launches, written once in the backend namespace
//   ProbeKernelsCPU.cpp  includes ProbeKernelsImpl.h under g++: defines probe::cpu::...
//   ProbeKernelsCUDA.cu  includes it under nvcc: defines probe::cuda::... (CUDA build only)
//   Probe.cpp            dispatches each call by the process-wide device
//
// All pointers are device memory of the current device.
#pragma once

#include <cstdint>

#include "quorgpu/Launch.h"
#include "quorgpu/Status.h"
#include "quorgpu/Texture.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {
namespace gpu {
namespace probe {

// Totals that many threads update at once.
struct AtomicTotals {
  int addInt;
  unsigned addUnsigned;
  int subInt;
  unsigned subUnsigned;
  float addFloat;
  float subFloat;
  int minInt;
  int maxInt;
  unsigned minUnsigned;
  unsigned maxUnsigned;
  float minFloat;
  float maxFloat;
  int orInt;
  unsigned orUnsigned;
  int casCounter;
  unsigned casUnsigned;
};

// What the constant-memory probe reads.
struct ScaleParams {
  float scale;
  float offset;
  int table[4];
};

// visits[i] += 1 for every i in [0, n), through ParallelFor.
Status CountVisits(int64_t n, unsigned char* visits);

// records[r] = the KernelIndex of the thread whose global linear index is r, through Launch.
Status RecordLaunch(Dim3 grid, Dim3 block, KernelIndex* records);

// For each block b of `threads` threads over in[b * threads ...]: the block's sum (reduce), its inclusive
// and exclusive scans and the scan's total, through LaunchBlocks and shared memory. `exclusiveFromLocal`
// is the inclusive scan minus the thread's own value carried in its Local from the first phase.
Status BlockSumAndScan(const int* in, int blocks, int threads, int* sums, int* inclusive, int* exclusive,
                       int* totals, int* exclusiveFromLocal);
Status BlockSumAndScan(const float* in, int blocks, int threads, float* sums, float* inclusive,
                       float* exclusive, float* totals, float* exclusiveFromLocal);

// Block-local compaction with BlockBallotCount: the positive values of each block, in order, to
// out[b * threads ...]; counts[b] = how many.
Status BlockCompact(const int* in, int blocks, int threads, int* out, unsigned* counts);

// Every item i in [0, n) updates *totals (initialised by the caller) with the value i.
Status AtomicContention(int64_t n, AtomicTotals* totals);

// Every item i exchanges i + 1 into *slot and stores the value it took out in olds[i].
Status AtomicExchangeChain(int64_t n, int* slot, int* olds);

// Point and linear lookups of a texture at n points, in the float form.
Status SampleTexture(Texture2D<float> texture, const float2* points, int n, float* point, float* linear,
                     float* byMode);
Status SampleTexture(Texture2D<uchar4> texture, const float2* points, int n, uchar4* point, float4* linear,
                     float4* byMode);
Status SampleTexture(Texture2D<unsigned short> texture, const float2* points, int n, unsigned short* point,
                     float* linear, float* byMode);

// surface.Write(values[i], coords[i].x, coords[i].y), then reads[i] = surface.Read(coords[i]). Run on
// one thread so that writes to the same clamped texel land in order.
Status WriteSurface(Surface2D<float> surface, const int2* coords, const float* values, int n, float* reads);

// Uploads `params` to constant memory, then out[i] = in[i] * scale + offset + table[i % 4].
Status ScaleByConstant(const ScaleParams& params, const float* in, float* out, int n);
// Uploads `bytes` at `offset` into the constant; returns the copy's status.
Status PatchConstant(const void* src, size_t bytes, size_t offset);
// The same kernel with whatever the constant holds now.
Status ScaleByCurrentConstant(const float* in, float* out, int n);

}  // namespace probe
}  // namespace gpu
}  // namespace Quor
