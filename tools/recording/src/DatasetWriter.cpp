/*
 * Turns each head pose into one frame of an RGB-D dataset: depth, colour and label images and a
 * text pose. Begin must succeed before the first WriteFrame, because it stores the folder and
 * sizes the rays and pixel buffers that each frame then reuses. WriteFrame renders once into those
 * buffers, converts them to image files and writes the pose last. The first failed write ends the
 * frame and leaves the files written before it in place.
 */
#include "DatasetWriter.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace quorrec {

namespace {

std::string FrameBase(const std::string& folder, uint32_t frame)
{
  // Six digits are a minimum, not a limit: the ten digits of the largest uint32_t and the
  // terminator still fit in 16 bytes.
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%06u", frame);
  return folder + "/frame-" + digits;
}

bool WritePng(const std::string& path, const cv::Mat& image, std::string& error)
{
  // PNG is lossless at every level, so 1 only trades file size for encoding speed; depth and
  // labels keep their exact values.
  if (cv::imwrite(path, image, {cv::IMWRITE_PNG_COMPRESSION, 1})) return true;
  error = "cannot write " + path;
  return false;
}

}  // namespace

std::vector<Vec3> DatasetCamera::Rays()
{
  std::vector<Vec3> rays(static_cast<size_t>(kWidth) * kHeight);
  const double cx = kWidth * 0.5, cy = kHeight * 0.5;
  for (int v = 0; v < kHeight; ++v)
    for (int u = 0; u < kWidth; ++u)
      rays[static_cast<size_t>(v) * kWidth + u] = {(u - cx) / kFocal, (v - cy) / kFocal, 1.0};
  return rays;
}

void DatasetCamera::PoseRows(const Rigid& c, double rows[16])
{
  // world = Mz c Fy, with Mz negating z (standing space to dataset world) and Fy negating y (the
  // reader's y-up camera frame to the camera's own y-down frame).
  const double mz[3] = {1, 1, -1}, fy[3] = {1, -1, 1};
  // With an identity rotation and translation (1, 2, 3) the rows become 1 0 0 1, then 0 -1 0 2,
  // then 0 0 -1 -3.
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) rows[4 * r + col] = mz[r] * c.rotation.m[r][col] * fy[col];
    rows[4 * r + 3] = mz[r] * c.translation[r];
  }
  rows[12] = rows[13] = rows[14] = 0.0;
  rows[15] = 1.0;
}

bool DatasetWriter::Begin(const std::string& folder, std::string& error)
{
  folder_ = folder;
  // The error code keeps this call from throwing; a folder that could not be made shows up as the
  // failed stream below.
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream focal(folder + "/focal_length.txt");
  focal << DatasetCamera::kFocal << "\n";
  if (!focal) {
    error = "cannot write " + folder + "/focal_length.txt";
    return false;
  }
  rays_ = DatasetCamera::Rays();
  const size_t pixels = rays_.size();
  rgba_.resize(pixels * 4);
  labels_.resize(pixels);
  depth_.resize(pixels);
  return true;
}

bool DatasetWriter::WriteFrame(const Scene& scene, uint32_t frame, const Rigid& cameraToStanding,
                               std::string& error)
{
  const int w = DatasetCamera::kWidth, h = DatasetCamera::kHeight;
  RenderView(scene, rays_, w, h, DatasetCamera::kFocal, cameraToStanding,
             {rgba_.data(), static_cast<size_t>(w) * 4, depth_.data(), labels_.data()});
  // Millimetres, rounded; 0 where nothing is seen and beyond what 16 bits hold.
  cv::Mat depth(h, w, CV_16UC1);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      // A depth of 1.2346 m is stored as 1235, while 70 m would need 70000 and becomes 0.
      const double mm = std::round(depth_[static_cast<size_t>(v) * w + u] * 1000.0);
      depth.at<uint16_t>(v, u) = (mm > 0.0 && mm <= 65535.0) ? static_cast<uint16_t>(mm) : 0;
    }
  cv::Mat bgr;
  // The inner Mat only wraps rgba_ without a copy; the channels are swapped because imwrite
  // expects BGR order.
  cv::cvtColor(cv::Mat(h, w, CV_8UC4, rgba_.data()), bgr, cv::COLOR_RGBA2BGR);
  const cv::Mat labels(h, w, CV_8UC1, labels_.data());
  const std::string base = FrameBase(folder_, frame);
  if (!WritePng(base + ".depth.png", depth, error) || !WritePng(base + ".color.png", bgr, error) ||
      !WritePng(base + ".label.png", labels, error))
    return false;

  double rows[16];
  DatasetCamera::PoseRows(cameraToStanding, rows);
  std::ofstream pose(base + ".pose.txt");
  pose.precision(9);
  for (int r = 0; r < 4; ++r)
    pose << rows[4 * r] << ' ' << rows[4 * r + 1] << ' ' << rows[4 * r + 2] << ' ' << rows[4 * r + 3] << '\n';
  if (!pose) {
    error = "cannot write " + base + ".pose.txt";
    return false;
  }
  return true;
}

}  // namespace quorrec
