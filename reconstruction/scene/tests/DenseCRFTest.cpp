// The dense CRF refinement: the lattice filter, the mean-field steps, the label decision, the buffer
// growth and trigger interval of the refiner, and a refinement of a fused volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "DenseCRFKernels.h"
#include "DenseCRFModel.h"
#include "DenseCRFRefiner.h"
#include "ReconEvents.h"
#include "SceneVolumeManager.h"
#include "VolumeTestSupport.h"
#include "quorgpu/Memory.h"

namespace {

using namespace DenseCRF;

// The exact Gaussian filter sum_q exp(-|f_p - f_q|^2 / 2) v_q, the reference the lattice approximates.
std::vector<float> ExactFilter(const std::vector<float>& f, const std::vector<float>& v, int n)
{
  std::vector<float> out(static_cast<size_t>(n), 0.0f);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      float d2 = 0;
      for (int k = 0; k < 6; ++k) {
        const float d = f[p * 6 + k] - f[q * 6 + k];
        d2 += d * d;
      }
      out[p] += std::exp(-0.5f * d2) * v[q];
    }
  return out;
}

TEST(PermutohedralLattice, FilterFollowsTheGaussianOfTheFeaturesUpToAScale)
{
  // Two clusters far apart: a value spread in one never reaches the other, and within a cluster the
  // lattice filter is proportional to the exact Gaussian filter.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.3f);
  const int n = 200;
  std::vector<float> f(n * 6);
  std::vector<float> v(n);
  for (int p = 0; p < n; ++p) {
    for (int k = 0; k < 6; ++k) f[p * 6 + k] = g(rng) + (p < n / 2 ? 0.0f : 40.0f);
    v[p] = p < n / 2 ? 1.0f : 0.0f;
  }
  PermutohedralLattice lattice;
  lattice.Build(f.data(), n);
  EXPECT_GT(lattice.NumLatticePoints(), 0);
  std::vector<float> out(n);
  lattice.FilterScalar(out.data(), v.data());
  const std::vector<float> exact = ExactFilter(f, v, n);
  double ratio = 0;
  for (int p = 0; p < n / 2; ++p) ratio += out[p] / exact[p];
  ratio /= n / 2;
  for (int p = 0; p < n / 2; ++p) EXPECT_NEAR(out[p] / exact[p], ratio, 0.35 * ratio) << p;
  for (int p = n / 2; p < n; ++p) EXPECT_EQ(out[p], 0.0f) << p;
}

TEST(PermutohedralLattice, ClassRowsFilterLikeSingleValues)
{
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 2.0f);
  const int n = 64;
  std::vector<float> f(n * 6), q(n * 15);
  for (float& x : f) x = u(rng);
  for (float& x : q) x = u(rng);
  PermutohedralLattice lattice;
  lattice.Build(f.data(), n);
  std::vector<float> all(n * 15);
  lattice.FilterClasses(all.data(), q.data());
  for (int c = 0; c < 15; c += 7) {
    std::vector<float> in(n), out(n);
    for (int p = 0; p < n; ++p) in[p] = q[p * 15 + c];
    lattice.FilterScalar(out.data(), in.data());
    for (int p = 0; p < n; ++p) EXPECT_NEAR(all[p * 15 + c], out[p], 1e-4f * std::fabs(out[p]) + 1e-6f);
  }
}

