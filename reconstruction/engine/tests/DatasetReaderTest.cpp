// The dataset reader on small folders written by the test and on the recorded living-room frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DatasetFixture.h"
#include "DatasetReader.h"
#include "GlobalAppState.h"
#include "HostileFiles.h"
#include "ImageLibrarySuppressions.h"
#include "LivingRoomDataset.h"
#include "SettingsTest.h"

namespace {

using Quor::GlobalAppState;

constexpr int kW = 8, kH = 6;

class DatasetReaderTest : public recontest::SettingsTest {
protected:
  recontest::TempFolder folder;

  void SetUp() override
  {
    SettingsTest::SetUp();
    GlobalAppState& s = GlobalAppState::GetInstance();
    s.s_adapterWidth = kW;
    s.s_adapterHeight = kH;
    s.s_datasetFolderPath = folder.path();
    s.s_datasetColorImgSuffix = ".png";
    s.s_datasetTotalFrame = 2;
  }

  // Frame n: depth (n % 8 + 1) * 500 mm everywhere but the first row's special values, colour B, G, R = n,
  // 2n + 1, 3n + 2 with pixel (0, 0) at (10, 20, 30).
  void WriteFrame(unsigned int n, const std::string& suffix = ".png", cv::Size size = cv::Size(kW, kH))
  {
    const std::string base = folder / ("frame-" + DatasetReader::FrameNumber(n));
    cv::Mat depth(size, CV_16UC1, cv::Scalar((n % 8 + 1) * 500));
    const uint16_t specials[] = {0, 399, 400, 4000, 4001, 1234};
    for (int x = 0; x < 6 && x < size.width; ++x) depth.at<uint16_t>(0, x) = specials[x];
    recontest::WritePng(base + ".depth.png", depth);
    cv::Mat color(size, CV_8UC3, cv::Scalar(n, 2 * n + 1, 3 * n + 2));
    color.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);
    recontest::WritePng(base + ".color" + suffix, color);
  }

  static float Depth(DatasetReader& r, int x, int y) { return r.m_depthFloat[0][y * r.m_depthWidth + x]; }
};

TEST_F(DatasetReaderTest, FrameNumbersArePaddedToSixDigits)
{
  EXPECT_EQ(DatasetReader::FrameNumber(0), "000000");
  EXPECT_EQ(DatasetReader::FrameNumber(7), "000007");
  EXPECT_EQ(DatasetReader::FrameNumber(123456), "123456");
  EXPECT_EQ(DatasetReader::FrameNumber(1234567), "1234567");
}

TEST_F(DatasetReaderTest, OpenSizesBuffersAndReadsTheFocalLength)
{
  recontest::WriteText(folder / "focal_length.txt", "525\nignored\n");
  DatasetReader reader;
  EXPECT_EQ(reader.open(), 0);
  EXPECT_EQ(reader.getName(), "DatasetReader");
  ASSERT_EQ(reader.m_depthFloat.size(), 1u);
  EXPECT_EQ(reader.m_depthWidth, kW);
  EXPECT_EQ(reader.m_colorHeight, kH);
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), 525.0f);
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(1, 1), 525.0f);
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 2), kW * 0.5f);
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(1, 2), kH * 0.5f);
  EXPECT_FLOAT_EQ(reader.m_colorIntrinsicMatrix(0, 0), 525.0f);
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrixInverse(0, 0), 1.0f / 525.0f);
  EXPECT_EQ(reader.m_labelMap, nullptr);
  EXPECT_TRUE(recontest::Events().empty());  // the messages are information below level 2
}

TEST_F(DatasetReaderTest, FocalLengthFallsBackToTheSetting)
{
  for (const char* content : {static_cast<const char*>(nullptr), "no number\n"}) {
    if (content != nullptr) recontest::WriteText(folder / "focal_length.txt", content);
    DatasetReader reader;
    reader.open();
    EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), 571.26f) << (content ? content : "no file");
  }
}

