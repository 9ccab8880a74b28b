// Ray casting of the signed-distance volume: depth, camera-space points, normals, colour and labels as
// seen from a pose. Rendering first projects every visible block into the image and keeps, per 8 x 8
// pixel tile, the depth range that blocks cover; each ray then marches only through its tile's range,
// skips empty blocks a block at a time and refines the zero crossing in eight damped steps.
#pragma once

#include <cstdint>

#include "DataProcessUtil.h"
#include "VolumeViewKey.h"
#include "VoxelHashData.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

struct RayCastParams {
  Quor::Matrix4x4 m_viewMatrix;         // world to camera of the current rendering
  Quor::Matrix4x4 m_viewMatrixInverse;  // camera to world (the pose)
  uint32_t m_maxNumRayZBoundBox;        // capacity of the tile-box list: 15 x the blocks of the volume
  float m_minDepth;
  float m_maxDepth;
  float m_rayIncrement;  // smallest march step, metres
  float m_thresSampleDist;
  float m_thresDist;  // largest distance accepted at the refined hit
  bool m_useColor;
  bool m_useLabel;
};

// One screen rectangle (maxima exclusive) with a depth interval in millimetres.
struct RayCastZBBox {
  int32_t minX, minY, maxX, maxY;
  int32_t zMin, zMax;
};

struct RayCastData {
  float* d_depth = nullptr;     // depth along z, -inf for no hit
  float4* d_depth4 = nullptr;   // camera-space hit point (x, y, z, 1)
  float4* d_normals = nullptr;  // camera-space unit normal
  float4* d_colors = nullptr;   // (r, g, b, 1) or (r, g, b, label / 255)
  float* d_labelConf = nullptr;
  Vertex* d_pointCloud = nullptr;
  uint32_t* d_pointCloudNum = nullptr;
  RayCastZBBox* d_rayZBoundBox = nullptr;
  int32_t* d_numRayZBoundBox = nullptr;
  int32_t* d_rayZMin = nullptr;   // nearest depth per tile, millimetres
  int32_t* d_rayZMax = nullptr;   // farthest depth per tile, millimetres
  int32_t zbound_ref_width = 0;   // tiles per row
  int32_t zbound_ref_height = 0;  // tile rows

  void allocate(const RayCastParams& params, int32_t imageWidth, int32_t imageHeight);
  void free();
};

class CUDARayCastSDF {
public:
  CUDARayCastSDF(const RayCastParams& params, const CudaCameraParams& camera);
  ~CUDARayCastSDF();
  CUDARayCastSDF(const CUDARayCastSDF&) = delete;
  CUDARayCastSDF& operator=(const CUDARayCastSDF&) = delete;

  // Renders the volume at the pose (camera to world). The caller has run the volume's visibility scan
  // for this pose and uploaded the volume's parameters. With no visible block every image is cleared
  // (no hit anywhere), so that tracking finds no correspondences in a stale rendering.
  void render(const SceneData& sceneData, const HashParams& hashParams, const Quor::Matrix4x4& pose);
  // The same for a volume whose state carries the change stamp `volumeStamp`: when the last rendering
  // was of this volume state from the very same pose, its images stand as they are (they are what a
  // new cast would give) and false is returned; otherwise the volume is cast and true is returned.
  // A rendering through render() is never reused.
  bool renderUnlessUnchanged(const SceneData& sceneData, const HashParams& hashParams,
                             const Quor::Matrix4x4& pose, uint64_t volumeStamp);
  // World points of the last rendering, thinned by depth.
  void generatePointCloud();
  void ResetNumZBoundBox();
  void ResetZBound();

  const RayCastData& getRayCastData() const { return m_data; }
  // Renderings cast so far (reused ones not counted).
  uint64_t getNumCasts() const { return m_numCasts; }
  const RayCastParams& getRayCastParams() const { return m_params; }
  // Label output on or off for the renderings from now on (semantic fusion switches it on).
  void setUseLabel(bool on) { m_params.m_useLabel = on; }
  const CudaCameraParams& getCameraParams() const { return m_cameraParams; }

private:
  // perPixel: one ray per thread as the CUDA backend casts, instead of the CPU's tiles (for the tests
  // that hold the two equal).
  void _render(const SceneData& sceneData, const HashParams& hashParams, const Quor::Matrix4x4& pose,
               bool perPixel);
  friend void RenderPerPixelCUDA(CUDARayCastSDF& caster, const SceneData& sceneData,
                                 const HashParams& hashParams, const Quor::Matrix4x4& pose);

  RayCastParams m_params;
  RayCastData m_data;
  VolumeViewKey m_lastView;  // of the images now in m_data, when they may be reused
  uint64_t m_numCasts = 0;   // renderings cast so far, reused ones not counted
  CudaCameraParams m_cameraParams;
};
