// The graphics card the system renders and computes on: its OpenGL vendor and, on an NVIDIA card, the
// driver version, GPU name, GPU load and GPU memory in use from NVIDIA's driver interface.
//
// The caller may allocate the object itself (zero-filled storage followed by the constructor), so the
// member order below is part of the contract with it: the driver-interface object, then the vendor.
// One thread at a time may construct a monitor or call GetGPUVendor.
#pragma once

#include <cstdint>

#include "QuorKX_SystemMonitorExport.h"

class GraphicsCardAPI;

class QUOR_MONITOR_API GraphicsCardMonitor {
public:
  enum Vendor : std::int32_t {
    VENDOR_OTHER = 0,  // any other vendor, and also not (yet) found to be NVIDIA
    VENDOR_NVIDIA = 1
  };

  // Probes the vendor; on NVIDIA also loads the driver interface.
  GraphicsCardMonitor();
  // Releases the driver interface when it was loaded.
  ~GraphicsCardMonitor();
  // Copies would share, and each release, one driver-interface object.
  GraphicsCardMonitor(const GraphicsCardMonitor&) = delete;
  GraphicsCardMonitor& operator=(const GraphicsCardMonitor&) = delete;

  // VENDOR_NVIDIA when the OpenGL vendor text is exactly "NVIDIA Corporation". The probe makes its own
  // OpenGL context on a short-lived thread that the call waits for, so the caller's current context is
  // left alone; without a display no context can be made and the answer is VENDOR_OTHER. Once NVIDIA
  // has been found, the answer comes at once without probing again.
  Vendor GetGPUVendor();

  // The figures below need the driver interface (an NVIDIA card); without it they answer 0, null, 0 and
  // 0.0. GPU indices count the GPUs in the driver's enumeration order.
  int GetDriverVersion();
  // The GPU's name, owned by the monitor and valid while it lives; null also for an index outside
  // 0..63.
  char* GetFullName(int gpuIndex);
  // Graphics engine utilisation in percent.
  int GetLoading(int gpuIndex);
  // Dedicated video memory in use in MB.
  float GetMemoryUsage(int gpuIndex);

private:
  GraphicsCardAPI* m_api;
  Vendor m_vendor;
};
