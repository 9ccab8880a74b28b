/*
 * Cuts a triangle mesh into groups, builds a mesh of its own for each group, and gives that mesh
 * texture coordinates and a texture. GeometryGrouper copies the mesh, orders its triangles into
 * groups by normal direction or by vertex id, and then builds a Geometry from a group on request.
 * A Geometry needs its direction, corners and positions before unwrapping, and unwrapping before
 * its texture is extracted, because unwrapping sets the texture size; the move into the atlas
 * rewrites the unwrapped coordinates. Arrays live on the host heap, in device pool memory or in
 * host pool memory, and _onGPU and _poolBacked decide whether the Geometry frees them.
 */
#include "Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "RawTexture.h"
#include "TexturingBackends.h"
#include "TexturingKernels.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/GPUMemoryPool.h"

namespace {

// The result comes from new[] and belongs to the caller. The bytes are copied with memcpy, so T
// must be trivially copyable.
template <class T>
T* CopyArray(const T* src, uint32_t n)
{
  // Null stands for "no data" here, and delete[] accepts it, so the setters can free and replace
  // an array without testing it.
  if (src == nullptr || n == 0) return nullptr;
  T* p = new T[n];
  std::memcpy(p, src, sizeof(T) * n);
  return p;
}

// Copies n host elements into the next n elements the pool gives (device memory).
template <class T>
T* ToPool(T* (GPUMemoryPool::*take)(uint32_t), GPUMemoryPool* pool, const T* src, uint32_t n,
          const char* where)
{
  // The allocator is passed as a member pointer, so one helper serves the float3 and the uint
  // pools. A null result skips the copy and goes back to the caller as it is.
  T* p = (pool->*take)(n);
  if (p != nullptr && n > 0)
    Quor::CheckCudaError(Quor::gpu::Memcpy(p, src, sizeof(T) * n, Quor::gpu::MemcpyHostToDevice),
                         "cudaMemcpy(p, src, sizeof(T) * n, cudaMemcpyHostToDevice)", where);
  return p;
}

// The line is an argument because __LINE__ has to expand at the place being reported, not in here.
std::string At(const char* method, int line) { return std::string(method) + ":" + std::to_string(line); }

// Only reports the size; the unwrap methods do the rescaling themselves right after the call.
void TooLarge(uint32_t w, uint32_t h, const std::string& where)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(
      16, "texture size too large: " + std::to_string(w) + ", " + std::to_string(h) + ". Re-unwrapping",
      where);
}

}  // namespace

// The pools are borrowed and not freed by the destructor. A host geometry may pass null for both,
// as Split does, since its setters use the heap.
Geometry::Geometry(bool onGPU, GPUMemoryPool* geoPool, GPUMemoryPool* scratchPool, float texelSize)
    : _texelSize(texelSize), _onGPU(onGPU), _geoPool(geoPool), _scratchPool(scratchPool)
{
}

// Normals are on the host heap even for a device geometry, so they are freed here and not in
// ReleaseBuffers, which leaves both the normals and the texture in place.
Geometry::~Geometry()
{
  ReleaseBuffers();
  delete[] _normals;
  _normals = nullptr;
  if (_rawTexture != nullptr) {
    _rawTexture->Release();
    delete _rawTexture;
    _rawTexture = nullptr;
  }
}

// Frees only what came from new. Device arrays and host pool arrays belong to their pool, so for
// those the pointers are just dropped. Everything ends null and zero, so a second call does
// nothing.
void Geometry::ReleaseBuffers()
{
  if (!_onGPU && !_poolBacked) {
    delete[] _positions;
    delete[] _uvs;
    delete[] _indices;
    delete[] _colors;
  }
  // Each corner is a single float3 from new, hence delete without brackets. For a geometry moved
  // to the host pool both are already null.
  if (!_onGPU) {
    delete _aabbMax;
    delete _aabbMin;
  }
  _positions = nullptr;
  _uvs = nullptr;
  _indices = nullptr;
  _colors = nullptr;
  _aabbMax = _aabbMin = nullptr;
  _numVert = _numIdx = 0;
}

