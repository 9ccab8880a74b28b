// Marching cubes over the fusion volume itself (SceneVolumeManager's hash, pool and occupied list):
// shapes written block by block through the hash's own insertion, and surfaces fused from depth frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AdaptiveMeshAudit.h"
#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubes.h"
#include "FusionVolumeTestSupport.h"
#include "SceneVolumeManager.h"
#include "SurfaceTestVolumes.h"
#include "VolumeTestSupport.h"

namespace {

using surfacetest::Mesh;
using voltest::ScopedThreads;

// The written shapes mark their observed voxels with weight 1, and the fused scenes here see each voxel
// from a few frames only: every voxel of some weight counts as observed.
HashParams FewObservationParams(uint32_t buckets, uint32_t blocks)
{
  HashParams p = voltest::SmallParams(buckets, blocks, 1);
  p.m_validIntegrationWeight = 1;
  return p;
}

Mesh Extract(SceneVolumeManager& volume, int threads)
{
  ScopedThreads scoped(threads);
  OccupiedBlocksData occupied;
  occupied.Allocate(static_cast<int32_t>(volume.m_hashNumBuckets));
  CUDAMarchingCubesHashSDF mc(surfacetest::McParams());
  mc.ExtractIsoSurface(volume.GetSceneData(), occupied, volume, make_float3(0, 0, 0), make_float3(0, 0, 0),
                       false);
  occupied.Free();
  return surfacetest::MeshOf(mc.m_exporter);
}

std::multiset<std::array<float, 9>> Keys(const Mesh& m)
{
  return surfacetest::TriangleKeys(m.positions.data(), m.indices.data(), m.indices.size());
}

using surfacetest::WriteShape;

class FusionVolumeExtraction : public surfacetest::StatusEventTest {};

TEST_F(FusionVolumeExtraction, ShapesWrittenIntoTheHashGiveClosedMeshesOnTheSurface)
{
  struct Case {
    const char* name;
    surfacetest::Sdf sdf;
  };
  const Case cases[] = {
      {"sphere", surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.3f)},
      {"box", surfacetest::Box(make_float3(0.004f, 0.017f, -0.011f), make_float3(0.203f, 0.152f, 0.247f))},
      {"touching spheres", surfacetest::Union(surfacetest::Sphere(make_float3(-0.2f, 0.003f, 0.001f), 0.2f),
                                              surfacetest::Sphere(make_float3(0.2f, 0.003f, 0.001f), 0.2f))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneVolumeManager volume(FewObservationParams(5003, 2003));
    WriteShape(volume, c.sdf, make_int3(-6, -6, -6), make_int3(5, 5, 5), volume.m_truncation);
    surfacetest::TestVolume reference(c.sdf, make_int3(-6, -6, -6), make_int3(5, 5, 5));
    CUDAMarchingCubesHashSDF pool(surfacetest::McParams());
    pool.ExtractIsoSurface(reference.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);

    const Mesh one = Extract(volume, 1);
    // The vertex cache stays with the scene and serves the next extraction.
    EXPECT_NE(volume.GetSceneData().m_vertexCache.d_cacheIdxOfVoxel, nullptr);
    const Mesh eight = Extract(volume, 8);
    ASSERT_GT(one.indices.size(), 300u);
    EXPECT_EQ(surfacetest::OpenEdges(one.indices.data(), one.indices.size()), 0u);
    EXPECT_EQ(Keys(one), Keys(eight));
    EXPECT_EQ(Keys(one), surfacetest::TriangleKeys(pool.m_exporter));
    float worst = 0.0f;
    for (const float3& p : one.positions) worst = std::max(worst, std::fabs(c.sdf(p)));
    EXPECT_LT(worst, 0.1f * volume.m_voxelSize);
    ASSERT_EQ(one.colors.size(), one.positions.size());
    for (size_t i = 0; i < one.positions.size(); i += 53)
      EXPECT_NEAR(float(one.colors[i] & 0xff), float(surfacetest::ColorAt(one.positions[i]).r), 2.5f);
  }
}

// Only observed voxels are meshed: a cell needs all eight corners at the volume's valid integration
// weight or above. Voxels seen once or a few times are noise (floating fragments, surfaces behind walls).
TEST_F(FusionVolumeExtraction, CellsWithACornerBelowTheValidWeightAreNotMeshed)
{
  constexpr uint8_t kValid = 12;  // not the default, so that the volume's own weight must reach the kernels
  const surfacetest::Sdf sphere = surfacetest::Sphere(make_float3(0.013f, -0.021f, 0.007f), 0.2f);
  const int3 lo = make_int3(-4, -4, -4), hi = make_int3(3, 3, 3);
  // Every cell of the band, meshed with every voxel of the band counting.
  surfacetest::TestVolume reference(sphere, lo, hi);
  CUDAMarchingCubesHashSDF all(surfacetest::McParams());
  all.ExtractIsoSurface(reference.volume, make_float3(0, 0, 0), make_float3(0, 0, 0), false);
  const auto allKeys = surfacetest::TriangleKeys(all.m_exporter);
  ASSERT_GT(allKeys.size(), 300u);
  // A voxel 3 mm inside the surface: the eight cells it is a corner of all cross the surface.
  const int3 lone = make_int3(21, -2, 1);

  enum class Expect { kNothing, kAll, kAllButAroundTheLoneVoxel };
  struct Case {
    const char* name;
    uint8_t weight;      // of every observed voxel
    uint8_t loneWeight;  // of the voxel `lone`
    Expect expect;
    uint32_t valid = kValid;  // the volume's valid integration weight
  };
  const Case cases[] = {
      {"every voxel just below", kValid - 1, kValid - 1, Expect::kNothing},
      {"every voxel at the weight", kValid, kValid, Expect::kAll},
      {"every voxel at the heaviest weight", 255, 255, Expect::kAll},
      {"one voxel just below", kValid, kValid - 1, Expect::kAllButAroundTheLoneVoxel},
      // A threshold of 0 still leaves out a voxel that was never integrated.
      {"threshold 0, one voxel of weight 0", kValid, 0, Expect::kAllButAroundTheLoneVoxel, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    surfacetest::TestVolume shape(sphere, lo, hi);
    for (Voxel_sdf32& v : shape.sdfVoxels)
      if (v.weight > 0) v.weight = c.weight;
    bool found = false;
    for (const int4& b : shape.list) {
      if (b.x != lone.x >> 3 || b.y != lone.y >> 3 || b.z != lone.z >> 3) continue;
      Voxel_sdf32& v = shape.sdfVoxels[size_t(b.w) + (lone.x & 7) + 8 * (lone.y & 7) + 64 * (lone.z & 7)];
      ASSERT_GT(v.weight, 0);
      v.weight = c.loneWeight;
      found = true;
    }
    ASSERT_TRUE(found);
    HashParams p = voltest::SmallParams(5003, 2003, 1);
    p.m_validIntegrationWeight = c.valid;
    SceneVolumeManager volume(p);
    WriteShape(volume, shape);
    const auto keys = Keys(Extract(volume, 1));
    switch (c.expect) {
      case Expect::kNothing:
        EXPECT_TRUE(keys.empty());
        break;
      case Expect::kAll:
        EXPECT_EQ(keys, allKeys);
        break;
      case Expect::kAllButAroundTheLoneVoxel: {
        // Exactly the triangles of the cells around the lone voxel are gone: those within one voxel of it.
        const float s = volume.m_voxelSize;
        const auto near = [&](const std::array<float, 9>& t) {
          for (int k = 0; k < 9; ++k) {
            const int axis = k % 3;
            const float centre = static_cast<float>(axis == 0 ? lone.x : axis == 1 ? lone.y : lone.z) * s;
            if (std::fabs(t[k] - centre) > s * 1.001f) return false;
          }
          return true;
        };
        std::multiset<std::array<float, 9>> expected;
        size_t removed = 0;
        for (const auto& t : allKeys) {
          if (near(t))
            ++removed;
          else
            expected.insert(t);
        }
        ASSERT_GT(removed, 0u);
        EXPECT_EQ(keys, expected);
        break;
      }
    }
  }
}

// A box seen from outside: slab intersection of camera rays.
struct OutsideBox {
  float3 lo, hi;
  float Hit(float3 o, float3 d) const
  {
    float t0 = 0.0f, t1 = INFINITY;
    const float oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z}, l[3] = {lo.x, lo.y, lo.z},
                h[3] = {hi.x, hi.y, hi.z};
    for (int a = 0; a < 3; ++a) {
      if (dc[a] == 0.0f) {
        if (oc[a] < l[a] || oc[a] > h[a]) return INFINITY;
        continue;
      }
      float ta = (l[a] - oc[a]) / dc[a], tb = (h[a] - oc[a]) / dc[a];
      if (ta > tb) std::swap(ta, tb);
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
    }
    return t0 <= t1 && t0 > 0.0f ? t0 : INFINITY;
  }
  float Distance(float3 p) const
  {
    const float3 c = make_float3((lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2);
    return surfacetest::Box(c, make_float3((hi.x - lo.x) / 2, (hi.y - lo.y) / 2, (hi.z - lo.z) / 2))(p);
  }
};

// The camera-to-world pose at `eye` looking at `at` (x right, y up, z forward).
Quor::Matrix4x4 LookAt(float3 eye, float3 at)
{
  auto norm = [](float3 v) {
    const float l = surfacetest::Length(v);
    return make_float3(v.x / l, v.y / l, v.z / l);
  };
  auto cross = [](float3 a, float3 b) {
    return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  };
  const float3 f = norm(make_float3(at.x - eye.x, at.y - eye.y, at.z - eye.z));
  const float3 hint = std::fabs(f.y) > 0.9f ? make_float3(0, 0, 1) : make_float3(0, 1, 0);
  const float3 r = norm(cross(hint, f));
  const float3 u = cross(f, r);
  const float m[16] = {r.x, u.x, f.x, eye.x, r.y, u.y, f.y, eye.y, r.z, u.z, f.z, eye.z, 0, 0, 0, 1};
  return Quor::Matrix4x4::FromRowMajor(m);
}

// The depth the camera at `pose` sees of the surface `hit` gives (its distance along a ray from an origin,
// not finite where the ray misses it), -inf outside the camera's depth range; `colour` where there is a
// depth, `missed` elsewhere.
template <class Hit>
voltest::Frame RenderDepth(const CudaCameraParams& c, const Quor::Matrix4x4& pose, const Hit& hit,
                           float4 colour, float4 missed)
{
  voltest::Frame f;
  f.w = c.m_imageWidth;
  f.h = c.m_imageHeight;
  f.depth.resize(static_cast<size_t>(f.w) * f.h);
  f.color.resize(f.depth.size());
  const float3 o = make_float3(pose[3], pose[7], pose[11]);
  for (unsigned y = 0; y < f.h; ++y)
    for (unsigned x = 0; x < f.w; ++x) {
      const float3 dc = voltest::PixelRay(c, static_cast<float>(x), static_cast<float>(y));
      const float3 dw = make_float3(pose[0] * dc.x + pose[1] * dc.y + pose[2] * dc.z,
                                    pose[4] * dc.x + pose[5] * dc.y + pose[6] * dc.z,
                                    pose[8] * dc.x + pose[9] * dc.y + pose[10] * dc.z);
      const float t = hit(o, dw);  // dc has z = 1, so t is the depth
      const size_t i = static_cast<size_t>(y) * f.w + x;
      const bool ok = std::isfinite(t) && t >= c.m_depthMin && t <= c.m_depthMax;
      f.depth[i] = ok ? t : -INFINITY;
      f.color[i] = ok ? colour : missed;
    }
  f.Upload();
  return f;
}

voltest::Frame RenderBox(const OutsideBox& box, const CudaCameraParams& c, const Quor::Matrix4x4& pose)
{
  return RenderDepth(
      c, pose, [&](float3 o, float3 d) { return box.Hit(o, d); }, make_float4(0.6f, 0.4f, 0.2f, 1),
      make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY));
}

// Fuses frames on the given thread count and meshes the result on the same count.
template <class Frames>
Mesh FuseAndExtract(const Frames& frames, const CudaCameraParams& c, int threads)
{
  ScopedThreads scoped(threads);
  SceneVolumeManager volume(FewObservationParams(20000, 12000));
  for (const auto& [pose, frame] : frames)
    volume.Integrate(pose, frame.DepthTex(), frame.ColorTex(), nullptr, c, voltest::NoBoundary(), 1);
  return Extract(volume, threads);
}

TEST_F(FusionVolumeExtraction, FusedBoxIsClosedOnTheSurfaceAndAlikeOnOneAndEightThreads)
{
  const OutsideBox box{make_float3(-0.153f, -0.121f, 0.804f), make_float3(0.147f, 0.129f, 1.096f)};
  const float3 centre = make_float3(-0.003f, 0.004f, 0.95f);
  const CudaCameraParams c = voltest::Camera(320, 240, 262.5f, 159.5f, 119.5f);
  std::vector<std::pair<Quor::Matrix4x4, voltest::Frame>> frames;
  for (int sx : {-1, 0, 1})
    for (int sy : {-1, 0, 1})
      for (int sz : {-1, 0, 1}) {
        if (sx == 0 && sy == 0 && sz == 0) continue;
        const float l = std::sqrt(float(sx * sx + sy * sy + sz * sz));
        const float3 eye =
            make_float3(centre.x + 0.9f * sx / l, centre.y + 0.9f * sy / l, centre.z + 0.9f * sz / l);
        const Quor::Matrix4x4 pose = LookAt(eye, centre);
        frames.emplace_back(pose, RenderBox(box, c, pose));
      }
  const Mesh one = FuseAndExtract(frames, c, 1);
  const Mesh eight = FuseAndExtract(frames, c, 8);
  ASSERT_GT(one.indices.size(), 3000u);
  EXPECT_EQ(surfacetest::OpenEdges(one.indices.data(), one.indices.size()), 0u);
  EXPECT_EQ(Keys(one), Keys(eight));
  // The fused distance is exact along the rays that see a face, but within about the truncation of an
  // edge the views that see the neighbour face also fuse the voxels just outside this face as lying
  // behind that one, which swells a small box everywhere by about a voxel (a fusion matter; the shapes
  // above and the plane below hold the extraction to a tenth of a voxel). Here every vertex must stay
  // within the truncation band of the true surface.
  std::vector<float> d;
  for (const float3& p : one.positions) d.push_back(std::fabs(box.Distance(p)));
  std::sort(d.begin(), d.end());
  RecordProperty("fused_box_median_mm", std::to_string(d[d.size() / 2] * 1000));
  RecordProperty("fused_box_p90_mm", std::to_string(d[d.size() * 9 / 10] * 1000));
  RecordProperty("fused_box_worst_mm", std::to_string(d.back() * 1000));
  EXPECT_LT(d[d.size() / 2], 0.02f);
  EXPECT_LT(d.back(), 0.06f);
}

TEST_F(FusionVolumeExtraction, FusedPlaneIsAManifoldSheetAtItsDepth)
{
  const CudaCameraParams c = voltest::Camera(320, 240, 262.5f, 159.5f, 119.5f);
  std::vector<std::pair<Quor::Matrix4x4, voltest::Frame>> frames;
  frames.emplace_back(Quor::Matrix4x4::Identity(), voltest::PlaneFrame(c, 1.503f));
  const Mesh one = FuseAndExtract(frames, c, 1);
  const Mesh eight = FuseAndExtract(frames, c, 8);
  ASSERT_GT(one.indices.size(), 3000u);
  EXPECT_EQ(Keys(one), Keys(eight));
  for (const float3& p : one.positions) ASSERT_NEAR(p.z, 1.503f, 0.1f * 0.01f);
  // An open sheet: no edge in more than two triangles, none twice in one direction, and the rim edges
  // (in one triangle) close into loops, every rim vertex with as many rim edges in as out.
  std::map<std::pair<uint32_t, uint32_t>, int> directed;
  for (size_t t = 0; t + 2 < one.indices.size(); t += 3)
    for (int k = 0; k < 3; ++k) ++directed[{one.indices[t + k], one.indices[t + (k + 1) % 3]}];
  std::map<uint32_t, int> balance;
  size_t rim = 0;
  for (const auto& [e, n] : directed) {
    EXPECT_EQ(n, 1);
    if (directed.count({e.second, e.first}) == 0) {
      ++rim;
      ++balance[e.first];
      --balance[e.second];
    }
  }
  EXPECT_GT(rim, 0u);
  for (const auto& [v, b] : balance) EXPECT_EQ(b, 0) << v;
}

// A floor y = h seen from a camera walking over it, fused as the engine fuses with the tracker's
// correspondences: the first frame allocates everywhere, every later one only at the pixels where the ray
// cast of the model so far shows a surface. The model then grows outward from the first frame's blocks,
// whatever voxel layer the floor lies on; a floor on the first voxel layer of a block row (y = 0) used to
// stay at the first frame's blocks.
voltest::Frame RenderFloor(float h, const CudaCameraParams& c, const Quor::Matrix4x4& pose)
{
  voltest::Frame f;
  f.w = c.m_imageWidth;
  f.h = c.m_imageHeight;
  f.depth.resize(static_cast<size_t>(f.w) * f.h);
  f.color.assign(f.depth.size(), make_float4(0.6f, 0.4f, 0.2f, 1));
  for (unsigned y = 0; y < f.h; ++y)
    for (unsigned x = 0; x < f.w; ++x) {
      const float3 dc = voltest::PixelRay(c, static_cast<float>(x), static_cast<float>(y));
      const float dy = pose[4] * dc.x + pose[5] * dc.y + pose[6] * dc.z;
      const float t = dy < 0.0f ? (h - pose[7]) / dy : INFINITY;  // dc has z = 1: t is the depth
      f.depth[static_cast<size_t>(y) * f.w + x] = t >= c.m_depthMin && t <= c.m_depthMax ? t : -INFINITY;
    }
  f.Upload();
  return f;
}

// Area of the mesh's triangles within half a voxel of y = h.
double FloorArea(const Mesh& m, float h)
{
  double area = 0;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const float3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                 c = m.positions[m.indices[t + 2]];
    if (std::fabs((a.y + b.y + c.y) / 3.0f - h) > 0.005f) continue;
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y,
                 vz = c.z - a.z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    area += 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
  }
  return area;
}

