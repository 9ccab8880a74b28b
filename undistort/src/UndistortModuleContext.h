// The library's process-wide state: the camera pair's calibration, the two mapping tables and, while the
// library is on, the two workers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "DefishApp.h"
#include "TaskThread.h"
#include "UndistortionTable.h"

class TessaroLogSystem;

struct UndistortModuleContext {
  int inputWidth = 0;
  int inputHeight = 0;
  int outputWidth = 0;
  int outputHeight = 0;

  // Kept as received; the maps need only K, D, R and P.
  double principalX[2] = {};
  double principalY[2] = {};
  double focalLength[2] = {};

  float* tableBufferLeft = nullptr;   // owned by tableLeft
  float* tableBufferRight = nullptr;  // owned by tableRight

  double block1[16] = {};
  double block2[16] = {};

  double cameraMatrixLeft[9] = {};
  double cameraMatrixRight[9] = {};
  double rectificationLeft[9] = {};
  double rectificationRight[9] = {};
  double distortionLeft[4] = {};
  double distortionRight[4] = {};
  double projectionLeft[12] = {};
  double projectionRight[12] = {};

  std::unique_ptr<DefishApp> workerLeft;
  std::unique_ptr<DefishApp> workerRight;
  std::unique_ptr<UndistortionTable> tableLeft;
  std::unique_ptr<UndistortionTable> tableRight;

  TessaroLogSystem* log = nullptr;
  // Set while UpdateUndistortedMatrix rebuilds maps and tables; Process then leaves its outputs alone.
  std::atomic<bool> busy{false};
  bool ownsLog = false;

  // Runs the right camera beside the caller; exists while the workers do.
  std::unique_ptr<TaskThread> task;
};

namespace UndistortCoreInternal {

// The lock every exported function holds while it touches the context: it keeps two clients of the
// library from driving the same worker at once and a getter from reading a table while it is rebuilt.
std::mutex& ContextLock();
// The current context (null when there is none). Touch it only under ContextLock().
UndistortModuleContext* Context();

}  // namespace UndistortCoreInternal