// Halves the texel size until it is no larger than the longer side of the box in the projection
// plane: with texel 8 and sides 3 and 1 it goes 8, 4, 2. The direction picks which two axes count,
// so _direction must be set before this call.
void Geometry::_SetMaxMin(float3 maxCorner, float3 minCorner)
{
  const float ex = maxCorner.x - minCorner.x, ey = maxCorner.y - minCorner.y, ez = maxCorner.z - minCorner.z;
  float e = 0.0f;
  switch (_direction) {
    case kDirPosX:
    case kDirNegX:
      e = std::max(ey, ez);
      break;
    case kDirPosY:
    case kDirNegY:
      e = std::max(ex, ez);
      break;
    default:
      e = std::max(ex, ey);
      break;
  }
  while (_texelSize > e) _texelSize *= 0.5f;
  if (e == 0.0f) _texelSize = 0.0f;
  // Each corner takes one element of the scratch pool, not of the geometry pool. That keeps the
  // geometry pool's float3 run to positions alone, which MoveAllGeoDataToCPU counts on when it
  // copies totalVerts elements from the pool's start.
  if (_onGPU) {
    const std::string where = At("Geometry::_SetMaxMin", __LINE__);
    _aabbMax = ToPool(&GPUMemoryPool::MallocFloat3s, _scratchPool, &maxCorner, 1, where.c_str());
    _aabbMin = ToPool(&GPUMemoryPool::MallocFloat3s, _scratchPool, &minCorner, 1, where.c_str());
    return;
  }
  delete _aabbMax;
  delete _aabbMin;
  _aabbMax = new float3(maxCorner);
  _aabbMin = new float3(minCorner);
}

// Also sets _numVert, which later sizes the UVs and bounds every per-vertex loop. On the device
// the old pointer is overwritten without handing anything back to the pool.
void Geometry::_SetPositions(const float3* p, uint32_t count)
{
  _numVert = count;
  if (_onGPU) {
    _positions = ToPool(&GPUMemoryPool::MallocFloat3s, _geoPool, p, count,
                        At("Geometry::_SetPositions", __LINE__).c_str());
    return;
  }
  delete[] _positions;
  _positions = CopyArray(p, count);
}

// The count is not stored: later code takes the colours to be _numVert long. On the device they
// share the uint pool with the indices.
void Geometry::_SetColors(const uint32_t* c, uint32_t count)
{
  if (_onGPU) {
    _colors =
        ToPool(&GPUMemoryPool::MallocUints, _geoPool, c, count, At("Geometry::_SetColors", __LINE__).c_str());
    return;
  }
  delete[] _colors;
  _colors = CopyArray(c, count);
}

void Geometry::_SetIndices(const uint32_t* i, uint32_t count)
{
  _numIdx = count;
  if (_onGPU) {
    _indices = ToPool(&GPUMemoryPool::MallocUints, _geoPool, i, count,
                      At("Geometry::_SetIndices", __LINE__).c_str());
    return;
  }
  delete[] _indices;
  _indices = CopyArray(i, count);
}

// Has no device branch: the normals stay on the host whatever _onGPU says.
void Geometry::_SetNormals(const float3* n, uint32_t count)
{
  delete[] _normals;
  _normals = CopyArray(n, count);
}

void Geometry::_SetUVs(const float2* uv, uint32_t count)
{
  delete[] _uvs;
  _uvs = CopyArray(uv, count);
}

// Projects each vertex along the group's direction, relative to the minimum corner and in texels,
// and derives the texture size from the largest coordinates.
void Geometry::_UnwrapUV()
{
  delete[] _uvs;
  _uvs = _numVert > 0 ? new float2[_numVert] : nullptr;
  const float3 m = _aabbMin != nullptr ? *_aabbMin : make_float3(0, 0, 0);
  // Starting at zero means an empty mesh still gets a texture of 1 x 1.
  float U = 0.0f, V = 0.0f;
  for (uint32_t i = 0; i < _numVert; ++i) {
    const float2 uv = tex::UnwrapVertex(_positions[i], m, _direction, _texelSize);
    const float u = uv.x, v = uv.y;
    _uvs[i] = make_float2(u, v);
    U = std::max(U, u);
    V = std::max(V, v);
  }
  // The extra texel leaves room for the last coordinate: U = 99.2 gives ceil 100 and a width of
  // 101.
  _texWidth = static_cast<uint32_t>(std::ceil(U)) + 1;
  _texHeight = static_cast<uint32_t>(std::ceil(V)) + 1;
  if (_texWidth > kMaxTextureSide || _texHeight > kMaxTextureSide) {
    TooLarge(_texWidth, _texHeight, At("Geometry::_UnwrapUV", __LINE__));
    // One factor for both axes keeps the proportions. If U = 4092 and V = 1000 are over the limit,
    // s is 0.5 and the texture becomes 2047 x 501.
    const float s = 2046.0f / std::max(U, V);
    for (uint32_t i = 0; i < _numVert; ++i) _uvs[i] = make_float2(_uvs[i].x * s, _uvs[i].y * s);
    _texWidth = static_cast<uint32_t>(std::ceil(U * s)) + 1;
    _texHeight = static_cast<uint32_t>(std::ceil(V * s)) + 1;
  }
}

