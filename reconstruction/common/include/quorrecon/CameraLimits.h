// What a camera of this system can give: the checks at the boundary where poses and focal lengths come
// in from outside (a dataset's files, the host's parameters and frames). A value outside them is refused
// there, so that no later stage sees it: the volume's streaming and hashing turn positions into integer
// block and chunk coordinates, and a pixel of a tiny focal length walks thousands of blocks.
#pragma once

#include <algorithm>
#include <cmath>

namespace Quor {

// A headset's tracked room: a kilometre from the origin is far beyond it, and a hundred thousand blocks
// from the volume's integer limits.
constexpr float kMaxPoseTranslation = 1000.0f;
// Rotation elements written as text to a few digits may exceed 1 a little.
constexpr float kPoseSlack = 1e-3f;
// A focal length of a tenth of the image's larger side is a field of view of 157 degrees, beyond any
// depth camera's; a million pixels is a telescope's (its inverse, which back-projects every pixel, stays a
// normal float).
constexpr float kMinFocalPerPixels = 0.1f;
constexpr float kMaxFocalLength = 1e6f;

// Null when the 16 row-major elements are a camera pose (finite; a rotation part whose elements lie in
// [-1, 1]; the last row 0 0 0 1; a translation within kMaxPoseTranslation); else why not.
inline const char* PoseRefusal(const float* rowMajor)
{
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(rowMajor[i])) return "an element is not finite";
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (std::fabs(rowMajor[4 * r + c]) > 1.0f + kPoseSlack) return "the rotation part is no rotation";
  if (std::fabs(rowMajor[12]) > kPoseSlack || std::fabs(rowMajor[13]) > kPoseSlack ||
      std::fabs(rowMajor[14]) > kPoseSlack || std::fabs(rowMajor[15] - 1.0f) > kPoseSlack)
    return "the last row is not 0 0 0 1";
  for (int r = 0; r < 3; ++r)
    if (std::fabs(rowMajor[4 * r + 3]) > kMaxPoseTranslation) return "the translation is out of range";
  return nullptr;
}

// No depth camera measures beyond a hundred metres.
constexpr float kMaxDepth = 100.0f;

// True when d (metres) is a depth a camera measures.
inline bool DepthUsable(float d) { return std::isfinite(d) && d > 0.0f && d <= kMaxDepth; }

// True when f (pixels) is a focal length a camera with images of width x height can have.
inline bool FocalLengthUsable(float f, unsigned width, unsigned height)
{
  const float side = static_cast<float>(std::max(width, height));
  return std::isfinite(f) && side > 0.0f && f >= kMinFocalPerPixels * side && f <= kMaxFocalLength;
}

}  // namespace Quor
