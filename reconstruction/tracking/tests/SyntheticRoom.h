// Test support: camera-space point and normal images of a room made of boxes, rendered analytically (rays
// against axis-aligned boxes), as the model's ray cast and the frame import would give them.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "DataProcessUtil.h"
#include "quorgpu/Buffer.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

namespace tracktest {

struct Box {
  float lo[3], hi[3];
};

// A room with walls, floor and ceiling seen from inside, and solid boxes standing in it.
struct Room {
  Box walls;
  std::vector<Box> solids;
};

inline Room BoxRoom()
{
  Room room;
  room.walls = Box{{-2.f, -1.2f, -2.f}, {2.f, 1.5f, 3.f}};
  room.solids.push_back(Box{{0.3f, -1.2f, 1.0f}, {1.0f, -0.5f, 1.8f}});  // a table
  room.solids.push_back(Box{{-2.f, -1.2f, 0.5f}, {-1.4f, 0.3f, 1.5f}});  // a cabinet against a wall
  return room;
}

inline CudaCameraParams Camera640()
{
  CudaCameraParams c;
  c.fx = c.fy = 525.f;
  c.mx = 319.5f;
  c.my = 239.5f;
  c.m_imageWidth = 640;
  c.m_imageHeight = 480;
  c.m_depthMin = 0.4f;
  c.m_depthMax = 4.0f;
  return c;
}

// Rotation by `degrees` about a unit axis, then translation t: a row-major pose or transform.
inline Quor::Matrix4x4 RigidTransform(double degrees, double ax, double ay, double az, double tx, double ty,
                                      double tz)
{
  const double len = std::sqrt(ax * ax + ay * ay + az * az);
  if (len > 0) {
    ax /= len;
    ay /= len;
    az /= len;
  }
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a), t = 1 - c;
  const double r[9] = {c + ax * ax * t,      ax * ay * t - az * s, ax * az * t + ay * s,
                       ay * ax * t + az * s, c + ay * ay * t,      ay * az * t - ax * s,
                       az * ax * t - ay * s, az * ay * t + ax * s, c + az * az * t};
  Quor::Matrix4x4 m = Quor::Matrix4x4::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = static_cast<float>(r[3 * i + j]);
  m(0, 3) = static_cast<float>(tx);
  m(1, 3) = static_cast<float>(ty);
  m(2, 3) = static_cast<float>(tz);
  return m;
}

// Camera-space points of the room seen from `pose` (camera to world); invalid outside the depth range.
inline std::vector<float4> RenderPoints(const Room& room, const Quor::Matrix4x4& pose,
                                        const CudaCameraParams& cam)
{
  const float inf = -INFINITY;
  std::vector<float4> points(static_cast<size_t>(cam.m_imageWidth) * cam.m_imageHeight);
  const double o[3] = {pose(0, 3), pose(1, 3), pose(2, 3)};
  for (unsigned v = 0; v < cam.m_imageHeight; ++v) {
    for (unsigned u = 0; u < cam.m_imageWidth; ++u) {
      const double dc[3] = {(u - cam.mx) / cam.fx, (cam.my - v) / cam.fy, 1.0};
      double d[3];
      for (int i = 0; i < 3; ++i) d[i] = pose(i, 0) * dc[0] + pose(i, 1) * dc[1] + pose(i, 2) * dc[2];
      // Leaving the room: the nearest exit over the three slabs.
      double t = 1e30;
      for (int i = 0; i < 3; ++i) {
        if (d[i] == 0) continue;
        const double t1 = (room.walls.lo[i] - o[i]) / d[i], t2 = (room.walls.hi[i] - o[i]) / d[i];
        t = std::min(t, std::max(t1, t2));
      }
      for (const Box& b : room.solids) {
        double enter = -1e30, leave = 1e30;
        for (int i = 0; i < 3; ++i) {
          if (d[i] == 0) {
            if (o[i] < b.lo[i] || o[i] > b.hi[i]) enter = 1e30;
            continue;
          }
          const double t1 = (b.lo[i] - o[i]) / d[i], t2 = (b.hi[i] - o[i]) / d[i];
          enter = std::max(enter, std::min(t1, t2));
          leave = std::min(leave, std::max(t1, t2));
        }
        if (enter <= leave && enter > 0 && enter < t) t = enter;
      }
      const double z = t;  // the camera direction has z = 1
      float4& p = points[v * cam.m_imageWidth + u];
      if (z >= cam.m_depthMin && z <= cam.m_depthMax)
        p = make_float4(static_cast<float>(dc[0] * z), static_cast<float>(dc[1] * z), static_cast<float>(z),
                        1.f);
      else
        p = make_float4(inf, inf, inf, inf);
    }
  }
  return points;
}

// Point and normal images on the device; the normals are computed from the points, as for the ray cast.
struct DeviceImages {
  Quor::gpu::DeviceBuffer<float4> points, normals;

  DeviceImages(const std::vector<float4>& host, unsigned w, unsigned h)
      : points(host.size()), normals(host.size())
  {
    points.Upload(host.data(), host.size());
    DataProcessUtil::CalculateNormals(normals.data(), points.data(), w, h);
  }
};

// Rotation angle (degrees) and translation length (metres) of a * inverse(b).
inline void PoseError(const Quor::Matrix4x4& a, const Quor::Matrix4x4& b, double& degrees, double& metres)
{
  Quor::Matrix4x4 bi;
  b.Inverse(bi);
  const Quor::Matrix4x4 e = a * bi;
  const double trace = e(0, 0) + e(1, 1) + e(2, 2);
  degrees = std::acos(std::min(1.0, std::max(-1.0, (trace - 1.0) / 2.0))) * 180.0 / M_PI;
  metres = std::sqrt(double(e(0, 3)) * e(0, 3) + double(e(1, 3)) * e(1, 3) + double(e(2, 3)) * e(2, 3));
}

}  // namespace tracktest
