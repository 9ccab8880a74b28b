// The ray caster's host side: its buffers and the rendering steps, dispatched by device.
#include "CUDARayCastSDF.h"

#include <cmath>
#include <string>

#include "RayCastKernels.h"
#include "TrackingBackends.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {
// Builds the "function:line" text for error reports. The callers in this file pass fixed numbers
// instead of __LINE__, so the reported text stays the same when lines are added above them.
std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

// The three wrappers below choose the backend for one rendering step each. Here n is the number of
// visible blocks, and _render passes its perPixel flag on as perBox.
void ZBound(const VoxelHash::RayCaster_CUDA& r, uint32_t n, bool perBox)
{
  return QUOR_GPU_CALL(TrackingKernels, RayCasterZBound(r, n, perBox));
}
// Has to run after ZBound for the same caster, as _render does.
void Cast(const VoxelHash::RayCaster_CUDA& r, bool color, bool label, bool perPixel)
{
  return QUOR_GPU_CALL(TrackingKernels, CastSurface(r, color, label, perPixel));
}
// n counts pixels, not bytes.
void ClearImages(const RayCastData& d, size_t n)
{
  return QUOR_GPU_CALL(TrackingKernels, ClearRayCastImages(d, n));
}
}  // namespace

// Allocates the buffers whose size is known from the camera and the parameters: one element per
// pixel, one per tile, or a fixed number of boxes. The two point cloud buffers are left out,
// because generatePointCloud allocates them when first called. A size set here has to agree with
// the sizes used by ResetZBound and _render.
void RayCastData::allocate(const RayCastParams& params, int32_t imageWidth, int32_t imageHeight)
{
  // Rounds an eighth of the image size up, so that a partly filled tile at the edge still gets an
  // entry. A width of 640 gives 80.875 and thus 80 tiles; 641 gives 81.0 and thus 81.
  zbound_ref_width = static_cast<int32_t>(static_cast<float>(imageWidth) * 0.125f + 0.875f);
  zbound_ref_height = static_cast<int32_t>(static_cast<float>(imageHeight) * 0.125f + 0.875f);
  const size_t n = static_cast<size_t>(imageWidth) * static_cast<size_t>(imageHeight);
  const size_t tiles = static_cast<size_t>(zbound_ref_width) * static_cast<size_t>(zbound_ref_height);
  const char* where = "RayCastData::allocate";
  Quor::CheckCudaError(gpu::Malloc(&d_depth, sizeof(float) * n),
                       "cudaMalloc(&d_depth, sizeof(float) * imageWidth * imageHeight)", At(where, 23));
  Quor::CheckCudaError(gpu::Malloc(&d_depth4, sizeof(float4) * n),
                       "cudaMalloc(&d_depth4, sizeof(float4) * imageWidth * imageHeight)", At(where, 24));
  Quor::CheckCudaError(gpu::Malloc(&d_normals, sizeof(float4) * n),
                       "cudaMalloc(&d_normals, sizeof(float4) * imageWidth * imageHeight)", At(where, 25));
  Quor::CheckCudaError(gpu::Malloc(&d_colors, sizeof(float4) * n),
                       "cudaMalloc(&d_colors, sizeof(float4) * imageWidth * imageHeight)", At(where, 26));
  Quor::CheckCudaError(gpu::Malloc(&d_labelConf, sizeof(float) * n),
                       "cudaMalloc(&d_labelConf, sizeof(float) * imageWidth * imageHeight)", At(where, 27));
  // The capacity comes from the parameters and not from the image size; d_numRayZBoundBox below
  // holds a single counter in device memory.
  Quor::CheckCudaError(gpu::Malloc(&d_rayZBoundBox, sizeof(RayCastZBBox) * params.m_maxNumRayZBoundBox),
                       "cudaMalloc(&d_rayZBoundBox, sizeof(RayCastZBBox) * params.m_maxNumRayZBoundBox)",
                       At(where, 29));
  Quor::CheckCudaError(gpu::Malloc(&d_numRayZBoundBox, sizeof(int)),
                       "cudaMalloc(&d_numRayZBoundBox, sizeof(int))", At(where, 30));
  // One int per tile for each of the two bounds, which is the size ResetZBound fills.
  Quor::CheckCudaError(gpu::Malloc(&d_rayZMin, sizeof(int) * tiles),
                       "cudaMalloc(&d_rayZMin, sizeof(int) * zbound_ref_width * zbound_ref_height)",
                       At(where, 32));
  Quor::CheckCudaError(gpu::Malloc(&d_rayZMax, sizeof(int) * tiles),
                       "cudaMalloc(&d_rayZMax, sizeof(int) * zbound_ref_width * zbound_ref_height)",
                       At(where, 33));
}

