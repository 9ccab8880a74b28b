// The keyframe navigator and the relocaliser.
#include "Relocalizer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "CUDAIterativeClosestPoint.h"
#include "CUDARayCastSDF.h"
#include "SceneVolumeManager.h"
#include "quorcore/EventHandler.h"

namespace {
// Applies the upper three rows of a row-major matrix, with the translation in entries 3, 7 and 11.
// The bottom row is ignored, so the matrix must be affine.
float3 TransformPoint(const Quor::Matrix4x4& m, const float3& p)
{
  return make_float3(m.entries[0] * p.x + m.entries[1] * p.y + m.entries[2] * p.z + m.entries[3],
                     m.entries[4] * p.x + m.entries[5] * p.y + m.entries[6] * p.z + m.entries[7],
                     m.entries[8] * p.x + m.entries[9] * p.y + m.entries[10] * p.z + m.entries[11]);
}

// A matrix that cannot be inverted gives the identity; assigning it again after a failure makes
// the result independent of what Inverse left in its output.
Quor::Matrix4x4 InverseOrIdentity(const Quor::Matrix4x4& m)
{
  Quor::Matrix4x4 inverse = Quor::Matrix4x4::Identity();
  if (!m.Inverse(inverse)) inverse = Quor::Matrix4x4::Identity();
  return inverse;
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Navigator_simple

Navigator_simple::Navigator_simple(const NavigatorParams& params)
    : _initialized(true),
      _newKFThresRadian(static_cast<float>(params.newKFThresDegree * 0.017453292519943295)),
      _newKFThresMeter(params.newKFThresMeter)
{
}

// Measures the relative transform K * P^-1: distance is the length of its translation, angle its
// rotation in radians. That translation is tK - R * tP, with R the relative rotation, so it also
// depends on rotation when the poses lie away from the origin.
void Navigator_simple::PoseDifference(const Quor::Matrix4x4& K, const Quor::Matrix4x4& P, float& distance,
                                      float& angle)
{
  const Quor::Matrix4x4 rel = K * InverseOrIdentity(P);
  const float* r = rel.entries;
  distance = std::sqrt(r[3] * r[3] + r[7] * r[7] + r[11] * r[11]);
  // The rotation as a unit quaternion (the largest of its four components taken first, for precision).
  const float trace = r[0] + r[5] + r[10];
  float w, x, y, z;
  // Here s is above 2, so the divisions are well conditioned. A quarter turn about z has trace 1,
  // giving s = 2.83, w = z = 0.707 and an angle of 1.571.
  if (trace > 0.0f) {
    const float s = std::sqrt(trace + 1.0f) * 2.0f;
    w = 0.25f * s;
    x = (r[9] - r[6]) / s;
    y = (r[2] - r[8]) / s;
    z = (r[4] - r[1]) / s;
  } else if (r[0] > r[5] && r[0] > r[10]) {
    // A half turn about x has the diagonal 1, -1, -1 and trace -1, so it comes here: s = 4, x = 1,
    // w = 0, and the angle is pi.
    const float s = std::sqrt(1.0f + r[0] - r[5] - r[10]) * 2.0f;
    w = (r[9] - r[6]) / s;
    x = 0.25f * s;
    y = (r[1] + r[4]) / s;
    z = (r[2] + r[8]) / s;
  } else if (r[5] > r[10]) {
    const float s = std::sqrt(1.0f + r[5] - r[0] - r[10]) * 2.0f;
    w = (r[2] - r[8]) / s;
    x = (r[1] + r[4]) / s;
    y = 0.25f * s;
    z = (r[6] + r[9]) / s;
  } else {
    const float s = std::sqrt(1.0f + r[10] - r[0] - r[5]) * 2.0f;
    w = (r[4] - r[1]) / s;
    x = (r[2] + r[8]) / s;
    y = (r[6] + r[9]) / s;
    z = 0.25f * s;
  }
  // Rounding in the pose matrices can leave the quaternion slightly off unit length, which would
  // distort the angle taken from w.
  const float norm = std::sqrt(w * w + x * x + y * y + z * z);
  if (norm > 0.0f) {
    w /= norm;
    x /= norm;
    y /= norm;
    z /= norm;
  }
  // The squared vector part is sin^2 of half the angle, so turns below about 2e-5 radians count as
  // none; acos is too imprecise near 1 to resolve them.
  if (x * x + y * y + z * z < 1e-10f) {
    angle = 0.0f;
  } else {
    // The clamp keeps acos from returning NaN when rounding puts w just past 1.
    angle = std::fabs(2.0f * std::acos(std::min(1.0f, std::max(-1.0f, w))));
  }
}

// Compares with the most recent keyframe only, so returning to an older view can add a keyframe
// again. Exceeding either threshold is enough; equalling it is not.
bool Navigator_simple::_IsNewKeyframe(const Quor::Matrix4x4& pose) const
{
  const Quor::Matrix4x4 last = _keyframePoses.empty() ? Quor::Matrix4x4::Identity() : _keyframePoses.back();
  float distance = 0.0f, angle = 0.0f;
  PoseDifference(last, pose, distance, angle);
  return angle > _newKFThresRadian || distance > _newKFThresMeter;
}

int Navigator_simple::AddKeyframe(const uchar4* /*colour*/, const Quor::Matrix4x4& pose)
{
  std::lock_guard<std::mutex> lock(_mutex);
  // Recorded on every call, even when no keyframe is added, because QueryCandidates ranks the
  // keyframes by their closeness to this pose.
  _lastGoodPose = pose;
  _hasLastGoodPose = true;
  if (_keyframePoses.empty()) {
    _keyframePoses.push_back(pose);
    ++_numKeyframes;
  }
  if (_IsNewKeyframe(pose)) {
    _keyframePoses.push_back(pose);
    ++_numKeyframes;
  }
  return _numKeyframes;
}

int Navigator_simple::GetNumKeyframes()
{
  std::lock_guard<std::mutex> lock(_mutex);
  return _numKeyframes;
}

// Appends to the three lists without clearing them, with matching positions; an id is the
// keyframe's index. Nothing is appended before the first AddKeyframe.
void Navigator_simple::QueryCandidates(std::vector<int>& ids, std::vector<Quor::Matrix4x4>& poses,
                                       std::vector<float>& scores, const uchar4* /*colour*/, int /*mode*/)
{
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_hasLastGoodPose || _keyframePoses.empty()) return;
  std::vector<float> score(_keyframePoses.size());
  for (size_t i = 0; i < _keyframePoses.size(); ++i) {
    float distance = 0.0f, angle = 0.0f;
    PoseDifference(_keyframePoses[i], _lastGoodPose, distance, angle);
    // Dividing by the keyframe thresholds makes metres and radians comparable before they are
    // added. A threshold of zero or less leaves the raw value, avoiding a division by zero.
    const float meters = _newKFThresMeter > 0.0f ? distance / _newKFThresMeter : distance;
    const float radians = _newKFThresRadian > 0.0f ? angle / _newKFThresRadian : angle;
    // An exact match scores 0.99, one threshold of distance alone 0.495, and one threshold of each
    // 0.33. The score stays below 1, the value Relocalize skips.
    score[i] = 0.99f / (1.0f + meters + radians);
  }
  std::vector<int> order(_keyframePoses.size());
  std::iota(order.begin(), order.end(), 0);
  // Best first; among equal scores the later keyframe (the more recent view) first.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (score[static_cast<size_t>(a)] != score[static_cast<size_t>(b)])
      return score[static_cast<size_t>(a)] > score[static_cast<size_t>(b)];
    return a > b;
  });
  const size_t n = std::min(order.size(), static_cast<size_t>(kMaxCandidates));
  for (size_t k = 0; k < n; ++k) {
    const int i = order[k];
    ids.push_back(i);
    poses.push_back(_keyframePoses[static_cast<size_t>(i)]);
    scores.push_back(score[static_cast<size_t>(i)]);
  }
}

