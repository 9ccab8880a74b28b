// What the reconstruction module writes outside its own memory: the export path under the export root,
// and the copy of the newest live geometry into the host's two Direct3D 11 buffers.
#pragma once

#include <cstdint>
#include <string>

#include "../SeeThroughFrame.h"

class ID3D11Device;
class ID3D11Buffer;

namespace quorkx {

constexpr const char* kExportFolder = "Recons3DAsset/";

// The export path: root + "Recons3DAsset/" + name, joined as they stand. The name is one file name
// inside that folder: empty, ".", "..", a name with a separator ("/" or "\") or a drive colon is
// refused; so is a root with a ".." element, which would put the folder somewhere the root does not
// name. False with the reason in *why; *path is left alone then.
bool ResolveExportPath(const std::string& root, const std::string& name, std::string* path, std::string* why);

// Most vertices and indices one render event copies.
constexpr uint32_t kRenderMaxVertices = 65535;
constexpr uint32_t kRenderMaxIndices = 195000;
constexpr uint32_t kRenderVertexBytes = 16;

struct RenderCopyResult {
  bool vertices = false;  // the vertex buffer was written
  bool indices = false;   // the index buffer was written
  uint32_t verticesWritten = 0;
  uint32_t indicesWritten = 0;
  // Bytes the buffers would have needed for what the frame holds (up to the caps above): above the
  // buffer's size when the copy was cut short.
  uint32_t vertexBytesNeeded = 0;
  uint32_t indexBytesNeeded = 0;
  uint32_t vertexBufferBytes = 0;
  uint32_t indexBufferBytes = 0;
};

// Copies min(vertexCount, 65,535) 16-byte vertices into the vertex buffer and, when withIndices,
// min(indexCount, 195,000) indices as their low 16 bits into the index buffer, each through a
// write-discard map. Never writes past a buffer's size: a smaller buffer takes as many whole vertices or
// indices as fit. vertexBytes and indexBytes bound the reads from the source blocks.
RenderCopyResult CopyLiveGeometryToHost(ID3D11Device* device, ID3D11Buffer* vertexBuffer,
                                        ID3D11Buffer* indexBuffer, const void* vertices, uint32_t vertexCount,
                                        size_t vertexBytes, const uint32_t* indices, uint32_t indexCount,
                                        size_t indexBytes, bool withIndices);

// The reconstructor's camera for frames of the host has its principal point at the image centre,
// (width / 2, height / 2), while the depth module's window has it at (kWindowPrincipalX,
// kWindowPrincipalY) (SeeThroughFrame.h), so the frame is moved by that offset before the reconstructor
// takes it: ShiftImage of both images by (dx, dy), pixels of the copy with no source getting colour 0 and
// depth 0 (no depth).
void CentreOnPrincipalPoint(const uint32_t* colour, const float* depth, int width, int height, int dx, int dy,
                            uint32_t* colourOut, float* depthOut);

}  // namespace quorkx
