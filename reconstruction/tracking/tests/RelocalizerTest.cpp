// Keyframes and relocalisation: the new-keyframe test and its strict thresholds, keyframes added from two
// threads, candidates nearest to the last good pose, the relocaliser's construction with and without a
// navigator, its state sequence up to the give-up, the score rules of the candidate loop, and a camera
// found again in a fused room after frames were lost.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "../../common/tests/ReconEvents.h"
#include "CUDAIterativeClosestPoint.h"
#include "Relocalizer.h"
#include "VolumeTestSupport.h"

using namespace voltest;
using Quor::Matrix4x4;

namespace {

bool IsLost(const Matrix4x4& m)
{
  for (float v : m.entries)
    if (v != -INFINITY) return false;
  return true;
}

// Rotation angle (from the skew part and the trace, so that small angles keep their digits) and
// translation length of a * inverse(b).
void PoseError(const Matrix4x4& a, const Matrix4x4& b, double& degrees, double& metres)
{
  Matrix4x4 bi;
  b.Inverse(bi);
  const Matrix4x4 e = a * bi;
  const double sx = 0.5 * (double(e.entries[9]) - e.entries[6]),
               sy = 0.5 * (double(e.entries[2]) - e.entries[8]),
               sz = 0.5 * (double(e.entries[4]) - e.entries[1]);
  const double c = 0.5 * (double(e.entries[0]) + e.entries[5] + e.entries[10] - 1.0);
  degrees = std::atan2(std::sqrt(sx * sx + sy * sy + sz * sz), c) * 180.0 / M_PI;
  metres = std::sqrt(double(e.entries[3]) * e.entries[3] + double(e.entries[7]) * e.entries[7] +
                     double(e.entries[11]) * e.entries[11]);
}

// A navigator that answers fixed candidates.
class FixedNavigator : public Navigator {
public:
  bool IsInitialized() override { return true; }
  void QueryCandidates(std::vector<int>& ids, std::vector<Matrix4x4>& poses, std::vector<float>& scores,
                       const uchar4*, int mode) override
  {
    lastMode = mode;
    for (size_t i = 0; i < candidates.size(); ++i) {
      ids.push_back(static_cast<int>(i));
      poses.push_back(candidates[i].second);
      scores.push_back(candidates[i].first);
    }
  }
  std::vector<std::pair<float, Matrix4x4>> candidates;
  int lastMode = -1;
};

class KeyframesAndRelocalisation : public recontest::EventTest {};

RayCastParams RayCastDefaults(uint32_t numSDFBlocks)
{
  RayCastParams r{};
  r.m_viewMatrix = Matrix4x4::Identity();
  r.m_viewMatrixInverse = Matrix4x4::Identity();
  r.m_maxNumRayZBoundBox = 15 * numSDFBlocks;
  r.m_minDepth = 0.4f;
  r.m_maxDepth = 4.0f;
  r.m_rayIncrement = 0.8f * 0.06f;
  r.m_thresSampleDist = r.m_rayIncrement * 50.5f;
  r.m_thresDist = r.m_rayIncrement * 50.0f;
  r.m_useColor = false;
  r.m_useLabel = false;
  return r;
}

void DefaultLevels(CUDAIterativeClosestPoint& icp)
{
  icp.SetLevelParams({8, 6, 6}, {1, 1, 1}, {0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f},
                     {0.01f, 0.01f, 0.01f}, {0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f});
}

// The box room fused from a few poses, a ray caster and a tracker for it. The cameras stand a metre back
// from the room's centre, so that every view holds walls of all three directions (from the centre a view
// holds little but the front wall, along which the alignment could slide).
constexpr float kBack = -1.0f;

struct FusedRoom {
  CudaCameraParams camera = Camera();
  SceneVolumeManager volume{SmallParams(20000, 12000, 0)};
  CUDARayCastSDF rayCaster{RayCastDefaults(12000), camera};
  CUDAIterativeClosestPoint icp{camera.m_imageWidth, camera.m_imageHeight, 3};
  BoxRoom room = DefaultRoom();

  FusedRoom()
  {
    icp.SetCameraParams(camera);
    DefaultLevels(icp);
    for (float yaw : {-30.0f, -15.0f, 0.0f, 15.0f, 30.0f}) {
      const Matrix4x4 pose = PoseYaw(yaw, 0.0f, 0.0f, kBack);
      const Frame f = room.Render(camera, pose);
      volume.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, camera, NoBoundary(), 1);
    }
  }

