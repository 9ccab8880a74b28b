/*
 * Supplies the head path, the per-pixel rays and the ray caster that fills colour, depth and label
 * images. Rays are built once per camera in its own frame; RenderView then turns them by a pose,
 * intersects them with the scene and writes whichever outputs have a buffer. A zero ray marks a
 * pixel without a viewing direction and is drawn as a miss. Loops run in parallel over rows, and
 * each pixel writes only its own elements, so the result does not depend on the number of threads.
 */
#include "Render.h"

#include <algorithm>
#include <cmath>

namespace quorrec {

HeadPath HeadPath::FromSeed(uint64_t seed)
{
  // The constant gives the path different random numbers from a generator started with the bare
  // seed.
  Random random(seed ^ 0x4EADFA7Bull);
  HeadPath path;
  // Values in braces are evaluated from left to right, so the draws have a fixed order; reordering
  // them or the phases below changes the path of every seed.
  path.centre = {random.Uniform(-0.1, 0.1), random.Uniform(1.55, 1.65), random.Uniform(-0.25, -0.15)};
  for (double& p : path.phase) p = random.Uniform(0.0, 2.0 * M_PI);
  return path;
}

Rigid HeadPath::At(double t) const
{
  // Sums of sines keep the motion smooth and bounded: x stays within 0.38 of the centre, and pitch
  // between -0.37 and -0.07 radians.
  const double* p = phase;
  const Vec3 position = {centre.x + 0.3 * std::sin(0.7 * t + p[0]) + 0.08 * std::sin(1.9 * t + p[1]),
                         centre.y + 0.04 * std::sin(1.3 * t + p[2]),
                         centre.z + 0.2 * std::sin(0.5 * t + p[3])};
  const double yaw = 0.55 * std::sin(0.45 * t + p[4]);
  const double pitch = -0.22 + 0.15 * std::sin(0.8 * t + p[5]);
  const double roll = 0.04 * std::sin(1.1 * t + p[6]);
  // Applied to a vector from right to left: roll first, then pitch, then yaw.
  return {RotationY(yaw) * RotationX(pitch) * RotationZ(roll), position};
}

void ToPoseRecord(const Rigid& pose, float record[12])
{
  for (int r = 0; r < 3; ++r) {
    // Each row takes four floats, three of rotation and one of translation; FromPoseRecord relies
    // on the same layout.
    for (int c = 0; c < 3; ++c) record[4 * r + c] = static_cast<float>(pose.rotation.m[r][c]);
    record[4 * r + 3] = static_cast<float>(pose.translation[r]);
  }
}

Rigid FromPoseRecord(const float record[12])
{
  Rigid pose;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) pose.rotation.m[r][c] = record[4 * r + c];
    pose.translation[r] = record[4 * r + 3];
  }
  return pose;
}

std::vector<Vec3> FisheyeRays(const FisheyeCamera& camera, int width, int height)
{
  std::vector<Vec3> rays(static_cast<size_t>(width) * height);
#pragma omp parallel for schedule(static)
  for (int v = 0; v < height; ++v)
    for (int u = 0; u < width; ++u) {
      Vec3 d;
      if (!camera.Unproject(u, v, d)) d = {};
      rays[static_cast<size_t>(v) * width + u] = d;
    }
  return rays;
}

std::vector<Vec3> RectifiedRays(const Rig& rig)
{
  std::vector<Vec3> rays(static_cast<size_t>(rig.rectWidth) * rig.rectHeight);
  for (int v = 0; v < rig.rectHeight; ++v)
    for (int u = 0; u < rig.rectWidth; ++u)
      rays[static_cast<size_t>(v) * rig.rectWidth + u] = {(u - rig.rectCx) / rig.rectFocal,
                                                          (v - rig.rectCy) / rig.rectFocal, 1.0};
  return rays;
}

std::vector<uint8_t> RectifiedCoverage(const Rig& rig, int camera)
{
  const FisheyeCamera& cam = camera == 0 ? rig.left : rig.right;
  // Rays start in the rectified frame, so the rotation is undone before the fisheye camera
  // projects them.
  const Mat3 back = (camera == 0 ? rig.rect1 : rig.rect2).Transposed();
  std::vector<uint8_t> seen(static_cast<size_t>(rig.rectWidth) * rig.rectHeight, 0);
#pragma omp parallel for schedule(static)
  for (int v = 0; v < rig.rectHeight; ++v)
    for (int u = 0; u < rig.rectWidth; ++u) {
      const Vec3 ray = back * Vec3{(u - rig.rectCx) / rig.rectFocal, (v - rig.rectCy) / rig.rectFocal, 1.0};
      double x, y;
      if (cam.Project(ray, x, y) && x >= 0 && y >= 0 && x <= rig.width - 1 && y <= rig.height - 1)
        seen[static_cast<size_t>(v) * rig.rectWidth + u] = 1;
    }
  return seen;
}

void RenderView(const Scene& scene, const std::vector<Vec3>& rays, int width, int height, double focal,
                const Rigid& cameraToWorld, const ViewBuffers& out)
{
  const Vec3 origin = cameraToWorld.translation;
#pragma omp parallel for schedule(dynamic, 8)
  for (int v = 0; v < height; ++v) {
    uint8_t* row = out.rgba ? out.rgba + static_cast<size_t>(v) * out.rowStride : nullptr;
    for (int u = 0; u < width; ++u) {
      const size_t i = static_cast<size_t>(v) * width + u;
      const Vec3 ray = rays[i];
      uint8_t rgb[3] = {0, 0, 0};
      float depth = 0.0f;
      uint8_t label = kNone;
      Hit hit;
      // Not normalised, so hit.t counts in lengths of the ray. For ray (0.75, 0, 1) and t = 2 the
      // depth is 2, while the distance is 2 * 1.25 = 2.5.
      const Vec3 direction = cameraToWorld.rotation * ray;
      if ((ray.x != 0 || ray.y != 0 || ray.z != 0) && scene.Intersect(origin, direction, hit)) {
        const double z = hit.t * ray.z;  // distance along the optical axis
        if (z > 0) depth = static_cast<float>(z);
        label = hit.label;
        const Vec3 point = origin + hit.t * direction;
        // One pixel covers about distance / focal metres, more on surfaces seen at a grazing angle.
        const double distance = hit.t * Norm(direction);
        // The lower limit of 0.2 keeps the footprint from growing without bound at grazing angles:
        // it is at most five times distance / focal.
        const double cosine = std::max(std::fabs(direction[hit.axis]) / Norm(direction), 0.2);
        scene.Shade(hit, point, distance / focal / cosine, rgb);
      }
      if (row) {
        row[4 * u + 0] = rgb[0];
        row[4 * u + 1] = rgb[1];
        row[4 * u + 2] = rgb[2];
        row[4 * u + 3] = 255;
      }
      // A miss still writes its pixel, with depth 0 and label kNone, so nothing from the previous
      // frame remains.
      if (out.depth) out.depth[i] = depth;
      if (out.labels) out.labels[i] = label;
    }
  }
}

}  // namespace quorrec
