// A plain interpreter of the symbol graphs the tests write: every operator as the textbook loop, MXNet's
// rules (rounding, fix_gamma, defaults) written out again independently of the predictor.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include "MXNetFiles.h"

namespace reftest {

// Evaluates a parsed symbol graph on one input with plain nested loops, so its output can serve as
// expected values. Run walks the nodes in stored order and keeps one result slot per node:
// computed tensors in one table, pointers to parameter arrays in another. Each operator reads its
// inputs from those slots, takes its settings from the node's string attributes through Ints, Num
// and Flag, and fills its own slot. Nodes must therefore be stored with inputs before their users.
// Tensors are dense and row-major in N, C, H, W order, and indexing has no bounds check.
struct Tensor {
  std::vector<int> shape;  // N, C, H, W
  std::vector<float> v;
  // With shape {1, 2, 3, 4}, at(0, 1, 2, 3) reads ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23, the last of
  // 24 values.
  float& at(int n, int c, int y, int x) { return v[((n * shape[1] + c) * shape[2] + y) * shape[3] + x]; }
  float at(int n, int c, int y, int x) const { return v[((n * shape[1] + c) * shape[2] + y) * shape[3] + x]; }
};

inline Tensor Make(int n, int c, int h, int w)
{
  // Casting n first makes the whole product size_t. The zero fill matters to Deconvolution, which
  // adds into its output.
  return {{n, c, h, w}, std::vector<float>(size_t(n) * c * h * w, 0.f)};
}

// Parses a tuple attribute such as "(3, 5)" by blanking its punctuation. The default applies only
// when the key is absent.
inline std::vector<int> Ints(const std::map<std::string, std::string>& a, const std::string& k,
                             std::vector<int> def)
{
  auto it = a.find(k);
  if (it == a.end()) return def;
  std::string s = it->second;
  for (char& ch : s)
    if (ch == '(' || ch == ')' || ch == ',') ch = ' ';
  std::istringstream in(s);
  std::vector<int> out;
  int x;
  while (in >> x) out.push_back(x);
  // A single number stands for both axes: "(3,)" becomes {3, 3}.
  if (out.size() == 1) out.push_back(out[0]);
  return out;
}
inline double Num(const std::map<std::string, std::string>& a, const std::string& k, double def)
{
  auto it = a.find(k);
  return it == a.end() ? def : std::stod(it->second);
}
inline bool Flag(const std::map<std::string, std::string>& a, const std::string& k, bool def)
{
  auto it = a.find(k);
  // A present value other than these three spellings counts as false, even when the default is
  // true.
  return it == a.end() ? def : (it->second == "True" || it->second == "1" || it->second == "true");
}

// Returns the value of the graph's first head. Throws std::runtime_error on an operator or
// act_type it doesn't implement.
inline Tensor Run(const quormx::SymbolGraph& g, const quormx::NamedArrays& params, const Tensor& input)
{
  std::map<std::string, const quormx::NDArrayData*> p;
  // Parameter keys carry a four-character prefix ("arg:" or "aux:" in MXNet files), while graph
  // nodes use the bare name.
  for (const auto& [k, a] : params) p[k.substr(4)] = &a;
  // Sized once up front, so references into it stay valid while later slots are assigned.
  std::vector<Tensor> out(g.nodes.size());
  std::vector<const quormx::NDArrayData*> cst(g.nodes.size(), nullptr);
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const auto& n = g.nodes[i];
    const auto& a = n.attrs;
    auto in = [&](int k) -> const Tensor& { return out[n.inputs[k].first]; };
    auto w = [&](int k) -> const std::vector<float>& { return cst[n.inputs[k].first]->data; };
    // A null node is a graph input: "data" receives the caller's tensor, others a pointer into
    // params. A name found in neither, such as a label, leaves an empty slot, which is harmless as
    // long as no operator reads it.
    if (n.op == "null") {
      if (n.name == "data")
        out[i] = input;
      else if (p.count(n.name))
        cst[i] = p[n.name];
      continue;
    }
    const Tensor& x = in(0);
    const int N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    if (n.op == "Convolution") {
      auto k = Ints(a, "kernel", {}), s = Ints(a, "stride", {1, 1}), pd = Ints(a, "pad", {0, 0}),
           d = Ints(a, "dilate", {1, 1});
      const int F = static_cast<int>(Num(a, "num_filter", 0)), G = static_cast<int>(Num(a, "num_group", 1));
      const bool bias = !Flag(a, "no_bias", false);
      // The dilated kernel spans d * (k - 1) + 1 cells. For H = 5, k = 3, stride 2, pad 1, dilate
      // 1 this gives (5 + 2 - 2 - 1) / 2 + 1 = 3.
      const int OH = (H + 2 * pd[0] - d[0] * (k[0] - 1) - 1) / s[0] + 1,
                OW = (W + 2 * pd[1] - d[1] * (k[1] - 1) - 1) / s[1] + 1;
      Tensor o = Make(N, F, OH, OW);
      // Input channels and filters per group. With C = 4, F = 8, G = 2, filter 5 is in group 5 / 4
      // = 1 and reads channels 2 and 3.
      const int cg = C / G, fg = F / G;
      for (int b = 0; b < N; ++b)
        for (int f = 0; f < F; ++f)
          for (int y = 0; y < OH; ++y)
            for (int xx = 0; xx < OW; ++xx) {
              double sum = bias ? w(2)[f] : 0.0;
              for (int c = 0; c < cg; ++c)
                for (int ky = 0; ky < k[0]; ++ky)
                  for (int kx = 0; kx < k[1]; ++kx) {
                    const int iy = y * s[0] - pd[0] + ky * d[0], ix = xx * s[1] - pd[1] + kx * d[1];
                    // Padding cells are zero, so skipping them leaves the sum unchanged.
                    if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                    sum += double(w(1)[((f * cg + c) * k[0] + ky) * k[1] + kx]) *
                           x.at(b, (f / fg) * cg + c, iy, ix);
                  }
              o.at(b, f, y, xx) = static_cast<float>(sum);
            }
      out[i] = o;
    } else if (n.op == "Deconvolution" ||
               (n.op == "UpSampling" && a.count("sample_type") && a.at("sample_type") == "bilinear")) {
      // Bilinear upsampling by f is the grouped deconvolution of kernel 2 f - f % 2, stride f, pad ceil((f -
      // 1) / 2).
      const bool up = n.op == "UpSampling";
      // Both parities give exactly f times the size: f = 2 has kernel 4, pad 1 and 2(H - 1) + 4 -
      // 2 = 2H; f = 3 has kernel 5, pad 1 and 3(H - 1) + 5 - 2 = 3H. The weights still come from
      // input 1.
      const int f = static_cast<int>(Num(a, "scale", 1)), uk = 2 * f - f % 2, upPad = f / 2;
      auto k = up ? std::vector<int>{uk, uk} : Ints(a, "kernel", {});
      auto s = up ? std::vector<int>{f, f} : Ints(a, "stride", {1, 1});
      auto pd = up ? std::vector<int>{upPad, upPad} : Ints(a, "pad", {0, 0});
      auto adj = up ? std::vector<int>{0, 0} : Ints(a, "adj", {0, 0});
      const int F = up ? C : static_cast<int>(Num(a, "num_filter", 0)),
                G = up ? C : static_cast<int>(Num(a, "num_group", 1));
      // Deconvolution has no bias unless no_bias is explicitly false, the opposite of
      // Convolution's default.
      const bool bias = !up && !Flag(a, "no_bias", true);
      const int OH = s[0] * (H - 1) + k[0] - 2 * pd[0] + adj[0],
                OW = s[1] * (W - 1) + k[1] - 2 * pd[1] + adj[1];
      Tensor o = Make(N, F, OH, OW);
      const int cg = C / G, fg = F / G;
      // Scatter form: every input value adds its weighted kernel to the output.
      for (int b = 0; b < N; ++b)
        for (int c = 0; c < C; ++c)
          for (int y = 0; y < H; ++y)
            for (int xx = 0; xx < W; ++xx)
              for (int f = 0; f < fg; ++f)
                for (int ky = 0; ky < k[0]; ++ky)
                  for (int kx = 0; kx < k[1]; ++kx) {
                    const int oy = y * s[0] - pd[0] + ky, ox = xx * s[1] - pd[1] + kx;
                    if (oy < 0 || oy >= OH || ox < 0 || ox >= OW) continue;
                    // Weights are laid out by input channel first, then by output channel within
                    // the group, the reverse of Convolution.
                    o.at(b, (c / cg) * fg + f, oy, ox) +=
                        w(1)[((c * fg + f) * k[0] + ky) * k[1] + kx] * x.at(b, c, y, xx);
                  }
      // j / (OH * OW) numbers the planes across the batch, and % F reduces that to the output
      // channel.
      if (bias)
        for (size_t j = 0; j < o.v.size(); ++j) o.v[j] += w(2)[(j / (OH * OW)) % F];
      out[i] = o;
    } else if (n.op == "BatchNorm") {
      Tensor o = x;
      const double eps = Num(a, "eps", 1e-3);
      const bool fix = Flag(a, "fix_gamma", true);
      for (size_t j = 0; j < o.v.size(); ++j) {
        const int c = (j / (H * W)) % C;
        // With fix_gamma, on by default, the stored gamma is ignored and 1 is used.
        const double g = fix ? 1.0 : w(1)[c];
        // Inputs 1 to 4 are gamma, beta, moving mean and moving variance. The stored statistics
        // are used, not those of the batch, and eps is added inside the root.
        o.v[j] = static_cast<float>((x.v[j] - w(3)[c]) / std::sqrt(w(4)[c] + eps) * g + w(2)[c]);
      }
      out[i] = o;
    } else if (n.op == "Activation" || n.op == "LeakyReLU") {
      Tensor o = x;
      const std::string t = a.count("act_type") ? a.at("act_type") : "leaky";
      const double slope = Num(a, "slope", 0.25);
      for (float& v : o.v) {
        if (t == "relu")
          v = std::max(v, 0.f);
        else if (t == "sigmoid")
          v = 1.f / (1.f + std::exp(-v));
        else if (t == "tanh")
          v = std::tanh(v);
        else if (t == "leaky")
          v = v > 0 ? v : static_cast<float>(slope * v);
        else
          throw std::runtime_error("reference: act_type " + t);
      }
      out[i] = o;
    } else if (n.op == "Pooling") {
      const bool global = Flag(a, "global_pool", false);
      // Global pooling overrides kernel, stride and pad, so one window covers the plane and the
      // output is 1 x 1.
      auto k = global ? std::vector<int>{H, W} : Ints(a, "kernel", {});
      auto s = global ? std::vector<int>{1, 1} : Ints(a, "stride", {1, 1});
      auto pd = global ? std::vector<int>{0, 0} : Ints(a, "pad", {0, 0});
      const bool full = a.count("pooling_convention") && a.at("pooling_convention") == "full";
      const bool isMax = !a.count("pool_type") || a.at("pool_type") == "max";
      const bool includePad = Flag(a, "count_include_pad", true);
      auto outSize = [&](int in, int kk, int ss, int pp) {
        const int span = in + 2 * pp - kk;
        // "full" rounds up, otherwise down: size 6, kernel 3, stride 2, no pad has span 3, giving
        // 3 outputs with "full" and 2 without.
        return (full ? (span + ss - 1) / ss : span / ss) + 1;
      };
      const int OH = outSize(H, k[0], s[0], pd[0]), OW = outSize(W, k[1], s[1], pd[1]);
      Tensor o = Make(N, C, OH, OW);
      for (int b = 0; b < N; ++b)
        for (int c = 0; c < C; ++c)
          for (int y = 0; y < OH; ++y)
            for (int xx = 0; xx < OW; ++xx) {
              double best = -1e30, sum = 0;
              int count = 0, padded = 0;
              for (int ky = 0; ky < k[0]; ++ky)
                for (int kx = 0; kx < k[1]; ++kx) {
                  const int iy = y * s[0] - pd[0] + ky, ix = xx * s[1] - pd[1] + kx;
                  // Counts cells inside the input or its padding. Under "full" the last window can
                  // reach beyond both: for size 6, kernel 3, stride 2 it covers 4, 5 and 6, and 6
                  // isn't counted in the divisor. No lower check is needed, since a window never
                  // starts before -pad.
                  if (iy < H + pd[0] && ix < W + pd[1]) ++padded;
                  if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                  best = std::max(best, double(x.at(b, c, iy, ix)));
                  sum += x.at(b, c, iy, ix);
                  ++count;
                }
              o.at(b, c, y, xx) = static_cast<float>(isMax ? best : sum / (includePad ? padded : count));
            }
      out[i] = o;
    } else if (n.op == "UpSampling") {
      // Nearest-neighbour case, as bilinear was taken by the earlier branch. With scale 2, output
      // columns 2 and 3 both read input column 1.
      const int sc = static_cast<int>(Num(a, "scale", 1));
      Tensor o = Make(N, C, H * sc, W * sc);
      for (int b = 0; b < N; ++b)
        for (int c = 0; c < C; ++c)
          for (int y = 0; y < H * sc; ++y)
            for (int xx = 0; xx < W * sc; ++xx) o.at(b, c, y, xx) = x.at(b, c, y / sc, xx / sc);
      out[i] = o;
    } else if (n.op == "Concat") {
      int total = 0;
      for (size_t k = 0; k < n.inputs.size(); ++k) total += in(k).shape[1];
      Tensor o = Make(N, total, H, W);
      // First output channel of the current input. Batch, height and width come from input 0, so
      // the others must match it.
      int base = 0;
      for (size_t k = 0; k < n.inputs.size(); ++k) {
        const Tensor& t = in(k);
        for (int b = 0; b < N; ++b)
          for (int c = 0; c < t.shape[1]; ++c)
            for (int y = 0; y < H; ++y)
              for (int xx = 0; xx < W; ++xx) o.at(b, base + c, y, xx) = t.at(b, c, y, xx);
        base += t.shape[1];
      }
      out[i] = o;
    } else if (n.op == "elemwise_add" || n.op == "broadcast_add") {
      Tensor o = x;
      // Values are paired by flat index, so both inputs need the same shape.
      for (size_t j = 0; j < o.v.size(); ++j) o.v[j] += in(1).v[j];
      out[i] = o;
    } else if (n.op == "Crop" || n.op == "slice_axis") {
      int oy = 0, ox = 0, oc = 0, h = H, ww = W, cc = C;
      if (n.op == "Crop") {
        auto off = Ints(a, "offset", {0, 0});
        // Only the height and width of the second input matter, not its values.
        h = in(1).shape[2], ww = in(1).shape[3];
        oy = off[0], ox = off[1];
        // Centring replaces the offset: cropping 10 rows to 6 starts at row 2.
        if (Flag(a, "center_crop", false)) oy = (H - h) / 2, ox = (W - ww) / 2;
      } else {
        const int axis = static_cast<int>(Num(a, "axis", 0)), b0 = static_cast<int>(Num(a, "begin", 0)),
                  e0 = static_cast<int>(Num(a, "end", 0));
        if (axis == 1)
          oc = b0, cc = e0 - b0;
        else if (axis == 2)
          oy = b0, h = e0 - b0;
        else
          ox = b0, ww = e0 - b0;
      }
      Tensor o = Make(N, cc, h, ww);
      for (int b = 0; b < N; ++b)
        for (int c = 0; c < cc; ++c)
          for (int y = 0; y < h; ++y)
            for (int xx = 0; xx < ww; ++xx) o.at(b, c, y, xx) = x.at(b, c + oc, y + oy, xx + ox);
      out[i] = o;
    } else if (n.op == "Dropout") {
      // Dropout passes values through, as at inference.
      out[i] = x;
    } else if (n.op == "softmax" || n.op == "SoftmaxOutput") {
      Tensor o = x;
      for (int b = 0; b < N; ++b)
        for (int y = 0; y < H; ++y)
          for (int xx = 0; xx < W; ++xx) {
            double m = -1e30, sum = 0;
            // Subtracting the largest score keeps exp from overflowing: two scores of 1000 become
            // exp(0) each and yield 0.5. The sum is then at least about 1, so the division is well
            // defined for finite scores.
            for (int c = 0; c < C; ++c) m = std::max(m, double(x.at(b, c, y, xx)));
            for (int c = 0; c < C; ++c) sum += std::exp(x.at(b, c, y, xx) - m);
            for (int c = 0; c < C; ++c)
              o.at(b, c, y, xx) = static_cast<float>(std::exp(x.at(b, c, y, xx) - m) / sum);
          }
      out[i] = o;
    } else {
      throw std::runtime_error("reference: no operator " + n.op);
    }
  }
  return out[g.heads[0].first];
}

}  // namespace reftest
