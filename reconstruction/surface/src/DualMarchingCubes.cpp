/*
 * Builds an adaptive octree over a cube of voxel blocks, derives dual cells from it and extracts a
 * triangle mesh from those cells. The octree and the dual cells can each live on the device or on
 * the host, so the container classes keep a side flag next to their buffers and hand the kernels
 * plain structs of raw pointers. A frame goes from the centre update through occupancy marking,
 * level-by-level splitting, distance propagation and dual grid passes to extraction. Element
 * counters stored beside the buffers carry state from pass to pass. When a counter nears its
 * capacity, the buffer grows and the build restarts from an empty tree, or the frame is given up.
 */
#include "DualMarchingCubes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "CUDAMarchingCubesHashSDF.h"
#include "DualMarchingCubesBackends.h"
#include "SceneVolumeManager.h"
#include "VoxelHashData.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {

IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

std::string At(const char* method, int line) { return std::string(method) + ":" + std::to_string(line); }

// Reports the text of the call together with a place. Inside the helpers below, the method name is
// the caller's, passed in as `where`, while the line number is the one inside the helper.
#define DMC_CHECK(call, method) Quor::CheckCudaError((call), #call, At(method, __LINE__))

// Buffers on either side: device memory through the GPU layer, host memory from the heap; zeroed unless
// asked not to (the processing lists, 170 MB at the default capacities, are written before they are read).
template <class T>
T* Alloc(size_t n, bool onGPU, const char* where, bool zero = true)
{
  // A request for zero elements still yields a one-element buffer, so a non-null pointer can serve
  // as the sign that a buffer exists.
  if (n == 0) n = 1;
  if (!onGPU) return zero ? new T[n]() : new T[n];
  T* p = nullptr;
  DMC_CHECK(gpu::Malloc(&p, sizeof(T) * n), where);
  if (zero) DMC_CHECK(gpu::Memset(p, 0, sizeof(T) * n), where);
  return p;
}

// The buffer must be released on the side it was allocated on. The owners therefore call this
// before they change their side flag.
template <class T>
void Release(T*& p, bool onGPU)
{
  if (onGPU) {
    Quor::Quor_CudaSafeFree(p);
  } else {
    delete[] p;
    p = nullptr;
  }
}

gpu::MemcpyKind KindOf(bool dstGPU, bool srcGPU)
{
  if (dstGPU) return srcGPU ? gpu::MemcpyDeviceToDevice : gpu::MemcpyHostToDevice;
  return srcGPU ? gpu::MemcpyDeviceToHost : gpu::MemcpyHostToHost;
}

template <class T>
void Copy(T* dst, bool dstGPU, const T* src, bool srcGPU, size_t n, const char* where)
{
  // Empty copies return before the GPU layer is called, so a count of zero needs no test at the
  // call sites.
  if (n == 0) return;
  DMC_CHECK(gpu::Memcpy(dst, src, sizeof(T) * n, KindOf(dstGPU, srcGPU)), where);
}

// Fetches one element to the host, whichever side it lives on. The counters are read this way, so
// on the device each call costs a transfer.
template <class T>
T Read(const T* p, bool onGPU, const char* where)
{
  T v{};
  Copy(&v, false, p, onGPU, 1, where);
  return v;
}

template <class T>
void Write(T* p, bool onGPU, const T& v, const char* where)
{
  Copy(p, onGPU, &v, false, 1, where);
}

// The device branch clears bytes and the host branch assigns T{}. The two agree for types whose
// default value is all zero bytes, so keep T to such plain types.
template <class T>
void Zero(T* p, bool onGPU, size_t n, const char* where)
{
  if (n == 0) return;
  if (onGPU)
    DMC_CHECK(gpu::Memset(p, 0, sizeof(T) * n), where);
  else
    std::fill(p, p + n, T{});
}

void AllocWireframe(WireframeBuffers& w, bool onGPU, const char* where)
{
  // The vertex pointer stands for all four buffers: they are allocated together and freed
  // together, so testing one is enough and a second call does nothing.
  if (w.vert != nullptr) return;
  w.vert = Alloc<Vertex>(kWireframeVertices, onGPU, where);
  w.idx = Alloc<uint32_t>(kWireframeIndices, onGPU, where);
  w.vertCount = Alloc<uint32_t>(1, onGPU, where);
  w.idxCount = Alloc<uint32_t>(1, onGPU, where);
  w.maxVert = kWireframeVertices;
  w.maxIdx = kWireframeIndices;
}

void FreeWireframe(WireframeBuffers& w, bool onGPU)
{
  Release(w.vert, onGPU);
  Release(w.idx, onGPU);
  Release(w.vertCount, onGPU);
  Release(w.idxCount, onGPU);
}

void CopyWireframe(WireframeBuffers& dst, bool dstGPU, const WireframeBuffers& src, bool srcGPU,
                   const char* where)
{
  // The copy is skipped unless both sides have buffers. The counts are not compared with the
  // destination's limits, because AllocWireframe gives every set the same two constant capacities.
  // A change to per-object capacities would need a clamp here.
  if (dst.vert == nullptr || src.vert == nullptr) return;
  const uint32_t v = Read(src.vertCount, srcGPU, where), i = Read(src.idxCount, srcGPU, where);
  Copy(dst.vert, dstGPU, src.vert, srcGPU, v, where);
  Copy(dst.idx, dstGPU, src.idx, srcGPU, i, where);
  Write(dst.vertCount, dstGPU, v, where);
  Write(dst.idxCount, dstGPU, i, where);
}

// Halvings of `range` until it is no longer larger than `size`.
int8_t DepthOfSize(float range, float size)
{
  // With range 8 and size 1 the value goes 8, 4, 2, 1 and the result is 3. A size at or above the
  // range gives 0. The depth bound also ends the loop for a size of zero or less, so the result
  // stays a valid level index.
  int8_t d = 0;
  float v = range;
  while (v > size && d < kMaxOctreeDepth - 1) {
    v *= 0.5f;
    ++d;
  }
  return d;
}

double Ms(std::chrono::steady_clock::time_point a)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

// ---- Octree -------------------------------------------------------------------------------------------

Octree::~Octree() { _Free(); }

// Uses the current _onGPU, so it has to run before that flag changes. The _wireframe flag is left
// as it was, which lets Allocate see that the debug buffers are wanted again.
void Octree::_Free()
{
  Release(_nodes, _onGPU);
  Release(_curNodeAddr, _onGPU);
  FreeWireframe(_wire, _onGPU);
}