// The lattice numbered by shares of the points against one insertion per key in point order: the same
// lattice points and bit for bit the same filtering, on voxel-like points (a surface of neighbouring
// positions with colours that vary slowly, so that the points share lattice keys as voxels do).
TEST(PermutohedralLattice, NumberingBySharesAndSplatByRowsEqualThePlainForms)
{
  std::mt19937 rng(43);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int n = 3 * kParallelItems + 7;
  std::vector<float> f(static_cast<size_t>(n) * 6), v(static_cast<size_t>(n) * 15);
  for (int p = 0; p < n; ++p) {
    const int x = p % 160, y = p / 160;
    f[p * 6 + 0] = static_cast<float>(x) * 0.2f;
    f[p * 6 + 1] = static_cast<float>(y) * 0.2f;
    f[p * 6 + 2] = 0.3f * std::sin(0.05f * static_cast<float>(x));
    for (int k = 3; k < 6; ++k)
      f[p * 6 + k] = static_cast<float>((x / 20 + y / 20 + k) % 4) + 0.1f * unit(rng);
    for (int c = 0; c < 15; ++c) v[p * 15 + c] = unit(rng);
  }
  PermutohedralLattice plain, shared;
  plain.Build(f.data(), n, false);
  plain.SetSplatByRows(false);
  shared.Build(f.data(), n);
  ASSERT_EQ(plain.NumLatticePoints(), shared.NumLatticePoints());
  EXPECT_LT(plain.NumLatticePoints(), 2 * n);  // the points do share keys
  // The plain numbering with the plain splat against the numbering by shares with the splat shared out
  // by rows: both filters bit for bit.
  std::vector<float> a(v.size()), b(v.size());
  plain.FilterClasses(a.data(), v.data());
  shared.FilterClasses(b.data(), v.data());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  std::vector<float> s(static_cast<size_t>(n)), t(static_cast<size_t>(n)), w(static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) w[p] = v[p * 15] - 0.5f;  // negative values as well
  plain.FilterScalar(s.data(), w.data());
  shared.FilterScalar(t.data(), w.data());
  EXPECT_EQ(std::memcmp(s.data(), t.data(), s.size() * sizeof(float)), 0);
}

