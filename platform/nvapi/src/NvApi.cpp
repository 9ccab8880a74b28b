/*
 * Answers the driver calls on a platform that has no driver. Start-up reports a missing library,
 * and each query first checks its output pointers and then fails as not initialised, with the
 * outputs unwritten. Only the error-text call can succeed, because its texts are built in. Nothing
 * is remembered between calls, so their order does not change an answer.
 */
#include "NvApi.h"

#include <cstring>

namespace {

const char* MessageOf(NvAPI_Status status)
{
  switch (status) {
    case NVAPI_OK:
      return "success";
    case NVAPI_ERROR:
      return "generic error";
    case NVAPI_LIBRARY_NOT_FOUND:
      return "NVIDIA driver interface not available";
    case NVAPI_API_NOT_INITIALIZED:
      return "NVIDIA driver interface not initialized";
    case NVAPI_INVALID_ARGUMENT:
      return "invalid argument";
  }
  // Reached by a status without a case above, so the result is never null and can be measured with
  // strlen.
  return "unknown status";
}

}  // namespace

extern "C" {

// There is no driver interface to load on this platform.
NvAPI_Status NvAPI_Initialize() { return NVAPI_LIBRARY_NOT_FOUND; }

// Nothing was ever loaded, so there is nothing to unload.
NvAPI_Status NvAPI_Unload() { return NVAPI_API_NOT_INITIALIZED; }

NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text)
{
  if (text == nullptr) return NVAPI_INVALID_ARGUMENT;
  const char* message = MessageOf(status);
  const std::size_t n = std::strlen(message);
  // One character is reserved for the terminator: a text of NVAPI_SHORT_STRING_MAX characters or
  // more is cut to NVAPI_SHORT_STRING_MAX - 1.
  const std::size_t kept = n < NVAPI_SHORT_STRING_MAX ? n : NVAPI_SHORT_STRING_MAX - 1;
  std::memcpy(text, message, kept);
  text[kept] = '\0';
  return NVAPI_OK;
}

NvAPI_Status NvAPI_EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* gpuCount)
{
  // Null outputs are reported ahead of the missing driver, so a caller's mistake is still told
  // apart here.
  if (handles == nullptr || gpuCount == nullptr) return NVAPI_INVALID_ARGUMENT;
  return NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status NvAPI_SYS_GetDriverAndBranchVersion(NvU32* driverVersion, NvAPI_ShortString buildBranch)
{
  if (driverVersion == nullptr || buildBranch == nullptr) return NVAPI_INVALID_ARGUMENT;
  return NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name)
{
  if (name == nullptr) return NVAPI_INVALID_ARGUMENT;
  return NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status NvAPI_GPU_GetDynamicPstatesInfoEx(NvPhysicalGpuHandle gpu, NV_GPU_DYNAMIC_PSTATES_INFO_EX* info)
{
  if (info == nullptr) return NVAPI_INVALID_ARGUMENT;
  return NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status NvAPI_GPU_GetMemoryInfo(NvPhysicalGpuHandle gpu, NV_DISPLAY_DRIVER_MEMORY_INFO_V3* info)
{
  if (info == nullptr) return NVAPI_INVALID_ARGUMENT;
  return NVAPI_API_NOT_INITIALIZED;
}

}  // extern "C"
