// Dispatch of the analyzer's kernels by the process-wide device.
#include "DataProcessUtil.h"

#include "DepthMeshBackends.h"
#include "quorgpu/Device.h"

namespace DataProcessUtil {
// Forwards each call, arguments unchanged, to the function of the same name in the cpu or cuda
// namespace, chosen by the process-wide device. A frame goes from depth to points, to the vertex
// grid, to triangles. The camera constant has to be uploaded before points are made, because those
// kernels read intrinsics, pose and kept range from it.
inline namespace depthmesh {

// Each backend holds its own copy of the constant, so an upload reaches only the one in force and
// must be repeated after a device change.
void UpdateConstCudaCameraParams(const AnalyzerCameraParams& params)
{
  QUOR_GPU_DISPATCH(UpdateConstCudaCameraParams(params));
}

void ConvertDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                          Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertDepthToCamera(points, depth, w, h, stream));
}

void ConvertSampledDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                                 unsigned int gw, unsigned int gh, Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertSampledDepthToCamera(points, depth, w, h, gw, gh, stream));
}

void ConvertDownSampling(float3* grid, unsigned int gw, unsigned int gh, const float3* points, unsigned int w,
                         unsigned int h, const unsigned char* mask, Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertDownSampling(grid, gw, gh, points, w, h, mask, stream));
}

// Slots continue from the value *counter already holds, so it must be zero before a fresh mesh.
void CalculateTrianglesFromCameraDepth(int3* triangles, unsigned int* counter, const float3* grid,
                                       unsigned int w, unsigned int h, bool adaptiveSearch,
                                       Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(
      CalculateTrianglesFromCameraDepth(triangles, counter, grid, w, h, adaptiveSearch, stream));
}

void GaussFilterFloat(float* out, const float* in, float sigma, float secondValue, unsigned int w,
                      unsigned int h, Quor::gpu::Stream stream)
{
  QUOR_GPU_DISPATCH(GaussFilterFloat(out, in, sigma, secondValue, w, h, stream));
}

}  // namespace depthmesh
}  // namespace DataProcessUtil
