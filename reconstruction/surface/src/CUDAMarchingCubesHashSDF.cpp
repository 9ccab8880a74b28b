/*
 * Turns the voxel blocks of a scene into a triangle mesh and writes it as a model file, with
 * texture atlases if asked. Each extraction lists the occupied blocks, runs marching cubes or dual
 * marching cubes on the device into the shared buffers of m_data, and hands the result to
 * _AddGeometriesToData. Plain meshes go straight into m_exporter, while textured ones wait as
 * groupers, pools and raw textures until TexturingAndMergeGeo packs them. An export therefore runs
 * in the order ResetForExport, settings, extraction of one or more chunks, TexturingAndMergeGeo
 * when textured, then SaveMesh. Buffers and capacities that grew for one chunk are kept for the
 * next.
 */
#include "CUDAMarchingCubesHashSDF.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "DualMarchingCubes.h"
#include "DualMarchingCubesBackends.h"
#include "Geometry.h"
#include "MarchingCubesBackends.h"
#include "RawTexture.h"
#include "SceneVolumeManager.h"
#include "VoxelHashData.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorcore/PathUtil.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Stream.h"
#include "quorrecon/CudaSafeRelease.h"
#include "quorrecon/GPUMemoryPool.h"

namespace {

IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }
IEventHandler* StatusHandler() { return IEventHandlerManager::CreateHandlerManager()->GetHandler("Status"); }
void StatusInfo(unsigned code, const std::string& message)
{
  // With no handler registered under "Status" the message is dropped, so progress reporting never
  // affects an export.
  if (IEventHandler* s = StatusHandler()) s->Info(code, message, 2);
}

std::string Loc(const char* method, int line)
{
  // The line passed in must come from __LINE__ at the place of the error, which is why the macros
  // below expand it at the call and not in here.
  return std::string("CUDAMarchingCubesHashSDF::") + method + ":" + std::to_string(line);
}

// A failed launch ends the extraction through the error event, like a failed runtime call.
#define MC_LAUNCH(call, method) Quor::CheckCudaError((call), #call, Loc(method, __LINE__))
// The call's own source text goes into the error message, so the expression written inside the
// macro is what a user sees when it fails.
#define MC_CHECK(call, method) Quor::CheckCudaError((call), #call, Loc(method, __LINE__))

bool IsDirectory(const std::string& path)
{
  struct stat st {};
  // A path that does not exist or cannot be examined counts as no directory, and the callers then
  // try to create it. stat follows symbolic links, so a link to a directory passes.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Seconds(double s)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", s);
  return buf;
}

}  // namespace

// The exporter gets the sub-mesh limits that the split tests further down use, so the two have to
// change together. The device buffers are allocated before the first Reset, because the kernel
// writes into them.
CUDAMarchingCubesHashSDF::CUDAMarchingCubesHashSDF(const MarchingCubesParams& params)
    : m_params(params), m_exporter(true, kMaxSubMeshElements, kMaxSubMeshElements)
{
  m_data.allocate(m_params, true);
  m_data.updateParams(m_params);
  MC_LAUNCH(QUOR_GPU_CALL(mc, Reset(m_data)), "CUDAMarchingCubesHashSDF");
}

CUDAMarchingCubesHashSDF::~CUDAMarchingCubesHashSDF()
{
  m_data.free();
  Quor::Quor_CudaSafeFree(m_directory);
  Quor::Quor_CudaSafeFree(m_blockList);
  m_hashCache.Free();
  // The groupers' geometries may point into the pools' host halves: groupers first.
  for (GeometryGrouper* g : m_groupers) delete g;
  for (GPUMemoryPool* p : m_geoPools) delete p;
  for (GPUMemoryPool* p : m_texPools) delete p;
}

// Splits at the last slash: "out/room/scan" gives the folder "out/room/", the base name "scan" and
// the material file "scan.mtl". The path comes without an extension, since ".obj", ".ply" or an
// atlas number with ".png" is appended to it later. Without a slash the folder is empty.
void CUDAMarchingCubesHashSDF::SetExportPath(const std::string& path)
{
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    m_exportFolder.clear();
    m_exportBaseName = path;
  } else {
    m_exportFolder = path.substr(0, slash + 1);
    m_exportBaseName = path.substr(slash + 1);
  }
  m_exporter.SetMTLFileName(m_exportBaseName + ".mtl");
}

// Brings the object back to the state an export starts from, whatever way the last one ended. The
// mode flags are cleared here, so a caller has to set them after this call and before the first
// extraction.
void CUDAMarchingCubesHashSDF::ResetForExport()
{
  _ReleaseTexturedParts();
  m_exporter.Clear();
  m_reportProgress = m_withNormals = m_textured = m_saveAsObj = false;
  m_writeFailed = false;
  m_ownFiles.RollBack();  // what an export that ended by an exception left staged
  // A timer may still be running when an exception cut its section short, so the running mark is
  // cleared along with the sum.
  for (Timer* t : {&m_timerExtraction, &m_timerGrouping, &m_timerUnwrapping, &m_timerPacking,
                   &m_timerOutputBuffer, &m_timerFileIO}) {
    t->m_running = false;
    t->m_elapsed = 0.0;
  }
}

void CUDAMarchingCubesHashSDF::_ReleaseTexturedParts()
{
  // A textured export that failed part way (an atlas that could not be written raises its error) leaves
  // its groupers, pools and texture list behind: a later export would pair its own groups with them and
  // reach placements of textures it never packed. The groupers' geometries may point into the pools'
  // host halves: groupers first.
  for (GeometryGrouper* g : m_groupers) delete g;
  m_groupers.clear();
  for (GPUMemoryPool* p : m_geoPools) delete p;
  m_geoPools.clear();
  for (GPUMemoryPool* p : m_texPools) delete p;
  m_texPools.clear();
  // The raw textures may have their pixels in the pools just deleted, so both lists are emptied
  // with them and no later packing can reach a stale entry.
  m_textureManager.m_textures.clear();
  m_textureManager.m_taskingTextures.clear();
}

// Runs at the start of each extraction and again in SaveMesh, so a flag changed in between is
// still caught. Once m_saveAsObj is set the warning is not repeated.
void CUDAMarchingCubesHashSDF::_CheckExporterSetting()
{
  if (m_textured && !m_saveAsObj) {
    m_saveAsObj = true;
    DefaultHandler()->Warning(254, "Forcing saving model as .obj when extracting textured model.",
                              Loc("_CheckExporterSetting", __LINE__));
  }
}

void CUDAMarchingCubesHashSDF::_ReportProgress()
{
  // The base is the share of the chunks already done and the scale the share of one chunk. With 8
  // chunks the scale is 12.5, so chunk 3 (counted from 0) half done gives 12.5 * 0.5 + 37.5 =
  // 43.75, reported as 43. An event goes out only when the whole number changes, so calling this
  // for every group is cheap.
  float p = m_progressScale * m_progressFraction + m_progressBase;
  p = std::min(100.0f, std::max(0.0f, p));
  const int v = static_cast<int>(p);
  if (v != m_lastProgress) {
    m_lastProgress = v;
    StatusInfo(23, std::to_string(v));
  }
}