TEST_F(FusionVolumeExtraction, FloorFusedWithCorrespondenceMaskGrowsOnEveryVoxelLayer)
{
  const CudaCameraParams c = voltest::Camera(320, 240, 262.5f, 159.5f, 119.5f);
  RayCastParams rp{};
  rp.m_viewMatrix = Quor::Matrix4x4::Identity();
  rp.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  rp.m_maxNumRayZBoundBox = 15 * 12000;
  rp.m_minDepth = c.m_depthMin;
  rp.m_maxDepth = c.m_depthMax;
  rp.m_rayIncrement = 0.8f * 0.06f;
  rp.m_thresSampleDist = rp.m_rayIncrement * 50.5f;
  rp.m_thresDist = rp.m_rayIncrement * 50.0f;
  rp.m_useColor = false;
  rp.m_useLabel = false;
  // Floor heights in voxels (of 1 cm) relative to a voxel layer that starts a block row.
  for (const float layers : {0.0f, 0.3f, 0.5f, -0.3f, -0.5f, -1.3f, 8.0f}) {
    const float h = 0.01f * layers;
    SCOPED_TRACE("floor at y = " + std::to_string(h));
    ScopedThreads scoped(4);
    double area[2] = {0, 0};
    for (const bool masked : {false, true}) {
      SceneVolumeManager volume(FewObservationParams(20000, 12000));
      CUDARayCastSDF rc(rp, c);
      for (int k = 0; k < 12; ++k) {
        // Walking along +z at 1.5 m, looking down ahead at 40 degrees.
        const float3 eye = make_float3(0.013f, h + 1.5f, 0.1f * static_cast<float>(k));
        const Quor::Matrix4x4 pose = LookAt(eye, make_float3(eye.x, h, eye.z + 1.5f / std::tan(0.7f)));
        const voltest::Frame f = RenderFloor(h, c, pose);
        const float4* mask = nullptr;
        if (masked && k > 0) {
          rc.render(volume.GetSceneData(), volume, pose);
          mask = rc.getRayCastData().d_depth4;
        }
        volume.Integrate(pose, f.DepthTex(), f.ColorTex(), mask, c, voltest::NoBoundary(), mask ? 0 : 1);
      }
      area[masked ? 1 : 0] = FloorArea(Extract(volume, 4), h);
    }
    RecordProperty("floor_" + std::to_string(h) + "_m2",
                   std::to_string(area[0]) + " / " + std::to_string(area[1]));
    // Without the mask every pixel allocates its own surface; with it the model has to grow there, and
    // it reaches all but the rim of the last frames.
    EXPECT_GT(area[0], 1.0);
    EXPECT_GT(area[1], 0.8 * area[0]) << area[1] << " of " << area[0] << " m2";
  }
}

