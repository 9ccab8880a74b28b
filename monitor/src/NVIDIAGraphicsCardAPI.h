// GPU queries through NVIDIA's driver interface. A failed driver call prints one line to stderr
// ("Nv_GetError: <source file> : <line> <driver message>") and the query answers its preset value.
#pragma once

#include "GraphicsCardAPI.h"
#include "NvApi.h"

class NVIDIAGraphicsCardAPI : public GraphicsCardAPI {
public:
  // Loads the driver interface and enumerates the physical GPUs; failures are printed and the object
  // stays usable (with no GPUs).
  NVIDIAGraphicsCardAPI();

  int Release() override;
  int GetDriverVersion() override;
  // Name slot i (up to 63 characters), refreshed from the driver when GPU i exists; a failed refresh
  // keeps what the slot held (empty at first). Null for an index outside the slot table.
  char* GetFullName(int gpuIndex) override;
  // 0 for a GPU that was not enumerated or whose query failed.
  int GetLoading(int gpuIndex) override;
  // 0.0 for a GPU that was not enumerated or whose query failed.
  float GetMemoryUsage(int gpuIndex) override;

  NvU32 GetGPUCount() const { return m_gpuCount; }

private:
  bool _IsEnumerated(int gpuIndex) const;

  NvU32 m_gpuCount = 0;
  NvPhysicalGpuHandle m_gpuHandles[NVAPI_MAX_PHYSICAL_GPUS] = {};
  NvAPI_ShortString m_names[NVAPI_MAX_PHYSICAL_GPUS] = {};
};
