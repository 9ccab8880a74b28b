// Kernel bodies of the adaptive octree and its dual marching cubes, compiled by
// DualMarchingCubesKernelsCPU.cpp and DualMarchingCubesKernelsCUDA.cu; the host placements of the
// debug configuration run the same rule functions item by item.
#pragma once

#include <cmath>
#include <cstdint>

#include "DualMarchingCubes.h"
#include "MarchingCubesTables.h"
#include "ReconConstants.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"

namespace dmc {

// ---- Small helpers ------------------------------------------------------------------------------------

QUOR_HOST_DEVICE inline uint32_t PoolIndex(const VirtualPoolView& pool, int depth, int x, int y, int z)
{
  const uint32_t side = 1u << depth;
  return pool.start[depth] + (static_cast<uint32_t>(z) * side + static_cast<uint32_t>(y)) * side +
         static_cast<uint32_t>(x);
}

// Integer coordinates of a node at its depth, from the sibling ids on its path to the root.
QUOR_HOST_DEVICE inline int3 NodeCoordinates(const OctreePolicy& o, uint32_t node)
{
  uint8_t ids[kMaxOctreeDepth];
  int n = 0;
  uint32_t cur = node;
  while (o.nodes[cur].depth > 0 && n < kMaxOctreeDepth) {
    ids[n++] = o.nodes[cur].childId;
    cur = o.nodes[cur].parent;
  }
  int3 c = make_int3(0, 0, 0);
  for (int i = n - 1; i >= 0; --i) {
    c.x = 2 * c.x + mc::siblingIDToInt3[ids[i]][0];
    c.y = 2 * c.y + mc::siblingIDToInt3[ids[i]][1];
    c.z = 2 * c.z + mc::siblingIDToInt3[ids[i]][2];
  }
  return c;
}

// Reserves `n` entries of a list with the append guard: refused (and the count held at capacity minus
// margin, which the host sees as an overflow) when the old count was within the margin of the capacity.
QUOR_HOST_DEVICE inline bool Reserve(uint32_t* counter, uint32_t n, uint32_t capacity, uint32_t margin,
                                     uint32_t& at)
{
  const uint32_t limit = capacity > margin ? capacity - margin : 0u;
  const uint32_t old = Quor::gpu::AtomicAdd(counter, n);
  if (old >= limit) {
    Quor::gpu::AtomicExch(counter, limit);
    return false;
  }
  at = old;
  return true;
}

// Reserves `n` entries only when all of them fit below `capacity`; the counter never passes it.
QUOR_HOST_DEVICE inline bool ReserveWhole(uint32_t* counter, uint32_t n, uint32_t capacity, uint32_t& at)
{
  uint32_t old = *counter;
  for (;;) {
    if (old > capacity || capacity - old < n) return false;
    const uint32_t seen = Quor::gpu::AtomicCAS(counter, old, old + n);
    if (seen == old) break;
    old = seen;
  }
  at = old;
  return true;
}

QUOR_HOST_DEVICE inline uint32_t PackRGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
  return r | (g << 8) | (b << 16) | (a << 24);
}

// The 12 box edges of 8 corners in sibling-id order, as line pairs.
QUOR_HOST_DEVICE inline int BoxLine(int i)
{
  const int lines[24] = {4, 5, 5, 1, 1, 0, 0, 4, 6, 7, 7, 3, 3, 2, 2, 6, 4, 6, 5, 7, 1, 3, 0, 2};
  return lines[i];
}

// Appends a box of 8 corners with one colour per corner when both its vertices and its indices fit.
QUOR_HOST_DEVICE inline void AppendBox(const WireframeBuffers& w, const float3* corners,
                                       const uint32_t* colors)
{
  uint32_t v = 0, i = 0;
  if (!ReserveWhole(w.vertCount, 8, w.maxVert, v)) return;
  for (int k = 0; k < 8; ++k) {
    w.vert[v + k].position = corners[k];
    w.vert[v + k].color = colors[k];
  }
  if (!ReserveWhole(w.idxCount, 24, w.maxIdx, i)) return;
  for (int k = 0; k < 24; ++k) w.idx[i + k] = v + static_cast<uint32_t>(BoxLine(k));
}

// The octree wireframe box of a node created at the wireframe's depth.
QUOR_HOST_DEVICE inline void NodeBox(const OctreePolicy& o, const OctreeNode& n)
{
  if (!o.wireOn || n.depth != o.param.renderOctreeDepth) return;
  const float h = 0.99f * o.info[n.depth].halfSize;
  float3 c[8];
  uint32_t col[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = make_float3(n.center.x + mc::interpOffset[19 + k][0] * h,
                       n.center.y + mc::interpOffset[19 + k][1] * h,
                       n.center.z + mc::interpOffset[19 + k][2] * h);
    if (o.param.mirrorZ) c[k].z = -c[k].z;
    col[k] = kWireframeRed;
  }
  AppendBox(o.wire, c, col);
}

// Writes the eight children of `node` at slots first..first+7 (split rule, step 5.5); `splitChild`
// bit k marks child k for splitting.
QUOR_HOST_DEVICE inline void CreateChildren(const OctreePolicy& o, uint32_t node, uint32_t first,
                                            uint32_t splitChild, const float* childSdf)
{
  OctreeNode& p = o.nodes[node];
  const uint8_t depth = static_cast<uint8_t>(p.depth + 1);
  const float h = o.info[depth].halfSize;
  for (int k = 0; k < 8; ++k) {
    const uint32_t c = first + static_cast<uint32_t>(k);
    p.children[k] = c;
    OctreeNode n;
    n.center = make_float3(p.center.x + mc::interpOffset[19 + k][0] * h,
                           p.center.y + mc::interpOffset[19 + k][1] * h,
                           p.center.z + mc::interpOffset[19 + k][2] * h);
    n.sdf = childSdf != nullptr ? childSdf[k] : kNoSdf;
    n.word = 0;
    for (int j = 0; j < 8; ++j) n.children[j] = 0;
    n.parent = node;
    n.link = -1;
    n.flags = static_cast<uint8_t>(kNodeInUse | (((splitChild >> k) & 1u) ? kNodeSplit : 0u));
    n.childId = static_cast<uint8_t>(k);
    n.depth = depth;
    n.spare = 0;
    o.nodes[c] = n;
    NodeBox(o, n);
  }
}

// Reserves eight node slots; refused (the node stays a leaf) within the margin of the store's end.
QUOR_HOST_DEVICE inline bool ReserveChildren(const OctreePolicy& o, uint32_t& first)
{
  const uint32_t limit = o.param.maxNodeNum - kOctreeNodeMargin;
  const uint32_t f = Quor::gpu::AtomicAdd(o.curNodeAddr, 8u);
  if (f >= limit) {
    Quor::gpu::AtomicExch(o.curNodeAddr, limit);
    return false;
  }
  first = f;
  return true;
}

// ---- Occupancy and split ------------------------------------------------------------------------------

QUOR_HOST_DEVICE inline bool BlockInCube(const DmcVolume& v, uint32_t entry, int3 origin, uint32_t side,
                                         int3& local, int32_t& firstVoxel)
{
  const BlockIndex e = v.d_hash[v.d_occupied[entry]];
  if (e.firstVoxel < 0) return false;  // a free entry (or one being claimed)
  local = make_int3(e.blockPos.x - origin.x, e.blockPos.y - origin.y, e.blockPos.z - origin.z);
  const int s = static_cast<int>(side);
  if (local.x < 0 || local.y < 0 || local.z < 0 || local.x >= s || local.y >= s || local.z >= s) return false;
  firstVoxel = e.firstVoxel;
  return true;
}

struct MarkBlockNodeOccupiedBit {
  DmcVolume vol;
  uint32_t side;
  int3 origin;
  VirtualPoolView pool;
  uint32_t depth;  // depthOfSDFBlock - 1
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    int3 b;
    int32_t first;
    if (!BlockInCube(vol, static_cast<uint32_t>(i), origin, side, b, first)) return;
    const uint32_t bit = static_cast<uint32_t>((b.x & 1) + 2 * (b.y & 1) + 4 * (b.z & 1));
    Quor::gpu::AtomicOr(
        &pool.records[PoolIndex(pool, static_cast<int>(depth), b.x >> 1, b.y >> 1, b.z >> 1)].childMask,
        1u << bit);
  }
};

struct FillBlockDirectoryKernel {
  DmcVolume vol;
  uint32_t side;
  int3 origin;
  int32_t* directory;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    int3 b;
    int32_t first;
    if (!BlockInCube(vol, static_cast<uint32_t>(i), origin, side, b, first)) return;
    directory[(static_cast<uint32_t>(b.z) * side + static_cast<uint32_t>(b.y)) * side +
              static_cast<uint32_t>(b.x)] = first;
  }
};

