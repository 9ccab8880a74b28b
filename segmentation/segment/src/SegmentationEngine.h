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
  void FillTensor();
  int ClassMaximum();
  int ThresholdTarget();

  PredictorHandle m_predictor = nullptr;
  int m_networkClasses = 0, m_networkHeight = 0, m_networkWidth = 0;  // from the predictor's output shape
  cv::Mat m_empty;
};