TEST_F(DatasetReaderTest, DepthIsMetresWithInclusiveBoundsAndColourIsRgba)
{
  WriteFrame(0);
  WriteFrame(1);
  DatasetReader reader;
  reader.open();
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_EQ(reader.processColorImage(), 0);
  // The bounds themselves stay: 400 mm and 4000 mm scale to exactly 0.4f and 4.0f.
  const float expected[] = {-INFINITY, -INFINITY, 0.4f, 4.0f, -INFINITY};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(Depth(reader, x, 0), expected[x]) << "x " << x;
  EXPECT_FLOAT_EQ(Depth(reader, 5, 0), 1.234f);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 0.5f);
  const vec4uc p = reader.m_colorRGBX[0], q = reader.m_colorRGBX[kW + 1];
  EXPECT_EQ((std::vector<int>{p.x, p.y, p.z, p.w}), (std::vector<int>{30, 20, 10, 255}));
  EXPECT_EQ((std::vector<int>{q.x, q.y, q.z, q.w}), (std::vector<int>{2, 1, 0, 255}));
  EXPECT_EQ(reader.m_frameIndex, 1u);

  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.0f);
  EXPECT_EQ(reader.m_colorRGBX[kW + 1].x, 5);
  // The end of the set: no frame, no message, and the buffers keep the last frame.
  EXPECT_EQ(reader.processDepth(), 1);
  EXPECT_EQ(reader.processDepth(), 1);
  EXPECT_EQ(reader.m_frameIndex, 2u);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.0f);
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(DatasetReaderTest, DepthRangeFollowsTheSettings)
{
  WriteFrame(0);
  GlobalAppState::GetInstance().s_sensorDepthMin = 0.2f;
  GlobalAppState::GetInstance().s_sensorDepthMax = 1.5f;
  DatasetReader reader;
  reader.open();
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 1, 0), 0.399f);
  EXPECT_EQ(Depth(reader, 3, 0), -INFINITY);
  EXPECT_FLOAT_EQ(Depth(reader, 5, 0), 1.234f);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 0.5f);
}

TEST_F(DatasetReaderTest, NoFramesReadsNoFile)
{
  GlobalAppState::GetInstance().s_datasetTotalFrame = 0;
  DatasetReader reader;
  reader.open();
  EXPECT_EQ(reader.processDepth(), 1);  // the folder is empty: nothing was even tried
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(DatasetReaderTest, EmptySuffixAndLargeFrameNumbersNameTheFiles)
{
  GlobalAppState::GetInstance().s_datasetColorImgSuffix = "";
  GlobalAppState::GetInstance().s_datasetTotalFrame = 1234568;
  WriteFrame(1234567, "");
  DatasetReader reader;
  reader.open();
  reader.m_frameIndex = 1234567;
  EXPECT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 4.0f);  // frame 1234567: (7 + 1) * 500 mm
}

TEST_F(DatasetReaderTest, LabelsAndConfidences)
{
  GlobalAppState::GetInstance().s_semanticLabelFromExternalSrc = true;
  WriteFrame(0);
  WriteFrame(1);
  cv::Mat labels(kH, kW, CV_8UC1, cv::Scalar(3));
  labels.at<uint8_t>(0, 0) = 0;
  labels.at<uint8_t>(0, 1) = 15;
  labels.at<uint8_t>(0, 2) = 14;
  recontest::WritePng(folder / "frame-000000.label.png", labels);

  DatasetReader reader;
  reader.open();
  ASSERT_NE(reader.m_labelMap, nullptr);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_TRUE(reader.m_labelMapReady);
  EXPECT_TRUE(reader.m_labelConfidenceReady);
  EXPECT_EQ(reader.m_labelMap[1], 15);
  EXPECT_EQ(reader.m_labelMap[kW], 3);
  const float sure = 0.8f + 1.1920929e-07f;
  EXPECT_EQ(reader.m_labelConfidence[0], 0.16f);
  EXPECT_EQ(reader.m_labelConfidence[1], 0.16f);
  EXPECT_EQ(reader.m_labelConfidence[2], sure);
  EXPECT_EQ(reader.m_labelConfidence[kW + 4], sure);
  EXPECT_FLOAT_EQ(sure, 0.80000013f);
  // Only plane 0 is the reader's; the other fourteen hold zeros, not whatever the heap had.
  for (size_t i = kW * kH; i < 15u * kW * kH; ++i) ASSERT_EQ(reader.m_labelConfidence[i], 0.0f) << i;

  // Frame 1 has no label file: labels and flags stay as they were.
  reader.m_labelMapReady = false;
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FALSE(reader.m_labelMapReady);
  EXPECT_EQ(reader.m_labelMap[1], 15);
}