// Sets in each record of depth k - 1 the bit of every child of depth k whose own mask is not zero.
struct BottomUpMarkOccupiedBit {
  VirtualPoolView pool;
  uint32_t sideAtK;
  uint32_t k;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint32_t idx = static_cast<uint32_t>(i);
    if (pool.records[pool.start[k] + idx].childMask == 0) return;
    const uint32_t x = idx % sideAtK, y = (idx / sideAtK) % sideAtK, z = idx / (sideAtK * sideAtK);
    const uint32_t bit = (x & 1u) + 2u * (y & 1u) + 4u * (z & 1u);
    Quor::gpu::AtomicOr(&pool.records[PoolIndex(pool, static_cast<int>(k) - 1, static_cast<int>(x >> 1),
                                                static_cast<int>(y >> 1), static_cast<int>(z >> 1))]
                             .childMask,
                        1u << bit);
  }
};

// The split rule of one node of the current level.
QUOR_HOST_DEVICE inline void SplitNode(const OctreePolicy& o, const VirtualPoolView& pool, uint32_t node,
                                       uint32_t depthOfSDFBlock)
{
  OctreeNode& n = o.nodes[node];
  n.link = -1;
  if (node != 0 && !(n.flags & kNodeSplit)) return;
  uint32_t first = 0;
  if (!ReserveChildren(o, first)) {
    n.flags = static_cast<uint8_t>(n.flags & ~kNodeSplit);
    return;
  }
  n.flags = static_cast<uint8_t>(n.flags | kNodeSplit);
  const int3 c = NodeCoordinates(o, node);
  const uint32_t mask = pool.records[PoolIndex(pool, n.depth, c.x, c.y, c.z)].childMask;
  const uint32_t split = (n.depth + 1u) != depthOfSDFBlock ? mask : 0u;
  CreateChildren(o, node, first, split, nullptr);
}

struct SplitNodesBySingleDepthBitMaskKernel {
  OctreePolicy o;
  uint32_t first;
  uint8_t depthOfSDFBlock;
  VirtualPoolView pool;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    SplitNode(o, pool, first + static_cast<uint32_t>(i), depthOfSDFBlock);
  }
};

// ---- Block pass: voxels to the block level, refinement by curvature -------------------------------------

// The mini-octree of one block: record 0 the block, 1-8 its octants of 4 voxels, 9-72 the cells of 2
// voxels, 73-584 the voxels.
constexpr int kMiniBlock = 0, kMiniOctant = 1, kMiniCell = 9, kMiniVoxel = 73, kMiniRecords = 585;

// Updates of the block's shared records: atomic between the threads of a block on the device; the CPU runs
// a block's threads one after the other on one worker, where plain updates are exact and much cheaper.
QUOR_HOST_DEVICE inline void SharedOr(uint32_t* word, uint32_t bits)
{
#if QUOR_DEVICE_CODE
  Quor::gpu::AtomicOr(word, bits);
#else
  *word |= bits;
#endif
}

QUOR_HOST_DEVICE inline void SharedAdd(uint32_t* word, uint32_t v)
{
#if QUOR_DEVICE_CODE
  Quor::gpu::AtomicAdd(word, v);
#else
  *word += v;
#endif
}

QUOR_HOST_DEVICE inline int MiniVoxel(int x, int y, int z) { return kMiniVoxel + x + 8 * y + 64 * z; }
QUOR_HOST_DEVICE inline int MiniCell(int x, int y, int z) { return kMiniCell + x + 4 * y + 16 * z; }
QUOR_HOST_DEVICE inline int MiniOctant(int x, int y, int z) { return kMiniOctant + x + 2 * y + 4 * z; }

QUOR_HOST_DEVICE inline float MeanCurvature(const VirtualNodeCache& r)
{
  const float m = r.curvatureSum / static_cast<float>(r.sampleCount);
  return m != m ? 0.0f : m;
}

QUOR_HOST_DEVICE inline void ClearRecord(VirtualNodeCache& r)
{
  r.normal = make_float3(0.0f, 0.0f, 0.0f);
  r.sdf = kNoSdf;
  r.curvatureSum = 0.0f;
  r.spare0 = 0;
  r.status = kCacheEmpty;
  r.childMask = 0;
  r.sampleCount = 0;
  r.spare1 = 0;
}

// The fill rule for an empty record at p from a neighbour q with data, distances in metres: the
// candidate extrapolates q's distance along its normal; the first value is taken, later ones replace
// it when they lie nearer the surface on the same side rule. Returns whether q contributed.
QUOR_HOST_DEVICE inline bool FillCandidate(float qSdf, float3 qNormal, float3 d, bool& has, float& value,
                                           float3& normalSum)
{
  const float c = qSdf + qNormal.x * d.x + qNormal.y * d.y + qNormal.z * d.z;
  if (c != c) return false;
  if (!has) {
    value = c;
    has = true;
  } else if ((c > 0.0f && c < value) || (c < 0.0f && fabsf(c) < fabsf(value))) {
    value = c;
  }
  normalSum = make_float3(normalSum.x + qNormal.x, normalSum.y + qNormal.y, normalSum.z + qNormal.z);
  return true;
}

QUOR_HOST_DEVICE inline bool FillCandidate(const VirtualNodeCache& q, float3 d, bool& has, float& value,
                                           float3& normalSum)
{
  return FillCandidate(q.sdf, q.normal, d, has, value, normalSum);
}

// The fill candidate of an empty voxel from its 26 neighbours, taken in one fixed order (it decides between
// candidates of equal distance and how the normal sum rounds). `at(dx, dy, dz, sdf, normal)` tells whether
// the neighbour at that offset has a value, and gives it. Returns whether any neighbour contributed.
template <class At>
QUOR_HOST_DEVICE inline bool FillFromNeighbours(const At& at, float h, float& value, float3& normal)
{
  bool has = false;
  value = 0.0f;
  normal = make_float3(0.0f, 0.0f, 0.0f);
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        float qSdf = 0.0f;
        float3 qNormal = make_float3(0.0f, 0.0f, 0.0f);
        if (!at(dx, dy, dz, qSdf, qNormal)) continue;
        FillCandidate(qSdf, qNormal, make_float3(-dx * h, -dy * h, -dz * h), has, value, normal);
      }
  return has;
}

QUOR_HOST_DEVICE inline float3 Normalised(float3 n)
{
  const float l = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
  return l > 0.0f ? make_float3(n.x / l, n.y / l, n.z / l) : n;
}

// Sums the children with data of a record (curvature sums and counts, plain mean of distances).
template <class ChildAt>
QUOR_HOST_DEVICE inline void SumChildren(VirtualNodeCache& r, ChildAt child)
{
  float sum = 0.0f;
  int n = 0;
  for (int k = 0; k < 8; ++k) {
    const VirtualNodeCache& c = child(k);
    if (c.status == kCacheEmpty) continue;
    r.curvatureSum += c.curvatureSum;
    r.sampleCount += c.sampleCount;
    sum += c.sdf;
    ++n;
  }
  if (n > 0) {
    r.sdf = sum / static_cast<float>(n);
    r.status = kCacheData;
  }
}

// Fill passes a block needs at most: every empty voxel is within 7 steps of a filled one.
constexpr int kBlockFillPasses = 7;

struct PropagateVoxelDataToBlockKernel {
  DmcVolume vol;
  OctreePolicy o;
  int3 origin;
  uint32_t depthOfSDFBlock;
  VirtualPoolView pool;
  uint32_t numBlocks;
  uint32_t firstBlock;

  struct Shared {
    VirtualNodeCache r[kMiniRecords];
    uint32_t empty;
    uint32_t node;  // the block's octree node, or ~0 when the block is skipped
    uint32_t poolIndex;
    uint32_t firstVoxel;
    uint32_t childFirst[1 + 8];  // first child of the block node and of each octant node, ~0 none
  };
  struct Local {
    float3 normal;
    float sdf;
    uint32_t state;  // 0 nothing, 1 took a value in this phase, 2 made empty
  };
  // 0 init, 1 voxels, 2-3 normals, 4-17 seven fill passes, 18 curvature, 19-21 sums, 22 output,
  // 23-25 refinement of the block, octant and cell levels.
  static constexpr int kPhases = 26;

  QUOR_HOST_DEVICE bool Skipped(const Shared& s) const { return s.node == 0xffffffffu; }

