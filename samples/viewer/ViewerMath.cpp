#include "ViewerMath.h"

#include <algorithm>
#include <cmath>

namespace quorviewer {

void ProjectionFromFocal(float focalPixels, float out[16])
{
  // t is the tangent of half the vertical field of view 2 atan(240 / f).
  const float t = std::tan(std::atan(480.0f / (2.0f * focalPixels)));
  for (int i = 0; i < 16; ++i) out[i] = 0.0f;
  out[0] = 1.0f / (t * 1.3333334f);
  out[5] = 1.0f / t;
  out[10] = 1.00001f;
  out[11] = 1.0f;
  out[14] = -0.00100001f;
}

void ViewFromPose(const float pose[16], float out[16])
{
  for (int i = 0; i < 3; ++i) {
    const float* axis = pose + 4 * i;
    // Row i of the view is axis i of the pose, as it stands.
    out[0 + i] = axis[0];
    out[4 + i] = axis[1];
    out[8 + i] = axis[2];
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float dot = pose[12] * axis[0] + pose[13] * axis[1] + pose[14] * axis[2];
    out[12 + i] = length > 0.0f ? -(dot / length) : 0.0f;
  }
  out[3] = out[7] = out[11] = 0.0f;
  out[15] = 1.0f;
}

RampColor ColorRamp(double value, double lo, double hi)
{
  const double v = std::min(std::max(value, lo), hi);
  const double d = hi - lo;
  const double t = d > 0.0 ? (v - lo) / d : 0.0;
  if (t < 0.25) return {0.0, 4.0 * t, 1.0};
  if (t < 0.5) return {0.0, 1.0, 1.0 - 4.0 * (t - 0.25)};
  if (t < 0.75) return {4.0 * (t - 0.5), 1.0, 0.0};
  return {1.0, 1.0 - 4.0 * (t - 0.75), 0.0};
}

uint8_t RampByte(double channel)
{
  const double scaled = std::nearbyint(channel * 255.0);
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, scaled)));
}

}  // namespace quorviewer
