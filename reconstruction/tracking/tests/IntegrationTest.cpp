// Fusion of depth and colour frames: blocks along the truncation band, the signed distance along the
// viewing axis, the observation weights, colour subdivisions, and results that do not depend on the
// number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "SceneVolumeKernels.h"
#include "VolumeReferencePaths.h"
#include "VolumeTestSupport.h"

using namespace voltest;

namespace {

constexpr float kPlane = 1.5f;
const float kTrunc = 0.06f + 0.04f * kPlane;  // truncation at the plane

// The voxel column on the optical axis: world (0, 0, k voxels), seen by pixel (320, 240).
const Voxel_sdf32* AxisVoxel(const VolumeSnapshot& s, const HashParams& p, int k)
{
  return s.VoxelAt(p, 0, 0, k);
}

int Integrate(SceneVolumeManager& v, const Frame& f, const CudaCameraParams& c, const Quor::Matrix4x4& pose,
              int mode = 1, const float4* mask = nullptr)
{
  return v.Integrate(pose, f.DepthTex(), f.ColorTex(), mask, c, NoBoundary(), mode);
}

TEST(VolumeFusion, PlaneAllocatesTheTruncationBandAndFusesALinearDistance)
{
  const HashParams p = SmallParams();
  SceneVolumeManager v(p);
  const CudaCameraParams c = Camera();
  const Frame f = PlaneFrame(c, kPlane);
  Integrate(v, f, c, Quor::Matrix4x4::Identity());
  const VolumeSnapshot s = Snapshot(v);
  ASSERT_GT(s.AllocatedCount(), 0u);
  // Every block lies on a ray segment of [d - t, d + t]: block z between 1.38 and 1.62 m.
  std::set<int> zs;
  for (const BlockIndex& e : s.entries)
    if (e.firstVoxel >= 0) zs.insert(e.blockPos.z);
  EXPECT_EQ(zs, (std::set<int>{17, 18, 19, 20}));
  EXPECT_EQ(v.GetHeapFreeCount(), p.m_numSDFBlocks - s.AllocatedCount());
  EXPECT_EQ(v.CheckFreeList(), "");

  const int surface = 150;
  for (int k = 139; k <= 161; ++k) {
    const Voxel_sdf32* vx = AxisVoxel(s, p, k);
    ASSERT_NE(vx, nullptr) << k;
    const float expected = kPlane - 0.01f * static_cast<float>(k);
    EXPECT_NEAR(vx->sdf / 32767.0f, expected, 2e-4f) << k;
    EXPECT_EQ(vx->weight, 3) << k;  // max(1, (1 - dn) 1.5 x 3) = 3.125 -> 3
  }
  EXPECT_NEAR(AxisVoxel(s, p, surface)->sdf / 32767.0f, 0.0f, 2e-4f);
  // In front of the band the distance is clamped to t; behind it the voxels are untouched.
  for (int k : {136, 137}) EXPECT_NEAR(AxisVoxel(s, p, k)->sdf / 32767.0f, kTrunc, 2e-4f) << k;
  for (int k : {163, 165, 167}) {
    EXPECT_EQ(AxisVoxel(s, p, k)->weight, 0) << k;
    EXPECT_EQ(AxisVoxel(s, p, k)->sdf, 32767) << k;
  }
}

TEST(VolumeFusion, ObservationWeightsWithAndWithoutRegionWeighting)
{
  struct Case {
    bool region;
    unsigned weightMax;
    int frames;
    int centre;   // weight of the axis voxel (pixel 320, 240)
    int outside;  // weight of a voxel seen at column 100
  };
  const Case cases[] = {{false, 255, 1, 3, 3}, {false, 255, 2, 6, 6}, {true, 255, 1, 4, 1},
                        {true, 255, 3, 12, 3}, {false, 5, 2, 5, 5},   {true, 10, 3, 10, 3}};
  const CudaCameraParams c = Camera();
  const Frame f = PlaneFrame(c, kPlane);
  // Column 100 at the plane: x = (100 - 319.5) / 525 * 1.5 = -0.627 m, voxel -63 projects to column 100.
  const int outsideVoxel = -63;
  for (const Case& k : cases) {
    HashParams p = SmallParams();
    p.m_integrationRegionWeightEnabled = k.region;
    p.m_integrationWeightMax = k.weightMax;
    SceneVolumeManager v(p);
    for (int i = 0; i < k.frames; ++i) Integrate(v, f, c, Quor::Matrix4x4::Identity());
    const VolumeSnapshot s = Snapshot(v);
    const Voxel_sdf32* centre = s.VoxelAt(p, 0, 0, 150);
    const Voxel_sdf32* outside = s.VoxelAt(p, outsideVoxel, 0, 150);
    ASSERT_NE(centre, nullptr);
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(centre->weight, k.centre) << k.region << " " << k.frames;
    EXPECT_EQ(outside->weight, k.outside) << k.region << " " << k.frames;
  }
}

TEST(VolumeFusion, ColourOnlyForTheSupportedSubdivisions)
{
  // A narrow camera: a few blocks, so that the colour pool of subdivision 8 stays small.
  const CudaCameraParams c = Camera(16, 12, 52.5f, 7.5f, 5.5f);
  const Frame f = PlaneFrame(c, kPlane);
  for (int N : {0, 1, 2, 3, 4, 8}) {
    const HashParams p = SmallParams(2000, 200, N);
    SceneVolumeManager v(p);
    Integrate(v, f, c, Quor::Matrix4x4::Identity());
    const VolumeSnapshot s = Snapshot(v);
    const Voxel_sdf32* axis = s.VoxelAt(p, 0, 0, 150);
    ASSERT_NE(axis, nullptr) << N;
    // Subdivision 3 has no kernel: nothing at all is fused.
    EXPECT_EQ(axis->weight, N == 3 ? 0 : 3) << N;
    if (N == 0 || N == 3) {
      for (const Voxel_color& col : s.colors) ASSERT_EQ(col.weight, 0) << N;
      continue;
    }
    // The colour voxel at world (0, 0, 1.5): colour index 150 N on z, in block floor(150 N / 8N).
    const int edge = 8 * N, cz = 150 * N;
    const int bz = cz / edge;
    const BlockIndex* entry = nullptr;
    for (const BlockIndex& e : s.entries)
      if (e.firstVoxel >= 0 && e.blockPos.x == 0 && e.blockPos.y == 0 && e.blockPos.z == bz) entry = &e;
    ASSERT_NE(entry, nullptr) << N;
    const size_t base = static_cast<size_t>(entry->firstVoxel / 512) * 512 * N * N * N;
    const Voxel_color& col = s.colors[base + static_cast<size_t>((cz - bz * edge) * edge * edge)];
    // Pixel 8 at the plane lies in an even checker square: (0.1, 0.3, 0.9) -> (25, 76, 229).
    EXPECT_EQ(col.r, 25) << N;
    EXPECT_EQ(col.g, 76) << N;
    EXPECT_EQ(col.b, 229) << N;
    EXPECT_EQ(col.weight, 1) << N;  // max(1, (1 - 10 dn) 255) with dn = 0.31
  }
}

TEST(VolumeFusion, RaysAlongAnAxisStillAllocate)
{
  // Principal point on a pixel: the ray of pixel (320, 240) has x and y components of exactly 0.
  const CudaCameraParams c = Camera(640, 480, 525.0f, 320.0f, 240.0f);
  Frame f = PlaneFrame(c, kPlane);
  std::fill(f.depth.begin(), f.depth.end(), -INFINITY);
  f.depth[240 * 640 + 320] = kPlane;
  f.Upload();
  SceneVolumeManager v(SmallParams());
  Integrate(v, f, c, Quor::Matrix4x4::Identity());
  std::set<int> zs;
  for (const BlockIndex& e : Snapshot(v).entries)
    if (e.firstVoxel >= 0) {
      EXPECT_EQ(e.blockPos.x, 0);
      EXPECT_EQ(e.blockPos.y, 0);
      zs.insert(e.blockPos.z);
    }
  EXPECT_EQ(zs, (std::set<int>{17, 18, 19, 20}));
}

TEST(VolumeFusion, MaskedPixelsAllocateNothingButExistingBlocksAreFused)
{
  const CudaCameraParams c = Camera();
  const Frame f = PlaneFrame(c, kPlane);
  Quor::gpu::DeviceBuffer<float4> mask(640 * 480);
  std::vector<float4> m(640 * 480, make_float4(-INFINITY, 0, 0, 0));
  (void)mask.Upload(m.data(), m.size());
  const HashParams p = SmallParams();
  SceneVolumeManager v(p);
  Integrate(v, f, c, Quor::Matrix4x4::Identity(), 1, mask.data());
  EXPECT_EQ(Snapshot(v).AllocatedCount(), 0u);
  Integrate(v, f, c, Quor::Matrix4x4::Identity(), 1);
  Integrate(v, f, c, Quor::Matrix4x4::Identity(), 1, mask.data());
  EXPECT_EQ(Snapshot(v).VoxelAt(p, 0, 0, 150)->weight, 6);
}

// ---------------------------------------------------------------------------------------------------
// Independence of the thread count

// The frames of a short path through the box room.
std::vector<Quor::Matrix4x4> RoomPath()
{
  return {PoseYaw(20, 0.1f, 0.05f, 0.2f), PoseYaw(28, 0.15f, 0.05f, 0.18f), PoseYaw(40, 0.2f, 0.0f, 0.1f),
          PoseYaw(-30, -0.1f, 0.1f, 0.0f)};
}

// The same steps as Integrate, with the kernels' portable forms.
void IntegrateReference(SceneVolumeManager& v, const Frame& f, const CudaCameraParams& c,
                        const Quor::Matrix4x4& pose, int mode, const float4* mask = nullptr)
{
  const BoundaryParams b = NoBoundary();
  DataProcessUtil::UpdateConstCudaBoundaryParams(b);
  DataProcessUtil::UpdateConstCudaCameraParams(c);
  v.m_cameraToWorld = pose;
  ASSERT_TRUE(pose.Inverse(v.m_worldToCamera));
  DataProcessUtil::UpdateConstCudaHashParams(v);
  uint32_t before = v.GetHeapFreeCount();
  for (;;) {
    UnlockBucketMutexCUDA(v.GetSceneData(), v);
    AllocateVoxelBlocksPerPixelCUDA(v.GetSceneData(), f.DepthTex(), mask, c, nullptr, b);
    const uint32_t after = v.GetHeapFreeCount();
    if (mode == 0 || after == before) break;
    before = after;
  }
  v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
  DataProcessUtil::UpdateConstCudaHashParams(v);
  UpdateVoxelsBlockKernelCUDA(v.GetSceneData(), v, f.DepthTex(), f.ColorTex());
}

TEST(VolumeDeterminism, OneAndEightThreadsGiveTheSameBlocksAndVoxels)
{
  const CudaCameraParams c = Camera();
  const BoxRoom room = DefaultRoom();
  const HashParams p = SmallParams(60000, 30000, 1);
  std::vector<Frame> frames;
  for (const auto& pose : RoomPath()) frames.push_back(room.Render(c, pose));
  // Masked frames (after the first) allocate at a pattern of pixels only, and a masked pixel also walks
  // the corner blocks of the points near its depth.
  std::vector<float4> pattern(640 * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      pattern[static_cast<size_t>(y) * 640 + x] =
          make_float4((x / 7 + y / 5) % 3 != 0 ? 0.0f : -INFINITY, 0, 0, 0);
  Quor::gpu::DeviceBuffer<float4> maskBuffer(640 * 480);
  (void)maskBuffer.Upload(pattern.data(), pattern.size());
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    auto Run = [&](int threads, bool reference) {
      ScopedThreads t(threads);
      SceneVolumeManager v(p);
      const auto path = RoomPath();
      for (size_t i = 0; i < path.size(); ++i) {
        const int mode = i == 0 ? 1 : 0;
        const float4* mask = masked && i > 0 ? maskBuffer.data() : nullptr;
        if (reference)
          IntegrateReference(v, frames[i], c, path[i], mode, mask);
        else
          Integrate(v, frames[i], c, path[i], mode, mask);
      }
      EXPECT_EQ(v.CheckFreeList(), "") << threads << " threads";
      return Snapshot(v);
    };
    const VolumeSnapshot one = Run(1, false), eight = Run(8, false), reference = Run(1, true);
    ASSERT_GT(one.AllocatedCount(), 3000u);
    const auto a = one.Blocks(p), b = eight.Blocks(p), r = reference.Blocks(p);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), r.size());
    auto Same = [](const std::pair<std::vector<Voxel_sdf32>, std::vector<Voxel_color>>& x,
                   const std::pair<std::vector<Voxel_sdf32>, std::vector<Voxel_color>>& y) {
      return std::memcmp(x.first.data(), y.first.data(), x.first.size() * sizeof(Voxel_sdf32)) == 0 &&
             x.second.size() == y.second.size() &&
             std::memcmp(x.second.data(), y.second.data(), x.second.size() * sizeof(Voxel_color)) == 0;
    };
    size_t differing8 = 0, differingRef = 0;
    for (const auto& [key, blk] : a) {
      auto ib = b.find(key);
      auto ir = r.find(key);
      ASSERT_TRUE(ib != b.end());
      ASSERT_TRUE(ir != r.end());
      if (!Same(blk, ib->second)) ++differing8;
      if (!Same(blk, ir->second)) ++differingRef;
    }
    EXPECT_EQ(differing8, 0u);
    EXPECT_EQ(differingRef, 0u);
    // On one thread the CPU's allocation builds the very table of the per-pixel kernel, slot for slot.
    ASSERT_EQ(one.entries.size(), reference.entries.size());
    size_t differingEntries = 0;
    for (size_t i = 0; i < one.entries.size(); ++i) {
      const BlockIndex &x = one.entries[i], &y = reference.entries[i];
      if (!(x.blockPos.x == y.blockPos.x && x.blockPos.y == y.blockPos.y && x.blockPos.z == y.blockPos.z &&
            x.firstVoxel == y.firstVoxel && x.listOffset == y.listOffset && x.labelMask == y.labelMask))
        ++differingEntries;
    }
    EXPECT_EQ(differingEntries, 0u);
  }
}

