#include "HoleFillingKernelsImpl.h"
