// Per-path aggregation launcher over the shared scanline body, compiled once per backend (included by
// AggregationKernelsCPU.cpp and AggregationKernelsCUDA.cu): one thread walks one scanline.
#pragma once

#include "AggregationKernels.h"
#include "DepthKernels.h"
#include "quorgpu/Launch.h"

namespace sgm {
namespace details {
namespace QUOR_BACKEND_NAMESPACE {
namespace generic {

template <int D, bool kAtomic>
Status aggregate_path(const uint8_t* cost, uint16_t* aggregated, int width, int height, int path,
                      Stream stream)
{
  namespace gpu = Quor::gpu;
  if (path < 0 || path > 7) return gpu::cudaErrorInvalidValue;
  return gpu::ParallelFor(stream, pathScanlines(path, width, height), [=] QUOR_HOST_DEVICE(int64_t k) {
    aggregate_scanline<D, kAtomic>(cost, aggregated, width, height, path, static_cast<int>(k));
  });
}

}  // namespace generic
}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace details
}  // namespace sgm
