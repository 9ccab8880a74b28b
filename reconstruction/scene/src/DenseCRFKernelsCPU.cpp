// CPU backend of the refinement kernels.
#include "DenseCRFKernelsImpl.h"