// Copies the volume's description and builds the directory that replaces hash probes in the
// kernels. The view borrows m_directory and the block list, so it holds only until the next call
// rebuilds them. With no blocks the directory stays null and the dimensions zero.
McVolumeView CUDAMarchingCubesHashSDF::_BuildView(const McBlockVolume& volume)
{
  // The directory over the bounding box of the listed blocks, one block of margin on the high side so
  // that the +x, +y, +z neighbours of every listed block resolve.
  McVolumeView view;
  view.sdf = volume.d_sdf;
  view.color = volume.d_color;
  view.blocks = volume.d_blocks;
  view.numBlocks = volume.numBlocks;
  view.numVoxels = volume.numVoxels;
  view.voxelSize = volume.voxelSize;
  view.colorSubdivision = volume.colorSubdivision;
  view.validWeight = volume.validWeight;
  if (volume.numBlocks > 0) {
    std::vector<int4> blocks(volume.numBlocks);
    MC_CHECK(Quor::gpu::Memcpy(blocks.data(), volume.d_blocks, sizeof(int4) * blocks.size(),
                               Quor::gpu::MemcpyDeviceToHost),
             "ExtractIsoSurface");
    int3 lo = make_int3(blocks[0].x, blocks[0].y, blocks[0].z), hi = lo;
    for (const int4& b : blocks) {
      lo = make_int3(std::min(lo.x, b.x), std::min(lo.y, b.y), std::min(lo.z, b.z));
      hi = make_int3(std::max(hi.x, b.x), std::max(hi.y, b.y), std::max(hi.z, b.z));
    }
    view.dirMin = lo;
    // The count from lo to hi is hi - lo + 1, and the margin adds one more. Blocks from x = -2 to
    // x = 3 give 3 + 2 + 2 = 7 entries, for the block coordinates -2 to 4.
    view.dirDim = make_int3(hi.x - lo.x + 2, hi.y - lo.y + 2, hi.z - lo.z + 2);
    const size_t cells = size_t(view.dirDim.x) * view.dirDim.y * view.dirDim.z;
    // The buffer only grows, so chunks of similar extent reuse it. A larger buffer is harmless
    // because the kernels index it by dirDim.
    if (cells > m_directorySize) {
      Quor::Quor_CudaSafeFree(m_directory);
      MC_CHECK(Quor::gpu::Malloc(&m_directory, sizeof(int32_t) * cells), "ExtractIsoSurface");
      m_directorySize = cells;
    }
    // Filling all bytes with 0xff makes each 32-bit entry -1, the mark for "no block". It has to
    // come before FillDirectory, which enters the listed blocks over it.
    MC_CHECK(Quor::gpu::Memset(m_directory, 0xff, sizeof(int32_t) * cells), "ExtractIsoSurface");
    MC_LAUNCH(QUOR_GPU_CALL(mc, FillDirectory(view, m_directory)), "ExtractIsoSurface");
    view.directory = m_directory;
  }

  m_view = view;
  return view;
}

// Meshes the listed blocks by marching cubes. The vertex pass is repeated with larger buffers
// until its output fits, and the triangles are made once from the pass that succeeded. The caller
// must have set volume.cache, which _ListBlocks leaves null.
void CUDAMarchingCubesHashSDF::ExtractIsoSurface(McBlockVolume& volume, float3 boxMin, float3 boxMax,
                                                 bool useBox)
{
  _CheckExporterSetting();
  m_timerExtraction.Start();
  volume.cache->AllocateVertCache(volume.numVoxels);
  m_params.m_boxMin = boxMin;
  m_params.m_boxMax = boxMax;
  m_params.m_useBox = useBox;

  const McVolumeView view = _BuildView(volume);
  mc::McLaunch launch;
  launch.vol = view;
  launch.cacheIdxOfVoxel = volume.cache->d_cacheIdxOfVoxel;
  // Each round starts from reset counters and an empty vertex cache, since an overflowing pass
  // leaves partial results. The launch takes the buffers and the cache pool anew inside the loop,
  // because growing either one replaces memory that the earlier copy still points to.
  for (;;) {
    MC_LAUNCH(QUOR_GPU_CALL(mc, Reset(m_data)), "ExtractIsoSurface");
    volume.cache->ResetHashVertIdxCacheCUDA();
    m_data.updateParams(m_params);
    launch.data = m_data;
    launch.cache = volume.cache->pool;
    MC_LAUNCH(QUOR_GPU_CALL(mc, Pass2(launch)), "ExtractIsoSurface");
    bool repeat = false;
    const uint32_t used = volume.cache->pool.GetNumValidCache(),
                   total = volume.cache->pool.GetTotalCacheSize();
    // A count that only equals the capacity already repeats the pass. Both limits are tested in
    // the same round, so one repeat can cure a full cache and full geometry buffers together.
    if (used >= total) {
      DefaultHandler()->Warning(22, "Too many occupied blocks in this chunk, doing re-allocate...",
                                Loc("ExtractIsoSurface", __LINE__));
      volume.cache->pool.Resize(static_cast<int>(total + kCacheGrowth));
      repeat = true;
    }
    const uint32_t points = m_data.getNumPoints(), indices = m_data.getNumIndices();
    if (points >= m_params.m_maxNumTriangles || indices >= m_params.m_maxNumTriangles) {
      DefaultHandler()->Warning(9, "Too many vertex/index in this chunk, doing re-allocate...",
                                Loc("ExtractIsoSurface", __LINE__));
      // The larger capacity is kept in m_params, so later chunks start with it and do not overflow
      // at the same size again. updateParams at the top of the loop brings the new limit to the
      // device.
      m_params.m_maxNumTriangles += kGeometryGrowth;
      m_data.freeGeoData();
      m_data.allocateGeoData(m_params.m_maxNumTriangles);
      repeat = true;
    }
    if (!repeat) break;
  }
  MC_LAUNCH(QUOR_GPU_CALL(mc, Triangulation(launch)), "ExtractIsoSurface");
  MC_LAUNCH(QUOR_GPU_CALL(mc, CheckMesh(m_data, m_data.getNumIndices())), "ExtractIsoSurface");
  m_timerExtraction.Stop();
  _AddGeometriesToData(volume);
}

