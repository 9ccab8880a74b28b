// The AI vision and human detection modules' own rules, on the module classes: parameter tables, the
// exchanged settings blocks, the label reduction, the blob distances and the play-area filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "AIVisionModule.h"
#include "HumanDetectionModule.h"

namespace {

constexpr int kW = 640, kH = 480;

TEST(AIVisionModuleTest, ParametersAnswerAsTheirTable)
{
  AI_VisionModule m;
  int i = -1;
  bool b = false;
  float f = 0;
  double d = 0;
  EXPECT_EQ(m.GetParameterInt(1, &i), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(m.SetParameterInt(1, 2), 0);
  EXPECT_EQ(m.GetParameterInt(1, &i), 0);
  EXPECT_EQ(i, 2);
  // Pacing stays off: its ids are not this module's.
  struct Case {
    const char* what;
    int answer;
  };
  const Case cases[] = {
      {"int get 0", m.GetParameterInt(0, &i)},          {"int set 1002", m.SetParameterInt(1002, 10)},
      {"bool get 1001", m.GetParameterBool(1001, &b)},  {"bool set 1001", m.SetParameterBool(1001, true)},
      {"float get 1", m.GetParameterFloat(1, &f)},      {"double set 1", m.SetParameterDouble(1, 1.0)},
      {"double get 1", m.GetParameterDouble(1, &d)},    {"struct get 1", m.GetParameterNativePtr(1, nullptr)},
      {"struct set 6", m.SetParameterNativePtr(6, &i)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, 1018) << c.what;
}

TEST(AIVisionModuleTest, SettingsBlockDefaultsAndWhatTheSetterTakes)
{
  AI_VisionModule m;
  unsigned char block[368];
  std::memset(block, 0xAB, sizeof block);
  void* p = block;
  ASSERT_EQ(m.GetParameterNativePtr(0, &p), 0);
  auto i32 = [&](int offset) {
    int32_t v;
    std::memcpy(&v, block + offset, 4);
    return v;
  };
  auto f32 = [&](int offset) {
    float v;
    std::memcpy(&v, block + offset, 4);
    return v;
  };
  const int expected[][2] = {{260, 260}, {264, 0},   {268, 1},   {272, 1150},     {276, 750}, {280, 4},
                             {284, 640}, {288, 480}, {292, 575}, {296, 375},      {300, 640}, {304, 480},
                             {308, 1},   {312, 0},   {316, 16},  {320, 19660800}, {324, 1},   {328, 4},
                             {332, 0},   {336, 1},   {340, 0}};
  for (const auto& e : expected) EXPECT_EQ(i32(e[0]), e[1]) << "offset " << e[0];
  EXPECT_EQ(block[0], 0);
  EXPECT_FLOAT_EQ(f32(344), 123.68f);
  EXPECT_FLOAT_EQ(f32(348), 116.78f);
  EXPECT_FLOAT_EQ(f32(352), 103.94f);
  for (int o = 356; o < 368; o += 4) EXPECT_FLOAT_EQ(f32(o), 58.8235f);

  // A root of 300 characters (not terminated inside the field) with its length: cut to 259.
  unsigned char host[368];
  std::memcpy(host, block, sizeof host);
  std::memset(host, 'r', 260);
  const int32_t length = 300, device = 2, other = 77;
  std::memcpy(host + 260, &length, 4);
  std::memcpy(host + 336, &device, 4);
  std::memcpy(host + 284, &other, 4);  // ignored
  ASSERT_EQ(m.SetParameterNativePtr(0, host), 0);
  EXPECT_EQ(std::string(m.settings().modelRoot), std::string(259, 'r'));
  EXPECT_EQ(m.settings().modelRootLength, 259);
  EXPECT_EQ(m.settings().deviceType, 2);
  EXPECT_EQ(m.settings().windowWidth, 640);
  // A shorter length cuts the root there; a NUL before it ends it.
  std::memcpy(host, "abc\0def", 8);
  const int32_t five = 5;
  std::memcpy(host + 260, &five, 4);
  ASSERT_EQ(m.SetParameterNativePtr(0, host), 0);
  EXPECT_EQ(std::string(m.settings().modelRoot), "abc");
  EXPECT_EQ(m.SetParameterNativePtr(0, nullptr), -1);
}

TEST(AIVisionModuleTest, LabelReduction)
{
  const int table[][2] = {{0, 0},  {1, 1},  {2, 0},  {3, 2},  {4, 3},  {5, 4},  {6, 0},  {9, 0},
                          {10, 5}, {11, 0}, {12, 6}, {14, 0}, {15, 0}, {19, 0}, {20, 0}, {255, 0}};
  for (const auto& t : table) EXPECT_EQ(AI_VisionModule::ReducedLabel(uint8_t(t[0])), t[1]) << t[0];
}

TEST(AIVisionModuleTest, MissingModelIsRefusedWithItsCode)
{
  AI_VisionModule m;
  unsigned char host[368] = {};
  std::strcpy(reinterpret_cast<char*>(host), "/nonexistent/quorkx/models");
  const int32_t length = 26, device = SegmentationDevice_CPU;
  std::memcpy(host + 260, &length, 4);
  std::memcpy(host + 336, &device, 4);
  ASSERT_EQ(m.SetParameterNativePtr(0, host), 0);
  EXPECT_EQ(m.initial(), 1);
  EXPECT_FALSE(m.lifecycleFlags() & Observer::kFlagInitialised);
}

TEST(HumanDetectionModuleTest, ParametersAnswerAsTheirTable)
{
  HumanDetectionModule m;
  int i = -1;
  bool b = true;
  const int ints[][2] = {{0, 640}, {1, 480}, {2, 4}, {3, 1}};
  for (const auto& c : ints) {
    ASSERT_EQ(m.GetParameterInt(c[0], &i), 0);
    EXPECT_EQ(i, c[1]);
  }
  ASSERT_EQ(m.GetParameterBool(1001, &b), 0);
  EXPECT_TRUE(b);  // paced at construction
  for (int id : {8, 9}) {
    ASSERT_EQ(m.GetParameterBool(id, &b), 0);
    EXPECT_FALSE(b);
    ASSERT_EQ(m.SetParameterBool(id, true), 0);
    ASSERT_EQ(m.GetParameterBool(id, &b), 0);
    EXPECT_TRUE(b);
  }
  EXPECT_EQ(m.SetParameterInt(1002, 15), 0);
  EXPECT_EQ(m.SetParameterDouble(4, 300.0), 0);
  EXPECT_EQ(m.SetParameterDouble(5, 6.5), 0);
  EXPECT_DOUBLE_EQ(m.focalLength(), 300.0);
  EXPECT_DOUBLE_EQ(m.baseline(), 6.5);
  const float area[12] = {};
  EXPECT_EQ(m.SetParameterFloatArray(7, area), 0);
  struct Case {
    const char* what;
    int answer, expected;
  };
  double d = 0;
  float f = 0;
  const Case cases[] = {
      {"int get 4", m.GetParameterInt(4, &i), 1},
      {"int set 1", m.SetParameterInt(1, 3), 1},
      {"int get 1002", m.GetParameterInt(1002, &i), 1},
      {"bool get 2", m.GetParameterBool(2, &b), 1},
      {"double get 4", m.GetParameterDouble(4, &d), 1},
      {"double set 6", m.SetParameterDouble(6, 1), 1},
      {"float set 4", m.SetParameterFloat(4, 1.f), 1},
      {"float get 0", m.GetParameterFloat(0, &f), 1},
      {"float array 8", m.SetParameterFloatArray(8, area), 1},
      {"struct get 0", m.GetParameterNativePtr(0, nullptr), 1018},
      {"struct set 7", m.SetParameterNativePtr(7, &i), 1018},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
}

TEST(HumanDetectionModuleTest, SettingsBlock)
{
  HumanDetectionModule m;
  HumanDetectionSettings s;
  std::memset(&s, 0x5A, sizeof s);
  void* p = &s;
  ASSERT_EQ(m.GetParameterNativePtr(6, &p), 0);
  EXPECT_EQ(s.modelRoot[0], 0);
  EXPECT_EQ(s.modelRootLength, 260);
  EXPECT_EQ(s.deviceType, 1);
  std::memset(s.modelRoot, 'h', sizeof s.modelRoot);
  s.modelRootLength = 1000;
  s.deviceType = 2;
  ASSERT_EQ(m.SetParameterNativePtr(6, &s), 0);
  HumanDetectionSettings back;
  p = &back;
  ASSERT_EQ(m.GetParameterNativePtr(6, &p), 0);
  EXPECT_EQ(std::string(back.modelRoot), std::string(259, 'h'));
  EXPECT_EQ(back.modelRootLength, 259);
  EXPECT_EQ(back.deviceType, 2);
  s.modelRootLength = -4;
  ASSERT_EQ(m.SetParameterNativePtr(6, &s), 0);
  ASSERT_EQ(m.GetParameterNativePtr(6, &p), 0);
  EXPECT_EQ(back.modelRoot[0], 0);
  EXPECT_EQ(back.modelRootLength, 0);
}

// Blobs drawn as filled rows of a mask, with distances (centimetres) on their pixels.
struct BlobFixture {
  std::vector<unsigned char> mask = std::vector<unsigned char>(kW * kH, 0);
  std::vector<float> distance = std::vector<float>(kW * kH, 0.f);
  // count pixels from (x, y) along the row, wrapping onto the next rows of width `wide`.
  void blob(int x, int y, int wide, int count, float cm, float otherCm = -1.f, int valid = -1)
  {
    for (int k = 0; k < count; ++k) {
      const int i = (y + k / wide) * kW + x + k % wide;
      mask[i] = 14;
      distance[i] = valid < 0 || k < valid ? cm : otherCm;
    }
  }
};

TEST(HumanDetectionModuleTest, BlobsOfAHundredValidPixelsGetTheirMean)
{
  BlobFixture f;
  f.blob(10, 10, 10, 100, 150.f);                // 100 valid pixels: mean 150
  f.blob(100, 10, 10, 99, 200.f);                // 99: nothing
  f.blob(200, 10, 10, 150, 300.f, 2000.f, 100);  // 100 valid, 50 at 2000: mean 300 on all 150
  f.blob(300, 10, 10, 150, 250.f, -1.f, 120);    // 120 valid, 30 invalid (-1): 250 on all
  // Two halves at 100 and 300 cm: 200 on the blob.
  f.blob(400, 100, 20, 200, 100.f, 300.f, 100);
  f.distance[5] = 500.f;  // outside every blob
  HumanDetectionModule::BlobDistances(f.mask.data(), f.distance.data());
  auto at = [&](int x, int y) { return f.distance[y * kW + x]; };
  EXPECT_NEAR(at(15, 12), 150.f, 1e-3);
  EXPECT_EQ(at(105, 12), 0.f);
  EXPECT_NEAR(at(205, 10), 300.f, 1e-3);
  EXPECT_NEAR(at(205, 24), 300.f, 1e-3);  // a pixel that held 2000
  EXPECT_NEAR(at(305, 24), 250.f, 1e-3);  // one that held -1
  EXPECT_NEAR(at(400, 100), 200.f, 1e-3);
  EXPECT_NEAR(at(419, 109), 200.f, 1e-3);
  EXPECT_EQ(at(5, 0), 0.f);
  // Diagonal neighbours are one blob (8-connectivity).
  BlobFixture g;
  for (int k = 0; k < 120; ++k) {
    g.mask[(10 + k) * kW + 10 + k] = 1;
    g.distance[(10 + k) * kW + 10 + k] = 80.f;
  }
  HumanDetectionModule::BlobDistances(g.mask.data(), g.distance.data());
  EXPECT_NEAR(g.distance[(10 + 119) * kW + 129], 80.f, 1e-3);
}

TEST(HumanDetectionModuleTest, PlayAreaFilter)
{
  // Identity pose: tracking x = X, z = depth in metres. Points along row 240 at 2 m: X = (x - 320) / f x 2.
  float pose[16] = {};
  pose[0] = pose[5] = pose[10] = pose[15] = 1.f;
  const double focal = 200.0;
  std::vector<float> d(kW * kH, 200.f);
  d[0] = 2000.f;  // beyond the range: left as it is
  std::vector<float> keep = d;
  const float none[12] = {};
  HumanDetectionModule::FilterPlayArea(keep.data(), pose, none, focal);
  EXPECT_EQ(keep, d);

  // Corners at x = +1 and -1 (z 0: no constraint on z): |X| > 1 m is removed, i.e. |x - 320| > 100.
  const float area[12] = {1, 0, 0, -1, 0, 0, 1, 0, 0, -1, 0, 0};
  std::vector<float> cut = d;
  HumanDetectionModule::FilterPlayArea(cut.data(), pose, area, focal);
  const int row = 240 * kW;
  EXPECT_EQ(cut[row + 420], 200.f);
  EXPECT_EQ(cut[row + 220], 200.f);
  EXPECT_EQ(cut[row + 421], 0.f);
  EXPECT_EQ(cut[row + 219], 0.f);
  EXPECT_EQ(cut[0], 2000.f);

  // A translated pose moves the area: camera at x = +0.5, only X in [-1.5, 0.5] stays.
  pose[12] = 0.5f;
  std::vector<float> moved = d;
  HumanDetectionModule::FilterPlayArea(moved.data(), pose, area, focal);
  EXPECT_EQ(moved[row + 370], 200.f);
  EXPECT_EQ(moved[row + 371], 0.f);
  // Depth limit on z: a corner at z = 1.5 removes the points 2 m ahead.
  pose[12] = 0.f;
  const float nearArea[12] = {0, 0, 1.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> shallow = d;
  HumanDetectionModule::FilterPlayArea(shallow.data(), pose, nearArea, focal);
  EXPECT_EQ(shallow[row + 320], 0.f);
}

}  // namespace
