// The launches of the volume's and the ray caster's kernels, written once: TrackingKernelsCPU.cpp
// compiles them with g++ (namespace TrackingKernels::cpu, the layer's worker threads),
// TrackingKernelsCUDA.cu with nvcc (TrackingKernels::cuda, CUDA kernels). Both families sit in one
// source per backend so that they read the same copy of the constant blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "RayCastKernels.h"
#include "SceneVolumeKernels.h"
#include "TrackingBackends.h"
#include "quorgpu/Memory.h"
#include "quorrecon/ConstantUpload.h"

namespace TrackingKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;
using namespace VoxelHash;

namespace {
// One item per thread for bodies that do not vectorise (atomics, record copies): ParallelFor's loop
// insists on vectorising, a plain launch of 256-thread blocks does not.
template <class F>
void ForEachItem(int64_t n, F f)
{
  if (n <= 0) return;
  (void)gpu::Launch(gpu::Dim3(gpu::DivUp(static_cast<uint64_t>(n), 256)), gpu::Dim3(256),
                    [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                      const int64_t i = static_cast<int64_t>(t.blockIdx.x) * t.count + t.rank;
                      if (i < n) f(i);
                    });
}
}  // namespace

void UploadHashParams(const HashParams& params)
{
  static const DataProcessUtil::ConstantUploadTexts texts{
      "cudaGetSymbolSize(&size, constCudaHashParams)",
      "cudaMemcpyToSymbol(constCudaHashParams, &params, size, 0, cudaMemcpyHostToDevice)",
      "DataProcessUtil::UpdateConstCudaHashParams", 26, 27};
  DataProcessUtil::UploadConstant(constCudaHashParams, params, texts);
}

void ClearSceneData(const SceneData& s, const HashParams& p)
{
  const int colorVoxels = p.m_colorInformation ? kVoxelsPerBlock * p.m_colorVoxelsPerVoxel : 0;
  (void)gpu::Launch(gpu::Dim3(1024), gpu::Dim3(512), ClearVoxelDataKernel{s, p.m_numSDFBlocks, colorVoxels});
  ForEachItem(2 * static_cast<int64_t>(p.m_hashNumBuckets), ClearVoxelIndexKernel{s});
  UnlockBucketMutex(s, p);
}

void UnlockBucketMutex(const SceneData& s, const HashParams& p)
{
  (void)gpu::ParallelFor(static_cast<int64_t>(p.m_hashNumBuckets),
                         UnlockVoxelIndexMutexKernel{s.d_hashBucketMutex});
}

