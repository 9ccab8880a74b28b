// A wall-clock stopwatch over the high-resolution monotonic counter. Start after Stop resumes: the
// accumulated time is only cleared by Restart.
#pragma once

#include <cstdint>
#include <ctime>

class Timer {
public:
  // Reads the counter and its frequency as unsigned 64-bit values and converts both to double.
  static double GetTimeSeconds()
  {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t frequency = 1000000000ull;
    const uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * frequency + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<double>(counter) * (1.0 / static_cast<double>(frequency));
  }

  void Start()
  {
    m_running = true;
    m_startTime = GetTimeSeconds();
  }

  void Stop()
  {
    m_running = false;
    const double now = GetTimeSeconds();
    m_stopTime = now;
    m_elapsed = (m_elapsed - m_startTime) + now;
  }

  void Restart()
  {
    m_running = false;
    m_elapsed = 0.0;
    Start();
  }

  double GetElapsedSeconds() const
  {
    if (m_running) return GetTimeSeconds() + m_elapsed - m_startTime;
    return m_elapsed;
  }

  bool m_running = false;
  double m_startTime = 0.0;
  double m_stopTime = 0.0;
  double m_elapsed = 0.0;
};
