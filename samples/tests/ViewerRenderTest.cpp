// The viewer drawing into a real window on a private Xvfb (Mesa): its shaders compile, the background
// fills the window the right way up, points and meshes land where the depth camera sees them, and the
// drawables follow the grouping rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include <GL/glew.h>

#include "DemoPointCloudViewer.h"
#include "SampleHarness.h"

namespace {

using quorviewer::DemoPointCloudViewer;

constexpr float kFocal = 240.0f;  // t = 1: a point (x, y, z) lands at NDC (0.75 x / z, y / z)

struct Vertex16 {
  float x, y, z;
  uint8_t r, g, b, a;
};

struct Vertex32 {
  float x, y, z;
  uint32_t pad;
  float r, g, b, a;
};

class ViewerRender : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    s_x = new quorsample::XServer;
    std::string error;
    if (!s_x->Start(&error)) {
      s_error = error;
      return;
    }
    for (const auto& [name, value] : s_x->Environment()) setenv(name.c_str(), value.c_str(), 1);
    s_viewer = new DemoPointCloudViewer;
    if (!s_viewer->Init(kFocal)) s_error = "viewer Init failed on " + s_x->Display();
  }
  static void TearDownTestSuite()
  {
    // The window and GLFW are left to process exit, as the samples do; the server goes now.
    s_x->Stop();
  }
  void SetUp() override
  {
    ASSERT_TRUE(s_error.empty()) << s_error;
    viewer().ClearMeshes();
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    viewer().SetViewFromPose(identity);
  }
  DemoPointCloudViewer& viewer() { return *s_viewer; }

  // Draws one frame and reads it back through the screenshot (top row first, BGR).
  cv::Mat Frame(float pointSize = 8.0f, float white = 0.0f)
  {
    const std::string path = ::testing::TempDir() + "viewer_" + std::to_string(getpid()) + ".png";
    viewer().RequestScreenshot(path);
    viewer().DrawFrame(pointSize, white);
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    std::remove(path.c_str());
    return image;
  }

  static quorsample::XServer* s_x;
  static DemoPointCloudViewer* s_viewer;
  static std::string s_error;
};

quorsample::XServer* ViewerRender::s_x = nullptr;
DemoPointCloudViewer* ViewerRender::s_viewer = nullptr;
std::string ViewerRender::s_error;

// Window pixel (column, row from the top) of a camera-space point, for f = 240 on 800 x 600.
cv::Point WindowPixel(float x, float y, float z)
{
  const double ndcX = 0.75 * x / z, ndcY = y / z;
  return cv::Point(static_cast<int>(400 + 400 * ndcX), static_cast<int>(300 - 300 * ndcY));
}

