// The launchers of the textured export's device path, one set per backend (namespace tex::cpu or
// tex::cuda); callers pick the backend of the process's device with QUOR_GPU_CALL(tex, ...)
// (quorgpu/Device.h). Each launches on the given stream and returns the launch status; none synchronises.
#pragma once

#include "MarchingCubesData.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"

namespace tex {

struct GeoView;
struct TexView;

#define QUOR_TEX_LAUNCHERS                                                                                  \
  Quor::gpu::Status Unwrap(const GeoView& g, Quor::gpu::Stream stream);                                     \
  Quor::gpu::Status ReduceMaxUV(const float2* uvs, uint32_t n, float2* blockMax, Quor::gpu::Stream stream); \
  Quor::gpu::Status RescaleUV(float2* uvs, uint32_t n, float scale, Quor::gpu::Stream stream);              \
  Quor::gpu::Status UpdateAtlasUV(float2* uvs, uint32_t n, uint32_t x, uint32_t y, uint32_t w, uint32_t h); \
  Quor::gpu::Status FillTexture(const TexView& t, const GeoView& g, const McVolumeView& volume,             \
                                Quor::gpu::Stream stream);

namespace cpu {
QUOR_TEX_LAUNCHERS
}
namespace cuda {
QUOR_TEX_LAUNCHERS
}

}  // namespace tex
