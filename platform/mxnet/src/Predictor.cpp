// The predictor: parses the symbol and the parameter list, builds the dnn network for the one input shape
// given at creation, and runs it. Every entry point catches everything: a failure is -1 and a reason.
#include <cstring>
#include <map>
#include <memory>

#include <opencv2/core/utility.hpp>

#include "Executor.h"
#include "LastError.h"
#include "MXNetExecution.h"
#include "MXNetPredict.h"
#include "NetBuilder.h"

namespace quormx {

namespace {
// The reason is kept per thread, so a failure in another thread cannot overwrite the one a caller
// is about to read. The successful paths here leave it alone, so the text means something only
// after a call has returned -1.
thread_local std::string t_lastError;

// One creation prepares two ways to run the same network: the predictor's own layers in own and
// the dnn network in built. Both read the one input blob; reference picks which runs, and the
// output and figures calls look at the same flag to find the matching results. The caller holds a
// raw pointer to this object from MXPredCreate until MXPredFree.
struct Predictor {
  BuiltNet built;
  std::string inputName;
  cv::Mat input;   // N-D blob of the input shape
  // Filled on the dnn path alone; the own layers keep their result inside own, which is why
  // MXPredGetOutput has two sources.
  cv::Mat output;  // of the dnn network
  // Cleared when a pass starts and when the execution is switched, set once a pass has succeeded.
  // Setting a new input does not touch it.
  bool outputValid = false;
  // A copy in the caller's integer type, because MXPredGetOutputShape hands out a pointer into it.
  // It must not change after creation.
  std::vector<mx_uint> outputShape;
  Executor own;
  bool ownBuilt = false;  // the network is within the predictor's own layers
  // Why own.Build declined; kept so that a later request for the own layers can be answered with
  // the reason.
  std::string ownRefusal;
  bool reference = false;             // the dnn network runs
  std::vector<LayerFigures> figures;  // of the last pass, in the builder's order
};

// The per-layer figures of the dnn network's last pass, matched to the builder's layers by name.
void DnnFigures(Predictor& p)
{
  std::vector<double> ticks;
  p.built.net.getPerfProfile(ticks);
  const std::vector<std::string> names = p.built.net.getLayerNames();
  std::map<std::string, double> byName;
  // Times and names are paired by position, up to the shorter list. Ticks become milliseconds: at
  // 1e9 ticks a second, 2500000 ticks give 2.5.
  for (size_t i = 0; i < ticks.size() && i < names.size(); ++i)
    byName[names[i]] = ticks[i] * 1000.0 / cv::getTickFrequency();
  for (LayerFigures& f : p.figures) {
    auto it = byName.find(f.name);
    // A layer the dnn network does not list by that name gets 0, not the time of an earlier pass.
    f.milliseconds = it == byName.end() ? 0.0 : it->second;
  }
}

// Returns -1 so that an entry point can record the reason and leave in one statement.
int Failed(const std::string& message)
{
  SetLastError(message);
  return -1;
}

size_t Count(const std::vector<int>& shape)
{
  // An empty shape counts as 0 values, not as the empty product 1. {1, 5, 2, 2} gives 20.
  size_t n = shape.empty() ? 0 : 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace

void SetLastError(const std::string& message) { t_lastError = message; }

}  // namespace quormx

using namespace quormx;

extern "C" {

// The pointer goes into this thread's string, so the next failure on the thread may invalidate it;
// copy the text to keep it.
const char* MXGetLastError() { return t_lastError.c_str(); }

int MXPredCreate(const char* symbol_json_str, const void* param_bytes, int param_size, int dev_type,
                 int dev_id, mx_uint num_input_nodes, const char** input_keys,
                 const mx_uint* input_shape_indptr, const mx_uint* input_shape_data, PredictorHandle* out)
{
  try {
    // Checked before all else, because the handle is cleared next: from there on a refused
    // creation leaves the caller with null.
    if (out == nullptr) return Failed("MXPredCreate: no place for the handle");
    *out = nullptr;
    if (symbol_json_str == nullptr) return Failed("MXPredCreate: no symbol text");
    // Zero bytes pass this test even with a null pointer; ReadParams decides what an empty list
    // means.
    if (param_size < 0 || (param_bytes == nullptr && param_size > 0))
      return Failed("MXPredCreate: bad parameter bytes");
    if (dev_type != 1)
      return Failed("MXPredCreate: device type " + std::to_string(dev_type) +
                    " is not available (processor only)");
    if (dev_id != 0) return Failed("MXPredCreate: device id " + std::to_string(dev_id) + " is not available");
    // The order matters: the count and the array are tested before input_keys[0] is read.
    if (num_input_nodes != 1 || input_keys == nullptr || input_keys[0] == nullptr ||
        input_shape_indptr == nullptr || input_shape_data == nullptr)
      return Failed("MXPredCreate: exactly one named input with a shape is supported");
    // The two offsets bound the input's part of input_shape_data: {0, 4} means entries 0 to 3. One
    // to eight dimensions are taken.
    if (input_shape_indptr[0] != 0 || input_shape_indptr[1] < 1 || input_shape_indptr[1] > 8)
      return Failed("MXPredCreate: malformed input shape");
    std::vector<int> shape;
    for (mx_uint i = input_shape_indptr[0]; i < input_shape_indptr[1]; ++i) {
      // Each side lies in 1 to 1048576, so the cast to int below cannot overflow. The product of
      // the sides is not bounded here.
      if (input_shape_data[i] == 0 || input_shape_data[i] > (1u << 20))
        return Failed("MXPredCreate: input shape out of range");
      shape.push_back(static_cast<int>(input_shape_data[i]));
    }
    SymbolGraph graph;
    std::string error;
    if (!ParseSymbol(symbol_json_str, graph, error)) return Failed("MXPredCreate: " + error);
    NamedArrays params;
    if (!ReadParams(param_bytes, static_cast<size_t>(param_size), params, error))
      return Failed("MXPredCreate: parameter file: " + error);
    // Owned by the unique_ptr until release, so a refusal or an exception below frees the
    // half-made predictor.
    auto p = std::make_unique<Predictor>();
    p->inputName = input_keys[0];
    if (!BuildNet(graph, params, p->inputName, shape, p->built, error))
      return Failed("MXPredCreate: " + error);
    // Set up even when the own layers will run, since QuorMXPredSetReference may switch to the dnn
    // network later.
    p->built.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    p->built.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // Starts as zeros, so a forward pass before MXPredSetInput has defined input.
    p->input = cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(0));
    for (int d : p->built.outputShape) p->outputShape.push_back(static_cast<mx_uint>(d));
    // A refusal here does not fail the creation: the predictor runs the dnn network instead.
    p->ownBuilt = p->own.Build(p->built, p->ownRefusal);
    p->reference = !p->ownBuilt;
    if (p->ownBuilt) {
      p->figures = p->own.Layers();
    } else {
      std::vector<std::vector<int>> shapes(1, shape);
      // Output shape by layer id, with 0 standing for the network's input. The loop relies on a
      // layer coming after the layers it reads; otherwise byId would yield an empty shape.
      std::map<int, std::vector<int>> byId = {{0, shape}};
      for (const LayerRecord& r : p->built.layers) {
        std::vector<std::vector<int>> ins;
        for (const auto& in : r.inputs) ins.push_back(byId[in.first]);
        byId[r.id] = r.shape;
        // The time stays 0 until DnnFigures fills it after a dnn pass.
        p->figures.push_back({r.name, r.type, 0.0, LayerMultiplyAdds(r, ins)});
      }
    }
    *out = p.release();
    return 0;
  } catch (const std::exception& e) {
    return Failed(std::string("MXPredCreate: ") + e.what());
  } catch (...) {
    return Failed("MXPredCreate: unknown failure");
  }
}

int MXPredSetInput(PredictorHandle handle, const char* key, const mx_float* data, mx_uint size)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || key == nullptr || data == nullptr) return Failed("MXPredSetInput: null argument");
  if (p->inputName != key) return Failed(std::string("MXPredSetInput: no input named ") + key);
  // The size counts values, not bytes, and must match exactly: a 1 x 3 x 2 x 2 input takes 12.
  if (size != p->input.total())
    return Failed("MXPredSetInput: " + std::to_string(size) + " values for an input of " +
                  std::to_string(p->input.total()));
  // The values are copied, so the caller may reuse its buffer after the call.
  std::memcpy(p->input.ptr<float>(), data, size * sizeof(float));
  return 0;
}

