// Raw textures of the group geometries and the atlas packer that places them, largest first, into
// bins of 2048 x 2048 texels with a guillotine free-rectangle packer. Each bin becomes one atlas,
// cropped to the part in use and written as an image with its rows flipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorgpu/Stream.h"
#include "quorgpu/VectorTypes.h"

class Geometry;
class GPUMemoryPool;
struct McVolumeView;

class RawTexture {
public:
  explicit RawTexture(GPUMemoryPool* pool = nullptr) : _texPool(pool) {}
  ~RawTexture() { Release(); }
  RawTexture(const RawTexture&) = delete;
  RawTexture& operator=(const RawTexture&) = delete;

  // On the device: colours, status, sums, counts and the size copies drawn from the texture pool (which
  // starts zeroed); on the host: owned zeroed colours and status.
  void Allocate(uint32_t width, uint32_t height, bool onGPU, Quor::gpu::Stream stream = Quor::gpu::Stream());
  // Lets go of the pixels: owned buffers are freed, pool memory only dropped.
  void Release();
  // Device fill on the stream: the texels the geometry's triangles cover take the volume's colour at the
  // point they show; three passes of edge growing.
  void FillFromVolumeCUDA(const McVolumeView* scene, const Geometry& g, Quor::gpu::Stream stream);
  // Texels covered by the geometry's triangles interpolate its vertex colours; three passes of edge
  // growing pad each chart.
  void FillFromGeometry(const Geometry& g);
  // One pass of edge growing.
  void GrowEdges();
  // Writes the texture with its rows flipped, whole or not at all (a file that could not be written to
  // its end is not left); false, with error 20 on the default handler when the image cannot be encoded
  // and warning 20 when it cannot be written, and then path is as it was.
  bool SaveToFile(const std::string& path) const;
  // The image of path (its format from path's extension) written to writeTo instead, as the files of an
  // export that are put in place together are.
  bool SaveToFile(const std::string& path, const std::string& writeTo) const;
  bool CopySubTexture(const RawTexture& src, uint32_t x, uint32_t y);

  bool _onGPU = false;
  bool _poolBacked = false;
  uint32_t _width = 0;
  uint32_t _height = 0;
  uint8_t* _status = nullptr;       // 0 empty, 1 covered, 2 filled in this pass, 3 filled earlier
  uint8_t* _color = nullptr;        // three bytes per texel, row-major
  float3* _texelSum = nullptr;      // device fill only
  uint32_t* _texelCount = nullptr;  // device fill only
  uint32_t* _d_width = nullptr;
  uint32_t* _d_height = nullptr;
  GPUMemoryPool* _texPool;
};

struct AtlasBinNode {
  uint8_t leaf = 1;
  uint8_t used = 0;
  int32_t texIndex = -1;
  AtlasBinNode* first = nullptr;
  AtlasBinNode* second = nullptr;
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

class AtlasBin {
public:
  static constexpr uint32_t kSize = 2048;
  AtlasBin();
  ~AtlasBin();
  AtlasBin(const AtlasBin&) = delete;
  AtlasBin& operator=(const AtlasBin&) = delete;

  AtlasBinNode* Insert(uint32_t tw, uint32_t th);
  void RecomputeLargestFree();

  AtlasBinNode* root = nullptr;
  std::vector<AtlasBinNode*> freeList;
  std::vector<AtlasBinNode*> placed;
  uint32_t largestFreeWidth = kSize;
  uint32_t largestFreeHeight = kSize;
  uint64_t freeArea = uint64_t(kSize) * kSize;
  uint32_t usedWidth = 0;
  uint32_t usedHeight = 0;

private:
  std::vector<AtlasBinNode*> _all;
  AtlasBinNode* _New(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
};

struct TexturePlacement {
  uint16_t binIndex = 0;
  uint16_t atlasWidth = 0;
  uint16_t atlasHeight = 0;
  AtlasBinNode* node = nullptr;
};

class TexturePacker {
public:
  TexturePacker() = default;
  ~TexturePacker();
  TexturePacker(const TexturePacker&) = delete;
  TexturePacker& operator=(const TexturePacker&) = delete;

  bool PackRawTextures(const std::vector<RawTexture*>& textures);
  TexturePlacement* _PackSingleTex(RawTexture* t);
  RawTexture* CreateAtlasTexture(uint32_t bin);

  std::vector<AtlasBin*> _bins;
  std::vector<RawTexture*> _textures;
  std::vector<RawTexture*> _atlases;
  std::vector<TexturePlacement*> _placements;
};
