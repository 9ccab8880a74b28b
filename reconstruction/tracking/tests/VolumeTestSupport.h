// Test support for the volume and the ray caster: small volumes, synthetic depth frames of a plane and of
// a box room rendered in closed form, and read-backs of the table and the voxels keyed by block position.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "CUDARayCastSDF.h"
#include "SceneVolumeManager.h"
#include "VoxelHashData.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace voltest {

// Builds inputs for a voxel volume and reads its state back to the host. Parameters, a camera and
// a pose feed frame builders that compute depth and colour on the host, and a frame's upload then
// copies both images to the device, where its textures are taken. After the volume has run, a
// snapshot copies the hash entries, voxels, heap and, when enabled, colours into host vectors, so
// lookups by block or voxel position need no further device access. A scope guard sets the OpenMP
// thread count and puts the earlier one back at the end of its scope.
class ScopedThreads {
public:
  // The old count is read in the initializer list, before the body overwrites it. The setting
  // belongs to the calling thread, so destroy the object on the thread that made it.
  explicit ScopedThreads(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ScopedThreads() { omp_set_num_threads(previous_); }
  // A copy would restore the count a second time, possibly after other code had changed it.
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
  int previous_;
};

// Fusion parameters of the defaults, with capacities for tests.
inline HashParams SmallParams(uint32_t buckets = 20000, uint32_t blocks = 12000, int colorSubdivision = 1)
{
  HashParams p{};
  p.m_cameraToWorld = Quor::Matrix4x4::Identity();
  p.m_worldToCamera = Quor::Matrix4x4::Identity();
  p.m_hashNumBuckets = buckets;
  // Snapshot reads two entries per bucket as a literal, so a change here needs one there.
  p.m_hashBucketSize = 2;
  p.m_maxCollisionListSize = 10;
  p.m_numSDFBlocks = blocks;
  // A block has 8 * 8 * 8 = 512 voxels; the snapshot code uses 8 and 512 as literals.
  p.m_SDFBlockSize = 8;
  p.m_voxelSize = 0.01f;
  // Zero turns colour off: the colour counts below become 0, and the size is set to 0 instead of
  // dividing by zero.
  const int N = colorSubdivision;
  p.m_colorInformation = N != 0;
  p.m_colorSubdivision = N;
  p.m_colorVoxelsPerVoxel = N * N * N;
  p.m_colorVoxelSize = N > 0 ? 0.01f / static_cast<float>(N) : 0.0f;
  // With N = 2, 12000 blocks need 12000 * 8 = 96000 colour blocks of 512 voxels.
  p.m_numColorBlocks = blocks * static_cast<uint32_t>(N * N * N);
  // Half the difference between the voxel and colour voxel sizes: 0 for N = 1, 0.0025 for N = 2.
  // The 0.005 is half of the 0.01 voxel size, so the two must change together.
  const float off = 0.005f - 0.5f * p.m_colorVoxelSize;
  p.m_colorVoxelOffset = make_float3(off, off, off);
  p.m_maxIntegrationDistance = 3.0f;
  p.m_truncationScale = 0.04f;
  p.m_truncation = 0.06f;
  p.m_integrationWeightSample = 3;
  p.m_integrationWeightMax = 255;
  p.m_validIntegrationWeight = 30;
  p.m_integrationRegionWeightEnabled = false;
  p.m_semanticConfUpdateThres = 0.8f;
  p.m_semanticConfDecayRate = 0.987f;
  p.m_semanticTruncationBand = 0.12f;
  p.m_semanticMinUpdateDistance = 0.5f;
  p.m_streamingVoxelExtents = make_float3(0.4f, 0.4f, 0.4f);
  p.m_streamingGridDimensions = make_int3(101, 101, 101);
  // With 101 cells per axis the grid runs from -50 to 50, centred on zero.
  p.m_streamingMinGridPos = make_int3(-50, -50, -50);
  p.m_streamingInitialChunkListSize = 2000;
  return p;
}

inline CudaCameraParams Camera(unsigned w = 640, unsigned h = 480, float f = 525.0f, float mx = 319.5f,
                               float my = 239.5f)
{
  // The values are matched by position, so this relies on the field order of CudaCameraParams.
  return CudaCameraParams{f, f, mx, my, w, h, 0.4f, 4.0f};
}

inline BoundaryParams NoBoundary()
{
  BoundaryParams b{};
  b.enabled = false;
  return b;
}

// A pose from a rotation about y (degrees) and a translation.
inline Quor::Matrix4x4 PoseYaw(float degrees, float tx, float ty, float tz)
{
  const float a = degrees * 3.14159265358979f / 180.0f;
  const float c = std::cos(a), s = std::sin(a);
  // A positive angle turns +z towards +x: at 90 degrees, (0, 0, 1) becomes (1, 0, 0).
  const float m[16] = {c, 0, s, tx, 0, 1, 0, ty, -s, 0, c, tz, 0, 0, 0, 1};
  return Quor::Matrix4x4::FromRowMajor(m);
}

// A depth frame and colour frame on the device, as textures.
struct Frame {
  unsigned w = 0, h = 0;
  std::vector<float> depth;
  std::vector<float4> color;
  Quor::gpu::DeviceBuffer2D<float> dDepth;
  Quor::gpu::DeviceBuffer2D<float4> dColor;

