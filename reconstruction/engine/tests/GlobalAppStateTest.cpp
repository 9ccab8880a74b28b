#include <gtest/gtest.h>

#include "GlobalAppState.h"

namespace {

TEST(GlobalAppState, InstanceStartsFromDefaultsAfterDelete)
{
  Quor::GlobalAppState::DeleteInstance();
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  s.s_SDFVoxelSize = 0.05f;
  Quor::GlobalAppState::DeleteInstance();
  EXPECT_FLOAT_EQ(Quor::GlobalAppState::GetInstance().s_SDFVoxelSize, 0.01f);
  Quor::GlobalAppState::DeleteInstance();
}

}  // namespace
