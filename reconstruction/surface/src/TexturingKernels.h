// Kernel bodies of the textured export's device path (UV unwrapping, the atlas mapping and the raw-texture
// fill), compiled by TexturingKernelsCPU.cpp and TexturingKernelsCUDA.cu, and the per-triangle and
// per-texel rules that the host path shares with them: both paths cover the same texels and grow the same
// edges.
#pragma once

#include <cmath>
#include <cstdint>

#include "MarchingCubesData.h"
#include "MarchingCubesKernels.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"

namespace tex {

// What the kernels read of a group geometry (device pointers on the device path).
struct GeoView {
  const float3* positions = nullptr;
  float2* uvs = nullptr;
  const uint32_t* indices = nullptr;
  const float3* aabbMin = nullptr;
  uint32_t numVert = 0;
  uint32_t numIdx = 0;
  uint32_t direction = 0;
  float texelSize = 0.0f;
};

// What the kernels read and write of a raw texture.
struct TexView {
  uint8_t* color = nullptr;  // three bytes a texel
  uint8_t* status = nullptr;
  float3* sum = nullptr;
  uint32_t* count = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The texel-unit UV of a vertex: orthographic projection along the group's axis from the box minimum.
QUOR_HOST_DEVICE inline float2 UnwrapVertex(float3 p, float3 m, uint32_t direction, float texelSize)
{
  float u, v;
  if (direction == 0 || direction == 3) {
    u = p.y - m.y;
    v = p.z - m.z;
  } else if (direction == 1 || direction == 4) {
    u = p.x - m.x;
    v = p.z - m.z;
  } else {
    u = p.x - m.x;
    v = p.y - m.y;
  }
  if (texelSize != 0.0f) {
    u /= texelSize;
    v /= texelSize;
  }
  return make_float2(u, v);
}

QUOR_HOST_DEVICE inline float2 AtlasUV(float2 uv, float x, float y, float w, float h)
{
  return make_float2((x + uv.x + 0.5f) / w, (y + uv.y + 0.5f) / h);
}

// The texel of a vertex: its UV to the nearest integers (ties to even), inside the texture.
QUOR_HOST_DEVICE inline int VertexTexel(float uv, int size)
{
  const int t = static_cast<int>(nearbyintf(uv));
  return t < 0 ? 0 : (t > size - 1 ? size - 1 : t);
}

// One triangle over its three vertex texels: the inclusive texel box and, per texel of it, whether the
// texel is covered and the weights of the three vertices there.
struct TriangleRaster {
  float px[3], py[3];
  int x0, x1, y0, y1;
  float area;

  QUOR_HOST_DEVICE static float Area(float ax, float ay, float bx, float by, float cx, float cy)
  {
    return 0.5f * fabsf((bx - ax) * (cy - ay) - (cx - ax) * (by - ay));
  }

  QUOR_HOST_DEVICE TriangleRaster(const int tx[3], const int ty[3])
  {
    for (int k = 0; k < 3; ++k) {
      px[k] = static_cast<float>(tx[k]);
      py[k] = static_cast<float>(ty[k]);
    }
    x0 = tx[0] < tx[1] ? (tx[0] < tx[2] ? tx[0] : tx[2]) : (tx[1] < tx[2] ? tx[1] : tx[2]);
    x1 = tx[0] > tx[1] ? (tx[0] > tx[2] ? tx[0] : tx[2]) : (tx[1] > tx[2] ? tx[1] : tx[2]);
    y0 = ty[0] < ty[1] ? (ty[0] < ty[2] ? ty[0] : ty[2]) : (ty[1] < ty[2] ? ty[1] : ty[2]);
    y1 = ty[0] > ty[1] ? (ty[0] > ty[2] ? ty[0] : ty[2]) : (ty[1] > ty[2] ? ty[1] : ty[2]);
    area = Area(px[0], py[0], px[1], py[1], px[2], py[2]);
  }

