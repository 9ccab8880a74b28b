// The launches of the adaptive octree and its dual marching cubes, included once per backend.
#pragma once

#include <utility>

#include "DualMarchingCubesBackends.h"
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

#if !QUOR_BACKEND_CUDA
// The block pass as the processor runs it best: one block per item, its voxel stages as loops over the
// whole block instead of 512 threads run one after the other per phase. The voxels are held by field in
// arrays with a border of one voxel that reads as empty, so the neighbour reads need no bounds tests and the
// loops over a row vectorise; every value is computed by the same expressions in the same order as the
// threads compute it (the test of the CPU backend holds the two equal). The levels above the voxels
// are few records and run through the block kernel's own phases.
struct HostBlockPass {
  using K = PropagateVoxelDataToBlockKernel;
  static constexpr int kSide = 10, kCount = kSide * kSide * kSide;
  K k;

  struct Shared {
    K::Shared block;
    float sdf[kCount];
    float nx[kCount], ny[kCount], nz[kCount];
    uint8_t status[kCount];  // kCacheEmpty, kCacheData or kCacheFilledNormalised
  };
  static constexpr int kPhases = 1;

  static int At(int x, int y, int z) { return (x + 1) + kSide * ((y + 1) + kSide * (z + 1)); }

  template <int P>
  void Level(const Quor::gpu::KernelIndex& t0, K::Shared& s, unsigned ranks) const
  {
    Quor::gpu::KernelIndex t = t0;
    K::Local unused{};
    for (unsigned r = 0; r < ranks; ++r) {
      t.rank = r;
      k(Quor::gpu::Phase<P>{}, static_cast<const Quor::gpu::KernelIndex&>(t), s, unused);
    }
  }

  void operator()(Quor::gpu::Phase<0>, const Quor::gpu::KernelIndex& t, Shared& sh) const
  {
    K::Shared& s = sh.block;
    k.FindBlock(t.blockIdx.x, s);
    if (k.Skipped(s)) return;
    for (int i = 0; i < kMiniVoxel; ++i) ClearRecord(s.r[i]);
    for (int i = 0; i < 9; ++i) s.childFirst[i] = 0xffffffffu;
    std::fill(sh.sdf, sh.sdf + kCount, kNoSdf);
    std::fill(sh.nx, sh.nx + kCount, 0.0f);
    std::fill(sh.ny, sh.ny + kCount, 0.0f);
    std::fill(sh.nz, sh.nz + kCount, 0.0f);
    std::fill(sh.status, sh.status + kCount, static_cast<uint8_t>(kCacheEmpty));

    // Observed voxels, and the occupancy bits of the levels above them.
    const Voxel_sdf32* voxels = k.vol.d_sdf + s.firstVoxel;
    uint32_t observed = 0;
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const Voxel_sdf32 v = voxels[x + 8 * y + 64 * z];
          if (!(v.weight > k.vol.validWeight)) continue;
          const int c = At(x, y, z);
          sh.sdf[c] = static_cast<float>(v.sdf) * (1.0f / 32767.0f);
          sh.status[c] = kCacheData;
          ++observed;
          s.r[MiniCell(x >> 1, y >> 1, z >> 1)].childMask |= 1u << ((x & 1) + 2 * (y & 1) + 4 * (z & 1));
          s.r[MiniOctant(x >> 2, y >> 2, z >> 2)].childMask |=
              1u << (((x >> 1) & 1) + 2 * ((y >> 1) & 1) + 4 * ((z >> 1) & 1));
          s.r[kMiniBlock].childMask |= 1u << ((x >> 2) + 2 * (y >> 2) + 4 * (z >> 2));
        }
    if (observed == 0) return;  // every voxel empty: the block keeps no value and is not refined

