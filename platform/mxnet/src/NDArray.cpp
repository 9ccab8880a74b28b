// NDArrays in processor memory and the channel argmax.
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LastError.h"
#include "MXNetPredict.h"

namespace {

// What an NDArrayHandle points to. data is dense in row-major order and holds the product of
// shape, or nothing when there are no dimensions; the copy functions rely on its size.
struct NDArray {
  std::vector<mx_uint> shape;
  std::vector<float> data;
};

struct Operator {
  const char* name;
};
// Its address is the operator's handle: NNGetOpHandle hands it out and MXImperativeInvoke compares
// against it.
const Operator kArgmaxChannel = {"argmax_channel"};

// Backs the handle list that MXImperativeInvoke returns, one per thread. It holds handles without
// owning the arrays.
thread_local std::vector<NDArrayHandle> t_outputs;

// Stores the reason and yields the -1 that every failing entry point returns.
int Failed(const std::string& message)
{
  quormx::SetLastError(message);
  return -1;
}

// A copy of millions of floats (a score plane per class of a frame) in pieces on all workers.
void Copy(float* to, const float* from, size_t count)
{
  constexpr size_t kPiece = size_t(1) << 16;
  if (count <= kPiece) {
    std::memcpy(to, from, count * sizeof(float));
    return;
  }
  // Rounded up, so the last piece may be short: 100000 floats make 2 pieces, the second with
  // 34464.
  const int pieces = static_cast<int>((count + kPiece - 1) / kPiece);
  cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& r) {
    // A worker may get several neighbouring pieces and copies them in one go; min cuts the end to
    // count.
    const size_t a = r.start * kPiece, b = std::min(count, r.end * kPiece);
    std::memcpy(to + a, from + a, (b - a) * sizeof(float));
  });
}

}  // namespace

