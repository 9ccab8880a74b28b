// Relocalisation on a ground-truth RGB-D dataset folder (the recording maker's dataset/: 640 x 480,
// focal length 525, millimetre depth PNGs, camera-to-world pose files). Frames 0 .. lostAt - 1 are tracked
// by ICP against the ray cast of the volume (the first from its true pose) and fused, streaming on, every
// tracked pose handed to the navigator; then `skip` frames are dropped as if tracking had failed, and from
// frame lostAt + skip on the relocaliser runs once per frame until it finds the camera. Printed: the
// frames it took, the pose error against the true trajectory, the relocaliser's states; then the same
// with the depth blanked (no candidate can align) and the retry limit set to 5, to show the give-up.
//
// Usage: bench_relocalise <dataset folder> [lostAt (40)] [skip (6)] [threads (8)]
#include <omp.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CUDAIterativeClosestPoint.h"
#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;
using Quor::Matrix4x4;

namespace {

constexpr unsigned kW = 640, kH = 480;

// Frame numbers are zero-padded to six digits, so i = 7 with "depth.png" gives
// "<folder>/frame-000007.depth.png".
std::string Name(const std::string& folder, int i, const char* suffix)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "/frame-%06d.%s", i, suffix);
  return folder + buf;
}

// Expects 16 whitespace-separated numbers, row by row. A missing file, a short one or a non-number
// gives false and leaves `pose` untouched, because the values are collected in `v` first.
bool ReadPose(const std::string& path, Matrix4x4& pose)
{
  std::ifstream in(path);
  float v[16];
  for (float& x : v)
    if (!(in >> x)) return false;
  pose = Matrix4x4::FromRowMajor(v);
  return true;
}

// One frame in camera space, row-major with pixel (x, y) at y * kW + x. A pixel without a value
// holds -INFINITY in every component, while valid points and normals carry w = 1. `truth` is the
// dataset's camera-to-world pose.
struct FrameData {
  std::vector<float> depth;
  std::vector<float4> points, normals;
  Matrix4x4 truth;
};

// Fails if the depth image is missing or not kW x kH, or if the pose cannot be read. With `blank`
// set both files are still needed, but the three buffers stay at -INFINITY, so the frame has a
// true pose and no geometry.
bool ReadFrame(const std::string& folder, int i, const CudaCameraParams& c, bool blank, FrameData& f)
{
  // IMREAD_ANYDEPTH keeps the 16-bit samples that the at<uint16_t> below reads; the default flags
  // would convert the image to 8 bits.
  const cv::Mat d = cv::imread(Name(folder, i, "depth.png"), cv::IMREAD_ANYDEPTH);
  if (d.empty() || d.cols != static_cast<int>(kW) || d.rows != static_cast<int>(kH)) return false;
  if (!ReadPose(Name(folder, i, "pose.txt"), f.truth)) return false;
  const float inf = -INFINITY;
  f.depth.assign(kW * kH, inf);
  f.points.assign(kW * kH, make_float4(inf, inf, inf, inf));
  f.normals.assign(kW * kH, make_float4(inf, inf, inf, inf));
  if (blank) return true;
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) {
      const float z = d.at<uint16_t>(static_cast<int>(y), static_cast<int>(x)) * 0.001f;
      // A raw 0 becomes 0 m, falls below m_depthMin and so stays -INFINITY, like depths beyond
      // m_depthMax.
      if (!(z >= c.m_depthMin && z <= c.m_depthMax)) continue;
      f.depth[y * kW + x] = z;
      // Image rows grow downwards but camera y points up, hence c.my - y. With the parameters set
      // in main, pixel (425, 135) at z = 2 gives (105 / 525 * 2, 105 / 525 * 2, 2) = (0.4, 0.4,
      // 2).
      f.points[y * kW + x] = make_float4((x - c.mx) / c.fx * z, (c.my - y) / c.fy * z, z, 1.0f);
    }
  // Normals as the ray cast forms them (central differences, the same orientation).
  for (unsigned y = 1; y + 1 < kH; ++y)
    for (unsigned x = 1; x + 1 < kW; ++x) {
      const size_t i0 = y * kW + x;
      const float4 ce = f.points[i0], l = f.points[i0 - 1], r = f.points[i0 + 1], u = f.points[i0 - kW],
                   dn = f.points[i0 + kW];
      // One missing neighbour is enough to drop the normal; differences taken with -INFINITY would
      // give infinities or NaN. The outermost rows and columns are never visited and keep
      // -INFINITY too.
      if (ce.x == inf || l.x == inf || r.x == inf || u.x == inf || dn.x == inf) continue;
      const float ax = dn.x - u.x, ay = dn.y - u.y, az = dn.z - u.z, bx = r.x - l.x, by = r.y - l.y,
                  bz = r.z - l.z;
      const float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
      const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
      // The sign flip turns the normal towards the camera: on a wall facing it, down - up is (0,
      // -s, 0) and right - left is (s, 0, 0), their cross product is (0, 0, s * s), and the stored
      // normal is (0, 0, -1). A zero-length product leaves the pixel invalid instead of dividing
      // by zero.
      if (len > 0) f.normals[i0] = make_float4(-nx / len, -ny / len, -nz / len, 1.0f);
    }
  return true;
}