  // The frame a camera at `pose` sees: the model's ray cast there, as the frame import would give it.
  struct Images {
    Quor::gpu::DeviceBuffer<float4> points, normals;
  };
  Images FrameAt(const Matrix4x4& pose)
  {
    volume.m_cameraToWorld = pose;
    Matrix4x4 inv;
    pose.Inverse(inv);
    volume.m_worldToCamera = inv;
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    rayCaster.render(volume.GetSceneData(), volume, pose);
    const size_t n = static_cast<size_t>(camera.m_imageWidth) * camera.m_imageHeight;
    Images out{Quor::gpu::DeviceBuffer<float4>(n), Quor::gpu::DeviceBuffer<float4>(n)};
    const RayCastData& d = rayCaster.getRayCastData();
    (void)Quor::gpu::Memcpy(out.points.data(), d.d_depth4, n * sizeof(float4),
                            Quor::gpu::MemcpyDeviceToDevice);
    (void)Quor::gpu::Memcpy(out.normals.data(), d.d_normals, n * sizeof(float4),
                            Quor::gpu::MemcpyDeviceToDevice);
    return out;
  }
};

}  // namespace

TEST_F(KeyframesAndRelocalisation, NewKeyframeThresholdsAreStrict)
{
  struct Case {
    const char* what;
    Matrix4x4 pose;
    int count;  // after the first keyframe at the identity
  };
  const Case cases[] = {
      {"same pose", Matrix4x4::Identity(), 1},
      {"turned 16 degrees", PoseYaw(16.0f, 0, 0, 0), 2},
      {"turned 14.9 degrees", PoseYaw(14.9f, 0, 0, 0), 1},
      {"moved 0.26 m", PoseYaw(0, 0.26f, 0, 0), 2},
      {"moved exactly 0.25 m", PoseYaw(0, 0, 0, 0.25f), 1},
      {"moved 0.2 m and turned 10 degrees", PoseYaw(10.0f, 0.2f, 0, 0), 1},
  };
  for (const Case& c : cases) {
    Navigator_simple nav(NavigatorParams{});
    EXPECT_TRUE(nav.IsInitialized());
    EXPECT_EQ(nav.AddKeyframe(nullptr, Matrix4x4::Identity()), 1) << "the first call stores one keyframe";
    EXPECT_EQ(nav.AddKeyframe(nullptr, c.pose), c.count) << c.what;
    EXPECT_EQ(nav.GetNumKeyframes(), c.count) << c.what;
  }
  // The test is against the last keyframe, not the first.
  Navigator_simple nav(NavigatorParams{});
  nav.AddKeyframe(nullptr, Matrix4x4::Identity());
  EXPECT_EQ(nav.AddKeyframe(nullptr, PoseYaw(0, 0.2f, 0, 0)), 1);
  EXPECT_EQ(nav.AddKeyframe(nullptr, PoseYaw(0, 0.3f, 0, 0)), 2);
  EXPECT_EQ(nav.AddKeyframe(nullptr, PoseYaw(0, 0.5f, 0, 0)), 2);
  EXPECT_EQ(nav.AddKeyframe(nullptr, PoseYaw(0, 0.56f, 0, 0)), 3);
}

TEST_F(KeyframesAndRelocalisation, KeyframesFromTwoThreads)
{
  Navigator_simple nav(NavigatorParams{});
  nav.AddKeyframe(nullptr, PoseYaw(0, -1000, 0, 0));
  // Every pose lies a metre or more from every other: each addition is a new keyframe whatever the order.
  auto add = [&nav](int parity) {
    for (int i = 0; i < 2000; ++i)
      nav.AddKeyframe(nullptr, PoseYaw(0, static_cast<float>(2 * i + parity), 0, 0));
  };
  std::thread a(add, 0), b(add, 1);
  a.join();
  b.join();
  EXPECT_EQ(nav.GetNumKeyframes(), 4001);
  EXPECT_EQ(nav._keyframePoses.size(), 4001u);
}

