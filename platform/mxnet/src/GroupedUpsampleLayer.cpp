/*
 * Registers a dnn layer that enlarges each channel of an n x c x h x w blob with that channel's
 * own k x k kernel. The output shape comes from stride, pad and kernel size; the forward pass then
 * gathers: for each output pixel it sums the input pixels whose kernel footprint covers it. The
 * row and column contributions are listed once per pass and only read by the workers. Registration
 * must run before a network with this layer type is created.
 */
#include "GroupedUpsampleLayer.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include <mutex>
#include <vector>

namespace quormx {

// Must spell the same name as the first argument of the registration macro below, which turns that
// token into the type string.
const char* const kGroupedUpsampleType = "QuorGroupedUpsample";

namespace {

class GroupedUpsampleLayer : public cv::dnn::Layer {
public:
  explicit GroupedUpsampleLayer(const cv::dnn::LayerParams& p)
      : cv::dnn::Layer(p),
        m_stride(p.get<int>("stride")),
        m_pad(p.get<int>("pad")),
        m_kernel(p.get<int>("kernel"))
  {
    // Takes over the layer's name, type and blobs; forward reads its kernels from blobs[0].
    setParamsFrom(p);
  }
  // The factory function that the registration macro's creator calls.
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& p)
  {
    return cv::makePtr<GroupedUpsampleLayer>(p);
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int,
                       std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override
  {
    const cv::dnn::MatShape& in = inputs[0];
    outputs.assign(1, cv::dnn::MatShape{in[0], in[1], Size(in[2]), Size(in[3])});
    // False means not in place: forward still reads the input while it writes the output.
    return false;
  }

  void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
               cv::OutputArrayOfArrays) override
  {
    std::vector<cv::Mat> inputs, outputs;
    inputsArr.getMatVector(inputs);
    outputsArr.getMatVector(outputs);
    const cv::Mat& in = inputs[0];
    cv::Mat& out = outputs[0];
    const cv::Mat& weights = blobs[0];  // channels x 1 x k x k
    const int n = in.size[0], c = in.size[1], h = in.size[2], w = in.size[3];
    const int oh = out.size[2], ow = out.size[3], k = m_kernel;
    // Per output row (column): the input rows (columns) that reach it and the kernel row (column) between.
    struct Tap {
      int from, kernel;
    };
    // CSR-style lists: the taps of output o are list[first[o]] up to list[first[o + 1]]. With
    // stride 2, pad 1, kernel 4 and 3 inputs, output 2 gets kk = 3 - 2i, so input 0 with kernel
    // index 3 and input 1 with index 1; output 0 has one tap only.
    auto taps = [&](int outSize, int inSize, std::vector<int>& first, std::vector<Tap>& list) {
      first.assign(outSize + 1, 0);
      list.clear();
      for (int o = 0; o < outSize; ++o) {
        first[o] = static_cast<int>(list.size());
        for (int i = 0; i < inSize; ++i) {
          const int kk = o + m_pad - i * m_stride;
          if (kk >= 0 && kk < k) list.push_back(Tap{i, kk});
        }
      }
      first[outSize] = static_cast<int>(list.size());
    };
    std::vector<int> rowFirst, colFirst;
    std::vector<Tap> rows, cols;
    taps(oh, h, rowFirst, rows);
    taps(ow, w, colFirst, cols);
    // One job is one output row of one plane, so no two jobs write the same memory. With oh = 6,
    // job 8 is row 2 of plane 1.
    cv::parallel_for_(cv::Range(0, n * c * oh), [&](const cv::Range& r) {
      for (int job = r.start; job < r.end; ++job) {
        // The modulo lets every batch item use the same c kernels.
        const int plane = job / oh, y = job % oh, channel = plane % c;
        const float* src = in.ptr<float>() + static_cast<size_t>(plane) * h * w;
        const float* kern = weights.ptr<float>() + static_cast<size_t>(channel) * k * k;
        float* dst = out.ptr<float>() + (static_cast<size_t>(plane) * oh + y) * ow;
        for (int x = 0; x < ow; ++x) {
          float sum = 0.f;
          for (int a = rowFirst[y]; a < rowFirst[y + 1]; ++a)
            for (int b = colFirst[x]; b < colFirst[x + 1]; ++b)
              sum += kern[rows[a].kernel * k + cols[b].kernel] * src[rows[a].from * w + cols[b].from];
          dst[x] = sum;
        }
      }
    });
  }

private:
  // Output extent along one axis: stride 2, kernel 4, pad 1 turn 3 into 2 * 2 + 4 - 2 = 6.
  int Size(int in) const { return m_stride * (in - 1) + m_kernel - 2 * m_pad; }
  int m_stride, m_pad, m_kernel;
};

}  // namespace

void RegisterGroupedUpsample()
{
  static std::once_flag once;
  std::call_once(once, [] { CV_DNN_REGISTER_LAYER_CLASS(QuorGroupedUpsample, GroupedUpsampleLayer); });
}

}  // namespace quormx