namespace {

template <bool kBoundary, bool kMask>
void AllocatePerPixel(const SceneData& s, gpu::Texture2D<float> depth, const float4* mask,
                      const CudaCameraParams& c, const uint32_t* chunkBits)
{
  const gpu::Dim3 grid(gpu::DivUp(c.m_imageWidth, 8), gpu::DivUp(c.m_imageHeight, 8));
  (void)gpu::Launch(grid, gpu::Dim3(8, 8),
                    AllocateVoxelBlockKernel<kBoundary, kMask>{s, depth, mask, chunkBits});
}

#if QUOR_BACKEND_CPU
// The CPU's allocation pass gives the result of running the per-pixel kernel on one thread, whatever
// the number of threads. The kernel's threads change the table only where a ray meets a block that does
// not exist yet; so the rays are first walked in parallel against the table as it stands, each 8 x 8
// tile keeping, in pixel order, the wanted blocks it did not find. Then the tiles' lists are inserted
// one after the other in the kernel's thread order: an insertion sees exactly the table, the locks and
// the pool that the single-threaded kernel would. A block repeated within a tile is kept once (its later
// meetings change nothing: it either exists by then or failed for a reason that lasts the pass).
constexpr int kTileCandidates = 96;

struct TileCandidates {
  int count;  // -1: more than fit; the tile is replayed pixel by pixel
  int3 blocks[kTileCandidates];
};

// Blocks a worker has found to exist or not to be wanted during one allocation pass; direct-mapped, a
// slot counts only for the pass that wrote it.
struct KnownBlocks {
  static constexpr int kSlots = 4096;
  int3 pos[kSlots];
  uint32_t pass[kSlots] = {};
};

template <bool kBoundary, bool kMask>
void AllocateDeterministic(const SceneData& s, gpu::Texture2D<float> depth, const float4* mask,
                           const CudaCameraParams& c, const uint32_t* chunkBits)
{
  const unsigned gx = gpu::DivUp(c.m_imageWidth, 8), gy = gpu::DivUp(c.m_imageHeight, 8);
  const size_t tiles = static_cast<size_t>(gx) * gy;
  thread_local std::vector<TileCandidates> scratch;
  // The tiles' counts again, side by side: the insertions look at every tile's and find most empty.
  thread_local std::vector<int> countScratch;
  if (scratch.size() < tiles) scratch.resize(tiles);
  if (countScratch.size() < tiles) countScratch.resize(tiles);
  TileCandidates* lists = scratch.data();
  int* counts = countScratch.data();
  const HashParams& p = constCudaHashParams;
  const BoundaryParams& bp = constCudaBoundaryParams;
  const SceneData sd = s;
  // The tiles go in groups of 4 x 4 and each worker remembers, for the whole pass, the blocks it found
  // to exist or not to be wanted (the table does not change until the insertions): neighbouring tiles
  // meet the same blocks, and a table lookup is a cache miss. Blocks still to be created are not
  // remembered, so every tile lists them as before.
  [[maybe_unused]] const int width = static_cast<int>(c.m_imageWidth),
                             height = static_cast<int>(c.m_imageHeight);
  // Rows read straight from the depth texture when it holds the whole camera image (the scalar form
  // clamps reads outside it).
  [[maybe_unused]] const bool rowsDirect = depth.width >= width && depth.height >= height;
  static std::atomic<uint32_t> passes{0};
  const uint32_t pass = passes.fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr unsigned kGroup = 4;
  const unsigned groupsX = gpu::DivUp(gx, kGroup), groupsY = gpu::DivUp(gy, kGroup);
  (void)gpu::Launch(gpu::Dim3(groupsX * groupsY), gpu::Dim3(1), [=](const gpu::KernelIndex& t) {
    thread_local KnownBlocks known;
    const unsigned groupX = t.blockIdx.x % groupsX, groupY = t.blockIdx.x / groupsX;
    for (unsigned tileY = groupY * kGroup; tileY < groupY * kGroup + kGroup && tileY < gy; ++tileY) {
      for (unsigned tileX = groupX * kGroup; tileX < groupX * kGroup + kGroup && tileX < gx; ++tileX) {
        TileCandidates& list = lists[static_cast<size_t>(tileY) * gx + tileX];
        list.count = 0;
        // Blocks this tile has already met, direct-mapped by position: a tile's rays cross a few dozen
        // blocks, each many times, and a repeated meeting needs neither the frustum test nor the table.
        constexpr int kSeen = 64;
        int3 seen[kSeen];
        bool seenUsed[kSeen] = {};
        // Inlined into both walks: a call per block would pass the position through memory.
        auto visit = [&](int3 b) __attribute__((always_inline))
        {
          if (list.count < 0) return;
          const uint32_t h = BlockHash(b);
          const uint32_t slot = h & (kSeen - 1);
          if (seenUsed[slot] && SamePos(seen[slot], b)) return;
          seen[slot] = b;
          seenUsed[slot] = true;
          const uint32_t k = h & (KnownBlocks::kSlots - 1);
          if (known.pass[k] == pass && SamePos(known.pos[k], b)) return;
          if (!BlockWanted<kBoundary>(p, c, bp, chunkBits, b) || FindEntry(p, sd.d_hash, b) >= 0) {
            known.pos[k] = b;
            known.pass[k] = pass;
            return;
          }
          for (int q = 0; q < list.count; ++q)
            if (SamePos(list.blocks[q], b)) return;
          if (list.count == kTileCandidates) {
            list.count = -1;
            return;
          }
          list.blocks[list.count++] = b;
        };
        // A masked pixel's surface box follows its own walk, as in the per-pixel kernel. Neighbouring
        // pixels mostly have the same box; one the tile has just visited is met again for nothing.
        int3 boxLo = make_int3(1, 1, 1), boxHi = make_int3(0, 0, 0);  // no box: lo > hi
        auto visitBox = [&](int3 lo, int3 hi) {
          if (SamePos(lo, boxLo) && SamePos(hi, boxHi)) return;
          boxLo = lo;
          boxHi = hi;
          VisitBlockBox(lo, hi, visit);
        };
        for (unsigned ty = 0; ty < 8; ++ty) {
          const int y = static_cast<int>(tileY * 8 + ty);
#if defined(__AVX2__)
          // The eight rays of a tile row set up and walked side by side; their blocks are visited ray by ray,
          // less those the ray before has just met (which the tile has seen already).
          if (rowsDirect && static_cast<int>(tileX * 8 + 8) <= width && y < height) {
            const int x0 = static_cast<int>(tileX * 8);
            unsigned lanes = 0xFFu;
            if (kMask)
              for (int k = 0; k < 8; ++k)
                if (mask[static_cast<size_t>(y) * c.m_imageWidth + static_cast<size_t>(x0 + k)].x ==
                    -INFINITY)
                  lanes &= ~(1u << k);
            const float* row = reinterpret_cast<const float*>(
                reinterpret_cast<const unsigned char*>(depth.data) + depth.pitch * static_cast<size_t>(y));
            RayWalkLanes walks;
            lanes = PixelRayWalksAVX2(p, c, row, x0, y, lanes, walks);
            if (kMask) {
              // The surface boxes of the row's eight pixels at once; most stay in their point's block.
              alignas(32) int lo[3][8], hi[3][8];
              const unsigned boxes = SurfaceBlockBoxesAVX2(p, c, row, x0, y, lanes, lo, hi);
              WalkRaysAVX2<true>(walks, lanes, visit, [&](int k) {
                if ((boxes >> k) & 1u)
                  visitBox(make_int3(lo[0][k], lo[1][k], lo[2][k]), make_int3(hi[0][k], hi[1][k], hi[2][k]));
              });
            } else
              WalkRaysAVX2<true>(walks, lanes, visit);
            continue;
          }
#endif
          for (unsigned tx = 0; tx < 8; ++tx) {
            const int x = static_cast<int>(tileX * 8 + tx);
            float3 S, E;
            if (!PixelRaySegment(p, c, depth, kMask ? mask : nullptr, x, y, S, E)) continue;
            RayWalk w;
            if (!SetupRayWalk(p, S, E, w)) continue;
            WalkRay(w, visit);
            if (kMask) {
              int3 lo, hi;
              if (SurfaceBlockBox(p, c, depth.Read(x, y), x, y, lo, hi)) visitBox(lo, hi);
            }
          }
        }
        counts[static_cast<size_t>(tileY) * gx + tileX] = list.count;
      }
    }
  });
  for (size_t tile = 0; tile < tiles; ++tile) {
    if (counts[tile] == 0) continue;
    const TileCandidates& list = lists[tile];
    if (list.count > 0) {
      for (int k = 0; k < list.count; ++k) (void)AllocHashData(p, sd, list.blocks[k]);
    } else if (list.count < 0) {
      const unsigned bx = static_cast<unsigned>(tile % gx), by = static_cast<unsigned>(tile / gx);
      const AllocateVoxelBlockKernel<kBoundary, kMask> kernel{sd, depth, mask, chunkBits};
      gpu::KernelIndex idx;
      idx.gridDim = gpu::Dim3(gx, gy);
      idx.blockDim = gpu::Dim3(8, 8);
      idx.blockIdx = gpu::Dim3(bx, by);
      idx.count = 64;
      for (unsigned r = 0; r < 64; ++r) {
        idx.threadIdx = gpu::Dim3(r % 8, r / 8);
        idx.rank = r;
        kernel(idx);
      }
    }
  }
}
#endif

template <bool kBoundary, bool kMask>
void AllocatePass(const SceneData& s, gpu::Texture2D<float> depth, const float4* mask,
                  const CudaCameraParams& c, const uint32_t* chunkBits, bool perPixel)
{
#if QUOR_BACKEND_CPU
  if (!perPixel) return AllocateDeterministic<kBoundary, kMask>(s, depth, mask, c, chunkBits);
#endif
  AllocatePerPixel<kBoundary, kMask>(s, depth, mask, c, chunkBits);
}

}  // namespace

