// Dispatch of the reconstruction's image kernels by the process-wide device.
#include "DataProcessUtil.h"

#include "DataProcessUtilBackends.h"
#include "quorgpu/Device.h"

namespace DataProcessUtil {

// Like the functions below, this passes its arguments unchanged to the function of the same name
// in the backend of the current device. The macro has to name the backend's namespace: a plain
// call from here would find this very function and recurse.
void ConvertDepthToCamera(float4* out, const float* depth, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertDepthToCamera(out, depth, w, h, stream));
}

// Reads four floats per pixel and writes one, so the two buffers differ in size for the same w and
// h.
void ConvertColorToIntensity(float* out, const float4* color, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertColorToIntensity(out, color, w, h, stream));
}

// Takes no image size, unlike the other conversions here.
void ConvertDepthColorToVertex(CameraCudaTextureObj textures, Vertex* out, Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertDepthColorToVertex(textures, out, stream));
}

// The ray caster passes its pose as cameraToWorld. It provides room for w * h vertices in out and
// a single counter in count, both in device memory.
void ConvertRayCastDataToVertex(const float* depth, const float4* color, Vertex* out, unsigned int* count,
                                unsigned int w, unsigned int h, const Quor::Matrix4x4& cameraToWorld,
                                Stream stream)
{
  QUOR_GPU_DISPATCH(ConvertRayCastDataToVertex(depth, color, out, count, w, h, cameraToWorld, stream));
}

// This and the next function differ in the element type: w and h count pixels in both, not floats
// or bytes.
void CopyDataFloat(float* out, const float* in, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyDataFloat(out, in, w, h, stream));
}

void CopyDataFloat4(float4* out, const float4* in, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyDataFloat4(out, in, w, h, stream));
}

// Both depth limits go to the backend as given; nothing here checks that minDepth is below
// maxDepth.
void CopyDepth(float* out, const float* in, unsigned int w, unsigned int h, float minDepth, float maxDepth,
               Stream stream)
{
  QUOR_GPU_DISPATCH(CopyDepth(out, in, w, h, minDepth, maxDepth, stream));
}

// The input is a plain byte pointer, so the type says nothing about the number of channels per
// pixel, whereas the reverse conversion below writes uchar4.
void CopyColorByteToFloat4(float4* out, const uint8_t* in, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyColorByteToFloat4(out, in, w, h, stream));
}

void CopyColorFloat4ToUchar4(uchar4* out, const float4* in, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyColorFloat4ToUchar4(out, in, w, h, stream));
}

// The input size comes before the output size. All four are unsigned, so swapping the pairs would
// still compile.
void CopyDataToResampleFloat(float* out, const float* in, unsigned int inW, unsigned int inH,
                             unsigned int outW, unsigned int outH, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyDataToResampleFloat(out, in, inW, inH, outW, outH, stream));
}

// The CPU's pyramid pass does not come through here; it applies the float4 resampling kernel row
// by row itself.
void CopyDataToResampleFloat4(float4* out, const float4* in, unsigned int inW, unsigned int inH,
                              unsigned int outW, unsigned int outH, Stream stream)
{
  QUOR_GPU_DISPATCH(CopyDataToResampleFloat4(out, in, inW, inH, outW, outH, stream));
}

// In the four filters, sigmaD stands before sigmaR. Both are floats, so the compiler does not
// notice an exchange.
void BilateralFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w,
                          unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(BilateralFilterFloat(out, in, sigmaD, sigmaR, w, h, stream));
}

void BilateralFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                           unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(BilateralFilterFloat4(out, in, sigmaD, sigmaR, w, h, stream));
}

// Takes the same parameters as the bilateral filter, so a call can change from one to the other by
// its name alone.
void GaussFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, unsigned int h,
                      Stream stream)
{
  QUOR_GPU_DISPATCH(GaussFilterFloat(out, in, sigmaD, sigmaR, w, h, stream));
}

void GaussFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                       unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(GaussFilterFloat4(out, in, sigmaD, sigmaR, w, h, stream));
}

// The ray caster calls this after each cast that had visible blocks, with its camera-space points
// as positions.
void CalculateNormals(float4* out, const float4* positions, unsigned int w, unsigned int h, Stream stream)
{
  QUOR_GPU_DISPATCH(CalculateNormals(out, positions, w, h, stream));
}

// Here the input comes first and the output follows the size, the reverse of most functions in
// this file.
void CalculateIntensityAndDerivatives(const float* intensity, unsigned int w, unsigned int h, float4* out,
                                      Stream stream)
{
  QUOR_GPU_DISPATCH(CalculateIntensityAndDerivatives(intensity, w, h, out, stream));
}

// The output is the third argument, after the two inputs.
void CalculateNormalsCosine(const float4* a, const float4* b, float* out, unsigned int w, unsigned int h,
                            Stream stream)
{
  QUOR_GPU_DISPATCH(CalculateNormalsCosine(a, b, out, w, h, stream));
}

// The parameter named unused is still passed on, because the backends declare the same signature.
// Positions, normals and colours share one pointer type, so their order at the call is all that
// tells them apart.
void CalculateSurfaceCorrespondences(const float4* srcPositions, const float4* srcNormals,
                                     const float4* srcColors, const float4* tgtPositions,
                                     const float4* tgtNormals, const float4* tgtColors, float4* outPositions,
                                     float4* outNormals, unsigned int w, unsigned int h, float distThres,
                                     float normalThres, float levelFactor, const Quor::Matrix4x4& transform,
                                     const Quor::Matrix4x4& unused, Stream stream)
{
  QUOR_GPU_DISPATCH(CalculateSurfaceCorrespondences(
      srcPositions, srcNormals, srcColors, tgtPositions, tgtNormals, tgtColors, outPositions, outNormals, w,
      h, distThres, normalThres, levelFactor, transform, unused, stream));
}

// The only function here that gives a value back to the host, and it takes no stream. There is no
// return statement in sight: the macro itself has to return the backend's result.
float CalculateDepthValidRatio(CameraCudaTextureObj textures, uint32_t w, uint32_t h)
{
  QUOR_GPU_DISPATCH(CalculateDepthValidRatio(textures, w, h));
}

}  // namespace DataProcessUtil