  // Allocates new device images from w and h, so set those and fill both vectors with w * h
  // elements first, and take the textures afterwards.
  void Upload()
  {
    dDepth = Quor::gpu::DeviceBuffer2D<float>(w, h);
    dColor = Quor::gpu::DeviceBuffer2D<float4>(w, h);
    (void)dDepth.Upload(depth.data(), w * sizeof(float));
    (void)dColor.Upload(color.data(), w * sizeof(float4));
  }
  Quor::gpu::Texture2D<float> DepthTex() const { return dDepth.Texture(); }
  Quor::gpu::Texture2D<float4> ColorTex() const { return dColor.Texture(); }
};

// The camera-space direction of pixel (x, y) with z = 1.
inline float3 PixelRay(const CudaCameraParams& c, float x, float y)
{
  // Image rows grow downwards while camera y grows upwards, hence the swapped subtraction. With
  // the default camera, x = 582 gives 262.5 / 525 = 0.5.
  return make_float3((x - c.mx) / c.fx, (c.my - y) / c.fy, 1.0f);
}

// A fronto-parallel plane at depth z, coloured by a checker of 10 cm squares on x.
inline Frame PlaneFrame(const CudaCameraParams& c, float z)
{
  Frame f;
  f.w = c.m_imageWidth;
  f.h = c.m_imageHeight;
  // Depth is the z coordinate, not the length of the ray, so a plane facing the camera has one
  // value throughout.
  f.depth.assign(static_cast<size_t>(f.w) * f.h, z);
  f.color.resize(f.depth.size());
  for (unsigned y = 0; y < f.h; ++y)
    for (unsigned x = 0; x < f.w; ++x) {
      const float wx = (static_cast<float>(x) - c.mx) / c.fx * z;
      // Flooring keeps the stripes equally wide across zero: -0.05 gives -1, where a plain cast
      // would give 0 and double the middle stripe. The remainder of a negative odd number is -1,
      // so the test is against 0, not 1.
      const bool odd = static_cast<int>(std::floor(wx / 0.1f)) % 2 != 0;
      f.color[static_cast<size_t>(y) * f.w + x] =
          odd ? make_float4(0.8f, 0.2f, 0.1f, 1) : make_float4(0.1f, 0.3f, 0.9f, 1);
    }
  f.Upload();
  return f;
}

// An axis-aligned box room [lo, hi] seen from inside. Each wall has its own colour.
struct BoxRoom {
  float3 lo, hi;

  // Distance along a world ray to the wall it meets, the wall's index (0..5: -x, +x, -y, +y, -z, +z).
  float Hit(float3 o, float3 d, int& wall) const
  {
    // The origin must be inside the room. Then the ray can leave only through the wall it heads
    // for on each axis, and the nearest of these is the hit. From the origin of DefaultRoom,
    // direction (0.5, 0, 1) gives 1.7 / 0.5 = 3.4 on x and 1.9 on z, so the result is 1.9 and wall
    // 5. A zero direction returns infinity with wall -1.
    float best = INFINITY;
    wall = -1;
    const float oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
    const float l[3] = {lo.x, lo.y, lo.z}, hgh[3] = {hi.x, hi.y, hi.z};
    for (int a = 0; a < 3; ++a) {
      if (dc[a] == 0.0f) continue;
      // The distance is in multiples of d, which is not normalised; Render relies on this to get
      // depth.
      const float t = ((dc[a] > 0 ? hgh[a] : l[a]) - oc[a]) / dc[a];
      if (t > 0 && t < best) {
        best = t;
        wall = 2 * a + (dc[a] > 0 ? 1 : 0);
      }
    }
    return best;
  }