void Octree::Allocate(OctreeParams& params, float range, float voxelSize, bool onGPU)
{
  // The old buffers go first, while _onGPU still names the side they were allocated on. This also
  // covers debug buffers created by an EnableDebugMesh call made before the first Allocate.
  _Free();
  _onGPU = onGPU;
  float size = range;
  int depth = 0;
  // Halves the node size for as long as half a node is still at least one voxel. With range 8 and
  // voxelSize 1 the sizes are 8, 4, 2, 1: at size 1 the test 1 <= 0.5 fails, so the deepest level
  // is 3 and the table has 4 entries, provided kMaxOctreeDepth allows that many. nodesPerSide
  // comes out as 1, 2, 4, 8.
  for (;;) {
    OctreeNodeStaticInfo& s = _staticInfo[depth];
    s.nodesPerSide = static_cast<int32_t>(range / size);
    s.size = size;
    s.halfSize = size / 2.0f;
    s.diagonal = size * std::sqrt(3.0f);
    s.depth = static_cast<uint8_t>(depth);
    if (voxelSize <= size / 2.0f && depth + 1 < kMaxOctreeDepth) {
      ++depth;
      size /= 2.0f;
    } else {
      break;
    }
  }
  _numStaticInfo = depth + 1;
  // params is in and out: the caller gets validDepth back, and a finestDepth beyond it is lowered
  // to it. UpdateOctreeParams later clamps against this same validDepth.
  params.validDepth = static_cast<int8_t>(depth);
  if (params.validDepth < params.finestDepth) {
    DefaultHandler()->Warning(34,
                              "Max Depth will produce nodes smaller than voxel size, truncated to " +
                                  std::to_string(params.validDepth),
                              At("Octree::Allocate", __LINE__));
    params.finestDepth = params.validDepth;
  }
  _param = params;
  _nodes = Alloc<OctreeNode>(params.maxNodeNum, onGPU, "Octree::Allocate");
  _curNodeAddr = Alloc<uint32_t>(1, onGPU, "Octree::Allocate");
  // The counter is the index of the next free node. It starts at 1 because slot 0 belongs to the
  // root.
  Write(_curNodeAddr, onGPU, 1u, "Octree::Allocate");
  // _Free released the debug buffers but left the flag set. Clearing the flag first keeps
  // EnableDebugMesh from returning early, so the buffers are allocated again on the new side.
  if (_wireframe) {
    _wireframe = false;
    EnableDebugMesh();
  }
}

void Octree::ReallocateNode(OctreeParams& params)
{
  // The old nodes are dropped, not copied, and the node counter keeps its old value. The caller
  // has to rebuild the tree, which starts with ResetOctreeNodes and SetRootCeneter.
  Release(_nodes, _onGPU);
  _nodes = Alloc<OctreeNode>(params.maxNodeNum, _onGPU, "Octree::ReallocateNode");
  _param = params;
}

void Octree::UpdateParams(const OctreeParams& params) { _param = params; }

void Octree::SetRootCeneter(const float3& pos)
{
  // Rewrites slot 0 as a root that has no children and no distance yet. It must come after
  // ResetOctreeNodes, which would clear it again.
  OctreeNode root{};
  root.center = pos;
  root.sdf = kNoSdf;
  root.link = -1;
  root.parent = 0;
  Write(_nodes, _onGPU, root, "Octree::SetRootCeneter");
}

uint32_t Octree::GetNumberOfNodes() const { return Read(_curNodeAddr, _onGPU, "Octree::GetNumberOfNodes"); }

void Octree::ResetOctreeNodes(uint32_t count)
{
  // Clears the used front part of the array, not its whole capacity, so the cost follows the size
  // of the last tree. The clamp matters because the counter can have run up to or past the
  // capacity in the pass that overflowed.
  Zero(_nodes, _onGPU, std::min(count, _param.maxNodeNum), "Octree::ResetOctreeNodes");
  Write(_curNodeAddr, _onGPU, 1u, "Octree::ResetOctreeNodes");
  if (_wireframe) {
    Write(_wire.vertCount, _onGPU, 0u, "Octree::ResetOctreeNodes");
    Write(_wire.idxCount, _onGPU, 0u, "Octree::ResetOctreeNodes");
  }
}

void Octree::CopyToAllocatedMem(Octree& dst, int) const
{
  // The clamp needs the destination's own maxNodeNum, so it is computed before dst._param is
  // overwritten on the next line. The two trees are kept at equal capacity: the constructor and
  // _GrowNodes size them from the same parameters.
  const uint32_t n = std::min(GetNumberOfNodes(), dst._param.maxNodeNum);
  dst._param = _param;
  Copy(dst._nodes, dst._onGPU, _nodes, _onGPU, n, "Octree::CopyToAllocatedMem");
  Write(dst._curNodeAddr, dst._onGPU, n, "Octree::CopyToAllocatedMem");
  if (_wireframe && dst._wireframe)
    CopyWireframe(dst._wire, dst._onGPU, _wire, _onGPU, "Octree::CopyToAllocatedMem");
}

void Octree::EnableDebugMesh()
{
  if (_wireframe) return;
  AllocWireframe(_wire, _onGPU, "Octree::EnableDebugMesh");
  _wireframe = true;
}

uint32_t Octree::GetNumberOfNodeCornerVert() const
{
  return _wireframe ? Read(_wire.vertCount, _onGPU, "Octree::GetNumberOfNodeCornerVert") : 0u;
}

uint32_t Octree::GetNumberOfNodeCornerIdx() const
{
  return _wireframe ? Read(_wire.idxCount, _onGPU, "Octree::GetNumberOfNodeCornerIdx") : 0u;
}

OctreePolicy Octree::Policy() const
{
  // A snapshot by value that holds raw pointers. Take a new one after Allocate, ReallocateNode or
  // UpdateParams, since an older copy keeps the previous pointers and parameters.
  OctreePolicy p{};
  p.param = _param;
  for (int d = 0; d < _numStaticInfo; ++d) p.info[d] = _staticInfo[d];
  p.nodes = _nodes;
  p.curNodeAddr = _curNodeAddr;
  p.wire = _wire;
  p.wireOn = _wireframe;
  return p;
}

// ---- Virtual node pool ---------------------------------------------------------------------------------

VirtualNodesPool::~VirtualNodesPool() { Release(_virtualNodePool, _onGPU); }

void VirtualNodesPool::Allocate(int blocksPerSide, int& depthOfSDFBlock, bool onGPU)
{
  Release(_virtualNodePool, _onGPU);
  _onGPU = onGPU;
  // Walks the levels of a full tree, with s nodes per side and n nodes in total. For blocksPerSide
  // 4, the levels with s = 1 and s = 2 add 1 + 8 = 9 internal records, s = 4 sets blocks to 64,
  // and the depth ends at 2. blocks is set only when s meets blocksPerSide exactly, so
  // blocksPerSide has to be a power of two.
  uint64_t s = 1, n = 1, internal = 0, blocks = 0;
  int depth = -1;
  do {
    if (s < static_cast<uint64_t>(blocksPerSide))
      internal += n;
    else
      blocks = n;
    s *= 2;
    ++depth;
    n *= 8;
  } while (s <= static_cast<uint64_t>(blocksPerSide));
  _h_numIntetrnalNode = static_cast<uint32_t>(internal);
  _h_numBlockNodeNode = static_cast<uint32_t>(blocks);
  _blocksPerSide = static_cast<uint32_t>(blocksPerSide);
  _h_depthOfSDFBlock = depth;
  depthOfSDFBlock = depth;
  // Start offset of each level in the one flat record array. For a block depth of 2 they are 0, 1,
  // 9 and then 73 for the remaining entries: the level size drops to 0 after the block level, so
  // deeper levels take no space.
  uint64_t offset = 0, level = 1;
  for (int d = 0; d < kMaxOctreeDepth; ++d) {
    _virtualNodeArrayStartOffset[d] = static_cast<uint32_t>(offset);
    offset += level;
    level *= 8;
    if (d >= depth) level = 0;
  }
  _virtualNodePool = Alloc<VirtualNodeCache>(NumRecords(), onGPU, "VirtualNodesPool::Allocate");
}

void VirtualNodesPool::ResetPool()
{
  Zero(_virtualNodePool, _onGPU, NumRecords(), "VirtualNodesPool::ResetPool");
}

