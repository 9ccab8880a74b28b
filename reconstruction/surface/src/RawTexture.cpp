/*
 * Fills colour textures from a mesh or a volume, saves them as images and packs many of them into
 * larger atlases. A texture lives either in heap arrays it owns or in pool memory it merely points
 * to, and the flag set by Allocate decides how later calls copy and release it. Packing places
 * textures, largest first, in bins that split their free space into rectangles. PackRawTextures
 * has to run before CreateAtlasTexture, which copies a bin's textures into one atlas and then
 * releases them, so the caller's textures must stay alive until then.
 */
#include "RawTexture.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <numeric>

#include "Geometry.h"
#include "TexturingBackends.h"
#include "TexturingKernels.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorcore/FileWrite.h"
#include "quorgpu/Memory.h"
#include "quorrecon/GPUMemoryPool.h"

namespace {

IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

}  // namespace

void RawTexture::Allocate(uint32_t width, uint32_t height, bool onGPU, Quor::gpu::Stream stream)
{
  // Has to come before _onGPU changes, because Release uses the old flag to tell pool memory from
  // heap arrays.
  Release();
  _width = width;
  _height = height;
  _onGPU = onGPU;
  const uint32_t n = width * height;
  if (!onGPU) {
    // The trailing parentheses zero the arrays, so texels start black with status 0, meaning not
    // filled.
    _color = new uint8_t[3 * size_t(n)]();
    _status = new uint8_t[n]();
    return;
  }
  _color = reinterpret_cast<uint8_t*>(_texPool->MallocUC3s(n));
  _status = _texPool->MallocUCs(n);
  _texelSum = _texPool->MallocFloat3s(n);
  _texelCount = _texPool->MallocUints(n);
  _d_width = _texPool->MallocUints(1);
  _d_height = _texPool->MallocUints(1);
  // The sizes go through pool host memory instead of local variables, because an asynchronous copy
  // may still read them after this function has returned.
  uint32_t* size = _texPool->MallocUintsHost(2);
  if (size == nullptr || _d_width == nullptr || _d_height == nullptr) return;
  size[0] = width;
  size[1] = height;
  const std::string where = "RawTexture::Allocate:" + std::to_string(__LINE__);
  Quor::CheckCudaError(
      Quor::gpu::MemcpyAsync(_d_width, &size[0], sizeof(uint32_t), Quor::gpu::MemcpyHostToDevice, stream),
      "cudaMemcpyAsync(_d_width, &width, sizeof(unsigned), cudaMemcpyHostToDevice, stream)", where);
  Quor::CheckCudaError(
      Quor::gpu::MemcpyAsync(_d_height, &size[1], sizeof(uint32_t), Quor::gpu::MemcpyHostToDevice, stream),
      "cudaMemcpyAsync(_d_height, &height, sizeof(unsigned), cudaMemcpyHostToDevice, stream)", where);
}

void RawTexture::Release()
{
  if (_onGPU) {
    // Pool memory is not freed here; the pointers are just dropped.
    _d_width = _d_height = nullptr;
    _texelSum = nullptr;
    _texelCount = nullptr;
    _status = nullptr;
    _color = nullptr;
  } else {
    // A pool-backed colour array is not ours to delete, but the status array is from the heap in
    // either case.
    if (!_poolBacked) delete[] _color;
    _color = nullptr;
    delete[] _status;
    _status = nullptr;
  }
  _width = _height = 0;
}

// Widens the filled area at its border. Texels coloured in this scan are marked 2 and become 3
// after it, so during the scan they can be told apart from those filled before.
void RawTexture::GrowEdges()
{
  const tex::TexView t = tex::TexViewOf(*this);
  for (uint32_t y = 0; y < _height; ++y)
    for (uint32_t x = 0; x < _width; ++x)
      if (tex::GrowColor(t, static_cast<int>(x), static_cast<int>(y))) _status[size_t(y) * _width + x] = 2;
  for (size_t i = 0; i < size_t(_width) * _height; ++i)
    if (_status[i] == 2) _status[i] = 3;
}

