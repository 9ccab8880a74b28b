// Kernel bodies of the superpixel path on quarter maps (half width w2 x half height h2), shared by the CPU
// and CUDA backends: the three-frame temporal merge, the per-superpixel disparity histogram and its mode,
// the rejection of superpixels with too many holes, and the neighbour filling of rejected superpixels from
// similar-coloured neighbours. Disparities stay in full-resolution pixels; -1 marks a hole.
#pragma once

#include <cstdint>

#include "quorgpu/Annotations.h"
#include "quorgpu/Atomics.h"

namespace sgm {
namespace details {

// The neighbour filling samples a grid of this spacing inside superpixels of this size.
constexpr int kSuperpixelSize = 10;
constexpr float kRejectHoleFraction = 0.1f;
constexpr float kFillColourDistance = 10.0f;
constexpr float kFillNeighbourRatio = 1.5f;
constexpr int kFillPasses = 8;
// A checked disparity further than this from the refined map, in pixels, is unreliable
// (refineCombine_kernel). Set by measurement on the synthetic room through the host's path (a pixel of
// disparity is 20 cm at two metres there): tightening the band from 3 pixels drops mostly disparities more
// than 10 cm off the true depth down to 0.75 (seven in eight between 3 and 1, four in seven between 1 and
// 0.75); below it, most of the disparities a tighter band would drop are good.
constexpr float kRefineFarBand = 0.75f;

// A label map holds superpixel indices as floats; anything outside 0 .. count - 1 names no superpixel.
QUOR_HOST_DEVICE inline int labelAt(const float* labels, int64_t i, int count)
{
  const float v = labels[i];
  if (!(v >= 0.0f)) return -1;
  const int l = static_cast<int>(v);
  return l < count ? l : -1;
}

// Merge of the current quarter disparity d0 (confidence k0, updated) with the two other history slots.
QUOR_HOST_DEVICE inline void muti_frame_kernel(const float* d0, const float* d1, const float* d2, float* k0,
                                               const float* k1, const float* k2, float* merged, int64_t i)
{
  int best = 0;
  float value = k0[i] > 0.0f ? k0[i] : 0.0f;
  if (k1[i] > value) best = 1, value = k1[i];
  if (k2[i] > value) best = 2;
  const float current = d0[i];
  float m = merged[i];
  if (best == 0) {
    if (current != -1.0f) m = current;
  } else {
    const float other = best == 1 ? d1[i] : d2[i];
    const float diff = current - other;
    if (other != -1.0f && (diff < 0.0f ? -diff : diff) < 3.0f) {
      m = other;
      k0[i] = best == 1 ? k1[i] : k2[i];
    } else {
      m = current;
    }
  }
  merged[i] = m < 1.0f ? -1.0f : m;
}

// A merged value that is a hole, or whose integer part is 0 (or lies outside the histogram), counts as a
// hole of its superpixel; every other value adds one to its superpixel's bin.
QUOR_HOST_DEVICE inline void histogram_kernel(const float* merged, const float* labels, int* histogram,
                                              int* holeCount, int* pixelCount, int disparitySize,
                                              int superpixels, int64_t i)
{
  const int l = labelAt(labels, i, superpixels);
  if (l < 0) return;
  const float m = merged[i];
  const int bin = m >= 0.0f ? static_cast<int>(m) : -1;
  if (m == -1.0f || bin <= 0 || bin >= disparitySize)
    Quor::gpu::AtomicAdd(&holeCount[l], 1);
  else
    Quor::gpu::AtomicAdd(&histogram[static_cast<int64_t>(l) * disparitySize + bin], 1);
  Quor::gpu::AtomicAdd(&pixelCount[l], 1);
}

// The most frequent bin of superpixel l; ties keep the lower bin.
QUOR_HOST_DEVICE inline void findMaxBin_kernel(const int* histogram, int* maximumCount, int* mode,
                                               int disparitySize, int l)
{
  const int* h = histogram + static_cast<int64_t>(l) * disparitySize;
  int best = h[0], bin = 0;
  for (int k = 1; k < disparitySize; ++k)
    if (h[k] > best) best = h[k], bin = k;
  maximumCount[l] = best;
  mode[l] = bin;
}

QUOR_HOST_DEVICE inline uint8_t colourByte(float v)
{
  return v <= 0.0f ? 0 : (v >= 255.0f ? 255 : static_cast<uint8_t>(v));
}

// Rejects a superpixel whose share of holes reaches `fraction` and keeps its centre colour as bytes.
// centres: five planes of `superpixels` floats (colour 0..2, x, y).
QUOR_HOST_DEVICE inline void binProcess_kernel(uint8_t* colour, int* mode, const int* holeCount,
                                               const int* pixelCount, const float* centres, float fraction,
                                               int superpixels, int l)
{
  if (pixelCount[l] > 0 && static_cast<float>(holeCount[l]) / static_cast<float>(pixelCount[l]) >= fraction)
    mode[l] = -1;
  for (int c = 0; c < 3; ++c)
    colour[3 * l + c] = colourByte(centres[static_cast<int64_t>(c) * superpixels + l]);
}

QUOR_HOST_DEVICE inline void segment_setValue_kernel(float* filled, const float* labels, const int* mode,
                                                     int superpixels, int64_t i)
{
  const int l = labelAt(labels, i, superpixels);
  filled[i] = l < 0 ? -1.0f : static_cast<float>(mode[l]);
}

// The interior of the quarter map that the neighbour filling visits: far enough from every border that
// the sampled neighbours (up to one spacing away) lie inside the map.
struct FillGeometry {
  int w2, h2, size, spacing, offset, superpixels;
  int64_t margin;

