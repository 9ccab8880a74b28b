// Bodies of the streaming kernels, written once for both backends: queueing far blocks of one hash slice,
// removing queued blocks from the hash into the output swap buffer, copying their voxels out, inserting
// staged blocks into the hash and copying their voxels in. The parameter block travels with each kernel
// (these kernels read no constant), so that this family needs no constant copy of its own.
#pragma once

#include <cmath>
#include <cstdint>

#include "VoxelHashDevice.h"
#include "VoxelStreamingData.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"

namespace VoxelStreaming {

namespace gpu = Quor::gpu;
using namespace VoxelHash;

// Whether the chunk that files a block (its corner divided by the extent) lies inside the chunk grid.
QUOR_HOST_DEVICE inline bool BlockChunkInGrid(const HashParams& p, int3 b)
{
  const int3 c = WorldToChunks(p, BlockCorner(p, b));
  const int3 m = p.m_streamingMinGridPos, d = p.m_streamingGridDimensions;
  return c.x >= m.x && c.y >= m.y && c.z >= m.z && c.x < m.x + d.x && c.y < m.y + d.y && c.z < m.z + d.z;
}

// One thread per entry of the slice: an allocated entry whose block corner lies strictly farther than
// the radius from the centre is queued. A block whose chunk lies outside the grid has no place on the
// host: it stays on the device and is only counted.
struct QueueBlocksKernel {
  SceneData s;
  HashParams p;
  uint32_t sliceStart;
  uint32_t sliceSize;
  float radius;
  float3 centre;
  uint32_t* queueCounter;
  uint32_t* queue;
  uint32_t capacity;
  uint32_t* outsideGrid;

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint64_t e = static_cast<uint64_t>(sliceStart) + static_cast<uint64_t>(i);
    if (i >= sliceSize || e >= 2ull * p.m_hashNumBuckets) return;
    const BlockIndex entry = s.d_hash[e];
    if (entry.firstVoxel < 0) return;
    const float3 d = BlockCorner(p, entry.blockPos) - centre;
    if (!(sqrtf(d.x * d.x + d.y * d.y + d.z * d.z) > radius)) return;
    if (!BlockChunkInGrid(p, entry.blockPos)) {
      (void)gpu::AtomicAdd(outsideGrid, 1u);
      return;
    }
    const uint32_t at = gpu::AtomicAdd(queueCounter, 1u);
    if (at < capacity) queue[at] = static_cast<uint32_t>(e);
  }
};

// One thread per queued entry: the entry leaves the hash when the locks it needs are free. An entry
// that heads a collision list in its home bucket's last slot cannot leave while the list exists; its
// thread lets the bucket lock go at once, so that the list's elements (which need that lock) can leave
// in the same pass and the head, its list gone, in the next one. A thread that removes nothing likewise
// releases the lock it took.
struct DeviceToSwapBufferPass1Kernel {
  SceneData s;
  HashParams p;
  uint32_t count;
  const uint32_t* queue;
  uint32_t* outCounter;
  BlockDesc* out;

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    if (i >= count) return;
    const uint32_t e = queue[i];
    const uint32_t slotBucket = e / 2u;
    if (!TryLock(s.d_hashBucketMutex, slotBucket)) return;
    const BlockIndex entry = s.d_hash[e];
    if (entry.firstVoxel < 0) {
      Unlock(s.d_hashBucketMutex, slotBucket);
      return;
    }
    const uint32_t home = HashBucket(p.m_hashNumBuckets, entry.blockPos);
    bool removed = false;
    if (home == slotBucket) {
      if (entry.listOffset != 0) {
        Unlock(s.d_hashBucketMutex, slotBucket);
        return;
      }
      removed = DeleteHashEntry(p, s, e);
    } else {
      if (!TryLock(s.d_hashBucketMutex, home)) {
        Unlock(s.d_hashBucketMutex, slotBucket);
        return;
      }
      removed = DeleteHashEntry(p, s, e);
      if (!removed) Unlock(s.d_hashBucketMutex, home);
    }
    if (!removed) {
      Unlock(s.d_hashBucketMutex, slotBucket);
      return;
    }
    BlockDesc d;
    d.blockPos = entry.blockPos;
    d.firstVoxel = entry.firstVoxel;
    d.inserted = 0;
    d.labelMask = entry.labelMask;
    out[gpu::AtomicAdd(outCounter, 1u)] = d;
  }
};

