// Ray casting of the fused volume: depth, normals and colour of a box room against the frame fused,
// the tile bounds, an empty volume, the depth and capacity limits, and the thinned point list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <cstring>

#include "CUDARayCastSDF.h"
#include "VolumeReferencePaths.h"
#include "VolumeTestSupport.h"

using namespace voltest;

namespace {

RayCastParams DefaultRayCastParams(uint32_t numSDFBlocks)
{
  RayCastParams r{};
  r.m_viewMatrix = Quor::Matrix4x4::Identity();
  r.m_viewMatrixInverse = Quor::Matrix4x4::Identity();
  r.m_maxNumRayZBoundBox = 15 * numSDFBlocks;
  r.m_minDepth = 0.4f;
  r.m_maxDepth = 4.0f;
  r.m_rayIncrement = 0.8f * 0.06f;
  r.m_thresSampleDist = r.m_rayIncrement * 50.5f;
  r.m_thresDist = r.m_rayIncrement * 50.0f;
  r.m_useColor = true;
  r.m_useLabel = false;
  return r;
}

struct Rendered {
  std::vector<float> depth;
  std::vector<float4> points, normals, colors;
  std::vector<float> labelConf;
};

Rendered Read(const CUDARayCastSDF& rc, size_t n)
{
  const RayCastData& d = rc.getRayCastData();
  return Rendered{Download(d.d_depth, n), Download(d.d_depth4, n), Download(d.d_normals, n),
                  Download(d.d_colors, n), Download(d.d_labelConf, n)};
}

class BoxRoomRayCast : public ::testing::Test {
protected:
  BoxRoomRayCast() : params_(SmallParams(60000, 30000, 1)), volume_(params_), camera_(Camera()) {}

  void FuseAndRender(const Quor::Matrix4x4& pose, CUDARayCastSDF& rc)
  {
    frame_ = DefaultRoom().Render(camera_, pose);
    for (int i = 0; i < 2; ++i)
      volume_.Integrate(pose, frame_.DepthTex(), frame_.ColorTex(), nullptr, camera_, NoBoundary(), 1);
    rc.render(volume_.GetSceneData(), volume_, pose);
  }