// Device counterpart of _UnwrapUV. The device reduces the coordinates to one maximum per 256
// vertices and the host finishes the reduction over those.
void Geometry::_UnwrapUVCUDA(Quor::gpu::Stream stream)
{
  namespace gpu = Quor::gpu;
  // Rounds up, so 1000 vertices give 4 blocks, the last one partly filled.
  const uint32_t n = _numVert, blocks = (n + 255) / 256;
  // The UVs must outlive this call and be moved to the host later, so they come from the geometry
  // pool; the block maxima are temporary and come from the scratch pool.
  _uvs = _geoPool->MallocFloat2s(n);
  float2* blockMax = _scratchPool->MallocFloat2s(blocks);
  float U = 0.0f, V = 0.0f;
  if (n > 0) {
    tex::GeoView g = tex::GeoViewOf(*this);
    Quor::CheckCudaError(QUOR_GPU_CALL(tex, Unwrap(g, stream)), "UnwrappingKernel<<<(n + 255) / 256, 256>>>",
                         At("Geometry::_UnwrapUVCUDA", __LINE__));
    Quor::CheckCudaError(QUOR_GPU_CALL(tex, ReduceMaxUV(_uvs, n, blockMax, stream)),
                         "ReduceGetMaxUVKernel<128><<<(n + 255) / 256, 128>>>",
                         At("Geometry::_UnwrapUVCUDA", __LINE__));
    float2* hostMax = _scratchPool->MallocFloat2sHost(blocks);
    Quor::CheckCudaError(
        gpu::MemcpyAsync(hostMax, blockMax, sizeof(float2) * blocks, gpu::MemcpyDeviceToHost, stream),
        "cudaMemcpyAsync(hostMax, blockMax, sizeof(float2) * blocks, cudaMemcpyDeviceToHost, stream)",
        At("Geometry::_UnwrapUVCUDA", __LINE__));
    // The copy into hostMax is asynchronous, so its values may be read only after this wait.
    Quor::CheckCudaError(gpu::StreamSynchronize(stream), "cudaStreamSynchronize(stream)",
                         At("Geometry::_UnwrapUVCUDA", __LINE__));
    for (uint32_t b = 0; b < blocks; ++b) {
      U = std::max(U, hostMax[b].x);
      V = std::max(V, hostMax[b].y);
    }
  }
  _texWidth = static_cast<uint32_t>(std::ceil(U)) + 1;
  _texHeight = static_cast<uint32_t>(std::ceil(V)) + 1;
  if (_texWidth > kMaxTextureSide || _texHeight > kMaxTextureSide) {
    TooLarge(_texWidth, _texHeight, At("Geometry::_UnwrapUVCUDA", __LINE__));
    const float s = 2046.0f / std::max(U, V);
    // Nothing in this method waits for the stream after the rescale, so work on another stream
    // that reads the UVs has to wait for this one first. The new size follows from the scaled
    // maxima without a second reduction.
    Quor::CheckCudaError(QUOR_GPU_CALL(tex, RescaleUV(_uvs, n, s, stream)),
                         "ReScaleUVKernel<<<(n + 255) / 256, 256>>>",
                         At("Geometry::_UnwrapUVCUDA", __LINE__));
    _texWidth = static_cast<uint32_t>(std::ceil(U * s)) + 1;
    _texHeight = static_cast<uint32_t>(std::ceil(V * s)) + 1;
  }
}

