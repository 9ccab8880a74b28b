// The NVIDIA queries against two drivers: the platform's stand-in, which is never available, and a
// scripted driver defined here that takes the stand-in's place while a test installs it. The scripted
// functions shadow the stand-in's for this binary; without a script they hand every call on to it.
#include "NVIDIAGraphicsCardAPI.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ScriptedDriver {
  NvAPI_Status initialize = NVAPI_OK;
  NvAPI_Status unload = NVAPI_OK;
  NvU32 gpuCount = 0;
  NvU32 driverVersion = 0;
  // Per GPU (the handle is the index plus one); a GPU without an entry fails every query.
  std::vector<std::string> names;  // written with all 64 bytes when 64 long (no terminator)
  std::vector<NvU32> loads;
  std::vector<std::pair<NvU32, NvU32>> memory;  // dedicated, currently available (KB)
  std::vector<std::size_t> queriedGpus;
};

ScriptedDriver* g_driver = nullptr;

template <class F>
F StandIn(const char* name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The GPU index of a handle, or -1 when the script has no such GPU.
long GpuOf(NvPhysicalGpuHandle gpu)
{
  const long i = static_cast<long>(reinterpret_cast<std::uintptr_t>(gpu)) - 1;
  g_driver->queriedGpus.push_back(static_cast<std::size_t>(i));
  return i >= 0 && static_cast<NvU32>(i) < g_driver->gpuCount ? i : -1;
}

class ScriptedDriverTest : public ::testing::Test {
protected:
  void SetUp() override { g_driver = &driver; }
  void TearDown() override { g_driver = nullptr; }
  ScriptedDriver driver;
};

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kPrintedLine(R"(Nv_GetError: NVIDIAGraphicsCardAPI\.cpp : \d+ (.*))");

}  // namespace

extern "C" {

NvAPI_Status NvAPI_Initialize()
{
  if (!g_driver) return StandIn<NvAPI_Status (*)()>("NvAPI_Initialize")();
  return g_driver->initialize;
}

NvAPI_Status NvAPI_Unload()
{
  if (!g_driver) return StandIn<NvAPI_Status (*)()>("NvAPI_Unload")();
  return g_driver->unload;
}

NvAPI_Status NvAPI_EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* gpuCount)
{
  if (!g_driver)
    return StandIn<NvAPI_Status (*)(NvPhysicalGpuHandle*, NvU32*)>("NvAPI_EnumPhysicalGPUs")(handles,
                                                                                             gpuCount);
  if (g_driver->initialize != NVAPI_OK) return NVAPI_API_NOT_INITIALIZED;
  // A driver may report more GPUs than the table holds; it fills only the table.
  for (NvU32 i = 0; i < g_driver->gpuCount && i < NVAPI_MAX_PHYSICAL_GPUS; ++i)
    handles[i] = reinterpret_cast<NvPhysicalGpuHandle>(static_cast<std::uintptr_t>(i + 1));
  *gpuCount = g_driver->gpuCount;
  return NVAPI_OK;
}

NvAPI_Status NvAPI_SYS_GetDriverAndBranchVersion(NvU32* driverVersion, NvAPI_ShortString buildBranch)
{
  if (!g_driver)
    return StandIn<NvAPI_Status (*)(NvU32*, char*)>("NvAPI_SYS_GetDriverAndBranchVersion")(driverVersion,
                                                                                           buildBranch);
  if (g_driver->driverVersion == 0) return NVAPI_ERROR;
  *driverVersion = g_driver->driverVersion;
  std::memset(buildBranch, 'b', NVAPI_SHORT_STRING_MAX);  // unterminated: the caller must not read it
  return NVAPI_OK;
}

NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name)
{
  if (!g_driver)
    return StandIn<NvAPI_Status (*)(NvPhysicalGpuHandle, char*)>("NvAPI_GPU_GetFullName")(gpu, name);
  const long i = GpuOf(gpu);
  if (i < 0 || static_cast<std::size_t>(i) >= g_driver->names.size()) {
    std::memset(name, '?', NVAPI_SHORT_STRING_MAX);  // a failing driver may scribble on the output
    return NVAPI_ERROR;
  }
  const std::string& n = g_driver->names[static_cast<std::size_t>(i)];
  std::memset(name, 0, NVAPI_SHORT_STRING_MAX);
  std::memcpy(name, n.data(), std::min<std::size_t>(n.size(), NVAPI_SHORT_STRING_MAX));
  return NVAPI_OK;
}

NvAPI_Status NvAPI_GPU_GetDynamicPstatesInfoEx(NvPhysicalGpuHandle gpu, NV_GPU_DYNAMIC_PSTATES_INFO_EX* info)
{
  if (!g_driver)
    return StandIn<NvAPI_Status (*)(NvPhysicalGpuHandle, NV_GPU_DYNAMIC_PSTATES_INFO_EX*)>(
        "NvAPI_GPU_GetDynamicPstatesInfoEx")(gpu, info);
  const long i = GpuOf(gpu);
  if (info->version != 0x10048u) return NVAPI_ERROR;
  if (i < 0 || static_cast<std::size_t>(i) >= g_driver->loads.size()) return NVAPI_ERROR;
  for (auto& u : info->utilization) u = {1, 99};
  info->utilization[0].percentage = g_driver->loads[static_cast<std::size_t>(i)];
  return NVAPI_OK;
}

NvAPI_Status NvAPI_GPU_GetMemoryInfo(NvPhysicalGpuHandle gpu, NV_DISPLAY_DRIVER_MEMORY_INFO_V3* info)
{
  if (!g_driver)
    return StandIn<NvAPI_Status (*)(NvPhysicalGpuHandle, NV_DISPLAY_DRIVER_MEMORY_INFO_V3*)>(
        "NvAPI_GPU_GetMemoryInfo")(gpu, info);
  const long i = GpuOf(gpu);
  if (info->version != 0x30020u) return NVAPI_ERROR;
  if (i < 0 || static_cast<std::size_t>(i) >= g_driver->memory.size()) return NVAPI_ERROR;
  info->dedicatedVideoMemory = g_driver->memory[static_cast<std::size_t>(i)].first;
  info->availableDedicatedVideoMemory = 1;  // the initial figure; not the one in use now
  info->curAvailableDedicatedVideoMemory = g_driver->memory[static_cast<std::size_t>(i)].second;
  return NVAPI_OK;
}

}  // extern "C"

