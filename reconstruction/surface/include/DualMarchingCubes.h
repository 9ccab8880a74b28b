// The adaptive octree over a cube of the voxel-hash volume and its dual marching cubes.
//
// An octree is laid over a cube of `s_octreeRange` around a chosen centre, split down to the voxel
// blocks where blocks are allocated; the block pass refines it below the block size where the surface
// bends (mean curvature of the voxel normals above `s_curvatureThreshold`) and the upward pass collapses
// flat regions into larger leaves. The dual grid's cells join the centres of eight leaves meeting at a
// point; cells whose corner distances change sign become marching-cubes cubes whose vertices are shared
// through per-node cell lists. Everything is rebuilt on every request; only the buffers and the
// capacities they have grown to persist.
//
// Node centres are the positions of the samples they carry: the volume stores voxel v's distance at
// v times the voxel size, so the cube is shifted by half a voxel from the block grid (a block node's
// centre is the mean of its voxel centres), which keeps linear fields exact at every level.
//
// Not thread-safe: one thread at a time (the engine's lock), like the volume it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LiveOutputTypes.h"
#include "MarchingCubesData.h"
#include "quorcore/Serializer.h"
#include "quorgpu/VectorTypes.h"

class SceneVolumeManager;
struct OccupiedBlocksData;
struct SceneData;

// ---- Records ------------------------------------------------------------------------------------------

constexpr int kMaxOctreeDepth = 16;

struct OctreeParams {
  uint32_t maxNodeNum;
  float adaptErrorThreshold;  // travels with the parameters; no pass reads it
  float curvatureThreshold;
  int8_t lowestDepth;
  int8_t finestDepth;
  int8_t depthOfSDFBlock;
  int8_t validDepth;
  uint8_t functionType;
  uint8_t renderOctreeDepth;
  bool frustumCulling;
  bool mirrorZ;
};

struct OctreeNodeStaticInfo {
  int32_t nodesPerSide;
  float size;
  float halfSize;
  float diagonal;
  uint8_t depth;
};

// A signed distance of this magnitude or more stands for "no value"; fresh nodes and records hold kNoSdf.
constexpr float kNoSdf = 100000.0f;
constexpr float kNoSdfLimit = 99999.0f;

// Node flags: bit 0 in use (every node a split created; never the root); bit 1 the split mark (to be
// split during the build, then "has children" and "is not a leaf of the dual grid").
constexpr uint8_t kNodeInUse = 1u;
constexpr uint8_t kNodeSplit = 2u;

struct OctreeNode {
  float3 center;
  float sdf;
  uint32_t word;  // free for the passes
  uint32_t children[8];
  uint32_t parent;
  int32_t link;  // head of the list of dual cells whose corner 0 is this node, -1 none
  uint8_t flags;
  uint8_t childId;
  uint8_t depth;
  uint8_t spare;
};
static_assert(sizeof(OctreeNode) == 64, "an octree node is 64 bytes");

// Nodes a reservation must leave free at the end of the store (eight children at a time).
constexpr uint32_t kOctreeNodeMargin = 160;

// Record statuses of the virtual pool.
constexpr uint32_t kCacheEmpty = 0, kCacheData = 1, kCacheFilled = 2, kCacheFilledNormalised = 3;

struct VirtualNodeCache {
  float3 normal;
  float sdf;
  float curvatureSum;
  uint32_t spare0;
  uint32_t status;
  uint32_t childMask;  // bit k: child k holds allocated voxel blocks (observed voxels in the block pass)
  uint32_t sampleCount;
  uint32_t spare1;
};
static_assert(sizeof(VirtualNodeCache) == 40, "a virtual node record is ten words");

// Debug wireframe buffers: vertices (position, packed colour) and line indices with their counters.
struct WireframeBuffers {
  Vertex* vert = nullptr;
  uint32_t* idx = nullptr;
  uint32_t* vertCount = nullptr;
  uint32_t* idxCount = nullptr;
  uint32_t maxVert = 0;
  uint32_t maxIdx = 0;
};
constexpr uint32_t kWireframeVertices = 500000u;
constexpr uint32_t kWireframeIndices = 2000000u;
constexpr uint32_t kWireframeRed = 0xff0000ffu;

