// Small recording folders for the tests of the virtual headset and of the libraries above it. A options with
// every field of headset.json, deterministic frame contents and poses, a calibration file, and helpers to
// break single files afterwards.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvr_test {

struct PropertyOptions {
  const char* name;
  bool supported;
  int32_t minValue, maxValue, step, defaultValue, capsFlags;
};

// The ranges of the one device the recording maker writes.
inline std::vector<PropertyOptions> MakerProperties()
{
  return {{"Brightness", true, -64, 64, 1, 0, 2},
          {"Contrast", true, 0, 64, 1, 32, 2},
          {"Hue", true, -40, 40, 1, 0, 2},
          {"Saturation", true, 0, 128, 1, 64, 2},
          {"Sharpness", true, 0, 6, 1, 3, 2},
          {"Gamma", true, 72, 500, 1, 100, 2},
          {"ColorEnable", false, 0, 0, 0, 0, 0},
          {"WhiteBalance", true, 2800, 6500, 1, 4600, 1},
          {"BacklightCompensation", true, 0, 2, 1, 1, 2},
          {"Gain", true, 0, 100, 1, 0, 2},
          {"Pan", false, 0, 0, 0, 0, 0},
          {"Tilt", false, 0, 0, 0, 0, 0},
          {"Roll", false, 0, 0, 0, 0, 0},
          {"Zoom", false, 0, 0, 0, 0, 0},
          {"Exposure", true, -13, -1, 1, -6, 3},
          {"Iris", false, 0, 0, 0, 0, 0},
          {"Focus", false, 0, 0, 0, 0, 0}};
}

struct DeviceOptions {
  std::string friendlyName;
  std::vector<PropertyOptions> properties;
};

// The calibration the file gets; camera 1 is the left camera.
struct CalibrationOptions {
  std::string version = "2.0.0";
  double width = 612, height = 460;
  double cx[2] = {306.5, 305.25};
  double cy[2] = {230.25, 229.75};
  double fx[2] = {278.5, 279.25};
  double fy[2] = {278.75, 278.25};
  double coeffs[2][8] = {{0.05, -0.01, 0.002, -0.0004, 0, 0, 0, 0},
                         {0.048, -0.011, 0.0021, -0.0003, 0, 0, 0, 0}};
  double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double translation[3] = {-64.75, 0, 0};
};

inline std::array<float, 12> IdentityPose() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; }

struct RecordingOptions {
  std::string serialNumber = "QX-TEST-0001";
  std::string trackingSystemName = "lighthouse";
  std::string firmware = "virtual camera 1.0";
  uint32_t width = 612;   // stacked frame width
  uint32_t height = 920;  // stacked frame height (two camera images)
  double frameRate = 30.0;
  uint32_t frameCount = 3;
  std::string frameFormat = "rgba";
  std::string trackingSpace = "standing";
  std::array<float, 12> seatedZeroPose = IdentityPose();
  std::array<float, 12> rawZeroPose = IdentityPose();
  std::array<float, 12> playArea = {1.5f, 0, -1, -1.5f, 0, -1, -1.5f, 0, 1, 1.5f, 0, 1};
  std::vector<DeviceOptions> devices = {{"QUOR Pro Camera", MakerProperties()}};
  CalibrationOptions calibration;
  bool writeCalibration = true;
  // Headset pose of frame i: identity rotation, translation (0.1 i, 1.6, -0.05 i) unless replaced.
  std::function<std::array<float, 12>(uint32_t)> pose = [](uint32_t i) {
    return std::array<float, 12>{1, 0, 0, 0.1f * i, 0, 1, 0, 1.6f, 0, 0, 1, -0.05f * i};
  };
};

// Byte of the stacked frame `frame` at (x, y), channel c (RGBA order): distinct per frame and half.
inline uint8_t FrameByte(uint32_t frame, uint32_t x, uint32_t y, uint32_t c)
{
  return static_cast<uint8_t>((frame * 37u + x * 3u + y * 7u + c * 61u + (x * y) % 13u) & 0xffu);
}

inline std::vector<uint8_t> MakeFrame(const RecordingOptions& options, uint32_t frame)
{
  std::vector<uint8_t> bytes(size_t(options.width) * options.height * 4);
  for (uint32_t y = 0; y < options.height; ++y)
    for (uint32_t x = 0; x < options.width; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        bytes[(size_t(y) * options.width + x) * 4 + c] = FrameByte(frame, x, y, c);
  return bytes;
}

inline void MakeFolders(const std::string& path) { std::filesystem::create_directories(path); }

inline void WriteFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ToJson(const Json::Value& v)
{
  Json::StreamWriterBuilder b;
  b["indentation"] = " ";
  return Json::writeString(b, v);
}

inline Json::Value Array(const double* values, int n)
{
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < n; ++i) a.append(values[i]);
  return a;
}

inline Json::Value Array(const std::array<float, 12>& values)
{
  Json::Value a(Json::arrayValue);
  for (float v : values) a.append(double(v));
  return a;
}

