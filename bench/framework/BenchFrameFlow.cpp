// Frames per second through the frame pool: a source publishing 1 MB frames to one observing module
// (on its own thread, standard intake) and one frame callback, and the cost of one frame. The peer is
// the pipeline the pool replaces: the producer copies each frame into the consumer's slot under a lock
// (newest wins, as in the pool) and wakes it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorkx/FrameBufferPool.h"
#include "quorkx/Observer.h"
#include "quorkx/Subject.h"

namespace {

constexpr int32_t kFrameBytes = 1 << 20;
constexpr uint16_t kHeader = 0, kPayload = 1;

// The least a module does: every operation answered, the standard intake, and a process step that
// reads one byte of the frame it takes.
class BenchModule : public Observer {
public:
  explicit BenchModule(const char* name)
  {
    m_name = name;
    m_outputSubject = new SubjectType(*this, name);
  }

  void receive(Subject* source) override
  {
    std::unique_lock<std::mutex> lock(inputMutex());
    if (observedKindLocked(source) == Subject::kData && queueFrameLocked(static_cast<SubjectType*>(source))) {
      lock.unlock();
      notifyDataReady();
    }
  }
  void process() override
  {
    const FrameHandle handle = takePendingFrame();
    if (handle < 0) return;
    FrameBufferPool* pool = FrameBufferPool::Instance();
    const auto* payload = static_cast<const unsigned char*>(pool->GetElementPointer(handle, kPayload));
    m_checksum += payload[kFrameBytes - 1];
    m_processed.fetch_add(1, std::memory_order_relaxed);
    pool->Release(handle);
  }
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override { return 0; }
  int start() override
  {
    const OutputElement elements[] = {{MakeElementCode(kElementInteger, kHeader), 4},
                                      {MakeElementCode(kElementImage8, kPayload), kFrameBytes}};
    return registerOutputElements(elements, 2) ? 0 : -1;
  }
  int release() override { return 0; }
  int GetParameterDoubleArray(int, double*) override { return -1; }
  int GetParameterDouble(int, double*) override { return -1; }
  int GetParameterString(int, void*) override { return -1; }
  int GetParameterFloatArray(int, void*) override { return -1; }
  int GetParameterFloat(int, float*) override { return -1; }
  int GetParameterInt(int, int*) override { return -1; }
  int GetParameterBool(int, bool*) override { return -1; }
  int SetParameterDoubleArray(int, const double*) override { return -1; }
  int SetParameterDouble(int, double) override { return -1; }
  int SetParameterString(int, const char*) override { return -1; }
  int SetParameterFloatArray(int, const float*) override { return -1; }
  int SetParameterFloat(int, float) override { return -1; }
  int SetParameterInt(int, int) override { return -1; }
  int SetParameterBool(int, bool) override { return -1; }
  void mainf() override { framePacingStep(); }
  int threadEnd() override
  {
    dropPendingFrame();
    return 0;
  }
  bool createOutputDescriptors() override { return start() == 0; }

  // One frame from the calling thread: waits for a free buffer (counting the waits), writes the
  // header and, when asked, the whole payload, publishes.
  void publishOne(uint32_t sequence, bool fill, int64_t* waits)
  {
    while (!acquireOutputFrame()) {
      ++*waits;
      std::this_thread::yield();
    }
    std::memcpy(outputElement(kHeader), &sequence, 4);
    if (fill) std::memset(outputElement(kPayload), static_cast<int>(sequence & 0xff), kFrameBytes);
    publishOutputFrame();
  }

  std::atomic<int64_t> m_processed{0};
  unsigned m_checksum = 0;
};

std::atomic<unsigned> g_callbackBytes{0};

void frameCallback(int handle)
{
  const auto* header =
      static_cast<const unsigned*>(FrameBufferPool::Instance()->GetElementPointer(handle, kHeader));
  g_callbackBytes.fetch_add(*header, std::memory_order_relaxed);
}

using Clock = std::chrono::steady_clock;

void reportFrames(benchmark::State& state, Clock::duration elapsed, int64_t observed, int64_t waits)
{
  const double frames = static_cast<double>(state.iterations());
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["fps"] = frames / seconds;
  state.counters["us_per_frame"] = seconds * 1e6 / frames;
  state.counters["observed_fps"] = static_cast<double>(observed) / seconds;
  state.counters["waits_per_frame"] = static_cast<double>(waits) / frames;
}

void BM_PoolFrameFlow(benchmark::State& state)
{
  const bool fill = state.range(0) != 0;
  FrameBufferPool::DestroyInstance();
  {
    BenchModule source("Source"), observer("Observer");
    source.start();
    observer.link(source.outputSubject());
    source.dataSubject()->addCallback(&frameCallback);
    std::thread thread;
    observer.startThread(thread);

    uint32_t sequence = 0;
    int64_t waits = 0;
    const auto begin = Clock::now();
    for (auto _ : state) source.publishOne(++sequence, fill, &waits);
    const auto elapsed = Clock::now() - begin;

    observer.m_running.store(false);
    observer.notifyDataReady();
    thread.join();
    reportFrames(state, elapsed, observer.m_processed.load(), waits);
    benchmark::DoNotOptimize(observer.m_checksum);
  }
  FrameBufferPool::DestroyInstance();
}
BENCHMARK(BM_PoolFrameFlow)->ArgName("fill")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// The peer: a copy of every frame into a one-slot mailbox, the consumer swapping it out.
void BM_CopyMailboxFrameFlow(benchmark::State& state)
{
  const bool fill = state.range(0) != 0;
  std::vector<unsigned char> frame(kFrameBytes), slot(kFrameBytes), taken(kFrameBytes);
  std::mutex mutex;
  std::condition_variable ready;
  bool pending = false, stop = false;
  int64_t observed = 0;
  unsigned checksum = 0;

  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return pending || stop; });
      if (stop) return;
      slot.swap(taken);
      pending = false;
      lock.unlock();
      checksum += taken[kFrameBytes - 1];
      ++observed;
    }
  });

  uint32_t sequence = 0;
  const auto begin = Clock::now();
  for (auto _ : state) {
    ++sequence;
    std::memcpy(frame.data(), &sequence, 4);
    if (fill) std::memset(frame.data() + 4, static_cast<int>(sequence & 0xff), kFrameBytes - 4);
    g_callbackBytes.fetch_add(sequence, std::memory_order_relaxed);  // the callback's share
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::memcpy(slot.data(), frame.data(), kFrameBytes);
      pending = true;
    }
    ready.notify_one();
  }
  const auto elapsed = Clock::now() - begin;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  ready.notify_one();
  consumer.join();
  reportFrames(state, elapsed, observed, 0);
  benchmark::DoNotOptimize(checksum);
}
BENCHMARK(BM_CopyMailboxFrameFlow)->ArgName("fill")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
