// The engine's side thread: its work runs on another thread whose launches stay on it, a failure there
// reaches the caller of wait(), and the participants of the caller's launches come back after a scope.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "SideWorker.h"
#include "quorgpu/WorkPool.h"

using sgm::details::LaunchParticipantsScope;
using sgm::details::SideWorker;

TEST(SideWorker, RunsOnItsOwnThreadAloneAndPassesFailuresOn)
{
  SideWorker worker;
  worker.wait();  // nothing started: returns at once
  std::thread::id ran;
  int participants = 0;
  worker.start([&] {
    ran = std::this_thread::get_id();
    participants = Quor::gpu::pool::LaunchParticipants();
  });
  worker.wait();
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(participants, 1);

  worker.start([] { throw std::runtime_error("segmentation failed"); });
  EXPECT_THROW(worker.wait(), std::runtime_error);
  worker.wait();  // the failure is reported once

  // Work after a failure runs again.
  std::atomic<int> count{0};
  for (int i = 0; i < 3; ++i) {
    worker.start([&] { ++count; });
    worker.wait();
  }
  EXPECT_EQ(count.load(), 3);
}

TEST(SideWorker, ParticipantsScopeRestoresTheThreadCount)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  {
    LaunchParticipantsScope scope(5);
    EXPECT_EQ(Quor::gpu::pool::LaunchParticipants(), 5);
    LaunchParticipantsScope none(0);  // never below one
    EXPECT_EQ(Quor::gpu::pool::LaunchParticipants(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 6);
  omp_set_num_threads(saved);
}
