// CUDA backend of the live point cloud's kernels.
#include "PointCloudKernelsImpl.h"