void VirtualNodesPool::CopyToAllocatedMem(VirtualNodesPool& dst, int) const
{
  // Copies the records the two pools have room for, then the level layout, so the destination can
  // be indexed the same way as the source. Both pools should already be allocated for the same
  // number of blocks per side.
  Copy(dst._virtualNodePool, dst._onGPU, _virtualNodePool, _onGPU, std::min(NumRecords(), dst.NumRecords()),
       "VirtualNodesPool::CopyToAllocatedMem");
  std::copy(std::begin(_virtualNodeArrayStartOffset), std::end(_virtualNodeArrayStartOffset),
            std::begin(dst._virtualNodeArrayStartOffset));
  dst._h_numIntetrnalNode = _h_numIntetrnalNode;
  dst._h_numBlockNodeNode = _h_numBlockNodeNode;
  dst._blocksPerSide = _blocksPerSide;
  dst._h_depthOfSDFBlock = _h_depthOfSDFBlock;
}

VirtualPoolView VirtualNodesPool::View() const
{
  VirtualPoolView v{};
  v.records = _virtualNodePool;
  for (int d = 0; d < kMaxOctreeDepth; ++d) v.start[d] = _virtualNodeArrayStartOffset[d];
  v.depthOfSDFBlock = _h_depthOfSDFBlock;
  v.blocksPerSide = _blocksPerSide;
  return v;
}

// ---- Dual grids
// --------------------------------------------------------------------------------------------

DualGrids::~DualGrids()
{
  _FreeCells();
  _FreeLists(true, true, true, true);
  Release(_cellCount, _onGPU);
  Release(_countInfo, _onGPU);
  FreeWireframe(_wire, _onGPU);
}

void DualGrids::_AllocateCells(uint32_t n)
{
  _cells = Alloc<DualCell>(n, _onGPU, "DualGrids::Allocate");
  // The vertex cache and the linked cell lists exist only on the device. Grids built on the host
  // get them through a second, cells-only DualGrids.
  if (_onGPU) {
    _vertCache = Alloc<VertIndexCache>(n, true, "DualGrids::Allocate");
    _cellIDLinkedList = Alloc<CellIDLinkedListElem>(n, true, "DualGrids::Allocate");
  }
}

void DualGrids::_FreeCells()
{
  Release(_cells, _onGPU);
  Release(_vertCache, _onGPU);
  Release(_cellIDLinkedList, _onGPU);
}

// Each list is allocated at twice its capacity, one half to read from and one to write to; View
// picks the halves. The flags let ReallocateInternalListSize replace just the lists whose capacity
// changed.
void DualGrids::_AllocateLists(const DualCellParams& p, bool nodes, bool faces, bool edges, bool verts)
{
  const char* where = "DualGrids::Allocate";
  if (nodes) _procNodeList = Alloc<uint32_t>(2 * size_t(p.maxNodeNum), _onGPU, where, false);
  for (int f = 0; f < 3 && faces; ++f)
    _procFaceList[f] = Alloc<NodeSharedFace>(2 * size_t(p.maxFaceNum), _onGPU, where, false);
  for (int e = 0; e < 3 && edges; ++e)
    _procEdgeList[e] = Alloc<NodeSharedEdge>(2 * size_t(p.maxEdgeNum), _onGPU, where, false);
  if (verts) _procVertList = Alloc<NodeSharedVert>(2 * size_t(p.maxVertNum), _onGPU, where, false);
}

void DualGrids::_FreeLists(bool nodes, bool faces, bool edges, bool verts)
{
  if (nodes) Release(_procNodeList, _onGPU);
  for (int f = 0; f < 3 && faces; ++f) Release(_procFaceList[f], _onGPU);
  for (int e = 0; e < 3 && edges; ++e) Release(_procEdgeList[e], _onGPU);
  if (verts) Release(_procVertList, _onGPU);
}

void DualGrids::Allocate(const DualCellParams& params, bool onGPU)
{
  // Meant to be called once on a fresh object: unlike Octree::Allocate, it releases nothing before
  // it allocates.
  _onGPU = onGPU;
  _cellsOnly = false;
  _param = params;
  _AllocateCells(params.maxCellNum);
  _cellCount = Alloc<uint32_t>(1, onGPU, "DualGrids::Allocate");
  _AllocateLists(params, true, true, true, true);
  _countInfo = Alloc<CountInfo>(1, onGPU, "DualGrids::Allocate");
  _vertCacheValid = nullptr;
}

// The cells a host build hands to the extraction. Besides the cells and their counter it keeps the
// vertex cache and the cell lists the extraction shares vertices through; the lists are built on the GPU
// from the copied cells.
void DualGrids::AllocateCellsOnly(const DualCellParams& params)
{
  _onGPU = true;
  _cellsOnly = true;
  _param = params;
  _AllocateCells(params.maxCellNum);
  _cellCount = Alloc<uint32_t>(1, true, "DualGrids::AllocateCellsOnly");
}

void DualGrids::ReallocateInternalListSize(const DualCellParams& params)
{
  // The contents of replaced buffers are lost, so the build must start over afterwards. The old
  // _param is needed for these comparisons and is therefore overwritten last.
  if (params.maxCellNum != _param.maxCellNum) {
    _FreeCells();
    _AllocateCells(params.maxCellNum);
  }
  // A cells-only object has no processing lists, so for it the new list capacities are just
  // recorded.
  if (!_cellsOnly) {
    const bool nodes = params.maxNodeNum != _param.maxNodeNum, faces = params.maxFaceNum != _param.maxFaceNum,
               edges = params.maxEdgeNum != _param.maxEdgeNum, verts = params.maxVertNum != _param.maxVertNum;
    _FreeLists(nodes, faces, edges, verts);
    _AllocateLists(params, nodes, faces, edges, verts);
  }
  _param = params;
  SetSourceAndTargetListIndex(_listIndex);
}

void DualGrids::ResetRootAndSrcList()
{
  // Seeds the traversal with a single work item: node 0, the root, in the source half selected by
  // index 0. The cell counter goes back to zero in the same step, so the cells of the previous
  // frame are discarded.
  CountInfo c{};
  c.NodeCount = 1;
  Write(_countInfo, _onGPU, c, "DualGrids::ResetRootAndSrcList");
  _listIndex = 0;
  Write(_procNodeList, _onGPU, 0u, "DualGrids::ResetRootAndSrcList");
  Write(_cellCount, _onGPU, 0u, "DualGrids::ResetRootAndSrcList");
  if (_wireframe) {
    Write(_wire.vertCount, _onGPU, 0u, "DualGrids::ResetRootAndSrcList");
    Write(_wire.idxCount, _onGPU, 0u, "DualGrids::ResetRootAndSrcList");
  }
}

void DualGrids::ResetProcessingCountInfo()
{
  Write(_countInfo, _onGPU, CountInfo{}, "DualGrids::ResetProcessingCountInfo");
}

void DualGrids::GetProcessingCountInfo(CountInfo& out) const
{
  out = Read(_countInfo, _onGPU, "DualGrids::GetProcessingCountInfo");
  // The total is summed here on the host and replaces whatever the stored struct held.
  // GenerateDualGrids uses it to tell whether work is left.
  out.TotalCount = out.NodeCount + out.FaceXYCount + out.FaceYZCount + out.FaceXZCount + out.EdgeXCount +
                   out.EdgeYCount + out.EdgeZCount + out.VertCount;
}

