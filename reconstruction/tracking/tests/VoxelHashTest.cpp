// The hash table and the pool of free blocks: the hash function, slots and collision lists, removal,
// the bucket locks, the order in which the pool hands out blocks, and concurrent allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "VolumeTestSupport.h"
#include "VoxelHashDevice.h"
#include "quorgpu/Launch.h"

using namespace voltest;
using namespace VoxelHash;

namespace {

// The one hash of the volume (VolumeLayout.h) against values worked out apart from it, in 64-bit
// arithmetic reduced to 32 bits: the products wrap and negative coordinates hash by their bit pattern.
TEST(VoxelHashFunction, PrimesWithNegativeCoordinates)
{
  struct Case {
    int3 b;
    uint32_t hash;
    uint32_t buckets, bucket;
  };
  const Case cases[] = {{{1, 0, 0}, 0x0466f45du, 192000, 128093},
                        {{-1, 0, 0}, 0xfb990ba3u, 192000, 183203},
                        {{0, 1, 0}, 0x012740a5u, 192000, 149669},
                        {{0, 0, 1}, 0x04f9ffb7u, 192000, 164791},
                        {{1, 1, 1}, 0x01b84b4fu, 192000, 55119},
                        {{-7, 3, -11}, 0x2b1893b9u, 192000, 150969},
                        {{1000, -2000, 31}, 0x55398a91u, 1, 0},
                        {{-50, -50, -50}, 0xe29d1452u, 17, 9},
                        {{2147483, 7, -2147483}, 0x9ce5fcffu, 65536, 64767}};
  for (const Case& c : cases) {
    EXPECT_EQ(BlockHash(c.b), c.hash) << c.b.x << "," << c.b.y << "," << c.b.z;
    EXPECT_EQ(HashBucket(c.buckets, c.b), c.bucket) << c.b.x << "," << c.b.y << "," << c.b.z;
  }
}

TEST(VoxelHashFunction, RoundingAndBlockOfVoxel)
{
  const HashParams p = SmallParams(64, 64, 0);
  struct Case {
    float w;
    int voxel;
    int block;
  };
  // Half away from zero, then floor division by 8.
  const Case cases[] = {{0.0f, 0, 0},    {0.004f, 0, 0}, {0.0051f, 1, 0},   {-0.0051f, -1, -1},
                        {-0.004f, 0, 0}, {0.075f, 8, 1}, {-0.075f, -8, -1}, {-0.085f, -9, -2}};
  for (const Case& c : cases) {
    const int3 v = WorldToVoxel(p, make_float3(c.w, c.w, c.w));
    EXPECT_EQ(v.x, c.voxel) << c.w;
    EXPECT_EQ(VoxelToBlock(v).x, c.block) << c.w;
  }
}

#if QUOR_BACKEND_CPU && defined(__AVX2__)
// The vector kernels divide stored distances, interpolated ones and colour terms by constants without
// the divider; they must give the division's bits. Every stored value, whole binades at both ends of the
// range (the correction is the same in every binade up to a power of two), the subnormals and both zeros.
TEST(VoxelHashFunction, DivisionsByConstantsGiveTheDivisionsBits)
{
  std::vector<float> xs;
  for (int v = -32768; v <= 32767; ++v) xs.push_back(static_cast<float>(v));
  const auto binade = [&](uint32_t firstBits, uint32_t count, uint32_t step) {
    for (uint32_t k = 0; k < count; k += step)
      for (uint32_t sign : {0u, 0x80000000u}) {
        const uint32_t bits = (firstBits + k) | sign;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        xs.push_back(f);
      }
  };
  binade(0x3F800000u, 1u << 23, 1);   // [1, 2)
  binade(0x47000000u, 1u << 23, 7);   // [32768, 65536), every seventh
  binade(0x00000000u, 1u << 23, 13);  // zero and the subnormals, every thirteenth
  xs.resize((xs.size() + 7) / 8 * 8, 0.0f);
  struct Case {
    const char* name;
    float divisor;
    __m256 (*divide)(__m256);
  };
  const Case cases[] = {{"distance scale", kSDFScale, DivideBySDFScale}, {"255", 255.0f, DivideBy255}};
  for (const Case& c : cases) {
    size_t wrong = 0;
    float firstWrong = 0.0f;
    for (size_t i = 0; i < xs.size(); i += 8) {
      alignas(32) float got[8];
      _mm256_store_ps(got, c.divide(_mm256_loadu_ps(xs.data() + i)));
      for (int k = 0; k < 8; ++k) {
        const float want = xs[i + k] / c.divisor;
        if (std::memcmp(&got[k], &want, sizeof want) != 0 && wrong++ == 0) firstWrong = xs[i + k];
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name << ": first at " << firstWrong;
  }
}
#endif

class VoxelHashTable : public ::testing::Test {
protected:
  static constexpr uint32_t kBuckets = 64;
  static constexpr uint32_t kBlocks = 200;
  VoxelHashTable() : volume_(SmallParams(kBuckets, kBlocks, 0)) {}

  const SceneData& S() const { return volume_.GetSceneData(); }
  const HashParams& P() const { return volume_; }
  void UnlockAll() { UnlockBucketMutexCUDA(S(), P()); }

  // Blocks whose home bucket is `bucket`, in a fixed order.
  std::vector<int3> SameBucket(uint32_t bucket, size_t n) const
  {
    std::vector<int3> out;
    for (int x = -40; x < 40 && out.size() < n; ++x)
      for (int y = -40; y < 40 && out.size() < n; ++y)
        if (HashBucket(kBuckets, make_int3(x, y, 3)) == bucket) out.push_back(make_int3(x, y, 3));
    return out;
  }

  SceneVolumeManager volume_;
};

TEST_F(VoxelHashTable, SlotsThenCollisionListOfTenThenRefused)
{
  // Two slots, then ten list elements hanging off the last slot; the thirteenth block is refused.
  const uint32_t h = 5;
  const std::vector<int3> blocks = SameBucket(h, 13);
  ASSERT_EQ(blocks.size(), 13u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    UnlockAll();  // a list insertion keeps the bucket locked until the next pass
    EXPECT_EQ(AllocHashData(P(), S(), blocks[i]), i < 12) << i;
  }
  const BlockIndex* hash = S().d_hash;
  EXPECT_TRUE(Holds(hash[2 * h], blocks[0]));
  EXPECT_TRUE(Holds(hash[2 * h + 1], blocks[1]));
  // The rest hang off the last slot, each in a first slot of a later bucket.
  for (size_t i = 2; i < 12; ++i) {
    const int e = FindEntry(P(), hash, blocks[i]);
    ASSERT_GE(e, 0) << i;
    EXPECT_EQ(e % 2, 0) << "list elements live in first slots";
    EXPECT_NE(static_cast<uint32_t>(e) / 2, h);
  }
  EXPECT_LT(FindEntry(P(), hash, blocks[12]), 0);
  // Found again, and not created twice.
  for (size_t i = 0; i < 12; ++i) {
    UnlockAll();
    EXPECT_FALSE(AllocHashData(P(), S(), blocks[i]));
  }
  EXPECT_EQ(volume_.GetHeapFreeCount(), kBlocks - 12);
}

TEST_F(VoxelHashTable, ListInsertionKeepsTheBucketLockedForThePass)
{
  const uint32_t h = 9;
  const std::vector<int3> blocks = SameBucket(h, 4);
  UnlockAll();
  EXPECT_TRUE(AllocHashData(P(), S(), blocks[0]));
  EXPECT_TRUE(AllocHashData(P(), S(), blocks[1]));
  EXPECT_TRUE(AllocHashData(P(), S(), blocks[2]));   // list element: lock kept
  EXPECT_FALSE(AllocHashData(P(), S(), blocks[3]));  // this pass: bucket busy
  UnlockAll();
  EXPECT_TRUE(AllocHashData(P(), S(), blocks[3]));  // next pass
}

TEST_F(VoxelHashTable, RemovalKeepsTheListWalkable)
{
  const uint32_t h = 11;
  const std::vector<int3> blocks = SameBucket(h, 5);
  for (const int3& b : blocks) {
    UnlockAll();
    ASSERT_TRUE(AllocHashData(P(), S(), b));
  }
  BlockIndex* hash = S().d_hash;
  const uint32_t freeBefore = volume_.GetHeapFreeCount();
  // A middle list element is unlinked; the ones after it are still found.
  const int middle = FindEntry(P(), hash, blocks[3]);
  ASSERT_GE(middle, 0);
  EXPECT_TRUE(DeleteHashEntry(P(), S(), static_cast<uint32_t>(middle)));
  EXPECT_EQ(hash[middle].firstVoxel, kFreeEntry);
  EXPECT_LT(FindEntry(P(), hash, blocks[3]), 0);
  EXPECT_GE(FindEntry(P(), hash, blocks[2]), 0);
  EXPECT_GE(FindEntry(P(), hash, blocks[4]), 0);
  EXPECT_EQ(volume_.GetHeapFreeCount(), freeBefore + 1);
  // The last slot heads the list: it stays. The first slot goes.
  EXPECT_FALSE(DeleteHashEntry(P(), S(), 2 * h + 1));
  EXPECT_TRUE(DeleteHashEntry(P(), S(), 2 * h));
  EXPECT_LT(FindEntry(P(), hash, blocks[0]), 0);
  EXPECT_GE(FindEntry(P(), hash, blocks[1]), 0);
  EXPECT_EQ(volume_.GetHeapFreeCount(), freeBefore + 2);
  EXPECT_EQ(volume_.CheckFreeList(), "");
}

TEST_F(VoxelHashTable, HeapHandsOutZeroOneTwoAfterResetAndRefusesWhenEmpty)
{
  EXPECT_EQ(volume_.GetHeapFreeCount(), kBlocks);
  for (int expected = 0; expected < 3; ++expected) EXPECT_EQ(ConsumeHeap(S(), kBlocks), expected);
  volume_._ResetSceneData();
  EXPECT_EQ(volume_.GetHeapFreeCount(), kBlocks);
  EXPECT_EQ(volume_.CheckFreeList(), "");
  EXPECT_EQ(ConsumeHeap(S(), kBlocks), 0);
  for (uint32_t i = 1; i < kBlocks; ++i) ASSERT_EQ(ConsumeHeap(S(), kBlocks), static_cast<int>(i));
  EXPECT_EQ(volume_.GetHeapFreeCount(), 0u);
  EXPECT_EQ(ConsumeHeap(S(), kBlocks), -1);
  EXPECT_EQ(volume_.GetHeapFreeCount(), 0u);
  // An allocation with an empty pool creates no entry, and a claimed list slot is given back.
  UnlockAll();
  EXPECT_FALSE(AllocHashData(P(), S(), make_int3(1, 2, 3)));
  const VolumeSnapshot snap = Snapshot(volume_);
  for (const BlockIndex& e : snap.entries) EXPECT_EQ(e.firstVoxel, kFreeEntry);
}

// The check of the pool against the table finds each way the free list can go wrong. The first two are
// the states a stream-out racing a reset goes through: the reset refills the list while the table still
// holds blocks, and the stream-out then gives one of them back past the end of the list's array.
TEST(VoxelHashFreeList, CheckFindsEachFault)
{
  constexpr uint32_t kBlocks = 200;
  using Fault = void (*)(SceneVolumeManager&, const std::vector<int>& entries);
  struct Case {
    const char* name;
    Fault fault;
    const char* found;
  };
  const Case cases[] = {
      {"the free list refilled while the table holds blocks",
       [](SceneVolumeManager& v, const std::vector<int>&) {
         for (uint32_t k = 0; k < kBlocks; ++k) v.GetSceneData().d_heap[k] = kBlocks - 1u - k;
         *v.GetSceneData().d_heapCounter = kBlocks - 1u;
       },
       "is on the free list and in the hash"},
      {"the counter past the array",
       [](SceneVolumeManager& v, const std::vector<int>&) { *v.GetSceneData().d_heapCounter = kBlocks; },
       "the free-list counter 200 lies past the array of 200 blocks"},
      {"a free block given back again",
       [](SceneVolumeManager& v, const std::vector<int>&) {
         const SceneData& s = v.GetSceneData();
         AppendHeap(s, s.d_heap[*s.d_heapCounter]);
       },
       "is on the free list twice"},
      {"a block given back while its entry holds it",
       [](SceneVolumeManager& v, const std::vector<int>& entries) {
         const SceneData& s = v.GetSceneData();
         AppendHeap(s, static_cast<uint32_t>(s.d_hash[entries[1]].firstVoxel / 512));
       },
       "is on the free list and in the hash"},
      {"a block taken from the list and lost",
       [](SceneVolumeManager& v, const std::vector<int>&) { (void)ConsumeHeap(v.GetSceneData(), kBlocks); },
       "blocks neither on the free list nor in the hash: 1"},
      {"two entries holding one block",
       [](SceneVolumeManager& v, const std::vector<int>& entries) {
         BlockIndex* hash = v.GetSceneData().d_hash;
         hash[entries[2]].firstVoxel = hash[entries[0]].firstVoxel;
       },
       "is held by two hash entries"},
  };
  for (const Case& c : cases) {
    SceneVolumeManager v(SmallParams(64, kBlocks, 0));
    std::vector<int> entries;
    for (int i = 0; i < 6; ++i) {
      const int3 b = make_int3(i, 2 * i, -i);
      UnlockBucketMutexCUDA(v.GetSceneData(), v);
      ASSERT_TRUE(AllocHashData(v, v.GetSceneData(), b));
      entries.push_back(FindEntry(v, v.GetSceneData().d_hash, b));
    }
    ASSERT_EQ(v.CheckFreeList(), "") << c.name;
    c.fault(v, entries);
    const std::string found = v.CheckFreeList();
    EXPECT_NE(found.find(c.found), std::string::npos) << c.name << ":\n" << found;
  }
}

TEST(VoxelHashConcurrency, EightThreadsOverlappingBlocksAllocateEachOnce)
{
  // Few buckets so that lists and contended locks are common.
  SceneVolumeManager volume(SmallParams(2048, 4000, 0));
  const SceneData s = volume.GetSceneData();
  const HashParams p = volume;
  // 64 000 requests over 1500 distinct blocks, each block asked for many times by different threads.
  const int requests = 64000, distinct = 1500;
  std::vector<int3> wanted(requests);
  for (int i = 0; i < requests; ++i) {
    const int k = (i * 7919) % distinct;
    wanted[i] = make_int3(k % 13 - 6, (k / 13) % 11 - 5, k / 143 - 5);
  }
  Quor::gpu::DeviceBuffer<int3> dWanted(requests);
  (void)dWanted.Upload(wanted.data(), requests);
  const int3* w = dWanted.data();
  ScopedThreads threads(8);
  // A pass can allocate nothing while blocks are still missing (every request for them met a bucket
  // locked by a list append): stop only after several idle passes in a row.
  for (int pass = 0, idle = 0; pass < 200 && idle < 4; ++pass) {
    const uint32_t before = volume.GetHeapFreeCount();
    UnlockBucketMutexCUDA(s, p);
    (void)Quor::gpu::Launch(
        Quor::gpu::Dim3(requests / 64), Quor::gpu::Dim3(64),
        [=](const Quor::gpu::KernelIndex& t) { (void)AllocHashData(p, s, w[t.blockIdx.x * 64 + t.rank]); });
    idle = volume.GetHeapFreeCount() == before ? idle + 1 : 0;
  }
  const VolumeSnapshot snap = Snapshot(volume);
  std::set<BlockKey> positions;
  std::set<int> blocks;
  for (const BlockIndex& e : snap.entries) {
    if (e.firstVoxel < 0) {
      EXPECT_EQ(e.firstVoxel, kFreeEntry) << "no claim left behind";
      continue;
    }
    EXPECT_TRUE(positions.insert(BlockKey{e.blockPos.x, e.blockPos.y, e.blockPos.z}).second) << "block twice";
    EXPECT_TRUE(blocks.insert(e.firstVoxel / 512).second) << "pool block owned twice";
  }
  std::set<BlockKey> distinctWanted;
  for (const int3& b : wanted) distinctWanted.insert(BlockKey{b.x, b.y, b.z});
  EXPECT_EQ(positions, distinctWanted);
  EXPECT_EQ(volume.GetHeapFreeCount(), 4000u - positions.size());
  EXPECT_EQ(volume.CheckFreeList(), "");
}

}  // namespace
