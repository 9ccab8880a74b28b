// Test support: what the cells of an adaptive-mesh build made, read from the octree, the pool and the
// cells' vertex records.
#pragma once

#include <algorithm>
#include <cstdint>

#include "DualMarchingCubes.h"
#include "DualMarchingCubesKernels.h"
#include "SurfaceTestVolumes.h"

namespace surfacetest {

// What the cells of the last build made in the live adaptive mesh (the vertices and indices that
// `CUDADualMarchingCubes::ExtractAdaptiveMesh` wrote, before any mesh check): a cell's triangles are the
// index slots its vertex record names. A surface needs measured voxels: a cell with a node whose data is
// only the fill's guess (a pool record without curvature samples, for nodes down to the block level; a
// finer node lies in an allocated block) places its vertices on guessed distances. A triangle's corners
// lie on its cell's edges, between centres of leaves that meet at one point, so a cell of measured nodes
// makes no edge longer than twice its largest node; a longer one reaches past the measured nodes (or
// joins vertices of other cells). Twice the finest node is no bound: the octree is not balanced, and a
// 4 cm leaf beside a 16 cm or 32 cm one makes edges of 4 to 8 times the finest.
struct CellAudit {
  uint32_t meshedCells = 0;    // cells with at least one triangle
  uint32_t guessedCells = 0;   // of those, cells with a node whose record holds no sample
  uint32_t triangles = 0;      // triangles with all three vertices
  uint32_t longTriangles = 0;  // with an edge longer than twice the cell's largest node with samples
  float longestEdge = 0.0f;
  float worstToFinest = 0.0f;  // longest edge over the cell's finest node size, over all cells
};

inline CellAudit AuditCells(CUDADualMarchingCubes& dmc, const Vertex* vertices, const uint32_t* indices)
{
  CellAudit a;
  Octree& o = dmc.GetGpuOctree();
  DualGrids& g = dmc.GetDualGrids();
  const VirtualPoolView pool = dmc._pool.View();
  const OctreePolicy policy = o.Policy();
  for (uint32_t i = 0; i < g.GetNumberOfCells(); ++i) {
    const uint32_t info = g._vertCache[i].info;
    const uint32_t count = (info >> 24) & 0xfu, first = info & kCellSlotMask;
    if (count == 0) continue;
    ++a.meshedCells;
    bool guessed = false;
    float finest = 1e9f, largest = 0.0f;
    for (uint32_t n : g._cells[i].n) {
      const float size = o._staticInfo[o._nodes[n].depth].size;
      finest = std::min(finest, size);
      uint32_t up = n;
      while (o._nodes[up].depth > pool.depthOfSDFBlock) up = o._nodes[up].parent;
      const int3 c = dmc::NodeCoordinates(policy, up);
      if (pool.records[dmc::PoolIndex(pool, o._nodes[up].depth, c.x, c.y, c.z)].sampleCount == 0)
        guessed = true;
      else
        largest = std::max(largest, size);
    }
    a.guessedCells += guessed ? 1u : 0u;
    for (uint32_t t = first; t + 2 < first + count; t += 3) {
      if (indices[t] == 0 || indices[t + 1] == 0 || indices[t + 2] == 0) continue;
      ++a.triangles;
      float longest = 0.0f;
      for (int k = 0; k < 3; ++k) {
        const float3 p = vertices[indices[t + k]].position, q = vertices[indices[t + (k + 1) % 3]].position;
        longest = std::max(longest, Length(make_float3(p.x - q.x, p.y - q.y, p.z - q.z)));
      }
      a.longTriangles += longest > 2.0f * largest ? 1u : 0u;
      a.longestEdge = std::max(a.longestEdge, longest);
      a.worstToFinest = std::max(a.worstToFinest, longest / finest);
    }
  }
  return a;
}

}  // namespace surfacetest
