// The mesh exporter: a triangle mesh collected on the host in named sub-meshes (positions, optional
// per-vertex colours, texture coordinates and normals, and triangle indices) with the materials its
// runs of triangles use, written as an OBJ file with its MTL file or as a binary PLY file.
//
// The members are part of the interface: the libraries that fill an exporter compile its constructor
// and accessors themselves, so the layout below is shared with them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "QuorCoreLibExport.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {

// The three coordinate conventions of mesh files. 1 differs from 0 by the sign of z, 2 from 1 by the
// sign of x; each single-axis change reverses the handedness and so the triangle winding. The
// reconstruction works in 1.
enum ECoordinateSys : int32_t {
  COORDSYS_BASE = 0,
  COORDSYS_MIRROR_Z = 1,   // z negated against 0
  COORDSYS_MIRROR_XZ = 2,  // x negated against 1: x and z negated against 0
};

class FileSetWriter;

}  // namespace Quor

// One sub-mesh: a run of consecutive entries in each array.
struct SubMeshInfo {
  std::string name;
  uint32_t numPositions = 0;  // appended while this sub-mesh was current
  uint32_t numColors = 0;
  uint32_t numUVs = 0;
  uint32_t numNormals = 0;
  uint32_t numIndices = 0;
  uint32_t firstVertex = 0;  // position total when it was started
  uint32_t firstIndex = 0;   // index total when it was started
};

// From firstTriangle on, counted over all triangles of the exporter, the material applies.
struct MaterialAssignment {
  std::string materialName;
  int32_t firstTriangle = 0;
};

// Invariants the writers and RemoveUnusedVert rely on: colours, texture coordinates and normals are
// each absent or given for every vertex, and indices name vertices of the whole position array.
class QUOR_CORE_API ModelExporter {
public:
  ModelExporter(bool splitWhenFull = true, unsigned int maxVertices = 65530,
                unsigned int maxTriangles = 65530)
      : m_splitWhenFull(splitWhenFull), m_maxVertices(maxVertices), m_maxIndices(3u * maxTriangles)
  {
  }
  ModelExporter(const ModelExporter&) = default;
  ModelExporter& operator=(const ModelExporter&) = default;
  ~ModelExporter() = default;

  unsigned int GetNumSubMesh() const { return m_numSubMesh; }
  unsigned int GetNumPositions() const { return m_numPositions; }
  unsigned int GetNumColors() const { return m_numColors; }
  unsigned int GetNumUVs() const { return m_numUVs; }
  unsigned int GetNumNormals() const { return m_numNormals; }
  unsigned int GetNumIndices() const { return m_numIndices; }
  const std::vector<std::string>& GetMaterialNames() const { return m_materials; }

  // Valid until the next operation that grows or clears the array.
  float3* GetPositionsPtr() { return m_positions.data(); }
  unsigned int* GetColorsPtr() { return m_colors.data(); }
  float2* GetUVsPtr() { return m_uvs.data(); }
  float3* GetNormalsPtr() { return m_normals.data(); }
  unsigned int* GetIndicesPtr() { return m_indices.data(); }

  // Null when i is not below the sub-mesh count; valid until the next sub-mesh is started.
  const SubMeshInfo* GetSubMeshInfo(unsigned int i) const
  {
    return i < m_subMeshes.size() ? &m_subMeshes[i] : nullptr;
  }

  // Each append starts a new unnamed sub-mesh first when splitting is on and its own count in the current
  // sub-mesh would pass the limit (a sub-mesh may fill up to exactly the limit).
  void AppendPositions(const float3* data, unsigned int count);
  // Packed colours: red in the lowest byte, then green, then blue.
  void AppendColors(const unsigned int* data, unsigned int count);
  void AppendUVs(const float2* data, unsigned int count);
  void AppendNormals(const float3* data, unsigned int count);
  // With both flags set, each index is moved by the position total before the last AppendPositions, so
  // that a block numbered from 0 lands on its own vertices.
  void AppendIndices(const unsigned int* data, unsigned int count, bool localIndices, bool addVertexOffset);
  // An empty name becomes "Mesh_" and the running number.
  void NewSubMesh(const std::string& name);
  // The OBJ writer expects assignments in ascending order of first triangle.
  void AssignMaterial(const std::string& name, int firstTriangle);
  void SetMTLFileName(const std::string& name) { m_mtlFileName = name; }