  // False when texel (i, j) of the box is not covered. A box one texel wide or high weighs the vertices by
  // their row or column distances, a degenerate triangle by the distances to the texel centre, any other
  // by the barycentric coordinates of the texel centre.
  QUOR_HOST_DEVICE bool Weights(int i, int j, float w[3]) const
  {
    const float cx = static_cast<float>(i) + 0.5f, cy = static_cast<float>(j) + 0.5f;
    bool skip = false;
    if (x0 == x1 || y0 == y1) {
      float d[3];
      for (int k = 0; k < 3; ++k) {
        d[k] = x0 == x1 ? fabsf(static_cast<float>(j) - py[k]) : fabsf(static_cast<float>(i) - px[k]);
        if (d[k] == 0.0f) skip = true;
      }
      const float s = d[0] + d[1] + d[2];
      for (int k = 0; k < 3; ++k) w[k] = (s - d[k]) / (2.0f * s);
    } else if (area == 0.0f) {
      float d[3];
      for (int k = 0; k < 3; ++k) {
        d[k] = hypotf(cx - px[k], cy - py[k]);
        if (d[k] == 0.0f) skip = true;
      }
      const float s = d[0] + d[1] + d[2];
      for (int k = 0; k < 3; ++k) w[k] = (s - d[k]) / (2.0f * s);
      for (int k = 0; k < 3; ++k) skip = skip || w[k] == 1.0f;
    } else {
      const float a0 = Area(cx, cy, px[1], py[1], px[2], py[2]);
      const float a1 = Area(px[0], py[0], cx, cy, px[2], py[2]);
      const float a2 = Area(px[0], py[0], px[1], py[1], cx, cy);
      if (a0 + a1 + a2 > area) skip = true;
      w[0] = a0 / area;
      w[1] = a1 / area;
      w[2] = a2 / area;
      for (int k = 0; k < 3; ++k) skip = skip || w[k] == 1.0f;
    }
    return !skip;
  }
};

// One pass of edge growing at texel (x, y): an empty texel (status 0, or 2 from an earlier call of this
// pass) next to a covered or earlier-grown one (1 or 3) takes the mean of those neighbours and status 2.
// Sources never change within a pass, so the texels of a pass may run in any order.
QUOR_HOST_DEVICE inline void GrowTexel(const TexView& t, int x, int y)
{
  const int W = static_cast<int>(t.width), H = static_cast<int>(t.height);
  const size_t i = static_cast<size_t>(y) * W + x;
  if (t.status[i] != 0 && t.status[i] != 2) return;
  float sum[3] = {0, 0, 0};
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
      const size_t j = static_cast<size_t>(ny) * W + nx;
      if (t.status[j] != 1 && t.status[j] != 3) continue;
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<float>(t.color[3 * j + c]) / 255.0f;
      ++n;
    }
  if (n == 0) return;
  for (int c = 0; c < 3; ++c)
    t.color[3 * i + c] = static_cast<uint8_t>(sum[c] / static_cast<float>(n) * 255.0f);
  t.status[i] = 2;
}

// The colour the volume holds at point p: the observed colour voxels around it, trilinearly weighted
// (voxel v's centre at v times the voxel size). False where no observed voxel is near.
QUOR_HOST_DEVICE inline bool VolumeColor(const McVolumeView& vol, float3 p, float rgb[3])
{
  const float fx = p.x / vol.voxelSize, fy = p.y / vol.voxelSize, fz = p.z / vol.voxelSize;
  const float bx = floorf(fx), by = floorf(fy), bz = floorf(fz);
  const float ax = fx - bx, ay = fy - by, az = fz - bz;
  float acc[3] = {0, 0, 0}, weight = 0.0f;
  for (int corner = 0; corner < 8; ++corner) {
    const int dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
    const int vx = static_cast<int>(bx) + dx, vy = static_cast<int>(by) + dy, vz = static_cast<int>(bz) + dz;
    const int kx = vx >= 0 ? vx / 8 : -((7 - vx) / 8), ky = vy >= 0 ? vy / 8 : -((7 - vy) / 8),
              kz = vz >= 0 ? vz / 8 : -((7 - vz) / 8);
    const int32_t first = mc::DirectoryLookup(vol, kx, ky, kz);
    if (first < 0) continue;
    const int32_t index = first + (vx - 8 * kx) + 8 * (vy - 8 * ky) + 64 * (vz - 8 * kz);
    if (vol.sdf[index].weight == 0) continue;
    const float w = (dx ? ax : 1.0f - ax) * (dy ? ay : 1.0f - ay) * (dz ? az : 1.0f - az);
    const uint32_t c = mc::VoxelColor(vol, index);
    acc[0] += w * static_cast<float>(c & 0xff);
    acc[1] += w * static_cast<float>((c >> 8) & 0xff);
    acc[2] += w * static_cast<float>((c >> 16) & 0xff);
    weight += w;
  }
  if (!(weight > 0.0f)) return false;
  for (int c = 0; c < 3; ++c) rgb[c] = acc[c] / weight;
  return true;
}

// ---- Kernels (one thread a vertex, triangle or texel; blocks of 256 as the host launches them) ----

struct UnwrappingKernel {
  GeoView g;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t i = k.blockIdx.x * 256u + k.threadIdx.x;
    if (i >= g.numVert) return;
    g.uvs[i] = UnwrapVertex(g.positions[i], *g.aabbMin, g.direction, g.texelSize);
  }
};