void DualGrids::SetSourceAndTargetListIndex(uint32_t k) { _listIndex = k; }

uint32_t DualGrids::GetNumberOfCells() const
{
  return Read(_cellCount, _onGPU, "DualGrids::GetNumberOfCells");
}

// Moves the cells and their count, but not the vertex cache or the cell links. GetDualGrids builds
// the links afterwards.
void DualGrids::CopyDualCellsToAllocatedMem(DualGrids& dst) const
{
  const uint32_t n = std::min(GetNumberOfCells(), dst._param.maxCellNum);
  Copy(dst._cells, dst._onGPU, _cells, _onGPU, n, "DualGrids::CopyDualCellsToAllocatedMem");
  Write(dst._cellCount, dst._onGPU, n, "DualGrids::CopyDualCellsToAllocatedMem");
}

void DualGrids::EnableDebugMesh()
{
  if (_wireframe) return;
  AllocWireframe(_wire, _onGPU, "DualGrids::EnableDebugMesh");
  _wireframe = true;
}

uint32_t DualGrids::GetNumberOfCellCornerVert() const
{
  return _wireframe ? Read(_wire.vertCount, _onGPU, "DualGrids::GetNumberOfCellCornerVert") : 0u;
}

uint32_t DualGrids::GetNumberOfCellCornerIdx() const
{
  return _wireframe ? Read(_wire.idxCount, _onGPU, "DualGrids::GetNumberOfCellCornerIdx") : 0u;
}

DualGridsView DualGrids::View() const
{
  DualGridsView v{};
  v.param = _param;
  // The two halves of each list swap roles through _listIndex, which must be 0 or 1. With
  // maxNodeNum 100 and index 0, nodes are read from offset 0 and written from offset 100; with
  // index 1 it is the other way round. A view fixes the halves when it is made, so a new one is
  // needed after each swap.
  const uint32_t s = _listIndex, t = 1u - _listIndex;
  if (!_cellsOnly) {
    v.srcNodes = _procNodeList + size_t(s) * _param.maxNodeNum;
    v.dstNodes = _procNodeList + size_t(t) * _param.maxNodeNum;
    for (int f = 0; f < 3; ++f) {
      v.srcFaces[f] = _procFaceList[f] + size_t(s) * _param.maxFaceNum;
      v.dstFaces[f] = _procFaceList[f] + size_t(t) * _param.maxFaceNum;
    }
    for (int e = 0; e < 3; ++e) {
      v.srcEdges[e] = _procEdgeList[e] + size_t(s) * _param.maxEdgeNum;
      v.dstEdges[e] = _procEdgeList[e] + size_t(t) * _param.maxEdgeNum;
    }
    v.srcVerts = _procVertList + size_t(s) * _param.maxVertNum;
    v.dstVerts = _procVertList + size_t(t) * _param.maxVertNum;
  }
  v.counts = _countInfo;
  v.cells = _cells;
  v.cellCount = _cellCount;
  v.cellIdLinkedList = _cellIDLinkedList;
  v.vertCache = _vertCache;
  v.wire = _wire;
  v.wireOn = _wireframe;
  return v;
}

// ---- Debug configuration -------------------------------------------------------------------------------

DualMarchingCubeDebugConfig::DualMarchingCubeDebugConfig()
{
  // The constructor of CUDADualMarchingCubes acts on these values: RenderContent 0 turns on the
  // octree wireframe and 1 the dual cell wireframe, while OctreeOnGPU and DualCellOnGPU choose the
  // side each stage is built on.
  AddField(FunctionType, "FunctionType");
  AddField(RenderContent, "RenderContent");
  AddField(RenderOctreeDepth, "RenderOctreeDepth");
  AddField(OctreeOnGPU, "OctreeOnGPU");
  AddField(DualCellOnGPU, "DualCellOnGPU");
  AddField(DualCellCPURecursive, "DualCellCPURecursive");
}

DualMarchingCubeDebugConfig::~DualMarchingCubeDebugConfig() = default;

// ---- The adaptive octree ---------------------------------------------------------------------------------

CUDADualMarchingCubes::CUDADualMarchingCubes(const DmcSettings& settings,
                                             const DualMarchingCubeDebugConfig* config)
    : _settings(settings)
{
  // Without a config the defaults of the debug fields stay in force. The cast is needed because
  // CopyFrom takes a non-const reference.
  if (config != nullptr) _debugConfig.CopyFrom(const_cast<DualMarchingCubeDebugConfig&>(*config));
  const DmcSettings& s = _settings;
  const bool octreeGPU = _debugConfig.OctreeOnGPU, cellsGPU = _debugConfig.DualCellOnGPU;
  _voxelSize = s.voxelSize;
  _blockSize = s.voxelSize * 8.0f;
  // Both lengths are cut to whole hundredths before the division, which keeps float rounding out
  // of the quotient. With voxelSize 0.0625 a block measures 0.5, so a range of 8 gives 800 / 50 =
  // 16 blocks per side. The block size must be at least 0.01, or the divisor becomes zero.
  _numBlocksPerSide = static_cast<int32_t>(static_cast<uint32_t>(s.octreeRange * 100.0f) /
                                           static_cast<uint32_t>(_blockSize * 100.0f));
  _pool.Allocate(_numBlocksPerSide, _depthOfSDFBlock, octreeGPU);

  OctreeParams& p = _octreeParams;
  p.maxNodeNum = s.maxOctreeNodeNum;
  p.adaptErrorThreshold = s.adaptErrorThreshold;
  p.curvatureThreshold = s.curvatureThreshold;
  p.lowestDepth = DepthOfSize(s.octreeRange, s.lowestTreeNodeSize);
  p.finestDepth = DepthOfSize(s.octreeRange, s.finestTreeNodeSize);
  p.depthOfSDFBlock = static_cast<int8_t>(_depthOfSDFBlock);
  p.functionType = static_cast<uint8_t>(_debugConfig.FunctionType & 0xffu);
  p.renderOctreeDepth = static_cast<uint8_t>(_debugConfig.RenderOctreeDepth & 0xffu);
  p.frustumCulling = s.frustumCulling;
  p.mirrorZ = s.mirrorZ;
  _dualCellParams = s.dualCells;
  // One {first node, node count} pair per level from the root down to the block level, so an index
  // may run from 0 to _depthOfSDFBlock inclusive.
  _levelRanges.assign(static_cast<size_t>(std::max(_depthOfSDFBlock, 0)) + 1, {0u, 0u});

  // Called before Allocate on purpose: it sets the flag, and Allocate then recreates the buffers
  // on the side the octree really uses.
  if (_debugConfig.RenderContent == 0) _octree.EnableDebugMesh();
  _octree.Allocate(p, s.octreeRange, s.voxelSize, octreeGPU);
  _dualGrids.Allocate(_dualCellParams, cellsGPU);
  if (_debugConfig.RenderContent == 1) _dualGrids.EnableDebugMesh();

  // As soon as one stage runs on the host, both a device and a host octree are needed. The mirror
  // takes the side _octree does not use: octree on the device with cells on the host gives a host
  // mirror, and an octree on the host gives a device mirror.
  if (!octreeGPU || !cellsGPU) {
    _mirrorOctree = new Octree();
    if (_debugConfig.RenderContent == 0) _mirrorOctree->EnableDebugMesh();
    // p was already clamped by the first Allocate, so the copy passes through without a second
    // warning.
    OctreeParams q = p;
    _mirrorOctree->Allocate(q, s.octreeRange, s.voxelSize, !octreeGPU);
  }
  // Occupancy marking and distance propagation run through the GPU layer, so a host octree needs a
  // second pool there with the same layout.
  if (!octreeGPU) {
    _gpuPool = new VirtualNodesPool();
    int depth = 0;
    _gpuPool->Allocate(_numBlocksPerSide, depth, true);
  }
  // Extraction reads its cells through the GPU layer. Host-built cells are copied into this object
  // by GetDualGrids.
  if (!cellsGPU) {
    _gpuCells = new DualGrids();
    _gpuCells->AllocateCellsOnly(_dualCellParams);
  }
  _d_numEmptyNodes = Alloc<int32_t>(1, true, "CUDADualMarchingCubes::CUDADualMarchingCubes");
  const size_t side = static_cast<size_t>(std::max(_numBlocksPerSide, 0));
  // A dense table with one int32 for each block position in the cube: 16 blocks per side give 4096
  // entries.
  _d_blockDirectory =
      Alloc<int32_t>(side * side * side, true, "CUDADualMarchingCubes::CUDADualMarchingCubes");
}