TEST_F(DatasetReaderTest, RewindGoesBackAndReplaysAfterTheEnd)
{
  GlobalAppState::GetInstance().s_datasetTotalFrame = 4;
  for (unsigned int n = 0; n < 4; ++n) WriteFrame(n);
  DatasetReader reader;
  reader.open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.processDepth(), 0);
  reader.requestRewind(5);
  EXPECT_EQ(reader.m_frameIndex, 3u);  // applied at the next read
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_TRUE(reader.m_rewound);
  EXPECT_FALSE(reader.m_rewindRequested);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 0.5f);  // frame 0 again
  EXPECT_EQ(reader.m_frameIndex, 1u);

  while (reader.processDepth() == 0) {
  }
  reader.m_rewound = false;
  reader.requestRewind(2);
  reader.processTransformation();  // a pose request applies it as well
  EXPECT_TRUE(reader.m_rewound);
  EXPECT_EQ(reader.m_frameIndex, 2u);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.5f);
}

TEST_F(DatasetReaderTest, PoseFiles)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  DatasetReader reader;
  reader.open();
  // A quarter turn about z, then a step: blanks, tabs and a CR LF line end.
  recontest::WriteText(folder / "frame-000000.pose.txt", "0 -1 0 4\n1\t0 0\t8\n0 0 1 12\r\n0 0 0 1\n");
  // Poses off: the identity, without reading.
  Quor::Matrix4x4 pose = reader.processTransformation();
  EXPECT_EQ(pose(0, 3), 0.0f);

  s.s_datasetExternalPose = true;
  pose = reader.processTransformation();
  const float expected[16] = {0, -1, 0, 4, 1, 0, 0, 8, 0, 0, 1, 12, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pose[i], expected[i]) << i;
  EXPECT_EQ(reader.m_frameIndex, 0u);  // the pose does not advance the frame

  struct Bad {
    const char* text;
    bool outOfRange;
  };
  const std::vector<Bad> bad = {
      {"1 2 3\n5 6 7 8\n9 10 11 12\n0 0 0 1\n", false},     // a short line would repeat its last number
      {"1 2  3 4\n5 6 7 8\n9 10 11 12\n0 0 0 1\n", false},  // two separators: an empty number
      {"1 2 x 4\n5 6 7 8\n9 10 11 12\n0 0 0 1\n", false},
      {"1 2 3 4\n5 6 7 8\n", false},  // fewer than four lines
      {"1 2 3 1e50\n5 6 7 8\n9 10 11 12\n0 0 0 1\n", true},
  };
  for (const Bad& b : bad) {
    recontest::WriteText(folder / "frame-000000.pose.txt", b.text);
    if (b.outOfRange)
      EXPECT_THROW(reader.processTransformation(), std::out_of_range) << b.text;
    else
      EXPECT_THROW(reader.processTransformation(), std::invalid_argument) << b.text;
  }
  EXPECT_TRUE(recontest::Events().empty());

  // A missing file: warning 18 and the identity.
  reader.m_frameIndex = 1;
  pose = reader.processTransformation();
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].type, 1);
  EXPECT_EQ(recontest::Events()[0].code, 18u);
  EXPECT_EQ(recontest::Events()[0].location, "DatasetReader::processTransformation:198");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pose[i], (i % 5 == 0) ? 1.0f : 0.0f);
}

