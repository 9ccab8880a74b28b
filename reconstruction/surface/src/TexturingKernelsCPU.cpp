#include "TexturingKernelsImpl.h"