// What the kernels see of an octree: the parameters and the depth table by value, the node store and
// its counter by pointer.
struct OctreePolicy {
  OctreeParams param;
  OctreeNodeStaticInfo info[kMaxOctreeDepth];
  OctreeNode* nodes;
  uint32_t* curNodeAddr;
  WireframeBuffers wire;
  bool wireOn;
};

// The virtual complete octree, level by level down to the block level.
struct VirtualPoolView {
  VirtualNodeCache* records;
  uint32_t start[kMaxOctreeDepth];
  int32_t depthOfSDFBlock;
  uint32_t blocksPerSide;
};

struct DualCellParams {
  uint32_t maxCellNum;
  uint32_t maxNodeNum;
  uint32_t maxFaceNum;
  uint32_t maxEdgeNum;
  uint32_t maxVertNum;
};

struct NodeSharedFace {
  uint32_t n[2];  // low side, high side along the face's normal axis
};
struct NodeSharedEdge {
  uint32_t n[4];  // around the edge: bit 0 of k the side along the lower other axis, bit 1 the higher
};
struct NodeSharedVert {
  uint32_t n[8];  // node k in octant k of the vertex (sibling-id order)
};
struct DualCell {
  uint32_t n[8];
};
using CellIDLinkedListElem = int32_t;

struct CountInfo {
  uint32_t NodeCount;
  uint32_t FaceXYCount;
  uint32_t FaceYZCount;
  uint32_t FaceXZCount;
  uint32_t EdgeXCount;
  uint32_t EdgeYCount;
  uint32_t EdgeZCount;
  uint32_t VertCount;
  uint32_t TotalCount;
};

// Append margins of the processing lists and the cells.
constexpr uint32_t kNodeListMargin = 160, kFaceListMargin = 80, kEdgeListMargin = 40, kVertListMargin = 20,
                   kCellMargin = 20;

// Vertex-cache record word 3 of a cell: first index slot in bits 0-23, slot count in bits 24-27, bit 31
// once triangulated.
constexpr uint32_t kCellSlotMask = 0x00ffffffu;
constexpr uint32_t kCellTriangulated = 0x80000000u;
inline constexpr uint32_t PackCellSlots(uint32_t first, uint32_t count) { return first | (count << 24); }

// What the pass and extraction kernels see of a dual grid.
struct DualGridsView {
  DualCellParams param;
  const uint32_t* srcNodes;
  const NodeSharedFace* srcFaces[3];  // XY, YZ, XZ
  const NodeSharedEdge* srcEdges[3];  // X, Y, Z
  const NodeSharedVert* srcVerts;
  uint32_t* dstNodes;
  NodeSharedFace* dstFaces[3];
  NodeSharedEdge* dstEdges[3];
  NodeSharedVert* dstVerts;
  CountInfo* counts;  // of the target halves
  DualCell* cells;
  uint32_t* cellCount;
  CellIDLinkedListElem* cellIdLinkedList;  // null: cells are not linked (host grids)
  VertIndexCache* vertCache;
  WireframeBuffers wire;
  bool wireOn;
  // Extraction: only cells whose corner 0 lies in [boxMin, boxMax) make triangles.
  bool useBox;
  float3 boxMin, boxMax;
};

// The voxel hash the octree is built from: the table, the listed occupied entries, the voxels.
struct DmcVolume {
  const BlockIndex* d_hash = nullptr;
  const uint32_t* d_occupied = nullptr;
  uint32_t numOccupied = 0;
  const Voxel_sdf32* d_sdf = nullptr;
  const Voxel_color* d_color = nullptr;
  int colorSubdivision = 0;
  float voxelSize = 0.01f;
  uint32_t validWeight = 30;  // voxels of this weight or less count as unobserved
};