TEST_F(DatasetReaderTest, MissingOrWrongSizedImagesDeliverNoFrame)
{
  KeepErrorsFromThrowing();
  WriteFrame(0);
  GlobalAppState::GetInstance().s_datasetTotalFrame = 4;
  DatasetReader reader;
  reader.open();
  ASSERT_EQ(reader.processDepth(), 0);
  const float before = Depth(reader, 3, 2);

  struct Case {
    const char* what;
    bool depth, color;  // which file of frame 1 exists
    cv::Size depthSize, colorSize;
    const char* message;
    bool reported;  // a failure of a kind already reported for this frame is not reported again
  };
  const cv::Size good(kW, kH), wide(kW + 2, kH);
  const std::vector<Case> cases = {
      {"no depth file", false, true, good, good, "Read DepthImg fail. Please check data path", true},
      {"no colour file", true, false, good, good, "Read ColorImg fail. Please check data path", true},
      {"depth of another size", true, true, wide, good, nullptr, true},
      {"colour of another size", true, true, good, wide, nullptr, false},
  };
  for (const Case& c : cases) {
    (void)std::system(("rm -f '" + folder.path() + "'/frame-000001.*").c_str());
    const std::string base = folder / "frame-000001";
    if (c.depth) recontest::WritePng(base + ".depth.png", cv::Mat(c.depthSize, CV_16UC1, cv::Scalar(3000)));
    if (c.color) recontest::WritePng(base + ".color.png", cv::Mat(c.colorSize, CV_8UC3, cv::Scalar(1, 2, 3)));
    recontest::Events().clear();
    EXPECT_EQ(reader.processDepth(), 1) << c.what;
    if (!c.reported) {
      EXPECT_TRUE(recontest::Events().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(recontest::Events().size(), 1u) << c.what;
    EXPECT_EQ(recontest::Events()[0].type, 2) << c.what;
    EXPECT_EQ(recontest::Events()[0].code, 7u) << c.what;
    if (c.message) {
      EXPECT_EQ(recontest::Events()[0].message, c.message);
    }
    EXPECT_EQ(reader.m_frameIndex, 1u) << c.what;  // the same frame is tried again
    EXPECT_EQ(Depth(reader, 3, 2), before) << c.what;
  }
}

// The standard error stream of this process while f runs (the image decoder writes its complaints there).
template <class F>
std::string StandardErrorOf(F&& f)
{
  std::fflush(stderr);
  const std::string path =
      std::filesystem::temp_directory_path() / ("reader_stderr_" + std::to_string(::getpid()));
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(file, 2);
  ::close(file);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return text;
}

size_t Occurrences(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A frame whose file became unreadable is tried again at every step, and said so once: one error event,
// one complaint of the decoder, however many steps try it. The file repaired, the frame comes; a failure
// after that is a new one and is reported again. With the default handler each try ends as the first did.
TEST_F(DatasetReaderTest, AnUnreadableFrameIsReportedOncePerKindOfFailure)
{
  KeepErrorsFromThrowing();
  GlobalAppState::GetInstance().s_datasetTotalFrame = 3;
  for (unsigned n = 0; n < 3; ++n) WriteFrame(n);
  // Frame 1's depth cut short (as a file is when its disk fails): read ahead after frame 0, then asked for
  // at every step.
  const std::string depth1 = folder / "frame-000001.depth.png";
  std::filesystem::resize_file(depth1, std::filesystem::file_size(depth1) / 2);
  DatasetReader reader;
  reader.open();
  constexpr int kSteps = 200;
  int refused = 0;
  const std::string complaints = StandardErrorOf([&] {
    ASSERT_EQ(reader.processDepth(), 0);
    recontest::Events().clear();
    for (int i = 0; i < kSteps; ++i) refused += reader.processDepth() == 1 ? 1 : 0;
  });
  EXPECT_EQ(refused, kSteps);
  EXPECT_EQ(reader.m_frameIndex, 1u);
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].message, "Read DepthImg fail. Please check data path");
  EXPECT_EQ(Occurrences(complaints, "libpng error"), 1u) << complaints;

  // Repaired, the frame is read; frame 2's colour then fails: reported, once.
  WriteFrame(1);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_EQ(reader.m_frameIndex, 2u);
  std::filesystem::resize_file(folder / "frame-000002.color.png", 20);
  recontest::Events().clear();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reader.processDepth(), 1);
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].message, "Read ColorImg fail. Please check data path");

  // The default handler throws on an error: each later try throws too, with no event.
  IEventHandlerManager::ReleaseHandlerManager();
  recontest::DefaultHandler()->EnableStdOut(false);
  recontest::DefaultHandler()->AddCallback(2, "Capture", &recontest::Record);
  DatasetReader strict;
  WriteFrame(0);
  strict.open();
  std::filesystem::resize_file(folder / "frame-000000.depth.png", 30);
  recontest::Events().clear();
  for (int i = 0; i < 5; ++i) EXPECT_THROW(strict.processDepth(), std::runtime_error) << i;
  EXPECT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(strict.m_frameIndex, 0u);
}

