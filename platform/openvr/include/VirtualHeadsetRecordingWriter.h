// The writer of recording folders (format: tools/README.md): headset.json, the calibration file, poses.bin
// and the stacked frames. The recording maker and the tests' small hand-made recordings both write
// through it, so that the files they make cannot drift apart. Header-only: it needs JsonCpp and OpenCV's
// image codecs, which every writer links already.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace quorvr {

// One image-quality property of a video-input device; the range keys are written only when supported.
struct RecordingProperty {
  const char* name;
  bool supported;
  int32_t minValue, maxValue, step, defaultValue, capsFlags;
};

// The ranges of the headset's camera device, in property order 0 to 16.
inline std::vector<RecordingProperty> HeadsetCameraProperties()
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

struct RecordingDevice {
  std::string friendlyName;
  std::vector<RecordingProperty> properties;
};

inline std::array<double, 12> IdentityPose12() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; }

// What headset.json holds.
struct RecordingHeadset {
  std::string serialNumber;
  std::string trackingSystemName = "lighthouse";
  std::string firmware;
  uint32_t stackedWidth = 612, stackedHeight = 920;
  double frameRate = 30.0;
  uint32_t frameCount = 0;
  std::string frameFormat = "rgba";  // "rgba" or "png" (written as given)
  std::string trackingSpace = "standing";
  std::array<double, 12> seatedZeroPose = IdentityPose12();
  std::array<double, 12> rawZeroPose = IdentityPose12();
  std::array<double, 12> playArea{};
  std::vector<RecordingDevice> devices;
};

// One camera of the calibration file; an empty version leaves the key out.
struct RecordingCamera {
  std::string version = "2.0.0";
  double width = 0, height = 0, cx = 0, cy = 0, fx = 0, fy = 0;
  std::array<double, 8> coeffs{};
};

// What config.json holds besides the serial number: camera 1 (left), camera 2 (right) and the
// extrinsics x2 = rotation x1 + translation (millimetres).
struct RecordingCalibration {
  RecordingCamera cameras[2];
  std::array<double, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> translationMm{};
};

inline Json::Value RecordingArray(const double* values, size_t n)
{
  Json::Value a(Json::arrayValue);
  for (size_t i = 0; i < n; ++i) a.append(values[i]);
  return a;
}