// The octree's view of a listed voxel hash; voxels of `validWeight` or less count as unobserved.
inline DmcVolume DmcVolumeOf(const McHashVolume& hash, uint32_t validWeight)
{
  DmcVolume v;
  v.d_hash = hash.d_hash;
  v.d_occupied = hash.d_occupiedBlocks;
  v.numOccupied = hash.numOccupiedBlocks;
  v.d_sdf = hash.d_sdf;
  v.d_color = hash.d_color;
  v.colorSubdivision = hash.d_color != nullptr ? hash.colorSubdivision : 0;
  v.voxelSize = hash.voxelSize;
  v.validWeight = validWeight;
  return v;
}

// The live adaptive mesh: 16-byte vertices whose colour word carries the vertex's label in its top byte,
// and triangle indices; vertex 0 is the reserved "none" as in the extraction buffers.
struct AdaptiveMeshBuffers {
  Vertex* d_vertices = nullptr;
  uint32_t* d_indices = nullptr;
  uint32_t* d_numVertices = nullptr;
  uint32_t* d_numIndices = nullptr;
  uint32_t capacity = 0;
};

// ---- Structures -----------------------------------------------------------------------------------------

class Octree {
public:
  Octree() = default;
  ~Octree();
  Octree(const Octree&) = delete;
  Octree& operator=(const Octree&) = delete;

  void Allocate(OctreeParams& params, float range, float voxelSize, bool onGPU);
  void ReallocateNode(OctreeParams& params);
  void UpdateParams(const OctreeParams& params);
  void SetRootCeneter(const float3& pos);
  uint32_t GetNumberOfNodes() const;
  void ResetOctreeNodes(uint32_t count);
  // Parameters, node count and used nodes into another octree (host to device or device to host).
  void CopyToAllocatedMem(Octree& dst, int kind) const;
  void EnableDebugMesh();
  uint32_t GetNumberOfNodeCornerVert() const;
  uint32_t GetNumberOfNodeCornerIdx() const;
  OctreePolicy Policy() const;
  bool OnGPU() const { return _onGPU; }

  OctreeParams _param{};
  OctreeNode* _nodes = nullptr;
  uint32_t* _curNodeAddr = nullptr;
  OctreeNodeStaticInfo _staticInfo[kMaxOctreeDepth]{};
  int _numStaticInfo = 0;
  WireframeBuffers _wire;  // _nodeCornerVert, _nodeCornerIdx and their counters
  bool _onGPU = false;
  bool _wireframe = false;

private:
  void _Free();
};

class VirtualNodesPool {
public:
  VirtualNodesPool() = default;
  ~VirtualNodesPool();
  VirtualNodesPool(const VirtualNodesPool&) = delete;
  VirtualNodesPool& operator=(const VirtualNodesPool&) = delete;

  void Allocate(int blocksPerSide, int& depthOfSDFBlock, bool onGPU);
  void ResetPool();
  void CopyToAllocatedMem(VirtualNodesPool& dst, int kind) const;
  VirtualPoolView View() const;
  uint32_t NumRecords() const { return _h_numIntetrnalNode + _h_numBlockNodeNode; }

  VirtualNodeCache* _virtualNodePool = nullptr;
  uint32_t _virtualNodeArrayStartOffset[kMaxOctreeDepth]{};
  uint32_t _h_numIntetrnalNode = 0;
  uint32_t _h_numBlockNodeNode = 0;
  uint32_t _blocksPerSide = 0;
  int32_t _h_depthOfSDFBlock = -1;
  bool _onGPU = false;
};

class DualGrids {
public:
  DualGrids() = default;
  ~DualGrids();
  DualGrids(const DualGrids&) = delete;
  DualGrids& operator=(const DualGrids&) = delete;

