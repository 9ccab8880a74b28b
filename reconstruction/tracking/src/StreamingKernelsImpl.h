// The launches of the streaming kernels, written once: StreamingKernelsCPU.cpp compiles them with g++
// (the layer's worker threads), StreamingKernelsCUDA.cu with nvcc (CUDA kernels).
#pragma once

#include "StreamingBackends.h"
#include "StreamingKernels.h"
#include "quorgpu/Launch.h"

namespace StreamingKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;
using namespace VoxelStreaming;

namespace {
// One item per thread in 64-thread blocks: these bodies take locks and atomics and do not vectorise.
// On the CPU a small launch (the per-frame slice of the table, a small transfer) runs on the calling
// thread: its work takes microseconds, waking the workers would take longer and, on a busy machine,
// much longer.
#if QUOR_BACKEND_CPU
constexpr int64_t kInlineItems = 16384;
#endif

template <class F>
void ForEachItem(int64_t n, F f)
{
  if (n <= 0) return;
#if QUOR_BACKEND_CPU
  if (n <= kInlineItems) {
    for (int64_t i = 0; i < n; ++i) f(i);
    return;
  }
#endif
  (void)gpu::Launch(gpu::Dim3(gpu::DivUp(static_cast<uint64_t>(n), 64)), gpu::Dim3(64),
                    [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                      const int64_t i = static_cast<int64_t>(t.blockIdx.x) * t.count + t.rank;
                      if (i < n) f(i);
                    });
}

// Threads per copied block: 512 on CUDA; one on the CPU, where a worker copies a whole block in order.
#if QUOR_BACKEND_CPU
constexpr unsigned kCopyThreads = 1;
#else
constexpr unsigned kCopyThreads = 512;
#endif

int ColorVoxelsPerBlock(const HashParams& p)
{
  return p.m_colorInformation ? kVoxelsPerBlock * p.m_colorVoxelsPerVoxel : 0;
}
}  // namespace

void QueueBlocks(const SceneData& s, const HashParams& p, uint32_t sliceSize, uint32_t sliceStart,
                 float radius, float3 centre, uint32_t* queueCounter, uint32_t* queue, uint32_t capacity,
                 uint32_t* outsideGrid)
{
  if (sliceSize == 0) return;
  ForEachItem(sliceSize, QueueBlocksKernel{s, p, sliceStart, sliceSize, radius, centre, queueCounter, queue,
                                           capacity, outsideGrid});
}

void DeviceToSwapBufferPass1(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& out,
                             uint32_t count, const uint32_t* queue, uint32_t* outCounter)
{
  ForEachItem(count, DeviceToSwapBufferPass1Kernel{s, p, count, queue, outCounter, out.desc_});
}

#if QUOR_BACKEND_CPU
// Blocks a CPU copy pass moves on the calling thread (a quarter of a megabyte of voxels and colours).
constexpr uint32_t kInlineBlocks = 32;
#endif

template <class K>
void CopyBlocks(uint32_t count, const K& kernel)
{
#if QUOR_BACKEND_CPU
  if (count <= kInlineBlocks) {
    gpu::KernelIndex idx{};
    idx.blockDim = gpu::Dim3(1);
    idx.gridDim = gpu::Dim3(count);
    idx.count = 1;
    for (uint32_t k = 0; k < count; ++k) {
      idx.blockIdx = gpu::Dim3(k);
      kernel(idx);
    }
    return;
  }
#endif
  (void)gpu::Launch(gpu::Dim3(count), gpu::Dim3(kCopyThreads), kernel);
}

void DeviceToSwapBufferPass2(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& out,
                             uint32_t count, Voxel_sdf32* const* sdfTo, Voxel_color* const* colorTo)
{
  if (count == 0) return;
  CopyBlocks(count, DeviceToSwapBufferPass2Kernel{s, out.desc_, reinterpret_cast<Voxel_sdf32*>(out.sdf_),
                                                  reinterpret_cast<Voxel_color*>(out.color_),
                                                  ColorVoxelsPerBlock(p), sdfTo, colorTo});
}

void SwapBufferToDevicePass1(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& in,
                             uint32_t count, uint32_t* success)
{
  ForEachItem(count, SwapBufferToDevicePass1Kernel{s, p, in.desc_, count, success});
}

void SwapBufferToDevicePass2(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& in,
                             uint32_t count)
{
  if (count == 0) return;
  CopyBlocks(count, SwapBufferToDevicePass2Kernel{s, reinterpret_cast<const Voxel_sdf32*>(in.sdf_),
                                                  reinterpret_cast<const Voxel_color*>(in.color_), in.desc_,
                                                  ColorVoxelsPerBlock(p)});
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace StreamingKernels
