// The entry points each backend of the reconstruction's image kernels defines, declared for both
// backend namespaces so that the dispatch can call either.
#pragma once

#include "DataProcessUtil.h"

// The list is written once and expanded in each backend namespace, so the two sets of declarations
// cannot drift apart. A new kernel needs a line here, a definition in each backend that is built,
// and its public function with the dispatch. The stream has no default value here, although
// callers of the public functions may omit it, so the dispatch has to pass it explicitly. Every
// line but the last must end in a backslash, and a comment with two slashes inside the list would
// swallow the declarations after it.
#define QUOR_RECON_KERNEL_ENTRY_POINTS                                                                       \
  void ConvertDepthToCamera(float4* out, const float* depth, unsigned int w, unsigned int h, Stream stream); \
  void ConvertColorToIntensity(float* out, const float4* color, unsigned int w, unsigned int h,              \
                               Stream stream);                                                               \
  void ConvertDepthColorToVertex(CameraCudaTextureObj textures, Vertex* out, Stream stream);                 \
  void ConvertRayCastDataToVertex(const float* depth, const float4* color, Vertex* out, unsigned int* count, \
                                  unsigned int w, unsigned int h, const Quor::Matrix4x4& cameraToWorld,      \
                                  Stream stream);                                                            \
  void CopyDataFloat(float* out, const float* in, unsigned int w, unsigned int h, Stream stream);            \
  void CopyDataFloat4(float4* out, const float4* in, unsigned int w, unsigned int h, Stream stream);         \
  void CopyDepth(float* out, const float* in, unsigned int w, unsigned int h, float minDepth,                \
                 float maxDepth, Stream stream);                                                             \
  void CopyColorByteToFloat4(float4* out, const uint8_t* in, unsigned int w, unsigned int h, Stream stream); \
  void CopyColorFloat4ToUchar4(uchar4* out, const float4* in, unsigned int w, unsigned int h,                \
                               Stream stream);                                                               \
  void CopyDataToResampleFloat(float* out, const float* in, unsigned int inW, unsigned int inH,              \
                               unsigned int outW, unsigned int outH, Stream stream);                         \
  void CopyDataToResampleFloat4(float4* out, const float4* in, unsigned int inW, unsigned int inH,           \
                                unsigned int outW, unsigned int outH, Stream stream);                        \
  void BilateralFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w,         \
                            unsigned int h, Stream stream);                                                  \
  void BilateralFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,      \
                             unsigned int h, Stream stream);                                                 \
  void GaussFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w,             \
                        unsigned int h, Stream stream);                                                      \
  void GaussFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,          \
                         unsigned int h, Stream stream);                                                     \
  void CalculateNormals(float4* out, const float4* positions, unsigned int w, unsigned int h,                \
                        Stream stream);                                                                      \
  void CalculateIntensityAndDerivatives(const float* intensity, unsigned int w, unsigned int h, float4* out, \
                                        Stream stream);                                                      \
  void CalculateNormalsCosine(const float4* a, const float4* b, float* out, unsigned int w, unsigned int h,  \
                              Stream stream);                                                                \
  void CalculateSurfaceCorrespondences(                                                                      \
      const float4* srcPositions, const float4* srcNormals, const float4* srcColors,                         \
      const float4* tgtPositions, const float4* tgtNormals, const float4* tgtColors, float4* outPositions,   \
      float4* outNormals, unsigned int w, unsigned int h, float distThres, float normalThres,                \
      float levelFactor, const Quor::Matrix4x4& transform, const Quor::Matrix4x4& unused, Stream stream);    \
  float CalculateDepthValidRatio(CameraCudaTextureObj textures, uint32_t w, uint32_t h);

namespace DataProcessUtil {
using Quor::gpu::Stream;
namespace cpu {
// Stream in the list is found through the using declaration of the enclosing namespace, which
// therefore has to stand before this point. The list ends with its own semicolon, so none follows
// here. A definition in the backend must match its declaration exactly: with other parameter types
// it would be a separate overload, and the dispatch's call would fail to link.
QUOR_RECON_KERNEL_ENTRY_POINTS
}
namespace cuda {
// The same names as in the cpu namespace, kept apart by the namespace alone, so both backends can
// be linked into one program and chosen at run time. Declaring them needs no CUDA compiler; a
// definition is required only where a call is compiled in. As the whole list expands on one line,
// the compiler reports an error in it at this line or at the cpu one. After this second use the
// macro is undefined, so it does not reach the files that include this header.
QUOR_RECON_KERNEL_ENTRY_POINTS
}
}  // namespace DataProcessUtil

#undef QUOR_RECON_KERNEL_ENTRY_POINTS
