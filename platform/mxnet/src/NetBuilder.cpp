/*
 * Walks the symbol's nodes once, front to back, and adds dnn layers to a network while working out
 * each output's shape. BuildNet creates a Builder, whose Run resets the result, records a Value
 * per node and hands operator nodes to Operator. That reads attributes through Attrs, fetches
 * operands with Data or weights with Param, and ends in Add, which checks the size, adds and
 * connects the layer and records it. Nodes must follow the nodes they read, because an operand is
 * looked up in the values stored so far. Problems surface as exceptions, which BuildNet turns into
 * a false return and a message.
 */
#include "NetBuilder.h"

#include "GroupedUpsampleLayer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace quormx {

namespace {

// Deliberately not derived from std::exception: a Fail raised inside one of the try blocks in
// Attrs passes straight through their std::exception handlers and reaches BuildNet with its own
// message intact.
struct BuildError {
  std::string message;
};

// What a network this predictor runs can be. Attributes beyond a billion are no window, offset or scale of
// any network and are refused as they are read; every size is computed in 64 bits from them and checked
// before the layer that has it is built, so that no product overflows and no blob's allocation (inside
// the dnn module, where a failure would leak) is asked for more than a gibibyte.
constexpr double kMaxAttribute = 1e9;
// A single side may reach 2^24 and a whole blob 2^28 values, which at four bytes per float is the
// gibibyte named above. Both limits are inclusive.
constexpr int64_t kMaxDimension = int64_t(1) << 24;
constexpr int64_t kMaxBlobValues = int64_t(1) << 28;

// Being noreturn lets functions with a result, such as Attrs::Bool and Builder::Operator, end in a
// call to Fail without a return statement after it.
[[noreturn]] void Fail(const std::string& message) { throw BuildError{message}; }

// A node output: either a dnn layer output or a constant (a parameter).
struct Value {
  // -1 means not computed by the network, 0 is the network input itself and positive ids are
  // layers made by Add. With -1, a null constant marks a variable that has no parameter; Data and
  // Param use these two fields to tell the cases apart.
  int layer = -1;
  int output = 0;
  std::vector<int> shape;
  const NDArrayData* constant = nullptr;
};

std::string Trim(const std::string& s)
{
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Typed access to one node's textual attributes. An absent key yields the caller's fallback, while
// a present but malformed value ends the build instead of falling back. It keeps a reference to
// the node, so it must not outlive the graph.
class Attrs {
public:
  Attrs(const SymbolNode& node) : m_node(node) {}
  bool Has(const std::string& key) const { return m_node.attrs.count(key) != 0; }
  std::string Text(const std::string& key, const std::string& fallback) const
  {
    auto it = m_node.attrs.find(key);
    return it == m_node.attrs.end() ? fallback : it->second;
  }
  bool Bool(const std::string& key, bool fallback) const
  {
    if (!Has(key)) return fallback;
    const std::string v = Trim(Text(key, ""));
    if (v == "True" || v == "true" || v == "1") return true;
    if (v == "False" || v == "false" || v == "0") return false;
    Fail(Where(key) + " is not a bool: " + v);
  }
  // The whole trimmed text has to be consumed, so "3px" is refused although stod would read the 3.
  // Blank text makes stod throw and is reported the same way.
  double Number(const std::string& key, double fallback) const
  {
    if (!Has(key)) return fallback;
    try {
      size_t used = 0;
      const std::string v = Trim(Text(key, ""));
      const double d = std::stod(v, &used);
      if (used != v.size()) throw std::invalid_argument(v);
      return d;
    } catch (const std::exception&) {
      Fail(Where(key) + " is not a number: " + Text(key, ""));
    }
  }
  int Int(const std::string& key, int fallback) const
  {
    const double d = Number(key, fallback);
    // These two tests also stop the special values stod accepts: NaN differs from its own floor,
    // and infinity exceeds kMaxAttribute. What is left is within a billion either way, so the cast
    // to int cannot overflow.
    if (d != std::floor(d) || std::fabs(d) > kMaxAttribute) Fail(Where(key) + " is not an integer");
    return static_cast<int>(d);
  }
  // "(3, 3)", "[3,3]", "3"; "None" entries become missing (INT32_MIN).
  std::vector<int> Tuple(const std::string& key, std::vector<int> fallback) const
  {
    if (!Has(key)) return fallback;
    std::string v = Text(key, "");
    // Brackets and commas all become blanks, so the stream splits on whitespace alone and nesting
    // or balance is not checked. "()" gives an empty vector, which is different from an absent
    // key.
    for (char& c : v)
      if (c == '(' || c == ')' || c == '[' || c == ']' || c == ',') c = ' ';
    std::istringstream in(v);
    std::vector<int> out;
    std::string item;
    while (in >> item) {
      if (item == "None") {
        out.push_back(INT32_MIN);
        continue;
      }
      try {
        size_t used = 0;
        const long long x = std::stoll(item, &used);
        if (used != item.size()) throw std::invalid_argument(item);
        // Limiting values to a billion either way also keeps a written number from colliding with
        // INT32_MIN, which stands for "None" in the result.
        if (x < -kMaxAttribute || x > kMaxAttribute) Fail(Where(key) + " is out of range: " + item);
        out.push_back(static_cast<int>(x));
      } catch (const std::exception&) {
        Fail(Where(key) + " is not a tuple of integers: " + Text(key, ""));
      }
    }
    return out;
  }
  std::vector<int> Pair(const std::string& key, int fallback) const
  {
    // A single value serves both directions, so "2" becomes {2, 2}. The order is height, then
    // width, as SetWindow and the shape formulas expect. "None" is refused here, so callers never
    // meet INT32_MIN in a pair.
    std::vector<int> t = Tuple(key, {fallback, fallback});
    if (t.size() == 1) t.push_back(t[0]);
    if (t.size() != 2 || t[0] == INT32_MIN || t[1] == INT32_MIN) Fail(Where(key) + " must have two values");
    return t;
  }
  std::string Where(const std::string& key) const
  {
    return "attribute " + key + " of " + m_node.op + " '" + m_node.name + "'";
  }

private:
  const SymbolNode& m_node;
};

// Copies the values into a matrix that owns its memory, so the layer does not depend on the
// parameter list staying alive. A one-dimensional array of n values becomes a 1 x n row.
cv::Mat ToMat(const NDArrayData& a)
{
  std::vector<int> dims(a.shape.begin(), a.shape.end());
  if (dims.empty()) dims.push_back(0);
  if (dims.size() == 1) dims.insert(dims.begin(), 1);
  cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
  std::copy(a.data.begin(), a.data.end(), m.ptr<float>());
  return m;
}

cv::Mat Row(const std::vector<float>& v)
{
  cv::Mat m(1, static_cast<int>(v.size()), CV_32F);
  std::copy(v.begin(), v.end(), m.ptr<float>());
  return m;
}

// The window of a convolution, deconvolution or pooling layer.
void SetWindow(cv::dnn::LayerParams& lp, const std::vector<int>& kernel, const std::vector<int>& stride,
               const std::vector<int>& pad)
{
  lp.set("kernel_h", kernel[0]);
  lp.set("kernel_w", kernel[1]);
  lp.set("stride_h", stride[0]);
  lp.set("stride_w", stride[1]);
  lp.set("pad_h", pad[0]);
  lp.set("pad_w", pad[1]);
}

template <class T>
std::string ShapeText(const std::vector<T>& s)
{
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + ")";
}

// Null when a blob of this shape can be built, else why not.
std::string BlobRefusal(const std::vector<int64_t>& shape)
{
  int64_t values = 1;
  for (int64_t d : shape) {
    if (d <= 0) return "the empty shape " + ShapeText(shape);
    if (d > kMaxDimension)
      return "the shape " + ShapeText(shape) + ", a side beyond " + std::to_string(kMaxDimension);
    // The product was at most 2^28 before this step and the side at most 2^24, so it peaks at
    // 2^52. The test has to stay inside the loop: after several unchecked sides the product could
    // overflow.
    values *= d;  // at most 2^28 * 2^24 before the test below stops it
    if (values > kMaxBlobValues)
      return "the shape " + ShapeText(shape) + ", more than " + std::to_string(kMaxBlobValues) + " values";
  }
  return std::string();
}

class Builder {
public:
  // Parameters are looked up by the names the symbol uses, without the "arg:" or "aux:" prefix of
  // the file. Both kinds share one map, so if two entries agree after stripping, the later one
  // wins. The map points into params, which must outlive the builder.
  Builder(const SymbolGraph& graph, const NamedArrays& params, BuiltNet& out) : m_graph(graph), m_out(out)
  {
    for (const auto& [name, array] : params) {
      std::string key = name;
      if (key.rfind("arg:", 0) == 0 || key.rfind("aux:", 0) == 0) key = key.substr(4);
      m_params[key] = &array;
    }
  }

  void Run(const std::string& inputName, const std::vector<int>& inputShape)
  {
    const std::string refusal = BlobRefusal(std::vector<int64_t>(inputShape.begin(), inputShape.end()));
    if (!refusal.empty()) Fail("the input '" + inputName + "' has " + refusal);
    m_out.net = cv::dnn::Net();
    m_out.layers.clear();
    m_out.net.setInputsNames({inputName});
    m_out.inputShape = inputShape;
    // Sized once for all nodes and never resized while they are translated. Operators hold
    // references returned by Get and Data, and a growing vector would invalidate them.
    m_values.assign(m_graph.nodes.size(), {});
    bool inputFound = false;
    for (size_t i = 0; i < m_graph.nodes.size(); ++i) {
      const SymbolNode& node = m_graph.nodes[i];
      if (node.op == "null") {
        Value v;
        if (node.name == inputName) {
          // Layer 0 is the dnn module's own input layer, so the input needs no call to Add. It is
          // tested before the parameters, so a parameter of the same name does not replace it.
          v.layer = 0;
          v.shape = inputShape;
          inputFound = true;
        } else {
          auto it = m_params.find(node.name);
          if (it != m_params.end()) {
            v.constant = it->second;
            v.shape.assign(it->second->shape.begin(), it->second->shape.end());
          }
          // A variable without a parameter (a training label) is an error only when an operator reads it.
        }
        m_values[i] = {v};
        continue;
      }
      // Set before Operator runs, because Data, Param, Add and Softmax take the node's inputs and
      // name from m_node and not from an argument.
      m_node = &node;
      m_values[i] = {Operator(node)};
    }
    if (!inputFound) Fail("the symbol has no input named '" + inputName + "'");
    const auto head = m_graph.heads[0];
    const Value& v = Get(head);
    // Refuses both -1, a constant or unbound variable, and 0, the network input passed through
    // unchanged. Add registers names only for the layers it creates, so id 0 would have no entry
    // in m_layerNames.
    if (v.layer <= 0) Fail("the symbol's output is not computed from its input");
    // The head must be output 0 of a named layer: an alias (Dropout) resolves to the layer it passes on.
    m_out.outputName = m_layerNames.at(v.layer);
    if (v.output != 0) Fail("the symbol's output is not its layer's first output");
    m_out.outputShape = v.shape;
  }

private:
  // A node that has not been translated yet has an empty output list, so reading one that comes
  // later in the graph is reported as a missing output. A node index outside the graph makes at()
  // throw, which BuildNet also turns into an error.
  const Value& Get(std::pair<int, int> entry) const
  {
    const auto& outs = m_values.at(entry.first);
    if (entry.second >= static_cast<int>(outs.size()))
      Fail("node '" + m_graph.nodes[entry.first].name + "' has no output " + std::to_string(entry.second));
    return outs[entry.second];
  }
  // Fetches operand k when it must come from the network. The network input counts, constants do
  // not: an operator fed by a parameter where data is expected is refused, since there would be no
  // layer to connect.
  const Value& Data(size_t k) const
  {
    if (k >= m_node->inputs.size())
      Fail(m_node->op + " '" + m_node->name + "' lacks input " + std::to_string(k));
    const Value& v = Get(m_node->inputs[k]);
    if (v.layer < 0)
      Fail(m_node->op + " '" + m_node->name + "': input " + std::to_string(k) +
           " is not computed from the input");
    return v;
  }
  // Counterpart of Data for weights: operand k must be a stored constant with exactly the expected
  // shape. Callers derive that shape from the input and the attributes, then index the data by it
  // without further checks.
  const NDArrayData& Param(size_t k, const std::vector<int64_t>& shape) const
  {
    if (k >= m_node->inputs.size())
      Fail(m_node->op + " '" + m_node->name + "' lacks input " + std::to_string(k));
    const Value& v = Get(m_node->inputs[k]);
    const std::string name = m_graph.nodes[m_node->inputs[k].first].name;
    if (v.constant == nullptr)
      Fail("parameter '" + name + "' of " + m_node->op + " '" + m_node->name + "' is missing");
    if (v.constant->shape != shape) {
      std::vector<int> s(shape.begin(), shape.end()), got(v.constant->shape.begin(), v.constant->shape.end());
      Fail("parameter '" + name + "' has shape " + ShapeText(got) + ", expected " + ShapeText(s));
    }
    return *v.constant;
  }
  // The one place where layers enter the network. The shape arrives in 64 bits and is narrowed to
  // int only after BlobRefusal has accepted it, so callers may pass unchecked products. inputs[k]
  // is connected to input k of the layer, so their order matters.
  Value Add(const std::string& type, cv::dnn::LayerParams& lp, const std::vector<Value>& inputs,
            const std::vector<int64_t>& wide)
  {
    const std::string refusal = BlobRefusal(wide);
    if (!refusal.empty()) Fail(m_node->op + " '" + m_node->name + "' gives " + refusal);
    std::vector<int> shape(wide.begin(), wide.end());
    lp.name = m_node->name;
    lp.type = type;
    std::string name = m_node->name;
    while (m_usedNames.count(name)) name += "_";
    // Layer names must be unique within a dnn network. Two nodes both called "fc" become "fc" and
    // "fc_", and the final name is the one kept for the output lookup and the record.
    m_usedNames[name] = 1;
    const int id = m_out.net.addLayer(name, type, lp);
    if (id < 0) Fail("the dnn module refused layer '" + name + "' of type " + type);
    for (size_t k = 0; k < inputs.size(); ++k)
      m_out.net.connect(inputs[k].layer, inputs[k].output, id, static_cast<int>(k));
    m_layerNames[id] = name;
    // Copying LayerParams copies cv::Mat headers, not pixels, so the record's blobs share the
    // memory of those in lp. Code that changes weights through a record must allow for that.
    LayerRecord record{id, name, type, lp, {}, shape};
    for (const Value& in : inputs) record.inputs.emplace_back(in.layer, in.output);
    m_out.layers.push_back(std::move(record));
    Value v;
    v.layer = id;
    v.shape = std::move(shape);
    return v;
  }
  static void Need4(const Value& v, const SymbolNode& n)
  {
    if (v.shape.size() != 4) Fail(n.op + " '" + n.name + "' needs a 4-D input, got " + ShapeText(v.shape));
  }

  Value Operator(const SymbolNode& n);
  Value Convolution(const SymbolNode& n, bool transposed);
  Value Pooling(const SymbolNode& n);
  Value Slice(const Value& in, const std::vector<int>& begin, const std::vector<int>& size);
  static std::vector<int64_t> Wide(const std::vector<int>& s)
  {
    return std::vector<int64_t>(s.begin(), s.end());
  }
  Value Softmax(const Value& in, int axis);

  const SymbolGraph& m_graph;
  BuiltNet& m_out;
  std::map<std::string, const NDArrayData*> m_params;
  // Indexed by node, then by output. Every node translated here stores exactly one Value, so a
  // reference to output 1 or higher fails in Get.
  std::vector<std::vector<Value>> m_values;
  std::map<int, std::string> m_layerNames;
  std::map<std::string, int> m_usedNames;
  const SymbolNode* m_node = nullptr;
};

Value Builder::Convolution(const SymbolNode& n, bool transposed)
{
  const Attrs a(n);
  const Value& in = Data(0);
  Need4(in, n);
  if (a.Has("layout") && a.Text("layout", "") != "None" && a.Text("layout", "") != "NCHW")
    Fail(a.Where("layout") + ": only NCHW is supported");
  const std::vector<int> kernel = a.Tuple("kernel", {});
  if (kernel.size() != 2) Fail(a.Where("kernel") + ": a 2-D kernel is required");
  const std::vector<int> stride = a.Pair("stride", 1), pad = a.Pair("pad", 0), dilate = a.Pair("dilate", 1);
  const int filters = a.Int("num_filter", 0), groups = a.Int("num_group", 1);
  // The fallback depends on the operator, so the same missing attribute means a bias for a
  // convolution and none for a deconvolution.
  const bool noBias = a.Bool("no_bias", transposed);  // a deconvolution has no bias unless asked
  const int channels = in.shape[1];
  // The sign tests come first so that the remainders are never taken with zero groups.
  // Divisibility matters because the weight shape below uses channels / groups or filters /
  // groups.
  if (filters <= 0 || groups <= 0 || channels % groups || filters % groups)
    Fail(n.op + " '" + n.name + "': num_filter and num_group do not divide the channels");
  for (int k = 0; k < 2; ++k)
    if (kernel[k] <= 0 || stride[k] <= 0 || pad[k] < 0 || dilate[k] <= 0)
      Fail(n.op + " '" + n.name + "': kernel, stride, pad or dilate out of range");
  std::vector<int> adj = {0, 0};
  if (transposed) {
    adj = a.Pair("adj", 0);
    // With stride S, a convolution maps up to S neighbouring input sizes to the same output size.
    // adj chooses among those when going backwards, which is why it has to stay below the stride.
    for (int k = 0; k < 2; ++k)
      if (adj[k] < 0 || adj[k] >= stride[k]) Fail(a.Where("adj") + " must lie in [0, stride)");
    if (a.Has("target_shape") && !a.Tuple("target_shape", {}).empty() &&
        a.Tuple("target_shape", {}) != std::vector<int>{0, 0})
      Fail(a.Where("target_shape") + " is not supported");
    if (dilate[0] != 1 || dilate[1] != 1)
      Fail(a.Where("dilate") + ": a dilated deconvolution is not supported");
  }
  // The two operators store weights with the channel roles swapped: a convolution leads with its
  // output filters, a deconvolution with its input channels. For 64 channels, 32 filters, one
  // group and a 3 x 3 kernel that is (32, 64, 3, 3) against (64, 32, 3, 3).
  const std::vector<int64_t> wShape =
      transposed ? std::vector<int64_t>{channels, filters / groups, kernel[0], kernel[1]}
                 : std::vector<int64_t>{filters, channels / groups, kernel[0], kernel[1]};
  const NDArrayData& w = Param(1, wShape);
  // The weights' shape matched the parameter file's: the filter count is bounded by the file's size.
  std::vector<float> bias(filters, 0.f);
  // Without a bias the zeros stay in place, so the layer is always built with bias_term and two
  // blobs, and there is one layout for both cases.
  if (!noBias) bias = Param(2, {filters}).data;
  std::vector<int64_t> shape = {in.shape[0], filters, 0, 0};
  for (int k = 0; k < 2; ++k) {
    // A convolution of 224 with kernel 7, stride 2, pad 3 and dilation 1 gives (224 + 6 - 6 - 1) /
    // 2 + 1 = 112. A deconvolution of 7 with kernel 4, stride 2, pad 1 and adj 0 gives 2 * 6 + 4 -
    // 2 = 14.
    const int64_t size = in.shape[2 + k], K = kernel[k], S = stride[k], P = pad[k], D = dilate[k];
    shape[2 + k] =
        transposed ? S * (size - 1) + K - 2 * P + adj[k] : (size + 2 * P - D * (K - 1) - 1) / S + 1;
    // The formula alone would miss this case, as integer division rounds toward zero: size 2 with
    // kernel 3 and stride 2 yields -1 / 2 + 1 = 1, a plausible but false size.
    if (!transposed && size + 2 * P < D * (K - 1) + 1)
      Fail(n.op + " '" + n.name + "': kernel larger than its padded input");
  }
  cv::dnn::LayerParams lp;
  SetWindow(lp, kernel, stride, pad);
  lp.set("dilation_h", dilate[0]);
  lp.set("dilation_w", dilate[1]);
  lp.set("group", groups);
  lp.set("num_output", filters);
  lp.set("bias_term", true);
  if (transposed) {
    lp.set("adj_h", adj[0]);
    lp.set("adj_w", adj[1]);
  }
  lp.blobs.push_back(ToMat(w));
  lp.blobs.push_back(Row(bias));
  return Add(transposed ? "Deconvolution" : "Convolution", lp, {in}, shape);
}

Value Builder::Pooling(const SymbolNode& n)
{
  const Attrs a(n);
  const Value& in = Data(0);
  Need4(in, n);
  const std::string type = a.Text("pool_type", "max");
  if (type != "max" && type != "avg") Fail(a.Where("pool_type") + ": " + type + " pooling is not supported");
  const bool global = a.Bool("global_pool", false);
  const std::string convention = a.Text("pooling_convention", "valid");
  if (convention != "valid" && convention != "full") Fail(a.Where("pooling_convention") + ": " + convention);
  const bool full = convention == "full";
  std::vector<int> kernel = a.Tuple("kernel", {});
  // A global pool covers the whole plane, so a kernel attribute is overridden and may even be
  // absent. Stride and pad are reset below, and the size loop is skipped, which leaves the 1 x 1
  // output.
  if (global) kernel = {in.shape[2], in.shape[3]};
  if (kernel.size() != 2) Fail(a.Where("kernel") + ": a 2-D kernel is required");
  std::vector<int> stride = a.Pair("stride", 1), pad = a.Pair("pad", 0);
  if (global) stride = {1, 1}, pad = {0, 0};
  std::vector<int64_t> shape = {in.shape[0], in.shape[1], 1, 1};
  for (int k = 0; k < 2 && !global; ++k) {
    const int64_t size = in.shape[2 + k], K = kernel[k], S = stride[k], P = pad[k];
    if (K <= 0 || S <= 0 || P < 0 || K > size + 2 * P)
      Fail(n.op + " '" + n.name + "': kernel, stride or pad out of range");
    const int64_t span = size + 2 * P - K;
    // "full" rounds the last step up, "valid" rounds it down. Size 224 with kernel 3, stride 2 and
    // no pad has a span of 221, giving 112 or 111. The kernel test above keeps the span from going
    // negative. As an example of the refusal below, size 5, kernel 2, stride 3 and pad 1 gives
    // three windows, the last starting at 6, which is size + pad.
    shape[2 + k] = (full ? (span + S - 1) / S : span / S) + 1;
    // The dnn layer's rounding up drops a last window that would start inside the padding; MXNet keeps
    // it. Such a network would give another shape here than there: refuse it rather than differ.
    if (full && P > 0 && (shape[2 + k] - 1) * S >= size + P)
      Fail(n.op + " '" + n.name + "': full pooling whose last window lies in the padding is not supported");
  }
  cv::dnn::LayerParams lp;
  lp.set("pool", type == "max" ? "max" : "ave");
  if (!global) SetWindow(lp, kernel, stride, pad);  // the dnn layer refuses a kernel with global pooling
  lp.set("ceil_mode", full);  // the dnn module rounds up unless told otherwise; MXNet's default rounds down
  lp.set("global_pooling", global);
  lp.set("ave_pool_padded_area", a.Bool("count_include_pad", true));
  return Add("Pooling", lp, {in}, shape);
}

// Takes a start and a length for every dimension, not a start and an end. Callers have already
// checked that the range lies inside the input; here the lengths serve directly as the output
// shape.
Value Builder::Slice(const Value& in, const std::vector<int>& begin, const std::vector<int>& size)
{
  cv::dnn::LayerParams lp;
  lp.set("begin", cv::dnn::DictValue::arrayInt(begin.data(), static_cast<int>(begin.size())));
  lp.set("size", cv::dnn::DictValue::arrayInt(size.data(), static_cast<int>(size.size())));
  return Add("Slice", lp, {in}, Wide(size));
}

Value Builder::Softmax(const Value& in, int axis)
{
  const int dims = static_cast<int>(in.shape.size());
  // Negative axes count from the end, so -1 on a 4-D input becomes 3. The range test has to come
  // after this shift.
  if (axis < 0) axis += dims;
  if (axis < 0 || axis >= dims) Fail(m_node->op + " '" + m_node->name + "': axis out of range");
  cv::dnn::LayerParams lp;
  lp.set("axis", axis);
  return Add("Softmax", lp, {in}, Wide(in.shape));
}

Value Builder::Operator(const SymbolNode& n)
{
  const Attrs a(n);
  const std::string& op = n.op;
  if (op == "Convolution") return Convolution(n, false);
  if (op == "Deconvolution") return Convolution(n, true);
  if (op == "Pooling") return Pooling(n);
  // At inference the normalisation is a fixed linear map per channel, so it is folded into a Scale
  // layer: gamma * (x - mean) / sqrt(var + eps) + beta equals scale * x + shift. With gamma 2, var
  // 0.249, eps 0.001, mean 3, beta 1 and fix_gamma off, scale is 2 / 0.5 = 4 and shift is 1 - 3 *
  // 4 = -11. Gamma must be present with the right shape even when fix_gamma ignores it.
  if (op == "BatchNorm") {
    const Value& in = Data(0);
    if (a.Int("axis", 1) != 1) Fail(a.Where("axis") + ": only the channel axis is supported");
    if (in.shape.size() < 2) Fail("BatchNorm '" + n.name + "' needs channels");
    const int64_t c = in.shape[1];
    const float eps = static_cast<float>(a.Number("eps", 1e-3));
    const bool fixGamma = a.Bool("fix_gamma", true);
    const auto& gamma = Param(1, {c}).data;
    const auto& beta = Param(2, {c}).data;
    const auto& mean = Param(3, {c}).data;
    const auto& var = Param(4, {c}).data;
    std::vector<float> scale(c), shift(c);
    for (int64_t k = 0; k < c; ++k) {
      // fix_gamma: the stored gamma is ignored and 1 is used, as at training.
      scale[k] = (fixGamma ? 1.f : gamma[k]) / std::sqrt(var[k] + eps);
      shift[k] = beta[k] - mean[k] * scale[k];
    }
    cv::dnn::LayerParams lp;
    lp.set("bias_term", true);
    lp.set("axis", 1);
    lp.blobs.push_back(Row(scale));
    lp.blobs.push_back(Row(shift));
    return Add("Scale", lp, {in}, Wide(in.shape));
  }
  if (op == "Activation" || op == "LeakyReLU") {
    const Value& in = Data(0);
    const std::string act = a.Text("act_type", op == "Activation" ? "" : "leaky");
    cv::dnn::LayerParams lp;
    if (op == "LeakyReLU") {
      if (act != "leaky") Fail(a.Where("act_type") + ": " + act + " is not supported");
      lp.set("negative_slope", static_cast<float>(a.Number("slope", 0.25)));
      return Add("ReLU", lp, {in}, Wide(in.shape));
    }
    // BNLL is the dnn module's name for log(1 + exp(x)), the function MXNet calls softrelu.
    static const std::map<std::string, std::string> kTypes = {
        {"relu", "ReLU"}, {"sigmoid", "Sigmoid"}, {"tanh", "TanH"}, {"softrelu", "BNLL"}};
    auto it = kTypes.find(act);
    if (it == kTypes.end()) Fail(a.Where("act_type") + ": '" + act + "' is not supported");
    return Add(it->second, lp, {in}, Wide(in.shape));
  }
  // No layer is added: the node shares the Value of its operand, so later readers connect straight
  // to the layer that produced it. Further inputs are not looked at.
  if (op == "Dropout" || op == "_copy" || op == "identity" || op == "BlockGrad")
    return Data(0);  // inference: identity
  if (op == "UpSampling") {
    const Value& in = Data(0);
    Need4(in, n);
    const int scale = a.Int("scale", 0);
    if (scale < 1) Fail(a.Where("scale") + " must be at least 1");
    const std::string type = a.Text("sample_type", "nearest");
    const int64_t S = scale;
    const std::vector<int64_t> shape = {in.shape[0], in.shape[1], in.shape[2] * S, in.shape[3] * S};
    if (type == "nearest") {
      if (a.Int("num_args", 1) != 1) Fail(a.Where("num_args") + ": one input is supported");
      cv::dnn::LayerParams lp;
      lp.set("interpolation", "nearest");
      lp.set("zoom_factor", scale);
      return Add("Resize", lp, {in}, shape);
    }
    if (type != "bilinear") Fail(a.Where("sample_type") + ": " + type);
    // Bilinear upsampling is a grouped deconvolution with a learnt (usually bilinear) kernel, one per
    // channel: computed directly by a layer of our own (GroupedUpsampleLayer.h).
    // The kernel side grows with the scale: bounded here before it enters the weights' shape.
    if (shape[2] > kMaxDimension || shape[3] > kMaxDimension)
      Fail("UpSampling '" + n.name + "' gives the shape " + ShapeText(shape) + ", a side beyond " +
           std::to_string(kMaxDimension));
    // These choices make the deconvolution enlarge by exactly the scale. Scale 2 gives kernel 4
    // and pad 1, so n becomes 2 * (n - 1) + 4 - 2 = 2n; scale 3 gives kernel 5 and pad 1, so n
    // becomes 3 * (n - 1) + 5 - 2 = 3n.
    const int channels = in.shape[1], k = 2 * scale - scale % 2, pad = (scale - 1 + 1) / 2;
    const int filters = a.Int("num_filter", channels);
    if (filters != channels) Fail(a.Where("num_filter") + " must equal the channel count");
    const NDArrayData& w = Param(1, {channels, 1, k, k});
    // Has to precede Add, since the dnn module can only instantiate a custom layer type that has
    // been registered with it.
    RegisterGroupedUpsample();
    cv::dnn::LayerParams lp;
    lp.set("stride", scale);
    lp.set("pad", pad);
    lp.set("kernel", k);
    lp.blobs.push_back(ToMat(w));
    const std::vector<int64_t> s = {in.shape[0], channels, S * (in.shape[2] - 1) + k - 2 * pad,
                                    S * (in.shape[3] - 1) + k - 2 * pad};
    return Add(kGroupedUpsampleType, lp, {in}, s);
  }
  if (op == "Concat" || op == "concat") {
    const int count = a.Int("num_args", static_cast<int>(n.inputs.size()));
    if (count < 1 || count != static_cast<int>(n.inputs.size()))
      Fail(a.Where("num_args") + " differs from the inputs");
    std::vector<Value> ins;
    for (int k = 0; k < count; ++k) ins.push_back(Data(k));
    int axis = a.Int("dim", 1);
    const int dims = static_cast<int>(ins[0].shape.size());
    if (axis < 0) axis += dims;
    if (axis < 0 || axis >= dims) Fail(a.Where("dim") + " out of range");
    std::vector<int64_t> shape = Wide(ins[0].shape);
    // Starts the sum at zero because the loop visits the first input too. (1, 64, 28, 28) and (1,
    // 32, 28, 28) joined on axis 1 give (1, 96, 28, 28).
    shape[axis] = 0;
    for (const Value& v : ins) {
      const std::vector<int64_t> s = Wide(v.shape);
      if (s.size() != shape.size()) Fail("Concat '" + n.name + "': inputs of different rank");
      for (int d = 0; d < dims; ++d)
        if (d != axis && s[d] != shape[d])
          Fail("Concat '" + n.name + "': input shapes " + ShapeText(s) + " and " + ShapeText(ins[0].shape) +
               " differ");
      shape[axis] += s[axis];  // at most 2^24 per input: the count of inputs is what may grow it
    }
    cv::dnn::LayerParams lp;
    lp.set("axis", axis);
    return Add("Concat", lp, ins, shape);
  }
  // All these spellings are one sum over two or more inputs. The broadcasting variant is accepted
  // too, but only while the shapes are equal.
  if (op == "elemwise_add" || op == "_Plus" || op == "_plus" || op == "broadcast_add" ||
      op == "ElementWiseSum" || op == "add_n" || op == "_add") {
    std::vector<Value> ins;
    for (size_t k = 0; k < n.inputs.size(); ++k) ins.push_back(Data(k));
    if (ins.size() < 2) Fail(op + " '" + n.name + "' needs two inputs");
    for (const Value& v : ins)
      if (v.shape != ins[0].shape)
        Fail(op + " '" + n.name + "': shapes " + ShapeText(v.shape) + " and " + ShapeText(ins[0].shape) +
             " differ (broadcasting over unequal shapes is not supported)");
    cv::dnn::LayerParams lp;
    lp.set("operation", "sum");
    return Add("Eltwise", lp, ins, Wide(ins[0].shape));
  }
  if (op == "Crop") {
    const Value& in = Data(0);
    Need4(in, n);
    const int count = a.Int("num_args", static_cast<int>(n.inputs.size()));
    std::vector<int> hw = a.Pair("h_w", 0);
    if (count == 2) {
      // The second input lends only its height and width, so it is read with Get and never
      // connected to the layer. Falling back to inputs[0] keeps the lookup in range until the next
      // line reports the missing input.
      const Value& like = Get(n.inputs.size() > 1 ? n.inputs[1] : n.inputs[0]);
      if (n.inputs.size() < 2 || like.shape.size() != 4) Fail("Crop '" + n.name + "': crop_like must be 4-D");
      hw = {like.shape[2], like.shape[3]};
    } else if (count != 1) {
      Fail(a.Where("num_args") + " must be 1 or 2");
    }
    std::vector<int> offset = a.Pair("offset", 0);
    // Odd margins round down: cropping 10 to 7 starts at 1. A crop larger than the input can still
    // get offset 0 here, as (4 - 5) / 2 is 0, so the range test below is what rejects it.
    if (a.Bool("center_crop", false)) offset = {(in.shape[2] - hw[0]) / 2, (in.shape[3] - hw[1]) / 2};
    for (int k = 0; k < 2; ++k)
      if (hw[k] <= 0 || offset[k] < 0 || int64_t(offset[k]) + hw[k] > in.shape[2 + k])
        Fail("Crop '" + n.name + "': the crop leaves the input");
    return Slice(in, {0, 0, offset[0], offset[1]}, {in.shape[0], in.shape[1], hw[0], hw[1]});
  }
  if (op == "slice" || op == "slice_axis" || op == "crop") {
    const Value& in = Data(0);
    const int dims = static_cast<int>(in.shape.size());
    std::vector<int> begin(dims, 0), end = in.shape;
    // Turns one MXNet index into a position in [0, size]: None is the start or the end of the
    // dimension, negatives count from the end and overshoot is clamped. On a side of 10, begin -3
    // and end None become 7 and 10, which selects 3 entries.
    auto clampIndex = [&](int v, int d, bool isEnd) {
      if (v == INT32_MIN) return isEnd ? in.shape[d] : 0;
      if (v < 0) v += in.shape[d];
      return std::clamp(v, 0, in.shape[d]);
    };
    if (op == "slice_axis") {
      int axis = a.Int("axis", 0);
      if (axis < 0) axis += dims;
      if (axis < 0 || axis >= dims) Fail(a.Where("axis") + " out of range");
      const std::vector<int> b = a.Tuple("begin", {0}), e = a.Tuple("end", {INT32_MIN});
      if (b.size() != 1 || e.size() != 1) Fail(a.Where("begin") + " / end must be single values");
      begin[axis] = clampIndex(b[0], axis, false);
      end[axis] = clampIndex(e[0], axis, true);
    } else {
      const std::vector<int> b = a.Tuple("begin", {}), e = a.Tuple("end", {}), step = a.Tuple("step", {});
      if (b.size() != e.size() || static_cast<int>(b.size()) > dims)
        Fail(a.Where("begin") + " and end do not match");
      for (int s : step)
        if (s != 1 && s != INT32_MIN) Fail(a.Where("step") + ": steps other than 1 are not supported");
      // Dimensions beyond those listed keep begin 0 and their full extent, so a slice may name
      // only the leading ones.
      for (size_t d = 0; d < b.size(); ++d) {
        begin[d] = clampIndex(b[d], static_cast<int>(d), false);
        end[d] = clampIndex(e[d], static_cast<int>(d), true);
      }
    }
    std::vector<int> size(dims);
    for (int d = 0; d < dims; ++d) {
      size[d] = end[d] - begin[d];
      if (size[d] <= 0) Fail(op + " '" + n.name + "' selects nothing");
    }
    return Slice(in, begin, size);
  }
  if (op == "softmax") return Softmax(Data(0), a.Int("axis", -1));
  if (op == "SoftmaxActivation") {
    const Value& in = Data(0);
    // On a 2-D input both modes normalise over axis 1, so the mode matters only for higher ranks.
    if (a.Text("mode", "instance") == "channel" || in.shape.size() == 2) return Softmax(in, 1);
    Fail("SoftmaxActivation '" + n.name + "': instance mode over more than two dimensions is not supported");
  }
  if (op == "SoftmaxOutput" || op == "Softmax") {
    // Only the data operand is read. The label variable that usually follows it can therefore lack
    // a parameter without failing the build.
    const Value& in = Data(0);
    if (a.Bool("multi_output", false) || in.shape.size() == 2) return Softmax(in, 1);
    Fail(op + " '" + n.name + "': without multi_output only 2-D inputs are supported");
  }
  Fail("operator '" + op + "' (node '" + n.name + "') is not supported");
}

}  // namespace

// On failure, out may hold a partly built network and should not be used; error is written only in
// that case. The cv::Exception handler must stay ahead of the std::exception one, its base class,
// or its message would lose the dnn prefix.
bool BuildNet(const SymbolGraph& graph, const NamedArrays& params, const std::string& inputName,
              const std::vector<int>& inputShape, BuiltNet& out, std::string& error)
{
  try {
    Builder(graph, params, out).Run(inputName, inputShape);
    return true;
  } catch (const BuildError& e) {
    error = e.message;
  } catch (const cv::Exception& e) {
    error = std::string("the dnn module refused the network: ") + e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

}  // namespace quormx
