// CPU backend of the streaming kernels.
#include "StreamingKernelsImpl.h"
