// Replays a recorded RGB-D sequence from a folder F (s_datasetFolderPath, used as given) of numbered
// files, NNNNNN being the frame number padded with zeros to six digits and S s_datasetColorImgSuffix:
//
//   F/focal_length.txt            optional; first line: focal length in pixels (else s_datasetFocalLength)
//   F/frame-NNNNNN.depth.png      16-bit depth in millimetres; outside [s_sensorDepthMin, s_sensorDepthMax]
//                                 (0 among them) is invalid
//   F/frame-NNNNNN.color + S      colour, when s_datasetWithColorImg
//   F/frame-NNNNNN.label + S      optional 8-bit class ids, when labels come from outside
//   F/frame-NNNNNN.pose.txt       four lines of four numbers: the camera-to-world pose, row-major, when
//                                 s_datasetExternalPose
//
// Every image has the adapter size (s_adapterWidth x s_adapterHeight).
#pragma once

#include <string>

#include "RGBDSensor.h"

class DatasetReader : public RGBDSensor {
public:
  DatasetReader();
  ~DatasetReader() override;

  // Sizes the buffers from the adapter size, reads the focal length and sets the intrinsics; 0.
  int open() override;
  // Reads frame m_frameIndex into the buffers and advances: 0, or 1 when the set is finished or a file is
  // missing, unreadable or not of the adapter size (error 7; the index then stays, so the next step tries
  // the same frame again).
  int processDepth() override;
  // The colour is read with the depth: 0.
  int processColorImage() override;
  std::string getName() override;

  // The pose of frame m_frameIndex (called before processDepth of that frame): the identity when poses
  // are off or the file is missing (warning 18). A line without four numbers raises
  // std::invalid_argument, a number out of range std::out_of_range.
  Quor::Matrix4x4 processTransformation();
  // Goes back the given number of frames at the next processDepth or processTransformation.
  void requestRewind(int frames);

  // The file names of frame n.
  static std::string FrameNumber(unsigned int n);

  unsigned int m_totalFrames = 0;
  unsigned int m_frameIndex = 0;
  bool m_withColor = false;
  std::string m_datasetFolder;
  std::string m_colorSuffix;
  Quor::Matrix4x4 m_externalPose = Quor::Matrix4x4::Identity();
  bool m_rewound = false;
  bool m_rewindRequested = false;
  int m_rewindFrames = 0;

private:
  void rewind();
};
