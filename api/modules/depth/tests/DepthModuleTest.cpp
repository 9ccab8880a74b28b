// The depth module driven step by step from the test thread: a source module of the tests' own publishes
// frames in the see-through module's layout, the stereo depth library is the recording stand-in of
// FakeDepthCore.cpp, and the depth spatial analyzer is the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DepthModule.h"
#include "FakeDepthCore.h"
#include "QuorDepthSpatialAnalyzerLib.h"
#include "TessaroLog.h"
#include "quorkx/ExternalCommandModule.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/OnFlyHook.h"
#include "quorkx/Subject.h"

namespace {

constexpr int kSourceWidth = 1150;
constexpr int kSourceHeight = 750;

uint8_t imageByte(int side, int x, int y, int c, uint32_t k)
{
  return uint8_t(x * 7 + y * 13 + c * 29 + side * 101 + k);
}

// Publishes frames laid out as the see-through module's: 18 elements, the undistorted pair in 2 and 3.
// Other image sizes or element counts give the foreign layouts the depth module must not read.
class SourceModule : public Observer {
public:
  SourceModule(int undistortedWidth = kSourceWidth, int undistortedHeight = kSourceHeight,
               uint16_t elementCount = 18)
      : m_width(undistortedWidth), m_height(undistortedHeight), m_count(elementCount)
  {
    m_name = "SeeThrough";
    m_outputSubject = new SubjectType(*this, m_name);
    setLifecycleFlags(kFlagConstructed);
  }

  void receive(Subject*) override {}
  int receiveRaw(const unsigned char*, float*) override { return 0; }
  int initial() override { return 0; }
  int start() override { return createOutputDescriptors() ? 0 : -1; }
  int release() override { return 0; }
  void process() override {}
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
  void mainf() override {}
  int threadEnd() override { return 0; }
  bool createOutputDescriptors() override
  {
    std::vector<OutputElement> e(m_count);
    for (uint16_t i = 0; i < m_count; ++i) {
      int32_t bytes = 4;
      if (i < 2) bytes = 612 * 460 * 4;
      if (i == 2 || i == 3) bytes = m_width * m_height * 4;
      if (i == 6 || i == 7) bytes = 64;
      e[i] = {MakeElementCode(kElementScalar, i), bytes};
    }
    return registerOutputElements(e.data(), m_count);
  }

  static float leftPose(int i, uint32_t k)
  {
    return (i % 5 == 0 ? 1.0f : 0.0f) + (i == 12 ? 0.001f * k : 0.0f);
  }

  // Frame k: patterned images, sequence 1000 + k, time stamp 5000 + k, poses, metadata 100 x i + k.
  FrameHandle publish(uint32_t k)
  {
    if (!acquireOutputFrame()) return -1;
    for (int side = 0; side < 2 && patterned; ++side) {
      auto* p = static_cast<uint8_t*>(outputElement(uint16_t(2 + side)));
      for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x)
          for (int c = 0; c < 4; ++c) p[(size_t(y) * m_width + x) * 4 + c] = imageByte(side, x, y, c, k);
    }
    const uint32_t sequence = 1000 + k, stamp = 5000 + k;
    std::memcpy(outputElement(4), &sequence, 4);
    std::memcpy(outputElement(5), &stamp, 4);
    float left[16], right[16];
    for (int i = 0; i < 16; ++i) {
      left[i] = leftPose(i, k);
      right[i] = left[i] + (i == 12 ? 0.065f : 0.0f);
    }
    if (m_count > 7) {
      std::memcpy(outputElement(6), left, 64);
      std::memcpy(outputElement(7), right, 64);
    }
    for (uint16_t i = 8; i < m_count; ++i) {
      const uint32_t v = 100u * i + k;
      std::memcpy(outputElement(i), &v, 4);
    }
    const FrameHandle handle = m_writeHandle;
    return publishOutputFrame() ? handle : -1;
  }

  // Off: the images keep whatever the buffer held (for tests that only count frames).
  bool patterned = true;

private:
  int m_width, m_height;
  uint16_t m_count;
};

TessaroLogSystem* makeLog(const std::string& name)
{
  Tessaro_Log::KXIEventHandler* handler = Tessaro_Log::CreateHandlerManager()->CreateHandler(name);
  handler->SetEnabled(true);
  handler->SetLevel(10);
  handler->EnableStdOut(false);
  handler->EnableTextOut(false);
  return new TessaroLogSystem(handler);
}

int countLines(const std::vector<std::string>& lines, const std::string& text)
{
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

template <class T>
T elementValue(FrameHandle frame, uint16_t index)
{
  T v{};
  if (const void* p = FrameBufferPool::Instance()->GetElementPointer(frame, index))
    std::memcpy(&v, p, sizeof v);
  return v;
}

class DepthModuleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    fakedepth::Reset();
    Tessaro_Log::SetMemoryCapture(true);
    Tessaro_Log::TakeCapturedLines();
    m_depth = std::make_unique<DepthModule>();
    m_depth->m_moduleType = 4;
    m_depth->m_log = makeLog("ENGINE_DEPTH_0");
    m_depth->m_log2 = makeLog("ENGINE_DEPTH_0_DLL");
    m_commands = std::make_unique<ExternalCommandModule>();
  }

  void TearDown() override
  {
    if (m_source) m_depth->unlink(m_source->outputSubject());
    m_depth.reset();
    m_source.reset();
    m_commands.reset();
    FrameBufferPool::DestroyInstance();
    Tessaro_Log::SetMemoryCapture(false);
  }

  // Source linked, commands linked, module initialised and started.
  void Start(std::unique_ptr<SourceModule> source = std::make_unique<SourceModule>())
  {
    m_source = std::move(source);
    ASSERT_EQ(m_source->start(), 0);
    m_depth->link(m_source->outputSubject());
    m_depth->link(&m_commands->commandSubject());
    ASSERT_EQ(m_depth->initial(), 0);
    ASSERT_EQ(m_depth->start(), 0);
  }

  // One source frame through the depth module; the depth frame published for it, or -1.
  FrameHandle Frame(uint32_t k)
  {
    const FrameHandle before = m_depth->dataSubject()->currentFrame();
    if (m_source->publish(k) < 0) return -1;
    m_depth->process();
    m_depth->finishMesh();  // with the mesh on, the frame is published by the mesh thread
    const FrameHandle after = m_depth->dataSubject()->currentFrame();
    return after != before ? after : -1;
  }

  int Bool(int id, bool v) { return m_commands->commandSubject().SetCommandBool(id, v); }
  int Int(int id, int v) { return m_commands->commandSubject().SetCommandInt(id, v); }

  std::unique_ptr<DepthModule> m_depth;
  std::unique_ptr<SourceModule> m_source;
  std::unique_ptr<ExternalCommandModule> m_commands;
};

// ---------------------------------------------------------------------------------------------------
// Parameters

