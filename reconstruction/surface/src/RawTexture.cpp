#include "RawTexture.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "Geometry.h"
#include "quorcore/EventHandler.h"

namespace {

IEventHandler* DefaultHandler() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }

}  // namespace

void RawTexture::Allocate(uint32_t width, uint32_t height, bool onGPU)
{
  Release();
  _width = width;
  _height = height;
  _onGPU = onGPU;
  const size_t n = size_t(width) * height;
  _color = new uint8_t[3 * n]();
  _status = new uint8_t[n]();
}

void RawTexture::Release()
{
  if (!_poolBacked) delete[] _color;
  _color = nullptr;
  delete[] _status;
  _status = nullptr;
  _width = _height = 0;
}

void RawTexture::GrowEdges()
{
  const int W = static_cast<int>(_width), H = static_cast<int>(_height);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t& st = _status[size_t(y) * W + x];
      if (st != 0 && st != 2) continue;
      float sum[3] = {0, 0, 0};
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
          const size_t j = size_t(ny) * W + nx;
          if (_status[j] != 1 && _status[j] != 3) continue;
          for (int c = 0; c < 3; ++c) sum[c] += static_cast<float>(_color[3 * j + c]) / 255.0f;
          ++n;
        }
      if (n == 0) continue;
      const size_t i = size_t(y) * W + x;
      for (int c = 0; c < 3; ++c)
        _color[3 * i + c] = static_cast<uint8_t>(sum[c] / static_cast<float>(n) * 255.0f);
      st = 2;
    }
  }
  for (size_t i = 0; i < size_t(W) * H; ++i)
    if (_status[i] == 2) _status[i] = 3;
}

