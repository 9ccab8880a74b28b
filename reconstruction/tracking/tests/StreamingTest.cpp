// Streaming between the device volume and the host chunk store: transfer and chunk figures, the
// stream-out queue's triggers, the choice of chunks around a centre, whole-volume round trips (also with
// the origin block and collision lists), the warnings of a low pool, an out-of-grid block and a refused
// insertion, and a long corridor fused with streaming on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "../../common/tests/ReconEvents.h"
#include "VolumeTestSupport.h"
#include "VoxelHashDevice.h"

using namespace voltest;
using namespace VoxelHash;

namespace {

// One block's data, wherever it is stored.
struct StoredBlock {
  std::vector<uint8_t> sdf, color;
};
struct Store {
  std::map<BlockKey, StoredBlock> blocks;
  int duplicates = 0;
  void Add(int3 b, const uint8_t* sdf, size_t sdfBytes, const uint8_t* color, size_t colorBytes)
  {
    const BlockKey k{b.x, b.y, b.z};
    if (blocks.count(k) != 0) ++duplicates;
    StoredBlock& s = blocks[k];
    s.sdf.assign(sdf, sdf + sdfBytes);
    s.color.assign(color, color + colorBytes);
  }
  uint64_t Checksum() const
  {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    for (const auto& kv : blocks) {
      mix(reinterpret_cast<const uint8_t*>(&kv.first), sizeof(BlockKey));
      mix(kv.second.sdf.data(), kv.second.sdf.size());
      mix(kv.second.color.data(), kv.second.color.size());
    }
    return h;
  }
};

size_t ColorBytes(const HashParams& p) { return p.m_colorInformation ? 2048u * p.m_colorVoxelsPerVoxel : 0u; }

void AddDevice(const SceneVolumeManager& v, Store& out)
{
  const VolumeSnapshot s = Snapshot(v);
  const size_t cb = ColorBytes(v);
  for (const BlockIndex& e : s.entries) {
    if (e.firstVoxel < 0) continue;
    const uint8_t* sdf = reinterpret_cast<const uint8_t*>(&s.voxels[static_cast<size_t>(e.firstVoxel)]);
    const uint8_t* col =
        cb > 0
            ? reinterpret_cast<const uint8_t*>(&s.colors[static_cast<size_t>(e.firstVoxel / 512) * (cb / 4)])
            : nullptr;
    out.Add(e.blockPos, sdf, 4096, col, cb);
  }
}

void AddHost(const SceneVolumeManager& v, Store& out)
{
  const size_t cb = ColorBytes(v);
  for (size_t i = 0; i < v.GetNumChunks(); ++i) {
    const HostChunk* c = v.GetHostChunk(static_cast<int>(i));
    if (c == nullptr) continue;
    for (int k = 0; k < c->NumBlocks(); ++k)
      out.Add(c->desc[static_cast<size_t>(k)].blockPos, c->sdf.data() + static_cast<size_t>(k) * 4096, 4096,
              cb > 0 ? c->color.data() + static_cast<size_t>(k) * cb : nullptr, cb);
  }
}

Store Everything(const SceneVolumeManager& v)
{
  Store s;
  AddDevice(v, s);
  AddHost(v, s);
  return s;
}

size_t DeviceBlocks(const SceneVolumeManager& v) { return Snapshot(v).AllocatedCount(); }

// Creates block b on the device directly and fills its voxels with a pattern of its position.
void PutBlock(SceneVolumeManager& v, int3 b)
{
  UnlockBucketMutexCUDA(v.GetSceneData(), v);
  ASSERT_TRUE(AllocHashData(v, v.GetSceneData(), b)) << b.x << "," << b.y << "," << b.z;
  const int e = FindEntry(v, v.GetSceneData().d_hash, b);
  ASSERT_GE(e, 0);
  const int first = v.GetSceneData().d_hash[e].firstVoxel;
  for (int i = 0; i < 512; ++i) {
    Voxel_sdf32& vox = v.GetSceneData().d_SDFBlocks[first + i];
    vox.sdf = static_cast<int16_t>((b.x * 31 + b.y * 17 + b.z * 7 + i) % 30000);
    vox.weight = static_cast<uint8_t>(1 + (i % 200));
  }
  if (v.m_colorInformation)
    for (int j = 0; j < 512 * v.m_colorVoxelsPerVoxel; ++j) {
      Voxel_color& c =
          v.GetSceneData()
              .d_colorBlocks[static_cast<size_t>(first / 512) * 512 * v.m_colorVoxelsPerVoxel + j];
      c.r = static_cast<uint8_t>(b.x + j);
      c.g = static_cast<uint8_t>(b.y);
      c.b = static_cast<uint8_t>(b.z);
      c.weight = 9;
    }
}

// Blocks of one home bucket.
std::vector<int3> SameBucket(uint32_t buckets, uint32_t bucket, size_t n, int z)
{
  std::vector<int3> out;
  for (int x = -40; x < 40 && out.size() < n; ++x)
    for (int y = -40; y < 40 && out.size() < n; ++y)
      if (HashBucket(buckets, make_int3(x, y, z)) == bucket) out.push_back(make_int3(x, y, z));
  return out;
}

class Streaming : public recontest::EventTest {
protected:
  static size_t CountEvents(int type, unsigned code)
  {
    size_t n = 0;
    for (const recontest::Event& e : recontest::Events()) n += (e.type == type && e.code == code) ? 1 : 0;
    return n;
  }
  static const recontest::Event* FindEvent(int type, unsigned code)
  {
    for (const recontest::Event& e : recontest::Events())
      if (e.type == type && e.code == code) return &e;
    return nullptr;
  }
};

}  // namespace

