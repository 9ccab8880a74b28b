// Turns a symbol graph and its parameters into an OpenCV dnn network, one dnn layer per operator, with the
// shapes inferred on the way (MXNet's rules, which the dnn layers are configured to follow).
#pragma once

#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "MXNetFiles.h"

namespace quormx {

struct BuiltNet {
  cv::dnn::Net net;
  std::string outputName;       // the dnn layer whose output 0 is the graph's head
  std::vector<int> inputShape;  // of "data"
  std::vector<int> outputShape;
};

// False with a reason: unknown operator, missing or misshapen parameter, unsupported attribute.
bool BuildNet(const SymbolGraph& graph, const NamedArrays& params, const std::string& inputName,
              const std::vector<int>& inputShape, BuiltNet& out, std::string& error);

}  // namespace quormx
