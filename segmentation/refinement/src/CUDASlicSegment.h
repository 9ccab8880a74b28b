// The superpixel segmenter: simple linear iterative clustering of a blue-green-red-alpha frame on colour
// and position on the GPU layer, then, on the host, the merging of similar neighbours into regions and
// the label vote per superpixel or region. Built once per frame size; nothing is allocated per frame.
#pragma once

#include <vector>

#include "SlicSegmentKernels.h"

class CUDASlicSegment {
public:
  static constexpr int kNominalSize = 10;
  static constexpr float kCompactness = 35.f;

  CUDASlicSegment(int width, int height, int iterations);
  ~CUDASlicSegment();
  CUDASlicSegment(const CUDASlicSegment&) = delete;
  CUDASlicSegment& operator=(const CUDASlicSegment&) = delete;

  // Uploads the frame (memoryKind 0 from the host, 1 from device memory) and clusters it. False for a null
  // image, another memory kind, or a failed copy or launch: the superpixels are then not valid, and merge
  // and vote refuse to work on what the buffers hold.
  bool _SegmentProcess(const unsigned char* bgra, int memoryKind);
  // Regions of similar neighbouring superpixels (raster order, right and below); false without valid
  // superpixels.
  bool MergeSuperpixels(float threshold);
  // The vote; labelsIn and labelsOut may be the same buffer. False without valid superpixels.
  bool RefineLabels(const unsigned char* labelsIn, unsigned char* labelsOut, const float* probabilities,
                    int mode);

  int Width() const { return m_FrameWidth; }
  int Height() const { return m_FrameHeight; }
  int Iterations() const { return m_iterations; }
  const SlicSegmentUtil::SlicGrid& Grid() const { return m_grid; }
  // Host copies of the last results (for tests and tools): the per-pixel superpixel index (negative: none),
  // the planar clusters and the regions of the last merge.
  const std::vector<float>& DownloadIndexMap();
  const std::vector<float>& DownloadClusters();
  const std::vector<int>& Regions() const { return m_region; }

private:
  void initGpuBuffers();
  void _Destroy();
  bool _Download(bool colour);

  int m_FrameWidth = 0, m_FrameHeight = 0;
  int m_nbPx = 0, m_nbSpx = 0;
  int m_iterations = 0;
  float m_compactness = kCompactness;
  int m_spxWidth = 0, m_spxHeight = 0, m_pixelsPerSpx = 0;
  SlicSegmentUtil::SlicGrid m_grid{};
  bool m_valid = false;  // the buffers hold the superpixels of a frame whose every step succeeded

  // Device memory: the frame (4 bytes a pixel), its colour as floats, the per-pixel index, clusters and
  // accumulators. The frame arrays are pitched images read through texture and surface views.
  uchar4* cuArrayFrameBGRA = nullptr;
  size_t m_pitchBGRA = 0;
  float4* cuArrayFrameLab = nullptr;
  size_t m_pitchLab = 0;
  float* cuArrayLabels = nullptr;
  size_t m_pitchLabels = 0;
  float* d_fClusters = nullptr;
  float* d_fAccAtt = nullptr;

  // Host memory.
  std::vector<float> m_clusters;   // m_nbSpx x 6, planar
  std::vector<float> m_indexMap;   // m_nbPx
  std::vector<float> m_colour;     // m_nbPx x 4
  std::vector<float> m_deviation;  // m_nbSpx x 3
  std::vector<int> m_region;       // m_nbSpx
  std::vector<int> m_labelCount;   // m_nbSpx x 16
  std::vector<float> m_labelProb;  // m_nbSpx x 16
};