  // Empties the mesh, its sub-meshes and materials; keeps the limits and the MTL file name.
  void Clear();
  void ClearColors();
  void ClearUVs();
  void ClearNormals();
  // Keeps, per sub-mesh, only the vertices its indices use, in order of first use, so that every
  // sub-mesh owns its vertices; a vertex used by two sub-meshes is kept once for each. Indices stay
  // numbers into the whole position array. Does nothing when an index does not name a vertex.
  void RemoveUnusedVert();

  // Writes path + ".obj" (with its MTL file when materials are assigned) or path + ".ply", converting
  // from one coordinate convention to another; creates the folder of path first. Leaves the mesh as it
  // is. A file that cannot be opened raises error 18 on the default event handler. Each file is written
  // beside its target and checked after its last byte and at close; only a whole file takes the target's
  // name (the MTL file and the OBJ file together), so a write that fails part way (a full disk) leaves
  // the earlier files of those names as they were, warns with code 18 and is told by LastWriteFailed.
  void WriteFile(const std::string& path, Quor::ECoordinateSys from, Quor::ECoordinateSys to, bool obj);
  // Asked now and then while an OBJ file is written (a text file of a large mesh takes a while): true
  // ends the write and removes the file, so that no file is left half written. Empty: never.
  void SetWriteCancelCheck(std::function<bool()> cancelled) { m_writeCancelled = std::move(cancelled); }
  // The last WriteFile ended so, and wrote no file.
  bool LastWriteCancelled() const { return m_lastWriteCancelled; }
  // The last WriteFile could not write its files whole, and left none.
  bool LastWriteFailed() const { return m_lastWriteFailed; }
  // With a set, WriteFile only writes its files beside their targets into it: the owner of the set puts
  // them in place together with the other files of the set. Null (the default): WriteFile puts them in
  // place itself.
  void SetFileSet(Quor::FileSetWriter* files) { m_fileSet = files; }

private:
  void _CheckInit();
  void _WriteOBJFile(const std::string& objPath);
  void _WritePLYFile(const std::string& plyPath);

  bool m_splitWhenFull;
  uint32_t m_maxVertices;
  uint32_t m_maxIndices;
  uint32_t m_lastVertexOffset = 0;
  uint32_t m_numPositions = 0;
  uint32_t m_numColors = 0;
  uint32_t m_numUVs = 0;
  uint32_t m_numNormals = 0;
  uint32_t m_numIndices = 0;
  std::vector<float3> m_positions;
  std::vector<uint32_t> m_colors;
  std::vector<float2> m_uvs;
  std::vector<float3> m_normals;
  std::vector<uint32_t> m_indices;
  std::vector<uint32_t> m_writeIndices;  // the writers' copy, winding as converted
  uint32_t m_meshCounter = 0;
  uint32_t m_numSubMesh = 0;
  uint32_t m_currentSubMesh = 0;
  std::vector<SubMeshInfo> m_subMeshes;
  uint32_t m_numMaterials = 0;
  uint32_t m_numAssignments = 0;
  std::vector<std::string> m_materials;
  std::vector<MaterialAssignment> m_assignments;
  std::string m_mtlFileName;
  bool m_flipZ = false;
  bool m_flipX = false;
  std::function<bool()> m_writeCancelled;
  bool m_lastWriteCancelled = false;
  bool m_lastWriteFailed = false;
  Quor::FileSetWriter* m_fileSet = nullptr;
};
