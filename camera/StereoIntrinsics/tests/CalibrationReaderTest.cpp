/*
 * Tests the path from a headset's JSON calibration file to the rectified stereo parameters handed
 * out by the library. The fixture builds a small recording on disk, points the runtime at it
 * through an environment variable and captures the log; a test then writes a good or damaged
 * config.json, initialises the library and compares return codes, log lines and the values read
 * into a Block. The library keeps its calibration between calls within the process, so one test
 * compares two initialisations in a row and another starts a fresh process to see the state before
 * the first.
 */
#include "StereoIntrinsics.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "FreshProcess.h"
#include "TessaroLog.h"
#include "openvr.h"

namespace fs = std::filesystem;

namespace {

// Serial and system go into headset.json and also form the folder path of config.json, so both
// places have to use the same values for the file to be found.
constexpr const char* kSerial = "LHR-TEST0001";
constexpr const char* kSystem = "lighthouse";

// A headset calibration as the runtime keeps it: two fisheye cameras 64.75 mm apart, slightly turned.
Json::Value GoodCalibration()
{
  Json::Value root;
  root["device_serial_number"] = kSerial;
  const double focal[2][2] = {{278.3, 278.1}, {277.9, 278.6}};
  const double centre[2][2] = {{305.2, 231.4}, {307.9, 228.8}};
  const double coeffs[2][4] = {{0.05, -0.012, 0.003, -0.0004}, {0.048, -0.011, 0.0028, -0.0005}};
  for (int c = 0; c < 2; ++c) {
    Json::Value camera;
    // The version stands on the first camera alone, so the version tests edit just that one entry.
    if (c == 0) camera["version"] = "2.0.1";
    camera["pitch"] = 0.1 * c;
    camera["yaw"] = 0.2;
    camera["roll"] = -0.3;
    Json::Value& intr = camera["intrinsics"];
    intr["width"] = 612;
    intr["height"] = 460;
    intr["center_x"] = centre[c][0];
    intr["center_y"] = centre[c][1];
    intr["focal_x"] = focal[c][0];
    intr["focal_y"] = focal[c][1];
    // The file holds eight coefficients per camera, the last four zero, while a Block receives
    // four.
    for (int i = 0; i < 8; ++i) intr["distort"]["coeffs"].append(i < 4 ? coeffs[c][i] : 0.0);
    root[c == 0 ? "tracked_camera" : "second_tracked_camera"] = camera;
  }
  cv::Mat R;
  cv::Rodrigues(cv::Vec3d(0.004, -0.006, 0.002), R);
  // The rotation is stored row by row: i = 5 is row 1, column 2.
  for (int i = 0; i < 9; ++i) root["dual_extrinsics"]["rotation"].append(R.at<double>(i / 3, i % 3));
  for (double t : {-64.75, 0.3, -0.2}) root["dual_extrinsics"]["translation"].append(t);
  return root;
}

// Creates the missing parent folders first, as config.json lies two levels below the recording
// folder. The stream is a temporary, so the file is flushed and closed before the function
// returns.
void WriteText(const fs::path& path, const std::string& text)
{
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Everything the values of one StereoIntrinsics_GetParameters call land in.
struct Block {
  // The starting values here and in the constructor are ones the tests do not expect back, so a
  // field the library leaves unwritten shows up as a failure instead of passing as a zero.
  int mode = -1;
  unsigned width = 99, height = 99;
  double principalX[2], principalY[2], focal[2], reserved1[16], reserved2[16], baseline;
  // The array lengths are what the library writes into, as raw pointers carry no size: four
  // distortion coefficients per camera and twelve values per projection.
  double rotation[9], translation[3], k1[9], k2[9], d1[4], d2[4], r1[9], r2[9], p1[12], p2[12];
  std::string serial = "x", system = "x";
  int result = -1;

  Block()
  {
    for (double* a : {principalX, principalY, focal}) std::fill(a, a + 2, -9.0);
    for (double* a : {reserved1, reserved2}) std::fill(a, a + 16, -9.0);
    for (double* a : {rotation, k1, k2, r1, r2}) std::fill(a, a + 9, -9.0);
    for (double* a : {p1, p2}) std::fill(a, a + 12, -9.0);
    std::fill(translation, translation + 3, -9.0);
    std::fill(d1, d1 + 4, -9.0);
    std::fill(d2, d2 + 4, -9.0);
    baseline = -9.0;
  }
  // Overwrites the whole block and keeps the return code in result, where 0 means success. Many
  // neighbouring arguments are plain double pointers, so a swapped pair would compile without a
  // complaint.
  void Get()
  {
    result = StereoIntrinsics_GetParameters(&mode, &width, &height, principalX, principalY, focal, reserved1,
                                            reserved2, &baseline, rotation, translation, k1, k2, d1, d2, r1,
                                            r2, p1, p2, serial, system);
  }
};

// Each test gets a recording folder of its own that the virtual headset serves: a tiny valid recording
// (one 4 x 4 stacked frame) plus the calibration file under <system>/<serial>/config.json.
class CalibrationReader : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Ends a runtime session that may still be open before the recording it serves is replaced.
    vr::VR_Shutdown();
    // The += joins text without a separator. A parameterised test has a slash in its name, so
    // AcceptsVersionTwoAndLater/v2_0_1 becomes a folder inside
    // recording_AcceptsVersionTwoAndLater.
    m_folder = fs::absolute(fs::path("recording_") +=
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run left behind; an old config.json would otherwise make the
    // missing-file test find a calibration.
    fs::remove_all(m_folder);
    fs::create_directories(m_folder / "frames");
    WriteHeadset(kSerial, kSystem);
    // The 64 bytes are 4 x 4 pixels of four bytes each, matching the frame size and format written
    // to headset.json.
    std::ofstream(m_folder / "frames" / "000000.rgba", std::ios::binary) << std::string(4 * 4 * 4, '\x20');
    // A 3 x 4 matrix, row by row: no rotation, and 1.6 as the y translation at index 7.
    const float pose[12] = {1, 0, 0, 0, 0, 1, 0, 1.6f, 0, 0, 1, 0};
    std::ofstream(m_folder / "poses.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pose), sizeof pose);
    // Has to be set before Initialize, which finds the recording through it.
    setenv("QUORKX_VR_RECORDING", m_folder.c_str(), 1);

    Tessaro_Log::SetMemoryCapture(true);
    // Throws away lines captured before this test, so that its checks see just its own.
    Tessaro_Log::TakeCapturedLines();
    m_log = std::make_unique<TessaroLogSystem>(Tessaro_Log::CreateHandlerManager()->CreateHandler("JSON"));
  }
  void TearDown() override
  {
    Tessaro_Log::SetMemoryCapture(false);
    vr::VR_Shutdown();
    unsetenv("QUORKX_VR_RECORDING");
  }

  // The frame size and the frame count of one describe the files SetUp creates, so they have to
  // change together.
  void WriteHeadset(const std::string& serial, const std::string& system)
  {
    Json::Value h;
    h["format"] = "quorkx-recording";
    h["format_version"] = 1;
    h["serial_number"] = serial;
    h["tracking_system_name"] = system;
    h["camera_firmware_description"] = "test camera";
    h["stacked_frame_width"] = 4;
    h["stacked_frame_height"] = 4;
    h["frame_rate"] = 30.0;
    h["frame_count"] = 1;
    h["frame_format"] = "rgba";
    h["tracking_space"] = "standing";
    // Indices 0, 5 and 10 are the diagonal of a 3 x 4 matrix stored row by row, which makes both
    // poses the identity.
    for (const char* key : {"seated_zero_pose", "raw_zero_pose"})
      for (int i = 0; i < 12; ++i) h[key].append(i % 5 == 0 ? 1.0 : 0.0);
    for (int i = 0; i < 12; ++i) h["play_area"].append(0.0);
    // An explicit empty array, since a member that is merely created would be written as null.
    h["video_input_devices"] = Json::Value(Json::arrayValue);
    WriteText(m_folder / "headset.json", Json::writeString(Json::StreamWriterBuilder(), h));
  }

  fs::path ConfigPath() const { return m_folder / kSystem / kSerial / "config.json"; }
  void WriteConfig(const Json::Value& root)
  {
    WriteText(ConfigPath(), Json::writeString(Json::StreamWriterBuilder(), root));
  }
  // Applies the edit to a fresh good calibration, so a test states just the difference it is about
  // and a failure can be traced to that change.
  void WriteConfig(const std::function<void(Json::Value&)>& edit)
  {
    Json::Value root = GoodCalibration();
    edit(root);
    WriteConfig(root);
  }

  // Gives 0 on success and -1 on refusal. The library gets a raw pointer, and the fixture keeps
  // ownership of the log object.
  int Initialize() { return StereoIntrinsics_Initialization(m_log.get()); }

  // The log lines since the last call; the code and message of an event appear in its line.
  std::vector<std::string> Lines() { return Tessaro_Log::TakeCapturedLines(); }
  // Matches part of a line, so a bare "ERROR" finds an error of whatever code.
  static bool HasLine(const std::vector<std::string>& lines, const std::string& text)
  {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path m_folder;
  std::unique_ptr<TessaroLogSystem> m_log;
};

TEST_F(CalibrationReader, ReadsAndRectifiesAGoodFile)
{
  WriteConfig(GoodCalibration());
  ASSERT_EQ(Initialize(), 0);
  Block b;
  b.Get();
  ASSERT_EQ(b.result, 0);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(HasLine(lines, "using device : LHR-TEST0001"));
  EXPECT_TRUE(HasLine(lines, "using system : lighthouse"));
  EXPECT_TRUE(HasLine(lines, "found device config file : " + ConfigPath().string()));
  EXPECT_TRUE(HasLine(lines, "Cali_V2D_00000"));
  EXPECT_TRUE(HasLine(lines, "OIE_GCP_00000"));
  EXPECT_FALSE(HasLine(lines, "ERROR"));
  EXPECT_FALSE(HasLine(lines, "WARNING"));

  // Expected values come from a second, unwritten copy. Exact comparison works because the JSON
  // writer's default of 17 significant digits brings a double back unchanged.
  const Json::Value file = GoodCalibration();
  EXPECT_EQ(b.mode, 2);
  EXPECT_EQ(b.width, 612u);
  EXPECT_EQ(b.height, 460u);
  EXPECT_EQ(b.serial, kSerial);
  EXPECT_EQ(b.system, kSystem);
  // The principal points are those of the file, not the common centre of (575, 375) that the
  // projections below use.
  EXPECT_EQ(b.principalX[0], 305.2);
  EXPECT_EQ(b.principalX[1], 307.9);
  EXPECT_EQ(b.principalY[0], 231.4);
  EXPECT_EQ(b.principalY[1], 228.8);
  const double k1[9] = {278.3, 0, 305.2, 0, 278.1, 231.4, 0, 0, 1};
  const double k2[9] = {277.9, 0, 307.9, 0, 278.6, 228.8, 0, 0, 1};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(b.k1[i], k1[i]);
    EXPECT_EQ(b.k2[i], k2[i]);
    EXPECT_EQ(b.rotation[i], file["dual_extrinsics"]["rotation"][i].asDouble());
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b.translation[i], file["dual_extrinsics"]["translation"][i].asDouble());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.d1[i], file["tracked_camera"]["intrinsics"]["distort"]["coeffs"][i].asDouble());
    EXPECT_EQ(b.d2[i], file["second_tracked_camera"]["intrinsics"]["distort"]["coeffs"][i].asDouble());
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(b.reserved1[i], 0.0);
    EXPECT_EQ(b.reserved2[i], 0.0);
  }

