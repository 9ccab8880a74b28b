// Camera tracking on synthetic scenes: convergence, the failure paths and their states, the inclusive
// correspondence thresholds, the low-confidence run and degenerate systems.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "CUDAIterativeClosestPoint.h"
#include "CUDAIterativeClosestPointBackends.h"
#include "ReconEvents.h"
#include "ScopedWorkDir.h"
#include "SyntheticRoom.h"
#include "quorgpu/Memory.h"

namespace {

using Quor::Matrix4x4;
using tracktest::DeviceImages;
using tracktest::RigidTransform;

const float kInf = -INFINITY;

bool IsFailed(const Matrix4x4& m)
{
  for (float v : m.entries)
    if (v != kInf) return false;
  return true;
}

// The default tracking settings: three levels, 8, 6 and 6 outer iterations from fine to coarse.
void DefaultLevels(CUDAIterativeClosestPoint& icp)
{
  icp.SetLevelParams({8, 6, 6, 4}, {1, 1, 1, 1}, {0.15f, 0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f, 0.95f},
                     {0.01f, 0.01f, 0.01f, 0.01f}, {0.8f, 0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f, 0.8f});
}

class IterativeClosestPointTest : public recontest::EventTest {
protected:
  tracktest::ScopedWorkDir workDir_;

  void SetUp() override
  {
    EventTest::SetUp();
    camera_ = tracktest::Camera640();
  }

  std::unique_ptr<CUDAIterativeClosestPoint> MakeTracker(unsigned levels = 3, bool confidenceCheck = false)
  {
    auto icp = std::make_unique<CUDAIterativeClosestPoint>(camera_.m_imageWidth, camera_.m_imageHeight,
                                                           levels, confidenceCheck);
    icp->SetCameraParams(camera_);
    DefaultLevels(*icp);
    return icp;
  }

  DeviceImages View(const Matrix4x4& pose)
  {
    return DeviceImages(tracktest::RenderPoints(room_, pose, camera_), camera_.m_imageWidth,
                        camera_.m_imageHeight);
  }

  Matrix4x4 Align(CUDAIterativeClosestPoint& icp, const DeviceImages& frame, const DeviceImages& model,
                  const Matrix4x4& initial)
  {
    return icp.Align(frame.points.data(), frame.normals.data(), model.points.data(), model.normals.data(),
                     initial);
  }

