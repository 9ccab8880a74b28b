// The see-through module unpaced, over a synthetic recording that the virtual headset replays as fast as
// asked: frames per second on the module's own thread, and the latency from the camera device handing a
// frame over to the host's frame callback (undistortion, metadata, publishing). Beside it, the same work
// without the module: fetching a frame and undistorting it in a plain loop, the floor of the module's cost.
//
// The argument is the number of OpenMP threads the undistortion runs on.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CamPairInterface.h"
#include "RecordingMaker.h"
#include "SeeThroughModule.h"
#include "UndistortCore.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFramesMeasured = 120;
// The first frames include start-up work, so their latencies are thrown away before the measured
// window opens.
constexpr int kFramesWarmUp = 10;

// The recording and the camera pair device over it, made once per process.
dualcamera::CamPairInterface* recordedDevice()
{
  // The static initializer runs once, so both benchmarks and every thread count share one
  // recording and one device. A failure is kept as well: later calls return the same null and the
  // benchmarks skip.
  static dualcamera::CamPairInterface* device = [] {
    // The process id keeps runs that go on at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("bench_seethrough_" + std::to_string(::getpid()));
    quorrec::RecordingOptions options;
    options.folder = folder.string();
    options.frameCount = 8;
    options.writeScene = options.writeCameraDepth = options.writeRectifiedViews =
        options.writeRectifiedDepth = false;
    if (!quorrec::MakeRecording(options).ok) return static_cast<dualcamera::CamPairInterface*>(nullptr);
    // Both variables are set before the device is created, because the headset runtime reads them
    // when it starts. Rate 0 removes the pacing.
    setenv("QUORKX_VR_RECORDING", folder.c_str(), 1);
    setenv("QUORKX_VR_FRAME_RATE", "0", 1);
    const std::vector<dualcamera::CamPairInterface*> devices = dualcamera::CreateDualCameraDevice();
    return devices.empty() ? nullptr : devices[0];
  }();
  return device;
}

// The recorded device, noting when each frame was handed over; the module thread's OpenMP budget is set
// on its first fetch.
class TimingDevice final : public dualcamera::CamPairInterface {
public:
  TimingDevice(dualcamera::CamPairInterface* inner, int threads) : m_inner(inner), m_threads(threads) {}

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
    // omp_set_num_threads changes the setting of the calling thread only, so it has to run here,
    // on the thread that fetches, and not in the constructor, which runs on the benchmark's
    // thread.
    if (!m_budgetSet) {
      omp_set_num_threads(m_threads);
      m_budgetSet = true;
    }
    const bool got = m_inner->GetFrame(left, right, bytes, info, d3d, view);
    // Stamped after the inner fetch returns, so waiting for the frame and copying it are not part
    // of the latency. A failed fetch leaves its slot as it was.
    if (got && info) m_delivered[info->frameSequence % kSlots].store(Clock::now().time_since_epoch().count());
    return got;
  }
  bool GetCameraOffsets(float** out) override { return m_inner->GetCameraOffsets(out); }
  bool GetPlayArea(float** out) override { return m_inner->GetPlayArea(out); }
  bool SetInitVRSystem(bool v) override { return m_inner->SetInitVRSystem(v); }
  bool SetApplicationType(uint32_t t) override { return m_inner->SetApplicationType(t); }

  // Valid until 256 newer frames have been fetched: frame 300 uses slot 44 and overwrites the time
  // of frame 44.
  int64_t deliveredAt(uint32_t sequence) const { return m_delivered[sequence % kSlots].load(); }

private:
  static constexpr uint32_t kSlots = 256;
  dualcamera::CamPairInterface* m_inner;
  int m_threads;
  bool m_budgetSet = false;
  // Atomic because the fetch writes a slot while the frame callback may be reading one.
  std::atomic<int64_t> m_delivered[kSlots] = {};
};

// What the frame callback measures.
struct Measurement {
  std::mutex mutex;
  std::condition_variable arrived;
  TimingDevice* device = nullptr;
  std::vector<double> latencies;  // milliseconds
  int frames = 0;
};
// The callback is a plain function that receives only a handle, so it finds its measurement here.
// Set before the callback is registered, and cleared after the module's thread has been joined.
Measurement* g_measurement = nullptr;

void onFrame(int handle)
{
  // Taken first, so that the pool lookup and waiting for the mutex do not count as latency.
  const int64_t now = Clock::now().time_since_epoch().count();
  Measurement& m = *g_measurement;
  uint32_t sequence = 0;
  if (const void* p =
          FrameBufferPool::Instance()->GetElementPointer(handle, SeeThroughModule::kFrameSequence))
    std::memcpy(&sequence, p, 4);
  // The clock's ticks are taken as nanoseconds: a difference of 2,500,000 becomes 2.5 ms.
  const double latency = double(now - m.device->deliveredAt(sequence)) * 1e-6;
  std::lock_guard<std::mutex> lock(m.mutex);
  m.latencies.push_back(latency);
  ++m.frames;
  m.arrived.notify_all();
}