void AllocateVoxelBlocks(const SceneData& s, const HashParams& /*p*/, gpu::Texture2D<float> depth,
                         const float4* mask, const CudaCameraParams& camera, const uint32_t* chunkBits,
                         const BoundaryParams& boundary, bool perPixel)
{
  if (camera.m_imageWidth == 0 || camera.m_imageHeight == 0) return;
  if (boundary.enabled) {
    if (mask != nullptr)
      AllocatePass<true, true>(s, depth, mask, camera, chunkBits, perPixel);
    else
      AllocatePass<true, false>(s, depth, mask, camera, chunkBits, perPixel);
  } else {
    if (mask != nullptr)
      AllocatePass<false, true>(s, depth, mask, camera, chunkBits, perPixel);
    else
      AllocatePass<false, false>(s, depth, mask, camera, chunkBits, perPixel);
  }
}

void ScanVoxelInFrustum(const SceneData& s, const HashParams& p)
{
  const uint32_t entries = 2u * p.m_hashNumBuckets;
  if (entries == 0) return;
  (void)gpu::LaunchBlocks(gpu::Dim3(gpu::DivUp(entries, kScanThreads)), gpu::Dim3(kScanThreads),
                          ScanVoxelInFrustumKernel{s, entries});
}

namespace {
#if QUOR_BACKEND_CPU
// The visible entries in the order of the screen tiles (32 x 32 pixels) their block centres project to.
// A worker takes consecutive entries, so the blocks it fuses one after the other read the same part of
// the sample image from its cache, where the list's own order (the table's) sends each block to another
// part of the image. The fusion of a block does not depend on the order. The keys are computed by the
// workers (Key, during the samples' launch), the order from them by the caller (Sort).
struct ScreenOrder {
  static constexpr int kTile = 32;
  int tilesX, keys;  // the last key: centres off the image

