// Fuzz target of the model reader: a symbol text and a parameter list as a model folder's two files hold
// them, and the input shape, through the predictor's creation (symbol parsing, parameter parsing, the
// operators' attributes and shapes). The network is not run: creation is where the files are read.
//
// Input: three bytes of the input shape (channels, height and width, kept small so that a run checks the
// reader and not the allocator), the symbol text, a zero byte, then the parameter bytes. A symbol text
// holds no zero byte: the split survives any change of the text's length. A number written inside an
// attribute's text ("(3, 9)", "95") whose first digit is 9 is replaced by a value at the integer limits
// that its digits choose: a byte-wise fuzzer seldom turns "1" into "2147483647" with the JSON intact,
// but readily turns it into "9", and the attributes' checks are what this target is for.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "FuzzTarget.h"
#include "MXNetFiles.h"
#include "MXNetPredict.h"

namespace {

std::string Pack(const std::string& symbol, const std::string& params)
{
  return std::string("\x02\x07\x07", 3) + symbol + std::string(1, '\0') + params;  // 1 x 3 x 8 x 8
}

quormx::NDArrayData Array(std::vector<int64_t> shape, float value)
{
  quormx::NDArrayData a;
  a.shape = std::move(shape);
  a.data.assign(static_cast<size_t>(a.Count()), value);
  return a;
}

// The attribute numbers of the symbol text that start with 9, sent to the limits: a run of digits that
// follows '(', ' ' or '"' and precedes ',', ')' or '"' (node references and versions are bare JSON
// numbers and stay).
std::string ToTheLimits(const std::string& text)
{
  static const char* const kLimits[] = {"1073741824", "2147483647", "-2147483648", "1000000000",
                                        "1500000000", "4294967296", "99999999999", "16777217"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool starts =
        text[i] == '9' && i > 0 && (text[i - 1] == '(' || text[i - 1] == ' ' || text[i - 1] == '"');
    if (!starts) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    unsigned value = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
      value = value * 10 + (text[j++] - '0');
    const bool ends = j < text.size() && (text[j] == ',' || text[j] == ')' || text[j] == '"');
    out += ends && j - i <= 9 ? std::string(kLimits[value % 8]) : text.substr(i, j - i);
    i = j;
  }
  return out;
}

}  // namespace

namespace quorfuzz {

std::vector<std::string> Seeds()
{
  using Attr = std::map<std::string, std::string>;
  std::vector<std::string> seeds;
  // One network per family of operators, each on a 1 x 3 x 8 x 8 input.
  struct Net {
    std::string op;
    Attr attrs;
    std::vector<std::pair<std::string, std::vector<int64_t>>> weights;
  };
  const Net nets[] = {
      {"Convolution",
       {{"kernel", "(3, 3)"}, {"num_filter", "4"}, {"pad", "(1, 1)"}, {"stride", "(2, 2)"}},
       {{"w", {4, 3, 3, 3}}, {"b", {4}}}},
      {"Deconvolution",
       {{"kernel", "(4, 4)"}, {"num_filter", "2"}, {"stride", "(2, 2)"}, {"adj", "(1, 1)"}},
       {{"w", {3, 2, 4, 4}}}},
      {"Pooling", {{"kernel", "(2, 2)"}, {"stride", "(2, 2)"}, {"pool_type", "max"}}, {}},
      {"Pooling", {{"kernel", "(3, 3)"}, {"pool_type", "avg"}, {"pooling_convention", "full"}}, {}},
      {"UpSampling", {{"scale", "2"}, {"sample_type", "nearest"}}, {}},
      {"UpSampling",
       {{"scale", "2"}, {"sample_type", "bilinear"}, {"num_filter", "3"}},
       {{"w", {3, 1, 4, 4}}}},
      {"BatchNorm",
       {{"eps", "0.001"}, {"fix_gamma", "False"}},
       {{"g", {3}}, {"be", {3}}, {"m", {3}}, {"v", {3}}}},
      {"Activation", {{"act_type", "relu"}}, {}},
      {"LeakyReLU", {{"slope", "0.1"}}, {}},
      {"Crop", {{"h_w", "(4, 4)"}, {"offset", "(1, 2)"}, {"num_args", "1"}}, {}},
      {"slice_axis", {{"axis", "1"}, {"begin", "0"}, {"end", "2"}}, {}},
      {"slice", {{"begin", "(0, 0, 1, 1)"}, {"end", "(1, 3, 7, None)"}}, {}},
      {"softmax", {{"axis", "1"}}, {}},
      {"SoftmaxOutput", {{"multi_output", "True"}}, {}},
      {"Activation", {{"act_type", "tanh"}}, {}},
  };
  for (const Net& n : nets) {
    quormx::SymbolWriter sym;
    quormx::NamedArrays params;
    std::vector<int> inputs = {sym.Variable("data")};
    for (const auto& [name, shape] : n.weights) {
      inputs.push_back(sym.Variable(name));
      params.emplace_back("arg:" + name, Array(shape, name == "v" ? 1.0f : 0.5f));
    }
    const int head = sym.Op(n.op, "node", n.attrs, inputs);
    seeds.push_back(Pack(sym.Json(head), quormx::WriteParams(params)));
  }
  // Two operators joined: a concatenation and a sum of two convolutions' outputs.
  for (const char* join : {"Concat", "elemwise_add"}) {
    quormx::SymbolWriter sym;
    quormx::NamedArrays params;
    const int data = sym.Variable("data");
    const int a = sym.Op("Convolution", "a", {{"kernel", "(1, 1)"}, {"num_filter", "2"}, {"no_bias", "True"}},
                         {data, sym.Variable("aw")});
    const int b = sym.Op("Convolution", "b", {{"kernel", "(1, 1)"}, {"num_filter", "2"}, {"no_bias", "True"}},
                         {data, sym.Variable("bw")});
    params.emplace_back("arg:aw", Array({2, 3, 1, 1}, 1.0f));
    params.emplace_back("arg:bw", Array({2, 3, 1, 1}, -1.0f));
    const int head =
        sym.Op(join, "join", std::string(join) == "Concat" ? Attr{{"num_args", "2"}} : Attr{}, {a, b});
    seeds.push_back(Pack(sym.Json(head), quormx::WriteParams(params)));
  }
  return seeds;
}

}  // namespace quorfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3) return 0;
  const mx_uint shape[4] = {1, 1u + data[0] % 4u, 1u + data[1] % 16u, 1u + data[2] % 16u};
  const uint8_t* text = data + 3;
  const uint8_t* end = data + size;
  const uint8_t* zero = std::find(text, end, uint8_t(0));
  std::string symbol(reinterpret_cast<const char*>(text), static_cast<size_t>(zero - text));
  symbol = ToTheLimits(symbol);
  const uint8_t* params = zero == end ? end : zero + 1;
  const size_t paramSize = static_cast<size_t>(end - params);
  const char* keys[] = {"data"};
  const mx_uint indptr[] = {0, 4};
  PredictorHandle handle = nullptr;
  if (MXPredCreate(symbol.c_str(), params, static_cast<int>(paramSize), 1, 0, 1, keys, indptr, shape,
                   &handle) == 0) {
    mx_uint* outShape = nullptr;
    mx_uint dims = 0;
    MXPredGetOutputShape(handle, 0, &outShape, &dims);
    MXPredFree(handle);
  } else if (handle != nullptr || MXGetLastError()[0] == '\0') {
    __builtin_trap();  // a failure must leave no handle and give a reason
  }
  return 0;
}
