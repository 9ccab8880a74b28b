// The UpSampling operator's bilinear form as a dnn layer of its own: a transposed convolution with one
// k x k kernel per channel (groups = channels), stride s, padding p, computed directly. Each output pixel
// takes at most ceil(k / s)^2 input pixels of its channel (4 for the k = 2 s of bilinear upsampling), read
// straight from the input plane, where the dnn module's grouped deconvolution runs one matrix product and
// one column scatter per channel. Same result up to float summation order.
#pragma once

#include <opencv2/dnn.hpp>

namespace quormx {

// Registers the layer type kGroupedUpsampleType with the dnn module (once per process).
void RegisterGroupedUpsample();
extern const char* const kGroupedUpsampleType;

}  // namespace quormx