void RawTexture::FillFromVolumeCUDA(const McVolumeView* scene, const Geometry& g, Quor::gpu::Stream stream)
{
  const tex::TexView t = tex::TexViewOf(*this);
  const tex::GeoView v = tex::GeoViewOf(g);
  if (_color != nullptr && scene != nullptr)
    Quor::CheckCudaError(
        QUOR_GPU_CALL(tex, FillTexture(t, v, *scene, stream)),
        "FillGeoTrianglesKernel, QueryColorKernel, SupersampleEdgeKernel<<<..., 256, 0, stream>>>",
        "RawTexture::FillFromVolumeCUDA:" + std::to_string(__LINE__));
  // These point to pool memory needed for the fill alone, so they are dropped without being freed.
  _texelSum = nullptr;
  _texelCount = nullptr;
}

// Colours the vertex texels first, then blends those colours over each triangle, and last grows
// the borders. Texels covered by several triangles get the average.
void RawTexture::FillFromGeometry(const Geometry& g)
{
  const int W = static_cast<int>(_width), H = static_cast<int>(_height);
  if (W == 0 || H == 0) return;
  std::vector<int> tx(g._numVert), ty(g._numVert);
  for (uint32_t v = 0; v < g._numVert; ++v) {
    tx[v] = tex::VertexTexel(g._uvs[v].x, W);
    ty[v] = tex::VertexTexel(g._uvs[v].y, H);
    // A mesh without colours is painted white. If two vertices fall on the same texel, the later
    // one wins.
    const uint32_t c = g._colors != nullptr ? g._colors[v] : 0xffffffffu;
    const size_t i = size_t(ty[v]) * W + tx[v];
    _color[3 * i + 0] = static_cast<uint8_t>((c >> 16) & 0xff);
    _color[3 * i + 1] = static_cast<uint8_t>((c >> 8) & 0xff);
    _color[3 * i + 2] = static_cast<uint8_t>(c & 0xff);
    _status[i] = 1;
  }
  std::vector<float3> sum(size_t(W) * H, make_float3(0, 0, 0));
  std::vector<uint32_t> count(size_t(W) * H, 0);
  // The bound ignores an incomplete triple at the end of the index list.
  for (uint32_t t = 0; t + 2 < g._numIdx; t += 3) {
    const uint32_t v[3] = {g._indices[t], g._indices[t + 1], g._indices[t + 2]};
    const int vx[3] = {tx[v[0]], tx[v[1]], tx[v[2]]}, vy[3] = {ty[v[0]], ty[v[1]], ty[v[2]]};
    float col[3][3];
    for (int k = 0; k < 3; ++k) {
      // Corner colours are read back from the texture, so vertices sharing a texel blend with the
      // colour that ended up there, and the white default needs no second case.
      const size_t i = size_t(vy[k]) * W + vx[k];
      for (int c = 0; c < 3; ++c) col[k][c] = static_cast<float>(_color[3 * i + c]) / 255.0f;
    }
    const tex::TriangleRaster r(vx, vy);
    for (int j = r.y0; j <= r.y1; ++j) {
      for (int i = r.x0; i <= r.x1; ++i) {
        float w[3];
        if (!r.Weights(i, j, w)) continue;
        const size_t p = size_t(j) * W + i;
        _status[p] = 1;
        float3& s = sum[p];
        s.x += w[0] * col[0][0] + w[1] * col[1][0] + w[2] * col[2][0];
        s.y += w[0] * col[0][1] + w[1] * col[1][1] + w[2] * col[2][1];
        s.z += w[0] * col[0][2] + w[1] * col[1][2] + w[2] * col[2][2];
        ++count[p];
      }
    }
  }
  for (size_t p = 0; p < size_t(W) * H; ++p) {
    // A texel that no triangle covered keeps its vertex colour or stays black, and the division by
    // zero is avoided.
    if (count[p] == 0) continue;
    const float n = static_cast<float>(count[p]);
    // Two triangles adding 0.5 and 1.0 give 1.5 / 2 * 255 = 191.25, stored as 191.
    _color[3 * p + 0] = static_cast<uint8_t>(sum[p].x / n * 255.0f);
    _color[3 * p + 1] = static_cast<uint8_t>(sum[p].y / n * 255.0f);
    _color[3 * p + 2] = static_cast<uint8_t>(sum[p].z / n * 255.0f);
  }
  // Each pass starts from the border the previous one left, so the colour spreads further
  // outwards.
  for (int pass = 0; pass < 3; ++pass) GrowEdges();
}

bool RawTexture::SaveToFile(const std::string& path) const { return SaveToFile(path, path); }

