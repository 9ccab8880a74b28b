// Sorts, scans, reductions and compaction against the standard library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ThreadCount.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Primitives.h"

namespace gpu = Quor::gpu;

namespace {

// Gives the same values for the same seed, so a failure can be repeated. The branch is chosen at
// compile time because the integer distribution is not defined for floating types, nor the real
// one for integers. The range includes hi for integers and excludes it for floating types.
template <class T>
std::vector<T> RandomValues(size_t n, unsigned seed, T lo, T hi)
{
  std::mt19937_64 rng(seed);
  std::vector<T> v(n);
  if constexpr (std::is_floating_point<T>::value) {
    std::uniform_real_distribution<T> d(lo, hi);
    for (T& x : v) x = d(rng);
  } else {
    std::uniform_int_distribution<T> d(lo, hi);
    for (T& x : v) x = d(rng);
  }
  return v;
}

// Uses EXPECT because ASSERT needs a function that returns void; a failed upload is reported and
// the test goes on.
template <class T>
gpu::DeviceBuffer<T> ToDevice(const std::vector<T>& v)
{
  gpu::DeviceBuffer<T> d(v.size());
  EXPECT_EQ(d.Upload(v.data(), v.size()), gpu::cudaSuccess);
  return d;
}

// Reads the first n elements, which may be fewer than the buffer holds: CopyIf fills just the
// front of its output.
template <class T>
std::vector<T> ToHost(const gpu::DeviceBuffer<T>& d, size_t n)
{
  std::vector<T> v(n);
  EXPECT_EQ(d.Download(v.data(), n), gpu::cudaSuccess);
  return v;
}

// Sorts a device copy and a host copy of the same values and compares them whole. A failed ASSERT
// leaves only this helper, so the calling test carries on with its next type.
template <class T>
void ExpectSorts(const std::vector<T>& values)
{
  gpu::DeviceBuffer<T> d = ToDevice(values);
  ASSERT_EQ(gpu::Sort(d.data(), values.size()), gpu::cudaSuccess);
  std::vector<T> expected = values;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ToHost(d, values.size()), expected);
}

}  // namespace

// Repeats each test with the thread counts given at the instantiation. Results must not depend on
// how many threads share the work.
class PrimitivesTest : public ::testing::TestWithParam<int> {
protected:
  ScopedThreads threads_{GetParam()};
};

TEST_P(PrimitivesTest, SortMatchesStdSort)
{
  // One and two elements are the smallest sorts; the large odd size cannot be cut into equal
  // halves or eighths.
  for (size_t n : {size_t{1}, size_t{2}, size_t{1000}, size_t{300001}}) {
    // Negative keys matter for a sort that works on bits: the sign bit of an int would place them
    // after the positive ones.
    ExpectSorts(RandomValues<int>(n, 1, -1000000, 1000000));
    ExpectSorts(RandomValues<unsigned>(n, 2, 0u, 50u));  // many equal keys
    // Negative floats are harder still, since their raw bits grow as the value falls.
    ExpectSorts(RandomValues<float>(n, 3, -1e6f, 1e6f));
    // The full 64-bit ranges, here and in the signed sort below, make the upper half of each key
    // count.
    ExpectSorts(RandomValues<uint64_t>(n, 4, 0, std::numeric_limits<uint64_t>::max()));
    ExpectSorts(RandomValues<int64_t>(n, 5, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max()));
  }
}

// Stability means that equal keys keep their input order. With about 200 items for each of the
// 1000 keys, an unstable sort would almost surely swap some of them.
TEST_P(PrimitivesTest, SortByKeyIsStable)
{
  const size_t n = 200003;
  std::vector<unsigned> keys = RandomValues<unsigned>(n, 6, 0u, 999u);
  std::vector<int> values(n);
  std::iota(values.begin(), values.end(), 0);  // the original position
  gpu::DeviceBuffer<unsigned> dk = ToDevice(keys);
  gpu::DeviceBuffer<int> dv = ToDevice(values);
  ASSERT_EQ(gpu::SortByKey(dk.data(), dv.data(), n), gpu::cudaSuccess);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorting positions by their key gives the one correct stable order. The values are the original
  // positions as well, so the sorted values can be compared with it directly.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  const std::vector<unsigned> gotKeys = ToHost(dk, n);
  const std::vector<int> gotValues = ToHost(dv, n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(gotValues[i], order[i]) << i;
    // Checks that each key moved together with its value.
    ASSERT_EQ(gotKeys[i], keys[order[i]]) << i;
  }

  // Float keys carrying float values.
  std::vector<float> fk = {3.5f, -1.0f, 3.5f, 0.0f};
  std::vector<float> fv = {1.0f, 2.0f, 3.0f, 4.0f};
  gpu::DeviceBuffer<float> dfk = ToDevice(fk), dfv = ToDevice(fv);
  ASSERT_EQ(gpu::SortByKey(dfk.data(), dfv.data(), fk.size()), gpu::cudaSuccess);
  // The two keys of 3.5 carried 1 and 3, and these must come out in that order.
  EXPECT_EQ(ToHost(dfk, 4), (std::vector<float>{-1.0f, 0.0f, 3.5f, 3.5f}));
  EXPECT_EQ(ToHost(dfv, 4), (std::vector<float>{2.0f, 4.0f, 1.0f, 3.0f}));
}

