// The network of the fitted models, written with the predictor's symbol writer.
#include <cmath>
#include <random>

#include "SegModel.h"
#include "SegModelInternal.h"

namespace quorseg {

namespace {

using Attr = std::map<std::string, std::string>;

quormx::NDArrayData Array(std::vector<int64_t> shape, std::vector<float> data)
{
  return {std::move(shape), std::move(data)};
}

// MXNet's bilinear upsampling kernel for a factor: kernel 2 s - s mod 2, one plane a channel.
quormx::NDArrayData BilinearKernel(int channels, int scale)
{
  const int k = 2 * scale - scale % 2;
  const double f = std::ceil(k / 2.0), c = (2 * f - 1 - static_cast<int>(f) % 2) / (2 * f);
  std::vector<float> w(static_cast<size_t>(channels) * k * k);
  for (size_t i = 0; i < w.size(); ++i) {
    const int x = static_cast<int>(i % k), y = static_cast<int>((i / k) % k);
    w[i] = static_cast<float>((1 - std::fabs(x / f - c)) * (1 - std::fabs(y / f - c)));
  }
  return Array({channels, 1, k, k}, w);
}

class Writer {
public:
  quormx::SymbolWriter sym;
  quormx::NamedArrays params;

  int Param(const std::string& name, quormx::NDArrayData a)
  {
    params.emplace_back("arg:" + name, std::move(a));
    return sym.Variable(name);
  }
  int Conv(int in, const std::string& name, int filters, int kernel, std::vector<float> w,
           std::vector<float> b, int inputs)
  {
    const int wv = Param(name + "_weight", Array({filters, inputs, kernel, kernel}, std::move(w)));
    const int bv = Param(name + "_bias", Array({filters}, std::move(b)));
    const std::string k = std::to_string(kernel);
    const std::string pad = std::to_string(kernel / 2);
    return sym.Op("Convolution", name,
                  {{"kernel", "(" + k + ", " + k + ")"},
                   {"pad", "(" + pad + ", " + pad + ")"},
                   {"num_filter", std::to_string(filters)}},
                  {in, wv, bv});
  }
  // Average over factor x factor pixels, then back to the size of `like` by bilinear upsampling.
  int Context(int in, int like, const std::string& name, int channels, int factor, int upFactor)
  {
    const std::string f = std::to_string(factor);
    const int pooled = sym.Op("Pooling", name + "_pool",
                              {{"kernel", "(" + f + ", " + f + ")"},
                               {"stride", "(" + f + ", " + f + ")"},
                               {"pool_type", "avg"},
                               {"pooling_convention", "full"}},
                              {in});
    return Upsample(pooled, like, name, channels, upFactor);
  }
  int Upsample(int in, int like, const std::string& name, int channels, int factor)
  {
    if (!kBilinearUpsampling || factor > kLargestBilinearFactor) {
      const int up =
          sym.Op("UpSampling", name + "_up",
                 {{"scale", std::to_string(factor)}, {"sample_type", "nearest"}, {"num_args", "1"}}, {in});
      return sym.Op("Crop", name + "_crop", {{"num_args", "2"}}, {up, like});
    }
    const int w = Param(name + "_up_weight", BilinearKernel(channels, factor));
    const int up = sym.Op("UpSampling", name + "_up",
                          {{"scale", std::to_string(factor)},
                           {"sample_type", "bilinear"},
                           {"num_filter", std::to_string(channels)},
                           {"num_args", "2"}},
                          {in, w});
    return sym.Op("Crop", name + "_crop", {{"num_args", "2"}}, {up, like});
  }
};

}  // namespace

int InputPlanes(ModelKind kind) { return kind == ModelKind::Scene ? 3 : 4; }
int Classes(ModelKind kind) { return kind == ModelKind::Scene ? 15 : 2; }
int Features1() { return 3 + 4 * kFixedFilters + kPositionRamps; }
int Features2(ModelKind kind) { return 3 * Classes(kind) + 3 + kFixedFilters + kPositionRamps; }

ModelFiles BuildNetwork(ModelKind kind, const FitOptions& options, const Heads& heads, int stage)
{
  Writer w;
  const int data = w.sym.Variable("data");
  const int planes = InputPlanes(kind), classes = Classes(kind);
  // The colour planes; the person model's fourth (history) plane is left out.
  const int rgb =
      planes == 3 ? data
                  : w.sym.Op("slice_axis", "colour", {{"axis", "1"}, {"begin", "0"}, {"end", "3"}}, {data});
  std::mt19937_64 rng(options.featureSeed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> cw(static_cast<size_t>(kFixedFilters) * 3 * 9), cb(kFixedFilters);
  for (float& v : cw) v = u(rng) / std::sqrt(27.f) * 2.f;
  for (float& v : cb) v = 0.5f * u(rng);
  const int conv = w.Conv(rgb, "features", kFixedFilters, 3, cw, cb, 3);
  const int a = w.sym.Op("Activation", "features_relu", {{"act_type", "relu"}}, {conv});
  const int pooled4 = w.sym.Op(
      "Pooling", "quarter",
      {{"kernel", "(4, 4)"}, {"stride", "(4, 4)"}, {"pool_type", "avg"}, {"pooling_convention", "full"}},
      {a});
  const int c4 = w.Upsample(pooled4, a, "quarter", kFixedFilters, 4);
  const int c16 = w.Context(pooled4, a, "sixteenth", kFixedFilters, 4, 16);
  // A second layer of fixed features over the quarter-size averages: texture and edges at a larger scale.
  std::vector<float> dw(static_cast<size_t>(kFixedFilters) * kFixedFilters * 9), db(kFixedFilters);
  for (float& v : dw) v = u(rng) / std::sqrt(9.f * kFixedFilters) * 2.f;
  for (float& v : db) v = 0.5f * u(rng);
  const int deep = w.Conv(pooled4, "deep", kFixedFilters, 3, dw, db, kFixedFilters);
  const int deepRelu = w.sym.Op("Activation", "deep_relu", {{"act_type", "relu"}}, {deep});
  const int d4 = w.Upsample(deepRelu, a, "deep", kFixedFilters, 4);
  // Where a pixel lies in the image, from the zero padding of the convolutions: a plane of ones, averaged
  // over 32 x 32 pixels, counts through long one-sided kernels the cells above and left of each cell
  // (up to kPositionReach); ramps of those counts, brought back to full size, let the linear heads tell the
  // ceiling at the top from the floor at the bottom.
  const int ones = w.Conv(rgb, "ones", 1, 1, std::vector<float>(3, 0.f), std::vector<float>(1, 1.f), 3);
  const int coarse = w.sym.Op(
      "Pooling", "coarse",
      {{"kernel", "(32, 32)"}, {"stride", "(32, 32)"}, {"pool_type", "avg"}, {"pooling_convention", "full"}},
      {ones});
  const int reach = kPositionReach, taps = 2 * reach + 1;
  std::vector<float> above(taps, 0.f), left(taps, 0.f);
  for (int i = 0; i < reach; ++i) above[i] = left[i] = 1.f;
  const int aw = w.Param("rows_above_weight", Array({1, 1, taps, 1}, above));
  const int rows = w.sym.Op("Convolution", "rows_above",
                            {{"kernel", "(" + std::to_string(taps) + ", 1)"},
                             {"pad", "(" + std::to_string(reach) + ", 0)"},
                             {"num_filter", "1"},
                             {"no_bias", "True"}},
                            {coarse, aw});
  const int lw = w.Param("columns_left_weight", Array({1, 1, 1, taps}, left));
  const int columns = w.sym.Op("Convolution", "columns_left",
                               {{"kernel", "(1, " + std::to_string(taps) + ")"},
                                {"pad", "(0, " + std::to_string(reach) + ")"},
                                {"num_filter", "1"},
                                {"no_bias", "True"}},
                               {coarse, lw});
  const int position = w.sym.Op("Concat", "position", {{"num_args", "2"}, {"dim", "1"}}, {rows, columns});
  // Ramps max(0, count - t) for both counts.
  std::vector<float> rw(static_cast<size_t>(kPositionRamps) * 2, 0.f), rb(kPositionRamps);
  for (int k = 0; k < kPositionRamps; ++k) {
    const int axis = k % 2, step = k / 2;
    rw[k * 2 + axis] = 1.f;
    rb[k] = -static_cast<float>(step) * 2.f;
  }
  const int ramps = w.Conv(position, "ramps", kPositionRamps, 1, rw, rb, 2);
  const int rampsRelu = w.sym.Op("Activation", "ramps_relu", {{"act_type", "relu"}}, {ramps});
  const int where = w.Upsample(rampsRelu, a, "where", kPositionRamps, 32);
  const int f1 =
      w.sym.Op("Concat", "features1", {{"num_args", "6"}, {"dim", "1"}}, {rgb, a, c4, c16, d4, where});
  if (stage == 1) return {w.sym.Json(f1), quormx::WriteParams(w.params)};

  auto head = [&](int in, const std::string& name, const std::vector<float>& weights, int inputs) {
    std::vector<float> wt(static_cast<size_t>(classes) * inputs), bias(classes);
    for (int k = 0; k < classes; ++k) {
      for (int j = 0; j < inputs; ++j) wt[k * inputs + j] = weights[k * (inputs + 1) + j];
      bias[k] = weights[k * (inputs + 1) + inputs];
    }
    return w.Conv(in, name, classes, 1, wt, bias, inputs);
  };
  const int s1 = head(f1, "scores1", *heads.first, Features1());
  const int pooled8 = w.sym.Op(
      "Pooling", "eighth",
      {{"kernel", "(8, 8)"}, {"stride", "(8, 8)"}, {"pool_type", "avg"}, {"pooling_convention", "full"}},
      {s1});
  const int v8 = w.Upsample(pooled8, s1, "eighth", classes, 8);
  const int v32 = w.Context(pooled8, s1, "thirtysecond", classes, 4, 32);
  const int f2 =
      w.sym.Op("Concat", "features2", {{"num_args", "6"}, {"dim", "1"}}, {s1, v8, v32, rgb, a, where});
  if (stage == 2) return {w.sym.Json(f2), quormx::WriteParams(w.params)};
  // The second head's scores are fitted to one-hot targets (about 0 to 1); scaled before the softmax they
  // give class probabilities that are peaked where the fit is sure, as the probability vote expects.
  std::vector<float> sharpened(*heads.second);
  for (float& v : sharpened) v *= kSoftmaxScale;
  const int s2 = head(f2, "scores2", sharpened, Features2(kind));
  const int prob = w.sym.Op("softmax", "prob", {{"axis", "1"}}, {s2});
  return {w.sym.Json(prob), quormx::WriteParams(w.params)};
}

ModelFiles UnfittedNetwork(ModelKind kind, const FitOptions& options)
{
  const std::vector<float> first(static_cast<size_t>(Classes(kind)) * (Features1() + 1), 0.f);
  const std::vector<float> second(static_cast<size_t>(Classes(kind)) * (Features2(kind) + 1), 0.f);
  return BuildNetwork(kind, options, {&first, &second}, 3);
}

}  // namespace quorseg