// Called before initial() and start(). The plain loop passes the same calibration fields to the
// undistortion core directly, which keeps the two benchmarks comparable.
void pushCalibration(Observer& module, const CameraPairParameters& c)
{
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

// Each iteration builds, warms up, measures and tears down a whole module, so the time the library
// reports covers all of that. The counters hold the figures of the measured window alone.
void BM_SeeThroughModule(benchmark::State& state)
{
  dualcamera::CamPairInterface* recorded = recordedDevice();
  if (!recorded) {
    state.SkipWithError("no recording");
    return;
  }
  CameraPairParameters calibration;
  recorded->GetCameraPairParameters(&calibration);
  double fps = 0, mean = 0, p50 = 0, p99 = 0;
  for (auto _ : state) {
    // Declared before the module, which keeps a plain pointer to it, so the device outlives the
    // module on every way out of the loop body.
    TimingDevice device(recorded, int(state.range(0)));
    Measurement measurement;
    measurement.device = &device;
    g_measurement = &measurement;
    auto module = std::make_unique<SeeThroughModule>(&device);
    pushCalibration(*module, calibration);
    if (module->initial() != 0 || module->start() != 0) {
      state.SkipWithError("the module did not start");
      return;
    }
    // Registered before the thread starts, so the count begins with the first published frame.
    module->dataSubject()->addCallback(&onFrame);
    std::thread thread;
    module->startThread(thread);

    // Held until the results are copied; only the waits release it and let the callback record
    // frames.
    std::unique_lock<std::mutex> lock(measurement.mutex);
    measurement.arrived.wait(lock, [&] { return measurement.frames >= kFramesWarmUp; });
    // Clearing the latencies and reading the frame count under one lock makes both describe the
    // same window. If the wait wakes at frame 11, the window ends at frame 131 or later.
    measurement.latencies.clear();
    const int startFrames = measurement.frames;
    const Clock::time_point start = Clock::now();
    measurement.arrived.wait(lock, [&] { return measurement.frames >= startFrames + kFramesMeasured; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // More than 120 frames may have arrived by the time this thread wakes, so the rate uses the
    // real count.
    const int counted = measurement.frames - startFrames;
    // Copied under the lock, because the callback goes on appending until the thread is joined.
    std::vector<double> latencies = measurement.latencies;
    lock.unlock();

    // The flag is lowered before the notification, so a thread woken from waiting for data sees it
    // and ends. Only after the join are the callback, the module and the global pointer taken
    // away.
    module->m_running.store(false);
    module->notifyDataReady();
    thread.join();
    module->dataSubject()->removeCallback(&onFrame);
    module.reset();
    g_measurement = nullptr;

    fps = counted / seconds;
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies) sum += l;
    mean = sum / double(latencies.size());
    p50 = latencies[latencies.size() / 2];
    // With 120 latencies the index is 0.99 * 119 = 117.81, cut to 117, which leaves two higher
    // values above it.
    p99 = latencies[size_t(0.99 * double(latencies.size() - 1))];
  }
  state.counters["fps"] = fps;
  state.counters["latency_mean_ms"] = mean;
  state.counters["latency_p50_ms"] = p50;
  state.counters["latency_p99_ms"] = p99;
}

void BM_FetchAndUndistort(benchmark::State& state)
{
  dualcamera::CamPairInterface* device = recordedDevice();
  if (!device) {
    state.SkipWithError("no recording");
    return;
  }
  // Fetching and undistorting run on this thread, so the budget can be set directly.
  omp_set_num_threads(int(state.range(0)));
  CameraPairParameters c;
  device->GetCameraPairParameters(&c);
  int width = 0, height = 0, bytes = 0;
  device->GetFrameSize(&width, &height, &bytes);
  // 1150 x 750 is the module's own output size, so both benchmarks produce the same number of
  // pixels.
  UndistortCore_Initialization(nullptr, 2, width, height, 1150, 750, c.principalX, c.principalY,
                               c.focalLength, c.reserved1, c.reserved2, c.cameraMatrix1, c.cameraMatrix2,
                               c.distortion1, c.distortion2, c.rectification1, c.rectification2,
                               c.projection1, c.projection2);
  UndistortCore_TurnOn();
  device->OpenDevice();
  device->StartStreaming();
  std::vector<unsigned char> left(static_cast<size_t>(bytes)), right(static_cast<size_t>(bytes));
  std::vector<unsigned char> outLeft(1150 * 750 * 4), outRight(1150 * 750 * 4);
  // The core takes the addresses of the output pointers, so they need variables of their own.
  unsigned char* l = outLeft.data();
  unsigned char* r = outRight.data();
  dualcamera::FrameInfo info{};
  int64_t frames = 0;
  for (auto _ : state) {
    // A failed fetch uses up an iteration but is not counted as a frame.
    if (!device->GetFrame(left.data(), right.data(), uint32_t(bytes), &info, nullptr, nullptr)) continue;
    UndistortCore_Process(left.data(), right.data(), &l, &r);
    benchmark::DoNotOptimize(outLeft.data());
    ++frames;
  }
  // The device is shared by the whole process, so the stream is stopped for the next run to start
  // it again.
  device->StopStreaming();
  UndistortCore_TurnOff();
  // The library divides the count by the elapsed time, which is wall time because of UseRealTime:
  // 120 frames in half a second give 240.
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

}  // namespace

// One iteration is enough, since it already spans at least 120 frames. The arguments are the
// OpenMP thread counts.
BENCHMARK(BM_SeeThroughModule)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchAndUndistort)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