  // The block's octree node, pool record and first voxel, or s.node = ~0 when the entry is not a block of
  // the cube or its node was not made.
  QUOR_HOST_DEVICE void FindBlock(uint32_t block, Shared& s) const
  {
    s.node = 0xffffffffu;
    const uint32_t entry = firstBlock + block;
    int3 b;
    int32_t first;
    if (entry >= numBlocks || !BlockInCube(vol, entry, origin, pool.blocksPerSide, b, first)) return;
    // Down from the root by the block's coordinates.
    uint32_t cur = 0;
    for (int d = 0; d < static_cast<int>(depthOfSDFBlock); ++d) {
      if (!(o.nodes[cur].flags & kNodeSplit) && cur != 0) return;
      const int sh = static_cast<int>(depthOfSDFBlock) - 1 - d;
      const int k = ((b.x >> sh) & 1) | (((b.y >> sh) & 1) << 1) | (((b.z >> sh) & 1) << 2);
      cur = o.nodes[cur].children[k];
    }
    if (o.nodes[cur].depth != depthOfSDFBlock) return;
    s.node = cur;
    s.poolIndex = PoolIndex(pool, static_cast<int>(depthOfSDFBlock), b.x, b.y, b.z);
    s.firstVoxel = static_cast<uint32_t>(first);
  }

  template <int P>
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<P>, const Quor::gpu::KernelIndex& t, Shared& s,
                                   Local& l) const
  {
    const int x = static_cast<int>(t.threadIdx.x), y = static_cast<int>(t.threadIdx.y),
              z = static_cast<int>(t.threadIdx.z);
    const int me = MiniVoxel(x, y, z);
    if constexpr (P == 0) {
      for (unsigned i = t.rank; i < static_cast<unsigned>(kMiniRecords); i += t.count) ClearRecord(s.r[i]);
      if (t.rank < 9) s.childFirst[t.rank] = 0xffffffffu;
      if (t.rank == 0) {
        s.empty = 0;
        FindBlock(t.blockIdx.x, s);
      }
    } else if constexpr (P == 1) {
      if (Skipped(s)) return;
      const Voxel_sdf32 v = vol.d_sdf[s.firstVoxel + static_cast<uint32_t>(x + 8 * y + 64 * z)];
      if (v.weight > vol.validWeight) {
        s.r[me].sdf = static_cast<float>(v.sdf) * (1.0f / 32767.0f);
        s.r[me].status = kCacheData;
        SharedOr(&s.r[MiniCell(x >> 1, y >> 1, z >> 1)].childMask,
                 1u << ((x & 1) + 2 * (y & 1) + 4 * (z & 1)));
        SharedOr(&s.r[MiniOctant(x >> 2, y >> 2, z >> 2)].childMask,
                 1u << (((x >> 1) & 1) + 2 * ((y >> 1) & 1) + 4 * ((z >> 1) & 1)));
        SharedOr(&s.r[kMiniBlock].childMask, 1u << ((x >> 2) + 2 * (y >> 2) + 4 * (z >> 2)));
      }
    } else if constexpr (P == 2) {
      if (Skipped(s)) return;
      l.state = 0;
      if (s.r[me].status == kCacheEmpty) return;
      auto at = [&](int i, int j, int k) {
        if (i < 0 || j < 0 || k < 0 || i > 7 || j > 7 || k > 7) return s.r[me].sdf;
        const VirtualNodeCache& q = s.r[MiniVoxel(i, j, k)];
        return q.status == kCacheEmpty ? s.r[me].sdf : q.sdf;
      };
      const float3 g = make_float3(at(x + 1, y, z) - at(x - 1, y, z), at(x, y + 1, z) - at(x, y - 1, z),
                                   at(x, y, z + 1) - at(x, y, z - 1));
      if (g.x == 0.0f && g.y == 0.0f && g.z == 0.0f) {
        l.state = 2;
      } else {
        l.normal = Normalised(g);
        l.state = 1;
      }
    } else if constexpr (P == 3) {
      if (Skipped(s)) return;
      if (l.state == 1) {
        s.r[me].normal = l.normal;
      } else if (l.state == 2) {
        s.r[me].status = kCacheEmpty;
        s.r[me].sdf = kNoSdf;
      }
      if (s.r[me].status == kCacheEmpty) SharedAdd(&s.empty, 1u);
    } else if constexpr (P >= 4 && P < 4 + 2 * kBlockFillPasses) {
      if constexpr ((P - 4) % 2 == 0) {
        // The empty count changes only in the commit phases, so every thread sees the same count here.
        l.state = 0;
        if (Skipped(s) || s.empty == 0 || s.empty == 512 || s.r[me].status != kCacheEmpty) return;
        float value;
        float3 normal;
        const bool has = FillFromNeighbours(
            [&](int dx, int dy, int dz, float& qSdf, float3& qNormal) {
              const int i = x + dx, j = y + dy, k = z + dz;
              if (i < 0 || j < 0 || k < 0 || i > 7 || j > 7 || k > 7) return false;
              const VirtualNodeCache& q = s.r[MiniVoxel(i, j, k)];
              if (q.status != kCacheData && q.status != kCacheFilledNormalised) return false;
              qSdf = q.sdf;
              qNormal = q.normal;
              return true;
            },
            vol.voxelSize, value, normal);
        if (has) {
          l.state = 1;
          l.sdf = value;
          l.normal = normal;
        }
      } else {
        if (Skipped(s) || l.state != 1) return;
        s.r[me].sdf = l.sdf;
        s.r[me].normal = Normalised(l.normal);
        s.r[me].status = kCacheFilledNormalised;
        SharedAdd(&s.empty, ~0u);  // minus one
      }
    } else if constexpr (P == 4 + 2 * kBlockFillPasses) {
      // Curvature samples over the 3 x 3 x 3 neighbourhood inside the block. The samples 10 (1 - n . m)
      // add up to 10 (count - n . sum of m): the neighbours' normals are summed first, in three
      // independent chains instead of one chain of dependent products and sums per sample.
      if (Skipped(s) || s.empty == 512) return;
      VirtualNodeCache& r = s.r[me];
      const int i0 = x > 0 ? x - 1 : 0, i1 = x < 7 ? x + 1 : 7, j0 = y > 0 ? y - 1 : 0,
                j1 = y < 7 ? y + 1 : 7, k0 = z > 0 ? z - 1 : 0, k1 = z < 7 ? z + 1 : 7;
      float3 m = make_float3(0.0f, 0.0f, 0.0f);
      for (int k = k0; k <= k1; ++k)
        for (int j = j0; j <= j1; ++j)
          for (int i = i0; i <= i1; ++i) {
            const float3 q = s.r[MiniVoxel(i, j, k)].normal;
            m = make_float3(m.x + q.x, m.y + q.y, m.z + q.z);
          }
      const uint32_t n = static_cast<uint32_t>((i1 - i0 + 1) * (j1 - j0 + 1) * (k1 - k0 + 1));
      r.curvatureSum =
          10.0f * (static_cast<float>(n) - (r.normal.x * m.x + r.normal.y * m.y + r.normal.z * m.z));
      r.sampleCount = n;
    } else if constexpr (P == 5 + 2 * kBlockFillPasses) {
      if (Skipped(s) || s.empty == 512 || t.rank >= 64) return;
      const int i = static_cast<int>(t.rank % 4), j = static_cast<int>((t.rank / 4) % 4),
                k = static_cast<int>(t.rank / 16);
      SumChildren(s.r[MiniCell(i, j, k)], [&](int c) -> const VirtualNodeCache& {
        return s.r[MiniVoxel(2 * i + (c & 1), 2 * j + ((c >> 1) & 1), 2 * k + (c >> 2))];
      });
    } else if constexpr (P == 6 + 2 * kBlockFillPasses) {
      if (Skipped(s) || s.empty == 512 || t.rank >= 8) return;
      const int i = static_cast<int>(t.rank & 1), j = static_cast<int>((t.rank >> 1) & 1),
                k = static_cast<int>(t.rank >> 2);
      SumChildren(s.r[MiniOctant(i, j, k)], [&](int c) -> const VirtualNodeCache& {
        return s.r[MiniCell(2 * i + (c & 1), 2 * j + ((c >> 1) & 1), 2 * k + (c >> 2))];
      });
    } else if constexpr (P == 7 + 2 * kBlockFillPasses) {
      if (Skipped(s) || s.empty == 512 || t.rank != 0) return;
      SumChildren(s.r[kMiniBlock], [&](int c) -> const VirtualNodeCache& {
        return s.r[MiniOctant(c & 1, (c >> 1) & 1, c >> 2)];
      });
    } else if constexpr (P == 8 + 2 * kBlockFillPasses) {
      if (Skipped(s) || s.empty == 512 || t.rank != 0) return;
      const VirtualNodeCache& b = s.r[kMiniBlock];
      VirtualNodeCache& out = pool.records[s.poolIndex];
      out.sdf = b.sdf;
      out.curvatureSum = b.curvatureSum;
      out.sampleCount = b.sampleCount;
      out.status = kCacheData;
      o.nodes[s.node].sdf = b.sdf;
    } else if constexpr (P >= 9 + 2 * kBlockFillPasses) {
      // Refinement: level L = 0 (the block node), 1 (octant nodes), 2 (2-voxel nodes).
      constexpr int L = P - (9 + 2 * kBlockFillPasses);
      constexpr int count = L == 0 ? 1 : (L == 1 ? 8 : 64);
      if (Skipped(s) || s.empty == 512 || t.rank >= static_cast<unsigned>(count)) return;
      const int i = static_cast<int>(t.rank);
      int rec, depthHere;
      if constexpr (L == 0) {
        rec = kMiniBlock;
      } else if constexpr (L == 1) {
        rec = kMiniOctant + i;
      } else {
        rec = kMiniCell + i;
      }
      depthHere = static_cast<int>(depthOfSDFBlock) + L;
      // The node of this record exists when its parent was split (recorded in the previous phase).
      uint32_t node;
      int cx = 0, cy = 0, cz = 0;  // record coordinates at this level
      if constexpr (L == 0) {
        node = s.node;
      } else if constexpr (L == 1) {
        const uint32_t pf = s.childFirst[0];
        if (pf == 0xffffffffu) return;
        node = pf + static_cast<uint32_t>(i);
        cx = i & 1;
        cy = (i >> 1) & 1;
        cz = i >> 2;
      } else {
        cx = i % 4;
        cy = (i / 4) % 4;
        cz = i / 16;
        const int oct = (cx >> 1) + 2 * (cy >> 1) + 4 * (cz >> 1);
        const uint32_t pf = s.childFirst[1 + oct];
        if (pf == 0xffffffffu) return;
        node = pf + static_cast<uint32_t>((cx & 1) + 2 * (cy & 1) + 4 * (cz & 1));
      }
      const VirtualNodeCache& r = s.r[rec];
      const int childDepth = depthHere + 1;
      bool split = childDepth <= o.param.finestDepth &&
                   (MeanCurvature(r) > o.param.curvatureThreshold || o.param.lowestDepth >= childDepth);
      if (L > 0) split = split && r.childMask != 0;
      const uint32_t slot = L == 0 ? 0u : 1u + static_cast<uint32_t>(i);
      if (!split) {
        if (L > 0) o.nodes[node].flags = static_cast<uint8_t>(o.nodes[node].flags & ~kNodeSplit);
        return;
      }
      uint32_t first = 0;
      if (!ReserveChildren(o, first)) {
        o.nodes[node].flags = static_cast<uint8_t>(o.nodes[node].flags & ~kNodeSplit);
        return;
      }
      float sdf[8];
      for (int k = 0; k < 8; ++k) {
        const int a = 2 * cx + (k & 1), b = 2 * cy + ((k >> 1) & 1), c = 2 * cz + (k >> 2);
        if constexpr (L == 0) {
          sdf[k] = s.r[MiniOctant(k & 1, (k >> 1) & 1, k >> 2)].sdf;
        } else if constexpr (L == 1) {
          sdf[k] = s.r[MiniCell(a, b, c)].sdf;
        } else {
          sdf[k] = s.r[MiniVoxel(a, b, c)].sdf;
        }
      }
      o.nodes[node].flags = static_cast<uint8_t>(o.nodes[node].flags | kNodeSplit);
      // Children of octants and cells are marked by the next phase's test, children of 2-voxel nodes
      // (single voxels) never.
      CreateChildren(o, node, first, L < 2 ? 0xffu : 0u, sdf);
      if (L < 2) s.childFirst[slot] = first;
    }
  }
};

