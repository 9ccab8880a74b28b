// The probe family's CUDA backend: ProbeKernelsImpl.h compiled by nvcc (CUDA build only).
#include "ProbeKernelsImpl.h"