// The path supplies the image format and the name used in messages, while the bytes go to writeTo;
// a caller can thus write under a temporary name with a different ending.
bool RawTexture::SaveToFile(const std::string& path, const std::string& writeTo) const
{
  cv::Mat image(static_cast<int>(_height), static_cast<int>(_width), CV_8UC3);
  for (uint32_t r = 0; r < _height; ++r) {
    // Rows are turned upside down, since texture row 0 is the bottom of the image: with height 4,
    // image row 0 takes texture row 3.
    const uint8_t* row = _color + size_t(_height - 1 - r) * _width * 3;
    if (_onGPU)
      Quor::CheckCudaError(Quor::gpu::Memcpy(image.ptr(static_cast<int>(r)), row, size_t(_width) * 3,
                                             Quor::gpu::MemcpyDeviceToHost),
                           "cudaMemcpy(image row, texture row, width * 3, cudaMemcpyDeviceToHost)",
                           "RawTexture::SaveToFile:" + std::to_string(__LINE__));
    else
      std::memcpy(image.ptr(static_cast<int>(r)), row, size_t(_width) * 3);
  }
  // Encoded in memory as the image writer would write it, then written whole: the image writer does not
  // check its file at close, so a full disk would leave a truncated image behind.
  const size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: "out.v2/atlas" has its last dot before the slash, so
  // the extension is empty and the save fails below.
  const size_t slash = path.find_last_of("/\\");
  const std::string extension =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : path.substr(dot);
  std::vector<uchar> bytes;
  bool ok = false;
  // The encoder can throw, for instance on an extension it does not know; that ends in the same
  // error as an empty image or a missing extension.
  try {
    ok = !image.empty() && !extension.empty() && cv::imencode(extension, image, bytes);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) {
    DefaultHandler()->Error(20, "Failed to write texture image " + path,
                            "RawTexture::SaveToFile:" + std::to_string(__LINE__));
    return false;
  }
  // A file that cannot be made (no folder, a folder of its name) is an error as before; one that could
  // not be written to its end (a full disk) is a warning, and the caller learns of it from the result.
  std::string why;
  // Stays false when path is a folder, because the write is then not attempted, and so that case
  // is reported as an error and not as a warning.
  bool opened = false;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) ||
      !Quor::WriteWholeFile(writeTo, bytes.data(), bytes.size(), &why, &opened)) {
    if (!opened) {
      DefaultHandler()->Error(20, "Failed to write texture image " + path,
                              "RawTexture::SaveToFile:" + std::to_string(__LINE__));
    } else {
      DefaultHandler()->Warning(20, "Failed to write texture image " + path + ": " + why,
                                "RawTexture::SaveToFile:" + std::to_string(__LINE__));
    }
    return false;
  }
  return true;
}

// Copies src row by row with its first texel at (x, y). No bounds are tested, so the caller must
// make sure that the rectangle fits.
bool RawTexture::CopySubTexture(const RawTexture& src, uint32_t x, uint32_t y)
{
  namespace gpu = Quor::gpu;
  const gpu::MemcpyKind kind = src._onGPU ? (_onGPU ? gpu::MemcpyDeviceToDevice : gpu::MemcpyDeviceToHost)
                                          : (_onGPU ? gpu::MemcpyHostToDevice : gpu::MemcpyHostToHost);
  for (uint32_t i = 0; i < src._height; ++i) {
    // Three bytes per texel: with width 10, the first row placed at (2, 3) starts at byte 3 * (2 +
    // 3 * 10) = 96.
    uint8_t* to = _color + 3 * (size_t(x) + size_t(y + i) * _width);
    const uint8_t* from = src._color + 3 * size_t(i) * src._width;
    if (kind == gpu::MemcpyHostToHost)
      std::memcpy(to, from, size_t(src._width) * 3);
    else
      Quor::CheckCudaError(gpu::Memcpy(to, from, size_t(src._width) * 3, kind),
                           "cudaMemcpy(atlas row, texture row, width * 3, kind)",
                           "RawTexture::CopySubTexture:" + std::to_string(__LINE__));
  }
  return true;
}

AtlasBin::AtlasBin()
{
  // A new bin is one free rectangle of the full size, which Insert splits up.
  root = _New(0, 0, kSize, kSize);
  freeList.push_back(root);
}

AtlasBin::~AtlasBin()
{
  // _all owns the nodes; the tree, freeList and placed refer to the same ones and must not delete
  // them.
  for (AtlasBinNode* n : _all) delete n;
}

AtlasBinNode* AtlasBin::_New(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
  AtlasBinNode* n = new AtlasBinNode();
  n->x = x;
  n->y = y;
  n->w = w;
  n->h = h;
  _all.push_back(n);
  return n;
}

