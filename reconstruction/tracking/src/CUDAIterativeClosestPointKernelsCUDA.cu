// The CUDA backend of the camera tracking's GPU passes.
#include "CUDAIterativeClosestPointKernelsImpl.h"