TEST_F(DepthModuleTest, ParameterDefaultsAndFixedValues)
{
  struct IntCase {
    int id, value;
  } ints[] = {{0, 640}, {1, 480}, {2, 4}, {3, 1}, {7, 8}, {10, 0}, {12, 0}, {13, 0}};
  for (const IntCase& c : ints) {
    int v = -99;
    EXPECT_EQ(m_depth->GetParameterInt(c.id, &v), 0) << c.id;
    EXPECT_EQ(v, c.value) << c.id;
  }
  struct DoubleCase {
    int id;
    double value;
  } doubles[] = {{5, 278.0}, {6, 64.75}, {8, 0.10000000149011612}, {9, 10.0}};
  for (const DoubleCase& c : doubles) {
    double v = -1;
    EXPECT_EQ(m_depth->GetParameterDouble(c.id, &v), 0) << c.id;
    EXPECT_EQ(v, c.value) << c.id;
  }
  float confidence = -1;
  EXPECT_EQ(m_depth->GetParameterFloat(11, &confidence), 0);
  EXPECT_EQ(confidence, 0.0f);
  bool pacing = false, dropJumps = false;
  EXPECT_EQ(m_depth->GetParameterBool(1001, &pacing), 0);
  EXPECT_TRUE(pacing);
  EXPECT_EQ(m_depth->GetParameterBool(DepthParam_DropDepthJumps, &dropJumps), 0);
  EXPECT_TRUE(dropJumps);
  EXPECT_EQ(m_depth->m_targetFrameRate.load(), 30);
  EXPECT_TRUE(m_depth->skipDepthFilter());
  EXPECT_TRUE(m_depth->adaptiveSearch());
  EXPECT_FALSE(m_depth->meshOn());
}

TEST_F(DepthModuleTest, UnhandledParameterAnswers)
{
  int i = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  void* p = nullptr;
  double array[4] = {};
  EXPECT_EQ(m_depth->GetParameterInt(4, &i), 1);  // set-only
  EXPECT_EQ(m_depth->GetParameterInt(99, &i), 1);
  EXPECT_EQ(m_depth->SetParameterInt(0, 5), 1013);  // get-only
  EXPECT_EQ(m_depth->SetParameterInt(99, 5), 1013);
  EXPECT_EQ(m_depth->GetParameterFloat(12, &f), 1);
  EXPECT_EQ(m_depth->SetParameterFloat(12, 1.0f), 1013);
  EXPECT_EQ(m_depth->GetParameterDouble(7, &d), 1013);
  EXPECT_EQ(m_depth->SetParameterDouble(7, 1.0), 1013);
  EXPECT_EQ(m_depth->GetParameterBool(0, &b), 1);
  EXPECT_EQ(m_depth->SetParameterBool(0, true), 1);
  EXPECT_EQ(m_depth->GetParameterNativePtr(0, &p), -1);
  EXPECT_EQ(m_depth->SetParameterNativePtr(0, nullptr), -1);
  EXPECT_EQ(m_depth->GetParameterDoubleArray(0, array), -1);
  EXPECT_EQ(m_depth->SetParameterDoubleArray(0, array), -1);
  EXPECT_EQ(m_depth->GetParameterFloatArray(0, &p), -1);
  EXPECT_EQ(m_depth->SetParameterFloatArray(0, nullptr), -1);
  EXPECT_EQ(m_depth->GetParameterString(0, &p), -1);
  EXPECT_EQ(m_depth->SetParameterString(0, "x"), -1);
  EXPECT_EQ(m_depth->GetParameterInt(0, nullptr), -1);
}

TEST_F(DepthModuleTest, SamplingStepIsKeptBetweenOneAndThirty)
{
  const struct {
    int set, stored;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {8, 8}, {30, 30}, {31, 30}, {1000, 30}};
  for (const auto& c : cases) {
    ASSERT_EQ(m_depth->SetParameterInt(7, c.set), 0);
    int v = 0;
    m_depth->GetParameterInt(7, &v);
    EXPECT_EQ(v, c.stored) << c.set;
  }
}

TEST_F(DepthModuleTest, FrameRateBelowOneGivesThirty)
{
  for (int rate : {0, -4}) {
    ASSERT_EQ(m_depth->SetParameterInt(1002, 60), 0);
    ASSERT_EQ(m_depth->SetParameterInt(1002, rate), 0);
    EXPECT_EQ(m_depth->m_targetFrameRate.load(), 30) << rate;
    EXPECT_NEAR(m_depth->m_framePeriod.load(), 33.333, 1e-3) << rate;
  }
  ASSERT_EQ(m_depth->SetParameterInt(1002, 50), 0);
  EXPECT_DOUBLE_EQ(m_depth->m_framePeriod.load(), 20.0);
}

// A camera at exactly the paced rate, the module's passes run as its thread runs them: every frame is
// taken within a few milliseconds of its arrival. Were each step's period counted from the moment its
// frame was taken, the module would lag a little more with every frame (the pacing polls in 1 ms steps),
// until frames arrived more than a period before it took them: on the module thread those are
// overtaken by the next frame and dropped.
TEST_F(DepthModuleTest, PacingKeepsUpWithACameraAtThePacedRate)
{
  Start();
  m_source->patterned = false;
  ASSERT_EQ(m_depth->SetParameterInt(1002, 60), 0);
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(16667);
  const auto periodNs = static_cast<int64_t>(m_depth->m_framePeriod.load() * 1e6);
  const int frames = 40;
  const Clock::time_point start = Clock::now();
  int published = 0, late = 0;
  int64_t previousStep = 0;
  for (uint32_t k = 0; k < static_cast<uint32_t>(frames); ++k) {
    std::this_thread::sleep_until(start + k * period);
    ASSERT_GE(m_source->publish(k), 0);
    do m_depth->mainf();
    while (m_depth->m_skip);
    const FrameHandle before = m_depth->dataSubject()->currentFrame();
    m_depth->process();
    if (m_depth->dataSubject()->currentFrame() != before) ++published;
    // A step lies at most at its grid point (one period after the step before) or at its frame's
    // arrival, whichever is later, however late the module took the frame. Stamped with the moment the
    // frame was taken instead, each step lies a little after both (the pacing polls in 1 ms steps, and
    // the crops come first), and at the camera's own rate the lag grows with every frame until one is
    // dropped. The bound holds however the machine holds up this thread or the module.
    if (k > 0 && m_depth->m_lastStepTime > std::max(previousStep + periodNs, m_depth->m_takenArrival)) ++late;
    previousStep = m_depth->m_lastStepTime;
  }
  EXPECT_EQ(published, 40);
  EXPECT_EQ(late, 0) << "steps later than both their grid point and their frame's arrival";
}

// The pacing's step rule on a simulated clock: a camera, a module that polls the pacing in 1 ms steps as
// its thread does and takes the newest frame (older ones are overtaken), and the time each frame takes.
struct PacingRun {
  std::vector<double> waitedMs;  // from each taken frame's arrival to its take
  std::vector<int64_t> steps;
  int dropped = 0;
};