// Overwrites the texel coordinates with atlas coordinates, x and y being the texture's place in
// the atlas. Each call starts from the current values, so it must run once per unwrap; a second
// call would transform the result again.
void Geometry::_UpdateAtlasUV(uint32_t x, uint32_t y, uint32_t atlasWidth, uint32_t atlasHeight)
{
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float w = static_cast<float>(atlasWidth), h = static_cast<float>(atlasHeight);
  for (uint32_t i = 0; i < _numVert; ++i) _uvs[i] = tex::AtlasUV(_uvs[i], fx, fy, w, h);
}

void Geometry::_UpdateAtlasUVCUDA(uint32_t x, uint32_t y, uint32_t atlasWidth, uint32_t atlasHeight)
{
  Quor::CheckCudaError(QUOR_GPU_CALL(tex, UpdateAtlasUV(_uvs, _numVert, x, y, atlasWidth, atlasHeight)),
                       "UpdateAtlasUVKernel<<<(n + 255) / 256, 256>>>",
                       At("Geometry::_UpdateAtlasUVCUDA", __LINE__));
}

// The size comes from the last unwrap, so one of the unwrap methods must have run. A device
// geometry fills the texture from the volume, a host geometry from its own data. The geometry
// keeps ownership and its destructor deletes the texture, so the caller must not.
RawTexture* Geometry::_ExtractRawTexture(const McVolumeView* scene, GPUMemoryPool* texPool,
                                         Quor::gpu::Stream stream)
{
  _sceneData = scene;
  RawTexture* t = new RawTexture(texPool);
  if (_onGPU) {
    t->Allocate(_texWidth, _texHeight, true, stream);
    t->FillFromVolumeCUDA(scene, *this, stream);
  } else {
    t->Allocate(_texWidth, _texHeight, false);
    t->FillFromGeometry(*this);
  }
  _rawTexture = t;
  return t;
}