  static float4 WallColor(int wall)
  {
    static const float4 colors[6] = {{0.9f, 0.1f, 0.1f, 1}, {0.1f, 0.9f, 0.1f, 1}, {0.1f, 0.1f, 0.9f, 1},
                                     {0.9f, 0.9f, 0.1f, 1}, {0.1f, 0.9f, 0.9f, 1}, {0.9f, 0.1f, 0.9f, 1}};
    return wall >= 0 ? colors[wall] : make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
  }

  // The depth frame (z of the hit in camera space) and colour at a camera-to-world pose.
  Frame Render(const CudaCameraParams& c, const Quor::Matrix4x4& pose) const
  {
    Frame f;
    f.w = c.m_imageWidth;
    f.h = c.m_imageHeight;
    f.depth.resize(static_cast<size_t>(f.w) * f.h);
    f.color.resize(f.depth.size());
    // Elements 3, 7 and 11 are the translation column of the row-major pose. The directions below
    // use only the rotation part.
    const float3 o = make_float3(pose[3], pose[7], pose[11]);
    for (unsigned y = 0; y < f.h; ++y)
      for (unsigned x = 0; x < f.w; ++x) {
        const float3 dc = PixelRay(c, static_cast<float>(x), static_cast<float>(y));
        const float3 dw = make_float3(pose[0] * dc.x + pose[1] * dc.y + pose[2] * dc.z,
                                      pose[4] * dc.x + pose[5] * dc.y + pose[6] * dc.z,
                                      pose[8] * dc.x + pose[9] * dc.y + pose[10] * dc.z);
        int wall;
        const float t = Hit(o, dw, wall);  // dc has z = 1, so t is the depth
        const size_t i = static_cast<size_t>(y) * f.w + x;
        // A pixel out of range gets negative infinity in both images, so depth and colour agree on
        // which pixels are invalid.
        const bool ok = wall >= 0 && t >= c.m_depthMin && t <= c.m_depthMax;
        f.depth[i] = ok ? t : -INFINITY;
        f.color[i] = ok ? WallColor(wall) : make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
      }
    f.Upload();
    return f;
  }
};

inline BoxRoom DefaultRoom()
{
  // The world origin lies inside, and its distances to the six walls all differ, so a flipped or
  // swapped axis changes the depth.
  return BoxRoom{make_float3(-1.6f, -1.2f, -1.4f), make_float3(1.7f, 1.3f, 1.9f)};
}

// The table and voxels read back, keyed by block position.
struct BlockKey {
  int x, y, z;
  bool operator<(const BlockKey& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
  bool operator==(const BlockKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

// An entry's firstVoxel indexes the first of its block's 512 elements in voxels; a negative value
// marks an entry without a block. The colours stay empty when the volume has colour off.
struct VolumeSnapshot {
  std::vector<BlockIndex> entries;
  std::vector<Voxel_sdf32> voxels;
  std::vector<Voxel_color> colors;
  std::vector<uint32_t> heap;
  uint32_t heapCounter = 0;

  // Every allocated block's voxels (and colour voxels) by block position.
  std::map<BlockKey, std::pair<std::vector<Voxel_sdf32>, std::vector<Voxel_color>>> Blocks(
      const HashParams& p) const
  {
    std::map<BlockKey, std::pair<std::vector<Voxel_sdf32>, std::vector<Voxel_color>>> out;
    // Colour voxels per block, for example 512 * 8 = 4096 with subdivision 2. Pass the parameters
    // the volume was made with, as the colour ranges below are not checked against the vector's
    // size.
    const size_t cpv = p.m_colorInformation ? static_cast<size_t>(512) * p.m_colorVoxelsPerVoxel : 0;
    for (const BlockIndex& e : entries) {
      if (e.firstVoxel < 0) continue;
      // Two entries with the same position share one slot and the later one wins, so a map smaller
      // than AllocatedCount reveals duplicates.
      auto& slot = out[BlockKey{e.blockPos.x, e.blockPos.y, e.blockPos.z}];
      slot.first.assign(voxels.begin() + e.firstVoxel, voxels.begin() + e.firstVoxel + 512);
      if (cpv > 0) {
        // Colour blocks follow the order of the voxel blocks: firstVoxel 1024 is block 2, whose
        // colours start at 2 * 4096 = 8192 with subdivision 2.
        const size_t b = static_cast<size_t>(e.firstVoxel / 512) * cpv;
        slot.second.assign(colors.begin() + static_cast<long>(b),
                           colors.begin() + static_cast<long>(b + cpv));
      }
    }
    return out;
  }
  size_t AllocatedCount() const
  {
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const BlockIndex& e) { return e.firstVoxel >= 0; }));
  }
  // The voxel at an integer voxel coordinate, or null.
  const Voxel_sdf32* VoxelAt(const HashParams& p, int vx, int vy, int vz) const
  {
    // Rounds down, where plain division rounds towards zero: -1 and -8 give -1, and -9 gives -2.
    // Without it, voxel -1 would land in block 0.
    auto fdiv = [](int v) { return (v < 0 ? v - 7 : v) / 8; };
    const int bx = fdiv(vx), by = fdiv(vy), bz = fdiv(vz);
    // Scans the whole table on each call and takes the first match. Within a block x runs fastest,
    // then y, then z: voxel (-1, 2, 1) is local (7, 2, 1), at offset 7 + 8 * (2 + 8) = 87. The
    // pointer refers into this snapshot's voxels and must not outlive them.
    for (const BlockIndex& e : entries)
      if (e.firstVoxel >= 0 && e.blockPos.x == bx && e.blockPos.y == by && e.blockPos.z == bz)
        return &voxels[static_cast<size_t>(e.firstVoxel) + (vx - 8 * bx) +
                       8 * ((vy - 8 * by) + 8 * (vz - 8 * bz))];
    return nullptr;
  }
};

inline VolumeSnapshot Snapshot(const SceneVolumeManager& v)
{
  const SceneData& s = v.GetSceneData();
  VolumeSnapshot out;
  const size_t entries = 2 * static_cast<size_t>(v.m_hashNumBuckets);
  out.entries.resize(entries);
  out.voxels.resize(static_cast<size_t>(v.m_numSDFBlocks) * 512);
  out.heap.resize(v.m_numSDFBlocks);
  (void)Quor::gpu::Memcpy(out.entries.data(), s.d_hash, entries * sizeof(BlockIndex),
                          Quor::gpu::MemcpyDeviceToHost);
  (void)Quor::gpu::Memcpy(out.voxels.data(), s.d_SDFBlocks, out.voxels.size() * sizeof(Voxel_sdf32),
                          Quor::gpu::MemcpyDeviceToHost);
  (void)Quor::gpu::Memcpy(out.heap.data(), s.d_heap, out.heap.size() * sizeof(uint32_t),
                          Quor::gpu::MemcpyDeviceToHost);
  (void)Quor::gpu::Memcpy(&out.heapCounter, s.d_heapCounter, sizeof(uint32_t), Quor::gpu::MemcpyDeviceToHost);
  if (v.m_colorInformation) {
    // The same size as cpv in Blocks times the number of voxel blocks, so its colour ranges fit.
    out.colors.resize(static_cast<size_t>(v.m_numColorBlocks) * 512);
    (void)Quor::gpu::Memcpy(out.colors.data(), s.d_colorBlocks, out.colors.size() * sizeof(Voxel_color),
                            Quor::gpu::MemcpyDeviceToHost);
  }
  return out;
}

// The device pointer must cover n elements, and T must be safe to copy byte by byte.
template <class T>
std::vector<T> Download(const T* device, size_t n)
{
  std::vector<T> out(n);
  (void)Quor::gpu::Memcpy(out.data(), device, n * sizeof(T), Quor::gpu::MemcpyDeviceToHost);
  return out;
}

}  // namespace voltest