TEST_F(KeyframesAndRelocalisation, CandidatesAreTheKeyframesNearestTheLastGoodPose)
{
  Navigator_simple nav(NavigatorParams{});
  std::vector<int> ids;
  std::vector<Matrix4x4> poses;
  std::vector<float> scores;
  nav.QueryCandidates(ids, poses, scores, nullptr, 1);
  EXPECT_TRUE(ids.empty()) << "no keyframe, no candidate";
  // Keyframes every 0.3 m along x, then tracking goes on to x = 2.5 (too near the last one for a keyframe).
  for (int i = 0; i <= 8; ++i) nav.AddKeyframe(nullptr, PoseYaw(0, 0.3f * static_cast<float>(i), 0, 0));
  ASSERT_EQ(nav.GetNumKeyframes(), 9);
  nav.AddKeyframe(nullptr, PoseYaw(0, 2.5f, 0, 0));
  ASSERT_EQ(nav.GetNumKeyframes(), 9);
  nav.QueryCandidates(ids, poses, scores, nullptr, 1);
  ASSERT_EQ(ids.size(), static_cast<size_t>(Navigator_simple::kMaxCandidates));
  ASSERT_EQ(poses.size(), ids.size());
  ASSERT_EQ(scores.size(), ids.size());
  // Nearest first: 2.4, 2.1, 1.8, 1.5, 1.2.
  const int expected[] = {8, 7, 6, 5, 4};
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(ids[k], expected[k]) << k;
    EXPECT_EQ(poses[k].entries[3], 0.3f * static_cast<float>(expected[k]));
    EXPECT_LT(scores[k], 1.0f);
    EXPECT_GE(scores[k], RelocalizerParams{}.candidateScoreThres);
    if (k > 0) {
      EXPECT_LE(scores[k], scores[k - 1]);
    }
  }
}

TEST_F(KeyframesAndRelocalisation, ConstructionWithAndWithoutNavigator)
{
  KeepErrorsFromThrowing();
  {
    // Relocalisation switched on before any navigator exists: one is made for the engine.
    Navigator* engineNavigator = nullptr;
    Relocalizer reloc(&engineNavigator, RelocalizerParams{});
    ASSERT_NE(engineNavigator, nullptr);
    EXPECT_EQ(reloc._navigator, engineNavigator);
    EXPECT_TRUE(engineNavigator->IsInitialized());
    EXPECT_TRUE(recontest::Events().empty());
    reloc.AddKeyframe(nullptr, Matrix4x4::Identity());
    EXPECT_EQ(engineNavigator->GetNumKeyframes(), 1);
    delete engineNavigator;
  }
  {
    Navigator base;  // never initialised
    Navigator* engineNavigator = &base;
    Relocalizer reloc(&engineNavigator, RelocalizerParams{});
    EXPECT_EQ(reloc._navigator, nullptr);
    ASSERT_EQ(recontest::Events().size(), 1u);
    const recontest::Event& e = recontest::Events()[0];
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.code, 65535u);
    EXPECT_EQ(
        e.message,
        "Navigator not initialized!\nDid you try to run with relocalization on but forget to compile with "
        "preprocessor flag COMPILE_RELOCALIZATION?");
    EXPECT_EQ(e.location.rfind("Relocalizer::Relocalizer:", 0), 0u);
    reloc.AddKeyframe(nullptr, Matrix4x4::Identity());  // does nothing
  }
  {
    Relocalizer reloc(nullptr, RelocalizerParams{});
    EXPECT_EQ(reloc._navigator, nullptr);
  }
  Relocalizer reloc(nullptr, RelocalizerParams{});
  EXPECT_EQ(reloc._queryMode, 1);
  EXPECT_EQ(reloc._maxNumFrameToRetry, 3000);
  EXPECT_FLOAT_EQ(reloc._candidateScoreThres, 0.03f);
  EXPECT_EQ(reloc._state, 0);
  EXPECT_EQ(reloc._numFramesTried, 0);
  EXPECT_TRUE(IsLost(reloc._lostPose));
}

TEST_F(KeyframesAndRelocalisation, FailedAttemptsGiveUpAtTheRetryLimit)
{
  const CudaCameraParams cam = Camera(64, 48, 52.5f, 31.5f, 23.5f);
  SceneVolumeManager volume(SmallParams(256, 64, 0));
  CUDARayCastSDF rayCaster(RayCastDefaults(64), cam);
  CUDAIterativeClosestPoint icp(64, 48, 1);
  Quor::gpu::DeviceBuffer<float4> points(64 * 48), normals(64 * 48);
  struct Case {
    int retries;
    std::vector<int> states;
  };
  const Case cases[] = {{5, {2, 2, 2, 2, 3, 3, 3}}, {1, {3, 3}}};
  for (const Case& c : cases) {
    RelocalizerParams params;
    params.maxNumFrameToRetry = c.retries;
    Navigator* nav = nullptr;
    Relocalizer reloc(&nav, params);
    for (size_t i = 0; i < c.states.size(); ++i) {
      EXPECT_TRUE(IsLost(reloc.Relocalize(icp, rayCaster, points.data(), normals.data(), nullptr, volume)));
      EXPECT_EQ(reloc._state, c.states[i]) << "attempt " << i + 1 << " of limit " << c.retries;
      EXPECT_EQ(reloc._numFramesTried, static_cast<int>(i + 1));
    }
    reloc.ResetTracking();
    EXPECT_EQ(reloc._state, 0);
    (void)reloc.Relocalize(icp, rayCaster, points.data(), normals.data(), nullptr, volume);
    EXPECT_EQ(reloc._numFramesTried, 1);
    EXPECT_EQ(reloc._state, c.retries > 1 ? 2 : 3);
    delete nav;
  }
  // The default limit: still trying at attempt 2999, given up at 3000.
  Navigator* nav = nullptr;
  Relocalizer reloc(&nav, RelocalizerParams{});
  for (int i = 1; i <= 3000; ++i) {
    (void)reloc.Relocalize(icp, rayCaster, points.data(), normals.data(), nullptr, volume);
    if (i == 2999) {
      EXPECT_EQ(reloc._state, 2);
    }
  }
  EXPECT_EQ(reloc._state, 3);
  delete nav;
}