// The next frame is read ahead while the caller works; what is delivered is still what the files hold
// when the frame is asked for.
TEST_F(DatasetReaderTest, FramesReadAheadAreTheFilesAsTheyAreWhenAskedFor)
{
  KeepErrorsFromThrowing();
  GlobalAppState::GetInstance().s_datasetTotalFrame = 4;
  WriteFrame(0);
  WriteFrame(1);
  DatasetReader reader;
  reader.open();
  EXPECT_FALSE(reader.readingAhead());
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_TRUE(reader.readingAhead());
  // Frame 1 replaced after it was read ahead (the pause lets the read-ahead finish first): the new files.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteFrame(5);
  for (const char* kind : {".depth.png", ".color.png"})
    ASSERT_EQ(std::rename((folder / ("frame-000005" + std::string(kind))).c_str(),
                          (folder / ("frame-000001" + std::string(kind))).c_str()),
              0);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 3.0f);  // frame 5's depth, (5 + 1) * 500 mm
  EXPECT_EQ(reader.m_colorRGBX[kW + 1].x, 17);

  // Frame 2 is missing when it is read ahead and written before it is asked for: it is read then.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteFrame(2);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.5f);
  EXPECT_TRUE(recontest::Events().empty());

  // Frame 3 is missing when asked for: the error of a read, the index stays, and the frame is read
  // once it is there.
  ASSERT_EQ(reader.processDepth(), 1);
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].message, "Read DepthImg fail. Please check data path");
  EXPECT_EQ(reader.m_frameIndex, 3u);
  EXPECT_FALSE(reader.readingAhead());
  WriteFrame(3);
  ASSERT_EQ(reader.processDepth(), 0);
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 2.0f);
  // Past the last frame nothing is read ahead.
  EXPECT_FALSE(reader.readingAhead());
  EXPECT_EQ(reader.processDepth(), 1);
}

// A frame read ahead is waited for and dropped: by stopReadAhead, by the next open, by the destructor,
// and when another frame is asked for (a rewind or a jump of the index).
TEST_F(DatasetReaderTest, AFrameReadAheadIsDroppedWhenItIsNotTheNextOne)
{
  GlobalAppState::GetInstance().s_datasetTotalFrame = 3;
  for (unsigned int n = 0; n < 3; ++n) WriteFrame(n);
  {
    DatasetReader reader;
    reader.open();
    ASSERT_EQ(reader.processDepth(), 0);
    reader.stopReadAhead();
    EXPECT_FALSE(reader.readingAhead());
    ASSERT_EQ(reader.processDepth(), 0);  // read now
    EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.0f);
    reader.m_frameIndex = 0;  // the read-ahead of frame 2 is not taken for frame 0
    ASSERT_EQ(reader.processDepth(), 0);
    EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 0.5f);
    ASSERT_TRUE(reader.readingAhead());
    reader.open();
    EXPECT_FALSE(reader.readingAhead());
    ASSERT_EQ(reader.processDepth(), 0);
  }  // destroyed while reading ahead
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(DatasetReaderTest, ErrorsRaiseOnTheDefaultHandler)
{
  GlobalAppState::GetInstance().s_datasetTotalFrame = 1;
  DatasetReader reader;
  reader.open();
  EXPECT_THROW(reader.processDepth(), std::exception);
  EXPECT_EQ(reader.m_frameIndex, 0u);
}

TEST_F(DatasetReaderTest, WithoutColourImagesFramesAreBlack)
{
  GlobalAppState::GetInstance().s_datasetWithColorImg = false;
  WriteFrame(0);
  (void)std::remove((folder / "frame-000000.color.png").c_str());
  DatasetReader reader;
  reader.open();
  ASSERT_EQ(reader.processDepth(), 0);
  for (int i = 0; i < kW * kH; ++i) {
    const vec4uc p = reader.m_colorRGBX[i];
    ASSERT_EQ((std::vector<int>{p.x, p.y, p.z, p.w}), (std::vector<int>{0, 0, 0, 255})) << i;
  }
  EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 0.5f);
}