CUDADualMarchingCubes::~CUDADualMarchingCubes()
{
  delete _mirrorOctree;
  delete _gpuPool;
  delete _gpuCells;
  Quor::Quor_CudaSafeFree(_d_numEmptyNodes);
  Quor::Quor_CudaSafeFree(_d_blockDirectory);
  Quor::Quor_CudaSafeFree(_gpuVert);
  Quor::Quor_CudaSafeFree(_gpuIdx);
  Quor::Quor_CudaSafeFree(_gradient);
  Quor::Quor_CudaSafeFree(_frontier);
  Quor::Quor_CudaSafeFree(_d_frontierCount);
}

void CUDADualMarchingCubes::UpdateOctreeCenter(const float3& position)
{
  // Snaps the centre to the block grid so that octree nodes line up with voxel blocks. The casts
  // cut towards zero: with blocks of 0.5, x = 1.3 gives block 2 and centre 1.0, and x = -1.3 gives
  // block -2 and centre -1.0. With 16 blocks per side, block 2 puts the lowest corner of the cube
  // at block -6.
  const int3 b = make_int3(static_cast<int>(position.x * (1.0f / _blockSize)),
                           static_cast<int>(position.y * (1.0f / _blockSize)),
                           static_cast<int>(position.z * (1.0f / _blockSize)));
  _rootCenter = make_float3(b.x * _blockSize, b.y * _blockSize, b.z * _blockSize);
  const int half = _numBlocksPerSide >> 1;
  _blockOrigin = make_int3(b.x - half, b.y - half, b.z - half);
}

void CUDADualMarchingCubes::UpdateOctreeParams()
{
  // Takes over the settings that may change between frames. Range, voxel size and buffer
  // capacities are not refreshed here, because the allocated layout depends on them.
  const DmcSettings& s = _settings;
  OctreeParams& p = _octreeParams;
  p.frustumCulling = s.frustumCulling;
  p.curvatureThreshold = s.curvatureThreshold;
  p.adaptErrorThreshold = s.adaptErrorThreshold;
  p.lowestDepth = DepthOfSize(s.octreeRange, s.lowestTreeNodeSize);
  p.finestDepth = DepthOfSize(s.octreeRange, s.finestTreeNodeSize);
  // The order of the two clamps matters: finestDepth is limited first, then lowestDepth against
  // the result, so that lowestDepth <= finestDepth <= validDepth holds.
  p.finestDepth = std::min(p.finestDepth, p.validDepth);
  p.lowestDepth = std::min(p.lowestDepth, p.finestDepth);
}

Octree& CUDADualMarchingCubes::GetGpuOctree() { return _octree.OnGPU() ? _octree : *_mirrorOctree; }
// Valid only when at least one stage is on the host, since otherwise no mirror exists. Callers
// check the side of _dualGrids first.
Octree& CUDADualMarchingCubes::HostOctree() { return _octree.OnGPU() ? *_mirrorOctree : _octree; }

bool CUDADualMarchingCubes::GenerateOctreeFromHashData(SceneData& hashData, OccupiedBlocksData& occupied,
                                                       const SceneVolumeManager& volume)
{
  return GenerateOctreeFromHashData(
      DmcVolumeOf(HashVolumeOf(hashData, occupied, volume), volume.m_validIntegrationWeight));
}

bool CUDADualMarchingCubes::_GrowNodes(uint32_t count)
{
  const char* where = "CUDADualMarchingCubes::GenerateOctreeFromHashData";
  // Grows by a factor of 1.2 up to a fixed cap: 1,000,000 nodes become about 1,200,000, while
  // 1,700,000 would need 2,040,000 and returns false. _unlimitedGrowth lifts the cap. On true,
  // both octrees have new, cleared node arrays and the caller must restart the build.
  const float grown = static_cast<float>(_octreeParams.maxNodeNum) * 1.2f;
  if (!_unlimitedGrowth && grown > 1999840.0f) {
    DefaultHandler()->Warning(9, "Too many octree node in this frame...skip:" + std::to_string(count),
                              At(where, __LINE__));
    return false;
  }
  _octreeParams.maxNodeNum = static_cast<uint32_t>(grown);
  DefaultHandler()->Warning(9, "Too many octree node in this frame...reallocate:" + std::to_string(count),
                            At(where, __LINE__));
  _octree.ReallocateNode(_octreeParams);
  if (_mirrorOctree != nullptr) _mirrorOctree->ReallocateNode(_octreeParams);
  return true;
}

void CUDADualMarchingCubes::_SplitLevelOnHost(uint32_t first, uint32_t count, uint32_t depth)
{
  (void)depth;
  // The snapshots stay valid through the loop because node storage is not reallocated until the
  // level is done and its count has been checked.
  const OctreePolicy o = _octree.Policy();
  const VirtualPoolView pool = _pool.View();
  for (uint32_t i = 0; i < count; ++i)
    dmc::SplitNode(o, pool, first + i, static_cast<uint32_t>(_depthOfSDFBlock));
}