// Each block of 128 threads reduces 256 consecutive UVs to their largest u and largest v.
struct ReduceGetMaxUVKernel {
  const float2* uvs;
  uint32_t n;
  float2* blockMax;
  struct Shared {
    float2 m[128];
  };
  static constexpr int kPhases = 2;
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<0>, const Quor::gpu::KernelIndex& k, Shared& sh) const
  {
    float2 m = make_float2(0.0f, 0.0f);
    for (uint32_t e = 0; e < 2; ++e) {
      const uint32_t i = k.blockIdx.x * 256u + e * 128u + k.threadIdx.x;
      if (i < n) m = make_float2(fmaxf(m.x, uvs[i].x), fmaxf(m.y, uvs[i].y));
    }
    sh.m[k.threadIdx.x] = m;
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<1>, const Quor::gpu::KernelIndex& k, Shared& sh) const
  {
    if (k.threadIdx.x != 0) return;
    float2 m = sh.m[0];
    for (int t = 1; t < 128; ++t) m = make_float2(fmaxf(m.x, sh.m[t].x), fmaxf(m.y, sh.m[t].y));
    blockMax[k.blockIdx.x] = m;
  }
};

struct ReScaleUVKernel {
  float2* uvs;
  uint32_t n;
  float scale;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t i = k.blockIdx.x * 256u + k.threadIdx.x;
    if (i < n) uvs[i] = make_float2(uvs[i].x * scale, uvs[i].y * scale);
  }
};

struct UpdateAtlasUVKernel {
  float2* uvs;
  uint32_t n;
  float x, y, w, h;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t i = k.blockIdx.x * 256u + k.threadIdx.x;
    if (i < n) uvs[i] = AtlasUV(uvs[i], x, y, w, h);
  }
};

// Rasterises one triangle into the texture: its vertex texels and the texels it covers get status 1, and
// each adds the 3D point it shows (the vertex, or the weighted vertices) to the texel's sum and count.
struct FillGeoTrianglesKernel {
  TexView t;
  GeoView g;
  QUOR_HOST_DEVICE void Add(size_t p, float3 q) const
  {
    t.status[p] = 1;
    Quor::gpu::AtomicAdd(&t.sum[p].x, q.x);
    Quor::gpu::AtomicAdd(&t.sum[p].y, q.y);
    Quor::gpu::AtomicAdd(&t.sum[p].z, q.z);
    Quor::gpu::AtomicAdd(&t.count[p], 1u);
  }
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t tri = k.blockIdx.x * 256u + k.threadIdx.x;
    if (tri >= g.numIdx / 3) return;
    const int W = static_cast<int>(t.width), H = static_cast<int>(t.height);
    int tx[3], ty[3];
    float3 q[3];
    for (int j = 0; j < 3; ++j) {
      const uint32_t v = g.indices[3 * tri + j];
      tx[j] = VertexTexel(g.uvs[v].x, W);
      ty[j] = VertexTexel(g.uvs[v].y, H);
      q[j] = g.positions[v];
      Add(static_cast<size_t>(ty[j]) * W + tx[j], q[j]);
    }
    const TriangleRaster r(tx, ty);
    for (int j = r.y0; j <= r.y1; ++j)
      for (int i = r.x0; i <= r.x1; ++i) {
        float w[3];
        if (!r.Weights(i, j, w)) continue;
        Add(static_cast<size_t>(j) * W + i, make_float3(w[0] * q[0].x + w[1] * q[1].x + w[2] * q[2].x,
                                                        w[0] * q[0].y + w[1] * q[1].y + w[2] * q[2].y,
                                                        w[0] * q[0].z + w[1] * q[1].z + w[2] * q[2].z));
      }
  }
};

// Each covered texel takes the volume's colour at the mean point it shows (bytes blue, green, red, as the
// atlas images store them); a texel whose point has no observed voxel near is left to the edge growing.
struct QueryColorKernel {
  TexView t;
  McVolumeView vol;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const size_t i = static_cast<size_t>(k.blockIdx.x) * 256u + k.threadIdx.x;
    if (i >= static_cast<size_t>(t.width) * t.height || t.status[i] != 1 || t.count[i] == 0) return;
    const float n = static_cast<float>(t.count[i]);
    const float3 p = make_float3(t.sum[i].x / n, t.sum[i].y / n, t.sum[i].z / n);
    float rgb[3];
    if (!VolumeColor(vol, p, rgb)) {
      t.status[i] = 0;
      return;
    }
    for (int c = 0; c < 3; ++c) {
      const float v = fminf(fmaxf(rgb[2 - c], 0.0f), 255.0f) + 0.5f;
      t.color[3 * i + c] = static_cast<uint8_t>(v);
    }
  }
};

struct SupersampleEdgeKernel {
  TexView t;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t i = k.blockIdx.x * 256u + k.threadIdx.x;
    if (i >= t.width * t.height) return;
    GrowTexel(t, static_cast<int>(i % t.width), static_cast<int>(i / t.width));
  }
};

struct UpdateTexelStatusKernel {
  TexView t;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& k) const
  {
    const uint32_t i = k.blockIdx.x * 256u + k.threadIdx.x;
    if (i < t.width * t.height && t.status[i] == 2) t.status[i] = 3;
  }
};

}  // namespace tex
