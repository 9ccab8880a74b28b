// External pose sources of the reconstruction. The engine hands the headset's camera pose of every frame
// to an OpenvrCameraTracker, which keeps a short history, measures the motion between the two newest
// poses and answers whether the pose jumped (the frame is then not fused) and whether the headset stands
// still. Single-threaded: every call comes from the thread that runs the per-frame driver.
#pragma once

#include <deque>
#include <functional>

#include "quorrecon/Matrix4x4.h"

class CameraTracker {
public:
  virtual ~CameraTracker() = default;
  // Takes the next pose; nothing is evaluated before Update.
  virtual void SetPose(const Quor::Matrix4x4& pose) = 0;
  // Pushes the pose last set into the history and measures the motion.
  virtual void Update() = 0;
  // The newest pose: valid after the first Update, until the next one.
  virtual const Quor::Matrix4x4* GetLatestPose() = 0;
  // The pose age entries behind the newest (0: the newest); an age past the history gives the oldest.
  virtual const Quor::Matrix4x4* GetPoseByAge(int age) = 0;
  virtual bool IsStationary() { return false; }
  virtual bool IsPoseJumping() { return false; }
};

class OpenvrCameraTracker : public CameraTracker {
public:
  // Seconds of a monotonic clock; the default is the reconstruction's stopwatch clock.
  using Clock = std::function<double()>;

  static constexpr int kHistoryLimit = 30;
  // A step larger than either limit is a jump (both comparisons strict).
  static constexpr float kJumpDistance = 0.1f;     // metres
  static constexpr float kJumpAngle = 0.5235988f;  // radians, 30 degrees
  // Smoothed motion below both limits is standing still.
  static constexpr float kStillAngle = 0.0017453292f;  // radians, 0.1 degree
  static constexpr float kStillDistance = 0.01f;       // metres
  // A jump holds for this long after the most recent one.
  static constexpr double kJumpWindowSeconds = 1.0;

  OpenvrCameraTracker();
  explicit OpenvrCameraTracker(Clock clock);

  void SetPose(const Quor::Matrix4x4& pose) override;
  void Update() override;
  const Quor::Matrix4x4* GetLatestPose() override;
  const Quor::Matrix4x4* GetPoseByAge(int age) override;
  // True while both smoothed deltas are below the stillness limits; then it also logs the deltas (an
  // information event of level 1) and prints "Is stationary".
  bool IsStationary() override;
  // True from a jump until more than a second has passed since the most recent jump.
  bool IsPoseJumping() override;

  float SmoothedRotationDelta() const { return m_deltaRotation; }
  float SmoothedTranslationDelta() const { return m_deltaTranslation; }
  size_t HistorySize() const { return m_poseHistory.size(); }

private:
  Quor::Matrix4x4 m_pendingPose;
  std::deque<Quor::Matrix4x4> m_poseHistory;  // newest first
  int m_historyLimit = kHistoryLimit;
  float m_deltaRotation = 0.0f;
  float m_deltaTranslation = 0.0f;
  bool m_jumping = false;
  // The jump stopwatch.
  bool m_jumpTimerRunning = false;
  double m_jumpTimerStart = 0.0;
  double m_jumpTimerElapsed = 0.0;
  Clock m_clock;
};
