#pragma once

#include "SegModel.h"

namespace quorseg {

constexpr int kFixedFilters = 24;
constexpr int kPositionReach = 12;  // cells of 32 pixels: 384 pixels, more than the input box's height
constexpr int kPositionRamps = 12;
constexpr float kSoftmaxScale = 8.f;
constexpr bool kBilinearUpsampling = true;  // nearest is cheaper on the dnn module, and 2 points less
                                            // accurate  // 6 ramps each for rows and columns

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
