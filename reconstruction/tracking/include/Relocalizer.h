// Keyframes and relocalisation. While tracking works the driver hands every well-tracked pose to the
// navigator, which keeps a keyframe whenever the camera has turned or moved far enough since the last
// one. When tracking is lost the relocaliser asks the navigator for candidate poses, moves the volume's
// streaming region and the ray cast to each and runs the ICP from it; the first candidate that aligns
// gives the camera back.
#pragma once

#include <mutex>
#include <vector>

#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

class CUDAIterativeClosestPoint;
class CUDARayCastSDF;
class SceneVolumeManager;

// When a pose makes a new keyframe: a turn or a move of at least this much since the last keyframe. The
// engine fills the record from its settings (the defaults are the settings' defaults).
struct NavigatorParams {
  float newKFThresDegree = 15.0f;
  float newKFThresMeter = 0.25f;
};

// The relocaliser's limits and the streaming region it moves to each candidate (the engine's settings).
struct RelocalizerParams {
  int maxNumFrameToRetry = 3000;
  float candidateScoreThres = 0.03f;
  float3 streamingPos{0.0f, 0.0f, 3.0f};
  float streamingRadius = 4.0f;
  unsigned streamingOutParts = 100;
  // For the navigator the relocaliser makes when the engine has none.
  NavigatorParams navigator;
};

// The frame a relocalisation attempt aligns, as its caller holds it: the level-0 camera-space point and
// normal images (device memory, one float4 per pixel at the ICP's input size) and the host colour image
// (one r, g, b, a word per pixel, or null), which the navigator may read to choose its candidates.
struct RelocalizerFrame {
  const float4* points = nullptr;
  const float4* normals = nullptr;
  const uchar4* colour = nullptr;
};

// The keyframe navigator's interface; the base keeps nothing and answers nothing.
class Navigator {
public:
  virtual ~Navigator() = default;
  virtual void Reset() {}
  virtual bool IsInitialized() { return false; }
  // The number of keyframes after the call.
  virtual int AddKeyframe(const uchar4* colour, const Quor::Matrix4x4& pose) { return 0; }
  virtual int GetNumKeyframes() { return 0; }
  // Candidate poses for the current colour image: ids, poses and scores in step, best first.
  virtual void QueryCandidates(std::vector<int>& ids, std::vector<Quor::Matrix4x4>& poses,
                               std::vector<float>& scores, const uchar4* colour, int mode)
  {
  }
  virtual void Reserved0() {}
  virtual void Reserved1() {}
};

// Keyframes by pose alone. Candidates are the stored keyframes nearest to the last pose handed in (the
// last one tracked well), scored 0.99 / (1 + distance / distance threshold + angle / angle threshold),
// so that nearer keyframes come first and no score reaches 1. The colour image is not used. Keyframes
// may be added from several threads.
class Navigator_simple : public Navigator {
public:
  // At most this many candidates are answered (each costs a stream, a ray cast and an alignment).
  static constexpr int kMaxCandidates = 5;

  explicit Navigator_simple(const NavigatorParams& params);
  ~Navigator_simple() override = default;
  bool IsInitialized() override { return _initialized; }
  int AddKeyframe(const uchar4* colour, const Quor::Matrix4x4& pose) override;
  int GetNumKeyframes() override;
  void QueryCandidates(std::vector<int>& ids, std::vector<Quor::Matrix4x4>& poses, std::vector<float>& scores,
                       const uchar4* colour, int mode) override;

  // Distance (metres) and rotation angle (radians) of K * inverse(P).
  static void PoseDifference(const Quor::Matrix4x4& K, const Quor::Matrix4x4& P, float& distance,
                             float& angle);

  bool _initialized = false;
  int _numKeyframes = 0;
  std::vector<Quor::Matrix4x4> _keyframePoses;
  float _newKFThresRadian = 0.0f;
  float _newKFThresMeter = 0.0f;

private:
  bool _IsNewKeyframe(const Quor::Matrix4x4& pose) const;

  std::mutex _mutex;
  Quor::Matrix4x4 _lastGoodPose = Quor::Matrix4x4::Identity();
  bool _hasLastGoodPose = false;
};

class Relocalizer {
public:
  // `navigator`: the engine's navigator pointer. When the engine has none yet, the relocaliser makes a
  // Navigator_simple into it (the engine owns and deletes it), so that relocalisation switched on at
  // creation does not depend on a navigator made later. A navigator that is not initialised is refused
  // with an error event.
  Relocalizer(Navigator** navigator, const RelocalizerParams& params);

  // One attempt: the pose found (row-major camera to world) or _lostPose; sets _state.
  Quor::Matrix4x4 Relocalize(CUDAIterativeClosestPoint& icp, CUDARayCastSDF& rayCaster,
                             const RelocalizerFrame& frame, SceneVolumeManager& volume);
  // The same with the frame's images given one by one.
  Quor::Matrix4x4 Relocalize(CUDAIterativeClosestPoint& icp, CUDARayCastSDF& rayCaster,
                             const float4* framePoints, const float4* frameNormals, const uchar4* colour,
                             SceneVolumeManager& volume)
  {
    return Relocalize(icp, rayCaster, RelocalizerFrame{framePoints, frameNormals, colour}, volume);
  }
  void AddKeyframe(const uchar4* colour, const Quor::Matrix4x4& pose);
  // The engine's tracking reset: counting starts again and the navigator is reset.
  void ResetTracking();

  int _numFramesTried = 0;
  int _state = 0;
  Navigator* _navigator = nullptr;
  Quor::Matrix4x4 _lostPose;
  int _queryMode = 1;
  int _maxNumFrameToRetry = 3000;
  float _candidateScoreThres = 0.03f;

private:
  float3 _streamingPos{};
  float _streamingRadius = 4.0f;
  unsigned _streamingOutParts = 100;
};
