// The reconstruction's GPU image module: the records of its four constant blocks with their uploads, the
// point record handed to the host, the texture views over the frame's images and the per-pixel image
// kernels that frame import, tracking, ray casting and the live outputs share.
//
// Images are row-major device arrays, element (x, y) at y * w + x; depth is in metres and negative
// infinity marks an invalid element (for float4 images: the x component). Camera space is x right, y up,
// z forward: pixel (u, v) at depth d is ((u - mx) / fx d, (my - v) / fy d, d). Every launcher runs on
// 16 x 16 blocks over the output image (quorrecon/DataProcessUtil.h) on the given stream and returns
// without waiting; kernels write negative infinity wherever they have no result and never fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorgpu/Stream.h"
#include "quorgpu/Texture.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/DataProcessUtil.h"
#include "quorrecon/Matrix4x4.h"

// The four planes of the camera frustum (normal x, y, z; w = the normal's dot product with the apex). A
// point p is inside a plane when dot(normal, p) + margin >= w, with the reader's own margin.
struct CameraFrustum {
  float4 planes[4];
};

// The scan boundary, a sphere about the world origin: the volume skips blocks whose centre lies farther
// than (radius + cameraRadius) * radiusFactor from it while enabled is set.
struct BoundaryParams {
  bool enabled;
  float3 box;
  float radius;
  float cameraRadius;
  float radiusFactor;
  float3 zero3;  // always zero
  int32_t zero;  // always zero
  float3 centre;
  float collisionRadius;
};

// A point handed to the host (16 bytes): position in metres and a colour word, byte 0 red, 1 green,
// 2 blue, 3 alpha.
struct Vertex {
  float3 position;
  uint32_t color;
};
static_assert(sizeof(Vertex) == 16, "the point record is 16 bytes");

// What stands in for a CUDA array here: pitched device memory of one image.
template <class T>
struct CudaImageArray {
  T* data = nullptr;
  size_t pitch = 0;  // bytes per row
  unsigned int width = 0, height = 0;
};

// The frame's depth and colour as textures: clamped addressing, point filtering, element reads and pixel
// coordinates, so pixel (x, y) is read at (x, y). Passed to kernels by value.
struct CameraCudaTextureObj {
  Quor::gpu::Texture2D<float> depth_texture_obj_;
  Quor::gpu::Texture2D<float4> color_texture_obj_;

  // Forgets both views. There is no texture object to destroy behind a view; the statuses passed on
  // are the runtime's success.
  void FreeCudaTextureObj();
};

