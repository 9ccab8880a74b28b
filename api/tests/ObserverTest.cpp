/*
 * Runs modules against the shared frame pool and checks linking, the module thread loop, frame
 * pacing and output publishing. A source publishes a patterned frame from the test's own thread,
 * its subject passes the frame to the linked consumer, and the consumer's intake queues it and
 * wakes the module thread, which takes it in process. The pool is a singleton, so the fixture
 * destroys it before and after each test. A consumer has to be linked before frames are published,
 * and its thread joined before the pool goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TessaroLog.h"
#include "TestModules.h"
#include "quorkx/ExternalCommandModule.h"

using testmodules::TestModule;
using testmodules::waitFor;

namespace {

class ObserverTest : public ::testing::Test {
protected:
  void SetUp() override { FrameBufferPool::DestroyInstance(); }
  void TearDown() override { FrameBufferPool::DestroyInstance(); }

  FrameBufferPool* pool() { return FrameBufferPool::Instance(); }

  // Yields -1 when the pool writes no state for the handle, so a failed lookup cannot pass for one
  // of the expected states.
  int32_t stateOf(FrameHandle handle)
  {
    int32_t state = -1;
    pool()->GetBufferState(handle, &state, nullptr);
    return state;
  }

  // The public interface's stop for one module: clear running, wake, join.
  static void stopModule(Observer& module, std::thread& thread)
  {
    // The flag has to be cleared before the wake. A thread woken while it still reads true could
    // go back to waiting, and the join would then never return.
    module.m_running.store(false);
    module.notifyDataReady();
    thread.join();
  }
};

// ---------------------------------------------------------------------------------------------------
// Links

std::vector<std::string> capturedContaining(const std::string& text)
{
  std::vector<std::string> found;
  for (const std::string& line : Tessaro_Log::TakeCapturedLines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A module has one slot for each kind of subject. What decides a refusal is that the data slot is
// taken, so a second link to A and a first link to B fail alike, while a command subject still
// fits.
TEST_F(ObserverTest, ModuleObservesOneSubjectOfEachKind)
{
  TestModule a("A"), b("B"), c("C");
  ExternalCommandModule commands;
  // The link messages go to stderr and to the module's log, so C needs a log of its own before the
  // captured lines can be checked.
  c.m_log = new TessaroLogSystem(Tessaro_Log::CreateHandlerManager()->CreateHandler("ENGINE_TEST_LINK"));
  Tessaro_Log::SetMemoryCapture(true);
  // The result is dropped on purpose: lines from earlier work must not count towards the single
  // line expected below.
  Tessaro_Log::TakeCapturedLines();

  testing::internal::CaptureStderr();
  c.link(a.outputSubject());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nC observer A (first)\n");
  EXPECT_EQ(capturedContaining("A_link_to_C_mode(first)").size(), 1u);

  // The same source again, and a second data source: refused with a message, nothing changes.
  for (TestModule* source : {&a, &b}) {
    testing::internal::CaptureStderr();
    c.link(source->outputSubject());
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the text around the braces is compared; what stands between them is left open.
    EXPECT_NE(err.find(std::string("\nC observer ") + source->m_name + " {"), std::string::npos) << err;
    EXPECT_NE(err.find("}(already)\n"), std::string::npos) << err;
    EXPECT_EQ(capturedContaining(std::string(source->m_name) + "_link_to_C_mode(already)").size(), 1u);
  }
  EXPECT_EQ(a.outputSubject()->observers(), std::vector<Observer*>{&c});
  EXPECT_TRUE(b.outputSubject()->observers().empty());
  EXPECT_EQ(c.observedSubject(Subject::kData), a.outputSubject());

  // A command source beside the data source is taken.
  testing::internal::CaptureStderr();
  c.link(&commands.commandSubject());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.observedSubject(Subject::kCommand), &commands.commandSubject());
  Tessaro_Log::SetMemoryCapture(false);
}

TEST_F(ObserverTest, UnlinkRemovesOnlyWhatIsObserved)
{
  TestModule a("A"), b("B"), c("C");
  testing::internal::CaptureStderr();
  c.link(a.outputSubject());
  // B observes A as well, so that one observer is left on A when C goes and the two detach
  // messages show different counts.
  b.link(a.outputSubject());
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  c.unlink(b.outputSubject());  // never observed: the detach messages, nothing removed
  // The count is that of the subject named in the call: B has no observers, hence 0. Further down,
  // A still has B after C leaves, hence 1.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tdetach B\t\tB remain: 0\t");
  EXPECT_EQ(c.observedSubject(Subject::kData), a.outputSubject());
  EXPECT_EQ(a.outputSubject()->observers(), (std::vector<Observer*>{&c, &b}));

  testing::internal::CaptureStderr();
  c.unlink(a.outputSubject());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tdetach A\t\tA remain: 1\t");
  EXPECT_EQ(c.observedSubject(Subject::kData), nullptr);
  EXPECT_EQ(a.outputSubject()->observers(), std::vector<Observer*>{&b});

  // After the unlink another data source can be observed.
  testing::internal::CaptureStderr();
  c.link(b.outputSubject());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.observedSubject(Subject::kData), b.outputSubject());
}

// ---------------------------------------------------------------------------------------------------
// The thread loop

// A consumer whose per-pass step or process can be held at a gate, to place frames precisely.
class GatedModule : public TestModule {
public:
  explicit GatedModule(const char* name) : TestModule(name) {}

  void holdMainf() { setHold(m_holdMainf, true); }
  void holdProcess() { setHold(m_holdProcess, true); }
  // Opens both gates at once. The thread may be sleeping in gate, so the change is made under the
  // mutex and then announced.
  void open()
  {
    std::lock_guard<std::mutex> lock(m_gate);
    m_holdMainf = m_holdProcess = false;
    m_changed.notify_all();
  }
  // Waits until the thread sits at a held gate.
  void waitAtGate()
  {
    std::unique_lock<std::mutex> lock(m_gate);
    m_changed.wait(lock, [&] { return m_atGate; });
  }
  int passes()
  {
    std::lock_guard<std::mutex> lock(m_gate);
    return m_passes;
  }

  void mainf() override
  {
    {
      std::lock_guard<std::mutex> lock(m_gate);
      ++m_passes;
    }
    gate(m_holdMainf);
    TestModule::mainf();
  }
  void onFrame(FrameHandle handle) override
  {
    gate(m_holdProcess);
    TestModule::onFrame(handle);
  }

private:
  void setHold(bool& hold, bool value)
  {
    std::lock_guard<std::mutex> lock(m_gate);
    hold = value;
  }
  // Takes the flag by reference so that the wait reads the member again after open has changed it;
  // a copy would stay true for good. The wait releases the mutex, which lets the test call open or
  // passes meanwhile.
  void gate(bool& hold)
  {
    std::unique_lock<std::mutex> lock(m_gate);
    if (!hold) return;
    m_atGate = true;
    // One condition variable serves both directions: this wakes waitAtGate, and open wakes the
    // wait below. Each side checks its own predicate, so a wake meant for the other does no harm.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !hold; });
    m_atGate = false;
  }

  // Guards the four plain fields below, which the test thread and the module thread both use.
  std::mutex m_gate;
  std::condition_variable m_changed;
  bool m_holdMainf = false, m_holdProcess = false, m_atGate = false;
  int m_passes = 0;
};

// A source and a consumer linked to it; the test publishes from its own thread.
class ThreadLoopTest : public ObserverTest {
protected:
  void SetUp() override
  {
    // The base part comes first because it destroys the pool; start then registers the source's
    // output in the new one.
    ObserverTest::SetUp();
    ASSERT_EQ(m_source.start(), 0);
    testing::internal::CaptureStderr();
    m_consumer.link(m_source.outputSubject());
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override
  {
    // A test that has already joined its thread leaves nothing to stop here. Otherwise the thread
    // must end before the pool it uses is destroyed.
    if (m_thread.joinable()) stopModule(m_consumer, m_thread);
    ObserverTest::TearDown();
  }

  // This module gets no thread of its own; publishPatterned runs on the test thread.
  TestModule m_source{"Source"};
  GatedModule m_consumer{"Consumer"};
  std::thread m_thread;
};

TEST_F(ThreadLoopTest, StopWakesAWaitingThreadWhichEndsWithoutProcessing)
{
  m_consumer.startThread(m_thread);
  // One pass shows only that the loop was entered. The thread may be waiting or just about to wait
  // when the stop comes, and it has to end in both cases.
  ASSERT_TRUE(waitFor([&] { return m_consumer.passes() >= 1; }));
  stopModule(m_consumer, m_thread);
  EXPECT_EQ(m_consumer.m_processed.load(), 0);
  EXPECT_EQ(m_consumer.m_threadEnds.load(), 1);
  EXPECT_TRUE(m_consumer.lifecycleFlags() & Observer::kFlagThreadEnded);
  // The end of the thread must be visible on the output subject too, not only on the module
  // itself.
  EXPECT_TRUE(m_consumer.outputSubject()->m_lifecycleFlags.load() & Observer::kFlagThreadEnded);
}

TEST_F(ThreadLoopTest, OfTwoFramesWaitingTheNewestIsProcessedAndTheOlderDropped)
{
  // Held before the start, so that the very first pass stops at the gate.
  m_consumer.holdMainf();
  m_consumer.startThread(m_thread);
  m_consumer.waitAtGate();  // busy before its wait: both frames arrive now

  const FrameHandle first = m_source.publishPatterned(1);
  const FrameHandle second = m_source.publishPatterned(2);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(stateOf(first), kBufferFree);  // released by the consumer's intake and by the subject
  EXPECT_EQ(m_consumer.pendingFrame(), second);

  m_consumer.open();
  // onFrame stores the sequence before it raises m_processed, so once the count is seen the
  // sequence read below is already set.
  ASSERT_TRUE(waitFor([&] { return m_consumer.m_processed.load() == 1; }));
  EXPECT_EQ(m_consumer.m_lastSequence.load(), 2u);
  EXPECT_EQ(m_consumer.m_badFrames.load(), 0);
}

TEST_F(ThreadLoopTest, FrameArrivingDuringProcessWaitsForTheNextArrival)
{
  m_consumer.startThread(m_thread);
  // This may follow the start: onFrame is reached only with a frame, and none has been published
  // yet.
  m_consumer.holdProcess();
  ASSERT_GE(m_source.publishPatterned(1), 0);
  m_consumer.waitAtGate();  // processing frame 1

  // Process took frame 1 out of the pending slot before calling onFrame, so frame 2 finds the slot
  // empty and replaces nothing.
  const FrameHandle second = m_source.publishPatterned(2);
  ASSERT_GE(second, 0);
  m_consumer.open();
  ASSERT_TRUE(waitFor([&] { return m_consumer.m_processed.load() == 1; }));
  // Nothing wakes the thread for frame 2: it stays pending, referenced, unprocessed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_consumer.m_processed.load(), 1);
  EXPECT_EQ(m_consumer.pendingFrame(), second);
  EXPECT_EQ(stateOf(second), kBufferPublished);

  // The next arrival replaces it and wakes the thread.
  ASSERT_GE(m_source.publishPatterned(3), 0);
  ASSERT_TRUE(waitFor([&] { return m_consumer.m_processed.load() == 2; }));
  // The sequence goes from 1 to 3 with a count of two, so frame 2 was dropped and not processed
  // late.
  EXPECT_EQ(m_consumer.m_lastSequence.load(), 3u);
}

TEST_F(ThreadLoopTest, ThreadEndReleasesThePendingFrame)
{
  m_consumer.holdMainf();
  m_consumer.startThread(m_thread);
  m_consumer.waitAtGate();
  const FrameHandle pending = m_source.publishPatterned(1);
  ASSERT_GE(pending, 0);
  // The steps of stopModule are written out here because the gate must open between the wake and
  // the join. The flag is cleared first, so the thread leaves mainf with its stop already set and
  // reaches threadEnd, which drops the pending frame.
  m_consumer.m_running.store(false);
  m_consumer.notifyDataReady();
  m_consumer.open();
  m_thread.join();
  EXPECT_EQ(m_consumer.m_processed.load(), 0);
  EXPECT_EQ(m_consumer.pendingFrame(), -1);
  // Only the source's subject holds the frame now.
  int32_t state, refs;
  ASSERT_TRUE(pool()->GetBufferState(pending, &state, &refs));
  EXPECT_EQ(state, kBufferPublished);
  EXPECT_EQ(refs, 1);
}

// A source whose per-pass step always skips: the loop never waits for input.
class SkippingModule : public TestModule {
public:
  SkippingModule() : TestModule("Skipping") {}
  void mainf() override
  {
    ++m_passes;
    // Set in each pass, so that none of them waits.
    m_skip = true;
  }
  std::atomic<int> m_passes{0};
};

TEST_F(ObserverTest, SkippedPassesLoopWithoutWaiting)
{
  SkippingModule module;
  std::thread thread;
  module.startThread(thread);
  // No source is linked, so a loop that waited for input would not get past its first passes.
  EXPECT_TRUE(waitFor([&] { return module.m_passes.load() > 100; }));
  stopModule(module, thread);
  EXPECT_EQ(module.m_threadEnds.load(), 1);
}

class ThrowingModule : public TestModule {
public:
  ThrowingModule() : TestModule("Throwing") {}
  void mainf() override { throw std::runtime_error("lost the device"); }
};

TEST_F(ObserverTest, ExceptionEndsTheModuleThreadCleanly)
{
  ThrowingModule module;
  module.m_log =
      new TessaroLogSystem(Tessaro_Log::CreateHandlerManager()->CreateHandler("ENGINE_TEST_THROW"));
  Tessaro_Log::SetMemoryCapture(true);
  Tessaro_Log::TakeCapturedLines();
  std::thread thread;
  module.startThread(thread);
  // Nothing clears m_running here: the exception alone has to end the loop. Had it escaped the
  // thread function, std::thread would have terminated the whole process.
  thread.join();
  // threadEnd still runs after the exception, and exactly once.
  EXPECT_EQ(module.m_threadEnds.load(), 1);
  const auto lines = capturedContaining("lost the device");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Observer::runThread:"), std::string::npos);
  Tessaro_Log::SetMemoryCapture(false);
}

// ---------------------------------------------------------------------------------------------------
// Frame pacing

TEST_F(ObserverTest, PacingRateGivesThePeriodInSinglePrecision)
{
  TestModule module("Paced");
  // Before a rate is set the period is the literal 33.33, not the quotient of 1000 and 30.
  EXPECT_EQ(module.m_framePeriod.load(), 33.33);
  struct Case {
    int rate;
    int stored;
    double period;
  };
  // A rate of zero or below is stored as 30. The division is done in float: 1000 / 30 gives
  // 33.33333206176758, while double division would give 33.3333333333..., too far away for
  // EXPECT_DOUBLE_EQ.
  const Case cases[] = {
      {0, 30, static_cast<double>(1000.0f / 30.0f)},
      {-4, 30, static_cast<double>(1000.0f / 30.0f)},
      {30, 30, 33.33333206176758},
      {50, 50, 20.0},
      {1000, 1000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(module.SetParameterInt(Observer::kParamPacingRate, c.rate), 0);
    EXPECT_EQ(module.m_targetFrameRate.load(), c.stored);
    EXPECT_DOUBLE_EQ(module.m_framePeriod.load(), c.period);
  }
  bool on = true;
  ASSERT_EQ(module.GetParameterBool(Observer::kParamPacingEnabled, &on), 0);
  // Setting a rate does not switch pacing on.
  EXPECT_FALSE(on);
  EXPECT_EQ(module.SetParameterBool(Observer::kParamPacingEnabled, true), 0);
  ASSERT_EQ(module.GetParameterBool(Observer::kParamPacingEnabled, &on), 0);
  EXPECT_TRUE(on);
  // The pacing helpers report false for an id they do not take, and TestModule turns that into -1.
  EXPECT_EQ(module.SetParameterBool(1002, true), -1);
  EXPECT_EQ(module.SetParameterInt(1001, 5), -1);
}

// Keeps the step time of every frame it takes.
class StampingModule : public TestModule {
public:
  StampingModule() : TestModule("Stamping") {}
  void onFrame(FrameHandle handle) override
  {
    m_stamps.push_back(m_lastStepTime);
    TestModule::onFrame(handle);
  }
  std::vector<int64_t> m_stamps;  // module thread only
};

TEST_F(ObserverTest, PacedModuleTakesFramesAtMostAtItsRate)
{
  TestModule source("Source");
  ASSERT_EQ(source.start(), 0);
  StampingModule consumer;
  testing::internal::CaptureStderr();
  consumer.link(source.outputSubject());
  testing::internal::GetCapturedStderr();
  consumer.SetParameterInt(Observer::kParamPacingRate, 50);
  consumer.SetParameterBool(Observer::kParamPacingEnabled, true);

  std::thread thread;
  consumer.startThread(thread);
  uint32_t sequence = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < end) {
    // A result of -1 is ignored: a frame that finds no free buffer is simply lost, and the next
    // one carries a higher sequence.
    source.publishPatterned(++sequence);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Joining first also makes m_stamps readable here, as the vector has no lock.
  stopModule(consumer, thread);

  ASSERT_GE(consumer.m_stamps.size(), 2u);
  // 250 ms hold 12 whole periods of 20 ms; with the margin of 2, at most 14 frames may be taken
  // out of more than a thousand offered.
  EXPECT_LE(consumer.m_stamps.size(), 250u / 20u + 2u);
  // Fed a frame every fraction of a millisecond, it still takes one only each 20 ms.
  for (size_t i = 1; i < consumer.m_stamps.size(); ++i) {
    // The stamps are in nanoseconds, and the limit is 20 ms less a tolerance of 1 microsecond.
    EXPECT_GE(consumer.m_stamps[i] - consumer.m_stamps[i - 1], 19'999'000) << i;
  }
  EXPECT_EQ(consumer.m_badFrames.load(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Output list

TEST_F(ObserverTest, OutputListIsRegisteredOnceAndPublishedThroughThePool)
{
  TestModule module("Out", 32);
  EXPECT_FALSE(module.acquireOutputFrame());  // nothing registered yet
  ASSERT_TRUE(module.createOutputDescriptors());
  // Registering again succeeds but adds no second group to the pool.
  ASSERT_TRUE(module.createOutputDescriptors());
  EXPECT_EQ(pool()->GroupCount(), 1);
  EXPECT_EQ(module.m_writeHandle, 0);
  EXPECT_TRUE(module.lifecycleFlags() & Observer::kFlagOutputRegistered);
  ASSERT_EQ(module.m_elementCount, 2);
  EXPECT_EQ(module.m_elementList[1].code, MakeElementCode(kElementImage8, 1));
  EXPECT_EQ(*module.m_elementList[1].size, 32);

  // Three frames can be out at once (the subject holds one, readers the others); a fourth is dropped.
  std::vector<FrameHandle> held;
  for (uint32_t i = 0; i < 3; ++i) {
    const FrameHandle handle = module.publishPatterned(i);
    ASSERT_GE(handle, 0);
    // Takes a reference for the reader, so the buffer stays in use when the subject moves on to
    // the next frame.
    held.push_back(module.dataSubject()->acquireCurrentFrame());
  }
  EXPECT_EQ(held, (std::vector<FrameHandle>{0, 1, 2}));
  EXPECT_EQ(module.publishPatterned(9), -1);
  pool()->Release(held[0]);
  // Handle 0 comes back because the reader's reference was the last one on it; the subject had let
  // go of it when frame 1 was published.
  EXPECT_EQ(module.publishPatterned(10), 0);
  EXPECT_TRUE(testmodules::frameIsWhole(0, 32));
  pool()->Release(held[1]);
  pool()->Release(held[2]);
}

}  // namespace
