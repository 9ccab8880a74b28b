// CUDA backend of the volume's and the ray caster's kernels (CUDA build only).
#include "TrackingKernelsImpl.h"