// ---- Upward pass over the pool ---------------------------------------------------------------------------

// The normals of the block level in two launches: the gradients first (records made empty by a zero
// gradient must not change what their neighbours read), then the normals, the emptied records and the
// empty count.
struct ComputeNormalKernel {
  VirtualPoolView pool;
  uint32_t D;
  float3* gradient;  // one per block-level record
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint32_t side = 1u << D;
    const int x = static_cast<int>(i % side), y = static_cast<int>((i / side) % side),
              z = static_cast<int>(i / (side * side));
    const VirtualNodeCache& r = pool.records[pool.start[D] + static_cast<uint32_t>(i)];
    if (r.status == kCacheEmpty) return;
    const int s = static_cast<int>(side);
    auto at = [&](int a, int b, int c) {
      if (a < 0 || b < 0 || c < 0 || a >= s || b >= s || c >= s) return r.sdf;
      const VirtualNodeCache& q = pool.records[PoolIndex(pool, static_cast<int>(D), a, b, c)];
      return q.status == kCacheEmpty ? r.sdf : q.sdf;
    };
    gradient[i] = make_float3(at(x + 1, y, z) - at(x - 1, y, z), at(x, y + 1, z) - at(x, y - 1, z),
                              at(x, y, z + 1) - at(x, y, z - 1));
  }
};

struct ApplyNormalKernel {
  VirtualPoolView pool;
  uint32_t D;
  const float3* gradient;
  int32_t* numEmpty;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    VirtualNodeCache& r = pool.records[pool.start[D] + static_cast<uint32_t>(i)];
    if (r.status == kCacheEmpty) {
      Quor::gpu::AtomicAdd(numEmpty, 1);
      return;
    }
    const float3 g = gradient[i];
    if (g.x == 0.0f && g.y == 0.0f && g.z == 0.0f) {
      r.status = kCacheEmpty;
      r.sdf = kNoSdf;
      Quor::gpu::AtomicAdd(numEmpty, 1);
      return;
    }
    r.normal = Normalised(g);
  }
};

// Coordinates of record i of a level of `side` records per axis.
QUOR_HOST_DEVICE inline int3 LevelCoordinates(uint32_t i, uint32_t side)
{
  return make_int3(static_cast<int>(i % side), static_cast<int>((i / side) % side),
                   static_cast<int>(i / (side * side)));
}

// Face neighbour k of a record: axis k / 2, step -1 for even k and +1 for odd k.
QUOR_HOST_DEVICE inline int FaceStep(int k, int axis) { return k / 2 == axis ? ((k & 1) ? 1 : -1) : 0; }

// The fill passes keep one word per block record beside the pool: whether the record has fill data, was
// filled in the current pass, is listed in a frontier or is empty and unlisted. The passes test the
// neighbours of every record they visit; with the words (1 MB for 64 blocks per side) those tests stay in
// the cache instead of touching six scattered 40-byte records, and only neighbours with data are read.
constexpr uint32_t kFillEmpty = 0, kFillListed = 1, kFillNew = 2, kFillData = 3;

// A pass writes the words of the records it fills while other threads read them as neighbours (a record
// filled in this pass is no fill data yet, whichever value is read): relaxed atomic accesses on the CPU,
// plain ones on the device.
QUOR_HOST_DEVICE inline uint32_t LoadFillState(const uint32_t* state, uint32_t i)
{
#if QUOR_DEVICE_CODE
  return *static_cast<const volatile uint32_t*>(&state[i]);
#else
  return __atomic_load_n(&state[i], __ATOMIC_RELAXED);
#endif
}

QUOR_HOST_DEVICE inline void StoreFillState(uint32_t* state, uint32_t i, uint32_t v)
{
#if QUOR_DEVICE_CODE
  state[i] = v;
#else
  __atomic_store_n(&state[i], v, __ATOMIC_RELAXED);
#endif
}

// Index of face neighbour k of record p within its level, or -1 outside the level.
QUOR_HOST_DEVICE inline int32_t FaceNeighbour(int3 p, int k, int side)
{
  const int a = p.x + FaceStep(k, 0), b = p.y + FaceStep(k, 1), c = p.z + FaceStep(k, 2);
  if (a < 0 || b < 0 || c < 0 || a >= side || b >= side || c >= side) return -1;
  return (c * side + b) * side + a;
}

// Fills the empty block record i by the fill rule from its face neighbours with data.
QUOR_HOST_DEVICE inline void FillBlockRecord(const VirtualPoolView& pool, uint32_t D, float blockSize,
                                             int32_t* numEmpty, uint32_t* state, uint32_t i)
{
  VirtualNodeCache& r = pool.records[pool.start[D] + i];
  if (r.status != kCacheEmpty) return;
  const int side = 1 << D;
  const int3 p = LevelCoordinates(i, static_cast<uint32_t>(side));
  bool has = false;
  float value = 0.0f;
  float3 normal = make_float3(0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 6; ++k) {
    const int32_t q = FaceNeighbour(p, k, side);
    if (q < 0 || LoadFillState(state, static_cast<uint32_t>(q)) != kFillData) continue;
    FillCandidate(
        pool.records[pool.start[D] + static_cast<uint32_t>(q)],
        make_float3(-FaceStep(k, 0) * blockSize, -FaceStep(k, 1) * blockSize, -FaceStep(k, 2) * blockSize),
        has, value, normal);
  }
  if (!has) return;
  r.sdf = value;
  r.normal = normal;
  r.status = kCacheFilled;
  StoreFillState(state, i, kFillNew);
  Quor::gpu::AtomicSub(numEmpty, 1);
}

