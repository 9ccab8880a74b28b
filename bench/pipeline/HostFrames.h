// Helpers of the benchmarks that drive the pipeline through the exported QuorKX_* functions alone: the
// see-through and depth modules started and linked, an element of a published frame, the recording's
// ground-truth depth of the depth window, the first see-through callback of each camera frame, the
// process's processor time, quantiles and the busy threads that stand for a host's own work.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuorKX_API.h"

// Element `index` of frame `frame` read as a T (a zero T when the frame has no such element).
template <class T>
T frameElement(int frame, unsigned short index)
{
  T v{};
  void* p = nullptr;
  if (QuorKX_GetPointer(frame, index, &p) == 0 && p) std::memcpy(&v, p, sizeof v);
  return v;
}

// groundtruth/rect_depth of recording frame `index`: `pixels` floats, z in metres (0 where nothing is
// seen); empty when the file is missing or short.
inline std::vector<float> readRectDepth(const std::string& folder, long index, size_t pixels)
{
  char name[32];
  std::snprintf(name, sizeof name, "%06ld.f32", index);
  std::vector<float> v(pixels);
  std::ifstream in(folder + "/groundtruth/rect_depth/" + name, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(pixels * sizeof(float)));
  return in ? v : std::vector<float>();
}

// Creates and starts the see-through and the depth module with their defaults and links them, as a host
// does; false (after a line on standard error) when any call failed.
inline bool startDepthPipeline(const std::string& recording, int& seeThrough, int& depth)
{
  if (QuorKX_Initial() != 0 || QuorKX_CreateModule(ModuleType_SeeThrough, &seeThrough) != 0 ||
      QuorKX_CreateModule(ModuleType_Depth, &depth) != 0 || QuorKX_StartModule(seeThrough) != 0 ||
      QuorKX_StartModule(depth) != 0 || QuorKX_ModuleLink(seeThrough, depth, LinkMode_Default) != 0) {
    std::fprintf(stderr, "the pipeline did not start (is %s a recording?)\n", recording.c_str());
    return false;
  }
  return true;
}

// Notes `at` as the time of camera frame `sequence` unless it has one (-1 marks none yet).
inline void noteFirstTime(std::vector<double>& times, uint32_t sequence, double at)
{
  if (sequence >= times.size()) times.resize(sequence + 1024, -1.0);
  if (times[sequence] < 0) times[sequence] = at;
}

// User and system time of the process, in seconds.
inline double cpuSeconds()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The q-quantile of v (NaN when empty).
inline double quantile(std::vector<double> v, double q)
{
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Threads that spin until destroyed, standing for a host's own work on the same cores.
class BusyThreads {
public:
  explicit BusyThreads(int count)
  {
    for (int i = 0; i < count; ++i)
      m_threads.emplace_back([this] {
        volatile unsigned x = 1;
        while (!m_stop.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
      });
  }
  ~BusyThreads() { stop(); }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  void stop()
  {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }

private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};
