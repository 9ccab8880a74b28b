#include "DenseCRFModel.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "quorgpu/WorkPool.h"

namespace DenseCRF {

// ---------------------------------------------------------------------------------------------------
// Parallel loops

namespace {
// f(begin, end) over pieces of [0, n) on the GPU layer's pool, whose participants claim the pieces one at a
// time: a worker that the system has descheduled (the host's own threads compete for the cores) holds up
// only the piece it has, where a static share of a fixed team of threads held up the whole loop for a
// scheduling slice. Every loop computes each item on its own, so the results do not depend on who runs
// which piece. Short loops run on the calling thread.
template <class F>
void ForPieces(int64_t n, F&& f)
{
  if (n <= 0) return;
  const int participants = Quor::gpu::pool::LaunchParticipants();
  if (n < kParallelItems || participants <= 1) {
    f(int64_t{0}, n);
    return;
  }
  constexpr int64_t kMinPiece = 1024;
  const int64_t pieces = std::min<int64_t>(int64_t{8} * participants, (n + kMinPiece - 1) / kMinPiece);
  Quor::gpu::pool::ForEachChunk(pieces, participants,
                                [&](int64_t c, int) { f(n * c / pieces, n * (c + 1) / pieces); });
}

// f(job) for each of `jobs` independent jobs on the pool, one at a time per participant.
template <class F>
void ForJobs(int jobs, F&& f)
{
  Quor::gpu::pool::ForEachChunk(jobs, Quor::gpu::pool::LaunchParticipants(),
                                [&](int64_t j, int) { f(static_cast<int>(j)); });
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Key table

namespace {
// The table's size: a power of two, so that a slot is the top bits of a product and a probe a mask.
int64_t TableCapacity(int64_t wanted)
{
  int64_t c = 2;
  while (c < wanted) c *= 2;
  return c;
}
int TableShift(int64_t capacity)
{
  int shift = 64;
  for (int64_t c = capacity; c > 1; c /= 2) --shift;
  return shift;
}
}  // namespace

LatticeKeyTable::LatticeKeyTable(int keySize, int64_t capacity)
    : _keySize(keySize), _capacity(TableCapacity(capacity)), _shift(TableShift(_capacity))
{
  _keys.reserve(static_cast<size_t>((_capacity / 2 + 10) * keySize));
  _table.assign(static_cast<size_t>(_capacity), -1);
}

size_t LatticeKeyTable::_Slot(const int16_t* key) const
{
  uint64_t hash = 0;
  for (int k = 0; k < _keySize; ++k)
    hash = (hash + static_cast<uint64_t>(static_cast<int64_t>(key[k]))) * 1664525ull;
  // The product's high bits depend on all of the key's bits, the low ones only on the low bits.
  return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> _shift);
}

void LatticeKeyTable::Grow()
{
  _capacity *= 2;
  --_shift;
  _keys.reserve(static_cast<size_t>((_capacity / 2 + 10) * _keySize));
  _table.assign(static_cast<size_t>(_capacity), -1);
  const size_t mask = static_cast<size_t>(_capacity) - 1;
  for (int i = 0; i < _filled; ++i) {
    size_t slot = _Slot(Key(i));
    while (_table[slot] != -1) slot = (slot + 1) & mask;
    _table[slot] = i;
  }
}

bool LatticeKeyTable::_SameKey(const int16_t* a, const int16_t* b) const
{
  // The lattice's keys of six coordinates as two words, without the library call of a general compare.
  if (_keySize == kLatticeDim) return std::memcmp(a, b, sizeof(int16_t) * kLatticeDim) == 0;
  return std::equal(a, a + _keySize, b);
}

int LatticeKeyTable::FindOrCreate(const int16_t* key, bool create)
{
  if (create && 2 * static_cast<int64_t>(_filled) >= _capacity) Grow();
  size_t slot = _Slot(key);
  for (;;) {
    const int32_t index = _table[slot];
    if (index == -1) {
      if (!create) return -1;
      _keys.insert(_keys.end(), key, key + _keySize);
      _table[slot] = _filled;
      return _filled++;
    }
    if (_SameKey(key, Key(index))) return index;
    slot = (slot + 1) & (static_cast<size_t>(_capacity) - 1);
  }
}

// ---------------------------------------------------------------------------------------------------
// Lattice

namespace {
constexpr int d = kLatticeDim;

// Restores the rounding mode on every way out of the build.
class TiesToEven {
public:
  TiesToEven() : _previous(std::fegetround()) { std::fesetround(FE_TONEAREST); }
  ~TiesToEven() { std::fesetround(_previous); }
  TiesToEven(const TiesToEven&) = delete;
  TiesToEven& operator=(const TiesToEven&) = delete;

private:
  int _previous;
};

// The enclosing simplex of one elevated point: its d + 1 keys (d coordinates each) and weights.
void Embed(const float* f, const float* scale, const int (&canonical)[d + 1][d + 1], int16_t (*keys)[d],
           float* weights)
{
  float E[d + 1];
  float sum = 0.0f;
  for (int j = d; j >= 1; --j) {
    const float cf = f[j - 1] * scale[j - 1];
    E[j] = sum - static_cast<float>(j) * cf;
    sum += cf;
  }
  E[0] = sum;
  int rem[d + 1], ord[d + 1];
  int Q = 0;
  for (int i = 0; i <= d; ++i) {
    const int q = static_cast<int>(std::nearbyint(E[i] / static_cast<float>(d + 1)));
    rem[i] = (d + 1) * q;
    Q += q;
    ord[i] = 0;
  }
  for (int i = 0; i <= d; ++i)
    for (int j = i + 1; j <= d; ++j) {
      if (E[i] - static_cast<float>(rem[i]) < E[j] - static_cast<float>(rem[j]))
        ++ord[i];
      else
        ++ord[j];
    }
  for (int i = 0; i <= d; ++i) {
    ord[i] += Q;
    if (ord[i] < 0) {
      ord[i] += d + 1;
      rem[i] += d + 1;
    } else if (ord[i] > d) {
      ord[i] -= d + 1;
      rem[i] -= d + 1;
    }
  }
  float b[d + 2] = {};
  for (int i = 0; i <= d; ++i) {
    const float v = (E[i] - static_cast<float>(rem[i])) / static_cast<float>(d + 1);
    b[d - ord[i]] += v;
    b[d - ord[i] + 1] -= v;
  }
  b[0] += 1.0f + b[d + 1];
  for (int r = 0; r <= d; ++r) {
    for (int i = 0; i < d; ++i) keys[r][i] = static_cast<int16_t>(rem[i] + canonical[r][ord[i]]);
    weights[r] = b[r];
  }
}

// An array of at least n elements whose contents need not be kept: one that is too small is replaced
// rather than grown, which would copy what it held, by one with room for half as many again, so that
// refinements of slowly growing sizes replace a workspace's arrays only now and then.
template <class T>
void Fit(std::vector<T>& v, size_t n)
{
  if (v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n + n / 2);
  }
  v.resize(n);
}

// The same, every element set to `value`.
template <class T>
void FitFilled(std::vector<T>& v, size_t n, T value)
{
  Fit(v, n);
  std::fill(v.begin(), v.end(), value);
}
}  // namespace

PermutohedralLattice::PermutohedralLattice(Workspace* workspace) : _workspace(workspace)
{
  _SwapWithWorkspace();
}

PermutohedralLattice::~PermutohedralLattice() { _SwapWithWorkspace(); }

void PermutohedralLattice::_SwapWithWorkspace()
{
  if (_workspace == nullptr) return;
  _offset.swap(_workspace->offset);
  _barycentric.swap(_workspace->barycentric);
  _neighbours.swap(_workspace->neighbours);
  _keys.swap(_workspace->keys);
  std::swap(_rowsA, _workspace->rowsA);
  std::swap(_rowsB, _workspace->rowsB);
}

void PermutohedralLattice::Build(const float* features, int n, bool byShares)
{
  _n = n;
  _numLattice = 0;
  _neighbours.clear();
  if (n <= 0) {
    _offset.assign(static_cast<size_t>(kLatticeVerts) * (n + 16), 0);
    _barycentric.assign(static_cast<size_t>(kLatticeVerts) * (n + 16), 0.0f);
    return;
  }
  // The build writes the entries of all n points; those of the 16 spare points are zero.
  const size_t used = static_cast<size_t>(kLatticeVerts) * n, spare = static_cast<size_t>(kLatticeVerts) * 16;
  Fit(_offset, used + spare);
  std::fill(_offset.begin() + static_cast<std::ptrdiff_t>(used), _offset.end(), 0);
  Fit(_barycentric, used + spare);
  std::fill(_barycentric.begin() + static_cast<std::ptrdiff_t>(used), _barycentric.end(), 0.0f);

  TiesToEven rounding;
  float scale[d];
  for (int i = 0; i < d; ++i)
    scale[i] = static_cast<float>((d + 1) * std::sqrt(2.0 / 3.0) / std::sqrt((i + 1.0) * (i + 2.0)));
  int canonical[d + 1][d + 1];
  for (int r = 0; r <= d; ++r)
    for (int i = 0; i <= d; ++i) canonical[r][i] = i <= d - r ? r : r - (d + 1);

  // The simplices in parallel, then the keys inserted in point order: the lattice numbering, and so
  // every sum over it, is the same whatever the number of workers.
  // Every point's keys are written before any is read.
  Fit(_keys, static_cast<size_t>(n) * kLatticeVerts * d);
  int16_t(*keyRows)[d] = reinterpret_cast<int16_t(*)[d]>(_keys.data());
  ForPieces(n, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p)
      Embed(features + static_cast<size_t>(p) * d, scale, canonical,
            keyRows + static_cast<size_t>(p) * kLatticeVerts,
            &_barycentric[static_cast<size_t>(p) * kLatticeVerts]);
  });

  // The lattice points are numbered in the order their keys first occur over the points. With enough
  // points each worker first finds the distinct keys of its contiguous share of the points, in the order
  // they first occur there (neighbouring points share most of their keys); the shares' distinct keys then
  // go into the lattice's table share by share, which numbers them exactly as inserting every key in
  // point order would, with a fraction of the insertions and a table small enough to stay in the cache.
  const int64_t numKeys = static_cast<int64_t>(n) * kLatticeVerts;
  if (n < kParallelItems || !byShares) {
    LatticeKeyTable table(d, 2 * numKeys);
    for (int64_t k = 0; k < numKeys; ++k)
      _offset[static_cast<size_t>(k)] = table.FindOrCreate(keyRows[k], true);
    _Link(table);
    return;
  }
  int64_t begin[kWorkers + 1];
  for (int w = 0; w <= kWorkers; ++w) begin[w] = numKeys * w / kWorkers;
  std::vector<LatticeKeyTable> shares;
  for (int w = 0; w < kWorkers; ++w) shares.emplace_back(d, (begin[w + 1] - begin[w]) / 4);
  // Neighbouring points mostly lie in the same simplex: a key equal to the previous point's key at the
  // same vertex takes that key's index without a lookup (the lookup would find it and insert nothing).
  ForJobs(kWorkers, [&](int w) {
    for (int64_t k = begin[w]; k < begin[w + 1]; ++k) {
      if (k - kLatticeVerts >= begin[w] &&
          std::memcmp(keyRows[k], keyRows[k - kLatticeVerts], sizeof(int16_t) * d) == 0) {
        _offset[static_cast<size_t>(k)] = _offset[static_cast<size_t>(k - kLatticeVerts)];
        continue;
      }
      _offset[static_cast<size_t>(k)] = shares[static_cast<size_t>(w)].FindOrCreate(keyRows[k], true);
    }
  });
  int64_t distinct = 0;
  for (const LatticeKeyTable& share : shares) distinct += share.Size();
  LatticeKeyTable table(d, 2 * distinct);
  std::vector<int32_t> numbers[kWorkers];
  for (int w = 0; w < kWorkers; ++w) {
    const LatticeKeyTable& share = shares[static_cast<size_t>(w)];
    numbers[w].resize(static_cast<size_t>(share.Size()));
    for (int i = 0; i < share.Size(); ++i)
      numbers[w][static_cast<size_t>(i)] = table.FindOrCreate(share.Key(i), true);
  }
  ForJobs(kWorkers, [&](int w) {
    for (int64_t k = begin[w]; k < begin[w + 1]; ++k) {
      int32_t& offset = _offset[static_cast<size_t>(k)];
      offset = numbers[w][static_cast<size_t>(offset)];
    }
  });
  _Link(table);
}

