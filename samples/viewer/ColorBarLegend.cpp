/*
 * Paints the colour bar and single depth pixels through the same ramp and byte rounding, so a
 * legend colour matches the depth value it stands for.
 */
#include "ColorBarLegend.h"

#include <opencv2/imgproc.hpp>

#include "ViewerMath.h"

namespace quorviewer {

namespace {

cv::Vec3b ToPixel(const RampColor& c) { return {RampByte(c.blue), RampByte(c.green), RampByte(c.red)}; }

}  // namespace

cv::Vec3b DepthRampPixel(float depth) { return ToPixel(ColorRamp(depth / 255.0, 0.0, 1.0)); }

cv::Mat BuildColorBarLegend()
{
  cv::Mat strip(30, 620, CV_8UC3);
  for (int i = 0; i < strip.cols; ++i) {
    // Column 310 gives 310 / 620 = 0.5, the middle of the ramp; the last column, 619, stops just
    // short of 1.
    const cv::Vec3b pixel = ToPixel(ColorRamp(i / 620.0, 0.0, 1.0));
    for (int r = 0; r < strip.rows; ++r) strip.at<cv::Vec3b>(r, i) = pixel;
  }
  // Cleared rather than left as allocated: a window showing stale memory is no legend.
  cv::Mat legend(60, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // Rows 0 to 19 stay free for the labels.
  strip.copyTo(legend(cv::Rect(10, 20, strip.cols, strip.rows)));
  const struct {
    const char* text;
    int x;
  } labels[] = {{"255", 617}, {"192", 466}, {"128", 310}, {"64", 154}, {"0", 5}};
  for (const auto& label : labels) {
    cv::putText(legend, label.text, cv::Point(label.x, 13), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(255, 255, 255), 1, cv::LINE_8);
  }
  return legend;
}

}  // namespace quorviewer
