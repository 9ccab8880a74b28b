// Kernel bodies of the marching-cubes extraction, compiled by MarchingCubesKernelsCPU.cpp and
// MarchingCubesKernelsCUDA.cu.
//
// One block of 8 x 8 x 8 threads per listed voxel block. Each block first stages the 9 x 9 x 9 distances
// its cells read (its own voxels and the first layer of its +x, +y, +z neighbours) and the first voxels
// of those neighbour blocks; then each thread handles the cell whose origin is its voxel.
#pragma once

#include <cmath>
#include <cstdint>

#include "MarchingCubesData.h"
#include "MarchingCubesTables.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Launch.h"

namespace mc {

constexpr int kStage = 9;
constexpr int kStaged = kStage * kStage * kStage;

QUOR_HOST_DEVICE inline int32_t DirectoryLookup(const McVolumeView& vol, int x, int y, int z)
{
  const int dx = x - vol.dirMin.x, dy = y - vol.dirMin.y, dz = z - vol.dirMin.z;
  if (dx < 0 || dy < 0 || dz < 0 || dx >= vol.dirDim.x || dy >= vol.dirDim.y || dz >= vol.dirDim.z) return -1;
  return vol.directory[dx + vol.dirDim.x * (dy + vol.dirDim.y * dz)];
}

QUOR_HOST_DEVICE inline uint32_t PackColor(float r, float g, float b)
{
  const uint32_t R = static_cast<uint32_t>(fminf(fmaxf(r, 0.0f), 255.0f) + 0.5f);
  const uint32_t G = static_cast<uint32_t>(fminf(fmaxf(g, 0.0f), 255.0f) + 0.5f);
  const uint32_t B = static_cast<uint32_t>(fminf(fmaxf(b, 0.0f), 255.0f) + 0.5f);
  return R | (G << 8) | (B << 16) | 0xff000000u;
}

QUOR_HOST_DEVICE inline uint32_t LerpColor(uint32_t a, uint32_t b, float t)
{
  const float s = 1.0f - t;
  return PackColor(s * static_cast<float>(a & 0xff) + t * static_cast<float>(b & 0xff),
                   s * static_cast<float>((a >> 8) & 0xff) + t * static_cast<float>((b >> 8) & 0xff),
                   s * static_cast<float>((a >> 16) & 0xff) + t * static_cast<float>((b >> 16) & 0xff));
}

QUOR_HOST_DEVICE inline int StagedIndex(int i, int j, int k) { return i + kStage * (j + kStage * k); }

struct StagedBlock {
  float sdf[kStaged];
  uint8_t valid[kStaged];
  int32_t first[8];  // first voxel of the block and of its +x, +y, +z neighbours (bit-coded), -1 none
};

// Phases 0 and 1 shared by both passes.
QUOR_HOST_DEVICE inline void StageNeighbours(const McVolumeView& vol, const Quor::gpu::KernelIndex& idx,
                                             StagedBlock& s)
{
  if (idx.rank >= 8) return;
  const int4 b = vol.blocks[idx.blockIdx.x];
  if (idx.rank == 0) {
    s.first[0] = b.w;
    return;
  }
  s.first[idx.rank] = DirectoryLookup(vol, b.x + static_cast<int>(idx.rank & 1u),
                                      b.y + static_cast<int>((idx.rank >> 1) & 1u),
                                      b.z + static_cast<int>((idx.rank >> 2) & 1u));
}

QUOR_HOST_DEVICE inline void StageVoxels(const McVolumeView& vol, const Quor::gpu::KernelIndex& idx,
                                         StagedBlock& s)
{
  for (unsigned e = idx.rank; e < static_cast<unsigned>(kStaged); e += idx.count) {
    const int i = static_cast<int>(e % kStage), j = static_cast<int>((e / kStage) % kStage),
              k = static_cast<int>(e / (kStage * kStage));
    const int nb = (i >> 3) | ((j >> 3) << 1) | ((k >> 3) << 2);
    const int32_t f = s.first[nb];
    if (f < 0) {
      s.valid[e] = 0;
      s.sdf[e] = 0.0f;
      continue;
    }
    const Voxel_sdf32 voxel = vol.sdf[f + (i & 7) + 8 * (j & 7) + 64 * (k & 7)];
    // A voxel never integrated (weight 0) is no observation, whatever the threshold.
    s.valid[e] = voxel.weight != 0 && static_cast<uint32_t>(voxel.weight) >= vol.validWeight ? 1 : 0;
    s.sdf[e] = static_cast<float>(voxel.sdf) * (1.0f / 32767.0f);
  }
}

// The block-pool index of staged voxel (i, j, k); the voxel must be in a present block.
QUOR_HOST_DEVICE inline int32_t PoolIndex(const StagedBlock& s, int i, int j, int k)
{
  return s.first[(i >> 3) | ((j >> 3) << 1) | ((k >> 3) << 2)] + (i & 7) + 8 * (j & 7) + 64 * (k & 7);
}

// With N colour voxels per voxel edge, a block's colour voxels follow each other in blocks of (8 N)^3,
// and the colour voxel at the voxel's lowest corner stands for it.
QUOR_HOST_DEVICE inline uint32_t VoxelColor(const McVolumeView& vol, int32_t index)
{
  if (vol.color == nullptr || vol.colorSubdivision <= 0) return 0xffffffffu;
  const int N = vol.colorSubdivision;
  size_t ci = static_cast<size_t>(index);
  if (N > 1) {
    const int local = index % 512, block = index / 512, edge = 8 * N;
    const int x = N * (local % 8), y = N * ((local / 8) % 8), z = N * (local / 64);
    ci = static_cast<size_t>(block) * static_cast<size_t>(edge * edge * edge) +
         static_cast<size_t>(x + edge * (y + edge * z));
  }
  const Voxel_color c = vol.color[ci];
  return static_cast<uint32_t>(c.r) | (static_cast<uint32_t>(c.g) << 8) | (static_cast<uint32_t>(c.b) << 16) |
         0xff000000u;
}

// The cube index of the cell at voxel (x, y, z) of a block read straight from the block pool (for the
// few cells that have triangles), or -1 as CubeIndex.
QUOR_HOST_DEVICE inline int CubeIndexDirect(const McVolumeView& vol, const int32_t* first, int x, int y,
                                            int z, float threshold)
{
  int cube = 0;
  for (int k = 0; k < 8; ++k) {
    const int c = tableVertToCorner[k];
    const int i = x + (c & 1), j = y + ((c >> 1) & 1), l = z + ((c >> 2) & 1);
    const int32_t f = first[(i >> 3) | ((j >> 3) << 1) | ((l >> 3) << 2)];
    if (f < 0) return -1;
    const Voxel_sdf32 v = vol.sdf[f + (i & 7) + 8 * (j & 7) + 64 * (l & 7)];
    const float d = static_cast<float>(v.sdf) * (1.0f / 32767.0f);
    if (v.weight == 0 || static_cast<uint32_t>(v.weight) < vol.validWeight || !(fabsf(d) < threshold))
      return -1;
    if (d < 0.0f) cube |= 1 << k;
  }
  return cube;
}

// Cells belong to the box by their origin voxel, [min, max) on each axis, so that boxes that tile space
// never mesh a cell twice; vertices are made up to one voxel above, where the box's cells reach.
QUOR_HOST_DEVICE inline bool InBox(const MarchingCubesParams& p, float3 q, float highMargin)
{
  return q.x >= p.m_boxMin.x && q.y >= p.m_boxMin.y && q.z >= p.m_boxMin.z &&
         q.x < p.m_boxMax.x + highMargin && q.y < p.m_boxMax.y + highMargin &&
         q.z < p.m_boxMax.z + highMargin;
}

// The cube index of the cell at staged (x, y, z), or -1 when a corner is unobserved or too far from
// the surface to be trusted.
QUOR_HOST_DEVICE inline int CubeIndex(const StagedBlock& s, int x, int y, int z, float threshold)
{
  int cube = 0;
  for (int k = 0; k < 8; ++k) {
    const int c = tableVertToCorner[k];
    const int e = StagedIndex(x + (c & 1), y + ((c >> 1) & 1), z + ((c >> 2) & 1));
    if (!s.valid[e] || !(fabsf(s.sdf[e]) < threshold)) return -1;
    if (s.sdf[e] < 0.0f) cube |= 1 << k;
  }
  return cube;
}

QUOR_HOST_DEVICE inline int TriangleEntries(int cube)
{
  int n = 0;
  while (n < 15 && triTable[cube][n] >= 0) ++n;
  return n;
}

QUOR_HOST_DEVICE inline float3 VoxelCentre(const McVolumeView& vol, int3 v)
{
  return make_float3(static_cast<float>(v.x) * vol.voxelSize, static_cast<float>(v.y) * vol.voxelSize,
                     static_cast<float>(v.z) * vol.voxelSize);
}

// What pass 2 keeps per voxel between its phases.
struct Pass2Shared {
  StagedBlock s;
  uint8_t edges[512];    // bit k: a vertex on the voxel's own edge slot k
  uint8_t entries[512];  // index entries of the cell's triangles
  uint16_t vertBase[512], entryBase[512], recordBase[512];
  uint32_t blockVert, blockEntry, blockRecord;
};

// The block's vertices, index slots and cache records are reserved with one atomic addition each for
// the whole block (in voxel order), so that the counters are not fought over voxel by voxel.
struct ExtractIsoSurfacePass2Kernel {
  McVolumeView vol;
  MarchingCubesData data;
  int32_t* cacheIdxOfVoxel;
  VertexCachePool cache;

