// CPU backend of the filter and conversion kernels. Two stages differ in form from the shared launchers,
// with the same results: the 3 x 3 median of interior pixels runs a min/max network that vectorises
// across the row, and the guided filter's window sums are running sums (exact, see FilterKernels.h)
// instead of a loop over each window.
#include <algorithm>

#include "FilterKernelsImpl.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

QUOR_FORCEINLINE void sort2(float& a, float& b)
{
  const float lo = a < b ? a : b;
  const float hi = a < b ? b : a;
  a = lo;
  b = hi;
}

// Median of nine values (the fifth smallest) by a 19-exchange network.
QUOR_FORCEINLINE float median9(float p0, float p1, float p2, float p3, float p4, float p5, float p6, float p7,
                               float p8)
{
  sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
  sort2(p0, p1), sort2(p3, p4), sort2(p6, p7);
  sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
  sort2(p0, p3), sort2(p5, p8), sort2(p4, p7);
  sort2(p3, p6), sort2(p1, p4), sort2(p2, p5);
  sort2(p4, p7), sort2(p4, p2), sort2(p6, p4);
  sort2(p4, p2);
  return p4;
}

void median3Row(const float* source, float* destination, int width, int height, int y)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  float* __restrict out = destination + row;
  if (y == 0 || y == height - 1 || width < 3) {
    for (int x = 0; x < width; ++x) out[x] = median_filter_kernel(source, width, height, x, y, 3);
    return;
  }
  const float* __restrict a = source + row - width;
  const float* __restrict b = source + row;
  const float* __restrict c = source + row + width;
  out[0] = median_filter_kernel(source, width, height, 0, y, 3);
  for (int x = 1; x < width - 1; ++x)
    out[x] = median9(a[x - 1], a[x], a[x + 1], b[x - 1], b[x], b[x + 1], c[x - 1], c[x], c[x + 1]);
  out[width - 1] = median_filter_kernel(source, width, height, width - 1, y, 3);
}

// Vertical running sums of the guided filter for the columns [x0, x1) (at most kColumns of them).
constexpr int kColumns = 64;

void guidedColumns(const GuidedColumnSums& sums, const float* source, const uint8_t* guide,
                   const float* confidence, int width, int height, int x0, int x1, int r, float threshold)
{
  int32_t count[kColumns] = {}, all[kColumns] = {}, valid[kColumns] = {}, squared[kColumns] = {};
  double src[kColumns] = {}, product[kColumns] = {};
  const int n = x1 - x0;
  auto addRow = [&](int yy, int sign) {
    const int64_t base = static_cast<int64_t>(yy) * width + x0;
    for (int j = 0; j < n; ++j) {
      const int g = guide[base + j];
      const bool isValid = confidence[base + j] > threshold;
      const double v = source[base + j];
      all[j] += sign * g;
      if (isValid) {
        count[j] += sign;
        valid[j] += sign * g;
        squared[j] += sign * g * g;
        src[j] += sign * v;
        product[j] += sign * (g * v);
      }
    }
  };
  for (int yy = 0; yy < r && yy < height; ++yy) addRow(yy, 1);
  for (int y = 0; y < height; ++y) {
    if (y + r < height) addRow(y + r, 1);
    const int64_t base = static_cast<int64_t>(y) * width + x0;
    for (int j = 0; j < n; ++j) {
      sums.validCount[base + j] = count[j];
      sums.guideAll[base + j] = all[j];
      sums.guideValid[base + j] = valid[j];
      sums.guideSquaredValid[base + j] = squared[j];
      sums.sourceValid[base + j] = src[j];
      sums.productValid[base + j] = product[j];
    }
    if (y - r >= 0) addRow(y - r, -1);
  }
}

