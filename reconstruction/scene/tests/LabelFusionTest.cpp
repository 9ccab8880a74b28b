// The label fusion: labels follow the decaying confidence of what each voxel near the surface observes,
// voxels outside the truncation band keep theirs, and each visible entry's mask holds its voxels' labels.
#include <gtest/gtest.h>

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

}  // namespace
