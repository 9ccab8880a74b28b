// The pinhole camera of the depth meshing and the reconstruction: camera space is x right, y up, z
// forward, and pixel (x, y) at depth d is the point (d (x - mx) / fx, d (my - y) / fy, d). Any camera
// record whose fields include fx, fy, mx and my serves (CudaCameraParams and the analyzer's record).
#pragma once

#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {

// The normalised ray first, then the depth: both libraries round in this order.
template <class Camera>
QUOR_HOST_DEVICE inline float3 BackProject(const Camera& c, float x, float y, float d)
{
  const float u = (x - c.mx) / c.fx;
  const float v = (c.my - y) / c.fy;
  return make_float3(d * u, d * v, d);
}

}  // namespace Quor