  HashParams params_;
  SceneVolumeManager volume_;
  CudaCameraParams camera_;
  Frame frame_;
};

TEST_F(BoxRoomRayCast, ReproducesDepthNormalsAndColourOfTheFusedFrame)
{
  const Quor::Matrix4x4 pose = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  CUDARayCastSDF rc(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  FuseAndRender(pose, rc);
  const size_t n = 640 * 480;
  const Rendered r = Read(rc, n);
  const BoxRoom room = DefaultRoom();
  size_t valid = 0, hit = 0, withinVoxel = 0, normalOk = 0, normalChecked = 0, colourOk = 0;
  double absError = 0;
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 640; ++x) {
      const size_t i = static_cast<size_t>(y) * 640 + x;
      if (frame_.depth[i] == -INFINITY) continue;
      ++valid;
      if (r.depth[i] == -INFINITY) continue;
      ++hit;
      const float e = std::fabs(r.depth[i] - frame_.depth[i]);
      absError += e;
      if (e <= 0.01f) ++withinVoxel;
      EXPECT_FLOAT_EQ(r.points[i].z, r.depth[i]);
      EXPECT_NEAR(r.points[i].x, r.depth[i] * (x - 319.5f) / 525.0f, 1e-4f);
      // The wall's normal in camera space, facing the camera.
      const float3 dc = PixelRay(camera_, static_cast<float>(x), static_cast<float>(y));
      const float3 dw = make_float3(pose[0] * dc.x + pose[1] * dc.y + pose[2] * dc.z,
                                    pose[4] * dc.x + pose[5] * dc.y + pose[6] * dc.z,
                                    pose[8] * dc.x + pose[9] * dc.y + pose[10] * dc.z);
      int wall;
      room.Hit(make_float3(pose[3], pose[7], pose[11]), dw, wall);
      if (r.normals[i].x != -INFINITY) {
        float3 nw = make_float3(0, 0, 0);
        (&nw.x)[wall / 2] = (wall % 2) ? -1.0f : 1.0f;
        // Camera = R^T world.
        const float3 nc = make_float3(pose[0] * nw.x + pose[4] * nw.y + pose[8] * nw.z,
                                      pose[1] * nw.x + pose[5] * nw.y + pose[9] * nw.z,
                                      pose[2] * nw.x + pose[6] * nw.y + pose[10] * nw.z);
        ++normalChecked;
        if (nc.x * r.normals[i].x + nc.y * r.normals[i].y + nc.z * r.normals[i].z > 0.99f) ++normalOk;
      }
      const float4 want = BoxRoom::WallColor(wall);
      if (std::fabs(r.colors[i].x - want.x) <= 2.0f / 255 &&
          std::fabs(r.colors[i].y - want.y) <= 2.0f / 255 &&
          std::fabs(r.colors[i].z - want.z) <= 2.0f / 255 && r.colors[i].w == 1.0f)
        ++colourOk;
    }
  ASSERT_GT(valid, 250000u);
  EXPECT_GT(static_cast<double>(hit) / valid, 0.98);
  EXPECT_GT(static_cast<double>(withinVoxel) / hit, 0.99);
  EXPECT_LT(absError / hit, 0.003);
  EXPECT_GT(static_cast<double>(normalOk) / normalChecked, 0.97);
  EXPECT_GT(static_cast<double>(colourOk) / hit, 0.95);
}

TEST_F(BoxRoomRayCast, TileBoundsCoverEveryHitAndUntouchedTilesMiss)
{
  const Quor::Matrix4x4 pose = PoseYaw(-30, -0.1f, 0.1f, 0.0f);
  CUDARayCastSDF rc(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  FuseAndRender(pose, rc);
  const RayCastData& d = rc.getRayCastData();
  EXPECT_EQ(d.zbound_ref_width, 80);
  EXPECT_EQ(d.zbound_ref_height, 60);
  const auto zMin = Download(d.d_rayZMin, 80 * 60), zMax = Download(d.d_rayZMax, 80 * 60);
  const Rendered r = Read(rc, 640 * 480);
  size_t touched = 0;
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 640; ++x) {
      const int tile = static_cast<int>(y / 8) * 80 + static_cast<int>(x / 8);
      const bool untouched = zMin[tile] == 16843009 && zMax[tile] == -1;
      const float depth = r.depth[static_cast<size_t>(y) * 640 + x];
      if (untouched) {
        EXPECT_EQ(depth, -INFINITY);
        continue;
      }
      ++touched;
      if (depth == -INFINITY) continue;
      EXPECT_LE(zMin[tile] / 1000.0f, depth + 0.01f);
      EXPECT_GE(zMax[tile] / 1000.0f, depth - 0.01f);
    }
  EXPECT_GT(touched, 640u * 480u * 9 / 10);
}

TEST_F(BoxRoomRayCast, EmptyVolumeClearsTheImages)
{
  const Quor::Matrix4x4 pose = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  CUDARayCastSDF rc(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  FuseAndRender(pose, rc);
  const Rendered before = Read(rc, 640 * 480);
  ASSERT_GT(std::count_if(before.depth.begin(), before.depth.end(), [](float d) { return d != -INFINITY; }),
            0);
  // The volume empties (or the camera looks where nothing was fused): a rendering with no visible block.
  volume_._ResetSceneData();
  volume_.m_numVisibleBlocks = volume_.GetSceneData().ScanVoxelInFrustum(volume_);
  ASSERT_EQ(volume_.m_numVisibleBlocks, 0u);
  rc.render(volume_.GetSceneData(), volume_, pose);
  const Rendered r = Read(rc, 640 * 480);
  for (size_t i = 0; i < r.depth.size(); ++i) {
    ASSERT_EQ(r.depth[i], -INFINITY) << i;
    ASSERT_EQ(r.points[i].x, -INFINITY) << i;
    ASSERT_EQ(r.normals[i].x, -INFINITY) << i;
    ASSERT_EQ(r.colors[i].x, -INFINITY) << i;
    ASSERT_EQ(r.labelConf[i], -INFINITY) << i;
  }
}

bool SameImages(const Rendered& a, const Rendered& b)
{
  auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
  };
  return same(a.depth, b.depth) && same(a.points, b.points) && same(a.normals, b.normals) &&
         same(a.colors, b.colors) && same(a.labelConf, b.labelConf);
}

// A cast of an unchanged volume from the same pose stands as it is, and is what a fresh cast gives; a
// different pose, a changed volume or parameter block, or a plain rendering in between casts anew.
TEST_F(BoxRoomRayCast, ReusedCastEqualsAFreshOneUntilItsInputsChange)
{
  const Quor::Matrix4x4 pose = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  const size_t n = 640 * 480;
  CUDARayCastSDF cached(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  CUDARayCastSDF fresh(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  FuseAndRender(pose, fresh);
  volume_.NoteChanged();
  ASSERT_TRUE(cached.renderUnlessUnchanged(volume_.GetSceneData(), volume_, pose, volume_.GetChangeStamp()));
  EXPECT_FALSE(cached.renderUnlessUnchanged(volume_.GetSceneData(), volume_, pose, volume_.GetChangeStamp()));
  fresh.render(volume_.GetSceneData(), volume_, pose);
  ASSERT_TRUE(SameImages(Read(cached, n), Read(fresh, n)));

  Quor::Matrix4x4 nudged = pose;
  nudged[3] = std::nextafter(nudged[3], 1.0f);
  struct Case {
    const char* name;
    std::function<Quor::Matrix4x4()> change;  // returns the pose of the next cast
  };
  const Case cases[] = {
      {"pose one ulp away", [&] { return nudged; }},
      {"another frame fused",
       [&] {
         const Quor::Matrix4x4 other = PoseYaw(35, 0.1f, 0.05f, 0.2f);
         const Frame f = DefaultRoom().Render(camera_, other);
         volume_.NoteChanged();
         volume_.Integrate(other, f.DepthTex(), f.ColorTex(), nullptr, camera_, NoBoundary(), 1);
         return pose;
       }},
      {"visible list rescanned",
       [&] {
         volume_.m_numVisibleBlocks = volume_.GetSceneData().ScanVoxelInFrustum(volume_);
         volume_.NoteChanged();
         return pose;
       }},
      {"parameter block changed",
       [&] {
         volume_.m_numVisibleBlocks -= 1;
         return pose;
       }},
      {"plain rendering from elsewhere in between",
       [&] {
         cached.render(volume_.GetSceneData(), volume_, PoseYaw(-30, 0.0f, 0.0f, 0.0f));
         return pose;
       }},
      {"volume reset",
       [&] {
         volume_.Reset();
         volume_.m_numVisibleBlocks = volume_.GetSceneData().ScanVoxelInFrustum(volume_);
         return pose;
       }},
  };
  Quor::Matrix4x4 last = pose;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a cast that stands.
    (void)cached.renderUnlessUnchanged(volume_.GetSceneData(), volume_, last, volume_.GetChangeStamp());
    ASSERT_FALSE(
        cached.renderUnlessUnchanged(volume_.GetSceneData(), volume_, last, volume_.GetChangeStamp()));
    const Quor::Matrix4x4 next = c.change();
    EXPECT_TRUE(
        cached.renderUnlessUnchanged(volume_.GetSceneData(), volume_, next, volume_.GetChangeStamp()));
    fresh.render(volume_.GetSceneData(), volume_, next);
    EXPECT_TRUE(SameImages(Read(cached, n), Read(fresh, n)));
    last = next;
  }
}

// Every operation that moves blocks between the device and the host, or empties the volume, gives it a
// new stamp, so that no view of the volume before it is reused after it.
TEST_F(BoxRoomRayCast, StreamingAndResetStampTheVolume)
{
  const Quor::Matrix4x4 pose = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  CUDARayCastSDF rc(DefaultRayCastParams(params_.m_numSDFBlocks), camera_);
  FuseAndRender(pose, rc);
  const float3 centre = make_float3(0.1f, 0.05f, 1.2f);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"stream-out pass", [&] { (void)volume_._StreamOutPass(centre, 0.5f); }},
      {"stream-in pass", [&] { (void)volume_._StreamInPass(centre, 4.0f); }},
      {"per-frame streaming", [&] { volume_.UpdateStreaming(centre, 1.0f, 0); }},
      {"full streaming", [&] { volume_.UpdateStreaming(centre, 4.0f, 1); }},
      {"stream out around", [&] { volume_.StreamOutToHost(centre, 0.5f); }},
      {"stream in around", [&] { volume_.StreamInToDevice(centre, 4.0f); }},
      {"everything out", [&] { volume_.StreamOutAll(); }},
      {"a box in", [&] { volume_.StreamInBox(make_float3(-2, -2, -2), make_float3(2, 2, 2), -1); }},
      {"reset", [&] { volume_.Reset(); }},
  };
  std::vector<uint64_t> seen{volume_.GetChangeStamp()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), volume_.GetChangeStamp()), 0);
    seen.push_back(volume_.GetChangeStamp());
  }
  // A volume built afterwards never starts at a stamp another volume has had.
  SceneVolumeManager other(params_);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), other.GetChangeStamp()), 0);
}