// Thread t of `step` copies elements t, t + step, ... below n of a block from `from` to `to`; the moving
// form leaves `cleared` behind in `from`. The CPU runs a block on one thread (step 1),
// where the constant step lets the compiler turn the loop into vector copies.
template <class T>
QUOR_HOST_DEVICE inline void CopyBlockVoxels(T* __restrict__ to, const T* __restrict__ from, unsigned t,
                                             unsigned step, unsigned n)
{
  if (step == 1) {
    for (unsigned v = 0; v < n; ++v) to[v] = from[v];
    return;
  }
  for (unsigned v = t; v < n; v += step) to[v] = from[v];
}

template <class T>
QUOR_HOST_DEVICE inline void MoveBlockVoxels(T* __restrict__ to, T* __restrict__ from, unsigned t,
                                             unsigned step, unsigned n, const T cleared)
{
  if (step == 1) {
    for (unsigned v = 0; v < n; ++v) {
      to[v] = from[v];
      from[v] = cleared;
    }
    return;
  }
  for (unsigned v = t; v < n; v += step) {
    to[v] = from[v];
    from[v] = cleared;
  }
}

// Thread block k per removed block: its voxels (and colour voxels) go to the output buffer and are
// cleared on the device, as a block on the free stack must be. With `sdfTo` given they go to sdfTo[k]
// and colorTo[k] instead: the CPU backend, whose device memory is host memory, writes them straight
// into the room made for them in their host chunks.
struct DeviceToSwapBufferPass2Kernel {
  SceneData s;
  const BlockDesc* desc;
  Voxel_sdf32* sdfOut;
  Voxel_color* colorOut;
  int colorVoxelsPerBlock;  // 512 N^3, 0 without colour
  Voxel_sdf32* const* sdfTo;
  Voxel_color* const* colorTo;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const size_t k = t.blockIdx.x;
    const size_t first = static_cast<size_t>(desc[k].firstVoxel);
    MoveBlockVoxels(sdfTo != nullptr ? sdfTo[k] : sdfOut + k * kVoxelsPerBlock, s.d_SDFBlocks + first, t.rank,
                    t.count, static_cast<unsigned>(kVoxelsPerBlock), ClearedVoxel());
    if (colorVoxelsPerBlock > 0) {
      const size_t cfirst = first / kVoxelsPerBlock * static_cast<size_t>(colorVoxelsPerBlock);
      Voxel_color clearedColor;
      clearedColor.r = clearedColor.g = clearedColor.b = clearedColor.weight = 0;
      MoveBlockVoxels(
          colorTo != nullptr ? colorTo[k] : colorOut + k * static_cast<size_t>(colorVoxelsPerBlock),
          s.d_colorBlocks + cfirst, t.rank, t.count, static_cast<unsigned>(colorVoxelsPerBlock),
          clearedColor);
    }
  }
};

// One thread per staged block not inserted yet: a hash entry with its position and label mask.
struct SwapBufferToDevicePass1Kernel {
  SceneData s;
  HashParams p;
  BlockDesc* desc;
  uint32_t count;
  uint32_t* success;

  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    if (i >= count) return;
    BlockDesc& d = desc[i];
    if (d.inserted == 1) return;
    int firstVoxel = -1;
    if (!InsertHashEntry(p, s, d.blockPos, d.labelMask, &firstVoxel)) return;
    d.firstVoxel = firstVoxel;
    d.inserted = 1;
    (void)gpu::AtomicAdd(success, 1u);
  }
};

// Thread block k per staged block: an inserted block's voxels go to its new place.
struct SwapBufferToDevicePass2Kernel {
  SceneData s;
  const Voxel_sdf32* sdfIn;
  const Voxel_color* colorIn;
  const BlockDesc* desc;
  int colorVoxelsPerBlock;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const size_t k = t.blockIdx.x;
    const BlockDesc d = desc[k];
    if (d.inserted != 1) return;
    const size_t first = static_cast<size_t>(d.firstVoxel);
    CopyBlockVoxels(s.d_SDFBlocks + first, sdfIn + k * kVoxelsPerBlock, t.rank, t.count,
                    static_cast<unsigned>(kVoxelsPerBlock));
    if (colorVoxelsPerBlock > 0) {
      const size_t cfirst = first / kVoxelsPerBlock * static_cast<size_t>(colorVoxelsPerBlock);
      CopyBlockVoxels(s.d_colorBlocks + cfirst, colorIn + k * static_cast<size_t>(colorVoxelsPerBlock),
                      t.rank, t.count, static_cast<unsigned>(colorVoxelsPerBlock));
    }
  }
};

}  // namespace VoxelStreaming