  explicit ScreenOrder(const CudaCameraParams& c)
      : tilesX(static_cast<int>((c.m_imageWidth + kTile - 1) / kTile)),
        keys(tilesX * static_cast<int>((c.m_imageHeight + kTile - 1) / kTile) + 1)
  {
  }

  uint32_t Key(const HashParams& p, const CudaCameraParams& c, int3 blockPos) const
  {
    const float3 pc = Transform(p.m_worldToCamera, BlockCentre(p, blockPos));
    const float2 uv = Project(c, pc);
    int k = keys - 1;
    if (pc.z > 0.0f && uv.x >= 0.0f && uv.y >= 0.0f && uv.x < static_cast<float>(c.m_imageWidth) &&
        uv.y < static_cast<float>(c.m_imageHeight))
      k = static_cast<int>(uv.y) / kTile * tilesX + static_cast<int>(uv.x) / kTile;
    return static_cast<uint32_t>(k);
  }

  // The entries 0 .. blocks - 1 by key, in list order within a key; `order` receives them.
  void Sort(const uint32_t* key, uint32_t blocks, uint32_t* order) const
  {
    thread_local std::vector<uint32_t> start;
    start.assign(static_cast<size_t>(keys) + 1, 0u);
    for (uint32_t i = 0; i < blocks; ++i) ++start[static_cast<size_t>(key[i]) + 1];
    for (int k = 0; k < keys; ++k) start[static_cast<size_t>(k) + 1] += start[static_cast<size_t>(k)];
    for (uint32_t i = 0; i < blocks; ++i) order[start[key[i]]++] = i;
  }
};
#endif

template <bool kRegion, int N>
void Fuse(const SceneData& s, uint32_t blocks, gpu::Texture2D<float> depth, gpu::Texture2D<float4> color,
          bool blockKernel)
{
#if QUOR_BACKEND_CPU
  if (!blockKernel) {
    // The pixels' samples first, once per frame: a pixel is seen by dozens of voxels.
    const HashParams& p = constCudaHashParams;
    const CudaCameraParams& c = constCudaCameraParams;
    const int64_t width = c.m_imageWidth, n = width * static_cast<int64_t>(c.m_imageHeight);
    thread_local std::vector<FusionSample> scratch;
    if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
    FusionSample* samples = scratch.data();
    const bool withColor = N > 0;
    thread_local std::vector<uint32_t> keyScratch, orderScratch;
    keyScratch.resize(blocks);
    orderScratch.resize(blocks);
    uint32_t* keys = keyScratch.data();
    const ScreenOrder screen(c);
    // One launch for the sample rows and, after them, the blocks' screen keys in groups.
    constexpr uint32_t kKeysPerItem = 256;
    const unsigned rows = c.m_imageHeight, keyItems = gpu::DivUp(blocks, kKeysPerItem);
    const SceneData sd = s;
    (void)gpu::Launch(gpu::Dim3(rows + keyItems), gpu::Dim3(1), [=, &p, &c](const gpu::KernelIndex& t) {
      if (t.blockIdx.x >= rows) {
        const uint32_t first = (t.blockIdx.x - rows) * kKeysPerItem;
        const uint32_t last = std::min(blocks, first + kKeysPerItem);
        for (uint32_t i = first; i < last; ++i) keys[i] = screen.Key(p, c, sd.d_hashVisible[i].blockPos);
        return;
      }
      const int y = static_cast<int>(t.blockIdx.x);
      MakeFusionSampleRow<kRegion>(p, c, depth, color, withColor, y, static_cast<int>(width),
                                   samples + static_cast<size_t>(y) * static_cast<size_t>(width));
    });
    uint32_t* order = orderScratch.data();
    screen.Sort(keys, blocks, order);
    (void)gpu::Launch(gpu::Dim3(blocks), gpu::Dim3(1),
                      FuseBlockKernel<kRegion, N>{s, depth, color, samples, order});
    return;
  }
#endif
  (void)gpu::LaunchBlocks(gpu::Dim3(blocks), gpu::Dim3(kFusionThreads),
                          UpdateVoxelAsymKernel<kRegion, N>{s, depth, color});
}

template <bool kRegion>
void FuseBySubdivision(const SceneData& s, const HashParams& p, gpu::Texture2D<float> depth,
                       gpu::Texture2D<float4> color, bool blockKernel)
{
  const uint32_t n = p.m_numVisibleBlocks;
  switch (p.m_colorSubdivision) {
    case 0:
      return Fuse<kRegion, 0>(s, n, depth, color, blockKernel);
    case 1:
      return Fuse<kRegion, 1>(s, n, depth, color, blockKernel);
    case 2:
      return Fuse<kRegion, 2>(s, n, depth, color, blockKernel);
    case 4:
      return Fuse<kRegion, 4>(s, n, depth, color, blockKernel);
    case 8:
      return Fuse<kRegion, 8>(s, n, depth, color, blockKernel);
    default:
      return;  // no kernel for other subdivisions
  }
}
}  // namespace

