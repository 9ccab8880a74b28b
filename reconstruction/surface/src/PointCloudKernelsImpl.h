// The live point cloud's kernels, one body for both backends (PointCloudKernelsCPU.cpp and
// PointCloudKernelsCUDA.cu include this file). Cells are read through the hash at the lattice step S:
// cell v (a voxel whose coordinates within its block are multiples of S) spans the voxels v - S to v.
#pragma once

#include <cmath>
#include <cstdint>

#include "CUDAPointCloud.h"
#include "MarchingCubesData.h"
#include "MarchingCubesTables.h"
#include "PointCloudBackends.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"

namespace PointCloudKernels {
namespace QUOR_BACKEND_NAMESPACE {

namespace gpu = Quor::gpu;
using VoxelHash::FindEntry;
using VoxelHash::LocalVoxelIndex;
using VoxelHash::VoxelToBlock;

// Corner k of a cell in step units from its base voxel c0 = v - S (the marching-cubes numbering).
QUOR_HOST_DEVICE inline int3 CornerOffset(int k)
{
  // Corner 3 is (0,0,0), the base voxel; corners 2, 7 and 0 are its neighbours along x, y and z;
  // corner 5 is (1,1,1), the voxel v itself.
  const int x[8] = {0, 1, 1, 0, 0, 1, 1, 0}, y[8] = {0, 0, 0, 0, 1, 1, 1, 1}, z[8] = {1, 1, 0, 0, 1, 1, 0, 0};
  return make_int3(x[k], y[k], z[k]);
}

struct CornerSample {
  float sdf;
  uint32_t weight;
  uint32_t label;
  float r, g, b;
  uint32_t colorWeight;
};

// The pool index of voxel `v`, or -1 when its block is not allocated.
QUOR_HOST_DEVICE inline int PoolIndex(const HashParams& p, const BlockIndex* hash, int3 v)
{
  const int3 b = VoxelToBlock(v);
  const int e = FindEntry(p, hash, b);
  // An entry without voxels (negative firstVoxel) is reported like a missing one, so callers test
  // a single sign.
  if (e < 0 || hash[e].firstVoxel < 0) return -1;
  return hash[e].firstVoxel + LocalVoxelIndex(v, b);
}

QUOR_HOST_DEVICE inline CornerSample Sample(const HashParams& p, const SceneData& s, int3 v, bool color)
{
  // The result for an unallocated voxel: the positive distance sets no inside bit, and the zero
  // weight fails Valid whenever the minimum integration weight is above zero.
  CornerSample c{1.0f, 0u, 0u, 0.0f, 0.0f, 0.0f, 0u};
  const int idx = PoolIndex(p, s.d_hash, v);
  if (idx < 0) return c;
  const Voxel_sdf32 voxel = s.d_SDFBlocks[idx];
  c.sdf = static_cast<float>(voxel.sdf) / kSDFScale;
  c.weight = voxel.weight;
  c.label = voxel.label;
  if (color) {
    // The colour voxel at the centre of the distance voxel within the block's colour block.
    const int N = p.m_colorSubdivision;
    const int edge = kSDFBlockSize * N;
    const int block = idx / kVoxelsPerBlock;
    const int3 l = VoxelHash::LocalVoxel(idx % kVoxelsPerBlock);
    // With N = 2, a distance voxel at l.x = 3 reads colour column 3 * 2 + 1 = 7; y and z go the
    // same way.
    const int cx = l.x * N + N / 2, cy = l.y * N + N / 2, cz = l.z * N + N / 2;
    const Voxel_color cv =
        s.d_colorBlocks[static_cast<size_t>(block) * p.m_colorVoxelsPerVoxel * kVoxelsPerBlock + cx +
                        edge * (cy + edge * cz)];
    c.r = cv.r;
    c.g = cv.g;
    c.b = cv.b;
    c.colorWeight = cv.weight;
  }
  return c;
}

QUOR_HOST_DEVICE inline float Crossing(float s1, float s2)
{
  // Values close to zero snap to their own corner, and nearly equal values take the first corner,
  // because the division below would otherwise blow up.
  if (fabsf(s1) < 0.00001f) return 0.0f;
  if (fabsf(s2) < 0.00001f) return 1.0f;
  if (fabsf(s1 - s2) < 0.00001f) return 0.0f;
  return -s1 / (s2 - s1);
}

// Puts r in the lowest byte and the label in the highest: (255, 128, 0) with label 3 becomes
// 0x030080ff. Fractions are cut off, and the masks keep a wide label from spilling out of its
// byte.
QUOR_HOST_DEVICE inline uint32_t PackColor(float r, float g, float b, uint32_t label)
{
  return (static_cast<uint32_t>(r) & 0xffu) | ((static_cast<uint32_t>(g) & 0xffu) << 8) |
         ((static_cast<uint32_t>(b) & 0xffu) << 16) | ((label & 0xffu) << 24);
}

// Bounded append: an index below the capacity, or -1 with the counter left at the capacity.
QUOR_HOST_DEVICE inline int64_t Reserve(uint32_t* counter, uint32_t n, uint32_t capacity)
{
  // Every adder that overflows stores the capacity after its addition, so the counter ends at exactly
  // the capacity (no plain read of the counter: other threads add to it).
  const uint32_t at = gpu::AtomicAdd(counter, n);
  // The sum is taken in 64 bits so that it cannot wrap. With capacity 10 and the counter at 9, a
  // request for 3 reaches 12 and is refused as a whole, never partly granted.
  if (at + static_cast<uint64_t>(n) <= capacity) return at;
  (void)gpu::AtomicExch(counter, capacity);
  return -1;
}

// One thread per item, 256 a block (items that take atomics or branch do not vectorise).
template <class F>
void ForEachItem(int64_t n, F f)
{
  // Guards the unsigned conversion below against a negative count and avoids an empty launch.
  if (n <= 0) return;
  (void)gpu::Launch(gpu::Dim3(static_cast<unsigned>(gpu::DivUp(n, 256))), gpu::Dim3(256),
                    [=] QUOR_HOST_DEVICE(const gpu::KernelIndex& t) {
                      // Blocks are launched whole, so the last one may have threads beyond the
                      // end: n = 300 starts 512 threads, and those from 300 up do nothing.
                      const int64_t i = static_cast<int64_t>(t.blockIdx.x) * 256 + t.threadIdx.x;
                      if (i < n) f(i);
                    });
}

// The cache of the mesh mode: one record index per pool voxel and the record pool.
struct MeshCache {
  // Indexed by pool index, as PoolIndex returns it; the value is a slot in records, or -1 for a
  // voxel without one.
  int32_t* idxOfVoxel;
  VertIndexCache* records;
  uint32_t* count;
  uint32_t capacity;
};

// Runs one thread per voxel of each listed block. A surviving cell gives one averaged point in
// point mode; in mesh mode it gives up to three edge points, its triangles, and a cache record
// through which TriangulateKernel joins neighbouring cells.
struct ExtractKernel {
  HashParams p;
  SceneData s;
  PointCloudParams pc;
  CameraFrustum frustum;
  const uint32_t* occupied;
  uint32_t* numPoints;
  VertexWithNormal* withNormal;
  Vertex* points;
  uint32_t* numIndices;
  uint32_t* indices;
  MeshCache cache;
  bool mesh;
  bool color;

