#include "FrameImportCPU.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "quorgpu/WorkPool.h"

namespace Quor {
namespace frameimport {

namespace {

#define QUOR_RESTRICT __restrict__

constexpr float kInvalid = -INFINITY;

inline float4 InvalidPoint() { return make_float4(kInvalid, kInvalid, kInvalid, kInvalid); }

// Copies `bytes` with stores that do not bring the destination into the caches; ordered by the fence at
// the end of the strip.
void Stream(void* dst, const void* src, size_t bytes)
{
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  const size_t head = std::min(bytes, (16 - reinterpret_cast<uintptr_t>(d) % 16) % 16);
  std::memcpy(d, s, head);
  d += head;
  s += head;
  bytes -= head;
  for (; bytes >= 16; bytes -= 16, d += 16, s += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  std::memcpy(d, s, bytes);
}

// The colour words of one row to four floats: (r, g, b) / 255, alpha 1 when byte 3 is 255, else 0;
// black is invalid.
void ColourRow(const uint32_t* QUOR_RESTRICT in, float4* QUOR_RESTRICT out, unsigned int w)
{
  const float k = 1.0f / 255.0f;
#pragma omp simd
  for (unsigned int x = 0; x < w; ++x) {
    const uint32_t word = in[x];
    const uint32_t r = word & 0xFFu, g = (word >> 8) & 0xFFu, b = (word >> 16) & 0xFFu, a = word >> 24;
    const bool valid = (word & 0xFFFFFFu) != 0;
    out[x] = make_float4(
        valid ? static_cast<float>(r) * k : kInvalid, valid ? static_cast<float>(g) * k : kInvalid,
        valid ? static_cast<float>(b) * k : kInvalid, valid ? (a == 255u ? 1.0f : 0.0f) : kInvalid);
  }
}

// The points of one row, component by component (the normals' loop then reads whole vectors of each),
// with the ray's x component of each column precomputed ((x - mx) / fx, the order the camera model
// rounds in) and v = (my - y) / fy.
struct PointRows {
  float* x;
  float* y;
  float* z;
};

void PointRow(const float* QUOR_RESTRICT depth, const float* QUOR_RESTRICT rayX, float v,
              float* QUOR_RESTRICT px, float* QUOR_RESTRICT py, float* QUOR_RESTRICT pz, unsigned int w)
{
#pragma omp simd
  for (unsigned int x = 0; x < w; ++x) {
    const float d = depth[x];
    const bool valid = d != kInvalid;
    px[x] = valid ? d * rayX[x] : kInvalid;
    py[x] = valid ? d * v : kInvalid;
    pz[x] = valid ? d : kInvalid;
  }
}

// The point image's row: (x, y, z, 1), or invalid in all four (z is the depth, invalid exactly when the
// depth is).
void PackPoints(const float* QUOR_RESTRICT px, const float* QUOR_RESTRICT py, const float* QUOR_RESTRICT pz,
                float4* QUOR_RESTRICT out, unsigned int w)
{
#pragma omp simd
  for (unsigned int x = 0; x < w; ++x)
    out[x] = make_float4(px[x], py[x], pz[x], pz[x] != kInvalid ? 1.0f : kInvalid);
}

// Normals of an inner row from central differences (u is the next row, d the previous one, c this one),
// facing the camera; the first and last pixel and pixels next to an invalid point are invalid.
void NormalRow(const PointRows& d, const PointRows& c, const PointRows& u, float4* QUOR_RESTRICT o,
               unsigned int w)
{
  const float* QUOR_RESTRICT dx = d.x;
  const float* QUOR_RESTRICT dy = d.y;
  const float* QUOR_RESTRICT dz = d.z;
  const float* QUOR_RESTRICT cx = c.x;
  const float* QUOR_RESTRICT cy = c.y;
  const float* QUOR_RESTRICT cz = c.z;
  const float* QUOR_RESTRICT ux = u.x;
  const float* QUOR_RESTRICT uy = u.y;
  const float* QUOR_RESTRICT uz = u.z;
  o[0] = InvalidPoint();
  o[w - 1] = InvalidPoint();
#pragma omp simd
  for (unsigned int x = 1; x < w - 1; ++x) {
    const float ax = ux[x] - dx[x], ay = uy[x] - dy[x], az = uz[x] - dz[x];
    const float bx = cx[x + 1] - cx[x - 1], by = cy[x + 1] - cy[x - 1], bz = cz[x + 1] - cz[x - 1];
    const float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
    const float len = sqrtf(nx * nx + ny * ny + nz * nz);
    const float inv = 1.0f / len;
    const bool valid = (cx[x] != kInvalid) & (ux[x] != kInvalid) & (dx[x] != kInvalid) &
                       (cx[x + 1] != kInvalid) & (cx[x - 1] != kInvalid) & (len > 0.0f);
    o[x] = make_float4(valid ? -nx * inv : kInvalid, valid ? -ny * inv : kInvalid,
                       valid ? -nz * inv : kInvalid, valid ? 1.0f : kInvalid);
  }
}

// A participant's rows: the points of three consecutive rows (row y in slot y % 3) and one row each of
// packed points, normals and colour.
struct Scratch {
  PointRows points[3];
  float4* packed;
  float4* normals;
  float4* color;
};

// One strip [y0, y1).
void ImportStrip(const FrameImages& f, const float* rayX, const CudaCameraParams& camera, unsigned int y0,
                 unsigned int y1, const Scratch& s)
{
  const unsigned int w = f.w, h = f.h;
  const size_t n = w;
  auto points = [&](unsigned int y) -> const PointRows& {
    const PointRows& row = s.points[y % 3];
    PointRow(f.depthIn + n * y, rayX, (camera.my - static_cast<float>(y)) / camera.fy, row.x, row.y, row.z,
             w);
    return row;
  };
  auto normals = [&](unsigned int y) {
    if (y == 0 || y + 1 >= h || w < 3)
      std::fill(s.normals, s.normals + w, InvalidPoint());
    else
      NormalRow(s.points[(y - 1) % 3], s.points[y % 3], s.points[(y + 1) % 3], s.normals, w);
    Stream(f.normals + n * y, s.normals, n * sizeof(float4));
  };

  if (y0 > 0) points(y0 - 1);
  for (unsigned int y = y0; y < y1; ++y) {
    if (f.convertColor) {
      ColourRow(f.hostColor + n * y, s.color, w);
      Stream(f.color + n * y, s.color, n * sizeof(float4));
    }
    if (f.copyDepth) Stream(f.depth + n * y, f.depthIn + n * y, n * sizeof(float));
    const PointRows& p = points(y);
    PackPoints(p.x, p.y, p.z, s.packed, w);
    Stream(f.points + n * y, s.packed, n * sizeof(float4));
    if (y > y0) normals(y - 1);
  }
  if (y1 < h) points(y1);
  normals(y1 - 1);
  _mm_sfence();  // the streamed rows are seen by whoever the pool hands the frame to next
}

}  // namespace

void ImportFrame(const FrameImages& images, const CudaCameraParams& camera, unsigned int stripRows,
                 int participants)
{
  const unsigned int w = images.w, h = images.h;
  if (w == 0 || h == 0) return;
  stripRows = std::max(1u, stripRows);
  participants = std::max(1, participants);
  std::vector<float> rayX(w);
  for (unsigned int x = 0; x < w; ++x) rayX[x] = (static_cast<float>(x) - camera.mx) / camera.fx;
  // Per participant: nine rows of floats (three rows of points by component), then three of float4.
  const size_t floatRows = (9 * static_cast<size_t>(w) + 3) / 4;  // in float4
  const size_t perParticipant = floatRows + 3 * static_cast<size_t>(w);
  std::vector<float4> scratch(perParticipant * participants);
  const int64_t strips = (h + stripRows - 1) / stripRows;
  Quor::gpu::pool::ForEachChunk(strips, participants, [&](int64_t strip, int participant) {
    const unsigned int y0 = static_cast<unsigned int>(strip) * stripRows;
    const unsigned int y1 = std::min(h, y0 + stripRows);
    float4* base = scratch.data() + perParticipant * participant;
    float* p = reinterpret_cast<float*>(base);
    float4* rows = base + floatRows;
    const Scratch s{
        {{p, p + w, p + 2 * w}, {p + 3 * w, p + 4 * w, p + 5 * w}, {p + 6 * w, p + 7 * w, p + 8 * w}},
        rows,
        rows + w,
        rows + 2 * w};
    ImportStrip(images, rayX.data(), camera, y0, y1, s);
  });
}

void ImportFrame(const FrameImages& images, const CudaCameraParams& camera)
{
  const int participants = Quor::gpu::pool::LaunchParticipants();
  // A few strips a participant, so that one held up by the operating system leaves its share to the
  // others; each strip back-projects two rows again, so strips stay well above two rows.
  const unsigned int strips = static_cast<unsigned int>(participants) * 4;
  const unsigned int rows = std::max(8u, (images.h + strips - 1) / strips);
  ImportFrame(images, camera, rows, participants);
}

}  // namespace frameimport
}  // namespace Quor