// Appends pieces to out only when the mesh reaches a limit; an unchanged out means the mesh can be
// used whole. It reads the arrays directly, so they must be in host memory. The pieces are heap
// geometries for the caller to delete.
void Geometry::Split(std::vector<Geometry*>& out) const
{
  const uint32_t numTri = _numIdx / 3;
  if (numTri < kMaxSubMeshElements && _numVert < kMaxSubMeshElements) return;
  // Source vertex to its number in the current piece, or -1 when the piece does not have it yet.
  std::vector<int32_t> remap(_numVert, -1);
  std::vector<uint32_t> used;  // source vertices of the current piece, in new order
  std::vector<uint32_t> idx;
  // Turns the collected vertices and indices into one piece and starts the next. Optional arrays
  // are carried over only where the source has them.
  auto close = [&]() {
    Geometry* g = new Geometry(false, nullptr, nullptr, _texelSize);
    g->_direction = _direction;
    const uint32_t n = static_cast<uint32_t>(used.size());
    std::vector<float3> p(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = _positions[used[i]];
    g->_SetPositions(p.data(), n);
    g->_SetIndices(idx.data(), static_cast<uint32_t>(idx.size()));
    if (_colors != nullptr) {
      std::vector<uint32_t> c(n);
      for (uint32_t i = 0; i < n; ++i) c[i] = _colors[used[i]];
      g->_SetColors(c.data(), n);
    }
    if (_uvs != nullptr) {
      std::vector<float2> uv(n);
      for (uint32_t i = 0; i < n; ++i) uv[i] = _uvs[used[i]];
      g->_SetUVs(uv.data(), n);
    }
    if (_normals != nullptr) {
      std::vector<float3> nn(n);
      for (uint32_t i = 0; i < n; ++i) nn[i] = _normals[used[i]];
      g->_SetNormals(nn.data(), n);
    }
    out.push_back(g);
    // Resets just the entries this piece used, so the cost follows the piece and not the whole
    // mesh. A vertex on the border between two pieces is therefore numbered again and copied into
    // both.
    for (uint32_t v : used) remap[v] = -1;
    used.clear();
    idx.clear();
  };
  for (uint32_t t = 0; t < numTri; ++t) {
    // Tested before the triangle is added and as if all three of its vertices were new, so a
    // triangle is never torn between pieces.
    if (used.size() + 3 > kMaxSubMeshElements || idx.size() + 1 > kMaxSubMeshElements) close();
    for (int k = 0; k < 3; ++k) {
      const uint32_t v = _indices[3 * t + k];
      if (remap[v] < 0) {
        remap[v] = static_cast<int32_t>(used.size());
        used.push_back(v);
      }
      idx.push_back(static_cast<uint32_t>(remap[v]));
    }
  }
  // The loop closes a piece only when the next triangle does not fit, so the last one is still
  // open here.
  close();
}

GeometryGrouper::~GeometryGrouper()
{
  for (Geometry* g : _groupGeometries) delete g;
}

// Picks the axis with the largest absolute component, then its sign: (0.2, -0.9, 0.4) gives
// kDirNegY. Ties go to x before y before z, so (1, -1, 0) gives kDirPosX.
uint8_t GeometryGrouper::DirectionOf(float3 n)
{
  const float l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  const float x = n.x / l, y = n.y / l, z = n.z / l;
  // Comparisons with a NaN fail, so a zero-length sum falls through to z and the negative side.
  if (std::fabs(x) >= std::fabs(y)) {
    if (std::fabs(x) >= std::fabs(z)) return x > 0.0f ? kDirPosX : kDirNegX;
    return z > 0.0f ? kDirPosZ : kDirNegZ;
  }
  if (std::fabs(y) >= std::fabs(z)) return y > 0.0f ? kDirPosY : kDirNegY;
  return z > 0.0f ? kDirPosZ : kDirNegZ;
}

// Classifies the triangle by the sum of its vertex normals; the sum needs no scaling because
// DirectionOf normalises it. _normals must already be filled.
void GeometryGrouper::_SetTriangle(uint32_t t, const uint32_t* indices)
{
  GroupedTriangle& g = _triangles[t];
  float3 s = make_float3(0, 0, 0);
  for (int k = 0; k < 3; ++k) {
    g.v[k] = indices[3 * t + k];
    const float3 n = _normals[g.v[k]];
    s = make_float3(s.x + n.x, s.y + n.y, s.z + n.z);
  }
  g.aux[0] = g.aux[1] = g.aux[2] = g.aux[3] = 0.0f;
  g.direction = DirectionOf(s);
  // The triangle's place in the input, kept because grouping reorders _triangles.
  g.index = t;
  g.label = nullptr;
}

// Copies everything, so the caller's arrays may go afterwards. Colours are optional, but positions
// and normals need numVert elements each. Indices beyond the last full triangle are ignored.
// Existing groups are not rebuilt, so a grouping method must run next.
void GeometryGrouper::SetGeometry(const float3* positions, const uint32_t* colors, uint32_t numVert,
                                  const uint32_t* indices, uint32_t numIdx, const float3* normals)
{
  _positions.assign(positions, positions + numVert);
  if (colors != nullptr)
    _colors.assign(colors, colors + numVert);
  else
    _colors.clear();
  _normals.assign(normals, normals + numVert);
  _vertexRemap.assign(numVert, -1);
  _numVert = numVert;
  _numTri = numIdx / 3;
  _triangles.resize(_numTri);
  for (uint32_t t = 0; t < _numTri; ++t) _SetTriangle(t, indices);
}

// Each run of equal direction is labelled on its own, so triangles sharing a vertex but facing
// different ways end in different groups. The groups hold positions in the sorted _triangles, so
// reordering that array afterwards would invalidate them.
void GeometryGrouper::GroupByNormalDirection()
{
  // Connected components per direction, by union-find over 32-bit labels: a component keeps the
  // smallest label of what it joins, so groups come out in the order of their first triangle, and
  // there is no label limit to overflow.
  std::stable_sort(
      _triangles.begin(), _triangles.end(),
      [](const GroupedTriangle& a, const GroupedTriangle& b) { return a.direction > b.direction; });
  _groups.clear();
  std::vector<int32_t> vertexLabel(_numVert, -1);
  std::vector<uint32_t> parent;
  std::vector<uint32_t> triLabel(_numTri);
  // Returns the root label, pointing the visited labels at their grandparents on the way so that
  // later searches are shorter.
  auto find = [&](uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  size_t begin = 0;
  while (begin < _triangles.size()) {
    size_t end = begin;
    while (end < _triangles.size() && _triangles[end].direction == _triangles[begin].direction) ++end;
    // A vertex shared with an earlier direction still carries a label from that run, which would
    // index the parent list that is about to start again from empty.
    for (size_t t = begin; t < end; ++t)
      for (int k = 0; k < 3; ++k) vertexLabel[_triangles[t].v[k]] = -1;
    parent.clear();
    for (size_t t = begin; t < end; ++t) {
      const GroupedTriangle& tri = _triangles[t];
      // The smallest root among the triangle's labelled vertices, or -1 when none has a label and
      // a new component begins. With triangles (0,1,2) and (3,4,5) labelled 0 and 1, a third one
      // (2,3,6) finds 0 and 1 and takes 0.
      int64_t best = -1;
      for (int k = 0; k < 3; ++k) {
        const int32_t l = vertexLabel[tri.v[k]];
        if (l >= 0) {
          const uint32_t r = find(static_cast<uint32_t>(l));
          if (best < 0 || r < best) best = r;
        }
      }
      if (best < 0) {
        best = static_cast<int64_t>(parent.size());
        parent.push_back(static_cast<uint32_t>(best));
      }
      // Hangs the other roots under the smallest, in the example parent[1] = 0, so a root is the
      // lowest label of its component.
      for (int k = 0; k < 3; ++k) {
        const int32_t l = vertexLabel[tri.v[k]];
        if (l >= 0) {
          const uint32_t r = find(static_cast<uint32_t>(l));
          if (r != best) parent[r] = static_cast<uint32_t>(best);
        }
        vertexLabel[tri.v[k]] = static_cast<int32_t>(best);
      }
      triLabel[t] = static_cast<uint32_t>(best);
    }
    // A label stored early may have been joined to a smaller one by a later triangle, so the roots
    // are final only after the whole run.
    for (size_t t = begin; t < end; ++t) triLabel[t] = find(triLabel[t]);
    std::vector<size_t> order(end - begin);
    std::iota(order.begin(), order.end(), begin);
    // Stable, so triangles keep their relative order inside a component.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return triLabel[a] < triLabel[b]; });
    for (size_t i = 0; i < order.size(); ++i) {
      if (i == 0 || triLabel[order[i]] != triLabel[order[i - 1]]) _groups.emplace_back();
      _groups.back().push_back(static_cast<uint32_t>(order[i]));
    }
    begin = end;
  }
  // The old geometries were built from the previous groups. Each new group starts with an empty
  // slot.
  for (Geometry* g : _groupGeometries) delete g;
  _groupGeometries.assign(_groups.size(), nullptr);
}

// Triangles whose three vertices share an id from 0 to 65533 are grouped by that id. The others,
// with mixed, negative or larger ids, are grouped by the unit cell nearest their centroid.
void GeometryGrouper::GroupByVertexId(const int32_t* ids)
{
  // Larger than any id accepted below, so the mixed triangles sort behind all the others.
  constexpr uint32_t kMixed = 0xfffe;
  std::vector<uint32_t> node(_numTri);
  float minC[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f},
        maxC[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  for (uint32_t t = 0; t < _numTri; ++t) {
    GroupedTriangle& tri = _triangles[t];
    const int32_t a = ids[tri.v[0]], b = ids[tri.v[1]], c = ids[tri.v[2]];
    if (a == b && b == c && a >= 0 && a < static_cast<int32_t>(kMixed)) {
      node[t] = static_cast<uint32_t>(a);
      continue;
    }
    node[t] = kMixed;
    for (int k = 0; k < 3; ++k) {
      // The comparisons act as factors of 0 or 1 and select the component of axis k.
      const float s = (_positions[tri.v[0]].x * (k == 0) + _positions[tri.v[0]].y * (k == 1) +
                       _positions[tri.v[0]].z * (k == 2)) +
                      (_positions[tri.v[1]].x * (k == 0) + _positions[tri.v[1]].y * (k == 1) +
                       _positions[tri.v[1]].z * (k == 2)) +
                      (_positions[tri.v[2]].x * (k == 0) + _positions[tri.v[2]].y * (k == 1) +
                       _positions[tri.v[2]].z * (k == 2));
      tri.aux[k] = std::nearbyint(s / 3.0f);
      minC[k] = std::min(minC[k], tri.aux[k]);
      maxC[k] = std::max(maxC[k], tri.aux[k]);
    }
  }
  // Packs the cell into one number, as digits with the bases dimY and dimZ. With dimY = 4 and dimZ
  // = 5, cell (1, 2, 3) becomes (1 * 4 + 2) * 5 + 3 = 33. Cells keep separate keys while the
  // values are small enough for a float to hold them exactly. Without mixed triangles the
  // dimensions are meaningless, and nothing reads them.
  const float dimY = maxC[1] - minC[1] + 1.0f, dimZ = maxC[2] - minC[2] + 1.0f;
  for (uint32_t t = 0; t < _numTri; ++t)
    if (node[t] == kMixed)
      _triangles[t].aux[3] =
          (_triangles[t].aux[0] * dimY + _triangles[t].aux[1]) * dimZ + _triangles[t].aux[2];
  std::vector<uint32_t> order(_numTri);
  std::iota(order.begin(), order.end(), 0u);
  // Only mixed triangles compare by cell key; all other ties keep their previous order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (node[a] != node[b]) return node[a] < node[b];
    return node[a] == kMixed && _triangles[a].aux[3] < _triangles[b].aux[3];
  });
  std::vector<GroupedTriangle> sorted(_numTri);
  for (uint32_t i = 0; i < _numTri; ++i) sorted[i] = _triangles[order[i]];
  _triangles.swap(sorted);
  _groups.clear();
  for (uint32_t i = 0; i < _numTri; ++i) {
    // node is still indexed by the old positions and needs order, while _triangles has already
    // been rearranged and is read with i directly.
    const uint32_t n = node[order[i]];
    const bool fresh = i == 0 || n != node[order[i - 1]] ||
                       (n == kMixed && _triangles[i].aux[3] != _triangles[i - 1].aux[3]);
    if (fresh) _groups.emplace_back();
    _groups.back().push_back(i);
  }
  for (Geometry* g : _groupGeometries) delete g;
  _groupGeometries.assign(_groups.size(), nullptr);
}

// Counts a vertex once for each group that uses it, matching the copies CreateGroupGeometry makes.
// Two groups of one triangle each that share an edge give 6 vertices and 6 indices, though the
// mesh has 4 vertices.
void GeometryGrouper::_CountGroupVertsAndIndices(uint32_t& totalVerts, uint32_t& totalIndices) const
{
  totalVerts = totalIndices = 0;
  // Holds the last group that met the vertex, so nothing has to be cleared between groups.
  std::vector<uint32_t> seen(_numVert, 0xffffffffu);
  for (uint32_t g = 0; g < _groups.size(); ++g) {
    for (uint32_t t : _groups[g]) {
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = _triangles[t].v[k];
        if (seen[v] != g) {
          seen[v] = g;
          ++totalVerts;
        }
      }
      totalIndices += 3;
    }
  }
}

