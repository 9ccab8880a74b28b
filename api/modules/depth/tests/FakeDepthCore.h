// A stereo depth library of the tests' own behind the same C functions: it records every call with its
// arguments, keeps the state the module relies on (initialised, the refine and AD-census switches) and
// writes a flat depth into the map so that the real analyzer meshes a known wall.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fakedepth {

struct State {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool initialised = false;
  unsigned engineType = 0;
  bool refine = false;
  bool adCensus = false;
  int turnOnResult = 0;
  // Turn-on results handed out first, before turnOnResult.
  std::vector<int> turnOnQueue;
  // Runs that fail as a device failure does: the library answers -4 and is turned off.
  int processFailures = 0;
  // The temporal merge switch as the module last set it; the calls are not recorded among the others.
  bool temporalMerge = true;
  int temporalMergeCalls = 0;
  float depthValue = 150.0f;
  // When it holds 640 x 480 values, the map written instead of depthValue.
  std::vector<float> depthMap;
  // What the last process call received: the first bytes of both images and a checksum of each.
  std::vector<uint8_t> lastLeft, lastRight;
  int processCalls = 0;
};

State& Get();
void Reset();
std::vector<std::string> TakeCalls();
// Calls whose text starts with prefix, in order.
std::vector<std::string> CallsStartingWith(const std::vector<std::string>& calls, const std::string& prefix);

}  // namespace fakedepth
