// The whole-scene mesh extractor and model export: marching cubes over the voxel blocks on the device,
// the retrieval of each extraction into the mesh exporter (plain) or into texture groups (textured),
// the atlases and the writing of the OBJ (with MTL and PNG atlases) or binary PLY file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DualMarchingCubes.h"
#include "MarchingCubesData.h"
#include "quorcore/FileWrite.h"
#include "quorcore/ModelExporter.h"
#include "quorrecon/Timer.h"

class GeometryGrouper;
class GPUMemoryPool;
class RawTexture;
class SceneVolumeManager;
struct OccupiedBlocksData;
struct SceneData;

class TextureManager {
public:
  void AddTexture(RawTexture* t)
  {
    m_taskingTextures.push_back(t);
    m_textures.push_back(t);
  }
  // Moves the colours of the current extraction's device textures to the pool's pinned host half in one
  // copy (the textures drew their device colours from the pool in this order).
  void MoveAllTaskingTexturesToCPU(GPUMemoryPool* texPool, uint32_t totalTexels);
  std::vector<RawTexture*> m_taskingTextures;
  std::vector<RawTexture*> m_textures;
};

// The export's switches from the engine's settings, which the engine sets before each export (the
// defaults are the settings' defaults).
struct SurfaceExportOptions {
  bool useDualMarchingCube = false;  // the chunk loop meshes with an adaptive octree
  bool extractionOnGPU = true;       // the textured retrieval's grouping and unwrapping on the device
  bool gatherMeshesByTex = true;     // one sub-mesh per atlas
  float texelSize = 0.25f * 0.01f;   // texel-to-world ratio times the voxel size
  // The weight from which the dual extraction counts a voxel as observed.
  unsigned validIntegrationWeight = 30u;
  // The adaptive octree the export makes when it has none of its owner's.
  DmcSettings dmc;
};

class CUDAMarchingCubesHashSDF {
public:
  // Growth steps of the buffers when a pass overflows them.
  static constexpr uint32_t kCacheGrowth = 51200;
  static constexpr uint32_t kGeometryGrowth = 100000;

  explicit CUDAMarchingCubesHashSDF(const MarchingCubesParams& params);
  ~CUDAMarchingCubesHashSDF();
  CUDAMarchingCubesHashSDF(const CUDAMarchingCubesHashSDF&) = delete;
  CUDAMarchingCubesHashSDF& operator=(const CUDAMarchingCubesHashSDF&) = delete;

  void SetExportPath(const std::string& path);
  // Resets the exporter, the four switches and the timers for a new export.
  void ResetForExport();
  // Marching cubes over the listed blocks of the volume (inside the box when useBox), handed to the
  // retrieval.
  void ExtractIsoSurface(McBlockVolume& volume, float3 boxMin, float3 boxMax, bool useBox);
  // The same over the occupied entries of the voxel hash; with both corners at zero every block on the
  // device is meshed.
  void ExtractIsoSurface(const McHashVolume& hash, float3 boxMin, float3 boxMax, bool useBox);
  // The same over the fusion volume itself: lists its allocated entries into `occupied` and meshes
  // them. The vertex cache is the scene's (created on first use, freed with the scene).
  void ExtractIsoSurface(SceneData& scene, OccupiedBlocksData& occupied, const SceneVolumeManager& volume,
                         float3 boxMin, float3 boxMax, bool useBox);
  void _AddGeometriesToData(const McBlockVolume& volume);
  // The whole stored scene in cubes of 4 m: everything is streamed out to the host, then each cube (and
  // one chunk around it) is streamed in, meshed and streamed out again, so the device never holds more
  // than one cube; at the end the blocks around the centre are streamed back in. With
  // `m_options.useDualMarchingCube` set, the dual loop runs with an adaptive octree made for the export.
  // `m_cancelled`, when set, is asked before each cube: true ends the loop there (the blocks around the
  // centre still come back), and what was meshed so far is left in the exporter.
  void ExtractIsoSurfaceAllChunks(SceneVolumeManager& volume, OccupiedBlocksData& occupied, float3 centre,
                                  float radius);
  // The same loop with dual marching cubes of each cube (octree at the cube's centre, the cells whose
  // corner 0 lies in the cube). The object's growth caps are lifted for the export and put back after it.
  void ExtractDualMarchingCubesAllChunks(SceneVolumeManager& volume, OccupiedBlocksData& occupied,
                                         CUDADualMarchingCubes& dmc, float3 centre, float radius);
  // Dual marching cubes of what is on the device in the octree's cube around `position`, handed to the
  // retrieval like ExtractIsoSurface (the export without streaming, the collider pass). Frustum culling is
  // off for this build and back as it was afterwards.
  void ExtractDualMarchingCubes(const McHashVolume& hash, CUDADualMarchingCubes& dmc, const float3& position);
  void ExtractDualMarchingCubes(SceneData& scene, OccupiedBlocksData& occupied,
                                const SceneVolumeManager& volume, CUDADualMarchingCubes& dmc,
                                const float3& position);
  void TexturingAndMergeGeo();
  void SaveMesh();
  void LogTimings();
  void _ReportProgress();
  void _CheckExporterSetting();
  // Frees the groupers, pools and texture list of a textured export (also those a failed one left).
  void _ReleaseTexturedParts();