// ---------------------------------------------------------------------------------------------------
// Relocalizer

Relocalizer::Relocalizer(Navigator** navigator, const RelocalizerParams& params)
    : _queryMode(1),
      _maxNumFrameToRetry(params.maxNumFrameToRetry),
      _candidateScoreThres(params.candidateScoreThres),
      _streamingPos(params.streamingPos),
      _streamingRadius(params.streamingRadius),
      _streamingOutParts(params.streamingOutParts)
{
  // Minus infinity in every entry marks the pose returned when relocalisation fails, which no real
  // pose can equal.
  for (float& v : _lostPose.entries) v = -INFINITY;
  // A navigator created here is handed back through the caller's pointer, and _navigator keeps the
  // same raw pointer, so it must stay alive while this object uses it.
  if (navigator != nullptr && *navigator == nullptr) *navigator = new Navigator_simple(params.navigator);
  if (navigator != nullptr && *navigator != nullptr && (*navigator)->IsInitialized()) {
    _navigator = *navigator;
  } else {
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Error(
        65535,
        "Navigator not initialized!\nDid you try to run with relocalization on but forget to compile with "
        "preprocessor flag COMPILE_RELOCALIZATION?",
        "Relocalizer::Relocalizer:" + std::to_string(__LINE__));
  }
  _numFramesTried = 0;
  _state = 0;
}

