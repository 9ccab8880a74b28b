// The launchers of the reconstruction's image kernels, written once: DataProcessUtilKernelsCPU.cpp
// compiles them with g++ (namespace DataProcessUtil::cpu), DataProcessUtilKernelsCUDA.cu with nvcc
// (DataProcessUtil::cuda); DataProcessUtil.cpp dispatches by device.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "DataProcessUtilBackends.h"
#include "DataProcessUtilKernels.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace DataProcessUtil {
namespace QUOR_BACKEND_NAMESPACE {

namespace {

// One pixel per thread on 16 x 16 blocks; threads outside the image do nothing.
template <class K>
struct PixelLaunch {
  // Held by value although LaunchImage takes k by reference: device threads could not follow a
  // reference to an object on the host's stack.
  K k;
  unsigned int w, h;
  QUOR_HOST_DEVICE void operator()(const Quor::gpu::KernelIndex& t) const
  {
    const unsigned int x = PixelX(t), y = PixelY(t);
    // Blocks are launched whole, so covering a width of 100 takes 7 blocks, or 112 columns.
    // Threads with x from 100 to 111 must stop here, since a kernel that indexes by y * w + x
    // would land in the next row.
    if (x < w && y < h) k(x, y);
  }
};

// Kernels with a row form of their own (Row(y), the hot ones of frame import) use it.
template <class K, class = void>
struct HasRow : std::false_type {
};
// Chosen only when Row(0u) can be called on a const K and returns void, because the second
// parameter defaults to void. A Row that returns a value or is not const is not detected, and the
// kernel quietly falls back to the pixel loop.
template <class K>
struct HasRow<K, decltype(std::declval<const K&>().Row(0u))> : std::true_type {
};

// One row per task: the loop over the row is what the CPU vectorises.
template <class K>
struct RowLaunch {
  K k;
  // Read only by the pixel loop. A kernel with its own Row is handed just y, so it has to carry
  // its row width itself.
  unsigned int w;
  void operator()(const Quor::gpu::KernelIndex& t) const
  {
    // LaunchImage starts h blocks of one thread here, so the block index is the row: 480 rows give
    // y from 0 to 479, and no bounds check is needed.
    const unsigned int y = t.blockIdx.x;
    // The test must be made at compile time: with a plain if, a kernel that has no Row would fail
    // to compile on the call below.
    if constexpr (HasRow<K>::value) {
      k.Row(y);
    } else {
      for (unsigned int x = 0; x < w; ++x) k(x, y);
    }
  }
};

// Runs k over the w x h image; an empty image launches nothing.
template <class K>
void LaunchImage(unsigned int w, unsigned int h, Quor::gpu::Stream stream, const K& k)
{
  // A launch of no blocks is an invalid configuration, left behind as the device's last error for the next
  // check to find.
  if (w == 0 || h == 0) return;
#if QUOR_BACKEND_CPU
  (void)Quor::gpu::Launch(Quor::gpu::Dim3(h), Quor::gpu::Dim3(1), stream, RowLaunch<K>{k, w});
#else
  (void)Quor::gpu::Launch(ImageGrid(w, h), ImageBlock(), stream, PixelLaunch<K>{k, w, h});
#endif
}

}  // namespace

void ConvertDepthToCamera(float4* out, const float* depth, unsigned int w, unsigned int h, Stream stream)
{
  // The braces fill the kernel's fields by position, here and in the launchers below. Reordering
  // two fields of the same type in a kernel struct would still compile but swap their arguments.
  LaunchImage(w, h, stream, ConvertDepthToCameraKernel{out, depth, w});
}

void ConvertColorToIntensity(float* out, const float4* color, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, ConvertColorToIntensityKernel{out, color, w});
}

void ConvertDepthColorToVertex(CameraCudaTextureObj textures, Vertex* out, Stream stream)
{
  // The caller passes no size: the launch covers the image described by the host's camera
  // parameters as they stand at this call, so they must be set beforehand.
  const CudaCameraParams& c = HostCameraParams();
  LaunchImage(c.m_imageWidth, c.m_imageHeight, stream, ConvertDepthColorToVertexKernel{textures, out});
}

