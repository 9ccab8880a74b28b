// CPU backend of the volume's and the ray caster's kernels.
#include "TrackingKernelsImpl.h"
