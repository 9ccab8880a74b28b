// Small fully convolutional segmentation models for the recording maker's room, fitted in closed form from
// its labelled frames and written in MXNet's files, and their accuracy through the segmentation library.
//
// The network: fixed 3 x 3 convolution features of the colour (seeded, not learnt) with their averages over
// 4 x 4 and 16 x 16 pixels brought back by bilinear upsampling; a first 1 x 1 convolution to class scores,
// fitted by ridge regression; the scores' averages over 8 x 8 and 32 x 32 pixels as context, and a second
// fitted 1 x 1 convolution; softmax. Every layer is one of the predictor's operators.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "MXNetFiles.h"

namespace quorseg {

enum class ModelKind { Scene, Person };

struct LabelledFrame {
  cv::Mat bgr;     // the left camera image
  cv::Mat labels;  // its ground-truth labels (CV_8U)
};

// The left camera images and labels of a recording folder (frames every `step`-th frame). False with a
// message when the folder is not a recording with ground-truth labels.
bool LoadRecording(const std::string& folder, int step, std::vector<LabelledFrame>& frames,
                   std::string& error);

struct ModelFiles {
  std::string symbolJson;
  std::string params;
};

struct FitOptions {
  int inputWidth = 448, inputHeight = 336;  // the box the library letterboxes into
  int sampleStep = 4;                       // every n-th tensor pixel in both directions
  double ridge = 1e-5;                      // relative to the mean diagonal
  uint64_t featureSeed = 7;
};

// The fixed part of the network with heads (nullptr: features only, as the fitter reads them). Scene:
// 3 input planes, 15 classes (label k + 1 in plane k). Person: 4 input planes (the fourth, the library's
// history plane, gets zero weights), 2 classes, plane 0 the person.
struct Heads {
  const std::vector<float>* first = nullptr;   // classes x (features1 + 1), bias last
  const std::vector<float>* second = nullptr;  // classes x (features2 + 1)
};
ModelFiles BuildNetwork(ModelKind kind, const FitOptions& options, const Heads& heads, int stage);

// The whole network with heads that are not fitted (zero weights): the size and cost of a fitted one, for
// benchmarks.
ModelFiles UnfittedNetwork(ModelKind kind, const FitOptions& options);

// Fits both heads on the frames. False with a message when the frames hold no labelled pixel.
bool Fit(ModelKind kind, const std::vector<LabelledFrame>& frames, const FitOptions& options,
         ModelFiles& model, std::string& error);

// Writes the model into root + the folder of its model type ("/model/sceneSemantic/", "/model/human/").
bool WriteModelFolder(const std::string& root, ModelKind kind, const ModelFiles& model, std::string& error);

struct Accuracy {
  double pixelAccuracy = 0;  // labelled pixels (ground truth not 0) whose label is right
  double meanIoU = 0;        // over the labels present in the ground truth
  std::vector<std::pair<int, double>> classIoU;
  double personIoU = 0;  // person model: mask against the true person pixels
};

// Segments every frame through ModuleSegmentation_Process (scene: output mode 1 at the image's size,
// custom normalisation with the AI vision module's values; person: the human detection module's
// settings) and refines with refinement type 0, 1 or 2 as the AI vision module does; 3 is type 2 with
// the class probabilities handed to the vote (which then votes per superpixel).
bool Evaluate(const std::string& modelRoot, ModelKind kind, const std::vector<LabelledFrame>& frames,
              int refineType, Accuracy& accuracy, std::string& error);

}  // namespace quorseg

namespace quorseg {

// The scene and person models of the recording maker's room with people, as the modules' tests and the
// benchmarks use them: fitted on five rooms (seeds 4 to 8, two frames each, four seconds apart, two
// people) and written under root (root + "/model/sceneSemantic/" and "/model/human/"). A root that holds
// the mark of an earlier fit is taken as it is; the fit runs under a file lock beside the root, so that
// processes started together fit once. Needs the recording maker (false with a message without it).
bool FitRoomModels(const std::string& root, std::string& error);

}  // namespace quorseg
