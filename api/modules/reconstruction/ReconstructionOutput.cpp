/*
 * Builds and checks export paths, copies mesh geometry into Direct3D 11 buffers, and shifts a
 * colour and depth frame together. The three jobs share no state. The geometry copy reports
 * through its result instead of an error code: a missing device or buffer leaves it all zero, and
 * a failed map leaves that buffer's written flag false.
 */
#include "ReconstructionOutput.h"

#include <algorithm>
#include <cstring>

#include "../SeeThroughFrame.h"
#include "d3d11.h"

namespace quorkx {

bool ResolveExportPath(const std::string& root, const std::string& name, std::string* path, std::string* why)
{
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (name.empty() || name == "." || name == "..")
    return refuse("the export name \"" + name + "\" is not a file name");
  if (name.find_first_of("/\\:") != std::string::npos)
    return refuse("the export name \"" + name + "\" leaves the export folder");
  // Elements of the root between separators; the last one is joined to the folder name, so "a/.."
  // climbs but "x.." does not.
  size_t begin = 0;
  // For "a/../b" the second pass has begin 2 and end 4, finds ".." with a separator after it and
  // refuses. The last element sets begin past root.size(), which ends the loop, also for an empty
  // root.
  while (begin <= root.size()) {
    size_t end = root.find_first_of("/\\", begin);
    if (end == std::string::npos) end = root.size();
    if (end - begin == 2 && root.compare(begin, 2, "..") == 0 && end < root.size())
      return refuse("the export root \"" + root + "\" climbs out of the folders it names");
    begin = end + 1;
  }
  // No separator is added: "out/" gives "out/Recons3DAsset/", but "out" gives "outRecons3DAsset/".
  if (path) *path = root + kExportFolder + name;
  return true;
}

namespace {

// Keeps a buffer mapped for one scope. data stays null when Map fails, and then nothing is
// unmapped. It holds no reference, so context and buffer must outlive it.
struct Mapped {
  ID3D11DeviceContext* context;
  ID3D11Buffer* buffer;
  void* data = nullptr;
  Mapped(ID3D11DeviceContext* c, ID3D11Buffer* b) : context(c), buffer(b)
  {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped) == S_OK) data = mapped.pData;
  }
  ~Mapped()
  {
    if (data) context->Unmap(buffer, 0);
  }
};

uint32_t bufferBytes(ID3D11Buffer* buffer)
{
  D3D11_BUFFER_DESC desc{};
  buffer->GetDesc(&desc);
  return desc.ByteWidth;
}

}  // namespace

RenderCopyResult CopyLiveGeometryToHost(ID3D11Device* device, ID3D11Buffer* vertexBuffer,
                                        ID3D11Buffer* indexBuffer, const void* vertices, uint32_t vertexCount,
                                        size_t vertexBytes, const uint32_t* indices, uint32_t indexCount,
                                        size_t indexBytes, bool withIndices)
{
  RenderCopyResult result;
  if (!device || !vertexBuffer || !indexBuffer) return result;
  ID3D11DeviceContext* context = nullptr;
  device->GetImmediateContext(&context);
  if (!context) return result;

  // The smallest bound wins: 70,000 vertices in a large enough block give 65,535, so 1,048,560
  // bytes are needed. A null source gives 0.
  const uint32_t vertexWanted =
      std::min<uint64_t>({vertexCount, kRenderMaxVertices, vertices ? vertexBytes / kRenderVertexBytes : 0});
  result.vertexBufferBytes = bufferBytes(vertexBuffer);
  result.vertexBytesNeeded = vertexWanted * kRenderVertexBytes;
  {
    Mapped map(context, vertexBuffer);
    if (map.data) {
      result.verticesWritten = std::min(vertexWanted, result.vertexBufferBytes / kRenderVertexBytes);
      std::memcpy(map.data, vertices, static_cast<size_t>(result.verticesWritten) * kRenderVertexBytes);
      result.vertices = true;
    }
  }
  if (withIndices && indexCount > 0) {
    const uint32_t indexWanted =
        std::min<uint64_t>({indexCount, kRenderMaxIndices, indices ? indexBytes / 4 : 0});
    result.indexBufferBytes = bufferBytes(indexBuffer);
    result.indexBytesNeeded = indexWanted * 2;
    Mapped map(context, indexBuffer);
    if (map.data) {
      result.indicesWritten = std::min(indexWanted, result.indexBufferBytes / 2);
      auto* out = static_cast<uint16_t*>(map.data);
      // The 65,535 vertices copied at most have numbers up to 65,534, which fit in 16 bits; a
      // larger index such as 65,537 would become 1.
      for (uint32_t i = 0; i < result.indicesWritten; ++i) out[i] = static_cast<uint16_t>(indices[i]);
      result.indices = true;
    }
  }
  // GetImmediateContext added a reference. Both maps have left their scopes by now, so their Unmap
  // calls came before this release.
  context->Release();
  return result;
}

void CentreOnPrincipalPoint(const uint32_t* colour, const float* depth, int width, int height, int dx, int dy,
                            uint32_t* colourOut, float* depthOut)
{
  // Both images move by the same offset, so each colour pixel keeps its own depth.
  ShiftImage(colour, width, height, dx, dy, 0u, colourOut);
  ShiftImage(depth, width, height, dx, dy, 0.0f, depthOut);
}

}  // namespace quorkx
