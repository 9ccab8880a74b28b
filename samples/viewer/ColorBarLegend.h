// The depth window's colour bar: the ramp from 0 (red) to 255 (blue) with five labels above it, 60 x 640
// BGR, appended below the 640 x 480 depth image.
#pragma once

#include <opencv2/core.hpp>

namespace quorviewer {

// Built once at program start. The margins around the strip are black.
cv::Mat BuildColorBarLegend();

// The ramp of v / 255 over [0, 1] as a BGR pixel: what one depth value looks like in the depth window.
cv::Vec3b DepthRampPixel(float depth);

}  // namespace quorviewer
