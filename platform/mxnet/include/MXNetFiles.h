// MXNet's two model files as data: the binary NDArray list of a ".params" file and the symbol JSON of a
// "-symbol.json" file, read and written. The predictor reads through these; the model fitting tool and the
// tests write through them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QuorMXNetExport.h"

namespace quormx {

// A dense float array; the file may hold float32, float64 or float16, always read as float.
struct NDArrayData {
  std::vector<int64_t> shape;
  std::vector<float> data;
  int64_t Count() const
  {
    int64_t n = shape.empty() ? 0 : 1;
    for (int64_t d : shape) n *= d;
    return n;
  }
};

using NamedArrays = std::vector<std::pair<std::string, NDArrayData>>;

// False with a reason on a truncated or malformed list. Names keep their "arg:" / "aux:" prefixes.
QUOR_MXNET_API bool ReadParams(const void* bytes, size_t size, NamedArrays& arrays, std::string& error);
// The list in the current format (version 2 arrays, float32, processor context).
QUOR_MXNET_API std::string WriteParams(const NamedArrays& arrays);

// One node of a symbol graph: "null" for variables; inputs are (node, output) pairs.
struct SymbolNode {
  std::string op;
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<std::pair<int, int>> inputs;
};

struct SymbolGraph {
  std::vector<SymbolNode> nodes;
  std::vector<int> argNodes;
  std::vector<std::pair<int, int>> heads;
};

// Accepts the attribute keys of every 1.x release ("attrs", "attr", "param").
QUOR_MXNET_API bool ParseSymbol(const std::string& json, SymbolGraph& graph, std::string& error);

// Builds a graph node by node, as MXNet's symbol API would write it.
class QUOR_MXNET_API SymbolWriter {
public:
  int Variable(const std::string& name);
  // Adds the operator; its weight variables are named by the caller (Variable) and passed in inputs.
  int Op(const std::string& op, const std::string& name, const std::map<std::string, std::string>& attrs,
         const std::vector<int>& inputs);
  std::string Json(int head) const;

private:
  SymbolGraph m_graph;
};

}  // namespace quormx
