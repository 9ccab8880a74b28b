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
//
// While the engine works on frame n, a background task reads and decodes the files of frame n + 1, so that
// the next processDepth finds them decoded. What it delivers is what a read at that call would deliver: a
// frame read ahead is taken only when it is the frame asked for and its files are still the ones that
// were read (the same size, time and inode), whether they decoded or not; otherwise the frame is read
// then, as without the read-ahead, with the same messages.
//
// A frame that cannot be read is tried again at every step, but reported once for each kind of failure
// (depth unreadable, colour unreadable, wrong size) until a frame is delivered again; and files that failed
// to decode are not decoded again while they stay as they were (the decoder prints its own complaint at
// every attempt).
#pragma once

#include <sys/types.h>

#include <future>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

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

  // Waits for a frame being read ahead and drops it: nothing of the reader runs afterwards (until the
  // next frame is delivered).
  void stopReadAhead();
  // Whether a frame is being read ahead, or has been and waits to be taken (for tests).
  bool readingAhead() const { return m_readAhead != nullptr; }

  unsigned int m_totalFrames = 0;
  unsigned int m_frameIndex = 0;
  bool m_withColor = false;
  std::string m_datasetFolder;
  std::string m_colorSuffix;
  Quor::Matrix4x4 m_externalPose = Quor::Matrix4x4::Identity();
  bool m_rewound = false;
  bool m_rewindRequested = false;
  int m_rewindFrames = 0;

  // The identity of a file as read: its size, modification time, device and inode (exists false: none).
  struct FileStamp {
    bool exists = false;
    off_t size = 0;
    long long modifiedNs = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileStamp& o) const
    {
      return exists == o.exists && size == o.size && modifiedNs == o.modifiedNs && device == o.device &&
             inode == o.inode;
    }
  };
  // One decoded image of a frame: depth in metres before the range test (CV_32F), colour as R, G, B, A
  // bytes or the label map as read, with the stamp of its file taken before it was read.
  struct DecodedImage {
    cv::Mat image;
    FileStamp stamp;
  };
  // The decoded images of one frame: the colour and the labels only when the set has them.
  struct DecodedFrame {
    DecodedImage depth, color, labels;
  };

private:
  // The images of frame `index` being read ahead, each on a task of its own.
  struct ReadAhead {
    unsigned int index = 0;
    std::future<DecodedImage> depth, color, labels;
  };

  void rewind();
  std::string frameBase(unsigned int index) const;
  // Starts reading frame `index` ahead (when it is in the set).
  void startReadAhead(unsigned int index);
  // The frame read ahead when it is frame `index` with all its files decoded and unchanged since; the
  // read-ahead is consumed either way.
  bool takeReadAhead(unsigned int index, DecodedFrame& frame);
  // Reads frame `index` now.
  DecodedFrame readFrame(unsigned int index) const;

  // The failures of processDepth, one bit each.
  enum Failure : unsigned { kDepthUnreadable = 1, kColorUnreadable = 2, kWrongSize = 4 };
  // Sends the error of a failure the first time it comes; a repeat ends the call as the first report did
  // (the default handler throws on an error) without a message.
  void reportFailure(Failure kind, const std::string& message, const char* location);
  // Whether frame `index` failed before and its files are still the ones that failed.
  bool sameFailedFiles(unsigned int index) const;

  std::unique_ptr<ReadAhead> m_readAhead;
  unsigned m_reportedFailures = 0;
  bool m_failureReportThrew = false;
  // The frame that failed last and the stamps of its depth and colour files when they were read.
  bool m_failed = false;
  unsigned m_lastFailure = 0;
  unsigned int m_failedIndex = 0;
  FileStamp m_failedDepth, m_failedColor;
};
