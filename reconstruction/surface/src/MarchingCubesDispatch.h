// Picks the marching-cubes launchers of the process's device.
#pragma once

#include "MarchingCubesLaunch.h"
#include "quorgpu/Device.h"

#if QUOR_WITH_CUDA
#define QUOR_MC_CALL(fn, ...) \
  (Quor::gpu::GetDefaultDevice().IsCUDA() ? mc::cuda::fn(__VA_ARGS__) : mc::cpu::fn(__VA_ARGS__))
#else
#define QUOR_MC_CALL(fn, ...) mc::cpu::fn(__VA_ARGS__)
#endif
