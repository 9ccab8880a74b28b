// The label fusion: labels follow the decaying confidence of what each voxel near the surface observes,
// voxels outside the truncation band keep theirs, and each visible entry's mask holds its voxels' labels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "LabelFusion.h"
#include "VolumeTestSupport.h"
#include "quorgpu/Buffer.h"

using namespace voltest;

namespace {

constexpr float kPlane = 1.5f;

TEST(LabelFusion, LabelsDecayAndBlockMasks)
{
  const HashParams p = SmallParams(20000, 12000, 0);
  SceneVolumeManager v(p);
  const CudaCameraParams c = Camera();
  const Frame f = PlaneFrame(c, kPlane);
  v.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
  for (const BlockIndex& e : Snapshot(v).entries) ASSERT_EQ(e.labelMask, kLabelMaskUnfused);

  Quor::gpu::DeviceBuffer2D<unsigned char> labels(640, 480);
  Quor::gpu::DeviceBuffer2D<float> confidence(640, 480);
  VoxelHash::LabelTextures table{};
  auto Pass = [&](unsigned char label, float conf) {
    std::vector<unsigned char> l(640 * 480, label);
    std::vector<float> cf(640 * 480, conf);
    (void)labels.Upload(l.data());
    (void)confidence.Upload(cf.data());
    table.textures[1] = confidence.Texture();
    UpdateLabelVoxelAsymCUDA(v.GetSceneData(), v, f.DepthTex(), labels.Texture(), table);
    return Snapshot(v);
  };
  struct Step {
    unsigned char label;
    float conf;
    int expectLabel;
    float expectConf;
  };
  // m = max(stored x 0.987, 0.8); the label changes only when the observation beats m.
  const Step steps[] = {
      {7, 0.9f, 7, 0.9f}, {3, 0.85f, 7, 0.9f * 0.987f}, {3, 0.95f, 3, 0.95f}, {5, 0.5f, 3, 0.95f * 0.987f}};
  for (const Step& st : steps) {
    const VolumeSnapshot s = Pass(st.label, st.conf);
    const Voxel_sdf32* on = s.VoxelAt(p, 0, 0, 150);     // on the surface: inside the 12 cm band
    const Voxel_sdf32* front = s.VoxelAt(p, 0, 0, 136);  // 14 cm in front: outside the band
    EXPECT_EQ(on->label, st.expectLabel);
    EXPECT_NEAR(on->labelConfidence, st.expectConf, 1e-6f);
    EXPECT_EQ(front->label, 0);
    EXPECT_EQ(front->labelConfidence, 0.0f);
  }
  // Masks: the voxels' labels of each visible block, bit 0 for the unlabelled ones.
  const VolumeSnapshot s = Snapshot(v);
  for (const BlockIndex& e : s.entries) {
    if (e.firstVoxel < 0) continue;
    uint32_t expected = 0;
    for (int i = 0; i < 512; ++i) expected |= 1u << s.voxels[static_cast<size_t>(e.firstVoxel) + i].label;
    EXPECT_EQ(e.labelMask, expected);
  }
}

// Skipping the blocks that cannot be within the band of the depth they project onto changes nothing:
// a room integrated from two poses, then labelled from views where parts of the image hold no depth or
// depth far behind or in front of the surface, matches the fusion that tests every voxel, voxel for
// voxel and mask for mask (the masks are cleared first so that the skipped blocks' masks must be
// rebuilt as well).
TEST(LabelFusion, BlockCullingKeepsEveryVoxel)
{
  const CudaCameraParams c = Camera();
  const BoxRoom room = DefaultRoom();
  struct View {
    const char* name;
    Quor::Matrix4x4 pose;
    float offset;  // added to the depth of the image's top half
    bool leftInvalid;
  };
  const View views[] = {{"centre", PoseYaw(20, 0.1f, 0, 0), 0.0f, false},
                        {"far top half, no left third", PoseYaw(-35, 0, 0.2f, 0.3f), 0.5f, true},
                        {"corner at a metre, near top half", PoseYaw(45, 0.9f, 0, 0.9f), -0.2f, false}};
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const HashParams p = SmallParams(40000, 30000, 0);
    SceneVolumeManager culled(p), full(p);
    for (SceneVolumeManager* v : {&culled, &full}) {
      for (const Quor::Matrix4x4& pose : {PoseYaw(0, 0, 0, 0), PoseYaw(60, 0, 0, 0)})
        v->Integrate(pose, room.Render(c, pose).DepthTex(), room.Render(c, pose).ColorTex(), nullptr, c,
                     NoBoundary(), 1);
    }
    Frame f = room.Render(c, view.pose);
    for (unsigned y = 0; y < f.h; ++y)
      for (unsigned x = 0; x < f.w; ++x) {
        float& d = f.depth[static_cast<size_t>(y) * f.w + x];
        if (view.leftInvalid && x < f.w / 3) d = -INFINITY;
        if (y < f.h / 2 && std::isfinite(d)) d += view.offset;
      }
    f.Upload();
    std::vector<unsigned char> l(640 * 480);
    std::vector<float> cf(640 * 480);
    for (size_t i = 0; i < l.size(); ++i) {
      l[i] = static_cast<unsigned char>(1 + (i / 7) % 14);
      cf[i] = 0.5f + 0.5f * static_cast<float>(i % 11) / 10.0f;
    }
    Quor::gpu::DeviceBuffer2D<unsigned char> labels(640, 480);
    Quor::gpu::DeviceBuffer2D<float> confidence(640, 480);
    (void)labels.Upload(l.data());
    (void)confidence.Upload(cf.data());
    VoxelHash::LabelTextures table{};
    table.textures[1] = confidence.Texture();

    Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
    ASSERT_TRUE(view.pose.Inverse(inverse));
    VolumeSnapshot s[2];
    int n = 0;
    for (SceneVolumeManager* v : {&culled, &full}) {
      VolumeSnapshot before = Snapshot(*v);
      for (BlockIndex& e : before.entries) e.labelMask = 0;
      (void)Quor::gpu::Memcpy(v->GetSceneData().d_hash, before.entries.data(),
                              before.entries.size() * sizeof(BlockIndex), Quor::gpu::MemcpyHostToDevice);
      v->m_cameraToWorld = view.pose;
      v->m_worldToCamera = inverse;
      DataProcessUtil::UpdateConstCudaHashParams(*v);
      v->m_numVisibleBlocks = v->GetSceneData().ScanVoxelInFrustum(*v);
      DataProcessUtil::UpdateConstCudaHashParams(*v);
      ASSERT_GT(v->m_numVisibleBlocks, 100u);
      UpdateLabelVoxelAsymCUDA(v->GetSceneData(), *v, f.DepthTex(), labels.Texture(), table, v == &culled);
      s[n++] = Snapshot(*v);
    }
    size_t labelled = 0, masked = 0;
    for (const Voxel_sdf32& v : s[1].voxels) labelled += v.label != 0 ? 1 : 0;
    for (const BlockIndex& e : s[1].entries) masked += e.labelMask != 0 ? 1 : 0;
    EXPECT_GT(labelled, 1000u);  // the view fused labels: the comparison is not one of untouched volumes
    EXPECT_GT(masked, 100u);
    ASSERT_EQ(s[0].voxels.size(), s[1].voxels.size());
    EXPECT_EQ(std::memcmp(s[0].voxels.data(), s[1].voxels.data(), s[0].voxels.size() * sizeof(Voxel_sdf32)),
              0);
    size_t maskDiffers = 0;
    for (size_t i = 0; i < s[0].entries.size(); ++i)
      maskDiffers += s[0].entries[i].labelMask != s[1].entries[i].labelMask ? 1 : 0;
    EXPECT_EQ(maskDiffers, 0u);
  }
}

}  // namespace