// UpdateOctreeCenter has to run before this, since the root position and the block origin are
// taken from the members it sets. False means the frame is given up and no usable grid was built.
bool CUDADualMarchingCubes::GenerateOctreeFromHashData(const DmcVolume& volume)
{
  const char* where = "CUDADualMarchingCubes::GenerateOctreeFromHashData";
  const auto start = std::chrono::steady_clock::now();
  _timings = DmcTimings{};
  // Forces GetDualGrids to copy and link the cells again after this build.
  _cellsLinked = false;
  const bool octreeGPU = _octree.OnGPU();
  const uint32_t side = static_cast<uint32_t>(_numBlocksPerSide);
  const uint32_t D = static_cast<uint32_t>(_depthOfSDFBlock);

  // Occupancy of the cube and its block directory.
  _pool.ResetPool();
  // Filling every byte with 0xff makes each int32 entry -1, so positions that FillBlockDirectory
  // does not write keep that value.
  DMC_CHECK(gpu::Memset(_d_blockDirectory, 0xff, sizeof(int32_t) * size_t(side) * side * side), where);
  DMC_CHECK(QUOR_GPU_CALL(dmc, FillBlockDirectory(volume, side, _blockOrigin, _d_blockDirectory)), where);
  if (octreeGPU) {
    DMC_CHECK(QUOR_GPU_CALL(dmc, MarkOccupiedBits(volume, side, _blockOrigin, _pool.View())), where);
  } else {
    // The cleared host pool goes to the device first, which also wipes the marks of the last frame
    // there. Marking then runs on the device copy, and the result comes back for _SplitLevelOnHost
    // to read.
    _pool.CopyToAllocatedMem(*_gpuPool, gpu::MemcpyHostToDevice);
    DMC_CHECK(QUOR_GPU_CALL(dmc, MarkOccupiedBits(volume, side, _blockOrigin, _gpuPool->View())), where);
    _gpuPool->CopyToAllocatedMem(_pool, gpu::MemcpyDeviceToHost);
  }
  // Runs once per frame, before the restart loop. Capacity growth inside the loop changes
  // maxNodeNum in the same struct and leaves these values alone.
  UpdateOctreeParams();
  const float3 rootNode = make_float3(_rootCenter.x - 0.5f * _voxelSize, _rootCenter.y - 0.5f * _voxelSize,
                                      _rootCenter.z - 0.5f * _voxelSize);

  for (;;) {
    // Restart point: an empty tree around the root.
    _octreeParams.mirrorZ = _settings.mirrorZ;
    // Both trees are reset, so neither keeps nodes from an earlier attempt. The parameters go in
    // first because ResetOctreeNodes clamps with the capacity they hold.
    for (Octree* t : {&_octree, _mirrorOctree}) {
      if (t == nullptr) continue;
      t->UpdateParams(_octreeParams);
      t->ResetOctreeNodes(t->GetNumberOfNodes());
      t->SetRootCeneter(rootNode);
    }
    std::fill(_levelRanges.begin(), _levelRanges.end(), std::make_pair(0u, 0u));
    _levelRanges[0] = {0u, 1u};
    // Kept a margin below the real capacity, so an attempt is abandoned before the array is
    // counted as full. It is computed again on each restart because maxNodeNum may have grown.
    const uint32_t limit = _octreeParams.maxNodeNum - kOctreeNodeMargin;
    bool overflow = false;
    uint32_t count = 1;
    // Splits one level per step. New nodes are appended, so those created while a level is split
    // form one contiguous range, which becomes the next level. If the counter goes from 1 to 9 at
    // depth 0, level 1 is {1, 8}. Nodes made by splitting level D itself get no range, since the
    // table ends at D.
    for (uint32_t depth = 0; depth <= D && !overflow; ++depth) {
      const auto [first, n] = _levelRanges[depth];
      if (n > 0) {
        if (octreeGPU)
          DMC_CHECK(QUOR_GPU_CALL(dmc, SplitNodesBySingleDepthBitMask(_octree.Policy(), first, n,
                                                                      static_cast<uint8_t>(D), _pool.View())),
                    where);
        else
          _SplitLevelOnHost(first, n, depth);
      }
      const uint32_t previous = count;
      count = _octree.GetNumberOfNodes();
      if (count > previous && depth + 1 <= D) _levelRanges[depth + 1] = {previous, count - previous};
      if (count >= limit) overflow = true;
    }
    if (overflow) {
      if (!_GrowNodes(count)) return false;
      continue;
    }

    // Distances and curvature, on the GPU octree and pool.
    Octree& gpuOctree = GetGpuOctree();
    // From here on the work is done on the device octree, so a tree split on the host is copied
    // over before propagation starts.
    if (!octreeGPU) _octree.CopyToAllocatedMem(gpuOctree, gpu::MemcpyHostToDevice);
    VirtualNodesPool& gpuPool = octreeGPU ? _pool : *_gpuPool;
    const auto blockStart = std::chrono::steady_clock::now();
    Quor::CheckCudaError(QUOR_GPU_CALL(dmc, PropagateVoxelDataToBlockNode(volume, gpuOctree.Policy(),
                                                                          _blockOrigin, gpuPool.View())),
                         "getLastCudaError", "PropagateVoxelDataToBlockNodeCUDA");
    _timings.blockPass = Ms(blockStart);
    const auto upStart = std::chrono::steady_clock::now();
    _PropagateBlockNodeToOctree(gpuOctree, gpuPool);
    _timings.upward = Ms(upStart);
    // Dual cells built on the host read the host tree. The copy comes after propagation so that it
    // carries the distances and the nodes added by the block pass.
    if (!_dualGrids.OnGPU()) gpuOctree.CopyToAllocatedMem(HostOctree(), gpu::MemcpyDeviceToHost);
    // The block pass can add nodes of its own, so the counter is tested a second time against the
    // same limit.
    count = gpuOctree.GetNumberOfNodes();
    if (count >= limit) {
      if (!_GrowNodes(count)) return false;
      continue;
    }
    // Measured from the start of the call, so it includes the block pass, the upward pass and any
    // abandoned attempts.
    _timings.octree = Ms(start);

    const auto cellsStart = std::chrono::steady_clock::now();
    const uint32_t flags = GenerateDualGrids(_dualGrids.OnGPU() ? gpuOctree : HostOctree());
    _timings.dualGrids = Ms(cellsStart);
    // 0 means the cells are complete. Bit 2 gives the frame up. With bit 1 alone a cell buffer or
    // list has been enlarged, and the loop starts again from an empty tree.
    if (flags == 0) return true;
    if (flags & 2u) {
      if (_dualGrids.OnGPU()) DefaultHandler()->Log("SkipFrame");
      return false;
    }
  }
}