  CudaCameraParams camera_;
  tracktest::Room room_ = tracktest::BoxRoom();
  // The model camera stands in the room looking a little down and to the side.
  const Matrix4x4 modelPose_ = RigidTransform(12.0, 0.3, 1.0, 0.0, 0.1, 0.2, -0.5);
};

TEST_F(IterativeClosestPointTest, TwoPosesTwoCentimetresAndOneDegreeApartConverge)
{
  struct Case {
    const char* name;
    Matrix4x4 motion;  // the frame camera relative to the model camera
  };
  const Case cases[] = {
      {"sideways and about y", RigidTransform(1.0, 0.0, 1.0, 0.0, 0.02, 0.0, 0.0)},
      {"forward and about a skew axis", RigidTransform(1.0, 1.0, -0.5, 0.7, 0.006, -0.008, 0.017)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto icp = MakeTracker();
    const DeviceImages model = View(modelPose_);
    const DeviceImages frame = View(modelPose_ * c.motion);
    const Matrix4x4 result = Align(*icp, frame, model, Matrix4x4::Identity());
    double degrees = 0, metres = 0;
    tracktest::PoseError(result, c.motion, degrees, metres);
    EXPECT_LT(metres, 0.001);
    EXPECT_LT(degrees, 0.1);
    EXPECT_EQ(icp->_state, 0);
    // One sample per inner iteration, the finest level's last, with most pixels matched.
    ASSERT_FALSE(icp->_trackingSamples.empty());
    const TrackingSample& last = icp->_trackingSamples.back();
    EXPECT_EQ(last.numPixels, 640 * 480);
    EXPECT_GT(last.inlierPercent, 80.f);
    EXPECT_LT(last.rmsMillimetre, 1.f);
    EXPECT_NEAR(icp->_lastDeltaTranslation,
                std::sqrt(c.motion(0, 3) * c.motion(0, 3) + c.motion(1, 3) * c.motion(1, 3) +
                          c.motion(2, 3) * c.motion(2, 3)),
                0.001);
    EXPECT_NEAR(icp->_lastDeltaAngle * 180.0 / M_PI, 1.0, 0.1);
  }
}

// The CPU sums each iteration's normal equations in the pass over the pixels; the per-row system and
// dense product it replaces must give the same alignment: the same iterations and states, poses within
// a micrometre and a thousandth of a degree, and the same correspondence counts.
TEST_F(IterativeClosestPointTest, FusedSystemAlignsAsThePerRowSystem)
{
  const DeviceImages model = View(modelPose_);
  const Matrix4x4 motion = RigidTransform(1.0, 1.0, -0.5, 0.7, 0.006, -0.008, 0.017);
  const DeviceImages frame = View(modelPose_ * motion);
  auto fusedIcp = MakeTracker();
  auto referenceIcp = MakeTracker();
  referenceIcp->UseReferenceSystem(true);
  const Matrix4x4 fused = Align(*fusedIcp, frame, model, Matrix4x4::Identity());
  const Matrix4x4 reference = Align(*referenceIcp, frame, model, Matrix4x4::Identity());
  double degrees = 0, metres = 0;
  tracktest::PoseError(fused, reference, degrees, metres);
  EXPECT_LT(metres, 1e-6);
  EXPECT_LT(degrees, 1e-3);
  EXPECT_EQ(fusedIcp->_state, referenceIcp->_state);
  ASSERT_EQ(fusedIcp->_trackingSamples.size(), referenceIcp->_trackingSamples.size());
  for (size_t i = 0; i < fusedIcp->_trackingSamples.size(); ++i) {
    const TrackingSample &a = fusedIcp->_trackingSamples[i], &b = referenceIcp->_trackingSamples[i];
    EXPECT_NEAR(a.numCorrespondences, b.numCorrespondences, 2) << i;
    EXPECT_NEAR(a.errorSum, b.errorSum, 1e-3 * b.errorSum + 1e-9) << i;
  }
}

// The CPU builds both images' pyramids in one pass per level; every coarser level must be exactly what
// the image module's resampling and normals give level by level, on any number of workers, with the
// holes of a depth camera (scattered pixels and a patch missing) and a level count that leaves odd sizes.
TEST_F(IterativeClosestPointTest, PyramidLevelsAreTheImageModulesResamplingAndNormals)
{
  const DeviceImages model = View(modelPose_);
  std::vector<float4> framePoints = tracktest::RenderPoints(
      room_, modelPose_ * RigidTransform(1.0, 1.0, -0.5, 0.7, 0.006, -0.008, 0.017), camera_);
  for (size_t i = 0; i < framePoints.size(); i += 37) framePoints[i] = make_float4(kInf, kInf, kInf, kInf);
  for (unsigned y = 100; y < 140; ++y)
    for (unsigned x = 200; x < 260; ++x) framePoints[y * camera_.m_imageWidth + x].x = kInf;
  const DeviceImages frame(framePoints, camera_.m_imageWidth, camera_.m_imageHeight);
  const int threads = omp_get_max_threads();
  for (unsigned levels : {3u, 5u}) {
    for (int workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << levels << " levels, " << workers << " workers");
      omp_set_num_threads(workers);
      auto icp = MakeTracker(levels);
      Align(*icp, frame, model, Matrix4x4::Identity());
      omp_set_num_threads(threads);
      struct Pyramid {
        const char* name;
        const std::vector<float4*>& points;
        const std::vector<float4*>& normals;
      };
      const Pyramid pyramids[] = {{"source", icp->sourcePointImage, icp->sourceNormalImage},
                                  {"destination", icp->destinationPointImage, icp->destinationNormalImage}};
      for (const Pyramid& pyramid : pyramids) {
        unsigned w = camera_.m_imageWidth, h = camera_.m_imageHeight;
        std::vector<float4> finer(static_cast<size_t>(w) * h);
        Quor::gpu::Memcpy(finer.data(), pyramid.points[0], sizeof(float4) * finer.size(),
                          Quor::gpu::MemcpyDeviceToHost);
        for (unsigned l = 1; l < levels; ++l) {
          SCOPED_TRACE(testing::Message() << pyramid.name << " level " << l);
          const unsigned cw = w / 2, ch = h / 2;
          const size_t n = static_cast<size_t>(cw) * ch;
          Quor::gpu::DeviceBuffer<float4> in(finer.size()), points(n), normals(n);
          in.Upload(finer.data(), finer.size());
          DataProcessUtil::CopyDataToResampleFloat4(points.data(), in.data(), w, h, cw, ch);
          DataProcessUtil::CalculateNormals(normals.data(), points.data(), cw, ch);
          std::vector<float4> expectedPoints(n), expectedNormals(n), gotPoints(n), gotNormals(n);
          points.Download(expectedPoints.data(), n);
          normals.Download(expectedNormals.data(), n);
          Quor::gpu::Memcpy(gotPoints.data(), pyramid.points[l], sizeof(float4) * n,
                            Quor::gpu::MemcpyDeviceToHost);
          Quor::gpu::Memcpy(gotNormals.data(), pyramid.normals[l], sizeof(float4) * n,
                            Quor::gpu::MemcpyDeviceToHost);
          EXPECT_EQ(std::memcmp(gotPoints.data(), expectedPoints.data(), sizeof(float4) * n), 0);
          EXPECT_EQ(std::memcmp(gotNormals.data(), expectedNormals.data(), sizeof(float4) * n), 0);
          finer = expectedPoints;
          w = cw;
          h = ch;
        }
      }
    }
  }
}

TEST_F(IterativeClosestPointTest, NoOverlapFailsWithStateThree)
{
  const DeviceImages frame = View(modelPose_);
  // Nothing ray cast (an empty model) and a start that turns every point behind the camera.
  const DeviceImages empty(std::vector<float4>(640 * 480, make_float4(kInf, kInf, kInf, kInf)), 640, 480);
  const DeviceImages model = View(modelPose_);
  struct Case {
    const char* name;
    const DeviceImages* model;
    Matrix4x4 initial;
  };
  const Case cases[] = {{"empty model", &empty, Matrix4x4::Identity()},
                        {"turned away", &model, RigidTransform(180.0, 0, 1, 0, 0, 0, 0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto icp = MakeTracker();
    const Matrix4x4 result = Align(*icp, frame, *c.model, c.initial);
    EXPECT_TRUE(IsFailed(result));
    EXPECT_EQ(icp->_state, 3);
    // It stops at the first iteration of the coarsest level, whose sample shows no correspondence.
    ASSERT_EQ(icp->_trackingSamples.size(), 1u);
    EXPECT_EQ(icp->_trackingSamples[0].numCorrespondences, 0);
    EXPECT_EQ(icp->_trackingSamples[0].rmsMillimetre, -1.f);
    EXPECT_EQ(icp->_lastDeltaTranslation, 0.f);
  }
}

TEST_F(IterativeClosestPointTest, OneMetreJumpIsOutOfThresholdOnceTracking)
{
  const Matrix4x4 jump = RigidTransform(0.0, 0, 1, 0, 0.0, 0.0, -1.0);
  const DeviceImages model = View(modelPose_);
  const DeviceImages frame = View(modelPose_ * jump);

  // Right after construction (state 4) the motion is not checked: the jump is tracked.
  auto fresh = MakeTracker();
  const Matrix4x4 tracked = Align(*fresh, frame, model, jump);
  double degrees = 0, metres = 0;
  tracktest::PoseError(tracked, jump, degrees, metres);
  EXPECT_LT(metres, 0.001);
  EXPECT_EQ(fresh->_state, 0);

  // Once tracking (state 0), the same motion is refused.
  const Matrix4x4 again = Align(*fresh, frame, model, jump);
  EXPECT_TRUE(IsFailed(again));
  EXPECT_EQ(fresh->_state, 3);
  EXPECT_EQ(TrackingOutOfThresholdMessage(0.5f * 3.14159265358979f, 1.0f),
            "[Tracker] Tracking out of threshold: delta rotation 90 delta translation 1");

  // After a failure (state 3) the check is skipped again.
  const Matrix4x4 recovered = Align(*fresh, frame, model, jump);
  EXPECT_FALSE(IsFailed(recovered));
  EXPECT_EQ(fresh->_state, 0);
}

TEST_F(IterativeClosestPointTest, CorrespondenceThresholdsAreInclusive)
{
  // One source pixel at the optical centre of a 3 x 3 image, carried to (0, 0, 1); the model holds a point
  // behind it along the ray and a normal facing the camera at a known angle.
  CudaCameraParams cam = camera_;
  cam.mx = cam.my = 1.f;
  struct Case {
    const char* name;
    float modelZ;
    float3 modelNormal;
    float distThres, normalThres;
    bool accepted;
  };
  const float below = std::nextafter(0.125f, 0.f);
  const Case cases[] = {
      {"distance at the threshold", 1.125f, make_float3(0.f, 0.f, -1.f), 0.125f, 0.5f, true},
      {"distance just over", 1.125f, make_float3(0.f, 0.f, -1.f), below, 0.5f, false},
      {"normal at the threshold", 1.f, make_float3(0.f, 0.6f, -0.8f), 0.125f, 0.8f, true},
      {"normal just under", 1.f, make_float3(0.f, 0.6f, -0.8f), 0.125f, std::nextafter(0.8f, 1.f), false},
      {"opposed normals", 1.f, make_float3(0.f, 0.f, 1.f), 0.125f, 0.01f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float4> src(9, make_float4(kInf, kInf, kInf, kInf)), srcN = src, dst = src, dstN = src;
    src[4] = make_float4(0.f, 0.f, 1.f, 1.f);
    srcN[4] = make_float4(0.f, 0.f, -1.f, 1.f);
    dst[4] = make_float4(0.f, 0.f, c.modelZ, 1.f);
    dstN[4] = make_float4(c.modelNormal.x, c.modelNormal.y, c.modelNormal.z, 1.f);
    Quor::gpu::DeviceBuffer<float4> s(9), sn(9), d(9), dn(9), outP(9), outN(9);
    s.Upload(src.data(), 9);
    sn.Upload(srcN.data(), 9);
    d.Upload(dst.data(), 9);
    dn.Upload(dstN.data(), 9);
    Quor::icp::CorrespondenceFunctor f{
        s.data(), sn.data(),   d.data(),      dn.data(), outP.data(),           outN.data(), 3,
        3,        c.distThres, c.normalThres, 1.f,       Matrix4x4::Identity(), cam};
    QUOR_GPU_CALL(Quor::icp, Correspondences(f, Quor::gpu::Stream()));
    std::vector<float4> pos(9), normal(9);
    outP.Download(pos.data(), 9);
    outN.Download(normal.data(), 9);
    EXPECT_EQ(pos[4].x != kInf, c.accepted);
    EXPECT_EQ(normal[4].x != kInf, c.accepted);
    if (c.accepted) {
      // Weight: the mean of the distance share left and the depth share left.
      const float d = c.modelZ - 1.f;
      const float want = 0.5f * ((1.f - d / c.distThres) +
                                 (1.f - (1.f - cam.m_depthMin) / (cam.m_depthMax - cam.m_depthMin)));
      EXPECT_FLOAT_EQ(normal[4].w, want);
    }
    for (int i = 0; i < 9; ++i)
      if (i != 4) {
        EXPECT_EQ(pos[i].x, kInf) << i;
      }
  }
}

TEST_F(IterativeClosestPointTest, FiftyLowConfidenceResultsInARowFailTracking)
{
  // A classifier that rejects everything: f = -b + alpha * exp(0) = -5 + 1.
  {
    std::ofstream("Tracker_params_alp_b_gamma.dat") << "1,5,0\n";
    std::ofstream("Tracker_params_svecs.dat") << "0,0,0,0,0,0,0,0,0,0,0\n";
  }
  auto icp = MakeTracker(3, true);
  ASSERT_NE(icp->_trackerStateDetector, nullptr);
  const DeviceImages model = View(modelPose_);
  const DeviceImages frame = View(modelPose_ * RigidTransform(0.5, 0, 1, 0, 0.005, 0, 0));
  for (int i = 1; i <= 50; ++i) {
    const Matrix4x4 result = Align(*icp, frame, model, Matrix4x4::Identity());
    if (i < 50) {
      ASSERT_FALSE(IsFailed(result)) << i;
      ASSERT_EQ(icp->_state, 1) << i;
    } else {
      EXPECT_TRUE(IsFailed(result));
      EXPECT_EQ(icp->_state, 3);
    }
    ASSERT_EQ(icp->_lowConfidenceCount, i);
  }
  std::remove("Tracker_params_alp_b_gamma.dat");
  std::remove("Tracker_params_svecs.dat");
}

TEST_F(IterativeClosestPointTest, SystemWithoutRowsKeepsTheStartEstimate)
{
  // 8 x 6 pixels are fewer than one block of the system: correspondences are counted, but the normal
  // matrix is zero and its solve fails. The start estimate must come back unchanged, not moved by a
  // solution left over from anywhere.
  CudaCameraParams cam = camera_;
  cam.fx = cam.fy = 8.f;
  cam.mx = 3.5f;
  cam.my = 2.5f;
  cam.m_imageWidth = 8;
  cam.m_imageHeight = 6;
  std::vector<float4> pts(48);
  for (int v = 0; v < 6; ++v)
    for (int u = 0; u < 8; ++u)
      pts[v * 8 + u] = make_float4((u - 3.5f) / 8.f * 2.f, (2.5f - v) / 8.f * 2.f, 2.f, 1.f);
  const DeviceImages images(pts, 8, 6);
  CUDAIterativeClosestPoint icp(8, 6, 1);
  icp.SetCameraParams(cam);
  DefaultLevels(icp);
  const Matrix4x4 start = RigidTransform(0.2, 0, 0, 1, 0.001, 0.0, 0.0);
  const Matrix4x4 result = icp.Align(images.points.data(), images.normals.data(), images.points.data(),
                                     images.normals.data(), start);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(result[i], start[i]) << i;
  ASSERT_FALSE(icp._trackingSamples.empty());
  EXPECT_GT(icp._trackingSamples.back().numCorrespondences, 0);
  EXPECT_EQ(icp._state, 0);
}

TEST_F(IterativeClosestPointTest, SinglePlaneDoesNotMoveAlongItself)
{
  // A tilted wall alone: motion within the plane is not observable and must not be invented, the offset
  // along its normal is recovered.
  room_.walls = tracktest::Box{{-50.f, -50.f, -50.f}, {50.f, 50.f, 2.5f}};
  room_.solids.clear();
  const Matrix4x4 pose = RigidTransform(20.0, 0, 1, 0, 0, 0, 0);
  // The frame camera sits 3 cm farther from the wall and 4 cm to the side along it.
  const Matrix4x4 framePose = RigidTransform(0, 0, 1, 0, 0.04, 0.0, -0.03) * pose;
  const DeviceImages model = View(pose);
  const DeviceImages frame = View(framePose);
  auto icp = MakeTracker();
  const Matrix4x4 result = Align(*icp, frame, model, Matrix4x4::Identity());
  for (float v : result.entries) ASSERT_TRUE(std::isfinite(v));
  Matrix4x4 truth, poseInverse;
  pose.Inverse(poseInverse);
  truth = poseInverse * framePose;
  // In model camera coordinates: the wall normal is the world z axis turned by the pose.
  const double nx = pose(2, 0), ny = pose(2, 1), nz = pose(2, 2);
  const double along = result(0, 3) * nx + result(1, 3) * ny + result(2, 3) * nz;
  const double alongTruth = truth(0, 3) * nx + truth(1, 3) * ny + truth(2, 3) * nz;
  EXPECT_NEAR(along, alongTruth, 0.001);
  const double inPlaneX = result(0, 3) - along * nx, inPlaneY = result(1, 3) - along * ny,
               inPlaneZ = result(2, 3) - along * nz;
  EXPECT_LT(std::sqrt(inPlaneX * inPlaneX + inPlaneY * inPlaneY + inPlaneZ * inPlaneZ), 0.001);
}

TEST_F(IterativeClosestPointTest, LevelCountAndSkippedLevels)
{
  CUDAIterativeClosestPoint zero(64, 48, 0);
  EXPECT_EQ(zero._numLevels, 1u);
  EXPECT_EQ(zero._state, 4);

  // Only the finest level runs: the samples are all of full size.
  auto icp = MakeTracker();
  icp->SetLevelParams({3, 0, 0}, {1, 1, 1}, {0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f}, {0.f, 0.f, 0.f},
                      {0.8f}, {0.8f});
  const DeviceImages model = View(modelPose_);
  const DeviceImages frame = View(modelPose_ * RigidTransform(0.3, 0, 1, 0, 0.003, 0, 0));
  Align(*icp, frame, model, Matrix4x4::Identity());
  ASSERT_EQ(icp->_trackingSamples.size(), 3u);
  for (const TrackingSample& s : icp->_trackingSamples) EXPECT_EQ(s.numPixels, 640 * 480);
}

}  // namespace
