// The fitted models on a recording of another seed than the one they were fitted on: the scene model's
// labels against the maker's ground truth, without and with the refinement, and the person model's mask.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "RecordingMaker.h"
#include "SegModel.h"

namespace fs = std::filesystem;

namespace {

class FittedModels : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    s_root = fs::absolute("segmodel_" + std::to_string(getpid()));
    fs::remove_all(s_root);
    // Fitted on five rooms (seeds 4 to 8), measured on a sixth (seed 9).
    for (int seed : {4, 5, 6, 7, 8, 9}) {
      quorrec::RecordingOptions o;
      o.folder = (s_root / ("rec" + std::to_string(seed))).string();
      o.seed = static_cast<uint64_t>(seed);
      o.frameCount = 2;
      o.frameRate = 0.25;  // frames four seconds apart: different views of the room
      o.people = 2;
      o.writeRectifiedViews = o.writeRectifiedDepth = false;
      const quorrec::RecordingResult r = quorrec::MakeRecording(o);
      ASSERT_TRUE(r.ok) << r.message;
    }
    std::string error;
    for (int seed : {4, 5, 6, 7, 8}) {
      std::vector<quorseg::LabelledFrame> frames;
      ASSERT_TRUE(
          quorseg::LoadRecording((s_root / ("rec" + std::to_string(seed))).string(), 1, frames, error))
          << error;
      s_fit.insert(s_fit.end(), frames.begin(), frames.end());
    }
    ASSERT_TRUE(quorseg::LoadRecording((s_root / "rec9").string(), 1, s_eval, error)) << error;
  }
  static void TearDownTestSuite() { fs::remove_all(s_root); }

  static fs::path s_root;
  static std::vector<quorseg::LabelledFrame> s_fit, s_eval;
};

fs::path FittedModels::s_root;
std::vector<quorseg::LabelledFrame> FittedModels::s_fit, FittedModels::s_eval;

TEST_F(FittedModels, SceneModelOnAnotherSeedAndTheRefinement)
{
  quorseg::ModelFiles model;
  std::string error;
  ASSERT_TRUE(quorseg::Fit(quorseg::ModelKind::Scene, s_fit, quorseg::FitOptions(), model, error)) << error;
  EXPECT_LT(model.params.size(), 1u << 20);
  ASSERT_TRUE(quorseg::WriteModelFolder(s_root.string(), quorseg::ModelKind::Scene, model, error)) << error;
  quorseg::Accuracy a[4];
  for (int refine = 0; refine < 4; ++refine) {
    ASSERT_TRUE(
        quorseg::Evaluate(s_root.string(), quorseg::ModelKind::Scene, s_eval, refine, a[refine], error))
        << error;
    std::printf("scene model, refinement type %d: pixel accuracy %.4f, mean IoU %.4f\n", refine,
                a[refine].pixelAccuracy, a[refine].meanIoU);
    for (const auto& [label, iou] : a[refine].classIoU) std::printf("  label %d IoU %.4f\n", label, iou);
  }
  EXPECT_GE(a[0].pixelAccuracy, 0.90);
  // Voting on superpixels raises the mean IoU. Merging first (type 2) joins neighbouring superpixels whose
  // colour statistics differ by less than the threshold, and regions grow through chains of such steps: in
  // this room bed, floor and table lie within 35 of one another at many of their borders, so one region and
  // one vote span them and their IoU falls; it is measured, not required to help. Ceiling and wall, far in
  // colour from everything around them, stay in regions of their own and gain as with the superpixel vote.
  EXPECT_GT(a[1].meanIoU, a[0].meanIoU);
  EXPECT_GT(a[1].pixelAccuracy, a[0].pixelAccuracy);
  auto iouOf = [](const quorseg::Accuracy& acc, int label) {
    for (const auto& [l, v] : acc.classIoU)
      if (l == label) return v;
    return -1.0;
  };
  for (int label : {3, 12}) {  // ceiling, wall
    EXPECT_GT(iouOf(a[0], label), 0.9) << label;
    EXPECT_GE(iouOf(a[2], label), iouOf(a[0], label)) << label;
  }
  // With the probabilities the vote keeps a label only where the network is sure of it.
  EXPECT_GE(a[3].pixelAccuracy, 0.90);
}

TEST_F(FittedModels, PersonModelMask)
{
  quorseg::ModelFiles model;
  std::string error;
  ASSERT_TRUE(quorseg::Fit(quorseg::ModelKind::Person, s_fit, quorseg::FitOptions(), model, error)) << error;
  ASSERT_TRUE(quorseg::WriteModelFolder(s_root.string(), quorseg::ModelKind::Person, model, error)) << error;
  quorseg::Accuracy a;
  ASSERT_TRUE(quorseg::Evaluate(s_root.string(), quorseg::ModelKind::Person, s_eval, 0, a, error)) << error;
  std::printf("person model: IoU %.4f\n", a.personIoU);
  EXPECT_GE(a.personIoU, 0.75);
}

}  // namespace
