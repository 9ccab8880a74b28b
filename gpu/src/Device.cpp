/*
 * Decides once whether the process runs on the CPU or on a CUDA device. ProcessDevice combines the
 * QUOR_DEVICE variable, the build type and the device count, and GetDefaultDevice hands out that
 * cached answer.
 */
#include "quorgpu/Device.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ProcessState.h"

#if defined(QUOR_WITH_CUDA)
#include <cuda_runtime_api.h>
#endif

namespace Quor {
namespace gpu {

namespace {

// True for exactly "cpu" in either letter case: "CPU" matches, while "cp" stops at i = 2 and
// "cpu0" fails the end check.
bool ForcesCpu(const char* env)
{
  if (env == nullptr) return false;
  static const char kCpu[] = "cpu";
  size_t i = 0;
  for (; env[i] != '\0' && i < sizeof(kCpu) - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(env[i])) != kCpu[i]) return false;
  }
  return i == sizeof(kCpu) - 1 && env[i] == '\0';
}

}  // namespace

std::string Device::ToString() const
{
  if (IsCPU()) return "CPU";
  return "CUDA:" + std::to_string(id_);
}

bool BuiltWithCuda()
{
#if defined(QUOR_WITH_CUDA)
  return true;
#else
  return false;
#endif
}

int CudaDeviceCount()
{
#if defined(QUOR_WITH_CUDA)
  // Without a driver the runtime answers cudaErrorInsufficientDriver and does not write the count.
  int count = 0;
  if (cudaGetDeviceCount(&count) != ::cudaSuccess) {
    // Clears the error this probe recorded, so that a later GetLastError does not report it.
    cudaGetLastError();
    return 0;
  }
  return count > 0 ? count : 0;
#else
  return 0;
#endif
}

Device ChooseDevice(const char* quorDeviceEnv, bool builtWithCuda, int cudaDeviceCount)
{
  if (ForcesCpu(quorDeviceEnv) || !builtWithCuda || cudaDeviceCount <= 0) return Device(DeviceType::CPU);
  return Device(DeviceType::CUDA, 0);
}

Device GetDefaultDevice() { return detail::ProcessDevice(); }

namespace detail {

const Device& ProcessDevice()
{
  // Runs once, on first use; changing QUOR_DEVICE afterwards has no effect.
  static const Device device = [] {
    const char* env = std::getenv("QUOR_DEVICE");
    // Forcing the CPU never touches the CUDA runtime.
    if (ForcesCpu(env) || !BuiltWithCuda()) return Device(DeviceType::CPU);
    return ChooseDevice(env, true, CudaDeviceCount());
  }();
  return device;
}

}  // namespace detail

}  // namespace gpu
}  // namespace Quor
