// The predictor's own execution of a built network: every layer computed in the form its arithmetic needs,
// on all of OpenCV's workers, into buffers allocated once when the executor is built. The dnn network the
// builder made stays beside it as the reference (tests hold the two equal within rounding).
//
// - Values are lists of planes (n x c planes of h x w floats): a concatenation or a slice over channels
//   or the batch is a new list over the same planes, not a copy.
// - A 1 x 1 convolution is a matrix product over tiles of pixels; other convolutions run row by row with
//   all their filters at once; an activation right after a convolution that alone reads it is applied as
//   the convolution writes its rows.
// - Pooling sums the window's rows, then the columns of that sum: each input value is read once when the
//   windows do not overlap (a 32 x 32 average is a box sum, not a dense 32 x 32 kernel).
// - Bilinear upsampling (a per-channel transposed convolution) whose kernel is the outer product of a
//   column and a row is computed as a resize, columns then rows, two taps each; only the window a crop
//   right after it keeps is computed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NetBuilder.h"

namespace quormx {

struct LayerFigures {
  std::string name, type;
  double milliseconds = 0;  // in the last forward pass (0 for a layer folded into another)
  double multiplyAdds = 0;  // per forward pass, as the layer is defined (a dense transposed convolution
                            // for an upsampling); 0 for layers without products
};

class Executor {
public:
  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False with the reason when a layer is not one this execution computes; the dnn network then runs.
  bool Build(const BuiltNet& net, std::string& why);
  // input: the network input, dense in its shape.
  void Forward(const float* input);
  // The head, dense in its shape: count values.
  void CopyOutput(float* out, size_t count) const;
  size_t OutputCount() const;
  const std::vector<LayerFigures>& Layers() const;

private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// The multiply-adds of a layer as it is defined, from its record and its input shapes.
double LayerMultiplyAdds(const LayerRecord& layer, const std::vector<std::vector<int>>& inputShapes);

}  // namespace quormx
