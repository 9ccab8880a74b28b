// The tracking image error check: its statistics on a small fixture, the dump files with saving on and
// off, averages of nothing and the bounded history.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CUDACameraTrackingImageErrorCalculator.h"
#include "ReconEvents.h"
#include "ScopedWorkDir.h"
#include "quorgpu/Buffer.h"

namespace {

namespace fs = std::filesystem;
const float kInf = -INFINITY;
constexpr unsigned W = 8, H = 6;

// An 8 x 6 frame and model: a wall at 1.2345 m seen face on, grey 0.5 everywhere but one model pixel of
// 0.9, the model's last row not ray cast, and the tracker's correspondences at two levels.
struct Fixture {
  std::vector<float4> inPos, inNormal, inColor, modelPos, modelNormal, modelColor, corr0, corr1;
  Fixture()
  {
    for (unsigned y = 0; y < H; ++y) {
      for (unsigned x = 0; x < W; ++x) {
        inPos.push_back(make_float4(0.f, 0.f, 1.2345f, 1.f));
        inNormal.push_back(make_float4(0.f, 0.f, -1.f, 1.f));
        inColor.push_back(make_float4(0.5f, 0.5f, 0.5f, 1.f));
        const bool cast = y + 1 < H;
        modelPos.push_back(cast ? make_float4(0.f, 0.f, 1.25f, 1.f) : make_float4(kInf, kInf, kInf, kInf));
        modelNormal.push_back(cast ? make_float4(0.f, 0.f, -1.f, 1.f) : make_float4(kInf, kInf, kInf, kInf));
        modelColor.push_back(make_float4(0.5f, 0.5f, 0.5f, 1.f));
        corr0.push_back(x < 3 ? make_float4(0.f, 0.f, -1.f, 0.5f) : make_float4(kInf, kInf, kInf, kInf));
      }
    }
    modelColor[2 * W + 3] = make_float4(0.9f, 0.9f, 0.9f, 1.f);
    corr1.assign((W / 2) * (H / 2), make_float4(kInf, kInf, kInf, kInf));
  }
};

struct DeviceFixture {
  Quor::gpu::DeviceBuffer<float4> inPos{W * H}, inNormal{W * H}, inColor{W * H}, modelPos{W * H},
      modelNormal{W * H}, modelColor{W * H}, corr0{W * H}, corr1{(W / 2) * (H / 2)};
  explicit DeviceFixture(const Fixture& f)
  {
    inPos.Upload(f.inPos.data(), W * H);
    inNormal.Upload(f.inNormal.data(), W * H);
    inColor.Upload(f.inColor.data(), W * H);
    modelPos.Upload(f.modelPos.data(), W * H);
    modelNormal.Upload(f.modelNormal.data(), W * H);
    modelColor.Upload(f.modelColor.data(), W * H);
    corr0.Upload(f.corr0.data(), W * H);
    corr1.Upload(f.corr1.data(), (W / 2) * (H / 2));
  }
  void Run(CUDACameraTrackingImageErrorCalculator& c, const ImageErrorParams& params = {})
  {
    c.CalculateImageError(params, W, H, inPos.data(), inNormal.data(), inColor.data(), modelPos.data(),
                          modelNormal.data(), modelColor.data(), {corr0.data(), corr1.data()});
  }
};

class ImageErrorTest : public recontest::EventTest {
protected:
  tracktest::ScopedWorkDir workDir_;

