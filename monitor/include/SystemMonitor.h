// What the machine the system runs on offers: the operating system, physical memory and processor load.
// The object holds no state; every figure is read fresh from the operating system when asked.
#pragma once

#include "QuorKX_SystemMonitorExport.h"

class QUOR_MONITOR_API SystemMonitor {
public:
  SystemMonitor();
  ~SystemMonitor();
  SystemMonitor& operator=(const SystemMonitor& other);

  // A static zero-terminated description of the operating system (the distribution's name from
  // os-release, else the kernel's name and release); never freed by the caller, never null.
  char* GetOSVersion();
  // Installed physical memory in whole MB (0 when it cannot be read).
  float GetMemoryTotal();
  // Physical memory in use (total minus available) in whole MB (0 when it cannot be read).
  float GetMemoryInUse();
  // Total processor time in percent over one second, which the call sleeps through, or a negative
  // error code: -1 source not opened, -2 no processor counter, -3 first sample, -4 second sample,
  // -5 no value could be formed from the two samples.
  float GetCPUUtilization();
};
