// The fully connected CRF over the refined voxels: mean-field inference with one Potts potential whose
// message passing is a Gaussian filter in the 6-dimensional feature space (position and colour, each
// already divided by its standard deviation), computed on a permutohedral lattice. The filter costs a
// splat, a blur along the seven lattice axes and a slice, so each iteration is linear in the points.
//
// The parallel loops run on the GPU layer's pool, its participants claiming pieces of the index range one
// at a time (short loops on the calling thread, kParallelItems); the lattice's numbering and the filter's
// splat are shared out in kWorkers parts, each part run by one participant in order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace DenseCRF {

constexpr int kLatticeDim = 6;
constexpr int kLatticeVerts = kLatticeDim + 1;
// The 15 class values of a point are filtered as rows of 16, the spare one zero.
constexpr int kClassRow = 16;
constexpr int kWorkers = 4;
// Loops over fewer items run on the calling thread alone: the points are independent of each other, so
// only the time changes, and a short loop costs less than waking the workers, which on a busy machine may
// take a scheduling slice each.
constexpr int kParallelItems = 4096;

// The lattice points' keys (d signed 16-bit coordinates each, the last one implied) while a lattice is
// built: open addressing with linear probing over a table that doubles when half full.
class LatticeKeyTable {
public:
  LatticeKeyTable(int keySize, int64_t capacity);
  // The key's index (keys numbered from 0 in insertion order); -1 when absent and not created.
  int FindOrCreate(const int16_t* key, bool create);
  void Grow();
  int Size() const { return _filled; }
  const int16_t* Key(int index) const { return &_keys[static_cast<size_t>(index) * _keySize]; }

private:
  size_t _Slot(const int16_t* key) const;
  bool _SameKey(const int16_t* a, const int16_t* b) const;

  int _keySize;
  int _filled = 0;
  int64_t _capacity;
  int _shift;  // 64 - log2(_capacity)
  std::vector<int16_t> _keys;
  std::vector<int32_t> _table;
};

// Floats left uninitialised on allocation.
class Rows {
public:
  void reset(size_t n)
  {
    _data.reset(new float[n]);
    _size = n;
  }
  float* data() const { return _data.get(); }
  size_t size() const { return _size; }

private:
  std::unique_ptr<float[]> _data;
  size_t _size = 0;
};

// Storage that one refinement's model and lattice borrow and hand back when they are destroyed, so that
// the next refinement finds it allocated: at a few hundred thousand points they need some hundred
// megabytes of arrays, which fresh allocations would fault in page by page (and the system clear) on
// every refinement. An array too small for a refinement is replaced by one with room for half as many
// points again. What an array holds on loan is never read before it is written.
struct Workspace {
  std::vector<float> q, next, scratch;
  std::vector<int32_t> offset, neighbours;
  std::vector<float> barycentric;
  std::vector<int16_t> keys;
  Rows rowsA, rowsB;
};

class PermutohedralLattice {
public:
  // Without a workspace the lattice owns its arrays; with one it borrows them from it until destroyed.
  explicit PermutohedralLattice(Workspace* workspace = nullptr);
  ~PermutohedralLattice();
  PermutohedralLattice(const PermutohedralLattice&) = delete;
  PermutohedralLattice& operator=(const PermutohedralLattice&) = delete;

  // Features: `n` points of 6 floats each, point-major. `byShares` false numbers the lattice points with
  // one insertion per key in point order, the plain form that the one by shares must equal.
  void Build(const float* features, int n, bool byShares = true);
  // One value per point, and 15 values per point (point-major).
  void FilterScalar(float* out, const float* in) const;
  // False: the splat of a filtering runs as one loop over the points, the plain form that the one
  // shared out among the workers must equal.
  void SetSplatByRows(bool byRows) { _splatByRows = byRows; }
  void FilterClasses(float* out, const float* in) const;

  int NumPoints() const { return _n; }
  int NumLatticePoints() const { return _numLattice; }

private:
  template <int V>
  void _Filter(float* out, const float* in, int stride) const;
  // The lattice size and each lattice point's neighbours from the table of its keys.
  void _Link(LatticeKeyTable& table);
  // Borrows the workspace's arrays (construction) or hands them back (destruction); none without one.
  void _SwapWithWorkspace();

  Workspace* _workspace = nullptr;
  bool _splatByRows = true;
  std::vector<int16_t> _keys;  // the points' simplex keys while a lattice is built
  int _n = 0;
  int _numLattice = 0;
  mutable Rows _rowsA, _rowsB;       // the filter's two row buffers, kept for the next filtering
  std::vector<int32_t> _offset;      // 7 per point: lattice point index
  std::vector<float> _barycentric;   // 7 per point
  std::vector<int32_t> _neighbours;  // per axis (7) and lattice point: two indices, -1 when absent
};

class PairwisePotential {
public:
  virtual ~PairwisePotential() = default;
  // next[p][c] += the potential's message from the distribution q (valuesPerPoint values per point).
  virtual void AccumulateMessage(float* next, const float* q, float* scratch, int valuesPerPoint) const = 0;
};

class PottsPotential : public PairwisePotential {
public:
  PottsPotential(const float* features, int n, float w, int featureDim = kLatticeDim,
                 Workspace* workspace = nullptr);
  void AccumulateMessage(float* next, const float* q, float* scratch, int valuesPerPoint) const override;

private:
  PermutohedralLattice _lattice;
  int _n;
  int _dim;
  float _w;
  std::vector<float> _norm;
};

class DenseCRFTamsek {
public:
  // N points, M classes; `unary`: N x M energies, point-major, not owned. With a workspace the model
  // borrows its arrays from it until destroyed.
  DenseCRFTamsek(int n, int m, const float* unary, Workspace* workspace = nullptr);
  virtual ~DenseCRFTamsek();
  DenseCRFTamsek(const DenseCRFTamsek&) = delete;
  DenseCRFTamsek& operator=(const DenseCRFTamsek&) = delete;

  void AddPairwisePotential(PairwisePotential* potential);
  // out = relax x softmax(scale x in) + (1 - relax) x out, per point.
  void SoftmaxUpdate(float* out, const float* in, float scale, float relax) const;
  void RunIteration(float relax);
  void Start() { SoftmaxUpdate(_q.data(), _unary, -1.0f, 1.0f); }

  const float* Distribution() const { return _q.data(); }
  float* Distribution() { return _q.data(); }
  int NumPoints() const { return _n; }
  int NumClasses() const { return _m; }

private:
  Workspace* _workspace;
  int _n;
  int _m;
  const float* _unary;
  std::vector<float> _q;
  std::vector<float> _next;
  std::vector<float> _scratch;
  std::vector<std::unique_ptr<PairwisePotential>> _pairwise;
};

class DenseCRF3D : public DenseCRFTamsek {
public:
  DenseCRF3D(int n, int m, const float* unary, float spatialStdDev, float colorStdDev, float normalStdDev,
             Workspace* workspace = nullptr)
      : DenseCRFTamsek(n, m, unary, workspace),
        _spatialStdDev(spatialStdDev),
        _colorStdDev(colorStdDev),
        _normalStdDev(normalStdDev)
  {
  }

private:
  // Kept with the model; the features arrive already scaled by them.
  float _spatialStdDev;
  float _colorStdDev;
  float _normalStdDev;
};

// The label decision per point: the class with the largest value within [0, 1] (the lower class on a
// tie); label = class + 1 and probability = its value when that exceeds `minProbability`, else 0 and 0.
void DecideLabels(const float* q, int n, int m, float minProbability, float* probability, uint8_t* label);

}  // namespace DenseCRF
