/*
 * Runs the depth library's C entry points against one shared State, which each of them locks for
 * its whole body. Initialization opens a session; TurnOff or a scripted Process failure ends it,
 * and without one the other calls answer -1. Tests set results and depth through Get(), let the
 * module run, then read the log with TakeCalls() and filter it with CallsStartingWith().
 */
#include "FakeDepthCore.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "DepthCoreCalls.h"

namespace fakedepth {

namespace {
State g_state;

// Takes no lock: callers already hold g_state.mutex, and std::mutex is not recursive, so locking
// again here could deadlock.
void record(const std::string& call) { g_state.calls.push_back(call); }
}  // namespace

// Hands out the state unlocked; a test that touches it while another thread may call in has to
// hold the mutex itself.
State& Get() { return g_state; }

void Reset()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.calls.clear();
  g_state.initialised = false;
  g_state.engineType = 0;
  g_state.refine = false;
  g_state.adCensus = false;
  g_state.turnOnResult = 0;
  g_state.turnOnQueue.clear();
  g_state.depthValue = 150.0f;
  g_state.depthMap.clear();
  g_state.lastLeft.clear();
  g_state.lastRight.clear();
  g_state.processCalls = 0;
}

std::vector<std::string> TakeCalls()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::vector<std::string> calls;
  // The swap also empties the log, so the next call returns only what was recorded since.
  calls.swap(g_state.calls);
  return calls;
}

std::vector<std::string> CallsStartingWith(const std::vector<std::string>& calls, const std::string& prefix)
{
  std::vector<std::string> out;
  // A call shorter than the prefix never matches and an empty prefix matches all; "TurnO" picks
  // both TurnOn and TurnOff.
  for (const std::string& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

}  // namespace fakedepth

using fakedepth::g_state;

// Visible: the library under test may reach these through its own references to the depth library.
#pragma GCC visibility push(default)
extern "C" {

int DepthCore_Initialization(TessaroLogSystem* log, unsigned int outputType, double focalLength,
                             double baseline, int width, int height, unsigned int sourceType,
                             unsigned int engineType)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::ostringstream s;
  // Logs only whether a log system was given, not its address, which could differ from run to run.
  s << "Initialization " << (log ? "log" : "null") << ' ' << outputType << ' ' << focalLength << ' '
    << baseline << ' ' << width << ' ' << height << ' ' << sourceType << ' ' << engineType;
  fakedepth::record(s.str());
  g_state.initialised = true;
  g_state.engineType = engineType;
  // Each engine type starts from its own settings: only type 3 computes AD-census, none refines.
  g_state.refine = false;
  g_state.adCensus = engineType == 3;
  return 0;
}

int DepthCore_TurnOn()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record("TurnOn");
  // Tested before the queue, so a refused call uses up no queued result.
  if (!g_state.initialised) return -1;
  if (!g_state.turnOnQueue.empty()) {
    const int r = g_state.turnOnQueue.front();
    g_state.turnOnQueue.erase(g_state.turnOnQueue.begin());
    return r;
  }
  return g_state.turnOnResult;
}

int DepthCore_TurnOff()
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record("TurnOff");
  if (!g_state.initialised) return -1;
  g_state.initialised = false;
  return 0;
}

int DepthCore_Process(const void* left, const void* right, void** map, void** confidence, void** labels,
                      int attenuation)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::ostringstream s;
  s << "Process " << (confidence ? "conf" : "null") << ' ' << (labels ? "labels" : "null") << ' '
    << attenuation;
  fakedepth::record(s.str());
  if (!g_state.initialised) return -1;
  // Fails before the images are read or processCalls rises. With processFailures at 1, the first
  // run answers -4 and later ones -1 until Initialization is called again.
  if (g_state.processFailures > 0) {
    --g_state.processFailures;
    g_state.initialised = false;
    return -4;
  }
  ++g_state.processCalls;
  const auto* l = static_cast<const uint8_t*>(left);
  const auto* r = static_cast<const uint8_t*>(right);
  // Both images must be readable for 640 x 480 four-byte pixels, 1,228,800 bytes, whatever size
  // Initialization was given.
  g_state.lastLeft.assign(l, l + 640 * 480 * 4);
  g_state.lastRight.assign(r, r + 640 * 480 * 4);
  // The caller supplies the memory: *map needs room for 307,200 floats. With no map the run still
  // answers 0.
  if (map && *map) {
    float* depth = static_cast<float*>(*map);
    if (g_state.depthMap.size() == 640u * 480u)
      std::copy(g_state.depthMap.begin(), g_state.depthMap.end(), depth);
    else
      for (int i = 0; i < 640 * 480; ++i) depth[i] = g_state.depthValue;
  }
  return 0;
}

int DepthCore_SetConfidence_TH(float value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  // std::to_string prints six decimals, so 0.5 is logged as "SetConfidence_TH 0.500000".
  fakedepth::record("SetConfidence_TH " + std::to_string(value));
  return g_state.initialised ? 0 : -1;
}

int DepthCore_SetFilterRadius(unsigned int value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record("SetFilterRadius " + std::to_string(value));
  return g_state.initialised ? 0 : -1;
}

int DepthCore_SetMedianFilterSize(unsigned int value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record("SetMedianFilterSize " + std::to_string(value));
  return g_state.initialised ? 0 : -1;
}

int DepthCore_SetADCensusMode(bool value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record(std::string("SetADCensusMode ") + (value ? "1" : "0"));
  if (!g_state.initialised) return -1;
  g_state.adCensus = value;
  return 0;
}

int DepthCore_SetTemporalMerge(bool value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  // A refused call changes neither the switch nor its count.
  if (!g_state.initialised) return -1;
  g_state.temporalMerge = value;
  ++g_state.temporalMergeCalls;
  return 0;
}

int DepthCore_SetRefineFlag(bool value)
{
  std::lock_guard<std::mutex> lock(g_state.mutex);
  fakedepth::record(std::string("SetRefineFlag ") + (value ? "1" : "0"));
  if (!g_state.initialised) return -1;
  g_state.refine = value;
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