// Builds a compact mesh for one group, numbering vertices in the order its triangles first use
// them. The result is returned without being entered in _groupGeometries.
Geometry* GeometryGrouper::CreateGroupGeometry(uint32_t group, bool onGPU, GPUMemoryPool* geoPool,
                                               GPUMemoryPool* scratchPool)
{
  Geometry* g = new Geometry(onGPU, geoPool, scratchPool, _texelSize);
  // The numbering is per group. The table is a member, so calls on the same grouper must not
  // overlap.
  std::fill(_vertexRemap.begin(), _vertexRemap.end(), -1);
  std::vector<float3> pos, nor;
  std::vector<uint32_t> col, idx;
  float3 mx = make_float3(-3.4028235e38f, -3.4028235e38f, -3.4028235e38f);
  float3 mn = make_float3(3.4028235e38f, 3.4028235e38f, 3.4028235e38f);
  uint32_t direction = 0;
  for (uint32_t t : _groups[group]) {
    const GroupedTriangle& tri = _triangles[t];
    // The last triangle decides. Groups made by normal direction agree on it throughout; groups
    // made by vertex id may hold several directions.
    direction = tri.direction;
    for (int k = 0; k < 3; ++k) {
      const uint32_t v = tri.v[k];
      if (_vertexRemap[v] < 0) {
        _vertexRemap[v] = static_cast<int32_t>(pos.size());
        const float3 p = _positions[v];
        pos.push_back(p);
        nor.push_back(_normals[v]);
        if (!_colors.empty()) col.push_back(_colors[v]);
        mx = make_float3(std::max(mx.x, p.x), std::max(mx.y, p.y), std::max(mx.z, p.z));
        mn = make_float3(std::min(mn.x, p.x), std::min(mn.y, p.y), std::min(mn.z, p.z));
      }
      idx.push_back(static_cast<uint32_t>(_vertexRemap[v]));
    }
  }
  g->_direction = direction;
  // Needs the direction set just above, and may lower the texel size for this group alone.
  g->_SetMaxMin(mx, mn);
  g->_SetPositions(pos.data(), static_cast<uint32_t>(pos.size()));
  g->_SetNormals(nor.data(), static_cast<uint32_t>(nor.size()));
  g->_SetIndices(idx.data(), static_cast<uint32_t>(idx.size()));
  // Without colours the pointer is left alone, and MoveAllGeoDataToCPU takes a null pointer as the
  // sign that there are none.
  if (!col.empty()) g->_SetColors(col.data(), static_cast<uint32_t>(col.size()));
  return g;
}

