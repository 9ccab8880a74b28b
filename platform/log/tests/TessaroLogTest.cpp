/*
 * Checks the logging library through its handlers and the null-tolerant holder class. Most tests
 * take a handler, log through it and compare the lines drained from the library's memory capture,
 * which the fixture switches on before each test and off after it. Handlers are shared by name and
 * keep their settings, so each test uses names of its own. The last two tests go through real
 * outputs: one file written by eight threads, and a path that cannot be opened.
 */
#include "TessaroLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaro_Log;

namespace {

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> readLines(const std::string& path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A handler of its own per test, writing only to memory, so tests do not see each other's lines.
KXIEventHandler* quietHandler(const std::string& name)
{
  KXIEventHandler* h = CreateHandlerManager()->CreateHandler(name);
  h->EnableStdOut(false);
  h->EnableTextOut(false);
  h->SetEnabled(true);
  return h;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    SetMemoryCapture(true);
    // Drops whatever was captured earlier, since the tests compare exact line counts.
    TakeCapturedLines();
  }
  void TearDown() override { SetMemoryCapture(false); }
};

}  // namespace

TEST_F(LogTest, InfoPassesWhenItsLevelIsAtMostTheHandlers)
{
  // The limit itself passes: a handler at 5 lets events 4 and 5 through and stops 6. Level 0 still
  // passes events of level 0.
  struct Case {
    int handlerLevel;
    int eventLevel;
    bool passes;
  } cases[] = {{5, 4, true},   {5, 5, true}, {5, 6, false}, {5, 10, false},
               {10, 10, true}, {0, 0, true}, {0, 1, false}, {4, 5, false}};
  KXIEventHandler* h = quietHandler("levels");
  for (const Case& c : cases) {
    h->SetLevel(c.handlerLevel);
    h->Info(7, "probe", c.eventLevel);
    // Draining after each event keeps one case's line out of the next case's count.
    const auto lines = TakeCapturedLines();
    EXPECT_EQ(lines.size(), c.passes ? 1u : 0u)
        << "handler level " << c.handlerLevel << ", event level " << c.eventLevel;
  }
}

TEST_F(LogTest, WarningsAndErrorsIgnoreTheLevelButNotTheSwitch)
{
  KXIEventHandler* h = quietHandler("switch");
  h->SetLevel(0);
  h->Warning(20001, "warned", "Foo::Bar:12");
  h->Error(20002, "failed", "Foo::Baz:34");
  auto lines = TakeCapturedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[switch] WARNING 20001 warned (at Foo::Bar:12)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[switch] ERROR 20002 failed (at Foo::Baz:34)"), std::string::npos) << lines[1];

  h->SetEnabled(false);
  // Level 0 would pass a handler at level 0, so only the switch can hold this line back.
  h->Info(0, "x", 0);
  h->Warning(1, "x", "l:1");
  h->Error(2, "x", "l:2");
  EXPECT_TRUE(TakeCapturedLines().empty());
}

