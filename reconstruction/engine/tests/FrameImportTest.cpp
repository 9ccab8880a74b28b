// Frame import on the host-input path and on the dataset path: the host frame, the device images, the
// texture copies and the warnings of the failed imports.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "DataImportation.h"
#include "DatasetFixture.h"
#include "DatasetReader.h"
#include "GlobalAppState.h"
#include "ImageTestSupport.h"
#include "ReconConstants.h"
#include "SettingsTest.h"

namespace {

using Quor::GlobalAppState;
using Import = DataImportation<float, float4>;

// Negative infinity marks a pixel without a value in depth, points, normals and colour alike.
// Unlike NaN it equals itself, so the tests can compare it with EXPECT_EQ.
const float kInf = INFINITY;

// Builds the pinhole matrix by hand: focal lengths on the diagonal, principal point in the third
// column, the rest identity. The import then works with the same camera from which the test
// support computes its expected geometry.
Quor::Matrix4x4 Intrinsics(const CudaCameraParams& c)
{
  Quor::Matrix4x4 K = Quor::Matrix4x4::Identity();
  K(0, 0) = c.fx;
  K(1, 1) = c.fy;
  K(0, 2) = c.mx;
  K(1, 2) = c.my;
  return K;
}

// Copies n elements, not bytes, from device memory into a new host vector. A failed copy is
// recorded without ending the test, so the comparisons that follow would then run on
// value-initialised elements.
template <class T>
std::vector<T> Read(const T* device, size_t n)
{
  std::vector<T> host(n);
  EXPECT_EQ(Quor::gpu::Memcpy(host.data(), device, n * sizeof(T), Quor::gpu::MemcpyDeviceToHost), 0);
  return host;
}

using FrameImportTest = recontest::SettingsTest;

// Follows one 4 by 2 frame from host bytes to device images, first as RGB and then as RGBA, on the
// same import object. The depth limits are the default settings, 0.4 and 4.0.
TEST_F(FrameImportTest, HostFrameIsPackedAndItsDepthKeptInRange)
{
  const CudaCameraParams c = recontest::Camera(4, 2, 10.0f);
  Import import;
  import.SetSensorAndIntrinsics(4, 2, nullptr, Intrinsics(c));
  ASSERT_TRUE(import.Create());
  // Eight RGB triples without padding. The second is black, which the host image keeps as a colour
  // but the float image turns into an invalid pixel.
  const std::vector<uint8_t> rgb = {10, 20, 30, 0, 0, 0, 255, 1, 2, 3, 4, 5,
                                    6,  7,  8,  9, 9, 9, 1,   1, 1, 2, 2, 2};
  // Millimetres: the bounds stay, what lies outside and NaN do not.
  const std::vector<float> mm = {400.0f, 4000.0f, 399.0f, 4001.0f, NAN, 1500.0f, 0.0f, -1000.0f};
  import.SetInputDataRGB(rgb.data(), mm.data(), 0.001f);
  // Red goes into the lowest byte and alpha is filled with 255: 10, 20, 30 are 0x0A, 0x14, 0x1E,
  // which gives 0xFF1E140A.
  EXPECT_EQ(import.GetHostColor()[0], 0xFF1E140Au);
  EXPECT_EQ(import.GetHostColor()[1], 0xFF000000u);
  // The scale is applied before the range check, so 399 becomes 0.399 and falls below 0.4. The
  // product 1500.0f * 0.001f is left unevaluated here to get the same float rounding as the
  // import, because the comparison is exact.
  const std::vector<float> expected = {0.4f, 4.0f, -kInf, -kInf, -kInf, 1500.0f * 0.001f, -kInf, -kInf};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(import.GetHostDepth()[i], expected[i]) << i;

  ASSERT_TRUE(import.Process());
  EXPECT_EQ(import.GetFrameCount(), 1u);
  // Without the depth filter the uploaded depth is the host depth, bit for bit.
  const std::vector<float> depth = Read(import.GetDepth(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(depth[i], expected[i]) << i;
  const std::vector<float4> color = Read(import.GetColor(), 8);
  EXPECT_FLOAT_EQ(color[0].x, 10.0f / 255.0f);
  EXPECT_FLOAT_EQ(color[0].w, 1.0f);
  EXPECT_EQ(color[1].x, -kInf);  // black
  EXPECT_EQ(color[1].w, -kInf);

  // RGBA words pass unchanged, alpha included.
  const std::vector<uint32_t> words(8, 0x80030201u);
  import.SetInputDataRGBA(words.data(), mm.data(), 0.001f);
  EXPECT_EQ(import.GetHostColor()[5], 0x80030201u);
  ASSERT_TRUE(import.Process());
  // Alpha does not scale linearly: the byte 0x80 becomes 0 in the float image, not 0.5.
  EXPECT_FLOAT_EQ(Read(import.GetColor(), 8)[5].w, 0.0f);
  EXPECT_EQ(import.GetFrameCount(), 2u);
  EXPECT_TRUE(recontest::Events().empty());
}

TEST_F(FrameImportTest, CameraRecordComesFromTheIntrinsicsAndTheDepthRange)
{
  // Changed before the import exists, so the expected maximum of 3.25 can only come from the
  // settings object. The minimum is left at its default of 0.4.
  GlobalAppState::GetInstance().s_sensorDepthMax = 3.25f;
  Import import;
  Quor::Matrix4x4 K = Quor::Matrix4x4::Identity();
  K(0, 0) = 525.0f;
  K(1, 1) = 520.0f;
  K(0, 2) = 319.5f;
  K(1, 2) = 239.5f;
  import.SetSensorAndIntrinsics(640, 480, nullptr, K);
  const CudaCameraParams& c = import.GetCameraParams();
  EXPECT_EQ(c.fy, 520.0f);
  EXPECT_EQ(c.mx, 319.5f);
  EXPECT_EQ(c.m_imageHeight, 480u);
  EXPECT_EQ(c.m_depthMin, 0.4f);
  EXPECT_EQ(c.m_depthMax, 3.25f);
  EXPECT_EQ(import.GetSize(), 640u * 480u);
  // For a matrix without skew the inverse has 1 / fx in its first element, so this check notices
  // an inverse that was not refreshed with the new intrinsics.
  EXPECT_FLOAT_EQ(import.GetIntrinsicsInverse()(0, 0), 1.0f / 525.0f);
  EXPECT_EQ(DataProcessUtil::HostCameraParams().m_depthMax, 3.25f);  // uploaded
}

TEST_F(FrameImportTest, PointsNormalsAndTexturesOfAPlaneOnTheHostPath)
{
  const CudaCameraParams c = recontest::Camera(48, 36, 120.0f);
  // Scales the normal (0.3, 0, -1) to unit length. The offset takes the same factor, so the plane
  // stays z = 2 + 0.3 x, with depth 2 on the optical axis.
  const double s = 1.0 / std::sqrt(0.3 * 0.3 + 1.0);
  const recontest::Plane plane{{0.3 * s, 0.0, -s}, -2.0 * s};
  std::vector<float> depth = recontest::DepthOf(plane, c);
  const std::vector<uint32_t> color(depth.size(), 0xFF336699u);
  Import import;
  import.SetSensorAndIntrinsics(48, 36, nullptr, Intrinsics(c));
  import.Create();
  import.SetInputDataRGBA(color.data(), depth.data(), 1.0f);
  ASSERT_TRUE(import.Process());
  const size_t n = depth.size();
  recontest::ExpectPointsAndNormals(plane, c, Read(import.GetCameraDepth(), n),
                                    Read(import.GetCameraNormal(), n), 1e-4);
  const CameraCudaTextureObj& t = import.GetTextureObjs();
  // The texture is addressed by column, then row: column 7 of row 5 is element 5 * 48 + 7 = 247 of
  // the depth vector.
  EXPECT_EQ(t.depth_texture_obj_.Fetch(7.0f, 5.0f), depth[5 * 48 + 7]);
  EXPECT_FLOAT_EQ(t.color_texture_obj_.Fetch(47.0f, 35.0f).y, 0x66 / 255.0f);

  // Release drops the device images and sets the frame count back to 0, so GetDepth returns null
  // until Create is called again.
  ASSERT_TRUE(import.Release());
  EXPECT_EQ(import.GetFrameCount(), 0u);
  EXPECT_EQ(import.GetDepth(), nullptr);
  // Created again, the instance imports again; the host buffers were kept.
  import.Create();
  EXPECT_TRUE(import.Process());
}

// Create decides whether a filter can run, so both switches are set before it. The expected depth
// uses sigmas 2.0 and 0.1, the default settings, and the last argument false selects the
// range-gated form instead of the bilateral one.
TEST_F(FrameImportTest, InputFiltersRunWhenSwitchedOnAtCreate)
{
  const unsigned w = 20, h = 14;
  const CudaCameraParams c = recontest::Camera(w, h, 20.0f);
  std::vector<float> depth(w * h);
  for (unsigned i = 0; i < depth.size(); ++i)
    depth[i] = 1.0f + 0.02f * static_cast<float>((i * 7919) % 13) / 13.0f;
  // Element 37 is column 17 of row 1, a hole inside the image. The filter must leave it invalid
  // and keep it out of its neighbours' averages.
  depth[37] = -kInf;
  const std::vector<uint32_t> color(w * h, 0xFF204060u);
  GlobalAppState& s = GlobalAppState::GetInstance();
  s.s_depthFilter = true;
  s.s_colorFilter = true;
  Import import;
  import.SetSensorAndIntrinsics(w, h, nullptr, Intrinsics(c));
  import.Create();
  import.SetInputDataRGBA(color.data(), depth.data(), 1.0f);
  ASSERT_TRUE(import.Process());
  const std::vector<float> got = Read(import.GetDepth(), depth.size());
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const double ref = recontest::ReferenceFilter(depth, w, h, x, y, 2.0, 0.1, false);
      if (ref == -INFINITY)
        ASSERT_EQ(got[y * w + x], -kInf);
      else
        ASSERT_NEAR(got[y * w + x], ref, 2e-5) << x << "," << y;
    }
  EXPECT_FLOAT_EQ(Read(import.GetColor(), depth.size())[0].z, 0x20 / 255.0f);  // uniform colour stays

  // Switched on only after Create, a filter has no pre-filter image: the frame goes through unfiltered.
  s.s_depthFilter = false;
  Import late;
  late.SetSensorAndIntrinsics(w, h, nullptr, Intrinsics(c));
  late.Create();
  s.s_depthFilter = true;
  late.SetInputDataRGBA(color.data(), depth.data(), 1.0f);
  ASSERT_TRUE(late.Process());
  // Exact equality of the whole vectors shows that no pixel was filtered; the hole at element 37
  // matches too, as negative infinity equals itself.
  EXPECT_EQ(Read(late.GetDepth(), depth.size()), depth);
}

// Create has run but no image was set, so Process must return false, raise exactly one event and
// leave the frame count at 0.
TEST_F(FrameImportTest, NoInputIsRefused)
{
  Import import;
  import.SetSensorAndIntrinsics(4, 2, nullptr, Quor::Matrix4x4::Identity());
  import.Create();
  EXPECT_FALSE(import.Process());
  ASSERT_EQ(recontest::Events().size(), 1u);
  EXPECT_EQ(recontest::Events()[0].type, 1);
  EXPECT_EQ(recontest::Events()[0].code, 254u);
  EXPECT_EQ(recontest::Events()[0].message, "No input color data or depth data");
  // The location is compared as a whole string, including the number at its end, so a change to
  // that text in the import has to be carried over here.
  EXPECT_EQ(recontest::Events()[0].location, "DataImportation<float,struct float4>::Process:77");
  EXPECT_EQ(import.GetFrameCount(), 0u);
}

// Gives each test its own folder and points the dataset settings at it. Tests only have to write
// the image files before they open the reader.
class SensorImportTest : public FrameImportTest {
protected:
  recontest::TempFolder folder;
  static constexpr int kW = 32, kH = 24;

  void SetUp() override
  {
    // Runs first, so that nothing the base fixture prepares can overwrite the settings made below.
    FrameImportTest::SetUp();
    GlobalAppState& s = GlobalAppState::GetInstance();
    s.s_adapterWidth = kW;
    s.s_adapterHeight = kH;
    s.s_datasetFolderPath = folder.path();
    s.s_datasetColorImgSuffix = ".png";
    // With a total of one frame, the second Process call of a test meets the end of the set.
    s.s_datasetTotalFrame = 1;
    recontest::WriteText(folder / "focal_length.txt", "40\n");
  }
};

TEST_F(SensorImportTest, DatasetFrameBecomesTheImportedFrame)
{
  // A fronto-parallel wall at 1.5 m, colour (B, G, R) = (30, 20, 10) with one black pixel.
  cv::Mat depth(kH, kW, CV_16UC1, cv::Scalar(1500));
  // OpenCV's at takes row, then column, so the hole is at x = 4, y = 3. The black colour pixel
  // below is likewise at x = 1, y = 0.
  depth.at<uint16_t>(3, 4) = 0;
  recontest::WritePng(folder / "frame-000000.depth.png", depth);
  cv::Mat color(kH, kW, CV_8UC3, cv::Scalar(30, 20, 10));
  color.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 0);
  recontest::WritePng(folder / "frame-000000.color.png", color);

  DatasetReader reader;
  reader.open();
  Import import;
  import.SetSensorAndIntrinsics(kW, kH, &reader, reader.m_depthIntrinsicMatrix);
  import.Create();
  ASSERT_TRUE(import.Process());
  EXPECT_EQ(import.GetHostDepth(), reader.m_depthFloat[0]);  // the sensor's buffers, not a copy
  const size_t n = kW * kH;
  const std::vector<float4> points = Read(import.GetCameraDepth(), n),
                            normals = Read(import.GetCameraNormal(), n);
  const CudaCameraParams& c = import.GetCameraParams();
  EXPECT_EQ(c.fx, 40.0f);
  EXPECT_EQ(c.mx, kW * 0.5f);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float4 p = points[y * kW + x];
      if (x == 4 && y == 3) {
        EXPECT_EQ(p.x, -kInf);
        continue;
      }
      ASSERT_FLOAT_EQ(p.z, 1.5f);
      ASSERT_NEAR(p.x, 1.5 * (x - c.mx) / 40.0, 1e-6);
      // Camera y points up while image rows run down, hence c.my - y. In x, column 20 with the
      // centre at 16 gives 1.5 * 4 / 40 = 0.15.
      ASSERT_NEAR(p.y, 1.5 * (c.my - y) / 40.0, 1e-6);
    }
  // Normals face the camera; next to the hole they are invalid.
  EXPECT_FLOAT_EQ(normals[10 * kW + 10].z, -1.0f);
  // The right and the upper neighbour of the hole: a normal needs valid points around its pixel,
  // so both are invalid although their own depth is good.
  EXPECT_EQ(normals[3 * kW + 5].x, -kInf);
  EXPECT_EQ(normals[2 * kW + 4].x, -kInf);
  const std::vector<float4> col = Read(import.GetColor(), n);
  EXPECT_FLOAT_EQ(col[5].x, 10.0f / 255.0f);  // red from the image's third channel
  EXPECT_EQ(col[1].x, -kInf);
  // The set is finished: no frame, no warning.
  EXPECT_FALSE(import.Process());
  EXPECT_EQ(import.GetFrameCount(), 1u);
  EXPECT_TRUE(recontest::Events().empty());
}

