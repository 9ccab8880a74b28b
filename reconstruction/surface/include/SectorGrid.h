// The sector grid: space around the origin cut into n x n x n equal boxes (sectors). Each live
// extraction (points, or a mesh) is regrouped sector by sector, leaving out the sectors that are not
// entirely in the current camera's view unless they were never evaluated, so that a host replaces only
// the data of the sectors it is given.
//
// Host-only; used by the engine's live-extraction thread under the engine's output lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "LiveOutputTypes.h"

// One sector box.
struct Sector {
  float3 m_minCorner{};
  float3 m_maxCorner{};
  int32_t m_state = 0;      // 0 never evaluated, 1 not entirely in view, 2 entirely in view
  int32_t m_prevState = 0;  // the state before the last evaluation
  bool m_insideBoundary = false;
  int32_t m_id = 0;
  int32_t m_numVerts = 0;
  int32_t m_prevNumVerts = 0;
  int32_t m_numIdx = 0;
  // min/max combinations: mmm, Mmm, mMm, mmM, MMm, mMM, MmM, MMM (z negated under mirrored output).
  std::vector<float3> m_corners;

  void UpdateVisibility(const CameraFrustum& frustum);
  bool IsInsideBoundary(float3 centre, float halfSize);
  // The two judgements without recording them in the sector's state.
  bool EntirelyInView(const CameraFrustum& frustum) const;
  bool InsideBoundary(float3 centre, float halfSize) const;
};

// What the grid takes of the engine's settings at every assignment (the defaults are the settings'
// defaults): a sector size other than the grid's drops every sector and takes the new size; with
// mirrorZ the corners of the sectors made are z-mirrored.
struct SectorOptions {
  float sectorSize = 0.3f;
  bool mirrorZ = false;
};

class SectorGrid {
public:
  // Capacity of every fixed buffer, in entries.
  static constexpr int32_t kBufferSize = 2500000;
  // Entries of the vertex remap of mesh grouping.
  static constexpr int32_t kRemapSize = 10000000;

  SectorGrid(int numPerSide, float3 sectorSize);
  ~SectorGrid();
  SectorGrid(const SectorGrid&) = delete;
  SectorGrid& operator=(const SectorGrid&) = delete;

  void ClearSectors();
  // Points beyond the buffer capacity are ignored; points outside the grid belong to no sector and are
  // never output.
  void AssignPointsToSectors(const Vertex* points, int count, const SectorOptions& options);
  // Assigns nothing when the index count is not a multiple of 3. Vertices beyond the capacity and
  // triangles that name a vertex not given (or beyond the remap) are ignored, as are triangles whose
  // centroid lies outside the grid.
  void AssignTrianglesToSectors(const Vertex* vertices, int count, const unsigned* indices, int indexCount,
                                const SectorOptions& options);
  // One grouping of what was assigned last: empties the outputs (ids, grouped counts), then groups the
  // mesh when triangles were assigned, else the points, else nothing. The two groupings below append to
  // the outputs; without the emptying a second grouping would list every earlier sector again in front
  // of its own blocks. Sectors are judged in view by `view`; the engine passes a copy of `m_frustum`
  // taken under its lock, since its frame step rewrites `m_frustum` while a grouping may run.
  void GroupBySector(const CameraFrustum& view);
  void GroupBySector() { GroupBySector(m_frustum); }
  void GroupPointCloudBySector(const CameraFrustum& view);
  // A sector whose block would not fit into the output buffers is cut at the last triangle that fits.
  void GroupMeshBySector(const CameraFrustum& view);
  int GetSectorVertNum(int id) const;
  int GetSectorIdxNum(int id) const;

  // The sector id of a position, or -1 outside [-h s, (n - h) s) on some axis.
  int SectorIdOf(float3 p) const;
  const Sector* FindSector(int id) const;
  static bool _IsCornerInFrustum(float3 corner, const float4* planes);

  struct PointRef {
    const Vertex* point;
    int32_t sectorId;
  };
  struct TriangleRef {
    int32_t v[3];
    int32_t sectorId;
  };

  int32_t m_numPerSide;
  float3 m_sectorSize;
  std::vector<PointRef> m_pointRefs;
  int32_t m_numPoints = 0;
  std::vector<Vertex> m_outVertices;
  int32_t m_numOutVertices = 0;
  std::vector<TriangleRef> m_triangles;
  std::vector<Vertex> m_vertexCopy;
  int32_t m_numTriangles = 0;
  std::vector<uint32_t> m_outIndices;
  int32_t m_numOutIndices = 0;
  std::vector<int32_t> m_vertexRemap;
  std::vector<int32_t> m_outSectorIds;
  std::map<int, Sector*> m_sectors;
  bool m_useBoundary = false;
  float m_boundaryHalfSize = 0.0f;
  float3 m_boundaryCentre{};
  CameraFrustum m_frustum{};
  // The input's depth camera, given by the engine when it creates the grid.
  CudaCameraParams m_cameraParams{};

private:
  void _UpdateSectorSize(const SectorOptions& options);
  Sector* _GetOrCreateSector(int id);
  // The mirroring of the last assignment, for the sectors made until the next.
  bool m_mirrorZ = false;
};
