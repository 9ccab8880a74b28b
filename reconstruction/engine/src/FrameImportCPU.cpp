#include "FrameImportCPU.h"

#include <immintrin.h>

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
static_assert(alignof(float4) == 16, "the streaming stores write whole, aligned float4");

inline float4 InvalidPoint() { return make_float4(kInvalid, kInvalid, kInvalid, kInvalid); }

// One element with a store that bypasses the caches.
inline void StreamOne(float4* dst, const float4& v)
{
  _mm_stream_ps(reinterpret_cast<float*>(dst), _mm_set_ps(v.w, v.z, v.y, v.x));
}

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

// The portable bodies of the rows, over the columns [x0, x1). They define the results; the vector forms
// below compute the same operations in the same order (and run them on all but a row's last columns).

// The colour words to four floats: (r, g, b) / 255, alpha 1 when byte 3 is 255, else 0; black is invalid.
void ColourRow(const uint32_t* QUOR_RESTRICT in, float4* QUOR_RESTRICT out, unsigned int x0, unsigned int x1)
{
  const float k = 1.0f / 255.0f;
#pragma omp simd
  for (unsigned int x = x0; x < x1; ++x) {
    const uint32_t word = in[x];
    const uint32_t r = word & 0xFFu, g = (word >> 8) & 0xFFu, b = (word >> 16) & 0xFFu, a = word >> 24;
    const bool valid = (word & 0xFFFFFFu) != 0;
    out[x - x0] = make_float4(
        valid ? static_cast<float>(r) * k : kInvalid, valid ? static_cast<float>(g) * k : kInvalid,
        valid ? static_cast<float>(b) * k : kInvalid, valid ? (a == 255u ? 1.0f : 0.0f) : kInvalid);
  }
}

// The points of one row, component by component (the normals read whole vectors of each), with the
// ray's x component of each column precomputed ((x - mx) / fx, the order the camera model rounds in)
// and v = (my - y) / fy; `packed` gets (x, y, z, 1) or invalid in all four (z is the depth, invalid
// exactly when the depth is).
struct PointRows {
  float* x;
  float* y;
  float* z;
};

void PointRow(const float* QUOR_RESTRICT depth, const float* QUOR_RESTRICT rayX, float v,
              float* QUOR_RESTRICT px, float* QUOR_RESTRICT py, float* QUOR_RESTRICT pz,
              float4* QUOR_RESTRICT packed, unsigned int x0, unsigned int x1)
{
#pragma omp simd
  for (unsigned int x = x0; x < x1; ++x) {
    const float d = depth[x];
    const bool valid = d != kInvalid;
    px[x] = valid ? d * rayX[x] : kInvalid;
    py[x] = valid ? d * v : kInvalid;
    pz[x] = valid ? d : kInvalid;
    packed[x - x0] = make_float4(px[x], py[x], pz[x], valid ? 1.0f : kInvalid);
  }
}

// Normals of an inner row from central differences (u is the next row, d the previous one, c this one),
// facing the camera; pixels next to an invalid point are invalid. Columns 1 <= x0 <= x1 <= w - 1; the
// result goes out component by component (the compiler's vector loop is then plain, and the
// interleaving into float4 is done once, on the way to the image).
struct NormalRows {
  float* x;
  float* y;
  float* z;
  float* w;
};

void NormalRow(const PointRows& d, const PointRows& c, const PointRows& u, const NormalRows& o,
               unsigned int x0, unsigned int x1)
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
  float* QUOR_RESTRICT ox = o.x;
  float* QUOR_RESTRICT oy = o.y;
  float* QUOR_RESTRICT oz = o.z;
  float* QUOR_RESTRICT ow = o.w;
