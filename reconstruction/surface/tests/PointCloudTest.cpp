// The live point cloud over a fused plane: counts against the surface area, the record layouts byte for
// byte, mirroring, the mesh mode's triangles and winding, and the capacity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CUDAPointCloud.h"
#include "ReconEvents.h"
#include "SceneVolumeManager.h"
#include "VolumeTestSupport.h"
#include "quorgpu/Memory.h"

using namespace voltest;
namespace gpu = Quor::gpu;

namespace {

constexpr float kPlaneZ = 1.5f;
// The voxel size the engine counts the render size in (its settings' default).
constexpr float kSettingsVoxel = 0.01f;

struct Extraction {
  uint32_t points = 0, indices = 0;
  std::vector<unsigned char> bytes;  // the point buffer's first points x record-size bytes
  std::vector<uint32_t> idx;
};

class PointCloudTest : public recontest::EventTest {
protected:
  PointCloudTest() : params_(Params()), volume_(params_), camera_(Camera(320, 240, 262.5f, 159.5f, 119.5f))
  {
    const Frame f = PlaneFrame(camera_, kPlaneZ);
    for (int i = 0; i < 2; ++i)
      volume_.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, camera_,
                        NoBoundary(), 1);
    occupied_.Allocate(static_cast<int32_t>(params_.m_hashNumBuckets));
  }
  ~PointCloudTest() override { occupied_.Free(); }
  static HashParams Params()
  {
    HashParams p = SmallParams(20000, 12000, 1);
    p.m_validIntegrationWeight = 1;
    return p;
  }

  Extraction Extract(int mode, float renderSize, bool mirror, unsigned capacity = 200000u)
  {
    PointCloudOptions options;
    options.step = PointCloudStep(renderSize, kSettingsVoxel);
    options.maxPointCloudSize = capacity;
    options.mirrorZ = mirror;
    CUDAPointCloud pc;
    pc.Create(mode, options);
    pc.ExtractPointCloud(volume_.GetSceneData(), occupied_, volume_, CameraFrustum{}, make_float3(0, 0, 0),
                         make_float3(0, 0, 0), options);
    Extraction e;
    e.points = pc.m_data.getNumPoints();
    e.indices = pc.m_data.getNumIndices();
    e.bytes.resize(static_cast<size_t>(e.points) * PointRecordBytes(mode));
    if (!e.bytes.empty()) {
      EXPECT_EQ(
          gpu::Memcpy(e.bytes.data(), pc.m_data.d_pointsWithNormal, e.bytes.size(), gpu::MemcpyDeviceToHost),
          gpu::cudaSuccess);
    }
    if (mode == 2 && e.indices > 0) {
      e.idx.resize(e.indices);
      EXPECT_EQ(gpu::Memcpy(e.idx.data(), pc.m_data.d_meshIndices, e.indices * 4u, gpu::MemcpyDeviceToHost),
                gpu::cudaSuccess);
    }
    return e;
  }

  // The plane's visible area at the plane's depth.
  float Area() const
  {
    return (camera_.m_imageWidth / camera_.fx * kPlaneZ) * (camera_.m_imageHeight / camera_.fy * kPlaneZ);
  }

  HashParams params_;
  SceneVolumeManager volume_;
  CudaCameraParams camera_;
  OccupiedBlocksData occupied_;
};

float At(const Extraction& e, size_t record, int bytes, int offset)
{
  float v;
  std::memcpy(&v, e.bytes.data() + record * bytes + offset, 4);
  return v;
}
uint32_t WordAt(const Extraction& e, size_t record, int bytes, int offset)
{
  uint32_t v;
  std::memcpy(&v, e.bytes.data() + record * bytes + offset, 4);
  return v;
}

TEST_F(PointCloudTest, CountsScaleWithAreaOverStepTimesVoxelSquared)
{
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    for (float step : {1.0f, 2.0f, 4.0f}) {
      const Extraction e = Extract(mode, 0.01f * step, false);
      const float expected = Area() / ((step * 0.01f) * (step * 0.01f));
      // Mesh mode makes up to three points a cell (one per cut edge): on a plane parallel to xy only the
      // z edge is cut.
      EXPECT_NEAR(e.points / expected, 1.0f, 0.15f) << "step " << step;
      std::printf("mode %d step %.0f: %u points (area / (step x voxel)^2 = %.0f), %u indices\n", mode, step,
                  e.points, expected, e.indices);
    }
  }
}

