// Test support: records every event of the default handler (and of any handler the test hooks up) so
// that tests can check codes, messages and locations. The recorder's name starts with a capital letter,
// so on the default handler it runs before the console printer and the thrower.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorcore/EventHandler.h"

namespace coretest {

struct Recorded {
  int type;
  unsigned int code;
  std::string message;
  std::string location;
  std::string source;
};

inline std::mutex& RecordMutex()
{
  static std::mutex m;
  return m;
}

inline std::vector<Recorded>& Records()
{
  static std::vector<Recorded> r;
  return r;
}

inline void Record(const EventData* e)
{
  std::lock_guard<std::mutex> lock(RecordMutex());
  Records().push_back({e->type, e->code, e->message, e->location, e->source ? e->source->GetName() : ""});
}

inline std::vector<Recorded> TakeRecords()
{
  std::lock_guard<std::mutex> lock(RecordMutex());
  std::vector<Recorded> out;
  out.swap(Records());
  return out;
}

inline void Hook(IEventHandler* handler)
{
  for (int level = 0; level < 3; ++level) handler->AddCallback(level, "Capture", &Record);
}

inline IEventHandler* DefaultHandler()
{
  return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler();
}

// Runs a test inside a fresh folder of its own, named after the test: CTest runs the tests of one
// binary in parallel in the same work folder, and tests that write files must not see each other's.
class TestFolder {
public:
  TestFolder()
  {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) m_previous = cwd;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::filesystem::remove_all(name);
    std::filesystem::create_directory(name);
    if (::chdir(name.c_str()) != 0) ADD_FAILURE() << "cannot enter " << name;
  }
  ~TestFolder()
  {
    if (!m_previous.empty() && ::chdir(m_previous.c_str()) != 0)
      ADD_FAILURE() << "cannot leave the test folder";
  }

private:
  std::string m_previous;
};

// A fresh manager per test, with the recorder on its default handler and the console printer off (the
// thrower stays, as callers of the core library meet it).
class EventTest : public ::testing::Test {
protected:
  TestFolder m_folder;

  void SetUp() override
  {
    IEventHandlerManager::ReleaseHandlerManager();
    DefaultHandler()->EnableStdOut(false);
    Hook(DefaultHandler());
    TakeRecords();
  }
  void TearDown() override { IEventHandlerManager::ReleaseHandlerManager(); }
};

inline std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace coretest
