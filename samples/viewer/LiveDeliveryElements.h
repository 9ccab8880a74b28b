// The live mesh of a reconstruction frame as a LiveDelivery: the counts clamped to the reconstruction's
// output buffers, a missing array leaving its count at 0. `elements` holds the frame's pointers by
// reconstruction element id (QuorKX_GetPointer); the delivery points into them.
#pragma once

#include <cstdint>

#include "LiveMeshStore.h"
#include "QuorKX_Ids.h"

namespace quorviewer {

inline LiveDelivery LiveDeliveryFromElements(void* const* elements)
{
  // The live outputs never exceed these (the reconstruction's output blocks: 80,000,000 bytes of
  // vertices, 2,500,000 indices, 1,000,000 entries of each sector array).
  constexpr long long kMaxLiveVertexBytes = 80000000;
  constexpr long long kMaxLiveIndices = 2500000;
  constexpr long long kMaxSectors = 1000000;
  const auto count = [&](int id, long long hi) {
    const long long v = elements[id] ? *static_cast<const int32_t*>(elements[id]) : 0;
    return static_cast<int>(v < 0 ? 0 : v > hi ? hi : v);
  };
  LiveDelivery d;
  d.vertexStride = count(ReconstructionElement_VertexStride, 64);
  d.vertexCount = count(ReconstructionElement_VertexCount,
                        kMaxLiveVertexBytes / (d.vertexStride > 0 ? d.vertexStride : 1));
  d.indexCount = count(ReconstructionElement_IndexCount, kMaxLiveIndices);
  d.sectorCount = count(ReconstructionElement_SectorCount, kMaxSectors);
  d.vertices = static_cast<const uint8_t*>(elements[ReconstructionElement_Vertices]);
  d.indices = static_cast<const uint32_t*>(elements[ReconstructionElement_Indices]);
  if (!d.vertices) d.vertexCount = 0;
  if (!d.indices) d.indexCount = 0;
  d.sectorKeys = static_cast<const int32_t*>(elements[ReconstructionElement_SectorIds]);
  d.sectorVertexCounts = static_cast<const int32_t*>(elements[ReconstructionElement_SectorVertexCounts]);
  d.sectorIndexCounts = static_cast<const int32_t*>(elements[ReconstructionElement_SectorIndexCounts]);
  if (!d.sectorKeys || !d.sectorVertexCounts || !d.sectorIndexCounts) d.sectorCount = 0;
  return d;
}

}  // namespace quorviewer