void UpdateVoxels(const SceneData& s, const HashParams& p, gpu::Texture2D<float> depth,
                  gpu::Texture2D<float4> color, bool blockKernel)
{
  if (p.m_numVisibleBlocks == 0) return;
  if (p.m_integrationRegionWeightEnabled)
    FuseBySubdivision<true>(s, p, depth, color, blockKernel);
  else
    FuseBySubdivision<false>(s, p, depth, color, blockKernel);
}

void GetOccupiedBlocksData(const SceneData& s, const HashParams& p, const OccupiedBlocksData& list)
{
  ForEachItem(2 * static_cast<int64_t>(p.m_hashNumBuckets),
              GetOccupiedBlocksDataKernel{s.d_hash, list.d_numOccupiedBlocks, list.d_occupiedBlocks,
                                          static_cast<uint32_t>(list._maxBlocks)});
}

void RayCasterZBound(const RayCaster_CUDA& r, uint32_t numVisible, bool perBox)
{
  if (numVisible > 0)
    (void)gpu::LaunchBlocks(gpu::Dim3(gpu::DivUp(numVisible, kZBoundThreads)), gpu::Dim3(kZBoundThreads),
                            RayCasterZBoundKernel_1{r, numVisible});
#if QUOR_BACKEND_CPU
  if (!perBox) {
    // The boxes in runs, each run taking the tiles' nearest and farthest depths into images of its own,
    // which are then folded into the tile images: the minimum and maximum do not depend on the order, so
    // the images are those of the atomic form, without the workers contending for the near tiles (every
    // block in front covers the same few, and a block's boxes cover neighbouring tiles).
    const RayCastData d = r.data;
    const uint32_t count = ZBoundBoxCount(d, r.params.m_maxNumRayZBoundBox);
    if (count == 0) return;
    const size_t tiles = static_cast<size_t>(d.zbound_ref_width) * static_cast<size_t>(d.zbound_ref_height);
    constexpr uint32_t kBoxesPerRun = 4096, kMaxRuns = 32;
    const uint32_t runs = std::min(kMaxRuns, gpu::DivUp(count, kBoxesPerRun));
    static thread_local std::vector<int> scratch;
    scratch.resize(2 * runs * tiles);
    int* const images = scratch.data();
    (void)gpu::Launch(gpu::Dim3(runs), gpu::Dim3(1), [=](const gpu::KernelIndex& t) {
      const uint32_t run = t.blockIdx.x;
      int* const zMin = images + 2 * run * tiles;
      int* const zMax = zMin + tiles;
      std::fill(zMin, zMin + tiles, 0x01010101);
      std::fill(zMax, zMax + tiles, -1);
      const uint32_t end = static_cast<uint32_t>(static_cast<uint64_t>(count) * (run + 1) / runs);
      for (uint32_t i = static_cast<uint32_t>(static_cast<uint64_t>(count) * run / runs); i < end; ++i) {
        const RayCastZBBox b = d.d_rayZBoundBox[i];
        ForEachBoxTile(d, b, [&](int tile) {
          zMin[tile] = std::min(zMin[tile], b.zMin);
          zMax[tile] = std::max(zMax[tile], b.zMax);
        });
      }
    });
    (void)gpu::Launch(gpu::Dim3(static_cast<unsigned>(d.zbound_ref_height)), gpu::Dim3(1),
                      [=](const gpu::KernelIndex& t) {
                        const size_t row = static_cast<size_t>(t.blockIdx.x) * d.zbound_ref_width;
                        for (size_t i = row; i < row + static_cast<size_t>(d.zbound_ref_width); ++i) {
                          int lo = d.d_rayZMin[i], hi = d.d_rayZMax[i];
                          for (uint32_t k = 0; k < runs; ++k) {
                            lo = std::min(lo, images[2 * k * tiles + i]);
                            hi = std::max(hi, images[(2 * k + 1) * tiles + i]);
                          }
                          d.d_rayZMin[i] = lo;
                          d.d_rayZMax[i] = hi;
                        }
                      });
    return;
  }
#else
  (void)perBox;
#endif
  (void)gpu::Launch(gpu::Dim3(256), gpu::Dim3(64),
                    RayCasterZBoundKernel_2{r.data, r.params.m_maxNumRayZBoundBox});
}

