// The bilinear remap of the undistortion workers, dispatched to the process's device (kernel bodies in
// RemapKernels.h, one backend each in RemapKernelsCPU.cpp and RemapKernelsCUDA.cu).
//
// A remap runs in two steps. When the maps are loaded, each output pixel's map position is turned into a
// sample: the offset of its 2 x 2 neighbourhood in the input and its fractions between the pixels (or a
// mark that it lies outside the input, or along its border). Each frame then only reads its samples and
// blends; the result is the same as working from the positions every frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

namespace UndistortKernels {

// Offsets below zero that mark a sample.
constexpr int32_t kRemapOutside = -1;  // more than a pixel outside the input: the output is zero
constexpr int32_t kRemapBorder = -2;   // within a pixel of the border: a and b hold the position itself

struct RemapSample {
  int32_t offset;  // pixels from the input's start to the neighbourhood's top-left pixel
  float a;         // fraction across (0 at the left column)
  float b;         // fraction down (0 at the top row)
};

// The samples of a whole image, one plane per field: each frame streams through all of them, and three
// plain arrays are read with fewer loads and keep the prefetchers on straight lines.
template <class Offset, class Fraction>
struct SamplePlanes {
  Offset* offset = nullptr;
  Fraction* a = nullptr;
  Fraction* b = nullptr;

  QUOR_HOST_DEVICE bool Complete() const { return offset && a && b; }
};
using RemapSamples = SamplePlanes<int32_t, float>;
using ConstRemapSamples = SamplePlanes<const int32_t, const float>;

// Bytes of the planes of count samples in one block, and the planes laid out in such a block.
constexpr std::size_t kRemapSampleBytes = sizeof(int32_t) + 2 * sizeof(float);
inline RemapSamples SamplesInBlock(void* block, int64_t count)
{
  RemapSamples s;
  if (!block) return s;
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  s.offset = static_cast<int32_t*>(block);
  s.a = reinterpret_cast<float*>(s.offset + n);
  s.b = s.a + n;
  return s;
}
inline ConstRemapSamples AsConst(const RemapSamples& s) { return ConstRemapSamples{s.offset, s.a, s.b}; }

struct PrepareArgs {
  const float* mapX = nullptr;  // input positions of count output pixels
  const float* mapY = nullptr;
  int64_t count = 0;
  int srcWidth = 0;  // the input image the samples are for
  int srcHeight = 0;
  std::ptrdiff_t srcPitch = 0;  // pixels from one input row to the next
  RemapSamples samples;
};

struct RemapArgs {
  const uchar4* src = nullptr;
  int srcWidth = 0;
  int srcHeight = 0;
  std::ptrdiff_t srcPitch = 0;
  ConstRemapSamples samples;  // count, from PrepareRemap for this input geometry
  uchar4* dst = nullptr;      // count pixels
  int64_t count = 0;
};

// Both run on the device the process runs on, ordered on `stream`; all pointers are device pointers (host
// memory on the CPU backend). cpuThreads caps the CPU backend's threads for the call (0: the calling
// thread's OpenMP default); the CUDA backend ignores it.
Quor::gpu::Status PrepareRemap(const PrepareArgs& args, Quor::gpu::Stream stream);
Quor::gpu::Status RemapBilinear(const RemapArgs& args, Quor::gpu::Stream stream, int cpuThreads = 0);

Quor::gpu::Status PrepareRemapCPU(const PrepareArgs& args);
Quor::gpu::Status RemapBilinearCPU(const RemapArgs& args, int threads);
#if defined(QUOR_WITH_CUDA)
Quor::gpu::Status PrepareRemapCUDA(const PrepareArgs& args, Quor::gpu::Stream stream);
Quor::gpu::Status RemapBilinearCUDA(const RemapArgs& args, Quor::gpu::Stream stream);
#endif

}  // namespace UndistortKernels
