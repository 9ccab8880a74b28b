// Device choice and status names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "peer/Peer.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

namespace gpu = Quor::gpu;

// Each row ties one number to its enumerator and its printed name. The loop checks the two links
// separately: the cast catches an enumerator that was renumbered, and StatusName catches a name
// attached to the wrong number.
TEST(StatusTest, NamesAndNumbersFollowTheCuda8Runtime)
{
  struct Case {
    int number;
    gpu::Status status;
    const char* name;
  };
  const Case cases[] = {
      {0, gpu::cudaSuccess, "cudaSuccess"},
      {2, gpu::cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
      {9, gpu::cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration"},
      {11, gpu::cudaErrorInvalidValue, "cudaErrorInvalidValue"},
      {12, gpu::cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue"},
      {16, gpu::cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer"},
      {17, gpu::cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer"},
      {21, gpu::cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection"},
      {30, gpu::cudaErrorUnknown, "cudaErrorUnknown"},
      {33, gpu::cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle"},
      {35, gpu::cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver"},
      {51, gpu::cudaErrorPeerAccessNotEnabled, "cudaErrorPeerAccessNotEnabled"},
      {54, gpu::cudaErrorDeviceAlreadyInUse, "cudaErrorDeviceAlreadyInUse"},
      {80, gpu::cudaErrorNvlinkUncorrectable, "cudaErrorNvlinkUncorrectable"},
      {127, gpu::cudaErrorStartupFailure, "cudaErrorStartupFailure"},
      {10000, gpu::cudaErrorApiFailureBase, "cudaErrorApiFailureBase"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.number) << c.name;
    // StatusName takes the plain number, not the enum, so a number with no enumerator can be asked
    // for too, as the next loop does.
    EXPECT_STREQ(gpu::StatusName(c.number), c.name);
  }
  // Numbers CUDA 8 does not declare, the gaps between declared ones included.
  for (int undeclared : {-1, 52, 53, 81, 126, 128, 999, 9999, 10001}) {
    EXPECT_STREQ(gpu::StatusName(undeclared), "<unknown>") << undeclared;
  }
}

// ChooseDevice receives the environment value, the build flag and the device count as arguments,
// so every row gives the same answer on any machine, with or without a GPU.
TEST(DeviceTest, ChoiceFollowsBuildDeviceCountAndEnvironment)
{
  struct Case {
    const char* env;
    bool built;
    int count;
    gpu::DeviceType expected;
  };
  // CUDA needs both a CUDA build and a count above zero; "cuda" cannot force it when the count is
  // 0, and a count of -1 is treated like none. Once both hold, only "cpu" in any letter case
  // switches to the CPU. The whole word must match: "cp" and "cpus" leave CUDA chosen.
  const Case cases[] = {
      {nullptr, true, 1, gpu::DeviceType::CUDA}, {"", true, 2, gpu::DeviceType::CUDA},
      {"cuda", true, 1, gpu::DeviceType::CUDA},  {"cpu", true, 1, gpu::DeviceType::CPU},
      {"CPU", true, 1, gpu::DeviceType::CPU},    {"Cpu", true, 4, gpu::DeviceType::CPU},
      {"cpus", true, 1, gpu::DeviceType::CUDA},  {"cp", true, 1, gpu::DeviceType::CUDA},
      {nullptr, true, 0, gpu::DeviceType::CPU},  {"cuda", true, 0, gpu::DeviceType::CPU},
      {nullptr, false, 3, gpu::DeviceType::CPU}, {nullptr, true, -1, gpu::DeviceType::CPU},
  };
  for (const Case& c : cases) {
    const gpu::Device d = gpu::ChooseDevice(c.env, c.built, c.count);
    // A null char pointer must not be streamed, so an unset variable is printed as "(unset)".
    EXPECT_EQ(d.Type(), c.expected) << (c.env ? c.env : "(unset)") << " built=" << c.built
                                    << " count=" << c.count;
    // The choice is the first device even when the count is 2.
    if (d.IsCUDA()) {
      EXPECT_EQ(d.Id(), 0);
    }
  }
}

TEST(DeviceTest, NoDriverMeansNoCudaDeviceAndTheCpu)
{
  // These machines have no GPU and no driver: the runtime's error 35 must give a count of 0.
  EXPECT_EQ(gpu::CudaDeviceCount(), 0);
  EXPECT_TRUE(gpu::GetDefaultDevice().IsCPU());
  EXPECT_EQ(gpu::GetDefaultDevice().ToString(), "CPU");
  // A Device is only a type and an index here: CUDA:1 can be built and printed although the count
  // above is 0.
  EXPECT_EQ(gpu::Device(gpu::DeviceType::CUDA, 1).ToString(), "CUDA:1");
  // Every library of the process sees the same choice.
  EXPECT_EQ(QuorGpuPeer::DeviceSeen(), gpu::GetDefaultDevice());
#if defined(QUOR_WITH_CUDA)
  // The library's answer must agree with the macro this test is compiled with.
  EXPECT_TRUE(gpu::BuiltWithCuda());
#else
  EXPECT_FALSE(gpu::BuiltWithCuda());
#endif
}

#if defined(QUOR_WITH_CUDA)
// Translation goes by meaning, not by number. Runtime value 1 becomes cudaErrorInvalidValue, which
// is 11 in the table above, and 999 becomes cudaErrorUnknown, which is 30. Values 2 and 35 happen
// to be equal on both sides.
TEST(StatusTest, ToolkitStatusesAreTranslatedByName)
{
  // The installed runtime numbers these differently from CUDA 8.
  EXPECT_EQ(gpu::FromCudaRuntime(1), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::FromCudaRuntime(2), gpu::cudaErrorMemoryAllocation);
  EXPECT_EQ(gpu::FromCudaRuntime(35), gpu::cudaErrorInsufficientDriver);
  EXPECT_EQ(gpu::FromCudaRuntime(100), gpu::cudaErrorNoDevice);
  EXPECT_EQ(gpu::FromCudaRuntime(700), gpu::cudaErrorIllegalAddress);
  EXPECT_EQ(gpu::FromCudaRuntime(719), gpu::cudaErrorLaunchFailure);
  EXPECT_EQ(gpu::FromCudaRuntime(999), gpu::cudaErrorUnknown);
  EXPECT_EQ(gpu::FromCudaRuntime(34), gpu::cudaErrorUnknown);  // cudaErrorStubLibrary: not in CUDA 8
}
#endif