    // Normals from central differences, a missing neighbour reading as the voxel itself; a voxel of zero
    // gradient is made empty. All gradients are taken before any voxel is emptied.
    uint32_t empty = 0;
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y) {
        const int row = At(0, y, z);
        float gx[8], gy[8], gz[8];
        for (int x = 0; x < 8; ++x) {
          const int c = row + x;
          const float me = sh.sdf[c];
          auto nb = [&](int q) { return sh.status[q] == kCacheEmpty ? me : sh.sdf[q]; };
          gx[x] = nb(c + 1) - nb(c - 1);
          gy[x] = nb(c + kSide) - nb(c - kSide);
          gz[x] = nb(c + kSide * kSide) - nb(c - kSide * kSide);
        }
        for (int x = 0; x < 8; ++x) {
          const int c = row + x;
          if (sh.status[c] == kCacheEmpty) continue;
          if (gx[x] == 0.0f && gy[x] == 0.0f && gz[x] == 0.0f) {
            sh.status[c] = kCacheMadeEmpty;
          } else {
            const float3 n = Normalised(make_float3(gx[x], gy[x], gz[x]));
            sh.nx[c] = n.x;
            sh.ny[c] = n.y;
            sh.nz[c] = n.z;
          }
        }
      }
    for (int c = 0; c < kCount; ++c) {
      if (sh.status[c] == kCacheMadeEmpty) {
        sh.status[c] = kCacheEmpty;
        sh.sdf[c] = kNoSdf;
      }
    }
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) empty += sh.status[At(x, y, z)] == kCacheEmpty ? 1u : 0u;
    s.empty = empty;
    if (empty == 512) return;

    // Fill passes: each empty voxel next to voxels with values takes its candidate; the candidates of a
    // pass are all found before any is stored (they wait in the voxel records, unused until the end). A
    // pass that fills nothing leaves the next ones nothing to do.
    const float h = k.vol.voxelSize;
    for (int pass = 0; pass < kBlockFillPasses && empty != 0; ++pass) {
      uint32_t found = 0;
      for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const int c = At(x, y, z);
            if (sh.status[c] != kCacheEmpty) continue;
            float value;
            float3 normal;
            const bool has = FillFromNeighbours(
                [&](int dx, int dy, int dz, float& qSdf, float3& qNormal) {
                  const int q = c + dx + kSide * (dy + kSide * dz);
                  if (sh.status[q] == kCacheEmpty) return false;
                  qSdf = sh.sdf[q];
                  qNormal = make_float3(sh.nx[q], sh.ny[q], sh.nz[q]);
                  return true;
                },
                h, value, normal);
            if (!has) continue;
            VirtualNodeCache& slot = s.r[kMiniVoxel + found++];
            slot.sdf = value;
            slot.normal = normal;
            slot.childMask = static_cast<uint32_t>(c);
          }
      if (found == 0) break;
      for (uint32_t f = 0; f < found; ++f) {
        const VirtualNodeCache& slot = s.r[kMiniVoxel + f];
        const int c = static_cast<int>(slot.childMask);
        const float3 n = Normalised(slot.normal);
        sh.sdf[c] = slot.sdf;
        sh.nx[c] = n.x;
        sh.ny[c] = n.y;
        sh.nz[c] = n.z;
        sh.status[c] = kCacheFilledNormalised;
      }
      empty -= found;
    }
    s.empty = empty;

    // Curvature over the 3 x 3 x 3 neighbourhood inside the block: the border's normals are zero, so
    // summing the whole neighbourhood adds exact zeros to the sum the threads take over the voxels inside.
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y) {
        float mx[8] = {}, my[8] = {}, mz[8] = {};
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int q = At(dx, y + dy, z + dz);
              for (int x = 0; x < 8; ++x) {
                mx[x] += sh.nx[q + x];
                my[x] += sh.ny[q + x];
                mz[x] += sh.nz[q + x];
              }
            }
        const int ny = (y > 0 && y < 7 ? 3 : 2) * (z > 0 && z < 7 ? 3 : 2);
        for (int x = 0; x < 8; ++x) {
          const int c = At(x, y, z);
          VirtualNodeCache& r = s.r[MiniVoxel(x, y, z)];
          const uint32_t n = static_cast<uint32_t>((x > 0 && x < 7 ? 3 : 2) * ny);
          r.normal = make_float3(sh.nx[c], sh.ny[c], sh.nz[c]);
          r.sdf = sh.sdf[c];
          r.curvatureSum = 10.0f * (static_cast<float>(n) -
                                    (r.normal.x * mx[x] + r.normal.y * my[x] + r.normal.z * mz[x]));
          r.spare0 = 0;
          r.status = sh.status[c];
          r.childMask = 0;
          r.sampleCount = n;
          r.spare1 = 0;
        }
      }

    constexpr int kSums = 5 + 2 * kBlockFillPasses;
    Level<kSums>(t, s, 64);
    Level<kSums + 1>(t, s, 8);
    Level<kSums + 2>(t, s, 1);
    Level<kSums + 3>(t, s, 1);  // the block's record and node
    Level<kSums + 4>(t, s, 1);  // refinement of the block, its octants and their cells
    Level<kSums + 5>(t, s, 8);
    Level<kSums + 6>(t, s, 64);
  }
  static constexpr uint8_t kCacheMadeEmpty = 0xff;
};
static_assert(PropagateVoxelDataToBlockKernel::kPhases == 12 + 2 * kBlockFillPasses,
              "the host block pass runs the kernel's phases from the sums on");