// Releases the point cloud buffers as well, although allocate does not create them. A buffer added
// to allocate or generatePointCloud needs its release here.
void RayCastData::free()
{
  Quor::Quor_CudaSafeFree(d_depth);
  Quor::Quor_CudaSafeFree(d_depth4);
  Quor::Quor_CudaSafeFree(d_normals);
  Quor::Quor_CudaSafeFree(d_colors);
  Quor::Quor_CudaSafeFree(d_labelConf);
  Quor::Quor_CudaSafeFree(d_rayZBoundBox);
  Quor::Quor_CudaSafeFree(d_numRayZBoundBox);
  Quor::Quor_CudaSafeFree(d_rayZMin);
  Quor::Quor_CudaSafeFree(d_rayZMax);
  Quor::Quor_CudaSafeFree(d_pointCloud);
  Quor::Quor_CudaSafeFree(d_pointCloudNum);
}

// The images take their size from the camera once, here. Nothing in the rendering steps resizes
// them, so another image size needs another caster.
CUDARayCastSDF::CUDARayCastSDF(const RayCastParams& params, const CudaCameraParams& camera)
    : m_params(params), m_cameraParams(camera)
{
  m_data.allocate(m_params, static_cast<int32_t>(camera.m_imageWidth),
                  static_cast<int32_t>(camera.m_imageHeight));
}

CUDARayCastSDF::~CUDARayCastSDF()
{
  try {
    m_data.free();
  } catch (...) {
    // Reported by the check; a destructor lets nothing escape.
  }
}

// Writes the counter in device memory. ResetZBound calls this as well, so a normal rendering needs
// no separate call.
void CUDARayCastSDF::ResetNumZBoundBox()
{
  Quor::CheckCudaError(gpu::Memset(m_data.d_numRayZBoundBox, 0, sizeof(int)),
                       "cudaMemset(m_data.d_numRayZBoundBox, 0, sizeof(int))",
                       At("CUDARayCastSDF::ResetNumZBoundBox", 138));
}

// Puts the box counter and the ranges of the tiles back to empty. It has to run before ZBound in
// each rendering, or the ranges of the previous pose would remain in the tiles.
void CUDARayCastSDF::ResetZBound()
{
  ResetNumZBoundBox();
  const size_t tiles =
      static_cast<size_t>(m_data.zbound_ref_width) * static_cast<size_t>(m_data.zbound_ref_height);
  // Memset repeats one byte, so the values are larger or smaller than they look. Four bytes of
  // 0x01 make the int 0x01010101 = 16843009, and four bytes of 0xFF make -1. Each tile thus starts
  // with its minimum above its maximum, an empty range.
  const int largeNum = 0x01, smallNum = 0xFF;
  Quor::CheckCudaError(gpu::Memset(m_data.d_rayZMin, largeNum, sizeof(int) * tiles),
                       "cudaMemset(m_data.d_rayZMin, largeNum, sizeof(int) * m_data.zbound_ref_width * "
                       "m_data.zbound_ref_height)",
                       At("CUDARayCastSDF::ResetZBound", 146));
  Quor::CheckCudaError(gpu::Memset(m_data.d_rayZMax, smallNum, sizeof(int) * tiles),
                       "cudaMemset(m_data.d_rayZMax, smallNum, sizeof(int) * m_data.zbound_ref_width * "
                       "m_data.zbound_ref_height)",
                       At("CUDARayCastSDF::ResetZBound", 147));
}

// Casts unconditionally. The remembered view is dropped first, because the images are about to be
// overwritten and this call has no volume stamp with which to describe the new ones.
void CUDARayCastSDF::render(const SceneData& sceneData, const HashParams& hashParams,
                            const Quor::Matrix4x4& pose)
{
  m_lastView.Clear();
  _render(sceneData, hashParams, pose, false);
}

// Returns false, with the images left as they are, if pose, hash parameters and stamp all match
// the last recorded cast; returns true after a new cast. The scene data itself is not compared, so
// the caller must pass a different stamp whenever the volume's content changes.
bool CUDARayCastSDF::renderUnlessUnchanged(const SceneData& sceneData, const HashParams& hashParams,
                                           const Quor::Matrix4x4& pose, uint64_t volumeStamp)
{
  if (m_lastView.Matches(pose, hashParams, volumeStamp)) return false;
  // Cleared first: a cast that throws half way leaves images nobody may reuse.
  m_lastView.Clear();
  _render(sceneData, hashParams, pose, false);
  // Recorded only once _render has returned, so a cast that threw is not taken for a finished one.
  m_lastView.Set(pose, hashParams, volumeStamp);
  return true;
}

