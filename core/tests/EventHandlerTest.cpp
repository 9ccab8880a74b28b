/*
 * Drives the event handlers and their manager through the public calls and checks what comes out:
 * recorded events, console text, file lines and exceptions. An event passes the enabled switch and
 * the level filter, may wait in the queue if it is information, and then reaches the callbacks of
 * its type in the order of their names. Printer and thrower take part as such callbacks, so names
 * decide what still runs before an error throws. Most tests create a handler of their own, which
 * has no thrower; the fixture releases the manager before and after each test, so no handler
 * outlives its test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "EventCapture.h"

using namespace coretest;

namespace {

IEventHandlerManager* Manager() { return IEventHandlerManager::CreateHandlerManager(); }

// A named handler whose lines go to a file of its own (truncated first).
IEventHandler* FileHandler(const std::string& name, const std::string& path)
{
  // The handler appends to its file, so an old one has to go first.
  std::remove(path.c_str());
  IEventHandler* h = Manager()->CreateHandler(name);
  // The path is set before the switch, since lines logged with no path are lost.
  h->SetTextOutPath(path);
  h->EnableTextOut(true);
  return h;
}

// The line without "[name] [time stamp] ", after checking that part.
std::string Body(const std::string& line, const std::string& name)
{
  std::smatch m;
  // The name goes into the pattern unescaped, so it must not hold characters with a meaning in
  // regular expressions.
  const std::regex head("^\\[" + name + "\\] \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] (.*)$");
  // A line that does not match comes back marked and whole, so the caller's comparison fails and
  // shows it.
  if (!std::regex_match(line, m, head)) return "<bad head> " + line;
  return m[1];
}

// The three callbacks below share this list, and it lives as long as the program, so a test clears
// it before raising events.
std::vector<std::string> Order;
void First(const EventData*) { Order.push_back("First"); }
void Second(const EventData*) { Order.push_back("Second"); }
void Lower(const EventData*) { Order.push_back("lower"); }

int ThrowCount = 0;
void ThrowOnce(const EventData*)
{
  // The count goes up before the throw, so the first call fails and later ones pass until a test
  // sets it back to 0.
  if (ThrowCount++ == 0) throw std::runtime_error("callback failed");
}

}  // namespace

class EventHandlerTest : public EventTest {};

TEST_F(EventHandlerTest, LineFormatByTypeCodeMessageAndLocation)
{
  struct Case {
    int type;  // 0 Info, 1 Warning, 2 Error
    unsigned code;
    std::string message, location, body;
  };
  // Codes are printed in hex with at least four digits: 254 gives 0x00FE, while 74565 needs five
  // and gives 0x12345. Information shows no code, so 99 does not appear. An empty location drops
  // the "@" part, but an empty message keeps its place, which leaves two spaces before
  // "@Where::There:7".
  const std::vector<Case> cases = {
      {0, 99, "hello", "", "[LOG] hello"},
      {1, 254, "bad line", "Quor::ParamParser::_ParseFromStream:41",
       "[-WARNING-] [CODE: 0x00FE] bad line @Quor::ParamParser::_ParseFromStream:41"},
      {2, 18, "Could not open OBJ file for writing", "ModelExporter::_WriteOBJFile:404",
       "[-!-ERROR-!-] [CODE: 0x0012] Could not open OBJ file for writing @ModelExporter::_WriteOBJFile:404"},
      {1, 74565, "wide", "", "[-WARNING-] [CODE: 0x12345] wide"},
      {1, 0xABCD, "", "Where::There:7", "[-WARNING-] [CODE: 0xABCD]  @Where::There:7"},
      {0, 0, "", "", "[LOG] "},
  };
  IEventHandler* h = FileHandler("Fmt", "format.log");
  for (const Case& c : cases) {
    // Level 2 is the lowest that gets through; with 1 the line would be missing and the count
    // below would fail.
    if (c.type == 0) h->Info(c.code, c.message, 2);
    if (c.type == 1) h->Warning(c.code, c.message, c.location);
    if (c.type == 2) h->Error(c.code, c.message, c.location);  // no thrower on a created handler
  }
  const std::string text = ReadFile("format.log");
  // ReadFile opens in binary mode, so a carriage return in the file would be seen here.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Body(lines[i], "Fmt"), cases[i].body) << i;
}

TEST_F(EventHandlerTest, InformationBelowLevelTwoIsDroppedAndLogIsInfoAtLevelTwo)
{
  IEventHandler* h = Manager()->CreateHandler("Levels");
  Hook(h);
  h->Info(5, "level 1", 1);
  h->Info(5, "level -3", -3);
  EXPECT_TRUE(TakeRecords().empty());
  h->Info(5, "level 2", 2);
  h->Log("logged");
  const auto r = TakeRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, 5u);
  EXPECT_EQ(r[1].type, 0);
  EXPECT_EQ(r[1].code, 0u);
  EXPECT_EQ(r[1].message, "logged");
  EXPECT_EQ(r[1].location, "");
  EXPECT_EQ(r[1].source, "Levels");
}

TEST_F(EventHandlerTest, DefaultHandlerPrintsThenThrowsErrorsWithDecimalCode)
{
  IEventHandler* def = DefaultHandler();
  EXPECT_EQ(def->GetName(), "Def_Handler");
  def->EnableStdOut(true);
  std::remove("default.log");
  def->SetTextOutPath("default.log");
  def->EnableTextOut(true);

  testing::internal::CaptureStdout();
  std::cout << std::hex;  // the printer must neither depend on nor change the stream's formatting
  try {
    def->Error(19, "cudaErrorMemoryAllocation", "Some::Place:12");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "19");
  }
  // The flag is read before the stream goes back to decimal. That reset comes ahead of the checks
  // because std::cout is shared with the rest of the program.
  const bool stillHex = (std::cout.flags() & std::ios::hex) != 0;
  std::cout << std::dec;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stillHex);
  // The final newline is cut off because the dot in Body's pattern does not match it.
  EXPECT_EQ(Body(out.substr(0, out.size() - 1), "Def_Handler"),
            "[-!-ERROR-!-] [CODE: 0x0013] cudaErrorMemoryAllocation @Some::Place:12");
  // The file line was written before the throw.
  EXPECT_EQ(ReadFile("default.log"), out);

  // Warnings and information pass without an exception.
  EXPECT_NO_THROW(def->Warning(1, "w", "l"));
  EXPECT_NO_THROW(def->Info(1, "i", 2));
}

TEST_F(EventHandlerTest, CallbacksRunInByteOrderOfNamesAndLowerCaseNeverSeesDefaultErrors)
{
  IEventHandler* def = DefaultHandler();
  Order.clear();
  // Added in reverse on purpose, so that the order of adding cannot pass for the order of names.
  // By byte value, capitals (F is 0x46, S is 0x53) come before the underscore (0x5F) and small
  // letters after it (l is 0x6C). "__THROW_EXCEPTION__" therefore runs after "Second" and stops
  // the round before "lower".
  def->AddCallback(2, "lower", &Lower);
  def->AddCallback(2, "Second", &Second);
  def->AddCallback(2, "First", &First);
  EXPECT_THROW(def->Error(7, "e", "l"), std::exception);
  EXPECT_EQ(Order, (std::vector<std::string>{"First", "Second"}));

  Order.clear();
  def->AddCallback(1, "lower", &Lower);
  def->AddCallback(1, "First", &First);
  // The thrower is not registered for warnings, so "lower" gets its turn.
  def->Warning(7, "w", "l");
  EXPECT_EQ(Order, (std::vector<std::string>{"First", "lower"}));

  // Without the thrower the error returns and every callback runs.
  Order.clear();
  def->RemoveCallback(2, "__THROW_EXCEPTION__");
  EXPECT_NO_THROW(def->Error(7, "e", "l"));
  EXPECT_EQ(Order, (std::vector<std::string>{"First", "Second", "lower"}));
}

TEST_F(EventHandlerTest, CallbackTablesReplaceIgnoreBadLevelsAndRemove)
{
  IEventHandler* h = Manager()->CreateHandler("Tables");
  Order.clear();
  h->AddCallback(0, "Cb", &First);
  h->AddCallback(0, "Cb", &Second);  // replaces
  // Levels outside 0 to 2 are ignored. Had one of these been stored under a valid level, "lower"
  // could turn up in Order below.
  h->AddCallback(3, "Other", &Lower);
  h->AddCallback(-1, "Other", &Lower);
  h->Log("x");
  h->Warning(1, "x", "");  // nothing registered for warnings
  EXPECT_EQ(Order, (std::vector<std::string>{"Second"}));

  Order.clear();
  // A bad level or an unknown name removes nothing, so "Cb" at level 0 must still answer the next
  // call.
  h->RemoveCallback(3, "Cb");
  h->RemoveCallback(0, "Unknown");
  h->Log("x");
  EXPECT_EQ(Order, (std::vector<std::string>{"Second"}));
  h->RemoveCallback(0, "Cb");
  h->Log("x");
  EXPECT_EQ(Order.size(), 1u);

  // A null callback is accepted when added; it fails at the first event of its level, as calling
  // an empty std::function throws.
  h->AddCallback(1, "Null", nullptr);
  EXPECT_THROW(h->Warning(1, "x", ""), std::bad_function_call);
}

TEST_F(EventHandlerTest, QueuedInformationWaitsWhileWarningsPassAtOnce)
{
  IEventHandler* h = Manager()->CreateHandler("Queue");
  Hook(h);
  // Any non-zero value turns queuing on. It holds back information, while warnings go straight
  // through and so overtake older information.
  h->SetQueued(1);
  h->Log("one");
  h->Info(3, "two", 2);
  // The level filter holds in queued mode as well, so this one does not appear after the flush.
  h->Info(3, "dropped", 1);
  h->Warning(4, "now", "");
  auto r = TakeRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "now");

  h->SetQueued(2);  // another non-zero value: no flush
  EXPECT_TRUE(TakeRecords().empty());
  // Going back to 0 delivers what has waited, in the order it was raised.
  h->SetQueued(0);
  r = TakeRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "one");
  EXPECT_EQ(r[1].message, "two");
  // The queue is empty by now, so neither a second switch to 0 nor a flush may deliver anything
  // twice.
  h->SetQueued(0);
  h->Flush();
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(EventHandlerTest, FlushThatThrowsKeepsTheQueue)
{
  IEventHandler* h = Manager()->CreateHandler("Queue");
  // "A" sorts before "Capture", so when it throws, the recorder has not yet seen the event.
  h->AddCallback(0, "A", &ThrowOnce);
  Hook(h);
  ThrowCount = 0;
  h->SetQueued(1);
  h->Log("one");
  h->Log("two");
  // The first flush fails on "one" and must leave both events queued.
  EXPECT_THROW(h->Flush(), std::runtime_error);
  EXPECT_TRUE(TakeRecords().empty());
  // ThrowOnce passes from its second call on, so this flush delivers both events from the start.
  h->Flush();
  auto r = TakeRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "one");
  h->Flush();
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(EventHandlerTest, DisabledHandlerDropsEverythingEvenErrors)
{
  IEventHandler* def = DefaultHandler();
  def->SetEnabled(false);
  // The switch is tested before the callbacks run, so even the thrower is not reached.
  EXPECT_NO_THROW(def->Error(19, "e", "l"));
  def->Warning(1, "w", "l");
  def->Log("i");
  def->SetQueued(1);
  // Dropped when raised, not stored: enabling the handler and ending queued mode must not bring it
  // back.
  def->Log("queued while disabled");
  def->SetEnabled(true);
  def->SetQueued(0);
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(EventHandlerTest, StdOutSwitchRegistersThePrinterOnce)
{
  IEventHandler* h = Manager()->CreateHandler("Console");
  testing::internal::CaptureStdout();
  h->EnableStdOut(true);
  // If the second call added another printer, the three events would give six lines instead of
  // three.
  h->EnableStdOut(true);
  h->Log("a");
  h->Warning(2, "b", "");
  h->Error(3, "c", "");
  h->EnableStdOut(false);
  h->Log("not printed");
  h->Warning(2, "not printed", "");
  h->Error(3, "not printed", "");
  const auto lines = Lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Body(lines[0], "Console"), "[LOG] a");
  EXPECT_EQ(Body(lines[2], "Console"), "[-!-ERROR-!-] [CODE: 0x0003] c");
}

TEST_F(EventHandlerTest, TextOutWithoutPathWritesNothingUntilAPathIsSet)
{
  std::remove("late.log");
  WriteFile("late.log", "earlier content\n");
  IEventHandler* h = Manager()->CreateHandler("Late");
  h->EnableTextOut(true);
  // With no path this line is discarded and not kept for later, so it is missing from the file
  // even after the path is set.
  h->Log("lost");
  h->SetTextOutPath("late.log");
  h->Log("kept");
  h->EnableTextOut(false);
  h->Log("switched off");
  const auto lines = Lines(ReadFile("late.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier content");  // appended, not truncated
  EXPECT_EQ(Body(lines[1], "Late"), "[LOG] kept");

  // A path that cannot be opened drops lines silently; a later good path works again.
  h->EnableTextOut(true);
  // The folder does not exist and is not created. The failed open must neither throw nor spoil the
  // handler for the next path.
  h->SetTextOutPath("no/such/folder/x.log");
  EXPECT_NO_THROW(h->Log("dropped"));
  h->SetTextOutPath("late.log");
  h->Log("again");
  // Three lines: the earlier content, "kept" and "again".
  EXPECT_EQ(Lines(ReadFile("late.log")).size(), 3u);
}

TEST_F(EventHandlerTest, HandlersByNameAndRenamedDefault)
{
  IEventHandlerManager* m = Manager();
  EXPECT_EQ(m->GetHandler("Status"), nullptr);
  IEventHandler* first = m->CreateHandler("Status");
  // A second handler of the same name takes over the lookup, but the first stays alive, so
  // pointers handed out earlier keep working.
  IEventHandler* second = m->CreateHandler("Status");
  EXPECT_NE(first, second);
  EXPECT_EQ(m->GetHandler("Status"), second);
  Hook(first);
  first->Log("still usable");
  ASSERT_EQ(TakeRecords().size(), 1u);

  // The default handler is not found by name, before or after renaming; GetDefaultHandler is the
  // way to it.
  EXPECT_EQ(m->GetHandler("Def_Handler"), nullptr);
  m->SetDefaultHandlerName("Reconstruction Engine");
  EXPECT_EQ(m->GetHandler("Def_Handler"), nullptr);
  EXPECT_EQ(m->GetHandler("Reconstruction Engine"), nullptr);
  IEventHandler* def = m->GetDefaultHandler();
  testing::internal::CaptureStdout();
  def->EnableStdOut(true);
  def->Log("renamed");
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match at the very start only, so this tests for a
  // prefix.
  EXPECT_EQ(out.rfind("[Reconstruction Engine] [", 0), 0u) << out;
}

TEST_F(EventHandlerTest, ReleaseDeliversQueuedInformationAndCreateBuildsAFreshManager)
{
  IEventHandler* h = Manager()->CreateHandler("Pending");
  Hook(h);
  h->SetQueued(1);
  h->Log("pending");
  Manager()->SetDefaultHandlerName("Renamed");
  IEventHandlerManager::ReleaseHandlerManager();
  // The records are copies in a list outside the manager, so they can be read after the release.
  // The pointer h must not be used any more.
  auto r = TakeRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "pending");

  IEventHandlerManager* fresh = Manager();
  // Neither the new default name nor the created handler carries over to the next manager.
  EXPECT_EQ(fresh->GetDefaultHandler()->GetName(), "Def_Handler");
  EXPECT_EQ(fresh->GetHandler("Pending"), nullptr);
  EXPECT_EQ(Manager(), fresh);
  EXPECT_THROW(fresh->GetDefaultHandler()->Error(1, "", ""), std::exception);
  IEventHandlerManager::ReleaseHandlerManager();
  IEventHandlerManager::ReleaseHandlerManager();  // no manager: nothing happens
}

// Many threads raising on one handler that writes a file: every line arrives whole.
TEST_F(EventHandlerTest, EightThreadsIntoOneTextFileLoseAndBreakNoLine)
{
  const int kThreads = 8;
  const int kEvents = 400;
  IEventHandler* h = FileHandler("Threads", "threads.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h, t] {
      for (int i = 0; i < kEvents; ++i) {
        // The tail ties a line to its sender: the letter follows from the thread and the length
        // from the event. Thread 2, event 51 ends in 41 times "c", so text mixed from two lines
        // would not fit its own numbers.
        const std::string message = "thread " + std::to_string(t) + " event " + std::to_string(i) + " " +
                                    std::string(40 + (i % 50), 'a' + t);
        if (i % 3 == 0)
          h->Warning(static_cast<unsigned>(t), message, "Threads::Body:" + std::to_string(i));
        else
          h->Info(static_cast<unsigned>(t), message, 2);
      }
    });
  }
  // The file is read after the join, when no thread can still be writing.
  for (auto& th : threads) th.join();

  // Group 3 is the thread, 4 the event, 5 the letters and 6 the location, which warnings alone
  // have. The time stamp is 19 characters long.
  const std::regex line(
      "^\\[Threads\\] \\[[-0-9: ]{19}\\] (\\[LOG\\] |\\[-WARNING-\\] \\[CODE: 0x000([0-7])\\] )thread "
      "([0-7]) event "
      "(\\d+) ([a-h]+)( @Threads::Body:(\\d+))?$");
  std::set<std::pair<int, int>> seen;
  const auto lines = Lines(ReadFile("threads.log"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[3]);
    const int i = std::stoi(m[4]);
    EXPECT_EQ(m[5].str(), std::string(40 + (i % 50), 'a' + t));
    EXPECT_EQ(m[6].matched, i % 3 == 0);
    seen.insert({t, i});
  }
  // The file must hold 3200 lines and as many different pairs of thread and event, so a lost line
  // cannot be hidden by a doubled one.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEvents));
}

// The manager made on first use from several threads at once is one manager.
TEST_F(EventHandlerTest, ConcurrentFirstUseMakesOneManager)
{
  // SetUp has already made a manager; without this release the threads would just fetch it and
  // creation would not be tested.
  IEventHandlerManager::ReleaseHandlerManager();
  // Sized before the threads start, so each writes to its own element and no lock is needed.
  std::vector<IEventHandlerManager*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&got, t] { got[t] = Manager(); });
  for (auto& th : threads) th.join();
  for (IEventHandlerManager* m : got) EXPECT_EQ(m, got[0]);
}
