// What a host keeps of the reconstruction's live output. With sector grouping each delivery carries the
// sectors that changed, each as one piece (its vertices, and its indices counted from its own first
// vertex); a sector meshed again to nothing comes as a piece with no vertices. The store keeps the newest
// piece of every sector and forgets a sector whose newest piece is empty; without grouping a delivery is
// the whole output, kept under key 0.
//
// Not thread-safe; callers lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace quorviewer {

struct LivePiece {
  int stride = 0;
  std::vector<uint8_t> vertices;  // whole records of `stride` bytes
  std::vector<uint32_t> indices;  // from the piece's own first vertex
};

// One delivery as the reconstruction's frame carries it (the pointers are read during Apply only).
struct LiveDelivery {
  int vertexCount = 0;
  int vertexStride = 0;
  int indexCount = 0;
  int sectorCount = 0;
  const uint8_t* vertices = nullptr;
  const uint32_t* indices = nullptr;
  const int32_t* sectorKeys = nullptr;
  const int32_t* sectorVertexCounts = nullptr;
  const int32_t* sectorIndexCounts = nullptr;
};

// The pieces of several deliveries flattened into one delivery's arrays, sectors in key order.
struct LiveFlat {
  int vertexCount = 0;
  int vertexStride = 0;
  int indexCount = 0;
  bool grouping = false;
  std::vector<uint8_t> vertices;
  std::vector<uint32_t> indices;
  std::vector<int32_t> sectorKeys, sectorVertexCounts, sectorIndexCounts;
};

class LiveMeshStore {
public:
  // With `keepDropped` a sector's empty piece stays in the store as the news that it is gone: the form
  // for changes that are handed on (to the viewer) rather than kept.
  explicit LiveMeshStore(bool keepDropped = false) : keepDropped_(keepDropped) {}

  // Switching grouping on or off forgets every piece. A sector that claims more than the delivery's
  // totals hold ends the list (the sectors before it are taken).
  void Apply(const LiveDelivery& delivery, bool grouping);
  const std::map<int32_t, LivePiece>& Pieces() const { return pieces_; }
  // The kept pieces that an empty piece has dropped so far.
  long long Dropped() const { return dropped_; }
  bool Grouping() const { return grouping_; }
  void Clear() { pieces_.clear(); }
  // The pieces as one delivery, in the newest delivery's stride (pieces of another stride are left
  // out), then forgets them; false when there is nothing to hand on.
  bool Take(LiveFlat& out);

private:
  std::map<int32_t, LivePiece> pieces_;
  bool grouping_ = false;
  int stride_ = 0;
  long long dropped_ = 0;
  bool keepDropped_;
};

}  // namespace quorviewer