// With the platform's stand-in every call that fails prints its line and the queries answer their
// preset values.
TEST(NVIDIAGraphicsCardAPI, UnavailableDriverIsPrintedAndAnswersPresets)
{
  std::smatch m;
  testing::internal::CaptureStderr();
  NVIDIAGraphicsCardAPI* api = new NVIDIAGraphicsCardAPI();
  std::vector<std::string> printed = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(printed.size(), 2u);  // initialisation and enumeration
  ASSERT_TRUE(std::regex_match(printed[0], m, kPrintedLine)) << printed[0];
  EXPECT_EQ(m[1], "NVIDIA driver interface not available");
  ASSERT_TRUE(std::regex_match(printed[1], m, kPrintedLine)) << printed[1];
  EXPECT_EQ(m[1], "NVIDIA driver interface not initialized");
  EXPECT_NE(printed[0], printed[1]);  // each line names its own call site
  EXPECT_EQ(api->GetGPUCount(), 0u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(api->GetDriverVersion(), 0);
  printed = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(std::regex_match(printed[0], kPrintedLine)) << printed[0];

  // No GPU was enumerated: the name slot stays empty and nothing is asked of the driver.
  testing::internal::CaptureStderr();
  const char* name = api->GetFullName(0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(api->GetFullName(0), name);
  EXPECT_NE(api->GetFullName(63), nullptr);
  EXPECT_EQ(api->GetFullName(64), nullptr);
  EXPECT_EQ(api->GetFullName(-1), nullptr);
  EXPECT_EQ(api->GetLoading(0), 0);
  EXPECT_EQ(api->GetMemoryUsage(0), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Released and freed through the interface, as the monitor does.
  GraphicsCardAPI* base = api;
  testing::internal::CaptureStderr();
  EXPECT_EQ(base->Release(), NVAPI_API_NOT_INITIALIZED);
  printed = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(std::regex_match(printed[0], m, kPrintedLine)) << printed[0];
  EXPECT_EQ(m[1], "NVIDIA driver interface not initialized");
  delete base;
}

TEST_F(ScriptedDriverTest, FiguresOfEachEnumeratedGpu)
{
  driver.gpuCount = 3;
  driver.driverVersion = 53112;
  driver.names = {"GeForce Test 1080", std::string(64, 'N')};
  driver.loads = {37, 100};
  driver.memory = {{8388608, 6291456}, {4096, 4096}};  // 2048 MB in use; none in use

  testing::internal::CaptureStderr();
  NVIDIAGraphicsCardAPI api;
  EXPECT_EQ(api.GetGPUCount(), 3u);
  EXPECT_EQ(api.GetDriverVersion(), 53112);
  EXPECT_STREQ(api.GetFullName(0), "GeForce Test 1080");
  // A name that fills the driver's whole string is cut to the slot's 63 characters and terminated.
  EXPECT_EQ(std::string(api.GetFullName(1)), std::string(63, 'N'));
  EXPECT_EQ(api.GetLoading(0), 37);
  EXPECT_EQ(api.GetLoading(1), 100);
  EXPECT_FLOAT_EQ(api.GetMemoryUsage(0), 2048.0f);
  EXPECT_FLOAT_EQ(api.GetMemoryUsage(1), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // GPU 2 fails every query: each failure prints a line, and the name slot keeps what it held.
  testing::internal::CaptureStderr();
  EXPECT_STREQ(api.GetFullName(2), "");
  EXPECT_EQ(api.GetLoading(2), 0);
  EXPECT_EQ(api.GetMemoryUsage(2), 0.0f);
  driver.names = {};
  EXPECT_STREQ(api.GetFullName(0), "GeForce Test 1080");
  const std::vector<std::string> printed = Lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(printed.size(), 4u);
  for (const std::string& line : printed) EXPECT_TRUE(std::regex_match(line, kPrintedLine)) << line;

  EXPECT_EQ(api.Release(), NVAPI_OK);
}

// Indices beyond the enumerated GPUs never reach the driver, and a count beyond the handle table is cut
// to it.
TEST_F(ScriptedDriverTest, IndicesOutsideTheEnumerationAreNotAsked)
{
  driver.gpuCount = 100;
  driver.names.assign(100, "gpu");
  driver.loads.assign(100, 5);
  driver.memory.assign(100, {2048, 1024});
  NVIDIAGraphicsCardAPI api;
  EXPECT_EQ(api.GetGPUCount(), 64u);
  EXPECT_STREQ(api.GetFullName(63), "gpu");
  EXPECT_EQ(api.GetLoading(63), 5);
  EXPECT_FLOAT_EQ(api.GetMemoryUsage(63), 1.0f);
  driver.queriedGpus.clear();
  EXPECT_EQ(api.GetFullName(64), nullptr);
  EXPECT_EQ(api.GetFullName(-1), nullptr);
  EXPECT_EQ(api.GetLoading(64), 0);
  EXPECT_EQ(api.GetLoading(-1), 0);
  EXPECT_EQ(api.GetMemoryUsage(64), 0.0f);
  EXPECT_EQ(api.GetMemoryUsage(-7), 0.0f);
  EXPECT_TRUE(driver.queriedGpus.empty());

  driver.gpuCount = 1;
  NVIDIAGraphicsCardAPI one;
  driver.queriedGpus.clear();
  EXPECT_STREQ(one.GetFullName(1), "");
  EXPECT_EQ(one.GetLoading(1), 0);
  EXPECT_EQ(one.GetMemoryUsage(1), 0.0f);
  EXPECT_TRUE(driver.queriedGpus.empty());
}
