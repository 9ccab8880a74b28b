// The pool behind RunChunks (see quorgpu/WorkPool.h).
//
// A launch takes one of a fixed set of slots. The slot's claim word holds the launch's generation in its
// high half and the next unclaimed chunk in its low half; a participant claims a chunk with one
// compare-and-swap of that word, which fails once the launch has ended and the slot moved on to the next
// generation, so a pool thread that looks at a slot late can never run a chunk of a launch that is over.
// The launch's body and context are read before the claim and used only after it succeeded, and the
// launching thread keeps them alive until every claimed chunk has reported back.
//
// Sleeping uses the futex system call on 32-bit words: the pool's epoch (bumped by every launch, waited on
// by idle pool threads) and a slot's `finished` flag (waited on by the launching thread).
//
// The pool shares the cores with the host's own threads (a game engine renders on several), so that a pool
// thread may be descheduled while it holds a chunk, and the launch then waits for it. Two choices keep that
// wait short. An idle pool thread spins only briefly before it sleeps: a spinning thread keeps its core from
// the descheduled one, a sleeping one lets the scheduler run it there or move it to the freed core (a long
// spin, over half a millisecond, made launches measurably slower with busy host threads on the same cores,
// and no faster without them). And the launching thread wakes two sleeping pool threads, and each thread
// that joins wakes two more while the launch wants them: one system call waking seven threads kept the
// caller from its own chunks for tens of microseconds.
#include "quorgpu/WorkPool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Quor {
namespace gpu {
namespace detail {

namespace {

constexpr uint32_t kClosed = 0xFFFFFFFFu;
constexpr int kSlots = 64;
// Spins before sleeping (a pause is about 30 ns on the machines measured): a pool thread looks for new
// launches about 30 microseconds after its last chunk, long enough for the next launch of a sequence of
// kernels to find it awake; a launching thread waits about 120 microseconds for the last chunks.
constexpr int kIdleSpins = 1000;
constexpr int kFinishSpins = 4000;
// Pool threads each sleeping thread that joins a launch wakes (the launching thread wakes as many).
constexpr int kWakeFan = 2;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

thread_local bool tInsideChunk = false;

struct alignas(64) Slot {
  std::atomic<uint64_t> claim{kClosed};  // generation << 32 | next chunk (kClosed: no launch)
  std::atomic<int64_t> chunks{0};
  std::atomic<ChunkBody> body{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<int> wanted{0};  // pool threads the launch may take
  alignas(64) std::atomic<int> joined{0};
  std::atomic<int> woken{0};  // wake-ups asked for
  alignas(64) std::atomic<int64_t> done{0};
  std::atomic<uint32_t> finished{0};
  std::atomic<uint32_t> callerSleeps{0};
  alignas(64) std::atomic<bool> taken{false};
  uint32_t generation = 0;  // the owner's
};

class Pool {
public:
  // Runs chunks of the launches on offer until none has any left; returns whether it ran any.
  bool serve()
  {
    bool ran = false;
    for (int s = 0; s < kSlots; ++s) ran = serveSlot(m_slots[s], s) || ran;
    return ran;
  }