// Rotation angle (from the skew part and the trace, in double, so that small angles keep their digits)
// and translation length of a * inverse(b).
void PoseError(const Matrix4x4& a, const Matrix4x4& b, double& degrees, double& metres)
{
  Matrix4x4 bi;
  b.Inverse(bi);
  const Matrix4x4 e = a * bi;
  // The skew part has length sin(angle) and `c` is cos(angle). For 90 degrees about z, entries 4
  // and 1 are 1 and -1, so sz = 1 and c = 0.5 * (0 + 0 + 1 - 1) = 0, and atan2 returns 90 degrees.
  const double sx = 0.5 * (double(e.entries[9]) - e.entries[6]),
               sy = 0.5 * (double(e.entries[2]) - e.entries[8]),
               sz = 0.5 * (double(e.entries[4]) - e.entries[1]);
  const double c = 0.5 * (double(e.entries[0]) + e.entries[5] + e.entries[10] - 1.0);
  degrees = std::atan2(std::sqrt(sx * sx + sy * sy + sz * sz), c) * 180.0 / M_PI;
  metres = std::sqrt(double(e.entries[3]) * e.entries[3] + double(e.entries[7]) * e.entries[7] +
                     double(e.entries[11]) * e.entries[11]);
}

// Failure is signalled through the pose itself: a rotation entry lies within [-1, 1], so -INFINITY
// there cannot belong to a real pose.
bool IsLost(const Matrix4x4& m) { return m.entries[0] == -INFINITY; }