void PermutohedralLattice::_Link(LatticeKeyTable& table)
{
  _numLattice = table.Size();

  // Each lattice point's two neighbours along every axis; the lookups only read the table.
  FitFilled(_neighbours, static_cast<size_t>(kLatticeVerts) * _numLattice * 2, int32_t{-1});
  ForPieces(_numLattice, [&](int64_t first, int64_t last) {
    for (int k = static_cast<int>(first); k < static_cast<int>(last); ++k) {
      const int16_t* K = table.Key(k);
      for (int j = 0; j <= d; ++j) {
        int16_t n1[d], n2[d];
        for (int i = 0; i < d; ++i) {
          n1[i] = static_cast<int16_t>(K[i] - 1);
          n2[i] = static_cast<int16_t>(K[i] + 1);
        }
        if (j < d) {
          n1[j] = static_cast<int16_t>(K[j] + d);
          n2[j] = static_cast<int16_t>(K[j] - d);
        }
        int32_t* out = &_neighbours[(static_cast<size_t>(j) * _numLattice + k) * 2];
        out[0] = table.FindOrCreate(n1, false);
        out[1] = table.FindOrCreate(n2, false);
      }
    }
  });
}

template <int V>
void PermutohedralLattice::_Filter(float* out, const float* in, int stride) const
{
  if (_n <= 0) return;
  const size_t rows = static_cast<size_t>(_numLattice) + 2;
  // The two row buffers stay with the lattice from one filtering to the next. The splat needs zeros;
  // the blur writes every row of the other buffer but row 0, which stands for absent points and must be
  // zero as well.
  if (_rowsA.size() < rows * V) {
    _rowsA.reset(rows * V + rows * V / 2);
    _rowsB.reset(rows * V + rows * V / 2);
  }
  float* a = _rowsA.data();
  float* b = _rowsB.data();
  std::fill(a, a + rows * V, 0.0f);
  std::fill(b, b + V, 0.0f);
  // Splat in point order (row 0 stands for an absent lattice point and stays zero).
  // The point's values are first padded to a whole row, so that the row updates are plain vector loops.
  // Each row takes its points' contributions in point order whoever adds them: with enough points the
  // workers share the rows out (each reads every point's vertices and adds those that land in its own
  // rows), and every sum is the one of the single loop, bit for bit.
  const bool byRows = _splatByRows && _n >= kParallelItems;
  const int shares = byRows ? kWorkers : 1;
  ForJobs(shares, [&](int share) {
    const size_t lattice = static_cast<size_t>(_numLattice);
    const size_t first = 1 + lattice * static_cast<size_t>(share) / static_cast<size_t>(shares);
    const size_t end = 1 + lattice * static_cast<size_t>(share + 1) / static_cast<size_t>(shares);
    for (int p = 0; p < _n; ++p) {
      const float* v = in + static_cast<size_t>(p) * stride;
      float padded[V];
      for (int c = 0; c < V; ++c) padded[c] = c < stride ? v[c] : 0.0f;
      for (int r = 0; r < kLatticeVerts; ++r) {
        const size_t k = static_cast<size_t>(p) * kLatticeVerts + r;
        const size_t at = static_cast<size_t>(_offset[k]) + 1;
        if (at < first || at >= end) continue;
        const float w = _barycentric[k];
        float* row = &a[at * V];
        for (int c = 0; c < V; ++c) row[c] += w * padded[c];
      }
    }
  });
  float* oldRows = a;
  float* newRows = b;
  for (int j = 0; j <= d; ++j) {
    const int32_t* nb = &_neighbours[static_cast<size_t>(j) * _numLattice * 2];
    ForPieces(_numLattice, [&](int64_t first, int64_t last) {
      for (int64_t k = first; k < last; ++k) {
        const float* o = oldRows + (static_cast<size_t>(k) + 1) * V;
        const float* n1 = oldRows + (static_cast<size_t>(nb[2 * k]) + 1) * V;
        const float* n2 = oldRows + (static_cast<size_t>(nb[2 * k + 1]) + 1) * V;
        float* w = newRows + (static_cast<size_t>(k) + 1) * V;
        for (int c = 0; c < V; ++c) w[c] = o[c] + 0.5f * (n1[c] + n2[c]);
      }
    });
    std::swap(oldRows, newRows);
  }
  const float alpha = 1.0f / (1.0f + std::pow(2.0f, -static_cast<float>(d)));
  ForPieces(_n, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
      float acc[V] = {};
      for (int r = 0; r < kLatticeVerts; ++r) {
        const size_t k = static_cast<size_t>(p) * kLatticeVerts + r;
        const float w = _barycentric[k];
        const float* row = oldRows + (static_cast<size_t>(_offset[k]) + 1) * V;
        for (int c = 0; c < V; ++c) acc[c] += w * row[c];
      }
      float* o = out + static_cast<size_t>(p) * stride;
      for (int c = 0; c < stride && c < V; ++c) o[c] = acc[c] * alpha;
    }
  });
}