int MXPredForward(PredictorHandle handle)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr) return Failed("MXPredForward: null predictor");
  try {
    // Cleared first, so a pass that fails midway does not leave the previous output readable as
    // its own.
    p->outputValid = false;
    if (!p->reference) {
      p->own.Forward(p->input.ptr<float>());
      p->outputValid = true;
      return 0;
    }
    p->built.net.setInput(p->input, p->inputName);
    cv::Mat result = p->built.net.forward(p->built.outputName);
    std::vector<int> got(result.size.p, result.size.p + result.dims);
    // Only the number of values is compared: a result of {1, 5} passes for an expected {1, 5, 1,
    // 1}, and the caller is still told the builder's shape.
    if (Count(got) != Count(p->built.outputShape))
      return Failed("MXPredForward: the network gave " + std::to_string(Count(got)) + " values, " +
                    std::to_string(Count(p->built.outputShape)) + " expected");
    // MXPredGetOutput copies in one block, so a result with gaps between its rows is packed first.
    p->output = result.isContinuous() ? result : result.clone();
    DnnFigures(*p);
    p->outputValid = true;
    return 0;
  } catch (const std::exception& e) {
    return Failed(std::string("MXPredForward: ") + e.what());
  }
}

int MXPredGetOutputShape(PredictorHandle handle, mx_uint index, mx_uint** shape_data, mx_uint* shape_ndim)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || shape_data == nullptr || shape_ndim == nullptr)
    return Failed("MXPredGetOutputShape: null argument");
  // The shape is known from creation, so no forward pass is needed. The pointer handed out belongs
  // to the predictor and ends with it.
  if (index != 0) return Failed("MXPredGetOutputShape: the network has one output");
  *shape_data = p->outputShape.data();
  *shape_ndim = static_cast<mx_uint>(p->outputShape.size());
  return 0;
}