  using Shared = Pass2Shared;
  static constexpr int kPhases = 5;

  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<0>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    StageNeighbours(vol, idx, sh.s);
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<1>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    StageVoxels(vol, idx, sh.s);
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<2>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    const StagedBlock& s = sh.s;
    const MarchingCubesParams& p = *data.d_params;
    const int x = static_cast<int>(idx.threadIdx.x), y = static_cast<int>(idx.threadIdx.y),
              z = static_cast<int>(idx.threadIdx.z);
    const int4 b = vol.blocks[idx.blockIdx.x];
    const float3 pos = VoxelCentre(vol, make_int3(8 * b.x + x, 8 * b.y + y, 8 * b.z + z));
    const float thr = p.m_mcThreshold;
    uint8_t edges = 0;
    const int e0 = StagedIndex(x, y, z);
    if ((!p.m_useBox || InBox(p, pos, vol.voxelSize)) && s.valid[e0] && fabsf(s.sdf[e0]) < thr) {
      const int ends[3] = {StagedIndex(x + 1, y, z), StagedIndex(x, y, z + 1), StagedIndex(x, y + 1, z)};
      for (int slot = 0; slot < 3; ++slot) {
        const int e1 = ends[slot];
        if (s.valid[e1] && fabsf(s.sdf[e1]) < thr && ((s.sdf[e0] < 0.0f) != (s.sdf[e1] < 0.0f)))
          edges |= static_cast<uint8_t>(1u << slot);
      }
    }
    int entries = 0;
    if (!p.m_useBox || InBox(p, pos, 0.0f)) {
      const int cube = CubeIndex(s, x, y, z, thr);
      if (cube > 0 && cube < 255) entries = TriangleEntries(cube);
    }
    sh.edges[idx.rank] = edges;
    sh.entries[idx.rank] = static_cast<uint8_t>(entries);
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<3>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    if (idx.rank != 0) return;
    uint32_t v = 0, e = 0, r = 0;
    for (unsigned i = 0; i < idx.count; ++i) {
      sh.vertBase[i] = static_cast<uint16_t>(v);
      sh.entryBase[i] = static_cast<uint16_t>(e);
      sh.recordBase[i] = static_cast<uint16_t>(r);
      const uint32_t ed = sh.edges[i];
      v += (ed & 1u) + ((ed >> 1) & 1u) + ((ed >> 2) & 1u);
      e += sh.entries[i];
      r += (ed != 0 || sh.entries[i] != 0) ? 1u : 0u;
    }
    sh.blockVert = v > 0 ? Quor::gpu::AtomicAdd(data.d_numPoints, v) : 0u;
    sh.blockEntry = e > 0 ? Quor::gpu::AtomicAdd(data.d_numIndices, e) : 0u;
    sh.blockRecord = r > 0 ? Quor::gpu::AtomicAdd(cache.d_numValidCache, r) : 0u;
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<4>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    const unsigned i = idx.rank;
    const uint32_t edges = sh.edges[i];
    const int entries = sh.entries[i];
    if (edges == 0 && entries == 0) return;
    const StagedBlock& s = sh.s;
    const MarchingCubesParams& p = *data.d_params;
    const uint32_t capacity = p.m_maxNumTriangles;
    const int x = static_cast<int>(idx.threadIdx.x), y = static_cast<int>(idx.threadIdx.y),
              z = static_cast<int>(idx.threadIdx.z);
    const int4 b = vol.blocks[idx.blockIdx.x];
    const float3 pos = VoxelCentre(vol, make_int3(8 * b.x + x, 8 * b.y + y, 8 * b.z + z));
    const int e0 = StagedIndex(x, y, z);
    const int ends[3] = {StagedIndex(x + 1, y, z), StagedIndex(x, y, z + 1), StagedIndex(x, y + 1, z)};
    const int3 steps[3] = {make_int3(1, 0, 0), make_int3(0, 0, 1), make_int3(0, 1, 0)};
    int32_t vert[3] = {0, 0, 0};
    uint32_t id = sh.blockVert + sh.vertBase[i];
    for (int slot = 0; slot < 3; ++slot) {
      if (!((edges >> slot) & 1u)) continue;
      if (id >= capacity) {
        vert[slot] = -1;
        ++id;
        continue;
      }
      const int e1 = ends[slot];
      const float a = s.sdf[e0], c = s.sdf[e1];
      const float t = a / (a - c);
      const float h = vol.voxelSize * t;
      data.d_positons[id] = make_float3(pos.x + h * static_cast<float>(steps[slot].x),
                                        pos.y + h * static_cast<float>(steps[slot].y),
                                        pos.z + h * static_cast<float>(steps[slot].z));
      const int3 q =
          slot == 0 ? make_int3(x + 1, y, z) : (slot == 1 ? make_int3(x, y, z + 1) : make_int3(x, y + 1, z));
      data.d_colors[id] =
          LerpColor(VoxelColor(vol, PoolIndex(s, x, y, z)), VoxelColor(vol, PoolIndex(s, q.x, q.y, q.z)), t);
      vert[slot] = static_cast<int32_t>(id);
      ++id;
    }
    uint32_t info = 0;
    if (entries > 0) {
      const uint32_t first = sh.blockEntry + sh.entryBase[i];
      info = (first + static_cast<uint32_t>(entries) <= capacity && first < (1u << 28))
                 ? (first | (static_cast<uint32_t>(entries) << 28))
                 : kCacheInfoNone;
    }
    const uint32_t record = sh.blockRecord + sh.recordBase[i];
    const int32_t voxelSlot = s.first[0] + x + 8 * y + 64 * z;
    if (record >= *cache.d_reserveCacheSize) {
      cacheIdxOfVoxel[voxelSlot] = -1;
      return;
    }
    VertIndexCache r;
    r.vert[0] = vert[0];
    r.vert[1] = vert[1];
    r.vert[2] = vert[2];
    r.info = info;
    cache.d_vertIdxInfo[record] = r;
    cacheIdxOfVoxel[voxelSlot] = static_cast<int32_t>(record);
  }
};