// Converts the hash table's occupied entries into the plain block list the kernels read. The
// result points into m_blockList, so the next call overwrites the list of an earlier result. The
// buffer is reallocated only when more blocks come than it has held before.
McBlockVolume CUDAMarchingCubesHashSDF::_ListBlocks(const McHashVolume& hash)
{
  const uint32_t n = hash.numOccupiedBlocks;
  if (n > m_blockListSize) {
    Quor::Quor_CudaSafeFree(m_blockList);
    MC_CHECK(Quor::gpu::Malloc(&m_blockList, sizeof(int4) * n), "ExtractIsoSurface");
    m_blockListSize = n;
  }
  if (n > 0)
    MC_LAUNCH(QUOR_GPU_CALL(mc, ListOccupiedBlocks(hash.d_hash, hash.d_occupiedBlocks, n, m_blockList)),
              "ExtractIsoSurface");
  McBlockVolume volume;
  volume.d_sdf = hash.d_sdf;
  volume.d_color = hash.d_color;
  // Without a colour pointer the subdivision is forced to 0, so the two fields cannot disagree
  // about whether there is colour.
  volume.colorSubdivision = hash.d_color != nullptr ? hash.colorSubdivision : 0;
  volume.d_blocks = m_blockList;
  volume.numBlocks = n;
  // A block has 8 * 8 * 8 = 512 voxels. The product covers the whole block pool and not just the
  // listed blocks, because the vertex cache is indexed by a voxel's place in the pool: a pool of
  // 1000 blocks gives 512000.
  volume.numVoxels = hash.numSDFBlocks * 512u;
  volume.voxelSize = hash.voxelSize;
  volume.validWeight = hash.validWeight;
  return volume;
}

void CUDAMarchingCubesHashSDF::ExtractIsoSurface(const McHashVolume& hash, float3 boxMin, float3 boxMax,
                                                 bool useBox)
{
  ExtractIsoSurface(hash, boxMin, boxMax, useBox, nullptr);
}

void CUDAMarchingCubesHashSDF::ExtractIsoSurface(const McHashVolume& hash, float3 boxMin, float3 boxMax,
                                                 bool useBox, VertexCacheStore* cache)
{
  McBlockVolume volume = _ListBlocks(hash);
  if (cache == nullptr) {
    // The own cache was sized for one particular block pool. When a volume with another pool size
    // arrives it is freed, so that AllocateVertCache makes one that fits; a size of 0 means there
    // is none yet.
    if (m_hashCache.numVoxels != 0 && m_hashCache.numVoxels != volume.numVoxels) m_hashCache.Free();
    cache = &m_hashCache;
  }
  volume.cache = cache;
  // A box whose corners are all exactly zero counts as "no box", even when useBox is set, and the
  // whole volume is meshed.
  const bool zero =
      boxMin.x == 0 && boxMin.y == 0 && boxMin.z == 0 && boxMax.x == 0 && boxMax.y == 0 && boxMax.z == 0;
  ExtractIsoSurface(volume, boxMin, boxMax, useBox && !zero);
}

// Lists the occupied blocks of the scene and describes its hash for the extraction. The result
// only borrows the pointers of the scene and of the occupied list, so it must be used before
// either is changed or listed again.
McHashVolume HashVolumeOf(const SceneData& scene, OccupiedBlocksData& occupied,
                          const SceneVolumeManager& volume)
{
  // The length is reset first, so that the count read after the listing belongs to this listing
  // alone.
  occupied.ResetLength();
  GetOccupiedBlocksDataCUDA(scene, volume, occupied);
  McHashVolume hash;
  hash.d_hash = scene.d_hash;
  hash.d_occupiedBlocks = occupied.d_occupiedBlocks;
  hash.numOccupiedBlocks = occupied.GetNumOccupiedBlocks();
  hash.d_sdf = scene.d_SDFBlocks;
  // Colour needs all three: the volume's setting, an allocated colour pool and a positive
  // subdivision. If one is missing the mesh is made without colour and not from unusable data.
  const bool color =
      volume.m_colorInformation && scene.d_colorBlocks != nullptr && volume.m_colorSubdivision > 0;
  hash.d_color = color ? scene.d_colorBlocks : nullptr;
  hash.colorSubdivision = color ? volume.m_colorSubdivision : 0;
  hash.numSDFBlocks = volume.m_numSDFBlocks;
  hash.voxelSize = volume.m_voxelSize;
  hash.validWeight = volume.m_validIntegrationWeight;
  return hash;
}

void CUDAMarchingCubesHashSDF::ExtractIsoSurface(SceneData& scene, OccupiedBlocksData& occupied,
                                                 const SceneVolumeManager& volume, float3 boxMin,
                                                 float3 boxMax, bool useBox)
{
  const McHashVolume hash = HashVolumeOf(scene, occupied, volume);

  // The vertex cache lives with the scene, which frees it with its other buffers.
  ExtractIsoSurface(hash, boxMin, boxMax, useBox, &scene.m_vertexCache);
}

