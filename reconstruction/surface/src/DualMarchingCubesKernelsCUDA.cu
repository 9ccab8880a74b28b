#include "DualMarchingCubesKernelsImpl.h"
