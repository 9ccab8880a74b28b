// The entry points each backend of the probe family defines (ProbeKernelsImpl.h), declared once for both
// backend namespaces so that Probe.cpp can call either.
#pragma once

#include "Probe.h"

// One list for both backends keeps their declarations identical. A changed signature must be
// changed here, in Probe.h and in the shared implementation together; if only one of them moves,
// the mismatch can appear as an unresolved symbol at link time, because a different parameter list
// simply declares another overload.
#define QUOR_PROBE_ENTRY_POINTS                                                                             \
  Status CountVisits(int64_t n, unsigned char* visits);                                                     \
  Status RecordLaunch(Dim3 grid, Dim3 block, KernelIndex* records);                                         \
  Status BlockSumAndScan(const int* in, int blocks, int threads, int* sums, int* inclusive, int* exclusive, \
                         int* totals, int* exclusiveFromLocal);                                             \
  Status BlockSumAndScan(const float* in, int blocks, int threads, float* sums, float* inclusive,           \
                         float* exclusive, float* totals, float* exclusiveFromLocal);                       \
  Status BlockCompact(const int* in, int blocks, int threads, int* out, unsigned* counts);                  \
  Status AtomicContention(int64_t n, AtomicTotals* totals);                                                 \
  Status AtomicExchangeChain(int64_t n, int* slot, int* olds);                                              \
  Status SampleTexture(Texture2D<float> texture, const float2* points, int n, float* point, float* linear,  \
                       float* byMode);                                                                      \
  Status SampleTexture(Texture2D<uchar4> texture, const float2* points, int n, uchar4* point,               \
                       float4* linear, float4* byMode);                                                     \
  Status SampleTexture(Texture2D<unsigned short> texture, const float2* points, int n,                      \
                       unsigned short* point, float* linear, float* byMode);                                \
  Status WriteSurface(Surface2D<float> surface, const int2* coords, const float* values, int n,             \
                      float* reads);                                                                        \
  Status ScaleByConstant(const ScaleParams& params, const float* in, float* out, int n);                    \
  Status PatchConstant(const void* src, size_t bytes, size_t offset);                                       \
  Status ScaleByCurrentConstant(const float* in, float* out, int n);

namespace Quor {
namespace gpu {
namespace probe {
namespace cpu {
// Expanding inside the namespace declares probe::cpu::CountVisits and the rest as functions
// separate from the public ones of the same name. Status, Dim3 and the view types are still found
// in the enclosing gpu namespace.
QUOR_PROBE_ENTRY_POINTS
}
namespace cuda {
// Declarations need no definitions until something calls them, so a build without the CUDA source
// can still include this header, provided that its dispatch refers to no cuda function.
QUOR_PROBE_ENTRY_POINTS
}
}  // namespace probe
}  // namespace gpu
}  // namespace Quor

#undef QUOR_PROBE_ENTRY_POINTS
