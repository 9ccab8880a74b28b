// Mesh chunks of the textured export: a Geometry is one group of triangles with its own vertices, a flat
// UV parameterisation by projection along its axis and its raw texture; the GeometryGrouper cuts a mesh
// into such groups (by normal direction, or by a per-vertex id for the plane colliders).
//
// A geometry lives on the host (owned buffers) or on the device: then its buffers are drawn from the
// export's pools (positions, UVs, indices and colours from the geometry pool, the box and the UV maxima
// from the scratch pool), unwrapped and textured by the device kernels, and moved back in bulk to the
// pools' pinned host halves (`_poolBacked`). Both forms give the same groups, UVs and covered texels.
#pragma once

#include <cstdint>
#include <vector>

#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

class GPUMemoryPool;
class RawTexture;
struct McVolumeView;

// Axis directions of a group.
enum : uint32_t { kDirPosX = 0, kDirPosY = 1, kDirPosZ = 2, kDirNegX = 3, kDirNegY = 4, kDirNegZ = 5 };

// Largest side of a raw texture, in texels.
constexpr uint32_t kMaxTextureSide = 2048;
// Largest vertex and triangle counts of one exported sub-mesh.
constexpr uint32_t kMaxSubMeshElements = 65530;

class Geometry {
public:
  // `texelSize`: the world size of a texel before unwrapping halves it (the engine's texel-to-world ratio
  // times its voxel size).
  Geometry(bool onGPU, GPUMemoryPool* geoPool, GPUMemoryPool* scratchPool, float texelSize);
  ~Geometry();
  Geometry(const Geometry&) = delete;
  Geometry& operator=(const Geometry&) = delete;

  void _SetMaxMin(float3 maxCorner, float3 minCorner);
  void _SetPositions(const float3* p, uint32_t count);
  void _SetColors(const uint32_t* c, uint32_t count);
  void _SetIndices(const uint32_t* i, uint32_t count);
  void _SetNormals(const float3* n, uint32_t count);
  void _SetUVs(const float2* uv, uint32_t count);
  void _UnwrapUV();
  // The device form on the given stream (synchronises it to read the UV maxima).
  void _UnwrapUVCUDA(Quor::gpu::Stream stream);
  void _UpdateAtlasUV(uint32_t x, uint32_t y, uint32_t atlasWidth, uint32_t atlasHeight);
  void _UpdateAtlasUVCUDA(uint32_t x, uint32_t y, uint32_t atlasWidth, uint32_t atlasHeight);
  // Builds and fills the group's raw texture (also stored in _rawTexture): on the device from the volume's
  // colour voxels, drawn from the texture pool and filled on the stream; on the host from the vertex
  // colours.
  RawTexture* _ExtractRawTexture(const McVolumeView* scene, GPUMemoryPool* texPool,
                                 Quor::gpu::Stream stream = Quor::gpu::Stream());
  // Pieces of at most 65530 vertices and 65532 indices when the geometry has 65530 or more triangles
  // or vertices; otherwise `out` stays empty. The pieces belong to the caller.
  void Split(std::vector<Geometry*>& out) const;
  // Frees the geometry buffers it owns (not the raw texture); pool memory is only let go.
  void ReleaseBuffers();

  float _texelSize;
  bool _onGPU;
  bool _poolBacked = false;
  uint32_t _direction = 0;
  float3* _positions = nullptr;
  float2* _uvs = nullptr;
  uint32_t* _indices = nullptr;
  float3* _normals = nullptr;
  uint32_t* _colors = nullptr;
  GPUMemoryPool* _geoPool;
  GPUMemoryPool* _scratchPool;
  float3* _aabbMax = nullptr;
  float3* _aabbMin = nullptr;
  uint32_t _numVert = 0;
  uint32_t _numIdx = 0;
  const McVolumeView* _sceneData = nullptr;
  RawTexture* _rawTexture = nullptr;
  uint32_t _texWidth = 0;
  uint32_t _texHeight = 0;
};

struct GroupLabelNode {
  uint16_t id = 0;
  GroupLabelNode* prev = nullptr;
  GroupLabelNode* next = nullptr;
};

struct GroupedTriangle {
  uint32_t v[3];
  float aux[4];
  uint8_t direction;
  uint32_t index;
  GroupLabelNode* label;
};

class GeometryGrouper {
public:
  // Nodes of the label table: label ids are 16 bits and 0xffff never names a label.
  static constexpr uint32_t kLabelTableSize = 65535;

  // `texelSize`: that of the group geometries it makes (Geometry).
  explicit GeometryGrouper(float texelSize) : _texelSize(texelSize) {}
  ~GeometryGrouper();
  GeometryGrouper(const GeometryGrouper&) = delete;
  GeometryGrouper& operator=(const GeometryGrouper&) = delete;

  void SetGeometry(const float3* positions, const uint32_t* colors, uint32_t numVert, const uint32_t* indices,
                   uint32_t numIdx, const float3* normals);
  // Groups of triangles that face the same axis direction and are linked through shared vertices. A
  // direction whose triangles need more labels than the table holds goes on with a fresh table for the
  // rest of its run (more groups, none lost or merged wrongly).
  void GroupByNormalDirection();
  // One group per vertex id shared by all three vertices (ids 0 to 65533); the rest grouped by cell.
  // Ids outside that range count as mixed.
  void GroupByVertexId(const int32_t* ids);
  void _CountGroupVertsAndIndices(uint32_t& totalVerts, uint32_t& totalIndices) const;
  Geometry* CreateGroupGeometry(uint32_t group, bool onGPU, GPUMemoryPool* geoPool,
                                GPUMemoryPool* scratchPool);
  // Moves every group geometry on the device to the pool's pinned host halves: three bulk copies, valid
  // because the host halves are drawn in the order the device halves were.
  void MoveAllGeoDataToCPU(GPUMemoryPool* geoPool, uint32_t totalVerts, uint32_t totalIndices);

  static uint8_t DirectionOf(float3 summedNormal);

  std::vector<float3> _positions;
  std::vector<uint32_t> _colors;
  std::vector<float3> _normals;
  std::vector<GroupedTriangle> _triangles;
  uint32_t _numVert = 0;
  uint32_t _numTri = 0;
  std::vector<Geometry*> _groupGeometries;
  std::vector<std::vector<uint32_t>> _groups;
  std::vector<int32_t> _vertexRemap;

private:
  void _SetTriangle(uint32_t t, const uint32_t* indices);
  float _texelSize;
};
