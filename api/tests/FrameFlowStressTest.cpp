// One source publishing as fast as it can to three observing modules (one deliberately slow, one that
// publishes frames of its own, one whose link comes and goes) and two host callbacks, while a host
// thread copies elements and another sends commands and changes links. Every frame any reader sees
// must be whole, nothing may deadlock, and once the readers let go every buffer is free again except
// the one each subject holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "TestModules.h"
#include "quorkx/ExternalCommandModule.h"

using testmodules::TestModule;

namespace {

constexpr int32_t kPayloadBytes = 16 * 1024;
constexpr auto kRunFor = std::chrono::seconds(3);
constexpr auto kStopWithin = std::chrono::seconds(60);

// Publishes a patterned frame on every pass; when no buffer is free the pass is skipped.
class UnpacedSource : public TestModule {
public:
  UnpacedSource() : TestModule("Source", kPayloadBytes) {}
  void mainf() override
  {
    m_skip = true;
    if (publishPatterned(m_sequence + 1) < 0) {
      ++m_skipped;
      std::this_thread::yield();
      return;
    }
    ++m_sequence;
    m_published.store(m_sequence);
  }
  uint32_t m_sequence = 0;  // module thread only
  std::atomic<uint32_t> m_published{0};
  std::atomic<int> m_skipped{0};
};

// Checks its input and republishes it as a frame of its own; its input is released either way.
class RelayModule : public TestModule {
public:
  RelayModule() : TestModule("Relay", kPayloadBytes) { m_inputPayloadBytes = kPayloadBytes; }
  void onFrame(FrameHandle handle) override
  {
    TestModule::onFrame(handle);
    if (publishPatterned(m_lastSequence.load()) >= 0) {
      ++m_published;
    } else {
      ++m_dropped;
    }
  }
  std::atomic<int> m_published{0};
  std::atomic<int> m_dropped{0};
};

class SlowModule : public TestModule {
public:
  SlowModule() : TestModule("Slow", kPayloadBytes) { m_inputPayloadBytes = kPayloadBytes; }
  void onFrame(FrameHandle handle) override
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    TestModule::onFrame(handle);  // the frame must still be whole after the wait
  }
};

std::atomic<int> g_callbackACalls{0};
std::atomic<int> g_callbackBCalls{0};
std::atomic<int> g_callbackBadFrames{0};

void callbackA(int handle)
{
  ++g_callbackACalls;
  if (!testmodules::frameIsWhole(handle, kPayloadBytes)) ++g_callbackBadFrames;
}

void callbackB(int handle)
{
  ++g_callbackBCalls;
  if (!testmodules::frameIsWhole(handle, kPayloadBytes)) ++g_callbackBadFrames;
}

