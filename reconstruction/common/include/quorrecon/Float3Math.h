// Component-wise float3 arithmetic for host code and kernels alike, in single precision and in the
// order written (so that host and device results agree).
#pragma once

#include <cmath>

#include "quorgpu/Annotations.h"
#include "quorgpu/VectorTypes.h"

QUOR_HOST_DEVICE inline float3 operator-(float3 a, float3 b)
{
  float3 r;
  r.x = a.x - b.x;
  r.y = a.y - b.y;
  r.z = a.z - b.z;
  return r;
}

QUOR_HOST_DEVICE inline float3 operator+(float3 a, float3 b)
{
  float3 r;
  r.x = a.x + b.x;
  r.y = a.y + b.y;
  r.z = a.z + b.z;
  return r;
}

QUOR_HOST_DEVICE inline float3 operator*(float3 a, float3 b)
{
  float3 r;
  r.x = a.x * b.x;
  r.y = a.y * b.y;
  r.z = a.z * b.z;
  return r;
}

QUOR_HOST_DEVICE inline float3 operator*(float3 a, float s)
{
  float3 r;
  r.x = s * a.x;
  r.y = s * a.y;
  r.z = s * a.z;
  return r;
}

QUOR_HOST_DEVICE inline float dot(float3 a, float3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// No special case for the zero vector: its components come out non-finite.
QUOR_HOST_DEVICE inline float3 normalize(float3 a)
{
  const float length = sqrtf((a.x * a.x + a.y * a.y) + a.z * a.z);
  const float s = 1.0f / length;
  return a * s;
}