// Empty block records take the fill rule's value from their six face neighbours with data. Diagonal
// neighbours are left out: block normals at the edge of the allocated band are one-sided and tilt, and
// extrapolating them across a diagonal (up to 14 cm) pulls values toward zero and across it, which
// makes surfaces where there are none.
//
// A pass fills exactly the empty records next to a record with data, so the passes walk a frontier
// instead of the whole level: the first frontier is the empty records next to the blocks' own records,
// each next one the empty neighbours of the records just filled (each listed once).
struct FillStateKernel {
  VirtualPoolView pool;
  uint32_t D;
  uint32_t* state;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint32_t s = pool.records[pool.start[D] + static_cast<uint32_t>(i)].status;
    state[i] = s == kCacheData || s == kCacheFilledNormalised ? kFillData : kFillEmpty;
  }
};

struct FrontierSeedKernel {
  VirtualPoolView pool;
  uint32_t D;
  uint32_t* state;
  uint32_t* frontier;
  uint32_t* count;
  QUOR_HOST_DEVICE void operator()(int64_t idx) const
  {
    const uint32_t i = static_cast<uint32_t>(idx);
    if (LoadFillState(state, i) != kFillEmpty) return;
    const int side = 1 << D;
    const int3 p = LevelCoordinates(i, static_cast<uint32_t>(side));
    for (int k = 0; k < 6; ++k) {
      const int32_t q = FaceNeighbour(p, k, side);
      if (q < 0 || LoadFillState(state, static_cast<uint32_t>(q)) != kFillData) continue;
      StoreFillState(state, i, kFillListed);
      frontier[Quor::gpu::AtomicAdd(count, 1u)] = i;
      return;
    }
  }
};

struct PropagateSDFKernel {
  VirtualPoolView pool;
  uint32_t D;
  float blockSize;
  int32_t* numEmpty;
  uint32_t* state;
  const uint32_t* frontier;
  QUOR_HOST_DEVICE void operator()(int64_t k) const
  {
    FillBlockRecord(pool, D, blockSize, numEmpty, state, frontier[k]);
  }
};

struct FrontierNextKernel {
  VirtualPoolView pool;
  uint32_t D;
  uint32_t* state;
  const uint32_t* frontier;
  uint32_t* next;
  uint32_t* count;
  QUOR_HOST_DEVICE void operator()(int64_t idx) const
  {
    const uint32_t i = frontier[idx];
    const int side = 1 << D;
    const int3 p = LevelCoordinates(i, static_cast<uint32_t>(side));
    for (int k = 0; k < 6; ++k) {
      const int32_t q = FaceNeighbour(p, k, side);
      if (q < 0) continue;
      if (Quor::gpu::AtomicCAS(&state[q], kFillEmpty, kFillListed) != kFillEmpty) continue;
      next[Quor::gpu::AtomicAdd(count, 1u)] = static_cast<uint32_t>(q);
    }
  }
};

struct UpdateNodeCacheStatusKernel {
  VirtualPoolView pool;
  uint32_t D;
  uint32_t* state;
  const uint32_t* frontier;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    VirtualNodeCache& r = pool.records[pool.start[D] + frontier[i]];
    if (r.status != kCacheFilled) return;
    r.status = kCacheFilledNormalised;
    r.normal = Normalised(r.normal);
    state[frontier[i]] = kFillData;
  }
};

struct AverageSDF2UpperDepthKernel {
  VirtualPoolView pool;
  uint32_t lower, upper;  // d + 1, d
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint32_t side = 1u << upper;
    const int x = static_cast<int>(i % side), y = static_cast<int>((i / side) % side),
              z = static_cast<int>(i / (side * side));
    VirtualNodeCache& r = pool.records[pool.start[upper] + static_cast<uint32_t>(i)];
    SumChildren(r, [&](int c) -> const VirtualNodeCache& {
      return pool.records[PoolIndex(pool, static_cast<int>(lower), 2 * x + (c & 1), 2 * y + ((c >> 1) & 1),
                                    2 * z + (c >> 2))];
    });
  }
};

// Whether the node of depth `depth` at c can become a leaf without losing its surface. Each corner of a
// leaf is one dual cell, whose other corners lie in the seven neighbours around it; a neighbour without
// voxel data (free space before the surface, where no block is allocated, or the far side of a thin band)
// has no distance, the cell is refused, and with it the surface in that part of the leaf: a whole floor
// or table top where it lies away from the leaf's faces. So every corner cell that the surface crosses,
// by the signs of the records' distances (the filled ones included), needs data in all its eight nodes;
// a node at the cube's faces needs them outside it and stays split. The filled distances only decide
// where the surface lies: the cells still take their distances from nodes with data.
QUOR_HOST_DEVICE inline bool CrossedCellsHoldData(const VirtualPoolView& pool, int depth, int3 c)
{
  const int side = 1 << depth;
  for (int k = 0; k < 8; ++k) {
    const int3 step = make_int3((k & 1) ? 1 : -1, (k & 2) ? 1 : -1, (k & 4) ? 1 : -1);
    bool inside = true, data = true, below = false, above = false;
    for (int m = 0; m < 8; ++m) {
      const int3 r =
          make_int3(c.x + ((m & 1) ? step.x : 0), c.y + ((m & 2) ? step.y : 0), c.z + ((m & 4) ? step.z : 0));
      if (r.x < 0 || r.y < 0 || r.z < 0 || r.x >= side || r.y >= side || r.z >= side) {
        inside = false;
        break;
      }
      const VirtualNodeCache& rec = pool.records[PoolIndex(pool, depth, r.x, r.y, r.z)];
      if (rec.sampleCount == 0) data = false;
      if (!(fabsf(rec.sdf) < kNoSdfLimit))
        below = above = true;
      else if (rec.sdf <= 0.0f)
        below = true;
      else
        above = true;
    }
    if (!inside || ((below && above) && !data)) return false;
  }
  return true;
}

// The nodes created at one depth above the block level take their record's distance and, unless the
// region bends more than the threshold or the cells of their surface lack data, become leaves. A node
// whose record holds no sample keeps no distance, so the cells touching it are dropped, as those of the
// nodes of unallocated blocks are: its record's distance is only the mean of filled block records, which
// extrapolate far from the voxels. Given to the node, it placed surfaces in empty space, along cell edges
// up to 0.64 m long. The filled records still steer the leaves (above) and, through the means of records
// that do hold samples, the distances next to the measured surface.
struct FetchSDFToOctreeNodeKernel {
  OctreePolicy o;
  VirtualPoolView pool;
  uint32_t depth;
  uint32_t first;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const uint32_t node = first + static_cast<uint32_t>(i);
    OctreeNode& n = o.nodes[node];
    if (n.depth > o.param.finestDepth) return;
    const int3 c = NodeCoordinates(o, node);
    const VirtualNodeCache& r = pool.records[PoolIndex(pool, n.depth, c.x, c.y, c.z)];
    n.sdf = r.sampleCount != 0 ? r.sdf : kNoSdf;
    if (n.depth == o.param.finestDepth) {
      n.flags = static_cast<uint8_t>(n.flags & ~kNodeSplit);
    } else if (r.sampleCount != 0 && MeanCurvature(r) <= o.param.curvatureThreshold &&
               CrossedCellsHoldData(pool, n.depth, c)) {
      n.flags = static_cast<uint8_t>(n.flags & ~kNodeSplit);
    }
  }
};

// ---- Dual grids
// --------------------------------------------------------------------------------------------

// Axis of a face type (0 XY: z, 1 YZ: x, 2 XZ: y) and the two other axes of an axis, ascending.
QUOR_HOST_DEVICE inline int FaceAxis(int f) { return f == 0 ? 2 : (f == 1 ? 0 : 1); }
QUOR_HOST_DEVICE inline int OtherLow(int a) { return a == 0 ? 1 : 0; }
QUOR_HOST_DEVICE inline int OtherHigh(int a) { return a == 2 ? 1 : 2; }
QUOR_HOST_DEVICE inline int FaceTypeOfAxis(int a) { return a == 2 ? 0 : (a == 0 ? 1 : 2); }
QUOR_HOST_DEVICE inline uint32_t Bit(int axis, int v) { return static_cast<uint32_t>(v) << axis; }

