#include "MarchingCubesKernelsImpl.h"