// The number of points is left in the memory behind count rather than returned, so a caller has to
// let the work on stream finish before reading it.
void ConvertRayCastDataToVertex(const float* depth, const float4* color, Vertex* out, unsigned int* count,
                                unsigned int w, unsigned int h, const Quor::Matrix4x4& cameraToWorld,
                                Stream stream)
{
  // The kernel gets the counter only as a pointer, with no starting value. It must be cleared
  // before the launch, or the count of an earlier call would still be in it.
  Quor::CheckCudaError(Quor::gpu::Memset(count, 0, sizeof(unsigned int)),
                       "cudaMemset(out_points_num, 0, sizeof(uint))",
                       "DataProcessUtil::ConvertRayCastDataToVertex:343");
  LaunchImage(w, h, stream, ConvertRayCastDataToVertexKernel{depth, color, out, count, w, cameraToWorld});
}

void CopyDataFloat(float* out, const float* in, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, CopyDataFloatKernel{out, in, w});
}

void CopyDataFloat4(float4* out, const float4* in, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, CopyDataFloat4Kernel{out, in, w});
}

void CopyDepth(float* out, const float* in, unsigned int w, unsigned int h, float minDepth, float maxDepth,
               Stream stream)
{
  LaunchImage(w, h, stream, CopyDepthKernel{out, in, w, minDepth, maxDepth});
}

void CopyColorByteToFloat4(float4* out, const uint8_t* in, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, CopyColorByteToFloat4Kernel{out, in, w});
}

void CopyColorFloat4ToUchar4(uchar4* out, const float4* in, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, CopyColorFloat4ToUchar4Kernel{out, in, w});
}

namespace {
template <class T>
void Resample(T* out, const T* in, unsigned int inW, unsigned int inH, unsigned int outW, unsigned int outH,
              Stream stream)
{
  // The launch runs over the output size, so an enlargement from 320 x 240 to 640 x 480 visits
  // 307200 output pixels. The input size goes to the kernel only as data.
  LaunchImage(outW, outH, stream, ResampleKernel<T>{out, in, inW, inH, outW, outH});
}
}  // namespace

void CopyDataToResampleFloat(float* out, const float* in, unsigned int inW, unsigned int inH,
                             unsigned int outW, unsigned int outH, Stream stream)
{
  Resample(out, in, inW, inH, outW, outH, stream);
}

void CopyDataToResampleFloat4(float4* out, const float4* in, unsigned int inW, unsigned int inH,
                              unsigned int outW, unsigned int outH, Stream stream)
{
  Resample(out, in, inW, inH, outW, outH, stream);
}

void BilateralFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w,
                          unsigned int h, Stream stream)
{
  // sigmaD is used up on the host: Make turns it into taps once per call, before the launch, and
  // the kernel carries them to every pixel. sigmaR is handed over as it is.
  LaunchImage(w, h, stream,
              BilateralFilterFloatKernel{out, in, w, h, sigmaR, GaussianTaps::Make(sigmaD, w, h)});
}

void BilateralFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                           unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream,
              BilateralFilterFloat4Kernel{out, in, w, h, sigmaR, GaussianTaps::Make(sigmaD, w, h)});
}

void GaussFilterFloat(float* out, const float* in, float sigmaD, float sigmaR, unsigned int w, unsigned int h,
                      Stream stream)
{
  // The arguments match those of BilateralFilterFloat exactly; only the kernel type tells the two
  // filters apart, so a mix-up would compile.
  LaunchImage(w, h, stream, GaussFilterFloatKernel{out, in, w, h, sigmaR, GaussianTaps::Make(sigmaD, w, h)});
}

void GaussFilterFloat4(float4* out, const float4* in, float sigmaD, float sigmaR, unsigned int w,
                       unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, GaussFilterFloat4Kernel{out, in, w, h, sigmaR, GaussianTaps::Make(sigmaD, w, h)});
}

