/*
 * Feeds a Manager tasks and poll passes, checking each task by its return value, the lifecycle
 * calls it made and the single line it logged. The fixture supplies a registry of modules and,
 * where a test wants them, three fake operations that write to a recorder reached through a
 * global. setContext comes before any task or pass there. Captured log lines are shared state that
 * reading empties, so each check sees only what was logged since the previous one. The exit tests
 * use no fixture and run their managers in child processes.
 */
#include "quorkx/Manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TessaroLog.h"
#include "TestModules.h"

using testmodules::TestModule;

namespace {

// Stand-ins for the public interface's lifecycle calls; they record what the manager asked.
struct FakeInterface {
  std::vector<std::string> calls;
  int createResult = 0;
  int createdId = 6;
  int startResult = 0;
  int linkResult = 0;
};
// The operations are plain function pointers and carry no state, so the fakes find the running
// test's recorder here; it is null outside a test.
FakeInterface* g_fake = nullptr;

int fakeCreate(int type, int* id)
{
  g_fake->calls.push_back("create " + std::to_string(type));
  // The id is written only on success, so a refused creation leaves the task's id at -1, as its
  // expected log line shows.
  if (g_fake->createResult == 0) *id = g_fake->createdId;
  return g_fake->createResult;
}
int fakeStart(int id)
{
  g_fake->calls.push_back("start " + std::to_string(id));
  return g_fake->startResult;
}
int fakeLink(int source, int target, int mode)
{
  g_fake->calls.push_back("link " + std::to_string(source) + " " + std::to_string(target) + " " +
                          std::to_string(mode));
  return g_fake->linkResult;
}

// Drops whatever precedes the tag, so the expected strings need no log prefix.
std::vector<std::string> managerLines()
{
  std::vector<std::string> lines;
  for (const std::string& line : Tessaro_Log::TakeCapturedLines()) {
    const size_t at = line.find("[Manager]");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

class ManagerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_fake = &m_fake;
    // A registry as the public interface keeps it: modules of types 4, 4 and 5 with their command
    // modules (type 0, id -1) behind them.
    const int types[] = {4, 4, 5};
    // Ids equal registry positions: 0 and 2 have type 4, and 4 has type 5.
    for (int i = 0; i < 3; ++i) {
      m_modules.push_back(std::make_unique<TestModule>("Module"));
      m_modules.back()->m_id = 2 * i;
      m_modules.back()->m_moduleType = types[i];
      m_registry.push_back(m_modules.back().get());
      m_modules.push_back(std::make_unique<TestModule>("Commands"));
      m_registry.push_back(m_modules.back().get());
    }
    Tessaro_Log::SetMemoryCapture(true);
    Tessaro_Log::TakeCapturedLines();
  }
  void TearDown() override
  {
    Tessaro_Log::SetMemoryCapture(false);
    g_fake = nullptr;
  }

  FakeInterface m_fake;
  std::vector<std::unique_ptr<TestModule>> m_modules;
  std::vector<Observer*> m_registry;
  TessaroLogSystem m_log{Tessaro_Log::CreateHandlerManager()->CreateHandler("MANAGER_TEST")};
  // Declared last and so destroyed first, while the log and registry it was given still exist.
  Manager m_manager;
};

TEST_F(ManagerTest, TaskFindsOrCreatesTheModuleItAsksFor)
{
  m_manager.setContext(&m_log, &m_registry, ManagerOperations{&fakeCreate, &fakeStart, &fakeLink});
  // Task fields are number, requester, operation, module id and type, but the log puts the module
  // id before the operation. {2, 4, 0, -1, 6} logs "2 : 4 - 6 - 0 - 6": the first 6 is the created
  // id, the last the type.
  struct Case {
    const char* name;
    ManagerTask task;
    int createResult, startResult;
    int result;
    std::vector<std::string> calls;
    std::string line;
  };
  const Case cases[] = {
      {"an existing module of the type: the last one wins",
       {1, 4, 0, -1, 4},
       0,
       0,
       0,
       {},
       "[Manager] task handle : 1 : 4 - 2 - 0 - 4 = 0"},
      {"none of the type: created, started, linked behind the requester",
       {2, 4, 0, -1, 6},
       0,
       0,
       0,
       {"create 6", "start 6", "link 4 6 1"},
       "[Manager] task handle : 2 : 4 - 6 - 0 - 6 = 0"},
      {"creation refused",
       {3, 0, 0, -1, 9},
       1011,
       0,
       1011,
       {"create 9"},
       "[Manager] task handle : 3 : 0 - -1 - 0 - 9 = 1011"},
      {"start refused",
       {4, 2, 0, -1, 7},
       0,
       5,
       5,
       {"create 7", "start 6"},
       "[Manager] task handle : 4 : 2 - 6 - 0 - 7 = 5"},
      {"a module id given: nothing to do",
       {5, 0, 0, 3, 4},
       0,
       0,
       -1,
       {},
       "[Manager] task handle : 5 : 0 - 3 - 0 - 4 = -1"},
      {"an operation other than 0",
       {6, 0, 1, -1, 4},
       0,
       0,
       -1,
       {},
       "[Manager] task handle : 6 : 0 - -1 - 1 - 4 = -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_fake.calls.clear();
    m_fake.createResult = c.createResult;
    m_fake.startResult = c.startResult;
    EXPECT_EQ(Manager::handleTask(&m_manager, c.task), c.result);
    EXPECT_EQ(m_fake.calls, c.calls);
    EXPECT_EQ(managerLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(ManagerTest, TaskWithoutTheInterfaceOperationsFails)
{
  m_manager.setContext(&m_log, &m_registry, ManagerOperations{});
  EXPECT_EQ(Manager::handleTask(&m_manager, ManagerTask{1, 0, 0, -1, 6}), -1);
  // Type 5 is already registered, so the lookup succeeds without any operation.
  EXPECT_EQ(Manager::handleTask(&m_manager, ManagerTask{2, 0, 0, -1, 5}), 0);
}

// 49000 passes leave room for 1000 from the manager's thread, about ten seconds, before the line
// is due; 1001 more reach 50001 even if that thread adds none.
TEST_F(ManagerTest, AliveIsLoggedOncePer50001Passes)
{
  m_manager.setContext(&m_log, &m_registry, ManagerOperations{});
  // The manager's own thread adds a pass every 10 ms beside these.
  for (int i = 0; i < 49000; ++i) m_manager.poll();
  EXPECT_TRUE(managerLines().empty());
  for (int i = 0; i < 1001; ++i) m_manager.poll();
  EXPECT_EQ(managerLines(), std::vector<std::string>{"[Manager] alive"});
}

// The manager's thread is never joined by the system: the process must still exit cleanly, whether
// the manager is held by a pointer never deleted or sits in static storage.
TEST(ManagerExitTest, RunningManagerDoesNotSpoilProcessExit)
{
  // This style runs the child as a fresh process instead of continuing from a fork of one that may
  // have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Manager* leaked = new Manager();
        (void)leaked;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Unlike the leaked manager, this one is destroyed during std::exit, so its destructor is tested
  // too.
  EXPECT_EXIT(
      {
        static Manager kept;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