// A room seen from inside: its walls, floor and ceiling, a table top and a cabinet.
struct RoomScene {
  float3 lo = make_float3(-1.3f, 0.0f, -1.3f), hi = make_float3(1.3f, 2.2f, 1.3f);
  OutsideBox boxes[2] = {{make_float3(0.2f, 0.68f, -0.7f), make_float3(0.9f, 0.72f, -0.1f)},
                         {make_float3(-1.3f, 0.0f, -1.3f), make_float3(-0.8f, 1.1f, -0.9f)}};
  float Hit(float3 o, float3 d) const
  {
    float t = INFINITY;
    const float oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z}, l[3] = {lo.x, lo.y, lo.z},
                h[3] = {hi.x, hi.y, hi.z};
    for (int a = 0; a < 3; ++a)
      if (dc[a] != 0.0f) t = std::min(t, ((dc[a] > 0.0f ? h[a] : l[a]) - oc[a]) / dc[a]);
    for (const OutsideBox& b : boxes) t = std::min(t, b.Hit(o, d));
    return t;
  }
  float Distance(float3 p) const
  {
    float d = std::min({p.x - lo.x, hi.x - p.x, p.y - lo.y, hi.y - p.y, p.z - lo.z, hi.z - p.z});
    for (const OutsideBox& b : boxes) d = std::min(d, b.Distance(p));
    return std::fabs(d);
  }
};

