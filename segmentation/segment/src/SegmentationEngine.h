// The process-wide segmentation engine: settings fixed at initialisation, the network predictor, and the
// per-frame pipeline (letterbox, tensor, forward pass, labelling, resizing, history, mask, colours).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "MXNetPredict.h"

struct SegmentationSettings {
  int customNormalisation = 0;
  float mean[3] = {0, 0, 0};  // red, green, blue
  float deviation[3] = {0, 0, 0};
  int inputWidth = 0, inputHeight = 0;
  int outputMode = 0;
  int optionMode = 0;
  int sizing = 0;
  int modelType = 0;
  int targetLabel = 0;
  float threshold = 0;
  float overlayWeight = 0;
  int outputWidth = 0, outputHeight = 0;  // sizing 1 only
  int deviceType = 1;
};

// What one output mode produces.
struct OutputFlags {
  bool known = false;
  bool networkSize = false;
  bool labelMask = false;
  bool colour = false;
  bool overlay = false;
};
OutputFlags FlagsOfOutputMode(int mode);

enum class Labelling { None, ClassMaximum, Threshold };
Labelling LabellingOfOptionMode(int mode);

// The 16 label colours (blue, green, red); entries 16 to 255 are black.
const std::array<cv::Vec3b, 256>& ColourTable();

class SegmentationEngine {
public:
  explicit SegmentationEngine(const SegmentationSettings& settings);
  ~SegmentationEngine();
  SegmentationEngine(const SegmentationEngine&) = delete;
  SegmentationEngine& operator=(const SegmentationEngine&) = delete;

  // Creates the predictor; 0, or 7 with the reason in error.
  int CreatePredictor(const std::string& symbolJson, const std::string& params, std::string& error);

  // The pipeline over a blue-green-red image: 0, 100 or 105 to 108.
  int Run(const cv::Mat& bgr);
  // The same over the image in `current` (which the caller has filled, usually by converting its pixels
  // straight into it): every buffer is kept from frame to frame and every stage runs on all workers.
  int RunCurrent();

  // The pipeline as it was first written (every buffer made per frame, the stages on one thread, the
  // network on the dnn module): the reference the label maps of RunCurrent are held to. Chosen at
  // initialisation by the environment variable QUOR_SEGMENTATION_REFERENCE=1, for tests and benchmarks.
  bool reference = false;

  // What the size query reports and what Process copies: the map of an output kind and the score vector,
  // for images of imageWidth x imageHeight.
  void DeliveredSizes(int imageWidth, int imageHeight, int& width, int& height, int& channels,
                      int& scoreCount) const;
  const cv::Mat& Delivered(int outputKind) const;

  bool ready = false;
  SegmentationSettings settings;
  int tensorWidth = 0, tensorHeight = 0, tensorChannels = 3;
  OutputFlags flags;
  Labelling labelling = Labelling::None;

  // Per frame.
  int imageWidth = 0, imageHeight = 0;
  int letterboxWidth = 0, letterboxHeight = 0;
  int classes = 0, outputHeight = 0, outputWidth = 0;
  std::vector<float> scores, tensor, output;
  cv::Mat current, letterboxed, labelMap, colour, overlay;
  std::deque<cv::Mat> history;

private:
  void Letterbox();
  void FillTensor();
  int Network();
  int Labels();
  int ClassMaximum();
  int ThresholdTarget();
  int RunReference(const cv::Mat& bgr);
  void FillTensorReference();
  int ClassMaximumReference();
  // The class maximum through the predictor's NDArray operator into `index`, over arrays kept for the
  // plane size.
  bool Argmax(const float* planes, int height, int width);

  PredictorHandle m_predictor = nullptr;
  NDArrayHandle m_argmaxIn = nullptr, m_argmaxOut = nullptr;
  int m_argmaxHeight = 0, m_argmaxWidth = 0, m_argmaxClasses = 0;
  std::vector<float> m_index;
  cv::Mat m_previous, m_historyStore;
  int m_networkClasses = 0, m_networkHeight = 0, m_networkWidth = 0;  // from the predictor's output shape
  cv::Mat m_empty;
};
