// The analyzer's GPU module: back-projection of a depth map into points, sampling of the vertex grid
// with an optional label mask, triangulation with an atomic triangle counter, the analyzer's Gaussian
// depth filter and the upload of its camera constant. The hole filter is the shared one
// (quorrecon/DataProcessUtil.h).
//
// The module lives in an inline namespace of its own: its launchers are called as DataProcessUtil::...
// like the reconstruction's, yet never share a symbol with the module of the same name that the
// reconstruction helpers bring into the same library.
//
// Images are row-major device arrays; points are float3, invalid when their components are negative
// infinity (kernels write all three, readers test z). Every launcher runs 16 x 16 thread blocks over a
// grid covering the image it names, on the given stream; an empty image launches nothing.
#pragma once

#include "AnalyzerCameraParams.h"
#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"
#include "quorrecon/DataProcessUtil.h"

namespace DataProcessUtil {
inline namespace depthmesh {

// The triangle edge limits of the plain and the adaptive-search triangulation.
constexpr double kTriangleEdgeLimit = 0.05;
constexpr double kAdaptiveTriangleEdgeLimit = 0.15;
// The mask label whose grid points the mask filter drops.
constexpr unsigned char kMaskedLabel = 15;

// Copies the record into the module's camera constant (the constant's whole size, host to device).
void UpdateConstCudaCameraParams(const AnalyzerCameraParams& params);

// points[i] = pose x (d (x - mx) / fx, d (my - y) / fy, d) for depths d inside the kept range of the
// camera constant, else invalid. Grid over w x h.
void ConvertDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                          Quor::gpu::Stream stream = Quor::gpu::Stream());

// ConvertDepthToCamera for only the pixels that ConvertDownSampling onto a gw x gh grid reads; the other
// points are left as they are.
void ConvertSampledDepthToCamera(float3* points, const float* depth, unsigned int w, unsigned int h,
                                 unsigned int gw, unsigned int gh,
                                 Quor::gpu::Stream stream = Quor::gpu::Stream());

// grid (gw x gh) samples points (w x h) at ((x w) / gw, (y h) / gh); with a mask, points labelled 15
// become invalid. Grid over gw x gh.
void ConvertDownSampling(float3* grid, unsigned int gw, unsigned int gh, const float3* points, unsigned int w,
                         unsigned int h, const unsigned char* mask,
                         Quor::gpu::Stream stream = Quor::gpu::Stream());

// Connects neighbouring valid grid points (w x h) closer than the edge limit into triangles of three
// grid indices, each written at a slot taken from *counter; at most two triangles per grid point.
void CalculateTrianglesFromCameraDepth(int3* triangles, unsigned int* counter, const float3* grid,
                                       unsigned int w, unsigned int h, bool adaptiveSearch,
                                       Quor::gpu::Stream stream = Quor::gpu::Stream());

// The analyzer's Gaussian filter: a valid element becomes the Gaussian-weighted mean of the valid
// elements of its (2r + 1)^2 window, r = ceil(2 sigma), leaving out the whole row and column through it;
// with no such element it becomes invalid. The second value is not read.
void GaussFilterFloat(float* out, const float* in, float sigma, float secondValue, unsigned int w,
                      unsigned int h, Quor::gpu::Stream stream = Quor::gpu::Stream());

}  // namespace depthmesh
}  // namespace DataProcessUtil