TEST(LatticeKeyTable, FindsWhatItStoredAcrossGrowth)
{
  LatticeKeyTable table(6, 4);
  std::vector<std::array<int16_t, 6>> keys;
  for (int i = 0; i < 100; ++i)
    keys.push_back({static_cast<int16_t>(i), static_cast<int16_t>(-i), 3, 0, 1, static_cast<int16_t>(i * 7)});
  for (int i = 0; i < 100; ++i) EXPECT_EQ(table.FindOrCreate(keys[i].data(), true), i);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(table.FindOrCreate(keys[i].data(), false), i);
  const int16_t absent[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(table.FindOrCreate(absent, false), -1);
  EXPECT_EQ(table.Size(), 100);
}

// The scans' integer test of a voxel's distance against the rule's float test, over every distance and
// weight near the threshold, for limits on a quotient's rounding boundary, beside it, and out of range.
TEST(DenseCRFValidity, IntegerLimitAcceptsExactlyTheVoxelsOfTheRule)
{
  const float boundary = 1000.0f / kSDFScale;  // a quotient that some distance gives exactly
  const float limits[] = {0.0f,  -0.0f, -0.01f,  0.02f, 0.0533f,  boundary, std::nextafter(boundary, 0.0f),
                          0.99f, 1.0f,  1.0001f, 2.0f,  INFINITY, NAN};
  for (const float limit : limits) {
    DenseCRFParams p{};
    p.validMaxSDF = limit;
    p.validWeight = 3;
    const int sdfLimit = DenseCRFKernels::ValidSDFLimit(limit);
    int accepted = 0;
    for (int sdf = -32768; sdf <= 32767; ++sdf)
      for (const int weight : {0, 2, 3, 4, 255}) {
        Voxel_sdf32 v{};
        v.sdf = static_cast<int16_t>(sdf);
        v.weight = static_cast<uint8_t>(weight);
        const bool rule = DenseCRFKernels::IsValidVoxel(p, v);
        ASSERT_EQ(DenseCRFKernels::IsValidVoxel(p.validWeight, sdfLimit, v), rule)
            << "limit " << limit << " sdf " << sdf << " weight " << weight;
        accepted += rule ? 1 : 0;
      }
    if (limit == boundary) {
      EXPECT_EQ(sdfLimit, 1000);
    }
    if (limit == 0.02f) {
      EXPECT_GT(accepted, 0);
    }
  }
}

TEST(DenseCRFModel, SoftmaxRelaxBlendsWithThePreviousDistribution)
{
  const float unary[2] = {0.0f, std::log(3.0f)};  // softmax(-unary) = (0.75, 0.25)
  DenseCRFTamsek crf(1, 2, unary);
  float out[2] = {0.25f, 0.75f};
  const float minus[2] = {-unary[0], -unary[1]};
  struct Case {
    float relax;
    float expected0;
  };
  for (const Case k : {Case{1.0f, 0.75f}, Case{0.5f, 0.5f}}) {
    out[0] = 0.25f;
    out[1] = 0.75f;
    crf.SoftmaxUpdate(out, minus, 1.0f, k.relax);
    EXPECT_NEAR(out[0], k.expected0, 1e-6f) << k.relax;
    EXPECT_NEAR(out[0] + out[1], 1.0f, 1e-6f);
  }
}

TEST(DenseCRFModel, PottsPotentialRefusesOtherShapes)
{
  const float f[6] = {};
  EXPECT_THROW(PottsPotential(f, 1, 1.0f, 5), std::runtime_error);
  PottsPotential potts(f, 1, 1.0f);
  std::vector<float> next(4), q(4), scratch(8);
  EXPECT_THROW(potts.AccumulateMessage(next.data(), q.data(), scratch.data(), 4), std::runtime_error);
}

TEST(DenseCRFModel, NeighboursPullAnUncertainPointToTheirLabel)
{
  // Five points close together in feature space: four sure of class 2, one slightly for class 0.
  const int n = 5, m = 15;
  std::vector<float> unary(n * m, 3.0f), f(n * 6, 0.0f);
  for (int p = 0; p < 4; ++p) unary[p * m + 2] = 0.1f;
  unary[4 * m + 0] = 2.5f;
  for (int p = 0; p < n; ++p) f[p * 6] = 0.1f * p;
  DenseCRFTamsek crf(n, m, unary.data());
  crf.AddPairwisePotential(new PottsPotential(f.data(), n, 5.0f));
  crf.Start();
  std::vector<float> prob(n);
  std::vector<uint8_t> label(n);
  DecideLabels(crf.Distribution(), n, m, 1.0f / 15, prob.data(), label.data());
  EXPECT_EQ(label[4], 1);  // unary alone
  crf.RunIteration(1.0f);
  DecideLabels(crf.Distribution(), n, m, 1.0f / 15, prob.data(), label.data());
  for (int p = 0; p < n; ++p) EXPECT_EQ(label[p], 3) << p;
}

// A workspace lends the model and the lattice arrays that still hold an earlier refinement's values, of a
// larger or a smaller refinement: the distribution after an iteration is bit for bit the one of a model
// with arrays of its own, refinement after refinement (sizes on both sides of the parallel loops' limit).
TEST(DenseCRFModel, WorkspaceReusedAcrossRefinementsGivesTheOwnArraysResult)
{
  const int m = 15;
  auto refine = [m](int n, unsigned seed, Workspace* workspace) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> unary(static_cast<size_t>(n) * m), f(static_cast<size_t>(n) * 6);
    for (int p = 0; p < n; ++p) {
      const int x = p % 120, y = p / 120;
      f[p * 6 + 0] = static_cast<float>(x) * 0.25f;
      f[p * 6 + 1] = static_cast<float>(y) * 0.25f;
      for (int k = 2; k < 6; ++k)
        f[p * 6 + k] = static_cast<float>((x / 15 + y / 15 + k) % 3) + 0.2f * unit(rng);
      for (int c = 0; c < m; ++c) unary[static_cast<size_t>(p) * m + c] = 3.0f * unit(rng);
    }
    DenseCRF3D crf(n, m, unary.data(), 0.1f, 10.0f, 0.1f, workspace);
    crf.AddPairwisePotential(new PottsPotential(f.data(), n, 5.0f, kLatticeDim, workspace));
    crf.Start();
    crf.RunIteration(1.0f);
    crf.RunIteration(0.5f);
    return std::vector<float>(crf.Distribution(), crf.Distribution() + static_cast<size_t>(n) * m);
  };
  Workspace workspace;
  const int sizes[] = {3 * kParallelItems + 5, kParallelItems / 2, 2 * kParallelItems + 11,
                       4 * kParallelItems};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const std::vector<float> own = refine(sizes[i], 7u + static_cast<unsigned>(i), nullptr);
    const std::vector<float> lent = refine(sizes[i], 7u + static_cast<unsigned>(i), &workspace);
    ASSERT_EQ(own.size(), lent.size());
    EXPECT_EQ(std::memcmp(own.data(), lent.data(), own.size() * sizeof(float)), 0) << "refinement " << i;
  }
  // Handed back: the next refinement finds the arrays allocated.
  EXPECT_GE(workspace.q.capacity(), static_cast<size_t>(4 * kParallelItems) * m);
  EXPECT_GE(workspace.keys.capacity(), static_cast<size_t>(4 * kParallelItems) * kLatticeVerts * kLatticeDim);
  EXPECT_GT(workspace.rowsA.size(), 0u);
}