void guidedRow(float* destination, const float* source, const uint8_t* guide, const GuidedColumnSums& sums,
               int width, int y, int r, float tolerance)
{
  const int64_t row = static_cast<int64_t>(y) * width;
  GuidedWindow w{0, 0, 0, 0, 0.0, 0.0};
  auto addColumn = [&](int xx, int sign) {
    const int64_t q = row + xx;
    w.validCount += sign * sums.validCount[q];
    w.guideAll += sign * sums.guideAll[q];
    w.guideValid += sign * sums.guideValid[q];
    w.guideSquaredValid += sign * sums.guideSquaredValid[q];
    w.sourceValid += sign * sums.sourceValid[q];
    w.productValid += sign * sums.productValid[q];
  };
  for (int xx = 0; xx < r && xx < width; ++xx) addColumn(xx, 1);
  for (int x = 0; x < width; ++x) {
    if (x + r < width) addColumn(x + r, 1);
    guided_filter_output(destination, source, guide, row + x, r, tolerance, w);
    if (x - r >= 0) addColumn(x - r, -1);
  }
}

}  // namespace

Status fill_map(float* map, float value, int64_t count, Stream stream)
{
  return generic::fill_map(map, value, count, stream);
}

Status bgr_to_gray(const uint8_t* colour, uint8_t* gray, int width, int height, Stream stream)
{
  return generic::bgr_to_gray(colour, gray, width, height, stream);
}

Status median_filter(const float* source, float* destination, int width, int height, int size, Stream stream)
{
  if (clampMedianSize(size) != 3)
    return generic::median_filter(source, destination, width, height, size, stream);
  return Quor::gpu::ParallelFor(
      height, [=](int64_t y) { median3Row(source, destination, width, height, static_cast<int>(y)); });
}

Status median_filter_disp(float* map, float* scratch, int width, int height, int size, Stream stream)
{
  return generic::median_filter_disp(map, scratch, width, height, size, stream);
}

namespace {

// Rows in parallel, each left to right. The cost a pixel reads is normally at its own position and near its
// own disparity (a consistent match projects back onto itself): it is prefetched a few pixels ahead.
template <class Gray>
Status checkRows(float* dispLeft, const float* dispRight, const uint16_t* aggregated, const float* bestCost,
                 const float* secondCost, float* confidence, const Gray* gray, int width, int height,
                 int disparitySize, float threshold, bool guided, int attenuation)
{
  constexpr int kAhead = 12;
  return Quor::gpu::ParallelFor(height, [=](int64_t y) {
    const int64_t row = y * width;
    for (int x = 0; x < width; ++x) {
      if (x + kAhead < width) {
        const float ahead = dispLeft[row + x + kAhead];
        const int d = ahead > 0.0f ? std::min(disparitySize - 1, static_cast<int>(ahead)) : 0;
        __builtin_prefetch(aggregated + (row + x + kAhead) * disparitySize + d, 0, 3);
      }
      check_consistency_kernel(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width,
                               x, static_cast<int>(y), disparitySize, threshold, guided, attenuation);
    }
  });
}

}  // namespace

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint8_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream)
{
  return checkRows(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width, height,
                   disparitySize, threshold, guided, attenuation);
}

Status check_consistency(float* dispLeft, const float* dispRight, const uint16_t* aggregated,
                         const float* bestCost, const float* secondCost, float* confidence,
                         const uint16_t* gray, int width, int height, int disparitySize, float threshold,
                         bool guided, int attenuation, Stream)
{
  return checkRows(dispLeft, dispRight, aggregated, bestCost, secondCost, confidence, gray, width, height,
                   disparitySize, threshold, guided, attenuation);
}

Status guided_filter(float* destination, const float* source, const uint8_t* guide, const float* confidence,
                     int width, int height, int radius, float tolerance, float threshold, void* scratch,
                     Stream)
{
  namespace gpu = Quor::gpu;
  const int r = clampGuidedRadius(radius);
  if (r < 0) return gpu::cudaErrorInvalidValue;
  const GuidedColumnSums sums = guidedScratchPlanes(scratch, width, height);
  const int chunks = (width + kColumns - 1) / kColumns;
  gpu::ParallelFor(chunks, [=](int64_t c) {
    const int x0 = static_cast<int>(c) * kColumns;
    guidedColumns(sums, source, guide, confidence, width, height, x0, std::min(width, x0 + kColumns), r,
                  threshold);
  });
  return gpu::ParallelFor(height, [=](int64_t y) {
    guidedRow(destination, source, guide, sums, width, static_cast<int>(y), r, tolerance);
  });
}

Status depth_from_disparity(float* destination, const float* source, double focalBaseline, int width,
                            int height, Stream stream)
{
  return generic::depth_from_disparity(destination, source, focalBaseline, width, height, stream);
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