#if QUOR_BACKEND_CPU
// The box of blocks for the workers' lookup grids: the visible blocks and the camera's block, one block
// more on each side (the trilinear samples and colours reach into the next block). The rays of a
// rendering run from the camera through the visible blocks' depth range, so their samples fall in it
// almost always. No grid (size 0) when the box has more cells than a worker's grid.
void MemoBox(const RayCaster_CUDA& r, int3& boxMin, int3& boxSize)
{
  const HashParams& p = constCudaHashParams;
  const Quor::Matrix4x4& inv = r.params.m_viewMatrixInverse;
  const int3 camera =
      VoxelToBlock(WorldToVoxel(p, make_float3(inv.entries[3], inv.entries[7], inv.entries[11])));
  int3 lo = camera, hi = camera;
  const uint32_t n = p.m_numVisibleBlocks;
  for (uint32_t i = 0; i < n; ++i) {
    const BlockIndex& e = r.sceneData.d_hashVisible[i];
    if (e.firstVoxel == kFreeEntry) continue;
    lo = make_int3(std::min(lo.x, e.blockPos.x), std::min(lo.y, e.blockPos.y), std::min(lo.z, e.blockPos.z));
    hi = make_int3(std::max(hi.x, e.blockPos.x), std::max(hi.y, e.blockPos.y), std::max(hi.z, e.blockPos.z));
  }
  boxMin = make_int3(lo.x - 1, lo.y - 1, lo.z - 1);
  const int64_t x = int64_t{hi.x} - lo.x + 3, y = int64_t{hi.y} - lo.y + 3, z = int64_t{hi.z} - lo.z + 3;
  boxSize = x * y * z > BlockMemo::kGridCells
                ? make_int3(0, 0, 0)
                : make_int3(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
}
#endif

void CastSurface(const RayCaster_CUDA& r, bool color, bool label, bool perPixel)
{
  const gpu::Dim3 grid(gpu::DivUp(r.camera.m_imageWidth, 8), gpu::DivUp(r.camera.m_imageHeight, 8));
  if (grid.x == 0 || grid.y == 0) return;
  const gpu::Dim3 block(8, 8);
#if QUOR_BACKEND_CPU
  // A tile's 64 rays on one worker, side by side. The tiles go in groups of 4 x 4 (32 x 32 pixels), one
  // group after the other: a worker takes consecutive groups, whose rays meet the same voxel blocks, so
  // the blocks stay in its cache from one tile to the next. The memo of block lookups is the worker's for
  // the whole rendering (the table does not change during one), cleared when a rendering starts using
  // it.
  static std::atomic<uint64_t> renderings{0};
  const uint64_t rendering = renderings.fetch_add(1, std::memory_order_relaxed) + 1;
  int3 boxMin, boxSize;
  MemoBox(r, boxMin, boxSize);
  constexpr unsigned kGroup = 4;
  const unsigned groupsX = gpu::DivUp(grid.x, kGroup), groupsY = gpu::DivUp(grid.y, kGroup);
  const unsigned tilesX = grid.x, tilesY = grid.y;
  auto tiles = [&](auto kernel) {
    (void)gpu::Launch(gpu::Dim3(groupsX * groupsY), gpu::Dim3(1), [=](const gpu::KernelIndex& t) {
      thread_local BlockMemo memo;
      thread_local uint64_t memoRendering = 0;
      if (memoRendering != rendering) {
        memo.Clear(boxMin, boxSize);
        memoRendering = rendering;
      }
      const unsigned gx = t.blockIdx.x % groupsX, gy = t.blockIdx.x / groupsX;
      for (unsigned ty = gy * kGroup; ty < gy * kGroup + kGroup && ty < tilesY; ++ty)
        for (unsigned tx = gx * kGroup; tx < gx * kGroup + kGroup && tx < tilesX; ++tx)
          kernel.CastTile(static_cast<int>(tx * 8), static_cast<int>(ty * 8), &memo);
    });
  };
  if (!perPixel) {
    if (color && label)
      tiles(CastSurfaceKernel<true, true>{r});
    else if (color)
      tiles(CastSurfaceKernel<true, false>{r});
    else
      tiles(CastSurfaceKernel<false, false>{r});
    return;
  }
#else
  (void)perPixel;
#endif
  if (color && label)
    (void)gpu::Launch(grid, block, CastSurfaceKernel<true, true>{r});
  else if (color)
    (void)gpu::Launch(grid, block, CastSurfaceKernel<true, false>{r});
  else
    (void)gpu::Launch(grid, block, CastSurfaceKernel<false, false>{r});
}

void ClearRayCastImages(const RayCastData& d, size_t n)
{
  const float4 invalid = make_float4(-INFINITY, -INFINITY, -INFINITY, -INFINITY);
  ForEachItem(static_cast<int64_t>(n), [=] QUOR_HOST_DEVICE(int64_t i) {
    d.d_depth[i] = -INFINITY;
    d.d_depth4[i] = invalid;
    d.d_normals[i] = invalid;
    d.d_colors[i] = invalid;
    d.d_labelConf[i] = -INFINITY;
  });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace TrackingKernels