PacingRun SimulatePacing(const std::vector<int64_t>& arrivals, const std::vector<int64_t>& busy,
                         int64_t period)
{
  PacingRun run;
  int64_t t = 0, step = 0, credit = 0;
  size_t next = 0;  // the first frame not yet taken or overtaken
  while (next < arrivals.size()) {
    if (arrivals[next] > t) {
      t = arrivals[next];
      continue;
    }
    size_t newest = next;
    while (newest + 1 < arrivals.size() && arrivals[newest + 1] <= t) ++newest;
    if (step > 0 && t < step + period) {
      t += 1000000;
      continue;
    }
    run.dropped += int(newest - next);
    step = DepthModule::PacedStep(step, t, arrivals[newest], period, credit);
    run.steps.push_back(step);
    run.waitedMs.push_back(1e-6 * double(t - arrivals[newest]));
    t += busy[newest];
    next = newest + 1;
  }
  return run;
}

TEST(DepthModulePacing, StepsFollowTheFramesAndKeepThePace)
{
  const int64_t P = 33333332, ms = 1000000;
  struct Case {
    const char* name;
    int64_t cameraPeriod, jitter;  // arrivals k x cameraPeriod, moved by up to +- jitter
    int slowFrame;                 // this frame takes 2.5 periods (-1: none)
    int64_t firstBusy;             // the first frame's time (the engine set up)
    int frames;
    int maxDropped;
  };
  const Case cases[] = {
      {"camera at the paced rate", P, 0, -1, 20 * ms, 150, 0},
      {"one frame held up", P, 0, 5, 20 * ms, 150, 2},
      {"the first frame slow (a case change)", P, 0, -1, 3 * P, 150, 3},
      {"a camera jittering by 4 ms", P, 4 * ms, -1, 20 * ms, 150, 0},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> arrivals, busy;
    uint32_t seed = 7;
    for (int k = 0; k < c.frames; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const int64_t jitter = c.jitter ? int64_t(seed >> 8) % (2 * c.jitter + 1) - c.jitter : 0;
      arrivals.push_back(10 * P + k * c.cameraPeriod + jitter);
      busy.push_back(k == 0 ? c.firstBusy : k == c.slowFrame ? P * 5 / 2 : 20 * ms);
    }
    const PacingRun run = SimulatePacing(arrivals, busy, P);
    EXPECT_LE(run.dropped, c.maxDropped) << c.name;
    // Once past the slow frames, a frame waits for the pacing only when the jitter brought it early,
    // and then for no more than the jitter and one poll.
    int waited = 0;
    for (size_t k = 12; k < run.waitedMs.size(); ++k)
      waited += run.waitedMs[k] > 1.0 + 2e-6 * c.jitter ? 1 : 0;
    EXPECT_EQ(waited, 0) << c.name;
    // Never faster than the pace over the run, by more than the credit's half period.
    ASSERT_GE(run.steps.size(), 2u);
    EXPECT_GE(run.steps.back() - run.steps.front(), int64_t(run.steps.size() - 1) * P - P / 2) << c.name;
    for (size_t k = 1; k < run.steps.size(); ++k) EXPECT_GE(run.steps[k] - run.steps[k - 1], P / 2) << c.name;
  }
}

// A credit given at one rate is held to half a period of the next: a step never lies before the one
// before it.
TEST(DepthModulePacing, CreditIsBoundByTheCurrentPeriod)
{
  const int64_t slow = 100000000, fast = 20000000;
  int64_t credit = 0;
  // A frame that came 80 ms after the grid at 10 frames a second leaves half that period, 50 ms.
  const int64_t late = DepthModule::PacedStep(slow, 2 * slow + 80000000, 2 * slow + 80000000, slow, credit);
  EXPECT_EQ(late, 2 * slow + 80000000);
  EXPECT_EQ(credit, slow / 2);
  // At 50 frames a second, a frame that waited long: the step lies at most 10 ms before the grid.
  const int64_t next = DepthModule::PacedStep(late, late + fast, late, fast, credit);
  EXPECT_EQ(next, late + fast - fast / 2);
  EXPECT_EQ(credit, 0);
}

// A camera six times faster than the pace (a free-running replay): one frame a period, never more.
TEST(DepthModulePacing, AFastCameraIsTakenAtThePacedRate)
{
  const int64_t P = 33333332, ms = 1000000;
  std::vector<int64_t> arrivals, busy;
  for (int k = 0; k < 1800; ++k) {
    arrivals.push_back(10 * P + k * P / 6);
    busy.push_back(k % 97 == 0 ? 45 * ms : 20 * ms);  // now and then a frame longer than a period
  }
  const PacingRun run = SimulatePacing(arrivals, busy, P);
  const double seconds = 1e-9 * double(run.steps.back() - run.steps.front());
  const double rate = double(run.steps.size() - 1) / seconds;
  EXPECT_LE(rate, 1e9 / double(P) * 1.002);
  EXPECT_GE(rate, 1e9 / double(P) * 0.97);
}

// One frame the module holds up for longer than two periods (the host's threads took its cores): the
// camera's next frame is overtaken while it waits, but from then on every frame of a camera at the paced
// rate is taken as it arrives again. Were the late take of the frame after the held-up one to set the
// pace, every later frame would wait as long, and the margin against the next slow frame would be gone
// for good. The camera publishes on a thread of its own, as the see-through module does.
TEST_F(DepthModuleTest, PacingRecoversFromAFrameHeldUp)
{
  Start();
  m_source->patterned = false;
  ASSERT_EQ(m_depth->SetParameterInt(1002, 60), 0);
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(16667);
  const int frames = 40, heldUp = 5;
  const Clock::time_point start = Clock::now() + period;
  std::atomic<int> published{0};
  std::atomic<int64_t> cameraLateUs{0};  // the camera thread's worst lateness against its schedule
  std::thread camera([&] {
    for (uint32_t k = 0; k < static_cast<uint32_t>(frames); ++k) {
      std::this_thread::sleep_until(start + k * period);
      const auto late =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start - k * period);
      cameraLateUs.store(std::max<int64_t>(cameraLateUs.load(), late.count()));
      m_source->publish(k);
      published.store(int(k) + 1);
    }
  });
  // The module thread's passes: a step when a frame is pending, as the pacing allows.
  std::vector<double> waitedMs;  // from the frame's arrival to its take, by frame taken
  int taken = 0;
  double slowestMs = 0;  // the longest step of the module but the held-up one
  while (published.load() < frames || m_depth->pendingFrame() >= 0) {
    if (m_depth->pendingFrame() < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    m_depth->mainf();
    if (m_depth->m_skip) continue;
    const int64_t takenAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    m_depth->process();
    waitedMs.push_back(1e-6 * double(takenAt - m_depth->m_takenArrival));
    const double stepMs =
        1e-6 *
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() -
               takenAt);
    if (taken == heldUp)
      std::this_thread::sleep_for(period * 5 / 2);
    else if (taken > 0)  // the first step sets the engine up
      slowestMs = std::max(slowestMs, stepMs);
    ++taken;
  }
  camera.join();
  // A loaded machine (an instrumented build beside a parallel test run) holds up other frames too, or
  // the camera itself: then the pass shows nothing of the pacing.
  if (slowestMs > 5.0 || cameraLateUs.load() > 3000)
    GTEST_SKIP() << "the machine did not keep up: slowest step " << slowestMs << " ms, camera up to "
                 << cameraLateUs.load() << " us late";
  // Only the frame overtaken while the module was held up is lost.
  EXPECT_GE(taken, frames - 2);
  // The pacing polls in 1 ms steps: a frame taken at once waits at most about that.
  int late = 0;
  for (size_t k = heldUp + 3; k < waitedMs.size(); ++k) late += waitedMs[k] > 4.0 ? 1 : 0;
  EXPECT_LE(late, 2) << "frames after the held-up one that waited for the pacing";
}

