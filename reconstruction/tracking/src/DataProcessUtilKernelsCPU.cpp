// CPU backend of the reconstruction's image kernels.
#include "DataProcessUtilKernelsImpl.h"
