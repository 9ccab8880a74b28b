// The see-through and depth modules as the host runs them, wired by hand over a recorded camera pair:
// the camera pair device of the virtual headset replaying a recording of the synthetic room, the
// see-through module on it, the depth module linked to the see-through module and its command module.
// Each frame callback of the depth module is handed to a listener together with the time the camera
// device handed that frame over. Both module threads run their OpenMP work on the number of threads
// asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CamPairInterface.h"
#include "quorkx/FrameBufferPool.h"

class SeeThroughModule;
class DepthModule;
class ExternalCommandModule;

namespace pipeline {

using Clock = std::chrono::steady_clock;

// Makes a recording of frameCount frames in folder (with the ground truth the accuracy needs when asked)
// and points the virtual headset at it, unpaced. False when the maker failed.
bool MakeRecording(const std::string& folder, int frameCount, bool withGroundTruth);

// The recorded camera pair device, noting when each frame was handed over.
class TimingDevice;

// How the camera device hands frames over.
struct CameraOptions {
  // Frames a second of a camera of its own (the device waits for the next tick); 0: as fast as asked.
  double frameRate = 0;
  // At most this many frames handed over and not yet published by the depth module (the device waits,
  // for at most 100 ms, before the next one); 0: no limit. With 2, the see-through module works on
  // the next frame while the depth module works on the current one, and no see-through frame is made
  // only to be dropped.
  int maxInFlight = 0;
  // OpenMP threads of the see-through module, which fetches through the device (0: as many as the depth
  // module's).
  int seeThroughThreads = 0;
};

// Steady-clock times (ns) of one frame on its way through the pipeline; 0 when unknown.
struct FrameTimes {
  int64_t camera = 0;      // the camera device handed the camera frame over
  int64_t seeThrough = 0;  // the see-through module published it (undistorted)
  int64_t depthStart = 0;  // the depth module called the depth library on its window
  int64_t depthEnd = 0;    // the depth library returned
  int64_t published = 0;   // the depth module's frame callback (after the mesh)
};

class Pipeline {
public:
  // Called on the depth module's thread for each published depth frame.
  using Listener = std::function<void(FrameHandle depthFrame, const FrameTimes& times)>;

  Pipeline();
  ~Pipeline();

  // Builds and starts both modules on the first camera pair device; false when something failed
  // (message() says what). Pacing of the depth module is off.
  bool Start(int threads, Listener listener, CameraOptions camera = CameraOptions());
  // Stops both threads and releases both modules.
  void Stop();

  // Depth module commands, as the host sends them.
  void Command(int id, bool value);
  void Command(int id, int value);

  DepthModule* depth() { return m_depth.get(); }
  const std::string& message() const { return m_message; }
  // The calibration's focal length (rectified) and baseline in centimetres.
  double focalLength() const { return m_focal; }
  double baselineCm() const { return m_baselineCm; }

  // Measured on the camera device: time spent inside GetFrame (fetch, convert and copy), ns in total and
  // frames fetched.
  int64_t fetchNanoseconds() const;
  int64_t framesFetched() const;
  // Frames the see-through module published.
  int64_t seeThroughFrames() const;

private:
  std::unique_ptr<TimingDevice> m_device;
  std::unique_ptr<SeeThroughModule> m_seeThrough;
  std::unique_ptr<DepthModule> m_depth;
  std::unique_ptr<ExternalCommandModule> m_commands;
  std::thread m_seeThroughThread, m_depthThread, m_commandThread;
  bool m_started = false;
  std::string m_message;
  double m_focal = 0, m_baselineCm = 0;
};

}  // namespace pipeline
