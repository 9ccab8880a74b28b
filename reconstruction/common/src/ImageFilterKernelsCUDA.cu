// CUDA backend of the shared image kernels (CUDA build only).
#include "ImageFilterKernelsImpl.h"