// Meshes a volume larger than device memory in cubes with sides of 4 world units. Everything is
// streamed out to the host first, then each cube is streamed in, meshed into the export and
// streamed out again. At the end the surroundings of the given centre return to the device, also
// after a cancel, so the live volume can go on.
void CUDAMarchingCubesHashSDF::ExtractIsoSurfaceAllChunks(SceneVolumeManager& volume,
                                                          OccupiedBlocksData& occupied, float3 centre,
                                                          float radius)
{
  IEventHandler* def = DefaultHandler();
  if (m_chunkDmc == nullptr && m_options.useDualMarchingCube) {
    // A dual marching cubes export that finds no object of the engine's makes one for the export.
    CUDADualMarchingCubes own(m_options.dmc);
    // This call sets m_chunkDmc and then enters this function again, where the test above fails
    // and the loop below runs with that object.
    ExtractDualMarchingCubesAllChunks(volume, occupied, own, centre, radius);
    return;
  }
  volume.StreamOutAll();
  // The box of the stored chunks, in chunk indices, over the volume's host chunk grid.
  const HashParams& grid = volume.GetHashParams();
  const int3 gmin = grid.m_streamingMinGridPos;
  const int3 gmax =
      make_int3(gmin.x + grid.m_streamingGridDimensions.x, gmin.y + grid.m_streamingGridDimensions.y,
                gmin.z + grid.m_streamingGridDimensions.z);
  // The box starts inverted and closes around the chunks found. If none is stored it stays
  // inverted, and for a grid of two or more chunks a side each span below is negative, so the cube
  // counts fall below zero and the loops are skipped.
  int3 lo = gmax, hi = gmin;
  for (int x = gmin.x; x < gmax.x; ++x)
    for (int y = gmin.y; y < gmax.y; ++y)
      for (int z = gmin.z; z < gmax.z; ++z) {
        if (!volume.IsChunkOnHost(make_int3(x, y, z))) continue;
        lo = make_int3(std::min(lo.x, x), std::min(lo.y, y), std::min(lo.z, z));
        hi = make_int3(std::max(hi.x, x), std::max(hi.y, y), std::max(hi.z, z));
      }
  const float3 e = grid.m_streamingVoxelExtents;
  // Chunks are centred on index times extent, hence the half extent on both sides. With an extent
  // of 1 and chunks -2 to 2 the box runs from -2.5 to 2.5; the span of 5 gives floor(1.25) = 1,
  // and the loops run to nx inclusive, so two cubes cover -2.5 to 5.5.
  const float3 low = make_float3(lo.x * e.x - e.x / 2, lo.y * e.y - e.y / 2, lo.z * e.z - e.z / 2);
  const float3 high = make_float3(hi.x * e.x + e.x / 2, hi.y * e.y + e.y / 2, hi.z * e.z + e.z / 2);
  const int nx = static_cast<int>(std::floor((high.x - low.x) * 0.25f));
  const int ny = static_cast<int>(std::floor((high.y - low.y) * 0.25f));
  const int nz = static_cast<int>(std::floor((high.z - low.z) * 0.25f));
  const bool any = nx >= 0 && ny >= 0 && nz >= 0;
  const int total = any ? (nx + 1) * (ny + 1) * (nz + 1) : 0;
  // No real percentage equals -1, so the first report goes out even when it is 0.
  m_lastProgress = -1;
  m_progressBase = 0.0f;
  m_progressScale = total > 0 ? 100.0f / static_cast<float>(total) : 100.0f;
  int c = 0;
  bool cancelled = false;
  for (int i = 0; any && i <= nx && !cancelled; ++i)
    for (int j = 0; j <= ny && !cancelled; ++j)
      for (int k = 0; k <= nz; ++k, ++c) {
        // The break leaves the innermost loop only; the two outer loops end through their own test
        // of the flag. The check comes before streaming in, so a cancelled export leaves no cube
        // behind on the device.
        if ((cancelled = m_cancelled && m_cancelled())) break;
        const float3 m = make_float3(low.x + 4.0f * i, low.y + 4.0f * j, low.z + 4.0f * k);
        const float3 M = make_float3(m.x + 4.0f, m.y + 4.0f, m.z + 4.0f);
        m_progressFraction = 0.0f;
        m_progressBase = static_cast<float>(c) * m_progressScale;
        if (m_chunkDmc == nullptr || m_reportProgress) _ReportProgress();
        def->Info(0, "Extracting For Chunk: " + std::to_string(c + 1) + "/" + std::to_string(total), 2);
        // Every stored chunk of the cube and one chunk around it (every label: -1 meets any mask).
        volume.StreamInBox(make_float3(m.x - e.x, m.y - e.y, m.z - e.z),
                           make_float3(M.x + e.x, M.y + e.y, M.z + e.z), -1);
        // Each cell belongs to the cube that holds its origin voxel, so cubes that tile space never mesh
        // a cell twice; the blocks streamed in around the cube supply the cells' far corners.
        if (m_chunkDmc != nullptr)
          _ExtractDualMarchingCubes(HashVolumeOf(volume.GetSceneData(), occupied, volume), *m_chunkDmc,
                                    make_float3(m.x + 2, m.y + 2, m.z + 2), &m, &M);
        else
          ExtractIsoSurface(volume.GetSceneData(), occupied, volume, m, M, true);
        volume.StreamOutAll();
      }
  volume.StreamInToDevice(centre, radius);
  if (cancelled) return;
  if (m_chunkDmc == nullptr || m_reportProgress) StatusInfo(23, "100");
}

// Adds one mesh to the exporter, skipping colours or normals given as null. The index values count
// from the piece's own first vertex, so its vertices and indices have to be appended together.
void CUDAMarchingCubesHashSDF::_AppendPiece(const float3* p, const uint32_t* c, const float3* n,
                                            uint32_t numVert, const uint32_t* idx, uint32_t numIdx)
{
  m_exporter.AppendPositions(p, numVert);
  if (c != nullptr) m_exporter.AppendColors(c, numVert);
  if (n != nullptr) m_exporter.AppendNormals(n, numVert);
  m_exporter.AppendIndices(idx, numIdx, true, true);
}

// Fetches the mesh from the device, drops closed triangles and the reserved vertex, and passes the
// rest on: to the texturing when m_textured is set, otherwise to the exporter. H holds host copies
// that have to be freed on each way out.
void CUDAMarchingCubesHashSDF::_AddGeometriesToData(const McBlockVolume& /*volume*/)
{
  m_timerOutputBuffer.Start();
  MarchingCubesData H;
  m_data.copyToCPU(H);
  const uint32_t rawPoints = *H.d_numPoints;
  const uint32_t I = *H.d_numIndices;
  // The minimum keeps the unsigned subtraction from wrapping. With 12 indices of which 3 are
  // closed, 9 are kept and t is 3.
  const uint32_t kept = I - std::min(I, *H.d_numCloseIndices);
  const uint32_t t = kept / 3;
  if (t >= m_params.m_maxNumTriangles) {
    H.free();
    m_timerOutputBuffer.Stop();
    DefaultHandler()->Error(
        9, "Assertion Failed: Produced triangle exceeds setting s_marchingCubesMaxNumTriangles",
        Loc("_AddGeometriesToData", __LINE__));
    return;
  }
  if (t == 0) {
    H.free();
    m_timerOutputBuffer.Stop();
    return;
  }
  // Vertex 0 is the reserved "none": the mesh starts at vertex 1.
  const uint32_t V = rawPoints - kFirstVertexIndex;
  std::vector<float3> positions(H.d_positons + kFirstVertexIndex, H.d_positons + rawPoints);
  std::vector<uint32_t> colors(H.d_colors + kFirstVertexIndex, H.d_colors + rawPoints);
  std::vector<uint32_t> indices;
  indices.reserve(kept);
  for (uint32_t k = 0; k + 2 < I; k += 3) {
    if (H.d_meshIndices[k] == 0) continue;
    for (int j = 0; j < 3; ++j) indices.push_back(H.d_meshIndices[k + j] - kFirstVertexIndex);
  }
  std::vector<float3> normals;
  // Texturing needs normals for grouping even when none were asked for. They are computed on the
  // device buffers, which still hold the reserved vertex and the closed triangles, so the kernel
  // gets the raw counts and vertex 0 is dropped only on copying.
  if (m_textured || m_withNormals) {
    m_data.allocateNormals();
    MC_LAUNCH(QUOR_GPU_CALL(mc, ComputeNormals(m_data, rawPoints, I)), "_AddGeometriesToData");
    m_data.copyNormalToCPU(H);
    Quor::Quor_CudaSafeFree(m_data.d_normal);
    normals.assign(H.d_normal + kFirstVertexIndex, H.d_normal + rawPoints);
    delete[] H.d_normal;
    H.d_normal = nullptr;
  }
  H.free();
  m_progressFraction = 0.0f;
  const uint32_t numIdx = static_cast<uint32_t>(indices.size());
  if (m_textured) {
    _TexturedRetrieval(positions, colors, indices, normals);
    m_timerOutputBuffer.Stop();
    return;
  }
  const float3* n = normals.empty() ? nullptr : normals.data();
  // Only .obj output is divided; a .ply mesh goes in whole. The thresholds match those of
  // Geometry::Split: above or at 65530 it returns pieces, below it returns none. A looser test
  // here would therefore lose the mesh without a word.
  if (m_saveAsObj && (t >= kMaxSubMeshElements || V >= kMaxSubMeshElements)) {
    DefaultHandler()->Warning(10,
                              "A Single geometry with: #vert = " + std::to_string(V) +
                                  ", #tri = " + std::to_string(t) + ", dividing...",
                              Loc("_AddGeometriesToData", __LINE__));
    Geometry whole(false, nullptr, nullptr, m_options.texelSize);
    whole._SetPositions(positions.data(), V);
    whole._SetColors(colors.data(), V);
    whole._SetIndices(indices.data(), numIdx);
    if (n != nullptr) whole._SetNormals(n, V);
    std::vector<Geometry*> pieces;
    whole.Split(pieces);
    // The pieces are read after the whole mesh has let go of its buffers, so Split has to give
    // them buffers of their own.
    whole.ReleaseBuffers();
    for (Geometry* g : pieces) {
      _AppendPiece(g->_positions, g->_colors, g->_normals, g->_numVert, g->_indices, g->_numIdx);
      delete g;
    }
  } else {
    _AppendPiece(positions.data(), colors.data(), n, V, indices.data(), numIdx);
  }
  m_timerOutputBuffer.Stop();
}

