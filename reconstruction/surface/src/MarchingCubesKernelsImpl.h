// The launchers over the kernel bodies, included once per backend.
#pragma once

#include "MarchingCubesBackends.h"
#include "MarchingCubesKernels.h"

namespace mc {
namespace QUOR_BACKEND_NAMESPACE {

using Quor::gpu::Dim3;
using Quor::gpu::Status;

// Adapts ResetFunctor to the block-and-thread launch: the index is ignored and item 0 is reset,
// which is why Reset starts a single block of one thread.
struct ResetKernel {
  MarchingCubesData data;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex&) const { ResetFunctor{data}(0); }
};

Status Reset(const MarchingCubesData& data) { return Quor::gpu::Launch(Dim3(1), Dim3(1), ResetKernel{data}); }

Status Pass2(const McLaunch& l)
{
  // With no blocks there is nothing to launch, and that counts as success, so callers need no
  // special case for an empty volume.
  if (l.vol.numBlocks == 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::LaunchBlocks(Dim3(l.vol.numBlocks), Dim3(8, 8, 8),
                                 ExtractIsoSurfacePass2Kernel{l.vol, l.data, l.cacheIdxOfVoxel, l.cache});
}

Status Triangulation(const McLaunch& l)
{
  if (l.vol.numBlocks == 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::LaunchBlocks(Dim3(l.vol.numBlocks), Dim3(8, 8, 8),
                                 TriangulationKernel{l.vol, l.data, l.cacheIdxOfVoxel, l.cache});
}

Status CheckMesh(const MarchingCubesData& data, uint32_t numIndices)
{
  // The integer division drops an incomplete last triple: 8 indices give 2 triangles, and fewer
  // than 3 give no launch.
  if (numIndices / 3 == 0) return Quor::gpu::cudaSuccess;
  return Quor::gpu::ParallelFor(static_cast<int64_t>(numIndices / 3), CheckMeshFunctor{data});
}

Status ComputeNormals(const MarchingCubesData& data, uint32_t numVerts, uint32_t numIndices)
{
  // Without a whole triangle both passes are skipped, so d_normal is left as it was.
  if (numIndices / 3 == 0) return Quor::gpu::cudaSuccess;
  const Status s = Quor::gpu::ParallelFor(static_cast<int64_t>(numIndices / 3), ComputeNormalFunctor{data});
  // NormalizeFunctor works on the array that the triangle pass was given, so it has to come
  // second, and a failed first launch returns its status instead of normalising unfinished data.
  if (s != Quor::gpu::cudaSuccess) return s;
  return Quor::gpu::ParallelFor(static_cast<int64_t>(numVerts), NormalizeFunctor{data.d_normal});
}

Status FillDirectory(const McVolumeView& vol, int32_t* directory)
{
  return Quor::gpu::ParallelFor(static_cast<int64_t>(vol.numBlocks), FillDirectoryFunctor{vol, directory});
}

Status ListOccupiedBlocks(const BlockIndex* hash, const uint32_t* occupied, uint32_t n, int4* out)
{
  return Quor::gpu::ParallelFor(static_cast<int64_t>(n), ListOccupiedBlocksFunctor{hash, occupied, out});
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace mc