TEST_F(Streaming, TransferAndChunkFigures)
{
  struct Case {
    float voxel;
    int blocksPerTransfer;
    int blocksPerChunk;
  };
  // Three cubic metres of blocks per transfer; a 0.4 m chunk over the block volume, truncated.
  const Case cases[] = {{0.01f, 5859, 125}, {0.02f, 732, 15}, {0.04f, 90, 1}};
  for (const Case& c : cases) {
    HashParams p = SmallParams(64, 64, 0);
    p.m_voxelSize = c.voxel;
    SceneVolumeManager v(p);
    EXPECT_EQ(v.GetMaxNumBlocksStreamOut(), c.blocksPerTransfer) << c.voxel;
    EXPECT_EQ(v.GetBlocksPerChunk(), c.blocksPerChunk) << c.voxel;
    EXPECT_EQ(v.GetNumParts(), 100u);
    EXPECT_EQ(v.GetLastFlushPart(), 99u);
    EXPECT_EQ(v.GetNumChunks(), 101u * 101u * 101u);
  }
}

TEST_F(Streaming, StatisticsLines)
{
  SceneVolumeManager v(SmallParams(64, 64, 0));
  EXPECT_EQ(v.StatisticsText(true),
            "[Swapping] Incoming: triggered 0 times |  Total 0 ms |  Avg. 0 ms per trigger");
  PutBlock(v, make_int3(3, 0, 0));
  v.StreamOutAll();
  const std::string out = v.StatisticsText(false);
  EXPECT_EQ(out.rfind("[Swapping] Outgoing: triggered 1 times |  Total ", 0), 0u) << out;
  EXPECT_NE(out.find(" ms |  Avg. "), std::string::npos);
  EXPECT_NE(out.find(" ms per trigger"), std::string::npos);
}