void PermutohedralLattice::FilterScalar(float* out, const float* in) const { _Filter<1>(out, in, 1); }
void PermutohedralLattice::FilterClasses(float* out, const float* in) const
{
  _Filter<kClassRow>(out, in, 15);
}

// ---------------------------------------------------------------------------------------------------
// Potential and model

PottsPotential::PottsPotential(const float* features, int n, float w, int featureDim, Workspace* workspace)
    : _lattice(workspace), _n(n), _dim(featureDim), _w(w)
{
  if (featureDim != kLatticeDim) throw std::runtime_error("no matched template function!");
  _lattice.Build(features, n);
  std::vector<float> ones(static_cast<size_t>(std::max(n, 0)), 1.0f);
  _norm.assign(ones.size(), 0.0f);
  _lattice.FilterScalar(_norm.data(), ones.data());
  for (float& v : _norm) v = 1.0f / (v + 1e-20f);
}

void PottsPotential::AccumulateMessage(float* next, const float* q, float* scratch, int valuesPerPoint) const
{
  if (_dim != kLatticeDim || (valuesPerPoint != 15 && valuesPerPoint != 1))
    throw std::runtime_error("no matched template function!");
  if (valuesPerPoint == 15)
    _lattice.FilterClasses(scratch, q);
  else
    _lattice.FilterScalar(scratch, q);
  const int V = valuesPerPoint;
  ForPieces(_n, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p)
      for (int c = 0; c < V; ++c) {
        const size_t i = static_cast<size_t>(p) * V + c;
        next[i] += _w * _norm[static_cast<size_t>(p)] * scratch[i];
      }
  });
}

