/*
 * Wires a recorded camera pair, the see-through module and the depth module into one running
 * pipeline, and times each frame on its way through. The camera wrapper, the see-through callback
 * and the interposed depth library call leave time stamps as a frame passes; the depth callback
 * collects them by the frame's sequence number, calls the listener and then frees the frame's
 * place in the camera's in-flight limit. The stamps and the running pipeline are file-level state,
 * because the callbacks are plain functions, so one pipeline runs at a time. A recording has to be
 * chosen in the environment before Start creates the device.
 */
#include "PipelineHarness.h"

#include <dlfcn.h>
#include <omp.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "DepthModule.h"
#include "RecordingMaker.h"
#include "SeeThroughModule.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/Subject.h"

namespace pipeline {
namespace {

// Slots are reused modulo 1024: frame 1030 overwrites the time of frame 6, so a time can be looked
// up until 1024 newer frames have come.
constexpr uint32_t kSlots = 1024;  // frames remembered by sequence number
std::atomic<int64_t> g_seeThroughAt[kSlots];
// Counts on over all pipelines of the process; a caller measuring one stretch takes the difference
// of two readings.
std::atomic<int64_t> g_seeThroughFrames{0};
// The depth library's last call, on the depth module's thread.
std::atomic<int64_t> g_depthStart{0}, g_depthEnd{0};

int64_t now() { return Clock::now().time_since_epoch().count(); }

}  // namespace
}  // namespace pipeline

// The depth module of this binary calls the depth library through here, which times each call; the
// library's own function is the next definition in the lookup order.
extern "C" __attribute__((visibility("hidden"))) int DepthCore_Process(const void* left, const void* right,
                                                                       void** map, void** confidence,
                                                                       void** labels, int attenuation)
{
  using Process = int (*)(const void*, const void*, void**, void**, void**, int);
  // Looked up once, on the first call and before the start stamp, so the search is not in the
  // measured time. A null result is kept as well, and later calls then return -1 too.
  static const Process library = reinterpret_cast<Process>(dlsym(RTLD_NEXT, "DepthCore_Process"));
  if (!library) return -1;  // not initialised
  pipeline::g_depthStart.store(pipeline::now());
  const int result = library(left, right, map, confidence, labels, attenuation);
  pipeline::g_depthEnd.store(pipeline::now());
  return result;
}

namespace pipeline {

bool MakeRecording(const std::string& folder, int frameCount, bool withGroundTruth)
{
  quorrec::RecordingOptions options;
  options.folder = folder;
  options.frameCount = frameCount;
  options.writeCameraDepth = false;
  options.writeRectifiedViews = false;
  options.writeScene = options.writeRectifiedDepth = withGroundTruth;
  if (!quorrec::MakeRecording(options).ok) return false;
  // Set only after the maker succeeded, so a failure leaves the environment as it was. The last
  // argument replaces values that are already set.
  setenv("QUORKX_VR_RECORDING", folder.c_str(), 1);
  setenv("QUORKX_VR_FRAME_RATE", "0", 1);  // the next frame at every fetch
  return true;
}

// Forwards to a device it does not own and adds pacing and timing in GetFrame. GetFrame runs on
// the see-through module's thread and published() on the depth module's, so the in-flight count
// needs the mutex, while the stamps and totals are atomics.
class TimingDevice final : public dualcamera::CamPairInterface {
public:
  TimingDevice(dualcamera::CamPairInterface* inner, int threads, CameraOptions camera)
      : m_inner(inner),
        m_threads(camera.seeThroughThreads > 0 ? camera.seeThroughThreads : threads),
        m_camera(camera)
  {
  }