inline Json::Value HeadsetJson(const RecordingHeadset& h)
{
  Json::Value d(Json::objectValue);
  d["format"] = "quorkx-recording";
  d["format_version"] = 1;
  d["serial_number"] = h.serialNumber;
  d["tracking_system_name"] = h.trackingSystemName;
  d["camera_firmware_description"] = h.firmware;
  d["stacked_frame_width"] = h.stackedWidth;
  d["stacked_frame_height"] = h.stackedHeight;
  d["frame_rate"] = h.frameRate;
  d["frame_count"] = h.frameCount;
  d["frame_format"] = h.frameFormat;
  d["tracking_space"] = h.trackingSpace;
  d["seated_zero_pose"] = RecordingArray(h.seatedZeroPose.data(), 12);
  d["raw_zero_pose"] = RecordingArray(h.rawZeroPose.data(), 12);
  d["play_area"] = RecordingArray(h.playArea.data(), 12);
  Json::Value devices(Json::arrayValue);
  for (const RecordingDevice& dev : h.devices) {
    Json::Value o(Json::objectValue);
    o["friendly_name"] = dev.friendlyName;
    Json::Value props(Json::arrayValue);
    for (const RecordingProperty& p : dev.properties) {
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

inline Json::Value CalibrationJson(const std::string& serialNumber, const RecordingCalibration& c)
{
  Json::Value root(Json::objectValue);
  root["device_serial_number"] = serialNumber;
  const char* names[2] = {"tracked_camera", "second_tracked_camera"};
  for (int k = 0; k < 2; ++k) {
    const RecordingCamera& cam = c.cameras[k];
    Json::Value o(Json::objectValue);
    if (!cam.version.empty()) o["version"] = cam.version;
    o["pitch"] = 0.0;
    o["yaw"] = 0.0;
    o["roll"] = 0.0;
    Json::Value intr(Json::objectValue);
    intr["width"] = cam.width;
    intr["height"] = cam.height;
    intr["center_x"] = cam.cx;
    intr["center_y"] = cam.cy;
    intr["focal_x"] = cam.fx;
    intr["focal_y"] = cam.fy;
    intr["distort"]["coeffs"] = RecordingArray(cam.coeffs.data(), 8);
    o["intrinsics"] = intr;
    root[names[k]] = o;
  }
  root["dual_extrinsics"]["rotation"] = RecordingArray(c.rotation.data(), 9);
  root["dual_extrinsics"]["translation"] = RecordingArray(c.translationMm.data(), 3);
  return root;
}

inline std::string RecordingJsonText(const Json::Value& v)
{
  Json::StreamWriterBuilder b;
  b["indentation"] = " ";
  b["precision"] = 17;  // doubles read back exactly
  return Json::writeString(b, v) + "\n";
}

// Frame file i of a recording: frames/NNNNNN.rgba or .png.
inline std::string RecordingFramePath(const std::string& folder, uint32_t i, bool png)
{
  char name[32];
  std::snprintf(name, sizeof name, "/frames/%06u.%s", i, png ? "png" : "rgba");
  return folder + name;
}

inline std::string RecordingCalibrationPath(const std::string& folder, const RecordingHeadset& h)
{
  return folder + "/" + h.trackingSystemName + "/" + h.serialNumber + "/config.json";
}

inline bool WriteRecordingFile(const std::string& path, const void* data, size_t bytes, std::string& error)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes)) && out.flush())
    return true;
  error = "cannot write " + path;
  return false;
}

// headset.json and, with a calibration, the calibration file, with their folders and frames/.
inline bool WriteRecordingHeader(const std::string& folder, const RecordingHeadset& h,
                                 const RecordingCalibration* calibration, std::string& error)
{
  std::error_code ec;
  std::filesystem::create_directories(folder + "/frames", ec);
  const std::string headset = RecordingJsonText(HeadsetJson(h));
  if (!WriteRecordingFile(folder + "/headset.json", headset.data(), headset.size(), error)) return false;
  if (calibration == nullptr) return true;
  std::filesystem::create_directories(folder + "/" + h.trackingSystemName + "/" + h.serialNumber, ec);
  const std::string config = RecordingJsonText(CalibrationJson(h.serialNumber, *calibration));
  return WriteRecordingFile(RecordingCalibrationPath(folder, h), config.data(), config.size(), error);
}

// poses.bin: frames records of 12 floats (3 x 4 row-major headset poses).
inline bool WriteRecordingPoses(const std::string& folder, const float* records, size_t frames,
                                std::string& error)
{
  return WriteRecordingFile(folder + "/poses.bin", records, frames * 12 * sizeof(float), error);
}

// An RGBA image of width x height: raw bytes, or an 8-bit RGBA PNG (compression level 1). Also the
// maker's rectified views, which share the frames' encoding.
inline bool WriteRecordingImage(const std::string& path, const uint8_t* rgba, int width, int height, bool png,
                                std::string& error)
{
  if (!png) return WriteRecordingFile(path, rgba, static_cast<size_t>(width) * height * 4, error);
  cv::Mat view(height, width, CV_8UC4, const_cast<uint8_t*>(rgba));
  cv::Mat bgra;
  cv::cvtColor(view, bgra, cv::COLOR_RGBA2BGRA);
  if (cv::imwrite(path, bgra, {cv::IMWRITE_PNG_COMPRESSION, 1})) return true;
  error = "cannot write " + path;
  return false;
}

}  // namespace quorvr
