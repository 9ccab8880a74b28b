// Streaming along a synthetic corridor (a closed-form box 2.1 m wide, 2.5 m high and 16 m long, rendered
// at 640 x 480): the camera walks 12 m at 5 cm a frame, looking ahead and swaying 15 degrees left and
// right, and the volume (1 cm voxels unless given) fuses every frame with streaming on (centre 3 m ahead
// of the camera, radius 4 m, one stream-out and one stream-in pass a frame, as the engine runs it). Per
// frame it times the streaming alone (mean, median, 99th percentile and worst, and the share of stream-out
// and stream-in), beside the integration of the same frame for scale. Then StreamOutAll and a full
// stream-in of the fused corridor, repeated. Threads: 8 unless given.
//
// Usage: bench_streaming [threads (8)] [voxel size (0.01)] [rounds (3)]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "GlobalAppState.h"
#include "SceneVolumeManager.h"
#include "SettingsRecords.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Memory.h"

namespace gpu = Quor::gpu;

namespace {

double NowMs()
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Camera {
  unsigned w = 640, h = 480;
  float f = 525.0f, cx = 319.5f, cy = 239.5f;
};

Quor::Matrix4x4 Pose(float yawDegrees, float z)
{
  const float a = yawDegrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
  const float m[16] = {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, z, 0, 0, 0, 1};
  return Quor::Matrix4x4::FromRowMajor(m);
}

// Depth (z in camera space) and a colour per wall of the box [lo, hi] seen from inside. On the calling
// thread: OpenMP's spinning workers would compete with the GPU layer's for the cores.
void Render(const Camera& cam, const Quor::Matrix4x4& pose, std::vector<float>& depth,
            std::vector<float4>& color)
{
  const float lo[3] = {-1.0f, -1.2f, -2.0f}, hi[3] = {1.1f, 1.3f, 14.0f};
  const float o[3] = {pose[3], pose[7], pose[11]};
  depth.resize(static_cast<size_t>(cam.w) * cam.h);
  color.resize(depth.size());
  for (int y = 0; y < static_cast<int>(cam.h); ++y)
    for (unsigned x = 0; x < cam.w; ++x) {
      const float dc[3] = {(static_cast<float>(x) - cam.cx) / cam.f, (cam.cy - static_cast<float>(y)) / cam.f,
                           1.0f};
      const float d[3] = {pose[0] * dc[0] + pose[1] * dc[1] + pose[2] * dc[2],
                          pose[4] * dc[0] + pose[5] * dc[1] + pose[6] * dc[2],
                          pose[8] * dc[0] + pose[9] * dc[1] + pose[10] * dc[2]};
      float best = INFINITY;
      int wall = -1;
      for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0f) continue;
        const float t = ((d[a] > 0 ? hi[a] : lo[a]) - o[a]) / d[a];
        if (t > 0 && t < best) {
          best = t;
          wall = 2 * a + (d[a] > 0);
        }
      }
      const size_t i = static_cast<size_t>(y) * cam.w + x;
      const bool ok = wall >= 0 && best >= 0.4f && best <= 4.0f;
      depth[i] = ok ? best : -INFINITY;
      const float shade =
          0.3f + 0.1f * static_cast<float>(wall) + 0.2f * static_cast<float>((x / 16 + y / 16) % 2);
      color[i] = ok ? make_float4(shade, 1.0f - shade, 0.5f, 1.0f)
                    : make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
    }
}