void CalculateNormals(float4* out, const float4* positions, unsigned int w, unsigned int h, Stream stream)
{
  LaunchImage(w, h, stream, CalculateNormalsKernel{out, positions, w, h});
}

// Here the input comes first and the output after the size, the reverse of the launchers above.
void CalculateIntensityAndDerivatives(const float* intensity, unsigned int w, unsigned int h, float4* out,
                                      Stream stream)
{
  LaunchImage(w, h, stream, CalculateIntensityAndDerivativesKernel{intensity, w, h, out});
}

void CalculateNormalsCosine(const float4* a, const float4* b, float* out, unsigned int w, unsigned int h,
                            Stream stream)
{
  LaunchImage(w, h, stream, CalculateNormalsCosineKernel{a, b, out, w, h});
}

// Both colour images and the second matrix are accepted but never reach the kernel, so their
// values have no effect. A single w x h serves the source, target and output images alike.
void CalculateSurfaceCorrespondences(const float4* srcPositions, const float4* srcNormals,
                                     const float4* /*srcColors*/, const float4* tgtPositions,
                                     const float4* tgtNormals, const float4* /*tgtColors*/,
                                     float4* outPositions, float4* outNormals, unsigned int w, unsigned int h,
                                     float distThres, float normalThres, float levelFactor,
                                     const Quor::Matrix4x4& transform, const Quor::Matrix4x4& /*unused*/,
                                     Stream stream)
{
  LaunchImage(w, h, stream,
              CalculateSurfaceCorrespondencesKernel{srcPositions, srcNormals, tgtPositions, tgtNormals,
                                                    outPositions, outNormals, w, h, distThres, normalThres,
                                                    levelFactor, transform});
}

// Takes no stream and returns the finished number, so the caller waits for the device. Each call
// allocates and frees two one-int buffers.
float CalculateDepthValidRatio(CameraCudaTextureObj textures, uint32_t w, uint32_t h)
{
  namespace gpu = Quor::gpu;
  // Each check appends its own number to this prefix, so an error message tells which step failed.
  const std::string where = "DataProcessUtil::CalculateDepthValidRatio:";
  int* host_valid_num = nullptr;
  int* device_valid_num = nullptr;
  Quor::CheckCudaError(gpu::MallocHost(&host_valid_num, sizeof(int)),
                       "cudaMallocHost((void**)&host_valid_num, sizeof(int))", where + "1081");
  Quor::CheckCudaError(gpu::Malloc(&device_valid_num, sizeof(int)),
                       "cudaMalloc((void**)&device_valid_num, sizeof(int))", where + "1085");
  // Newly allocated memory has no defined content, so the count needs an explicit zero to start
  // from.
  Quor::CheckCudaError(gpu::Memset(device_valid_num, 0, sizeof(int)),
                       "cudaMemset((void*)device_valid_num, 0, sizeof(int))", where + "1087");
  // The kernel runs over the camera constant's image; the ratio is taken of w x h.
  const CudaCameraParams& c = HostCameraParams();
  LaunchImage(c.m_imageWidth, c.m_imageHeight, Stream(),
              CalculateDepthValidRatioKernel{textures, device_valid_num});
  // The copy must follow the launch: until then the count exists only in the device buffer.
  Quor::CheckCudaError(gpu::Memcpy(host_valid_num, device_valid_num, sizeof(int), gpu::MemcpyDeviceToHost),
                       "cudaMemcpy(host_valid_num, device_valid_num, sizeof(int), cudaMemcpyDeviceToHost)",
                       where + "1091");
  // Taken out before the buffers are freed, as host_valid_num cannot be read afterwards.
  const int count = *host_valid_num;
  Quor::Quor_CudaSafeFree(device_valid_num);
  Quor::Quor_CudaSafeFreeHost(host_valid_num);
  // Both operands become float first, since an integer division would drop the fraction: 76800 of
  // 307200 gives 0.25, not 0. The result is a share from 0 to 1 only when w x h matches the
  // camera's image size.
  return static_cast<float>(count) / static_cast<float>(w * h);
}

}  // namespace QUOR_BACKEND_NAMESPACE
}  // namespace DataProcessUtil