// Set by the tests to run the block kernel itself.
std::atomic<bool> g_referenceBlockPass{false};
#endif

Status PropagateVoxelDataToBlockNode(const DmcVolume& vol, const OctreePolicy& o, int3 origin,
                                     const VirtualPoolView& pool)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock);
#if QUOR_BACKEND_CUDA
  // Batches of 128 blocks of 8 x 8 x 8 threads, one thread per voxel, each batch finished before the next.
  constexpr uint32_t kBatch = 128;
#else
  if (vol.numOccupied == 0) return Quor::gpu::GetLastError();
  if (!g_referenceBlockPass.load(std::memory_order_relaxed)) {
    DMC_TRY(Quor::gpu::LaunchBlocks(Dim3(vol.numOccupied), Dim3(1),
                                    HostBlockPass{{vol, o, origin, D, pool, vol.numOccupied, 0}}));
    return Quor::gpu::GetLastError();
  }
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

#if !QUOR_BACKEND_CUDA
void UseReferenceBlockPass(bool on) { g_referenceBlockPass.store(on, std::memory_order_relaxed); }
#endif

#if !QUOR_BACKEND_CUDA
// Set by the tests to run the upward pass's block-level stages through the kernels.
std::atomic<bool> g_referenceUpwardPass{false};

void UseReferenceUpwardPass(bool on) { g_referenceUpwardPass.store(on, std::memory_order_relaxed); }
bool ReferenceUpwardPass() { return g_referenceUpwardPass.load(std::memory_order_relaxed); }

// The block-level normals by rows on the pool: the kernels' expressions, without the divisions of the
// record coordinates, and with the empty records counted per row (one atomic addition a row instead of
// one per empty record, which most of the level is and all workers contended for).
Status HostComputeNormals(const VirtualPoolView& pool, float3* gradient, int32_t* numEmpty)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock), side = 1u << D, last = side - 1;
  VirtualNodeCache* level = pool.records + pool.start[D];
  DMC_TRY(Quor::gpu::ParallelFor(int64_t(side) * side, [=](int64_t row) {
    const uint32_t y = static_cast<uint32_t>(row) & last, z = static_cast<uint32_t>(row) >> D;
    const uint32_t base = static_cast<uint32_t>(row) * side;
    for (uint32_t x = 0; x < side; ++x) {
      const uint32_t i = base + x;
      const VirtualNodeCache& r = level[i];
      if (r.status == kCacheEmpty) continue;
      auto at = [&](bool inside, uint32_t q) {
        if (!inside) return r.sdf;
        return level[q].status == kCacheEmpty ? r.sdf : level[q].sdf;
      };
      gradient[i] =
          make_float3(at(x < last, i + 1) - at(x > 0, i - 1), at(y < last, i + side) - at(y > 0, i - side),
                      at(z < last, i + side * side) - at(z > 0, i - side * side));
    }
  }));
  return Quor::gpu::ParallelFor(int64_t(side) * side, [=](int64_t row) {
    const uint32_t base = static_cast<uint32_t>(row) * side;
    int32_t empty = 0;
    for (uint32_t i = base; i < base + side; ++i) {
      VirtualNodeCache& r = level[i];
      if (r.status == kCacheEmpty) {
        ++empty;
        continue;
      }
      const float3 g = gradient[i];
      if (g.x == 0.0f && g.y == 0.0f && g.z == 0.0f) {
        r.status = kCacheEmpty;
        r.sdf = kNoSdf;
        ++empty;
        continue;
      }
      r.normal = Normalised(g);
    }
    if (empty != 0) Quor::gpu::AtomicAdd(numEmpty, empty);
  });
}
#endif