// Runs the same steps with the per-pixel flag set. It drops the remembered view too, so that
// renderUnlessUnchanged does not take these images for its own.
void RenderPerPixelCUDA(CUDARayCastSDF& caster, const SceneData& sceneData, const HashParams& hashParams,
                        const Quor::Matrix4x4& pose)
{
  caster.m_lastView.Clear();
  caster._render(sceneData, hashParams, pose, true);
}

// The common path of the three entry points: set the matrices, reset the ranges, bound the rays,
// cast them, then derive the normals. Each step reads what an earlier one wrote, so the order is
// fixed. The remembered view is the callers' business.
void CUDARayCastSDF::_render(const SceneData& sceneData, const HashParams& hashParams,
                             const Quor::Matrix4x4& pose, bool perPixel)
{
  // Counts renderings of an empty view too, but not the calls that renderUnlessUnchanged answers
  // from the existing images.
  ++m_numCasts;
  const size_t n = static_cast<size_t>(m_cameraParams.m_imageWidth) * m_cameraParams.m_imageHeight;
  if (hashParams.m_numVisibleBlocks == 0) {
    // Nothing to see: no hit anywhere, rather than the images of an earlier rendering.
    ClearImages(m_data, n);
    return;
  }
  Quor::Matrix4x4 view = Quor::Matrix4x4::Identity();
  // The pose maps camera to world, and the view matrix is its inverse. If the inversion fails,
  // view is set to the identity, whatever Inverse left in it.
  if (!pose.Inverse(view)) view = Quor::Matrix4x4::Identity();
  m_params.m_viewMatrix = view;
  m_params.m_viewMatrixInverse = pose;
  ResetZBound();
  // Built after the matrices are stored in m_params, so that both kernels below see the current
  // pose.
  const VoxelHash::RayCaster_CUDA r{sceneData, m_data, m_params, m_cameraParams};
  ZBound(r, hashParams.m_numVisibleBlocks, perPixel);
  // Colour needs both the volume to hold it and the parameters to ask for it; labels depend on the
  // parameters alone.
  Cast(r, hashParams.m_colorInformation && m_params.m_useColor, m_params.m_useLabel, perPixel);
  // Computed from the camera-space points the cast has just written, hence last.
  DataProcessUtil::CalculateNormals(m_data.d_normals, m_data.d_depth4, m_cameraParams.m_imageWidth,
                                    m_cameraParams.m_imageHeight);
}

// Turns the depth and colours of the latest cast into vertices, using the pose stored by that
// cast, so a rendering has to come first. The vertices and their count stay in device memory.
void CUDARayCastSDF::generatePointCloud()
{
  const size_t n = static_cast<size_t>(m_cameraParams.m_imageWidth) * m_cameraParams.m_imageHeight;
  // Allocated on the first call and kept for later ones until free. There is room for one vertex
  // per pixel, enough even if every pixel has a hit.
  if (m_data.d_pointCloud == nullptr)
    Quor::CheckCudaError(gpu::Malloc(&m_data.d_pointCloud, sizeof(Vertex) * n),
                         "cudaMalloc(&m_data.d_pointCloud, sizeof(Vertex)*(m_cameraParams.m_imageWidth* "
                         "m_cameraParams.m_imageHeight))",
                         At("CUDARayCastSDF::generatePointCloud", 91));
  // Tested separately from the vertex buffer, so each is allocated only while its own pointer is
  // null.
  if (m_data.d_pointCloudNum == nullptr)
    Quor::CheckCudaError(gpu::Malloc(&m_data.d_pointCloudNum, sizeof(uint32_t)),
                         "cudaMalloc(&m_data.d_pointCloudNum, sizeof(uint))",
                         At("CUDARayCastSDF::generatePointCloud", 93));
  DataProcessUtil::ConvertRayCastDataToVertex(m_data.d_depth, m_data.d_colors, m_data.d_pointCloud,
                                              m_data.d_pointCloudNum, m_cameraParams.m_imageWidth,
                                              m_cameraParams.m_imageHeight, m_params.m_viewMatrixInverse);
}
