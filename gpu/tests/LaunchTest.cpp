// The per-item and grid/block launch forms, launch errors and constant memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ThreadCount.h"
#include "probe/Probe.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Launch.h"

namespace gpu = Quor::gpu;
namespace probe = Quor::gpu::probe;

// Runs each TEST_P once per thread count. The count goes to a ScopedThreads member, which lives
// exactly as long as the fixture object, and googletest builds a new fixture for each test and
// parameter. GetParam() can be used in the member initializer because the parameter is set before
// the fixture is constructed.
class LaunchTest : public ::testing::TestWithParam<int> {
protected:
  ScopedThreads threads_{GetParam()};
};

TEST_P(LaunchTest, ParallelForVisitsEveryItemOnce)
{
  // The sizes cover an empty range, fewer items than threads, and a count that does not divide
  // evenly: 1000003 over 8 threads leaves 3 items over, which must be neither dropped nor run
  // twice.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1000003}, int64_t{10000000}}) {
    // One guard element past the end must stay untouched.
    gpu::DeviceBuffer<unsigned char> visits(static_cast<size_t>(n) + 1);
    // The count relies on this zero fill: an item is right only if its element ends at exactly 1.
    ASSERT_EQ(visits.Fill(0), gpu::cudaSuccess);
    ASSERT_EQ(probe::CountVisits(n, visits.data()), gpu::cudaSuccess);
    std::vector<unsigned char> host(static_cast<size_t>(n) + 1);
    ASSERT_EQ(visits.Download(host.data(), host.size()), gpu::cudaSuccess);
    // The range stops one short of the end so that the guard element is not counted.
    const auto ones = std::count(host.begin(), host.end() - 1, 1);
    EXPECT_EQ(ones, n) << "n = " << n;
    EXPECT_EQ(host.back(), 0) << "n = " << n;
  }
  // A negative count runs nothing.
  unsigned char untouched = 0;
  EXPECT_EQ(probe::CountVisits(-5, &untouched), gpu::cudaSuccess);
  EXPECT_EQ(untouched, 0);
}

// Every thread of a launch writes one record, and the loops below walk the records in the order
// they must have: x fastest, then y, then z within a block, and the blocks themselves in the same
// x, y, z order. For grid (3,2,2) and block (4,3,2) there are 12 blocks of 24 threads. Thread
// (2,1,0) of block (1,0,0) is record 24 + 1*4 + 2 = 30, with rank 30 % 24 = 6.
TEST_P(LaunchTest, GridBlockLaunchGivesEveryThreadItsIndices)
{
  struct Shape {
    gpu::Dim3 grid, block;
  };
  // The shapes go from a single thread to a block of 1024, the largest size that is accepted: 1025
  // is refused in LaunchErrorTest.
  const Shape shapes[] = {
      {gpu::Dim3(1), gpu::Dim3(1)},
      {gpu::Dim3(7), gpu::Dim3(32)},
      {gpu::Dim3(3, 2, 2), gpu::Dim3(4, 3, 2)},
      {gpu::Dim3(2, 5), gpu::Dim3(16, 16)},
      {gpu::Dim3(1), gpu::Dim3(1024)},
      {gpu::Dim3(2, 1, 3), gpu::Dim3(1, 1, 64)},
  };
  for (const Shape& s : shapes) {
    const size_t blocks = s.grid.Count(), perBlock = s.block.Count();
    gpu::DeviceBuffer<gpu::KernelIndex> records(blocks * perBlock);
    // Index 0 is a correct value for many records, so the memory starts with all bits set; a
    // record that no thread wrote then cannot pass as correct.
    ASSERT_EQ(records.Fill(0xFF), gpu::cudaSuccess);
    ASSERT_EQ(probe::RecordLaunch(s.grid, s.block, records.data()), gpu::cudaSuccess);
    std::vector<gpu::KernelIndex> host(records.size());
    ASSERT_EQ(records.Download(host.data(), host.size()), gpu::cudaSuccess);
    size_t r = 0;
    for (unsigned bz = 0; bz < s.grid.z; ++bz)
      for (unsigned by = 0; by < s.grid.y; ++by)
        for (unsigned bx = 0; bx < s.grid.x; ++bx)
          for (unsigned tz = 0; tz < s.block.z; ++tz)
            for (unsigned ty = 0; ty < s.block.y; ++ty)
              for (unsigned tx = 0; tx < s.block.x; ++tx, ++r) {
                // ASSERT stops at the first wrong record. With EXPECT, one shift in the order
                // would print a failure for almost every record after it.
                const gpu::KernelIndex& k = host[r];
                ASSERT_EQ(k.blockIdx.x, bx);
                ASSERT_EQ(k.blockIdx.y, by);
                ASSERT_EQ(k.blockIdx.z, bz);
                ASSERT_EQ(k.threadIdx.x, tx);
                ASSERT_EQ(k.threadIdx.y, ty);
                ASSERT_EQ(k.threadIdx.z, tz);
                ASSERT_EQ(k.rank, r % perBlock);
                ASSERT_EQ(k.count, perBlock);
                ASSERT_EQ(k.blockDim.Count(), perBlock);
                ASSERT_EQ(k.gridDim.Count(), blocks);
              }
  }
}

