// The per-camera worker: holds one camera's fisheye undistortion and rectification maps on the GPU and
// turns one distorted RGBA image into one undistorted, rectified image of the output size.
//
// A worker is used by one thread at a time; the two workers of the library run at the same time, each
// with its own stream, images and maps. Failures of OpenCV or of the GPU layer leave the operation that
// hit them as exceptions.
#pragma once

#include <atomic>
#include <cstddef>

#include <opencv2/core.hpp>

#include "Remap.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

class TessaroLogSystem;

class DefishApp {
public:
  // K (9), D (4), R (9) and P (12 doubles) of this camera, row-major; see FisheyeMatrices.h.
  DefishApp(TessaroLogSystem* log, int inputWidth, int inputHeight, int outputWidth, int outputHeight,
            const double* K, const double* D, const double* R, const double* P);
  ~DefishApp();

  DefishApp(const DefishApp&) = delete;
  DefishApp& operator=(const DefishApp&) = delete;

  // Builds the maps with the rotation M x R (M on the left; null M is the identity) and uploads them.
  void LoadUndistortionParameters(const double* K, const double* D, const double* R, const double* P,
                                  const double* M);

  // input: input height rows of input width RGBA pixels; output: output height rows of output width.
  // On return the output holds the complete image. Neither buffer is kept. cpuThreads caps the threads the
  // CPU backend uses for this image (0: the calling thread's OpenMP default).
  void UndistortFrame(const unsigned char* input, unsigned char* output, int cpuThreads = 0);

  // The maps as built on the host, and the device copies the remap reads.
  const cv::Mat& HostMapX() const { return m_mapX; }
  const cv::Mat& HostMapY() const { return m_mapY; }
  const float* DeviceMapX() const { return m_gpuMapX; }
  const float* DeviceMapY() const { return m_gpuMapY; }
  UndistortKernels::ConstRemapSamples DeviceSamples() const { return UndistortKernels::AsConst(samples()); }

  // Images undistorted by all workers since the last "module alive" line.
  static unsigned ImageCounter();
  // Counts one image; true when that made the counter pass 1000 (it then starts again from 0).
  static bool CountImage();

private:
  void releaseGpu() noexcept;
  UndistortKernels::RemapArgs remapArgs() const;
  UndistortKernels::RemapSamples samples() const;

  TessaroLogSystem* m_log;  // borrowed from the library context
  int m_inputWidth;
  int m_inputHeight;
  int m_outputWidth;
  int m_outputHeight;

  cv::Mat m_mapX;  // output height x output width, CV_32FC1
  cv::Mat m_mapY;

  float* m_gpuMapX = nullptr;
  float* m_gpuMapY = nullptr;
  // Per output pixel, what the remap needs of the maps (Remap.h); rebuilt on the device with every load.
  // One block holding the planes (Remap.h: SamplesInBlock).
  void* m_gpuSamples = nullptr;
  // Device copies of the input and output images, allocated once. The CPU backend's device memory is
  // host memory, so there the remap works on the caller's buffers and these stay null.
  uchar4* m_gpuInput = nullptr;
  uchar4* m_gpuOutput = nullptr;
  bool m_gpuMapsAllocated = false;

  Quor::gpu::Stream m_stream;
};
