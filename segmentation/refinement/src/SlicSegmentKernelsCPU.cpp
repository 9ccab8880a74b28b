#include "SlicSegmentKernelsImpl.h"
