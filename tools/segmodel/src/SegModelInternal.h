#pragma once

#include "SegModel.h"

namespace quorseg {

constexpr int kFixedFilters = 24;
constexpr int kPositionReach = 12;  // cells of 32 pixels: 384 pixels, more than the input box's height
constexpr int kPositionRamps = 12;  // 6 ramps each for rows and columns
constexpr float kSoftmaxScale = 8.f;
constexpr bool kBilinearUpsampling = true;
// Factors above this come back by nearest upsampling (cheaper on the dnn module, whose grouped
// deconvolution is slow; 8 here loses about 2 points of pixel accuracy).
constexpr int kLargestBilinearFactor = 32;

int InputPlanes(ModelKind kind);
int Classes(ModelKind kind);
int Features1();
int Features2(ModelKind kind);

// The tensor the segmentation library fills for an image: letterboxed (bicubic) into the input box,
// top-left, normalised with the built-in means and deviations; the person model's fourth plane all ones
// (the first frame's history). letterbox receives the letterboxed size.
std::vector<float> Tensor(const cv::Mat& bgr, ModelKind kind, const FitOptions& options, cv::Size& letterbox);
int TensorWidth(const FitOptions& o);
int TensorHeight(const FitOptions& o);

}  // namespace quorseg
