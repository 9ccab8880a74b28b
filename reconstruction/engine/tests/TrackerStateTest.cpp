// The tracking-state classifier (a hand-made model, missing and broken parameter files) and the sample
// recorder (file names, blocks of 21 rows, the reset after an unstable near test, runs that repeat with a
// seed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CUDAIterativeClosestPoint.h"
#include "GlobalAppState.h"
#include "ReconEvents.h"
#include "ScopedWorkDir.h"
#include "SyntheticRoom.h"
#include "TrackerStateDetector.h"
#include "TrackerStateTrainer.h"

namespace {

namespace fs = std::filesystem;
using Quor::Matrix4x4;

void WriteFile(const char* name, const std::string& text) { std::ofstream(name) << text; }

class TrackerStateTest : public recontest::EventTest {
protected:
  tracktest::ScopedWorkDir workDir_;

  void SetUp() override
  {
    EventTest::SetUp();
    Quor::GlobalAppState::DeleteInstance();
    std::remove("Tracker_params_alp_b_gamma.dat");
    std::remove("Tracker_params_svecs.dat");
  }
  void TearDown() override
  {
    std::remove("Tracker_params_alp_b_gamma.dat");
    std::remove("Tracker_params_svecs.dat");
    Quor::GlobalAppState::DeleteInstance();
    EventTest::TearDown();
  }
  static int Warnings18()
  {
    int n = 0;
    for (const recontest::Event& e : recontest::Events()) n += e.type == 1 && e.code == 18;
    return n;
  }
};

TEST_F(TrackerStateTest, PredictionOfTwoSupportVectorsByHand)
{
  // s1 = e1, s2 = 2 e2; alpha = (0.5, -0.25), b = 0.1, gamma = 0.3.
  WriteFile("Tracker_params_alp_b_gamma.dat", "0.5,-0.25,0.1,0.3\n");
  WriteFile("Tracker_params_svecs.dat", "1,0,0,0,0,0,0,0,0,0,0\n0,2,0,0,0,0,0,0,0,0,0\n");
  TrackerStateDetector detector;
  ASSERT_TRUE(detector.IsLoaded());
  EXPECT_FLOAT_EQ(detector.m_b, 0.1f);
  EXPECT_FLOAT_EQ(detector.m_gamma, 0.3f);
  EXPECT_FLOAT_EQ(detector.m_supportVectorSqNorms.at<float>(1, 0), 4.f);
  struct Case {
    const char* name;
    float x[11];
    double want;
  };
  const Case cases[] = {
      // |s1 - x|^2 = 1, |s2 - x|^2 = 2.
      {"between", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -0.1 + 0.5 * std::exp(-0.3) - 0.25 * std::exp(-0.6)},
      // On s1: its kernel is exp(0) = 1; |s2 - s1|^2 = 5.
      {"on the first", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -0.1 + 0.5 - 0.25 * std::exp(-1.5)},
      // Far from both: only -b is left.
      {"far", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30}, -0.1},
  };
  for (const Case& c : cases) EXPECT_NEAR(detector.Predict(c.x), c.want, 1e-6) << c.name;
}