TEST(DenseCRFModel, LabelDecision)
{
  struct Case {
    const char* name;
    std::vector<float> q;
    int label;
    float probability;
  };
  std::vector<float> uniform(15, 1.0f / 15);
  std::vector<float> tie(15, 0.0f);
  tie[3] = tie[9] = 0.5f;
  std::vector<float> outOfRange(15, 0.01f);
  outOfRange[0] = 1.5f;
  outOfRange[5] = 0.7f;
  std::vector<float> nan(15, 0.0f);
  nan[0] = std::nanf("");
  nan[14] = 0.9f;
  const Case cases[] = {{"uniform gives none", uniform, 0, 0.0f},
                        {"lower class wins a tie", tie, 4, 0.5f},
                        {"values above 1 are passed over", outOfRange, 6, 0.7f},
                        {"not a number is passed over", nan, 15, 0.9f}};
  for (const Case& k : cases) {
    float p = -1;
    uint8_t l = 99;
    DecideLabels(k.q.data(), 1, 15, 0.06666667f, &p, &l);
    EXPECT_EQ(l, k.label) << k.name;
    EXPECT_FLOAT_EQ(p, k.probability) << k.name;
  }
}

DenseCRFParams Params(int triggerInterval = 1, int validWeight = 1, float validMaxSDF = 0.02f)
{
  return DenseCRFParams{1,    1.0f, validMaxSDF, validWeight, 0.1f,           10.0f,
                        0.1f, 3.0f, 5.0f,        10.0f,       triggerInterval};
}

HashParams VolumeOfBlocks(uint32_t blocks)
{
  HashParams p = voltest::SmallParams(1000, 1000, 1);
  p.m_numSDFBlocks = blocks;
  return p;
}

class DenseCRFRefinerTest : public recontest::EventTest {};

TEST_F(DenseCRFRefinerTest, BufferGrowsBy1Point2AndRecordsOnlyWhatItAllocated)
{
  DenseCRFRefiner r(Params(), VolumeOfBlocks(96000));
  ASSERT_TRUE(r.IsUsable());
  EXPECT_EQ(r.BufferSize(), 49152);
  EXPECT_EQ(r.BufferCap(), 491520);
  struct Case {
    int n;
    int size;
  };
  for (const Case k : {Case{39321, 49152}, Case{39322, 58982}, Case{0, 58982}}) {
    r._GrowBuffers(k.n);
    EXPECT_EQ(r.BufferSize(), k.size) << k.n;
  }
  // Up to the cap: every recorded size is one the buffers were allocated for, the cap included.
  int steps = 1;
  while (r.BufferSize() < r.BufferCap()) {
    const int before = r.BufferSize();
    r._GrowBuffers(before);
    ASSERT_GT(r.BufferSize(), before);
    ++steps;
  }
  EXPECT_EQ(steps, 13);  // twelve steps of 1.2, then the cap
  EXPECT_EQ(r.BufferSize(), 491520);
  r._GrowBuffers(491520);
  EXPECT_EQ(r.BufferSize(), 491520);
}