float3 Apply(const Matrix4x4& m, float3 p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_relocalise <dataset folder> [lostAt] [skip] [threads]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int lostAt = argc > 2 ? std::atoi(argv[2]) : 40;
  const int skip = argc > 3 ? std::atoi(argv[3]) : 6;
  omp_set_num_threads(argc > 4 ? std::atoi(argv[4]) : 8);

  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  g.s_colorInformation = false;
  g.m_hashBucketCount = 192000;
  g.m_voxelBlockCount = 60000;
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  const CudaCameraParams cam{525.0f, 525.0f, 320.0f, 240.0f, kW, kH, 0.4f, 4.0f};
  RayCastParams rp{};
  rp.m_viewMatrix = rp.m_viewMatrixInverse = Matrix4x4::Identity();
  rp.m_maxNumRayZBoundBox = 15 * g.m_voxelBlockCount;
  rp.m_minDepth = 0.4f;
  rp.m_maxDepth = 4.0f;
  rp.m_rayIncrement = 0.8f * g.s_SDFTruncation;
  rp.m_thresSampleDist = rp.m_rayIncrement * 50.5f;
  rp.m_thresDist = rp.m_rayIncrement * 50.0f;
  CUDARayCastSDF rayCaster(rp, cam);
  CUDAIterativeClosestPoint icp(kW, kH, 3);
  icp.SetCameraParams(cam);
  icp.SetLevelParams({8, 6, 6}, {1, 1, 1}, {0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f},
                     {0.01f, 0.01f, 0.01f}, {0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f});
  // Nothing in main assigns this pointer; the relocaliser gets its address, and main later reads
  // keyframes through it and deletes it. Both relocalisers share it, so the second one works on
  // the keyframes gathered during tracking.
  Navigator* navigator = nullptr;
  Relocalizer reloc(&navigator, Quor::RelocalizerParamsFromSettings(g));
  BoundaryParams boundary{};
  gpu::DeviceBuffer2D<float> dDepth(kW, kH);
  gpu::DeviceBuffer2D<float4> dColor(kW, kH);
  std::vector<float4> noColor(kW * kH, make_float4(0.5f, 0.5f, 0.5f, 1.0f));
  (void)dColor.Upload(noColor.data(), kW * sizeof(float4));
  gpu::DeviceBuffer<float4> dPoints(kW * kH), dNormals(kW * kH);

  // Ray casts the volume from `pose`. The parameters are pushed twice: first so that the frustum
  // scan works with the new camera matrices, then again because the scan's result changes
  // m_numVisibleBlocks before the ray cast.
  auto render = [&](const Matrix4x4& pose) {
    volume.m_cameraToWorld = pose;
    Matrix4x4 inv;
    pose.Inverse(inv);
    volume.m_worldToCamera = inv;
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    rayCaster.render(volume.GetSceneData(), volume, pose);
  };
  // Moves the streaming sphere to the new pose before fusing. Its centre is s_streamingPos, given
  // in camera space, carried into the world by `pose`.
  auto integrate = [&](const FrameData& f, const Matrix4x4& pose, int frame) {
    (void)dDepth.Upload(f.depth.data(), kW * sizeof(float));
    volume.UpdateStreaming(Apply(pose, g.s_streamingPos), g.s_streamingRadius, 0);
    volume.Integrate(pose, dDepth.Texture(), dColor.Texture(), nullptr, cam, boundary, frame < 5 ? 1 : 0);
  };

  FrameData f;
  Matrix4x4 pose;
  double worstTracked = 0;
  for (int i = 0; i < lostAt; ++i) {
    if (!ReadFrame(folder, i, cam, false, f)) {
      std::fprintf(stderr, "cannot read frame %d of %s\n", i, folder.c_str());
      return 1;
    }
    if (i == 0) {
      // Starting from the true pose puts the volume and all tracked poses in the dataset's world,
      // so they compare directly with `truth`. There is also no fused model yet to align against.
      pose = f.truth;
    } else {
      // The model is rendered from the previous frame's pose and holds only frames 0 to i - 1,
      // since frame i is fused after its pose is known.
      render(pose);
      dPoints.Upload(f.points.data(), f.points.size());
      dNormals.Upload(f.normals.data(), f.normals.size());
      const RayCastData& m = rayCaster.getRayCastData();
      const Matrix4x4 T =
          icp.Align(dPoints.data(), dNormals.data(), m.d_depth4, m.d_normals, Matrix4x4::Identity());
      if (IsLost(T)) {
        std::printf("tracking failed at frame %d before the planned loss\n", i);
        return 1;
      }
      // T takes points from the current camera to the previous one, so it is multiplied on the
      // right of the previous camera-to-world pose.
      pose = pose * T;
    }
    double deg, m;
    PoseError(pose, f.truth, deg, m);
    worstTracked = std::max(worstTracked, m);
    integrate(f, pose, i);
    reloc.AddKeyframe(nullptr, pose);
  }
  std::printf("tracked frames 0-%d: worst drift %.2f mm; %d keyframes; frames %d-%d dropped\n", lostAt - 1,
              worstTracked * 1000.0, navigator->GetNumKeyframes(), lostAt, lostAt + skip - 1);
  std::printf("relocaliser states:");
  int frame = lostAt + skip, tries = 0;
  // Starting as lost makes the report below correct even if the first frame after the gap cannot
  // be read and the loop never runs its body.
  Matrix4x4 found = reloc._lostPose;
  for (; tries < 30 && ReadFrame(folder, frame, cam, false, f); ++frame) {
    dPoints.Upload(f.points.data(), f.points.size());
    dNormals.Upload(f.normals.data(), f.normals.size());
    found = reloc.Relocalize(icp, rayCaster, dPoints.data(), dNormals.data(), nullptr, volume);
    ++tries;
    std::printf(" %d", reloc._state);
    // Leaving by break skips ++frame, so `frame` and `f.truth` still belong to the frame that was
    // relocalised when the error is computed.
    if (!IsLost(found)) break;
  }
  std::printf("\n");
  if (IsLost(found)) {
    std::printf("not relocalised within %d frames\n", tries);
  } else {
    double deg, m;
    PoseError(found, f.truth, deg, m);
    // With the default arguments, success on the third try means frame 48: 3 frames after tracking
    // resumed and 48 - 40 + 1 = 9 after the loss.
    std::printf(
        "relocalised at frame %d (%d frame(s) after tracking resumed, %d after the loss): error %.2f mm, "
        "%.4f degrees against the true pose\n",
        frame, tries, frame - lostAt + 1, m * 1000.0, deg);
  }

  // The give-up: depth blanked, so no candidate aligns; retry limit 5.
  g.s_relocMaxNumFrameToRetry = 5;
  // The parameters are built from the settings here, so the new retry limit has to be stored
  // before this line.
  Relocalizer giveUp(&navigator, Quor::RelocalizerParamsFromSettings(g));
  ReadFrame(folder, frame, cam, true, f);
  dPoints.Upload(f.points.data(), f.points.size());
  dNormals.Upload(f.normals.data(), f.normals.size());
  std::printf("blanked depth, retry limit 5, states:");
  // Seven calls are two more than the limit of five, so the printed states also cover what follows
  // once it is reached.
  for (int k = 0; k < 7; ++k) {
    (void)giveUp.Relocalize(icp, rayCaster, dPoints.data(), dNormals.data(), nullptr, volume);
    std::printf(" %d", giveUp._state);
  }
  std::printf("\n");
  delete navigator;
  return 0;
}
