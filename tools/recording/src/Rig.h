// The headset's fisheye camera pair as the maker renders it: the calibration it writes to "config.json",
// the rectified cameras the calibration library derives from that file, and where each camera sits on
// the headset.
#pragma once

#include <cstdint>
#include <string>

#include "Geometry.h"

namespace quorrec {

// OpenCV's fisheye model: a ray at angle theta to the optical axis lands at normalised radius
// theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8).
struct FisheyeCamera {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k[4] = {};

  // Pixel of a direction in the camera frame; false for the optical axis' opposite.
  bool Project(const Vec3& direction, double& u, double& v) const;
  // Unit direction of a pixel; false where the model cannot be inverted.
  bool Unproject(double u, double v, Vec3& direction) const;
};

struct Rig {
  int width = 0, height = 0;  // one camera image
  FisheyeCamera left, right;  // camera 1 and camera 2 of the calibration file
  Mat3 rotation;              // x2 = rotation x1 + translation
  Vec3 translationMm;         // millimetres

  // The rectified pair, as the calibration library computes it for 1150 x 750.
  int rectWidth = 1150, rectHeight = 750;
  Mat3 rect1, rect2;  // rectifying rotations: x_rect = rect_k x_camera_k
  double rectFocal = 0, rectCx = 0, rectCy = 0;
  double rectTxMm = 0;  // x of the rectified translation (negative: right camera to the right)

  // Camera frame (x right, y down, z along the optical axis) to headset frame (x right, y up, z back).
  Rigid leftToHead, rightToHead, rectLeftToHead, rectRightToHead;
};

// A calibration near the headset's (focal length about 278 px, baseline about 64.75 mm, small rotations
// between the cameras) from the seed. The left camera's offset on the headset is the camera device's:
// (-0.0325, -0.0026, 0.071) in its left-handed frame; the rectified left camera looks along the headset's
// forward direction. False with a message when the rectification refuses the pair.
bool MakeRig(uint64_t seed, int width, int height, Rig& rig, std::string& error);

}  // namespace quorrec
