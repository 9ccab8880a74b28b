// The undistortion and rectification tables of the camera pair.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "UndistortionTable.h"

#include <opencv2/calib3d.hpp>

#include <climits>
#include <stdexcept>

#include "FisheyeMatrices.h"
#include "TessaroLog.h"

namespace {

std::size_t pixelCount(int width, int height)
{
  if (width <= 0 || height <= 0) return 0;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // OpenCV indexes the point list with an int.
  if (count > static_cast<std::size_t>(INT_MAX)) throw std::length_error("input image too large for a table");
  return count;
}

}  // namespace

UndistortionTable::UndistortionTable(TessaroLogSystem* log, int inputWidth, int inputHeight, int outputWidth,
                                     int outputHeight)
    : m_log(log),
      m_inputWidth(inputWidth),
      m_inputHeight(inputHeight),
      m_outputWidth(outputWidth),
      m_outputHeight(outputHeight)
{
}

UndistortionTable::~UndistortionTable()
{
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_log->DispatchInfo(0, "~Undistortion table", Tessaro_Log::KXLogLevel_6);
}

void UndistortionTable::CreateMappingTable(const double* K, const double* D, const double* R, const double* P)
{
  m_log->DispatchInfo(0, "Create Mapping table start", Tessaro_Log::KXLogLevel_5);
  m_buffer.assign(pixelCount(m_inputWidth, m_inputHeight) * kFloatsPerRecord, 0.0f);
  fill(K, D, R, P, nullptr, m_buffer.data());
  m_log->DispatchInfo(0, "Create Mapping table end", Tessaro_Log::KXLogLevel_6);
}

void UndistortionTable::UpdateMappingTable(const double* K, const double* D, const double* R, const double* P,
                                           const double* M, float* buffer)
{
  m_log->DispatchInfo(0, "Update Mapping table start", Tessaro_Log::KXLogLevel_5);
  fill(K, D, R, P, M, buffer);
  m_log->DispatchInfo(0, "Update Mapping table end", Tessaro_Log::KXLogLevel_6);
}

void UndistortionTable::fill(const double* K, const double* D, const double* R, const double* P,
                             const double* M, float* buffer)
{
  m_centerX = m_outputWidth * 0.5;
  m_centerY = m_outputHeight * 0.5;

  const std::size_t count = pixelCount(m_inputWidth, m_inputHeight);
  if (count == 0 || buffer == nullptr) return;

  // Every input pixel, row by row, undistorted in one call.
  cv::Mat points(1, static_cast<int>(count), CV_64FC2);
  auto* p = points.ptr<cv::Vec2d>();
  for (int y = 0; y < m_inputHeight; ++y)
    for (int x = 0; x < m_inputWidth; ++x) *p++ = cv::Vec2d(x, y);

  cv::Mat undistorted;
  cv::fisheye::undistortPoints(points, undistorted, UndistortMatrices::Matrix3x3(K),
                               UndistortMatrices::Distortion(D), UndistortMatrices::EffectiveRotation(M, R),
                               UndistortMatrices::Projection(P));

  // The record starts with the input pixel's own centre, so that a host reading the table needs no index
  // arithmetic to know which pixel a record describes.
  const auto* u = undistorted.ptr<cv::Vec2d>();
  std::size_t i = 0;
  for (int y = 0; y < m_inputHeight; ++y) {
    for (int x = 0; x < m_inputWidth; ++x, ++i) {
      float* record = buffer + i * kFloatsPerRecord;
      record[0] = static_cast<float>(x + 0.5);
      record[1] = static_cast<float>(y + 0.5);
      record[2] = static_cast<float>(u[i][0] + 0.5);
      record[3] = static_cast<float>(u[i][1] + 0.5);
    }
  }
}