Status ComputeNormals(const VirtualPoolView& pool, float3* gradient, int32_t* numEmpty)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock), side = 1u << D;
#if !QUOR_BACKEND_CUDA
  if (!ReferenceUpwardPass()) return HostComputeNormals(pool, gradient, numEmpty);
#endif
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

#if !QUOR_BACKEND_CUDA
// The fill passes of the block level as the calling thread runs them best: all passes in one call, the
// fill, normalisation and next frontier of a pass as two loops over the frontier. The kernels' rules
// stand as they are; only what a single thread does not need goes: the atomics on the state words and
// the empty count (no other thread reads them), the divisions of the record coordinates (the level's
// side is a power of two), the per-pass round trips of the counters. The normalisation and the listing
// of the next frontier share a loop: normalising turns only listed records into records with data, and
// listing looks only at records neither listed nor with data, so neither step sees the other's writes and
// the frontiers come out in the kernels' order. Values, statuses, state words and lists are the kernels'.
Status FillBlockLevel(const VirtualPoolView& pool, float blockSize, int32_t* numEmpty, uint32_t* state,
                      uint32_t* frontier, uint32_t* next, uint32_t n)
{
  const uint32_t D = static_cast<uint32_t>(pool.depthOfSDFBlock), side = 1u << D, last = side - 1;
  const uint32_t stride[3] = {1u, side, side * side};
  VirtualNodeCache* level = pool.records + pool.start[D];
  float3 offset[6];
  for (int k = 0; k < 6; ++k)
    offset[k] =
        make_float3(-FaceStep(k, 0) * blockSize, -FaceStep(k, 1) * blockSize, -FaceStep(k, 2) * blockSize);
  // Face neighbour k of record i at coordinates c, or none at the level's faces.
  auto neighbour = [&](uint32_t i, const uint32_t(&c)[3], int k, uint32_t& q) {
    const int axis = k >> 1;
    if (k & 1) {
      if (c[axis] == last) return false;
      q = i + stride[axis];
    } else {
      if (c[axis] == 0) return false;
      q = i - stride[axis];
    }
    return true;
  };
  int32_t empty = *numEmpty, previous = -1;
  while (empty != 0 && empty != previous && n > 0) {
    previous = empty;
    for (uint32_t f = 0; f < n; ++f) {
      const uint32_t i = frontier[f];
      VirtualNodeCache& r = level[i];
      if (r.status != kCacheEmpty) continue;
      const uint32_t c[3] = {i & last, (i >> D) & last, i >> (2 * D)};
      bool has = false;
      float value = 0.0f;
      float3 normal = make_float3(0.0f, 0.0f, 0.0f);
      for (int k = 0; k < 6; ++k) {
        uint32_t q;
        if (!neighbour(i, c, k, q) || state[q] != kFillData) continue;
        FillCandidate(level[q], offset[k], has, value, normal);
      }
      if (!has) continue;
      r.sdf = value;
      r.normal = normal;
      r.status = kCacheFilled;
      state[i] = kFillNew;
      --empty;
    }
    uint32_t m = 0;
    for (uint32_t f = 0; f < n; ++f) {
      const uint32_t i = frontier[f];
      VirtualNodeCache& r = level[i];
      if (r.status == kCacheFilled) {
        r.status = kCacheFilledNormalised;
        r.normal = Normalised(r.normal);
        state[i] = kFillData;
      }
      const uint32_t c[3] = {i & last, (i >> D) & last, i >> (2 * D)};
      for (int k = 0; k < 6; ++k) {
        uint32_t q;
        if (!neighbour(i, c, k, q) || state[q] != kFillEmpty) continue;
        state[q] = kFillListed;
        next[m++] = q;
      }
    }
    n = m;
    std::swap(frontier, next);
  }
  *numEmpty = empty;
  return Quor::gpu::cudaSuccess;
}
#endif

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