TEST_F(DenseCRFRefinerTest, DifferentColourResolutionRefinesNothing)
{
  HashParams p = VolumeOfBlocks(1000);
  p.m_colorVoxelSize = 0.005f;
  DenseCRFRefiner r(Params(), p);
  EXPECT_FALSE(r.IsUsable());
  EXPECT_EQ(r.BufferSize(), 0);
}

// A fused plane 1 m in front of the camera, its voxels labelled from a label image.
class RefineVolume : public recontest::EventTest {
protected:
  RefineVolume()
      : params_(voltest::SmallParams(20000, 12000, 1)),
        volume_(params_),
        camera_(voltest::Camera(32, 24, 66.0f, 15.5f, 11.5f))
  {
  }

  void SetUp() override
  {
    recontest::EventTest::SetUp();
    const voltest::Frame f = voltest::PlaneFrame(camera_, 1.0f);
    for (int i = 0; i < 3; ++i)
      volume_.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, camera_,
                        voltest::NoBoundary(), 1);
    volume_.m_numVisibleBlocks = volume_.GetSceneData().ScanVoxelInFrustum(volume_);
  }

  std::vector<Voxel_sdf32> Voxels() const
  {
    std::vector<Voxel_sdf32> v(static_cast<size_t>(params_.m_numSDFBlocks) * 512);
    (void)Quor::gpu::Memcpy(v.data(), volume_.GetSceneData().d_SDFBlocks, v.size() * sizeof(Voxel_sdf32),
                            Quor::gpu::MemcpyDeviceToHost);
    return v;
  }
  void SetVoxels(const std::vector<Voxel_sdf32>& v)
  {
    (void)Quor::gpu::Memcpy(volume_.GetSceneData().d_SDFBlocks, v.data(), v.size() * sizeof(Voxel_sdf32),
                            Quor::gpu::MemcpyHostToDevice);
  }

  HashParams params_;
  SceneVolumeManager volume_;
  CudaCameraParams camera_;
};

TEST_F(RefineVolume, EveryRefinementCountsFromZeroAndPullsStrayLabelsToTheirNeighbours)
{
  // Label every surface voxel 5 with confidence 0.9, and one in twenty 10 with 0.81: the refinement
  // takes the strays over to 5.
  const float band = 0.006f;
  std::vector<Voxel_sdf32> v = Voxels();
  int valid = 0, strays = 0;
  for (Voxel_sdf32& x : v)
    if (x.weight >= 1 && std::fabs(x.sdf / 32767.0f) <= band) {
      const bool stray = valid++ % 20 == 0;
      x.label = stray ? 10 : 5;
      x.labelConfidence = stray ? 0.81f : 0.9f;
      strays += stray ? 1 : 0;
    }
  ASSERT_GT(valid, 100);
  SetVoxels(v);
  DenseCRFRefiner r(Params(1, 1, band), volume_.GetHashParams());
  ASSERT_LT(valid, r.BufferSize());
  ASSERT_TRUE(r.Refine(volume_.GetSceneData(), volume_));
  const int first = r.LastRefinedCount();
  EXPECT_EQ(first, valid);
  // A second refinement of the same voxels finds the same number (the counter does not carry over).
  ASSERT_TRUE(r.Refine(volume_.GetSceneData(), volume_));
  EXPECT_EQ(r.LastRefinedCount(), first);
  int five = 0, other = 0;
  for (const Voxel_sdf32& x : Voxels())
    if (x.weight >= 1 && std::fabs(x.sdf / 32767.0f) <= band) (x.label == 5 ? five : other)++;
  EXPECT_EQ(other, 0);
  EXPECT_EQ(five, valid);
}

