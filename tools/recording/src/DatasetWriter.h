// The ground truth as an RGB-D dataset folder in the layout the reconstruction's dataset reader reads:
// a pinhole 640 x 480 camera riding the head path at the rectified left camera's place, with its depth,
// colour, labels and camera-to-world pose per frame (format: tools/README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Geometry.h"
#include "Render.h"
#include "Scene.h"

namespace quorrec {

struct DatasetCamera {
  static constexpr int kWidth = 640, kHeight = 480;
  static constexpr double kFocal = 525.0;  // pixels; the principal point is the image centre (320, 240)

  // Rays ((u - 320) / f, (v - 240) / f, 1) of the camera frame (x right, y down, z forward).
  static std::vector<Vec3> Rays();
  // The pose file's matrix: from the reader's camera frame (x right, y up, z forward) to the dataset's
  // world, the standing space with z negated (both frames then have the same handedness, so the
  // matrix is rigid), given the camera's own frame (x right, y down, z forward) in the standing space.
  static void PoseRows(const Rigid& cameraToStanding, double rows[16]);
};

class DatasetWriter {
public:
  // folder: the dataset folder (created, with focal_length.txt); false with a message on failure.
  bool Begin(const std::string& folder, std::string& error);
  // Renders frame `frame` with the camera at cameraToStanding and writes its four files.
  bool WriteFrame(const Scene& scene, uint32_t frame, const Rigid& cameraToStanding, std::string& error);

private:
  std::string folder_;
  std::vector<Vec3> rays_;
  std::vector<uint8_t> rgba_, labels_;
  std::vector<float> depth_;
};

}  // namespace quorrec
