// The label fusion: labels follow the decaying confidence of what each voxel near the surface observes,
// voxels outside the truncation band keep theirs, and each visible entry's mask holds its voxels' labels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LabelFusion.h"
#include "LabelFusionKernels.h"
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

// The CPU's form (one worker per block, eight voxels at a time) against the block kernel of 512 threads,
// the portable body: two volumes fused alike take the same keyframes, one through each, and must end bit
// for bit equal, label masks included. The keyframes' model depth has holes (minus infinity, NaN), depths
// below the minimum distance and a border the voxels project onto; labels and confidences vary by pixel
// (labels at the start and the end of rows included),
// and the stored confidences decay over the passes, so that both branches of the update are taken.
TEST(LabelFusion, CpuFormMatchesBlockKernel)
{
  const HashParams p = SmallParams(40000, 16000, 0);
  SceneVolumeManager a(p), b(p);
  const CudaCameraParams c = Camera();
  const BoxRoom room = DefaultRoom();
  const Quor::Matrix4x4 poses[] = {PoseYaw(0, 0, 0, 0), PoseYaw(25, 0.1f, 0.05f, -0.2f),
                                   PoseYaw(-40, -0.2f, 0, 0.3f), PoseYaw(170, 0, -0.1f, 0.1f)};
  for (const Quor::Matrix4x4& pose : poses) {
    const Frame f = room.Render(c, pose);
    a.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
    b.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, c, NoBoundary(), 1);
  }
  std::mt19937 rng(43);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Quor::gpu::DeviceBuffer2D<unsigned char> labels(640, 480);
  Quor::gpu::DeviceBuffer2D<float> confidence(640, 480);
  Quor::gpu::DeviceBuffer2D<float> model(640, 480);
  VoxelHash::LabelTextures table{};
  table.textures[1] = confidence.Texture();
  size_t relabelled = 0, updated = 0;
  for (int pass = 0; pass < 8; ++pass) {
    const Quor::Matrix4x4 pose = poses[pass % 4];
    Frame f = room.Render(c, pose);
    for (float& d : f.depth) {
      const float r = unit(rng);
      if (r < 0.02f)
        d = -INFINITY;
      else if (r < 0.03f)
        d = NAN;
      else if (r < 0.04f)
        d = 0.3f;
      else
        d += 0.1f * (unit(rng) - 0.5f);
    }
    std::vector<unsigned char> l(640 * 480);
    std::vector<float> cf(640 * 480);
    for (size_t i = 0; i < l.size(); ++i) {
      l[i] = static_cast<unsigned char>(1 + rng() % 15);
      cf[i] = 0.6f + 0.4f * unit(rng);
    }
    (void)model.Upload(f.depth.data());
    (void)labels.Upload(l.data());
    (void)confidence.Upload(cf.data());
    const VolumeSnapshot before = Snapshot(a);
    for (SceneVolumeManager* v : {&a, &b}) {
      v->m_cameraToWorld = pose;
      ASSERT_TRUE(pose.Inverse(v->m_worldToCamera));
      DataProcessUtil::UpdateConstCudaHashParams(*v);
      v->m_numVisibleBlocks = v->GetSceneData().ScanVoxelInFrustum(*v);
      DataProcessUtil::UpdateConstCudaHashParams(*v);
    }
    ASSERT_GT(a.m_numVisibleBlocks, 100u);
    ASSERT_EQ(a.m_numVisibleBlocks, b.m_numVisibleBlocks);
    // Every other pass reads the labels through a view three pixels wide, which the vector reads of the
    // CPU's form do not take (the texture clamps every read to its columns): both of its read paths.
    Quor::gpu::Texture2D<unsigned char> labelTex = labels.Texture();
    if (pass % 2 == 1) labelTex.width = 3;
    const VoxelHash::LabelFusionParams lp{a.m_semanticConfUpdateThres, a.m_semanticConfDecayRate,
                                          a.m_semanticTruncationBand, a.m_semanticMinUpdateDistance};
    ASSERT_EQ(Quor::gpu::LaunchBlocks(
                  Quor::gpu::Dim3(a.m_numVisibleBlocks), Quor::gpu::Dim3(VoxelHash::kLabelThreads),
                  VoxelHash::UpdateLabelVoxelAsymKernel{a.GetSceneData(), a, lp, model.Texture(), labelTex,
                                                        confidence.Texture()}),
              Quor::gpu::cudaSuccess);
    UpdateLabelVoxelAsymCUDA(b.GetSceneData(), b, model.Texture(), labelTex, table);
    const VolumeSnapshot sa = Snapshot(a), sb = Snapshot(b);
    ASSERT_EQ(sa.voxels.size(), sb.voxels.size());
    ASSERT_EQ(std::memcmp(sa.voxels.data(), sb.voxels.data(), sa.voxels.size() * sizeof(Voxel_sdf32)), 0)
        << "pass " << pass;
    // The entries field by field: their padding words are not written.
    ASSERT_EQ(sa.entries.size(), sb.entries.size());
    for (size_t i = 0; i < sa.entries.size(); ++i) {
      const BlockIndex &ea = sa.entries[i], &eb = sb.entries[i];
      ASSERT_TRUE(ea.firstVoxel == eb.firstVoxel && ea.listOffset == eb.listOffset &&
                  ea.labelMask == eb.labelMask && VoxelHash::SamePos(ea.blockPos, eb.blockPos))
          << "pass " << pass << " entry " << i << ": mask " << ea.labelMask << " against " << eb.labelMask;
    }
    for (size_t i = 0; i < sa.voxels.size(); ++i) {
      updated += sa.voxels[i].labelConfidence != before.voxels[i].labelConfidence;
      relabelled += sa.voxels[i].label != before.voxels[i].label;
    }
  }
  // Both branches were taken many times over.
  EXPECT_GT(relabelled, 10000u);
  EXPECT_GT(updated, relabelled + 10000u);
}

}  // namespace