// Parameters 10, 11 and 12 reach the library when they are set and at no other time; the others wait
// for the next initialisation.
TEST_F(DepthModuleTest, FilterParametersReachTheLibraryAtOnce)
{
  ASSERT_EQ(m_depth->SetParameterInt(10, 5), 0);
  ASSERT_EQ(m_depth->SetParameterInt(12, 7), 0);
  ASSERT_EQ(m_depth->SetParameterFloat(11, 0.25f), 0);
  ASSERT_EQ(m_depth->SetParameterInt(4, 0), 0);
  ASSERT_EQ(m_depth->SetParameterDouble(5, 274.26), 0);
  ASSERT_EQ(m_depth->SetParameterDouble(6, 6.475), 0);
  ASSERT_EQ(m_depth->SetParameterInt(13, 1), 0);
  EXPECT_EQ(fakedepth::TakeCalls(), (std::vector<std::string>{"SetMedianFilterSize 5", "SetFilterRadius 7",
                                                              "SetConfidence_TH 0.250000"}));
  int v = 0;
  m_depth->GetParameterInt(12, &v);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(m_depth->initial(), 0);
  EXPECT_EQ(fakedepth::TakeCalls(),
            (std::vector<std::string>{"Initialization log 0 274.26 6.475 640 480 0 1"}));
  EXPECT_EQ(m_depth->requestedDepthCase(), 1);
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(DepthModuleTest, LifecycleDrivesLibraryAndAnalyzer)
{
  EXPECT_EQ(m_depth->lifecycleFlags(), Observer::kFlagConstructed);
  ASSERT_NE(m_depth->analyzer(), nullptr);
  EXPECT_EQ(m_depth->analyzer(), QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance());
  Start();
  EXPECT_EQ(fakedepth::TakeCalls(),
            (std::vector<std::string>{"Initialization log 1 278 64.75 640 480 0 0", "TurnOn"}));
  const uint32_t flags = Observer::kFlagConstructed | Observer::kFlagOutputRegistered |
                         Observer::kFlagInitialised | Observer::kFlagStarted;
  EXPECT_EQ(m_depth->lifecycleFlags(), flags);
  EXPECT_EQ(m_depth->outputSubject()->m_lifecycleFlags.load(), flags);
  EXPECT_EQ(m_depth->outputSubject()->m_moduleType.load(), 4);
  EXPECT_EQ(m_depth->m_elementCount, DepthModule::kElementCount);
  EXPECT_STREQ(m_depth->outputSubject()->m_name, "Depth");

  // The element table, including one output buffer's size.
  const int32_t sizes[15] = {1228800, 1228800, 4, 4, 64, 4, 4, 3686400, 4, 7372800, 4, 4, 4, 4, 4};
  const uint16_t types[15] = {3, 5, 2, 2, 5, 1, 1, 5, 1, 1, 1, 1, 1, 1, 1};
  int64_t total = 0;
  for (uint16_t i = 0; i < 15; ++i) {
    EXPECT_EQ(*m_depth->m_elementList[i].size, sizes[i]) << i;
    EXPECT_EQ(m_depth->m_elementList[i].code, MakeElementCode(types[i], i)) << i;
    total += sizes[i];
  }
  EXPECT_EQ(total, 13516904);

  const auto lines = Tessaro_Log::TakeCapturedLines();
  EXPECT_EQ(countLines(lines, "init_S"), 1);
  EXPECT_EQ(countLines(lines, "init_E"), 1);

  m_depth->release();
  EXPECT_EQ(fakedepth::TakeCalls(), (std::vector<std::string>{"TurnOff"}));
  EXPECT_EQ(m_depth->analyzer(), nullptr);
  EXPECT_TRUE(m_depth->lifecycleFlags() & Observer::kFlagReleased);
  // A second release (the destructor's) turns nothing off again.
  m_depth->release();
  EXPECT_TRUE(fakedepth::TakeCalls().empty());
}

TEST_F(DepthModuleTest, FailingTurnOnIsReturnedAndLeavesTheModuleUnstarted)
{
  m_source = std::make_unique<SourceModule>();
  ASSERT_EQ(m_depth->initial(), 0);
  fakedepth::Get().turnOnResult = 7;
  EXPECT_EQ(m_depth->start(), 7);
  EXPECT_FALSE(m_depth->lifecycleFlags() & Observer::kFlagStarted);
  EXPECT_TRUE(m_depth->lifecycleFlags() & Observer::kFlagOutputRegistered);
}

TEST_F(DepthModuleTest, ReleaseWithoutInitialTurnsNothingOff)
{
  m_depth->release();
  EXPECT_TRUE(fakedepth::TakeCalls().empty());
  EXPECT_EQ(m_depth->analyzer(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Frames

TEST_F(DepthModuleTest, FrameCarriesWindowAndSourceValues)
{
  Start();
  fakedepth::TakeCalls();
  const FrameHandle frame = Frame(3);
  ASSERT_GE(frame, 0);
  EXPECT_EQ(fakedepth::TakeCalls(), (std::vector<std::string>{"Process null null 0"}));

  // The window at column 254, row 134 of both images; element 0 is the left one.
  const auto* colour = static_cast<const uint8_t*>(FrameBufferPool::Instance()->GetElementPointer(frame, 0));
  ASSERT_NE(colour, nullptr);
  const std::vector<uint8_t>& left = fakedepth::Get().lastLeft;
  const std::vector<uint8_t>& right = fakedepth::Get().lastRight;
  ASSERT_EQ(left.size(), size_t(DepthModule::kWindowBytes));
  int wrong = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      for (int c = 0; c < 4; ++c) {
        const size_t i = (size_t(y) * 640 + x) * 4 + c;
        wrong += left[i] != imageByte(0, x + 254, y + 134, c, 3);
        wrong += right[i] != imageByte(1, x + 254, y + 134, c, 3);
        wrong += colour[i] != left[i];
      }
  EXPECT_EQ(wrong, 0);

  EXPECT_EQ(elementValue<uint32_t>(frame, 2), 1003u);
  EXPECT_EQ(elementValue<uint32_t>(frame, 3), 5003u);
  const auto* pose = static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(frame, 4));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pose[i], SourceModule::leftPose(i, 3)) << i;
  // The left image's metadata: see-through elements 8, 10, 12, 14, 16.
  for (uint16_t k = 0; k < 5; ++k)
    EXPECT_EQ(elementValue<uint32_t>(frame, uint16_t(10 + k)), 100u * (8 + 2 * k) + 3);
  // The depth the library wrote; the mesh is off.
  EXPECT_EQ(elementValue<float>(frame, 1), 150.0f);
  EXPECT_EQ(elementValue<int32_t>(frame, 5), 0);
  EXPECT_EQ(elementValue<int32_t>(frame, 6), 12);
  EXPECT_EQ(elementValue<int32_t>(frame, 8), 0);
}

TEST_F(DepthModuleTest, InputFrameIsReleasedAfterProcessing)
{
  Start();
  const FrameHandle input = m_source->publish(0);
  ASSERT_GE(input, 0);
  EXPECT_EQ(m_depth->pendingFrame(), input);
  m_depth->process();
  EXPECT_EQ(m_depth->pendingFrame(), -1);
  // Only the source's own subject still holds it.
  int32_t state = -1, refs = -1;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(input, &state, &refs));
  EXPECT_EQ(refs, 1);
}

// A frame of a source whose layout is not the see-through module's is dropped unread, and released.
TEST_F(DepthModuleTest, ForeignLayoutIsDropped)
{
  const struct {
    const char* name;
    int width, height;
    uint16_t count;
  } cases[] = {
      {"images smaller than 1150 x 750", 612, 460, 18},
      {"one row short", 1150, 749, 18},
      {"too few elements for the metadata", 1150, 750, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start(std::make_unique<SourceModule>(c.width, c.height, c.count));
    fakedepth::TakeCalls();
    const FrameHandle input = m_source->publish(1);
    ASSERT_GE(input, 0);
    m_depth->process();
    EXPECT_EQ(m_depth->dataSubject()->currentFrame(), -1);
    EXPECT_TRUE(fakedepth::TakeCalls().empty());
    int32_t state = -1, refs = -1;
    ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(input, &state, &refs));
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "not the see-through frame layout"), 1);
  }
}