// Aborts the process when the stop does not finish in time: a hung test would say nothing.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            std::fprintf(stderr, "frame flow did not stop within the limit: deadlock\n");
            std::abort();
          }
        })
  {
  }
  ~Watchdog()
  {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

struct CopierCounts {
  int copies = 0;
  int badFrames = 0;
  int unexpectedResults = 0;
};

// Copies header and payload of the module's current frame again and again, as a host would.
void copyUntil(SubjectType& subject, const std::atomic<bool>& stop, CopierCounts& counts)
{
  std::vector<uint32_t> header(1), payload(kPayloadBytes / 4);
  DataElementRequest requests[2] = {{header.data(), testmodules::kHeaderElement, nullptr},
                                    {payload.data(), testmodules::kPayloadElement, nullptr}};
  while (!stop.load() && subject.GetMultiDataSize(requests, 2) != 0) std::this_thread::yield();
  while (!stop.load()) {
    const int result = subject.GetMultiData(requests, 2);
    if (result != 0) {
      ++counts.unexpectedResults;
      continue;
    }
    ++counts.copies;
    if (!testmodules::patternIsWhole(header.data(), payload.data(), kPayloadBytes)) ++counts.badFrames;
  }
}

TEST(FrameFlowStressTest, UnpacedSourceToSlowAndFastReadersStaysWholeAndStops)
{
  FrameBufferPool::DestroyInstance();
  g_callbackACalls = g_callbackBCalls = g_callbackBadFrames = 0;

  auto sourceOwner = std::make_unique<UnpacedSource>();
  auto relayOwner = std::make_unique<RelayModule>();
  auto slowOwner = std::make_unique<SlowModule>();
  auto flakyOwner = std::make_unique<TestModule>("Flaky", kPayloadBytes);
  UnpacedSource& source = *sourceOwner;
  RelayModule& relay = *relayOwner;
  SlowModule& slow = *slowOwner;
  TestModule& flaky = *flakyOwner;
  flaky.m_inputPayloadBytes = kPayloadBytes;
  std::vector<TestModule*> modules = {&source, &relay, &slow, &flaky};
  std::vector<std::unique_ptr<ExternalCommandModule>> commandModules;
  for (TestModule* module : modules) {
    commandModules.push_back(std::make_unique<ExternalCommandModule>());
    module->link(&commandModules.back()->commandSubject());
    ASSERT_EQ(module->start(), 0);
  }
  for (size_t i = 1; i < modules.size(); ++i) modules[i]->link(source.outputSubject());
  SubjectType& sourceSubject = *source.dataSubject();
  ASSERT_EQ(sourceSubject.addCallback(&callbackA), 0);
  ASSERT_EQ(sourceSubject.addCallback(&callbackA), 0);  // twice, still called once a frame
  ASSERT_EQ(sourceSubject.addCallback(&callbackB), 0);

  std::vector<std::thread> moduleThreads(modules.size());
  // Readers first, so that the source's first frames find them.
  for (size_t i = modules.size(); i-- > 0;) modules[i]->startThread(moduleThreads[i]);

  std::atomic<bool> stopHost{false};
  CopierCounts sourceCopies, relayCopies;
  std::thread copier([&] { copyUntil(sourceSubject, stopHost, sourceCopies); });
  std::thread relayCopier([&] { copyUntil(*relay.dataSubject(), stopHost, relayCopies); });

  std::vector<int> commandsSent(modules.size(), 0);
  int busyAnswers = 0, relinks = 0;
  std::thread commander([&] {
    int value = 0;
    auto nextRelink = std::chrono::steady_clock::now();
    while (!stopHost.load()) {
      for (size_t i = 0; i < modules.size(); ++i) {
        const int result = commandModules[i]->commandSubject().SetCommandInt(1, ++value);
        if (result == 0) {
          ++commandsSent[i];
        } else {
          ++busyAnswers;
        }
      }
      if (std::chrono::steady_clock::now() >= nextRelink) {
        flaky.unlink(source.outputSubject());
        flaky.link(source.outputSubject());
        sourceSubject.removeCallback(&callbackB);
        sourceSubject.addCallback(&callbackB);
        ++relinks;
        nextRelink += std::chrono::milliseconds(50);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::this_thread::sleep_for(kRunFor);
  {
    Watchdog watchdog(kStopWithin);
    stopHost.store(true);
    copier.join();
    relayCopier.join();
    commander.join();
    // The public interface's stop: clear running and wake every module, then join them all.
    for (TestModule* module : modules) {
      module->m_running.store(false);
      module->notifyDataReady();
    }
    for (std::thread& thread : moduleThreads) thread.join();
  }

  const uint32_t published = source.m_published.load();
  std::printf(
      "published %u frames (%d passes without a free buffer); relay %d published, %d dropped; "
      "slow %d, flaky %d processed; copies %d + %d; %d commands busy; %d relinks\n",
      published, source.m_skipped.load(), relay.m_published.load(), relay.m_dropped.load(),
      slow.m_processed.load(), flaky.m_processed.load(), sourceCopies.copies, relayCopies.copies, busyAnswers,
      relinks);

  // Every frame a reader saw was whole.
  for (TestModule* module : modules) EXPECT_EQ(module->m_badFrames.load(), 0) << module->m_name;
  EXPECT_EQ(g_callbackBadFrames.load(), 0);
  EXPECT_EQ(sourceCopies.badFrames, 0);
  EXPECT_EQ(relayCopies.badFrames, 0);
  EXPECT_EQ(sourceCopies.unexpectedResults + relayCopies.unexpectedResults, 0);

  // Frames flowed to everyone; the slow reader dropped frames instead of queueing them.
  EXPECT_GT(published, 100u);
  EXPECT_GT(relay.m_processed.load(), 0);
  EXPECT_GT(relay.m_published.load(), 0);
  EXPECT_GT(slow.m_processed.load(), 0);
  EXPECT_LT(static_cast<uint32_t>(slow.m_processed.load()), published / 2);
  EXPECT_GT(flaky.m_processed.load(), 0);
  EXPECT_GT(sourceCopies.copies, 0);
  EXPECT_GT(relayCopies.copies, 0);
  // The callback registered twice ran once a frame.
  EXPECT_EQ(static_cast<uint32_t>(g_callbackACalls.load()), published);
  EXPECT_GT(g_callbackBCalls.load(), 0);

  // One sender: no command was refused, and each module read every command it was sent.
  EXPECT_EQ(busyAnswers, 0);
  for (size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i]->m_commands.load(), commandsSent[i]) << modules[i]->m_name;
    EXPECT_EQ(modules[i]->m_busyReads.load(), 0) << modules[i]->m_name;
    EXPECT_EQ(modules[i]->m_threadEnds.load(), 1) << modules[i]->m_name;
  }

  // Once the readers let go (the source may have published a last frame after a reader's thread had
  // ended; the reader releases it when it is destroyed, as the public interface's stop does), only
  // each subject's current frame is still held.
  struct Group {
    const char* name;
    FrameHandle current;
  };
  const Group groups[] = {{"Source", source.dataSubject()->currentFrame()},
                          {"Relay", relay.dataSubject()->currentFrame()}};
  modules.clear();
  relayOwner.reset();
  slowOwner.reset();
  flakyOwner.reset();
  FrameBufferPool* pool = FrameBufferPool::Instance();
  for (const Group& group : groups) {
    ASSERT_GE(group.current, 0) << group.name;
    const int base = group.current / 100 * 100;
    for (int b = 0; b < 3; ++b) {
      int32_t state = -1, refs = -1;
      ASSERT_TRUE(pool->GetBufferState(base + b, &state, &refs));
      if (base + b == group.current) {
        EXPECT_EQ(state, kBufferPublished) << group.name;
        EXPECT_EQ(refs, 1) << group.name;
      } else {
        EXPECT_EQ(state, kBufferFree) << group.name << " buffer " << b;
        EXPECT_EQ(refs, 0) << group.name << " buffer " << b;
      }
    }
  }
  sourceOwner.reset();
  commandModules.clear();
  FrameBufferPool::DestroyInstance();
}

}  // namespace
