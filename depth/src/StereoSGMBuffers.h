// The working memory of one sgm::StereoSGM, allocated once by its constructor: every per-frame buffer of
// the pipeline (device memory) and the engine's eight streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DepthKernels.h"

namespace sgm {

struct StereoSGMBuffers {
  // P = width x height; quarter maps have (width / 2) x (height / 2) values; S superpixels.
  uint64_t* censusLeft = nullptr;                             // P
  uint64_t* censusRight = nullptr;                            // P
  uint16_t* aggregated = nullptr;                             // P x D
  float* bestCost = nullptr;                                  // P
  float* secondCost = nullptr;                                // P
  float* confidence = nullptr;                                // P
  uint8_t* matchingCost = nullptr;                            // P x D
  float* rawLeft = nullptr;                                   // P, winner-takes-all output
  float* rawRight = nullptr;                                  // P
  float* dispLeft = nullptr;                                  // P, after the median filter (the working map)
  float* dispRight = nullptr;                                 // P
  float* guided = nullptr;                                    // P
  float* distance = nullptr;                                  // P
  float* halfDisparity = nullptr;                             // quarter
  float* halfConfidence = nullptr;                            // quarter
  float* labels = nullptr;                                    // quarter, superpixel labels
  float* fullLabels = nullptr;                                // P
  int* histogram = nullptr;                                   // S x D
  int* mode = nullptr;                                        // S
  int* pixelCount = nullptr;                                  // S
  int* holeCount = nullptr;                                   // S
  int* maximumCount = nullptr;                                // S
  int* fixCountA = nullptr;                                   // S
  int* fixCountB = nullptr;                                   // S
  int* fillSum = nullptr;                                     // S
  int* fillCount = nullptr;                                   // S
  float* filled = nullptr;                                    // quarter
  uint8_t* superpixelColour = nullptr;                        // 3 S
  float* historyDisparity[3] = {nullptr, nullptr, nullptr};   // quarter each
  float* historyConfidence[3] = {nullptr, nullptr, nullptr};  // quarter each
  float* merged = nullptr;                                    // quarter
  float* centres = nullptr;                                   // 5 S
  uint8_t* edges = nullptr;                                   // quarter
  uint8_t* halfGray = nullptr;                                // quarter
  uint8_t* halfColour = nullptr;                              // quarter, four bytes a pixel
  details::Stream streams[8];

  // Scratch of this implementation's kernels.
  uint8_t* guidedScratch = nullptr;  // guidedFilterScratchBytes(width, height) bytes
  float* mapScratch = nullptr;       // P, the copy the hole-filling median reads
  std::unique_ptr<details::AggregationWorkspace> aggregation;

  // Every allocation and stream creation is checked (a failure throws GpuFailure, DepthFailure.h). Maps
  // start at -1, counters and images at 0, so that no step ever reads memory nothing has written.
  void allocate(int width, int height, int disparitySize, int superpixels);
  // Frees what is allocated and destroys the streams; safe to call again.
  void release();
  // Device memory held (the aggregation workspace included).
  size_t deviceBytes() const { return m_bytes + (aggregation != nullptr ? aggregation->bytes() : 0); }

private:
  struct ArraySizes {
    size_t pixels = 0, quarter = 0, disparities = 0, superpixels = 0, guidedScratchBytes = 0;
  };
  template <class F>
  void forEachArray(const ArraySizes& n, F&& f);
  template <class T>
  void allocateArray(T** p, size_t count, int fillByte);
  template <class T>
  void releaseArray(T*& p);
  size_t m_bytes = 0;
};

}  // namespace sgm
