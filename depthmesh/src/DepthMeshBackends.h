// The entry points each backend of the analyzer's kernels defines, declared for both backend
// namespaces so that the dispatch (DataProcessUtil.cpp) can call either.
#pragma once

#include "DataProcessUtil.h"

// Writes the launcher signatures once and expands them in both backend namespaces, so the two sets
// of declarations cannot drift apart. A new launcher needs a line here, a definition in
// DepthMeshKernelsImpl.h, and a declaration and dispatch in DataProcessUtil. The stream has no
// default here, so a direct backend call must pass one. A // comment inside the macro would
// swallow the lines after it, since the backslashes join them first.
#define QUOR_DEPTHMESH_ENTRY_POINTS                                                                    \
  void UpdateConstCudaCameraParams(const AnalyzerCameraParams& params);                                \
  void ConvertDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,        \
                            Quor::gpu::Stream stream);                                                 \
  void ConvertSampledDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h, \
                                   unsigned int gw, unsigned int gh, Quor::gpu::Stream stream);        \
  void ConvertDownSampling(float3* grid, unsigned int gw, unsigned int gh, const float3* points,       \
                           unsigned int w, unsigned int h, const unsigned char* mask,                  \
                           Quor::gpu::Stream stream);                                                  \
  void CalculateTrianglesFromCameraDepth(int3* triangles, unsigned int* counter, const float3* grid,   \
                                         unsigned int w, unsigned int h, bool adaptiveSearch,          \
                                         Quor::gpu::Stream stream);                                    \
  void GaussFilterFloat(float* out, const float* in, float sigma, float secondValue, unsigned int w,   \
                        unsigned int h, Quor::gpu::Stream stream);

namespace DataProcessUtil {
inline namespace depthmesh {
namespace cpu {
QUOR_DEPTHMESH_ENTRY_POINTS
}
namespace cuda {
// Plain declarations without kernel code: the definitions come from DepthMeshKernelsCUDA.cu, and a
// call links only when that object is in the build.
QUOR_DEPTHMESH_ENTRY_POINTS
}
}  // namespace depthmesh
}  // namespace DataProcessUtil

#undef QUOR_DEPTHMESH_ENTRY_POINTS
