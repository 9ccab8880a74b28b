// Test support: the event capture of ReconEvents.h plus fresh global settings for every test (they are
// process-wide, and a test that changes them would leak into the next).
#pragma once

#include "GlobalAppState.h"
#include "ReconEvents.h"

namespace recontest {

class SettingsTest : public EventTest {
protected:
  void SetUp() override
  {
    EventTest::SetUp();
    Quor::GlobalAppState::DeleteInstance();
  }
  void TearDown() override
  {
    Quor::GlobalAppState::DeleteInstance();
    EventTest::TearDown();
  }
};

}  // namespace recontest