// The CPU fuses a block's voxels eight at a time; the voxels must be those of the per-voxel kernel, bit
// for bit, with and without colour, with colour voxels of their own size, and with region weighting.
TEST(VolumeFusion, VectorisedFusionGivesTheVoxelsOfTheBlockKernel)
{
  const CudaCameraParams c = Camera();
  const BoxRoom room = DefaultRoom();
  const std::vector<Quor::Matrix4x4> path = {PoseYaw(20, 0.1f, 0.05f, 0.2f), PoseYaw(35, 0.3f, 0.0f, -0.2f)};
  std::vector<Frame> frames;
  for (const auto& pose : path) frames.push_back(room.Render(c, pose));
  struct Case {
    int colorSubdivision;
    bool regionWeight;
  };
  for (const Case k : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    HashParams p = SmallParams(60000, 30000, k.colorSubdivision);
    p.m_integrationRegionWeightEnabled = k.regionWeight;
    auto Run = [&](bool reference) {
      SceneVolumeManager v(p);
      for (size_t i = 0; i < path.size(); ++i) {
        if (reference)
          IntegrateReference(v, frames[i], c, path[i], 1);
        else
          Integrate(v, frames[i], c, path[i], 1);
      }
      return Snapshot(v).Blocks(p);
    };
    const auto fast = Run(false), reference = Run(true);
    ASSERT_GT(fast.size(), 1000u) << k.colorSubdivision;
    ASSERT_EQ(fast.size(), reference.size()) << k.colorSubdivision;
    size_t differing = 0, fused = 0;
    for (const auto& [key, blk] : fast) {
      const auto it = reference.find(key);
      ASSERT_TRUE(it != reference.end());
      const auto& ref = it->second;
      for (const Voxel_sdf32& x : blk.first) fused += x.weight > 0;
      if (std::memcmp(blk.first.data(), ref.first.data(), blk.first.size() * sizeof(Voxel_sdf32)) != 0 ||
          blk.second.size() != ref.second.size() ||
          (!blk.second.empty() &&
           std::memcmp(blk.second.data(), ref.second.data(), blk.second.size() * sizeof(Voxel_color)) != 0))
        ++differing;
    }
    EXPECT_GT(fused, 100000u) << k.colorSubdivision;
    EXPECT_EQ(differing, 0u) << k.colorSubdivision << " " << k.regionWeight;
  }
}

}  // namespace

