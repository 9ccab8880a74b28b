// Dispatch of the superpixel path's launchers, and the path itself.
#include "HoleFilling.h"

#include "DepthFailure.h"
#include "DepthProcessState.h"
#include "HoleFillingKernels.h"
#include "StereoSGMBuffers.h"
#include "SuperpixelSegmenter.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"

namespace sgm {
namespace details {

namespace gpu = Quor::gpu;

Status muti_frame(const float* d0, const float* d1, const float* d2, float* k0, const float* k1,
                  const float* k2, float* merged, int w2, int h2, Stream stream)
{
  QUOR_GPU_DISPATCH(muti_frame(d0, d1, d2, k0, k1, k2, merged, w2, h2, stream));
}

Status superpixel_histogram(const float* merged, const float* labels, int* histogram, int* holeCount,
                            int* pixelCount, int disparitySize, int superpixels, int w2, int h2,
                            Stream stream)
{
  QUOR_GPU_DISPATCH(superpixel_histogram(merged, labels, histogram, holeCount, pixelCount, disparitySize,
                                         superpixels, w2, h2, stream));
}

Status superpixel_mode(const int* histogram, int* maximumCount, int* mode, int disparitySize, int superpixels,
                       Stream stream)
{
  QUOR_GPU_DISPATCH(superpixel_mode(histogram, maximumCount, mode, disparitySize, superpixels, stream));
}

Status superpixel_reject(uint8_t* colour, int* mode, const int* holeCount, const int* pixelCount,
                         const float* centres, float fraction, int superpixels, Stream stream)
{
  QUOR_GPU_DISPATCH(
      superpixel_reject(colour, mode, holeCount, pixelCount, centres, fraction, superpixels, stream));
}

Status superpixel_set_value(float* filled, const float* labels, const int* mode, int superpixels, int w2,
                            int h2, Stream stream)
{
  QUOR_GPU_DISPATCH(superpixel_set_value(filled, labels, mode, superpixels, w2, h2, stream));
}

Status segment_fix(const float* filled, const float* labels, int* fixCountA, int* fixCountB, int size,
                   int superpixels, int w2, int h2, Stream stream)
{
  QUOR_GPU_DISPATCH(segment_fix(filled, labels, fixCountA, fixCountB, size, superpixels, w2, h2, stream));
}

Status hole_hist(const float* filled, const uint8_t* colour, const float* labels, const uint8_t* edges,
                 float colourDistance, int* fillSum, int* fillCount, const int* fixCountA,
                 const int* fixCountB, float ratio, int size, int superpixels, int w2, int h2, Stream stream)
{
  QUOR_GPU_DISPATCH(hole_hist(filled, colour, labels, edges, colourDistance, fillSum, fillCount, fixCountA,
                              fixCountB, ratio, size, superpixels, w2, h2, stream));
}

Status hole_set_value(float* filled, const float* labels, const int* fillSum, const int* fillCount,
                      int superpixels, int w2, int h2, Stream stream)
{
  QUOR_GPU_DISPATCH(hole_set_value(filled, labels, fillSum, fillCount, superpixels, w2, h2, stream));
}

Status hole_filling_sub(const float* filled, float* merged, float* halfConfidence, int w2, int h2,
                        Stream stream)
{
  QUOR_GPU_DISPATCH(hole_filling_sub(filled, merged, halfConfidence, w2, h2, stream));
}

Status refine_combine(float* working, const float* confidence, float* refined, float farBand, int width,
                      int height, Stream stream)
{
  QUOR_GPU_DISPATCH(refine_combine(working, confidence, refined, farBand, width, height, stream));
}

namespace {

template <class T>
void clear(T* p, size_t count)
{
  SGM_CHECK(gpu::MemsetAsync(p, 0, count * sizeof(T), Stream()));
}

}  // namespace

namespace {

bool segmenterFits(const SuperpixelSegmenter& segmenter, int width, int height)
{
  return segmenter.Grid().width == width / 2 && segmenter.Grid().height == height / 2 &&
         segmenter.ClusterCount() > 0;
}

}  // namespace

void prepareSuperpixels(StereoSGMBuffers& b, SuperpixelSegmenter& segmenter, const uint8_t* grayLeft, int W,
                        int H)
{
  if (!segmenterFits(segmenter, W, H)) return;
  SGM_CHECK(downscale_gaussian(b.halfGray, grayLeft, W, H, b.streams[2]));
  SGM_CHECK(gpu::StreamSynchronize(b.streams[2]));
  segmenter.ExportLabels(b.labels, Stream());
  segmenter.EdgeMap(b.labels, b.edges, Stream());
  SGM_CHECK(gpu::MemcpyAsync(b.centres, segmenter.Clusters(),
                             static_cast<size_t>(5) * segmenter.ClusterCount() * sizeof(float),
                             gpu::MemcpyDeviceToDevice, Stream()));
}

const float* refineSuperpixels(StereoSGMBuffers& b, SuperpixelSegmenter& segmenter, const RefineInputs& in)
{
  const int W = in.width, H = in.height, D = in.disparitySize;
  const int w2 = W / 2, h2 = H / 2;
  const size_t Q = static_cast<size_t>(w2) * h2;
  const int K = segmenter.ClusterCount();
  // The segmenter works on the half-size image; its clusters are what the per-superpixel buffers hold.
  if (!segmenterFits(segmenter, W, H)) return in.confidence;
  const Stream* s = b.streams;

  // Quarter maps of this frame.
  SGM_CHECK(downscale_32FC1(b.halfDisparity, in.working, W, H, s[0]));
  SGM_CHECK(downscale_32FC1(b.halfConfidence, in.confidence, W, H, s[1]));
  SGM_CHECK(fill_map(b.merged, 0.0f, static_cast<int64_t>(Q), s[3]));
  for (int i = 0; i < 4; ++i) SGM_CHECK(gpu::StreamSynchronize(s[i]));

  // Temporal merge: this frame's own values go into the ring before the merge reads the other two slots.
  DepthProcessState& state = depthProcessState();
  const int c = ((state.temporalSlot % 3) + 3) % 3;
  const int o1 = c == 0 ? 1 : 0, o2 = c == 2 ? 1 : 2;
  SGM_CHECK(gpu::MemcpyAsync(b.historyDisparity[c], b.halfDisparity, Q * sizeof(float),
                             gpu::MemcpyDeviceToDevice, Stream()));
  SGM_CHECK(gpu::MemcpyAsync(b.historyConfidence[c], b.halfConfidence, Q * sizeof(float),
                             gpu::MemcpyDeviceToDevice, Stream()));
  if (state.temporalMerge) {
    SGM_CHECK(muti_frame(b.halfDisparity, b.historyDisparity[o1], b.historyDisparity[o2], b.halfConfidence,
                         b.historyConfidence[o1], b.historyConfidence[o2], b.merged, w2, h2, Stream()));
  } else {
    // The current frame against itself: no history value is ever more confident, so each pixel keeps its
    // own value (or becomes a hole), exactly as the merge treats a pixel the history cannot improve.
    SGM_CHECK(muti_frame(b.halfDisparity, b.halfDisparity, b.halfDisparity, b.halfConfidence,
                         b.halfConfidence, b.halfConfidence, b.merged, w2, h2, Stream()));
  }
  state.temporalSlot = (c + 1) % 3;

  // Superpixels of this frame.
  if (!in.prepared) prepareSuperpixels(b, segmenter, in.grayLeft, W, H);

  // Most frequent disparity per superpixel; superpixels with too many holes are rejected.
  clear(b.histogram, static_cast<size_t>(K) * D);
  clear(b.pixelCount, K);
  clear(b.holeCount, K);
  SGM_CHECK(superpixel_histogram(b.merged, b.labels, b.histogram, b.holeCount, b.pixelCount, D, K, w2, h2,
                                 Stream()));
  SGM_CHECK(superpixel_mode(b.histogram, b.maximumCount, b.mode, D, K, Stream()));
  SGM_CHECK(superpixel_reject(b.superpixelColour, b.mode, b.holeCount, b.pixelCount, b.centres,
                              kRejectHoleFraction, K, Stream()));
  SGM_CHECK(superpixel_set_value(b.filled, b.labels, b.mode, K, w2, h2, Stream()));

  // Rejected superpixels borrow from similar-coloured neighbours, growing inwards pass by pass.
  for (int pass = 0; pass < kFillPasses; ++pass) {
    clear(b.fixCountA, K);
    clear(b.fixCountB, K);
    clear(b.fillSum, K);
    clear(b.fillCount, K);
    SGM_CHECK(
        segment_fix(b.filled, b.labels, b.fixCountA, b.fixCountB, kSuperpixelSize, K, w2, h2, Stream()));
    SGM_CHECK(hole_hist(b.filled, b.superpixelColour, b.labels, b.edges, kFillColourDistance, b.fillSum,
                        b.fillCount, b.fixCountA, b.fixCountB, kFillNeighbourRatio, kSuperpixelSize, K, w2,
                        h2, Stream()));
    SGM_CHECK(hole_set_value(b.filled, b.labels, b.fillSum, b.fillCount, K, w2, h2, Stream()));
  }

  // The holes of the merged map take the filled values; the guided filter and the hole-filling median
  // smooth the result, which goes back to full size. There it fills the holes of the checked map and
  // drops the checked disparities that lie far from it; every other checked disparity keeps its
  // full-resolution value, which the engine's full-size guided filter smooths afterwards. Replacing the
  // checked map by the upscaled quarter map, even only where the two agree within a pixel, costs a
  // third of the depth accuracy: a pixel of disparity is several centimetres at two metres.
  SGM_CHECK(hole_filling_sub(b.filled, b.merged, b.halfConfidence, w2, h2, Stream()));
  SGM_CHECK(guided_filter(b.filled, b.merged, b.halfGray, b.halfConfidence, w2, h2, 7, in.tolerance,
                          in.confidenceThreshold, b.guidedScratch, Stream()));
  SGM_CHECK(median_filter_disp(b.filled, b.mapScratch, w2, h2, in.medianFilterSize, Stream()));
  SGM_CHECK(upscale_linear_GF(b.mapScratch, b.filled, W, H, Stream()));
  SGM_CHECK(refine_combine(in.working, in.confidence, b.mapScratch, kRefineFarBand, W, H, Stream()));
  SGM_CHECK(gpu::DeviceSynchronize());
  return b.mapScratch;
}

}  // namespace details
}  // namespace sgm