#pragma omp simd
  for (unsigned int x = x0; x < x1; ++x) {
    const float ax = ux[x] - dx[x], ay = uy[x] - dy[x], az = uz[x] - dz[x];
    const float bx = cx[x + 1] - cx[x - 1], by = cy[x + 1] - cy[x - 1], bz = cz[x + 1] - cz[x - 1];
    const float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
    const float len = sqrtf(nx * nx + ny * ny + nz * nz);
    const float inv = 1.0f / len;
    const bool valid = (cx[x] != kInvalid) & (ux[x] != kInvalid) & (dx[x] != kInvalid) &
                       (cx[x + 1] != kInvalid) & (cx[x - 1] != kInvalid) & (len > 0.0f);
    ox[x] = valid ? -nx * inv : kInvalid;
    oy[x] = valid ? -ny * inv : kInvalid;
    oz[x] = valid ? -nz * inv : kInvalid;
    ow[x] = valid ? 1.0f : kInvalid;
  }
}

#if defined(__AVX2__)
// Vector forms, eight pixels at a time, written straight to the images with streaming stores (no row
// goes through a scratch copy). The columns a vector does not cover go through the portable bodies.
constexpr unsigned int kLanes = 8;

// Eight pixels given component by component, stored as eight float4.
inline void StreamPixels(float4* out, __m256 x, __m256 y, __m256 z, __m256 w)
{
  const __m256 xy0 = _mm256_unpacklo_ps(x, y), xy1 = _mm256_unpackhi_ps(x, y);
  const __m256 zw0 = _mm256_unpacklo_ps(z, w), zw1 = _mm256_unpackhi_ps(z, w);
  const __m256 p04 = _mm256_shuffle_ps(xy0, zw0, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 p15 = _mm256_shuffle_ps(xy0, zw0, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 p26 = _mm256_shuffle_ps(xy1, zw1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 p37 = _mm256_shuffle_ps(xy1, zw1, _MM_SHUFFLE(3, 2, 3, 2));
  float* f = reinterpret_cast<float*>(out);
  _mm_stream_ps(f, _mm256_castps256_ps128(p04));
  _mm_stream_ps(f + 4, _mm256_castps256_ps128(p15));
  _mm_stream_ps(f + 8, _mm256_castps256_ps128(p26));
  _mm_stream_ps(f + 12, _mm256_castps256_ps128(p37));
  _mm_stream_ps(f + 16, _mm256_extractf128_ps(p04, 1));
  _mm_stream_ps(f + 20, _mm256_extractf128_ps(p15, 1));
  _mm_stream_ps(f + 24, _mm256_extractf128_ps(p26, 1));
  _mm_stream_ps(f + 28, _mm256_extractf128_ps(p37, 1));
}

// The portable body over [x0, x1) into a small buffer, then streamed.
template <class Body>
void StreamTail(float4* out, unsigned int x0, unsigned int x1, Body body)
{
  float4 tail[kLanes];
  body(tail, x0, x1);
  for (unsigned int x = x0; x < x1; ++x) StreamOne(out + x, tail[x - x0]);
}

void StreamColourRow(const uint32_t* QUOR_RESTRICT in, float4* out, unsigned int w)
{
  const __m256 k = _mm256_set1_ps(1.0f / 255.0f), invalid = _mm256_set1_ps(kInvalid);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256i byte = _mm256_set1_epi32(0xFF), rgb = _mm256_set1_epi32(0xFFFFFF);
  unsigned int x = 0;
  for (; x + kLanes <= w; x += kLanes) {
    const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
    const __m256 black =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(word, rgb), _mm256_setzero_si256()));
    const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(word, byte)), k);
    const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(word, 8), byte)), k);
    const __m256 b =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(word, 16), byte)), k);
    const __m256 opaque = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_srli_epi32(word, 24), byte));
    const __m256 a = _mm256_blendv_ps(zero, one, opaque);
    StreamPixels(out + x, _mm256_blendv_ps(r, invalid, black), _mm256_blendv_ps(g, invalid, black),
                 _mm256_blendv_ps(b, invalid, black), _mm256_blendv_ps(a, invalid, black));
  }
  if (x < w)
    StreamTail(out, x, w, [&](float4* t, unsigned int a, unsigned int b) { ColourRow(in, t, a, b); });
}

