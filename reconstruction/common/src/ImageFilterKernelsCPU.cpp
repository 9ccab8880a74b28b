// CPU backend of the shared image kernels.
#include "ImageFilterKernelsImpl.h"
