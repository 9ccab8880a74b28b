/*
 * Clusters a camera frame into superpixels on the GPU and then, on the host, merges similar ones
 * and votes on a label map. A successful _SegmentProcess has to come first: it leaves the
 * per-pixel index, the colours and the clusters in device memory and sets m_valid, without which
 * merging and voting return false. Both fetch what they need through _Download into host vectors
 * sized once in the constructor. MergeSuperpixels leaves its result in m_region, which
 * RefineLabels reads only in mode 1.
 */
#include "CUDASlicSegment.h"

#include <cmath>
#include <cstring>
#include <string>

#include "NearestDivisorGrid.h"
#include "SlicSegmentBackends.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;
using SlicSegmentUtil::SlicGrid;

// The call is evaluated once, but its text becomes part of the report, so a status already held in
// a variable is reported under that variable's name.
#define SLIC_CHECK(call, where) \
  Quor::CheckCudaError((call), #call, std::string(where) + ":" + std::to_string(__LINE__))

CUDASlicSegment::CUDASlicSegment(int width, int height, int iterations)
    : m_FrameWidth(width), m_FrameHeight(height), m_nbPx(width * height), m_iterations(iterations)
{
  // Cell sizes are divisors of the frame size, so the cells tile it without remainder and the
  // division for m_nbSpx is exact. 640 x 480 gives 10 x 10 cells and 64 x 48 = 3072 superpixels; a
  // width of 424 gives 8, since 8 is nearer to 10 than the next divisor, 53.
  Quor::NearestDivisorGrid(width, height, kNominalSize, &m_spxWidth, &m_spxHeight);
  m_pixelsPerSpx = m_spxWidth * m_spxHeight;
  m_nbSpx = m_nbPx / m_pixelsPerSpx;
  m_grid =
      SlicGrid{width, height, m_spxWidth, m_spxHeight, width / m_spxWidth, height / m_spxHeight, m_nbSpx};
  m_clusters.assign(static_cast<size_t>(m_nbSpx) * 6, 0.f);
  m_indexMap.assign(m_nbPx, -1.f);
  m_colour.assign(static_cast<size_t>(m_nbPx) * 4, 0.f);
  m_deviation.assign(static_cast<size_t>(m_nbSpx) * 3, 0.f);
  m_region.resize(m_nbSpx);
  // Each superpixel starts as its own region, so a mode 1 vote before any merge equals the vote
  // per superpixel.
  for (int s = 0; s < m_nbSpx; ++s) m_region[s] = s;
  // Sixteen slots per superpixel, one for each label 0..15; a region uses the slots of the
  // superpixel whose index it carries.
  m_labelCount.assign(static_cast<size_t>(m_nbSpx) * 16, 0);
  m_labelProb.assign(static_cast<size_t>(m_nbSpx) * 16, 0.f);
  try {
    initGpuBuffers();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so buffers allocated
    // before the failure are released here.
    _Destroy();
    throw;
  }
}

CUDASlicSegment::~CUDASlicSegment()
{
  try {
    _Destroy();
  } catch (...) {
    // A failed release was reported to the event handlers; a destructor must not throw.
  }
}

void CUDASlicSegment::initGpuBuffers()
{
  const char* where = "CUDASlicSegment::initGpuBuffers";
  const size_t w = static_cast<size_t>(m_FrameWidth), h = static_cast<size_t>(m_FrameHeight);
  SLIC_CHECK(
      gpu::MallocPitch(reinterpret_cast<void**>(&cuArrayFrameBGRA), &m_pitchBGRA, w * sizeof(uchar4), h),
      where);
  SLIC_CHECK(gpu::MallocPitch(reinterpret_cast<void**>(&cuArrayFrameLab), &m_pitchLab, w * sizeof(float4), h),
             where);
  SLIC_CHECK(gpu::MallocPitch(reinterpret_cast<void**>(&cuArrayLabels), &m_pitchLabels, w * sizeof(float), h),
             where);
  const size_t clusterBytes = static_cast<size_t>(m_nbSpx) * 6 * sizeof(float);
  SLIC_CHECK(gpu::Malloc(reinterpret_cast<void**>(&d_fClusters), clusterBytes), where);
  SLIC_CHECK(gpu::Malloc(reinterpret_cast<void**>(&d_fAccAtt), clusterBytes), where);
  // The assignment only adds to the accumulators and the update zeroes them after use, so the
  // first iteration needs them cleared here.
  SLIC_CHECK(gpu::Memset(d_fAccAtt, 0, clusterBytes), where);
}

void CUDASlicSegment::_Destroy()
{
  m_valid = false;
  // The frame images are pitched device memory (the texture and surface views over them own nothing).
  Quor::Quor_CudaSafeFree(d_fClusters);
  Quor::Quor_CudaSafeFree(d_fAccAtt);
  Quor::Quor_CudaSafeFree(cuArrayFrameBGRA);
  Quor::Quor_CudaSafeFree(cuArrayFrameLab);
  Quor::Quor_CudaSafeFree(cuArrayLabels);
}

bool CUDASlicSegment::_SegmentProcess(const unsigned char* bgra, int memoryKind)
{
  const char* where = "CUDASlicSegment::_SegmentProcess";
  // Cleared before any check and set again only after the last launch, so a rejected or failed
  // frame also invalidates the superpixels of the one before.
  m_valid = false;
  if (bgra == nullptr || cuArrayFrameBGRA == nullptr) return false;
  if (memoryKind != 0 && memoryKind != 1) return false;
  const size_t rowBytes = static_cast<size_t>(m_FrameWidth) * 4;
  const gpu::Status copied = gpu::Memcpy2DAsync(
      cuArrayFrameBGRA, m_pitchBGRA, bgra, rowBytes, rowBytes, static_cast<size_t>(m_FrameHeight),
      memoryKind == 0 ? gpu::MemcpyHostToDevice : gpu::MemcpyDeviceToDevice);
  SLIC_CHECK(copied, where);
  // Whether the check above throws depends on the installed error handler, so the status is tested
  // as well.
  if (copied != gpu::cudaSuccess) return false;

  const gpu::Texture2D<uchar4> frame(cuArrayFrameBGRA, m_FrameWidth, m_FrameHeight, m_pitchBGRA);
  const gpu::Surface2D<float4> colour(cuArrayFrameLab, m_FrameWidth, m_FrameHeight, m_pitchLab);
  const gpu::Surface2D<float> labels(cuArrayLabels, m_FrameWidth, m_FrameHeight, m_pitchLabels);
  // The kernel weights squared distance by compactness2 / pixels: 35 x 35 / 100 = 12.25 for 10 x
  // 10 cells, so one pixel of offset counts as much as 3.5 levels of colour.
  const float pixels = static_cast<float>(m_pixelsPerSpx), compactness2 = m_compactness * m_compactness;
  // A launch that fails leaves every later step without its input: the frame has no superpixels.
  if (QUOR_GPU_CALL(SlicSegmentUtil, LaunchRgb2CIELab(frame, colour, m_FrameWidth, m_FrameHeight)) !=
      gpu::cudaSuccess)
    return false;
  if (QUOR_GPU_CALL(SlicSegmentUtil, LaunchInitClusters(colour, d_fClusters, m_grid)) != gpu::cudaSuccess)
    return false;
  // The assignment fills the accumulators from the current clusters, and the update turns them
  // into means. As the update comes last, the final clusters are the means of exactly the pixels
  // the index map gives them, which the deviations in MergeSuperpixels rely on.
  for (int i = 0; i < m_iterations; ++i) {
    if (QUOR_GPU_CALL(SlicSegmentUtil, LaunchAssignment(colour, d_fClusters, m_grid, pixels, compactness2,
                                                        labels, d_fAccAtt)) != gpu::cudaSuccess)
      return false;
    if (QUOR_GPU_CALL(SlicSegmentUtil, LaunchUpdateClusters(m_grid, d_fClusters, d_fAccAtt)) !=
        gpu::cudaSuccess)
      return false;
  }
  m_valid = true;
  return true;
}

// The index map is always fetched; colours and clusters only for merging, as the vote does not use
// them. The copies drop the row padding, so the host arrays are indexed by y x width + x.
bool CUDASlicSegment::_Download(bool colour)
{
  const char* where = "CUDASlicSegment::_Download";
  const size_t w = static_cast<size_t>(m_FrameWidth), h = static_cast<size_t>(m_FrameHeight);
  gpu::Status s = gpu::Memcpy2D(m_indexMap.data(), w * sizeof(float), cuArrayLabels, m_pitchLabels,
                                w * sizeof(float), h, gpu::MemcpyDeviceToHost);
  SLIC_CHECK(s, where);
  if (s != gpu::cudaSuccess) return false;
  if (!colour) return true;
  s = gpu::Memcpy2D(m_colour.data(), w * sizeof(float4), cuArrayFrameLab, m_pitchLab, w * sizeof(float4), h,
                    gpu::MemcpyDeviceToHost);
  SLIC_CHECK(s, where);
  if (s != gpu::cudaSuccess) return false;
  s = gpu::Memcpy(m_clusters.data(), d_fClusters, m_clusters.size() * sizeof(float), gpu::MemcpyDeviceToHost);
  SLIC_CHECK(s, where);
  return s == gpu::cudaSuccess;
}

const std::vector<float>& CUDASlicSegment::DownloadIndexMap()
{
  _Download(false);
  return m_indexMap;
}

const std::vector<float>& CUDASlicSegment::DownloadClusters()
{
  gpu::Memcpy(m_clusters.data(), d_fClusters, m_clusters.size() * sizeof(float), gpu::MemcpyDeviceToHost);
  return m_clusters;
}

bool CUDASlicSegment::MergeSuperpixels(float threshold)
{
  if (!m_valid || !_Download(true)) return false;
  const int n = m_nbSpx;
  // Colour deviations per superpixel.
  std::vector<double> sums(static_cast<size_t>(n) * 3, 0.0);
  for (int i = 0; i < m_nbPx; ++i) {
    const float f = m_indexMap[i];
    // Written as a negation so that a NaN is skipped along with the -1 of pixels without a
    // superpixel.
    if (!(f >= 0.f) || f >= static_cast<float>(n)) continue;
    const int s = static_cast<int>(f);
    for (int c = 0; c < 3; ++c) {
      // Colours are interleaved by pixel, clusters planar by component, and sums interleaved by
      // superpixel, hence the three index forms.
      const double d = m_colour[4 * static_cast<size_t>(i) + c] - m_clusters[c * n + s];
      sums[3 * s + c] += d * d;
    }
  }
  for (int s = 0; s < n; ++s) {
    const float count = m_clusters[5 * n + s];
    for (int c = 0; c < 3; ++c)
      m_deviation[3 * s + c] = count > 0.f ? static_cast<float>(std::sqrt(sums[3 * s + c] / count)) : 0.f;
  }
  for (int s = 0; s < n; ++s) m_region[s] = s;
  // Adds the Euclidean distances of the means and of the deviations: means apart by (3, 4, 0) and
  // deviations by (0, 0, 2) give 5 + 2 = 7, which must be strictly below the threshold.
  auto similar = [&](int a, int b) {
    double mean = 0, deviation = 0;
    for (int c = 0; c < 3; ++c) {
      const double dm = m_clusters[c * n + a] - m_clusters[c * n + b];
      const double dd = m_deviation[3 * a + c] - m_deviation[3 * b + c];
      mean += dm * dm;
      deviation += dd * dd;
    }
    return std::sqrt(mean) + std::sqrt(deviation) < threshold;
  };
  // Raster order from every superpixel but those of the last row and column: the one below, then the one
  // to the right, takes the region of s when it is like s. A later assignment replaces an earlier one, so a
  // region grows along the raster order through every neighbour like the one before it; a superpixel's
  // region is final once it is reached as s (only its upper and left neighbours write it, both earlier).
  const int columns = m_grid.columns, rows = m_grid.rows;
  for (int gy = 0; gy + 1 < rows; ++gy)
    for (int gx = 0; gx + 1 < columns; ++gx) {
      const int s = gy * columns + gx;
      // An empty superpixel keeps an old colour that describes no pixel, so it neither passes on a
      // region nor receives one.
      if (!(m_clusters[5 * n + s] > 0.f)) continue;
      // The loop bounds keep both neighbours inside the grid. With 64 columns, superpixel 65 is
      // written from 1 above and later from 64 on its left, so the left one prevails. Likeness
      // chains: blue means 100, 120, 140 can share a region at threshold 35 although the ends
      // differ by 40.
      for (const int t : {s + columns, s + 1})
        if (m_clusters[5 * n + t] > 0.f && similar(s, t)) m_region[t] = m_region[s];
    }
  return true;
}

// Counting finishes before the first write, and each write then reads only its own pixel, which is
// why both label pointers may name one buffer.
bool CUDASlicSegment::RefineLabels(const unsigned char* labelsIn, unsigned char* labelsOut,
                                   const float* probabilities, int mode)
{
  if (!m_valid || labelsIn == nullptr || labelsOut == nullptr || !_Download(false)) return false;
  const int n = m_nbSpx;
  std::fill(m_labelCount.begin(), m_labelCount.end(), 0);
  std::fill(m_labelProb.begin(), m_labelProb.end(), 0.f);
  auto groupOf = [&](int i) {
    const float f = m_indexMap[i];
    if (!(f >= 0.f) || f >= static_cast<float>(n)) return -1;
    const int s = static_cast<int>(f);
    // Regions stay as the last merge left them; a new frame does not reset them, so mode 1 needs a
    // merge after each _SegmentProcess.
    return mode == 1 ? m_region[s] : s;
  };
  for (int i = 0; i < m_nbPx; ++i) {
    const int g = groupOf(i);
    const int label = labelsIn[i];
    if (g < 0 || label >= 16) continue;
    ++m_labelCount[16 * g + label];
    // Label 0 has no plane. Label 3 at pixel 100 of a 640 x 480 frame reads element 2 x 307200 +
    // 100 = 614500.
    if (probabilities != nullptr && label >= 1)
      m_labelProb[16 * g + label] += probabilities[static_cast<size_t>(label - 1) * m_nbPx + i];
  }
  // The winner of each group, then every pixel of the group.
  std::vector<int> winner(n, -1);
  for (int g = 0; g < n; ++g) {
    const int* count = &m_labelCount[16 * g];
    if (probabilities == nullptr) {
      int best = 0;
      // The strict comparison gives ties to the lowest label, and label 0 competes like the
      // others.
      for (int l = 1; l < 16; ++l)
        if (count[l] > count[best]) best = l;
      winner[g] = count[best] > 0 ? best : -1;  // -1: the pixels keep their labels
    } else {
      int best = -1;
      float bestMean = 0.f;
      // Pixel counts carry no weight here: 10 pixels of label 7 with mean 0.9 beat 90 of label 2
      // with mean 0.6. If no label from 1 to 15 reaches a mean of 0.5, the group becomes 0.
      for (int l = 1; l < 16; ++l) {
        if (count[l] <= 0) continue;
        const float mean = m_labelProb[16 * g + l] / static_cast<float>(count[l]);
        if (best < 0 || mean > bestMean) best = l, bestMean = mean;
      }
      winner[g] = best >= 0 && bestMean >= 0.5f ? best : 0;
    }
  }
  for (int i = 0; i < m_nbPx; ++i) {
    const int g = groupOf(i);
    if (g < 0) {
      labelsOut[i] = labelsIn[i];
      continue;
    }
    // Pixels whose label was 16 or more did not vote, but they still take the winner of their
    // group.
    labelsOut[i] = winner[g] >= 0 ? static_cast<unsigned char>(winner[g]) : labelsIn[i];
  }
  return true;
}
