#include "DatasetReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "DatasetFiles.h"
#include "GlobalAppState.h"
#include "quorcore/EventHandler.h"
#include "quorcore/FileRead.h"
#include "quorrecon/CameraLimits.h"

namespace {

IEventHandler* Events() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

DatasetReader::FileStamp StampOf(const std::string& path)
{
  DatasetReader::FileStamp stamp;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return stamp;
  stamp.exists = true;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  return stamp;
}

// Images are decoded only from regular files of a sane size: a device or a pipe under a frame's name
// would be read without end or block the reader (and the read-ahead task with it). A 640 x 480 image is
// well below a mebibyte in any of the formats.
constexpr off_t kImageFileLimit = off_t(64) << 20;
bool Decodable(const DatasetReader::FileStamp& stamp)
{
  return stamp.exists && stamp.size <= kImageFileLimit;
}

// The stamp is taken before the file is read: a file replaced while it is read then differs from it.
DatasetReader::DecodedImage DecodeDepth(const std::string& path)
{
  DatasetReader::DecodedImage d;
  d.stamp = StampOf(path);
  if (!Decodable(d.stamp)) return d;
  const cv::Mat raw = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (!raw.empty()) raw.convertTo(d.image, CV_32F, 0.001, 0.0);
  return d;
}

DatasetReader::DecodedImage DecodeColor(const std::string& path)
{
  DatasetReader::DecodedImage d;
  d.stamp = StampOf(path);
  if (!Decodable(d.stamp)) return d;
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (!bgr.empty()) cv::cvtColor(bgr, d.image, cv::COLOR_BGR2RGBA);
  return d;
}

// Labels are read only when their file exists (an absent file is no frame's labels, not an error).
DatasetReader::DecodedImage DecodeLabels(const std::string& path)
{
  DatasetReader::DecodedImage d;
  d.stamp = StampOf(path);
  if (Decodable(d.stamp)) d.image = cv::imread(path, cv::IMREAD_UNCHANGED);
  return d;
}

}  // namespace

DatasetReader::DatasetReader() = default;

DatasetReader::~DatasetReader()
{
  try {
    stopReadAhead();
  } catch (...) {
  }
}

std::string DatasetReader::FrameNumber(unsigned int n)
{
  std::string digits = std::to_string(n);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits;
}

std::string DatasetReader::getName() { return "DatasetReader"; }

int DatasetReader::processColorImage() { return 0; }

void DatasetReader::requestRewind(int frames)
{
  m_rewindFrames = frames;
  m_rewindRequested = true;
}

void DatasetReader::rewind()
{
  std::cout << "\n\n=======Rewind " << m_rewindFrames << " frames========\n\n\n";
  // In 64 bits: a count from outside (the most negative one included) cannot overflow the difference.
  const int64_t index = static_cast<int64_t>(m_frameIndex) - m_rewindFrames;
  m_frameIndex = index < 1 ? 0u : static_cast<unsigned int>(std::min<int64_t>(index, UINT32_MAX));
  m_rewound = true;
  m_rewindRequested = false;
}