namespace {

// Groups are dealt out to the streams by index modulo this number, so groups 3 and 13 share a
// stream and run in order, while neighbouring groups can overlap.
constexpr int kTextureStreams = 10;

// Frees the device halves of a pool; its pinned host halves stay.
void ReleaseDeviceHalves(GPUMemoryPool& pool)
{
  Quor::Quor_CudaSafeFree(pool._uchar3Pool);
  Quor::Quor_CudaSafeFree(pool._ucharPool);
  Quor::Quor_CudaSafeFree(pool._float3Pool);
  Quor::Quor_CudaSafeFree(pool._float2Pool);
  Quor::Quor_CudaSafeFree(pool._uintPool);
  // The sizes and fill marks are zeroed with the pointers, so the pool no longer claims device
  // memory. Data still needed has to be on the host before this runs.
  pool._numUChar3 = pool._numUChar = pool._numFloat3 = pool._numFloat2 = pool._numUint = 0;
  pool._usedUChar3 = pool._usedUChar = pool._usedFloat3 = pool._usedFloat2 = pool._usedUint = 0;
}

}  // namespace

// Moves the pixels of all device textures with one copy. That works only if the textures stand in
// the list in the order they were drawn from the device pool: after one of 64 x 32 texels the next
// begins at texel 2048 in both halves. totalTexels has to be the sum of their areas.
void TextureManager::MoveAllTaskingTexturesToCPU(GPUMemoryPool* texPool, uint32_t totalTexels)
{
  namespace gpu = Quor::gpu;
  const std::string where = Loc("MoveAllTaskingTexturesToCPU", __LINE__);
  gpu::Stream stream;
  MC_CHECK(gpu::StreamCreateWithFlags(&stream, gpu::StreamNonBlocking), "MoveAllTaskingTexturesToCPU");
  for (RawTexture* t : m_taskingTextures) {
    if (!t->_onGPU) continue;
    t->_onGPU = false;
    t->_poolBacked = true;
    // The pointer is set before the pixels arrive; they may be read only after the stream is
    // synchronised below.
    t->_color = reinterpret_cast<uint8_t*>(texPool->MallocUC3sHost(t->_width * t->_height));
    t->_status = nullptr;  // device pool memory
    t->_d_width = t->_d_height = nullptr;
  }
  if (totalTexels > 0)
    Quor::CheckCudaError(gpu::MemcpyAsync(texPool->_uchar3HostPool, texPool->_uchar3Pool,
                                          sizeof(uchar3) * totalTexels, gpu::MemcpyDeviceToHost, stream),
                         "cudaMemcpyAsync(texPool->_uchar3HostPool, texPool->_uchar3Pool, totalTexels, "
                         "cudaMemcpyDeviceToHost, stream)",
                         where);
  Quor::CheckCudaError(gpu::StreamSynchronize(stream), "cudaStreamSynchronize(stream)", where);
  Quor::CheckCudaError(gpu::StreamDestroy(stream), "cudaStreamDestroy(stream)", where);
}

