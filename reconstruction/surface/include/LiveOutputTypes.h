// Records the live outputs and the per-frame camera view share with the surface code: the 16-byte
// point record `Vertex` and the four view planes `CameraFrustum` of the GPU image module.
#pragma once

#include "DataProcessUtil.h"
