// The numbers behind the sample viewer and the depth window, free of any window or GL context so that
// they can be checked on their own: the projection of the 640 x 480 depth camera, the view from a
// headset camera pose, and the depth colour ramp.
#pragma once

#include <cstdint>

namespace quorviewer {

// Column-major (element [column x 4 + row]), handed to OpenGL untransposed. A left-handed perspective
// looking along +z with near plane 0.0005 and far plane 100 whose vertical field of view is that of a
// 640 x 480 camera with focal length f pixels and the principal point at the image centre.
void ProjectionFromFocal(float focalPixels, float out[16]);

// The model-view matrix of a camera-to-world pose (column-major rigid transform): the rotation
// transposed, and a translation that projects the pose's translation on each normalised axis.
void ViewFromPose(const float pose[16], float out[16]);

struct RampColor {
  double blue, green, red;  // each 0..1
};

// Red at lo, yellow at a quarter, green at half, cyan at three quarters, blue at hi and above.
RampColor ColorRamp(double value, double lo, double hi);

// One 8-bit channel of a ramp colour: times 255, rounded to the nearest, saturated to 0..255.
uint8_t RampByte(double channel);

}  // namespace quorviewer