  void Allocate(const DualCellParams& params, bool onGPU);
  void AllocateCellsOnly(const DualCellParams& params);
  void ReallocateInternalListSize(const DualCellParams& params);
  void ResetRootAndSrcList();
  void ResetProcessingCountInfo();
  void GetProcessingCountInfo(CountInfo& out) const;
  void SetSourceAndTargetListIndex(uint32_t k);
  uint32_t GetNumberOfCells() const;
  void CopyDualCellsToAllocatedMem(DualGrids& dst) const;
  void EnableDebugMesh();
  uint32_t GetNumberOfCellCornerVert() const;
  uint32_t GetNumberOfCellCornerIdx() const;
  // The view of the current source and target halves.
  DualGridsView View() const;
  bool OnGPU() const { return _onGPU; }
  bool CellsOnly() const { return _cellsOnly; }

  DualCellParams _param{};
  DualCell* _cells = nullptr;
  uint32_t* _cellCount = nullptr;
  uint32_t* _procNodeList = nullptr;
  NodeSharedFace* _procFaceList[3] = {nullptr, nullptr, nullptr};
  NodeSharedEdge* _procEdgeList[3] = {nullptr, nullptr, nullptr};
  NodeSharedVert* _procVertList = nullptr;
  CountInfo* _countInfo = nullptr;
  uint32_t _listIndex = 0;
  WireframeBuffers _wire;                // _cornerVert, _cornerIdx and their counters
  VertIndexCache* _vertCache = nullptr;  // one record per cell
  uint32_t* _vertCacheValid = nullptr;   // the cache's valid count
  CellIDLinkedListElem* _cellIDLinkedList = nullptr;
  bool _onGPU = false;
  bool _wireframe = false;

private:
  void _AllocateCells(uint32_t n);
  void _AllocateLists(const DualCellParams& p, bool nodes, bool faces, bool edges, bool verts);
  void _FreeCells();
  void _FreeLists(bool nodes, bool faces, bool edges, bool verts);
  bool _cellsOnly = false;
};

// Where the octree and the cells are built, which wireframe is made and which cell test is used. The
// system builds it with its defaults; tests and tools load other values.
class DualMarchingCubeDebugConfig : public Quor::Serializer {
public:
  DualMarchingCubeDebugConfig();
  ~DualMarchingCubeDebugConfig() override;

  unsigned int FunctionType = 10;
  unsigned int RenderContent = 2;
  unsigned int RenderOctreeDepth = 0;
  bool OctreeOnGPU = true;
  bool DualCellOnGPU = true;
  bool DualCellCPURecursive = false;
};

// Timings of the last build and extraction, in milliseconds.
struct DmcTimings {
  double octree = 0.0;     // marking, split and propagation
  double blockPass = 0.0;  // of which the voxels to the block level and the refinement
  double upward = 0.0;     // and the normals, fill and averaging up the levels
  double dualGrids = 0.0;  // the dual-grid passes
  double extraction = 0.0;
};

// What the adaptive octree takes of the engine's settings (the defaults are the settings' defaults). The
// voxel size, the range and the store sizes fix the object at construction; the thresholds, the node
// sizes, culling and mirroring are read again from _settings at every build, which the engine keeps
// current.
struct DmcSettings {
  float voxelSize = 0.01f;
  float octreeRange = 5.12f;
  float lowestTreeNodeSize = 0.64f;
  float finestTreeNodeSize = 0.04f;
  float curvatureThreshold = 0.3f;
  float adaptErrorThreshold = 0.001f;
  bool frustumCulling = false;
  bool mirrorZ = false;
  uint32_t maxOctreeNodeNum = 1000000u;
  DualCellParams dualCells{200000u, 800000u, 800000u, 800000u, 800000u};
};

class CUDADualMarchingCubes {
public:
  // Reads the debug configuration of `config` (its defaults when null).
  explicit CUDADualMarchingCubes(const DmcSettings& settings,
                                 const DualMarchingCubeDebugConfig* config = nullptr);
  ~CUDADualMarchingCubes();
  CUDADualMarchingCubes(const CUDADualMarchingCubes&) = delete;
  CUDADualMarchingCubes& operator=(const CUDADualMarchingCubes&) = delete;