#if defined(__AVX2__)
namespace {

namespace gpu = Quor::gpu;
using namespace VoxelHash;

// Depths that exercise every test of a depth pixel: none, not a number, outside the sensor range, past
// the fused distance, and ordinary ones.
float PickDepth(std::mt19937& rng)
{
  std::uniform_real_distribution<float> u(0.2f, 4.5f);
  switch (rng() % 12) {
    case 0:
      return -INFINITY;
    case 1:
      return std::nanf("");
    case 2:
      return 0.4f;  // the sensor's nearest
    case 3:
      return 3.0f;  // the fused distance itself, which is not fused
    default:
      return u(rng);
  }
}

Quor::Matrix4x4 RandomPose(std::mt19937& rng)
{
  std::uniform_real_distribution<float> a(-3.1f, 3.1f), t(-2.0f, 2.0f);
  const float yaw = a(rng), pitch = a(rng) * 0.5f;
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const float m[16] = {cy,  sy * sp, sy * cp, t(rng), 0, cp, -sp, t(rng),
                       -sy, cy * sp, cy * cp, t(rng), 0, 0,  0,   1};
  return Quor::Matrix4x4::FromRowMajor(m);
}

}  // namespace

// The allocation sets up and walks the eight rays of a tile row side by side; each lane's walk must be the
// one the per-pixel form sets up, bit for bit, a lane must walk exactly when that pixel allocates, and the
// blocks must come in the order of the per-pixel walks, ray after ray. The identity pose and principal
// points on pixel centres give direction components of exactly 0. The walk that leaves out a lane's
// repeats of the lane before must still meet every block first where the full walk does. The surface
// boxes of a masked row's pixels, worked out side by side, are the per-pixel ones.
TEST(VolumeAllocation, VectorisedRaySetupGivesThePerPixelWalks)
{
  constexpr int kW = 64, kH = 16;
  std::mt19937 rng(7);
  std::vector<float> depth(kW * kH);
  const gpu::Texture2D<float> tex(depth.data(), kW, kH, kW * sizeof(float));
  struct Case {
    float voxelSize;
    float mx, my;
    bool identity;
  };
  size_t walked = 0, compared = 0, longest = 0, meetings = 0, kept = 0, boxesLeaving = 0;
  auto FirstMeetings = [](const std::vector<int3>& blocks) {
    std::vector<int3> first;
    for (const int3& b : blocks)
      if (std::none_of(first.begin(), first.end(), [&](const int3& f) { return SamePos(f, b); }))
        first.push_back(b);
    return first;
  };
  for (const Case k : {Case{0.01f, 20.0f, 8.0f, true}, Case{0.01f, 31.5f, 7.5f, false},
                       Case{0.004f, 9.0f, 3.0f, false}, Case{0.05f, 40.0f, 12.0f, true}}) {
    HashParams p = SmallParams();
    p.m_voxelSize = k.voxelSize;
    const CudaCameraParams c = Camera(kW, kH, 30.0f, k.mx, k.my);
    for (int pose = 0; pose < 40; ++pose) {
      p.m_cameraToWorld = k.identity && pose % 2 == 0 ? Quor::Matrix4x4::Identity() : RandomPose(rng);
      for (float& d : depth) d = PickDepth(rng);
      for (int y = 0; y < kH; ++y)
        for (int x0 = 0; x0 < kW; x0 += 8) {
          RayWalkLanes walks;
          const unsigned lanes = PixelRayWalksAVX2(p, c, depth.data() + y * kW, x0, y, 0xFFu, walks);
          alignas(32) int lo[3][8], hi[3][8];
          const unsigned boxes = SurfaceBlockBoxesAVX2(p, c, depth.data() + y * kW, x0, y, lanes, lo, hi);
          std::vector<int3> sideBySide, oneByOne, withoutRepeats;
          WalkRaysAVX2(walks, lanes, [&](int3 b) { sideBySide.push_back(b); });
          WalkRaysAVX2<true>(walks, lanes, [&](int3 b) { withoutRepeats.push_back(b); });
          for (int l = 0; l < 8; ++l) {
            float3 S, E;
            RayWalk w{};
            const bool expected =
                PixelRaySegment(p, c, tex, nullptr, x0 + l, y, S, E) && SetupRayWalk(p, S, E, w);
            ASSERT_EQ(((lanes >> l) & 1u) != 0, expected) << "pixel " << x0 + l << ", " << y;
            if (!expected) continue;
            ++walked;
            const RayWalk lane = LaneWalk(walks, l);
            compared += std::memcmp(&w, &lane, sizeof(RayWalk)) == 0;
            // The masked pixel's surface box, eight at a time as one by one.
            int3 bl, bh;
            const bool leaves = SurfaceBlockBox(p, c, depth[y * kW + x0 + l], x0 + l, y, bl, bh);
            ASSERT_EQ(((boxes >> l) & 1u) != 0, leaves) << "pixel " << x0 + l << ", " << y;
            ASSERT_TRUE(SamePos(bl, make_int3(lo[0][l], lo[1][l], lo[2][l])) &&
                        SamePos(bh, make_int3(hi[0][l], hi[1][l], hi[2][l])))
                << "pixel " << x0 + l << ", " << y;
            boxesLeaving += leaves;
            const size_t before = oneByOne.size();
            WalkRay(w, [&](int3 b) { oneByOne.push_back(b); });
            longest = std::max(longest, oneByOne.size() - before);
          }
          ASSERT_EQ(sideBySide.size(), oneByOne.size());
          for (size_t i = 0; i < oneByOne.size(); ++i)
            ASSERT_TRUE(SamePos(sideBySide[i], oneByOne[i])) << "block " << i << " of row " << y;
          const std::vector<int3> first = FirstMeetings(sideBySide),
                                  firstKept = FirstMeetings(withoutRepeats);
          ASSERT_EQ(first.size(), firstKept.size()) << "row " << y;
          for (size_t i = 0; i < first.size(); ++i)
            ASSERT_TRUE(SamePos(first[i], firstKept[i])) << "first meeting " << i << " of row " << y;
          meetings += sideBySide.size();
          kept += withoutRepeats.size();
        }
    }
  }
  EXPECT_GT(walked, 10000u);
  EXPECT_EQ(compared, walked);
  // Some surface boxes stay in their point's block and some leave it.
  EXPECT_GT(boxesLeaving, 0u);
  EXPECT_LT(boxesLeaving, walked);
  // Rays longer than the side-by-side rounds were walked too.
  EXPECT_GT(longest, 24u);
  // Random depths leave neighbouring rays little in common, yet some repeats were left out.
  EXPECT_LT(kept, meetings);
}

