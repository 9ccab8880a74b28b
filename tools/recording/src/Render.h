// Per-pixel ray casting of the room through the maker's cameras, and the head path they move along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Geometry.h"
#include "Rig.h"
#include "Scene.h"

namespace quorrec {

// A smooth head path through the middle of the room, looking mostly toward the table (-z), from the seed.
struct HeadPath {
  Vec3 centre;
  double phase[7] = {};

  static HeadPath FromSeed(uint64_t seed);
  Rigid At(double seconds) const;  // headset frame to standing space
};

// The 3 x 4 row-major record of poses.bin, and the transform it stands for.
void ToPoseRecord(const Rigid& pose, float record[12]);
Rigid FromPoseRecord(const float record[12]);

// Unit ray directions of every pixel of a fisheye camera (row-major); pixels the model cannot invert get
// a zero vector.
std::vector<Vec3> FisheyeRays(const FisheyeCamera& camera, int width, int height);

// One rendered view. rgba rows are rowStride bytes apart; depth (z in the camera frame) and labels are
// width x height, packed; any output may be null.
struct ViewBuffers {
  uint8_t* rgba = nullptr;
  size_t rowStride = 0;
  float* depth = nullptr;
  uint8_t* labels = nullptr;
};

// Renders a view whose pixel (u, v) looks along rays[v * width + u] (camera frame). focal is the pixel
// scale used to judge how much texture detail a pixel can show.
void RenderView(const Scene& scene, const std::vector<Vec3>& rays, int width, int height, double focal,
                const Rigid& cameraToWorld, const ViewBuffers& out);

// Rays of a rectified camera: ((u - cx) / f, (v - cy) / f, 1), the ray the undistortion maps use.
std::vector<Vec3> RectifiedRays(const Rig& rig);

// Rectified pixels whose ray falls outside the fisheye image that the undistortion samples (1 = seen).
std::vector<uint8_t> RectifiedCoverage(const Rig& rig, int camera);

}  // namespace quorrec
