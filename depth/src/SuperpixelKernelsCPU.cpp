#include "SuperpixelKernelsImpl.h"