  bool IsDeviceAvailable() override { return m_inner->IsDeviceAvailable(); }
  bool GetFrameSize(int* w, int* h, int* b) override { return m_inner->GetFrameSize(w, h, b); }
  bool GetCameraPairParameters(CameraPairParameters* out) override
  {
    return m_inner->GetCameraPairParameters(out);
  }
  bool OpenDevice() override { return m_inner->OpenDevice(); }
  bool StartStreaming() override { return m_inner->StartStreaming(); }
  bool StopStreaming() override { return m_inner->StopStreaming(); }
  bool GetFrame(void* left, void* right, uint32_t bytes, dualcamera::FrameInfo* info, void* d3d,
                void** view) override
  {
    // OpenMP keeps this setting per calling thread, so it has to be made on the thread that runs
    // the parallel work; setting it in Start would not reach the module.
    if (!m_budgetSet) {  // on the see-through module's thread
      omp_set_num_threads(m_threads);
      m_budgetSet = true;
    }
    // Waits before the clock is read, so pacing does not count as fetch time.
    waitForTurn();
    const Clock::time_point start = Clock::now();
    const bool got = m_inner->GetFrame(left, right, bytes, info, d3d, view);
    const Clock::time_point end = Clock::now();
    m_fetchNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    if (got && info) {
      // Stamped and counted before the frame is returned: the depth module cannot publish a frame
      // whose time or in-flight place is not yet recorded.
      m_delivered[info->frameSequence % kSlots].store(end.time_since_epoch().count());
      m_fetched.fetch_add(1);
      std::lock_guard<std::mutex> lock(m_flightMutex);
      ++m_inFlight;
    }
    return got;
  }

  // The depth module published a frame.
  void published()
  {
    {
      std::lock_guard<std::mutex> lock(m_flightMutex);
      // After a timeout has reset the count, a late frame may still be published; stopping at zero
      // keeps the count from going negative and letting extra frames through.
      if (m_inFlight > 0) --m_inFlight;
    }
    m_flight.notify_all();
  }
  bool GetCameraOffsets(float** out) override { return m_inner->GetCameraOffsets(out); }
  bool GetPlayArea(float** out) override { return m_inner->GetPlayArea(out); }
  bool SetInitVRSystem(bool v) override { return m_inner->SetInitVRSystem(v); }
  bool SetApplicationType(uint32_t t) override { return m_inner->SetApplicationType(t); }

  int64_t deliveredAt(uint32_t sequence) const { return m_delivered[sequence % kSlots].load(); }
  int64_t fetchNs() const { return m_fetchNs.load(); }
  int64_t fetched() const { return m_fetched.load(); }

private:
  void waitForTurn()
  {
    if (m_camera.frameRate > 0) {
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / m_camera.frameRate));
      // A default time point means no tick yet, so the first frame goes out at once.
      if (m_nextTick == Clock::time_point()) m_nextTick = Clock::now();
      std::this_thread::sleep_until(m_nextTick);
      // Ticks advance from the planned time, so small delays do not add up. At 30 a second, after
      // a tick at 0 ms, a caller back at 50 ms goes at once and the next tick stays at 66.7; one
      // back at 100 ms finds 66.7 already past, and the ticks go on from 100.
      m_nextTick += period;
      if (m_nextTick < Clock::now()) m_nextTick = Clock::now();  // a late fetch does not make a burst
    }
    if (m_camera.maxInFlight > 0) {
      // A frame the depth module dropped is never published: the wait is bounded.
      std::unique_lock<std::mutex> lock(m_flightMutex);
      // With a limit of 2 and both frames dropped, the count would stay at 2 for good. After 100
      // ms it is set to 0, with the lock still held, and two more frames can go out before the
      // next wait.
      if (!m_flight.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return m_inFlight < m_camera.maxInFlight; }))
        m_inFlight = 0;
    }
  }

  dualcamera::CamPairInterface* m_inner;
  int m_threads;
  CameraOptions m_camera;
  Clock::time_point m_nextTick{};
  std::mutex m_flightMutex;
  std::condition_variable m_flight;
  int m_inFlight = 0;
  bool m_budgetSet = false;
  std::atomic<int64_t> m_delivered[kSlots] = {};
  std::atomic<int64_t> m_fetchNs{0};
  std::atomic<int64_t> m_fetched{0};
};

