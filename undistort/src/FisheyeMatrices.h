// OpenCV matrices built from the calibration's plain arrays of doubles, all row-major.
#pragma once

#include <opencv2/core.hpp>

namespace UndistortMatrices {

// 3 x 3 from nine doubles (K, R, M).
inline cv::Mat Matrix3x3(const double* v)
{
  cv::Mat m(3, 3, CV_64F);
  for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = v[i];
  return m;
}

// 4 x 1 fisheye distortion k1 to k4.
inline cv::Mat Distortion(const double* v)
{
  cv::Mat m(4, 1, CV_64F);
  for (int i = 0; i < 4; ++i) m.at<double>(i, 0) = v[i];
  return m;
}

// 3 x 4 projection read with a row stride of three doubles, the way the calibration stores it: the first
// three columns are then exactly the nine doubles of the rectified camera matrix, which is all the fisheye
// functions read.
inline cv::Mat Projection(const double* v)
{
  cv::Mat m(3, 4, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.at<double>(r, c) = v[3 * r + c];
  return m;
}

// The rotation the maps and tables use: M x R, M on the left. Null M stands for the identity.
inline cv::Mat EffectiveRotation(const double* M, const double* R)
{
  cv::Mat rotation = Matrix3x3(R);
  if (M) rotation = Matrix3x3(M) * rotation;
  return rotation;
}

}  // namespace UndistortMatrices