  MarchingCubesParams m_params;
  SurfaceExportOptions m_options;
  MarchingCubesData m_data;
  int32_t m_numGroupsTotal = 0;
  std::vector<GPUMemoryPool*> m_geoPools;
  std::vector<GPUMemoryPool*> m_texPools;
  std::vector<GeometryGrouper*> m_groupers;
  TextureManager m_textureManager;
  bool m_reportProgress = false;
  std::function<bool()> m_cancelled;  // the chunk loops' cancel check; empty: never
  bool m_withNormals = false;
  bool m_textured = false;
  bool m_saveAsObj = false;
  Quor::ECoordinateSys m_targetCoordSys = Quor::COORDSYS_MIRROR_Z;
  std::string m_exportFolder;
  std::string m_exportBaseName;
  ModelExporter m_exporter;
  // The files of the export (the atlases, then the model with its MTL file) are written beside their
  // targets into this set and put in place by SaveMesh once all are whole; the set's owner may add more
  // files and roll them all back. Null: a set of the extractor's own, finished by SaveMesh.
  Quor::FileSetWriter* m_files = nullptr;
  Quor::FileSetWriter m_ownFiles;
  // The last TexturingAndMergeGeo or SaveMesh could not write its files whole (a full disk): none of
  // them is in place.
  bool m_writeFailed = false;
  Timer m_timerExtraction, m_timerGrouping, m_timerUnwrapping, m_timerPacking, m_timerOutputBuffer,
      m_timerFileIO;
  float m_progressBase = 0.0f;
  float m_progressFraction = 0.0f;
  float m_progressScale = 100.0f;
  int32_t m_lastProgress = -1;

private:
  // Grouping, unwrapping and raw textures of one extraction: on the device from pools sized for it
  // (m_options.extractionOnGPU), or on the host.
  void _TexturedRetrieval(const std::vector<float3>& positions, const std::vector<uint32_t>& colors,
                          const std::vector<uint32_t>& indices, const std::vector<float3>& normals);
  void ExtractIsoSurface(const McHashVolume& hash, float3 boxMin, float3 boxMax, bool useBox,
                         VertexCacheStore* cache);
  void _ExtractDualMarchingCubes(const McHashVolume& hash, CUDADualMarchingCubes& dmc, const float3& position,
                                 const float3* boxMin, const float3* boxMax);
  McBlockVolume _ListBlocks(const McHashVolume& hash);
  // The directory of the listed blocks and the view over them; also kept as the last extraction's view.
  McVolumeView _BuildView(const McBlockVolume& volume);
  void _AppendPiece(const float3* p, const uint32_t* c, const float3* n, uint32_t numVert,
                    const uint32_t* idx, uint32_t numIdx);
  // The block directory of the listed blocks (device), rebuilt per extraction, and the last extraction's
  // view of the volume (the device textures read its colours).
  int32_t* m_directory = nullptr;
  size_t m_directorySize = 0;
  McVolumeView m_view;
  // The listed blocks of the hash and the vertex cache over its block pool.
  int4* m_blockList = nullptr;
  uint32_t m_blockListSize = 0;
  VertexCacheStore m_hashCache;
  // The adaptive octree of the dual chunk loop while it runs.
  CUDADualMarchingCubes* m_chunkDmc = nullptr;
};

// The device hash of the fusion volume as the extractions read it (its allocated entries listed into
// `occupied`).
McHashVolume HashVolumeOf(const SceneData& scene, OccupiedBlocksData& occupied,
                          const SceneVolumeManager& volume);
