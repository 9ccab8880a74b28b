// The per-frame metadata block the headset camera writes into its own images: byte i of the 20-byte block
// is the alpha byte of pixel i of the image's first row. Both camera modules decode it and publish five
// values per image, scaled as the host expects them.
#pragma once

#include <cstdint>
#include <cstring>

namespace quorkx {

constexpr int kMetadataBytes = 20;

struct CameraFrameMetadata {
  uint8_t bytes[kMetadataBytes];
};

// The five published values of one image, in element order (A, B, C, D, E).
struct CameraMetadataValues {
  uint32_t a;  // bytes 8-9
  uint32_t b;  // bytes 10-11, times 100
  uint32_t c;  // bytes 12-15, times 1000 / 62160 in 32-bit unsigned arithmetic (the product wraps)
  uint32_t d;  // bytes 16-17
  uint32_t e;  // bytes 18-19
};

// Copies the block out of an RGBA image whose first row holds at least 20 pixels.
inline CameraFrameMetadata ReadCameraFrameMetadata(const uint8_t* rgba)
{
  CameraFrameMetadata m{};
  for (int i = 0; i < kMetadataBytes; ++i) m.bytes[i] = rgba[4 * i + 3];
  return m;
}

inline CameraMetadataValues DecodeCameraFrameMetadata(const CameraFrameMetadata& m)
{
  auto u16 = [&](int at) { return uint32_t(m.bytes[at]) | uint32_t(m.bytes[at + 1]) << 8; };
  const uint32_t c = u16(12) | u16(14) << 16;
  return CameraMetadataValues{u16(8), u16(10) * 100u, uint32_t(c * 1000u) / 62160u, u16(16), u16(18)};
}

// Writes value k of the left image to element first + 2 k and of the right image to first + 2 k + 1.
template <class ElementAt>
void WriteCameraMetadataElements(const CameraMetadataValues& left, const CameraMetadataValues& right,
                                 int first, ElementAt&& elementAt)
{
  const uint32_t l[5] = {left.a, left.b, left.c, left.d, left.e};
  const uint32_t r[5] = {right.a, right.b, right.c, right.d, right.e};
  for (int k = 0; k < 5; ++k) {
    if (void* p = elementAt(first + 2 * k)) std::memcpy(p, &l[k], 4);
    if (void* p = elementAt(first + 2 * k + 1)) std::memcpy(p, &r[k], 4);
  }
}

}  // namespace quorkx