// Prepares one chunk for texturing: groups the triangles by normal direction, unwraps each group,
// and fills a raw texture for each. The grouper and the two pools are kept in member lists,
// because the results are needed until TexturingAndMergeGeo; the scratch pool ends with this call.
void CUDAMarchingCubesHashSDF::_TexturedRetrieval(const std::vector<float3>& positions,
                                                  const std::vector<uint32_t>& colors,
                                                  const std::vector<uint32_t>& indices,
                                                  const std::vector<float3>& normals)
{
  namespace gpu = Quor::gpu;
  IEventHandler* def = DefaultHandler();
  const bool onGPU = m_options.extractionOnGPU;
  gpu::Stream streams[kTextureStreams];
  for (gpu::Stream& st : streams)
    MC_CHECK(gpu::StreamCreateWithFlags(&st, gpu::StreamNonBlocking), "_TexturedRetrieval");
  GPUMemoryPool* geoPool = new GPUMemoryPool();
  m_geoPools.push_back(geoPool);
  GPUMemoryPool* texPool = new GPUMemoryPool();
  m_texPools.push_back(texPool);
  GPUMemoryPool scratch;
  GeometryGrouper* grouper = new GeometryGrouper(m_options.texelSize);
  m_groupers.push_back(grouper);
  def->Info(0, "\tDoing grouping...", 1);
  m_timerGrouping.Start();
  grouper->SetGeometry(positions.data(), colors.data(), static_cast<uint32_t>(positions.size()),
                       indices.data(), static_cast<uint32_t>(indices.size()), normals.data());
  grouper->GroupByNormalDirection();
  m_timerGrouping.Stop();
  const uint32_t g = static_cast<uint32_t>(grouper->_groups.size());
  m_numGroupsTotal += static_cast<int32_t>(g);
  def->Info(0, "\tDone, # of groups: " + std::to_string(g), 1);
  // The device pools are sized once from exact totals, so that no group allocates.
  const bool device = onGPU && g > 0;
  uint32_t Vg = 0, Ig = 0;
  if (device) {
    grouper->_CountGroupVertsAndIndices(Vg, Ig);
    geoPool->InitFloat3Pool(Vg);
    geoPool->InitFloat2Pool(Vg);
    // Colours take one entry for each vertex and indices one for each index, and both come from
    // this pool.
    geoPool->InitUintPool(Vg + Ig);
    geoPool->InitFloat3HostPool(Vg);
    geoPool->InitFloat2HostPool(Vg);
    geoPool->InitUintHostPool(Vg + Ig);
    scratch.InitFloat3Pool(2 * g);
    // This bounds the sum over the groups of their vertices divided by 256, each rounded up.
    // Groups of 300 and 10 vertices need 2 + 1 = 3 entries, and (255 * 2 + 310) / 256 is also 3.
    scratch.InitFloat2Pool((255 * g + Vg) / 256);
    scratch.InitFloat2HostPool((255 * g + Vg) / 256);
  }
  // Each group counts twice, once when unwrapped and once when textured. With 50 groups a step is
  // 0.01, so the first loop ends at one half and the second at the whole of this chunk's share.
  const float step = g > 0 ? 1.0f / (2.0f * static_cast<float>(g)) : 0.0f;
  def->Info(0, "\tUnwrapping UV...", 1);
  m_timerUnwrapping.Start();
  uint32_t texels = 0;
  for (uint32_t i = 0; i < g; ++i) {
    m_progressFraction += step;
    _ReportProgress();
    if (grouper->_groupGeometries[i] == nullptr)
      grouper->_groupGeometries[i] = grouper->CreateGroupGeometry(i, device, geoPool, &scratch);
    Geometry* geo = grouper->_groupGeometries[i];
    if (geo->_onGPU)
      geo->_UnwrapUVCUDA(streams[i % kTextureStreams]);
    else
      geo->_UnwrapUV();
    // The texture size of a group is known only after unwrapping. Unwrapping all groups first
    // gives the exact total the texture pools are sized with, which is why the textures are filled
    // in a second loop.
    texels += geo->_texWidth * geo->_texHeight;
  }
  m_timerUnwrapping.Stop();
  if (device) {
    texPool->InitUChar3Pool(texels);
    texPool->InitUCharPool(texels);
    texPool->InitFloat3Pool(texels);
    // One entry for each texel holds the count of the device fill, and two for each group hold the
    // copies of its width and height.
    texPool->InitUintPool(texels + 2 * g);
    texPool->InitUChar3HostPool(texels);
    texPool->InitUintHostPool(2 * g);
  }
  def->Info(0, "\tExtracting Texture...", 1);
  for (uint32_t i = 0; i < g; ++i) {
    m_progressFraction += step;
    _ReportProgress();
    m_textureManager.AddTexture(
        grouper->_groupGeometries[i]->_ExtractRawTexture(&m_view, texPool, streams[i % kTextureStreams]));
  }
  // The fills are still running on several streams here; all must have ended before the bulk
  // copies read the pools.
  MC_CHECK(gpu::DeviceSynchronize(), "_TexturedRetrieval");
  if (device) {
    grouper->MoveAllGeoDataToCPU(geoPool, Vg, Ig);
    m_textureManager.MoveAllTaskingTexturesToCPU(texPool, texels);
  }
  // The finished textures stay listed in m_textures for packing. Clearing the working list keeps
  // the next chunk from moving them again out of a different pool.
  m_textureManager.m_taskingTextures.clear();
  ReleaseDeviceHalves(*geoPool);
  ReleaseDeviceHalves(*texPool);
  for (gpu::Stream& st : streams) {
    MC_CHECK(gpu::StreamSynchronize(st), "_TexturedRetrieval");
    MC_CHECK(gpu::StreamDestroy(st), "_TexturedRetrieval");
  }
}

// Packs the raw textures of all chunks into atlases, writes these as staged images, then moves
// each group's UVs into its atlas and appends the group to the exporter. A cancel or a failed
// image leaves through abandon with an empty exporter.
void CUDAMarchingCubesHashSDF::TexturingAndMergeGeo()
{
  IEventHandler* def = DefaultHandler();
  const bool gatherByAtlas = m_options.gatherMeshesByTex;
  m_timerPacking.Start();
  def->Info(0, "Compacting Textures...", 2);
  TexturePacker packer;
  const std::vector<RawTexture*> textures = m_textureManager.m_textures;
  m_textureManager.m_textures.clear();
  if (!packer.PackRawTextures(textures)) {
    // Error 17 has been raised; a handler that returns gets no model of unplaced textures.
    _ReleaseTexturedParts();
    return;
  }
  const auto cancelled = [this] { return m_cancelled && m_cancelled(); };
  def->Info(0, "Packed to #AtlasTexture = " + std::to_string(packer._bins.size()) + ", saving to png...", 1);
  const std::string folder = Util::GetDirectory(m_exportFolder + m_exportBaseName);
  if (!folder.empty() && !IsDirectory(folder)) Util::CreateDirectories(folder);
  // The atlases are written beside their names; they take them together with the model (SaveMesh).
  Quor::FileSetWriter& files = m_files ? *m_files : m_ownFiles;
  m_writeFailed = false;
  std::vector<std::string> written;
  // A cancel or a failed atlas before the model is complete: the atlases written for it go again, and
  // no model is made.
  const auto abandon = [&] {
    for (const std::string& path : written) files.Drop(path);
    m_exporter.Clear();
    _ReleaseTexturedParts();
  };
  for (uint32_t i = 0; i < packer._bins.size(); ++i) {
    if (cancelled()) return abandon();
    RawTexture* atlas = packer._atlases[i] != nullptr ? packer._atlases[i] : packer.CreateAtlasTexture(i);
    // The path is noted before the image is saved, so abandon also drops the one whose writing
    // failed. The number in the name is the bin index, which the material names below use as well.
    written.push_back(m_exportFolder + m_exportBaseName + std::to_string(i) + ".png");
    const bool saved = atlas->SaveToFile(written.back(), files.Stage(written.back()));
    // An atlas can hold up to 2048 * 2048 * 3 = 12582912 bytes of colour, so its pixels go as soon
    // as they are written.
    atlas->Release();
    if (!saved) {
      def->Info(0, "Export Textures: an atlas could not be written, no model written.", 2);
      m_writeFailed = true;
      return abandon();
    }
  }
  m_timerPacking.Stop();
  // The raw textures' pixels have been copied into the atlases by now, and nothing below reads
  // them again.
  for (GPUMemoryPool* p : m_texPools) delete p;
  m_texPools.clear();
  def->Info(0, "Exporting Output Model Files....", 1);

  struct Entry {
    uint32_t grouper, group;
    const TexturePlacement* placement;
  };
  std::vector<Entry> entries;
  size_t running = 0;
  // Placements are matched to groups by position alone: grouper by grouper and group by group, the
  // order in which _TexturedRetrieval handed over the textures. If the first grouper has 3 groups,
  // group 0 of the second takes placement 3. Changing either order would put wrong textures on the
  // groups.
  for (uint32_t j = 0; j < m_groupers.size(); ++j)
    for (uint32_t k = 0; k < m_groupers[j]->_groups.size(); ++k)
      entries.push_back(
          Entry{j, k, running < packer._placements.size() ? packer._placements[running++] : nullptr});
  // Sorting by bin brings the groups of one atlas together, so each atlas needs one sub-mesh. The
  // sort is stable and keeps the groups within an atlas in their extraction order.
  if (gatherByAtlas)
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.placement->binIndex < b.placement->binIndex;
    });
  // No bin has the index -1, so the first piece opens a sub-mesh when gathering.
  int currentAtlas = -1;
  for (const Entry& e : entries) {
    if (cancelled()) return abandon();
    const std::string material = m_exportBaseName + std::to_string(e.placement->binIndex);
    GeometryGrouper* grouper = m_groupers[e.grouper];
    if (grouper->_groupGeometries[e.group] == nullptr)
      grouper->_groupGeometries[e.group] = grouper->CreateGroupGeometry(e.group, false, nullptr, nullptr);
    Geometry* geo = grouper->_groupGeometries[e.group];
    // The UVs are moved into the atlas before any division, so the pieces made by Split already
    // carry the final coordinates.
    if (geo->_onGPU)
      geo->_UpdateAtlasUVCUDA(e.placement->node->x, e.placement->node->y, e.placement->atlasWidth,
                              e.placement->atlasHeight);
    else
      geo->_UpdateAtlasUV(e.placement->node->x, e.placement->node->y, e.placement->atlasWidth,
                          e.placement->atlasHeight);
    std::vector<Geometry*> pieces;
    const uint32_t tris = geo->_numIdx / 3;
    const bool split = tris >= kMaxSubMeshElements || geo->_numVert >= kMaxSubMeshElements;
    if (split) {
      def->Warning(10,
                   "A Single geometry with: #vert = " + std::to_string(geo->_numVert) +
                       ", #tri = " + std::to_string(tris) + ", dividing...",
                   Loc("TexturingAndMergeGeo", __LINE__));
      geo->Split(pieces);
      // After a division the pieces belong to this loop and are deleted in it. An undivided
      // geometry stays with its grouper, which is deleted after the loop, so only its buffers are
      // released here.
      geo->ReleaseBuffers();
    } else {
      pieces.push_back(geo);
    }
    for (Geometry* piece : pieces) {
      // The material starts at the piece's first triangle, so the count is taken before its
      // indices are appended: 900 indices already present give triangle 300.
      const int firstTriangle = static_cast<int>(m_exporter.GetNumIndices() / 3);
      if (!gatherByAtlas) {
        m_exporter.AssignMaterial(material, firstTriangle);
      } else if (static_cast<int>(e.placement->binIndex) != currentAtlas) {
        m_exporter.NewSubMesh("");
        currentAtlas = e.placement->binIndex;
        m_exporter.AssignMaterial(material, firstTriangle);
      }
      m_exporter.AppendPositions(piece->_positions, piece->_numVert);
      m_exporter.AppendUVs(piece->_uvs, piece->_numVert);
      if (m_withNormals && piece->_normals != nullptr)
        m_exporter.AppendNormals(piece->_normals, piece->_numVert);
      m_exporter.AppendIndices(piece->_indices, piece->_numIdx, true, true);
      piece->ReleaseBuffers();
      if (split) delete piece;
    }
  }
  for (GeometryGrouper* g : m_groupers) delete g;
  m_groupers.clear();
  for (GPUMemoryPool* p : m_geoPools) delete p;
  m_geoPools.clear();
}

