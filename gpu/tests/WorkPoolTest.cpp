// The workers behind the CPU launches: every chunk once, participants within their range and never shared
// by two chunks running at once, launches from several threads at a time, nested launches, and chunks
// that wait for chunks claimed before them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quorgpu/WorkPool.h"

using Quor::gpu::pool::ForEachChunk;

namespace {

struct PoolCase {
  int64_t chunks;
  int participants;
};

class WorkPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(WorkPoolTest, RunsEveryChunkOnceOnDistinctParticipants)
{
  const PoolCase c = GetParam();
  std::vector<std::atomic<int>> runs(static_cast<size_t>(c.chunks));
  for (auto& r : runs) r.store(0);
  std::vector<std::atomic<int>> busy(static_cast<size_t>(c.participants));
  for (auto& b : busy) b.store(0);
  std::atomic<int> outOfRange{0}, shared{0};
  ForEachChunk(c.chunks, c.participants, [&](int64_t chunk, int participant) {
    runs[static_cast<size_t>(chunk)].fetch_add(1);
    if (participant < 0 || participant >= c.participants) {
      outOfRange.fetch_add(1);
      return;
    }
    if (busy[participant].fetch_add(1) != 0) shared.fetch_add(1);
    for (volatile int i = 0; i < 200; i = i + 1) {
    }
    busy[participant].fetch_sub(1);
  });
  for (int64_t i = 0; i < c.chunks; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "chunk " << i;
  EXPECT_EQ(outOfRange.load(), 0);
  EXPECT_EQ(shared.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WorkPoolTest,
                         ::testing::Values(PoolCase{0, 4}, PoolCase{1, 8}, PoolCase{3, 8}, PoolCase{64, 1},
                                           PoolCase{1000, 4}, PoolCase{20000, 8}));

// Chunk c waits for chunk c - 1: chunks are claimed in order, so whoever holds a chunk's predecessor is
// running it, and the chain completes on any number of participants.
TEST(WorkPool, ChunksMayWaitForEarlierChunks)
{
  const int64_t n = 2000;
  std::vector<std::atomic<int>> done(static_cast<size_t>(n));
  for (auto& d : done) d.store(0);
  ForEachChunk(n, 8, [&](int64_t c, int) {
    if (c > 0)
      while (done[static_cast<size_t>(c - 1)].load(std::memory_order_acquire) == 0) std::this_thread::yield();
    done[static_cast<size_t>(c)].store(1, std::memory_order_release);
  });
  for (auto& d : done) ASSERT_EQ(d.load(), 1);
}

TEST(WorkPool, LaunchesFromSeveralThreadsAtOnce)
{
  constexpr int kCallers = 6, kLaunches = 200, kChunks = 37;
  std::atomic<int64_t> total{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int l = 0; l < kLaunches; ++l) {
        std::vector<int> seen(kChunks, 0);  // written by the launch's participants, read after it returns
        ForEachChunk(kChunks, 1 + (t + l) % 8, [&](int64_t c, int) {
          seen[static_cast<size_t>(c)] += 1;
          total.fetch_add(1, std::memory_order_relaxed);
        });
        for (int v : seen)
          if (v != 1) wrong.fetch_add(1);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(total.load(), int64_t{kCallers} * kLaunches * kChunks);
}

TEST(WorkPool, NestedLaunchRunsOnItsCaller)
{
  std::atomic<int> inner{0}, foreign{0};
  ForEachChunk(16, 4, [&](int64_t, int) {
    EXPECT_TRUE(Quor::gpu::pool::InsideChunk());
    EXPECT_EQ(Quor::gpu::pool::LaunchParticipants(), 1);
    const auto self = std::this_thread::get_id();
    ForEachChunk(8, 4, [&](int64_t, int participant) {
      inner.fetch_add(1);
      if (std::this_thread::get_id() != self || participant != 0) foreign.fetch_add(1);
    });
  });
  EXPECT_FALSE(Quor::gpu::pool::InsideChunk());
  EXPECT_EQ(inner.load(), 16 * 8);
  EXPECT_EQ(foreign.load(), 0);
}

// A launch whose chunks sleep finishes in about the time of its chunks spread over the participants: the
// caller sleeps while it waits for the last ones, and nobody waits for pool threads that have nothing left.
TEST(WorkPool, ParticipantsShareTheChunks)
{
  const auto start = std::chrono::steady_clock::now();
  ForEachChunk(16, 8, [](int64_t, int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 16 * 20 * 0.6) << "the chunks ran on too few participants";
}

// Sleeping pool threads are woken a few at a time, each one that joins waking more: a launch whose chunks
// each wait until every participant holds one (a probe, with a time limit, not a pattern for kernels) must
// still gather all of them, launch after launch, with the pool asleep before each.
TEST(WorkPool, EverySleepingPoolThreadJoinsALaunchThatWantsIt)
{
  constexpr int kParticipants = 8;
  for (int launch = 0; launch < 20; ++launch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well past the pool threads' spin
    std::atomic<int> holding{0};
    std::atomic<bool> gaveUp{false};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ForEachChunk(kParticipants, kParticipants, [&](int64_t, int) {
      holding.fetch_add(1);
      while (holding.load() < kParticipants)
        if (std::chrono::steady_clock::now() > limit) {
          gaveUp.store(true);
          break;
        } else {
          std::this_thread::yield();
        }
    });
    ASSERT_FALSE(gaveUp.load()) << "launch " << launch << ": pool threads left asleep";
  }
}

}  // namespace
