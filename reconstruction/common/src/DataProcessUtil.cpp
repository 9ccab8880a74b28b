// Dispatch of the shared image kernels by the process-wide device.
#include "quorrecon/DataProcessUtil.h"

#include "ImageFilterBackends.h"
#include "quorgpu/Device.h"

namespace DataProcessUtil {

void HoleFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, unsigned int h,
                     Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(HoleFilterFloat(out, in, sigmaD, sigmaR, w, h, stream));
}

}  // namespace DataProcessUtil
