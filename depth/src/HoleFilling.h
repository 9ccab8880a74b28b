// The superpixel path of the full-resolution engine: three-frame temporal merge and superpixel hole
// filling on quarter maps, then the result upscaled and combined with the engine's working disparity map.
//
// The launchers exist once per backend (HoleFillingKernelsCPU.cpp, HoleFillingKernelsCUDA.cu) and once
// here, dispatching on the process-wide device (HoleFilling.cpp). All pointers are device memory.
#pragma once

#include <cstdint>

#include "DepthKernels.h"

namespace sgm {

struct StereoSGMBuffers;
class SuperpixelSegmenter;

namespace details {

SGM_BACKENDS(Status muti_frame(const float* d0, const float* d1, const float* d2, float* k0, const float* k1,
                               const float* k2, float* merged, int w2, int h2, Stream stream))
// The histogram and the counters are added to: clear them first.
SGM_BACKENDS(Status superpixel_histogram(const float* merged, const float* labels, int* histogram,
                                         int* holeCount, int* pixelCount, int disparitySize, int superpixels,
                                         int w2, int h2, Stream stream))
SGM_BACKENDS(Status superpixel_mode(const int* histogram, int* maximumCount, int* mode, int disparitySize,
                                    int superpixels, Stream stream))
SGM_BACKENDS(Status superpixel_reject(uint8_t* colour, int* mode, const int* holeCount, const int* pixelCount,
                                      const float* centres, float fraction, int superpixels, Stream stream))
SGM_BACKENDS(Status superpixel_set_value(float* filled, const float* labels, const int* mode, int superpixels,
                                         int w2, int h2, Stream stream))
SGM_BACKENDS(Status segment_fix(const float* filled, const float* labels, int* fixCountA, int* fixCountB,
                                int size, int superpixels, int w2, int h2, Stream stream))
SGM_BACKENDS(Status hole_hist(const float* filled, const uint8_t* colour, const float* labels,
                              const uint8_t* edges, float colourDistance, int* fillSum, int* fillCount,
                              const int* fixCountA, const int* fixCountB, float ratio, int size,
                              int superpixels, int w2, int h2, Stream stream))
SGM_BACKENDS(Status hole_set_value(float* filled, const float* labels, const int* fillSum,
                                   const int* fillCount, int superpixels, int w2, int h2, Stream stream))
SGM_BACKENDS(Status hole_filling_sub(const float* filled, float* merged, float* halfConfidence, int w2,
                                     int h2, Stream stream))
// Full size: the refined map and the checked map combined into the checked map; the refined map becomes
// the confidence of the full-size guided filter (refineCombine_kernel).
SGM_BACKENDS(Status refine_combine(float* working, const float* confidence, float* refined, float farBand,
                                   int width, int height, Stream stream))

// What the superpixel path reads of its engine.
struct RefineInputs {
  int width, height, disparitySize;
  int medianFilterSize;
  float tolerance;
  float confidenceThreshold;
  const uint8_t* grayLeft;  // full size
  float* working;           // full-size checked disparity, whose holes the refined map fills
  const float* confidence;  // full size
  // prepareSuperpixels has run for this frame already (beside the matching).
  bool prepared = false;
};

// What the path needs of the frame's gray image and its superpixels alone, none of it of the matching: the
// half-size gray image, the labels with their connectivity cleaned up, the edges and the cluster centres.
// Does nothing when the segmenter does not fit the map. The segmentation must have finished.
void prepareSuperpixels(StereoSGMBuffers& buffers, SuperpixelSegmenter& segmenter, const uint8_t* grayLeft,
                        int width, int height);

// Runs the whole path (the segmentation of the frame's half-size colour image must have finished):
// decimation, temporal merge against the process-wide slot ring, labels and edges, histogram, mode,
// rejection, eight neighbour-filling passes, hole substitution, guided filter, hole-filling median, the
// upscale to full size and its combination with inputs.working. Returns the full-size confidence for the
// guided filter of the combined map (a buffer of `buffers`), or the check's confidence when the segmenter
// does not fit the map and nothing was done. Failing GPU calls throw (DepthFailure.h).
const float* refineSuperpixels(StereoSGMBuffers& buffers, SuperpixelSegmenter& segmenter,
                               const RefineInputs& inputs);

}  // namespace details
}  // namespace sgm