// Only the cells that reserved triangles read their corners again, straight from the block pool.
struct TriangulationKernel {
  McVolumeView vol;
  MarchingCubesData data;
  const int32_t* cacheIdxOfVoxel;
  VertexCachePool cache;

  struct Shared {
    int32_t first[8];
  };
  static constexpr int kPhases = 2;

  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<0>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    if (idx.rank >= 8) return;
    const int4 b = vol.blocks[idx.blockIdx.x];
    sh.first[idx.rank] = idx.rank == 0 ? b.w
                                       : DirectoryLookup(vol, b.x + static_cast<int>(idx.rank & 1u),
                                                         b.y + static_cast<int>((idx.rank >> 1) & 1u),
                                                         b.z + static_cast<int>((idx.rank >> 2) & 1u));
  }
  QUOR_HOST_DEVICE void operator()(Quor::gpu::Phase<1>, const Quor::gpu::KernelIndex& idx, Shared& sh) const
  {
    const int x = static_cast<int>(idx.threadIdx.x), y = static_cast<int>(idx.threadIdx.y),
              z = static_cast<int>(idx.threadIdx.z);
    const int32_t own = cacheIdxOfVoxel[sh.first[0] + x + 8 * y + 64 * z];
    if (own < 0) return;
    const uint32_t info = cache.d_vertIdxInfo[own].info;
    if (info == 0 || info == kCacheInfoNone) return;
    const int cube = CubeIndexDirect(vol, sh.first, x, y, z, data.d_params->m_mcThreshold);
    if (cube <= 0 || cube >= 255) return;
    const uint32_t first = info & 0x0fffffffu;
    const int entries = static_cast<int>(info >> 28);
    for (int t = 0; t + 2 < entries; t += 3) {
      uint32_t tri[3];
      for (int k = 0; k < 3; ++k) {
        const int edge = triTable[cube][t + k];
        const int ox = x + shareVertTable[edge][0], oy = y + shareVertTable[edge][1],
                  oz = z + shareVertTable[edge][2];
        const int32_t f = sh.first[(ox >> 3) | ((oy >> 3) << 1) | ((oz >> 3) << 2)];
        int32_t vid = 0;
        if (f >= 0) {
          const int32_t rec = cacheIdxOfVoxel[f + (ox & 7) + 8 * (oy & 7) + 64 * (oz & 7)];
          if (rec >= 0) vid = cache.d_vertIdxInfo[rec].vert[shareVertTable[edge][3]];
        }
        tri[k] = vid > 0 ? static_cast<uint32_t>(vid) : 0u;
      }
      // Table triangles face the inside; the mesh faces the free space.
      data.d_meshIndices[first + t] = tri[0];
      data.d_meshIndices[first + t + 1] = tri[2];
      data.d_meshIndices[first + t + 2] = tri[1];
    }
  }
};

