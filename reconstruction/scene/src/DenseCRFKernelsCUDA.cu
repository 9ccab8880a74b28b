// CUDA backend of the refinement kernels (CUDA build only).
#include "DenseCRFKernelsImpl.h"