  // Tests the middle of the cell, not the voxel v. TriangulateKernel calls it too, so both passes
  // leave out the same cells.
  QUOR_HOST_DEVICE bool Culled(int3 v) const
  {
    const int S = pc.m_step;
    const float V = p.m_voxelSize;
    // Half a step back from v: with v.x = 8, S = 2 and V = 0.01 this is 0.08 - 0.01 = 0.07, midway
    // between voxels 6 and 8.
    const float3 q = make_float3(v.x * V - S * V * 0.5f, v.y * V - S * V * 0.5f, v.z * V - S * V * 0.5f);
    if (pc.m_useFrustumCulling)
      for (int i = 0; i < 4; ++i) {
        const float4 pl = frustum.planes[i];
        // The 0.3 is slack: for a unit plane normal, a cell is dropped once its centre lies more
        // than 0.3 outside the plane.
        if (pl.x * q.x + pl.y * q.y + pl.z * q.z + 0.3f < pl.w) return true;
      }
    if (pc.m_useBoundingBox && (q.x < pc.m_boxMin.x || q.y < pc.m_boxMin.y || q.z < pc.m_boxMin.z ||
                                q.x > pc.m_boxMax.x || q.y > pc.m_boxMax.y || q.z > pc.m_boxMax.z))
      return true;
    return false;
  }