DenseCRFTamsek::DenseCRFTamsek(int n, int m, const float* unary, Workspace* workspace)
    : _workspace(workspace), _n(std::max(n, 0)), _m(m), _unary(unary)
{
  const size_t values = static_cast<size_t>(_n) * m;
  if (_workspace == nullptr) {
    _q.assign(values, 0.0f);
    _next.assign(values, 0.0f);
    _scratch.assign(2 * values, 0.0f);
    return;
  }
  _q.swap(_workspace->q);
  _next.swap(_workspace->next);
  _scratch.swap(_workspace->scratch);
  FitFilled(_q, values, 0.0f);
  // Each iteration writes the next energies and the filtered distribution before it reads them.
  Fit(_next, values);
  Fit(_scratch, 2 * values);
}

DenseCRFTamsek::~DenseCRFTamsek()
{
  if (_workspace == nullptr) return;
  _q.swap(_workspace->q);
  _next.swap(_workspace->next);
  _scratch.swap(_workspace->scratch);
}

void DenseCRFTamsek::AddPairwisePotential(PairwisePotential* potential) { _pairwise.emplace_back(potential); }

void DenseCRFTamsek::SoftmaxUpdate(float* out, const float* in, float scale, float relax) const
{
  const int m = _m;
  ForPieces(_n, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
      const float* x = in + static_cast<size_t>(p) * m;
      float* o = out + static_cast<size_t>(p) * m;
      float e[kClassRow * 4];
      float mx = scale * x[0];
      for (int c = 1; c < m; ++c) mx = std::max(mx, scale * x[c]);
      float sum = 0.0f;
      for (int c = 0; c < m; ++c) {
        e[c] = std::exp(scale * x[c] - mx);
        sum += e[c];
      }
      const float inv = 1.0f / sum;
      for (int c = 0; c < m; ++c) {
        const float v = e[c] * inv;
        o[c] = relax != 1.0f ? relax * v + (1.0f - relax) * o[c] : v;
      }
    }
  });
}

void DenseCRFTamsek::RunIteration(float relax)
{
  const size_t m = static_cast<size_t>(_m);
  ForPieces(_n, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p)
      for (size_t c = 0; c < m; ++c)
        _next[static_cast<size_t>(p) * m + c] = -_unary[static_cast<size_t>(p) * m + c];
  });
  for (const auto& potential : _pairwise)
    potential->AccumulateMessage(_next.data(), _q.data(), _scratch.data(), _m);
  SoftmaxUpdate(_q.data(), _next.data(), 1.0f, relax);
}

void DecideLabels(const float* q, int n, int m, float minProbability, float* probability, uint8_t* label)
{
  ForPieces(n, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
      const float* v = q + static_cast<size_t>(p) * m;
      int best = -1;
      for (int c = 0; c < m; ++c) {
        if (!(v[c] >= 0.0f && v[c] <= 1.0f)) continue;
        if (best < 0 || v[c] > v[best]) best = c;
      }
      if (best >= 0 && v[best] > minProbability) {
        probability[p] = v[best];
        label[p] = static_cast<uint8_t>(best + 1);
      } else {
        probability[p] = 0.0f;
        label[p] = 0;
      }
    }
  });
}

}  // namespace DenseCRF
