/*
 * Pins down what callers may rely on when no driver is present: which status each call returns,
 * and that failing queries write nothing. Outputs are preset to recognisable values before a call
 * and compared afterwards, with a fill pattern for the text buffers. Argument checks and message
 * texts run from tables, one row per case, so a new case needs only a new row.
 */
#include "NvApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Fills a short string with a recognisable pattern, so a test can see whether a call wrote into it.
void Poison(NvAPI_ShortString s)
{
  // The pattern fills all but the last byte, which holds the terminator. The buffer is thus a
  // valid C string, and even a lone terminator written at the front would show.
  std::memset(s, 'x', NVAPI_SHORT_STRING_MAX - 1);
  s[NVAPI_SHORT_STRING_MAX - 1] = '\0';
}

bool Poisoned(const NvAPI_ShortString s)
{
  for (int i = 0; i < NVAPI_SHORT_STRING_MAX - 1; ++i)
    if (s[i] != 'x') return false;
  return s[NVAPI_SHORT_STRING_MAX - 1] == '\0';
}

}  // namespace

TEST(NvApiStandIn, RecordVersionWordsCarryLayoutVersionAndSize)
{
  // The upper 16 bits hold the layout version and the lower 16 the record's size: 0x10048 is
  // version 1 with 0x48 = 72 bytes, 0x30020 is version 3 with 0x20 = 32 bytes. A changed field
  // that alters the size fails here.
  EXPECT_EQ(NV_GPU_DYNAMIC_PSTATES_INFO_EX_VER, 0x10048u);
  EXPECT_EQ(NV_DISPLAY_DRIVER_MEMORY_INFO_VER_3, 0x30020u);
}

TEST(NvApiStandIn, InterfaceIsNotAvailable)
{
  EXPECT_EQ(NvAPI_Initialize(), NVAPI_LIBRARY_NOT_FOUND);
  // A failed initialisation leaves nothing loaded, also when it is tried again.
  EXPECT_EQ(NvAPI_Initialize(), NVAPI_LIBRARY_NOT_FOUND);
  EXPECT_EQ(NvAPI_Unload(), NVAPI_API_NOT_INITIALIZED);
}

// Every query fails and leaves its outputs as they were: callers read their preset values afterwards.
TEST(NvApiStandIn, QueriesFailWithoutTouchingTheirOutputs)
{
  // The result is ignored on purpose: the queries below must behave the same after a failed start.
  NvAPI_Initialize();
  NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
  // A preset other than zero, so that a call that merely clears the count is noticed as well.
  NvU32 count = 7;
  EXPECT_EQ(NvAPI_EnumPhysicalGPUs(handles, &count), NVAPI_API_NOT_INITIALIZED);
  EXPECT_EQ(count, 7u);
  for (NvPhysicalGpuHandle h : handles) EXPECT_EQ(h, nullptr);

  NvU32 version = 0;
  NvAPI_ShortString branch;
  Poison(branch);
  EXPECT_EQ(NvAPI_SYS_GetDriverAndBranchVersion(&version, branch), NVAPI_API_NOT_INITIALIZED);
  EXPECT_EQ(version, 0u);
  EXPECT_TRUE(Poisoned(branch));

  NvAPI_ShortString name;
  Poison(name);
  EXPECT_EQ(NvAPI_GPU_GetFullName(handles[0], name), NVAPI_API_NOT_INITIALIZED);
  EXPECT_TRUE(Poisoned(name));

  NV_GPU_DYNAMIC_PSTATES_INFO_EX load{};
  load.version = NV_GPU_DYNAMIC_PSTATES_INFO_EX_VER;
  // 55 is set in the first entry only, as a sample that must survive the failing call.
  load.utilization[0].percentage = 55;
  EXPECT_EQ(NvAPI_GPU_GetDynamicPstatesInfoEx(handles[0], &load), NVAPI_API_NOT_INITIALIZED);
  EXPECT_EQ(load.utilization[0].percentage, 55u);

  NV_DISPLAY_DRIVER_MEMORY_INFO_V3 memory{};
  memory.version = NV_DISPLAY_DRIVER_MEMORY_INFO_VER_3;
  memory.dedicatedVideoMemory = 1234;
  EXPECT_EQ(NvAPI_GPU_GetMemoryInfo(handles[0], &memory), NVAPI_API_NOT_INITIALIZED);
  EXPECT_EQ(memory.dedicatedVideoMemory, 1234u);
}

TEST(NvApiStandIn, MissingOutputsAreInvalidArguments)
{
  NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
  NvU32 count = 0;
  NvAPI_ShortString text;
  // Each row wraps one call in a closure that leaves out a single output, so every null check is
  // reached separately. The closures capture the locals by reference and run while these are still
  // in scope.
  const struct {
    const char* call;
    std::function<NvAPI_Status()> run;
  } cases[] = {
      {"EnumPhysicalGPUs without handles", [&] { return NvAPI_EnumPhysicalGPUs(nullptr, &count); }},
      {"EnumPhysicalGPUs without count", [&] { return NvAPI_EnumPhysicalGPUs(handles, nullptr); }},
      {"GetDriverAndBranchVersion without version",
       [&] { return NvAPI_SYS_GetDriverAndBranchVersion(nullptr, text); }},
      {"GetDriverAndBranchVersion without branch",
       [&] { return NvAPI_SYS_GetDriverAndBranchVersion(&count, nullptr); }},
      {"GetFullName without name", [&] { return NvAPI_GPU_GetFullName(handles[0], nullptr); }},
      {"GetDynamicPstatesInfoEx without record",
       [&] { return NvAPI_GPU_GetDynamicPstatesInfoEx(handles[0], nullptr); }},
      {"GetMemoryInfo without record", [&] { return NvAPI_GPU_GetMemoryInfo(handles[0], nullptr); }},
      {"GetErrorMessage without text", [&] { return NvAPI_GetErrorMessage(NVAPI_ERROR, nullptr); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), NVAPI_INVALID_ARGUMENT) << c.call;
}

TEST(NvApiStandIn, ErrorMessagesNameTheStatus)
{
  // The last row casts a number that matches no named status, which exercises the fallback text.
  const struct {
    NvAPI_Status status;
    const char* text;
  } cases[] = {
      {NVAPI_OK, "success"},
      {NVAPI_ERROR, "generic error"},
      {NVAPI_LIBRARY_NOT_FOUND, "NVIDIA driver interface not available"},
      {NVAPI_API_NOT_INITIALIZED, "NVIDIA driver interface not initialized"},
      {NVAPI_INVALID_ARGUMENT, "invalid argument"},
      {static_cast<NvAPI_Status>(-12345), "unknown status"},
  };
  for (const auto& c : cases) {
    NvAPI_ShortString text;
    // With the pattern in place, the comparison passes only if the call wrote its own terminator
    // right after the text.
    Poison(text);
    EXPECT_EQ(NvAPI_GetErrorMessage(c.status, text), NVAPI_OK);
    EXPECT_STREQ(text, c.text) << "status " << c.status;
  }
}