// Every block a volume holds, on the device or in the host store, by position: its voxels.
using voltest::BlockKey;
using BlockVoxels = std::map<BlockKey, std::vector<Voxel_sdf32>>;
BlockKey KeyOf(int3 b) { return BlockKey{b.x, b.y, b.z}; }
BlockVoxels HeldBlocks(const SceneVolumeManager& v, int* duplicates)
{
  const voltest::VolumeSnapshot device = voltest::Snapshot(v);
  BlockVoxels out;
  *duplicates = 0;
  auto add = [&](int3 b, const Voxel_sdf32* first) {
    if (!out.emplace(KeyOf(b), std::vector<Voxel_sdf32>(first, first + 512)).second) ++*duplicates;
  };
  for (const BlockIndex& e : device.entries)
    if (e.firstVoxel >= 0) add(e.blockPos, device.voxels.data() + e.firstVoxel);
  for (size_t c = 0; c < v.GetNumChunks(); ++c) {
    const HostChunk* chunk = v.GetHostChunk(static_cast<int>(c));
    if (chunk == nullptr) continue;
    for (size_t j = 0; j < chunk->desc.size(); ++j)
      add(chunk->desc[j].blockPos, reinterpret_cast<const Voxel_sdf32*>(chunk->sdf.data() + j * 4096));
  }
  return out;
}

