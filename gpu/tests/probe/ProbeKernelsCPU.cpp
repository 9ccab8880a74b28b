// The probe family's CPU backend: ProbeKernelsImpl.h compiled by g++.
#include "ProbeKernelsImpl.h"