TEST_F(DepthModuleTest, NoFreeOutputBufferDropsTheFrame)
{
  Start();
  std::vector<FrameHandle> held;
  for (uint32_t k = 0; k < 3; ++k) {
    ASSERT_GE(Frame(k), 0);
    held.push_back(m_depth->dataSubject()->acquireCurrentFrame());
  }
  const int processed = fakedepth::Get().processCalls;
  const FrameHandle input = m_source->publish(9);
  m_depth->process();
  EXPECT_EQ(fakedepth::Get().processCalls, processed);
  EXPECT_EQ(elementValue<uint32_t>(m_depth->dataSubject()->currentFrame(), 2), 1002u);
  int32_t state = -1, refs = -1;
  ASSERT_TRUE(FrameBufferPool::Instance()->GetBufferState(input, &state, &refs));
  EXPECT_EQ(refs, 1);
  for (FrameHandle h : held) FrameBufferPool::Instance()->Release(h);
  ASSERT_GE(Frame(10), 0);
  EXPECT_EQ(elementValue<uint32_t>(m_depth->dataSubject()->currentFrame(), 2), 1010u);
}

TEST_F(DepthModuleTest, FramesOfUnlinkedSubjectsAreIgnored)
{
  Start();
  SourceModule other;
  ASSERT_EQ(other.start(), 0);
  other.outputSubject()->attach(m_depth.get());  // told, but never linked
  ASSERT_GE(other.publish(0), 0);
  EXPECT_EQ(m_depth->pendingFrame(), -1);
  other.outputSubject()->detach(m_depth.get());
}

// The reference wall: depth 1.5 over the whole window at focal 274.26 and step 8 gives 4661 triangles
// over 4799 vertices, 9322 over 4800 with adaptive search.
TEST_F(DepthModuleTest, MeshOfTheReferenceWall)
{
  ASSERT_EQ(m_depth->SetParameterDouble(5, 274.26), 0);
  Start();
  ASSERT_EQ(Bool(0, true), 0);
  const struct {
    bool adaptive;
    int32_t vertices, indices;
  } cases[] = {{true, 4800, 27966}, {false, 4799, 13983}};
  uint32_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adaptive);
    ASSERT_EQ(Bool(2, c.adaptive), 0);
    const FrameHandle frame = Frame(k++);
    ASSERT_GE(frame, 0);
    EXPECT_EQ(elementValue<int32_t>(frame, 5), c.vertices);
    EXPECT_EQ(elementValue<int32_t>(frame, 8), c.indices);
    EXPECT_EQ(elementValue<int32_t>(frame, 6), 12);
    const auto* v = static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(frame, 7));
    // Vertex 0 is grid point (0, 0): up and to the left at depth 1.5, moved by the pose's translation.
    EXPECT_NEAR(v[0], 1.5f * -320.0f / 274.26f + SourceModule::leftPose(12, k - 1), 1e-4f);
    EXPECT_NEAR(v[2], 1.5f, 1e-4f);
    const auto* idx = static_cast<const int32_t*>(FrameBufferPool::Instance()->GetElementPointer(frame, 9));
    EXPECT_TRUE(std::all_of(idx, idx + c.indices, [&](int32_t i) { return i >= 0 && i < c.vertices; }));
  }
  // Switched off, the next frame carries no mesh.
  ASSERT_EQ(Bool(0, false), 0);
  const FrameHandle frame = Frame(k);
  EXPECT_EQ(elementValue<int32_t>(frame, 5), 0);
  EXPECT_EQ(elementValue<int32_t>(frame, 8), 0);
}

// The window's principal point is pixel (321, 241), the analyzer's camera has it at the centre: on a wall
// turned about the vertical axis, where depth changes along the rows, the mesh lies on the wall only when
// the module hands the analyzer its map moved by that pixel (0.4 mm off at most against 3.6 mm unmoved).
TEST_F(DepthModuleTest, MeshOfATurnedWallLiesOnTheWall)
{
  const double f = 274.26, z0 = 150.0, a = 0.4;  // the wall: Z = z0 + a X, centimetres
  std::vector<float>& map = fakedepth::Get().depthMap;
  map.resize(640 * 480);
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c)
      map[static_cast<size_t>(r) * 640 + c] = static_cast<float>(z0 / (1.0 - a * (c - 321) / f));
  ASSERT_EQ(m_depth->SetParameterDouble(5, f), 0);
  Start();
  ASSERT_EQ(Bool(0, true), 0);
  const FrameHandle frame = Frame(0);
  ASSERT_GE(frame, 0);
  const int32_t n = elementValue<int32_t>(frame, 5);
  ASSERT_GT(n, 4000);
  const auto* v = static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(frame, 7));
  const float tx = SourceModule::leftPose(12, 0);
  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double x = v[3 * i] - tx, z = v[3 * i + 2];  // metres
    worst = std::max(worst, std::fabs(z - a * x - z0 / 100.0) / std::sqrt(1.0 + a * a));
  }
  EXPECT_LT(worst, 0.0004) << "the farthest vertex lies " << worst * 1000.0 << " mm off the wall";
}

// With the mesh on, a frame's mesh is made on the mesh thread while the next frame's depth is computed:
// frames still come out in order, each in a buffer of its own with the mesh of its own depth and pose,
// and the buffer under the mesh is never handed to the next frame.
namespace published {
std::vector<std::pair<FrameHandle, uint32_t>> frames;  // handle, sequence
void record(int frame)
{
  uint32_t sequence = 0;
  std::memcpy(&sequence, FrameBufferPool::Instance()->GetElementPointer(frame, 2), 4);
  frames.emplace_back(frame, sequence);
}
}  // namespace published

