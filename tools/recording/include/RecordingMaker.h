// The recording maker: renders the synthetic room through a fisheye camera pair along a smooth head path
// and writes a recording folder that the virtual headset replays (format: tools/README.md), together with
// its ground truth. The same seed gives the same folder, byte for byte.
//
//   quorrec::RecordingOptions options;
//   options.folder = "rec";
//   options.frameCount = 4;
//   const quorrec::RecordingResult result = quorrec::MakeRecording(options);
//   ASSERT_TRUE(result.ok) << result.message;
#pragma once

#include <cstdint>
#include <string>

namespace quorrec {

struct RecordingOptions {
  std::string folder;  // created when missing; files already there are overwritten
  uint64_t seed = 1;   // room, calibration and head path
  int frameCount = 120;
  double frameRate = 30.0;
  int width = 612;  // one camera image; the stacked frame is width x (2 height)
  int height = 460;
  bool png = false;  // frames (and rectified views) as PNG files instead of raw RGBA
  std::string serialNumber = "LHR-QUOR0001";
  std::string trackingSystemName = "lighthouse";

  // Ground truth under groundtruth/.
  bool writeScene = true;           // scene.json and room.obj
  bool writeCameraDepth = true;     // per fisheye camera: depth and labels
  bool writeRectifiedViews = true;  // rectified left and right views, 1150 x 750
  bool writeRectifiedDepth = true;  // depth of the rectified left view's 640 x 480 depth window
  bool writeDataset = true;         // groundtruth/dataset/: an RGB-D dataset of a 640 x 480 pinhole camera
};

struct RecordingResult {
  bool ok = false;
  std::string message;  // what was written, or why nothing usable was
};

RecordingResult MakeRecording(const RecordingOptions& options);

}  // namespace quorrec