namespace DataProcessUtil {

// Constant uploads: the constant's size is asked of the runtime and that many bytes copied from the
// record; statuses go to Quor::CheckCudaError (error 19). Every kernel source of the library holds its
// own copy of each constant (ReconConstants.h); an upload writes every copy of the active backend.
void UpdateConstCudaCameraParams(const CudaCameraParams& params);
void UpdateConstCudaCameraFrustum(const CameraFrustum& frustum);
void UpdateConstCudaBoundaryParams(const BoundaryParams& params);

// A view over the whole array: clamped, point-filtered, unnormalised coordinates; cudaSuccess, or
// cudaErrorInvalidValue for an array without memory.
template <class T>
Quor::gpu::Status CreateTextureObject(Quor::gpu::Texture2D<T>* texture, const CudaImageArray<T>& array)
{
  if (array.data == nullptr) return Quor::gpu::cudaErrorInvalidValue;
  *texture =
      Quor::gpu::Texture2D<T>(array.data, static_cast<int>(array.width), static_cast<int>(array.height),
                              array.pitch, Quor::gpu::FilterMode::Point);
  return Quor::gpu::cudaSuccess;
}

using Quor::gpu::Stream;

// (d (x - mx) / fx, d (my - y) / fy, d, 1) for a valid depth d, intrinsics from the camera constant.
void ConvertDepthToCamera(float4* out, const float* depth, unsigned int w, unsigned int h,
                          Stream stream = Stream());
// 0.299 r + 0.587 g + 0.114 b, without a validity test.
void ConvertColorToIntensity(float* out, const float4* color, unsigned int w, unsigned int h,
                             Stream stream = Stream());
// The raw input as points over the camera constant's image: position and a word whose red byte is 255
// (green and blue from the colour), or (-inf, -inf, -inf) and 0 where depth is invalid.
void ConvertDepthColorToVertex(CameraCudaTextureObj textures, Vertex* out, Stream stream = Stream());
// World points of a ray-cast depth and colour, thinned by depth: a pixel is kept when x and y are
// multiples of max(3, (int)(5 / d)). Appended at *count (set to 0 first); the order is arbitrary.
void ConvertRayCastDataToVertex(const float* depth, const float4* color, Vertex* out, unsigned int* count,
                                unsigned int w, unsigned int h, const Quor::Matrix4x4& cameraToWorld,
                                Stream stream = Stream());
void CopyDataFloat(float* out, const float* in, unsigned int w, unsigned int h, Stream stream = Stream());
void CopyDataFloat4(float4* out, const float4* in, unsigned int w, unsigned int h, Stream stream = Stream());
// in when min <= in <= max, else invalid.
void CopyDepth(float* out, const float* in, unsigned int w, unsigned int h, float minDepth, float maxDepth,
               Stream stream = Stream());
// Four bytes per pixel to (b0, b1, b2) / 255 with alpha 1 when b3 is 255, else 0; black is invalid.
void CopyColorByteToFloat4(float4* out, const uint8_t* in, unsigned int w, unsigned int h,
                           Stream stream = Stream());
// Each component to (uint)(c * 255), low 8 bits.
void CopyColorFloat4ToUchar4(uchar4* out, const float4* in, unsigned int w, unsigned int h,
                             Stream stream = Stream());
// Bilinear resampling that leaves out invalid samples; output elements whose source lies past the input
// are not written.
void CopyDataToResampleFloat(float* out, const float* in, unsigned int inW, unsigned int inH,
                             unsigned int outW, unsigned int outH, Stream stream = Stream());
void CopyDataToResampleFloat4(float4* out, const float4* in, unsigned int inW, unsigned int inH,
                              unsigned int outW, unsigned int outH, Stream stream = Stream());
// Edge-preserving filters over a window of radius ceil(2 sigmaD) about a valid centre (an invalid
// centre stays invalid). Bilateral: spatial Gaussian times a range Gaussian of the difference to the
// centre. Gauss: spatial Gaussian over the neighbours closer to the centre than sigmaR.
void BilateralFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w,
                          unsigned int h, Stream stream = Stream());
void BilateralFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                           unsigned int h, Stream stream = Stream());
void GaussFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, unsigned int h,
                      Stream stream = Stream());
void GaussFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                       unsigned int h, Stream stream = Stream());
// Unit normals from central differences, facing the camera; the border and pixels next to an invalid
// point are invalid.
void CalculateNormals(float4* out, const float4* positions, unsigned int w, unsigned int h,
                      Stream stream = Stream());
// (I, Sobel x / 8, Sobel y / 8, 1) where the 3 x 3 neighbourhood is valid; the border is invalid.
void CalculateIntensityAndDerivatives(const float* intensity, unsigned int w, unsigned int h, float4* out,
                                      Stream stream = Stream());
// The cosine of the angle between two normal images.
void CalculateNormalsCosine(const float4* a, const float4* b, float* out, unsigned int w, unsigned int h,
                            Stream stream = Stream());
// Projective correspondences of ICP: each source point, moved by transform, is projected with the camera
// constant (pixel coordinates divided by levelFactor) and paired with the target point there when they
// lie within distThres and their normals' cosine reaches normalThres. Output normals carry the pair's
// weight in w.
void CalculateSurfaceCorrespondences(const float4* srcPositions, const float4* srcNormals,
                                     const float4* srcColors, const float4* tgtPositions,
                                     const float4* tgtNormals, const float4* tgtColors, float4* outPositions,
                                     float4* outNormals, unsigned int w, unsigned int h, float distThres,
                                     float normalThres, float levelFactor, const Quor::Matrix4x4& transform,
                                     const Quor::Matrix4x4& unused, Stream stream = Stream());
// The share of the frame's depth pixels in [0.5, m_depthMax] of the camera constant.
float CalculateDepthValidRatio(CameraCudaTextureObj textures, uint32_t w, uint32_t h);

}  // namespace DataProcessUtil