// Picks a free rectangle, cuts a tw by th piece from its corner and returns that piece, or null
// with the bin unchanged. The used extent steers the choice but is updated by the caller, which
// must do so before the next insertion.
AtlasBinNode* AtlasBin::Insert(uint32_t tw, uint32_t th)
{
  int chosen = -1;
  uint64_t bestS = 0;
  uint32_t bestP = 0;
  for (size_t i = 0; i < freeList.size(); ++i) {
    const AtlasBinNode* n = freeList[i];
    if (n->used || n->w < tw || n->h < th) continue;
    const uint32_t W = std::max(usedWidth, n->x + tw), H = std::max(usedHeight, n->y + th);
    // Scores the extent the bin would have: S is the area of the enclosing square, P the sum of
    // its sides. A used area of 64 by 64 and a 32 by 32 texture at (64, 0) give S = 96 * 96 = 9216
    // and P = 160. A later candidate wins by a smaller P without a larger S, so ties keep the
    // earlier one.
    const uint64_t S = uint64_t(std::max(W, H)) * std::max(W, H);
    const uint32_t P = W + H;
    if (chosen < 0 || (S <= bestS && P < bestP)) {
      chosen = static_cast<int>(i);
      bestS = S;
      bestP = P;
    }
  }
  if (chosen < 0) return nullptr;
  AtlasBinNode* n = freeList[chosen];
  freeList.erase(freeList.begin() + chosen);
  n->leaf = 0;
  const uint32_t lw = n->w - tw, lh = n->h - th;
  AtlasBinNode* result;
  // Cuts so that the larger leftover stays in one piece. Placing 60 by 30 in 100 by 100 leaves 40
  // and 70, so the cut is horizontal: 100 by 70 remains whole, and the 100 by 30 strip is split
  // into the texture and a free 40 by 30.
  if (lw < lh) {
    n->first = _New(n->x, n->y, n->w, th);
    n->second = _New(n->x, n->y + th, n->w, lh);
    if (n->w > tw) {
      n->first->leaf = 0;
      n->first->first = _New(n->x, n->y, tw, th);
      n->first->second = _New(n->x + tw, n->y, lw, th);
      freeList.push_back(n->first->second);
      freeList.push_back(n->second);
      result = n->first->first;
    } else {
      freeList.push_back(n->second);
      result = n->first;
    }
  } else {
    n->first = _New(n->x, n->y, tw, n->h);
    n->second = _New(n->x + tw, n->y, lw, n->h);
    if (n->h > th) {
      n->first->leaf = 0;
      n->first->first = _New(n->x, n->y, tw, th);
      n->first->second = _New(n->x, n->y + th, tw, lh);
      freeList.push_back(n->first->second);
      freeList.push_back(n->second);
      result = n->first->first;
    } else {
      // On an exact fit in both directions this node has width 0; the size test in the search
      // passes over it for any texture with a width.
      freeList.push_back(n->second);
      result = n->first;
    }
  }
  result->used = 1;
  placed.push_back(result);
  return result;
}

// The two maxima may come from different rectangles: free pieces of 100 by 20 and 20 by 100 give
// 100 and 100, though 50 by 50 fits neither. They can rule a bin out, but Insert has the final
// say.
void AtlasBin::RecomputeLargestFree()
{
  largestFreeWidth = largestFreeHeight = 0;
  for (const AtlasBinNode* n : freeList) {
    if (n->used) continue;
    largestFreeWidth = std::max(largestFreeWidth, n->w);
    largestFreeHeight = std::max(largestFreeHeight, n->h);
  }
}

// Deletes the atlases too, so pointers from CreateAtlasTexture end with the packer. The source
// textures belong to the caller and are left alone.
TexturePacker::~TexturePacker()
{
  for (AtlasBin* b : _bins) delete b;
  for (TexturePlacement* p : _placements) delete p;
  for (RawTexture* a : _atlases) delete a;
}