extern "C" {

int MXNDArrayCreate(const mx_uint* shape, mx_uint ndim, int dev_type, int dev_id, int /*delay_alloc*/,
                    NDArrayHandle* out)
{
  if (out == nullptr || (shape == nullptr && ndim > 0) || ndim > 8)
    return Failed("MXNDArrayCreate: bad arguments");
  *out = nullptr;
  if (dev_type != 1 || dev_id != 0)
    return Failed("MXNDArrayCreate: device " + std::to_string(dev_type) + ":" + std::to_string(dev_id) +
                  " is not available (processor only)");
  // No dimensions gives an empty array, not a scalar of one element.
  size_t count = ndim ? 1 : 0;
  for (mx_uint i = 0; i < ndim; ++i) {
    count *= shape[i];
    // Tested after each factor: the count so far is at most 2^31 and a dimension is below 2^32, so
    // a 64-bit product cannot wrap before the test.
    if (count > (size_t(1) << 31)) return Failed("MXNDArrayCreate: array too large");
  }
  try {
    auto* a = new NDArray;
    a->shape.assign(shape, shape + ndim);
    a->data.assign(count, 0.f);
    *out = a;
    return 0;
  } catch (const std::exception& e) {
    return Failed(std::string("MXNDArrayCreate: ") + e.what());
  }
}

// size counts elements, as MXNet's does.
int MXNDArraySyncCopyFromCPU(NDArrayHandle handle, const void* data, size_t size)
{
  auto* a = static_cast<NDArray*>(handle);
  if (a == nullptr || (data == nullptr && size > 0)) return Failed("MXNDArraySyncCopyFromCPU: null argument");
  // Only whole-array copies are accepted; nothing is written on a mismatch.
  if (size != a->data.size()) return Failed("MXNDArraySyncCopyFromCPU: size differs from the array's");
  if (size) Copy(a->data.data(), static_cast<const float*>(data), size);
  return 0;
}

int MXNDArraySyncCopyToCPU(NDArrayHandle handle, void* data, size_t size)
{
  auto* a = static_cast<NDArray*>(handle);
  if (a == nullptr || (data == nullptr && size > 0)) return Failed("MXNDArraySyncCopyToCPU: null argument");
  if (size != a->data.size()) return Failed("MXNDArraySyncCopyToCPU: size differs from the array's");
  if (size) Copy(static_cast<float*>(data), a->data.data(), size);
  return 0;
}

// The returned pointer refers to the array's own shape, so it is valid only until the array is
// freed.
int MXNDArrayGetShape(NDArrayHandle handle, mx_uint* out_dim, const mx_uint** out_pdata)
{
  auto* a = static_cast<NDArray*>(handle);
  if (a == nullptr || out_dim == nullptr || out_pdata == nullptr)
    return Failed("MXNDArrayGetShape: null argument");
  *out_dim = static_cast<mx_uint>(a->shape.size());
  *out_pdata = a->shape.data();
  return 0;
}

// A null handle is accepted, since deleting null does nothing.
int MXNDArrayFree(NDArrayHandle handle)
{
  delete static_cast<NDArray*>(handle);
  return 0;
}

int NNGetOpHandle(const char* op_name, AtomicSymbolCreator* op_out)
{
  if (op_name == nullptr || op_out == nullptr) return Failed("NNGetOpHandle: null argument");
  if (std::string(op_name) != kArgmaxChannel.name)
    return Failed(std::string("NNGetOpHandle: operator '") + op_name + "' is not available");
  *op_out = const_cast<Operator*>(&kArgmaxChannel);
  return 0;
}

// Writes, for each position, the index of its largest channel as a float. With *num_outputs at 0
// it allocates the result; with 1 it fills the caller's array, which must already have the right
// shape.
int MXImperativeInvoke(AtomicSymbolCreator creator, int num_inputs, NDArrayHandle* inputs, int* num_outputs,
                       NDArrayHandle** outputs, int num_params, const char** /*param_keys*/,
                       const char** /*param_vals*/)
{
  if (creator != &kArgmaxChannel) return Failed("MXImperativeInvoke: unknown operator");
  if (num_inputs != 1 || inputs == nullptr || inputs[0] == nullptr || num_outputs == nullptr ||
      outputs == nullptr)
    return Failed("MXImperativeInvoke: argmax_channel takes one input");
  if (num_params != 0) return Failed("MXImperativeInvoke: argmax_channel takes no parameters");
  const auto* in = static_cast<const NDArray*>(inputs[0]);
  if (in->shape.size() < 2 || in->shape[1] == 0)
    return Failed("MXImperativeInvoke: argmax_channel needs (N, C, ...)");
  // The input shape without its channel axis: (2, 3, 40, 50) gives (2, 40, 50) and inner = 2000. A
  // plain (N, C) input gives (N) and inner = 1.
  std::vector<mx_uint> shape = {in->shape[0]};
  size_t inner = 1;
  for (size_t d = 2; d < in->shape.size(); ++d) {
    shape.push_back(in->shape[d]);
    inner *= in->shape[d];
  }
  NDArray* result = nullptr;
  if (*num_outputs == 0) {
    NDArrayHandle h = nullptr;
    if (MXNDArrayCreate(shape.data(), static_cast<mx_uint>(shape.size()), 1, 0, 0, &h) != 0) return -1;
    result = static_cast<NDArray*>(h);
    // The next allocating call on this thread overwrites this list but does not free the array,
    // which the caller releases with MXNDArrayFree.
    t_outputs.assign(1, h);
    *outputs = t_outputs.data();
    *num_outputs = 1;
  } else {
    if (*num_outputs != 1 || *outputs == nullptr || (*outputs)[0] == nullptr)
      return Failed("MXImperativeInvoke: argmax_channel has one output");
    result = static_cast<NDArray*>((*outputs)[0]);
    // The required shape has one dimension fewer than the input, so the output can never be the
    // input array itself.
    if (result->shape != shape) return Failed("MXImperativeInvoke: output of the wrong shape");
  }
  const size_t channels = in->shape[1];
  // Pieces of pixels on all workers; within a piece a running maximum plane by plane, so that the first
  // channel wins on equal values.
  constexpr size_t kPiece = 1024;
  // Pieces per batch item. If inner is 0 this is 0 too, the range below is empty and the divisions
  // by pieces never run.
  const size_t pieces = (inner + kPiece - 1) / kPiece;
  cv::parallel_for_(cv::Range(0, static_cast<int>(in->shape[0] * pieces)), [&](const cv::Range& r) {
    float best[kPiece];
    for (int job = r.start; job < r.end; ++job) {
      // For inner = 2000 there are 2 pieces per item; job 3 is item 1, offset 1024, with 976
      // pixels left.
      const size_t n = job / pieces, p0 = (job % pieces) * kPiece, count = std::min(kPiece, inner - p0);
      const float* src = in->data.data() + n * channels * inner + p0;
      float* dst = result->data.data() + n * inner + p0;
      // Channel 0 is the starting maximum and index 0 the starting answer, so the loop begins at
      // channel 1.
      std::copy(src, src + count, best);
      std::fill(dst, dst + count, 0.f);
      for (size_t c = 1; c < channels; ++c) {
        const float* plane = src + c * inner;
        for (size_t i = 0; i < count; ++i) {
          // Strictly larger, so a tie keeps the earlier channel. A NaN compares false: in a later
          // channel it never wins, in channel 0 it is never replaced.
          const bool larger = plane[i] > best[i];
          best[i] = larger ? plane[i] : best[i];
          dst[i] = larger ? static_cast<float>(c) : dst[i];
        }
      }
    }
  });
  return 0;
}

}  // extern "C"