// The origin block (distance 0 from the centre of StreamOutAll) and an entry heading a collision list
// used to stay on the device for good; everything leaves now, and comes back unchanged.
TEST_F(Streaming, StreamOutAllThenStreamInEverything)
{
  SceneVolumeManager v(SmallParams(256, 400, 1));
  std::vector<int3> blocks = SameBucket(256, 5, 12, 0);  // two slots and a list of ten
  blocks.push_back(make_int3(0, 0, 0));
  for (int i = 0; i < 40; ++i) blocks.push_back(make_int3(i % 7 - 3, i / 7 - 2, 9 + i % 3));
  std::set<BlockKey> unique;
  for (const int3& b : blocks)
    if (unique.insert(BlockKey{b.x, b.y, b.z}).second) PutBlock(v, b);
  const Store before = Everything(v);
  ASSERT_EQ(before.blocks.size(), unique.size());

  v.StreamOutAll();
  EXPECT_EQ(DeviceBlocks(v), 0u);
  EXPECT_EQ(v.GetHeapFreeCount(), 400u);
  EXPECT_EQ(v.CheckFreeList(), "");
  {
    // The blocks given back to the pool are cleared, as the allocation expects of a free block.
    const VolumeSnapshot pool = Snapshot(v);
    size_t dirty = 0;
    for (const Voxel_sdf32& x : pool.voxels)
      dirty += (x.sdf != kClearedSDF || x.weight != 0 || x.label != 0 || x.labelConfidence != 0.0f) ? 1 : 0;
    for (const Voxel_color& c : pool.colors) dirty += (c.r | c.g | c.b | c.weight) != 0 ? 1 : 0;
    EXPECT_EQ(dirty, 0u);
  }
  EXPECT_EQ(v.GetNumBlocksOnHost(), unique.size());
  const Store out = Everything(v);
  EXPECT_EQ(out.duplicates, 0);
  EXPECT_EQ(out.Checksum(), before.Checksum());
  for (const int3& b : blocks) {
    const int3 c = v.WorldToChunk(BlockCorner(v, b));
    EXPECT_TRUE(v.IsChunkOnHost(c));
  }

  v.StreamInBox(make_float3(-30, -30, -30), make_float3(30, 30, 30), static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(v.GetNumBlocksOnHost(), 0u);
  EXPECT_EQ(DeviceBlocks(v), unique.size());
  const Store back = Everything(v);
  EXPECT_EQ(back.duplicates, 0);
  EXPECT_EQ(back.Checksum(), before.Checksum());
  for (const int3& b : blocks) EXPECT_FALSE(v.IsChunkOnHost(v.WorldToChunk(BlockCorner(v, b))));
  // Every block is found through the hash again.
  for (const int3& b : blocks) EXPECT_GE(FindEntry(v, v.GetSceneData().d_hash, b), 0);
  EXPECT_EQ(v.CheckFreeList(), "");
}

TEST_F(Streaming, ChunksChosenAroundACentre)
{
  // One block in every chunk of a 4 m cube: block corners on the chunk centres.
  HashParams p = SmallParams(20000, 3000, 0);
  p.m_voxelSize = 0.05f;  // 0.4 m blocks: block b's corner is the centre of chunk b
  SceneVolumeManager v(p);
  for (int x = -5; x <= 5; ++x)
    for (int y = -2; y <= 2; ++y)
      for (int z = -5; z <= 5; ++z) PutBlock(v, make_int3(x, y, z));
  v.StreamOutAll();
  struct Case {
    float3 centre;
    float radius;
  };
  const Case cases[] = {{{0, 0, 3}, 4.0f},
                        {{1.3f, -0.2f, 0.7f}, 1.0f},
                        {{0.2f, 0.2f, 0.2f}, 0.1f},
                        {{-1.9f, 0.5f, 0.0f}, 0.6f},
                        {{0, 0, 0}, 0.3464f}};
  for (const Case& c : cases) {
    std::vector<int> chosen;
    v._CollectChunksInSphere(c.centre, c.radius, chosen);
    std::set<int> got(chosen.begin(), chosen.end());
    EXPECT_EQ(got.size(), chosen.size());
    // The reference: stored chunks whose centre lies within |r - 0.4 sqrt(3) / 2| * 1.05.
    const double limit = std::fabs(c.radius - 0.4 * 0.8660254) * 1.05;
    std::set<int> want;
    for (int x = -5; x <= 5; ++x)
      for (int y = -2; y <= 2; ++y)
        for (int z = -5; z <= 5; ++z) {
          const double dx = x * 0.4 - c.centre.x, dy = y * 0.4 - c.centre.y, dz = z * 0.4 - c.centre.z;
          if (std::sqrt(dx * dx + dy * dy + dz * dz) <= limit) want.insert(v.ChunkIndex(make_int3(x, y, z)));
        }
    EXPECT_EQ(got, want) << c.centre.x << "," << c.centre.y << "," << c.centre.z << " r " << c.radius;
    // The stream pose is the translation to the centre.
    EXPECT_EQ(v.m_cameraToWorld.entries[3], c.centre.x);
    EXPECT_EQ(v.m_worldToCamera.entries[11], -c.centre.z);
  }
}

TEST_F(Streaming, QueueTransfersWhenNearlyFullOrOncePerCycle)
{
  // Few far blocks: the queue gathers them slice by slice and transfers at the slice of the last transfer
  // (the last one at first), once per cycle of 100 passes.
  {
    HashParams p = SmallParams(4096, 400, 0);
    SceneVolumeManager v(p);
    for (int i = 0; i < 20; ++i) PutBlock(v, make_int3(3 * i, 0, 5));
    const float3 far = make_float3(100, 100, 100);
    std::vector<int> transfers;
    for (int pass = 0; pass < 200; ++pass) {
      if (v._StreamOutPass(far, 1.0f) > 0) transfers.push_back(pass);
      if (pass == 99)
        for (int i = 0; i < 5; ++i) PutBlock(v, make_int3(3 * i, 9, -5));
    }
    EXPECT_EQ(transfers, (std::vector<int>{99, 199}));
    EXPECT_EQ(DeviceBlocks(v), 0u);
    EXPECT_EQ(v.GetNumBlocksOnHost(), 25u);
    EXPECT_EQ(v.GetOutgoingTriggers(), 2u);
  }
  // Many far blocks: a transfer as soon as the queue holds more than 90 % of one transfer, never more
  // than one transfer's worth.
  {
    HashParams p = SmallParams(4096, 2000, 0);
    p.m_voxelSize = 0.04f;  // 90 blocks per transfer
    SceneVolumeManager v(p);
    for (int i = 0; i < 900; ++i) PutBlock(v, make_int3(i % 30, i / 30, 0));
    const VolumeSnapshot s = Snapshot(v);
    const uint32_t slice = (8192u + 99u) / 100u;
    int expectedFirst = -1;
    uint32_t cumulative = 0;
    for (int k = 0; k < 100 && expectedFirst < 0; ++k) {
      for (uint32_t e = slice * k; e < slice * (k + 1) && e < 8192u; ++e)
        cumulative += s.entries[e].firstVoxel >= 0;
      if (cumulative > 81) expectedFirst = k;
    }
    ASSERT_GT(expectedFirst, 0);
    int first = -1;
    for (int pass = 0; pass < 100; ++pass) {
      const uint32_t n = v._StreamOutPass(make_float3(100, 100, 100), 1.0f);
      EXPECT_LE(n, 90u);
      if (n > 0 && first < 0) first = pass;
    }
    EXPECT_EQ(first, expectedFirst);
  }
}

TEST_F(Streaming, LowPoolBlocksTheStreamIn)
{
  KeepErrorsFromThrowing();
  struct Case {
    uint32_t freeBlocks;
  };
  for (const Case c : {Case{0}, Case{3}}) {
    recontest::Events().clear();
    HashParams p = SmallParams(4096, 40, 0);
    p.m_voxelSize = 0.05f;
    // Ten blocks of 0.4 m in one 4 m chunk.
    SceneVolumeManager w(p, make_float3(4, 4, 4), make_int3(11, 11, 11), make_int3(-5, -5, -5), 100);
    for (int i = 0; i < 10; ++i) PutBlock(w, make_int3(i % 3, i / 3, 1));
    w.StreamOutAll();
    ASSERT_EQ(w.GetNumBlocksOnHost(), 10u);
    // Take all but `freeBlocks` blocks out of the pool.
    while (w.GetHeapFreeCount() > c.freeBlocks) ASSERT_GE(ConsumeHeap(w.GetSceneData(), w.m_numSDFBlocks), 0);
    w.StreamInToDevice(make_float3(0, 0, 0), 4.0f);
    EXPECT_TRUE(w.IsInputBlocked());
    EXPECT_EQ(w.GetNumStreamedIn(), c.freeBlocks);
    EXPECT_EQ(DeviceBlocks(w), c.freeBlocks);
    EXPECT_EQ(w.GetNumBlocksOnHost(), 10u - c.freeBlocks);
    EXPECT_TRUE(w.IsChunkOnHost(make_int3(0, 0, 0)));
    ASSERT_EQ(CountEvents(1, 2), 1u);
    const recontest::Event* e = FindEvent(1, 2);
    EXPECT_EQ(e->message, "Recon buffer low. Surplus incoming voxels have been blocked");
    EXPECT_EQ(e->location.rfind("SceneVolumeManager::_HostToSwapBuffer:", 0), 0u);
    EXPECT_EQ(Everything(w).duplicates, 0);
  }
}

// A staged block the hash refuses used to be lost: it had already left its chunk. It goes back now.
TEST_F(Streaming, RefusedInsertionGoesBackToItsChunk)
{
  KeepErrorsFromThrowing();
  for (const int freeEntries : {0, 3}) {
    recontest::Events().clear();
    SceneVolumeManager v(SmallParams(8, 200, 0));  // sixteen entries
    std::vector<int3> mine;
    for (int i = 0; i < 10; ++i) mine.push_back(make_int3(10 * i, 0, 0));
    for (const int3& b : mine) PutBlock(v, b);
    const Store before = Everything(v);
    v.StreamOutAll();
    ASSERT_EQ(DeviceBlocks(v), 0u);
    // Other blocks fill the table but `freeEntries` entries.
    int filler = 0;
    while (DeviceBlocks(v) < static_cast<size_t>(16 - freeEntries) && filler < 2000) {
      UnlockBucketMutexCUDA(v.GetSceneData(), v);
      (void)AllocHashData(v, v.GetSceneData(), make_int3(filler % 50, 7, filler / 50 + 3));
      ++filler;
    }
    ASSERT_EQ(DeviceBlocks(v), static_cast<size_t>(16 - freeEntries));
    const size_t fillers = DeviceBlocks(v);
    v.StreamInBox(make_float3(-30, -30, -30), make_float3(30, 30, 30), static_cast<int32_t>(0x80000000u));
    ASSERT_GE(CountEvents(2, 27), 1u);
    EXPECT_EQ(
        FindEvent(2, 27)->message,
        "Voxel host-to-device swap error encountered. Possibly due to tight load factor. Scene integrity "
        "compromised.");
    // Every block of mine is either back on the device with its data or still on the host.
    Store after = Everything(v);
    EXPECT_EQ(after.duplicates, 0);
    EXPECT_EQ(after.blocks.size(), fillers + mine.size());
    for (const auto& kv : before.blocks) {
      ASSERT_EQ(after.blocks.count(kv.first), 1u);
      EXPECT_EQ(after.blocks[kv.first].sdf, kv.second.sdf);
    }
    EXPECT_EQ(DeviceBlocks(v) + v.GetNumBlocksOnHost(), fillers + mine.size());
    EXPECT_EQ(v.CheckFreeList(), "");
  }
}

TEST_F(Streaming, ChunkLargerThanAStagingComesInFromTheFront)
{
  HashParams p = SmallParams(4096, 1000, 0);
  p.m_voxelSize = 0.04f;  // 90 blocks per transfer
  SceneVolumeManager v(p, make_float3(8, 8, 8), make_int3(5, 5, 5), make_int3(-2, -2, -2), 100);
  for (int i = 0; i < 200; ++i) PutBlock(v, make_int3(i % 10, (i / 10) % 10, i / 100));
  v.StreamOutAll();
  const int index = v.ChunkIndex(make_int3(0, 0, 0));
  const HostChunk* chunk = v.GetHostChunk(index);
  ASSERT_NE(chunk, nullptr);
  ASSERT_EQ(chunk->NumBlocks(), 200);
  const std::vector<BlockDesc> order = chunk->desc;
  std::vector<int> list{index};
  v._HostToSwapBuffer(list);
  EXPECT_EQ(v.GetNumStreamedIn(), 90u);
  EXPECT_EQ(chunk->NumBlocks(), 110);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(v.IsChunkOnHost(make_int3(0, 0, 0)));
  for (int k = 0; k < 110; ++k) EXPECT_TRUE(SamePos(chunk->desc[k].blockPos, order[k + 90].blockPos)) << k;
  v._SwapBufferToDevice();
  EXPECT_EQ(DeviceBlocks(v), 90u);
  // The rest in further stagings; the bit clears with the last block.
  v.StreamInBox(make_float3(-1, -1, -1), make_float3(1, 1, 1), static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(DeviceBlocks(v), 200u);
  EXPECT_FALSE(v.IsChunkOnHost(make_int3(0, 0, 0)));
  EXPECT_EQ(chunk->labelMask, 0x80000000u);
}

// A camera beyond the chunk grid: its far blocks have no chunk to go to and stay on the device (they
// used to be dropped); the warning tells once per cycle.
TEST_F(Streaming, BlocksBeyondTheGridStayOnTheDevice)
{
  HashParams p = SmallParams(20000, 12000, 1);
  p.m_voxelSize = 0.02f;
  // The grid reaches 1.8 m from the origin: the walls lie partly inside, partly outside.
  SceneVolumeManager v(p, make_float3(0.4f, 0.4f, 0.4f), make_int3(9, 9, 9), make_int3(-4, -4, -4), 100);
  const CudaCameraParams cam = Camera(160, 120, 131.25f, 79.5f, 59.5f);
  const BoxRoom room = DefaultRoom();
  for (int i = 0; i < 3; ++i) {
    const Quor::Matrix4x4 pose = PoseYaw(40.0f * i, 0.1f, 0, 0);
    const Frame f = room.Render(cam, pose);
    v.Integrate(pose, f.DepthTex(), f.ColorTex(), nullptr, cam, NoBoundary(), 1);
  }
  const Store before = Everything(v);
  const size_t total = before.blocks.size();
  ASSERT_GT(total, 100u);
  // The streaming centre far outside the grid: every block is far.
  v.UpdateStreaming(make_float3(30, 0, 0), 1.0f, 1);
  EXPECT_GE(CountEvents(1, 33), 1u);
  EXPECT_EQ(FindEvent(1, 33)->message, "Chunk out of world bound");
  EXPECT_GT(v.GetNumKeptOutsideGrid(), 0u);
  EXPECT_GT(v.GetNumBlocksOnHost(), 0u);
  const Store mid = Everything(v);
  EXPECT_EQ(mid.duplicates, 0);
  EXPECT_EQ(v.CheckFreeList(), "");
  EXPECT_EQ(mid.Checksum(), before.Checksum());
  // Outside the grid means on the device.
  const VolumeSnapshot s = Snapshot(v);
  for (const BlockIndex& e : s.entries)
    if (e.firstVoxel >= 0) {
      EXPECT_FALSE(v.ChunkInGrid(v.WorldToChunk(BlockCorner(v, e.blockPos))));
    }
  v.StreamInBox(make_float3(-30, -30, -30), make_float3(30, 30, 30), static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(DeviceBlocks(v), total);
  EXPECT_EQ(Everything(v).Checksum(), before.Checksum());
}

namespace {
struct CubeVisitor : LoopOverVolumeFunctor {
  SceneVolumeManager* v = nullptr;
  std::vector<int> indices;
  int count = -1;
  std::set<BlockKey> seen;
  int duplicates = 0;
  void Apply(const float3&, int cubeIndex, int cubeCount) override
  {
    indices.push_back(cubeIndex);
    count = cubeCount;
    Store s = Everything(*v);
    duplicates += s.duplicates;
    const VolumeSnapshot snap = Snapshot(*v);
    for (const BlockIndex& e : snap.entries)
      if (e.firstVoxel >= 0) seen.insert(BlockKey{e.blockPos.x, e.blockPos.y, e.blockPos.z});
  }
};
}  // namespace

TEST_F(Streaming, ProcessAllChunksVisitsEveryStoredBlockInCubes)
{
  {
    SceneVolumeManager v(SmallParams(4096, 400, 0));
    CubeVisitor visit;
    visit.v = &v;
    v.ProcessAllChunks(visit, static_cast<int32_t>(0x80000000u), make_float3(0, 0, 3), 4.0f);
    EXPECT_TRUE(visit.indices.empty());
  }
  HashParams p = SmallParams(20000, 4000, 0);
  p.m_voxelSize = 0.05f;
  SceneVolumeManager v(p);
  std::set<BlockKey> all;
  for (int i = 0; i < 60; ++i) {
    const int3 b = make_int3(i % 5 * 4 - 8, 0, i / 5 * 3 - 10);  // spread over about 8 m x 14 m
    PutBlock(v, b);
    all.insert(BlockKey{b.x, b.y, b.z});
  }
  CubeVisitor visit;
  visit.v = &v;
  v.ProcessAllChunks(visit, static_cast<int32_t>(0x80000000u), make_float3(0, 0, 3), 4.0f);
  ASSERT_GT(visit.count, 1);
  EXPECT_EQ(static_cast<int>(visit.indices.size()), visit.count);
  for (int k = 0; k < visit.count; ++k) EXPECT_EQ(visit.indices[static_cast<size_t>(k)], k);
  EXPECT_EQ(visit.duplicates, 0);
  EXPECT_EQ(visit.seen, all);
  EXPECT_EQ(Everything(v).blocks.size(), all.size());
  EXPECT_EQ(v.CheckFreeList(), "");
}

TEST_F(Streaming, ResetEmptiesDeviceAndHost)
{
  SceneVolumeManager v(SmallParams(4096, 400, 0));
  for (int i = 0; i < 10; ++i) PutBlock(v, make_int3(i * 20, 0, 0));
  v.UpdateStreaming(make_float3(0, 0, 0), 1.0f, 1);
  ASSERT_GT(v.GetNumBlocksOnHost(), 0u);
  v.Reset();
  EXPECT_EQ(v.GetNumBlocksOnHost(), 0u);
  EXPECT_EQ(DeviceBlocks(v), 0u);
  EXPECT_EQ(v.GetHeapFreeCount(), 400u);
  EXPECT_EQ(v.CheckFreeList(), "");
  EXPECT_FALSE(v.IsChunkOnHost(v.WorldToChunk(BlockCorner(v, make_int3(20, 0, 0)))));
}

// A 12 m corridor walked at 5 cm a frame and back, fused with streaming on every frame (centre 3 m ahead of
// the camera, radius 4 m): blocks are never both on the device and on the host, and the whole volume
// survives StreamOutAll and a full stream-in bit for bit.
TEST_F(Streaming, CorridorRoundTrip)
{
  HashParams p = SmallParams(40000, 6000, 1);
  p.m_voxelSize = 0.04f;
  p.m_truncation = 0.12f;
  SceneVolumeManager v(p);
  const CudaCameraParams cam = Camera(80, 60, 65.625f, 39.5f, 29.5f);
  const BoxRoom corridor{make_float3(-1.0f, -1.2f, -2.0f), make_float3(1.1f, 1.3f, 14.0f)};
  size_t peakHost = 0, checks = 0;
  double streamingSeconds = 0;
  const int frames = 240;
  for (int f = 0; f <= 2 * frames; ++f) {
    const float z = 0.05f * static_cast<float>(f <= frames ? f : 2 * frames - f);
    const Quor::Matrix4x4 pose = PoseYaw(f % 40 < 20 ? 15.0f : -15.0f, 0, 0, z);
    const auto t0 = std::chrono::steady_clock::now();
    const float3 centre = make_float3(pose[2] * 3.0f, pose[6] * 3.0f, pose[10] * 3.0f + z);
    v.UpdateStreaming(centre, 4.0f, 0);
    streamingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Frame fr = corridor.Render(cam, pose);
    v.Integrate(pose, fr.DepthTex(), fr.ColorTex(), nullptr, cam, NoBoundary(), 0);
    peakHost = std::max(peakHost, v.GetNumBlocksOnHost());
    if (f % 60 == 0) {
      EXPECT_EQ(Everything(v).duplicates, 0) << "frame " << f;
      EXPECT_EQ(v.CheckFreeList(), "") << "frame " << f;
      ++checks;
    }
  }
  EXPECT_GT(peakHost, 200u) << "the walk streams blocks out";
  EXPECT_GT(v.GetIncomingTriggers(), 0u) << "and back in on the way back";
  const Store before = Everything(v);
  EXPECT_EQ(before.duplicates, 0);
  v.StreamOutAll();
  EXPECT_EQ(DeviceBlocks(v), 0u);
  const Store out = Everything(v);
  EXPECT_EQ(out.blocks.size(), before.blocks.size());
  EXPECT_EQ(out.Checksum(), before.Checksum());
  v.StreamInBox(make_float3(-30, -30, -30), make_float3(30, 30, 30), static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(v.GetNumBlocksOnHost(), 0u);
  const Store back = Everything(v);
  EXPECT_EQ(back.duplicates, 0);
  EXPECT_EQ(back.blocks.size(), before.blocks.size());
  EXPECT_EQ(back.Checksum(), before.Checksum());
  std::printf(
      "corridor: %zu blocks, peak %zu on the host, %u out / %u in transfers, streaming %.3f ms a frame\n",
      before.blocks.size(), peakHost, v.GetOutgoingTriggers(), v.GetIncomingTriggers(),
      1000.0 * streamingSeconds / (2 * frames + 1));
}

// What semantic fusion does to the volume between two frames: a full stream-out and stream-in around a
// keyframe's pose, often far from the camera by the time the keyframe is fused, then the same around the
// camera again. The pair must only move blocks between the device and the host: every block keeps its
// voxels. The walk beside it, fused without those passes, shows what the camera's later frames can no
// longer fuse because the passes left their chunks on the host.
TEST_F(Streaming, FusionPassesAroundAFarKeyframeKeepEveryBlock)
{
  HashParams p = SmallParams(40000, 6000, 1);
  p.m_voxelSize = 0.04f;
  p.m_truncation = 0.12f;
  SceneVolumeManager with(p), without(p);
  const CudaCameraParams cam = Camera(80, 60, 65.625f, 39.5f, 29.5f);
  const BoxRoom corridor{make_float3(-1.0f, -1.2f, -2.0f), make_float3(1.1f, 1.3f, 14.0f)};
  const float radius = 4.0f;
  // Out along the corridor and back, looking ahead and then behind, swaying.
  auto poseAt = [](int f) {
    const float z = 0.05f * static_cast<float>(f <= 200 ? f : 400 - f);
    return PoseYaw((f <= 200 ? 0.0f : 180.0f) + (f % 40 < 20 ? 25.0f : -25.0f), 0, 0, z);
  };
  auto centreOf = [](const Quor::Matrix4x4& pose) {
    return make_float3(pose[2] * 3.0f + pose[3], pose[6] * 3.0f + pose[7], pose[10] * 3.0f + pose[11]);
  };
  // Blocks on the device whose corner lies within the radius of the centre.
  auto residentNear = [&p, radius](const SceneVolumeManager& v, float3 centre) {
    size_t n = 0;
    for (const BlockIndex& e : Snapshot(v).entries) {
      if (e.firstVoxel < 0) continue;
      const float3 d = BlockCorner(p, e.blockPos) - centre;
      n += std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) <= radius ? 1 : 0;
    }
    return n;
  };
  int passes = 0;
  size_t nearBefore = 0, nearAfter = 0;
  for (int f = 0; f <= 400; ++f) {
    const Quor::Matrix4x4 pose = poseAt(f);
    const Frame fr = corridor.Render(cam, pose);
    for (SceneVolumeManager* v : {&with, &without}) {
      v->UpdateStreaming(centreOf(pose), radius, 0);
      v->Integrate(pose, fr.DepthTex(), fr.ColorTex(), nullptr, cam, NoBoundary(), 0);
    }
    if (f % 10 != 9 || f < 60) continue;
    // A keyframe of 60 frames ago, up to 3 m away and looking elsewhere.
    const Store before = Everything(with);
    nearBefore += residentNear(with, centreOf(pose));
    with.UpdateStreaming(centreOf(poseAt(f - 60)), radius, 1);
    with.UpdateStreaming(centreOf(pose), radius, 1);
    nearAfter += residentNear(with, centreOf(pose));
    const Store after = Everything(with);
    ++passes;
    ASSERT_EQ(after.duplicates, 0) << "frame " << f;
    ASSERT_EQ(after.blocks.size(), before.blocks.size()) << "frame " << f;
    ASSERT_EQ(after.Checksum(), before.Checksum()) << "frame " << f;
    ASSERT_EQ(with.CheckFreeList(), "") << "frame " << f;
  }
  const Store a = Everything(with), b = Everything(without);
  size_t missing = 0, extra = 0, differ = 0;
  for (const auto& kv : b.blocks) {
    const auto it = a.blocks.find(kv.first);
    if (it == a.blocks.end())
      ++missing;
    else if (it->second.sdf != kv.second.sdf)
      ++differ;
  }
  for (const auto& kv : a.blocks) extra += b.blocks.count(kv.first) == 0 ? 1 : 0;
  // The walk allocates the same blocks either way; only what the frames fused into them may differ.
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(extra, 0u);
  auto weights = [](const Store& st) {
    uint64_t w = 0;
    for (const auto& kv : st.blocks)
      for (size_t i = 0; i < kv.second.sdf.size(); i += sizeof(Voxel_sdf32))
        w += reinterpret_cast<const Voxel_sdf32*>(kv.second.sdf.data() + i)->weight;
    return w;
  };
  std::printf(
      "fusion passes: %d; blocks %zu with them, %zu without; %zu missing, %zu extra, %zu differ; "
      "weight %llu with, %llu without; %zu near blocks on the device before the passes, %zu after\n",
      passes, a.blocks.size(), b.blocks.size(), missing, extra, differ,
      static_cast<unsigned long long>(weights(a)), static_cast<unsigned long long>(weights(b)), nearBefore,
      nearAfter);
}