TEST_F(DatasetReaderTest, IdentityExtrinsicsSwitchCalibrationOff)
{
  GlobalAppState& s = GlobalAppState::GetInstance();
  DatasetReader reader;
  reader.init(kW, kH, kW, kH);
  s.s_bUseCameraCalibration = true;
  reader.initializeDepthExtrinsics(Quor::Matrix4x4::Identity());
  EXPECT_FALSE(s.s_bUseCameraCalibration);
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].code, 8u);
  EXPECT_EQ(recontest::Events()[0].location, "RGBDSensor::initializeDepthExtrinsics:185");

  recontest::Events().clear();
  s.s_bUseCameraCalibration = true;
  Quor::Matrix4x4 moved = Quor::Matrix4x4::Identity();
  moved(0, 3) = 0.05f;
  reader.initializeDepthExtrinsics(moved);
  EXPECT_TRUE(s.s_bUseCameraCalibration);
  EXPECT_TRUE(recontest::Events().empty());
  EXPECT_FLOAT_EQ(reader.m_depthExtrinsicMatrixInverse(0, 3), -0.05f);
}

TEST_F(DatasetReaderTest, LivingRoomFrames)
{
  const unsigned int frames = 5;
  ASSERT_TRUE(recontest::LayOutLivingRoom(folder.path(), frames)) << recontest::LivingRoomSource();
  GlobalAppState& s = GlobalAppState::GetInstance();
  s.s_adapterWidth = 640;
  s.s_adapterHeight = 480;
  s.s_datasetColorImgSuffix = ".jpg";
  s.s_datasetTotalFrame = frames;
  s.s_datasetExternalPose = true;
  DatasetReader reader;
  reader.open();
  EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), 525.0f);
  const auto log =
      recontest::ReadTrajectoryLog(recontest::LivingRoomSource() + "/groundtruth-frames-0-4.log");
  for (unsigned int n = 0; n < frames; ++n) {
    const Quor::Matrix4x4 pose = reader.processTransformation();
    std::istringstream row(log[n][0]);
    double r00 = 0, r01 = 0, r02 = 0, r03 = 0;
    row >> r00 >> r01 >> r02 >> r03;
    EXPECT_FLOAT_EQ(pose(0, 0), static_cast<float>(r00)) << n;
    EXPECT_FLOAT_EQ(pose(0, 3), static_cast<float>(r03)) << n;
    EXPECT_FLOAT_EQ(pose(3, 3), 1.0f);
    ASSERT_EQ(reader.processDepth(), 0) << n;

    const std::string name = recontest::Padded(n, 5);
    const cv::Mat raw =
        cv::imread(recontest::LivingRoomSource() + "/depth/" + name + ".png", cv::IMREAD_UNCHANGED);
    const cv::Mat bgr =
        cv::imread(recontest::LivingRoomSource() + "/color/" + name + ".jpg", cv::IMREAD_COLOR);
    ASSERT_EQ(raw.type(), CV_16UC1);
    int valid = 0, mismatches = 0;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        const float metres = raw.at<uint16_t>(y, x) * 0.001f;
        const float expected = (metres >= 0.4f && metres <= 4.0f) ? metres : -INFINITY;
        const float got = reader.m_depthFloat[0][y * 640 + x];
        valid += got != -INFINITY;
        mismatches += !(got == expected || std::fabs(got - expected) <= 1e-6f);
        const cv::Vec3b c = bgr.at<cv::Vec3b>(y, x);
        const vec4uc p = reader.m_colorRGBX[y * 640 + x];
        mismatches += p.x != c[2] || p.y != c[1] || p.z != c[0] || p.w != 255;
      }
    }
    EXPECT_EQ(mismatches, 0) << n;
    EXPECT_GT(valid, 640 * 480 / 2) << n;  // a real room: most pixels have depth in range
  }
  EXPECT_EQ(reader.processDepth(), 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Files and values from outside that no camera gives: each is refused with a message, and the reader
// goes on with the next frame.

class DatasetLimitsTest : public DatasetReaderTest {
protected:
  // Frames 0 and 1 with their images; frame 1 with a good pose (a step of 2 m along x).
  void TwoFramesSecondPosed()
  {
    GlobalAppState::GetInstance().s_datasetExternalPose = true;
    WriteFrame(0);
    WriteFrame(1);
    recontest::WriteText(folder / "frame-000001.pose.txt", "1 0 0 2\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
  }
  // The reader skipped frame 0: the pose is frame 1's, one warning 18 says why, and frame 1 is delivered.
  void ExpectFrameZeroSkipped(DatasetReader& reader, const std::string& message, const std::string& what)
  {
    const Quor::Matrix4x4 pose = reader.processTransformation();
    EXPECT_EQ(pose(0, 3), 2.0f) << what;
    EXPECT_EQ(reader.m_frameIndex, 1u) << what;
    ASSERT_EQ(recontest::Events().size(), 1u) << what;
    EXPECT_EQ(recontest::Events()[0].type, 1) << what;
    EXPECT_EQ(recontest::Events()[0].code, 18u) << what;
    EXPECT_EQ(recontest::Events()[0].message, message) << what;
    EXPECT_EQ(recontest::Events()[0].location, "DatasetReader::processTransformation:198") << what;
    ASSERT_EQ(reader.processDepth(), 0) << what;
    EXPECT_FLOAT_EQ(Depth(reader, 3, 2), 1.0f) << what;  // frame 1's depth
    recontest::Events().clear();
  }
};

TEST_F(DatasetLimitsTest, SpecialAndOversizedPoseFilesSkipTheirFrame)
{
  TwoFramesSecondPosed();
  for (quortest::HostileKind kind : quortest::AllHostileKinds()) {
    const std::string what = quortest::HostileName(kind);
    ASSERT_TRUE(quortest::MakeHostile(folder / "frame-000000.pose.txt", kind, 4096, "1 0 0 0\n")) << what;
    DatasetReader reader;
    reader.open();
    recontest::Events().clear();
    if (kind == quortest::HostileKind::DanglingLink) {
      // As a missing file: the identity, and the frame is kept.
      EXPECT_EQ(reader.processTransformation()(0, 3), 0.0f);
      EXPECT_EQ(reader.m_frameIndex, 0u);
      ASSERT_EQ(recontest::Events().size(), 1u);
      EXPECT_EQ(recontest::Events()[0].message,
                "Pose input file failed, please check if frame-xxxxxx.pose.txt's exist");
      recontest::Events().clear();
      continue;
    }
    const std::string reason =
        kind == quortest::HostileKind::Oversized ? "is larger than 4096 bytes" : "is not a regular file";
    ExpectFrameZeroSkipped(reader, "Pose input file frame-000000.pose.txt " + reason + "; frame skipped",
                           what);
  }
}

TEST_F(DatasetLimitsTest, PosesNoCameraHasSkipTheirFrame)
{
  TwoFramesSecondPosed();
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"nan 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", "an element is not finite"},
      {"1 0 0 inf\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", "an element is not finite"},
      {"1 0 0 0\n0 1 0 -inf\n0 0 1 0\n0 0 0 1\n", "an element is not finite"},
      {"1 0 0 1e30\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", "the translation is out of range"},
      {"1 0 0 0\n0 1 0 0\n0 0 1 -1000.5\n0 0 0 1\n", "the translation is out of range"},
      {"1e20 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", "the rotation part is no rotation"},
      {"1 0 0 0\n0 -2 0 0\n0 0 1 0\n0 0 0 1\n", "the rotation part is no rotation"},
      {"1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 0\n", "the last row is not 0 0 0 1"},
      {"1 0 0 0\n0 1 0 0\n0 0 1 0\n5 0 0 1\n", "the last row is not 0 0 0 1"},
  };
  for (const auto& c : cases) {
    recontest::WriteText(folder / "frame-000000.pose.txt", c.text);
    DatasetReader reader;
    reader.open();
    recontest::Events().clear();
    ExpectFrameZeroSkipped(
        reader, std::string("Pose in frame-000000.pose.txt refused: ") + c.why + "; frame skipped", c.text);
  }
  // At the edges of the range the pose is taken.
  recontest::WriteText(folder / "frame-000000.pose.txt", "1.0005 0 0 -1000\n0 1 0 1000\n0 0 1 0\n0 0 0 1\n");
  DatasetReader reader;
  reader.open();
  recontest::Events().clear();
  EXPECT_EQ(reader.processTransformation()(1, 3), 1000.0f);
  EXPECT_EQ(reader.m_frameIndex, 0u);
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(DatasetLimitsTest, EveryPoseRefusedEndsTheDataset)
{
  TwoFramesSecondPosed();
  recontest::WriteText(folder / "frame-000000.pose.txt", "nan 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
  recontest::WriteText(folder / "frame-000001.pose.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 7\n");
  DatasetReader reader;
  reader.open();
  EXPECT_EQ(reader.processTransformation()(0, 3), 0.0f);
  EXPECT_EQ(reader.m_frameIndex, 2u);
  EXPECT_EQ(reader.processDepth(), 1);
}

TEST_F(DatasetLimitsTest, FocalLengthsNoCameraHasAndSpecialFilesKeepTheSetting)
{
  // The adapter is 8 x 6: a tenth of its larger side is 0.8 pixels.
  for (const char* text : {"0.5\n", "0\n", "-525\n", "nan\n", "inf\n", "-inf\n", "2e6\n"}) {
    recontest::WriteText(folder / "focal_length.txt", text);
    DatasetReader reader;
    reader.open();
    EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), 571.26f) << text;
  }
  for (quortest::HostileKind kind : quortest::AllHostileKinds()) {
    ASSERT_TRUE(quortest::MakeHostile(folder / "focal_length.txt", kind, 4096, "5"))
        << quortest::HostileName(kind);
    DatasetReader reader;
    EXPECT_EQ(reader.open(), 0);
    EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), 571.26f) << quortest::HostileName(kind);
  }
  // A camera of 640 x 480: 1 and 2 pixels are refused, 64 is the smallest taken.
  GlobalAppState::GetInstance().s_adapterWidth = 640;
  GlobalAppState::GetInstance().s_adapterHeight = 480;
  for (const auto& [text, focal] : std::vector<std::pair<const char*, float>>{
           {"1\n", 571.26f}, {"2\n", 571.26f}, {"63.9\n", 571.26f}, {"64\n", 64.0f}, {"1e6\n", 1e6f}}) {
    recontest::WriteText(folder / "focal_length.txt", text);
    DatasetReader reader;
    reader.open();
    EXPECT_FLOAT_EQ(reader.m_depthIntrinsicMatrix(0, 0), focal) << text;
  }
}