// One thread gives the plain serial order; eight make the launch split its work.
INSTANTIATE_TEST_SUITE_P(Threads, LaunchTest, ::testing::Values(1, 8));

// A refused launch has to do three things: return the error, leave the output alone, and keep the
// error for PeekAtLastError and GetLastError.
TEST(LaunchErrorTest, ShapesCudaRefusesAreReportedAndRunNothing)
{
  struct Shape {
    gpu::Dim3 grid, block;
  };
  // Three limits are exercised: the block's thread count, its z size, and the grid size along one
  // axis. 32 * 33 = 1056 exceeds 1024 though neither side does, while (1,1,65) has only 65 threads
  // and fails on z alone. A zero in either shape is refused as well, not taken as an empty launch.
  const Shape refused[] = {
      {gpu::Dim3(1), gpu::Dim3(0)},           {gpu::Dim3(0), gpu::Dim3(32)},
      {gpu::Dim3(1), gpu::Dim3(1025)},        {gpu::Dim3(1), gpu::Dim3(32, 33)},
      {gpu::Dim3(1), gpu::Dim3(1, 1, 65)},    {gpu::Dim3(1, 65536), gpu::Dim3(1)},
      {gpu::Dim3(1, 1, 65536), gpu::Dim3(1)}, {gpu::Dim3(1), gpu::Dim3(2048)},
  };
  // The last error outlives the call that set it, so one left behind by an earlier test would
  // confuse the checks below. This line makes such a leftover show up here.
  EXPECT_EQ(gpu::GetLastError(), gpu::cudaSuccess);
  for (const Shape& s : refused) {
    // One record is enough for any shape because a refused launch must write nothing.
    gpu::KernelIndex sentinel{};
    sentinel.rank = 12345;
    EXPECT_EQ(probe::RecordLaunch(s.grid, s.block, &sentinel), gpu::cudaErrorInvalidConfiguration);
    EXPECT_EQ(sentinel.rank, 12345u);
    // Peek comes first because it does not clear the error; the first GetLastError returns the
    // same value and resets it.
    EXPECT_EQ(gpu::PeekAtLastError(), gpu::cudaErrorInvalidConfiguration);
    EXPECT_EQ(gpu::GetLastError(), gpu::cudaErrorInvalidConfiguration);
    EXPECT_EQ(gpu::GetLastError(), gpu::cudaSuccess);  // reset by the previous call
  }
  int sums = -1;
  // The null pointers can be passed because the block size of 1025 is refused before any kernel
  // reads them.
  EXPECT_EQ(probe::BlockSumAndScan(nullptr, 1, 1025, &sums, nullptr, nullptr, nullptr, nullptr),
            gpu::cudaErrorInvalidConfiguration);
  EXPECT_EQ(sums, -1);
  // Reading the error also clears it for the tests that follow.
  EXPECT_EQ(gpu::GetLastError(), gpu::cudaErrorInvalidConfiguration);
}