QUOR_HOST_DEVICE inline bool IsSplit(const OctreePolicy& o, uint32_t n)
{
  return (o.nodes[n].flags & kNodeSplit) != 0;
}

QUOR_HOST_DEVICE inline bool Visible(const OctreePolicy& o, uint32_t n)
{
  const OctreeNode& node = o.nodes[n];
  if (node.depth < o.param.lowestDepth) return true;
  const CameraFrustum& f = DataProcessUtil::constCudaCameraFrustum;
  for (int p = 0; p < 4; ++p) {
    const float4 q = f.planes[p];
    if (q.x * node.center.x + q.y * node.center.y + q.z * node.center.z + 0.3f < q.w) return false;
  }
  return true;
}

QUOR_HOST_DEVICE inline bool AnyVisible(const OctreePolicy& o, const uint32_t* n)
{
  if (!o.param.frustumCulling) return true;
  for (int k = 0; k < 8; ++k)
    if (Visible(o, n[k])) return true;
  return false;
}

QUOR_HOST_DEVICE inline void PushNodes(const DualGridsView& g, const uint32_t* nodes)
{
  uint32_t at;
  if (!Reserve(&g.counts->NodeCount, 8, g.param.maxNodeNum, kNodeListMargin, at)) return;
  for (int k = 0; k < 8; ++k) g.dstNodes[at + k] = nodes[k];
}

QUOR_HOST_DEVICE inline uint32_t* FaceCounter(const DualGridsView& g, int f)
{
  return f == 0 ? &g.counts->FaceXYCount : (f == 1 ? &g.counts->FaceYZCount : &g.counts->FaceXZCount);
}
QUOR_HOST_DEVICE inline uint32_t* EdgeCounter(const DualGridsView& g, int e)
{
  return e == 0 ? &g.counts->EdgeXCount : (e == 1 ? &g.counts->EdgeYCount : &g.counts->EdgeZCount);
}

QUOR_HOST_DEVICE inline void PushFaces(const DualGridsView& g, int f, const NodeSharedFace* faces, uint32_t n)
{
  uint32_t at;
  if (!Reserve(FaceCounter(g, f), n, g.param.maxFaceNum, kFaceListMargin, at)) return;
  for (uint32_t k = 0; k < n; ++k) g.dstFaces[f][at + k] = faces[k];
}
QUOR_HOST_DEVICE inline void PushEdges(const DualGridsView& g, int e, const NodeSharedEdge* edges, uint32_t n)
{
  uint32_t at;
  if (!Reserve(EdgeCounter(g, e), n, g.param.maxEdgeNum, kEdgeListMargin, at)) return;
  for (uint32_t k = 0; k < n; ++k) g.dstEdges[e][at + k] = edges[k];
}
QUOR_HOST_DEVICE inline void PushVert(const DualGridsView& g, const NodeSharedVert& v)
{
  uint32_t at;
  if (!Reserve(&g.counts->VertCount, 1, g.param.maxVertNum, kVertListMargin, at)) return;
  g.dstVerts[at] = v;
}

// The node rule.
QUOR_HOST_DEVICE inline void ProcessNode(const OctreePolicy& o, const DualGridsView& g, uint32_t n)
{
  if (!IsSplit(o, n)) return;
  const uint32_t* c = o.nodes[n].children;
  if (!AnyVisible(o, c)) return;
  PushNodes(g, c);
  for (int f = 0; f < 3; ++f) {
    const int a = FaceAxis(f), u = OtherLow(a), v = OtherHigh(a);
    NodeSharedFace faces[4];
    for (int j = 0; j < 4; ++j) {
      const uint32_t base = Bit(u, j & 1) | Bit(v, j >> 1);
      faces[j].n[0] = c[base];
      faces[j].n[1] = c[base | Bit(a, 1)];
    }
    PushFaces(g, f, faces, 4);
  }
  for (int a = 0; a < 3; ++a) {
    const int u = OtherLow(a), v = OtherHigh(a);
    NodeSharedEdge edges[2];
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < 4; ++j) edges[h].n[j] = c[Bit(a, h) | Bit(u, j & 1) | Bit(v, j >> 1)];
    PushEdges(g, a, edges, 2);
  }
  NodeSharedVert vert;
  for (int k = 0; k < 8; ++k) vert.n[k] = c[k];
  PushVert(g, vert);
}

// The face rule: face type f, nodes low and high along its axis.
QUOR_HOST_DEVICE inline void ProcessFace(const OctreePolicy& o, const DualGridsView& g, int f,
                                         NodeSharedFace face)
{
  const bool s0 = IsSplit(o, face.n[0]), s1 = IsSplit(o, face.n[1]);
  if (!s0 && !s1) return;
  const int a = FaceAxis(f), u = OtherLow(a), v = OtherHigh(a);
  // sub[side][ub + 2 vb]: the node of that side touching the face at that quarter.
  uint32_t sub[2][4];
  for (int side = 0; side < 2; ++side)
    for (int j = 0; j < 4; ++j) {
      const uint32_t n = face.n[side];
      sub[side][j] =
          IsSplit(o, n) ? o.nodes[n].children[Bit(a, 1 - side) | Bit(u, j & 1) | Bit(v, j >> 1)] : n;
    }
  uint32_t all[8];
  for (int k = 0; k < 8; ++k) all[k] = sub[(k >> a) & 1][((k >> u) & 1) | (((k >> v) & 1) << 1)];
  if (!AnyVisible(o, all)) return;
  NodeSharedFace faces[4];
  for (int j = 0; j < 4; ++j) {
    faces[j].n[0] = sub[0][j];
    faces[j].n[1] = sub[1][j];
  }
  PushFaces(g, f, faces, 4);
  // Edges in the face plane: along u (at the v split) and along v (at the u split), two halves each.
  // The record of an edge along e orders its nodes by the other two axes, here a and the in-plane axis
  // w across the edge, the lower axis in bit 0.
  for (int dirSel = 0; dirSel < 2; ++dirSel) {
    const int e = dirSel == 0 ? u : v;
    NodeSharedEdge edges[2];
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < 4; ++j) {
        const int bitLo = j & 1, bitHi = j >> 1;
        const int sa = OtherLow(e) == a ? bitLo : bitHi;
        const int sw = OtherLow(e) == a ? bitHi : bitLo;
        const int ub = e == u ? h : sw, vb = e == v ? h : sw;
        edges[h].n[j] = sub[sa][ub | (vb << 1)];
      }
    PushEdges(g, e, edges, 2);
  }
  NodeSharedVert vert;
  for (int k = 0; k < 8; ++k) vert.n[k] = all[k];
  PushVert(g, vert);
}

// The edge rule: edge along axis a with its four nodes.
QUOR_HOST_DEVICE inline void ProcessEdge(const OctreePolicy& o, const DualGridsView& g, int a,
                                         NodeSharedEdge edge)
{
  bool any = false;
  for (int j = 0; j < 4; ++j) any = any || IsSplit(o, edge.n[j]);
  if (!any) return;
  const int u = OtherLow(a), v = OtherHigh(a);
  uint32_t sub[2][4];
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 4; ++j) {
      const uint32_t n = edge.n[j];
      sub[h][j] =
          IsSplit(o, n) ? o.nodes[n].children[Bit(a, h) | Bit(u, 1 - (j & 1)) | Bit(v, 1 - (j >> 1))] : n;
    }
  uint32_t all[8];
  for (int k = 0; k < 8; ++k) all[k] = sub[(k >> a) & 1][((k >> u) & 1) | (((k >> v) & 1) << 1)];
  if (!AnyVisible(o, all)) return;
  NodeSharedEdge edges[2];
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 4; ++j) edges[h].n[j] = sub[h][j];
  PushEdges(g, a, edges, 2);
  NodeSharedVert vert;
  for (int k = 0; k < 8; ++k) vert.n[k] = all[k];
  PushVert(g, vert);
}

QUOR_HOST_DEVICE inline bool ValidSdf(const OctreePolicy& o, const OctreeNode& n)
{
  if (n.sdf == 0.0f) return true;
  if (o.param.functionType == 10) return fabsf(n.sdf) < kNoSdfLimit;
  return fabsf(n.sdf) < 2.0f * o.info[n.depth].diagonal;
}

