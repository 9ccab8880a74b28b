// CUDA backend of the analyzer's kernels (CUDA build only).
#include "DepthMeshKernelsImpl.h"