// Writes the collected mesh under the export path and puts it in place together with the atlases
// staged earlier. An empty mesh ends the call without a file.
void CUDAMarchingCubesHashSDF::SaveMesh()
{
  _CheckExporterSetting();
  IEventHandler* def = DefaultHandler();
  const std::string p = m_exportFolder + m_exportBaseName;
  const std::string dir = Util::GetDirectory(p);
  if (!dir.empty() && !IsDirectory(dir)) Util::CreateDirectories(dir);
  StatusInfo(25, "0");
  m_exporter.ClearNormals();
  def->Info(0, "Num of Vertex: " + std::to_string(m_exporter.GetNumPositions()), 1);
  StatusInfo(25, "10");
  m_timerFileIO.Start();
  if (m_exporter.GetNumPositions() == 0) {
    m_timerFileIO.Stop();
    def->Info(0, "Save Mesh: No triangles, abort.", 2);
    return;
  }
  def->Info(0, "Saving Mesh File...", 2);
  Quor::FileSetWriter& files = m_files ? *m_files : m_ownFiles;
  m_exporter.SetWriteCancelCheck(m_cancelled);
  m_exporter.SetFileSet(&files);
  // The exporter holds a pointer to the file set and a copy of or reference to the cancel check
  // only for this call; the destructor takes both back on each return and when writing throws.
  struct Unset {
    ModelExporter& exporter;
    ~Unset()
    {
      exporter.SetWriteCancelCheck(nullptr);
      exporter.SetFileSet(nullptr);
    }
  } unset{m_exporter};
  m_exporter.WriteFile(p, Quor::COORDSYS_MIRROR_Z, m_targetCoordSys, m_saveAsObj);
  // The model, its MTL file and the atlases take their names together, once all are whole.
  std::string why;
  // Commit is reached only if the write was neither cancelled nor failed, because the conditions
  // are tested from left to right. A failed commit is then handled like a failed write below.
  if (!m_exporter.LastWriteCancelled() && !m_exporter.LastWriteFailed() && !files.Commit(&why)) {
    def->Warning(18, "Save Mesh: " + why, Loc("SaveMesh", __LINE__));
    m_writeFailed = true;
  }
  if (m_exporter.LastWriteFailed()) m_writeFailed = true;
  if (m_exporter.LastWriteCancelled() || m_writeFailed) {
    // No model: the atlases written for it go too, and the earlier files stay as they were.
    files.RollBack();
    m_timerFileIO.Stop();
    def->Info(0, m_writeFailed ? "Save Mesh: the files could not be written whole, no file written."
                               : "Save Mesh: cancelled, no file written.",
              2);
    return;
  }
  // A file set given from outside is left for its owner to finish; only the own one is closed
  // here.
  if (&files == &m_ownFiles) files.Finish();
  def->Info(0, "Done. File is Saved to " + p + (m_saveAsObj ? ".obj" : ".ply"), 2);
  m_timerFileIO.Stop();
  StatusInfo(25, "100");
  m_exporter.Clear();
  // The modes hold for one export, so the next has to set them again.
  m_reportProgress = m_withNormals = m_textured = m_saveAsObj = false;
}

