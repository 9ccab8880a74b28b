/*
 * Pixel operations, colour lookup and dump-folder upkeep for semantic debug images. The masks and
 * DepthScaling change the image passed in, while DepthDebugImage and ColourLabels build new ones.
 * ColourLabels needs the table from ReadLabelColourMap, which falls back to the built-in colours.
 * DumpFileName and ClearDumpFiles must agree on the naming pattern, since clearing deletes just
 * the files whose names fit it.
 */
#include "SemanticImages.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "LabelColourMap.inc"  // generated: kBuiltInLabelColours
#include "quorcore/EventHandler.h"

namespace fs = std::filesystem;

namespace SemanticImages {

namespace {
IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

bool IsDumpFile(const std::string& name, const std::vector<std::string>& prefixes, const std::string& ext)
{
  // Every prefix is tried because one may begin another: with "depth" and "depth_raw", the name
  // "depth_raw000012.png" fails the digit test on the first and passes on the second.
  for (const std::string& prefix : prefixes) {
    // The extra 1 demands at least one digit, and the length test comes first so that both compare
    // positions stay inside the name.
    if (name.size() < prefix.size() + ext.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    const size_t begin = prefix.size(), end = name.size() - ext.size();
    bool digits = true;
    for (size_t i = begin; i < end; ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    if (digits) return true;
  }
  return false;
}
}  // namespace

void ConfidenceMask(cv::Mat& label, const float* confidence, float t)
{
  // The confidence buffer is indexed as row * width + column, so it must hold rows * cols floats
  // without row padding.
  const int width = label.cols;
  label.forEach<uchar>([&](uchar& l, const int* pos) {
    if (t > confidence[static_cast<size_t>(pos[0]) * width + pos[1]]) l = 0;
  });
}

void DepthScaling(cv::Mat& depth, float k)
{
  depth.forEach<float>([k](float& d, const int*) { d = (d - 1.0f) / k; });
}

void FusedLabelMask(cv::Mat& label, const cv::Mat& depth, const cv::Mat& confidence, float t)
{
  label.forEach<uchar>([&](uchar& l, const int* pos) {
    const float d = depth.at<float>(pos[0], pos[1]);
    // Tested before the confidence, so an invalid depth gives 16 even where the confidence is low;
    // plus infinity goes on to the confidence test.
    if (std::isnan(d) || (std::isinf(d) && d < 0.0f)) {
      l = 16;
    } else if (t > confidence.at<float>(pos[0], pos[1])) {
      l = 0;
    }
  });
}

cv::Mat DepthDebugImage(const float* depth, int width, int height)
{
  cv::Mat d(height, width, CV_32FC1);
  // Works on a copy because DepthScaling writes in place. A depth of 1 ends as 0, 2.5 as 128 and 4
  // as 255; values outside 1 to 4 saturate.
  std::copy(depth, depth + static_cast<size_t>(width) * height, d.ptr<float>());
  DepthScaling(d, 3.0f);
  cv::Mat d8;
  d.convertTo(d8, CV_8UC1, 255.0);
  cv::Mat out;
  cv::applyColorMap(d8, out, cv::COLORMAP_HOT);
  return out;
}

cv::Mat ColourLabels(const cv::Mat& label, const cv::Mat& colourMap)
{
  cv::Mat three;
  // LUT with a three-channel table needs a three-channel source, so the label is repeated once per
  // channel.
  cv::merge(std::vector<cv::Mat>{label, label, label}, three);
  cv::Mat out;
  cv::LUT(three, colourMap, out);
  return out;
}

cv::Mat BuiltInLabelColourMap()
{
  // The Mat only wraps the constant array; clone gives the caller memory that may be written.
  return cv::Mat(1, 256, CV_8UC3, const_cast<unsigned char*>(kBuiltInLabelColours)).clone();
}

cv::Mat ReadLabelColourMap()
{
  std::error_code ec;
  // A missing file falls back silently, an unusable one with a warning; either way the result is
  // one row of 256 three-channel entries.
  if (!fs::exists("colormap/colormap_16_labels.png", ec)) return BuiltInLabelColourMap();
  cv::Mat map = cv::imread("colormap/colormap_16_labels.png", cv::IMREAD_COLOR);
  if (map.empty() || map.total() != 256) {
    DefaultHandler()->Warning(
        254, "colormap/colormap_16_labels.png is not a 256-colour map: the built-in one is used",
        "ReadLabelColourMap:" + std::to_string(__LINE__));
    return BuiltInLabelColourMap();
  }
  return map.reshape(3, 1).clone();
}

std::string DumpFileName(const std::string& folder, const std::string& prefix, int number,
                         const std::string& ext)
{
  char digits[32];
  std::snprintf(digits, sizeof(digits), "%06d", number);
  // No separator is added, so the folder must end with one.
  return folder + prefix + digits + ext;
}

void ClearDumpFiles(const std::string& folder, const std::vector<std::string>& prefixes,
                    const std::string& ext)
{
  std::error_code ec;
  const fs::path path(folder);
  if (fs::is_directory(path, ec)) {
    try {
      for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        if (!entry.is_regular_file() || !IsDumpFile(entry.path().filename().string(), prefixes, ext))
          continue;
        fs::remove(entry.path());
      }
    } catch (const fs::filesystem_error& e) {
      DefaultHandler()->Error(
          65535,
          std::string("File system: clear folder failed while dumping keyframes. Exception msg : ") +
              e.what(),
          "ClearFolder:" + std::to_string(__LINE__));
    }
  }
  if (!fs::exists(path, ec)) {
    try {
      // Creates the last path level only; the parent must exist.
      fs::create_directory(path);
    } catch (const fs::filesystem_error& e) {
      DefaultHandler()->Error(
          65535,
          std::string("File system: create folder while dumping keyframes. Exception msg : ") + e.what(),
          "ClearFolder:" + std::to_string(__LINE__));
    }
  }
}

}  // namespace SemanticImages
