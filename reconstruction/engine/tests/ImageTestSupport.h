// Test support for the image kernels: device images filled from and read back into host vectors, the
// camera record of small test frames, and scenes whose points and normals have a closed form.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DataProcessUtil.h"
#include "quorgpu/Buffer.h"

namespace recontest {

template <class T>
struct DeviceImage {
  Quor::gpu::DeviceBuffer<T> buffer;
  explicit DeviceImage(const std::vector<T>& host) : buffer(host.size())
  {
    EXPECT_EQ(buffer.Upload(host.data(), host.size()), 0);
  }
  explicit DeviceImage(size_t n, T fill) : DeviceImage(std::vector<T>(n, fill)) {}
  T* get() { return buffer.data(); }
  std::vector<T> Read() const
  {
    std::vector<T> host(buffer.size());
    EXPECT_EQ(buffer.Download(host.data(), host.size()), 0);
    return host;
  }
};

inline CudaCameraParams Camera(unsigned int w, unsigned int h, float f, float depthMin = 0.4f,
                               float depthMax = 4.0f)
{
  CudaCameraParams c;
  c.fx = f;
  c.fy = f;
  c.mx = 0.5f * static_cast<float>(w);
  c.my = 0.5f * static_cast<float>(h);
  c.m_imageWidth = w;
  c.m_imageHeight = h;
  c.m_depthMin = depthMin;
  c.m_depthMax = depthMax;
  return c;
}

struct V3 {
  double x, y, z;
};
inline double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The viewing ray of pixel (u, v) with z = 1 (camera space: y up).
inline V3 Ray(const CudaCameraParams& c, double u, double v)
{
  return {(u - c.mx) / c.fx, (c.my - v) / c.fy, 1.0};
}

// A closed-form surface: its depth along each pixel's ray (negative infinity where the ray misses) and
// its unit normal towards the camera at a point.
struct Plane {
  V3 n;      // unit, facing the camera
  double c;  // dot(n, p) = c
  double Depth(V3 ray) const { return c / Dot(n, ray); }
  V3 Normal(V3) const { return n; }
};

struct Sphere {
  V3 centre;
  double radius;
  double Depth(V3 r) const
  {
    // |d r - C|^2 = R^2, nearer root.
    const double a = Dot(r, r), b = -2.0 * Dot(r, centre), k = Dot(centre, centre) - radius * radius;
    const double disc = b * b - 4.0 * a * k;
    if (disc < 0.0) return -INFINITY;
    return (-b - std::sqrt(disc)) / (2.0 * a);
  }
  V3 Normal(V3 p) const
  {
    return {(p.x - centre.x) / radius, (p.y - centre.y) / radius, (p.z - centre.z) / radius};
  }
};

template <class Surface>
std::vector<float> DepthOf(const Surface& s, const CudaCameraParams& c)
{
  std::vector<float> depth(static_cast<size_t>(c.m_imageWidth) * c.m_imageHeight);
  for (unsigned int y = 0; y < c.m_imageHeight; ++y)
    for (unsigned int x = 0; x < c.m_imageWidth; ++x)
      depth[y * c.m_imageWidth + x] = static_cast<float>(s.Depth(Ray(c, x, y)));
  return depth;
}

// Points and normals of an imported frame against the surface: every pixel with depth gives its point
// on the ray; normals where the five-point neighbourhood has depth match the surface normal.
template <class Surface>
void ExpectPointsAndNormals(const Surface& s, const CudaCameraParams& c, const std::vector<float4>& points,
                            const std::vector<float4>& normals, double normalTolerance)
{
  const unsigned int w = c.m_imageWidth, h = c.m_imageHeight;
  int checkedNormals = 0;
  for (unsigned int y = 0; y < h; ++y) {
    for (unsigned int x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      const double d = s.Depth(Ray(c, x, y));
      if (!(d > 0.0)) {
        ASSERT_EQ(points[i].x, -INFINITY) << x << "," << y;
        ASSERT_EQ(normals[i].x, -INFINITY) << x << "," << y;
        continue;
      }
      const V3 r = Ray(c, x, y);
      ASSERT_NEAR(points[i].x, d * r.x, 1e-5 * d) << x << "," << y;
      ASSERT_NEAR(points[i].y, d * r.y, 1e-5 * d) << x << "," << y;
      ASSERT_NEAR(points[i].z, d, 1e-6 * d) << x << "," << y;
      ASSERT_EQ(points[i].w, 1.0f);
      const bool interior = x > 0 && y > 0 && x + 1 < w && y + 1 < h;
      bool full = interior;
      if (interior) {
        for (int k = 0; k < 4; ++k) {
          const int dx = (k == 0) - (k == 1), dy = (k == 2) - (k == 3);
          full = full && s.Depth(Ray(c, static_cast<int>(x) + dx, static_cast<int>(y) + dy)) > 0.0;
        }
      }
      if (!full) {
        ASSERT_EQ(normals[i].x, -INFINITY) << x << "," << y;
        continue;
      }
      const V3 n = s.Normal({d * r.x, d * r.y, d * r.z});
      // Near a silhouette the differences span a strongly curved stretch: compare where the surface
      // faces the camera.
      if (n.z > -0.7) continue;
      ASSERT_NEAR(normals[i].x, n.x, normalTolerance) << x << "," << y;
      ASSERT_NEAR(normals[i].y, n.y, normalTolerance) << x << "," << y;
      ASSERT_NEAR(normals[i].z, n.z, normalTolerance) << x << "," << y;
      ASSERT_EQ(normals[i].w, 1.0f);
      ++checkedNormals;
    }
  }
  EXPECT_GT(checkedNormals, 0);
}

// Straightforward edge-preserving filters in double precision.
inline double ReferenceFilter(const std::vector<float>& in, unsigned w, unsigned h, unsigned x, unsigned y,
                              double sigmaD, double sigmaR, bool bilateral)
{
  const float c = in[y * w + x];
  if (c == -INFINITY) return -INFINITY;
  const int r = static_cast<int>(std::ceil(2.0 * sigmaD));
  double sum = 0.0, weight = 0.0;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const int xx = static_cast<int>(x) + dx, yy = static_cast<int>(y) + dy;
      if (xx < 0 || yy < 0 || xx >= static_cast<int>(w) || yy >= static_cast<int>(h)) continue;
      const float v = in[yy * w + xx];
      if (v == -INFINITY) continue;
      double g = std::exp(-(dx * dx + dy * dy) / (2.0 * sigmaD * sigmaD));
      if (bilateral)
        g *= std::exp(-(v - c) * (v - c) / (2.0 * sigmaR * sigmaR));
      else if (!(std::fabs(c - v) < sigmaR))
        continue;
      sum += g * v;
      weight += g;
    }
  }
  return weight > 0.0 ? sum / weight : -INFINITY;
}

}  // namespace recontest