// Closes triangles that use the reserved index 0 or repeat a vertex.
struct CheckMeshFunctor {
  MarchingCubesData data;
  QUOR_HOST_DEVICE void operator()(int64_t t) const
  {
    uint32_t* tri = data.d_meshIndices + 3 * t;
    const uint32_t a = tri[0], b = tri[1], c = tri[2];
    if (a == 0 || b == 0 || c == 0 || a == b || a == c || b == c) {
      tri[0] = tri[1] = tri[2] = 0;
      Quor::gpu::AtomicAdd(data.d_numCloseIndices, 3u);
    }
  }
};

// Area-weighted normals: each triangle adds its cross product to its three vertices.
struct ComputeNormalFunctor {
  MarchingCubesData data;
  QUOR_HOST_DEVICE void operator()(int64_t t) const
  {
    const uint32_t* tri = data.d_meshIndices + 3 * t;
    if (tri[0] == 0) return;
    const float3 a = data.d_positons[tri[0]], b = data.d_positons[tri[1]], c = data.d_positons[tri[2]];
    const float3 u = make_float3(b.x - a.x, b.y - a.y, b.z - a.z),
                 w = make_float3(c.x - a.x, c.y - a.y, c.z - a.z);
    const float3 n = make_float3(u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x);
    for (int k = 0; k < 3; ++k) {
      float3* d = data.d_normal + tri[k];
      Quor::gpu::AtomicAdd(&d->x, n.x);
      Quor::gpu::AtomicAdd(&d->y, n.y);
      Quor::gpu::AtomicAdd(&d->z, n.z);
    }
  }
};