namespace {

// The running pipeline the frame callbacks report to (callbacks are plain functions).
struct Active {
  TimingDevice* device = nullptr;
  Pipeline::Listener listener;
  int threads = 0;
};
// Written before the threads start and cleared after they are joined, which is why the callbacks
// read it without a lock.
Active g_active;
// Per thread, so the new depth thread of a later pipeline sets its own thread count again.
thread_local bool t_budgetSet = false;

uint32_t sequenceOf(FrameHandle frame, uint16_t element)
{
  uint32_t sequence = 0;
  // Copies the first four bytes of the element; a missing element gives sequence 0.
  if (const void* p = FrameBufferPool::Instance()->GetElementPointer(frame, element))
    std::memcpy(&sequence, p, 4);
  return sequence;
}

void onDepthFrame(int frame)
{
  if (!t_budgetSet) {  // on the depth module's thread: from its next frame on
    omp_set_num_threads(g_active.threads);
    t_budgetSet = true;
  }
  FrameTimes times;
  // Taken first, so the lookups and the listener do not count in the frame's time.
  times.published = now();
  const uint32_t sequence = sequenceOf(frame, DepthModule::kFrameSequence);
  times.camera = g_active.device->deliveredAt(sequence);
  times.seeThrough = g_seeThroughAt[sequence % kSlots].load();
  // One pair of stamps is enough: the library call and this callback share a thread, so no later
  // call can have overwritten them.
  times.depthStart = g_depthStart.load();
  times.depthEnd = g_depthEnd.load();
  if (g_active.listener) g_active.listener(frame, times);
  // Comes after the listener, so a slow listener also holds back the camera when an in-flight
  // limit is set.
  g_active.device->published();
}

void onSeeThroughFrame(int frame)
{
  g_seeThroughAt[sequenceOf(frame, SeeThroughModule::kFrameSequence) % kSlots].store(now());
  g_seeThroughFrames.fetch_add(1);
}

void pushCalibration(Observer& module, const CameraPairParameters& c)
{
  module.SetParameterInt(SeeThroughParam_CalibrationMode, c.calibrationMode);
  module.SetParameterDoubleArray(SeeThroughParam_PrincipalX, c.principalX);
  module.SetParameterDoubleArray(SeeThroughParam_PrincipalY, c.principalY);
  module.SetParameterDoubleArray(SeeThroughParam_FocalLength, c.focalLength);
  module.SetParameterDoubleArray(SeeThroughParam_CalibrationBlock1, c.reserved1);
  module.SetParameterDoubleArray(SeeThroughParam_CalibrationBlock2, c.reserved2);
  module.SetParameterDoubleArray(SeeThroughParam_KLeft, c.cameraMatrix1);
  module.SetParameterDoubleArray(SeeThroughParam_KRight, c.cameraMatrix2);
  module.SetParameterDoubleArray(SeeThroughParam_RLeft, c.rectification1);
  module.SetParameterDoubleArray(SeeThroughParam_RRight, c.rectification2);
  module.SetParameterDoubleArray(SeeThroughParam_DLeft, c.distortion1);
  module.SetParameterDoubleArray(SeeThroughParam_DRight, c.distortion2);
  module.SetParameterDoubleArray(SeeThroughParam_PLeft, c.projection1);
  module.SetParameterDoubleArray(SeeThroughParam_PRight, c.projection2);
}

}  // namespace

Pipeline::Pipeline() = default;

Pipeline::~Pipeline() { Stop(); }

