// The launches of the adaptive octree and its dual marching cubes, included once per backend.
#pragma once

#include "DualMarchingCubesLaunch.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

namespace dmc {
namespace QUOR_BACKEND_NAMESPACE {

using Quor::gpu::Dim3;
using Quor::gpu::Status;

namespace {

// One item per thread in 256-thread blocks. The items read and write through node and list records
// (gathers, atomics, linked lists), which no vector loop helps, so they run as a grid.
template <class F>
struct PerItem {
  F f;
  uint32_t n;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const uint32_t i = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
    if (i < n) f(static_cast<int64_t>(i));
  }
};

template <class F>
Status For(uint32_t n, const F& f)
{
  if (n == 0) return Quor::gpu::cudaSuccess;
#if !QUOR_BACKEND_CUDA
  // The fill's frontiers and the small levels have up to some ten thousand items: on the CPU they run on the
  // calling thread, where waking the pool would cost more than the items (the fill takes up to a
  // hundred passes a build, and on the pool they measured three times slower on a loaded machine).
  constexpr uint32_t kInlineItems = 32768;
  if (n <= kInlineItems) {
    for (uint32_t i = 0; i < n; ++i) f(static_cast<int64_t>(i));
    return Quor::gpu::cudaSuccess;
  }
#endif
  return Quor::gpu::Launch(Dim3(Quor::gpu::DivUp(n, 256u)), Dim3(256), PerItem<F>{f, n});
}

#define DMC_TRY(call)                            \
  do {                                           \
    const Status s_ = (call);                    \
    if (s_ != Quor::gpu::cudaSuccess) return s_; \
  } while (0)

}  // namespace

Status FillBlockDirectory(const DmcVolume& vol, uint32_t side, int3 origin, int32_t* directory)
{
  return For(vol.numOccupied, FillBlockDirectoryKernel{vol, side, origin, directory});
}

Status MarkOccupiedBits(const DmcVolume& vol, uint32_t side, int3 origin, const VirtualPoolView& pool)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
  if (D == 0) return Quor::gpu::cudaSuccess;
  DMC_TRY(For(vol.numOccupied, MarkBlockNodeOccupiedBit{vol, side, origin, pool, D - 1}));
  for (uint32_t k = D - 1; k >= 1; --k) {
    const uint32_t sideAtK = 1u << k;
    DMC_TRY(For(sideAtK * sideAtK * sideAtK, BottomUpMarkOccupiedBit{pool, sideAtK, k}));
  }
  return Quor::gpu::cudaSuccess;
}

Status SplitNodesBySingleDepthBitMask(const OctreePolicy& o, uint32_t first, uint32_t count,
                                      uint8_t depthOfSDFBlock, const VirtualPoolView& pool)
{
  return For(count, SplitNodesBySingleDepthBitMaskKernel{o, first, depthOfSDFBlock, pool});
}

Status PropagateVoxelDataToBlockNode(const DmcVolume& vol, const OctreePolicy& o, int3 origin,
                                     const VirtualPoolView& pool)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
#if QUOR_BACKEND_CUDA
  // Batches of 128 blocks of 8 x 8 x 8 threads, one thread per voxel, each batch finished before the next.
  constexpr uint32_t kBatch = 128;
#else
  // The CPU backend has finished a launch when it returns, so the batches would only add a wait for the
  // slowest block of each: one launch over every block, claimed by the workers as they come free.
  const uint32_t kBatch = vol.numOccupied;
#endif
  for (uint32_t first = 0; first < vol.numOccupied; first += kBatch) {
    const uint32_t n = vol.numOccupied - first < kBatch ? vol.numOccupied - first : kBatch;
    DMC_TRY(Quor::gpu::LaunchBlocks(
        Dim3(n), Dim3(8, 8, 8),
        PropagateVoxelDataToBlockKernel{vol, o, origin, D, pool, vol.numOccupied, first}));
    DMC_TRY(Quor::gpu::DeviceSynchronize());
  }
  return Quor::gpu::GetLastError();
}

