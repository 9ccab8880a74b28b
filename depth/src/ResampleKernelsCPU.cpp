#include "ResampleKernelsImpl.h"
