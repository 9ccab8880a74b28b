/*
 * Collects live deliveries by sector and hands them on as one flat set of arrays. Apply copies
 * each listed sector's slice into its own piece, replacing the older one, so several deliveries
 * can arrive between two calls of Take. Take joins the pieces in key order and empties the store.
 */
#include "LiveMeshStore.h"

#include <algorithm>

namespace quorviewer {

void LiveMeshStore::Apply(const LiveDelivery& d, bool grouping)
{
  if (grouping != grouping_) pieces_.clear();
  grouping_ = grouping;
  stride_ = d.vertexStride;
  const size_t stride = static_cast<size_t>(std::max(0, d.vertexStride));
  // A missing array counts as empty, so the copies below take nothing from it.
  const size_t vertexCount = d.vertices != nullptr ? static_cast<size_t>(std::max(0, d.vertexCount)) : 0;
  const size_t indexCount = d.indices != nullptr ? static_cast<size_t>(std::max(0, d.indexCount)) : 0;
  if (!grouping) {
    LivePiece& whole = pieces_[0];
    whole.stride = d.vertexStride;
    whole.vertices.assign(d.vertices, d.vertices + vertexCount * stride);
    whole.indices.assign(d.indices, d.indices + indexCount);
    return;
  }
  if (d.sectorKeys == nullptr || d.sectorVertexCounts == nullptr || d.sectorIndexCounts == nullptr) return;
  size_t firstVertex = 0, firstIndex = 0;
  for (int s = 0; s < d.sectorCount; ++s) {
    if (d.sectorVertexCounts[s] < 0 || d.sectorIndexCounts[s] < 0) break;
    const size_t vertices = static_cast<size_t>(d.sectorVertexCounts[s]);
    const size_t indices = indexCount > 0 ? static_cast<size_t>(d.sectorIndexCounts[s]) : 0;
    // Offsets are sums of the earlier counts, so nothing after a bad sector can be located.
    if (firstVertex + vertices > vertexCount || firstIndex + indices > indexCount) break;
    // With keepDropped_ set, an empty sector goes on below and is stored as an empty piece.
    if (vertices == 0 && !keepDropped_) {
      // erase returns 0 for an unknown key, so only pieces really held are counted.
      dropped_ += static_cast<long long>(pieces_.erase(d.sectorKeys[s]));
      firstIndex += indices;
      continue;
    }
    LivePiece& piece = pieces_[d.sectorKeys[s]];
    piece.stride = d.vertexStride;
    const uint8_t* bytes = d.vertices + firstVertex * stride;
    piece.vertices.assign(bytes, bytes + vertices * stride);
    piece.indices.assign(d.indices + firstIndex, d.indices + firstIndex + indices);
    firstVertex += vertices;
    firstIndex += indices;
  }
}

bool LiveMeshStore::Take(LiveFlat& out)
{
  // Emptied, not replaced: the caller's buffers keep their room for the next frame.
  out.vertexCount = out.vertexStride = out.indexCount = 0;
  for (auto* v : {&out.sectorKeys, &out.sectorVertexCounts, &out.sectorIndexCounts}) v->clear();
  out.vertices.clear();
  out.indices.clear();
  out.grouping = grouping_;
  if (pieces_.empty()) return false;
  out.vertexStride = stride_;
  for (const auto& entry : pieces_) {
    const LivePiece& piece = entry.second;
    // Empty pieces pass whatever their stride, since they only report that a sector is gone.
    if (!piece.vertices.empty() && piece.stride != stride_) continue;
    const int vertices = stride_ > 0 ? static_cast<int>(piece.vertices.size() / stride_) : 0;
    out.sectorKeys.push_back(entry.first);
    out.sectorVertexCounts.push_back(vertices);
    out.sectorIndexCounts.push_back(static_cast<int32_t>(piece.indices.size()));
    out.vertices.insert(out.vertices.end(), piece.vertices.begin(), piece.vertices.end());
    // Indices are not shifted: they still count from their own sector's first vertex, as the
    // viewer's UpdateMeshes expects with grouping on.
    out.indices.insert(out.indices.end(), piece.indices.begin(), piece.indices.end());
    out.vertexCount += vertices;
    out.indexCount += static_cast<int>(piece.indices.size());
  }
  pieces_.clear();
  return true;
}

}  // namespace quorviewer