TEST_F(KeyframesAndRelocalisation, CandidateScoresDecideWhatIsTried)
{
  FusedRoom scene;
  const Matrix4x4 truth = PoseYaw(8.0f, 0.04f, 0.0f, kBack + 0.03f);
  const FusedRoom::Images frame = scene.FrameAt(truth);
  const Matrix4x4 near = PoseYaw(5.0f, 0.0f, 0.0f, kBack);
  const Matrix4x4 away = PoseYaw(180.0f, 0.0f, 0.0f, kBack);
  struct Case {
    const char* what;
    std::vector<std::pair<float, Matrix4x4>> candidates;
    bool found;
  };
  const Case cases[] = {
      {"score exactly 1 and a score below the threshold are never tried",
       {{1.0f, truth}, {0.02f, truth}},
       false},
      {"a score exactly at the threshold is tried", {{0.03f, near}}, true},
      {"an alignment that fails passes to the next candidate",
       {{1.0f, truth}, {0.6f, away}, {0.5f, near}},
       true},
      {"only failing candidates", {{0.6f, away}}, false},
  };
  for (const Case& c : cases) {
    FixedNavigator fixed;
    fixed.candidates = c.candidates;
    Navigator* nav = &fixed;
    Relocalizer reloc(&nav, RelocalizerParams{});
    const Matrix4x4 pose = reloc.Relocalize(scene.icp, scene.rayCaster, frame.points.data(),
                                            frame.normals.data(), nullptr, scene.volume);
    EXPECT_EQ(fixed.lastMode, 1);
    if (c.found) {
      ASSERT_FALSE(IsLost(pose)) << c.what;
      EXPECT_TRUE(reloc._state == 0 || reloc._state == 1) << c.what;
      EXPECT_EQ(reloc._numFramesTried, 0);
      double degrees, metres;
      PoseError(pose, truth, degrees, metres);
      EXPECT_LT(metres, 0.01) << c.what;
      EXPECT_LT(degrees, 0.5) << c.what;
    } else {
      EXPECT_TRUE(IsLost(pose)) << c.what;
      EXPECT_EQ(reloc._state, 2) << c.what;
    }
  }
}

// Tracking lost for a few frames while the camera kept moving: the keyframe nearest to the last good
// pose gives the camera back on the first attempt.
TEST_F(KeyframesAndRelocalisation, CameraFoundAgainAfterLostFrames)
{
  FusedRoom scene;
  Navigator* nav = nullptr;
  Relocalizer reloc(&nav, RelocalizerParams{});
  // Tracked frames turning 1 degree and moving 5 mm a frame; each good pose goes to the navigator, which
  // keeps the poses of frames 0 and 16 as keyframes.
  auto path = [](float f) { return PoseYaw(-20.0f + f, 0.005f * f, 0.0f, kBack); };
  for (int f = 0; f <= 18; ++f) reloc.AddKeyframe(nullptr, path(static_cast<float>(f)));
  EXPECT_EQ(nav->GetNumKeyframes(), 2);
  // Four frames lost while the camera went on at half the pace.
  const Matrix4x4 truth = path(20.0f);
  const FusedRoom::Images frame = scene.FrameAt(truth);
  int attempts = 0;
  Matrix4x4 pose = reloc._lostPose;
  while (IsLost(pose) && attempts < 5) {
    pose = reloc.Relocalize(scene.icp, scene.rayCaster, frame.points.data(), frame.normals.data(), nullptr,
                            scene.volume);
    ++attempts;
  }
  ASSERT_FALSE(IsLost(pose));
  EXPECT_EQ(attempts, 1);
  double degrees, metres;
  PoseError(pose, truth, degrees, metres);
  EXPECT_LT(metres, 0.02);
  EXPECT_LT(degrees, 1.0);
  std::printf("relocalised after %d attempt(s): %.2f mm, %.4f degrees from the true pose\n", attempts,
              metres * 1000.0, degrees);
  delete nav;
}
