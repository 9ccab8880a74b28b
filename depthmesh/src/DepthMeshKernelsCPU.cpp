// CPU backend of the analyzer's kernels.
#include "DepthMeshKernelsImpl.h"