// Tries the existing bins in order and opens a new one if none has room. The returned placement is
// owned by whoever stores it, while its node stays with the bin.
TexturePlacement* TexturePacker::_PackSingleTex(RawTexture* t)
{
  const uint32_t tw = t->_width, th = t->_height;
  auto place = [&](AtlasBin* bin, uint16_t index) -> TexturePlacement* {
    AtlasBinNode* n = bin->Insert(tw, th);
    if (n == nullptr) return nullptr;
    bin->freeArea -= uint64_t(tw) * th;
    bin->usedWidth = std::max(bin->usedWidth, n->x + tw);
    bin->usedHeight = std::max(bin->usedHeight, n->y + th);
    bin->RecomputeLargestFree();
    TexturePlacement* p = new TexturePlacement();
    p->binIndex = index;
    p->node = n;
    return p;
  };
  for (size_t b = 0; b < _bins.size(); ++b) {
    if (_bins[b]->largestFreeWidth < tw || _bins[b]->largestFreeHeight < th) continue;
    if (TexturePlacement* p = place(_bins[b], static_cast<uint16_t>(b))) return p;
  }
  AtlasBin* bin = new AtlasBin();
  // The index is taken before the bin is added, so it equals the position the bin then gets.
  if (TexturePlacement* p = place(bin, static_cast<uint16_t>(_bins.size()))) {
    _bins.push_back(bin);
    return p;
  }
  // If even an empty bin has no room, the texture is larger than a bin, and the unused bin is
  // discarded.
  delete bin;
  DefaultHandler()->Error(16,
                          "Raw Texture Dimension Too Large:" + std::to_string(tw) + "," + std::to_string(th),
                          "TexturePacker::_PackSingleTex:" + std::to_string(__LINE__));
  return nullptr;
}

bool TexturePacker::PackRawTextures(const std::vector<RawTexture*>& textures)
{
  if (textures.empty()) return true;
  _textures = textures;
  std::vector<size_t> order(textures.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Large textures go first, while big free rectangles still exist. The stable sort keeps equal
  // areas in input order, so the same input gives the same layout.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return uint64_t(textures[a]->_width) * textures[a]->_height >
           uint64_t(textures[b]->_width) * textures[b]->_height;
  });
  for (TexturePlacement* p : _placements) delete p;
  _placements.assign(textures.size(), nullptr);
  for (RawTexture* a : _atlases) delete a;
  _atlases.clear();
  IEventHandler* status = IEventHandlerManager::CreateHandlerManager()->GetHandler("Status");
  const size_t count = textures.size();
  for (size_t pos = 0; pos < count; ++pos) {
    TexturePlacement* p = _PackSingleTex(textures[order[pos]]);
    if (p == nullptr) {
      DefaultHandler()->Error(17, "Texture Packing failed",
                              "TexturePacker::PackRawTextures:" + std::to_string(__LINE__));
      return false;
    }
    // Stores the input position, not the sorted one, so placements line up with the caller's list
    // and CreateAtlasTexture finds the right source.
    p->node->texIndex = static_cast<int32_t>(order[pos]);
    _placements[order[pos]] = p;
    // Reports about every tenth of the work; the test for 10 keeps count / 10 from being zero.
    // With 25 textures the step is 2, and position 4 reports 16 percent.
    if (status != nullptr && count >= 10 && pos % (count / 10) == 0)
      status->Info(24, std::to_string(pos * 100 / count), 2);
  }
  if (status != nullptr) status->Info(24, "100", 2);
  // Atlas sizes are filled in after the last placement, because a bin's used extent can still grow
  // until then.
  for (TexturePlacement* p : _placements) {
    p->atlasWidth = static_cast<uint16_t>(_bins[p->binIndex]->usedWidth);
    p->atlasHeight = static_cast<uint16_t>(_bins[p->binIndex]->usedHeight);
  }
  _atlases.assign(_bins.size(), nullptr);
  return true;
}

RawTexture* TexturePacker::CreateAtlasTexture(uint32_t bin)
{
  if (bin >= _bins.size()) return nullptr;
  AtlasBin* b = _bins[bin];
  RawTexture* atlas = new RawTexture();
  // The atlas is cut to the used extent instead of the full bin, and lies in host memory even when
  // its sources are on the GPU.
  atlas->Allocate(b->usedWidth, b->usedHeight, false);
  for (AtlasBinNode* n : b->placed) {
    RawTexture* src = _textures[static_cast<size_t>(n->texIndex)];
    atlas->CopySubTexture(*src, n->x, n->y);
    // The source gives up its pixels once they are copied and is left with size zero.
    src->Release();
  }
  if (bin < _atlases.size()) {
    // Building the same bin again deletes the earlier atlas, so a pointer returned for it before
    // is no longer valid.
    delete _atlases[bin];
    _atlases[bin] = atlas;
  }
  return atlas;
}