double Percentile(std::vector<double> v, double q)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const float voxel = argc > 2 ? static_cast<float>(std::atof(argv[2])) : 0.01f;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  omp_set_num_threads(threads);

  Quor::GlobalAppState& g = Quor::GlobalAppState::GetInstance();
  g.s_SDFVoxelSize = voxel;
  g.s_colorVoxelSize = voxel;
  g.m_hashBucketCount = 192000;
  g.m_voxelBlockCount = 96000;
  const std::unique_ptr<SceneVolumeManager> owned = Quor::MakeSceneVolume(g);
  SceneVolumeManager& volume = *owned;
  const Camera cam;
  const CudaCameraParams camera{cam.f, cam.f, cam.cx, cam.cy, cam.w, cam.h, 0.4f, 4.0f};
  BoundaryParams boundary{};
  boundary.enabled = false;

  std::vector<float> depth;
  std::vector<float4> color;
  gpu::DeviceBuffer2D<float> dDepth(cam.w, cam.h);
  gpu::DeviceBuffer2D<float4> dColor(cam.w, cam.h);
  std::vector<double> streamMs, integrateMs;
  const int frames = 240;
  for (int f = 0; f <= frames; ++f) {
    const float z = 0.05f * static_cast<float>(f);
    const Quor::Matrix4x4 pose = Pose(15.0f * std::sin(static_cast<float>(f) * 0.15f), z);
    Render(cam, pose, depth, color);
    (void)dDepth.Upload(depth.data(), cam.w * sizeof(float));
    (void)dColor.Upload(color.data(), cam.w * sizeof(float4));
    const float3 centre = make_float3(
        pose[0] * g.s_streamingPos.x + pose[1] * g.s_streamingPos.y + pose[2] * g.s_streamingPos.z + pose[3],
        pose[4] * g.s_streamingPos.x + pose[5] * g.s_streamingPos.y + pose[6] * g.s_streamingPos.z + pose[7],
        pose[8] * g.s_streamingPos.x + pose[9] * g.s_streamingPos.y + pose[10] * g.s_streamingPos.z +
            pose[11]);
    const double t0 = NowMs();
    volume.UpdateStreaming(centre, g.s_streamingRadius, 0);
    const double t1 = NowMs();
    volume.Integrate(pose, dDepth.Texture(), dColor.Texture(), nullptr, camera, boundary, f < 5 ? 1 : 0);
    const double t2 = NowMs();
    streamMs.push_back(t1 - t0);
    integrateMs.push_back(t2 - t1);
  }
  double sum = 0, isum = 0;
  for (double v : streamMs) sum += v;
  for (double v : integrateMs) isum += v;
  const double outMs = volume.GetOutgoingTimer().GetElapsedSeconds() * 1000.0;
  const double inMs = volume.GetIncomingTimer().GetElapsedSeconds() * 1000.0;
  std::printf(
      "corridor 12 m, %d frames, %.3f m voxels, %d threads: device %u blocks free of %u, host %zu blocks\n",
      frames + 1, voxel, threads, volume.GetHeapFreeCount(), volume.m_numSDFBlocks,
      volume.GetNumBlocksOnHost());
  std::printf(
      "streaming per frame: mean %.3f ms, median %.3f ms, p99 %.3f ms, worst %.3f ms (stream-out %.1f %%, "
      "stream-in %.1f %%; %u out and %u in transfers)\n",
      sum / static_cast<double>(streamMs.size()), Percentile(streamMs, 0.5), Percentile(streamMs, 0.99),
      *std::max_element(streamMs.begin(), streamMs.end()), 100.0 * outMs / sum, 100.0 * inMs / sum,
      volume.GetOutgoingTriggers(), volume.GetIncomingTriggers());
  std::printf("integration per frame for scale: mean %.3f ms\n",
              isum / static_cast<double>(integrateMs.size()));

  for (int r = 0; r < rounds; ++r) {
    const double t0 = NowMs();
    volume.StreamOutAll();
    const double t1 = NowMs();
    const size_t onHost = volume.GetNumBlocksOnHost();
    volume.StreamInBox(make_float3(-30, -30, -30), make_float3(30, 30, 30),
                       static_cast<int32_t>(0x80000000u));
    const double t2 = NowMs();
    std::printf(
        "round %d: StreamOutAll %.2f ms (%zu blocks to the host), full stream-in %.2f ms (%zu left on the "
        "host)\n",
        r, t1 - t0, onHost, t2 - t1, volume.GetNumBlocksOnHost());
  }
  return 0;
}
