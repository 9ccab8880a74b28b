// Stereo rectification of the headset's horizontal fisheye pair: both image planes are turned into one
// plane with aligned rows, both rectified cameras share one focal length (the smallest of the four) and
// their principal points sit at the centre of the new image, in whole pixels.
#pragma once

#include <opencv2/core.hpp>

#include "StereoIntrinsicsExport.h"

// K1, K2: 3 x 3 camera matrices (only [0][0] and [1][1] are read). D1, D2, imageSize and flags are
// accepted and not used. R: 3 x 3 rotation or 3-element rotation vector, float or double; T: 3 values,
// float or double, with x2 = R x1 + T. Outputs R1, R2 (3 x 3), P1, P2 (3 x 4) and, when asked for, Q
// (4 x 4); an output keeps its element type when it has one, else it is double.
// Invalid input raises cv::Exception (code -215) and writes nothing: R or T of the wrong shape or type,
// and a translation of zero length (the cameras would share one centre, so there is no baseline to
// rectify along).
STEREO_INTRINSICS_API void KXstereoRectify_AnchorAtCxCy(
    cv::InputArray K1, cv::InputArray D1, cv::InputArray K2, cv::InputArray D2, cv::Size imageSize,
    cv::InputArray R, cv::InputArray T, cv::OutputArray R1, cv::OutputArray R2, cv::OutputArray P1,
    cv::OutputArray P2, cv::OutputArray Q, int flags, cv::Size newImageSize);
