// What the sample runs' tests look at in the files a sample keeps: a frame that is more than one flat
// colour, and a file that has appeared with some content.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace sampletest {

// True when the image file exists and is not one flat colour.
inline bool NotBlank(const std::string& path, std::string* why)
{
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) return *why = "cannot read " + path, false;
  cv::Scalar mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  const double spread = deviation[0] + deviation[1] + deviation[2];
  if (spread < 3.0) return *why = path + " is blank (deviation " + std::to_string(spread) + ")", false;
  return true;
}

// Waits until the file exists and is not empty; false when the time is up first.
inline bool WaitFile(const std::string& path, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code e;
    if (std::filesystem::exists(path, e) && std::filesystem::file_size(path, e) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace sampletest