int DatasetReader::open()
{
  // A frame read ahead comes from the folder and sizes being replaced.
  stopReadAhead();
  m_failed = false;
  m_reportedFailures = 0;
  Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const int w = static_cast<int>(s.s_adapterWidth), h = static_cast<int>(s.s_adapterHeight);
  init(w, h, w, h);
  m_datasetFolder = s.s_datasetFolderPath;
  m_totalFrames = s.s_datasetTotalFrame;
  m_withColor = s.s_datasetWithColorImg;
  m_colorSuffix = s.s_datasetColorImgSuffix;

  float focal = s.s_datasetFocalLength;
  std::string focalText;
  const Quor::FileReadStatus focalStatus =
      Quor::ReadRegularFile(m_datasetFolder + "/focal_length.txt", DatasetFiles::kFocalFileLimit, focalText);
  float read = 0.0f;
  if (focalStatus == Quor::FileReadStatus::CannotOpen) {
    Events()->Info(
        0, "No focal_length.txt found in this dataset; using s_datasetFocalLength in Config_Engine.txt", 1);
  } else if (focalStatus != Quor::FileReadStatus::Read) {
    Events()->Info(0,
                   "focal_length.txt " + Quor::FileReadReason(focalStatus, DatasetFiles::kFocalFileLimit) +
                       "; using s_datasetFocalLength in Config_Engine.txt",
                   1);
  } else if (!DatasetFiles::ParseFocalLength(focalText, read)) {
    // A first line without a number keeps the setting's focal length (extraction would give 0).
    Events()->Info(0, "focal_length.txt holds no number; using s_datasetFocalLength in Config_Engine.txt", 1);
  } else if (!Quor::FocalLengthUsable(read, s.s_adapterWidth, s.s_adapterHeight)) {
    // A focal length of a few pixels would send every pixel's ray through thousands of blocks.
    Events()->Info(0,
                   "focal_length.txt holds " + std::to_string(read) + ", no focal length of a " +
                       std::to_string(s.s_adapterWidth) + " x " + std::to_string(s.s_adapterHeight) +
                       " camera; using s_datasetFocalLength in Config_Engine.txt",
                   1);
  } else {
    focal = read;
  }
  setDepthIntrinsics(focal, focal, static_cast<float>(s.s_adapterWidth) * 0.5f,
                     static_cast<float>(s.s_adapterHeight) * 0.5f);
  initializeDepthExtrinsics(Quor::Matrix4x4::Identity());
  m_colorIntrinsicMatrix = m_depthIntrinsicMatrix;
  m_colorIntrinsicMatrix.Inverse(m_colorIntrinsicMatrixInverse);
  m_colorExtrinsicMatrix = Quor::Matrix4x4::Identity();
  m_colorExtrinsicMatrix.Inverse(m_colorExtrinsicMatrixInverse);
  Events()->Info(0,
                 "Dataset:" + m_datasetFolder + "[" + std::to_string(m_totalFrames) +
                     " frs] wColor:" + (m_withColor ? "1" : "0"),
                 0);

  if (s.s_semanticLabelFromExternalSrc || s.s_semanticKfCueFromExternalSrc) {
    const size_t pixels = static_cast<size_t>(s.s_adapterWidth) * s.s_adapterHeight;
    delete[] m_labelMap;
    delete[] m_labelConfidence;
    m_labelMap = new unsigned char[pixels]();
    // Semantic fusion copies all planes; the reader fills plane 0 only, so the others start at zero.
    m_labelConfidence = new float[kLabelClasses * pixels]();
  }
  return 0;
}

std::string DatasetReader::frameBase(unsigned int index) const
{
  return m_datasetFolder + "/frame-" + FrameNumber(index);
}

DatasetReader::DecodedFrame DatasetReader::readFrame(unsigned int index) const
{
  const std::string base = frameBase(index);
  DecodedFrame frame;
  frame.depth = DecodeDepth(base + ".depth.png");
  // The colour is not read once the depth has failed: that frame is refused on its depth.
  if (m_withColor && !frame.depth.image.empty()) frame.color = DecodeColor(base + ".color" + m_colorSuffix);
  if (m_labelMap != nullptr) frame.labels = DecodeLabels(base + ".label" + m_colorSuffix);
  return frame;
}

void DatasetReader::startReadAhead(unsigned int index)
{
  stopReadAhead();
  if (index >= m_totalFrames) return;
  const std::string base = frameBase(index);
  try {
    auto ahead = std::make_unique<ReadAhead>();
    ahead->index = index;
    // The tasks see only their paths: nothing of the reader is shared with them.
    ahead->depth = std::async(std::launch::async, DecodeDepth, base + ".depth.png");
    if (m_withColor)
      ahead->color = std::async(std::launch::async, DecodeColor, base + ".color" + m_colorSuffix);
    if (m_labelMap != nullptr)
      ahead->labels = std::async(std::launch::async, DecodeLabels, base + ".label" + m_colorSuffix);
    m_readAhead = std::move(ahead);
  } catch (const std::system_error&) {
    // No thread to read on: the frame is read when it is asked for (the futures made so far are waited
    // for as the partly built read-ahead goes).
  }
}

void DatasetReader::stopReadAhead()
{
  if (m_readAhead == nullptr) return;
  for (std::future<DecodedImage>* f : {&m_readAhead->depth, &m_readAhead->color, &m_readAhead->labels})
    if (f->valid()) f->wait();
  m_readAhead.reset();
}

