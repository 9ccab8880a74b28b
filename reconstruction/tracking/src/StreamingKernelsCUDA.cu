// CUDA backend of the streaming kernels (CUDA build only).
#include "StreamingKernelsImpl.h"
