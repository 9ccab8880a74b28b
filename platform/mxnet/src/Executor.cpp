/*
 * Runs a network without OpenCV's dnn module. Build turns each layer record into at most one op
 * holding pointers to its input and output planes; Forward copies the input in and runs the ops in
 * build order, timing each. Values are lists of plane pointers, so concatenations and channel
 * slices need no copying, while an ownership flag and a reader count decide where an op may write
 * over its input or be folded into the one before it. The ops split their work through Parallel
 * and keep scratch memory per thread. Build has to succeed before Forward is called.
 */
#include "Executor.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "GroupedUpsampleLayer.h"

namespace quormx {

namespace {

// A value: n x c planes of h x w floats, each dense; the planes need not be adjacent.
struct Planes {
  // Plane (b, ch) sits at b * c + ch: with c = 3, batch 1 and channel 2 give entry 5. Copying a
  // Planes copies the pointers only, so both copies refer to the same floats and neither owns
  // them.
  int n = 0, c = 0, h = 1, w = 1;
  std::vector<float*> plane;  // n * c
  float* at(int b, int ch) const { return plane[static_cast<size_t>(b) * c + ch]; }
  size_t area() const { return static_cast<size_t>(h) * w; }
};

// Shapes of rank 1 to 4 as (n, c, h, w).
bool Dims(const std::vector<int>& shape, int& n, int& c, int& h, int& w)
{
  // Missing trailing dimensions count as 1, so {2, 10} becomes 2 x 10 x 1 x 1. A zero or negative
  // dimension is refused, which lets the ops divide by areas and channel counts.
  if (shape.empty() || shape.size() > 4) return false;
  n = shape[0];
  c = shape.size() > 1 ? shape[1] : 1;
  h = shape.size() > 2 ? shape[2] : 1;
  w = shape.size() > 3 ? shape[3] : 1;
  return n > 0 && c > 0 && h > 0 && w > 0;
}

// Scratch of one worker, grown to the largest request and kept: nothing is allocated per pass once every
// worker has run each layer once.
float* Scratch(size_t floats, int slot)
{
  // The slots let one item hold several buffers at once, as Softmax does with 0 and 1. Asking
  // again for the same slot on the same thread may move the buffer, so an earlier pointer to it
  // must not be used afterwards. Old contents remain; the caller fills what it reads.
  thread_local std::vector<float> buffers[3];
  std::vector<float>& b = buffers[slot];
  if (b.size() < floats) b.resize(floats);
  return b.data();
}

// Pointer scratch of one worker: the taps and outputs of a tile.
const float** TapScratch(size_t count)
{
  // Entries left by earlier layers stay in place, so the caller sets each pointer it passes on.
  thread_local std::vector<const float*> taps;
  if (taps.size() < count) taps.resize(count);
  return taps.data();
}
float** OutScratch(size_t count)
{
  thread_local std::vector<float*> outs;
  if (outs.size() < count) outs.resize(count);
  return outs.data();
}

// body(i) for every item, on all workers, or on the calling thread when the whole layer is a few
// hundred thousand operations (a 14 x 11 map's layers): waking the workers for it costs more than it
// saves, and on a loaded machine they would spin for nothing beside the threads doing real work.
constexpr double kSerialWork = 2e5;

// Items may run at the same time and in no fixed order, so each must write its own part of the
// output and take temporary memory from the per-thread scratch. work is the estimate for the whole
// layer, not for one item: a 1 x 1 convolution of 32 to 32 channels on 14 x 11 pixels is 157,696
// operations and stays on the calling thread.
template <class F>
void Parallel(int items, double work, F&& body)
{
  if (items <= 0) return;
  if (items == 1 || work < kSerialWork) {
    for (int i = 0; i < items; ++i) body(i);
    return;
  }
  cv::parallel_for_(cv::Range(0, items), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) body(i);
  });
}

// One step of a forward pass. Its planes are fixed while the network is built, so Run takes no
// arguments and can be repeated for each new input.
struct Op {
  virtual ~Op() = default;
  virtual void Run() = 0;
  size_t figure = 0;  // index of the layer's figures
};

// Output activation applied while a layer writes: none, or a (leaky) rectifier.
struct Activation {
  bool on = false;
  float slope = 0.f;
  void Apply(float* v, int count) const
  {
    if (!on) return;
    const float s = slope;
    for (int i = 0; i < count; ++i) v[i] = v[i] > 0.f ? v[i] : v[i] * s;
  }
};

// ---------------------------------------------------------------------------------------------------
// Convolutions: a tile of kTile pixels of kBlock filters at a time, its sums held in registers, over the
// taps (input channel, kernel row, kernel column), each tap a run of kTile input values.

constexpr int kTile = 16, kBlock = 6;

