/*
 * Turns the readers and parsers of SystemSources into the plain values callers receive. Memory
 * figures come from a new read of /proc/meminfo on each call, and processor load from two samples
 * of /proc/stat taken a second apart. Only the operating system text is kept between calls.
 */
#include "SystemMonitor.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "SystemSources.h"

using namespace QuorMonitor;

namespace {

constexpr const char* kMemInfoPath = "/proc/meminfo";
constexpr const char* kStatPath = "/proc/stat";

bool ReadMemory(MemoryInfo& info)
{
  std::string text;
  return ReadTextFile(kMemInfoPath, text) && ParseMemInfo(text, info);
}

}  // namespace

SystemMonitor::SystemMonitor() {}

SystemMonitor::~SystemMonitor() {}

SystemMonitor& SystemMonitor::operator=(const SystemMonitor& other) { return *this; }

char* SystemMonitor::GetOSVersion()
{
  // Read once: the text lives for the whole process and callers keep the pointer.
  static char text[256] = {};
  static std::once_flag once;
  // Concurrent first callers wait here until the text is complete, so none sees it half written.
  std::call_once(once, [] {
    std::string name;
    try {
      name = DescribeOperatingSystem(DefaultOsReleasePaths());
    } catch (...) {
      name.clear();
    }
    if (name.empty()) name = "Linux";
    // A longer name is cut to 255 characters, leaving room for the terminator.
    const std::size_t n = name.size() < sizeof(text) ? name.size() : sizeof(text) - 1;
    std::memcpy(text, name.data(), n);
    text[n] = '\0';
  });
  return text;
}

float SystemMonitor::GetMemoryTotal()
{
  MemoryInfo info;
  return ReadMemory(info) ? static_cast<float>(MemoryTotalMB(info)) : 0.0f;
}

float SystemMonitor::GetMemoryInUse()
{
  MemoryInfo info;
  return ReadMemory(info) ? static_cast<float>(MemoryInUseMB(info)) : 0.0f;
}

float SystemMonitor::GetCPUUtilization()
{
  double percent = 0.0;
  const CpuLoadStatus status = MeasureCpuLoad(
      kStatPath, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }, percent);
  // Error statuses are negative and a load never is, so one float can carry both.
  return status == CPU_LOAD_OK ? static_cast<float>(percent) : static_cast<float>(status);
}