  QUOR_HOST_DEVICE bool inside(int64_t i, int x) const
  {
    return i >= margin && x >= 15 && x <= w2 - 15 && i <= static_cast<int64_t>(w2) * h2 - margin;
  }
};

QUOR_HOST_DEVICE inline FillGeometry fillGeometry(int w2, int h2, int size, int superpixels)
{
  FillGeometry g;
  g.w2 = w2;
  g.h2 = h2;
  g.size = size;
  g.spacing = size / 2;
  g.offset = size / 4;
  g.superpixels = superpixels;
  g.margin = static_cast<int64_t>(g.spacing) * w2 + 15;
  return g;
}

// Counts, per superpixel, its sampled holes (B) and how many of their upper and side neighbours one
// spacing away are holes of other superpixels (A).
QUOR_HOST_DEVICE inline void segmentFix_kernel(const float* filled, const float* labels, int* fixCountA,
                                               int* fixCountB, const FillGeometry& g, int64_t i)
{
  const int x = static_cast<int>(i % g.w2), y = static_cast<int>(i / g.w2);
  if (!g.inside(i, x) || (i - g.offset) % g.spacing != 0 || (y - g.offset) % g.spacing != 0) return;
  if (filled[i] != -1.0f || i <= static_cast<int64_t>(20) * g.w2) return;
  const int l = labelAt(labels, i, g.superpixels);
  if (l < 0) return;
  Quor::gpu::AtomicAdd(&fixCountB[l], 1);
  const int64_t up = i - static_cast<int64_t>(g.spacing) * g.w2;
  const int64_t around[5] = {up, up - g.spacing, up + g.spacing, i - g.spacing, i + g.spacing};
  for (int k = 0; k < 5; ++k) {
    const int64_t n = around[k];
    if (labelAt(labels, n, g.superpixels) != l && filled[n] == -1.0f) Quor::gpu::AtomicAdd(&fixCountA[l], 1);
  }
}

// Border holes of a superpixel whose neighbourhood is not mostly holes collect the disparities of direct
// neighbours in other superpixels of similar colour. A superpixel without sampled holes (fix count B 0)
// collects nothing: its ratio is not a number below the limit.
QUOR_HOST_DEVICE inline void hole_hist_kernel(const float* filled, const uint8_t* colour, const float* labels,
                                              const uint8_t* edges, float colourDistance, int* fillSum,
                                              int* fillCount, const int* fixCountA, const int* fixCountB,
                                              float ratio, const FillGeometry& g, int64_t i)
{
  const int x = static_cast<int>(i % g.w2);
  if (!g.inside(i, x) || filled[i] != -1.0f || edges[i] != 255) return;
  const int l = labelAt(labels, i, g.superpixels);
  if (l < 0 || fixCountB[l] <= 0) return;
  if (!(static_cast<float>(fixCountA[l]) / static_cast<float>(fixCountB[l]) < ratio)) return;
  const int64_t around[4] = {i + 1, i - 1, i + g.w2, i - g.w2};
  for (int k = 0; k < 4; ++k) {
    const int64_t n = around[k];
    const int ln = labelAt(labels, n, g.superpixels);
    if (ln < 0 || ln == l || filled[n] == -1.0f) continue;
    float d2 = 0.0f;
    for (int c = 0; c < 3; ++c) {
      const float e = static_cast<float>(colour[3 * l + c]) - static_cast<float>(colour[3 * ln + c]);
      d2 += e * e;
    }
    if (d2 <= colourDistance * colourDistance) {
      Quor::gpu::AtomicAdd(&fillSum[l], static_cast<int>(filled[n]));
      Quor::gpu::AtomicAdd(&fillCount[l], 1);
    }
  }
}

// Every pixel of a superpixel that collected something takes the mean it collected (integer division).
QUOR_HOST_DEVICE inline void hole_setValue_kernel(float* filled, const float* labels, const int* fillSum,
                                                  const int* fillCount, int superpixels, int64_t i)
{
  const int l = labelAt(labels, i, superpixels);
  if (l >= 0 && fillCount[l] >= 1) filled[i] = static_cast<float>(fillSum[l] / fillCount[l]);
}

// Holes of the merged map take the filled value, trusted fully by the guided filter that follows. A hole
// that the superpixels could not fill stays a hole with confidence 0: trusted, its -1 would enter the
// guided filter's window sums as a disparity and drag the filtered values around it down.
QUOR_HOST_DEVICE inline void holefillingSub_kernel(const float* filled, float* merged, float* halfConfidence,
                                                   int64_t i)
{
  if (merged[i] == -1.0f) {
    merged[i] = filled[i];
    halfConfidence[i] = filled[i] >= 1.0f ? 1.0f : 0.0f;
  }
}

// The refined map r (upscaled from the quarter maps) and the checked full-size map w combine pixel by
// pixel: where w is a hole, r fills it; where r is a hole, w stays; where both hold a disparity, w keeps
// its full-resolution value unless it differs from r by more than `farBand`, which marks it as unreliable
// (a hole). r never replaces a checked disparity: it comes from a decimated, smoothed quarter map and is
// far coarser than the checked value, whose sub-pixel part carries centimetres of depth at a few metres.
// Disparities below 1 count as holes. `refined` is overwritten with the confidence for the full-size
// guided filter that follows: the check's confidence, 1 for a filled hole, which the filter then trusts
// as the quarter-size one trusts its fills, and 0 for every pixel left a hole (the check's confidence map
// itself is left as it is). A hole keeping the check's confidence, such as a disparity dropped for lying
// beyond the far band, would enter the filter's window sums as a disparity of -1 and pull every filtered
// value within the radius towards it: at radius 7 one such pixel moves its neighbours by a tenth of a
// pixel of disparity, about a centimetre at two metres.
QUOR_HOST_DEVICE inline void refineCombine_kernel(float* working, const float* confidence, float* refined,
                                                  float farBand, int64_t i)
{
  const float w = working[i], r = refined[i];
  float value = w, trust = confidence[i];
  if (r < 1.0f) {
    value = w >= 1.0f ? w : -1.0f;
  } else if (w < 1.0f) {
    value = r;
    trust = 1.0f;
  } else {
    const float diff = w - r < 0.0f ? r - w : w - r;
    value = diff <= farBand ? w : -1.0f;
  }
  working[i] = value;
  refined[i] = value >= 1.0f ? trust : 0.0f;
}

}  // namespace details
}  // namespace sgm
