/*
 * Checks SystemMonitor against the machine the test runs on, so the expectations are ranges and
 * relations between values rather than fixed figures.
 */
#include "SystemMonitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

TEST(SystemMonitor, OperatingSystemTextIsStaticAndNamed)
{
  SystemMonitor monitor;
  char* first = monitor.GetOSVersion();
  ASSERT_NE(first, nullptr);
  EXPECT_GT(std::strlen(first), 0u);
  SystemMonitor other;
  // EXPECT_EQ on two char pointers compares addresses, not text: both monitors have to hand out
  // the very same buffer.
  EXPECT_EQ(other.GetOSVersion(), first);
}

TEST(SystemMonitor, MemoryInUseIsWholeMegabytesWithinTotal)
{
  SystemMonitor monitor;
  const float total = monitor.GetMemoryTotal();
  const float inUse = monitor.GetMemoryInUse();
  EXPECT_GT(total, 0.0f);
  EXPECT_GT(inUse, 0.0f);
  EXPECT_LE(inUse, total);
  EXPECT_EQ(total, std::floor(total));
  EXPECT_EQ(inUse, std::floor(inUse));
}

TEST(SystemMonitor, ProcessorLoadOverOneSecond)
{
  SystemMonitor monitor;
  const float load = monitor.GetCPUUtilization();
  EXPECT_GE(load, 0.0f);
  EXPECT_LE(load, 100.0f);
}
