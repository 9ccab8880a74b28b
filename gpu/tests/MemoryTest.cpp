// Memory functions, their status codes, RAII buffers and streams on the process-wide device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "peer/Peer.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Stream.h"

namespace gpu = Quor::gpu;

namespace {

// Makes bytes that reveal misplaced data. 131 is odd, so 256 bytes in a row are all different and
// a copy shifted by a few bytes cannot match. With seed 7 the bytes start 7, 138, 13, the last
// from 2 * 131 + 7 = 269 cut to 8 bits.
std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed) & 0xFF);
  return v;
}

}  // namespace

TEST(MemoryTest, AllocationStatuses)
{
  // Starts as a non-null value so that the check below proves that a zero-byte request writes null
  // and does not merely leave the pointer alone.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(gpu::Malloc(&p, 0), gpu::cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(gpu::Malloc(static_cast<void**>(nullptr), 16), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::MallocHost(static_cast<void**>(nullptr), 16), gpu::cudaErrorInvalidValue);
  // Fits in size_t but is more than any machine can supply, so it is the allocation itself that
  // fails.
  EXPECT_EQ(gpu::Malloc(&p, SIZE_MAX / 2), gpu::cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  // Rounding this size up for alignment would wrap to a small number, and the request would then
  // wrongly succeed.
  EXPECT_EQ(gpu::Malloc(&p, SIZE_MAX), gpu::cudaErrorMemoryAllocation);
  size_t pitch = 0;
  // The product of pitch and height must be checked for overflow. With a 64-bit size_t, SIZE_MAX /
  // 4 rounded up to a multiple of 256 is 2^62, and 8 such rows make 2^65, which wraps to 0.
  EXPECT_EQ(gpu::MallocPitch(&p, &pitch, SIZE_MAX / 4, 8), gpu::cudaErrorMemoryAllocation);
  EXPECT_EQ(gpu::MallocPitch(&p, nullptr, 16, 8), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::HostAlloc(&p, 16, 0x80), gpu::cudaErrorInvalidValue);
}

// Free and FreeHost must recognise the start of a live allocation of their own kind. Anything else
// gets an error code and stays as it was, which the test proves by freeing the same memory
// correctly afterwards.
TEST(MemoryTest, FreeingWhatWasNotAllocatedIsReportedNotExecuted)
{
  EXPECT_EQ(gpu::Free(nullptr), gpu::cudaSuccess);
  EXPECT_EQ(gpu::FreeHost(nullptr), gpu::cudaSuccess);

  int onStack = 0;
  EXPECT_EQ(gpu::Free(&onStack), gpu::cudaErrorInvalidDevicePointer);
  EXPECT_EQ(gpu::FreeHost(&onStack), gpu::cudaErrorInvalidHostPointer);

  // The live count follows the allocations the CPU backend tracks, refused frees left out.
  const bool tracked = !gpu::GetDefaultDevice().IsCUDA();
  // Counts are compared with this starting value, so allocations that already exist in the process
  // do not matter.
  const size_t before = gpu::LiveAllocationCount();
  void* dev = nullptr;
  ASSERT_EQ(gpu::Malloc(&dev, 100), gpu::cudaSuccess);
  void* host = nullptr;
  ASSERT_EQ(gpu::MallocHost(&host, 100), gpu::cudaSuccess);
  if (tracked) {
    EXPECT_EQ(gpu::LiveAllocationCount(), before + 2);
  }
  // The wrong free for the kind of memory, then the right one, then a second (double) free.
  EXPECT_EQ(gpu::FreeHost(dev), gpu::cudaErrorInvalidHostPointer);
  EXPECT_EQ(gpu::Free(host), gpu::cudaErrorInvalidDevicePointer);
  if (tracked) {
    EXPECT_EQ(gpu::LiveAllocationCount(), before + 2);
  }
  EXPECT_EQ(gpu::Free(dev), gpu::cudaSuccess);
  EXPECT_EQ(gpu::FreeHost(host), gpu::cudaSuccess);
  // No allocation comes between the first free and this one. A new allocation could be given the
  // same address, and the second free would then be valid.
  EXPECT_EQ(gpu::Free(dev), gpu::cudaErrorInvalidDevicePointer);
  EXPECT_EQ(gpu::FreeHost(host), gpu::cudaErrorInvalidHostPointer);
  if (tracked) {
    EXPECT_EQ(gpu::LiveAllocationCount(), before);
  }
  // An interior pointer is not an allocation either.
  ASSERT_EQ(gpu::Malloc(&dev, 100), gpu::cudaSuccess);
  // Lies within the 100 bytes but is not their start. The free after it succeeds, so the refused
  // call released nothing.
  EXPECT_EQ(gpu::Free(static_cast<char*>(dev) + 4), gpu::cudaErrorInvalidDevicePointer);
  EXPECT_EQ(gpu::Free(dev), gpu::cudaSuccess);
}

// Both libraries have to consult one shared record of allocations; with a record each, a pointer
// from the other side would be refused as unknown.
TEST(MemoryTest, MemoryCrossesLibraryBoundaries)
{
  // The peer library links its own copy of QuorGpu; memory it allocates is freed here and back.
  void* fromPeer = nullptr;
  ASSERT_EQ(QuorGpuPeer::Allocate(&fromPeer, 64), gpu::cudaSuccess);
  EXPECT_EQ(gpu::Free(fromPeer), gpu::cudaSuccess);
  void* fromHere = nullptr;
  ASSERT_EQ(gpu::Malloc(&fromHere, 64), gpu::cudaSuccess);
  EXPECT_EQ(QuorGpuPeer::Release(fromHere), gpu::cudaSuccess);
  // The peer now refuses the pointer it has just released, as a second free within one library
  // would be.
  EXPECT_EQ(QuorGpuPeer::Release(fromHere), gpu::cudaErrorInvalidDevicePointer);
}

TEST(MemoryTest, AlignmentAndPitch)
{
  void* p = nullptr;
  // Three bytes show that the alignment of 256 does not depend on the size asked for.
  ASSERT_EQ(gpu::Malloc(&p, 3), gpu::cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  EXPECT_EQ(gpu::Free(p), gpu::cudaSuccess);

  // The widths lie around the 256-byte step: 255 and 256 need a pitch of at least 256, 257 needs
  // at least 512, and 4600 needs at least 4608. A larger pitch is accepted as long as it is a
  // multiple of 256.
  for (size_t width : {1u, 255u, 256u, 257u, 4600u}) {
    size_t pitch = 0;
    ASSERT_EQ(gpu::MallocPitch(&p, &pitch, width, 3), gpu::cudaSuccess) << width;
    EXPECT_GE(pitch, width);
    EXPECT_EQ(pitch % 256, 0u);
    // An aligned start together with an aligned pitch puts every row on a 256-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(gpu::Free(p), gpu::cudaSuccess);
  }
}

// The bytes travel from src to staged, to a, to b and into back, one direction per step, so a step
// that loses or shifts bytes shows in the comparison at the end.
TEST(MemoryTest, CopiesOfEveryDirectionRoundTrip)
{
  const size_t n = 1000;
  const std::vector<unsigned char> src = Pattern(n, 7);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(gpu::Malloc(&a, n), gpu::cudaSuccess);
  ASSERT_EQ(gpu::Malloc(&b, n), gpu::cudaSuccess);
  std::vector<unsigned char> staged(n), back(n);
  EXPECT_EQ(gpu::Memcpy(staged.data(), src.data(), n, gpu::MemcpyHostToHost), gpu::cudaSuccess);
  EXPECT_EQ(gpu::Memcpy(a, staged.data(), n, gpu::MemcpyHostToDevice), gpu::cudaSuccess);
  EXPECT_EQ(gpu::Memcpy(b, a, n, gpu::MemcpyDeviceToDevice), gpu::cudaSuccess);
  EXPECT_EQ(gpu::MemcpyAsync(back.data(), b, n, gpu::MemcpyDeviceToHost), gpu::cudaSuccess);
  // There is no synchronize between the asynchronous copy and this comparison: the bytes must
  // already be in host memory when the call returns.
  EXPECT_EQ(back, src);
  EXPECT_EQ(gpu::Memcpy(back.data(), a, n, gpu::MemcpyDefault), gpu::cudaSuccess);
  EXPECT_EQ(back, src);

  // Argument errors copy nothing.
  std::vector<unsigned char> untouched(n, 0xEE);
  EXPECT_EQ(gpu::Memcpy(untouched.data(), a, n, static_cast<gpu::MemcpyKind>(5)),
            gpu::cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(gpu::Memcpy(untouched.data(), a, n, static_cast<gpu::MemcpyKind>(-1)),
            gpu::cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(gpu::Memcpy(untouched.data(), nullptr, n, gpu::MemcpyDeviceToHost), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::Memcpy(nullptr, a, n, gpu::MemcpyDeviceToHost), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(untouched, std::vector<unsigned char>(n, 0xEE));
  // With a count of zero the pointers are not needed, so null is accepted where the calls above
  // refuse it.
  EXPECT_EQ(gpu::Memcpy(nullptr, nullptr, 0, gpu::MemcpyDeviceToHost), gpu::cudaSuccess);

  // The value is an int but only its low byte is stored: 0x1AB becomes 0xAB.
  EXPECT_EQ(gpu::Memset(a, 0x1AB, n), gpu::cudaSuccess);  // low 8 bits
  EXPECT_EQ(gpu::Memcpy(back.data(), a, n, gpu::MemcpyDeviceToHost), gpu::cudaSuccess);
  EXPECT_EQ(back, std::vector<unsigned char>(n, 0xAB));
  EXPECT_EQ(gpu::MemsetAsync(nullptr, 0, 4), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::Free(a), gpu::cudaSuccess);
  EXPECT_EQ(gpu::Free(b), gpu::cudaSuccess);
}

// Host rows are 13 bytes apart and hold 10 bytes of image; device rows are pitch bytes apart. Each
// 2D call must step by the pitch of its own side and touch only the width.
TEST(MemoryTest, TwoDimensionalCopiesKeepThePadding)
{
  const size_t width = 10, height = 4, hostPitch = 13;
  std::vector<unsigned char> host = Pattern(hostPitch * height, 3);
  void* dev = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(gpu::MallocPitch(&dev, &pitch, width, height), gpu::cudaSuccess);
  // Marks the whole allocation, padding included, so that a row copy that runs past the width
  // overwrites some 0x5A.
  ASSERT_EQ(gpu::Memset(dev, 0x5A, pitch * height), gpu::cudaSuccess);
  ASSERT_EQ(gpu::Memcpy2D(dev, pitch, host.data(), hostPitch, width, height, gpu::MemcpyHostToDevice),
            gpu::cudaSuccess);
  std::vector<unsigned char> raw(pitch * height);
  // A flat copy of pitch * height bytes brings the padding back too, which a 2D copy would skip.
  ASSERT_EQ(gpu::Memcpy(raw.data(), dev, raw.size(), gpu::MemcpyDeviceToHost), gpu::cudaSuccess);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < pitch; ++x) {
      // For row 1, column 2 the source byte is host[13 + 2]; from column 10 on the marker must
      // still be there.
      const unsigned char expected = x < width ? host[y * hostPitch + x] : 0x5A;
      ASSERT_EQ(raw[y * pitch + x], expected) << x << "," << y;
    }
  }
  // Back into a tightly packed host image.
  std::vector<unsigned char> packed(width * height);
  // The destination pitch equals the width, the smallest pitch that is accepted.
  ASSERT_EQ(gpu::Memcpy2DAsync(packed.data(), width, dev, pitch, width, height, gpu::MemcpyDeviceToHost),
            gpu::cudaSuccess);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) ASSERT_EQ(packed[y * width + x], host[y * hostPitch + x]);

  // Clears the first 8 of the 10 bytes in each row.
  ASSERT_EQ(gpu::Memset2D(dev, pitch, 0, width - 2, height), gpu::cudaSuccess);
  ASSERT_EQ(gpu::Memcpy(raw.data(), dev, raw.size(), gpu::MemcpyDeviceToHost), gpu::cudaSuccess);
  // Looks at row 1, where a wrong pitch would show: byte 7 is the last one cleared and byte 8 must
  // keep its image value. That value is host[21], 21 * 131 + 3 = 2754 cut to 194, so it cannot be
  // mistaken for a cleared byte.
  EXPECT_EQ(raw[pitch + width - 3], 0);
  EXPECT_EQ(raw[pitch + width - 2], host[hostPitch + width - 2]);

  // A pitch narrower than the row is refused, whichever side it is on.
  EXPECT_EQ(gpu::Memcpy2D(dev, width - 1, host.data(), hostPitch, width, height, gpu::MemcpyHostToDevice),
            gpu::cudaErrorInvalidPitchValue);
  EXPECT_EQ(gpu::Memcpy2D(dev, pitch, host.data(), width - 1, width, height, gpu::MemcpyHostToDevice),
            gpu::cudaErrorInvalidPitchValue);
  EXPECT_EQ(gpu::Memset2D(dev, width - 1, 0, width, height), gpu::cudaErrorInvalidPitchValue);
  // Both pitches are valid here, so the direction is the only thing left to refuse.
  EXPECT_EQ(gpu::Memcpy2D(dev, pitch, host.data(), hostPitch, width, height, static_cast<gpu::MemcpyKind>(9)),
            gpu::cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(gpu::Free(dev), gpu::cudaSuccess);
}

TEST(MemoryTest, MemoryInfo)
{
  size_t freeBytes = 0, totalBytes = 0;
  ASSERT_EQ(gpu::MemGetInfo(&freeBytes, &totalBytes), gpu::cudaSuccess);
  // The bound is 64 MiB, low enough to hold on any machine that can run these tests.
  EXPECT_GT(totalBytes, size_t{64} << 20);
  EXPECT_GT(freeBytes, 0u);
  EXPECT_LE(freeBytes, totalBytes);
  EXPECT_EQ(gpu::MemGetInfo(nullptr, &totalBytes), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::DeviceSynchronize(), gpu::cudaSuccess);
}

// A transfer takes a count and then an offset, both in elements, and is refused whole when it
// would pass the end of the buffer.
TEST(BufferTest, DeviceBufferTransfersAreRangeChecked)
{
  gpu::DeviceBuffer<int> buffer(10);
  ASSERT_EQ(buffer.size(), 10u);
  std::vector<int> values(10);
  std::iota(values.begin(), values.end(), 100);
  EXPECT_EQ(buffer.Upload(values.data(), 10), gpu::cudaSuccess);
  EXPECT_EQ(buffer.Upload(values.data(), 11), gpu::cudaErrorInvalidValue);
  // Elements 8, 9 and 10 are asked for, but the last index is 9.
  EXPECT_EQ(buffer.Upload(values.data(), 3, 8), gpu::cudaErrorInvalidValue);
  // 1 + SIZE_MAX wraps to 0, so the range check must not rely on the plain sum.
  EXPECT_EQ(buffer.Upload(values.data(), 1, SIZE_MAX), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(buffer.Upload(values.data(), 2, 8), gpu::cudaSuccess);  // last two <- 100, 101
  std::vector<int> back(10, -1);
  EXPECT_EQ(buffer.Download(back.data(), 10), gpu::cudaSuccess);
  // The element just before the partial upload keeps its first value, which shows that the offset
  // was applied and that the refused uploads wrote nothing.
  EXPECT_EQ(back[7], 107);
  EXPECT_EQ(back[8], 100);
  EXPECT_EQ(back[9], 101);
  EXPECT_EQ(buffer.Download(back.data(), 5, 6), gpu::cudaErrorInvalidValue);

  gpu::DeviceBuffer<int> copy(10);
  EXPECT_EQ(copy.CopyFrom(buffer), gpu::cudaSuccess);
  gpu::DeviceBuffer<int> larger(11);
  // The source has 10 elements and the target 11: CopyFrom neither resizes the target nor fills
  // just part of it.
  EXPECT_EQ(larger.CopyFrom(buffer), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(copy.Fill(0), gpu::cudaSuccess);
  EXPECT_EQ(copy.Download(back.data(), 10), gpu::cudaSuccess);
  EXPECT_EQ(back, std::vector<int>(10, 0));
}

// The address is kept in raw and followed through a move construction and a move assignment: the
// same memory changes owner and is not copied.
TEST(BufferTest, OwnershipMovesAndFreesOnce)
{
  gpu::DeviceBuffer<float> a(16);
  const float* raw = a.data();
  gpu::DeviceBuffer<float> b(std::move(a));
  EXPECT_EQ(b.data(), raw);
  // A buffer that was moved from is empty and holds null, so its destructor has nothing to free.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  // Owns memory of its own, so the assignment has to replace an allocation and not just fill an
  // empty buffer.
  gpu::DeviceBuffer<float> c(4);
  c = std::move(b);
  EXPECT_EQ(c.data(), raw);
  EXPECT_EQ(c.size(), 16u);
  // Asking for zero elements releases what the buffer held. No allocation follows before the Free
  // below, so the address cannot have been handed out again.
  EXPECT_EQ(c.Allocate(0), gpu::cudaSuccess);
  EXPECT_TRUE(c.empty());
  // The old memory was freed exactly once: freeing it again is refused.
  EXPECT_EQ(gpu::Free(const_cast<float*>(raw)), gpu::cudaErrorInvalidDevicePointer);

  gpu::HostBuffer<int> host(3);
  host[0] = 1;
  host[2] = 3;
  gpu::HostBuffer<int> moved = std::move(host);
  EXPECT_EQ(moved[2], 3);
  EXPECT_TRUE(host.empty());
}

// The sizing constructor has no return value, so it reports failure by throwing GpuError. Allocate
// reports the same failure as a status and does not throw.
TEST(BufferTest, FailedAllocationThrowsFromTheSizingConstructor)
{
  // The element count fits in size_t, but multiplied by the 8 bytes of a double it does not. The
  // overflow has to end as a failed allocation, not as a smaller one.
  EXPECT_THROW(gpu::DeviceBuffer<double>(SIZE_MAX / 4), gpu::GpuError);
  try {
    gpu::DeviceBuffer<char> huge(SIZE_MAX / 2);
    FAIL() << "allocation should fail";
  } catch (const gpu::GpuError& e) {
    EXPECT_EQ(e.GetStatus(), gpu::cudaErrorMemoryAllocation);
    EXPECT_NE(std::string(e.what()).find("cudaErrorMemoryAllocation"), std::string::npos);
  }
  gpu::DeviceBuffer<int> b;
  EXPECT_EQ(b.Allocate(SIZE_MAX / 2), gpu::cudaErrorMemoryAllocation);
  // After a failed Allocate the buffer must not claim a size it has no memory for.
  EXPECT_TRUE(b.empty());
  gpu::DeviceBuffer2D<float> image;
  // A negative width is refused as an argument; converted to an unsigned size it would become an
  // enormous request.
  EXPECT_EQ(image.Allocate(-1, 4), gpu::cudaErrorInvalidValue);
}

TEST(BufferTest, PitchedImageUploadsAndDownloadsRows)
{
  const int w = 5, h = 3;
  gpu::DeviceBuffer2D<float> image(w, h);
  EXPECT_GE(image.pitch(), w * sizeof(float));
  std::vector<float> host(w * h);
  std::iota(host.begin(), host.end(), 0.0f);
  // Without a pitch argument the host rows are taken as tightly packed, 5 floats each.
  ASSERT_EQ(image.Upload(host.data()), gpu::cudaSuccess);
  // A host image with padding: rows of 7 floats.
  std::vector<float> padded(7 * h, -1.0f);
  ASSERT_EQ(image.Download(padded.data(), 7 * sizeof(float)), gpu::cudaSuccess);
  for (int y = 0; y < h; ++y) {
    // Columns 5 and 6 are host padding and must still hold -1 after the download.
    for (int x = 0; x < 7; ++x) EXPECT_EQ(padded[y * 7 + x], x < w ? host[y * w + x] : -1.0f);
  }
  // A host pitch shorter than a row is refused.
  EXPECT_EQ(image.Download(padded.data(), 4 * sizeof(float)), gpu::cudaErrorInvalidPitchValue);
}

// Follows stream handles from creation to destruction. A Stream object keeps its handle after the
// destroy, so the library must detect that the handle is no longer live.
TEST(StreamTest, LifecycleStatuses)
{
  gpu::Stream s;
  EXPECT_TRUE(s.IsDefault());
  ASSERT_EQ(gpu::StreamCreate(&s), gpu::cudaSuccess);
  EXPECT_FALSE(s.IsDefault());
  gpu::Stream t;
  ASSERT_EQ(gpu::StreamCreateWithFlags(&t, gpu::StreamNonBlocking), gpu::cudaSuccess);
  EXPECT_NE(s.Handle(), t.Handle());
  // The refused call must leave t as it was, since t is still destroyed successfully at the end.
  EXPECT_EQ(gpu::StreamCreateWithFlags(&t, 7), gpu::cudaErrorInvalidValue);
  EXPECT_EQ(gpu::StreamCreate(nullptr), gpu::cudaErrorInvalidValue);

  EXPECT_EQ(gpu::StreamSynchronize(s), gpu::cudaSuccess);
  EXPECT_EQ(gpu::StreamSynchronize(gpu::Stream()), gpu::cudaSuccess);
  EXPECT_EQ(gpu::StreamDestroy(s), gpu::cudaSuccess);
  // StreamDestroy also accepts a temporary, so it cannot be counted on to reset the caller's s;
  // the stale handle is refused by both calls that get it.
  EXPECT_EQ(gpu::StreamDestroy(s), gpu::cudaErrorInvalidResourceHandle);
  EXPECT_EQ(gpu::StreamSynchronize(s), gpu::cudaErrorInvalidResourceHandle);
  // The default stream can be synchronized, as above, but it is not the caller's to destroy.
  EXPECT_EQ(gpu::StreamDestroy(gpu::Stream()), gpu::cudaErrorInvalidResourceHandle);
  EXPECT_EQ(gpu::StreamDestroy(t), gpu::cudaSuccess);
}