// The lambda copies base and the pointer dst. Writes through the copied pointer still reach out,
// while the later change of base must not affect the results.
TEST(LaunchTest, CapturedStateIsCopiedIntoTheKernel)
{
  // A functor launched by value: the kernel sees the values at launch time.
  std::vector<int> out(64, 0);
  int* dst = out.data();
  int base = 10;
  gpu::ParallelFor(64, [=](int64_t i) { dst[i] = base + static_cast<int>(i); });
  base = 1000;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 10 + i);
  // DivUp rounds up: 1150 / 16 is 71.875 and gives 72, while 1152 / 16 is exactly 72 and must not
  // become 73.
  EXPECT_EQ(gpu::DivUp(1150, 16), 72u);
  EXPECT_EQ(gpu::DivUp(1152, 16), 72u);
  EXPECT_EQ(gpu::DivUp(0, 16), 0u);
}

TEST(ConstantTest, KernelsReadWhatWasUploaded)
{
  const int n = 37;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = 0.5f * i;
  gpu::DeviceBuffer<float> din(n), dout(n);
  ASSERT_EQ(din.Upload(in.data(), n), gpu::cudaSuccess);
  std::vector<float> out(n);

  // The kernel computes in * scale + offset + an entry chosen by i % 4. For i = 5 the input is
  // 2.5, so the result is 2.5 * 2 + 1 + 10 = 16. All values are small multiples of one half, so
  // float holds them exactly and == can be used.
  probe::ScaleParams p{2.0f, 1.0f, {0, 10, 20, 30}};
  ASSERT_EQ(probe::ScaleByConstant(p, din.data(), dout.data(), n), gpu::cudaSuccess);
  ASSERT_EQ(dout.Download(out.data(), n), gpu::cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], in[i] * 2.0f + 1.0f + 10.0f * (i % 4)) << i;

  // A second upload replaces the first.
  p = probe::ScaleParams{-1.0f, 0.0f, {1, 1, 1, 1}};
  ASSERT_EQ(probe::ScaleByConstant(p, din.data(), dout.data(), n), gpu::cudaSuccess);
  ASSERT_EQ(dout.Download(out.data(), n), gpu::cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 1.0f - in[i]) << i;

  // A partial copy at an offset changes only that field.
  const float offset = 5.0f;
  ASSERT_EQ(probe::PatchConstant(&offset, sizeof(offset), offsetof(probe::ScaleParams, offset)),
            gpu::cudaSuccess);
  // This form takes no parameters, so it does not upload a block that would overwrite the patch.
  // Scale -1 and the table of ones remain from before, giving -in + 5 + 1 = 6 - in.
  ASSERT_EQ(probe::ScaleByCurrentConstant(din.data(), dout.data(), n), gpu::cudaSuccess);
  ASSERT_EQ(dout.Download(out.data(), n), gpu::cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 6.0f - in[i]) << i;
}

TEST(ConstantTest, CopiesPastTheSymbolAreRefused)
{
  const size_t size = sizeof(probe::ScaleParams);
  // Eight spare bytes keep the source large enough for the size + 1 case, so only the destination
  // range is at fault there.
  const unsigned char bytes[sizeof(probe::ScaleParams) + 8] = {};
  struct Case {
    size_t bytes, offset;
    gpu::Status expected;
  };
  // A range may end exactly at the end of the symbol, and an empty one may start there. The last
  // two rows guard the check itself: 4 + SIZE_MAX wraps to 3, so comparing the plain sum with the
  // size would let them through. The accepted copies overwrite the constant with zeros, so a test
  // that reads it must upload its own values first.
  const Case cases[] = {
      {size, 0, gpu::cudaSuccess},
      {size + 1, 0, gpu::cudaErrorInvalidValue},
      {4, size - 4, gpu::cudaSuccess},
      {4, size - 2, gpu::cudaErrorInvalidValue},
      {0, size, gpu::cudaSuccess},
      {1, size, gpu::cudaErrorInvalidValue},
      {4, SIZE_MAX, gpu::cudaErrorInvalidValue},
      {SIZE_MAX, 4, gpu::cudaErrorInvalidValue},
  };
  for (const Case& c : cases)
    EXPECT_EQ(probe::PatchConstant(bytes, c.bytes, c.offset), c.expected) << c.bytes << " at " << c.offset;
  EXPECT_EQ(probe::PatchConstant(nullptr, 4, 0), gpu::cudaErrorInvalidValue);
}
