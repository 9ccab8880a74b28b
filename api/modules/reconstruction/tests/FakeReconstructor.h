// A reconstructor of the tests' own behind the library's factory: it records the calls the module makes
// (name and arguments, one string each), answers with values the test sets, and delivers a live output
// of a given size when asked.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QuorStaticReconstructionLib.h"
#include "quorcore/Serializer.h"

namespace fakerecon {

struct State {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Answers.
  bool parameterResult = true;
  bool presetResult = true;
  int trackingResult = 0;
  int frameCount = 0;
  float fps = 30.0f;
  bool poseResult = true;
  // The live output of the next getter call: vertex records of 16 bytes (x = index), indices 0, 1, 2, ...
  bool liveResult = true;
  unsigned liveVertices = 0;
  unsigned liveIndices = 0;
  int liveSectors = 0;
  // Set by the calls.
  float lastPose[16] = {};
  std::vector<unsigned char> lastColour;
  std::vector<float> lastDepth;
  float lastDepthScale = 0;
  std::string lastExportPath;
  int exports = 0;
  int creates = 0, releases = 0;
  // Semantic fusion: with it, the registration makes the "SemanticFusionProgress" handler.
  bool semanticFusion = false;
  // The segmentation callback the module registered (empty before).
  QuorStaticReconstructionLib::SegmentationCallback segmentation;
  // With it, Stop waits for a fusion job in flight, as the engine's does: a thread of its own hands a
  // keyframe to the segmentation callback, and Stop returns once the job has.
  bool fusionJobInStop = false;
  int fusionJobsDone = 0;
  // What the scene-object export answers, after running duringSceneExport (on the export's thread).
  QuorStaticReconstructionLib::SceneObjectExportStatus sceneExportStatus;
  std::function<void()> duringSceneExport;
  // When set, the scene-object export is this instead (given the module's cancel check).
  std::function<QuorStaticReconstructionLib::SceneObjectExportStatus(
      const QuorStaticReconstructionLib::CancelCheck&)>
      sceneExport;
  // Run inside SemanticFusionSyncAfterConsume (a flush that waits for the segmenter) and inside the model
  // export (given its cancel check), on the calling thread.
  std::function<void()> duringFlush;
  std::function<void(const QuorStaticReconstructionLib::CancelCheck&)> duringModelExport;
  std::string lastSceneExportPath;
  std::vector<int> lastSceneExportLimits;
};

State& Get();
void Reset();
std::vector<std::string> TakeCalls();
bool Exists();

}  // namespace fakerecon