void CUDADualMarchingCubes::_PropagateBlockNodeToOctree(Octree& octree, VirtualNodesPool& pool)
{
  const char* where = "PropagateBlockNodeToOctreeCUDA";
  const int D = _depthOfSDFBlock;
  // No level lies between the block level and lowestDepth, so there is nothing to fill upwards.
  // With D = 4 and lowestDepth 2, levels 3 and 2 are processed further down.
  if (D - 1 < _octreeParams.lowestDepth) return;
  const VirtualPoolView view = pool.View();
  const uint32_t records = pool._h_numBlockNodeNode;
  // Allocated on first use and kept for later frames. The size stays right because the pools are
  // laid out once, in the constructor.
  if (_gradient == nullptr) _gradient = Alloc<float3>(records, true, where);
  Write(_d_numEmptyNodes, true, 0, where);
  DMC_CHECK(QUOR_GPU_CALL(dmc, ComputeNormals(view, _gradient, _d_numEmptyNodes)), where);
  int32_t empty = Read(_d_numEmptyNodes, true, where);
  // If every block record is empty, there is no value to spread and the nodes keep what they have.
  if (static_cast<uint32_t>(empty) >= records) return;
  // Fill passes until every block record has a value or a pass fills none; each pass walks the frontier
  // of empty records next to records with data.
  // Two frontier lists and the fill state of every record.
  if (_frontier == nullptr) {
    _frontier = Alloc<uint32_t>(3 * size_t(records), true, where, false);
    _d_frontierCount = Alloc<uint32_t>(1, true, where);
  }
  // One allocation holds three parts of `records` entries each. With 64 records the two frontier
  // lists start at 0 and 64 and the state array at 128.
  uint32_t* lists[2] = {_frontier, _frontier + records};
  uint32_t* state = _frontier + 2 * size_t(records);
  Write(_d_frontierCount, true, 0u, where);
  DMC_CHECK(QUOR_GPU_CALL(dmc, SeedFillFrontier(view, state, lists[0], _d_frontierCount)), where);
  uint32_t n = Read(_d_frontierCount, true, where);
  const bool hostFill = !QUOR_GPU_ON_CUDA() && !dmc::cpu::ReferenceUpwardPass();
  // On the processor the passes run in one call on this thread; the kernels' loop is its reference.
  if (hostFill) {
    DMC_CHECK(dmc::cpu::FillBlockLevel(view, _blockSize, _d_numEmptyNodes, state, lists[0], lists[1], n),
              where);
  } else {
    // Starting at -1 lets the first pass run. The loop ends when no empty record is left, when a
    // pass did not change the empty count, or when the frontier is empty, so regions that cannot
    // be reached do not keep it running.
    int32_t previous = -1;
    int current = 0;
    while (empty != 0 && empty != previous && n > 0) {
      previous = empty;
      DMC_CHECK(
          QUOR_GPU_CALL(dmc, PropagateSDF(view, _blockSize, _d_numEmptyNodes, state, lists[current], n)),
          where);
      DMC_CHECK(QUOR_GPU_CALL(dmc, UpdateNodeCacheStatus(view, state, lists[current], n)), where);
      empty = Read(_d_numEmptyNodes, true, where);
      // The counter is reset before NextFillFrontier collects the records for the next pass in the
      // other list. Swapping `current` then turns that list into the input, so no list is copied.
      Write(_d_frontierCount, true, 0u, where);
      DMC_CHECK(QUOR_GPU_CALL(dmc, NextFillFrontier(view, state, lists[current], n, lists[1 - current],
                                                    _d_frontierCount)),
                where);
      n = Read(_d_frontierCount, true, where);
      current = 1 - current;
    }
  }
  const OctreePolicy o = octree.Policy();
  // Runs from the level just above the blocks towards the root, so each level is averaged after
  // the one below it is ready. The pool level is averaged even when the octree has no nodes there,
  // because the next level up still needs it.
  for (int d = D - 1; d >= _octreeParams.lowestDepth; --d) {
    DMC_CHECK(QUOR_GPU_CALL(dmc, AverageSDF2UpperDepth(view, static_cast<uint32_t>(d))), where);
    const auto [first, n] = _levelRanges[static_cast<size_t>(d)];
    if (n > 0)
      DMC_CHECK(QUOR_GPU_CALL(dmc, FetchSDFToOctreeNode(o, view, static_cast<uint32_t>(d), first, n)), where);
  }
}

uint32_t CUDADualMarchingCubes::_CheckDualCellMemoryLimit(uint32_t cellCount, const CountInfo& info)
{
  const char* where = "CUDADualMarchingCubes::_CheckDualCellMemoryLimit";
  DualCellParams& p = _dualCellParams;
  // Returns 0 if the list fits, 1 if its capacity was raised and 2 if growth would pass the cap.
  // The capacity is a reference into _dualCellParams, so the new size is stored at once. For
  // 500,000 cells the next capacity is about 600,000, while 700,000 would need 840,000 and exceeds
  // the cell cap of 799,980.
  auto test = [&](bool overflow, uint32_t& capacity, float cap, const char* what, const std::string& counts) {
    if (!overflow) return 0u;
    const float grown = static_cast<float>(capacity) * 1.2f;
    const std::string head = std::string("Too many ") + what + " in this frame...";
    if (!_unlimitedGrowth && grown > cap) {
      DefaultHandler()->Warning(9, head + "skip: " + counts, At(where, __LINE__));
      return 2u;
    }
    capacity = static_cast<uint32_t>(grown);
    DefaultHandler()->Warning(9, head + "reallocate: " + counts, At(where, __LINE__));
    return 1u;
  };
  auto three = [](uint32_t a, uint32_t b, uint32_t c) {
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
  };
  uint32_t flags = 0;
  flags |= test(cellCount >= p.maxCellNum - kCellMargin, p.maxCellNum, 799980.0f, "dual cells",
                std::to_string(cellCount));
  flags |= test(info.NodeCount >= p.maxNodeNum - kNodeListMargin, p.maxNodeNum, 2399840.0f,
                "processing dual cell nodes", std::to_string(info.NodeCount));
  // The three face lists share one capacity, so the fullest of them decides and all three grow
  // together. The same holds for the three edge lists.
  const uint32_t faceLimit = p.maxFaceNum - kFaceListMargin;
  flags |=
      test(info.FaceXYCount >= faceLimit || info.FaceYZCount >= faceLimit || info.FaceXZCount >= faceLimit,
           p.maxFaceNum, 2399920.0f, "processing dual cell faces",
           three(info.FaceXYCount, info.FaceYZCount, info.FaceXZCount));
  const uint32_t edgeLimit = p.maxEdgeNum - kEdgeListMargin;
  flags |= test(info.EdgeXCount >= edgeLimit || info.EdgeYCount >= edgeLimit || info.EdgeZCount >= edgeLimit,
                p.maxEdgeNum, 2399960.0f, "processing dual cell edges",
                three(info.EdgeXCount, info.EdgeYCount, info.EdgeZCount));
  flags |= test(info.VertCount >= p.maxVertNum - kVertListMargin, p.maxVertNum, 2399980.0f,
                "processing dual cell vertices", std::to_string(info.VertCount));
  return flags;
}

void CUDADualMarchingCubes::_HostDualGridPass(Octree& octree, const CountInfo& src)
{
  const OctreePolicy o = octree.Policy();
  // One view serves the whole pass: items are read from the source halves and new ones go to the
  // target halves. The loop bounds come from `src`, the counts saved before the live counters were
  // cleared, because those now count the new items.
  const DualGridsView g = _dualGrids.View();
  for (uint32_t i = 0; i < src.NodeCount; ++i) dmc::ProcessNode(o, g, g.srcNodes[i]);
  const uint32_t faces[3] = {src.FaceXYCount, src.FaceYZCount, src.FaceXZCount};
  const uint32_t edges[3] = {src.EdgeXCount, src.EdgeYCount, src.EdgeZCount};
  for (int f = 0; f < 3; ++f)
    for (uint32_t i = 0; i < faces[f]; ++i) dmc::ProcessFace(o, g, f, g.srcFaces[f][i]);
  for (int e = 0; e < 3; ++e)
    for (uint32_t i = 0; i < edges[e]; ++i) dmc::ProcessEdge(o, g, e, g.srcEdges[e][i]);
  for (uint32_t i = 0; i < src.VertCount; ++i) dmc::ProcessVert(o, g, g.srcVerts[i]);
}

