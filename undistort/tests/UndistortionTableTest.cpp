// The per-pixel mapping table: its records against OpenCV's point undistortion, and its rebuilds.
#include "UndistortionTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FisheyeFixture.h"

namespace {

using fixture::Camera;

constexpr int kInW = fixture::kInputWidth;
constexpr int kInH = fixture::kInputHeight;

// Largest deviation of floats 2 and 3 from the reference, and whether floats 0 and 1 are the input
// pixel's centre everywhere.
struct TableCheck {
  double maxError = 0;
  bool centresRight = true;
};

// `table` must hold inW * inH records of four floats. A null M compares against the calibration
// alone.
TableCheck CheckTable(const float* table, const Camera& cam, const double* M, int inW, int inH)
{
  const cv::Mat expected = fixture::ReferenceUndistortedPoints(cam, M, inW, inH);
  TableCheck check;
  for (int y = 0; y < inH; ++y)
    for (int x = 0; x < inW; ++x) {
      // The index is widened to size_t before multiplying, so it can't overflow int for large
      // images.
      const float* r = table + 4 * (static_cast<std::size_t>(y) * inW + x);
      // The reference is a single row with one entry per pixel, in the same row-by-row order as
      // the table.
      const cv::Vec2d e = expected.at<cv::Vec2d>(0, y * inW + x);
      check.maxError =
          std::max({check.maxError, std::abs(r[2] - (e[0] + 0.5)), std::abs(r[3] - (e[1] + 0.5))});
      // Exact comparison is fine, since whole numbers plus a half are represented exactly in a
      // float at these sizes.
      if (r[0] != x + 0.5f || r[1] != y + 0.5f) check.centresRight = false;
    }
  return check;
}

class UndistortionTableTest : public ::testing::Test {
protected:
  // As a fixture member it outlives the tables created in the test bodies, which still log when
  // they are destroyed.
  TessaroLogSystem log;  // without handler
  Camera cam = fixture::MakeCamera(false);
};

TEST_F(UndistortionTableTest, RecordsHoldPixelCentreAndUndistortedPosition)
{
  UndistortionTable table(&log, kInW, kInH, fixture::kOutputWidth, fixture::kOutputHeight);
  table.CreateMappingTable(cam.K, cam.D, cam.R, cam.P);
  ASSERT_NE(table.Buffer(), nullptr);
  // 612 * 460 input pixels * 4 floats * 4 bytes = 4504320. The output size enters only the centre:
  // 1150 / 2 = 575 and 750 / 2 = 375.
  EXPECT_EQ(table.ByteSize(), 4504320u);
  EXPECT_EQ(table.CenterX(), 575.0);
  EXPECT_EQ(table.CenterY(), 375.0);

  const TableCheck check = CheckTable(table.Buffer(), cam, nullptr, kInW, kInH);
  EXPECT_TRUE(check.centresRight);
  EXPECT_LT(check.maxError, 1e-3);

  // The image centre of the fisheye lands near the rectified centre, not at a corner.
  const float* centre = table.Buffer() + 4 * (230 * kInW + 306);
  EXPECT_NEAR(centre[2], 575.5, 25.0);
  EXPECT_NEAR(centre[3], 375.5, 25.0);
}

TEST_F(UndistortionTableTest, UpdatesApplyTheRotationOnTopOfTheCalibrationWithoutAccumulating)
{
  // Small camera: every update rebuilds all records.
  const Camera small = fixture::MakeCamera(false, 96, 72, 180, 118);
  UndistortionTable table(&log, 96, 72, 180, 118);
  table.CreateMappingTable(small.K, small.D, small.R, small.P);
  // A copy is needed because updates overwrite the same buffer; ByteSize counts bytes, so 110592 /
  // 4 gives 27648 floats.
  const std::vector<float> initial(table.Buffer(), table.Buffer() + table.ByteSize() / sizeof(float));
  float* buffer = table.Buffer();

  double M[9];
  fixture::rotationFromVector(0.02, 0.01, -0.03, M);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  table.UpdateMappingTable(small.K, small.D, small.R, small.P, M, table.Buffer());
  EXPECT_EQ(table.Buffer(), buffer) << "rebuilt in place";
  const TableCheck rotated = CheckTable(table.Buffer(), small, M, 96, 72);
  EXPECT_LT(rotated.maxError, 1e-3);
  EXPECT_TRUE(rotated.centresRight);

  // R x M instead of M x R is far off: the check above tells the orders apart.
  const cv::Mat swapped = fixture::Mat3(small.R) * fixture::Mat3(M);
  // Puts the product in place of R and passes no M to the check, so the reference uses exactly
  // this order. An error above 0.1 is a hundred times the tolerance allowed for the right order.
  Camera wrongOrder = small;
  // Row by row: i = 5 is row 1, column 2.
  for (int i = 0; i < 9; ++i) wrongOrder.R[i] = swapped.at<double>(i / 3, i % 3);
  EXPECT_GT(CheckTable(table.Buffer(), wrongOrder, nullptr, 96, 72).maxError, 0.1);

  table.UpdateMappingTable(small.K, small.D, small.R, small.P, M, table.Buffer());
  EXPECT_LT(CheckTable(table.Buffer(), small, M, 96, 72).maxError, 1e-3) << "a second update does not stack";

  table.UpdateMappingTable(small.K, small.D, small.R, small.P, identity, table.Buffer());
  const std::vector<float> restored(table.Buffer(), table.Buffer() + table.ByteSize() / sizeof(float));
  // Bitwise the same result is expected, as the update recalculates from the calibration passed in
  // and not from the rotated records.
  EXPECT_EQ(restored, initial);
  EXPECT_EQ(table.CenterX(), 90.0);
  EXPECT_EQ(table.CenterY(), 59.0);
}

TEST_F(UndistortionTableTest, InputWithoutPixelsHasNoBuffer)
{
  // Each case has one side that is zero or negative and one valid side. With -4 x 460 the byte
  // size must be 0, not a negative product turned into a huge unsigned number.
  for (const auto& size : {std::pair<int, int>{0, 460}, {612, 0}, {-4, 460}}) {
    UndistortionTable table(&log, size.first, size.second, 1150, 750);
    table.CreateMappingTable(cam.K, cam.D, cam.R, cam.P);
    EXPECT_EQ(table.Buffer(), nullptr);
    EXPECT_EQ(table.ByteSize(), 0u);
    // The centre depends on the output size, so it is valid even without a buffer.
    EXPECT_EQ(table.CenterX(), 575.0);
  }
}

TEST_F(UndistortionTableTest, LogsItsStepsThroughTheLogObject)
{
  fixture::CapturedLog captured("UndistortTableLog");
  {
    // The inner block destroys the table before the log is read; otherwise its destructor line
    // would be missing from the captured list.
    UndistortionTable table(&captured.log, 8, 6, 16, 12);
    const Camera tiny = fixture::MakeCamera(false, 8, 6, 16, 12);
    table.CreateMappingTable(tiny.K, tiny.D, tiny.R, tiny.P);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    table.UpdateMappingTable(tiny.K, tiny.D, tiny.R, tiny.P, identity, table.Buffer());
  }
  // An update logs its own pair of lines and does not repeat those of the creation.
  const std::vector<std::string> expected = {
      "INFO 0 Create Mapping table start", "INFO 0 Create Mapping table end",
      "INFO 0 Update Mapping table start", "INFO 0 Update Mapping table end", "INFO 0 ~Undistortion table"};
  EXPECT_EQ(captured.Take(), expected);
}

}  // namespace