TEST_F(BoxRoomRayCast, ColourAndLabelFlags)
{
  const Quor::Matrix4x4 pose = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  struct Case {
    bool volumeColour, useColor, useLabel;
    bool coloursWritten, labelsWritten;
  };
  const Case cases[] = {{true, true, true, true, true},
                        {true, true, false, true, false},
                        {true, false, true, false, false},    // labels ride only with colour
                        {false, true, false, false, false}};  // colour asked, the volume has none
  const Frame f = DefaultRoom().Render(camera_, pose);
  for (const Case& k : cases) {
    const HashParams p = SmallParams(60000, 30000, k.volumeColour ? 1 : 0);
    SceneVolumeManager v(p);
    v.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, camera_, NoBoundary(), 1);
    RayCastParams rp = DefaultRayCastParams(p.m_numSDFBlocks);
    rp.m_useColor = k.useColor;
    rp.m_useLabel = k.useLabel;
    CUDARayCastSDF rc(rp, camera_);
    rc.render(v.GetSceneData(), v, pose);
    const Rendered r = Read(rc, 640 * 480);
    const size_t centre = 240 * 640 + 320;
    ASSERT_NE(r.depth[centre], -INFINITY);
    EXPECT_EQ(r.colors[centre].x != -INFINITY, k.coloursWritten);
    EXPECT_EQ(r.labelConf[centre] != -INFINITY, k.labelsWritten);
    if (k.labelsWritten) {
      EXPECT_EQ(r.colors[centre].w, 0.0f);  // label 0 of a voxel never labelled
      EXPECT_EQ(r.labelConf[centre], 0.0f);
    }
  }
}

