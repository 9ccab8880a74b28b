// The fitted models on a recording of another seed than the one they were fitted on: the scene model's
// labels against the maker's ground truth, without and with the refinement, and the person model's mask.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ModuleSegmentation.h"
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

// What one pipeline gives for a run of frames: the label map and the score planes of each.
struct Segmented {
  std::vector<std::vector<unsigned char>> labels;
  std::vector<std::vector<float>> scores;
  int classes = 0;
};

// The frames at 640 x 480 in RGBA through the library with the settings of the AI vision module (scene)
// or of the human detection module (person), by the pipeline as first written (reference: its buffers
// made per frame and the network on the dnn module) or by the current one.
Segmented Segment(const std::string& root, quorseg::ModelKind kind,
                  const std::vector<quorseg::LabelledFrame>& frames, bool reference)
{
  Segmented out;
  if (reference)
    ::setenv("QUOR_SEGMENTATION_REFERENCE", "1", 1);
  else
    ::unsetenv("QUOR_SEGMENTATION_REFERENCE");
  const bool scene = kind == quorseg::ModelKind::Scene;
  const int code =
      scene ? ModuleSegmentation_Initialization(nullptr, 1, 1, 640, 480, 1, root, 448, 336, 123.68f, 116.78f,
                                                103.94f, 58.8235f, 58.8235f, 58.8235f, 1, 0, 0, 4, 0.f, 0.3f)
            : ModuleSegmentation_Initialization(nullptr, 1, 0, 640, 480, 0, root, 448, 336, 123.68f, 116.78f,
                                                103.94f, 58.8235f, 58.8235f, 58.8235f, 2, 0, 1, 14, 0.58f,
                                                0.3f);
  ::unsetenv("QUOR_SEGMENTATION_REFERENCE");
  EXPECT_EQ(code, 0);
  if (code != 0) return out;
  uint16_t w = 640, h = 480, channels = 4;
  int bytes = 0, count = 0;
  EXPECT_EQ(ModuleSegmentation_GetSegmentationMapSize(&w, &h, &channels, &bytes, &count), 0);
  out.classes = count / (640 * 480);
  for (const quorseg::LabelledFrame& f : frames) {
    cv::Mat window, rgba;
    cv::resize(f.bgr, window, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    cv::cvtColor(window, rgba, cv::COLOR_BGR2RGBA);
    std::vector<unsigned char> labels(bytes, 0);
    std::vector<float> scores(count, 0.f);
    // A frame without a person pixel answers 100 with an all-zero mask, by both pipelines alike.
    const int result = ModuleSegmentation_Process(rgba.data, labels.data(), scores.data(), 640, 480,
                                                  scene ? 1 : 2, 2, false);
    EXPECT_TRUE(result == 0 || result == 100) << result;
    out.labels.push_back(labels);
    out.scores.push_back(scores);
  }
  ModuleSegmentation_TurnOff();
  return out;
}

// The current pipeline (the predictor's own layers, buffers kept, every stage on all workers) against the
// one first written (the dnn module, buffers per frame, one thread) on the same frames with the fitted
// models: scores within rounding, and a label differs only where the reference's two best classes are
// within that rounding of each other.
TEST_F(FittedModels, LabelMapsOfTheReferencePipeline)
{
  std::vector<quorseg::LabelledFrame> frames = s_eval;
  frames.insert(frames.end(), s_fit.begin(), s_fit.begin() + 4);
  constexpr float kScoreBound = 1e-4f;
  for (const quorseg::ModelKind kind : {quorseg::ModelKind::Scene, quorseg::ModelKind::Person}) {
    const bool scene = kind == quorseg::ModelKind::Scene;
    SCOPED_TRACE(scene ? "scene model" : "person model");
    quorseg::ModelFiles model;
    std::string error;
    ASSERT_TRUE(quorseg::Fit(kind, s_fit, quorseg::FitOptions(), model, error)) << error;
    const fs::path root = s_root / (scene ? "same_scene" : "same_person");
    ASSERT_TRUE(quorseg::WriteModelFolder(root.string(), kind, model, error)) << error;
    const Segmented want = Segment(root.string(), kind, frames, true);
    const Segmented got = Segment(root.string(), kind, frames, false);
    ASSERT_EQ(want.labels.size(), frames.size());
    ASSERT_EQ(got.labels.size(), frames.size());
    ASSERT_GT(want.classes, 1);
    float largest = 0.f;
    size_t differing = 0, pixels = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      ASSERT_EQ(got.scores[k].size(), want.scores[k].size());
      for (size_t i = 0; i < want.scores[k].size(); ++i)
        largest = std::max(largest, std::fabs(got.scores[k][i] - want.scores[k][i]));
      const size_t area = want.labels[k].size();
      for (size_t i = 0; i < area; ++i) {
        ++pixels;
        if (got.labels[k][i] == want.labels[k][i]) continue;
        ++differing;
        float best = -1.f, second = -1.f;
        for (int c = 0; c < want.classes; ++c) {
          const float v = want.scores[k][c * area + i];
          if (v > best)
            second = best, best = v;
          else if (v > second)
            second = v;
        }
        EXPECT_LE(best - second, 2 * kScoreBound) << "frame " << k << " pixel " << i;
      }
    }
    std::printf("%s: %zu of %zu labels differ, largest score difference %.3g\n", scene ? "scene" : "person",
                differing, pixels, largest);
    EXPECT_LE(largest, kScoreBound);
  }
}

}  // namespace