TEST_F(LogTest, LineCarriesLocalTimeWithMillisecondsNameKindCodeAndMessage)
{
  KXIEventHandler* h = quietHandler("format");
  h->Info(10001, "QuorKX_Initial: start", 5);
  auto lines = TakeCapturedLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[format\] INFO 10001 QuorKX_Initial: start$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST_F(LogTest, HandlersAreSharedByName)
{
  KXIEventHandlerManager* m = CreateHandlerManager();
  EXPECT_EQ(m, CreateHandlerManager());
  KXIEventHandler* a = m->CreateHandler("SeeThrough");
  KXIEventHandler* b = m->CreateHandler("SeeThrough");
  KXIEventHandler* c = m->CreateHandler("Depth");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Set through one pointer and read through the other, which shows that the settings are shared
  // too.
  a->SetLevel(3);
  EXPECT_EQ(b->GetLevel(), 3);
  EXPECT_EQ(m->GetDefaultHandler(), m->GetDefaultHandler());
  EXPECT_EQ(m->GetDefaultHandler()->GetName(), "Default");
}

TEST_F(LogTest, NullHolderIgnoresEverything)
{
  TessaroLogSystem log(nullptr);
  log.DispatchInfo(0, "nothing", KXLogLevel_10);
  log.DispatchWarning(1, "nothing", "here:1");
  log.DispatchError(2, "nothing", "here:2");
  EXPECT_TRUE(TakeCapturedLines().empty());

  // The counterpart with a real handler: without it, the empty result above could also come from
  // capture not working.
  TessaroLogSystem real(quietHandler("holder"));
  real.DispatchInfo(3, "something", KXLogLevel_4);
  EXPECT_EQ(TakeCapturedLines().size(), 1u);
}

TEST_F(LogTest, FileIsAppendedAndSharedAcrossHandlersAndThreadsWithWholeLines)
{
  const std::string path = "threads.log";
  std::remove(path.c_str());
  {
    // A line written before any handler opens the file; finding it first afterwards proves that
    // the log is appended to, not truncated.
    std::ofstream pre(path);
    pre << "earlier line\n";
  }
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<KXIEventHandler*> handlers;
  for (int t = 0; t < kThreads; ++t) {
    // Two handler names per file path: both must use the same writer.
    KXIEventHandler* h = CreateHandlerManager()->CreateHandler("writer" + std::to_string(t % 2));
    h->EnableStdOut(false);
    h->SetLogFilePath(path);
    h->EnableTextOut(true);
    h->SetLevel(10);
    handlers.push_back(h);
  }
  // Long lines make it likelier that interleaved writes would show up as broken ones.
  const std::string payload(120, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0)
          handlers[t]->Warning(t, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + payload,
                               "loc:1");
        else
          handlers[t]->Info(t, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + payload, 10);
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = readLines(path);
  // 8 threads of 2000 lines plus the earlier one make 16001. A wrong count stops the test before
  // lines are indexed.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(lines[0], "earlier line");
  // Groups: kind, code, thread, line number, location. One digit is enough for the thread because
  // there are eight.
  const std::regex shape(
      R"(^\S+ \S+ \[writer[01]\] (INFO|WARNING) (\d) t(\d) i(\d+) x{120}( \(at loc:1\))?$)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << "broken line " << i << ": " << lines[i];
    const int t = std::stoi(m[3]);
    const int n = std::stoi(m[4]);
    EXPECT_EQ(std::stoi(m[2]), t);
    // A line number seen twice for a thread means a duplicated line; the count after the loop
    // finds lost ones.
    EXPECT_FALSE(seen[t][n]);
    seen[t][n] = true;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(std::count(seen[t].begin(), seen[t].end(), true), kLines);
}

TEST_F(LogTest, UnwritablePathReportsOnceAndKeepsOtherOutputs)
{
  // A path below a plain file can be neither created nor opened, even by root.
  {
    std::ofstream plain("plain-file");
  }
  KXIEventHandler* h = CreateHandlerManager()->CreateHandler("unwritable");
  h->SetLogFilePath("plain-file/sub/x.log");
  h->EnableTextOut(true);
  h->EnableStdOut(true);
  h->SetLevel(10);

  // Capture starts after the path is set and text output enabled, so the single report counted
  // below has to come from the calls that follow.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  h->Info(1, "first", 1);
  h->Info(2, "second", 1);
  h->EnableTextOut(true);  // re-opening the same path must not report again
  h->Info(3, "third", 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  size_t reports = 0;
  for (size_t pos = err.find("cannot open log file"); pos != std::string::npos;
       pos = err.find("cannot open log file", pos + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_NE(out.find("INFO 1 first"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO 3 third"), std::string::npos) << out;
  EXPECT_EQ(TakeCapturedLines().size(), 3u);
  // The handler outlives this test, so its console output is switched off again.
  h->EnableStdOut(false);
}
