/*
 * Collects mesh data in flat arrays shared by the whole model, while each sub-mesh records where
 * its positions and indices begin and how many items it has. The append methods work on the
 * current sub-mesh, open one when there is none, and may start another when a limit would be
 * passed. Local indices are shifted by the start of the last position block, so positions go in
 * before the indices that refer to them. RemoveUnusedVert rebuilds arrays and ranges together.
 */
#include <algorithm>
#include <limits>

#include "quorcore/EventHandler.h"
#include "quorcore/ModelExporter.h"

namespace {

void Notice(const std::string& message)
{
  // Level 0: the event system drops it, as a notice of routine work.
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Info(0, message, 0);
}

template <typename T>
void AppendTo(std::vector<T>& array, const T* data, unsigned int count)
{
  // A count of zero returns before data is used, so the pointer may be null then.
  if (count == 0) return;
  array.insert(array.end(), data, data + count);
}

}  // namespace

// Makes m_currentSubMesh a valid index, which the append methods need before they compare counts
// with the limits.
void ModelExporter::_CheckInit()
{
  if (m_subMeshes.empty()) NewSubMesh(std::string());
}

void ModelExporter::NewSubMesh(const std::string& name)
{
  SubMeshInfo info;
  if (name.empty()) {
    // The counter moves for unnamed sub-meshes only: after Clear, unnamed, "Body", unnamed become
    // Mesh_0, Body, Mesh_1.
    info.name = "Mesh_" + std::to_string(m_meshCounter);
    ++m_meshCounter;
  } else {
    info.name = name;
  }
  // The ranges start where the shared arrays end now, so this has to happen before the new
  // sub-mesh's data is appended.
  info.firstVertex = m_numPositions;
  info.firstIndex = m_numIndices;
  m_subMeshes.push_back(info);
  m_numSubMesh = static_cast<uint32_t>(m_subMeshes.size());
  m_currentSubMesh = m_numSubMesh - 1;
}

void ModelExporter::AppendPositions(const float3* data, unsigned int count)
{
  _CheckInit();
  // A block is never divided. With a limit of 100 and 80 positions present, 30 more make 110 and
  // go together into a new sub-mesh, while 20 more still fit. A block larger than the limit also
  // goes in whole.
  if (m_splitWhenFull && m_subMeshes[m_currentSubMesh].numPositions + count > m_maxVertices) {
    Notice("AppendPositions: size exceeds limit, a new sub-mesh is auto created");
    NewSubMesh(std::string());
  }
  // Taken before the append, so it is the number of the block's first vertex in the whole array.
  m_lastVertexOffset = m_numPositions;
  AppendTo(m_positions, data, count);
  m_numPositions = static_cast<uint32_t>(m_positions.size());
  m_subMeshes[m_currentSubMesh].numPositions += count;
}

void ModelExporter::AppendColors(const unsigned int* data, unsigned int count)
{
  _CheckInit();
  // The count goes to whichever sub-mesh is current, so the colors of a block belong before the
  // next position block, which may open another sub-mesh.
  if (m_splitWhenFull && m_subMeshes[m_currentSubMesh].numColors + count > m_maxVertices) {
    Notice("AppendColors: size exceeds limit, a new sub-mesh is auto created");
    NewSubMesh(std::string());
  }
  AppendTo(m_colors, data, count);
  m_numColors = static_cast<uint32_t>(m_colors.size());
  m_subMeshes[m_currentSubMesh].numColors += count;
}

void ModelExporter::AppendUVs(const float2* data, unsigned int count)
{
  _CheckInit();
  if (m_splitWhenFull && m_subMeshes[m_currentSubMesh].numUVs + count > m_maxVertices) {
    Notice("AppendUVs: size exceeds limit, a new sub-mesh is auto created");
    NewSubMesh(std::string());
  }
  AppendTo(m_uvs, data, count);
  m_numUVs = static_cast<uint32_t>(m_uvs.size());
  m_subMeshes[m_currentSubMesh].numUVs += count;
}

void ModelExporter::AppendNormals(const float3* data, unsigned int count)
{
  _CheckInit();
  if (m_splitWhenFull && m_subMeshes[m_currentSubMesh].numNormals + count > m_maxVertices) {
    Notice("AppendNormals: size exceeds limit, a new sub-mesh is auto created");
    NewSubMesh(std::string());
  }
  AppendTo(m_normals, data, count);
  m_numNormals = static_cast<uint32_t>(m_normals.size());
  m_subMeshes[m_currentSubMesh].numNormals += count;
}

void ModelExporter::AppendIndices(const unsigned int* data, unsigned int count, bool localIndices,
                                  bool addVertexOffset)
{
  _CheckInit();
  // A sub-mesh opened here leaves m_lastVertexOffset alone, so local indices still reach the last
  // position block although it belongs to the sub-mesh before.
  if (m_splitWhenFull && m_subMeshes[m_currentSubMesh].numIndices + count > m_maxIndices) {
    Notice("AppendIndices: size exceeds limit, a new sub-mesh is auto created");
    NewSubMesh(std::string());
  }
  // With an offset of 100, local indices 0, 1, 2 are stored as 100, 101, 102. Unless both flags
  // are set, the numbers are stored as given.
  if (localIndices && addVertexOffset) {
    m_indices.reserve(m_indices.size() + count);
    for (unsigned int i = 0; i < count; ++i) m_indices.push_back(data[i] + m_lastVertexOffset);
  } else {
    AppendTo(m_indices, data, count);
  }
  m_numIndices = static_cast<uint32_t>(m_indices.size());
  m_subMeshes[m_currentSubMesh].numIndices += count;
}

