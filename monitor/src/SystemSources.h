// Readers of the operating system's own descriptions of itself: os-release, uname, /proc/meminfo and
// /proc/stat. Each parser takes the text, so that it can be fed any content; the readers take a path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QuorMonitor {

// Whole content of a file, also of procfs files whose reported size is 0. False when it cannot be read.
bool ReadTextFile(const std::string& path, std::string& text);

// The operating system's name from os-release content: PRETTY_NAME, else NAME; empty when it holds
// neither. Values may be quoted with " or ' and use backslash escapes inside double quotes.
std::string OsNameFromOsRelease(const std::string& text);
// The kernel's name and release, such as "Linux 6.1.0-18-amd64"; empty if uname fails.
std::string OsNameFromUname();
// The name from the first of the os-release files that gives one, else from uname.
std::string DescribeOperatingSystem(const std::vector<std::string>& osReleasePaths);
// The os-release files in the order the operating system looks them up.
const std::vector<std::string>& DefaultOsReleasePaths();

struct MemoryInfo {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};
// MemTotal and MemAvailable of /proc/meminfo content (values in kB). False when either is missing or
// not a number.
bool ParseMemInfo(const std::string& text, MemoryInfo& info);
// Whole MB, truncated.
std::uint64_t MemoryTotalMB(const MemoryInfo& info);
// Whole MB of total minus available; 0 if the kernel ever reported more available than total.
std::uint64_t MemoryInUseMB(const MemoryInfo& info);

// Aggregate processor times of /proc/stat, in clock ticks since boot.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint64_t total = 0;  // every state, counting guest time only once (it is part of user time)
};
enum CpuLoadStatus : int {
  CPU_LOAD_OK = 0,
  CPU_LOAD_NOT_OPENED = -1,
  CPU_LOAD_NO_COUNTER = -2,
  CPU_LOAD_FIRST_SAMPLE = -3,
  CPU_LOAD_SECOND_SAMPLE = -4,
  CPU_LOAD_NO_VALUE = -5
};
// Reads the aggregate "cpu" line of /proc/stat content: CPU_LOAD_OK, CPU_LOAD_NO_COUNTER when there is
// no such line, or CPU_LOAD_FIRST_SAMPLE when its counters are malformed.
CpuLoadStatus ParseCpuTimes(const std::string& text, CpuTimes& times);
// Percentage of the time between two samples that the processors were busy: CPU_LOAD_OK, or
// CPU_LOAD_NO_VALUE when no time passed or the counters went backwards.
CpuLoadStatus CpuLoadBetween(const CpuTimes& first, const CpuTimes& second, double& percent);
// Samples the file twice, calling wait in between (the file stays open, as procfs files are meant to be
// re-read), and gives the load over the interval; the status is one of CpuLoadStatus.
CpuLoadStatus MeasureCpuLoad(const std::string& statPath, const std::function<void()>& wait, double& percent);

}  // namespace QuorMonitor
