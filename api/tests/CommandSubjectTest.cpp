/*
 * Sends commands through the setters of a command module's subject and checks what reaches a
 * linked test module. A setter stores id, value and tag in the subject's single record, then
 * notifies the observers on the calling thread, so the module's count and last command can be
 * checked as soon as it returns. The busy tests use a second thread, either to hold the record's
 * mutex or to stay inside a delivery, because both states make the subject refuse instead of wait.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TestModules.h"
#include "quorkx/ExternalCommandModule.h"

using testmodules::TestModule;

namespace {

// A module and the command module whose subject it observes, as the public interface pairs them.
class CommandSubjectTest : public ::testing::Test {
protected:
  void SetUp() override { m_module.link(&m_commands.commandSubject()); }
  SubjectType3& subject() { return m_commands.commandSubject(); }

  // Declared before m_module so that it is destroyed after it: the module is linked to a subject
  // that comes from here.
  ExternalCommandModule m_commands;
  TestModule m_module{"Module"};
};

TEST_F(CommandSubjectTest, EverySetterStoresItsValueAndTagAndReachesTheModule)
{
  struct Case {
    const char* name;
    std::function<int(SubjectType3&)> send;
    int tag;
    std::function<void(const TestModule::Command&)> check;
  };
  // The order matters: ids run from 3 to 8 without a gap, and the float case expects the id left
  // by the int case before it.
  const Case cases[] = {
      {"bool", [](SubjectType3& s) { return s.SetCommandBool(3, true); }, SubjectType3::kTagBool,
       [](const TestModule::Command& c) { EXPECT_TRUE(c.boolValue); }},
      {"int", [](SubjectType3& s) { return s.SetCommandInt(4, -17); }, SubjectType3::kTagInt,
       [](const TestModule::Command& c) { EXPECT_EQ(c.intValue, -17); }},
      {"float, which no getter reads", [](SubjectType3& s) { return s.SetCommandFloat(5, 2.5f); },
       SubjectType3::kTagFloat, [](const TestModule::Command& c) { EXPECT_EQ(c.id, 4); }},
      {"string", [](SubjectType3& s) { return s.SetCommandString(6, "export/room"); },
       SubjectType3::kTagString,
       [](const TestModule::Command& c) { EXPECT_EQ(c.stringValue, "export/room"); }},
      {"null string", [](SubjectType3& s) { return s.SetCommandString(7, nullptr); },
       SubjectType3::kTagString, [](const TestModule::Command& c) { EXPECT_EQ(c.stringValue, ""); }},
      {"float3", [](SubjectType3& s) { return s.SetCommandFloat3(8, 1.f, -2.f, 3.5f); },
       SubjectType3::kTagFloat3,
       [](const TestModule::Command& c) {
         EXPECT_EQ(c.float3[0], 1.f);
         EXPECT_EQ(c.float3[1], -2.f);
         EXPECT_EQ(c.float3[2], 3.5f);
       }},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(subject()), 0);
    // Delivery happens inside the setter, so the count has already gone up by one when send
    // returns.
    EXPECT_EQ(m_module.m_commands.load(), ++delivered);
    const TestModule::Command command = m_module.lastCommand();
    EXPECT_EQ(command.tag, c.tag);
    // The record holds id 5 for the float command, but the module's last command still shows 4, so
    // the id formula cannot apply to it.
    if (c.tag != SubjectType3::kTagFloat) {
      // The first case has delivered = 1 and id 3; the last has delivered = 6 and id 8.
      EXPECT_EQ(command.id, 3 + delivered - 1);
    }
    c.check(command);
  }
}

TEST_F(CommandSubjectTest, StringIsCopiedIntoTheRecord)
{
  auto text = std::make_unique<std::string>("QuorKX_Config.txt");
  ASSERT_EQ(subject().SetCommandString(2, text->c_str()), 0);
  // Frees the caller's text before the read, so a stored pointer instead of a copy would dangle
  // here.
  text.reset();
  int id = -1;
  std::string stored;
  ASSERT_EQ(subject().GetCommandString(&id, &stored), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(stored, "QuorKX_Config.txt");
}

TEST_F(CommandSubjectTest, HeldRecordAnswersBusyAndReachesNoModule)
{
  ASSERT_EQ(subject().SetCommandInt(1, 11), 0);
  std::mutex gate;
  std::condition_variable changed;
  bool held = false, done = false;
  // The holder must be another thread: the record mutex is recursive, so a try-lock from the
  // thread that owns it would succeed.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> record(subject().mutex());
    std::unique_lock<std::mutex> lock(gate);
    held = true;
    changed.notify_all();
    // Waiting gives up only the gate; the record mutex stays locked until done is set.
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [&] { return held; });
  }

  // Each refused setter clears the delivering flag on its way out, so every one of these calls
  // gets as far as the record's try-lock and fails there.
  EXPECT_EQ(subject().SetCommandBool(2, true), SubjectType3::kBusy);
  EXPECT_EQ(subject().SetCommandInt(2, 22), SubjectType3::kBusy);
  EXPECT_EQ(subject().SetCommandFloat(2, 2.f), SubjectType3::kBusy);
  EXPECT_EQ(subject().SetCommandString(2, "x"), SubjectType3::kBusy);
  EXPECT_EQ(subject().SetCommandFloat3(2, 1.f, 1.f, 1.f), SubjectType3::kBusy);
  // Values no command here uses, to show that a busy getter leaves its outputs alone.
  int id = -5, value = -5;
  EXPECT_EQ(subject().GetCommandInt(&id, &value), SubjectType3::kBusy);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(value, -5);

  {
    std::lock_guard<std::mutex> lock(gate);
    done = true;
  }
  changed.notify_all();
  // Join before reading: until the holder has ended, the record may still be locked and the
  // getters would answer busy.
  holder.join();

  // Only the first command was delivered, and the record still holds its id, value and tag.
  EXPECT_EQ(m_module.m_commands.load(), 1);
  ASSERT_EQ(subject().GetCommandInt(&id, &value), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(value, 11);
  int tag = -1;
  ASSERT_EQ(subject().GetCommandTag(&tag), 0);
  EXPECT_EQ(tag, SubjectType3::kTagInt);
}

// A module whose handler holds the first command until the test lets it go.
class BlockingModule : public TestModule {
public:
  BlockingModule() : TestModule("Blocking") {}
  void waitUntilInside()
  {
    std::unique_lock<std::mutex> lock(m_gate);
    m_changed.wait(lock, [&] { return m_inside; });
  }
  void letGo()
  {
    std::lock_guard<std::mutex> lock(m_gate);
    // Stays true for good, so later commands pass the handler without stopping.
    m_open = true;
    m_changed.notify_all();
  }

protected:
  void onCommandLocked(const Command&) override
  {
    std::unique_lock<std::mutex> lock(m_gate);
    m_inside = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open; });
  }

private:
  std::mutex m_gate;
  std::condition_variable m_changed;
  bool m_inside = false, m_open = false;
};

TEST(CommandDeliveryTest, SecondCommandDuringADeliveryIsBusyAndLosesNothing)
{
  ExternalCommandModule commands;
  BlockingModule module;
  module.link(&commands.commandSubject());
  SubjectType3& subject = commands.commandSubject();

  int firstResult = -1;
  // The setter returns only after its delivery, so the blocked first command needs a thread of its
  // own.
  std::thread sender([&] { firstResult = subject.SetCommandInt(1, 100); });
  module.waitUntilInside();
  // The first command is still being delivered: the second must neither be stored over it nor wait.
  EXPECT_EQ(subject.SetCommandInt(2, 200), SubjectType3::kBusy);
  module.letGo();
  sender.join();
  EXPECT_EQ(firstResult, 0);
  EXPECT_EQ(module.m_commands.load(), 1);
  EXPECT_EQ(module.lastCommand().intValue, 100);

  // The first setter has returned and cleared the delivering flag, so a new command is accepted
  // and the refused one has left nothing behind.
  EXPECT_EQ(subject.SetCommandInt(3, 300), 0);
  EXPECT_EQ(module.m_commands.load(), 2);
  EXPECT_EQ(module.lastCommand().intValue, 300);
  EXPECT_EQ(module.m_busyReads.load(), 0);
}

}  // namespace
