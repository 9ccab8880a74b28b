// Test support: a fresh core event manager per test whose default handler records every event; the
// thrower of the default handler can be switched off to see what a caller whose callbacks return gets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorcore/EventHandler.h"

namespace recontest {

struct Event {
  int type;
  unsigned int code;
  std::string message;
  std::string location;
};

inline std::vector<Event>& Events()
{
  static std::vector<Event> events;
  return events;
}

inline void Record(const EventData* e) { Events().push_back({e->type, e->code, e->message, e->location}); }

inline IEventHandler* DefaultHandler()
{
  return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler();
}

class EventTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    IEventHandlerManager::ReleaseHandlerManager();
    DefaultHandler()->EnableStdOut(false);
    for (int level = 0; level < 3; ++level) DefaultHandler()->AddCallback(level, "Capture", &Record);
    Events().clear();
  }
  void TearDown() override
  {
    IEventHandlerManager::ReleaseHandlerManager();
    Events().clear();
  }
  // Errors then return to the caller instead of raising an exception.
  static void KeepErrorsFromThrowing() { DefaultHandler()->RemoveCallback(2, "__THROW_EXCEPTION__"); }
};

}  // namespace recontest