void RawTexture::FillFromGeometry(const Geometry& g)
{
  const int W = static_cast<int>(_width), H = static_cast<int>(_height);
  if (W == 0 || H == 0) return;
  std::vector<int> tx(g._numVert), ty(g._numVert);
  for (uint32_t v = 0; v < g._numVert; ++v) {
    tx[v] = std::clamp(static_cast<int>(std::nearbyint(g._uvs[v].x)), 0, W - 1);
    ty[v] = std::clamp(static_cast<int>(std::nearbyint(g._uvs[v].y)), 0, H - 1);
    const uint32_t c = g._colors != nullptr ? g._colors[v] : 0xffffffffu;
    const size_t i = size_t(ty[v]) * W + tx[v];
    _color[3 * i + 0] = static_cast<uint8_t>((c >> 16) & 0xff);
    _color[3 * i + 1] = static_cast<uint8_t>((c >> 8) & 0xff);
    _color[3 * i + 2] = static_cast<uint8_t>(c & 0xff);
    _status[i] = 1;
  }
  std::vector<float3> sum(size_t(W) * H, make_float3(0, 0, 0));
  std::vector<uint32_t> count(size_t(W) * H, 0);
  auto area = [](float ax, float ay, float bx, float by, float cx, float cy) {
    return 0.5f * std::fabs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay));
  };
  for (uint32_t t = 0; t + 2 < g._numIdx; t += 3) {
    const uint32_t v[3] = {g._indices[t], g._indices[t + 1], g._indices[t + 2]};
    float col[3][3];
    float px[3], py[3];
    for (int k = 0; k < 3; ++k) {
      const size_t i = size_t(ty[v[k]]) * W + tx[v[k]];
      for (int c = 0; c < 3; ++c) col[k][c] = static_cast<float>(_color[3 * i + c]) / 255.0f;
      px[k] = static_cast<float>(tx[v[k]]);
      py[k] = static_cast<float>(ty[v[k]]);
    }
    const int x0 = static_cast<int>(*std::min_element(px, px + 3)),
              x1 = static_cast<int>(*std::max_element(px, px + 3));
    const int y0 = static_cast<int>(*std::min_element(py, py + 3)),
              y1 = static_cast<int>(*std::max_element(py, py + 3));
    const float A = area(px[0], py[0], px[1], py[1], px[2], py[2]);
    for (int j = y0; j <= y1; ++j) {
      for (int i = x0; i <= x1; ++i) {
        const float cx = static_cast<float>(i) + 0.5f, cy = static_cast<float>(j) + 0.5f;
        float w[3];
        bool skip = false;
        if (x0 == x1 || y0 == y1) {
          float d[3];
          for (int k = 0; k < 3; ++k) {
            d[k] = x0 == x1 ? std::fabs(static_cast<float>(j) - py[k])
                            : std::fabs(static_cast<float>(i) - px[k]);
            if (d[k] == 0.0f) skip = true;
          }
          const float s = d[0] + d[1] + d[2];
          for (int k = 0; k < 3; ++k) w[k] = (s - d[k]) / (2.0f * s);
        } else if (A == 0.0f) {
          float d[3];
          for (int k = 0; k < 3; ++k) {
            d[k] = std::hypot(cx - px[k], cy - py[k]);
            if (d[k] == 0.0f) skip = true;
          }
          const float s = d[0] + d[1] + d[2];
          for (int k = 0; k < 3; ++k) w[k] = (s - d[k]) / (2.0f * s);
          for (int k = 0; k < 3; ++k) skip = skip || w[k] == 1.0f;
        } else {
          const float a0 = area(cx, cy, px[1], py[1], px[2], py[2]);
          const float a1 = area(px[0], py[0], cx, cy, px[2], py[2]);
          const float a2 = area(px[0], py[0], px[1], py[1], cx, cy);
          if (a0 + a1 + a2 > A) skip = true;
          w[0] = a0 / A;
          w[1] = a1 / A;
          w[2] = a2 / A;
          for (int k = 0; k < 3; ++k) skip = skip || w[k] == 1.0f;
        }
        if (skip) continue;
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
    if (count[p] == 0) continue;
    const float n = static_cast<float>(count[p]);
    _color[3 * p + 0] = static_cast<uint8_t>(sum[p].x / n * 255.0f);
    _color[3 * p + 1] = static_cast<uint8_t>(sum[p].y / n * 255.0f);
    _color[3 * p + 2] = static_cast<uint8_t>(sum[p].z / n * 255.0f);
  }
  for (int pass = 0; pass < 3; ++pass) GrowEdges();
}

bool RawTexture::SaveToFile(const std::string& path) const
{
  cv::Mat image(static_cast<int>(_height), static_cast<int>(_width), CV_8UC3);
  for (uint32_t r = 0; r < _height; ++r)
    std::memcpy(image.ptr(static_cast<int>(r)), _color + size_t(_height - 1 - r) * _width * 3,
                size_t(_width) * 3);
  bool ok = false;
  try {
    ok = !image.empty() && cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok)
    DefaultHandler()->Error(20, "Failed to write texture image " + path,
                            "RawTexture::SaveToFile:" + std::to_string(__LINE__));
  return ok;
}

bool RawTexture::CopySubTexture(const RawTexture& src, uint32_t x, uint32_t y)
{
  for (uint32_t i = 0; i < src._height; ++i)
    std::memcpy(_color + 3 * (size_t(x) + size_t(y + i) * _width), src._color + 3 * size_t(i) * src._width,
                size_t(src._width) * 3);
  return true;
}

AtlasBin::AtlasBin()
{
  root = _New(0, 0, kSize, kSize);
  freeList.push_back(root);
}

AtlasBin::~AtlasBin()
{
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

AtlasBinNode* AtlasBin::Insert(uint32_t tw, uint32_t th)
{
  int chosen = -1;
  uint64_t bestS = 0;
  uint32_t bestP = 0;
  for (size_t i = 0; i < freeList.size(); ++i) {
    const AtlasBinNode* n = freeList[i];
    if (n->used || n->w < tw || n->h < th) continue;
    const uint32_t W = std::max(usedWidth, n->x + tw), H = std::max(usedHeight, n->y + th);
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
      freeList.push_back(n->second);
      result = n->first;
    }
  }
  result->used = 1;
  placed.push_back(result);
  return result;
}

void AtlasBin::RecomputeLargestFree()
{
  largestFreeWidth = largestFreeHeight = 0;
  for (const AtlasBinNode* n : freeList) {
    if (n->used) continue;
    largestFreeWidth = std::max(largestFreeWidth, n->w);
    largestFreeHeight = std::max(largestFreeHeight, n->h);
  }
}

TexturePacker::~TexturePacker()
{
  for (AtlasBin* b : _bins) delete b;
  for (TexturePlacement* p : _placements) delete p;
  for (RawTexture* a : _atlases) delete a;
}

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
  if (TexturePlacement* p = place(bin, static_cast<uint16_t>(_bins.size()))) {
    _bins.push_back(bin);
    return p;
  }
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
    p->node->texIndex = static_cast<int32_t>(order[pos]);
    _placements[order[pos]] = p;
    if (status != nullptr && count >= 10 && pos % (count / 10) == 0)
      status->Info(24, std::to_string(pos * 100 / count), 2);
  }
  if (status != nullptr) status->Info(24, "100", 2);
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
  atlas->Allocate(b->usedWidth, b->usedHeight, false);
  for (AtlasBinNode* n : b->placed) {
    RawTexture* src = _textures[static_cast<size_t>(n->texIndex)];
    atlas->CopySubTexture(*src, n->x, n->y);
    src->Release();
  }
  if (bin < _atlases.size()) {
    delete _atlases[bin];
    _atlases[bin] = atlas;
  }
  return atlas;
}