// The fusion's samples of a frame go eight pixels at a time; each must be the per-pixel sample, byte for
// byte, with and without colour and region weighting, across the edges of the weighted centre region,
// and with colours out of range. A colour too large for the vector conversion leaves the eight pixels to
// the per-pixel form.
TEST(VolumeFusion, VectorisedSamplesGiveThePerPixelSamples)
{
  constexpr int kW = 640, kH = 480;
  std::mt19937 rng(11);
  std::vector<float> depth(kW * kH);
  std::vector<float4> color(kW * kH);
  std::uniform_real_distribution<float> u(-0.2f, 1.2f);
  auto channel = [&]() {
    switch (rng() % 16) {
      case 0:
        return -INFINITY;
      case 1:
        return std::nanf("");
      default:
        return u(rng);
    }
  };
  for (int i = 0; i < kW * kH; ++i) {
    depth[i] = PickDepth(rng);
    color[i] = make_float4(channel(), channel(), channel(), 1.0f);
  }
  // One fused pixel whose red overflows the conversion.
  depth[200 * kW + 300] = 1.0f;
  color[200 * kW + 300].x = 1e8f;
  const gpu::Texture2D<float> dTex(depth.data(), kW, kH, kW * sizeof(float));
  const gpu::Texture2D<float4> cTex(color.data(), kW, kH, kW * sizeof(float4));
  const CudaCameraParams c = Camera();
  size_t samples = 0, same = 0, refused = 0;
  for (const bool region : {false, true})
    for (const bool withColor : {false, true}) {
      HashParams p = SmallParams();
      p.m_integrationWeightSample = region ? 10 : 3;
      for (const int y : {0, 119, 120, 200, 359, 360, 479}) {
        for (int x0 = 0; x0 < kW; x0 += 8) {
          FusionSample fast[kW];
          const float* dRow = depth.data() + y * kW;
          const float4* cRow = withColor ? color.data() + y * kW : nullptr;
          const bool fused = ScalarFormsFuseProducts();
          const bool done =
              region ? (fused ? MakeFusionSamplesAVX2<true, true>(p, c, dRow, cRow, x0, y, fast)
                              : MakeFusionSamplesAVX2<true, false>(p, c, dRow, cRow, x0, y, fast))
                     : (fused ? MakeFusionSamplesAVX2<false, true>(p, c, dRow, cRow, x0, y, fast)
                              : MakeFusionSamplesAVX2<false, false>(p, c, dRow, cRow, x0, y, fast));
          const bool overflowing = withColor && y == 200 && x0 == 296;
          EXPECT_EQ(done, !overflowing) << x0 << ", " << y;
          if (!done) {
            ++refused;
            continue;
          }
          for (int x = x0; x < x0 + 8; ++x) {
            const FusionSample ref = region ? MakeFusionSample<true>(p, c, dTex, cTex, withColor, x, y)
                                            : MakeFusionSample<false>(p, c, dTex, cTex, withColor, x, y);
            ++samples;
            same += std::memcmp(&ref, &fast[x], sizeof(FusionSample)) == 0;
          }
        }
      }
    }
  EXPECT_EQ(refused, 2u);
  EXPECT_GT(samples, 10000u);
  EXPECT_EQ(same, samples);
}
#endif