// A sensor whose frames have the sizes it was given.
class FixedSizeSensor : public RGBDSensor {
public:
  // The zero returned by these stubs counts as a delivered frame: the case with matching sizes
  // below is imported with them.
  int open() override { return 0; }
  int processDepth() override { return 0; }
  int processColorImage() override { return 0; }
  std::string getName() override { return "FixedSizeSensor"; }
};

TEST_F(FrameImportTest, SensorOfAnotherSizeIsRefusedBeforeItsBuffersAreTaken)
{
  struct Case {
    int colorWidth, depthWidth;
    const char* message;
    const char* location;
  };
  // Colour is checked before depth: when both widths are wrong, as with 9 and 9, only the colour
  // message appears. A null message marks the case that must be accepted.
  const std::vector<Case> cases = {
      {9, 9, "Initialed color image data size != sensor color image size ",
       "DataImportation<float,struct float4>::Process:62"},
      {8, 9, "Initialed depth image data size != sensor depth image size ",
       "DataImportation<float,struct float4>::Process:67"},
      {8, 8, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    FixedSizeSensor sensor;
    sensor.init(c.depthWidth, 6, c.colorWidth, 6);
    Import import;
    import.SetSensorAndIntrinsics(8, 6, &sensor, Quor::Matrix4x4::Identity());
    import.Create();
    // Cleared after Create, so the count of one below covers the events of Process alone.
    recontest::Events().clear();
    if (c.message == nullptr) {
      EXPECT_TRUE(import.Process());
      EXPECT_EQ(import.GetHostDepth(), sensor.m_depthFloat[0]);
      EXPECT_TRUE(recontest::Events().empty());
      continue;
    }
    EXPECT_FALSE(import.Process());
    ASSERT_EQ(recontest::Events().size(), 1u);
    EXPECT_EQ(recontest::Events()[0].code, 254u);
    EXPECT_EQ(recontest::Events()[0].message, c.message);
    EXPECT_EQ(recontest::Events()[0].location, c.location);
    // The host pointer is still null, so the refusal came before the sensor's buffers were taken
    // over.
    EXPECT_EQ(import.GetHostDepth(), nullptr);
    EXPECT_EQ(import.GetFrameCount(), 0u);
  }
}

}  // namespace