void ModelExporter::AssignMaterial(const std::string& name, int firstTriangle)
{
  bool known = false;
  // Names are kept once, assignments once per call: A, B, A gives two names and three assignments,
  // in call order.
  for (const std::string& material : m_materials) known = known || material == name;
  if (!known) {
    m_materials.push_back(name);
    ++m_numMaterials;
  }
  MaterialAssignment assignment;
  assignment.materialName = name;
  assignment.firstTriangle = firstTriangle;
  m_assignments.push_back(assignment);
  ++m_numAssignments;
}

// Empties the model but keeps the limits and m_splitWhenFull, so the exporter can be filled again
// under the same settings.
void ModelExporter::Clear()
{
  m_positions.clear();
  m_colors.clear();
  m_uvs.clear();
  m_normals.clear();
  m_indices.clear();
  m_numPositions = m_numColors = m_numUVs = m_numNormals = m_numIndices = 0;
  m_lastVertexOffset = 0;
  m_meshCounter = 0;
  m_numSubMesh = 0;
  m_currentSubMesh = 0;
  m_subMeshes.clear();
  m_numMaterials = 0;
  m_numAssignments = 0;
  m_materials.clear();
  m_assignments.clear();
}

void ModelExporter::ClearColors()
{
  m_colors.clear();
  m_numColors = 0;
  // The counts must go with the array, or the next AppendColors would test its limit against
  // colors that are gone.
  for (SubMeshInfo& info : m_subMeshes) info.numColors = 0;
}

void ModelExporter::ClearUVs()
{
  m_uvs.clear();
  m_numUVs = 0;
  for (SubMeshInfo& info : m_subMeshes) info.numUVs = 0;
}

void ModelExporter::ClearNormals()
{
  m_normals.clear();
  m_numNormals = 0;
  for (SubMeshInfo& info : m_subMeshes) info.numNormals = 0;
}

// Indices are numbers into the whole position array, as the writers and AppendIndices use them. Each
// sub-mesh gets its own copy of every vertex its indices use, numbered in order of first use from the
// sub-mesh's new first vertex on, so that a sub-mesh written as an OBJ group is complete by itself.
void ModelExporter::RemoveUnusedVert()
{
  // All checks come before the first change, so a refused model stays as it was.
  if (m_numPositions == 0 || m_numIndices == 0) return;
  const uint32_t numVertices = m_numPositions;
  for (uint32_t index : m_indices)
    if (index >= numVertices) return;
  // The sum is taken in 64 bits because a 32-bit one could wrap and pass the test.
  for (const SubMeshInfo& info : m_subMeshes)
    if (static_cast<uint64_t>(info.firstIndex) + info.numIndices > m_indices.size()) return;

  const uint32_t kUnused = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> newNumber(numVertices);
  std::vector<float3> positions;
  std::vector<uint32_t> indices(m_indices.size());
  std::vector<uint32_t> colors;
  std::vector<float3> normals;
  std::vector<float2> uvs;
  uint32_t keptTotal = 0;
  // An attribute given for every vertex goes with every kept vertex, whichever sub-mesh it was appended
  // to, so that it stays given for every vertex afterwards.
  const bool withColors = m_numColors != 0 && m_colors.size() == numVertices;
  const bool withNormals = m_numNormals != 0 && m_normals.size() == numVertices;
  const bool withUVs = m_numUVs != 0 && m_uvs.size() == numVertices;

  for (SubMeshInfo& info : m_subMeshes) {
    // Forgetting the numbers for each sub-mesh is what gives it its own copies. Index ranges 5 7 5
    // and 7 become 0 1 0 and 2, and old vertex 7 is stored twice.
    std::fill(newNumber.begin(), newNumber.end(), kUnused);
    uint32_t kept = 0;
    for (uint32_t i = info.firstIndex; i < info.firstIndex + info.numIndices; ++i) {
      const uint32_t u = m_indices[i];
      if (newNumber[u] == kUnused) {
        newNumber[u] = keptTotal + kept;
        positions.push_back(m_positions[u]);
        if (withColors) colors.push_back(m_colors[u]);
        if (withNormals) normals.push_back(m_normals[u]);
        if (withUVs) uvs.push_back(m_uvs[u]);
        ++kept;
      }
      indices[i] = newNumber[u];
    }
    info.firstVertex = keptTotal;
    info.numPositions = kept;
    info.numColors = withColors ? kept : 0;
    info.numNormals = withNormals ? kept : 0;
    info.numUVs = withUVs ? kept : 0;
    keptTotal += kept;
  }

  m_indices.swap(indices);
  m_positions.swap(positions);
  m_numPositions = static_cast<uint32_t>(m_positions.size());
  if (m_numColors != 0) {  // a partial array cannot follow the renumbering and is dropped
    m_colors.swap(colors);
    m_numColors = static_cast<uint32_t>(m_colors.size());
  }
  if (m_numNormals != 0) {
    m_normals.swap(normals);
    m_numNormals = static_cast<uint32_t>(m_normals.size());
  }
  if (m_numUVs != 0) {
    m_uvs.swap(uvs);
    m_numUVs = static_cast<uint32_t>(m_uvs.size());
  }
}