  bool offers() const
  {
    if (m_open.load(std::memory_order_acquire) == 0) return false;
    for (const Slot& slot : m_slots) {
      const uint64_t c = slot.claim.load(std::memory_order_acquire);
      const uint32_t next = static_cast<uint32_t>(c);
      if (next != kClosed && next < slot.chunks.load(std::memory_order_relaxed) &&
          slot.joined.load(std::memory_order_relaxed) < slot.wanted.load(std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void run(int64_t chunks, int participants, ChunkBody body, void* context)
  {
    Slot* slot = take();
    if (slot == nullptr || chunks >= static_cast<int64_t>(kClosed)) {
      // Every slot in use (or a launch too large to count in the claim word): the caller runs it alone.
      if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
      runAlone(chunks, body, context);
      return;
    }
    const int helpers = participants - 1;
    ensureThreads(helpers);
    const uint32_t generation = ++slot->generation;
    slot->chunks.store(chunks, std::memory_order_relaxed);
    slot->body.store(body, std::memory_order_relaxed);
    slot->context.store(context, std::memory_order_relaxed);
    slot->wanted.store(helpers, std::memory_order_relaxed);
    slot->joined.store(0, std::memory_order_relaxed);
    slot->woken.store(0, std::memory_order_relaxed);
    slot->done.store(0, std::memory_order_relaxed);
    slot->finished.store(0, std::memory_order_relaxed);
    slot->callerSleeps.store(0, std::memory_order_relaxed);
    slot->claim.store(static_cast<uint64_t>(generation) << 32, std::memory_order_release);
    m_open.fetch_add(1, std::memory_order_acq_rel);
    m_epoch.fetch_add(1, std::memory_order_seq_cst);
    wakeFor(*slot);

    // The caller is participant 0.
    claimAndRun(*slot, generation, 0);

    for (int i = 0; i < kFinishSpins && slot->done.load(std::memory_order_acquire) < chunks; ++i) relax();
    if (slot->done.load(std::memory_order_acquire) < chunks) {
      slot->callerSleeps.store(1, std::memory_order_seq_cst);
      while (slot->done.load(std::memory_order_seq_cst) < chunks) futexWait(slot->finished, 0);
    }
    // Closed: a pool thread that still looks at this generation fails its claim.
    slot->claim.store((static_cast<uint64_t>(generation + 1) << 32) | kClosed, std::memory_order_release);
    m_open.fetch_sub(1, std::memory_order_acq_rel);
    slot->taken.store(false, std::memory_order_release);
  }

private:
  Slot* take()
  {
    for (Slot& slot : m_slots) {
      bool expected = false;
      if (!slot.taken.load(std::memory_order_relaxed) &&
          slot.taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
        return &slot;
    }
    return nullptr;
  }

  static void runAlone(int64_t chunks, ChunkBody body, void* context)
  {
    const bool outer = tInsideChunk;
    tInsideChunk = true;
    for (int64_t c = 0; c < chunks; ++c) body(context, c, 0);
    tInsideChunk = outer;
  }

  // Claims and runs chunks of `generation` in `slot` until none is left.
  static void claimAndRun(Slot& slot, uint32_t generation, int participant)
  {
    const bool outer = tInsideChunk;
    tInsideChunk = true;
    for (;;) {
      uint64_t c = slot.claim.load(std::memory_order_acquire);
      if (static_cast<uint32_t>(c >> 32) != generation) break;
      const int64_t chunks = slot.chunks.load(std::memory_order_relaxed);
      const ChunkBody body = slot.body.load(std::memory_order_relaxed);
      void* const context = slot.context.load(std::memory_order_relaxed);
      const uint32_t next = static_cast<uint32_t>(c);
      if (next == kClosed || next >= chunks) break;
      if (!slot.claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        continue;
      body(context, next, participant);
      if (slot.done.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks) {
        slot.finished.store(1, std::memory_order_release);
        if (slot.callerSleeps.load(std::memory_order_seq_cst) != 0) futexWake(slot.finished, 1);
      }
    }
    tInsideChunk = outer;
  }

  bool serveSlot(Slot& slot, int)
  {
    const uint64_t c = slot.claim.load(std::memory_order_acquire);
    const uint32_t next = static_cast<uint32_t>(c);
    if (next == kClosed || next >= slot.chunks.load(std::memory_order_relaxed)) return false;
    const uint32_t generation = static_cast<uint32_t>(c >> 32);
    const int index = slot.joined.fetch_add(1, std::memory_order_acq_rel);
    // Past the launch's share of pool threads, or the launch moved on meanwhile.
    if (index >= slot.wanted.load(std::memory_order_relaxed) ||
        static_cast<uint32_t>(slot.claim.load(std::memory_order_acquire) >> 32) != generation)
      return false;
    wakeFor(slot);
    claimAndRun(slot, generation, index + 1);
    return true;
  }

  // Wakes up to kWakeFan sleeping pool threads for the launch in `slot`, while it wants more than have
  // been woken for it (the threads that join without having slept make that an upper bound).
  void wakeFor(Slot& slot)
  {
    if (m_sleepers.load(std::memory_order_seq_cst) == 0) return;
    const int wanted = slot.wanted.load(std::memory_order_relaxed);
    if (slot.woken.load(std::memory_order_relaxed) >= wanted) return;
    const int before = slot.woken.fetch_add(kWakeFan, std::memory_order_relaxed);
    const int count = std::min(kWakeFan, wanted - before);
    if (count > 0) futexWake(m_epoch, count);
  }

  void ensureThreads(int count)
  {
    if (m_threads.load(std::memory_order_acquire) >= count) return;
    std::lock_guard<std::mutex> lock(m_spawn);
    const int have = m_threads.load(std::memory_order_relaxed);
    for (int i = have; i < count; ++i) {
      try {
        std::thread([this] {
          pthread_setname_np(pthread_self(), "quor-pool");
          work();
        }).detach();
      } catch (...) {
        // No more threads: the launches run on those there are (the caller at least).
        break;
      }
      m_threads.store(i + 1, std::memory_order_release);
    }
  }

  void work()
  {
    for (;;) {
      if (serve()) continue;
      bool found = false;
      for (int i = 0; i < kIdleSpins && !found; ++i) {
        relax();
        if ((i & 63) == 0) found = offers();
      }
      if (found) continue;
      m_sleepers.fetch_add(1, std::memory_order_seq_cst);
      const uint32_t epoch = m_epoch.load(std::memory_order_seq_cst);
      if (!offers()) futexWait(m_epoch, epoch);
      m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  Slot m_slots[kSlots];
  alignas(64) std::atomic<int> m_open{0};
  alignas(64) std::atomic<uint32_t> m_epoch{0};
  alignas(64) std::atomic<int> m_sleepers{0};
  std::atomic<int> m_threads{0};
  std::mutex m_spawn;
};

// Never destroyed: its threads sleep in the kernel when the process exits, and a launch made by another
// library's static destructor still finds it.
Pool& pool()
{
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void RunChunks(int64_t chunks, int participants, ChunkBody body, void* context)
{
  if (chunks <= 0) return;
  if (participants <= 1 || chunks == 1 || tInsideChunk) {
    const bool outer = tInsideChunk;
    tInsideChunk = true;
    for (int64_t c = 0; c < chunks; ++c) body(context, c, 0);
    tInsideChunk = outer;
    return;
  }
  pool().run(chunks, std::min(participants, static_cast<int>(std::min<int64_t>(chunks, 1024))), body,
             context);
}

}  // namespace detail

namespace pool {

bool InsideChunk() { return detail::tInsideChunk; }

void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected) { detail::futexWait(word, expected); }

void WakeAll(std::atomic<uint32_t>& word) { detail::futexWake(word, INT_MAX); }

}  // namespace pool
}  // namespace gpu
}  // namespace Quor