struct NormalizeFunctor {
  float3* normals;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const float3 n = normals[i];
    const float l = sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
    if (l > 0.0f) normals[i] = make_float3(n.x / l, n.y / l, n.z / l);
  }
};

struct ResetFunctor {
  MarchingCubesData data;
  QUOR_HOST_DEVICE void operator()(int64_t) const
  {
    *data.d_numIndices = 0;
    *data.d_numCloseIndices = 0;
    *data.d_numPoints = kFirstVertexIndex;
  }
};

// Writes each listed block's first voxel into the directory.
struct FillDirectoryFunctor {
  McVolumeView vol;
  int32_t* directory;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const int4 b = vol.blocks[i];
    const int dx = b.x - vol.dirMin.x, dy = b.y - vol.dirMin.y, dz = b.z - vol.dirMin.z;
    directory[dx + vol.dirDim.x * (dy + vol.dirDim.y * dz)] = b.w;
  }
};

// The listed blocks of the volume's occupied-entry list: block coordinates and first voxel.
struct ListOccupiedBlocksFunctor {
  const BlockIndex* hash;
  const uint32_t* occupied;
  int4* out;
  QUOR_HOST_DEVICE void operator()(int64_t i) const
  {
    const BlockIndex e = hash[occupied[i]];
    out[i] = make_int4(e.blockPos.x, e.blockPos.y, e.blockPos.z, e.firstVoxel);
  }
};

}  // namespace mc
