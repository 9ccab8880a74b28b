// The entry points each backend of the streaming kernels defines (StreamingKernelsImpl.h), declared once
// for both backend namespaces so that the dispatch can call either.
#pragma once

#include <cstdint>

#include "VoxelHashData.h"
#include "VoxelStreamingData.h"

// Moves voxel blocks between the hash and a swap buffer, with one pass that changes the hash and a
// later one that copies voxels. Going out, QueueBlocks lists entry indexes, pass 1 removes those
// it can and writes descriptors, and pass 2 finds the voxels through them. Going in, pass 1
// inserts blocks and marks them, and pass 2 skips unmarked ones. The queue counter also counts
// entries that did not fit, so the count given to pass 1 must be limited to the capacity.
#define QUOR_STREAMING_ENTRY_POINTS                                                                         \
  void QueueBlocks(const SceneData& s, const HashParams& p, uint32_t sliceSize, uint32_t sliceStart,        \
                   float radius, float3 centre, uint32_t* queueCounter, uint32_t* queue, uint32_t capacity, \
                   uint32_t* outsideGrid);                                                                  \
  void DeviceToSwapBufferPass1(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& out,         \
                               uint32_t count, const uint32_t* queue, uint32_t* outCounter);                \
  void DeviceToSwapBufferPass2(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& out,         \
                               uint32_t count, Voxel_sdf32* const* sdfTo, Voxel_color* const* colorTo);     \
  void SwapBufferToDevicePass1(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& in,          \
                               uint32_t count, uint32_t* success);                                          \
  void SwapBufferToDevicePass2(const SceneData& s, const HashParams& p, const VoxelSwapBuffer& in,          \
                               uint32_t count);

namespace StreamingKernels {
namespace cpu {
QUOR_STREAMING_ENTRY_POINTS
}
namespace cuda {
QUOR_STREAMING_ENTRY_POINTS
}
}  // namespace StreamingKernels

#undef QUOR_STREAMING_ENTRY_POINTS
