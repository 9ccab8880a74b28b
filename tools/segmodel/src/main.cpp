// QuorFitSegModel: fits the scene or person model from recordings of the recording maker and writes it
// into a model folder, or measures a model folder's accuracy on a recording.
//
//   QuorFitSegModel fit --kind scene|person --out <model root> --recording <folder> [--recording ...] [--step
//   N] QuorFitSegModel evaluate --kind scene|person --models <model root> --recording <folder> [--step N]
//   QuorFitSegModel room --out <model root>
//
// "room" fits both models of the recording maker's room (the models the build ships) under the root,
// renewing an earlier fit there.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SegModel.h"

namespace {

int Usage()
{
  std::fprintf(
      stderr,
      "usage: QuorFitSegModel fit --kind scene|person --out <model root> --recording <folder>... [--step N]\n"
      "       QuorFitSegModel evaluate --kind scene|person --models <model root> --recording <folder> "
      "[--step N]\n"
      "       QuorFitSegModel room --out <model root>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return Usage();
  const std::string command = argv[1];
#ifdef QUOR_SEGMODEL_ROOM
  if (command == "room") {
    if (argc != 4 || std::strcmp(argv[2], "--out") != 0 || argv[3][0] == '\0') return Usage();
    const std::string out = argv[3];
    std::string error;
    // A fit of an earlier fitter is renewed: the mark would make FitRoomModels keep it.
    std::remove((out + "/fitted").c_str());
    if (!quorseg::FitRoomModels(out, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("fitted the room's scene and person models into %s/model\n", out.c_str());
    return 0;
  }
#endif
  std::string root, kindName = "scene";
  std::vector<std::string> recordings;
  int step = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--out" || arg == "--models")
      root = value;
    else if (arg == "--kind")
      kindName = value;
    else if (arg == "--recording")
      recordings.push_back(value);
    else if (arg == "--step")
      step = std::max(1, std::atoi(value.c_str()));
    else
      return Usage();
  }
  if ((argc - 2) % 2 != 0 || root.empty() || recordings.empty() ||
      (kindName != "scene" && kindName != "person"))
    return Usage();
  const quorseg::ModelKind kind =
      kindName == "scene" ? quorseg::ModelKind::Scene : quorseg::ModelKind::Person;
  std::vector<quorseg::LabelledFrame> frames;
  std::string error;
  for (const std::string& r : recordings) {
    std::vector<quorseg::LabelledFrame> more;
    if (!quorseg::LoadRecording(r, step, more, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    frames.insert(frames.end(), more.begin(), more.end());
  }
  if (command == "fit") {
    quorseg::ModelFiles model;
    if (!quorseg::Fit(kind, frames, quorseg::FitOptions(), model, error) ||
        !quorseg::WriteModelFolder(root, kind, model, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("fitted the %s model on %zu frames into %s (%zu bytes of parameters)\n", kindName.c_str(),
                frames.size(), root.c_str(), model.params.size());
    return 0;
  }
  if (command == "evaluate") {
    for (int refine : {0, 1, 2, 3}) {
      quorseg::Accuracy a;
      if (!quorseg::Evaluate(root, kind, frames, refine, a, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      if (kind == quorseg::ModelKind::Scene) {
        static const char* const kNames[] = {"none", "type 1", "type 2", "type 2 + probabilities"};
        std::printf("refinement %s: pixel accuracy %.4f, mean IoU %.4f (", kNames[refine], a.pixelAccuracy,
                    a.meanIoU);
        for (const auto& [label, iou] : a.classIoU) std::printf(" %d:%.3f", label, iou);
        std::printf(" )\n");
      } else {
        std::printf("refinement type %d: person IoU %.4f\n", refine, a.personIoU);
      }
    }
    return 0;
  }
  return Usage();
}
