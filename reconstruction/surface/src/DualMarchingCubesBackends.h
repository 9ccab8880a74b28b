// The launchers of the adaptive octree and its dual marching cubes, one set per backend (namespace
// dmc::cpu or dmc::cuda); callers pick the backend of the process's device with QUOR_GPU_CALL(dmc, ...)
// (quorgpu/Device.h). Each returns
// the launch status.
#pragma once

#include "DualMarchingCubesKernels.h"
#include "quorgpu/Device.h"
#include "quorgpu/Status.h"

namespace dmc {

#define QUOR_DMC_LAUNCHERS                                                                                   \
  Quor::gpu::Status FillBlockDirectory(const DmcVolume& vol, uint32_t side, int3 origin,                     \
                                       int32_t* directory);                                                  \
  Quor::gpu::Status MarkOccupiedBits(const DmcVolume& vol, uint32_t side, int3 origin,                       \
                                     const VirtualPoolView& pool);                                           \
  Quor::gpu::Status SplitNodesBySingleDepthBitMask(const OctreePolicy& o, uint32_t first, uint32_t count,    \
                                                   uint8_t depthOfSDFBlock, const VirtualPoolView& pool);    \
  Quor::gpu::Status PropagateVoxelDataToBlockNode(const DmcVolume& vol, const OctreePolicy& o, int3 origin,  \
                                                  const VirtualPoolView& pool);                              \
  Quor::gpu::Status ComputeNormals(const VirtualPoolView& pool, float3* gradient, int32_t* numEmpty);        \
  Quor::gpu::Status SeedFillFrontier(const VirtualPoolView& pool, uint32_t* state, uint32_t* frontier,       \
                                     uint32_t* count);                                                       \
  Quor::gpu::Status PropagateSDF(const VirtualPoolView& pool, float blockSize, int32_t* numEmpty,            \
                                 uint32_t* state, const uint32_t* frontier, uint32_t n);                     \
  Quor::gpu::Status UpdateNodeCacheStatus(const VirtualPoolView& pool, uint32_t* state,                      \
                                          const uint32_t* frontier, uint32_t n);                             \
  Quor::gpu::Status NextFillFrontier(const VirtualPoolView& pool, uint32_t* state, const uint32_t* frontier, \
                                     uint32_t n, uint32_t* next, uint32_t* count);                           \
  Quor::gpu::Status AverageSDF2UpperDepth(const VirtualPoolView& pool, uint32_t depth);                      \
  Quor::gpu::Status FetchSDFToOctreeNode(const OctreePolicy& o, const VirtualPoolView& pool, uint32_t depth, \
                                         uint32_t first, uint32_t count);                                    \
  Quor::gpu::Status ProcessDualGridsIterative(const OctreePolicy& o, const DualGridsView& g,                 \
                                              const CountInfo& source);                                      \
  Quor::gpu::Status LinkCells(const OctreePolicy& o, uint32_t numNodes, const DualGridsView& g,              \
                              uint32_t numCells);                                                            \
  Quor::gpu::Status ExtractDMC(const DmcLookup& l, const OctreePolicy& o, const DualGridsView& g,            \
                               const DmcOutput& out, uint32_t numCells);                                     \
  Quor::gpu::Status TriangulateDualMarchingCube(const OctreePolicy& o, const DualGridsView& g,               \
                                                uint32_t* indices, uint32_t numCells);

namespace cpu {
QUOR_DMC_LAUNCHERS
// The block pass runs the block kernel thread by thread (true) or the processor's whole-block form
// (false, the default); the two give the same records and nodes.
void UseReferenceBlockPass(bool on);
// Every fill pass of the block level on the calling thread, from the first frontier (n records in
// `frontier`; `next` is the second list): the records, state words, lists and empty count the kernels'
// passes leave.
Quor::gpu::Status FillBlockLevel(const VirtualPoolView& pool, float blockSize, int32_t* numEmpty,
                                 uint32_t* state, uint32_t* frontier, uint32_t* next, uint32_t n);
// The block-level stages of the upward pass (normals, fill) run in the processor's forms (false, the
// default) or through the kernels pass by pass (true); the two give the same records.
void UseReferenceUpwardPass(bool on);
bool ReferenceUpwardPass();
}  // namespace cpu
namespace cuda {
QUOR_DMC_LAUNCHERS
}

}  // namespace dmc