TEST_F(ViewerRender, ShadersCompileOnThisContext)
{
  const std::string header = quorviewer::ShaderHeader();
  std::printf("GL %s, %s; GLSL header used: %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), header.c_str());
  const int points = quorviewer::BuildShaderProgram(quorviewer::PointMeshVertexShader().c_str(),
                                                    quorviewer::PointMeshFragmentShader().c_str());
  const int image = quorviewer::BuildShaderProgram(quorviewer::ImageVertexShader().c_str(),
                                                   quorviewer::ImageFragmentShader().c_str());
  EXPECT_GT(points, 0);
  EXPECT_GT(image, 0);
  // A broken source is refused with -1, not a program.
  EXPECT_EQ(quorviewer::BuildShaderProgram("#version 120\nvoid main() { gl_Position = nope; }\n",
                                           quorviewer::ImageFragmentShader().c_str()),
            -1);
}

TEST_F(ViewerRender, ClearColourWithoutBackground)
{
  const cv::Mat frame = Frame();
  ASSERT_EQ(frame.cols, 800);
  ASSERT_EQ(frame.rows, 600);
  EXPECT_EQ(frame.at<cv::Vec3b>(300, 400), cv::Vec3b(64, 64, 64));  // 0.25 grey
}

TEST_F(ViewerRender, PointsLandWhereTheCameraSeesThem)
{
  // Three coloured points (colour bytes at offset 12) at known places; nothing else drawn.
  const std::vector<Vertex16> points = {{0.0f, 0.0f, 2.0f, 255, 0, 0, 255},
                                        {0.5f, 0.25f, 2.0f, 0, 255, 0, 255},
                                        {-0.6f, -0.3f, 1.5f, 0, 0, 160, 255}};
  viewer().UpdateMeshes(3, 16, 0, 0, points.data(), nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_EQ(viewer().Meshes().size(), 1u);
  EXPECT_FALSE(viewer().Meshes().at(0)->Indexed());
  EXPECT_EQ(viewer().Meshes().at(0)->IndexCount(), 3);
  const cv::Mat frame = Frame(8.0f);
  const cv::Point red = WindowPixel(0.0f, 0.0f, 2.0f);
  const cv::Point green = WindowPixel(0.5f, 0.25f, 2.0f);
  const cv::Point blue = WindowPixel(-0.6f, -0.3f, 1.5f);
  EXPECT_EQ(frame.at<cv::Vec3b>(red), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(green), cv::Vec3b(0, 255, 0));
  // The fragment stage raises blue by half: 160 -> 240.
  EXPECT_NEAR(frame.at<cv::Vec3b>(blue)[0], 240, 2);
  // And white when asked, whatever the colour.
  const cv::Mat whiteFrame = Frame(8.0f, 1.0f);
  EXPECT_EQ(whiteFrame.at<cv::Vec3b>(red), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(whiteFrame.at<cv::Vec3b>(green), cv::Vec3b(255, 255, 255));
}

TEST_F(ViewerRender, PointColoursAsFloatsAtStride32ButMeshColoursAsBytes)
{
  Vertex32 point{0.0f, 0.0f, 2.0f, 0, 0.0f, 1.0f, 0.0f, 1.0f};  // float green at offset 16
  viewer().UpdateMeshes(1, 32, 0, 0, &point, nullptr, nullptr, nullptr, nullptr, false);
  cv::Mat frame = Frame(8.0f);
  EXPECT_EQ(frame.at<cv::Vec3b>(WindowPixel(0, 0, 2)), cv::Vec3b(0, 255, 0));

  // The same stride with indices: colour bytes at offset 12 (here red, 255 at byte 12).
  // Bytes 12 to 15 read r, g, b, a = 255, 0, 0, 255; the floats behind say green and must be ignored.
  const Vertex32 tri[3] = {{-0.5f, -0.5f, 2.0f, 0xff0000ffu, 0, 1, 0, 1},
                           {0.5f, -0.5f, 2.0f, 0xff0000ffu, 0, 1, 0, 1},
                           {0.0f, 0.5f, 2.0f, 0xff0000ffu, 0, 1, 0, 1}};
  const uint32_t indices[3] = {0, 1, 2};
  viewer().UpdateMeshes(3, 32, 0, 3, tri, indices, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(viewer().Meshes().at(0)->Indexed());
  frame = Frame();
  // Meshes are drawn as lines: the bottom edge at y = -0.5 / 2 is red, the inside stays grey.
  const cv::Point bottom = WindowPixel(0.0f, -0.5f, 2.0f);
  bool redEdge = false;
  for (int dy = -1; dy <= 1; ++dy)
    redEdge = redEdge || frame.at<cv::Vec3b>(bottom.y + dy, bottom.x) == cv::Vec3b(0, 0, 255);
  EXPECT_TRUE(redEdge);
  EXPECT_EQ(frame.at<cv::Vec3b>(WindowPixel(0.0f, 0.0f, 2.0f)), cv::Vec3b(64, 64, 64));
}

TEST_F(ViewerRender, ViewFollowsThePose)
{
  // The camera moved 0.5 right: a point at the world origin's right now sits at the centre.
  const std::vector<Vertex16> point = {{0.5f, 0.0f, 2.0f, 255, 255, 0, 255}};
  viewer().UpdateMeshes(1, 16, 0, 0, point.data(), nullptr, nullptr, nullptr, nullptr, false);
  const float moved[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
  viewer().SetViewFromPose(moved);
  const cv::Mat frame = Frame(8.0f);
  EXPECT_EQ(frame.at<cv::Vec3b>(WindowPixel(0, 0, 2)), cv::Vec3b(0, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(WindowPixel(0.5f, 0, 2)), cv::Vec3b(64, 64, 64));
}

TEST_F(ViewerRender, BackgroundFillsTheWindowFirstRowOnTop)
{
  // Top half red, bottom half blue (RGBA).
  std::vector<uint8_t> image(640 * 480 * 4);
  for (int r = 0; r < 480; ++r) {
    for (int c = 0; c < 640; ++c) {
      uint8_t* p = &image[(r * 640 + c) * 4];
      p[0] = r < 240 ? 255 : 0;
      p[1] = 0;
      p[2] = r < 240 ? 0 : 255;
      p[3] = 255;
    }
  }
  viewer().UpdateBackground(image.data());
  // A point in front is drawn over it.
  const std::vector<Vertex16> point = {{0.0f, 0.0f, 2.0f, 0, 255, 0, 255}};
  viewer().UpdateMeshes(1, 16, 0, 0, point.data(), nullptr, nullptr, nullptr, nullptr, false);
  const cv::Mat frame = Frame(8.0f);
  EXPECT_EQ(frame.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(590, 790), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(WindowPixel(0, 0, 2)), cv::Vec3b(0, 255, 0));
}

TEST_F(ViewerRender, GroupingKeepsOneDrawablePerSector)
{
  // Two sectors of points, then an update with only one of them, then grouping off.
  std::vector<Vertex16> points = {
      {0, 0, 2, 255, 0, 0, 255}, {0.1f, 0, 2, 255, 0, 0, 255}, {0.2f, 0, 2, 0, 255, 0, 255}};
  const int32_t keys[2] = {7, 3};
  const int32_t vertexCounts[2] = {2, 1};
  const int32_t indexCounts[2] = {0, 0};
  viewer().UpdateMeshes(3, 16, 2, 0, points.data(), nullptr, keys, vertexCounts, indexCounts, true);
  ASSERT_EQ(viewer().Meshes().size(), 2u);
  EXPECT_EQ(viewer().Meshes().at(7)->VertexCount(), 2);
  EXPECT_EQ(viewer().Meshes().at(3)->VertexCount(), 1);
  const quorviewer::ViewerMesh* before = viewer().Meshes().at(3).get();

  // Sector 7 again with one vertex: replaced; sector 3 missing: kept as it was.
  const int32_t keys2[1] = {7};
  const int32_t counts2[1] = {1};
  viewer().UpdateMeshes(1, 16, 1, 0, points.data(), nullptr, keys2, counts2, indexCounts, true);
  ASSERT_EQ(viewer().Meshes().size(), 2u);
  EXPECT_EQ(viewer().Meshes().at(7)->VertexCount(), 1);
  EXPECT_EQ(viewer().Meshes().at(3).get(), before);

  // Sectors that claim more than the totals are left out rather than read past the arrays.
  const int32_t tooMany[1] = {50};
  viewer().UpdateMeshes(3, 16, 1, 0, points.data(), nullptr, keys2, tooMany, indexCounts, true);
  EXPECT_EQ(viewer().Meshes().at(7)->VertexCount(), 1);

  // Grouping off discards every drawable: one under key 0 remains.
  viewer().UpdateMeshes(3, 16, 0, 0, points.data(), nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_EQ(viewer().Meshes().size(), 1u);
  EXPECT_EQ(viewer().Meshes().count(0), 1u);
  EXPECT_EQ(viewer().Meshes().at(0)->VertexCount(), 3);
}

TEST_F(ViewerRender, ASectorWithoutVerticesDropsItsDrawable)
{
  // Sectors 4 and 9 of one triangle each, then an update that lists 4 without vertices beside a new 9.
  const std::vector<Vertex16> v = {{-0.9f, -0.5f, 2, 255, 0, 0, 255}, {-0.3f, -0.5f, 2, 255, 0, 0, 255},
                                   {-0.6f, 0.5f, 2, 255, 0, 0, 255},  {0.3f, -0.5f, 2, 0, 255, 0, 255},
                                   {0.9f, -0.5f, 2, 0, 255, 0, 255},  {0.6f, 0.5f, 2, 0, 255, 0, 255}};
  const uint32_t indices[6] = {0, 1, 2, 0, 1, 2};
  const int32_t keys[2] = {4, 9};
  const int32_t counts[2] = {3, 3};
  viewer().UpdateMeshes(6, 16, 2, 6, v.data(), indices, keys, counts, counts, true);
  ASSERT_EQ(viewer().Meshes().size(), 2u);
  const cv::Point left = WindowPixel(-0.6f, -0.5f, 2);
  auto red = [&](const cv::Mat& frame) {
    bool found = false;
    for (int dy = -1; dy <= 1; ++dy)
      found = found || frame.at<cv::Vec3b>(left.y + dy, left.x) == cv::Vec3b(0, 0, 255);
    return found;
  };
  EXPECT_TRUE(red(Frame()));

  const int32_t vertexCounts2[2] = {0, 3};
  const int32_t indexCounts2[2] = {0, 3};
  viewer().UpdateMeshes(3, 16, 2, 3, v.data() + 3, indices, keys, vertexCounts2, indexCounts2, true);
  EXPECT_EQ(viewer().Meshes().count(4), 0u);
  ASSERT_EQ(viewer().Meshes().count(9), 1u);
  EXPECT_EQ(viewer().Meshes().at(9)->IndexCount(), 3);
  EXPECT_FALSE(red(Frame()));
  // Only sectors without vertices: every one of them goes.
  const int32_t none[1] = {0};
  viewer().UpdateMeshes(0, 16, 1, 0, nullptr, nullptr, keys + 1, none, none, true);
  EXPECT_TRUE(viewer().Meshes().empty());
  viewer().UpdateMeshes(0, 16, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, false);
}

TEST_F(ViewerRender, GroupedMeshIndicesCountFromTheirSector)
{
  // Two sectors of one triangle each; the second's indices are 0, 1, 2 within its own vertices.
  const std::vector<Vertex16> v = {{-0.9f, -0.5f, 2, 255, 0, 0, 255}, {-0.3f, -0.5f, 2, 255, 0, 0, 255},
                                   {-0.6f, 0.5f, 2, 255, 0, 0, 255},  {0.3f, -0.5f, 2, 0, 255, 0, 255},
                                   {0.9f, -0.5f, 2, 0, 255, 0, 255},  {0.6f, 0.5f, 2, 0, 255, 0, 255}};
  const uint32_t indices[6] = {0, 1, 2, 0, 1, 2};
  const int32_t keys[2] = {1, 2};
  const int32_t vertexCounts[2] = {3, 3};
  const int32_t indexCounts[2] = {3, 3};
  viewer().UpdateMeshes(6, 16, 2, 6, v.data(), indices, keys, vertexCounts, indexCounts, true);
  ASSERT_EQ(viewer().Meshes().size(), 2u);
  EXPECT_TRUE(viewer().Meshes().at(2)->Indexed());
  const cv::Mat frame = Frame();
  // The bottom edge of the second triangle is green at its own place.
  const cv::Point bottom = WindowPixel(0.6f, -0.5f, 2);
  bool green = false;
  for (int dy = -1; dy <= 1; ++dy)
    green = green || frame.at<cv::Vec3b>(bottom.y + dy, bottom.x) == cv::Vec3b(0, 255, 0);
  EXPECT_TRUE(green);
  viewer().UpdateMeshes(0, 16, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, false);
}

}  // namespace