inline Json::Value DescriptionJson(const RecordingOptions& options)
{
  Json::Value d(Json::objectValue);
  d["format"] = "quorkx-recording";
  d["format_version"] = 1;
  d["serial_number"] = options.serialNumber;
  d["tracking_system_name"] = options.trackingSystemName;
  d["camera_firmware_description"] = options.firmware;
  d["stacked_frame_width"] = options.width;
  d["stacked_frame_height"] = options.height;
  d["frame_rate"] = options.frameRate;
  d["frame_count"] = options.frameCount;
  d["frame_format"] = options.frameFormat;
  d["tracking_space"] = options.trackingSpace;
  d["seated_zero_pose"] = Array(options.seatedZeroPose);
  d["raw_zero_pose"] = Array(options.rawZeroPose);
  d["play_area"] = Array(options.playArea);
  Json::Value devices(Json::arrayValue);
  for (const DeviceOptions& dev : options.devices) {
    Json::Value o(Json::objectValue);
    o["friendly_name"] = dev.friendlyName;
    Json::Value props(Json::arrayValue);
    for (const PropertyOptions& p : dev.properties) {
      Json::Value q(Json::objectValue);
      q["name"] = p.name;
      q["supported"] = p.supported;
      if (p.supported) {
        q["min"] = p.minValue;
        q["max"] = p.maxValue;
        q["step"] = p.step;
        q["default"] = p.defaultValue;
        q["caps_flags"] = p.capsFlags;
      }
      props.append(q);
    }
    o["properties"] = props;
    devices.append(o);
  }
  d["video_input_devices"] = devices;
  return d;
}

inline Json::Value CalibrationJson(const RecordingOptions& options)
{
  const CalibrationOptions& c = options.calibration;
  Json::Value root(Json::objectValue);
  root["device_serial_number"] = options.serialNumber;
  const char* names[2] = {"tracked_camera", "second_tracked_camera"};
  for (int k = 0; k < 2; ++k) {
    Json::Value cam(Json::objectValue);
    if (k == 0) cam["version"] = c.version;
    cam["pitch"] = 0.0;
    cam["yaw"] = 0.0;
    cam["roll"] = 0.0;
    Json::Value intr(Json::objectValue);
    intr["width"] = c.width;
    intr["height"] = c.height;
    intr["center_x"] = c.cx[k];
    intr["center_y"] = c.cy[k];
    intr["focal_x"] = c.fx[k];
    intr["focal_y"] = c.fy[k];
    intr["distort"]["coeffs"] = Array(c.coeffs[k], 8);
    cam["intrinsics"] = intr;
    root[names[k]] = cam;
  }
  root["dual_extrinsics"]["rotation"] = Array(c.rotation, 9);
  root["dual_extrinsics"]["translation"] = Array(c.translation, 3);
  return root;
}

inline std::string CalibrationPath(const std::string& folder, const RecordingOptions& options)
{
  return folder + "/" + options.trackingSystemName + "/" + options.serialNumber + "/config.json";
}

inline std::string FramePath(const std::string& folder, const RecordingOptions& options, uint32_t i)
{
  char name[32];
  std::snprintf(name, sizeof name, "/frames/%06u.%s", i, options.frameFormat == "png" ? "png" : "rgba");
  return folder + name;
}

// Writes the recording into folder (made if missing) and returns folder.
inline std::string WriteRecording(const std::string& folder, const RecordingOptions& options)
{
  MakeFolders(folder + "/frames");
  WriteFile(folder + "/headset.json", ToJson(DescriptionJson(options)));
  std::string poses;
  for (uint32_t i = 0; i < options.frameCount; ++i) {
    const std::array<float, 12> p = options.pose(i);
    poses.append(reinterpret_cast<const char*>(p.data()), sizeof(float) * 12);
  }
  WriteFile(folder + "/poses.bin", poses);
  for (uint32_t i = 0; i < options.frameCount; ++i) {
    std::vector<uint8_t> frame = MakeFrame(options, i);
    if (options.frameFormat == "png") {
      cv::Mat rgba(int(options.height), int(options.width), CV_8UC4, frame.data()), bgra;
      cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
      if (!cv::imwrite(FramePath(folder, options, i), bgra))
        throw std::runtime_error("cannot write PNG frame");
    } else {
      WriteFile(FramePath(folder, options, i), std::string(frame.begin(), frame.end()));
    }
  }
  if (options.writeCalibration) {
    MakeFolders(folder + "/" + options.trackingSystemName + "/" + options.serialNumber);
    WriteFile(CalibrationPath(folder, options), ToJson(CalibrationJson(options)));
  }
  return folder;
}

// A fresh, empty folder in the test's work folder, named after the running test (test cases run in
// parallel processes there) and removed again when the object goes.
class ScratchFolder {
public:
  explicit ScratchFolder(const std::string& name)
  {
    std::string test = "scratch";
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info())
      test = std::string(info->test_suite_name()) + "." + info->name();
    for (char& ch : test)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_') ch = '_';
    m_path = (std::filesystem::current_path() / (test + "." + name)).string();
    std::filesystem::remove_all(m_path);
    MakeFolders(m_path);
  }
  ~ScratchFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return m_path; }

private:
  std::string m_path;
};

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : m_name(name)
  {
    if (const char* old = std::getenv(name)) {
      m_had = true;
      m_old = old;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (m_had)
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

}  // namespace quorvr_test
