// The see-through frame as the modules behind the see-through module read it: the elements they take
// over, their sizes, and the 640 x 480 window that the depth, AI vision and human detection modules cut out
// of the undistorted 1150 x 750 images.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TessaroLog.h"
#include "quorkx/ElementDescriptor.h"
#include "quorkx/FrameBufferPool.h"

namespace quorkx {

constexpr int kSeeThroughWidth = 1150;
constexpr int kSeeThroughHeight = 750;
constexpr int32_t kSeeThroughImageBytes = kSeeThroughWidth * kSeeThroughHeight * 4;

// The window: 640 x 480 pixels whose top-left pixel is column 254, row 134 (centred at 575, 375).
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 480;
constexpr int kWindowColumn = 254;
constexpr int kWindowRow = 134;
constexpr int32_t kWindowBytes = kWindowWidth * kWindowHeight * 4;
constexpr int32_t kWindowStart = (kWindowRow * kSeeThroughWidth + kWindowColumn) * 4;
static_assert(kWindowStart == 617416, "the window starts at byte 617,416 of each undistorted image");
static_assert(kWindowStart + (kWindowHeight - 1) * kSeeThroughWidth * 4 + kWindowWidth * 4 <=
                  kSeeThroughImageBytes,
              "the window lies inside the undistorted image");

// The undistorted view's principal point is (575, 375), so the window's is pixel (321, 241): one pixel
// right of and below the window's centre, where the depth mesh and the reconstructor put their cameras'
// principal points. Back-projected as it is, every point of the window would be turned by about 0.2
// degrees on both axes (1 cm at 3 m); their inputs are moved by that offset first (ShiftImage).
constexpr int kWindowPrincipalX = kSeeThroughWidth / 2 - kWindowColumn;  // 321
constexpr int kWindowPrincipalY = kSeeThroughHeight / 2 - kWindowRow;    // 241
static_assert(kWindowPrincipalX == 321 && kWindowPrincipalY == 241, "the window is cut at (254, 134)");

// Copies a width x height image so that pixel (c, r) of the copy is pixel (c + dx, r + dy) of the image:
// one whose principal point is (width / 2 + dx, height / 2 + dy) becomes one whose principal point is the
// centre. Pixels of the copy with no source get `empty`. dx and dy may be negative; an offset of a whole
// width or height leaves the copy empty.
template <class T>
void ShiftImage(const T* image, int width, int height, int dx, int dy, T empty, T* out)
{
  // The columns of a row that have a source: c in [c0, c1).
  const int c0 = std::clamp(-dx, 0, width), c1 = std::clamp(width - dx, 0, width);
  for (int r = 0; r < height; ++r) {
    T* o = out + static_cast<size_t>(r) * width;
    const int sr = r + dy;
    if (sr < 0 || sr >= height || c0 >= c1) {
      std::fill(o, o + width, empty);
      continue;
    }
    std::fill(o, o + c0, empty);
    std::memcpy(o + c0, image + static_cast<size_t>(sr) * width + static_cast<size_t>(c0 + dx),
                sizeof(T) * static_cast<size_t>(c1 - c0));
    std::fill(o + c1, o + width, empty);
  }
}

// Elements of the see-through frame.
enum SeeThroughElement : uint16_t {
  kSeeThroughLeft = SeeThroughElement_LeftUndistorted,
  kSeeThroughRight = SeeThroughElement_RightUndistorted,
  kSeeThroughSequence = SeeThroughElement_FrameSequence,
  kSeeThroughTimeStamp = SeeThroughElement_TimeStamp,
  kSeeThroughLeftPose = SeeThroughElement_LeftPose,
  kSeeThroughFirstMetadata =
      SeeThroughElement_MetadataALeft,  // left value A at 8, then every second element up to 16
  kSeeThroughLastElement = SeeThroughElement_MetadataELeft,
};

// Bytes of each see-through element the modules read; 0 for the ones they do not read (the right image
// only when asked for).
inline int32_t SeeThroughElementBytes(uint16_t index, bool withRight)
{
  switch (index) {
    case kSeeThroughLeft:
      return kSeeThroughImageBytes;
    case kSeeThroughRight:
      return withRight ? kSeeThroughImageBytes : 0;
    case kSeeThroughSequence:
    case kSeeThroughTimeStamp:
      return 4;
    case kSeeThroughLeftPose:
      return 64;
    default:
      return index >= kSeeThroughFirstMetadata && index <= kSeeThroughLastElement &&
                     (index - kSeeThroughFirstMetadata) % 2 == 0
                 ? 4
                 : 0;
  }
}

// The elements of an input frame the modules read, each checked to hold at least the see-through module's
// size: a source of another layout (a module whose images are smaller, or that has fewer elements) would
// otherwise be read past its blocks. False when one is missing or short; unread entries are null.
inline bool ReadSeeThroughFrame(FrameHandle input, bool withRight,
                                const void* (&elements)[kSeeThroughLastElement + 1])
{
  FrameBufferPool* pool = FrameBufferPool::Instance();
  for (uint16_t i = 0; i <= kSeeThroughLastElement; ++i) {
    elements[i] = nullptr;
    const int32_t need = SeeThroughElementBytes(i, withRight);
    if (need == 0) continue;
    ElementDescriptor descriptor{};
    int32_t capacity = 0;
    if (!pool->GetElementBlock(input, i, &descriptor, &capacity) || !descriptor.data || capacity < need)
      return false;
    elements[i] = descriptor.data;
  }
  return true;
}

// ReadSeeThroughFrame for a module's input frame; a frame of another layout is released (and reported in
// the module's log the first time, `reported` remembering it) and false is answered.
inline bool AcceptSeeThroughFrame(FrameHandle input, bool withRight,
                                  const void* (&elements)[kSeeThroughLastElement + 1], TessaroLogSystem* log,
                                  bool& reported)
{
  if (ReadSeeThroughFrame(input, withRight, elements)) return true;
  if (!reported && log)
    log->DispatchInfo(0, "skip input frame: not the see-through frame layout", Tessaro_Log::KXLogLevel_5);
  reported = true;
  FrameBufferPool::Instance()->Release(input);
  return false;
}

// The window of an undistorted image into a packed 640 x 480 x 4 buffer.
inline void CopyWindow(const void* image, unsigned char* window)
{
  const auto* source = static_cast<const unsigned char*>(image) + kWindowStart;
  for (int r = 0; r < kWindowHeight; ++r)
    std::memcpy(window + r * kWindowWidth * 4, source + r * kSeeThroughWidth * 4, kWindowWidth * 4);
}

// The output elements of the frame being written, all of them; false when the pool lost the group.
inline bool OutputBlocks(FrameHandle handle, uint16_t count, void** out)
{
  FrameBufferPool* pool = FrameBufferPool::Instance();
  for (uint16_t i = 0; i < count; ++i) {
    ElementDescriptor descriptor{};
    int32_t capacity = 0;
    out[i] = pool->GetElementBlock(handle, i, &descriptor, &capacity) ? descriptor.data : nullptr;
    if (!out[i]) return false;
  }
  return true;
}

}  // namespace quorkx