voltest::Frame RenderRoom(const RoomScene& room, const CudaCameraParams& c, const Quor::Matrix4x4& pose)
{
  const float4 grey = make_float4(0.5f, 0.5f, 0.5f, 1);
  return RenderDepth(
      c, pose, [&](float3 o, float3 d) { return room.Hit(o, d); }, grey, grey);
}

TEST_F(FusionVolumeExtraction, AdaptiveMeshOfAFusedRoomWalkHasNoSurfaceWithoutSamples)
{
  // A walk through a room that sees two walls, the floor, a table and a cabinet, but not all of the room:
  // around what was seen the octree's fill extrapolates into the unallocated blocks, and coarse leaves
  // over them hold only its guesses. The whole-scene adaptive mesh (default leaf sizes, the cube around
  // the room) meshes measured surface only.
  const RoomScene room;
  const CudaCameraParams c = voltest::Camera(320, 240, 262.5f, 159.5f, 119.5f);
  ScopedThreads scoped(4);
  SceneVolumeManager volume(FewObservationParams(40000, 24000));
  for (int k = 0; k < 16; ++k) {
    const float a = -1.1f + 0.12f * static_cast<float>(k);
    const float3 eye = make_float3(0.3f * std::sin(a), 1.5f, 0.5f + 0.3f * std::cos(a));
    const float3 at = make_float3(eye.x + 2.0f * std::sin(a), 0.6f, eye.z - 2.0f * std::cos(a));
    const Quor::Matrix4x4 pose = LookAt(eye, at);
    const voltest::Frame f = RenderRoom(room, c, pose);
    volume.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, c, voltest::NoBoundary(), 1);
  }
  OccupiedBlocksData occupied;
  occupied.Allocate(static_cast<int32_t>(volume.m_hashNumBuckets));
  CUDADualMarchingCubes dmc(surfacetest::DmcDefaults());
  std::vector<Vertex> vertices(400000);
  std::vector<uint32_t> indices(400000);
  uint32_t nv = 0, ni = 0;
  AdaptiveMeshBuffers out{vertices.data(), indices.data(), &nv, &ni, 400000};
  const DmcVolume v =
      DmcVolumeOf(HashVolumeOf(volume.GetSceneData(), occupied, volume), volume.m_validIntegrationWeight);
  ASSERT_TRUE(dmc.ExtractAdaptiveMesh(v, make_float3(0.0f, 1.1f, 0.0f), out));
  ASSERT_LT(nv, out.capacity);
  const surfacetest::CellAudit a = surfacetest::AuditCells(dmc, vertices.data(), indices.data());
  std::vector<float> d;
  for (uint32_t i = kFirstVertexIndex; i < nv; ++i) d.push_back(room.Distance(vertices[i].position));
  std::sort(d.begin(), d.end());
  occupied.Free();
  RecordProperty("room_walk_meshed_cells", std::to_string(a.meshedCells));
  RecordProperty("room_walk_longest_edge_m", std::to_string(a.longestEdge));
  EXPECT_GT(a.meshedCells, 500u);
  EXPECT_EQ(a.guessedCells, 0u) << "of " << a.meshedCells << " meshed cells";
  EXPECT_EQ(a.longTriangles, 0u) << "of " << a.triangles << " triangles; longest edge " << a.longestEdge;
  ASSERT_FALSE(d.empty());
  EXPECT_LT(d[d.size() / 2], 0.01f);
}

}  // namespace