TEST_F(DepthModuleTest, MeshOfOneFrameOverlapsTheNextFramesDepth)
{
  ASSERT_EQ(m_depth->SetParameterDouble(5, 274.26), 0);
  Start();
  ASSERT_EQ(Bool(0, true), 0);
  published::frames.clear();
  ASSERT_EQ(m_depth->dataSubject()->addCallback(&published::record), 0);
  for (uint32_t k = 0; k < 6; ++k) {
    ASSERT_GE(m_source->publish(k), 0);
    m_depth->process();  // hands frame k to the mesh thread after frame k - 1 was published
  }
  m_depth->finishMesh();
  m_depth->dataSubject()->removeCallback(&published::record);
  ASSERT_EQ(published::frames.size(), 6u);
  for (uint32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(published::frames[k].second, 1000u + k);
    if (k > 0) {
      EXPECT_NE(published::frames[k].first, published::frames[k - 1].first);
    }
  }
  // The last frame is the subject's current one and holds its own mesh.
  const FrameHandle last = m_depth->dataSubject()->currentFrame();
  EXPECT_EQ(last, published::frames.back().first);
  EXPECT_EQ(elementValue<int32_t>(last, 5), 4800);
  const auto* v = static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(last, 7));
  EXPECT_NEAR(v[0], 1.5f * -320.0f / 274.26f + SourceModule::leftPose(12, 5), 1e-4f);
  // Turned off, the next frame is published at once, after the one under the mesh.
  ASSERT_GE(m_source->publish(6), 0);
  m_depth->process();
  ASSERT_EQ(Bool(0, false), 0);
  ASSERT_GE(m_source->publish(7), 0);
  m_depth->process();
  const FrameHandle off = m_depth->dataSubject()->currentFrame();
  EXPECT_EQ(elementValue<uint32_t>(off, 2), 1000u + 7);
  EXPECT_EQ(elementValue<int32_t>(off, 5), 0);
}

// The kept depth range goes to the analyzer only while its own filter is skipped.
TEST_F(DepthModuleTest, DepthRangeAppliesWhileTheFilterIsSkipped)
{
  ASSERT_EQ(m_depth->SetParameterDouble(5, 274.26), 0);
  ASSERT_EQ(m_depth->SetParameterDouble(9, 1.2), 0);  // the wall at 1.5 lies beyond
  Start();
  ASSERT_EQ(Bool(0, true), 0);
  FrameHandle frame = Frame(0);
  EXPECT_EQ(elementValue<int32_t>(frame, 5), 0);
  ASSERT_EQ(Bool(1, false), 0);
  frame = Frame(1);
  EXPECT_GT(elementValue<int32_t>(frame, 5), 4000);
}

TEST_F(DepthModuleTest, PublishedFramesReportTheModuleAlive)
{
  Start();
  m_source->patterned = false;
  // The counter is shared by the process: run until the first report, then count a whole round.
  int first = 0;
  while (!(m_depth->lifecycleFlags() & Observer::kFlagAlive) && first <= DepthModule::kAliveFrames) {
    ASSERT_GE(Frame(uint32_t(first)), 0);
    ++first;
  }
  ASSERT_TRUE(m_depth->lifecycleFlags() & Observer::kFlagAlive);
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "depth alive"), 1);
  for (int k = 1; k <= DepthModule::kAliveFrames; ++k) ASSERT_GE(Frame(uint32_t(k)), 0);
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "depth alive"), 0);
  ASSERT_GE(Frame(0), 0);  // the 301st
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "depth alive"), 1);
  EXPECT_TRUE(m_depth->outputSubject()->m_lifecycleFlags.load() & Observer::kFlagAlive);
}

TEST_F(DepthModuleTest, DepthReachesAnInstalledHook)
{
  Start();
  OnFlyDataInputSubject hook(640, 480, 640 * 480);
  struct Sink : ObserverInterface<OnFlyDataInputSubject> {
    void onFlyUpdate(OnFlyDataInputSubject* s, const std::string& what) override
    {
      seen = what;
      depth = s->depth()[0];
      sequence = s->frameSequence();
    }
    std::string seen;
    float depth = 0;
    uint32_t sequence = 0;
  } sink;
  hook.Attach(&sink);
  std::vector<uint8_t> image(640 * 480 * 4, 0);
  ASSERT_EQ(hook.PushFrame(image.data(), image.data(), uint32_t(image.size()), 1004u), 1);
  {
    std::lock_guard<std::mutex> lock(m_depth->m_hookMutex);
    m_depth->m_hook = &hook;
  }
  fakedepth::Get().depthValue = 8.0f;  // read by the hook as a disparity
  ASSERT_GE(Frame(4), 0);
  {
    std::lock_guard<std::mutex> lock(m_depth->m_hookMutex);
    m_depth->m_hook = nullptr;
  }
  EXPECT_EQ(sink.seen, "Disparity");
  EXPECT_EQ(sink.sequence, 1004u);
  EXPECT_FLOAT_EQ(sink.depth, float(278.0 * 64.75) / 8.0f);
}