bool DatasetReader::takeReadAhead(unsigned int index, DecodedFrame& frame)
{
  if (m_readAhead == nullptr) return false;
  std::unique_ptr<ReadAhead> ahead = std::move(m_readAhead);
  const bool wanted = ahead->index == index;
  bool usable = wanted;
  const std::string base = frameBase(ahead->index);
  // Each image is taken (and so waited for) whether or not the frame is used, so that no task outlives
  // this call.
  auto take = [&](std::future<DecodedImage>& f, DecodedImage& out, const std::string& path, bool needed) {
    if (!f.valid()) {
      usable = usable && !needed;
      return;
    }
    try {
      out = f.get();
    } catch (...) {
      // Whatever failed in the background fails (or not) again when the frame is read now.
      usable = false;
      return;
    }
    if (!usable) return;
    // A file that failed to decode ahead and is unchanged fails the same way now: it is taken as it is,
    // not decoded a second time.
    usable = out.stamp == StampOf(path);
  };
  take(ahead->depth, frame.depth, base + ".depth.png", true);
  take(ahead->color, frame.color, base + ".color" + m_colorSuffix, m_withColor);
  take(ahead->labels, frame.labels, base + ".label" + m_colorSuffix, m_labelMap != nullptr);
  return usable;
}

void DatasetReader::reportFailure(Failure kind, const std::string& message, const char* location)
{
  if (m_reportedFailures & kind) {
    if (m_failureReportThrew) throw std::runtime_error(std::to_string(7));
    return;
  }
  m_reportedFailures |= kind;
  m_failureReportThrew = true;
  Events()->Error(7, message, location);
  m_failureReportThrew = false;
}

bool DatasetReader::sameFailedFiles(unsigned int index) const
{
  if (!m_failed || m_failedIndex != index) return false;
  const std::string base = frameBase(index);
  if (!(StampOf(base + ".depth.png") == m_failedDepth)) return false;
  // A frame refused on its depth was refused before its colour was looked at.
  if (m_lastFailure == kDepthUnreadable || !m_withColor) return true;
  return StampOf(base + ".color" + m_colorSuffix) == m_failedColor;
}

