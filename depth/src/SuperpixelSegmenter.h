// Superpixels of a four-byte image by simple linear iterative clustering on the process-wide GPU device.
// The depth engine keeps one process-wide instance for the half-size left colour image (see StereoSGM).
#pragma once

#include <cstdint>

#include "DepthKernels.h"

namespace sgm {

class SuperpixelSegmenter {
public:
  // Throws details::GpuFailure if the CUDA device is older than compute capability 3.
  SuperpixelSegmenter();
  ~SuperpixelSegmenter();
  SuperpixelSegmenter(const SuperpixelSegmenter&) = delete;
  SuperpixelSegmenter& operator=(const SuperpixelSegmenter&) = delete;

  // size is the superpixel side (sizeMode 0) or the wanted number of superpixels (sizeMode 1).
  void Initialize(int width, int height, int size, int sizeMode, float compactness, int iterations);
  // Clusters `image` (width x height pixels of four bytes, device memory).
  void Segment(const uint8_t* image, details::Stream stream);
  // Copies the labels into `destination` (width x height floats, device memory) and cleans up isolated
  // labels there.
  void ExportLabels(float* destination, details::Stream stream);
  // 255 at superpixel borders of `labels`, 0 elsewhere.
  void EdgeMap(const float* labels, uint8_t* edges, details::Stream stream);
  // Frees the device memory (also done by the destructor).
  void Release();

  // The cluster records: five planes of ClusterCount() floats (colour 0..2, x, y).
  const float* Clusters() const { return m_clusters; }
  int ClusterCount() const { return m_grid.clusters; }
  const details::SuperpixelGrid& Grid() const { return m_grid; }

  // The divisor of n nearest to s (ties go to the larger one).
  static int NearestDivisor(int n, int s);

private:
  int m_iterations = 0;
  float m_compactness = 0.0f;
  int m_sizeMode = 0;
  int m_side = 0;
  details::SuperpixelGrid m_grid{0, 0, 0, 0, 0, 0};
  uchar4* m_image = nullptr;
  float4* m_features = nullptr;
  float* m_labels = nullptr;
  float* m_labelsSecond = nullptr;
  float* m_clusters = nullptr;
  float* m_accumulators = nullptr;
};

}  // namespace sgm
