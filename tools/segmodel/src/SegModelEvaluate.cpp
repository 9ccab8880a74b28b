// Accuracy of a fitted model through the libraries, on the path the AI vision and human detection modules
// take: ModuleSegmentation_Process on the camera image, then the refinement of its label map.
#include <opencv2/imgproc.hpp>

#include <map>

#include "ModuleSegmentation.h"
#include "QuorSegmentRefinementLib.h"
#include "SegModelInternal.h"

namespace quorseg {

// Counts are summed over all frames before any division, so every pixel weighs the same. All
// frames must have the size of the first one, which sizes the buffers and the pixel loop.
bool Evaluate(const std::string& root, ModelKind kind, const std::vector<LabelledFrame>& frames,
              int refineType, Accuracy& accuracy, std::string& error)
{
  accuracy = Accuracy();
  if (frames.empty()) return error = "no frames", false;
  const int width = frames[0].bgr.cols, height = frames[0].bgr.rows;
  const bool scene = kind == ModelKind::Scene;
  // Scene: the AI vision module's settings at the image's size; person: the human detection module's.
  const int code =
      scene ? ModuleSegmentation_Initialization(nullptr, 1, 0, 640, 480, 1, root, 448, 336, 123.68f, 116.78f,
                                                103.94f, 58.8235f, 58.8235f, 58.8235f, 1, 0, 0, 4, 0.f, 0.3f)
            : ModuleSegmentation_Initialization(nullptr, 1, 0, 640, 480, 0, root, 448, 336, 0, 0, 0, 1, 1, 1,
                                                2, 0, 1, 14, 0.58f, 0.3f);
  if (code != 0)
    return error = "the segmentation library refused the model: code " + std::to_string(code), false;
  QuorSegmentRefinementLib* refinement = QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
  refinement->Release();
  if (refineType != 0 && !refinement->Initial(width, height, 30))
    return error = "refinement not initialised", false;
  std::map<int, std::pair<double, double>> iou;  // label -> intersection, union
  double right = 0, labelled = 0, personHit = 0, personUnion = 0;
  std::vector<unsigned char> labels(static_cast<size_t>(width) * height);
  std::vector<float> scores(static_cast<size_t>(width) * height * (scene ? 15 : 2));
  for (const LabelledFrame& f : frames) {
    // The segmentation is handed red first, the refinement blue first.
    cv::Mat rgba, bgra;
    cv::cvtColor(f.bgr, rgba, cv::COLOR_BGR2RGBA);
    cv::cvtColor(f.bgr, bgra, cv::COLOR_BGR2BGRA);
    const int result =
        ModuleSegmentation_Process(rgba.data, labels.data(), scores.data(), static_cast<uint16_t>(width),
                                   static_cast<uint16_t>(height), scene ? 1 : 2, 2, false);
    if (result == 100 && !scene) {
      // The label buffer is reused from frame to frame, so an earlier mask could still be in it.
      // Cleared, the frame still counts: its true person pixels enter the union as misses.
      std::fill(labels.begin(), labels.end(), 0);  // no person in view
    } else if (result != 0) {
      ModuleSegmentation_TurnOff();
      return error = "ModuleSegmentation_Process answered " + std::to_string(result), false;
    }
    // When the refinement or the merging answers false, the labels stay as the segmentation left
    // them and are scored like that.
    if (refineType != 0 && refinement->SegmentProcess(bgra.data, 0)) {
      if (refineType == 1)
        refinement->RefineLabels(labels.data(), nullptr, 0);
      else if (refinement->MergeSuperpixels(35.f))
        refinement->RefineLabels(labels.data(), refineType == 3 && scene ? scores.data() : nullptr,
                                 refineType == 3 ? 3 : 1);
    }
    for (int i = 0; i < width * height; ++i) {
      const int truth = f.labels.data[i], got = labels[i];
      if (!scene) {
        // Label 14 is the person in both maps; any other value, 0 included, is background.
        const bool t = truth == 14, g = got == 14;
        personHit += t && g;
        personUnion += t || g;
        continue;
      }
      // Pixels without ground truth are left out entirely, so a prediction there costs nothing.
      if (truth == 0) continue;
      labelled += 1;
      right += truth == got;
      iou[truth].second += 1;
      if (truth == got) iou[truth].first += 1;
      // A wrong pixel enlarges two unions, that of its true label and that of the predicted one.
      // With 8 true pixels of label 3, 6 of them found, and 2 pixels of other labels taken for 3,
      // the union is 10 and the IoU 0.6.
      if (truth != got && got != 0) iou[got].second += 1;
    }
  }
  // Unions of predicted labels absent from the ground truth do not make classes of their own.
  double sum = 0;
  int present = 0;
  for (const auto& [label, v] : iou) {
    bool inTruth = false;
    for (const LabelledFrame& f : frames) inTruth |= cv::countNonZero(f.labels == label) > 0;
    if (!inTruth) continue;
    accuracy.classIoU.emplace_back(label, v.second > 0 ? v.first / v.second : 0.0);
    sum += accuracy.classIoU.back().second;
    ++present;
  }
  // The person branch leaves labelled and iou untouched, so these two figures stay 0 for that
  // model, as personIoU does for the scene. personIoU is also 0 when neither truth nor mask holds
  // a person.
  accuracy.pixelAccuracy = labelled > 0 ? right / labelled : 0;
  accuracy.meanIoU = present > 0 ? sum / present : 0;
  accuracy.personIoU = personUnion > 0 ? personHit / personUnion : 0;
  QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
  ModuleSegmentation_TurnOff();
  return true;
}

}  // namespace quorseg