// Tries the candidates in the order given and returns the first pose that ICP accepts. For each
// one the volume is moved to the candidate pose and ray cast, and the frame is aligned to that
// rendering. On failure the volume keeps the pose of the last candidate tried.
Quor::Matrix4x4 Relocalizer::Relocalize(CUDAIterativeClosestPoint& icp, CUDARayCastSDF& rayCaster,
                                        const RelocalizerFrame& frame, SceneVolumeManager& volume)
{
  std::vector<int> ids;
  std::vector<Quor::Matrix4x4> poses;
  std::vector<float> scores;
  if (_navigator != nullptr) _navigator->QueryCandidates(ids, poses, scores, frame.colour, _queryMode);
  for (size_t i = 0; i < ids.size() && i < poses.size() && i < scores.size(); ++i) {
    if (scores[i] == 1.0f || scores[i] < _candidateScoreThres) continue;
    const Quor::Matrix4x4& P = poses[i];
    const float3 centre = TransformPoint(P, _streamingPos);
    // Streaming precedes the visibility scan and the ray cast because both work on the blocks
    // these passes leave in the volume.
    for (unsigned k = 0; k < _streamingOutParts; ++k) {
      (void)volume._StreamOutPass(centre, _streamingRadius);
      (void)volume._StreamInPass(centre, _streamingRadius);
    }
    volume.m_cameraToWorld = P;
    volume.m_worldToCamera = InverseOrIdentity(P);
    // The frustum scan reads the pose from these constants, so they must be uploaded before it
    // runs.
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    volume.m_numVisibleBlocks = volume.GetSceneData().ScanVoxelInFrustum(volume);
    volume.NoteChanged();
    // Uploaded again because the scan has just changed the visible block count.
    DataProcessUtil::UpdateConstCudaHashParams(volume);
    rayCaster.render(volume.GetSceneData(), volume, P);
    // Starts as not accepted; only a state of 0 or 1 after Align ends the search.
    icp._state = 2;
    const RayCastData& model = rayCaster.getRayCastData();
    const Quor::Matrix4x4 T =
        icp.Align(frame.points, frame.normals, model.d_depth4, model.d_normals, Quor::Matrix4x4::Identity());
    if (icp._state == 0 || icp._state == 1) {
      _numFramesTried = 0;
      _state = icp._state;
      // The model was rendered from P and the alignment began at the identity, so T is a
      // correction relative to P and is multiplied on its right.
      return P * T;
    }
  }
  // A call without usable candidates also counts as a failed try. With a limit of 3, the first two
  // failures give state 2 and the third gives state 3.
  ++_numFramesTried;
  _state = _numFramesTried < _maxNumFrameToRetry ? 2 : 3;
  return _lostPose;
}

void Relocalizer::AddKeyframe(const uchar4* colour, const Quor::Matrix4x4& pose)
{
  if (_navigator != nullptr) (void)_navigator->AddKeyframe(colour, pose);
}

// Clearing the count along with the state gives the next loss its full number of retries.
void Relocalizer::ResetTracking()
{
  _numFramesTried = 0;
  _state = 0;
  if (_navigator != nullptr) _navigator->Reset();
}
