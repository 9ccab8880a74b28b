// Records the live outputs and the per-frame camera view share with the surface code.
#pragma once

#include <cstdint>

#include "quorgpu/VectorTypes.h"

// One point of the live outputs: a position and a packed colour (red in the lowest byte).
struct Vertex {
  float3 position;
  uint32_t color;
};
static_assert(sizeof(Vertex) == 16, "a live vertex is 16 bytes");

// The four side planes of the current camera's view, each a normal (x, y, z) and an offset (w).
struct CameraFrustum {
  float4 planes[4];
};
