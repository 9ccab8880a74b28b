/*
 * Answers GPU queries by calling NvAPI with the handles that the constructor enumerates. Each
 * driver status passes through one check that prints failures and lets the query fall back to a
 * preset result. The load and memory queries first test the index against the enumerated count, so
 * after a failed start they answer zero without using a handle.
 */
#include "NVIDIAGraphicsCardAPI.h"

#include <cstdio>
#include <cstring>

namespace {

const char* SourceFileName()
{
  const char* path = __FILE__;
  // Keeps only what follows the last slash: "monitor/src/A.cpp" becomes "A.cpp".
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Prints a failed driver call; the caller goes on with its preset result.
bool Check(NvAPI_Status status, int line)
{
  if (status == NVAPI_OK) return true;
  NvAPI_ShortString message = {};
  // If the driver has no text for the status, the line is still printed, with an empty message.
  if (NvAPI_GetErrorMessage(status, message) != NVAPI_OK) message[0] = '\0';
  message[NVAPI_SHORT_STRING_MAX - 1] = '\0';
  std::fprintf(stderr, "Nv_GetError: %s : %d %s\n", SourceFileName(), line, message);
  return false;
}

}  // namespace

// A macro, so that __LINE__ is the line of the failing call and not one inside Check.
#define NV_CHECK(call) Check((call), __LINE__)

NVIDIAGraphicsCardAPI::NVIDIAGraphicsCardAPI()
{
  NV_CHECK(NvAPI_Initialize());
  NvU32 count = 0;
  // The count is capped at the size of the handle array; on failure it stays 0 and no index counts
  // as enumerated.
  if (NV_CHECK(NvAPI_EnumPhysicalGPUs(m_gpuHandles, &count)))
    m_gpuCount = count < NVAPI_MAX_PHYSICAL_GPUS ? count : NVAPI_MAX_PHYSICAL_GPUS;
}

int NVIDIAGraphicsCardAPI::Release()
{
  const NvAPI_Status status = NvAPI_Unload();
  NV_CHECK(status);
  return status;
}

int NVIDIAGraphicsCardAPI::GetDriverVersion()
{
  NvU32 version = 0;
  NvAPI_ShortString branch = {};
  NV_CHECK(NvAPI_SYS_GetDriverAndBranchVersion(&version, branch));
  return static_cast<int>(version);
}

bool NVIDIAGraphicsCardAPI::_IsEnumerated(int gpuIndex) const
{
  return gpuIndex >= 0 && static_cast<NvU32>(gpuIndex) < m_gpuCount;
}

char* NVIDIAGraphicsCardAPI::GetFullName(int gpuIndex)
{
  // With two GPUs, index 5 still returns its empty slot; only an index outside the table gives
  // null.
  if (gpuIndex < 0 || gpuIndex >= NVAPI_MAX_PHYSICAL_GPUS) return nullptr;
  if (_IsEnumerated(gpuIndex)) {
    // Read into scratch so that a failed call cannot leave a half-written or unterminated slot.
    NvAPI_ShortString name = {};
    if (NV_CHECK(NvAPI_GPU_GetFullName(m_gpuHandles[gpuIndex], name))) {
      name[NVAPI_SHORT_STRING_MAX - 1] = '\0';
      std::memcpy(m_names[gpuIndex], name, sizeof(name));
    }
  }
  return m_names[gpuIndex];
}

int NVIDIAGraphicsCardAPI::GetLoading(int gpuIndex)
{
  if (!_IsEnumerated(gpuIndex)) return 0;
  NV_GPU_DYNAMIC_PSTATES_INFO_EX info = {};
  // NvAPI reads the structure's version to learn its layout, so it must be set before the call.
  info.version = NV_GPU_DYNAMIC_PSTATES_INFO_EX_VER;
  if (!NV_CHECK(NvAPI_GPU_GetDynamicPstatesInfoEx(m_gpuHandles[gpuIndex], &info))) return 0;
  return static_cast<int>(info.utilization[0].percentage);
}

float NVIDIAGraphicsCardAPI::GetMemoryUsage(int gpuIndex)
{
  if (!_IsEnumerated(gpuIndex)) return 0.0f;
  NV_DISPLAY_DRIVER_MEMORY_INFO_V3 info = {};
  info.version = NV_DISPLAY_DRIVER_MEMORY_INFO_VER_3;
  if (!NV_CHECK(NvAPI_GPU_GetMemoryInfo(m_gpuHandles[gpuIndex], &info))) return 0.0f;
  const NvU32 usedKB = info.dedicatedVideoMemory - info.curAvailableDedicatedVideoMemory;
  // The factor is 1/1024, KB to MB: 1536 KB gives 1.5.
  return static_cast<float>(usedKB) * 0.0009765625f;
}