  // Accepts a cell when its used corners have enough weight, have colour if that is wanted, lie
  // near the surface, and agree pairwise. One bad corner rejects the whole cell, so no surface is
  // made at the rim of the observed space.
  QUOR_HOST_DEVICE bool Valid(const CornerSample* c, const int* used, int n) const
  {
    for (int i = 0; i < n; ++i) {
      const CornerSample& a = c[used[i]];
      if (a.weight < p.m_validIntegrationWeight) return false;
      if (color && a.colorWeight == 0) return false;
      if (fabsf(a.sdf) > pc.m_sdfThreshold) return false;
      // Compares each unordered pair once, diagonals included: 6 pairs for the 4 corners of point
      // mode, 28 for the 8 of mesh mode.
      for (int j = i + 1; j < n; ++j) {
        const float b = c[used[j]].sdf;
        const bool differ = (a.sdf < 0.0f) != (b < 0.0f);
        // Both branches measure the gap between the two values; for opposite signs the magnitudes
        // add up, so -0.02 and 0.03 differ by 0.05.
        if (differ ? fabsf(a.sdf) + fabsf(b) > pc.m_sdfPairThreshold
                   : fabsf(a.sdf - b) > pc.m_sdfPairThreshold)
          return false;
      }
    }
    return true;
  }

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    // The list holds positions in the hash, not block coordinates; the block's place comes from
    // the entry.
    const BlockIndex entry = s.d_hash[occupied[t.blockIdx.x]];
    if (entry.firstVoxel == kFreeEntry || entry.firstVoxel < 0) return;
    const int S = pc.m_step;
    const int tx = static_cast<int>(t.threadIdx.x), ty = static_cast<int>(t.threadIdx.y),
              tz = static_cast<int>(t.threadIdx.z);
    // The launch covers the full block, and threads off the step lattice leave here: S = 2 keeps 4
    // values per axis, 64 of 512 threads.
    if (tx % S != 0 || ty % S != 0 || tz % S != 0) return;
    const int3 v = make_int3(entry.blockPos.x * kSDFBlockSize + tx, entry.blockPos.y * kSDFBlockSize + ty,
                             entry.blockPos.z * kSDFBlockSize + tz);
    if (Culled(v)) return;
    // For a voxel on the low side of its block this base lies in a neighbouring block, which is
    // why corners are sampled through the hash and not by offsets from firstVoxel.
    const int3 c0 = make_int3(v.x - S, v.y - S, v.z - S);
    const float V = p.m_voxelSize;
    CornerSample c[8];
    float3 pos[8];
    // The base corner and its x, y and z neighbours are enough for the cell's three own edges and
    // for a gradient, at half the lookups.
    const int pointCorners[4] = {3, 2, 7, 0};
    const int allCorners[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const int* used = mesh ? allCorners : pointCorners;
    const int n = mesh ? 8 : 4;
    // One bit per corner with negative distance. In point mode bits 1, 4, 5 and 6 stay 0 and those
    // entries of c and pos are unset, so later code may use just corners 0, 2, 3 and 7 there.
    int cube = 0;
    for (int i = 0; i < n; ++i) {
      const int k = used[i];
      const int3 o = CornerOffset(k);
      const int3 w = make_int3(c0.x + S * o.x, c0.y + S * o.y, c0.z + S * o.z);
      c[k] = Sample(p, s, w, color);
      pos[k] = make_float3(w.x * V, w.y * V, w.z * V);
      if (c[k].sdf < 0.0f) cube |= 1 << k;
    }
    if (!Valid(c, used, n)) return;
    if (cube == 0 || (mesh && cube == 255)) return;
    // A mask with a bit for each edge whose ends differ in sign. Three of the twelve edges are
    // used here; the others are own edges of neighbouring cells, so a shared edge gets its point
    // once.
    const int cut = mc::edgeTable[cube];
    // The cell's own edges: 2 (corner 2 to 3), 3 (3 to 0), 11 (3 to 7).
    const int edges[3] = {2, 3, 11}, from[3] = {2, 3, 3}, to[3] = {3, 0, 7};
    float3 cross[3];
    float col[3][3];
    bool isCut[3];
    int numCut = 0;
    float3 mean = make_float3(0, 0, 0);
    float mr = 0, mg = 0, mb = 0;
    for (int e = 0; e < 3; ++e) {
      isCut[e] = (cut & (1 << edges[e])) != 0;
      if (!isCut[e]) continue;
      const CornerSample& a = c[from[e]];
      const CornerSample& b = c[to[e]];
      const float mu = Crossing(a.sdf, b.sdf);
      const float3 p1 = pos[from[e]], p2 = pos[to[e]];
      cross[e] = make_float3(p1.x + mu * (p2.x - p1.x), p1.y + mu * (p2.y - p1.y), p1.z + mu * (p2.z - p1.z));
      // Colours are cut to whole levels before any averaging: 10 + 0.25 * (21 - 10) = 12.75
      // becomes 12.
      col[e][0] = static_cast<float>(static_cast<uint32_t>(a.r + mu * (b.r - a.r)));
      col[e][1] = static_cast<float>(static_cast<uint32_t>(a.g + mu * (b.g - a.g)));
      col[e][2] = static_cast<float>(static_cast<uint32_t>(a.b + mu * (b.b - a.b)));
      mean = make_float3(mean.x + cross[e].x, mean.y + cross[e].y, mean.z + cross[e].z);
      mr += col[e][0];
      mg += col[e][1];
      mb += col[e][2];
      ++numCut;
    }
    const float zSign = pc.m_mirrorZ ? -1.0f : 1.0f;
    if (!mesh) {
      // In point mode four negative corners give cube 1 + 4 + 8 + 128 = 141, which passes the test
      // for 0 above although no own edge is cut; without this return the next line would divide by
      // zero.
      if (numCut == 0) return;
      const float inv = 1.0f / static_cast<float>(numCut);
      const float3 point = make_float3(mean.x * inv, mean.y * inv, mean.z * inv * zSign);
      const uint32_t word = PackColor(mr * inv, mg * inv, mb * inv, c[3].label);
      // Reserved after the last rejection, so a discarded cell takes up no slot.
      const int64_t at = Reserve(numPoints, 1u, pc.m_maxPointCloudSize);
      if (at < 0) return;
      if (pc.m_mode == 0) {
        points[at].position = point;
        points[at].color = word;
        return;
      }
      // Differences from the base corner along x, y and z: the distance gradient, pointing towards
      // larger values. The step length cancels in the normalisation, and a zero gradient stays
      // zero.
      float3 nrm = make_float3(c[2].sdf - c[3].sdf, c[7].sdf - c[3].sdf, c[0].sdf - c[3].sdf);
      const float len = sqrtf(nrm.x * nrm.x + nrm.y * nrm.y + nrm.z * nrm.z);
      if (len > 0.0f) nrm = make_float3(nrm.x / len, nrm.y / len, nrm.z / len);
      VertexWithNormal out;
      out.position = point;
      out.color = word;
      // The normal is mirrored with the position, otherwise it would point to the wrong side in z.
      out.normal = make_float3(nrm.x, nrm.y, nrm.z * zSign);
      out.reserved = 0u;
      withNormal[at] = out;
      return;
    }
    // Mesh mode: one cache record per cell, its own edge points, and its triangles as edge ids.
    const int self = entry.firstVoxel + LocalVoxelIndex(v, entry.blockPos);
    // A cell that already has a record is left alone, which keeps its points and triangles from
    // being added twice.
    if (cache.idxOfVoxel[self] != -1) return;
    const int64_t slot = Reserve(cache.count, 1u, cache.capacity);
    if (slot < 0) return;
    // The slot is entered before the record is filled. That works because other cells' records are
    // read in TriangulateKernel, not in this pass.
    cache.idxOfVoxel[self] = static_cast<int32_t>(slot);
    VertIndexCache rec{{0, 0, 0}, 0u};
    for (int e = 0; e < 3; ++e) {
      if (!isCut[e]) continue;
      // An edge between two different labels gets label 255 instead of favouring one end.
      const uint32_t la = c[from[e]].label, lb = c[to[e]].label;
      VertexWithNormal out;
      out.position = make_float3(cross[e].x, cross[e].y, cross[e].z * zSign);
      out.color = PackColor(col[e][0], col[e][1], col[e][2], la == lb ? la : 255u);
      // ComputeNormals adds triangle normals onto this value, so it has to start at zero.
      out.normal = make_float3(0, 0, 0);
      out.reserved = 0u;
      const int64_t at = Reserve(numPoints, 1u, pc.m_maxPointCloudSize);
      if (at < 0) {
        // Remembered as dropped, so that the second pass writes index 0 for triangles that need
        // this point. Edges that are not cut keep the initial 0.
        rec.vert[e] = -1;
        continue;
      }
      withNormal[at] = out;
      rec.vert[e] = static_cast<int32_t>(at);
    }
    // A table row lists edge ids in threes and ends at -1, with at most five triangles, so the
    // count below is at most 15 and fits in four bits.
    int tri = 0;
    while (tri < 5 && mc::triTable[cube][3 * tri] != -1) ++tri;
    const uint32_t count = 3u * static_cast<uint32_t>(tri);
    const int64_t base = count > 0 ? Reserve(numIndices, count, pc.m_maxPointCloudSize) : 0;
    if (base < 0) {
      // Negative when read as signed, which makes TriangulateKernel pass over a cell whose
      // triangles found no room.
      rec.info = 0xffffffffu;
    } else {
      for (int i = 0; i < tri; ++i) {
        // The third id is written before the second, which turns the table's winding round: (a, b,
        // c) is stored as (a, c, b).
        indices[base + 3 * i + 0] = static_cast<uint32_t>(mc::triTable[cube][3 * i + 0]);
        indices[base + 3 * i + 1] = static_cast<uint32_t>(mc::triTable[cube][3 * i + 2]);
        indices[base + 3 * i + 2] = static_cast<uint32_t>(mc::triTable[cube][3 * i + 1]);
      }
      // The index count sits above a 24-bit start position: 6 indices from 100 give 0x06000064. A
      // start of 16777216 or more would run into the count.
      rec.info = (count << 24) | static_cast<uint32_t>(base);
    }
    cache.records[slot] = rec;
  }
};

// Replaces the edge ids of each cell's triangles by point indices from the cells that own the edges.
struct TriangulateKernel {
  // A copy of the extraction kernel, sharing its pointers, so both passes see the same lists,
  // cache and culling settings.
  ExtractKernel k;

