// The store of the live output a host keeps: deliveries of sector pieces one after another, and what it
// holds after them; and the same store as the changes handed to the viewer, merged over deliveries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "LiveMeshStore.h"

namespace {

using quorviewer::LiveDelivery;
using quorviewer::LiveFlat;
using quorviewer::LiveMeshStore;

// One sector of a delivery: its key, and the tags of its vertices (each vertex a 16-byte record whose
// first float is its tag), with one triangle per three vertices.
struct PieceSpec {
  int key;
  std::vector<float> tags;
};

// A delivery's arrays, built from its pieces in order.
struct Arrays {
  std::vector<uint8_t> vertices;
  std::vector<uint32_t> indices;
  std::vector<int32_t> keys, vertexCounts, indexCounts;
  LiveDelivery delivery;
};
Arrays Make(const std::vector<PieceSpec>& pieces)
{
  Arrays a;
  for (const PieceSpec& p : pieces) {
    for (float tag : p.tags) {
      uint8_t record[16] = {};
      std::memcpy(record, &tag, sizeof tag);
      a.vertices.insert(a.vertices.end(), record, record + 16);
    }
    const size_t triangles = p.tags.size() / 3;
    for (size_t t = 0; t < 3 * triangles; ++t) a.indices.push_back(static_cast<uint32_t>(t));
    a.keys.push_back(p.key);
    a.vertexCounts.push_back(static_cast<int32_t>(p.tags.size()));
    a.indexCounts.push_back(static_cast<int32_t>(3 * triangles));
  }
  LiveDelivery& d = a.delivery;
  d.vertexCount = static_cast<int>(a.vertices.size() / 16);
  d.vertexStride = 16;
  d.indexCount = static_cast<int>(a.indices.size());
  d.sectorCount = static_cast<int>(a.keys.size());
  d.vertices = a.vertices.data();
  d.indices = a.indices.data();
  d.sectorKeys = a.keys.data();
  d.sectorVertexCounts = a.vertexCounts.data();
  d.sectorIndexCounts = a.indexCounts.data();
  return a;
}

std::vector<float> Tags(const std::vector<uint8_t>& vertices)
{
  std::vector<float> tags;
  for (size_t i = 0; i + 16 <= vertices.size(); i += 16) {
    float tag;
    std::memcpy(&tag, vertices.data() + i, sizeof tag);
    tags.push_back(tag);
  }
  return tags;
}

// What a store holds: per key the tags of its piece's vertices.
std::map<int, std::vector<float>> Held(const LiveMeshStore& store)
{
  std::map<int, std::vector<float>> held;
  for (const auto& entry : store.Pieces()) held[entry.first] = Tags(entry.second.vertices);
  return held;
}

struct Step {
  bool grouping;
  std::vector<PieceSpec> pieces;
};

TEST(LiveMeshStore, KeepsTheNewestPieceOfEverySectorAndDropsOneMeshedToNothing)
{
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::map<int, std::vector<float>> held;
    long long dropped = 0;
  };
  const Case cases[] = {
      {"a newer piece replaces the older one; a sector not listed stays",
       {{true, {{1, {1, 2, 3}}, {2, {4, 5, 6}}}}, {true, {{2, {7, 8, 9, 10, 11, 12}}}}},
       {{1, {1, 2, 3}}, {2, {7, 8, 9, 10, 11, 12}}}},
      {"an empty piece drops its sector, the others stay",
       {{true, {{1, {1, 2, 3}}, {2, {4, 5, 6}}}}, {true, {{1, {}}, {3, {7, 8, 9}}}}},
       {{2, {4, 5, 6}}, {3, {7, 8, 9}}},
       1},
      {"a delivery of empty pieces only",
       {{true, {{1, {1, 2, 3}}, {2, {4, 5, 6}}}}, {true, {{2, {}}, {1, {}}}}},
       {},
       2},
      {"an empty piece of a sector never kept changes nothing",
       {{true, {{1, {1, 2, 3}}}}, {true, {{5, {}}}}},
       {{1, {1, 2, 3}}}},
      {"without grouping a delivery is the whole output",
       {{false, {{0, {1, 2, 3}}}}, {false, {{0, {4, 5, 6}}}}},
       {{0, {4, 5, 6}}}},
      {"switching grouping forgets every piece",
       {{true, {{1, {1, 2, 3}}, {2, {4, 5, 6}}}}, {false, {{0, {7, 8, 9}}}}, {true, {{3, {1, 2, 3}}}}},
       {{3, {1, 2, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveMeshStore store;
    for (const Step& step : c.steps) store.Apply(Make(step.pieces).delivery, step.grouping);
    EXPECT_EQ(Held(store), c.held);
    EXPECT_EQ(store.Dropped(), c.dropped);
    // Each kept piece's indices count within its own vertices.
    for (const auto& entry : store.Pieces())
      for (uint32_t i : entry.second.indices) EXPECT_LT(i, entry.second.vertices.size() / 16);
  }
}

TEST(LiveMeshStore, ASectorPastTheTotalsEndsTheList)
{
  LiveMeshStore store;
  Arrays a = Make({{1, {1, 2, 3}}, {2, {4, 5, 6}}, {3, {7, 8, 9}}});
  a.vertexCounts[1] = 50;  // claims more vertices than the delivery holds
  store.Apply(a.delivery, true);
  EXPECT_EQ(Held(store), (std::map<int, std::vector<float>>{{1, {1, 2, 3}}}));
  a = Make({{1, {1, 2, 3}}, {2, {4, 5, 6}}});
  a.indexCounts[0] = 30;
  store.Apply(a.delivery, true);
  EXPECT_EQ(Held(store), (std::map<int, std::vector<float>>{{1, {1, 2, 3}}}));
  // A sector without vertices that still claims indices: the next sector's indices start after them.
  a = Make({{1, {}}, {2, {4, 5, 6}}});
  a.indices.insert(a.indices.begin(), {9, 9, 9});
  a.indexCounts[0] = 3;
  a.delivery.indices = a.indices.data();
  a.delivery.indexCount = static_cast<int>(a.indices.size());
  store.Apply(a.delivery, true);
  EXPECT_EQ(Held(store), (std::map<int, std::vector<float>>{{2, {4, 5, 6}}}));
  EXPECT_EQ(store.Pieces().at(2).indices, (std::vector<uint32_t>{0, 1, 2}));
}

// The viewer's form: deliveries not yet drawn are merged, a dropped sector stays as an empty piece, and
// taking them gives one delivery's arrays, sector by sector in key order, then nothing.
TEST(LiveMeshStore, ChangesForTheViewerMergeDeliveriesAndKeepTheNewsOfADroppedSector)
{
  LiveMeshStore changes(true);
  LiveFlat flat;
  EXPECT_FALSE(changes.Take(flat));
  changes.Apply(Make({{1, {1, 2, 3}}, {2, {4, 5, 6}}}).delivery, true);
  changes.Apply(Make({{2, {}}, {3, {7, 8, 9, 10, 11, 12}}}).delivery, true);
  ASSERT_TRUE(changes.Take(flat));
  EXPECT_TRUE(flat.grouping);
  EXPECT_EQ(flat.vertexStride, 16);
  EXPECT_EQ(flat.sectorKeys, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(flat.sectorVertexCounts, (std::vector<int32_t>{3, 0, 6}));
  EXPECT_EQ(flat.sectorIndexCounts, (std::vector<int32_t>{3, 0, 6}));
  EXPECT_EQ(flat.vertexCount, 9);
  EXPECT_EQ(flat.indexCount, 9);
  EXPECT_EQ(Tags(flat.vertices), (std::vector<float>{1, 2, 3, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(flat.indices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(changes.Take(flat));
  // Taken as a delivery into a kept store, the news drops the sector there.
  LiveMeshStore kept;
  kept.Apply(Make({{2, {4, 5, 6}}, {4, {1, 2, 3}}}).delivery, true);
  changes.Apply(Make({{2, {}}}).delivery, true);
  ASSERT_TRUE(changes.Take(flat));
  LiveDelivery d;
  d.vertexCount = flat.vertexCount;
  d.vertexStride = flat.vertexStride;
  d.indexCount = flat.indexCount;
  d.sectorCount = static_cast<int>(flat.sectorKeys.size());
  d.vertices = flat.vertices.data();
  d.indices = flat.indices.data();
  d.sectorKeys = flat.sectorKeys.data();
  d.sectorVertexCounts = flat.sectorVertexCounts.data();
  d.sectorIndexCounts = flat.sectorIndexCounts.data();
  kept.Apply(d, flat.grouping);
  EXPECT_EQ(Held(kept), (std::map<int, std::vector<float>>{{4, {1, 2, 3}}}));
}

}  // namespace
