// The float3 operations of the scene-object code beyond the shared component-wise helpers.
#pragma once

#include <algorithm>
#include <cmath>

#include "quorrecon/Float3Math.h"

inline float3 cross(float3 a, float3 b)
{
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

inline float length(float3 a) { return std::sqrt(dot(a, a)); }

inline float3 fmin3(float3 a, float3 b)
{
  return make_float3(std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z));
}

inline float3 fmax3(float3 a, float3 b)
{
  return make_float3(std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z));
}