int MXPredGetOutput(PredictorHandle handle, mx_uint index, mx_float* data, mx_uint size)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || data == nullptr) return Failed("MXPredGetOutput: null argument");
  if (index != 0) return Failed("MXPredGetOutput: the network has one output");
  if (!p->outputValid) return Failed("MXPredGetOutput: no forward pass has succeeded");
  // The current mode tells where the output lies; this holds because a change of mode clears
  // outputValid.
  const size_t total = p->reference ? p->output.total() : p->own.OutputCount();
  if (size != total)
    return Failed("MXPredGetOutput: " + std::to_string(size) + " values asked, the output has " +
                  std::to_string(total));
  if (p->reference)
    std::memcpy(data, p->output.ptr<float>(), size * sizeof(float));
  else
    p->own.CopyOutput(data, size);
  return 0;
}

int QuorMXPredSetReference(PredictorHandle handle, int reference)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr) return Failed("QuorMXPredSetReference: null predictor");
  // Only the way back to the own layers can be refused; the dnn network is there for each created
  // predictor.
  if (!reference && !p->ownBuilt) return Failed("QuorMXPredSetReference: " + p->ownRefusal);
  // The result of one execution must not be read as the other's. Choosing the mode already in use
  // keeps the output.
  if (p->reference != (reference != 0)) p->outputValid = false;
  p->reference = reference != 0;
  return 0;
}

int QuorMXPredGetReference(PredictorHandle handle, int* reference)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || reference == nullptr) return Failed("QuorMXPredGetReference: null argument");
  *reference = p->reference ? 1 : 0;
  return 0;
}

int QuorMXPredGetLayerCount(PredictorHandle handle, mx_uint* count)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || count == nullptr) return Failed("QuorMXPredGetLayerCount: null argument");
  *count = static_cast<mx_uint>((p->reference ? p->figures : p->own.Layers()).size());
  return 0;
}

int QuorMXPredGetLayer(PredictorHandle handle, mx_uint index, const char** name, const char** type,
                       double* milliseconds, double* multiplyAdds)
{
  auto* p = static_cast<Predictor*>(handle);
  if (p == nullptr || name == nullptr || type == nullptr || milliseconds == nullptr ||
      multiplyAdds == nullptr)
    return Failed("QuorMXPredGetLayer: null argument");
  // The own layers keep their figures; the dnn network's are gathered after each of its passes.
  const std::vector<LayerFigures>& figures = p->reference ? p->figures : p->own.Layers();
  if (index >= figures.size()) return Failed("QuorMXPredGetLayer: no layer " + std::to_string(index));
  // The name and type pointers go into the predictor's own records. DnnFigures changes only the
  // times, so a dnn pass leaves these pointers valid.
  const LayerFigures& f = figures[index];
  *name = f.name.c_str();
  *type = f.type.c_str();
  *milliseconds = f.milliseconds;
  *multiplyAdds = f.multiplyAdds;
  return 0;
}

int MXPredFree(PredictorHandle handle)
{
  // Deleting null does nothing. Shape, name and type pointers handed out earlier end here too.
  delete static_cast<Predictor*>(handle);
  return 0;
}

}  // extern "C"