// The published depth, the hook's and the mesh's: without the band of a depth jump unless the host
// switches the drop off, and then the library's map as it came. The published map and the hook's depths
// (its disparity turned into depth, 0 where none) are compared value for value. The mesh is made at
// every pixel, and the band's steps are small enough for the analyzer to join them into triangles, so
// the depths of its vertices show the map it was given: kept, each of the band's depths at every row but
// the one that the move onto the analyzer's principal point leaves without depth; dropped, none of them.
TEST_F(DepthModuleTest, DepthAlongAJumpIsDroppedUnlessSwitchedOff)
{
  const float depths[] = {150.0f, 157.5f, 165.0f, 172.5f, 180.0f};  // the near side, the band, the far side
  std::vector<float>& map = fakedepth::Get().depthMap;
  map.assign(640 * 480, depths[0]);
  for (int r = 0; r < 480; ++r)
    for (int c = 320; c < 640; ++c) map[size_t(r) * 640 + c] = c < 323 ? depths[1 + c - 320] : depths[4];
  Start();
  ASSERT_EQ(m_depth->SetParameterInt(DepthModule::kParamSamplingStep, 1), 0);
  ASSERT_EQ(Bool(DepthModule::kCommandMesh, true), 0);
  struct Sink : ObserverInterface<OnFlyDataInputSubject> {
    void onFlyUpdate(OnFlyDataInputSubject* s, const std::string&) override
    {
      depth.assign(s->depth(), s->depth() + s->depthPixels());
      sequence = s->frameSequence();
    }
    std::vector<float> depth;
    uint32_t sequence = 0;
  } sink;
  const float scale = float(278.0 * 64.75);
  const std::vector<uint8_t> image(640 * 480 * 4, 0);
  struct Run {
    bool dropJumps;
    int dropped;  // the band's columns 320 to 322, every row
  } runs[] = {{true, 3 * 480}, {false, 0}, {true, 3 * 480}};
  uint32_t k = 0;
  // Vertices at each of the depths, and at none of them, by run.
  std::vector<std::vector<int>> meshDepths;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.dropJumps ? "on" : "off");
    ASSERT_EQ(m_depth->SetParameterBool(DepthParam_DropDepthJumps, run.dropJumps), 0);
    bool read = !run.dropJumps;
    EXPECT_EQ(m_depth->GetParameterBool(DepthParam_DropDepthJumps, &read), 0);
    EXPECT_EQ(read, run.dropJumps);
    // A hook of its own for each frame: the frame it holds stays pending after the depth came.
    OnFlyDataInputSubject hook(640, 480, 640 * 480);
    hook.Attach(&sink);
    ASSERT_EQ(hook.PushFrame(image.data(), image.data(), uint32_t(image.size()), 1000 + k), 1);
    sink.depth.clear();
    {
      std::lock_guard<std::mutex> lock(m_depth->m_hookMutex);
      m_depth->m_hook = &hook;
    }
    const FrameHandle frame = Frame(k++);
    {
      std::lock_guard<std::mutex> lock(m_depth->m_hookMutex);
      m_depth->m_hook = nullptr;
    }
    ASSERT_GE(frame, 0);
    const auto* depth = static_cast<const float*>(FrameBufferPool::Instance()->GetElementPointer(frame, 1));
    ASSERT_EQ(sink.sequence, 1000 + k - 1);
    ASSERT_EQ(sink.depth.size(), map.size());
    int dropped = 0, changed = 0, hookDropped = 0, hookWrong = 0;
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 640; ++c) {
        const size_t i = size_t(r) * 640 + c;
        const bool band = c >= 320 && c <= 322;
        const float expected = run.dropJumps && band ? -1.0f : map[i];
        if (depth[i] != map[i]) {
          dropped += band && depth[i] == -1.0f;
          changed += !(band && depth[i] == -1.0f);
        }
        hookDropped += band && sink.depth[i] == 0.0f;
        hookWrong += sink.depth[i] != (expected > 0.0f ? scale / expected : 0.0f);
      }
    EXPECT_EQ(dropped, run.dropped);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(hookDropped, run.dropped);
    EXPECT_EQ(hookWrong, 0);

    const int32_t vertexCount = elementValue<int32_t>(frame, DepthModule::kVertexCount);
    ASSERT_GT(vertexCount, 100000);
    const auto* vertices = static_cast<const float*>(
        FrameBufferPool::Instance()->GetElementPointer(frame, DepthModule::kVertices));
    std::vector<int> counts(std::size(depths) + 1, 0);
    for (int32_t v = 0; v < vertexCount; ++v) {
      const float z = vertices[3 * size_t(v) + 2];
      size_t d = 0;
      while (d < std::size(depths) && std::fabs(z - 0.01f * depths[d]) > 1e-3f) ++d;
      ++counts[d];
    }
    EXPECT_EQ(counts.back(), 0) << "vertices at a depth the map does not hold";
    for (int d = 1; d <= 3; ++d) EXPECT_EQ(counts[d], run.dropJumps ? 0 : 479) << depths[d];
    meshDepths.push_back(counts);
  }
  // Both sides are meshed alike either way.
  EXPECT_EQ(meshDepths[0], meshDepths[2]);
  for (int d : {0, 4}) EXPECT_EQ(meshDepths[0][d], meshDepths[1][d]) << depths[d];
}

// ---------------------------------------------------------------------------------------------------
// Commands and the depth case

TEST_F(DepthModuleTest, MeshCommandMovesTheLibraryToCloseRangeWithRefinement)
{
  Start();
  fakedepth::TakeCalls();
  Tessaro_Log::TakeCapturedLines();
  testing::internal::CaptureStderr();
  ASSERT_EQ(Bool(0, true), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Depth receive command: 0 , 1\n"), std::string::npos) << err;
  EXPECT_TRUE(m_depth->meshOn());
  EXPECT_TRUE(m_depth->refineFlag());
  EXPECT_EQ(m_depth->requestedDepthCase(), 1);
  EXPECT_EQ(m_depth->currentDepthCase(), 0);
  EXPECT_TRUE(fakedepth::TakeCalls().empty());  // carried out by the next frame

  ASSERT_GE(Frame(0), 0);
  EXPECT_EQ(fakedepth::TakeCalls(),
            (std::vector<std::string>{"TurnOff", "Initialization log 1 278 64.75 640 480 0 1", "TurnOn",
                                      "SetRefineFlag 1", "Process null null 0"}));
  EXPECT_EQ(m_depth->currentDepthCase(), 1);
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "successfully change depth case from 0 to 1"), 1);

  // Already in case 1: no change and no refine flag.
  ASSERT_EQ(Bool(0, true), 0);
  ASSERT_GE(Frame(1), 0);
  EXPECT_EQ(fakedepth::TakeCalls(), (std::vector<std::string>{"Process null null 0"}));

  // Off: back to case 0 without refinement.
  ASSERT_EQ(Bool(0, false), 0);
  ASSERT_GE(Frame(2), 0);
  EXPECT_EQ(fakedepth::TakeCalls(),
            (std::vector<std::string>{"TurnOff", "Initialization log 1 278 64.75 640 480 0 0", "TurnOn",
                                      "SetRefineFlag 0", "Process null null 0"}));
  EXPECT_FALSE(m_depth->refineFlag());
}

TEST_F(DepthModuleTest, SwitchCommandsSendOnlyChanges)
{
  Start();
  fakedepth::TakeCalls();
  const struct {
    int id;
    bool value;
    std::vector<std::string> calls;
  } cases[] = {
      {3, false, {}},  // the refine flag is off already
      {3, true, {"SetRefineFlag 1"}},
      {3, true, {}},
      {4, false, {}},
      {4, true, {"SetADCensusMode 1"}},
      {4, true, {}},
      {4, false, {"SetADCensusMode 0"}},
      {1, false, {}},
      {2, false, {}},
      {42, true, {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Bool(c.id, c.value), 0);
    EXPECT_EQ(fakedepth::TakeCalls(), c.calls) << c.id << " " << c.value;
    EXPECT_EQ(m_depth->commandId(), c.id);
    EXPECT_EQ(m_depth->commandBool(), c.value);
  }
  EXPECT_FALSE(m_depth->skipDepthFilter());
  EXPECT_FALSE(m_depth->adaptiveSearch());
  EXPECT_TRUE(m_depth->refineFlag());
  EXPECT_FALSE(m_depth->adCensusFlag());
  // Float and string commands are not read.
  ASSERT_EQ(m_commands->commandSubject().SetCommandFloat(3, 0.0f), 0);
  EXPECT_EQ(m_depth->commandId(), 42);
  EXPECT_TRUE(m_depth->refineFlag());
}

TEST_F(DepthModuleTest, DepthCaseCommand)
{
  Start();
  Tessaro_Log::TakeCapturedLines();
  ASSERT_EQ(Int(5, 2), 0);
  auto lines = Tessaro_Log::TakeCapturedLines();
  EXPECT_EQ(countLines(lines, "skip change depth case cmd(not support case : 2)"), 1);
  EXPECT_EQ(countLines(lines, "DepthModule::CommandEvents:584"), 1);
  EXPECT_EQ(countLines(lines, "50002"), 1);
  EXPECT_EQ(m_depth->requestedDepthCase(), 0);
  EXPECT_EQ(m_depth->commandInt(), 2);

  fakedepth::TakeCalls();
  ASSERT_EQ(Int(5, 1), 0);
  EXPECT_EQ(m_depth->requestedDepthCase(), 1);
  ASSERT_GE(Frame(0), 0);
  const auto calls = fakedepth::TakeCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], "Initialization log 1 278 64.75 640 480 0 1");
  EXPECT_EQ(calls[3], "SetRefineFlag 0");  // the case command leaves refinement as it is
  EXPECT_EQ(calls[4], "Process null null 0");
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "successfully change depth case from 0 to 1"), 1);
}

