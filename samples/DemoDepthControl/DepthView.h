// What DemoDepthControl's depth window shows for one depth frame: the depth colour-mapped (0 red, 255 or
// more blue) with the distance read-out at the image centre and the colour-bar legend below it, and the
// colour image with the same two rectangles. Free of any window, so that a test can look at it.
#pragma once

#include <opencv2/core.hpp>

namespace demodepth {

constexpr int kDepthWidth = 640;
constexpr int kDepthHeight = 480;

struct DepthViewImages {
  cv::Mat depth;          // 640 x 540 BGR: the colour-mapped depth with rectangles and text, the legend below
  cv::Mat color;          // 640 x 480 BGRA: the colour image with the rectangles
  double distance = 0.0;  // the read-out, in the depth element's unit (centimetres)
};

// The average over the 10 x 10 block at rows 235 to 244 and columns 315 to 324, skipping infinite,
// negative and not-a-number values (zeros count); 0 when nothing is left.
double CentreDistance(const float* depth640x480);

// colorRgba: 640 x 480 RGBA bytes; depth: 640 x 480 floats; focal: the depth image's focal length in
// pixels; legend: BuildColorBarLegend().
DepthViewImages RenderDepthView(const uint8_t* colorRgba, const float* depth, float focal,
                                const cv::Mat& legend);

}  // namespace demodepth