TEST_F(TrackerStateTest, MissingOrBrokenFilesTrustEveryAlignment)
{
  struct Case {
    const char* name;
    const char* params;  // null: no file
    const char* vectors;
    bool relocalisation;
    int warnings;
  };
  const Case cases[] = {
      {"no files, relocalisation off", nullptr, nullptr, false, 0},
      {"no files, relocalisation on", nullptr, nullptr, true, 1},
      {"no support vectors", "1,0,1\n", nullptr, true, 1},
      // Three coefficients for two support vectors, and a support vector of 10 values.
      {"coefficients and vectors disagree", "1,1,1,0,1\n", "1,0,0,0,0,0,0,0,0,0,0\n0,1,0,0,0,0,0,0,0,0,0\n",
       true, 1},
      {"short support vector", "1,0,1\n", "1,0,0,0,0,0,0,0,0,0\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recontest::Events().clear();
    std::remove("Tracker_params_alp_b_gamma.dat");
    std::remove("Tracker_params_svecs.dat");
    if (c.params) WriteFile("Tracker_params_alp_b_gamma.dat", c.params);
    if (c.vectors) WriteFile("Tracker_params_svecs.dat", c.vectors);
    TrackerStateDetector detector(c.relocalisation);
    EXPECT_FALSE(detector.IsLoaded());
    const float x[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(detector.Predict(x), 1.0f);
    EXPECT_EQ(Warnings18(), c.warnings);
  }
}

TEST_F(TrackerStateTest, RandomPerturbationStaysInItsRangesAndRepeatsWithTheSeed)
{
  struct Case {
    double rotation[2], translation[2];
  };
  const Case cases[] = {{{0.017453292519943295, 0.03490658503988659}, {0.01, 0.02}},
                        {{0.0, 1.3962634015954636}, {0.0, 1.0}}};
  for (const Case& c : cases) {
    std::mt19937 a(5), b(5);
    for (int i = 0; i < 50; ++i) {
      const Matrix4x4 m = RandomRigidPerturbation(c.rotation, c.translation, a);
      const Matrix4x4 again = RandomRigidPerturbation(c.rotation, c.translation, b);
      for (int k = 0; k < 16; ++k) ASSERT_EQ(m[k], again[k]);
      float columnMajor[16], angle, length;
      TransposeMatrix4x4(columnMajor, m.entries);
      ComputePoseDelta(columnMajor, angle, length);
      EXPECT_GE(angle, c.rotation[0] - 1e-5);
      EXPECT_LE(angle, c.rotation[1] + 1e-5);
      EXPECT_GE(length, c.translation[0] - 1e-6);
      EXPECT_LE(length, c.translation[1] + 1e-6);
      EXPECT_TRUE(m.IsValidTransform());
    }
  }
}

// The recorder's engine: a tracker on a small view of the box room, the frame 5 cm and 1 degree from the
// model, and a count of the tracking resets.
class FakeEngine : public TrackerSampleHost {
public:
  FakeEngine()
  {
    camera_ = tracktest::Camera640();
    camera_.fx = camera_.fy = 131.25f;
    camera_.mx = 79.5f;
    camera_.my = 59.5f;
    camera_.m_imageWidth = 160;
    camera_.m_imageHeight = 120;
    const tracktest::Room room = tracktest::BoxRoom();
    const Matrix4x4 pose = tracktest::RigidTransform(12.0, 0.3, 1.0, 0.0, 0.1, 0.2, -0.5);
    motion_ = tracktest::RigidTransform(1.0, 0, 1, 0, 0.05, 0, 0);
    model_ =
        std::make_unique<tracktest::DeviceImages>(tracktest::RenderPoints(room, pose, camera_), 160, 120);
    frame_ = std::make_unique<tracktest::DeviceImages>(tracktest::RenderPoints(room, pose * motion_, camera_),
                                                       160, 120);
    icp_ = std::make_unique<CUDAIterativeClosestPoint>(160, 120, 3);
    icp_->SetCameraParams(camera_);
    icp_->SetLevelParams({8, 6, 6}, {1, 1, 1}, {0.15f, 0.15f, 0.15f}, {0.95f, 0.95f, 0.95f},
                         {0.01f, 0.01f, 0.01f}, {0.8f}, {0.8f});
  }
  CUDAIterativeClosestPoint& GetCameraTracking() override { return *icp_; }
  void GetTrackingImages(const float4*& sp, const float4*& sn, const float4*& dp, const float4*& dn) override
  {
    sp = frame_->points.data();
    sn = frame_->normals.data();
    dp = model_->points.data();
    dn = model_->normals.data();
  }
  void _ResetTrackingState() override { ++resets; }

  Matrix4x4 Motion() const { return motion_; }
  int resets = 0;

private:
  CudaCameraParams camera_;
  Matrix4x4 motion_;
  std::unique_ptr<tracktest::DeviceImages> model_, frame_;
  std::unique_ptr<CUDAIterativeClosestPoint> icp_;
};

TrackingStatistics Statistics(float rms)
{
  float values[6] = {900, 400, 300, 200, 20, 5}, vectors[36] = {};
  for (int i = 0; i < 6; ++i) vectors[7 * i] = 1.f;
  TrackingStatistics s;
  s.deltaAngle = 0.01f;
  s.deltaTranslation = 0.02f;
  s.samples.push_back(TrackingSample::Make(1000, 800, 0.5f, 180.f, values, vectors));
  s.samples.back().rmsMillimetre = rms;
  return s;
}

std::vector<std::string> Lines(const std::string& file)
{
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class TrainerTest : public recontest::EventTest {
protected:
  tracktest::ScopedWorkDir workDir_;

  void SetUp() override
  {
    EventTest::SetUp();
    Quor::GlobalAppState::DeleteInstance();
    fs::remove_all("Trainer");
    fs::create_directory("Trainer");
  }
  void TearDown() override
  {
    fs::remove_all("Trainer");
    Quor::GlobalAppState::DeleteInstance();
    EventTest::TearDown();
  }
};

TEST_F(TrainerTest, UnstableNearTestsAreFiledInBlocksOf21AndResetTracking)
{
  FakeEngine engine;
  TrackerStateTrainer trainer("Trainer/", 7);
  for (const char* name : TrackerStateTrainer::kFileNames)
    EXPECT_TRUE(fs::exists(std::string("Trainer/") + name));

  // The frame's transform is taken as the identity although the frame moved 5 cm: the near test comes
  // back to the true motion, 5 cm from it, so every call files the frame's sample as unstable and resets.
  const TrackingStatistics stats = Statistics(3.f);
  for (int call = 1; call <= 21; ++call) {
    EXPECT_TRUE(trainer.CollectSamples(engine, Matrix4x4::Identity(), stats)) << call;
    if (call == 20) {
      EXPECT_TRUE(Lines("Trainer/data_unstable.csv").empty());
      EXPECT_EQ(trainer.m_samples[Unstable].rows, 20);
    }
  }
  EXPECT_EQ(engine.resets, 21);
  EXPECT_EQ(trainer.m_samples[Unstable].rows, 0);
  const std::vector<std::string> rows = Lines("Trainer/data_unstable.csv");
  ASSERT_EQ(rows.size(), 21u);
  float want[11];
  MakeTrackingFeatures(stats.samples.back(), stats.deltaAngle, stats.deltaTranslation, 1, want);
  std::stringstream first(rows[0]);
  for (int k = 0; k < 11; ++k) {
    float v = 0;
    char comma;
    first >> v;
    if (k < 10) first >> comma;
    EXPECT_NEAR(v, want[k], 1e-3 * std::fabs(want[k]) + 1e-6) << k;
  }
  for (const char* other :
       {"Trainer/data_success.csv", "Trainer/data_failure.csv", "Trainer/data_planarSurface.csv"})
    EXPECT_TRUE(Lines(other).empty()) << other;

  // A snapshot without correspondences records nothing, but the unstable result still resets.
  trainer.CollectSamples(engine, Matrix4x4::Identity(), Statistics(-1.f));
  EXPECT_EQ(trainer.m_samples[Unstable].rows, 0);
  EXPECT_EQ(engine.resets, 22);
}

TEST_F(TrainerTest, SeededRunsRepeatAndFarTestsCarryTheStartOffset)
{
  Quor::GlobalAppState::GetInstance().s_relocEnabled = true;  // no reset: the far tests run too
  auto run = [](uint32_t seed, int calls) {
    FakeEngine engine;
    TrackerStateTrainer trainer("Trainer/", seed);
    for (int i = 0; i < calls; ++i)
      EXPECT_FALSE(trainer.CollectSamples(engine, engine.Motion(), Statistics(2.f)));
    std::vector<cv::Mat> samples;
    for (const cv::Mat& m : trainer.m_samples) samples.push_back(m.clone());
    EXPECT_EQ(engine.resets, 0);
    return samples;
  };
  const std::vector<cv::Mat> a = run(3, 6), b = run(3, 6);
  int far = 0;
  for (int c = 0; c < TrackerStateTrainer::kNumClasses; ++c) {
    ASSERT_EQ(a[c].rows, b[c].rows) << c;
    if (a[c].rows > 0) {
      EXPECT_EQ(cv::norm(a[c], b[c], cv::NORM_INF), 0.0) << c;
    }
    if (c == Success || c == Failure) far += a[c].rows;
  }
  // Six calls with far tests every one or two calls: three to six far tests, of which those whose
  // alignment did not fail (a start up to 80 degrees and 1 m off mostly trips the motion check) leave a
  // sample. Their ninth and tenth values are the start's offset from the frame's transform, within the
  // far ranges.
  EXPECT_GE(far, 1);
  EXPECT_LE(far, 6);
  for (int c : {Success, Failure})
    for (int r = 0; r < a[c].rows; ++r) {
      EXPECT_LE(a[c].at<float>(r, 8), 1.3962634f + 1e-4f);
      EXPECT_LE(a[c].at<float>(r, 9), 1.0f + 1e-4f);
    }
  // The near tests of a correct transform come back to it: nothing unstable.
  EXPECT_EQ(a[Unstable].rows, 0);
}

}  // namespace