  QUOR_HOST_DEVICE void operator()(const gpu::KernelIndex& t) const
  {
    const BlockIndex entry = k.s.d_hash[k.occupied[t.blockIdx.x]];
    if (entry.firstVoxel < 0) return;
    const int S = k.pc.m_step;
    const int tx = static_cast<int>(t.threadIdx.x), ty = static_cast<int>(t.threadIdx.y),
              tz = static_cast<int>(t.threadIdx.z);
    if (tx % S != 0 || ty % S != 0 || tz % S != 0) return;
    const int3 v = make_int3(entry.blockPos.x * kSDFBlockSize + tx, entry.blockPos.y * kSDFBlockSize + ty,
                             entry.blockPos.z * kSDFBlockSize + tz);
    if (k.Culled(v)) return;
    const int32_t slot = k.cache.idxOfVoxel[entry.firstVoxel + LocalVoxelIndex(v, entry.blockPos)];
    // The cell has no record: it was rejected, had no surface, or found the record pool full.
    if (slot < 0) return;
    VertIndexCache& rec = k.cache.records[slot];
    // Read as signed, this skips cells without triangles, cells whose triangles did not fit, and
    // those already converted, which carry bit 31.
    if (static_cast<int32_t>(rec.info) < 1) return;
    const uint32_t n = (rec.info >> 24) & 0xfu, base = rec.info & 0xffffffu;
    for (uint32_t i = 0; i < n; ++i) {
      // Until this loop rewrites it, the index is an edge id from 0 to 11. The table turns it into
      // the offset of the owning cell, in steps, and the position in that cell's vert array.
      const int e = static_cast<int>(k.indices[base + i]);
      const int3 owner = make_int3(v.x + S * mc::shareVertTable[e][0], v.y + S * mc::shareVertTable[e][1],
                                   v.z + S * mc::shareVertTable[e][2]);
      const int idx = PoolIndex(k.p, k.s.d_hash, owner);
      // Stays 0, meaning no point, when the owner's block is not allocated or the owner has no
      // record.
      int32_t point = 0;
      if (idx >= 0) {
        const int32_t ownerSlot = k.cache.idxOfVoxel[idx];
        if (ownerSlot >= 0) point = k.cache.records[ownerSlot].vert[mc::shareVertTable[e][3]];
      }
      // A point dropped at the capacity (-1) is "no point", like a missing owner.
      k.indices[base + i] = point > 0 ? static_cast<uint32_t>(point) : 0u;
    }
    // Marks the cell as converted. A second run would otherwise take the point indices for edge
    // ids and read far outside shareVertTable.
    rec.info |= 0x80000000u;
  }
};

void ExtractPoints(const ExtractArgs& a)
{
  if (a.numOccupied == 0) return;
  ExtractKernel k{*a.params,
                  *a.scene,
                  *a.pc,
                  a.frustum,
                  a.occupied,
                  a.data->d_numPoints,
                  a.data->d_pointsWithNormal,
                  a.data->d_points,
                  a.data->d_numIndices,
                  a.data->d_meshIndices,
                  MeshCache{a.cacheIdxOfVoxel, a.cacheRecords, a.cacheCount, a.cacheCapacity},
                  a.mesh,
                  a.color};
  (void)gpu::Launch(gpu::Dim3(a.numOccupied), gpu::Dim3(8, 8, 8), k);
  // A separate launch, because a triangle may need points of neighbouring cells, whose records are
  // complete only after the whole first pass.
  if (a.mesh) (void)gpu::Launch(gpu::Dim3(a.numOccupied), gpu::Dim3(8, 8, 8), TriangulateKernel{k});
}

// A one-thread kernel does the writing, so the counters can lie in the backend's own memory.
void ResetCounters(uint32_t* points, uint32_t* indices)
{
  (void)gpu::Launch(gpu::Dim3(1), gpu::Dim3(1), [=] QUOR_HOST_DEVICE(const gpu::KernelIndex&) {
    *points = 0u;
    *indices = 0u;
  });
}

// Clears triangles with a missing or repeated point and, with mirror, reverses the winding of the
// others: (4, 7, 9) becomes (4, 9, 7). Calling it twice with mirror restores the old winding.
void CheckMesh(uint32_t* idx, uint32_t numIndices, bool mirror)
{
  const int64_t tris = numIndices / 3;
  if (tris == 0) return;
  ForEachItem(tris, [=] QUOR_HOST_DEVICE(int64_t i) {
    uint32_t* t = idx + 3 * i;
    // A bad triangle such as (7, 4, 7) becomes (0, 0, 0) in place, so the index count does not
    // change and ComputeNormals can skip it by its first index.
    if (t[0] == 0 || t[1] == 0 || t[2] == 0 || t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
      t[0] = t[1] = t[2] = 0u;
    } else if (mirror) {
      const uint32_t x = t[1];
      t[1] = t[2];
      t[2] = x;
    }
  });
}

void MirrorZ(Vertex* pts, uint32_t numPoints)
{
  if (numPoints > 0)
    ForEachItem(numPoints, [=] QUOR_HOST_DEVICE(int64_t i) { pts[i].position.z = -pts[i].position.z; });
}

QUOR_HOST_DEVICE inline float3 Unit(float3 a)
{
  // A zero vector is returned unchanged, which avoids dividing by zero.
  const float l = sqrtf(a.x * a.x + a.y * a.y + a.z * a.z);
  return l > 0.0f ? make_float3(a.x / l, a.y / l, a.z / l) : a;
}
QUOR_HOST_DEVICE inline float Dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QUOR_HOST_DEVICE inline float3 CrossP(float3 a, float3 b)
{
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Adds a unit normal per triangle to its three points, then normalises the sums. Triangles count
// equally whatever their area. The normals must be zero beforehand, and CheckMesh should have run,
// since testing t[0] for 0 relies on cleared triangles being zero throughout.
void ComputeNormals(VertexWithNormal* pts, const uint32_t* idx, uint32_t numPoints, uint32_t numIndices)
{
  const int64_t tris = numIndices / 3;
  if (tris > 0)
    ForEachItem(tris, [=] QUOR_HOST_DEVICE(int64_t i) {
      const uint32_t* t = idx + 3 * i;
      if (t[0] == 0 || t[0] >= numPoints || t[1] >= numPoints || t[2] >= numPoints) return;
      const float3 A = pts[t[0]].position, B = pts[t[1]].position, C = pts[t[2]].position;
      const float3 e1 = Unit(make_float3(B.x - A.x, B.y - A.y, B.z - A.z));
      const float3 e2 = Unit(make_float3(C.x - A.x, C.y - A.y, C.z - A.z));
      const float3 e3 = Unit(make_float3(B.x - C.x, B.y - C.y, B.z - C.z));
      // Takes the first pair of edges that are not nearly parallel (cosine below 0.9, about 26
      // degrees), since a cross product of near-parallel edges is mostly rounding error. The
      // operand orders make all three products face the same way. A sliver with no such pair adds
      // nothing.
      float3 n;
      if (fabsf(Dot(e1, e2)) < 0.9f)
        n = Unit(CrossP(e1, e2));
      else if (fabsf(Dot(e1, e3)) < 0.9f)
        n = Unit(CrossP(e3, e1));
      else if (fabsf(Dot(e2, e3)) < 0.9f)
        n = Unit(CrossP(e3, e2));
      else
        return;
      // Triangles that share a point run at the same time, so the additions have to be atomic.
      for (int c = 0; c < 3; ++c) {
        float3* d = &pts[t[c]].normal;
        (void)gpu::AtomicAdd(&d->x, n.x);
        (void)gpu::AtomicAdd(&d->y, n.y);
        (void)gpu::AtomicAdd(&d->z, n.z);
      }
    });
  if (numPoints > 0)
    ForEachItem(numPoints, [=] QUOR_HOST_DEVICE(int64_t i) {
      // A point that no triangle touched keeps its zero normal.
      const float3 n = pts[i].normal;
      if (n.x != 0.0f || n.y != 0.0f || n.z != 0.0f) pts[i].normal = Unit(n);
    });
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace PointCloudKernels
