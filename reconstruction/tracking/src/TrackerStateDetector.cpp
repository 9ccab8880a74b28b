/*
 * Scores 11 features with a support vector machine using a Gaussian kernel. Construction reads the
 * coefficients and support vectors from two CSV files and marks the model loaded only when their
 * shapes agree; until then Predict returns the constant 1. A loaded model returns the raw weighted
 * kernel sum minus the bias, with no threshold applied.
 */
#include "TrackerStateDetector.h"

#include <cmath>

#include <opencv2/ml.hpp>

#include "quorcore/EventHandler.h"

namespace {

constexpr int kNumFeatures = 11;

cv::Mat LoadValues(const char* file)
{
  // Start index -2 with end index 0 tells OpenCV that there is no response column, so all columns
  // stay in the samples.
  const cv::Ptr<cv::ml::TrainData> data =
      cv::ml::TrainData::loadFromCSV(file, 0, -2, 0, cv::String(), ',', '?');
  if (data.empty()) return cv::Mat();
  cv::Mat samples;
  data->getSamples().convertTo(samples, CV_32F);
  return samples;
}

}  // namespace

TrackerStateDetector::TrackerStateDetector(bool warnWhenMissing)
{
  const cv::Mat params = LoadValues("Tracker_params_alp_b_gamma.dat");
  const cv::Mat vectors = params.empty() ? cv::Mat() : LoadValues("Tracker_params_svecs.dat");
  // The parameter line needs at least b and gamma, and every support vector its 11 values with one
  // coefficient each: a file that breaks this would make the prediction read past its matrices.
  const bool consistent = !params.empty() && !vectors.empty() && params.cols >= 2 &&
                          vectors.cols == kNumFeatures && params.cols - 2 == vectors.rows;
  if (consistent) {
    // With 5 columns, 0 to 2 hold coefficients, 3 holds b and 4 holds gamma, for 3 support
    // vectors.
    const int n = params.cols - 2;
    m_alpha = params(cv::Rect(0, 0, n, 1)).clone();
    m_b = params.at<float>(0, n);
    m_gamma = params.at<float>(0, n + 1);
    m_supportVectors = vectors.clone();
    m_supportVectorSqNorms = cv::Mat(n, 1, CV_32F);
    for (int i = 0; i < n; ++i)
      m_supportVectorSqNorms.at<float>(i, 0) =
          static_cast<float>(std::pow(cv::norm(m_supportVectors.row(i), cv::NORM_L2), 2.0));
    m_loaded = true;
    return;
  }
  if (warnWhenMissing)
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(
        18, "Tracker parameter load fail", "TrackerStateDetector::TrackerStateDetector:15");
}

float TrackerStateDetector::Predict(const float features[11]) const
{
  if (!m_loaded) return 1.0f;
  float xx = 0.f;
  for (int k = 0; k < kNumFeatures; ++k) xx += features[k] * features[k];
  float f = -m_b;
  for (int i = 0; i < m_supportVectors.rows; ++i) {
    const float* s = m_supportVectors.ptr<float>(i);
    float d = 0.f;
    for (int k = 0; k < kNumFeatures; ++k) d += s[k] * features[k];
    // The squared distance is expanded as |s|² - 2 s·x + |x|², so the stored norms can be reused:
    // 2 - 2 + 1 = 1, and gamma 0.5 gives exp(-0.5), about 0.61.
    const float kernel = std::exp(-((d * -2.f + m_supportVectorSqNorms.at<float>(i, 0)) + xx) * m_gamma);
    f += kernel * m_alpha.at<float>(0, i);
  }
  return f;
}
