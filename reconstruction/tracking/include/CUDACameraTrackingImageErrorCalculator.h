// A diagnostic of tracking quality: after a frame has been tracked and fused, its images are compared
// pixel by pixel with the model ray cast at the new pose (intensity difference, normal agreement,
// intensity-gradient difference). Three statistics per call are kept in history lists; with saving on, the
// images with the differences drawn and the statistics printed go to "Dump/". Nothing reads the
// statistics to decide anything.
#pragma once

#include <string>
#include <vector>

#include "quorgpu/VectorTypes.h"

// The thresholds of the per-pixel tests and whether the images go to "Dump/"; the engine fills them from
// its settings at every call (the defaults are the settings' defaults).
struct ImageErrorParams {
  int intensityThreshold = 50;
  float normalThreshold = 0.5f;
  float gradientThreshold = 0.01f;
  bool save = false;
};

class CUDACameraTrackingImageErrorCalculator {
public:
  // Calls whose statistics the history lists keep; older entries are dropped, so a long session does not
  // grow them without bound.
  static constexpr size_t kMaxHistory = 10000;

  CUDACameraTrackingImageErrorCalculator(unsigned width, unsigned height, unsigned levels);
  ~CUDACameraTrackingImageErrorCalculator();
  CUDACameraTrackingImageErrorCalculator(const CUDACameraTrackingImageErrorCalculator&) = delete;
  CUDACameraTrackingImageErrorCalculator& operator=(const CUDACameraTrackingImageErrorCalculator&) = delete;

  // Releases the buffers and clears the lists (the engine calls it before deleting the object).
  void Free();

  // The frame's level-0 points, normals and colour against the model's ray-cast points, normals and
  // colours at the frame's new pose; `dCorrespondenceNormal` holds the tracker's corresponding normals of
  // every level.
  void CalculateImageError(const ImageErrorParams& params, unsigned imageWidth, unsigned imageHeight,
                           const float4* dInputPos, const float4* dInputNormal, const float4* dInputColor,
                           const float4* dTargetPos, const float4* dTargetNormal, const float4* dTargetColor,
                           const std::vector<float4*>& dCorrespondenceNormal);

  // "Dump/frame-" and the call number in six digits.
  static std::string DumpPrefix(unsigned frameCount);

  std::vector<unsigned> m_imageWidth, m_imageHeight;
  unsigned m_numLevels = 1;
  float* d_inputIntensity = nullptr;
  float* d_inputIntensityFiltered = nullptr;
  float* d_modelIntensity = nullptr;
  std::vector<float4*> h_correspondence;
  std::vector<int> m_intensityDiffSumHistory;
  std::vector<float> m_gradientDiffSumHistory;
  std::vector<float> m_normalCosAvgHistory;
  unsigned m_frameCount = 0;
};
