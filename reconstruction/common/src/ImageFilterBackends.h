// The entry points each backend of the shared image kernels defines, declared for both backend
// namespaces so that the dispatch can call either.
#pragma once

#include "quorrecon/DataProcessUtil.h"

#define QUOR_RECON_IMAGE_ENTRY_POINTS                                                           \
  void HoleFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, \
                       unsigned int h, Quor::gpu::Stream stream);

namespace DataProcessUtil {
namespace cpu {
QUOR_RECON_IMAGE_ENTRY_POINTS
}
namespace cuda {
QUOR_RECON_IMAGE_ENTRY_POINTS
}
}  // namespace DataProcessUtil

#undef QUOR_RECON_IMAGE_ENTRY_POINTS