  void UpdateOctreeCenter(const float3& position);
  void UpdateOctreeParams();
  // Builds the octree and the dual cells around the current centre; false when the build was skipped
  // for lack of memory.
  bool GenerateOctreeFromHashData(SceneData& hashData, OccupiedBlocksData& occupied,
                                  const SceneVolumeManager& volume);
  bool GenerateOctreeFromHashData(const DmcVolume& volume);

  uint32_t GenerateDualGrids(Octree& octree);
  uint32_t _CheckDualCellMemoryLimit(uint32_t cellCount, const CountInfo& info);
  // The cells on the GPU side, linked into their node lists, with the vertex cache.
  DualGrids& GetDualGrids();
  // The octree on the GPU side, and the one the host placements work on.
  Octree& GetGpuOctree();
  Octree& HostOctree();

  // The live adaptive mesh around `position` into `out` (vertices with labels, triangle indices); false
  // when the build was skipped. Vertices or indices beyond the capacity are dropped and counted, so a
  // caller whose counters reach the capacity grows its buffers and asks again.
  bool ExtractAdaptiveMesh(const DmcVolume& volume, const float3& position, AdaptiveMeshBuffers& out);

  Vertex* GetOctreeNodesCornerVert();
  uint32_t* GetOctreeNodesCornerIdx();
  Vertex* GetDualCellsCornerVert();
  uint32_t* GetDualCellsCornerIdx();
  uint32_t GetNumberOfOctreeCornerVert() const;
  uint32_t GetNumberOfOctreeCornerIdx() const;
  uint32_t GetNumberOfDualCellCornerVert() const;
  uint32_t GetNumberOfDualCellCornerIdx() const;

  // The block directory of the current cube (first voxel of every block, -1 none), for the colour and
  // label look-ups of the extraction.
  const int32_t* BlockDirectory() const { return _d_blockDirectory; }

  DualMarchingCubeDebugConfig _debugConfig;
  DmcSettings _settings;
  OctreeParams _octreeParams{};
  DualCellParams _dualCellParams{};
  Octree _octree;
  DualGrids _dualGrids;
  VirtualNodesPool _pool;
  std::vector<std::pair<uint32_t, uint32_t>> _levelRanges;
  float3 _rootCenter{};
  float _blockSize = 0.08f;
  float _voxelSize = 0.01f;
  int3 _blockOrigin{};
  int32_t _numBlocksPerSide = 0;
  int32_t _depthOfSDFBlock = -1;
  int32_t* _d_numEmptyNodes = nullptr;
  bool _unlimitedGrowth = false;
  // Mirrors for the host placements.
  Octree* _mirrorOctree = nullptr;
  VirtualNodesPool* _gpuPool = nullptr;
  DualGrids* _gpuCells = nullptr;
  Vertex* _gpuVert = nullptr;
  uint32_t* _gpuIdx = nullptr;
  DmcTimings _timings;
  // Passes of the last dual-grid build.
  uint32_t _lastDualGridPasses = 0;

private:
  void _CheckDeviceVertBuff();
  void _CheckDeviceIdxBuff();
  void _SplitLevelOnHost(uint32_t first, uint32_t count, uint32_t depth);
  void _HostDualGridPass(Octree& octree, const CountInfo& source);
  void _PropagateBlockNodeToOctree(Octree& octree, VirtualNodesPool& pool);
  bool _GrowNodes(uint32_t count);
  int32_t* _d_blockDirectory = nullptr;
  float3* _gradient = nullptr;    // block-level gradients of the normal pass
  uint32_t* _frontier = nullptr;  // the fill passes: two lists of block records and a state word per record
  uint32_t* _d_frontierCount = nullptr;
  bool _cellsLinked = false;
};

// Upper bound of the dual-grid passes: each pass takes every split node of an item one level deeper,
// so a build needs at most a few passes more than the tree is deep.
inline uint32_t MaxDualGridPasses(int validDepth) { return 4u * static_cast<uint32_t>(validDepth + 2); }
