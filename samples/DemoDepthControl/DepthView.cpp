/*
 * Turns one colour image and one depth frame into two annotated pictures plus a centre distance.
 * RenderDepthView converts both inputs into images of its own, takes the distance from
 * CentreDistance, draws the same two rectangles on both, and writes the distance on the depth
 * picture before the legend is joined below it.
 */
#include "DepthView.h"

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "ColorBarLegend.h"

namespace demodepth {

double CentreDistance(const float* depth)
{
  double sum = 0.0;
  int count = 0;
  for (int r = 235; r <= 244; ++r) {
    for (int c = 315; c <= 324; ++c) {
      const float v = depth[r * kDepthWidth + c];
      // A not-a-number would poison the whole average, as an infinite one would.
      if (std::isinf(v) || std::isnan(v) || v < 0.0f) continue;
      sum += v;
      ++count;
    }
  }
  return count > 0 ? sum / count : 0.0;
}

DepthViewImages RenderDepthView(const uint8_t* colorRgba, const float* depth, float focal,
                                const cv::Mat& legend)
{
  DepthViewImages out;
  const cv::Mat rgba(kDepthHeight, kDepthWidth, CV_8UC4, const_cast<uint8_t*>(colorRgba));
  cv::cvtColor(rgba, out.color, cv::COLOR_RGBA2BGRA);

  cv::Mat mapped(kDepthHeight, kDepthWidth, CV_8UC3);
  for (int r = 0; r < kDepthHeight; ++r) {
    const float* row = depth + r * kDepthWidth;
    cv::Vec3b* dst = mapped.ptr<cv::Vec3b>(r);
    for (int c = 0; c < kDepthWidth; ++c) {
      const float v = row[c] > 0.0f ? row[c] : 0.0f;  // also maps not-a-number to 0
      dst[c] = quorviewer::DepthRampPixel(v);
    }
  }

  out.distance = CentreDistance(depth);
  // Half the side of the outer square. A focal length of 300 gives about 210.06, so the corners
  // truncate to (109, 29) and (530, 450).
  const double m = focal * std::tan(0.6108647222222222);  // 35 degrees
  const cv::Point outerA(static_cast<int>(320 - m), static_cast<int>(240 - m));
  const cv::Point outerB(static_cast<int>(320 + m), static_cast<int>(240 + m));
  const cv::Scalar white(255, 255, 255, 255);
  for (cv::Mat* image : {&mapped, &out.color}) {
    cv::rectangle(*image, outerA, outerB, white, 2, cv::LINE_8);
    cv::rectangle(*image, cv::Point(315, 235), cv::Point(325, 245), white, 2, cv::LINE_8);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f cm", out.distance);
  cv::putText(mapped, text, cv::Point(10, 55), cv::FONT_HERSHEY_SIMPLEX, 2.0, white, 3);

  // vconcat needs equal widths and types, so the legend must be 640 wide and CV_8UC3.
  cv::vconcat(mapped, legend, out.depth);
  return out;
}

}  // namespace demodepth