  // The rectified cameras: the smallest focal length, the image centre, a baseline of |T|, and rotations
  // that make both cameras look the same way.
  EXPECT_EQ(b.focal[0], 277.9);
  EXPECT_EQ(b.focal[1], 277.9);
  // The square root of 4192.5625 + 0.09 + 0.04 is about 64.751; the baseline is a length and stays
  // positive although the x translation is negative.
  EXPECT_NEAR(b.baseline, std::sqrt(64.75 * 64.75 + 0.09 + 0.04), 1e-9);
  // The projection comes back as a 3 x 3 matrix followed by three zeros, not as 3 x 4: the closing
  // 1 is at index 8, where a 3 x 4 layout would have it at 10. Both cameras therefore give the
  // same twelve values, with no baseline term in p2.
  const double p[12] = {277.9, 0, 575, 0, 277.9, 375, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(b.p1[i], p[i]) << i;
    EXPECT_EQ(b.p2[i], p[i]) << i;
  }
  // These matrices wrap the arrays of b without copying, so b has to outlive them.
  const cv::Mat R(3, 3, CV_64F, b.rotation), R1(3, 3, CV_64F, b.r1), R2(3, 3, CV_64F, b.r2);
  // R2 * R and R1 must be the same rotation, so the product with the transpose of R1 is the
  // identity. The norm is the largest difference in a single element.
  EXPECT_LT(cv::norm(R2 * R * R1.t(), cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-12);
}

TEST_F(CalibrationReader, AcceptsNullDestinationsAndAnOwnLogObject)
{
  WriteConfig(GoodCalibration());
  // A null log is accepted, and initialisation still succeeds.
  ASSERT_EQ(StereoIntrinsics_Initialization(nullptr), 0);
  std::string serial, system;
  double baseline = 0;
  // Serial and system are passed as strings, not pointers, so they cannot be left out; the
  // baseline is the one numeric value asked for, to show that null neighbours do not stop it.
  EXPECT_EQ(StereoIntrinsics_GetParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &baseline, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, serial, system),
            0);
  EXPECT_GT(baseline, 64.0);
  EXPECT_EQ(serial, kSerial);
  EXPECT_TRUE(Lines().empty());  // the library's own log object has no handler
}

