// Test support: records every event of the default handler (and of any handler the test hooks up) so
// that tests can check codes, messages and locations. The recorder's name starts with a capital letter,
// so on the default handler it runs before the console printer and the thrower.
#pragma once

#include <gtest/gtest.h>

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

// A fresh manager per test, with the recorder on its default handler and the console printer off (the
// thrower stays, as callers of the core library meet it).
class EventTest : public ::testing::Test {
protected:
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