  void SetUp() override
  {
    EventTest::SetUp();
    fs::remove_all("Dump");
  }
  void TearDown() override
  {
    fs::remove_all("Dump");
    EventTest::TearDown();
  }
};

TEST_F(ImageErrorTest, StatisticsCountOnlyPixelsWithBothDepths)
{
  Fixture f;
  DeviceFixture d(f);
  CUDACameraTrackingImageErrorCalculator c(W, H, 2);
  d.Run(c);
  ASSERT_EQ(c.m_intensityDiffSumHistory.size(), 1u);
  // The one bright model pixel: |trunc(255 * 0.5 - 255 * 0.9)| = 102 grey levels, above 50.
  EXPECT_EQ(c.m_intensityDiffSumHistory[0], 102);
  // Normals agree wherever the cosine is defined (the interior of both), so the mean is 1.
  EXPECT_FLOAT_EQ(c.m_normalCosAvgHistory[0], 1.f);
  // The bright pixel's gradients differ from the frame's around it.
  EXPECT_GT(c.m_gradientDiffSumHistory[0], 0.f);
  // The correspondences of both levels reach the host.
  EXPECT_EQ(c.h_correspondence[0][0].z, -1.f);
  EXPECT_EQ(c.h_correspondence[0][3].z, kInf);
  EXPECT_EQ(c.m_frameCount, 1u);
}

TEST_F(ImageErrorTest, AverageOfNoAgreeingNormalIsZeroNotNaN)
{
  Fixture f;
  for (float4& n : f.modelNormal)
    if (n.x != kInf) n = make_float4(1.f, 0.f, 0.f, 1.f);  // perpendicular: cosine 0 everywhere
  DeviceFixture d(f);
  CUDACameraTrackingImageErrorCalculator c(W, H, 2);
  d.Run(c);
  EXPECT_EQ(c.m_normalCosAvgHistory[0], 0.f);
}

TEST_F(ImageErrorTest, SavingWritesTheFrameFilesAndMillimetreDepths)
{
  ImageErrorParams saving;
  saving.save = true;
  fs::create_directory("Dump");
  Fixture f;
  DeviceFixture d(f);
  CUDACameraTrackingImageErrorCalculator c(W, H, 2);
  d.Run(c, saving);
  d.Run(c, saving);
  for (const char* frame : {"Dump/frame-000000", "Dump/frame-000001"}) {
    for (const char* suffix :
         {".depth_input.png", ".depth_model.png", ".color_input.jpg", ".color_model.jpg",
          ".intensity_input.jpg", ".intensity_model.jpg", ".intensityDiff.jpg", ".NormalDiff.jpg",
          ".gradientDiff.jpg", ".corresp-000000.png", ".corresp-000001.png"})
      EXPECT_TRUE(fs::exists(std::string(frame) + suffix)) << frame << suffix;
  }
  const cv::Mat depth = cv::imread("Dump/frame-000000.depth_input.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(depth.type(), CV_16UC1);
  EXPECT_EQ(depth.at<uint16_t>(0, 0), 1234);
  const cv::Mat model = cv::imread("Dump/frame-000000.depth_model.png", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(model.at<uint16_t>(0, 0), 1250);
  EXPECT_EQ(model.at<uint16_t>(H - 1, 0), 0);  // not ray cast
  const cv::Mat found = cv::imread("Dump/frame-000000.corresp-000000.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(found.type(), CV_8UC1);
  EXPECT_EQ(found.at<uchar>(0, 0), 255);
  EXPECT_EQ(found.at<uchar>(0, 5), 0);
  const cv::Mat diff = cv::imread("Dump/frame-000000.intensityDiff.jpg", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(diff.size(), cv::Size(W, H));
}

TEST_F(ImageErrorTest, NothingIsWrittenWithSavingOffOrWithoutTheFolder)
{
  Fixture f;
  DeviceFixture d(f);
  CUDACameraTrackingImageErrorCalculator c(W, H, 2);
  // Saving on but no "Dump/" folder: the files are skipped, the call goes on.
  ImageErrorParams saving;
  saving.save = true;
  d.Run(c, saving);
  EXPECT_FALSE(fs::exists("Dump"));
  fs::create_directory("Dump");
  d.Run(c, ImageErrorParams{});
  EXPECT_TRUE(fs::is_empty("Dump"));
  EXPECT_EQ(c.m_frameCount, 2u);
  EXPECT_EQ(c.m_intensityDiffSumHistory.size(), 2u);
}

TEST_F(ImageErrorTest, HistoriesStayBounded)
{
  Fixture f;
  DeviceFixture d(f);
  CUDACameraTrackingImageErrorCalculator c(W, H, 1);
  const size_t calls = CUDACameraTrackingImageErrorCalculator::kMaxHistory + 3;
  for (size_t i = 0; i < calls; ++i) d.Run(c);
  EXPECT_EQ(c.m_intensityDiffSumHistory.size(), CUDACameraTrackingImageErrorCalculator::kMaxHistory);
  EXPECT_EQ(c.m_gradientDiffSumHistory.size(), CUDACameraTrackingImageErrorCalculator::kMaxHistory);
  EXPECT_EQ(c.m_normalCosAvgHistory.size(), CUDACameraTrackingImageErrorCalculator::kMaxHistory);
  EXPECT_EQ(c.m_frameCount, calls);
}

}  // namespace
