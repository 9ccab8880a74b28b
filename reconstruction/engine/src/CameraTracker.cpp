/*
 * Keeps a short history of headset poses and judges from it whether the headset rests or has
 * jumped. SetPose only stores a pose; Update files it in the history and measures the step from
 * the pose before. IsStationary reads the smoothed motion, while IsPoseJumping reads a flag that a
 * single large step raises.
 */
#include "CameraTracker.h"

#include <Eigen/Geometry>
#include <cmath>
#include <iostream>
#include <sstream>
#include <utility>

#include "quorcore/EventHandler.h"
#include "quorrecon/Timer.h"

OpenvrCameraTracker::OpenvrCameraTracker() : OpenvrCameraTracker(&Timer::GetTimeSeconds) {}

OpenvrCameraTracker::OpenvrCameraTracker(Clock clock)
    : m_pendingPose(Quor::Matrix4x4::Identity()), m_clock(std::move(clock))
{
}

void OpenvrCameraTracker::SetPose(const Quor::Matrix4x4& pose) { m_pendingPose = pose; }

void OpenvrCameraTracker::Update()
{
  // Newest first, so index equals age; without a new SetPose the same pose is filed again and
  // counts as zero motion.
  m_poseHistory.push_front(m_pendingPose);
  if (static_cast<int>(m_poseHistory.size()) > m_historyLimit) m_poseHistory.pop_back();
  if (m_poseHistory.size() < 2) return;

  const Quor::Matrix4x4& previous = *GetPoseByAge(1);
  const Quor::Matrix4x4& latest = *GetLatestPose();
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  previous.Inverse(inverse);
  // The step relative to the previous pose; elements 3, 7 and 11 hold its translation.
  const Quor::Matrix4x4 delta = inverse * latest;

  Eigen::Matrix3f rotation;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) rotation(r, c) = delta(r, c);
  const float angle = std::fabs(Eigen::AngleAxisf(rotation).angle());
  const float distance = std::sqrt(delta[3] * delta[3] + delta[7] * delta[7] + delta[11] * delta[11]);

  // The first step seeds the averages; later ones blend in, so 0.10 followed by 0.20 gives 0.13.
  if (m_poseHistory.size() == 2) {
    m_deltaRotation = angle;
    m_deltaTranslation = distance;
  } else {
    m_deltaRotation = 0.7f * m_deltaRotation + 0.3f * angle;
    m_deltaTranslation = 0.7f * m_deltaTranslation + 0.3f * distance;
  }

  // The jump test reads this step's own motion, not the smoothed one.
  if (distance > kJumpDistance || angle > kJumpAngle) {
    m_jumping = true;
    m_jumpTimerRunning = true;
    // Another jump inside the window restarts it.
    m_jumpTimerElapsed = 0.0;
    m_jumpTimerStart = m_clock();
  }
}

// Needs an earlier Update, as the history starts empty.
const Quor::Matrix4x4* OpenvrCameraTracker::GetLatestPose() { return &m_poseHistory.front(); }

const Quor::Matrix4x4* OpenvrCameraTracker::GetPoseByAge(int age)
{
  // Ages are clamped: with three poses stored, age 5 gives the oldest.
  if (age < 0) age = 0;
  if (static_cast<size_t>(age) >= m_poseHistory.size()) return &m_poseHistory.back();
  return &m_poseHistory[static_cast<size_t>(age)];
}

bool OpenvrCameraTracker::IsStationary()
{
  // Written as a negation so that a NaN motion counts as moving.
  if (!(m_deltaRotation < kStillAngle && m_deltaTranslation < kStillDistance)) return false;
  std::ostringstream text;
  text.precision(8);
  text << "deltaAngleDegree = " << static_cast<double>(m_deltaRotation) * 57.29577951308232
       << "   deltaDistance = " << m_deltaTranslation;
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Info(0, text.str(), 1);
  std::cout << "Is stationary\n";
  return true;
}

bool OpenvrCameraTracker::IsPoseJumping()
{
  if (m_jumping) {
    const double elapsed =
        m_jumpTimerRunning ? m_clock() + m_jumpTimerElapsed - m_jumpTimerStart : m_jumpTimerElapsed;
    // The flag expires only here, when queried.
    if (elapsed > kJumpWindowSeconds) {
      m_jumping = false;
      m_jumpTimerRunning = false;
      m_jumpTimerElapsed = 0.0;
    }
  }
  return m_jumping;
}