// Copies the used part of each pool in one go instead of array by array. That works only if the
// host pools hand out ranges in the same sequence as the device pools did, so the geometries must
// have been filled in the order of _groupGeometries, and the totals must cover all they took.
void GeometryGrouper::MoveAllGeoDataToCPU(GPUMemoryPool* pool, uint32_t totalVerts, uint32_t totalIndices)
{
  namespace gpu = Quor::gpu;
  const std::string where = At("GeometryGrouper::MoveAllGeoDataToCPU", __LINE__);
  gpu::Stream streams[3];
  for (gpu::Stream& s : streams)
    Quor::CheckCudaError(gpu::StreamCreateWithFlags(&s, gpu::StreamNonBlocking),
                         "cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking)", where);
  for (Geometry* g : _groupGeometries) {
    if (g == nullptr || !g->_onGPU) continue;
    g->_onGPU = false;
    // Keeps ReleaseBuffers from calling delete[] on arrays that belong to the host pool.
    g->_poolBacked = true;
    const bool colors = g->_colors != nullptr;
    g->_positions = pool->MallocFloat3sHost(g->_numVert);
    g->_uvs = pool->MallocFloat2sHost(g->_numVert);
    // Indices before colours, as CreateGroupGeometry takes them on the device: both come from the
    // uint pool, and swapping them would make each pointer show the other's data.
    g->_indices = pool->MallocUintsHost(g->_numIdx);
    g->_colors = colors ? pool->MallocUintsHost(g->_numVert) : nullptr;
    g->_aabbMax = g->_aabbMin = nullptr;  // scratch memory of the retrieval
  }
  if (totalVerts > 0) {
    Quor::CheckCudaError(gpu::MemcpyAsync(pool->_float3HostPool, pool->_float3Pool,
                                          sizeof(float3) * totalVerts, gpu::MemcpyDeviceToHost, streams[0]),
                         "cudaMemcpyAsync(float3 host pool, float3 pool, totalVerts)", where);
    Quor::CheckCudaError(gpu::MemcpyAsync(pool->_float2HostPool, pool->_float2Pool,
                                          sizeof(float2) * totalVerts, gpu::MemcpyDeviceToHost, streams[1]),
                         "cudaMemcpyAsync(float2 host pool, float2 pool, totalVerts)", where);
  }
  if (totalVerts + totalIndices > 0)
    Quor::CheckCudaError(gpu::MemcpyAsync(pool->_uintHostPool, pool->_uintPool,
                                          sizeof(uint32_t) * (size_t(totalVerts) + totalIndices),
                                          gpu::MemcpyDeviceToHost, streams[2]),
                         "cudaMemcpyAsync(uint host pool, uint pool, totalIndices + totalVerts)", where);
  // The host pointers were set before any data arrived, so the geometries may be read only after
  // all three waits.
  for (gpu::Stream& s : streams) {
    Quor::CheckCudaError(gpu::StreamSynchronize(s), "cudaStreamSynchronize(stream)", where);
    Quor::CheckCudaError(gpu::StreamDestroy(s), "cudaStreamDestroy(stream)", where);
  }
}
