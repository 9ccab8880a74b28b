// The CPU backend's workers. A launch is cut into chunks, which the launching thread and up to
// `participants - 1` pool threads claim one at a time; the launch returns when every chunk has run. A
// pool thread that arrives late finds nothing left and goes back to sleep: nobody waits for a thread that
// has not started, so a worker that the operating system has descheduled (the host's own threads
// competing for the cores) delays a launch by at most the chunk it holds. Every wait spins briefly and
// then sleeps, which leaves the core to whoever is ready to run, the descheduled worker among them.
//
// The number of participants is the calling thread's OpenMP thread count (omp_get_max_threads), so
// omp_set_num_threads and OMP_NUM_THREADS keep their meaning; a launch from inside a chunk or inside an
// OpenMP parallel region runs on its caller alone.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "QuorGpuStateExport.h"

namespace Quor {
namespace gpu {
namespace detail {

// body(context, chunk, participant) once for every chunk in [0, chunks); `participant` is in
// [0, participants) and no two participants of a launch that run at the same time share it (the caller is
// 0), so that it can index per-participant scratch.
using ChunkBody = void (*)(void* context, int64_t chunk, int participant);
QUOR_GPU_STATE_API void RunChunks(int64_t chunks, int participants, ChunkBody body, void* context);

}  // namespace detail

// The pool for kernels that hand out their own work: the launch forms of Launch.h are built on these
// calls, and a CPU launcher that hands out its own pieces of work (the depth aggregation's line groups)
// uses them directly. Chunks are claimed in increasing order, so a chunk may wait for an earlier one.
namespace pool {

// Whether the calling thread is running a chunk.
QUOR_GPU_STATE_API bool InsideChunk();

// The participants a launch from the calling thread would take.
inline int LaunchParticipants()
{
  if (InsideChunk() || omp_in_parallel()) return 1;
  return omp_get_max_threads();
}

// f(chunk, participant) for every chunk in [0, chunks), on `participants` threads at most; `participant`
// is in [0, participants) and no two participants running at the same time share it (the caller is 0),
// so that it can index per-participant scratch. Returns when every chunk has run.
template <class F>
void ForEachChunk(int64_t chunks, int participants, F&& f)
{
  if (chunks <= 0) return;
  if (participants <= 1 || chunks == 1) {
    for (int64_t c = 0; c < chunks; ++c) f(c, 0);
    return;
  }
  using Body = typename std::remove_reference<F>::type;
  detail::RunChunks(
      chunks, participants,
      [](void* context, int64_t chunk, int participant) {
        (*static_cast<Body*>(context))(chunk, participant);
      },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Sleeps while `word` holds `expected` (it may also return early); WakeAll wakes every thread sleeping on
// `word`. For chunks that wait for each other's results: spin a little first, then sleep here.
QUOR_GPU_STATE_API void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected);
QUOR_GPU_STATE_API void WakeAll(std::atomic<uint32_t>& word);

}  // namespace pool

namespace detail {

// Chunks a launch is cut into per participant: enough for a participant that comes late (or is held up) to
// leave its share to the others, few enough that claiming costs nothing next to a chunk's work.
constexpr int64_t kChunksPerParticipant = 8;

inline int64_t ChunksFor(int64_t items, int participants)
{
  return participants <= 1 ? 1 : std::min<int64_t>(items, participants * kChunksPerParticipant);
}

// The items [Begin(c), Begin(c + 1)) of chunk c when n items are cut into `chunks` nearly equal chunks.
inline int64_t ChunkBegin(int64_t n, int64_t chunks, int64_t c)
{
  const int64_t size = n / chunks, extra = n % chunks;
  return c * size + (c < extra ? c : extra);
}

}  // namespace detail
}  // namespace gpu
}  // namespace Quor