void CUDAMarchingCubesHashSDF::LogTimings()
{
  IEventHandler* def = DefaultHandler();
  def->Info(0, "Total Time (sec) of Geometry Extraction = " + Seconds(m_timerExtraction.GetElapsedSeconds()),
            1);
  if (m_textured) {
    def->Info(0, "Total #groups/raw textures = " + std::to_string(m_numGroupsTotal), 1);
    def->Info(0, "Total Time (sec) of Mesh Grouping = " + Seconds(m_timerGrouping.GetElapsedSeconds()), 1);
    def->Info(0, "Total Time (sec) of Tex Unwrapping = " + Seconds(m_timerUnwrapping.GetElapsedSeconds()), 1);
    def->Info(
        0,
        "Total Time (sec) of TexturePacking & Saving Files = " + Seconds(m_timerPacking.GetElapsedSeconds()),
        1);
  }
  def->Info(0,
            "Total Time (sec) of Creating Model Output Buffer = " +
                Seconds(m_timerOutputBuffer.GetElapsedSeconds()),
            1);
  def->Info(0, "Total Time (sec) of FileIO (save obj) = " + Seconds(m_timerFileIO.GetElapsedSeconds()), 1);
}

// Runs the chunk loop with the given object in place of marching cubes. While m_chunkDmc is set,
// each cube goes through _ExtractDualMarchingCubes.
void CUDAMarchingCubesHashSDF::ExtractDualMarchingCubesAllChunks(SceneVolumeManager& volume,
                                                                 OccupiedBlocksData& occupied,
                                                                 CUDADualMarchingCubes& dmc, float3 centre,
                                                                 float radius)
{
  // The export lifts the growth caps of the object it uses for its own extractions only: a later live
  // build of the engine's object keeps its caps.
  struct Restore {
    CUDADualMarchingCubes& dmc;
    CUDADualMarchingCubes*& chunk;
    bool growth;
    // Being a destructor, this also runs when an extraction throws, so neither the lifted caps nor
    // a pointer to an object that may be gone stays behind.
    ~Restore()
    {
      dmc._unlimitedGrowth = growth;
      chunk = nullptr;
    }
  } restore{dmc, m_chunkDmc, dmc._unlimitedGrowth};
  dmc._unlimitedGrowth = true;
  m_chunkDmc = &dmc;
  ExtractIsoSurfaceAllChunks(volume, occupied, centre, radius);
}

void CUDAMarchingCubesHashSDF::ExtractDualMarchingCubes(const McHashVolume& hash, CUDADualMarchingCubes& dmc,
                                                        const float3& position)
{
  _ExtractDualMarchingCubes(hash, dmc, position, nullptr, nullptr);
}

void CUDAMarchingCubesHashSDF::ExtractDualMarchingCubes(SceneData& scene, OccupiedBlocksData& occupied,
                                                        const SceneVolumeManager& volume,
                                                        CUDADualMarchingCubes& dmc, const float3& position)
{
  _ExtractDualMarchingCubes(HashVolumeOf(scene, occupied, volume), dmc, position, nullptr, nullptr);
}

// Meshes the volume around position by dual marching cubes: builds the octree from the hash,
// extracts vertices and indices into the same m_data as marching cubes, and shares its retrieval.
// With both box corners given, the extraction is limited to that box; with null corners there is
// no limit.
void CUDAMarchingCubesHashSDF::_ExtractDualMarchingCubes(const McHashVolume& hash, CUDADualMarchingCubes& dmc,
                                                         const float3& position, const float3* boxMin,
                                                         const float3* boxMax)
{
  _CheckExporterSetting();
  // Export and colliders mesh the whole cube: culling is off for this build only, so that the live
  // adaptive mesh keeps the setting its owner chose.
  struct RestoreCulling {
    bool& setting;
    bool value;
    ~RestoreCulling() { setting = value; }
  } restore{dmc._settings.frustumCulling, dmc._settings.frustumCulling};
  dmc._settings.frustumCulling = false;

  m_timerExtraction.Start();
  dmc.UpdateOctreeCenter(position);
  const DmcVolume vol = DmcVolumeOf(hash, m_options.validIntegrationWeight);
  // Without an octree there is nothing to mesh, so the call ends with nothing appended; the
  // culling setting is still restored on the way out.
  if (!dmc.GenerateOctreeFromHashData(vol)) {
    m_timerExtraction.Stop();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  Octree& octree = dmc.GetGpuOctree();
  DualGrids& grids = dmc.GetDualGrids();
  // The box is set on this local view, so the grids themselves keep no limit from one cube to the
  // next.
  DualGridsView g = grids.View();
  if (boxMin != nullptr && boxMax != nullptr) {
    g.useBox = true;
    g.boxMin = *boxMin;
    g.boxMax = *boxMax;
  }
  const uint32_t cells = grids.GetNumberOfCells();
  const dmc::DmcLookup lookup{vol, dmc.BlockDirectory(), dmc._blockOrigin,
                              static_cast<uint32_t>(dmc._numBlocksPerSide)};
  uint32_t indices = 0;
  // Unlike the marching cubes loop there is no vertex cache to grow, only the geometry buffers.
  // The output record is filled anew each round because allocateGeoData replaces the buffers it
  // points to.
  for (;;) {
    MC_LAUNCH(QUOR_GPU_CALL(mc, Reset(m_data)), "ExtractDualMarchingCubes");
    m_data.updateParams(m_params);
    dmc::DmcOutput out{};
    out.positions = m_data.d_positons;
    out.colors = m_data.d_colors;
    out.indices = m_data.d_meshIndices;
    out.numPoints = m_data.d_numPoints;
    out.numIndices = m_data.d_numIndices;
    out.capacity = m_params.m_maxNumTriangles;
    MC_LAUNCH(QUOR_GPU_CALL(dmc, ExtractDMC(lookup, octree.Policy(), g, out, cells)),
              "ExtractDualMarchingCubes");
    const uint32_t points = m_data.getNumPoints();
    indices = m_data.getNumIndices();
    if (points < m_params.m_maxNumTriangles && indices < m_params.m_maxNumTriangles) break;
    DefaultHandler()->Warning(9, "Too many vertex/index in this chunk, doing re-allocate...",
                              Loc("ExtractDualMarchingCubes", __LINE__));
    m_params.m_maxNumTriangles += kGeometryGrowth;
    m_data.freeGeoData();
    m_data.allocateGeoData(m_params.m_maxNumTriangles);
  }
  // This rewrites the index buffer in place and has to follow the loop, since only then is the
  // buffer known to have been large enough.
  MC_LAUNCH(QUOR_GPU_CALL(dmc, TriangulateDualMarchingCube(octree.Policy(), g, m_data.d_meshIndices, cells)),
            "ExtractDualMarchingCubes");
  MC_LAUNCH(QUOR_GPU_CALL(mc, CheckMesh(m_data, indices)), "ExtractDualMarchingCubes");
  // The time runs from after the octree build up to the mesh check, in milliseconds, while
  // m_timerExtraction also covers the octree.
  dmc._timings.extraction =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m_timerExtraction.Stop();
  // The dual extraction read the hash through its own lookup, so the block list is made only now,
  // for the texturing view and the shared retrieval.
  const McBlockVolume blocks = _ListBlocks(hash);
  // The device texturing reads the colours through the view of the blocks just meshed.
  if (m_textured) _BuildView(blocks);
  _AddGeometriesToData(blocks);
}