uint32_t CUDADualMarchingCubes::GenerateDualGrids(Octree& octree)
{
  const char* where = "CUDADualMarchingCubes::GenerateDualGrids";
  DualGrids& grids = _dualGrids;
  // Puts the root back as the only work item, so the first pass starts with a total of 1.
  grids.ResetRootAndSrcList();
  CountInfo counts;
  grids.GetProcessingCountInfo(counts);
  uint32_t k = 0;
  const uint32_t bound = MaxDualGridPasses(_octreeParams.validDepth);
  _lastDualGridPasses = 0;
  // Passes until no item is left: a total that repeats is still work (a pass can hand on exactly as many
  // items as it took), so only an empty generation ends the build. The bound is never reached by a
  // tree of at most validDepth levels.
  while (counts.TotalCount != 0) {
    if (_lastDualGridPasses >= bound) {
      DefaultHandler()->Warning(
          9, "Too many dual grid passes in this frame...skip: " + std::to_string(_lastDualGridPasses),
          At(where, __LINE__));
      return 2u;
    }
    // The counts of the current generation are saved before the stored counters are cleared. The
    // pass loops over the saved copy while the cleared counters collect the size of the next
    // generation.
    const CountInfo source = counts;
    grids.ResetProcessingCountInfo();
    if (grids.OnGPU())
      DMC_CHECK(QUOR_GPU_CALL(dmc, ProcessDualGridsIterative(octree.Policy(), grids.View(), source)), where);
    else
      _HostDualGridPass(octree, source);
    ++_lastDualGridPasses;
    // What was just written becomes the input of the next pass. The swap happens after the pass,
    // because the view handed to it was made with the old index.
    k = 1u - k;
    grids.SetSourceAndTargetListIndex(k);
    grids.GetProcessingCountInfo(counts);
    const uint32_t flags = _CheckDualCellMemoryLimit(grids.GetNumberOfCells(), counts);
    if (flags != 0) {
      if ((flags & 3u) == 1u) {
        // The old contents are gone after this. The caller sees the non-zero flags and rebuilds
        // the octree and the grids from the beginning.
        grids.ReallocateInternalListSize(_dualCellParams);
        if (_gpuCells != nullptr) _gpuCells->ReallocateInternalListSize(_dualCellParams);
      }
      return flags;
    }
  }
  return 0u;
}

DualGrids& CUDADualMarchingCubes::GetDualGrids()
{
  if (_dualGrids.OnGPU()) return _dualGrids;
  // Copying and linking happen at most once per build, on the first request. Later calls in the
  // same frame return the prepared device cells.
  if (!_cellsLinked) {
    _dualGrids.CopyDualCellsToAllocatedMem(*_gpuCells);
    // The host rules link no cell into its node: the lists the extraction walks are built here.
    Octree& o = GetGpuOctree();
    // Must follow the copy, because it links the device cells just written. It also uses the
    // device octree, not the host one the cells were built from.
    DMC_CHECK(QUOR_GPU_CALL(dmc, LinkCells(o.Policy(), o.GetNumberOfNodes(), _gpuCells->View(),
                                           _gpuCells->GetNumberOfCells())),
              "CUDADualMarchingCubes::GetDualGrids");
    _cellsLinked = true;
  }
  return *_gpuCells;
}

bool CUDADualMarchingCubes::ExtractAdaptiveMesh(const DmcVolume& volume, const float3& position,
                                                AdaptiveMeshBuffers& out)
{
  const char* where = "CUDADualMarchingCubes::ExtractAdaptiveMesh";
  // Comes first because the build uses the block origin set here, and the lookup below uses it
  // again. A failed build returns before `out` is touched, so its counters keep their earlier
  // values.
  UpdateOctreeCenter(position);
  if (!GenerateOctreeFromHashData(volume)) return false;
  const auto start = std::chrono::steady_clock::now();
  Octree& o = GetGpuOctree();
  DualGrids& g = GetDualGrids();
  const uint32_t cells = g.GetNumberOfCells();
  // Vertex numbering starts at kFirstVertexIndex, not necessarily at zero, so this counter is an
  // end index. The index counter starts at zero.
  Write(out.d_numVertices, true, kFirstVertexIndex, where);
  Write(out.d_numIndices, true, 0u, where);
  dmc::DmcOutput target{};
  target.vertices = out.d_vertices;
  target.indices = out.d_indices;
  target.numPoints = out.d_numVertices;
  target.numIndices = out.d_numIndices;
  target.capacity = out.capacity;
  target.labels = true;
  // Extraction samples the voxel volume through the block directory, which is why the origin and
  // side length passed here must be the ones the directory was filled with.
  const dmc::DmcLookup lookup{volume, _d_blockDirectory, _blockOrigin,
                              static_cast<uint32_t>(_numBlocksPerSide)};
  DMC_CHECK(QUOR_GPU_CALL(dmc, ExtractDMC(lookup, o.Policy(), g.View(), target, cells)), where);
  DMC_CHECK(QUOR_GPU_CALL(dmc, TriangulateDualMarchingCube(o.Policy(), g.View(), out.d_indices, cells)),
            where);
  _timings.extraction = Ms(start);
  return true;
}

void CUDADualMarchingCubes::_CheckDeviceVertBuff()
{
  // Sized with the same constant as the host wireframe, so whatever count the host holds fits. The
  // buffer is created on the first request and reused.
  if (_gpuVert == nullptr)
    _gpuVert = Alloc<Vertex>(kWireframeVertices, true, "CUDADualMarchingCubes::_CheckDeviceVertBuff");
}

void CUDADualMarchingCubes::_CheckDeviceIdxBuff()
{
  if (_gpuIdx == nullptr)
    _gpuIdx = Alloc<uint32_t>(kWireframeIndices, true, "CUDADualMarchingCubes::_CheckDeviceIdxBuff");
}

// The octree wireframe is complete on the GPU copy: with the octree built on the host, the host's boxes
// travel with the copy before propagation and the block pass adds its own there.
Vertex* CUDADualMarchingCubes::GetOctreeNodesCornerVert() { return GetGpuOctree()._wire.vert; }
uint32_t* CUDADualMarchingCubes::GetOctreeNodesCornerIdx() { return GetGpuOctree()._wire.idx; }
uint32_t CUDADualMarchingCubes::GetNumberOfOctreeCornerVert() const
{
  return (_octree.OnGPU() ? _octree : *_mirrorOctree).GetNumberOfNodeCornerVert();
}
uint32_t CUDADualMarchingCubes::GetNumberOfOctreeCornerIdx() const
{
  return (_octree.OnGPU() ? _octree : *_mirrorOctree).GetNumberOfNodeCornerIdx();
}

Vertex* CUDADualMarchingCubes::GetDualCellsCornerVert()
{
  if (_dualGrids.OnGPU()) return _dualGrids._wire.vert;
  _CheckDeviceVertBuff();
  // With host-built grids every call copies the current wireframe again. If the debug mesh is off,
  // the count is 0 and nothing is copied, so use the pointer together with
  // GetNumberOfDualCellCornerVert.
  Copy(_gpuVert, true, _dualGrids._wire.vert, false, _dualGrids.GetNumberOfCellCornerVert(),
       "CUDADualMarchingCubes::GetDualCellsCornerVert");
  return _gpuVert;
}

uint32_t* CUDADualMarchingCubes::GetDualCellsCornerIdx()
{
  if (_dualGrids.OnGPU()) return _dualGrids._wire.idx;
  _CheckDeviceIdxBuff();
  // Same scheme as for the vertices, with its own device buffer and the index count as the limit.
  Copy(_gpuIdx, true, _dualGrids._wire.idx, false, _dualGrids.GetNumberOfCellCornerIdx(),
       "CUDADualMarchingCubes::GetDualCellsCornerIdx");
  return _gpuIdx;
}

uint32_t CUDADualMarchingCubes::GetNumberOfDualCellCornerVert() const
{
  return _dualGrids.GetNumberOfCellCornerVert();
}
uint32_t CUDADualMarchingCubes::GetNumberOfDualCellCornerIdx() const
{
  return _dualGrids.GetNumberOfCellCornerIdx();
}