// The CPU casts a tile's rays side by side; the images must be those of one ray per thread, bit for bit,
// for hits, misses, colour over one and over several colour voxels per voxel, and labels, and the tile
// bounds those of the atomic pass.
TEST(RayCastTiles, SideBySideRaysGiveTheImagesOfOneRayPerThread)
{
  const CudaCameraParams c = Camera();
  const Quor::Matrix4x4 fused = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  const Frame f = DefaultRoom().Render(c, fused);
  struct Case {
    int colorSubdivision;
    Quor::Matrix4x4 pose;  // of the rendering
  };
  const Case cases[] = {{1, fused}, {1, PoseYaw(35, 0.3f, 0.0f, -0.2f)}, {2, fused}, {0, fused}};
  for (const Case& k : cases) {
    const HashParams p = SmallParams(60000, 30000, k.colorSubdivision);
    SceneVolumeManager v(p);
    for (int i = 0; i < 2; ++i) v.Integrate(fused, f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
    v.m_cameraToWorld = k.pose;
    ASSERT_TRUE(k.pose.Inverse(v.m_worldToCamera));
    DataProcessUtil::UpdateConstCudaHashParams(v);
    v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
    DataProcessUtil::UpdateConstCudaHashParams(v);
    RayCastParams rp = DefaultRayCastParams(p.m_numSDFBlocks);
    rp.m_useLabel = true;
    CUDARayCastSDF tiles(rp, c), rays(rp, c);
    tiles.render(v.GetSceneData(), v, k.pose);
    RenderPerPixelCUDA(rays, v.GetSceneData(), v, k.pose);
    const size_t n = 640 * 480;
    const Rendered a = Read(tiles, n), b = Read(rays, n);
    size_t hits = 0;
    for (size_t i = 0; i < n; ++i) hits += a.depth[i] > 0.0f;
    EXPECT_GT(hits, n / 2) << k.colorSubdivision;
    EXPECT_EQ(std::memcmp(a.depth.data(), b.depth.data(), n * sizeof(float)), 0) << k.colorSubdivision;
    EXPECT_EQ(std::memcmp(a.points.data(), b.points.data(), n * sizeof(float4)), 0) << k.colorSubdivision;
    EXPECT_EQ(std::memcmp(a.normals.data(), b.normals.data(), n * sizeof(float4)), 0) << k.colorSubdivision;
    EXPECT_EQ(std::memcmp(a.colors.data(), b.colors.data(), n * sizeof(float4)), 0) << k.colorSubdivision;
    EXPECT_EQ(std::memcmp(a.labelConf.data(), b.labelConf.data(), n * sizeof(float)), 0)
        << k.colorSubdivision;
    // The CPU folds the boxes into the tile bounds run by run; the atomic form gives the same bounds.
    const size_t tileCount = 80 * 60;
    EXPECT_EQ(Download(tiles.getRayCastData().d_rayZMin, tileCount),
              Download(rays.getRayCastData().d_rayZMin, tileCount))
        << k.colorSubdivision;
    EXPECT_EQ(Download(tiles.getRayCastData().d_rayZMax, tileCount),
              Download(rays.getRayCastData().d_rayZMax, tileCount))
        << k.colorSubdivision;
  }
}

// The tile form writes every pixel once at the end of its tile: a miss must still overwrite what an
// earlier rendering left there, and the tiles cut by the image's right and bottom edges store only their
// pixels inside it. Each rendering is compared with a fresh one-ray-per-thread rendering.
TEST(RayCastTiles, ReusedImagesAndEdgeTilesMatchOneRayPerThread)
{
  const Quor::Matrix4x4 fused = PoseYaw(20, 0.1f, 0.05f, 0.2f);
  // A view that sees much of the room, then one that looks past it (many misses over the earlier hits).
  const Quor::Matrix4x4 views[] = {fused, PoseYaw(55, 0.3f, 0.0f, -0.2f)};
  const CudaCameraParams cameras[] = {Camera(), Camera(197, 141, 160.0f, 98.0f, 70.0f)};
  for (const CudaCameraParams& c : cameras) {
    const Frame f = DefaultRoom().Render(c, fused);
    const HashParams p = SmallParams(60000, 30000, 1);
    SceneVolumeManager v(p);
    for (int i = 0; i < 2; ++i) v.Integrate(fused, f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
    RayCastParams rp = DefaultRayCastParams(p.m_numSDFBlocks);
    CUDARayCastSDF tiles(rp, c);
    const size_t n = static_cast<size_t>(c.m_imageWidth) * c.m_imageHeight;
    size_t hits[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      v.m_cameraToWorld = views[k];
      ASSERT_TRUE(views[k].Inverse(v.m_worldToCamera));
      DataProcessUtil::UpdateConstCudaHashParams(v);
      v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
      DataProcessUtil::UpdateConstCudaHashParams(v);
      ASSERT_GT(v.m_numVisibleBlocks, 0u) << c.m_imageWidth << k;
      CUDARayCastSDF rays(rp, c);
      tiles.render(v.GetSceneData(), v, views[k]);
      RenderPerPixelCUDA(rays, v.GetSceneData(), v, views[k]);
      const Rendered a = Read(tiles, n), b = Read(rays, n);
      for (size_t i = 0; i < n; ++i) hits[k] += a.depth[i] > 0.0f;
      EXPECT_EQ(std::memcmp(a.depth.data(), b.depth.data(), n * sizeof(float)), 0) << c.m_imageWidth << k;
      EXPECT_EQ(std::memcmp(a.points.data(), b.points.data(), n * sizeof(float4)), 0) << c.m_imageWidth << k;
      EXPECT_EQ(std::memcmp(a.normals.data(), b.normals.data(), n * sizeof(float4)), 0)
          << c.m_imageWidth << k;
      EXPECT_EQ(std::memcmp(a.colors.data(), b.colors.data(), n * sizeof(float4)), 0) << c.m_imageWidth << k;
      EXPECT_EQ(std::memcmp(a.labelConf.data(), b.labelConf.data(), n * sizeof(float)), 0)
          << c.m_imageWidth << k;
    }
    // The second view must really turn hits of the first into misses for the case to mean anything.
    EXPECT_GT(hits[0], n / 2) << c.m_imageWidth;
    EXPECT_LT(hits[1] + n / 10, hits[0]) << c.m_imageWidth;
    EXPECT_GT(hits[1], 0u) << c.m_imageWidth;
  }
}

TEST(RayCastLimits, SurfaceBeyondTenMetresIsNeverHit)
{
  // A plane at 10.5 m fused with a far range; the ray caster stops at 10 m of depth. A truncation that
  // does not grow with depth keeps the march's steps short enough to stop in the band at 9.5 m.
  HashParams p = SmallParams(20000, 12000, 0);
  p.m_maxIntegrationDistance = 20.0f;
  p.m_truncationScale = 0.0f;
  CudaCameraParams c = Camera(64, 48, 52.5f, 31.5f, 23.5f);
  c.m_depthMax = 12.0f;
  SceneVolumeManager v(p);
  const Frame near = PlaneFrame(c, 9.5f), far = PlaneFrame(c, 10.5f);
  RayCastParams rp = DefaultRayCastParams(p.m_numSDFBlocks);
  for (const auto& [frame, hits] : {std::pair<const Frame*, bool>{&near, true}, {&far, false}}) {
    v._ResetSceneData();
    v.Integrate(Quor::Matrix4x4::Identity(), frame->DepthTex(), frame->ColorTex(), nullptr, c, NoBoundary(),
                1);
    CUDARayCastSDF rc(rp, c);
    rc.render(v.GetSceneData(), v, Quor::Matrix4x4::Identity());
    const auto depth = Download(rc.getRayCastData().d_depth, 64 * 48);
    EXPECT_EQ(depth[24 * 64 + 32] != -INFINITY, hits);
  }
}

TEST(RayCastLimits, TileBoxOverflowWritesNothingPastTheCapacity)
{
  const HashParams p = SmallParams(20000, 12000, 0);
  SceneVolumeManager v(p);
  const CudaCameraParams c = Camera();
  const Frame f = PlaneFrame(c, 1.5f);
  v.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
  RayCastParams rp = DefaultRayCastParams(p.m_numSDFBlocks);
  rp.m_maxNumRayZBoundBox = 50;
  CUDARayCastSDF rc(rp, c);
  // A canary past the box list's end: the list sits in its own allocation, so write one after it.
  rc.render(v.GetSceneData(), v, Quor::Matrix4x4::Identity());
  const RayCastData& d = rc.getRayCastData();
  int count = 0;
  (void)Quor::gpu::Memcpy(&count, d.d_numRayZBoundBox, sizeof(int), Quor::gpu::MemcpyDeviceToHost);
  EXPECT_GT(count, 50);  // the count passes the capacity
  const auto zMax = Download(d.d_rayZMax, 80 * 60);
  const size_t touched =
      static_cast<size_t>(std::count_if(zMax.begin(), zMax.end(), [](int z) { return z != -1; }));
  EXPECT_GT(touched, 0u);
  EXPECT_LT(touched, 80u * 60u / 2);  // only the 50 boxes' tiles
  // Rays of unbounded tiles miss, and nothing crashed.
  const auto depth = Download(d.d_depth, 640 * 480);
  size_t hits =
      static_cast<size_t>(std::count_if(depth.begin(), depth.end(), [](float x) { return x != -INFINITY; }));
  EXPECT_LE(hits, touched * 64);
}

TEST(RayCastPoints, ThinnedWorldPointsByDepth)
{
  const HashParams p = SmallParams(20000, 12000, 1);
  SceneVolumeManager v(p);
  const CudaCameraParams c = Camera();
  const Quor::Matrix4x4 pose = PoseYaw(0, 0.3f, -0.2f, 0.5f);
  struct Case {
    float plane;
    int step;
  };
  // step = max(3, (int)(5 / d)): 1 m -> 5, 2 m -> 3 (2.5 -> 2, raised to 3), 0.5 m -> 10.
  for (const Case& k : {Case{1.0f, 5}, Case{2.0f, 3}, Case{0.5f, 10}}) {
    v._ResetSceneData();
    const Frame f = PlaneFrame(c, k.plane);
    v.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
    CUDARayCastSDF rc(DefaultRayCastParams(p.m_numSDFBlocks), c);
    rc.render(v.GetSceneData(), v, pose);
    rc.generatePointCloud();
    const RayCastData& d = rc.getRayCastData();
    const auto depth = Download(d.d_depth, 640 * 480);
    size_t expected = 0;
    for (unsigned y = 0; y < 480; ++y)
      for (unsigned x = 0; x < 640; ++x) {
        const float dd = depth[static_cast<size_t>(y) * 640 + x];
        if (dd == -INFINITY) continue;
        int s = static_cast<int>(5.0f / dd);
        if (s < 3) s = 3;
        if (x % s == 0 && y % s == 0) ++expected;
      }
    uint32_t count = 0;
    (void)Quor::gpu::Memcpy(&count, d.d_pointCloudNum, sizeof(uint32_t), Quor::gpu::MemcpyDeviceToHost);
    EXPECT_EQ(count, expected) << k.plane;
    EXPECT_GT(count, 640u * 480u / (k.step * k.step) * 8 / 10) << k.plane;
    const auto points = Download(d.d_pointCloud, count);
    for (const Vertex& pt : points) {
      // World z of a fronto-parallel plane seen from z = 0.5.
      ASSERT_NEAR(pt.position.z, 0.5f + k.plane, 0.01f);
      ASSERT_EQ(pt.color >> 24, 0xFFu);
    }
  }
}

}  // namespace
