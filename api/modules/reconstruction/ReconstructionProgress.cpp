#include "ReconstructionProgress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "quorcore/EventHandler.h"

namespace quorkx {

namespace {

// The host registers from its own thread while the reconstructor's threads raise events: the list is
// read as a snapshot taken under the lock, and the callbacks run outside it (a callback may register).
std::mutex g_listMutex;
std::vector<ReconstructionProgressCallback> g_progress;
std::atomic<SemanticProgressCallback> g_semantic{nullptr};
// Stage in the high 32 bits, percent in the low 32 bits: one atomic, so a reader never sees the stage
// of one event with the percent of another.
std::atomic<uint64_t> g_semanticPair{0};
std::atomic<uint64_t> g_semanticEvents{0};

uint64_t packPair(unsigned stage, int percent)
{
  return (static_cast<uint64_t>(stage) << 32) | static_cast<uint32_t>(percent);
}

}  // namespace

bool AddProgressCallback(ReconstructionProgressCallback callback)
{
  if (!callback) return false;
  std::lock_guard<std::mutex> lock(g_listMutex);
  if (std::find(g_progress.begin(), g_progress.end(), callback) == g_progress.end())
    g_progress.push_back(callback);
  return true;
}

bool SetSemanticProgressCallback(SemanticProgressCallback callback)
{
  return g_semantic.exchange(callback) != callback;
}

SemanticProgressCallback SemanticProgressListener() { return g_semantic.load(); }

void ClearProgressCallbacks()
{
  std::lock_guard<std::mutex> lock(g_listMutex);
  g_progress.clear();
  g_semantic.store(nullptr);
}

int ProgressCallbackCount()
{
  std::lock_guard<std::mutex> lock(g_listMutex);
  return static_cast<int>(g_progress.size());
}

int ProgressValue(const char* message)
{
  if (!message) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(message, &end, 10);
  if (end == message) return 0;
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, v)));
}

void ReportProgress(int code, int value)
{
  std::vector<ReconstructionProgressCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(g_listMutex);
    callbacks = g_progress;
  }
  for (ReconstructionProgressCallback callback : callbacks) callback(code, value);
}

void OnProgressEvent(const EventData* event)
{
  if (!event || event->type != 0) return;
  ReportProgress(static_cast<int>(event->code), ProgressValue(event->message.c_str()));
}

void OnSemanticFusionProgress(const EventData* event)
{
  if (!event) return;
  g_semanticEvents.fetch_add(1);
  const unsigned stage = event->code;
  const int percent = ProgressValue(event->message.c_str());
  uint64_t current = g_semanticPair.load();
  for (;;) {
    const unsigned oldStage = static_cast<unsigned>(current >> 32);
    const int oldPercent = static_cast<int32_t>(static_cast<uint32_t>(current));
    if (stage < oldStage || percent < oldPercent) return;
    if (g_semanticPair.compare_exchange_weak(current, packPair(stage, percent))) return;
  }
}

std::pair<unsigned, int> SemanticProgress()
{
  const uint64_t pair = g_semanticPair.load();
  return {static_cast<unsigned>(pair >> 32), static_cast<int32_t>(static_cast<uint32_t>(pair))};
}

uint64_t SemanticEventCount() { return g_semanticEvents.load(); }

void SetSemanticProgress(unsigned stage, int percent) { g_semanticPair.store(packPair(stage, percent)); }

void ColourVerticesByLabel(unsigned char* vertices, uint32_t count,
                           const int32_t limits[SemanticInstance_Count])
{
  if (!vertices || !limits) return;
  struct Paint {
    int label;
    int limitIndex;
    unsigned char rgb[3];
  };
  // Tried in this order; the limits are in the order of kSemanticClasses.
  static const Paint kPaints[SemanticInstance_Count] = {
      {SemanticLabel_Chair, SemanticInstance_Chair, {255, 0, 0}},
      {SemanticLabel_Floor, SemanticInstance_Floor, {0, 255, 0}},
      {SemanticLabel_Wall, SemanticInstance_Wall, {0, 0, 255}},
      {SemanticLabel_Ceiling, SemanticInstance_Ceiling, {192, 192, 0}},
      {SemanticLabel_Table, SemanticInstance_Table, {0, 192, 192}},
      {SemanticLabel_Bed, SemanticInstance_Bed, {192, 0, 192}},
  };
  int32_t on[SemanticInstance_Count];
  for (int i = 0; i < SemanticInstance_Count; ++i) on[i] = limits[i];
  // Each vertex on its own: one pass over the buffer, bounded by memory speed.
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* v = vertices + 16 * static_cast<size_t>(i);
    const unsigned char* rgb = nullptr;
    for (const Paint& p : kPaints)
      if (v[15] == p.label && on[p.limitIndex] > 0) {
        rgb = p.rgb;
        break;
      }
    static const unsigned char kGrey[3] = {32, 32, 32};
    if (!rgb) rgb = kGrey;
    v[12] = rgb[0];
    v[13] = rgb[1];
    v[14] = rgb[2];
  }
}

}  // namespace quorkx