void StreamPointRow(const float* QUOR_RESTRICT depth, const float* QUOR_RESTRICT rayX, float v,
                    const PointRows& p, float4* out, unsigned int w)
{
  const __m256 invalid = _mm256_set1_ps(kInvalid), one = _mm256_set1_ps(1.0f), vv = _mm256_set1_ps(v);
  unsigned int x = 0;
  for (; x + kLanes <= w; x += kLanes) {
    const __m256 d = _mm256_loadu_ps(depth + x);
    const __m256 hole = _mm256_cmp_ps(d, invalid, _CMP_EQ_OQ);
    const __m256 px = _mm256_blendv_ps(_mm256_mul_ps(d, _mm256_loadu_ps(rayX + x)), invalid, hole);
    const __m256 py = _mm256_blendv_ps(_mm256_mul_ps(d, vv), invalid, hole);
    const __m256 pz = _mm256_blendv_ps(d, invalid, hole);
    _mm256_storeu_ps(p.x + x, px);
    _mm256_storeu_ps(p.y + x, py);
    _mm256_storeu_ps(p.z + x, pz);
    StreamPixels(out + x, px, py, pz, _mm256_blendv_ps(one, invalid, hole));
  }
  if (x < w)
    StreamTail(out, x, w, [&](float4* t, unsigned int a, unsigned int b) {
      PointRow(depth, rayX, v, p.x, p.y, p.z, t, a, b);
    });
}

// Rows given component by component, [x0, x1), interleaved into float4 and streamed.
void StreamRows(const NormalRows& in, float4* out, unsigned int x0, unsigned int x1)
{
  unsigned int x = x0;
  for (; x + kLanes <= x1; x += kLanes)
    StreamPixels(out + x, _mm256_loadu_ps(in.x + x), _mm256_loadu_ps(in.y + x), _mm256_loadu_ps(in.z + x),
                 _mm256_loadu_ps(in.w + x));
  for (; x < x1; ++x) StreamOne(out + x, make_float4(in.x[x], in.y[x], in.z[x], in.w[x]));
}
#endif

// A participant's scratch: the points of three consecutive rows (row y in slot y % 3) and one row of
// normals, component by component, and (without the vector forms) one row of float4 that each image row
// is made in before it is streamed out.
struct Scratch {
  PointRows points[3];
  NormalRows normals;
  float4* row;
};

void ColourOut(const uint32_t* in, float4* out, unsigned int w, const Scratch& s)
{
#if defined(__AVX2__)
  (void)s;
  StreamColourRow(in, out, w);
#else
  ColourRow(in, s.row, 0, w);
  Stream(out, s.row, w * sizeof(float4));
#endif
}

void PointsOut(const float* depth, const float* rayX, float v, const PointRows& p, float4* out,
               unsigned int w, const Scratch& s)
{
#if defined(__AVX2__)
  (void)s;
  StreamPointRow(depth, rayX, v, p, out, w);
#else
  PointRow(depth, rayX, v, p.x, p.y, p.z, s.row, 0, w);
  Stream(out, s.row, w * sizeof(float4));
#endif
}

void NormalsOut(const PointRows& d, const PointRows& c, const PointRows& u, float4* out, unsigned int w,
                const Scratch& s)
{
  NormalRow(d, c, u, s.normals, 1, w - 1);
  StreamOne(out, InvalidPoint());
  StreamOne(out + w - 1, InvalidPoint());
#if defined(__AVX2__)
  StreamRows(s.normals, out, 1, w - 1);
#else
  for (unsigned int x = 1; x + 1 < w; ++x)
    s.row[x] = make_float4(s.normals.x[x], s.normals.y[x], s.normals.z[x], s.normals.w[x]);
  Stream(out + 1, s.row + 1, (w - 2) * sizeof(float4));
#endif
}