bool Pipeline::Start(int threads, Listener listener, CameraOptions camera)
{
  const std::vector<dualcamera::CamPairInterface*> devices = dualcamera::CreateDualCameraDevice();
  if (devices.empty()) {
    m_message = "no camera pair device (is QUORKX_VR_RECORDING set?)";
    return false;
  }
  m_device = std::make_unique<TimingDevice>(devices[0], threads, camera);
  CameraPairParameters calibration;
  if (!m_device->GetCameraPairParameters(&calibration)) {
    m_message = "no calibration";
    return false;
  }
  m_focal = calibration.focalLength[0];
  // Tenths turn the calibration's millimetres into centimetres: 64 becomes 6.4.
  m_baselineCm = calibration.baseline / 10.0;

  g_active = Active{m_device.get(), std::move(listener), threads};
  m_seeThrough = std::make_unique<SeeThroughModule>(m_device.get());
  m_seeThrough->m_moduleType = ModuleType_SeeThrough;
  pushCalibration(*m_seeThrough, calibration);
  m_depth = std::make_unique<DepthModule>();
  m_depth->m_moduleType = ModuleType_Depth;
  // What the interface pushes before the depth module's initial step.
  m_depth->SetParameterInt(DepthModule::kParamOutputType, 1);
  m_depth->SetParameterDouble(DepthModule::kParamFocalLength, m_focal);
  m_depth->SetParameterDouble(DepthModule::kParamBaseline, m_baselineCm);
  m_depth->SetParameterBool(FramePacingParam_Enabled, false);  // unpaced
  m_commands = std::make_unique<ExternalCommandModule>();
  m_commands->initial();
  m_depth->link(&m_commands->commandSubject());

  if (m_seeThrough->initial() != 0 || m_seeThrough->start() != 0) {
    m_message = "the see-through module did not start";
    return false;
  }
  if (m_depth->initial() != 0 || m_depth->start() != 0) {
    m_message = "the depth module did not start";
    return false;
  }
  // Callbacks are added before any thread runs, so the first frame is not missed. The threads
  // start from the consuming end, and the see-through module, which fetches the frames, comes
  // last, when the depth module is already linked to it.
  m_depth->dataSubject()->addCallback(&onDepthFrame);
  m_seeThrough->dataSubject()->addCallback(&onSeeThroughFrame);
  m_commands->startThread(m_commandThread);
  m_depth->startThread(m_depthThread);
  m_depth->link(m_seeThrough->outputSubject());
  m_seeThrough->startThread(m_seeThroughThread);
  m_started = true;
  return true;
}

void Pipeline::Stop()
{
  if (!m_started) return;
  m_started = false;
  // The producer stops first, while the depth module still runs and can free in-flight places. The
  // flag is cleared before the notification, so a thread woken by it finds the flag already false.
  m_seeThrough->m_running.store(false);
  m_seeThrough->notifyDataReady();
  m_seeThroughThread.join();
  m_depth->unlink(m_seeThrough->outputSubject());
  m_depth->m_running.store(false);
  m_depth->notifyDataReady();
  m_depthThread.join();
  m_commands->m_running.store(false);
  m_commands->notifyDataReady();
  if (m_commandThread.joinable()) m_commandThread.join();
  m_depth->dataSubject()->removeCallback(&onDepthFrame);
  m_seeThrough->dataSubject()->removeCallback(&onSeeThroughFrame);
  m_depth->unlink(&m_commands->commandSubject());
  // The device outlives the modules that hold its pointer, and is kept so that the fetch totals
  // can still be read after Stop.
  m_depth.reset();
  m_seeThrough.reset();
  m_commands.reset();
  g_active = Active{};
}

// Valid only between a successful Start and Stop, while the command module exists.
void Pipeline::Command(int id, bool value) { m_commands->commandSubject().SetCommandBool(id, value); }

void Pipeline::Command(int id, int value) { m_commands->commandSubject().SetCommandInt(id, value); }

int64_t Pipeline::fetchNanoseconds() const { return m_device ? m_device->fetchNs() : 0; }

int64_t Pipeline::framesFetched() const { return m_device ? m_device->fetched() : 0; }

int64_t Pipeline::seeThroughFrames() const { return g_seeThroughFrames.load(); }

}  // namespace pipeline