// One edit of the first camera's version, with the return code and the log text it must lead to.
struct VersionCase {
  const char* name;
  std::function<void(Json::Value&)> edit;
  int result;
  const char* line;  // expected in the log
};

// GoogleTest finds this through the namespace of the type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class CalibrationVersion : public CalibrationReader, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CalibrationVersion, AcceptsVersionTwoAndLater)
{
  WriteConfig(GetParam().edit);
  EXPECT_EQ(Initialize(), GetParam().result);
  EXPECT_TRUE(HasLine(Lines(), GetParam().line));
}

// The value is captured by copy because the edit runs later, inside the test, when the parameter v
// is long gone.
auto SetVersion(Json::Value v)
{
  return [v](Json::Value& root) { root["tracked_camera"]["version"] = v; };
}

// Version 10.0 is there to tell a numeric comparison from a textual one: as text, "10.0" sorts
// before "2" and would be refused. Text without digits and a missing version are refused with the
// same code as 1.9.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationVersion,
    ::testing::Values(
        VersionCase{"v2_0_1", SetVersion("2.0.1"), 0, "Cali_V2D_00000"},
        VersionCase{"v2", SetVersion("2"), 0, "Cali_V2D_00000"},
        VersionCase{"v10_0", SetVersion("10.0"), 0, "Cali_V2D_00000"},
        VersionCase{"v1_9_9", SetVersion("1.9.9"), -1, "ERROR 20011 Cali_not_valid (at CheckCapability:230)"},
        VersionCase{"noDigits", SetVersion("beta"), -1, "ERROR 20011 Cali_not_valid"},
        VersionCase{"absent", [](Json::Value& r) { r["tracked_camera"].removeMember("version"); }, -1,
                    "ERROR 20011 Cali_not_valid"},
        // A version that is not text, or a camera that is not an object, is a file that does not
        // parse: refused, not thrown out of the library.
        VersionCase{"number", SetVersion(2), -1, "ERROR 20010 parse faild (at CheckCapability:222)"},
        VersionCase{"cameraNotObject", [](Json::Value& r) { r["tracked_camera"] = 5; }, -1,
                    "ERROR 20010 parse faild (at CheckCapability:222)"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// SetUp writes no config.json, so the headset is found and the expected path is known, but opening
// the file fails.
TEST_F(CalibrationReader, MissingFileIsReportedWithItsPath)
{
  EXPECT_EQ(Initialize(), -1);
  EXPECT_TRUE(HasLine(Lines(), "ERROR 20010 device config file open failed : " + ConfigPath().string() +
                                   " (at FindValidConfigFile:340)"));
}

TEST_F(CalibrationReader, TruncatedFileIsRefused)
{
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), GoodCalibration());
  // Half of the text ends inside the JSON, so the file opens but does not parse.
  WriteText(ConfigPath(), text.substr(0, text.size() / 2));
  ::testing::internal::CaptureStdout();
  // The parser's own message goes to standard output, not to the log, so it needs a capture of its
  // own. The log must still show the failure from two places.
  EXPECT_EQ(Initialize(), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Parse fail\n"), std::string::npos);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(HasLine(lines, "ERROR 20010 parse faild (at CheckCapability:213)"));
  EXPECT_TRUE(HasLine(lines, "ERROR 20010 parse faild (at CheckCapability:222)"));
}

// Without the variable the search ends at the runtime path, before a headset or a file matters,
// hence the code 20000 and no calibration written here.
TEST_F(CalibrationReader, NoRecordingMeansNoRuntimeFolder)
{
  unsetenv("QUORKX_VR_RECORDING");
  EXPECT_EQ(Initialize(), -1);
  EXPECT_TRUE(HasLine(Lines(), "ERROR 20000 Get OpenVR path failed (at FindValidConfigFile:292)"));
}

TEST_F(CalibrationReader, InvalidRecordingMeansNoHeadset)
{
  // A good calibration is in place and the variable is still set, so the missing headset.json is
  // the one reason left for the refusal.
  fs::remove(m_folder / "headset.json");
  WriteConfig(GoodCalibration());
  EXPECT_EQ(Initialize(), -1);
  EXPECT_TRUE(HasLine(Lines(), "ERROR 20017 openvr api init fail (at FindValidConfigFile:306)"));
}

TEST_F(CalibrationReader, SerialMismatchOnlyWarns)
{
  // The file still lies in the folder named after the headset's serial; just the serial inside it
  // differs.
  WriteConfig([](Json::Value& r) { r["device_serial_number"] = "LHR-OTHER"; });
  EXPECT_EQ(Initialize(), 0);
  EXPECT_TRUE(HasLine(
      Lines(),
      "WARNING 20016 serial number not match(HMD-LHR-TEST0001 & JSON-LHR-OTHER) (at CheckCapability:218)"));
  Block b;
  // The warning must not stop the processing: a baseline above 64 shows that the calibration was
  // used, as an untouched one would be -9.
  b.Get();
  EXPECT_GT(b.baseline, 64.0);
}

TEST_F(CalibrationReader, SerialNumberThatIsNotTextIsAParseFailure)
{
  // An array cannot be read as text. Both the parse failure and the mismatch warning are expected,
  // yet initialisation succeeds.
  WriteConfig([](Json::Value& r) { r["device_serial_number"] = Json::Value(Json::arrayValue); });
  EXPECT_EQ(Initialize(), 0);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(HasLine(lines, "ERROR 20010 parse faild (at CheckCapability:213)"));
  EXPECT_TRUE(HasLine(lines, "WARNING 20016"));
}

// Values of the wrong JSON type and arrays of the wrong length: logged as one failed read, processing goes
// on with what could be read, and nothing outside the arrays is touched.
struct ShapeCase {
  // The name also serves as the test name suffix, so it has to be unique within the suite and made
  // of letters, digits and underscores.
  const char* name;
  std::function<void(Json::Value&)> edit;
  // Runs on the values read after the edit: the damaged part and, in some cases, parts that must
  // have survived it.
  std::function<void(const Block&)> check;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CalibrationShape : public CalibrationReader, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CalibrationShape, IsLoggedAndReadAsFarAsPossible)
{
  WriteConfig(GetParam().edit);
  EXPECT_EQ(Initialize(), 0);
  EXPECT_TRUE(HasLine(Lines(), "ERROR 20009 Get Parameters fail (at SetCameraParameters:252)"));
  Block b;
  b.Get();
  // Mode 2 shows that the calibration counts as processed in spite of the logged read error.
  EXPECT_EQ(b.mode, 2);
  GetParam().check(b);
}

// In the last case rotation element 4 becomes an empty object, and element 5 must read as 0
// although the file holds about -0.004 there: elements after a bad one are not taken. The overlong
// rotation, in contrast, keeps its ninth value, which is close to 1 because the cameras are turned
// by just a few thousandths of a radian.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationShape,
    ::testing::Values(
        ShapeCase{"shortCoefficients",
                  [](Json::Value& r) {
                    Json::Value& c = r["tracked_camera"]["intrinsics"]["distort"]["coeffs"];
                    // Coefficients 0 to 2 remain. The fourth must come back as 0, neither the
                    // -0.0004 of the good file nor the block's own -9.
                    c.resize(3);
                  },
                  [](const Block& b) {
                    EXPECT_EQ(b.d1[0], 0.05);
                    EXPECT_EQ(b.d1[2], 0.003);
                    EXPECT_EQ(b.d1[3], 0.0);
                    EXPECT_EQ(b.d2[3], -0.0005);  // the other camera is read whole
                  }},
        ShapeCase{"longCoefficients",
                  [](Json::Value& r) {
                    Json::Value& c = r["second_tracked_camera"]["intrinsics"]["distort"]["coeffs"];
                    // Makes twelve entries, and the extra ones must not reach the four values
                    // handed out.
                    for (int i = 0; i < 4; ++i) c.append(9.0);
                  },
                  [](const Block& b) { EXPECT_EQ(b.d2[3], -0.0005); }},
        ShapeCase{"shortTranslation", [](Json::Value& r) { r["dual_extrinsics"]["translation"].resize(2); },
                  [](const Block& b) {
                    // The two values present are kept, and the third reads as 0 instead of the
                    // usual -0.2.
                    EXPECT_EQ(b.translation[0], -64.75);
                    EXPECT_EQ(b.translation[2], 0.0);
                  }},
        ShapeCase{"longRotation", [](Json::Value& r) { r["dual_extrinsics"]["rotation"].append(1.0); },
                  [](const Block& b) { EXPECT_NEAR(b.rotation[8], 1.0, 1e-4); }},
        ShapeCase{"widthAsText", [](Json::Value& r) { r["tracked_camera"]["intrinsics"]["width"] = "612"; },
                  [](const Block& b) {
                    // The text "612" is not converted to a number, and the second camera is still
                    // read after the failure.
                    EXPECT_EQ(b.width, 0u);
                    EXPECT_EQ(b.k2[0], 277.9);
                  }},
        ShapeCase{"intrinsicsNotObject",
                  [](Json::Value& r) { r["second_tracked_camera"]["intrinsics"] = true; },
                  [](const Block& b) {
                    // The first camera keeps its values, but the common focal length is the
                    // smallest of all four, so the zeros of the second camera decide it.
                    EXPECT_EQ(b.k1[0], 278.3);
                    EXPECT_EQ(b.focal[0], 0.0);  // camera 2 has no focal length
                  }},
        ShapeCase{"negativeHeight",
                  [](Json::Value& r) { r["tracked_camera"]["intrinsics"]["height"] = -460; },
                  [](const Block& b) { EXPECT_EQ(b.height, 0u); }},
        ShapeCase{
            "rotationElementNull",
            [](Json::Value& r) { r["dual_extrinsics"]["rotation"][4] = Json::Value(Json::objectValue); },
            [](const Block& b) { EXPECT_EQ(b.rotation[5], 0.0); }}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST_F(CalibrationReader, MissingPartsReadAsZero)
{
  WriteConfig([](Json::Value& r) {
    // A member that is absent reads as zero without an error, unlike one of the wrong type in the
    // shape cases above.
    r["tracked_camera"]["intrinsics"].removeMember("distort");
    // A fractional width is cut, not rounded: 612.9 must come back as 612.
    r["tracked_camera"]["intrinsics"]["width"] = 612.9;
    r["second_tracked_camera"].removeMember("intrinsics");
  });
  EXPECT_EQ(Initialize(), 0);
  EXPECT_FALSE(HasLine(Lines(), "ERROR"));
  Block b;
  b.Get();
  EXPECT_EQ(b.width, 612u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.d1[i], 0.0);
  EXPECT_EQ(b.k2[0], 0.0);
  EXPECT_EQ(b.focal[0], 0.0);  // the smallest focal length is camera 2's missing one
  EXPECT_EQ(b.p1[0], 0.0);
  // The closing 1 shows that the projection was still computed with a focal length of zero, not
  // left empty.
  EXPECT_EQ(b.p1[8], 1.0);
}

// A translation of zero length cannot be rectified: the processing is refused with an error, the
// calibration still counts as processed, and the rectified values stay those of the last good file.
TEST_F(CalibrationReader, ZeroTranslationKeepsThePreviousRectification)
{
  WriteConfig(GoodCalibration());
  ASSERT_EQ(Initialize(), 0);
  Block good;
  good.Get();
  // Drops the lines of the first run, so the search below sees just the second.
  Lines();

  WriteConfig([](Json::Value& r) {
    for (int i = 0; i < 3; ++i) r["dual_extrinsics"]["translation"][i] = 0.0;
    // Also moves the principal point, from 305.2 to 300, so that an updated value could be told
    // from a kept one.
    r["tracked_camera"]["intrinsics"]["center_x"] = 300.0;
  });
  EXPECT_EQ(Initialize(), 0);
  EXPECT_TRUE(
      HasLine(Lines(), "ERROR 20009 process cali_V2 data error (at ProcessJasonFile_MultipleShotMode:205)"));
  Block b;
  b.Get();
  EXPECT_EQ(b.mode, 2);
  // The translation is the new one while the rectified values below are the old ones: a refused
  // run leaves the block holding data from two files.
  EXPECT_EQ(b.translation[0], 0.0);
  EXPECT_EQ(b.baseline, good.baseline);
  EXPECT_TRUE(std::isfinite(b.baseline));
  EXPECT_EQ(b.focal[0], good.focal[0]);
  EXPECT_EQ(b.principalX[0], good.principalX[0]);  // part of the rectified results
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b.r2[i], good.r2[i]);
}

// Before any initialisation the block is zero. Run in a process of its own so that no other test's
// calibration is there.
TEST(CalibrationReaderFresh, HandsOutZerosBeforeInitialisation)
{
  // This style runs the test program again for the child. The default style may just fork, and the
  // child would inherit a calibration loaded by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent judges the exit code and the error output; a failed expectation in the child does
  // not reach it by itself, so the checks have to end in the exit code.
  EXPECT_EXIT(
      {
        quortest::FreshProcessChecks checks;
        Block b;
        b.Get();
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.mode, 0);
        EXPECT_EQ(b.width, 0);
        EXPECT_EQ(b.height, 0);
        EXPECT_EQ(b.baseline, 0.0);
        EXPECT_EQ(b.serial, "");
        EXPECT_EQ(b.system, "");
        for (int i = 0; i < 12; ++i) {
          EXPECT_EQ(b.p1[i], 0.0) << "p1[" << i << "]";
          EXPECT_EQ(b.p2[i], 0.0) << "p2[" << i << "]";
        }
        for (int i = 0; i < 16; ++i) EXPECT_EQ(b.reserved1[i], 0.0) << "reserved1[" << i << "]";
        checks.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CalibrationReader, CameraParametersClassRecalculatesFromItsArrays)
{
  WriteConfig(GoodCalibration());
  // Works on the class directly, without the global functions, to change loaded values before they
  // are calculated.
  CameraParameters params(m_log.get());
  ASSERT_TRUE(params.LoadParameters());
  // The camera arrays are flat: index 0 holds the width, 3 the yaw, 7 and 8 the focal lengths. The
  // extrinsics hold nine rotation values first, so the translation starts at index 9.
  EXPECT_EQ(params.camera1[0], 612.0);
  EXPECT_EQ(params.camera1[7], 278.3);
  EXPECT_EQ(params.camera2[8], 278.6);
  EXPECT_EQ(params.camera1[3], 0.2);
  EXPECT_EQ(params.extrinsics[9], -64.75);

  // At 250 this becomes the smallest of the four focal lengths and so the common one.
  params.camera1[7] = 250.0;
  params.extrinsics[9] = -60.0;
  // With the other two components cleared, the baseline is exactly the 60 set above.
  params.extrinsics[10] = params.extrinsics[11] = 0.0;
  // Has to follow the edits, because the matrices are calculated from what the arrays hold at this
  // moment.
  ASSERT_TRUE(params.CalculateMatrix());
  Block b;
  // The method returns a bool, turned here into the 0 for success that a Block uses.
  b.result = params.GetCalculatedMatrix(&b.mode, &b.width, &b.height, b.principalX, b.principalY, b.focal,
                                        b.reserved1, b.reserved2, &b.baseline, b.rotation, b.translation,
                                        b.k1, b.k2, b.d1, b.d2, b.r1, b.r2, b.p1, b.p2, b.serial, b.system)
                 ? 0
                 : 1;
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.focal[0], 250.0);
  EXPECT_NEAR(b.baseline, 60.0, 1e-9);
  EXPECT_EQ(b.serial, kSerial);

  // The other two components are already zero, so the whole translation vanishes and the
  // calculation has to report failure.
  params.extrinsics[9] = 0.0;
  EXPECT_FALSE(params.CalculateMatrix());
}

}  // namespace