// One strip [y0, y1).
void ImportStrip(const FrameImages& f, const float* rayX, const CudaCameraParams& camera, unsigned int y0,
                 unsigned int y1, const Scratch& s)
{
  const unsigned int w = f.w, h = f.h;
  const size_t n = w;
  // The points of row y into their slot; with `out` also the point image's row.
  auto points = [&](unsigned int y, float4* out) {
    const PointRows& row = s.points[y % 3];
    const float v = (camera.my - static_cast<float>(y)) / camera.fy;
    if (out != nullptr)
      PointsOut(f.depthIn + n * y, rayX, v, row, out, w, s);
    else
      PointRow(f.depthIn + n * y, rayX, v, row.x, row.y, row.z, s.row, 0, w);
  };
  auto normals = [&](unsigned int y) {
    float4* out = f.normals + n * y;
    if (y == 0 || y + 1 >= h || w < 3) {
      for (unsigned int x = 0; x < w; ++x) StreamOne(out + x, InvalidPoint());
      return;
    }
    NormalsOut(s.points[(y - 1) % 3], s.points[y % 3], s.points[(y + 1) % 3], out, w, s);
  };

  if (y0 > 0) points(y0 - 1, nullptr);
  for (unsigned int y = y0; y < y1; ++y) {
    if (f.convertColor) ColourOut(f.hostColor + n * y, f.color + n * y, w, s);
    if (f.copyDepth) Stream(f.depth + n * y, f.depthIn + n * y, n * sizeof(float));
    points(y, f.points + n * y);
    if (y > y0) normals(y - 1);
  }
  if (y1 < h) points(y1, nullptr);
  normals(y1 - 1);
  _mm_sfence();  // the streamed rows are seen by whoever the pool hands the frame to next
}

// Scratch that lives from frame to frame (a frame's worth allocated and cleared each time costs about
// as much as a tenth of the import): the calling thread's, grown when a frame needs more.
std::vector<float>& ScratchFor(size_t floats)
{
  thread_local std::vector<float> scratch;
  if (scratch.size() < floats) scratch.resize(floats);
  return scratch;
}

}  // namespace

void ImportFrame(const FrameImages& images, const CudaCameraParams& camera, unsigned int stripRows,
                 int participants)
{
  const unsigned int w = images.w, h = images.h;
  if (w == 0 || h == 0) return;
  stripRows = std::max(1u, stripRows);
  participants = std::max(1, participants);
  // Per participant: thirteen rows of floats (three rows of points and one of normals, by component)
  // and one row of float4, after the ray's x component of every column.
  const size_t rowFloats = (static_cast<size_t>(w) + 3) / 4 * 4;  // keeps the float4 row aligned
  const size_t perParticipant = 13 * rowFloats + 4 * static_cast<size_t>(w);
  std::vector<float>& scratch = ScratchFor(rowFloats + perParticipant * participants + 4);
  float* base = scratch.data() + (4 - reinterpret_cast<uintptr_t>(scratch.data()) / sizeof(float) % 4) % 4;
  float* rayX = base;
  for (unsigned int x = 0; x < w; ++x) rayX[x] = (static_cast<float>(x) - camera.mx) / camera.fx;
  const int64_t strips = (h + stripRows - 1) / stripRows;
  Quor::gpu::pool::ForEachChunk(strips, participants, [&](int64_t strip, int participant) {
    const unsigned int y0 = static_cast<unsigned int>(strip) * stripRows;
    const unsigned int y1 = std::min(h, y0 + stripRows);
    float* p = base + rowFloats + perParticipant * participant;
    const size_t r = rowFloats;
    const Scratch s{
        {{p, p + r, p + 2 * r}, {p + 3 * r, p + 4 * r, p + 5 * r}, {p + 6 * r, p + 7 * r, p + 8 * r}},
        {p + 9 * r, p + 10 * r, p + 11 * r, p + 12 * r},
        reinterpret_cast<float4*>(p + 13 * r)};
    ImportStrip(images, rayX, camera, y0, y1, s);
  });
}

void ImportFrame(const FrameImages& images, const CudaCameraParams& camera)
{
  const int participants = Quor::gpu::pool::LaunchParticipants();
  // Several strips a participant, so that one held up by the operating system leaves its share to the
  // others and holds the launch back by one short strip at most (with host threads busy on the same cores,
  // eight a participant measured a little faster than four, and the same without them); each strip
  // back-projects two rows again, so strips stay well above two rows.
  const unsigned int strips = static_cast<unsigned int>(participants) * 8;
  const unsigned int rows = std::max(8u, (images.h + strips - 1) / strips);
  ImportFrame(images, camera, rows, participants);
}

}  // namespace frameimport
}  // namespace Quor
