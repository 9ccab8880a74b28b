// Small recording folders for the tests of the virtual headset and of the libraries above it. A description
// with every field of headset.json, deterministic frame contents and poses, a calibration file, and helpers
// to break single files afterwards. The files are written by the format's one writer
// (VirtualHeadsetRecordingWriter.h), which the recording maker uses too.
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

// By its path beside this folder: the tests that include this header need no other include folder.
#include "../include/VirtualHeadsetRecordingWriter.h"

namespace quorvr_test {

using PropertyOptions = quorvr::RecordingProperty;

// The ranges of the one device the recording maker writes.
inline std::vector<PropertyOptions> MakerProperties() { return quorvr::HeadsetCameraProperties(); }

using DeviceOptions = quorvr::RecordingDevice;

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

inline std::string ToJson(const Json::Value& v) { return quorvr::RecordingJsonText(v); }

// The description as the writer of the format takes it.
inline quorvr::RecordingHeadset Headset(const RecordingOptions& options)
{
  quorvr::RecordingHeadset h;
  h.serialNumber = options.serialNumber;
  h.trackingSystemName = options.trackingSystemName;
  h.firmware = options.firmware;
  h.stackedWidth = options.width;
  h.stackedHeight = options.height;
  h.frameRate = options.frameRate;
  h.frameCount = options.frameCount;
  h.frameFormat = options.frameFormat;
  h.trackingSpace = options.trackingSpace;
  for (int i = 0; i < 12; ++i) {
    h.seatedZeroPose[i] = options.seatedZeroPose[i];
    h.rawZeroPose[i] = options.rawZeroPose[i];
    h.playArea[i] = options.playArea[i];
  }
  h.devices = options.devices;
  return h;
}

inline quorvr::RecordingCalibration Calibration(const RecordingOptions& options)
{
  const CalibrationOptions& c = options.calibration;
  quorvr::RecordingCalibration out;
  for (int k = 0; k < 2; ++k) {
    quorvr::RecordingCamera& cam = out.cameras[k];
    cam.version = k == 0 ? c.version : "";  // the second camera's version is optional
    cam.width = c.width;
    cam.height = c.height;
    cam.cx = c.cx[k];
    cam.cy = c.cy[k];
    cam.fx = c.fx[k];
    cam.fy = c.fy[k];
    for (int i = 0; i < 8; ++i) cam.coeffs[i] = c.coeffs[k][i];
  }
  for (int i = 0; i < 9; ++i) out.rotation[i] = c.rotation[i];
  for (int i = 0; i < 3; ++i) out.translationMm[i] = c.translation[i];
  return out;
}

inline Json::Value DescriptionJson(const RecordingOptions& options)
{
  return quorvr::HeadsetJson(Headset(options));
}

inline Json::Value CalibrationJson(const RecordingOptions& options)
{
  return quorvr::CalibrationJson(options.serialNumber, Calibration(options));
}

inline std::string CalibrationPath(const std::string& folder, const RecordingOptions& options)
{
  return quorvr::RecordingCalibrationPath(folder, Headset(options));
}

inline std::string FramePath(const std::string& folder, const RecordingOptions& options, uint32_t i)
{
  return quorvr::RecordingFramePath(folder, i, options.frameFormat == "png");
}

// Writes the recording into folder (made if missing) and returns folder.
inline std::string WriteRecording(const std::string& folder, const RecordingOptions& options)
{
  std::string error;
  const quorvr::RecordingCalibration calibration = Calibration(options);
  if (!quorvr::WriteRecordingHeader(folder, Headset(options),
                                    options.writeCalibration ? &calibration : nullptr, error))
    throw std::runtime_error(error);
  std::vector<float> poses;
  for (uint32_t i = 0; i < options.frameCount; ++i) {
    const std::array<float, 12> p = options.pose(i);
    poses.insert(poses.end(), p.begin(), p.end());
  }
  if (!quorvr::WriteRecordingPoses(folder, poses.data(), options.frameCount, error))
    throw std::runtime_error(error);
  for (uint32_t i = 0; i < options.frameCount; ++i) {
    const std::vector<uint8_t> frame = MakeFrame(options, i);
    if (!quorvr::WriteRecordingImage(FramePath(folder, options, i), frame.data(),
                                     static_cast<int>(options.width), static_cast<int>(options.height),
                                     options.frameFormat == "png", error))
      throw std::runtime_error(error);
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
