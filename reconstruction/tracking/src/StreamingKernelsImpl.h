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
template <class F>
void ForEachItem(int64_t n, F f)
{
  if (n <= 0) return;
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

void DeviceToSwapBufferPass2(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& out,
                             uint32_t count)
{
  if (count == 0) return;
  (void)gpu::Launch(
      gpu::Dim3(count), gpu::Dim3(kCopyThreads),
      DeviceToSwapBufferPass2Kernel{s, out.desc_, reinterpret_cast<Voxel_sdf32*>(out.sdf_),
                                    reinterpret_cast<Voxel_color*>(out.color_), ColorVoxelsPerBlock(p)});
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
  (void)gpu::Launch(gpu::Dim3(count), gpu::Dim3(kCopyThreads),
                    SwapBufferToDevicePass2Kernel{s, reinterpret_cast<const Voxel_sdf32*>(in.sdf_),
                                                  reinterpret_cast<const Voxel_color*>(in.color_), in.desc_,
                                                  ColorVoxelsPerBlock(p)});
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace StreamingKernels