TEST_F(PointCloudTest, RecordLayoutsByteForByteAndMirroring)
{
  struct Case {
    int mode;
    bool mirror;
  };
  for (const Case c :
       {Case{0, false}, Case{0, true}, Case{1, false}, Case{1, true}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " mirror " << c.mirror);
    const Extraction e = Extract(c.mode, 0.02f, c.mirror);
    const int rec = PointRecordBytes(c.mode);
    ASSERT_GT(e.points, 100u);
    ASSERT_EQ(e.bytes.size(), static_cast<size_t>(e.points) * rec);
    const float z = c.mirror ? -kPlaneZ : kPlaneZ;
    for (size_t i = 0; i < e.points; ++i) {
      ASSERT_NEAR(At(e, i, rec, 8), z, 0.011f) << i;
      const uint32_t color = WordAt(e, i, rec, 12);
      // Checker colours of the plane: red (0.8, 0.2, 0.1) or blue (0.1, 0.3, 0.9), label 0.
      const unsigned r = color & 0xff, b = (color >> 16) & 0xff;
      ASSERT_TRUE(r > b || b > r) << std::hex << color;
      ASSERT_EQ(color >> 24, 0u);
      if (rec == 32) {
        const float nz = At(e, i, rec, 24);
        ASSERT_EQ(WordAt(e, i, rec, 28), 0u);
        if (c.mode == 1) {
          // The distance grows towards the camera: the normal points at it, z mirrored with the position.
          ASSERT_NEAR(nz, c.mirror ? 1.0f : -1.0f, 0.05f) << i;
          ASSERT_NEAR(At(e, i, rec, 16), 0.0f, 0.05f);
        }
      }
    }
  }
}

// The sign of a triangle's facing along z (+1 or -1), by the majority of the live triangles.
int Facing(const Extraction& e)
{
  int pos = 0, neg = 0;
  for (size_t t = 0; t + 2 < e.idx.size(); t += 3) {
    if (e.idx[t] == 0) continue;
    float p[3][3];
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) p[k][a] = At(e, e.idx[t + k], 32, 4 * a);
    const float ux = p[1][0] - p[0][0], uy = p[1][1] - p[0][1];
    const float vx = p[2][0] - p[0][0], vy = p[2][1] - p[0][1];
    const float nz = ux * vy - uy * vx;
    (nz > 0 ? pos : neg) += 1;
  }
  return pos > neg ? 1 : -1;
}

TEST_F(PointCloudTest, MeshModeTrianglesAreClosedOrValidAndMirroringSwapsWinding)
{
  const Extraction plain = Extract(2, 0.02f, false), mirrored = Extract(2, 0.02f, true);
  for (const Extraction* e : {&plain, &mirrored}) {
    ASSERT_GT(e->indices, 300u);
    ASSERT_EQ(e->indices % 3, 0u);
    size_t live = 0;
    for (size_t t = 0; t < e->idx.size(); t += 3) {
      const uint32_t a = e->idx[t], b = e->idx[t + 1], c = e->idx[t + 2];
      if (a == 0 && b == 0 && c == 0) continue;  // removed by the mesh check
      ++live;
      ASSERT_TRUE(a != 0 && b != 0 && c != 0) << t;
      ASSERT_TRUE(a != b && b != c && a != c) << t;
      ASSERT_LT(std::max(a, std::max(b, c)), e->points) << t;
    }
    EXPECT_GT(live, e->indices / 3 / 2);
    // Normals come from the triangles: unit length, pointing at the camera (z mirrored).
    const float nz = At(*e, 1, 32, 24);
    EXPECT_NEAR(std::fabs(nz), 1.0f, 0.05f);
  }
  // Plain: facing the camera (-z); mirrored: the plane lies at -z and is seen from +z, and a triangle
  // whose winding were kept would face away from it.
  EXPECT_EQ(Facing(plain), -1);
  EXPECT_EQ(Facing(mirrored), 1);
  EXPECT_LT(At(plain, 1, 32, 24), 0.0f);
  EXPECT_GT(At(mirrored, 1, 32, 24), 0.0f);
}

// In modes 1 and 2 the full capacity is written in 32-byte records: under ASan a buffer sized for 16-byte
// records would fail here.
TEST_F(PointCloudTest, OverflowWarnsAndReturnsExactlyTheCapacity)
{
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    recontest::Events().clear();
    const Extraction e = Extract(mode, 0.01f, false, 1000u);
    EXPECT_EQ(e.points, 1000u);
    if (mode == 2) {
      // Cut triangle reservations leave removed triangles, never stale indices.
      EXPECT_LE(e.indices, 1000u);
      for (uint32_t i : e.idx) ASSERT_LT(i, e.points);
    }
    int warnings = 0;
    for (const auto& ev : recontest::Events())
      if (ev.code == 9 &&
          ev.message == "Too many point-cloud in this frame, try to increase the vertex limit")
        ++warnings;
    EXPECT_EQ(warnings, 1);
  }
}

}  // namespace