// An inclusive scan counts the element itself, an exclusive one stops just before it and starts
// from the initial value. For 3, 4 with initial value 5 the results are 3, 7 and 5, 8.
TEST_P(PrimitivesTest, ScansMatchStdAndWorkInPlace)
{
  for (size_t n : {size_t{1}, size_t{17}, size_t{1000000}}) {
    const std::vector<int> in = RandomValues<int>(n, 7, -100, 100);
    std::vector<int> inclusive(n), exclusive(n);
    std::partial_sum(in.begin(), in.end(), inclusive.begin());
    std::exclusive_scan(in.begin(), in.end(), exclusive.begin(), 5);

    gpu::DeviceBuffer<int> din = ToDevice(in), dout(n);
    ASSERT_EQ(gpu::InclusiveScan(din.data(), dout.data(), n), gpu::cudaSuccess);
    EXPECT_EQ(ToHost(dout, n), inclusive) << n;
    ASSERT_EQ(gpu::ExclusiveScan(din.data(), dout.data(), n, 5), gpu::cudaSuccess);
    EXPECT_EQ(ToHost(dout, n), exclusive) << n;
    // The in-place scan comes last because it overwrites the input that the other two scans read.
    ASSERT_EQ(gpu::InclusiveScan(din.data(), din.data(), n), gpu::cudaSuccess);
    EXPECT_EQ(ToHost(din, n), inclusive) << "in place, " << n;
  }
  // Counts to offsets: the usual compaction set-up on unsigned and 64-bit values.
  const std::vector<uint64_t> counts = {3, 0, 2, 5};
  gpu::DeviceBuffer<uint64_t> dc = ToDevice(counts);
  // With no initial value given the offsets start at 0. The last offset is 5, and the total of 10
  // is not stored: it is the last offset plus the last count.
  ASSERT_EQ(gpu::ExclusiveScan(dc.data(), dc.data(), counts.size()), gpu::cudaSuccess);
  EXPECT_EQ(ToHost(dc, 4), (std::vector<uint64_t>{0, 3, 3, 5}));
  const std::vector<float> f = {0.5f, 0.25f, 1.0f};
  gpu::DeviceBuffer<float> df = ToDevice(f);
  ASSERT_EQ(gpu::InclusiveScan(df.data(), df.data(), 3), gpu::cudaSuccess);
  // These fractions are exact in binary, so the float sums have no rounding and can be compared
  // with ==.
  EXPECT_EQ(ToHost(df, 3), (std::vector<float>{0.5f, 0.75f, 1.75f}));
}

TEST_P(PrimitivesTest, ReduceSumMinMax)
{
  const size_t n = 1000003;
  const std::vector<int> in = RandomValues<int>(n, 8, -1000, 1000);
  gpu::DeviceBuffer<int> d = ToDevice(in);
  int result = 0;
  ASSERT_EQ(gpu::Reduce(d.data(), n, &result, 7), gpu::cudaSuccess);
  // The sum cannot overflow: at most 1000003 * 1000, about 1.0e9, against an int limit of about
  // 2.1e9.
  EXPECT_EQ(result, std::accumulate(in.begin(), in.end(), 7));
  // The largest int is the neutral start for a minimum, since it can never win over a smaller
  // element; the maximum below starts from the smallest int in the same way.
  ASSERT_EQ(gpu::Reduce(d.data(), n, &result, std::numeric_limits<int>::max(), gpu::ReduceOp::Min),
            gpu::cudaSuccess);
  EXPECT_EQ(result, *std::min_element(in.begin(), in.end()));
  ASSERT_EQ(gpu::Reduce(d.data(), n, &result, std::numeric_limits<int>::min(), gpu::ReduceOp::Max),
            gpu::cudaSuccess);
  EXPECT_EQ(result, *std::max_element(in.begin(), in.end()));
  // The initial value takes part in min and max too.
  ASSERT_EQ(gpu::Reduce(d.data(), n, &result, -5000, gpu::ReduceOp::Min), gpu::cudaSuccess);
  EXPECT_EQ(result, -5000);

  const std::vector<float> f = RandomValues<float>(n, 9, 0.0f, 1.0f);
  gpu::DeviceBuffer<float> df = ToDevice(f);
  float sum = 0;
  ASSERT_EQ(gpu::Reduce(df.data(), n, &sum), gpu::cudaSuccess);
  // About 5e5 summed in float: the rounding depends on how the launch cuts the array, which follows the
  // processors the process may use (up to ~6 on one processor, where the partial sums grow longest).
  const double exact = std::accumulate(f.begin(), f.end(), 0.0);
  // For a sum near 5e5 the tolerance is about 20.
  EXPECT_NEAR(sum, exact, 4e-5 * exact);

  uint64_t big = 0;
  const std::vector<uint64_t> u = {uint64_t{1} << 40, uint64_t{1} << 41, 3};
  gpu::DeviceBuffer<uint64_t> du = ToDevice(u);
  ASSERT_EQ(gpu::Reduce(du.data(), 3, &big), gpu::cudaSuccess);
  // 2^40 + 2^41 is 3 * 2^40, so a sum held in 32 bits at any step would lose everything but the 3.
  EXPECT_EQ(big, (uint64_t{3} << 40) + 3);
}