// Eight lanes of floats (the compiler's generic vectors: AVX registers here, narrower ones or scalars on
// other targets), loaded and stored without alignment.
typedef float Lanes __attribute__((vector_size(32)));
// Two vectors make a tile, so a full block of six filters keeps twelve sums. With the two input
// vectors and the weight that still fits into AVX's sixteen registers; a larger tile or block
// would spill sums to memory in the inner loop.
constexpr int kLanes = 8, kVectors = kTile / kLanes;
inline Lanes LoadLanes(const float* p)
{
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[f][offset + p] = act(bias[f] + sum over t of w[t * FB + f] * tap[t][offset + p]), p < count; every
// tap readable for kTile values from offset.
template <int FB>
void Tile(const float* const* tap, int taps, size_t offset, const float* w, const float* bias,
          float* const* out, int count, const Activation& act)
{
  // Each filter's sums start from its bias, spread over all lanes by adding the scalar to a zero
  // vector.
  Lanes acc[FB][kVectors];
  for (int f = 0; f < FB; ++f)
    for (int v = 0; v < kVectors; ++v) acc[f][v] = Lanes{} + bias[f];
  // Taps outside, filters inside: a run of input is loaded once and used for each filter of the
  // block. The weights are read strictly in order, which is why they have to be packed as
  // PackWeights does.
  for (int t = 0; t < taps; ++t) {
    const float* x = tap[t] + offset;
    Lanes xv[kVectors];
    for (int v = 0; v < kVectors; ++v) xv[v] = LoadLanes(x + v * kLanes);
    for (int f = 0; f < FB; ++f) {
      const float wv = w[t * FB + f];
      for (int v = 0; v < kVectors; ++v) acc[f][v] += wv * xv[v];
    }
  }
  // The rectifier works on the finished sums, so it must come after the last tap. Applied here, it
  // saves a second pass over the output.
  if (act.on)
    for (int f = 0; f < FB; ++f)
      for (int v = 0; v < kVectors; ++v) acc[f][v] = acc[f][v] > 0.f ? acc[f][v] : acc[f][v] * act.slope;
  if (count == kTile) {
    // Whole tiles (all but a row's or a plane's last) go out as vector stores.
    for (int f = 0; f < FB; ++f) std::memcpy(out[f] + offset, acc[f], sizeof acc[f]);
    return;
  }
  // A partial tile is computed in full but only its first count values are stored. Storing all
  // sixteen would run into the next row or past the end of the plane.
  for (int f = 0; f < FB; ++f) {
    float values[kTile];
    std::memcpy(values, acc[f], sizeof values);
    for (int p = 0; p < count; ++p) out[f][offset + p] = values[p];
  }
}

// Turns the block size into a template argument, so that the loops over filters have a fixed
// length. With 20 filters the callers pass 6, 6, 6 and then 2; the default case is the full block.
void TileOfBlock(int filters, const float* const* tap, int taps, size_t offset, const float* w,
                 const float* bias, float* const* out, int count, const Activation& act)
{
  switch (filters) {
    case 1:
      return Tile<1>(tap, taps, offset, w, bias, out, count, act);
    case 2:
      return Tile<2>(tap, taps, offset, w, bias, out, count, act);
    case 3:
      return Tile<3>(tap, taps, offset, w, bias, out, count, act);
    case 4:
      return Tile<4>(tap, taps, offset, w, bias, out, count, act);
    case 5:
      return Tile<5>(tap, taps, offset, w, bias, out, count, act);
    default:
      return Tile<kBlock>(tap, taps, offset, w, bias, out, count, act);
  }
}

// Weights filters x taps (per group) packed by blocks of kBlock filters: block, tap, filter in the block.
std::vector<float> PackWeights(const float* weight, int filters, int taps)
{
  // With 8 filters of 3 taps the first block takes 18 values, in the order weight[0], weight[3],
  // weight[6] and so on up to filter 5, then tap 1 of the same six filters. The last block holds
  // filters 6 and 7 in 6 values. Nothing is padded, so the block starting at filter f0 begins at
  // f0 * taps.
  std::vector<float> packed(static_cast<size_t>(filters) * taps);
  size_t i = 0;
  for (int f0 = 0; f0 < filters; f0 += kBlock) {
    const int fb = std::min(kBlock, filters - f0);
    for (int t = 0; t < taps; ++t)
      for (int f = 0; f < fb; ++f) packed[i++] = weight[static_cast<size_t>(f0 + f) * taps + t];
  }
  return packed;
}

// A 1 x 1 convolution, whose taps are simply the input channels. Rows do not matter to it, so it
// treats a plane as one long run of pixels and has a partial tile only at the plane's end.
struct PointwiseConv : Op {
  Planes in, out;
  std::vector<float> packed;  // PackWeights of filters x channels
  const float* bias = nullptr;
  Activation act;
  static constexpr int kTilesPerItem = 16;

  void Run() override
  {
    const int C = in.c, F = out.c;
    const size_t area = in.area();
    // An item covers 256 pixels of one batch entry for all filters. As this is a multiple of the
    // tile, only the plane's last item can end in a partial tile: 14 x 11 = 154 pixels make one
    // item of nine whole tiles and one of 10 pixels.
    const size_t span = static_cast<size_t>(kTile) * kTilesPerItem;
    const int items = static_cast<int>((area + span - 1) / span);
    Parallel(in.n * items, double(in.n) * area * C * F, [&](int item) {
      const int b = item / items;
      const size_t p0 = static_cast<size_t>(item % items) * span, p1 = std::min(area, p0 + span);
      const float** tap = TapScratch(C);
      float** dst = OutScratch(kBlock);
      for (int ch = 0; ch < C; ++ch) tap[ch] = in.at(b, ch);
      for (size_t p = p0; p < p1; p += kTile) {
        const int count = static_cast<int>(std::min<size_t>(kTile, p1 - p));
        size_t offset = p;
        // Tile reads sixteen values per tap whatever the count, which here would go past the end
        // of the input plane. The taps may be redirected for good because this is the item's last
        // tile.
        if (count < kTile) {
          // The plane's last pixels, copied where a whole tile can be read.
          float* rest = Scratch(static_cast<size_t>(C) * kTile, 2);
          for (int ch = 0; ch < C; ++ch) {
            std::fill(rest + ch * kTile, rest + (ch + 1) * kTile, 0.f);
            std::memcpy(rest + ch * kTile, in.at(b, ch) + p, count * sizeof(float));
            tap[ch] = rest + ch * kTile;
          }
          offset = 0;
        }
        const float* w = packed.data();
        for (int f0 = 0; f0 < F; f0 += kBlock) {
          const int fb = std::min(kBlock, F - f0);
          // Tile adds the same offset to taps and outputs. For a whole tile that offset is p and
          // nothing is added here; for the copied rest it is 0, so the output pointer itself has
          // to move to p.
          for (int f = 0; f < fb; ++f) dst[f] = out.at(b, f0 + f) + (p - offset);
          TileOfBlock(fb, tap, C, offset, w, bias + f0, dst, count, act);
          // Steps over the block just used. The last block may be narrower than kBlock, hence fb.
          w += static_cast<size_t>(fb) * C;
        }
      }
    });
  }
};

// Any other convolution: one output row of every filter of a group at a time. With a unit column stride
// the row's taps are runs of a zero-padded copy of the input rows it reads; otherwise plain loops.
struct RowConv : Op {
  Planes in, out;
  const float* weight = nullptr;  // filters x (channels / groups) x kh x kw
  std::vector<float> packed;      // per group, PackWeights of its filters x taps
  const float* bias = nullptr;
  int groups = 1, kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
  Activation act;

  // Packs group by group, so that no block mixes filters of two groups, which read different input
  // channels. Shapes, groups, kernel size and weight must be set before the call. Each group takes
  // Fg * taps values, which is how Tiled finds its start.
  void Pack()
  {
    const int Cg = in.c / groups, Fg = out.c / groups, taps = Cg * kh * kw;
    for (int g = 0; g < groups; ++g) {
      const std::vector<float> p = PackWeights(weight + static_cast<size_t>(g) * Fg * taps, Fg, taps);
      packed.insert(packed.end(), p.begin(), p.end());
    }
  }

  void Run() override
  {
    const int OH = out.h;
    Parallel(in.n * groups * OH, double(out.n) * out.c * OH * out.w * (in.c / groups) * kh * kw,
             [&](int item) {
               // Items run over rows first, then groups, then batch entries. With 10 rows and 2
               // groups, item 37 is row 7 of group 1 in batch entry 1.
               const int oy = item % OH, g = (item / OH) % groups, b = item / (OH * groups);
               // Adjacent outputs read adjacent inputs only when the column stride is 1; with a
               // larger one a tap is no longer a run that can be loaded as vectors.
               if (sw == 1)
                 Tiled(b, g, oy);
               else
                 Plain(b, g, oy);
             });
  }

  void Tiled(int b, int g, int oy) const
  {
    const int Cg = in.c / groups, Fg = out.c / groups, OW = out.w, W = in.w, H = in.h;
    // Room for the padding on both sides and for a tile that starts near the end of the row. The
    // rightmost tap starts (kw - 1) * dw further on; with an output width of W + 2 pw - (kw - 1)
    // dw, even a tile beginning at the last output column ends inside this buffer.
    const int taps = Cg * kh * kw, padded = W + 2 * pw + kTile;
    float* rows = Scratch(static_cast<size_t>(Cg) * kh * padded, 0);
    const float** tap = TapScratch(taps);
    float** dst = OutScratch(kBlock);
    for (int ch = 0; ch < Cg; ++ch)
      for (int ky = 0; ky < kh; ++ky) {
        float* r = rows + (static_cast<size_t>(ch) * kh + ky) * padded;
        std::fill(r, r + padded, 0.f);
        // The input row under kernel row ky. Above or below the input the buffer row stays zero,
        // which is the vertical padding; with ph = 1, output row 0 and ky = 0 give row -1.
        const int iy = oy * sh - ph + ky * dh;
        if (iy >= 0 && iy < H)
          std::memcpy(r + pw, in.at(b, g * Cg + ch) + static_cast<size_t>(iy) * W, W * sizeof(float));
        // A tap is the same padded row shifted by the dilated kernel column. The numbering
        // channel, kernel row, kernel column must match the order of the weights.
        for (int kx = 0; kx < kw; ++kx) tap[(ch * kh + ky) * kw + kx] = r + kx * dw;
      }
    const float* wg = packed.data() + static_cast<size_t>(g) * Fg * taps;
    // The inputs are prepared once per output row and then read by each block of filters, so the
    // blocks run inside the loop over tiles.
    for (int ox = 0; ox < OW; ox += kTile) {
      const int count = std::min(kTile, OW - ox);
      const float* w = wg;
      for (int f0 = 0; f0 < Fg; f0 += kBlock) {
        const int fb = std::min(kBlock, Fg - f0);
        for (int f = 0; f < fb; ++f) dst[f] = out.at(b, g * Fg + f0 + f) + static_cast<size_t>(oy) * OW;
        // ox moves the taps and the output row together, so dst points at the row's start. The
        // remainder of a row is handled by count, as the padded copy always leaves sixteen values
        // to read.
        TileOfBlock(fb, tap, taps, ox, w, bias + g * Fg + f0, dst, count, act);
        w += static_cast<size_t>(fb) * taps;
      }
    }
  }

  void Plain(int b, int g, int oy) const
  {
    const int Cg = in.c / groups, Fg = out.c / groups, OW = out.w, W = in.w, H = in.h;
    // The row is summed up in scratch for all filters of the group, starting from their biases,
    // and copied to the output only when complete.
    float* acc = Scratch(static_cast<size_t>(Fg) * OW, 0);
    for (int f = 0; f < Fg; ++f) std::fill(acc + f * OW, acc + (f + 1) * OW, bias[g * Fg + f]);
    for (int ch = 0; ch < Cg; ++ch) {
      const float* plane = in.at(b, g * Cg + ch);
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = oy * sh - ph + ky * dh;
        if (iy < 0 || iy >= H) continue;
        const float* row = plane + static_cast<size_t>(iy) * W;
        for (int kx = 0; kx < kw; ++kx) {
          const int x0 = kx * dw - pw;  // ix = ox * sw + x0
          // The range of output columns whose input column lies inside the row, so the inner loop
          // needs no test. With pw = 1, sw = 2, W = 8 and kernel column 0, x0 is -1: lo is 1,
          // because column 0 would read -1, and the upper bound is 8 / 2 + 1 = 5, cut to OW.
          // Columns outside the range would only add zero padding.
          const int lo = x0 >= 0 ? 0 : (-x0 + sw - 1) / sw;
          const int hi = std::min(W - 1 - x0 < 0 ? 0 : (W - 1 - x0) / sw + 1, OW);
          for (int f = 0; f < Fg; ++f) {
            const float wv = weight[((static_cast<size_t>(g * Fg + f) * Cg + ch) * kh + ky) * kw + kx];
            float* a = acc + static_cast<size_t>(f) * OW;
            for (int ox = lo; ox < hi; ++ox) a[ox] += wv * row[ox * sw + x0];
          }
        }
      }
    }
    for (int f = 0; f < Fg; ++f) {
      float* o = out.at(b, g * Fg + f) + static_cast<size_t>(oy) * OW;
      std::memcpy(o, acc + static_cast<size_t>(f) * OW, OW * sizeof(float));
      // The activation needs the complete sum, so it comes after all channels and kernel
      // positions.
      act.Apply(o, OW);
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// Pooling: MXNet's windows (start o * stride - pad, clipped to the input for the values; the average's
// count either the clipped window or the window clipped to the padded input).

struct Pool : Op {
  Planes in, out;
  bool max = false, includePad = true;
  int kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0;

  void Run() override
  {
    const int H = in.h, W = in.w, OH = out.h, OW = out.w;
    Parallel(in.n * in.c * OH, double(in.n) * in.c * in.h * in.w, [&](int item) {
      const int oy = item % OH, plane = item / OH;
      // Batch entry and channel need not be told apart: the same plane number is used on both
      // sides.
      const float* src = in.plane[plane];
      float* dst = out.plane[plane] + static_cast<size_t>(oy) * OW;
      const int ys = oy * sh - ph, ye = ys + kh;
      const int y0 = std::max(ys, 0), y1 = std::min(ye, H);
      float* rows = Scratch(W, 0);
      // The window's rows folded into one.
      if (y1 <= y0) {
        // A window without any input row starts from the neutral value of its operation: minus
        // infinity for the maximum, zero for the sum.
        std::fill(rows, rows + W, max ? -std::numeric_limits<float>::infinity() : 0.f);
      } else {
        // Folding the rows first means that overlapping windows along the output row share this
        // work, and each then only combines kw values.
        std::memcpy(rows, src + static_cast<size_t>(y0) * W, W * sizeof(float));
        for (int y = y0 + 1; y < y1; ++y) {
          const float* r = src + static_cast<size_t>(y) * W;
          if (max)
            for (int x = 0; x < W; ++x) rows[x] = std::max(rows[x], r[x]);
          else
            for (int x = 0; x < W; ++x) rows[x] += r[x];
        }
      }
      // With kh = 3, sh = 2, ph = 1 and 8 input rows, output row 0 has the window -1 to 2. It
      // counts 3 rows when padding is included and 2 when it is not; the values come from the two
      // real rows in both cases.
      const int rowCount = includePad ? std::min(ye, H + ph) - ys : y1 - y0;
      for (int ox = 0; ox < OW; ++ox) {
        const int xs = ox * sw - pw, xe = xs + kw;
        const int x0 = std::max(xs, 0), x1 = std::min(xe, W);
        if (max) {
          float m = -std::numeric_limits<float>::infinity();
          for (int x = x0; x < x1; ++x) m = std::max(m, rows[x]);
          dst[ox] = m;
        } else {
          float s = 0.f;
          for (int x = x0; x < x1; ++x) s += rows[x];
          const int colCount = includePad ? std::min(xe, W + pw) - xs : x1 - x0;
          const int count = rowCount * colCount;
          // The rows were only summed, so a single division by rows times columns gives the
          // average. An empty window yields 0 instead of dividing by zero.
          dst[ox] = count > 0 ? s / static_cast<float>(count) : 0.f;
        }
      }
    });
  }
};

// ---------------------------------------------------------------------------------------------------
// Bilinear upsampling: the per-channel transposed convolution of stride s, kernel k and pad p; output
// (y, x) of channel c is the sum over input (i, j) with 0 <= y + p - i s < k and 0 <= x + p - j s < k of
// K_c[y + p - i s][x + p - j s] in[i][j]. Only the window [oy0, oy0 + out.h) x [ox0, ox0 + out.w) is made.

struct Taps {
  int count = 0;            // taps per output position
  std::vector<int> index;   // position x count: input row or column (0 for a missing tap)
  std::vector<int> kernel;  // position x count: kernel row or column (-1 for a missing tap)
  // Lists, for each output position of one axis, the inputs that reach it and the kernel element
  // each uses. With stride 2, kernel 4 and pad 1, output 0 has input 0 with kernel element 1
  // alone, while output 3 has inputs 1 and 2 with elements 2 and 0. first shifts the positions
  // when only a window of the output is made.
  void Build(int outputs, int first, int inputs, int stride, int pad, int k)
  {
    // The inputs that reach output y: 0 <= y + pad - i stride < k. As many taps as the most any output has
    // (two for a bilinear kernel of 2 stride), missing ones marked.
    auto reach = [&](int y, int& lo, int& hi) {
      // Starts at or below the first input that can reach y and then walks up. The extra step down
      // and the limit at 0 cover the division's rounding of negative values towards zero.
      lo = std::max(0, (y + pad - k) / stride - 1);
      while (lo < inputs && y + pad - lo * stride >= k) ++lo;
      hi = lo;
      while (hi < inputs && y + pad - hi * stride >= 0) ++hi;
    };
    // A first pass finds the largest number of taps, because the tables have a fixed width per
    // position. It is at least 1, even when no input reaches any output.
    count = 1;
    for (int o = 0; o < outputs; ++o) {
      int lo = 0, hi = 0;
      reach(first + o, lo, hi);
      count = std::max(count, hi - lo);
    }
    index.assign(static_cast<size_t>(outputs) * count, 0);
    // -1 marks a tap as missing. The index table holds 0 there, a valid position, so code that
    // multiplies by a zero weight may still read it.
    kernel.assign(static_cast<size_t>(outputs) * count, -1);
    for (int o = 0; o < outputs; ++o) {
      int lo = 0, hi = 0;
      reach(first + o, lo, hi);
      for (int i = lo; i < hi; ++i) {
        index[static_cast<size_t>(o) * count + (i - lo)] = i;
        kernel[static_cast<size_t>(o) * count + (i - lo)] = first + o + pad - i * stride;
      }
    }
  }
};

struct Upsample : Op {
  Planes in, out;
  const float* kernel = nullptr;  // channels x k x k
  int k = 1, stride = 1, pad = 0, oy0 = 0, ox0 = 0;
  bool separable = false;
  Taps rows, cols;
  std::vector<float> rowWeight, colWeight;  // separable: per channel, position x taps

  // Works from the final output window, so it must run after Build has gone through all layers: a
  // later slice can still replace the output planes and their origin.
  void Prepare()
  {
    rows.Build(out.h, oy0, in.h, stride, pad, k);
    cols.Build(out.w, ox0, in.w, stride, pad, k);
    // Separable when every channel's kernel is the outer product of its middle column and middle row
    // (scaled): the product then reproduces each weight to within rounding.
    separable = true;
    const int C = in.c;
    std::vector<float> u(static_cast<size_t>(C) * k), v(static_cast<size_t>(C) * k);
    for (int c = 0; c < C && separable; ++c) {
      const float* K = kernel + static_cast<size_t>(c) * k * k;
      int by = 0, bx = 0;
      float best = 0.f, most = 0.f;
      for (int i = 0; i < k * k; ++i)
        if (std::fabs(K[i]) > best) best = std::fabs(K[i]), by = i / k, bx = i % k;
      most = best;
      for (int y = 0; y < k; ++y) u[c * k + y] = K[y * k + bx];
      // Dividing the row by the pivot makes its entry there 1, so the column carries the scale.
      // For the kernel {1, 2; 2, 4} the pivot is 4, the column {2, 4} and the row {0.5, 1}, whose
      // products give back all four weights. An all-zero kernel gives zeros and still counts as
      // separable.
      for (int x = 0; x < k; ++x) v[c * k + x] = best > 0.f ? K[by * k + x] / K[by * k + bx] : 0.f;
      // The tolerance is relative to the channel's largest weight. One channel that fails sends
      // the whole layer down the direct path, since the two-pass weights are made for all channels
      // or none.
      for (int y = 0; y < k && separable; ++y)
        for (int x = 0; x < k; ++x)
          if (std::fabs(u[c * k + y] * v[c * k + x] - K[y * k + x]) > 1e-6f * most) {
            separable = false;
            break;
          }
    }
    if (!separable) return;
    // Lays the one-dimensional weights out in the order the taps are visited, so Run needs no
    // lookup through the kernel. Missing taps get weight 0, which lets the column pass go without
    // a test for them.
    auto weights = [&](const Taps& t, const std::vector<float>& f, int positions, std::vector<float>& w) {
      w.assign(static_cast<size_t>(C) * positions * t.count, 0.f);
      for (int c = 0; c < C; ++c)
        for (size_t i = 0; i < static_cast<size_t>(positions) * t.count; ++i)
          w[static_cast<size_t>(c) * positions * t.count + i] =
              t.kernel[i] >= 0 ? f[c * k + t.kernel[i]] : 0.f;
    };
    weights(rows, u, out.h, rowWeight);
    weights(cols, v, out.w, colWeight);
  }

  static constexpr int kRowsPerItem = 16;

  void Run() override
  {
    const int OH = out.h, OW = out.w, W = in.w;
    const int pieces = (OH + kRowsPerItem - 1) / kRowsPerItem;
    // An item is a strip of up to 16 output rows of one plane. Batch entries share kernels, so the
    // channel is the plane number modulo the channel count.
    Parallel(in.n * in.c * pieces, 4.0 * in.n * in.c * OH * OW, [&](int item) {
      const int piece = item % pieces, plane = item / pieces, c = plane % in.c;
      const float* src = in.plane[plane];
      float* dst = out.plane[plane];
      const int y0 = piece * kRowsPerItem, y1 = std::min(OH, y0 + kRowsPerItem);
      if (separable) {
        // The columns' pass for the input rows these output rows reach, then the rows' pass.
        const int rt = rows.count, ct = cols.count;
        // Finds the range of input rows this strip needs. If no tap exists, first stays above
        // last, the column pass does nothing and the output rows are left at zero.
        int first = in.h, last = -1;
        for (int y = y0; y < y1; ++y)
          for (int t = 0; t < rt; ++t)
            if (rows.kernel[static_cast<size_t>(y) * rt + t] >= 0) {
              first = std::min(first, rows.index[static_cast<size_t>(y) * rt + t]);
              last = std::max(last, rows.index[static_cast<size_t>(y) * rt + t]);
            }
        const float* cw = colWeight.data() + static_cast<size_t>(c) * OW * ct;
        const float* rw = rowWeight.data() + static_cast<size_t>(c) * OH * rt;
        // Holds the needed input rows, already stretched to the output width and stored from row
        // first on. Neighbouring strips may compute the same row twice, but in return they share
        // nothing and need no waiting for each other.
        float* across = Scratch(static_cast<size_t>(std::max(last - first + 1, 1)) * OW, 0);
        for (int i = first; i <= last; ++i) {
          const float* r = src + static_cast<size_t>(i) * W;
          float* a = across + static_cast<size_t>(i - first) * OW;
          const int* ix = cols.index.data();
          if (ct == 2) {
            // The common case (a kernel of twice the stride), written for the vectoriser's gathers.
            for (int x = 0; x < OW; ++x) a[x] = cw[2 * x] * r[ix[2 * x]] + cw[2 * x + 1] * r[ix[2 * x + 1]];
          } else {
            for (int x = 0; x < OW; ++x) {
              float s = 0.f;
              for (int t = 0; t < ct; ++t) s += cw[x * ct + t] * r[ix[static_cast<size_t>(x) * ct + t]];
              a[x] = s;
            }
          }
        }
        for (int y = y0; y < y1; ++y) {
          float* o = dst + static_cast<size_t>(y) * OW;
          std::fill(o, o + OW, 0.f);
          for (int t = 0; t < rt; ++t) {
            const float wv = rw[y * rt + t];
            // A missing tap has to be skipped here, not just weighted with 0: its index is 0,
            // which may lie before first and so outside the buffer.
            if (rows.kernel[static_cast<size_t>(y) * rt + t] < 0) continue;
            const float* a =
                across + static_cast<size_t>(rows.index[static_cast<size_t>(y) * rt + t] - first) * OW;
            for (int x = 0; x < OW; ++x) o[x] += wv * a[x];
          }
        }
        return;
      }
      // The direct form for kernels that are no outer product: each output pixel sums over its row
      // taps times its column taps, with the missing ones left out.
      const float* K = kernel + static_cast<size_t>(c) * k * k;
      for (int y = y0; y < y1; ++y) {
        float* o = dst + static_cast<size_t>(y) * OW;
        std::fill(o, o + OW, 0.f);
        for (int t = 0; t < rows.count; ++t) {
          const int ky = rows.kernel[static_cast<size_t>(y) * rows.count + t];
          if (ky < 0) continue;
          const float* r = src + static_cast<size_t>(rows.index[static_cast<size_t>(y) * rows.count + t]) * W;
          for (int x = 0; x < OW; ++x)
            for (int u = 0; u < cols.count; ++u) {
              const int kx = cols.kernel[static_cast<size_t>(x) * cols.count + u];
              if (kx >= 0) o[x] += K[ky * k + kx] * r[cols.index[static_cast<size_t>(x) * cols.count + u]];
            }
        }
      }
    });
  }
};

// Nearest upsampling by an integer factor.
struct Nearest : Op {
  Planes in, out;
  int zoom = 1;
  void Run() override
  {
    Parallel(out.n * out.c * out.h, double(out.n) * out.c * out.area(), [&](int item) {
      const int y = item % out.h, plane = item / out.h;
      // Integer division repeats each input pixel: with zoom 2, output rows 0 and 1 read input row
      // 0, and rows 2 and 3 read row 1.
      const float* r = in.plane[plane] + static_cast<size_t>(y / zoom) * in.w;
      float* o = out.plane[plane] + static_cast<size_t>(y) * out.w;
      for (int x = 0; x < out.w; ++x) o[x] = r[x / zoom];
    });
  }
};

// ---------------------------------------------------------------------------------------------------
// Element-wise layers

struct Elementwise : Op {
  enum Kind { Leaky, Sigmoid, Tanh, SoftPlus, ScaleShift, Sum };
  Kind kind = Leaky;
  std::vector<Planes> in;
  Planes out;
  float slope = 0.f;
  const float* scale = nullptr;  // per channel
  const float* shift = nullptr;
  // Pieces cut a plane by pixel count, not by rows, since these layers look at one position at a
  // time. A plane of 40000 values makes three pieces, the last of 7232.
  static constexpr size_t kPiece = 16384;

  void Run() override
  {
    const size_t area = out.area();
    const int pieces = static_cast<int>((area + kPiece - 1) / kPiece);
    Parallel(out.n * out.c * pieces, double(out.n) * out.c * area * in.size(), [&](int item) {
      const int plane = item / pieces, ch = plane % out.c;
      const size_t p0 = static_cast<size_t>(item % pieces) * kPiece, count = std::min(kPiece, area - p0);
      // x and o may be the same memory when the layer works in place. That holds because output i
      // depends on input i alone and each piece belongs to one item.
      const float* x = in[0].plane[plane] + p0;
      float* o = out.plane[plane] + p0;
      switch (kind) {
        case Leaky:
          for (size_t i = 0; i < count; ++i) o[i] = x[i] > 0.f ? x[i] : x[i] * slope;
          break;
        case Sigmoid:
          for (size_t i = 0; i < count; ++i) o[i] = 1.f / (1.f + std::exp(-x[i]));
          break;
        case Tanh:
          for (size_t i = 0; i < count; ++i) o[i] = std::tanh(x[i]);
          break;
        case SoftPlus:
          for (size_t i = 0; i < count; ++i)
            o[i] = x[i] > 0.f ? x[i] + std::log1p(std::exp(-x[i])) : std::log1p(std::exp(x[i]));
          break;
        case ScaleShift: {
          const float a = scale[ch], b = shift[ch];
          for (size_t i = 0; i < count; ++i) o[i] = x[i] * a + b;
          break;
        }
        case Sum: {
          // The first input is copied, then the others are added to it, so any number of inputs
          // works, a single one included.
          if (o != x) std::memcpy(o, x, count * sizeof(float));
          for (size_t k = 1; k < in.size(); ++k) {
            const float* y = in[k].plane[plane] + p0;
            for (size_t i = 0; i < count; ++i) o[i] += y[i];
          }
          break;
        }
      }
    });
  }
};

// Softmax over the channels of each pixel.
struct Softmax : Op {
  Planes in, out;
  static constexpr int kPiece = 512;
  void Run() override
  {
    // Pieces of 512 pixels bound the scratch for the maxima and sums and let the loops run along
    // planes, although the softmax itself goes across channels.
    const size_t area = out.area();
    const int pieces = static_cast<int>((area + kPiece - 1) / kPiece);
    const int C = out.c;
    Parallel(out.n * pieces, 20.0 * out.n * C * area, [&](int item) {
      const int b = item / pieces;
      const size_t p0 = static_cast<size_t>(item % pieces) * kPiece;
      const int count = static_cast<int>(std::min<size_t>(kPiece, area - p0));
      float* most = Scratch(kPiece, 0);
      float* sum = Scratch(kPiece, 1);
      std::memcpy(most, in.at(b, 0) + p0, count * sizeof(float));
      for (int c = 1; c < C; ++c) {
        const float* x = in.at(b, c) + p0;
        for (int i = 0; i < count; ++i) most[i] = std::max(most[i], x[i]);
      }
      std::fill(sum, sum + count, 0.f);
      for (int c = 0; c < C; ++c) {
        const float* x = in.at(b, c) + p0;
        float* o = out.at(b, c) + p0;
        for (int i = 0; i < count; ++i) {
          // Subtracting the pixel's largest value leaves the result unchanged but keeps each
          // exponential at 1 or below and the sum at 1 or above. Scores of 1000 and 1001 become
          // 0.368 and 1, then 0.269 and 0.731, where the plain exponentials would overflow.
          o[i] = std::exp(x[i] - most[i]);
          sum[i] += o[i];
        }
      }
      for (int c = 0; c < C; ++c) {
        float* o = out.at(b, c) + p0;
        for (int i = 0; i < count; ++i) o[i] /= sum[i];
      }
    });
  }
};

// A spatial window of every plane, copied.
struct Crop : Op {
  Planes in, out;
  int y0 = 0, x0 = 0;
  void Run() override
  {
    // Rows are copied one by one because the window is narrower than the input's row, so its rows
    // are not adjacent there.
    Parallel(out.n * out.c, double(out.n) * out.c * out.area(), [&](int plane) {
      for (int y = 0; y < out.h; ++y)
        std::memcpy(out.plane[plane] + static_cast<size_t>(y) * out.w,
                    in.plane[plane] + static_cast<size_t>(y0 + y) * in.w + x0, out.w * sizeof(float));
    });
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

double LayerMultiplyAdds(const LayerRecord& r, const std::vector<std::vector<int>>& inputs)
{
  // Only layers with weights are counted; other types, and shapes that do not fit four dimensions,
  // give 0. These are figures for reporting and do not steer how the layers run.
  int n = 0, c = 0, h = 0, w = 0, on = 0, oc = 0, oh = 0, ow = 0;
  if (inputs.empty() || !Dims(inputs[0], n, c, h, w) || !Dims(r.shape, on, oc, oh, ow)) return 0;
  const cv::dnn::LayerParams& p = r.params;
  if (r.type == "Convolution") {
    const int groups = p.get<int>("group", 1);
    // Each output value sums over the kernel and the channels of its group. A 3 x 3 convolution of
    // 64 to 32 channels with a 56 x 56 output comes to 57,802,752.
    return double(on) * oc * oh * ow * (c / groups) * p.get<int>("kernel_h") * p.get<int>("kernel_w");
  }
  if (r.type == "Deconvolution") {
    const int groups = p.get<int>("group", 1);
    // Counted from the input side: each input value is spread over the kernel for every output
    // channel of its group.
    return double(n) * c * h * w * (oc / groups) * p.get<int>("kernel_h") * p.get<int>("kernel_w");
  }
  if (r.type == kGroupedUpsampleType) {
    const int k = p.get<int>("kernel");
    // The full kernel is counted even if the two-pass form runs or a slice has reduced the output
    // window.
    return double(n) * c * h * w * k * k;
  }
  if (r.type == "Scale") return double(on) * oc * oh * ow;
  return 0;
}

// All that a built network owns. The ops hold bare pointers into input and buffers, so these must
// neither be resized nor freed while an op still uses them.
struct Executor::Impl {
  std::vector<std::unique_ptr<Op>> ops;
  std::vector<LayerFigures> figures;
  std::vector<std::vector<float>> buffers;
  std::vector<float> input;
  std::vector<int> inputShape;
  Planes head;

  float* Allocate(size_t floats)
  {
    // Adding a buffer may move the vectors in the outer list but not the floats they hold, so
    // pointers handed out earlier stay valid.
    buffers.emplace_back(floats, 0.f);
    return buffers.back().data();
  }
  Planes Owned(int n, int c, int h, int w)
  {
    Planes p;
    p.n = n, p.c = c, p.h = h, p.w = w;
    float* base = Allocate(static_cast<size_t>(n) * c * h * w);
    for (int i = 0; i < n * c; ++i) p.plane.push_back(base + static_cast<size_t>(i) * h * w);
    return p;
  }
};

Executor::Executor() : m(std::make_unique<Impl>()) {}
Executor::~Executor() = default;

// Replaces the current network at once, so after a failure the previous one is gone. On success
// the ops keep pointers into the weight blobs of net, whose data must live as long as the executor
// is used. Layers must come after those they read.
bool Executor::Build(const BuiltNet& net, std::string& why)
{
  m = std::make_unique<Impl>();
  Impl& e = *m;
  struct Val {
    Planes planes;
    bool owned = false;  // its planes are its own buffer, read by nobody else
    int readers = 0;
    Op* producer = nullptr;  // the op that writes it, when it is the op's own output
    size_t buffer = 0;       // the buffer of an upsampling's output
    enum { None, Conv, Up } kind = None;
  };
  std::map<int, Val> values;
  int n = 0, c = 0, h = 0, w = 0;
  if (!Dims(net.inputShape, n, c, h, w)) {
    why = "input of rank above 4";
    return false;
  }
  e.inputShape = net.inputShape;
  e.input.assign(static_cast<size_t>(n) * c * h * w, 0.f);
  {
    // The network's input has id 0. It is not marked as owned, so no layer works in place on it.
    Val& in = values[0];
    in.planes.n = n, in.planes.c = c, in.planes.h = h, in.planes.w = w;
    for (int i = 0; i < n * c; ++i)
      in.planes.plane.push_back(e.input.data() + static_cast<size_t>(i) * h * w);
  }
  int headId = -1;
  for (const LayerRecord& r : net.layers)
    if (r.name == net.outputName) headId = r.id;
  if (headId < 0) {
    why = "no head layer";
    return false;
  }
  std::map<int, int> readers;
  for (const LayerRecord& r : net.layers)
    for (const auto& in : r.inputs) {
      // A value here is a single list of planes under a layer's id, so there is nowhere to keep a
      // second output.
      if (in.second != 0) {
        why = "layer '" + r.name + "' reads a second output";
        return false;
      }
      ++readers[in.first];
    }
  // The caller reads the head too. Counting it as a reader keeps a later layer from overwriting or
  // absorbing the result.
  ++readers[headId];

  for (const LayerRecord& r : net.layers) {
    const cv::dnn::LayerParams& p = r.params;
    std::vector<Val*> ins;
    std::vector<std::vector<int>> inShapes;
    for (const auto& in : r.inputs) {
      auto it = values.find(in.first);
      if (it == values.end()) {
        why = "layer '" + r.name + "' reads a layer not built before it";
        return false;
      }
      // Pointers to map entries stay valid while further values are inserted, so ins can be used
      // until the layer is done.
      ins.push_back(&it->second);
      const Planes& q = it->second.planes;
      inShapes.push_back({q.n, q.c, q.h, q.w});
    }
    int on = 0, oc = 0, oh = 0, ow = 0;
    if (ins.empty() || !Dims(r.shape, on, oc, oh, ow)) {
      why = "layer '" + r.name + "' of rank above 4 or without input";
      return false;
    }
    LayerFigures fig;
    fig.name = r.name;
    fig.type = r.type;
    fig.multiplyAdds = LayerMultiplyAdds(r, inShapes);
    const size_t figure = e.figures.size();
    e.figures.push_back(fig);
    Val out;
    out.readers = readers[r.id];
    const Planes& in0 = ins[0]->planes;
    auto add = [&](std::unique_ptr<Op> op) {
      op->figure = figure;
      Op* raw = op.get();
      e.ops.push_back(std::move(op));
      return raw;
    };
    const std::string& t = r.type;
    if (t == "Convolution") {
      const int groups = p.get<int>("group", 1);
      const cv::Mat& wm = p.blobs[0];
      const cv::Mat& bm = p.blobs[1];
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      out.kind = Val::Conv;
      const int kh = p.get<int>("kernel_h"), kw = p.get<int>("kernel_w"), sh = p.get<int>("stride_h"),
                sw = p.get<int>("stride_w"), ph = p.get<int>("pad_h"), pw = p.get<int>("pad_w"),
                dh = p.get<int>("dilation_h", 1), dw = p.get<int>("dilation_w", 1);
      // Padding or strides would tie the pixels to their rows again, so only the plain 1 x 1 case
      // may treat a plane as one run. Dilation has no effect on a single kernel element.
      if (groups == 1 && kh == 1 && kw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0) {
        auto op = std::make_unique<PointwiseConv>();
        op->in = in0, op->out = out.planes, op->bias = bm.ptr<float>();
        op->packed = PackWeights(wm.ptr<float>(), oc, in0.c);
        out.producer = add(std::move(op));
      } else {
        auto op = std::make_unique<RowConv>();
        op->in = in0, op->out = out.planes, op->weight = wm.ptr<float>(), op->bias = bm.ptr<float>();
        op->groups = groups, op->kh = kh, op->kw = kw, op->sh = sh, op->sw = sw, op->ph = ph, op->pw = pw;
        op->dh = dh, op->dw = dw;
        op->Pack();
        out.producer = add(std::move(op));
      }
    } else if (t == "ReLU" || t == "Sigmoid" || t == "TanH" || t == "BNLL" || t == "Scale") {
      Val& src = *ins[0];
      const float slope = t == "ReLU" ? p.get<float>("negative_slope", 0.f) : 0.f;
      // Folding is allowed only when nobody else reads the convolution's output, as the
      // unrectified values are then never stored. No op is added, so this layer's time stays 0 and
      // its cost appears under the convolution.
      if (t == "ReLU" && src.kind == Val::Conv && src.owned && src.readers == 1) {
        // Applied by the convolution as it writes.
        Activation a{true, slope};
        if (auto* pc = dynamic_cast<PointwiseConv*>(src.producer)) pc->act = a;
        if (auto* rc = dynamic_cast<RowConv*>(src.producer)) rc->act = a;
        // The result is the convolution's own output under a new id; ownership moves with it, so
        // that only one value can claim the buffer.
        out = src;
        out.readers = readers[r.id];
        src.owned = false;
      } else {
        auto op = std::make_unique<Elementwise>();
        op->kind = t == "ReLU"      ? Elementwise::Leaky
                   : t == "Sigmoid" ? Elementwise::Sigmoid
                   : t == "TanH"    ? Elementwise::Tanh
                   : t == "BNLL"    ? Elementwise::SoftPlus
                                    : Elementwise::ScaleShift;
        op->slope = slope;
        if (t == "Scale") {
          if (p.blobs.size() < 2) {
            why = "scale layer '" + r.name + "' without its shift";
            return false;
          }
          op->scale = p.blobs[0].ptr<float>();
          op->shift = p.blobs[1].ptr<float>();
        }
        op->in = {in0};
        // In place over a value that this layer alone reads.
        const bool inPlace = src.owned && src.readers == 1;
        // In place needs both conditions: a buffer that no other value shares and no other reader.
        // Otherwise a later layer would find the activated values where it expects the original
        // ones.
        out.planes = inPlace ? in0 : e.Owned(on, oc, oh, ow);
        out.owned = true;
        if (inPlace) src.owned = false;
        op->out = out.planes;
        add(std::move(op));
      }
    } else if (t == "Eltwise") {
      if (p.get<cv::String>("operation", "sum") != "sum" || p.has("coeff")) {
        why = "eltwise layer '" + r.name + "' other than a plain sum";
        return false;
      }
      auto op = std::make_unique<Elementwise>();
      op->kind = Elementwise::Sum;
      for (Val* v : ins) op->in.push_back(v->planes);
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      op->out = out.planes;
      add(std::move(op));
    } else if (t == "Pooling") {
      auto op = std::make_unique<Pool>();
      op->in = in0;
      op->max = p.get<cv::String>("pool", "max") == "max";
      op->includePad = p.get<bool>("ave_pool_padded_area", true);
      if (p.get<bool>("global_pooling", false)) {
        // Global pooling is one window of the input's size; stride 1 and pad 0 keep their
        // defaults.
        op->kh = in0.h, op->kw = in0.w;
      } else {
        op->kh = p.get<int>("kernel_h"), op->kw = p.get<int>("kernel_w");
        op->sh = p.get<int>("stride_h"), op->sw = p.get<int>("stride_w");
        op->ph = p.get<int>("pad_h"), op->pw = p.get<int>("pad_w");
      }
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      op->out = out.planes;
      add(std::move(op));
    } else if (t == "Resize") {
      if (p.get<cv::String>("interpolation", "") != "nearest" || !p.has("zoom_factor")) {
        why = "resize layer '" + r.name + "' other than a nearest upsampling";
        return false;
      }
      auto op = std::make_unique<Nearest>();
      op->in = in0;
      op->zoom = p.get<int>("zoom_factor");
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      op->out = out.planes;
      add(std::move(op));
    } else if (t == kGroupedUpsampleType) {
      auto op = std::make_unique<Upsample>();
      op->in = in0;
      op->kernel = p.blobs[0].ptr<float>();
      op->k = p.get<int>("kernel");
      op->stride = p.get<int>("stride");
      op->pad = p.get<int>("pad");
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      out.kind = Val::Up;
      // Refers to the buffer Owned has just added, so no other allocation may come between. A
      // slice that narrows this upsampling uses the index to free it.
      out.buffer = e.buffers.size() - 1;
      op->out = out.planes;
      out.producer = add(std::move(op));
    } else if (t == "Concat") {
      const int axis = p.get<int>("axis", 1);
      if (axis != 0 && axis != 1) {
        why = "concatenation '" + r.name + "' along a spatial axis";
        return false;
      }
      // A new list over the inputs' planes.
      out.planes.n = on, out.planes.c = oc, out.planes.h = oh, out.planes.w = ow;
      if (axis == 1) {
        // For two inputs of 2 and 3 channels the list of each batch entry holds five pointers.
        // Batch entries go outside, because the planes of one entry have to be consecutive.
        for (int b = 0; b < on; ++b)
          for (Val* v : ins)
            for (int ch = 0; ch < v->planes.c; ++ch) out.planes.plane.push_back(v->planes.at(b, ch));
      } else {
        for (Val* v : ins)
          out.planes.plane.insert(out.planes.plane.end(), v->planes.plane.begin(), v->planes.plane.end());
      }
      // The inputs' floats are now reachable under two ids, so neither may be overwritten in
      // place; the result is left unowned as well.
      for (Val* v : ins) v->owned = false;
    } else if (t == "Slice") {
      const cv::dnn::DictValue begin = p.get("begin"), size = p.get("size");
      std::vector<int> b(4, 0), s = {in0.n, in0.c, in0.h, in0.w};
      if (begin.size() != size.size() || begin.size() > 4) {
        why = "slice '" + r.name + "' of another rank";
        return false;
      }
      // Dimensions the slice does not name keep the whole extent: begin {0, 2} with size {1, 3}
      // takes channels 2 to 4 over the full plane.
      for (int d = 0; d < begin.size(); ++d) b[d] = begin.get<int>(d), s[d] = size.get<int>(d);
      const bool spatial = b[2] != 0 || b[3] != 0 || s[2] != in0.h || s[3] != in0.w;
      Val& src = *ins[0];
      // Applies only to a pure height and width window over an upsampling read by this slice
      // alone. Any other reader would need the full output, and a choice of batch entries or
      // channels would break the op's one-to-one match of input and output planes.
      if (spatial && src.kind == Val::Up && src.owned && src.readers == 1 && b[0] == 0 && b[1] == 0 &&
          s[0] == in0.n && s[1] == in0.c) {
        // The upsampling computes only the window kept.
        auto* up = static_cast<Upsample*>(src.producer);
        up->oy0 = b[2], up->ox0 = b[3];
        up->out = e.Owned(on, oc, oh, ow);
        // The full-size output is no longer written or read, so its memory is released. The
        // emptied entry stays in the list, which keeps the buffer numbers of other upsamplings
        // right.
        std::vector<float>().swap(e.buffers[src.buffer]);
        out.planes = up->out;
        out.owned = true;
        src.owned = false;
        e.figures[figure].milliseconds = 0;
      } else {
        Planes sub;
        sub.n = s[0], sub.c = s[1], sub.h = in0.h, sub.w = in0.w;
        for (int bb = b[0]; bb < b[0] + s[0]; ++bb)
          for (int ch = b[1]; ch < b[1] + s[1]; ++ch) sub.plane.push_back(in0.at(bb, ch));
        if (spatial) {
          auto op = std::make_unique<Crop>();
          op->in = sub;
          op->y0 = b[2], op->x0 = b[3];
          out.planes = e.Owned(on, oc, oh, ow);
          out.owned = true;
          op->out = out.planes;
          add(std::move(op));
        } else {
          out.planes = sub;
          // The slice is a view of the source's planes, so the source must not be overwritten in
          // place any more.
          src.owned = false;
        }
      }
    } else if (t == "Softmax") {
      if (p.get<int>("axis", 1) != 1) {
        why = "softmax '" + r.name + "' over an axis other than the channels";
        return false;
      }
      auto op = std::make_unique<Softmax>();
      op->in = in0;
      out.planes = e.Owned(on, oc, oh, ow);
      out.owned = true;
      op->out = out.planes;
      add(std::move(op));
    } else {
      why = "layer '" + r.name + "' of type " + t + " is computed by the dnn module only";
      return false;
    }
    // Compares the planes made here with the shape the builder recorded, so a mismatch ends the
    // build and not a pass that reads or writes beyond a plane.
    if (out.planes.n != on || out.planes.c != oc || out.planes.h != oh || out.planes.w != ow ||
        out.planes.plane.size() != static_cast<size_t>(on) * oc) {
      why = "layer '" + r.name + "': shape differs from the builder's";
      return false;
    }
    values[r.id] = std::move(out);
  }
  // Tap tables are built last, when each upsampling's output window is final.
  for (auto& op : e.ops)
    if (auto* up = dynamic_cast<Upsample*>(op.get())) up->Prepare();
  e.head = values[headId].planes;
  return true;
}

// input must hold as many floats as the input shape given to Build. The buffers and scratch belong
// to one pass at a time, and the results stay in the head's planes until the next one.
void Executor::Forward(const float* input)
{
  Impl& e = *m;
  std::memcpy(e.input.data(), input, e.input.size() * sizeof(float));
  for (LayerFigures& f : e.figures) f.milliseconds = 0;
  for (auto& op : e.ops) {
    const auto start = std::chrono::steady_clock::now();
    op->Run();
    // Times go to the layer the op was made for. Layers without an op, such as folded rectifiers,
    // concatenations and views, keep the 0 set above.
    e.figures[op->figure].milliseconds +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
}

size_t Executor::OutputCount() const { return m->head.plane.size() * m->head.area(); }

void Executor::CopyOutput(float* out, size_t count) const
{
  const Planes& h = m->head;
  const size_t area = h.area();
  Parallel(static_cast<int>(h.plane.size()), double(h.plane.size()) * area, [&](int i) {
    // The head's planes need not be adjacent, so they are copied one by one into a dense array. A
    // plane that would not fit whole is left out: with three planes of 100 values and a count of
    // 250, the first two are written.
    if ((i + 1) * area <= count) std::memcpy(out + i * area, h.plane[i], area * sizeof(float));
  });
}

const std::vector<LayerFigures>& Executor::Layers() const { return m->figures; }

}  // namespace quormx
