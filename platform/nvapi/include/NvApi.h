// The driver-interface calls the system monitor makes to read an NVIDIA card's driver version, name,
// load and memory. This build has no NVIDIA driver interface behind them: NvAPI_Initialize answers
// NVAPI_LIBRARY_NOT_FOUND and every query answers NVAPI_API_NOT_INITIALIZED (or NVAPI_INVALID_ARGUMENT
// for a missing output), leaving its outputs untouched. NvAPI_GetErrorMessage always works.
#pragma once

#include <cstdint>

#include "NvApiExport.h"

extern "C" {

typedef std::uint32_t NvU32;

// Opaque handle of one physical GPU.
typedef struct NvPhysicalGpuHandle__* NvPhysicalGpuHandle;

#define NVAPI_MAX_PHYSICAL_GPUS 64
#define NVAPI_SHORT_STRING_MAX 64
typedef char NvAPI_ShortString[NVAPI_SHORT_STRING_MAX];

// Any int is a status: drivers add codes over time.
typedef enum NvAPI_Status : int {
  NVAPI_OK = 0,
  NVAPI_ERROR = -1,
  NVAPI_LIBRARY_NOT_FOUND = -2,
  NVAPI_API_NOT_INITIALIZED = -4,
  NVAPI_INVALID_ARGUMENT = -5
} NvAPI_Status;

// A record's version word: its layout version in the high 16 bits, its size in bytes in the low 16.
#define NVAPI_RECORD_VERSION(type, ver) ((NvU32)(sizeof(type) | ((ver) << 16)))

#define NVAPI_MAX_GPU_UTILIZATIONS 8

// Utilisation per engine domain; domain 0 is the graphics engine.
typedef struct NV_GPU_DYNAMIC_PSTATES_INFO_EX {
  NvU32 version;
  NvU32 flags;
  struct {
    NvU32 bIsPresent : 1;
    NvU32 percentage;
  } utilization[NVAPI_MAX_GPU_UTILIZATIONS];
} NV_GPU_DYNAMIC_PSTATES_INFO_EX;
#define NV_GPU_DYNAMIC_PSTATES_INFO_EX_VER NVAPI_RECORD_VERSION(NV_GPU_DYNAMIC_PSTATES_INFO_EX, 1)

// Video memory figures in KB.
typedef struct NV_DISPLAY_DRIVER_MEMORY_INFO_V3 {
  NvU32 version;
  NvU32 dedicatedVideoMemory;
  NvU32 availableDedicatedVideoMemory;
  NvU32 systemVideoMemory;
  NvU32 sharedSystemMemory;
  NvU32 curAvailableDedicatedVideoMemory;
  NvU32 reserved[2];
} NV_DISPLAY_DRIVER_MEMORY_INFO_V3;
#define NV_DISPLAY_DRIVER_MEMORY_INFO_VER_3 NVAPI_RECORD_VERSION(NV_DISPLAY_DRIVER_MEMORY_INFO_V3, 3)

NVAPI_EXPORT NvAPI_Status NvAPI_Initialize();
NVAPI_EXPORT NvAPI_Status NvAPI_Unload();
NVAPI_EXPORT NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text);
NVAPI_EXPORT NvAPI_Status NvAPI_EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                                 NvU32* gpuCount);
NVAPI_EXPORT NvAPI_Status NvAPI_SYS_GetDriverAndBranchVersion(NvU32* driverVersion,
                                                              NvAPI_ShortString buildBranch);
NVAPI_EXPORT NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name);
NVAPI_EXPORT NvAPI_Status NvAPI_GPU_GetDynamicPstatesInfoEx(NvPhysicalGpuHandle gpu,
                                                            NV_GPU_DYNAMIC_PSTATES_INFO_EX* info);
NVAPI_EXPORT NvAPI_Status NvAPI_GPU_GetMemoryInfo(NvPhysicalGpuHandle gpu,
                                                  NV_DISPLAY_DRIVER_MEMORY_INFO_V3* info);

}  // extern "C"

static_assert(sizeof(NV_GPU_DYNAMIC_PSTATES_INFO_EX) == 72, "the driver reads 72 bytes of this record");
static_assert(sizeof(NV_DISPLAY_DRIVER_MEMORY_INFO_V3) == 32, "the driver reads 32 bytes of this record");