Status ComputeNormals(const VirtualPoolView& pool, float3* gradient, int32_t* numEmpty)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock), side = 1u << D;
  DMC_TRY(For(side * side * side, ComputeNormalKernel{pool, D, gradient}));
  return For(side * side * side, ApplyNormalKernel{pool, D, gradient, numEmpty});
}

Status SeedFillFrontier(const VirtualPoolView& pool, uint32_t* state, uint32_t* frontier, uint32_t* count)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock), side = 1u << D;
  DMC_TRY(For(side * side * side, FillStateKernel{pool, D, state}));
  DMC_TRY(For(side * side * side, FrontierSeedKernel{pool, D, state, frontier, count}));
  return Quor::gpu::cudaSuccess;
}

Status PropagateSDF(const VirtualPoolView& pool, float blockSize, int32_t* numEmpty, uint32_t* state,
                    const uint32_t* frontier, uint32_t n)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
  return For(n, PropagateSDFKernel{pool, D, blockSize, numEmpty, state, frontier});
}

Status UpdateNodeCacheStatus(const VirtualPoolView& pool, uint32_t* state, const uint32_t* frontier,
                             uint32_t n)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
  return For(n, UpdateNodeCacheStatusKernel{pool, D, state, frontier});
}

Status NextFillFrontier(const VirtualPoolView& pool, uint32_t* state, const uint32_t* frontier, uint32_t n,
                        uint32_t* next, uint32_t* count)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
  DMC_TRY(For(n, FrontierNextKernel{pool, D, state, frontier, next, count}));
  return Quor::gpu::cudaSuccess;
}

Status AverageSDF2UpperDepth(const VirtualPoolView& pool, uint32_t depth)
{
  const uint32_t side = 1u << depth;
  return For(side * side * side, AverageSDF2UpperDepthKernel{pool, depth + 1, depth});
}

Status FetchSDFToOctreeNode(const OctreePolicy& o, const VirtualPoolView& pool, uint32_t depth,
                            uint32_t first, uint32_t count)
{
  return For(count, FetchSDFToOctreeNodeKernel{o, pool, depth, first});
}

Status ProcessDualGridsIterative(const OctreePolicy& o, const DualGridsView& g, const CountInfo& src)
{
  DMC_TRY(For(src.NodeCount, ProcessNodesKernel{o, g}));
  DMC_TRY(For(src.FaceXYCount, ProcessFacesKernel<0>{o, g}));
  DMC_TRY(For(src.FaceYZCount, ProcessFacesKernel<1>{o, g}));
  DMC_TRY(For(src.FaceXZCount, ProcessFacesKernel<2>{o, g}));
  DMC_TRY(For(src.EdgeXCount, ProcessEdgesKernel<0>{o, g}));
  DMC_TRY(For(src.EdgeYCount, ProcessEdgesKernel<1>{o, g}));
  DMC_TRY(For(src.EdgeZCount, ProcessEdgesKernel<2>{o, g}));
  // The vertices in batches of 8,192 (32 blocks of 256 threads), each finished before the next.
  constexpr uint32_t kBatch = 8192;
  for (uint32_t first = 0; first < src.VertCount; first += kBatch) {
    const uint32_t n = src.VertCount - first < kBatch ? src.VertCount - first : kBatch;
    DMC_TRY(For(n, ProcessVertKernel{o, g, first}));
    DMC_TRY(Quor::gpu::DeviceSynchronize());
  }
  return Quor::gpu::cudaSuccess;
}

Status LinkCells(const OctreePolicy& o, uint32_t numNodes, const DualGridsView& g, uint32_t numCells)
{
  DMC_TRY(For(numNodes, ResetLinkKernel{o}));
  return For(numCells, LinkCellKernel{o, g});
}

Status ExtractDMC(const DmcLookup& l, const OctreePolicy& o, const DualGridsView& g, const DmcOutput& out,
                  uint32_t numCells)
{
  return For(numCells, ExtractDMCKernel{l, o, g, out});
}

Status TriangulateDualMarchingCube(const OctreePolicy& o, const DualGridsView& g, uint32_t* indices,
                                   uint32_t numCells)
{
  return For(numCells, TriangulateDualMarchingCubeKernel{o, g, indices});
}

#undef DMC_TRY

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace dmc