TEST_F(DatasetLimitsTest, RewindCountsAtTheIntegerLimits)
{
  GlobalAppState::GetInstance().s_datasetTotalFrame = 4;
  for (unsigned int n = 0; n < 4; ++n) WriteFrame(n);
  const struct {
    int frames;
    unsigned int index;
  } cases[] = {
      {INT32_MIN, 3u + 2147483648u},  // forward past the end
      {INT32_MAX, 0u},
      {-1, 4u},
      {2, 1u},
  };
  for (const auto& c : cases) {
    DatasetReader reader;
    reader.open();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.processDepth(), 0);
    reader.requestRewind(c.frames);
    const int delivered = reader.processDepth();
    EXPECT_TRUE(reader.m_rewound) << c.frames;
    EXPECT_EQ(delivered, c.index < 4 ? 0 : 1) << c.frames;
    EXPECT_EQ(reader.m_frameIndex, c.index < 4 ? c.index + 1 : c.index) << c.frames;
  }
}

TEST_F(DatasetLimitsTest, SpecialAndOversizedImagesDeliverNoFrame)
{
  KeepErrorsFromThrowing();
  WriteFrame(0);
  for (const char* file : {"frame-000000.depth.png", "frame-000000.color.png"}) {
    const bool depth = std::string(file).find("depth") != std::string::npos;
    for (quortest::HostileKind kind : quortest::AllHostileKinds()) {
      const std::string what = std::string(file) + ", " + quortest::HostileName(kind);
      const std::string path = folder / file;
      if (kind == quortest::HostileKind::Oversized) {
        WriteFrame(0);
        std::filesystem::resize_file(path, (size_t(64) << 20) + 1);  // sparse: refused on its size
      } else {
        ASSERT_TRUE(quortest::MakeHostile(path, kind, 0)) << what;
      }
      DatasetReader reader;
      reader.open();
      recontest::Events().clear();
      EXPECT_EQ(reader.processDepth(), 1) << what;
      ASSERT_EQ(recontest::Events().size(), 1u) << what;
      EXPECT_EQ(recontest::Events()[0].code, 7u) << what;
      EXPECT_EQ(recontest::Events()[0].message, depth ? "Read DepthImg fail. Please check data path"
                                                      : "Read ColorImg fail. Please check data path")
          << what;
      EXPECT_EQ(reader.m_frameIndex, 0u) << what;
      // The frame is read once its file is an image again.
      std::filesystem::remove_all(path);
      WriteFrame(0);
      EXPECT_EQ(reader.processDepth(), 0) << what;
    }
  }
}