QUOR_HOST_DEVICE inline void CellWireframe(const OctreePolicy& o, const DualGridsView& g,
                                           const DualCell& cell)
{
  float3 c[8];
  uint32_t col[8];
  for (int k = 0; k < 8; ++k) {
    const OctreeNode& n = o.nodes[cell.n[k]];
    c[k] = make_float3(n.center.x, n.center.y, -n.center.z);
    const float t = 1.0f - fminf(fmaxf(2.0f * n.sdf, 0.0f), 1.0f);
    const uint32_t grey = static_cast<uint32_t>(255.0f * t * t);
    col[k] = PackRGBA(grey, grey, grey, 255u);
  }
  AppendBox(g.wire, c, col);
}

// Appends a cell and links it into the list of its node 0.
QUOR_HOST_DEVICE inline void AppendCell(const OctreePolicy& o, const DualGridsView& g, const DualCell& cell)
{
  uint32_t at;
  if (!Reserve(g.cellCount, 1, g.param.maxCellNum, kCellMargin, at)) return;
  g.cells[at] = cell;
  if (g.vertCache != nullptr) g.vertCache[at].info = 0;
  if (g.cellIdLinkedList != nullptr) {
    Quor::gpu::AtomicExch(&g.cellIdLinkedList[at], -1);
    int32_t* head = &o.nodes[cell.n[0]].link;
    int32_t cur = Quor::gpu::AtomicCAS(head, -1, static_cast<int32_t>(at));
    while (cur != -1) cur = Quor::gpu::AtomicCAS(&g.cellIdLinkedList[cur], -1, static_cast<int32_t>(at));
  }
  if (g.wireOn) CellWireframe(o, g, cell);
}

// The vertex rule.
QUOR_HOST_DEVICE inline void ProcessVert(const OctreePolicy& o, const DualGridsView& g, NodeSharedVert vert)
{
  bool any = false;
  for (int k = 0; k < 8; ++k) any = any || IsSplit(o, vert.n[k]);
  if (any) {
    NodeSharedVert next;
    for (int k = 0; k < 8; ++k)
      next.n[k] = IsSplit(o, vert.n[k]) ? o.nodes[vert.n[k]].children[7 - k] : vert.n[k];
    PushVert(g, next);
    return;
  }
  int cube = 0;
  for (int k = 0; k < 8; ++k) {
    const OctreeNode& n = o.nodes[vert.n[k]];
    if (n.flags == 0 || n.depth < o.param.lowestDepth || !ValidSdf(o, n)) return;
    if (n.sdf < 0.0f) cube |= 1 << k;
  }
  if (cube == 0 || cube == 255) return;
  const float3 p[8] = {o.nodes[vert.n[0]].center, o.nodes[vert.n[1]].center, o.nodes[vert.n[2]].center,
                       o.nodes[vert.n[3]].center, o.nodes[vert.n[4]].center, o.nodes[vert.n[5]].center,
                       o.nodes[vert.n[6]].center, o.nodes[vert.n[7]].center};
  if (p[1].x == p[0].x && p[3].x == p[2].x && p[5].x == p[4].x && p[7].x == p[6].x) return;
  if (p[2].y == p[0].y && p[3].y == p[1].y && p[6].y == p[4].y && p[7].y == p[5].y) return;
  if (p[4].z == p[0].z && p[5].z == p[1].z && p[6].z == p[2].z && p[7].z == p[3].z) return;
  DualCell cell;
  for (int k = 0; k < 8; ++k) cell.n[k] = vert.n[k];
  AppendCell(o, g, cell);
}

struct ProcessNodesKernel {
  OctreePolicy o;
  DualGridsView g;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { ProcessNode(o, g, g.srcNodes[i]); }
};
template <int F>
struct ProcessFacesKernel {
  OctreePolicy o;
  DualGridsView g;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { ProcessFace(o, g, F, g.srcFaces[F][i]); }
};
template <int E>
struct ProcessEdgesKernel {
  OctreePolicy o;
  DualGridsView g;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { ProcessEdge(o, g, E, g.srcEdges[E][i]); }
};
struct ProcessVertKernel {
  OctreePolicy o;
  DualGridsView g;
  uint32_t firstVert;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { ProcessVert(o, g, g.srcVerts[firstVert + i]); }
};

// Links cells built elsewhere (the host placement) into the lists of their node 0.
struct ResetLinkKernel {
  OctreePolicy o;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { o.nodes[i].link = -1; }
};
struct LinkCellKernel {
  OctreePolicy o;
  DualGridsView g;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    g.vertCache[i].info = 0;
    Quor::gpu::AtomicExch(&g.cellIdLinkedList[i], -1);
    int32_t* head = &o.nodes[g.cells[i].n[0]].link;
    int32_t cur = Quor::gpu::AtomicCAS(head, -1, static_cast<int32_t>(i));
    while (cur != -1) cur = Quor::gpu::AtomicCAS(&g.cellIdLinkedList[cur], -1, static_cast<int32_t>(i));
  }
};

// ---- Extraction ---------------------------------------------------------------------------------------

// Cells whose corner 0 lies outside the extraction box are left to the neighbouring cube; for the cells
// inside they do not exist (they own no vertex here).
QUOR_HOST_DEVICE inline bool InExtractionBox(const OctreePolicy& o, const DualGridsView& g,
                                             const DualCell& cell)
{
  if (!g.useBox) return true;
  const float3 c = o.nodes[cell.n[0]].center;
  return c.x >= g.boxMin.x && c.y >= g.boxMin.y && c.z >= g.boxMin.z && c.x < g.boxMax.x &&
         c.y < g.boxMax.y && c.z < g.boxMax.z;
}

// The cell that owns table edge e of `cell` (-1 none): the owner's corner 0 is one of this cell's
// corners, and its named corners equal this cell's.
QUOR_HOST_DEVICE inline int32_t FindOwner(const OctreePolicy& o, const DualGridsView& g, const DualCell& cell,
                                          int32_t self, int e)
{
  // Per edge: the corner of this cell that is the owner's corner 0, and the pairs (owner corner, this
  // corner) that must agree.
  int start, n;
  int pairs[4][2];
  switch (e) {
    case 2:
    case 3:
    case 11:
      return self;
    case 0:
    case 8:
      start = 4, n = 4;
      pairs[0][0] = 0, pairs[0][1] = 4, pairs[1][0] = 1, pairs[1][1] = 5, pairs[2][0] = 2, pairs[2][1] = 6,
      pairs[3][0] = 3, pairs[3][1] = 7;
      break;
    case 1:
    case 10:
      start = 1, n = 4;
      pairs[0][0] = 0, pairs[0][1] = 1, pairs[1][0] = 2, pairs[1][1] = 3, pairs[2][0] = 4, pairs[2][1] = 5,
      pairs[3][0] = 6, pairs[3][1] = 7;
      break;
    case 6:
    case 7:
      start = 2, n = 4;
      pairs[0][0] = 0, pairs[0][1] = 2, pairs[1][0] = 1, pairs[1][1] = 3, pairs[2][0] = 4, pairs[2][1] = 6,
      pairs[3][0] = 5, pairs[3][1] = 7;
      break;
    case 9:
      start = 5, n = 2;
      pairs[0][0] = 0, pairs[0][1] = 5, pairs[1][0] = 2, pairs[1][1] = 7;
      break;
    case 5:
      start = 3, n = 2;
      pairs[0][0] = 0, pairs[0][1] = 3, pairs[1][0] = 4, pairs[1][1] = 7;
      break;
    default:  // 4
      start = 6, n = 2;
      pairs[0][0] = 0, pairs[0][1] = 6, pairs[1][0] = 1, pairs[1][1] = 7;
      break;
  }
  int32_t cur = o.nodes[cell.n[start]].link;
  int guard = 0;
  while (cur >= 0 && guard++ < 4096) {
    const DualCell& c = g.cells[cur];
    bool same = true;
    for (int k = 0; k < n && same; ++k) same = c.n[pairs[k][0]] == cell.n[pairs[k][1]];
    if (same) return InExtractionBox(o, g, c) ? cur : -1;
    cur = g.cellIdLinkedList[cur];
  }
  return -1;
}

// Record word of the owner's slot for table edge e (shareVertTable column 3: 0 x, 1 z, 2 y).
QUOR_HOST_DEVICE inline int OwnerSlot(int e) { return mc::shareVertTable[e][3]; }

QUOR_HOST_DEVICE inline int CellCube(const OctreePolicy& o, const DualCell& cell, float* val, float3* pos)
{
  for (int k = 0; k < 8; ++k) {
    const OctreeNode& n = o.nodes[cell.n[k]];
    val[k] = n.sdf;
    pos[k] = n.center;
  }
  int cube = 0;
  for (int t = 0; t < 8; ++t)
    if (val[mc::tableVertToCorner[t]] < 0.0f) cube |= 1 << t;
  return cube;
}

