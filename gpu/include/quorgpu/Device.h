// The device the GPU libraries run on, chosen once per process.
//
// The CUDA backend is chosen when the libraries were built with it and the CUDA runtime reports a device;
// otherwise, or when the environment variable QUOR_DEVICE is "cpu", everything runs on CPU threads.
// Memory functions, buffers and the dispatch of every kernel family follow the same choice, so device
// pointers and kernels never come from different backends.
#pragma once

#include <string>

#include "QuorGpuStateExport.h"

namespace Quor {
namespace gpu {

enum class DeviceType : int { CPU = 0, CUDA = 1 };

class Device {
public:
  constexpr Device() = default;
  constexpr explicit Device(DeviceType type, int id = 0) : type_(type), id_(id) {}

  constexpr DeviceType Type() const { return type_; }
  constexpr int Id() const { return id_; }
  constexpr bool IsCPU() const { return type_ == DeviceType::CPU; }
  constexpr bool IsCUDA() const { return type_ == DeviceType::CUDA; }
  // "CPU" or "CUDA:<id>".
  QUOR_GPU_STATE_API std::string ToString() const;

  constexpr bool operator==(const Device& o) const { return type_ == o.type_ && id_ == o.id_; }
  constexpr bool operator!=(const Device& o) const { return !(*this == o); }

private:
  DeviceType type_ = DeviceType::CPU;
  int id_ = 0;
};

// True when this build carries the CUDA backend.
QUOR_GPU_STATE_API bool BuiltWithCuda();

// Number of CUDA devices the runtime reports; 0 without the CUDA backend, without a driver (the runtime
// then answers cudaErrorInsufficientDriver and leaves the count unwritten) or without a device.
QUOR_GPU_STATE_API int CudaDeviceCount();

// The selection rule on its own: `quorDeviceEnv` is the value of QUOR_DEVICE (may be null). "cpu", in any
// letter case, forces the CPU; any other value, or none, picks CUDA device 0 when the backend is built
// and at least one device answers.
QUOR_GPU_STATE_API Device ChooseDevice(const char* quorDeviceEnv, bool builtWithCuda, int cudaDeviceCount);

// The process-wide device: ChooseDevice over the environment, evaluated on first use (thread-safe) and
// kept for the life of the process.
QUOR_GPU_STATE_API Device GetDefaultDevice();

}  // namespace gpu
}  // namespace Quor

// The one backend choice of the kernel families. Each family defines its entry points twice, in the
// namespaces cpu and cuda (its *Backends.h declares both); a call goes to the CUDA one when the process
// runs on CUDA and to the CPU one otherwise, and without the CUDA backend only the CPU one exists (the
// CUDA call is not even named, so it needs no definition).
//   QUOR_GPU_SELECT(cudaCall, cpuCall)  the call of the process's backend, as an expression.
//   QUOR_GPU_CALL(family, Bar(a, b))    family::cuda::Bar(a, b) or family::cpu::Bar(a, b), as an expression.
//   QUOR_GPU_DISPATCH(Bar(a, b))        the body of a dispatch function written inside the family's
//                                       namespace: returns cuda::Bar(a, b) or cpu::Bar(a, b).
//   QUOR_GPU_ON_CUDA()                  the choice itself (false without the CUDA backend), for paths that
//                                       differ by backend beyond one call (a CPU-only form of a pass, device
//                                       memory that is host memory).
#if defined(QUOR_WITH_CUDA)
#define QUOR_GPU_ON_CUDA() (::Quor::gpu::GetDefaultDevice().IsCUDA())
#define QUOR_GPU_SELECT(cudaCall, cpuCall) (QUOR_GPU_ON_CUDA() ? (cudaCall) : (cpuCall))
#else
#define QUOR_GPU_ON_CUDA() false
#define QUOR_GPU_SELECT(cudaCall, cpuCall) (cpuCall)
#endif
#define QUOR_GPU_CALL(family, call) QUOR_GPU_SELECT(family::cuda::call, family::cpu::call)
#define QUOR_GPU_DISPATCH(call) return QUOR_GPU_SELECT(cuda::call, cpu::call)
