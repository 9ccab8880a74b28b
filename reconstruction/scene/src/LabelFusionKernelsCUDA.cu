// CUDA backend of the label fusion (CUDA build only).
#include "LabelFusionKernelsImpl.h"
