// The predictor against a plain reference interpreter on tiny networks written in MXNet's own files.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include <functional>
#include <random>

#include "MXNetExecution.h"
#include "MXNetPredict.h"
#include "ReferenceNet.h"

namespace {

using Attr = std::map<std::string, std::string>;

// Writes a symbol and its parameters as the model files would hold them.
struct Model {
  quormx::SymbolWriter sym;
  quormx::NamedArrays params;
  // A fixed seed makes the weights the same in each run. They depend on the order of the Weight
  // calls, so reordering these within a network changes its numbers.
  std::mt19937 rng{7};
  // The initializer uses sym, so sym must stay declared above it. The input thereby becomes node 0
  // of each model, which the refusal tests count on.
  int data = sym.Variable("data");

  // Keeps the two halves of a model in step: the array goes into the parameters with its "arg:" or
  // "aux:" prefix, and a variable of the plain name goes into the symbol. Returns the variable's
  // node index.
  int Weight(const std::string& name, std::vector<int64_t> shape, float lo = -1.f, float hi = 1.f,
             bool aux = false)
  {
    quormx::NDArrayData a;
    a.shape = shape;
    std::uniform_real_distribution<float> u(lo, hi);
    a.data.resize(a.Count());
    for (float& v : a.data) v = u(rng);
    params.emplace_back((aux ? "aux:" : "arg:") + name, a);
    return sym.Variable(name);
  }
  // Adds a square convolution with its weights. The attributes are taken by value because the
  // kernel and the filter count are written over whatever the caller gave.
  int Conv(int in, const std::string& name, int inC, int filters, int k, Attr attrs = {})
  {
    attrs["kernel"] = "(" + std::to_string(k) + ", " + std::to_string(k) + ")";
    attrs["num_filter"] = std::to_string(filters);
    const int groups = attrs.count("num_group") ? std::stoi(attrs["num_group"]) : 1;
    // Each filter sees only its group's input channels: 4 channels, 6 filters and 2 groups with k
    // = 3 give a weight of {6, 2, 3, 3}.
    std::vector<int> inputs = {in, Weight(name + "_weight", {filters, inC / groups, k, k})};
    // The mere presence of no_bias leaves the bias out, whatever its text, so pass it only to mean
    // True.
    if (!attrs.count("no_bias")) inputs.push_back(Weight(name + "_bias", {filters}));
    return sym.Op("Convolution", name, attrs, inputs);
  }
  int BatchNorm(int in, const std::string& name, int c, Attr attrs = {})
  {
    // Gamma is drawn from 0.5 to 2, so a network that ignores it and one that applies it give
    // visibly different results.
    const int g = Weight(name + "_gamma", {c}, 0.5f, 2.f), b = Weight(name + "_beta", {c});
    // The moving statistics are auxiliary arrays. The variance stays at 0.2 or more, so dividing
    // by its square root is well behaved.
    const int m = Weight(name + "_moving_mean", {c}, -1.f, 1.f, true),
              v = Weight(name + "_moving_var", {c}, 0.2f, 2.f, true);
    // The operator tells its inputs apart by position: data, gamma, beta, mean, variance.
    return sym.Op("BatchNorm", name, attrs, {in, g, b, m, v});
  }
  // MXNet's bilinear kernel for a factor (the outer product of one row with itself), every channel alike.
  int Bilinear(const std::string& name, int channels, int scale)
  {
    // The kernel side is even for even factors and odd for odd ones: factor 2 gives 4, factor 3
    // gives 5, factor 4 gives 8.
    const int k = 2 * scale - scale % 2;
    // For factor 2, k is 4, f is 2 and c is 0.75, so one row is 0.25, 0.75, 0.75, 0.25.
    const double f = std::ceil(k / 2.0), c = (2 * f - 1 - static_cast<int>(f) % 2) / (2 * f);
    quormx::NDArrayData a;
    a.shape = {channels, 1, k, k};
    for (int i = 0; i < channels * k * k; ++i) {
      // The index runs through channels, rows and columns; the last remainder drops the channel.
      // With k = 4, index 22 is channel 1, row 1, column 2.
      const int x = i % k, y = (i / k) % k;
      a.data.push_back(static_cast<float>((1 - std::fabs(x / f - c)) * (1 - std::fabs(y / f - c))));
    }
    params.emplace_back("arg:" + name, a);
    return sym.Variable(name);
  }
  // Enlarges a map and cuts it to the height and width of like. The cut is needed where pooling
  // rounded up: 45 rows averaged by 4 give 12, enlarged by 4 they are 48, and 3 must go.
  int Upsample(int in, int like, const std::string& name, int channels, int scale, bool bilinearKernel)
  {
    // Without the bilinear kernel the weights are random, so an execution that assumed bilinear
    // weights instead of reading them would give other values.
    const int w = bilinearKernel
                      ? Bilinear(name + "_weight", channels, scale)
                      : Weight(name + "_weight", {channels, 1, 2 * scale - scale % 2, 2 * scale - scale % 2});
    const int up = sym.Op("UpSampling", name,
                          {{"scale", std::to_string(scale)},
                           {"sample_type", "bilinear"},
                           {"num_filter", std::to_string(channels)},
                           {"num_args", "2"}},
                          {in, w});
    return sym.Op("Crop", name + "_crop", {{"num_args", "2"}}, {up, like});
  }
  std::string Json(int head) const { return sym.Json(head); }
};

// Creates a predictor with the single input "data" on device 0. The parameters are binary and may
// hold zero bytes, so their length is passed along.
int Create(const std::string& json, const std::string& params, const std::vector<mx_uint>& shape,
           PredictorHandle* out, int devType = 1)
{
  const char* keys[] = {"data"};
  const mx_uint indptr[] = {0, static_cast<mx_uint>(shape.size())};
  return MXPredCreate(json.c_str(), params.data(), static_cast<int>(params.size()), devType, 0, 1, keys,
                      indptr, shape.data(), out);
}

// The same seed gives the same tensor. The range reaches below zero so that the rectifying layers
// have something to cut.
reftest::Tensor RandomInput(int c, int h, int w, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  reftest::Tensor t = reftest::Make(1, c, h, w);
  for (float& v : t.v) v = u(rng);
  return t;
}

// One network and the size of its input, with a batch of 1. The build function receives an empty
// model, adds its nodes and weights, and names the node whose output is compared.
struct NetCase {
  const char* name;
  int c, h, w;
  std::function<int(Model&)> build;  // returns the head
  bool ownLayers = true;             // the predictor's own layers compute it (else only the dnn module)
};

// The position in this table becomes the test's name, so a case inserted in the middle renumbers
// those after it.
const NetCase kNets[] = {
    {"conv 1x1 to 15 classes", 3, 6, 5, [](Model& m) { return m.Conv(m.data, "score", 3, 15, 1); }},
    {"conv stride pad dilation", 3, 11, 9,
     [](Model& m) {
       // The dilated kernel spans 5, so the 11 x 9 input padded by 2 on each side gives (15 - 5) /
       // 2 + 1 = 6 rows and (13 - 5) / 2 + 1 = 5 columns.
       return m.Conv(m.data, "c", 3, 4, 3, {{"stride", "(2, 2)"}, {"pad", "(2, 2)"}, {"dilate", "(2, 2)"}});
     }},
    {"grouped conv without bias", 4, 7, 7,
     [](Model& m) {
       return m.Conv(m.data, "g", 4, 6, 3, {{"num_group", "2"}, {"pad", "(1, 1)"}, {"no_bias", "True"}});
     }},
    {"batch norm fix_gamma default (gamma ignored)", 3, 5, 4,
     [](Model& m) { return m.BatchNorm(m.data, "bn", 3); }},
    {"batch norm with gamma and eps", 3, 5, 4,
     [](Model& m) {
       // Here the stored gamma has to be applied, unlike in the case above, and eps is large
       // enough to show against variances from 0.2 to 2.
       return m.BatchNorm(m.data, "bn", 3, {{"fix_gamma", "False"}, {"eps", "0.01"}});
     }},
    {"max pooling rounds down by default", 2, 9, 7,
     [](Model& m) {
       // 9 rows hold 4 whole windows and 7 columns hold 3; the last row and column are left out.
       return m.sym.Op("Pooling", "p", {{"kernel", "(2, 2)"}, {"stride", "(2, 2)"}}, {m.data});
     }},
    {"max pooling full convention rounds up", 2, 9, 7,
     [](Model& m) {
       return m.sym.Op("Pooling", "p",
                       {{"kernel", "(3, 3)"}, {"stride", "(2, 2)"}, {"pooling_convention", "full"}},
                       {m.data});
     }},
    {"avg pooling with pad, count_include_pad both ways", 2, 6, 6,
     [](Model& m) {
       // Padding counts in the divisor by default. A corner window covers 4 real values, so its
       // sum is divided by 9 here and by 4 in the second pooling.
       const int a = m.sym.Op("Pooling", "a", {{"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"pool_type", "avg"}},
                              {m.data});
       const int b = m.sym.Op(
           "Pooling", "b",
           {{"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"pool_type", "avg"}, {"count_include_pad", "False"}},
           {m.data});
       // Joining both results puts them under one comparison, since the predictor returns a single
       // output.
       return m.sym.Op("Concat", "cat", {{"num_args", "2"}}, {a, b});
     }},
    {"global average pooling", 3, 5, 6,
     [](Model& m) {
       // With global_pool the window is the whole 5 x 6 map, whatever the kernel says, and one
       // value is left for each channel.
       return m.sym.Op("Pooling", "g", {{"kernel", "(1, 1)"}, {"global_pool", "True"}, {"pool_type", "avg"}},
                       {m.data});
     }},
    {"deconvolution stride 2 pad adj bias", 3, 4, 5,
     [](Model& m) {
       // A deconvolution weight has the input channels first: 3 in, 2 out. The output has (4 - 1)
       // * 2 - 2 + 4 + 1 = 9 rows and 11 columns. The other deconvolutions in these tests omit
       // no_bias and pass no bias, so here it is set to False.
       const int w = m.Weight("up_weight", {3, 2, 4, 4}), b = m.Weight("up_bias", {2});
       return m.sym.Op("Deconvolution", "up",
                       {{"kernel", "(4, 4)"},
                        {"stride", "(2, 2)"},
                        {"pad", "(1, 1)"},
                        {"adj", "(1, 1)"},
                        {"num_filter", "2"},
                        {"no_bias", "False"}},
                       {m.data, w, b});
     },
     false},
    {"bilinear upsampling (grouped deconvolution) cropped like its source", 3, 5, 4,
     [](Model& m) {
       // Rounding up turns 5 x 4 into 2 x 1; enlarging by 4 gives 8 x 4, which the crop below
       // brings back to 5 x 4.
       const int p =
           m.sym.Op("Pooling", "p",
                    {{"kernel", "(4, 4)"}, {"stride", "(4, 4)"}, {"pooling_convention", "full"}}, {m.data});
       const int w = m.Weight("up_weight", {3, 1, 8, 8});
       const int up = m.sym.Op(
           "UpSampling", "up",
           {{"scale", "4"}, {"sample_type", "bilinear"}, {"num_filter", "3"}, {"num_args", "2"}}, {p, w});
       return m.sym.Op("Crop", "crop", {{"num_args", "2"}}, {up, m.data});
     }},
    {"nearest upsampling, leaky relu, sigmoid, tanh", 2, 3, 4,
     [](Model& m) {
       const int u = m.sym.Op("UpSampling", "u",
                              {{"scale", "2"}, {"sample_type", "nearest"}, {"num_args", "1"}}, {m.data});
       // Negative values are scaled by 0.1 rather than cut to zero, so they still reach the
       // sigmoid.
       const int l = m.sym.Op("LeakyReLU", "l", {{"slope", "0.1"}}, {u});
       const int s = m.sym.Op("Activation", "s", {{"act_type", "sigmoid"}}, {l});
       return m.sym.Op("Activation", "t", {{"act_type", "tanh"}}, {s});
     }},
    {"crop like, center crop, slice_axis, dropout, add", 2, 8, 9,
     [](Model& m) {
       const int small = m.sym.Op("Pooling", "p", {{"kernel", "(3, 3)"}}, {m.data});  // 6 x 7
       // Takes rows 1 to 6 and columns 2 to 8 of the 8 x 9 input, right up to its last column.
       const int c = m.sym.Op("Crop", "crop", {{"num_args", "2"}, {"offset", "(1, 2)"}}, {m.data, small});
       // Centring 6 x 7 in 8 x 9 starts at row 1, column 1, one column off the crop above, so
       // mixing up the two rules changes the sum.
       const int cc =
           m.sym.Op("Crop", "ccrop", {{"num_args", "2"}, {"center_crop", "True"}}, {m.data, small});
       // Prediction passes values through a dropout unchanged; dropping some at random would make
       // the comparison fail.
       const int d = m.sym.Op("Dropout", "drop", {{"p", "0.5"}}, {cc});
       const int sum = m.sym.Op("elemwise_add", "sum", {}, {c, d});
       // The end is exclusive: columns 1 to 4 stay, giving 1 x 2 x 6 x 4.
       return m.sym.Op("slice_axis", "cut", {{"axis", "3"}, {"begin", "1"}, {"end", "5"}}, {sum});
     }},
    {"segmentation net: conv bn relu pool deconv concat softmax", 3, 12, 10,
     [](Model& m) {
       const int c1 = m.Conv(m.data, "c1", 3, 8, 3, {{"pad", "(1, 1)"}});
       const int bn = m.BatchNorm(c1, "bn1", 8, {{"fix_gamma", "False"}});
       const int r = m.sym.Op("Activation", "r1", {{"act_type", "relu"}}, {bn});
       const int p = m.sym.Op("Pooling", "p1", {{"kernel", "(2, 2)"}, {"stride", "(2, 2)"}}, {r});
       const int c2 = m.Conv(p, "c2", 8, 8, 3, {{"pad", "(1, 1)"}});
       const int r2 = m.sym.Op("Activation", "r2", {{"act_type", "relu"}}, {c2});
       const int w = m.Weight("up_weight", {8, 8, 2, 2});
       // Brings the pooled 6 x 5 map back to 12 x 10, the size of r, as the concatenation along
       // the channels requires.
       const int up = m.sym.Op("Deconvolution", "up",
                               {{"kernel", "(2, 2)"}, {"stride", "(2, 2)"}, {"num_filter", "8"}}, {r2, w});
       // The first activation is read twice, by the pooling and here, so its values must outlive
       // the layers in between. 8 + 8 channels make the 16 that the score convolution expects.
       const int cat = m.sym.Op("Concat", "cat", {{"num_args", "2"}, {"dim", "1"}}, {r, up});
       const int score = m.Conv(cat, "score", 16, 5, 1);
       return m.sym.Op("softmax", "prob", {{"axis", "1"}}, {score});
     },
     false},
    {"the fitted models' shape: features, averages, bilinear upsampling cropped, 1 x 1 heads, softmax", 4, 45,
     67,
     [](Model& m) {
       // Keeps channels 0 to 2 of the four; the last one does not reach the convolutions.
       const int rgb =
           m.sym.Op("slice_axis", "colour", {{"axis", "1"}, {"begin", "0"}, {"end", "3"}}, {m.data});
       const int f = m.Conv(rgb, "f", 3, 18, 3, {{"pad", "(1, 1)"}});
       const int a = m.sym.Op("Activation", "f_relu", {{"act_type", "relu"}}, {f});
       // Averages over k x k tiles that do not overlap, with a partial tile at the border kept: 45
       // x 67 by 4 gives 12 x 17.
       auto pool = [&](int in, const std::string& name, int k) {
         const std::string t = "(" + std::to_string(k) + ", " + std::to_string(k) + ")";
         return m.sym.Op("Pooling", name,
                         {{"kernel", t}, {"stride", t}, {"pool_type", "avg"}, {"pooling_convention", "full"}},
                         {in});
       };
       const int p4 = pool(a, "p4", 4);
       const int u4 = m.Upsample(p4, a, "u4", 18, 4, true);
       // Pools the averages of 4 by 4 again, 16 in all: 12 x 17 becomes 3 x 5, which is enlarged
       // to 48 x 80 and cut to 45 x 67.
       const int u16 = m.Upsample(pool(p4, "p16", 4), a, "u16", 18, 16, true);
       // Unequal strides catch rows and columns being swapped: 12 x 17 becomes 6 x 17. Enlarged by
       // 8 that is 48 x 136, so the crop removes about half of the columns.
       const int deep = m.Conv(p4, "deep", 18, 18, 3, {{"pad", "(1, 1)"}, {"stride", "(2, 1)"}});
       const int ud = m.Upsample(m.sym.Op("Activation", "deep_relu", {{"act_type", "relu"}}, {deep}), a, "ud",
                                 18, 8, false);
       // Larger than half the input, so nearly all tiles are partial: 45 x 67 gives 2 x 3, and
       // enlarging by 32 gives 64 x 96 before the crop.
       const int p32 = pool(a, "p32", 32);
       const int u32 = m.Upsample(p32, a, "u32", 18, 32, true);
       const int cat =
           m.sym.Op("Concat", "cat", {{"num_args", "6"}, {"dim", "1"}}, {rgb, a, u4, u16, u32, ud});
       // 93 channels: 3 of colour and 18 from each of the five other maps.
       const int s1 = m.Conv(cat, "s1", 3 + 5 * 18, 20, 1);
       const int both = m.sym.Op("Concat", "both", {{"num_args", "2"}, {"dim", "1"}}, {s1, a});
       // 38 channels are the 20 of s1 and the 18 of the first activation.
       const int s2 = m.Conv(both, "s2", 38, 5, 1);
       return m.sym.Op("softmax", "prob", {{"axis", "1"}}, {s2});
     }},
};

class PredictorVsReference : public ::testing::TestWithParam<NetCase> {};

void Check(const NetCase& c, const std::string& json, const Model& m, PredictorHandle p);

TEST_P(PredictorVsReference, SameOutputAsThePlainLoops)
{
  const NetCase& c = GetParam();
  Model m;
  const int head = c.build(m);
  const std::string json = m.Json(head), params = quormx::WriteParams(m.params);
  // Both executions: the predictor's own layers (where they compute the network) and the dnn module's.
  for (const int reference : {0, 1}) {
    SCOPED_TRACE(reference ? "dnn module" : "own layers");
    // A fresh predictor for each round, so the mode read below is the one creation chose and not a
    // leftover of the other round.
    PredictorHandle p = nullptr;
    ASSERT_EQ(Create(json, params, {1, mx_uint(c.c), mx_uint(c.h), mx_uint(c.w)}, &p), 0) << MXGetLastError();
    // Starts as neither 0 nor 1, so a call that wrote nothing would be noticed.
    int used = -1;
    ASSERT_EQ(QuorMXPredGetReference(p, &used), 0);
    EXPECT_EQ(used, c.ownLayers ? 0 : 1);
    // Where the own layers cannot compute the network, asking for them must be refused with the
    // reason kept at creation. The values are then compared in the dnn round alone.
    if (reference == 0 && !c.ownLayers) {
      EXPECT_EQ(QuorMXPredSetReference(p, 0), -1);
      EXPECT_NE(std::string(MXGetLastError()).find("dnn module only"), std::string::npos) << MXGetLastError();
      MXPredFree(p);
      continue;
    }
    ASSERT_EQ(QuorMXPredSetReference(p, reference), 0) << MXGetLastError();
    // A fatal assertion inside Check returns from Check only, so the predictor is still freed.
    Check(c, json, m, p);
    MXPredFree(p);
  }
}

// Runs one pass and compares it with the plain interpreter, which gets the same JSON parsed anew
// and the arrays as they were before being written. An error in writing or reading the parameters
// therefore shows as a difference too.
void Check(const NetCase& c, const std::string& json, const Model& m, PredictorHandle p)
{
  const reftest::Tensor input = RandomInput(c.c, c.h, c.w, 3);
  ASSERT_EQ(MXPredSetInput(p, "data", input.v.data(), static_cast<mx_uint>(input.v.size())), 0)
      << MXGetLastError();
  ASSERT_EQ(MXPredForward(p), 0) << MXGetLastError();
  mx_uint* shape = nullptr;
  mx_uint ndim = 0;
  ASSERT_EQ(MXPredGetOutputShape(p, 0, &shape, &ndim), 0);

  quormx::SymbolGraph g;
  std::string error;
  ASSERT_TRUE(quormx::ParseSymbol(json, g, error)) << error;
  const reftest::Tensor want = reftest::Run(g, m.params, input);
  // The shape has to agree before the values are read, since the buffer is sized from the expected
  // tensor.
  ASSERT_EQ(std::vector<int>(shape, shape + ndim), want.shape);
  std::vector<float> got(want.v.size());
  ASSERT_EQ(MXPredGetOutput(p, 0, got.data(), static_cast<mx_uint>(got.size())), 0) << MXGetLastError();
  // The margin is absolute near zero and relative for large values: 0.0001 for an expected 0,
  // 0.001 for an expected 9.
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.v[i], 1e-4f * (1.f + std::fabs(want.v[i]))) << "at " << i;
  // A second pass on the same predictor gives the same values.
  ASSERT_EQ(MXPredForward(p), 0);
  std::vector<float> again(got.size());
  ASSERT_EQ(MXPredGetOutput(p, 0, again.data(), static_cast<mx_uint>(again.size())), 0);
  // Exact equality is asked for, and the input is not set again: the first pass must neither alter
  // the input nor leave state that changes the second.
  EXPECT_EQ(again, got);
}

// The cases are named by index because their descriptions contain blanks and punctuation, which
// GoogleTest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(Nets, PredictorVsReference, ::testing::ValuesIn(kNets),
                         [](const auto& info) { return "net" + std::to_string(info.index); });

// Bilinear upsampling runs as a direct per-channel transposed convolution; the dnn module's grouped
// deconvolution (what it replaced) gives the same values, for every scale's kernel and padding.
TEST(BilinearUpsampling, EqualsTheGroupedDeconvolution)
{
  struct Case {
    // The factors include 1, where the kernel shrinks to a single weight, and 3, where the kernel
    // side is odd.
    int scale, c, h, w;
  } cases[] = {{1, 2, 3, 4}, {2, 3, 5, 7}, {3, 2, 4, 3}, {4, 15, 6, 5}, {8, 4, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    // These make the output exactly scale times the input: for factor 3, k is 5 and pad is 1, so 4
    // rows give 3 * 3 + 5 - 2 = 12.
    const int k = 2 * c.scale - c.scale % 2, pad = c.scale / 2;
    Model m;
    // Random weights, a separate kernel for each channel, so that swapped channels or a flipped
    // kernel would show.
    const int w = m.Weight("up_weight", {c.c, 1, k, k});
    const int up = m.sym.Op("UpSampling", "up",
                            {{"scale", std::to_string(c.scale)},
                             {"sample_type", "bilinear"},
                             {"num_filter", std::to_string(c.c)},
                             {"num_args", "2"}},
                            {m.data, w});
    PredictorHandle p = nullptr;
    ASSERT_EQ(
        Create(m.Json(up), quormx::WriteParams(m.params), {1, mx_uint(c.c), mx_uint(c.h), mx_uint(c.w)}, &p),
        0)
        << MXGetLastError();
    const reftest::Tensor input = RandomInput(c.c, c.h, c.w, 5);
    ASSERT_EQ(MXPredSetInput(p, "data", input.v.data(), static_cast<mx_uint>(input.v.size())), 0);
    ASSERT_EQ(MXPredForward(p), 0) << MXGetLastError();
    const int oh = c.scale * (c.h - 1) + k - 2 * pad, ow = c.scale * (c.w - 1) + k - 2 * pad;
    // The first factor is widened before multiplying, so the product is computed in size_t.
    std::vector<float> got(static_cast<size_t>(c.c) * oh * ow);
    ASSERT_EQ(MXPredGetOutput(p, 0, got.data(), static_cast<mx_uint>(got.size())), 0) << MXGetLastError();
    MXPredFree(p);

    // The kernel is the model's one parameter, hence the last. The reference holds as long as
    // nothing is added to the list.
    const quormx::NDArrayData& weight = m.params.back().second;
    cv::dnn::LayerParams lp;
    lp.set("kernel_h", k);
    lp.set("kernel_w", k);
    lp.set("stride_h", c.scale);
    lp.set("stride_w", c.scale);
    lp.set("pad_h", pad);
    lp.set("pad_w", pad);
    // As many groups as channels: each channel is enlarged by its own kernel and does not mix with
    // the others.
    lp.set("group", c.c);
    lp.set("num_output", c.c);
    lp.set("bias_term", true);
    const int wShape[] = {c.c, 1, k, k};
    // The cast only satisfies the Mat constructor, which takes a non-const pointer; the clone
    // gives the layer its own copy of the weights.
    lp.blobs.push_back(cv::Mat(4, wShape, CV_32F, const_cast<float*>(weight.data.data())).clone());
    // The layer is told to expect a bias, and zeros leave the result unchanged.
    lp.blobs.push_back(cv::Mat::zeros(1, c.c, CV_32F));
    cv::dnn::Net net;
    net.addLayerToPrev("deconv", "Deconvolution", lp);
    const int inShape[] = {1, c.c, c.h, c.w};
    // This Mat only wraps the tensor's memory, so input must live until the forward pass is done.
    net.setInput(cv::Mat(4, inShape, CV_32F, const_cast<float*>(input.v.data())));
    const cv::Mat want = net.forward();
    ASSERT_EQ(want.total(), got.size());
    // The margin follows the largest value of the whole output, not each single one: sums that
    // nearly cancel carry the rounding error of their larger terms. With a largest value of 3 it
    // is 0.000004.
    float most = 0.f;
    for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::fabs(want.ptr<float>()[i]));
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want.ptr<float>()[i], 1e-6f * (1.f + most)) << "at " << i;
  }
}

// Creation failures: -1, a reason naming the fault, no handle.
struct RefusalCase {
  const char* name;
  // Edits a valid model in place, the symbol text or the parameter bytes, so that one thing is
  // wrong at a time.
  std::function<void(std::string& json, std::string& params)> spoil;
  int devType;
  // A part of the message is enough; the rest of the wording is left open.
  const char* reason;
};

TEST(PredictorRefusals, EachFaultIsNamed)
{
  // The lengths in the replacements must match the text they cut: 13 for "Convolution" with its
  // quotes, 7 for the input entry. The substitute weight name is as long as the original 16
  // characters, because the file stores the length of each name and a different one would break
  // the format instead.
  const RefusalCase cases[] = {
      {"unknown operator",
       [](std::string& j, std::string&) { j.replace(j.find("\"Convolution\""), 13, "\"Swirl\""); }, 1,
       "operator 'Swirl'"},
      {"truncated symbol", [](std::string& j, std::string&) { j.resize(j.size() / 2); }, 1, "not JSON"},
      {"symbol without heads", [](std::string& j, std::string&) { j = "{\"nodes\": []}"; }, 1, "heads"},
      {"input of a later node",
       [](std::string& j, std::string&) { j.replace(j.find("[0,0,0]"), 7, "[9,0,0]"); }, 1, "malformed"},
      {"truncated parameters", [](std::string&, std::string& p) { p.resize(p.size() - 7); }, 1, "truncated"},
      {"parameters cut in the header", [](std::string&, std::string& p) { p.resize(12); }, 1, "truncated"},
      {"empty parameters", [](std::string&, std::string& p) { p.clear(); }, 1, "empty"},
      {"bad magic", [](std::string&, std::string& p) { p[0] = 0x13; }, 1, "magic"},
      {"missing weight",
       [](std::string&, std::string& p) { p.replace(p.find("arg:score_weight"), 16, "arg:other_weight"); }, 1,
       "'score_weight'"},
      {"processor only", [](std::string&, std::string&) {}, 2, "device type 2"},
  };
  for (const RefusalCase& c : cases) {
    Model m;
    // The symbol has four nodes: data 0, weight 1, bias 2 and the convolution 3. The first [0,0,0]
    // in the text is therefore the convolution's data input, and node 9 does not exist.
    const int head = m.Conv(m.data, "score", 3, 15, 1);
    std::string json = m.Json(head), params = quormx::WriteParams(m.params);
    c.spoil(json, params);
    // Starts as a non-null value, so the null check below proves that creation itself cleared the
    // handle. It is not dereferenced.
    PredictorHandle p = reinterpret_cast<PredictorHandle>(0x1);
    EXPECT_EQ(Create(json, params, {1, 3, 4, 4}, &p, c.devType), -1) << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
    EXPECT_NE(std::string(MXGetLastError()).find(c.reason), std::string::npos)
        << c.name << ": " << MXGetLastError();
  }
}

TEST(PredictorRefusals, UnsupportedAttributesAreRefusedNotApproximated)
{
  // In the second case 5 values padded by 1 make 7, and rounding up asks for 3 windows, starting
  // at 0, 3 and 6. The last would begin in the padding and cover no input value.
  const std::pair<Attr, const char*> cases[] = {
      {{{"kernel", "(3, 3)"}, {"pool_type", "sum"}}, "sum pooling"},
      {{{"kernel", "(2, 2)"}, {"pad", "(1, 1)"}, {"stride", "(3, 3)"}, {"pooling_convention", "full"}},
       "padding"},
  };
  for (const auto& [attrs, reason] : cases) {
    Model m;
    const int head = m.sym.Op("Pooling", "p", attrs, {m.data});
    PredictorHandle p = nullptr;
    EXPECT_EQ(Create(m.Json(head), quormx::WriteParams(m.params), {1, 1, 5, 5}, &p), -1) << reason;
    EXPECT_NE(std::string(MXGetLastError()).find(reason), std::string::npos) << MXGetLastError();
  }
}

// Attributes and shapes at the integer limits, as a hostile model file would hold them: each operator's
// are refused before anything is built, with the node's name, and the predictor is created afterwards
// from a good model as before.
TEST(PredictorRefusals, HostileAttributesAndShapesAreRefusedBeforeBuilding)
{
  struct Case {
    const char* name;
    std::function<int(Model&)> build;
    std::vector<mx_uint> input;
    // Part of the expected message, or null where creation must succeed.
    const char* reason;
  };
  // The attributes are captured by value, because the returned function runs long after this
  // parameter is gone.
  const auto conv = [](Attr extra) {
    return [extra](Model& m) { return m.Conv(m.data, "c", 3, 2, 3, extra); };
  };
  const auto deconv = [](Attr extra) {
    return [extra](Model& m) {
      // The kernel and filter count are set after the case's own attributes, so they always fit
      // the 3 x 3 weight made below.
      Attr attrs = extra;
      attrs["kernel"] = "(3, 3)";
      attrs["num_filter"] = "2";
      return m.sym.Op("Deconvolution", "d", attrs, {m.data, m.Weight("d_weight", {3, 2, 3, 3})});
    };
  };
  // One input and no weights. The bilinear upsampling case therefore also shows that its size is
  // refused before a missing kernel is.
  const auto op = [](const char* type, Attr attrs) {
    return [type, attrs](Model& m) { return m.sym.Op(type, "n", attrs, {m.data}); };
  };
  // Several expected sizes do not fit in 32 bits: a deconvolution stride of 1000000000 gives 3 *
  // 1000000000 + 3 = 3000000003 rows. The messages can only come out right if shapes are computed
  // in a wider type before they are checked. In the last two cases each side passes the limit of
  // 1048576 in MXPredCreate, so it is the total count that is refused.
  const Case cases[] = {
      {"convolution pad near the limit",
       conv({{"pad", "(1000000000, 1000000000)"}}),
       {1, 3, 4, 4},
       "Convolution 'c' gives the shape (1, 2, 2000000002, 2000000002), a side beyond"},
      {"convolution stride beyond int",
       conv({{"stride", "(2147483647, 1)"}}),
       {1, 3, 4, 4},
       "attribute stride of Convolution 'c' is out of range: 2147483647"},
      {"convolution pad beyond 64 bits",
       conv({{"pad", "(99999999999999999999, 0)"}}),
       {1, 3, 4, 4},
       "attribute pad of Convolution 'c' is not a tuple of integers"},
      {"convolution dilation near the limit",
       conv({{"dilate", "(1000000000, 1)"}}),
       {1, 3, 4, 4},
       "Convolution 'c': kernel larger than its padded input"},
      {"deconvolution stride near the limit",
       deconv({{"stride", "(1000000000, 1000000000)"}}),
       {1, 3, 4, 4},
       "Deconvolution 'd' gives the shape (1, 2, 3000000003, 3000000003), a side beyond"},
      {"deconvolution adjustment near the limit",
       deconv({{"adj", "(1000000000, 0)"}}),
       {1, 3, 4, 4},
       "attribute adj of Deconvolution 'd' must lie in [0, stride)"},
      {"deconvolution negative adjustment",
       deconv({{"stride", "(2, 2)"}, {"adj", "(-7, 0)"}}),
       {1, 3, 4, 4},
       "attribute adj of Deconvolution 'd' must lie in [0, stride)"},
      {"pooling pad near the limit",
       op("Pooling", {{"kernel", "(2, 2)"}, {"pad", "(1000000000, 1000000000)"}}),
       {1, 3, 4, 4},
       "Pooling 'n' gives the shape (1, 3, 2000000003, 2000000003), a side beyond"},
      {"full pooling stride near the limit",
       op("Pooling",
          {{"kernel", "(2, 2)"}, {"stride", "(1000000000, 1000000000)"}, {"pooling_convention", "full"}}),
       {1, 3, 4, 4},
       nullptr},
      {"nearest upsampling scale near the limit",
       op("UpSampling", {{"scale", "1000000000"}}),
       {1, 3, 4, 4},
       "UpSampling 'n' gives the shape (1, 3, 4000000000, 4000000000), a side beyond"},
      {"nearest upsampling of tens of gigabytes",
       op("UpSampling", {{"scale", "100000"}}),
       {1, 3, 4, 4},
       "UpSampling 'n' gives the shape (1, 3, 400000, 400000), more than 268435456 values"},
      {"bilinear upsampling scale near the limit",
       op("UpSampling", {{"scale", "1000000000"}, {"sample_type", "bilinear"}}),
       {1, 3, 4, 4},
       "UpSampling 'n' gives the shape (1, 3, 4000000000, 4000000000), a side beyond"},
      {"crop offset beyond int",
       op("Crop", {{"h_w", "(2, 2)"}, {"offset", "(2147483647, 0)"}}),
       {1, 3, 4, 4},
       "attribute offset of Crop 'n' is out of range"},
      {"crop offset near the limit",
       op("Crop", {{"h_w", "(2, 2)"}, {"offset", "(1000000000, 1000000000)"}}),
       {1, 3, 4, 4},
       "Crop 'n': the crop leaves the input"},
      {"crop size near the limit",
       op("Crop", {{"h_w", "(1000000000, 1)"}}),
       {1, 3, 4, 4},
       "Crop 'n': the crop leaves the input"},
      {"slice begin beyond int",
       op("slice", {{"begin", "(0, -9999999999)"}, {"end", "(1, 3)"}}),
       {1, 3, 4, 4},
       "attribute begin of slice 'n' is out of range"},
      {"input of tens of gigabytes",
       conv({}),
       {1, 3, 1u << 20, 1u << 20},
       "the input 'data' has the shape (1, 3, 1048576, 1048576), more than 268435456 values"},
      {"input of a hundred billion values",
       conv({}),
       {1024, 1024, 1024, 100},
       "the input 'data' has the shape (1024, 1024, 1024, 100), more than 268435456 values"},
  };
  for (const Case& c : cases) {
    Model m;
    const int head = c.build(m);
    PredictorHandle p = reinterpret_cast<PredictorHandle>(0x1);
    const int result = Create(m.Json(head), quormx::WriteParams(m.params), c.input, &p);
    // The kernel fits once, and the next window would start far beyond the input.
    if (c.reason == nullptr) {  // in range after all: a window of one
      EXPECT_EQ(result, 0) << c.name << ": " << MXGetLastError();
      MXPredFree(p);
      continue;
    }
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
    EXPECT_NE(std::string(MXGetLastError()).find(c.reason), std::string::npos)
        << c.name << ": " << MXGetLastError();
  }
  // After all the refusals a sound model must still be created and run, which shows that they left
  // nothing behind that affects later predictors.
  Model m;
  const int head = m.Conv(m.data, "c", 3, 2, 3);
  PredictorHandle p = nullptr;
  ASSERT_EQ(Create(m.Json(head), quormx::WriteParams(m.params), {1, 3, 4, 4}, &p), 0);
  // 3 x 4 x 4 gives 48 input values. A 3 x 3 kernel without padding leaves 2 x 2 for each of the 2
  // filters, 8 in all.
  std::vector<float> in(48, 1.f), out(8);
  ASSERT_EQ(MXPredSetInput(p, "data", in.data(), 48), 0);
  EXPECT_EQ(MXPredForward(p), 0);
  EXPECT_EQ(MXPredGetOutput(p, 0, out.data(), 8), 0);
  MXPredFree(p);
}

TEST(PredictorCalls, SizesAndOrderAreChecked)
{
  Model m;
  const int head = m.Conv(m.data, "score", 3, 2, 1);
  PredictorHandle p = nullptr;
  ASSERT_EQ(Create(m.Json(head), quormx::WriteParams(m.params), {1, 3, 2, 2}, &p), 0);
  // 3 x 2 x 2 gives 12 input values; the 1 x 1 convolution with 2 filters gives 8.
  std::vector<float> in(12, 1.f), out(8);
  EXPECT_EQ(MXPredGetOutput(p, 0, out.data(), 8), -1);  // before any forward pass
  // One value short and a wrong name are both refused, and the correct call after them must still
  // work.
  EXPECT_EQ(MXPredSetInput(p, "data", in.data(), 11), -1);
  EXPECT_EQ(MXPredSetInput(p, "other", in.data(), 12), -1);
  ASSERT_EQ(MXPredSetInput(p, "data", in.data(), 12), 0);
  ASSERT_EQ(MXPredForward(p), 0);
  // A smaller size is an error, not a request for the first 7 values.
  EXPECT_EQ(MXPredGetOutput(p, 0, out.data(), 7), -1);
  // The network has output 0 only.
  EXPECT_EQ(MXPredGetOutput(p, 1, out.data(), 8), -1);
  EXPECT_EQ(MXPredGetOutput(p, 0, out.data(), 8), 0);
  MXPredFree(p);
}

TEST(ArgmaxChannel, IndexOfTheLargestChannelFirstOnTies)
{
  AtomicSymbolCreator op = nullptr;
  ASSERT_EQ(NNGetOpHandle("argmax_channel", &op), 0);
  EXPECT_EQ(NNGetOpHandle("argmax", &op == nullptr ? nullptr : &op), -1);
  // Looked up again so that the rest does not depend on what the failed lookup left in op.
  ASSERT_EQ(NNGetOpHandle("argmax_channel", &op), 0);
  // Batch, channels, rows, columns: one row of 4 pixels with 3 channels.
  const mx_uint shape[] = {1, 3, 1, 4};
  NDArrayHandle in = nullptr;
  // The third argument is the device type: 2 is refused, 1 is the processor.
  ASSERT_EQ(MXNDArrayCreate(shape, 4, 2, 0, 0, &in), -1);  // no GPU
  ASSERT_EQ(MXNDArrayCreate(shape, 4, 1, 0, 0, &in), 0);
  // Pixels: channel 2 best; channel 0 best; all equal (first wins); 1 and 2 tie above 0 (1 wins).
  const float planes[] = {0, 5, 1, 0, /**/ 1, 2, 1, 3, /**/ 4, 3, 1, 3};
  ASSERT_EQ(MXNDArraySyncCopyFromCPU(in, planes, 12), 0);
  // A count of 0 and a null array ask the call to create the output itself.
  int outputs = 0;
  NDArrayHandle* out = nullptr;
  ASSERT_EQ(MXImperativeInvoke(op, 1, &in, &outputs, &out, 0, nullptr, nullptr), 0) << MXGetLastError();
  ASSERT_EQ(outputs, 1);
  mx_uint ndim = 0;
  const mx_uint* outShape = nullptr;
  ASSERT_EQ(MXNDArrayGetShape(out[0], &ndim, &outShape), 0);
  // The channel axis is gone: {1, 3, 1, 4} becomes {1, 1, 4}.
  EXPECT_EQ(std::vector<mx_uint>(outShape, outShape + ndim), (std::vector<mx_uint>{1, 1, 4}));
  float idx[4];
  ASSERT_EQ(MXNDArraySyncCopyToCPU(out[0], idx, 4), 0);
  // The values are stored channel by channel, so the first pixel reads 0, 1, 4 and gives 2, the
  // second 5, 2, 3 gives 0, the third 1, 1, 1 gives 0, and the last 0, 3, 3 gives 1. Taking the
  // later channel on a tie would give 2 for the last two.
  EXPECT_EQ(std::vector<float>(idx, idx + 4), (std::vector<float>{2, 0, 0, 1}));
  // The output created by the call is freed by the caller, just like the input.
  MXNDArrayFree(out[0]);
  MXNDArrayFree(in);
}

}  // namespace