// The refinement in steps while the volume moves its blocks between the gathering and the write-back
// (streamed out to the host store, or out and back in to other slots): every voxel ends as a refinement
// at once at the gathering leaves it, wherever its block lies by then.
TEST_F(RefineVolume, WriteBackFindsEachBlockWhereverItMovedMeanwhile)
{
  const float band = 0.006f;
  struct Case {
    const char* name;
    uint32_t refinerBlocks;  // 20000: every valid voxel fits; 2000: the buffer cuts them
    bool out, in;
  };
  for (const Case k :
       {Case{"nothing moved", 20000, false, false}, Case{"streamed out", 20000, true, false},
        Case{"out and in again", 20000, true, true}, Case{"cut, out and in", 2000, true, true}}) {
    SCOPED_TRACE(k.name);
    SceneVolumeManager v(params_);
    const voltest::Frame f = voltest::PlaneFrame(camera_, 1.0f);
    for (int i = 0; i < 3; ++i)
      v.Integrate(Quor::Matrix4x4::Identity(), f.DepthTex(), f.ColorTex(), nullptr, camera_,
                  voltest::NoBoundary(), 1);
    v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
    // Surface voxels labelled 5 at 0.9, one in twenty 10 at 0.81 (the refinement takes those over).
    std::vector<Voxel_sdf32> raw = voltest::Snapshot(v).voxels;
    int valid = 0;
    for (Voxel_sdf32& x : raw)
      if (x.weight >= 1 && std::fabs(x.sdf / 32767.0f) <= band) {
        const bool stray = valid++ % 20 == 0;
        x.label = stray ? 10 : 5;
        x.labelConfidence = stray ? 0.81f : 0.9f;
      }
    auto setRaw = [&] {
      (void)Quor::gpu::Memcpy(v.GetSceneData().d_SDFBlocks, raw.data(), raw.size() * sizeof(Voxel_sdf32),
                              Quor::gpu::MemcpyHostToDevice);
    };
    setRaw();
    int duplicates = 0;
    const BlockVoxels initial = HeldBlocks(v, &duplicates);

    DenseCRFRefiner atOnce(Params(1, 1, band), VolumeOfBlocks(k.refinerBlocks));
    ASSERT_TRUE(atOnce.Refine(v.GetSceneData(), v));
    const BlockVoxels expected = HeldBlocks(v, &duplicates);
    setRaw();

    DenseCRFRefiner steps(Params(1, 1, band), VolumeOfBlocks(k.refinerBlocks));
    ASSERT_TRUE(steps.Gather(v.GetSceneData(), v));
    std::map<BlockKey, int> slots;  // where each block lay at the gathering
    for (const BlockIndex& e : voltest::Snapshot(v).entries)
      if (e.firstVoxel >= 0) slots[KeyOf(e.blockPos)] = e.firstVoxel;
    if (k.out) {
      // The plane spans x in [-0.24, 0.24] at z = 1: its right part is far from this centre.
      v.StreamOutToHost(make_float3(-0.5f, 0.0f, 1.0f), 0.45f);
      ASSERT_GT(v.GetNumBlocksOnHost(), 0u);
    }
    const size_t onHost = v.GetNumBlocksOnHost();
    if (k.in) {
      v.StreamInToDevice(make_float3(0.2f, 0.0f, 1.0f), 2.0f);
      ASSERT_LT(v.GetNumBlocksOnHost(), onHost);
      int moved = 0;
      for (const BlockIndex& e : voltest::Snapshot(v).entries)
        if (e.firstVoxel >= 0 && slots.at(KeyOf(e.blockPos)) != e.firstVoxel) ++moved;
      ASSERT_GT(moved, 0);
    }
    steps.Infer();
    steps.WriteBack(v);
    steps.Finish();
    EXPECT_EQ(steps.LastRefinedCount(), atOnce.LastRefinedCount());
    const BlockVoxels after = HeldBlocks(v, &duplicates);
    EXPECT_EQ(duplicates, 0);
    ASSERT_EQ(after.size(), expected.size());
    int changed = 0, differing = 0;
    for (const auto& [pos, voxels] : expected) {
      const auto found = after.find(pos);
      ASSERT_NE(found, after.end());
      differing += std::memcmp(voxels.data(), found->second.data(), 512 * sizeof(Voxel_sdf32)) != 0 ? 1 : 0;
      changed += std::memcmp(voxels.data(), initial.at(pos).data(), 512 * sizeof(Voxel_sdf32)) != 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(changed, 0);  // the refinement rewrote labels, so the comparison means something
  }
}

// Each refiner counts its own calls: another refiner's calls between them move nothing.
TEST_F(RefineVolume, TriggerIntervalRefinesEveryNthCallOfTheRefiner)
{
  DenseCRFRefiner r(Params(3, 1), volume_.GetHashParams());
  DenseCRFRefiner other(Params(3, 1), volume_.GetHashParams());
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(r.CallCount(), static_cast<uint64_t>(k));
    EXPECT_EQ(r.Refine(volume_.GetSceneData(), volume_), k % 3 == 0) << "call " << k;
    (void)other.Refine(volume_.GetSceneData(), volume_);
  }
}

TEST_F(RefineVolume, NoValidVoxelRefinesNothingAndKeepsTheBuffer)
{
  DenseCRFRefiner r(Params(1, 300), volume_.GetHashParams());  // no voxel has weight 300
  const int size = r.BufferSize();
  const std::vector<Voxel_sdf32> before = Voxels();
  EXPECT_TRUE(r.Refine(volume_.GetSceneData(), volume_));
  EXPECT_EQ(r.LastRefinedCount(), 0);
  EXPECT_EQ(r.BufferSize(), size);
  const std::vector<Voxel_sdf32> after = Voxels();
  EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(Voxel_sdf32)));
}

TEST_F(RefineVolume, MoreValidVoxelsThanTheBufferAreCutAndGrowIt)
{
  // A refiner sized for 2000 blocks has a buffer of 1024 voxels; the plane has more valid voxels.
  DenseCRFRefiner r(Params(1, 1), VolumeOfBlocks(2000));
  ASSERT_EQ(r.BufferSize(), 1024);
  ASSERT_TRUE(r.Refine(volume_.GetSceneData(), volume_));
  EXPECT_EQ(r.LastRefinedCount(), 1024);
  EXPECT_EQ(r.BufferSize(), 1228);
}

}  // namespace