// After a case change the library's AD-census switch is the new engine's; the module's flag is not
// sent again, so a command equal to the flag sends nothing.
TEST_F(DepthModuleTest, CaseChangeResetsTheLibrarysADCensusSwitch)
{
  Start();
  ASSERT_EQ(Bool(4, true), 0);
  EXPECT_TRUE(fakedepth::Get().adCensus);
  ASSERT_EQ(Int(5, 1), 0);
  ASSERT_GE(Frame(0), 0);
  EXPECT_FALSE(fakedepth::Get().adCensus);
  fakedepth::TakeCalls();
  ASSERT_EQ(Bool(4, true), 0);
  EXPECT_TRUE(fakedepth::TakeCalls().empty());
}

TEST_F(DepthModuleTest, CaseParameterAfterInitialReinitialisesWithTheRequestedCase)
{
  Start();
  ASSERT_EQ(m_depth->SetParameterInt(13, 1), 0);
  int v = -1;
  m_depth->GetParameterInt(13, &v);
  EXPECT_EQ(v, 1);
  fakedepth::TakeCalls();
  ASSERT_GE(Frame(0), 0);
  const auto inits = fakedepth::CallsStartingWith(fakedepth::TakeCalls(), "Initialization");
  EXPECT_EQ(inits, (std::vector<std::string>{"Initialization log 1 278 64.75 640 480 0 0"}));
  m_depth->GetParameterInt(13, &v);
  EXPECT_EQ(v, 0);
}

// The camera paused: no frame reaches the module. A depth case asked for by command (5, or 0 through the
// mesh) is taken by the module thread all the same, and heard as the current case.
TEST_F(DepthModuleTest, DepthCaseCommandsAreCarriedOutWhileNoFrameArrives)
{
  Start();
  std::thread thread;
  m_depth->startThread(thread);
  const struct {
    const char* what;
    bool mesh;  // command 0 with `value`, else command 5 with `value`
    int value;
    int depthCase;
  } cases[] = {
      {"command 5 with case 1", false, 1, 1},
      {"mesh off", true, 0, 0},
      {"mesh on", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.mesh ? Bool(0, c.value != 0) : Int(5, c.value), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_depth->currentDepthCase() != c.depthCase && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_depth->currentDepthCase(), c.depthCase);
  }
  m_depth->m_running.store(false);
  m_depth->notifyDataReady();
  thread.join();
  // No frame was taken: the changes alone reached the library.
  const auto calls = fakedepth::TakeCalls();
  EXPECT_TRUE(fakedepth::CallsStartingWith(calls, "Process").empty());
  EXPECT_EQ(fakedepth::CallsStartingWith(calls, "Initialization"),
            (std::vector<std::string>{"Initialization log 1 278 64.75 640 480 0 0",
                                      "Initialization log 1 278 64.75 640 480 0 1",
                                      "Initialization log 1 278 64.75 640 480 0 0",
                                      "Initialization log 1 278 64.75 640 480 0 1"}));
}

// A restart that fails is reported on every frame until it succeeds; the frames are still processed.
TEST_F(DepthModuleTest, FailedCaseChangeIsRetriedWithTheNextFrame)
{
  Start();
  ASSERT_EQ(Int(5, 1), 0);
  fakedepth::Get().turnOnQueue = {3, 3};
  Tessaro_Log::TakeCapturedLines();
  for (uint32_t k = 0; k < 2; ++k) {
    ASSERT_GE(Frame(k), 0);
    EXPECT_EQ(m_depth->currentDepthCase(), 0);
    const auto lines = Tessaro_Log::TakeCapturedLines();
    EXPECT_EQ(countLines(lines, "depth change case failed"), 1);
    EXPECT_EQ(countLines(lines, "DepthModule::process:356"), 1);
    EXPECT_EQ(elementValue<uint32_t>(m_depth->dataSubject()->currentFrame(), 2), 1000u + k);
  }
  ASSERT_GE(Frame(2), 0);
  EXPECT_EQ(m_depth->currentDepthCase(), 1);
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "successfully change depth case from 0 to 1"), 1);
}

// A device failure turns the library off inside a run: that frame is not published, and the next frame
// initialises the library again in the current case before it computes depth.
TEST_F(DepthModuleTest, DeviceFailureDropsTheFrameAndTheNextFrameStartsTheLibraryAgain)
{
  Start();
  ASSERT_GE(Frame(0), 0);
  fakedepth::Get().processFailures = 1;
  fakedepth::TakeCalls();
  Tessaro_Log::TakeCapturedLines();
  EXPECT_LT(Frame(1), 0);
  EXPECT_EQ(countLines(Tessaro_Log::TakeCapturedLines(), "depth not computed (depth library result -4)"), 1);
  EXPECT_EQ(fakedepth::TakeCalls(), (std::vector<std::string>{"Process null null 0"}));

  fakedepth::Get().depthValue = 222.0f;
  const FrameHandle back = Frame(2);
  ASSERT_GE(back, 0);
  EXPECT_EQ(fakedepth::TakeCalls(),
            (std::vector<std::string>{"Initialization log 1 278 64.75 640 480 0 0", "TurnOn",
                                      "SetRefineFlag 0", "Process null null 0"}));
  EXPECT_EQ(elementValue<uint32_t>(back, 2), 1002u);
  EXPECT_EQ(elementValue<float>(back, 1), 222.0f);
  EXPECT_EQ(m_depth->currentDepthCase(), 0);
}

// The temporal merge may use the two previous frames only while the camera stood still over all three:
// frame k's pose is 1 mm further along x than frame 0's, the still limit is 2 mm.
TEST_F(DepthModuleTest, TemporalMergeOnlyWhileTheHeadStandsStill)
{
  Start();
  const struct {
    uint32_t k;
    bool merge;
  } frames[] = {
      {0, false},                        // no history yet
      {0, false},                        // one previous frame
      {0, true},  {1, true}, {1, true},  // within 2 mm of both previous frames
      {6, false},                        // 5 mm from the frame before
      {6, false},                        // still 5 mm from the one before that
      {6, true},
  };
  for (const auto& f : frames) {
    const int calls = fakedepth::Get().temporalMergeCalls;
    ASSERT_GE(Frame(f.k), 0);
    EXPECT_EQ(fakedepth::Get().temporalMergeCalls, calls + 1);
    EXPECT_EQ(fakedepth::Get().temporalMerge, f.merge) << "frame " << f.k;
  }
}

}  // namespace