int DatasetReader::processDepth()
{
  if (m_rewindRequested) rewind();
  if (m_frameIndex >= m_totalFrames) return 1;

  // The files that failed are still there unchanged: decoding them again would fail the same way. The
  // repeat is silent (its kind was reported) and ends this call as that report did.
  if (sameFailedFiles(m_frameIndex)) {
    reportFailure(static_cast<Failure>(m_lastFailure), std::string(), nullptr);
    return 1;
  }
  DecodedFrame frame;
  if (!takeReadAhead(m_frameIndex, frame)) frame = readFrame(m_frameIndex);
  // Remembered before the report, which may throw.
  const auto fail = [&](Failure kind, const std::string& message, const char* location) {
    m_failed = true;
    m_failedIndex = m_frameIndex;
    m_failedDepth = frame.depth.stamp;
    m_failedColor = frame.color.stamp;
    m_lastFailure = kind;
    reportFailure(kind, message, location);
    return 1;
  };
  const cv::Mat& depth = frame.depth.image;
  if (depth.empty())
    return fail(kDepthUnreadable, "Read DepthImg fail. Please check data path",
                "DatasetReader::processDepth:101");
  const cv::Mat& color = frame.color.image;
  if (m_withColor && color.empty())
    return fail(kColorUnreadable, "Read ColorImg fail. Please check data path",
                "DatasetReader::processDepth:112");
  // Images must fill the buffers exactly: a conversion of another size would allocate its own result
  // and leave the previous frame in the buffers while the frame counted as read.
  const cv::Size expected(m_depthWidth, m_depthHeight);
  if (depth.size() != expected || depth.channels() != 1 || (m_withColor && color.size() != expected))
    return fail(kWrongSize,
                "Dataset image size != adapter size " + std::to_string(m_depthWidth) + " x " +
                    std::to_string(m_depthHeight) + ". Please check data path",
                "DatasetReader::processDepth:106");
  m_failed = false;

  // The range test belongs to this call: the settings of the moment decide, not those of the read-ahead.
  const Quor::GlobalAppState& s = Quor::GlobalAppState::GetInstance();
  const float minDepth = s.s_sensorDepthMin, maxDepth = s.s_sensorDepthMax;
  float* out = m_depthFloat[m_depthBufferIndex];
  for (int y = 0; y < m_depthHeight; ++y) {
    const float* in = depth.ptr<float>(y);
    float* row = out + static_cast<size_t>(y) * m_depthWidth;
    for (int x = 0; x < m_depthWidth; ++x) {
      const float v = in[x];
      row[x] = (v < 0.0f || v < minDepth || v > maxDepth || std::isnan(v)) ? -INFINITY : v;
    }
  }

  cv::Mat colorWrap(m_depthHeight, m_depthWidth, CV_8UC4, m_colorRGBX);
  if (m_withColor) {
    color.copyTo(colorWrap);
  } else {
    // Without colour images every pixel is black, which frame import takes as no colour.
    colorWrap.setTo(cv::Scalar(0, 0, 0, 255));
  }

  if (m_labelMap != nullptr && frame.labels.stamp.exists) {
    const cv::Mat& labels = frame.labels.image;
    if (labels.size() == cv::Size(m_colorWidth, m_colorHeight) && labels.type() == CV_8UC1) {
      cv::Mat labelWrap(m_colorHeight, m_colorWidth, CV_8UC1, m_labelMap);
      labels.copyTo(labelWrap);
      m_labelMapReady = true;
      // Plane 0 of the confidences: a plain loop over a small image (the library's parallel loop would
      // hand it to threads for no gain).
      const float sure = s.s_semanticConfUpdateThres + 1.1920929e-07f;
      const size_t pixels = static_cast<size_t>(m_colorWidth) * static_cast<size_t>(m_colorHeight);
      for (size_t i = 0; i < pixels; ++i) {
        const unsigned char label = m_labelMap[i];
        m_labelConfidence[i] = (label == 0 || label == 15) ? 0.16f : sure;
      }
      m_labelConfidenceReady = true;
    } else {
      Events()->Warning(7, "Label image is not an 8-bit image of the colour size; frame has no labels",
                        "DatasetReader::processDepth:125");
    }
  }

  m_depthBufferIndex = (m_depthBufferIndex + 1) % static_cast<int>(m_depthFloat.size());
  ++m_frameIndex;
  // A later failure is a new one: it is reported again.
  m_reportedFailures = 0;
  startReadAhead(m_frameIndex);
  return 0;
}

Quor::Matrix4x4 DatasetReader::processTransformation()
{
  if (m_rewindRequested) rewind();
  if (!Quor::GlobalAppState::GetInstance().s_datasetExternalPose) return Quor::Matrix4x4::Identity();

  // A frame whose pose file is no pose file, or whose pose no camera can have, is skipped: fused at any
  // other pose it would spoil the volume, and its numbers would reach the volume's integer coordinates.
  for (; m_frameIndex < m_totalFrames; ++m_frameIndex) {
    const std::string name = "frame-" + FrameNumber(m_frameIndex) + ".pose.txt";
    std::string text;
    const Quor::FileReadStatus status =
        Quor::ReadRegularFile(m_datasetFolder + "/" + name, DatasetFiles::kPoseFileLimit, text);
    if (status == Quor::FileReadStatus::CannotOpen) break;
    if (status != Quor::FileReadStatus::Read) {
      Events()->Warning(18,
                        "Pose input file " + name + " " +
                            Quor::FileReadReason(status, DatasetFiles::kPoseFileLimit) + "; frame skipped",
                        "DatasetReader::processTransformation:198");
      continue;
    }
    Quor::Matrix4x4 pose = Quor::Matrix4x4::Identity();
    DatasetFiles::ParsePose(text, pose.entries);
    if (const char* why = Quor::PoseRefusal(pose.entries)) {
      Events()->Warning(18, "Pose in " + name + " refused: " + why + "; frame skipped",
                        "DatasetReader::processTransformation:198");
      continue;
    }
    m_externalPose = pose;
    return m_externalPose;
  }
  Events()->Warning(18, "Pose input file failed, please check if frame-xxxxxx.pose.txt's exist",
                    "DatasetReader::processTransformation:198");
  m_externalPose = Quor::Matrix4x4::Identity();
  return m_externalPose;
}