TEST_P(PrimitivesTest, CopyIfKeepsOrderAndCounts)
{
  const size_t n = 500001;
  const std::vector<float> in = RandomValues<float>(n, 10, -1.0f, 1.0f);
  std::vector<unsigned char> keep(n);
  // Kept items get 1, 2 or 3. Any value but zero means keep, so code that tests for 1, or that
  // adds up the stencil values to count, would fail here.
  for (size_t i = 0; i < n; ++i) keep[i] = in[i] > 0.25f ? static_cast<unsigned char>(1 + i % 3) : 0;
  gpu::DeviceBuffer<float> din = ToDevice(in), dout(n);
  gpu::DeviceBuffer<unsigned char> dkeep = ToDevice(keep);
  size_t count = 0;
  ASSERT_EQ(gpu::CopyIf(din.data(), dkeep.data(), n, dout.data(), &count), gpu::cudaSuccess);
  std::vector<float> expected;
  for (size_t i = 0; i < n; ++i)
    if (keep[i] != 0) expected.push_back(in[i]);
  // The count must be right before it is used as the length of the read-back below, so a wrong one
  // stops the test.
  ASSERT_EQ(count, expected.size());
  EXPECT_EQ(ToHost(dout, count), expected);

  // float4 items with an int stencil: nothing kept, everything kept.
  std::vector<float4> items(5, make_float4(1, 2, 3, 4));
  // One item differs from the rest, so its place in the output can be checked.
  items[3].x = 9;
  gpu::DeviceBuffer<float4> ditems = ToDevice(items), dkept(5);
  // The stencil of -1 shows that a negative value also means keep.
  gpu::DeviceBuffer<int> none = ToDevice(std::vector<int>(5, 0)), all = ToDevice(std::vector<int>(5, -1));
  ASSERT_EQ(gpu::CopyIf(ditems.data(), none.data(), 5, dkept.data(), &count), gpu::cudaSuccess);
  // The count still held the result of the large run, so 0 proves that it is written even when
  // nothing is kept.
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(gpu::CopyIf(ditems.data(), all.data(), 5, dkept.data(), &count), gpu::cudaSuccess);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ToHost(dkept, 5)[3].x, 9.0f);
}

INSTANTIATE_TEST_SUITE_P(Threads, PrimitivesTest, ::testing::Values(1, 8));

// Null pointers are accepted when there are no elements and refused as soon as there is one. The
// calls that are refused pass valid memory for their other arguments, so each shows one check at
// work.
TEST(PrimitivesArgumentTest, EmptyInputsAndMissingPointers)
{
  int value = 3;
  int result = -1;
  size_t count = 99;
  EXPECT_EQ(gpu::Sort<int>(nullptr, 0), gpu::cudaSuccess);
  EXPECT_EQ(gpu::Sort<int>(nullptr, 4), gpu::cudaErrorInvalidValue);
  // The extra parentheses stop the macro from taking the comma between the template arguments as a
  // separator of its own arguments.
  EXPECT_EQ((gpu::SortByKey<int, int>)(&value, nullptr, 1), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::InclusiveScan<int>(&value, nullptr, 1), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::ExclusiveScan<int>(nullptr, &value, 1), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::Reduce<int>(nullptr, 0, &result, 42), gpu::cudaSuccess);
  EXPECT_EQ(result, 42);  // the initial value of an empty range
  EXPECT_EQ(gpu::Reduce<int>(&value, 1, nullptr, 0), gpu::cudaErrorInvalidValue);
  // The pointers and the count are valid, so only the operation, which is not one of the declared
  // ones, can cause the error.
  EXPECT_EQ(gpu::Reduce<int>(&value, 1, &result, 0, static_cast<gpu::ReduceOp>(7)),
            gpu::cudaErrorInvalidValue);
  EXPECT_EQ((gpu::CopyIf<int, int>)(&value, &value, 0, &result, &count), gpu::cudaSuccess);
  // The count is written for an empty input too; it was 99 before.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ((gpu::CopyIf<int, int>)(&value, nullptr, 1, &result, &count), gpu::cudaErrorInvalidValue);
  EXPECT_EQ((gpu::CopyIf<int, int>)(&value, &value, 1, &result, nullptr), gpu::cudaErrorInvalidValue);
}
