// The CPU backend's frame import in one pass. On the CPU, device memory is host memory and the import is
// bound by what the memory moves: run stage by stage (copy the words, convert the colour, copy the depth,
// back-project, take normals, copy both texture images) it reads and writes about 60 MB a frame at
// 640 x 480, on a memory bus that the whole machine shares. Here every input element is read once and
// every output element written once, with stores that bypass the caches (nothing of the import reads its
// outputs again: the normals read the points' scratch rows). With AVX2 the colour and the points go from
// registers straight to the images, eight pixels interleaved into float4 at a time, and the normals
// through one scratch row by component (so that their arithmetic stays the compiler's, as in the
// kernels); without it each row is made in a scratch row and copied out. The texture views of the CPU backend
// look at the depth and colour images themselves, so there are no texture copies to write. Strips of rows are
// shared among the GPU layer's pool workers; a strip back-projects the row above and the row below it again
// rather than waiting for its neighbours, so no strip waits for another. Each value is computed with the same
// arithmetic, in the same order, as the per-pixel kernels (DataProcessUtilKernels.h) that the CUDA backend
// runs, so both give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DataProcessUtil.h"

namespace Quor {
namespace frameimport {

// The images of one import, all packed (w elements a row).
struct FrameImages {
  unsigned int w = 0, h = 0;
  // With convertColor the host words become color (four floats, black invalid); without it color
  // already holds the colour (filtered) and is left as it is.
  bool convertColor = true;
  const uint32_t* hostColor = nullptr;
  float4* color = nullptr;
  // Depth is read from depthIn; with copyDepth it is also written to depth (depthIn is then the host
  // frame, otherwise depth itself, filtered). Points and normals are always written.
  bool copyDepth = true;
  const float* depthIn = nullptr;
  float* depth = nullptr;
  float4* points = nullptr;
  float4* normals = nullptr;
};

// Runs the import on the calling thread's pool participants (one strip a chunk), camera from `camera`
// (the record the camera constant holds).
void ImportFrame(const FrameImages& images, const CudaCameraParams& camera);

// The same import with a given strip height and participant count: for tests that hold the strips'
// seams to the whole-image kernels.
void ImportFrame(const FrameImages& images, const CudaCameraParams& camera, unsigned int stripRows,
                 int participants);

}  // namespace frameimport
}  // namespace Quor
