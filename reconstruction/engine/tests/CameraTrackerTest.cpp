// The headset pose tracker on a clock the test sets: history, smoothing, jump limits on both sides, the
// one-second jump window and the stillness test.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "CameraTracker.h"
#include "ReconEvents.h"

namespace {

// A pose rotated by angle (radians) about z, then translated.
Quor::Matrix4x4 Pose(float angle, float tx, float ty = 0.0f, float tz = 0.0f)
{
  Quor::Matrix4x4 m = Quor::Matrix4x4::Identity();
  m(0, 0) = std::cos(angle);
  m(0, 1) = -std::sin(angle);
  m(1, 0) = std::sin(angle);
  m(1, 1) = std::cos(angle);
  m(0, 3) = tx;
  m(1, 3) = ty;
  m(2, 3) = tz;
  return m;
}

class CameraTrackerTest : public recontest::EventTest {
protected:
  double now = 100.0;
  OpenvrCameraTracker tracker{[this] { return now; }};

  void Push(const Quor::Matrix4x4& pose)
  {
    tracker.SetPose(pose);
    tracker.Update();
  }
};

TEST_F(CameraTrackerTest, HistoryKeepsTheNewestThirty)
{
  std::vector<Quor::Matrix4x4> pushed;
  for (int i = 0; i < 31; ++i) {
    pushed.push_back(Pose(0.0f, 0.001f * i));
    Push(pushed.back());
  }
  EXPECT_EQ(tracker.HistorySize(), 30u);
  EXPECT_EQ((*tracker.GetLatestPose())(0, 3), pushed[30](0, 3));
  EXPECT_EQ((*tracker.GetPoseByAge(1))(0, 3), pushed[29](0, 3));
  for (int age : {29, 30, 1000}) EXPECT_EQ((*tracker.GetPoseByAge(age))(0, 3), pushed[1](0, 3)) << age;
}

TEST_F(CameraTrackerTest, SetPoseAloneChangesNothing)
{
  Push(Pose(0.0f, 0.0f));
  tracker.SetPose(Pose(0.0f, 5.0f));
  EXPECT_EQ(tracker.HistorySize(), 1u);
  EXPECT_EQ((*tracker.GetLatestPose())(0, 3), 0.0f);
}

TEST_F(CameraTrackerTest, FirstStepIsTakenOverThenBlended)
{
  // Before two poses there is no motion: standing still, no jump. The log line is level 1, which no
  // callback receives.
  EXPECT_TRUE(tracker.IsStationary());
  EXPECT_FALSE(tracker.IsPoseJumping());
  Push(Pose(0.5f, 1.0f, 2.0f));
  EXPECT_TRUE(tracker.IsStationary());
  // Motion is measured in the previous pose's frame: a step of 0.02 m along its own x axis.
  Push(Pose(0.5f, 1.0f, 2.0f) * Pose(0.0f, 0.02f));
  EXPECT_NEAR(tracker.SmoothedTranslationDelta(), 0.02f, 1e-5f);
  EXPECT_NEAR(tracker.SmoothedRotationDelta(), 0.0f, 1e-3f);
  Push(Pose(0.5f, 1.0f, 2.0f) * Pose(0.0f, 0.02f) * Pose(0.01f, 0.04f));
  EXPECT_NEAR(tracker.SmoothedTranslationDelta(), 0.7f * 0.02f + 0.3f * 0.04f, 1e-5f);
  EXPECT_NEAR(tracker.SmoothedRotationDelta(), 0.3f * 0.01f, 1e-4f);
  EXPECT_FALSE(tracker.IsStationary());
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(CameraTrackerTest, JumpLimitsAreStrict)
{
  const float deg = 3.14159265358979f / 180.0f;
  struct Step {
    float angle, distance;
    bool jump;
  };
  const std::vector<Step> steps = {
      {0.0f, 0.1f, false},        {0.0f, 0.1001f, true},     {0.0f, 0.0999f, false},
      {29.9f * deg, 0.0f, false}, {30.1f * deg, 0.0f, true}, {0.0f, -0.2f, true},
  };
  for (const Step& s : steps) {
    OpenvrCameraTracker fresh([this] { return now; });
    fresh.SetPose(Quor::Matrix4x4::Identity());
    fresh.Update();
    fresh.SetPose(Pose(s.angle, s.distance));
    fresh.Update();
    EXPECT_EQ(fresh.IsPoseJumping(), s.jump) << "angle " << s.angle << " distance " << s.distance;
  }
}

TEST_F(CameraTrackerTest, JumpHoldsForOneSecondAfterTheLatestJump)
{
  Push(Pose(0.0f, 0.0f));
  now = 10.0;
  Push(Pose(0.0f, 0.5f));  // jump
  for (double t : {10.0, 10.5, 11.0}) {
    now = t;
    EXPECT_TRUE(tracker.IsPoseJumping()) << t;
  }
  now = 10.8;
  Push(Pose(0.0f, 1.0f));  // a second jump restarts the window
  now = 11.5;
  EXPECT_TRUE(tracker.IsPoseJumping());
  now = 11.8;
  EXPECT_TRUE(tracker.IsPoseJumping());
  now = 11.8001;
  EXPECT_FALSE(tracker.IsPoseJumping());
  now = 11.9;
  Push(Pose(0.0f, 1.001f));  // small step: no new jump
  EXPECT_FALSE(tracker.IsPoseJumping());
}

TEST_F(CameraTrackerTest, OneLargeStepJumpsWhileTheSmoothedMotionStaysSmall)
{
  Push(Pose(0.0f, 0.0f));
  float x = 0.0f;
  for (int i = 0; i < 20; ++i) Push(Pose(0.0f, x += 0.001f));
  EXPECT_TRUE(tracker.IsStationary());
  Push(Pose(0.0f, x += 0.15f));
  EXPECT_TRUE(tracker.IsPoseJumping());
  EXPECT_NEAR(tracker.SmoothedTranslationDelta(), 0.7f * 0.001f + 0.3f * 0.15f, 1e-5f);
  EXPECT_FALSE(tracker.IsStationary());
}

}  // namespace
