// Whether a camera-tracking result can be trusted: a support-vector classifier with a Gaussian kernel over
// the 11 features of an alignment, its parameters read from two comma-separated files in the working
// directory ("Tracker_params_alp_b_gamma.dat": alpha_1 .. alpha_n, b, gamma on one line;
// "Tracker_params_svecs.dat": one support vector of 11 values per line).
#pragma once

#include <opencv2/core.hpp>

class TrackerStateDetector {
public:
  // Loads the two files; without them the detector trusts every alignment (and warns when relocalisation
  // is on).
  // `warnWhenMissing`: whether missing files are worth a warning (they are when relocalisation is on,
  // which relies on the classifier).
  explicit TrackerStateDetector(bool warnWhenMissing = true);

  // The decision value -b + sum_i alpha_i exp(-gamma |s_i - x|^2); 1.0 when the files were not loaded.
  // A negative (or not-a-number) value marks the alignment as low confidence.
  float Predict(const float features[11]) const;

  bool IsLoaded() const { return m_loaded; }

  float m_b = 0.f;
  float m_gamma = 0.f;
  cv::Mat m_alpha;                 // 1 x n
  cv::Mat m_supportVectors;        // n x 11
  cv::Mat m_supportVectorSqNorms;  // n x 1
  bool m_loaded = false;
};
