// Turns a symbol graph and its parameters into an OpenCV dnn network, one dnn layer per operator, with the
// shapes inferred on the way (MXNet's rules, which the dnn layers are configured to follow).
#pragma once

#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "MXNetFiles.h"

namespace quormx {

// One layer as the builder configured it, in the order it was added (inputs come first): what the
// predictor's own execution (Executor.h) computes the network from.
struct LayerRecord {
  int id = 0;  // the dnn layer id; the network input is layer 0
  std::string name, type;
  cv::dnn::LayerParams params;
  std::vector<std::pair<int, int>> inputs;  // (layer id, output)
  std::vector<int> shape;                   // of output 0
};

struct BuiltNet {
  cv::dnn::Net net;
  std::vector<LayerRecord> layers;
  std::string outputName;       // the dnn layer whose output 0 is the graph's head
  std::vector<int> inputShape;  // of "data"
  std::vector<int> outputShape;
};

// False with a reason: unknown operator, missing or misshapen parameter, unsupported attribute.
bool BuildNet(const SymbolGraph& graph, const NamedArrays& params, const std::string& inputName,
              const std::vector<int>& inputShape, BuiltNet& out, std::string& error);

}  // namespace quormx