QUOR_HOST_DEVICE inline float3 EdgeVertex(const float3* pos, const float* val, int e)
{
  const int c0 = mc::mcVertIDToTwoCorners[e][0], c1 = mc::mcVertIDToTwoCorners[e][1];
  const float a = val[c0], b = val[c1];
  const float3 p = pos[c0], q = pos[c1];
  if (fabsf(a) < 0.00001f) return p;
  if (fabsf(b) < 0.00001f) return q;
  if (fabsf(a - b) < 0.00001f) return p;
  const float t = a / (a - b);
  return make_float3(p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.z + t * (q.z - p.z));
}

QUOR_HOST_DEVICE inline int RoundAway(float v) { return static_cast<int>(v < 0.0f ? v - 0.5f : v + 0.5f); }
QUOR_HOST_DEVICE inline int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// What the extraction looks up in the volume around the cube: the block directory over the cube.
struct DmcLookup {
  DmcVolume vol;
  const int32_t* directory;
  int3 origin;
  uint32_t side;
};

// First voxel of the block holding voxel v, -1 when the block is not allocated or outside the cube.
QUOR_HOST_DEVICE inline int32_t BlockOfVoxel(const DmcLookup& l, int3 v, int3& local)
{
  const int3 b = make_int3(FloorDiv(v.x, 8), FloorDiv(v.y, 8), FloorDiv(v.z, 8));
  const int3 c = make_int3(b.x - l.origin.x, b.y - l.origin.y, b.z - l.origin.z);
  const int s = static_cast<int>(l.side);
  if (l.directory == nullptr || c.x < 0 || c.y < 0 || c.z < 0 || c.x >= s || c.y >= s || c.z >= s) return -1;
  local = make_int3(v.x - 8 * b.x, v.y - 8 * b.y, v.z - 8 * b.z);
  return l.directory[(static_cast<uint32_t>(c.z) * l.side + static_cast<uint32_t>(c.y)) * l.side +
                     static_cast<uint32_t>(c.x)];
}

// The colour of the colour voxel nearest to p (0 without colour or block).
QUOR_HOST_DEVICE inline uint32_t VertexColor(const DmcLookup& l, float3 p)
{
  const int N = l.vol.colorSubdivision;
  if (l.vol.d_color == nullptr || N <= 0) return 0u;
  const float cvs = l.vol.voxelSize / static_cast<float>(N);
  const float off = 0.5f * l.vol.voxelSize - 0.5f * cvs;
  const int3 c =
      make_int3(RoundAway((p.x + off) / cvs), RoundAway((p.y + off) / cvs), RoundAway((p.z + off) / cvs));
  const int3 v = make_int3(FloorDiv(c.x, N), FloorDiv(c.y, N), FloorDiv(c.z, N));
  int3 local;
  const int32_t first = BlockOfVoxel(l, v, local);
  if (first < 0) return 0u;
  const int edge = 8 * N;
  const int cx = N * local.x + (c.x - N * v.x), cy = N * local.y + (c.y - N * v.y),
            cz = N * local.z + (c.z - N * v.z);
  const size_t index = static_cast<size_t>(first / 512) * static_cast<size_t>(edge * edge * edge) +
                       static_cast<size_t>(cx + edge * (cy + edge * cz));
  const Voxel_color col = l.vol.d_color[index];
  return PackRGBA(col.r, col.g, col.b, 255u);
}

// The label byte of the distance voxel nearest to p.
QUOR_HOST_DEVICE inline uint32_t VertexLabel(const DmcLookup& l, float3 p)
{
  const float s = l.vol.voxelSize;
  const int3 v = make_int3(RoundAway(p.x / s), RoundAway(p.y / s), RoundAway(p.z / s));
  int3 local;
  const int32_t first = BlockOfVoxel(l, v, local);
  if (first < 0) return 0u;
  return l.vol.d_sdf[first + local.x + 8 * local.y + 64 * local.z].label;
}

// Where the extraction writes: the marching-cubes buffers or the live mesh's.
struct DmcOutput {
  float3* positions;  // null for the live mesh
  uint32_t* colors;
  Vertex* vertices;  // the live mesh's records
  uint32_t* indices;
  uint32_t* numPoints;
  uint32_t* numIndices;
  uint32_t capacity;
  bool labels;  // the live mesh's colour word: the label in the top byte
};

QUOR_HOST_DEVICE inline bool OwnEdge(int e) { return e == 2 || e == 3 || e == 11; }

// One cell: creates the vertices of the cut edges it owns or whose owner does not exist, reserves its
// index slots and writes them (owned: 12 + vertex, others: the table edge), then its record.
QUOR_HOST_DEVICE inline void ExtractCell(const DmcLookup& l, const OctreePolicy& o, const DualGridsView& g,
                                         const DmcOutput& out, uint32_t i)
{
  const DualCell cell = g.cells[i];
  float val[8];
  float3 pos[8];
  const int cube = CellCube(o, cell, val, pos);
  const int edges = mc::edgeTable[cube];
  if (edges == 0) return;
  if (!InExtractionBox(o, g, cell)) return;
  uint32_t vid[12];
  int32_t own[3] = {0, 0, 0};
  for (int e = 0; e < 12; ++e) {
    vid[e] = 0;
    if (!((edges >> e) & 1)) continue;
    if (!OwnEdge(e) && FindOwner(o, g, cell, static_cast<int32_t>(i), e) >= 0) continue;
    const uint32_t id = Quor::gpu::AtomicAdd(out.numPoints, 1u);
    if (id >= out.capacity) continue;
    const float3 p = EdgeVertex(pos, val, e);
    if (out.labels) {
      out.vertices[id].position = p;
      out.vertices[id].color = (VertexColor(l, p) & 0x00ffffffu) | (VertexLabel(l, p) << 24);
    } else {
      out.positions[id] = p;
      out.colors[id] = VertexColor(l, p);
    }
    vid[e] = id;
    if (OwnEdge(e)) own[OwnerSlot(e)] = static_cast<int32_t>(id);
  }
  int entries = 0;
  while (entries < 15 && mc::triTable[cube][entries] >= 0) ++entries;
  uint32_t info = 0;
  if (entries > 0) {
    const uint32_t first = Quor::gpu::AtomicAdd(out.numIndices, static_cast<uint32_t>(entries));
    if (first + static_cast<uint32_t>(entries) <= out.capacity && first <= kCellSlotMask) {
      for (int t = 0; t + 2 < entries; t += 3) {
        const int tri[3] = {mc::triTable[cube][t], mc::triTable[cube][t + 2], mc::triTable[cube][t + 1]};
        for (int k = 0; k < 3; ++k) {
          const int e = tri[k];
          out.indices[first + t + k] = vid[e] != 0 ? 12u + vid[e] : static_cast<uint32_t>(e);
        }
      }
      info = PackCellSlots(first, static_cast<uint32_t>(entries));
    }
  }
  VertIndexCache& r = g.vertCache[i];
  r.vert[0] = own[0];
  r.vert[1] = own[1];
  r.vert[2] = own[2];
  r.info = info;
}

QUOR_HOST_DEVICE inline void TriangulateCell(const OctreePolicy& o, const DualGridsView& g, uint32_t* indices,
                                             uint32_t i)
{
  VertIndexCache& r = g.vertCache[i];
  const uint32_t info = r.info;
  const uint32_t count = (info >> 24) & 0xfu;
  if (count == 0) return;
  const uint32_t first = info & kCellSlotMask;
  const DualCell cell = g.cells[i];
  for (uint32_t s = first; s < first + count; ++s) {
    const uint32_t v = indices[s];
    if (v >= 12u) {
      indices[s] = v - 12u;
      continue;
    }
    const int32_t owner = FindOwner(o, g, cell, static_cast<int32_t>(i), static_cast<int>(v));
    uint32_t id = 0;
    if (owner >= 0 && g.vertCache[owner].info != 0) {
      const int32_t w = g.vertCache[owner].vert[OwnerSlot(static_cast<int>(v))];
      id = w > 0 ? static_cast<uint32_t>(w) : 0u;
    }
    indices[s] = id;
  }
  r.info = info | kCellTriangulated;
}

struct ExtractDMCKernel {
  DmcLookup l;
  OctreePolicy o;
  DualGridsView g;
  DmcOutput out;
  QUOR_HOST_DEVICE void operator()(int64_t i) const { ExtractCell(l, o, g, out, static_cast<uint32_t>(i)); }
};

struct TriangulateDualMarchingCubeKernel {
  OctreePolicy o;
  DualGridsView g;
  uint32_t* indices;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    TriangulateCell(o, g, indices, static_cast<uint32_t>(i));
  }
};

}  // namespace dmc
