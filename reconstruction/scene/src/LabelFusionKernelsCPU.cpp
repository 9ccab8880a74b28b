// CPU backend of the label fusion.
#include "LabelFusionKernelsImpl.h"
