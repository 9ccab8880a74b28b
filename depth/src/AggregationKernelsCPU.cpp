// CPU backend of the semi-global aggregation.
//
// The per-path launcher walks each scanline on its own (AggregationKernelsImpl.h). The all-paths launcher,
// which the engine runs every frame, is organised for the cache instead: it sweeps the image row by row,
// top to bottom for the paths that come from the row above (1, 2, 3) and bottom to top for those that come
// from the row below (5, 6, 7), so that each row of C and S is streamed once per sweep and the path vectors
// of only one previous row are kept. Disparities are the inner, contiguous dimension: one pixel's path
// update is a handful of vector operations, on 16 lanes of 16 bits, or, when the caller bounds the costs
// low enough (census costs), on 32 lanes of 8 bits.
//
// The row paths 0 and 4 ride along in the two sweeps (S is written by the first and updated by the second).
// The sweeps run on one thread: a row depends on the whole row before it. With several threads the paths
// are walked along their own scanlines instead (linePasses and planePasses, below), which depend on nothing
// else, so that no worker waits for another.
//
// The engine's launcher (semi_global_match) adds the neighbouring stages to these passes: the costs are
// computed just before the first pass reads them. On one thread the last sweep selects the winners of each
// group of 16 pixels as soon as the walk has passed it, and filters and checks the rows behind; with
// several threads the last pass over the rows selects each row's winners (8-bit vectors) or the winners
// follow as a pass over rows, and the filters follow as passes over rows.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "AggregationKernelsImpl.h"
#include "CpuLanes.h"
#include "FilterKernels.h"
#include "quorgpu/WorkPool.h"

namespace sgm {
namespace details {
namespace cpu {

namespace {

// A path vector in the scratch buffers: kPad elements before the D costs (the last of them a sentinel),
// then a sentinel, and at D + kMinSlot the vector's minimum. The sentinels stand for the missing
// neighbours d = -1 and d = D: they are large enough never to win, small enough not to overflow + P1 (the
// 8-bit vectors add P1 with saturation). Path vectors are 16-bit, or 8-bit when the costs allow it
// (kNarrowCostBound): a path cost is at most C + P2.
constexpr int kPad = 8;
constexpr int kMinSlot = 4;
constexpr int kNarrowCostBound = 255 - kPenaltyP2;
template <class T>
constexpr T sentinel()
{
  return sizeof(T) == 1 ? T(0xFF) : T(0x3FFF);
}
constexpr int strideFor(int disparitySize) { return disparitySize + 16; }

// Distance, in pixels, of the software prefetch on the walks that run towards lower addresses (the
// hardware prefetcher follows rising streams only): about 2 KiB of S, 16 pixels at 64 disparities, 8 at 128.
template <int D>
constexpr int kPrefetchAhead = 1024 / D;

// The most lines a chunk of the multi-worker passes walks side by side (see walkLines).
constexpr int kGroupLines = 8;

class CpuAggregationWorkspace final : public AggregationWorkspace {
public:
  CpuAggregationWorkspace(int w, int h, int d, int n) { reshape(w, h, d, n, 2); }

  // Sizes the scratch for w x h pixels, d disparities, up to n threads and path vectors of `bytes` bytes
  // an element; allocates only when the shape or the element size changes or the thread count grows.
  void reshape(int w, int h, int d, int n, int bytes)
  {
    if (w == width && h == height && d == disparitySize && n <= threads && bytes == elementBytes) return;
    width = w;
    height = h;
    disparitySize = d;
    elementBytes = bytes;
    stride = strideFor(d);
    threads = std::max(n, threads);
    // Room for 16-bit elements; an 8-bit view of the sentinel fill is all 0xFF.
    const uint16_t fill = bytes == 1 ? 0xFFFF : sentinel<uint16_t>();
    lines.assign(static_cast<size_t>(3) * width * 3 * stride, fill);
    // Per thread: the path vectors of one whole line (up to max(w, h) pixels), then two temporaries.
    lineLength = std::max(width, height);
    rows.assign(static_cast<size_t>(threads) * (lineLength + 2) * stride, fill);
    zero.assign(static_cast<size_t>(stride), fill);
    // Per thread, for 8-bit vectors: the forward path costs of a group of lines, D bytes a pixel.
    groupBytes = bytes == 1 ? (static_cast<size_t>(kGroupLines) * lineLength * d + 63) / 64 * 64 : 0;
    groups.assign(groupBytes * threads + 64, 0);
    if (bytes == 1)
      fillZero<uint8_t>();
    else
      fillZero<uint16_t>();
  }

  // The vector of sweep column x of path slot p (0: from x - 1, 1: from x, 2: from x + 1) in ring slot r.
  template <class T>
  T* line(int r, int x, int p)
  {
    return reinterpret_cast<T*>(lines.data()) + ((static_cast<size_t>(r) * width + x) * 3 + p) * stride +
           kPad;
  }
  // Thread t's line buffer: lineLength vectors, then two temporaries.
  template <class T>
  T* rowBuffer(int t, int x)
  {
    return reinterpret_cast<T*>(rows.data()) + (static_cast<size_t>(t) * (lineLength + 2) + x) * stride +
           kPad;
  }
  uint8_t* groupBuffer(int t)
  {
    const uintptr_t base = (reinterpret_cast<uintptr_t>(groups.data()) + 63) & ~uintptr_t{63};
    return reinterpret_cast<uint8_t*>(base + groupBytes * t);
  }

  template <class T>
  const T* zeroVector() const
  {
    return reinterpret_cast<const T*>(zero.data()) + kPad;
  }

  size_t bytes() const override
  {
    return (lines.size() + rows.size() + zero.size()) * sizeof(uint16_t) + groups.size() + planeAllocated;
  }

  // The byte plane of the multi-worker passes with 8-bit vectors (see planePasses), allocated on first use.
  // The anti-diagonals write it a row apart at every step, so it is asked for on 2 MiB pages (as the
  // engine's cost arrays are): on 4 KiB ones nearly every step of those walks missed the page tables.
  uint8_t* termPlane()
  {
    const size_t n = static_cast<size_t>(width) * height * disparitySize;
    if (planeBytes != n) {
      constexpr size_t kLargePage = size_t{2} << 20;
      plane.reset();
      planeBytes = planeAllocated = 0;
      const size_t allocated = (n + kLargePage - 1) / kLargePage * kLargePage;
      void* p = std::aligned_alloc(kLargePage, allocated);
      if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      (void)madvise(p, allocated, MADV_HUGEPAGE);  // a hint only
#endif
      std::memset(p, 0, n);
      plane.reset(static_cast<uint8_t*>(p));
      planeBytes = n;
      planeAllocated = allocated;
    }
    return plane.get();
  }

  // n counters, all 0, for the rows pass's band edges; allocated only when more are needed than before.
  std::atomic<int>* edgeCounters(int64_t n)
  {
    if (n > edgeCapacity) {
      edges.reset(new std::atomic<int>[static_cast<size_t>(n)]);
      edgeCapacity = n;
    }
    for (int64_t i = 0; i < n; ++i) edges[i].store(0, std::memory_order_relaxed);
    return edges.get();
  }

  int width = 0;
  int height = 0;
  int disparitySize = 0;
  int elementBytes = 0;
  int stride = 0;
  int threads = 0;
  int lineLength = 0;
  std::vector<uint16_t> lines;
  std::vector<uint16_t> rows;
  std::vector<uint16_t> zero;
  size_t groupBytes = 0;
  std::vector<uint8_t> groups;
  struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeBytes> plane;
  size_t planeBytes = 0;      // the plane's W x H x D bytes
  size_t planeAllocated = 0;  // rounded up to whole large pages
  std::unique_ptr<std::atomic<int>[]> edges;
  int64_t edgeCapacity = 0;

private:
  template <class T>
  void fillZero()
  {
    T* z = reinterpret_cast<T*>(zero.data()) + kPad;
    std::fill(z, z + disparitySize, T{0});
    z[disparitySize + kMinSlot] = 0;
  }
};

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

template <int D>
inline void prefetchPixel(const uint8_t* cost, const uint16_t* aggregated)
{
  for (int b = 0; b < D; b += 64) prefetch(reinterpret_cast<const char*>(cost) + b);
  for (int b = 0; b < 2 * D; b += 64) prefetch(reinterpret_cast<const char*>(aggregated) + b);
}

enum class SMode { kNone, kStore, kAdd };

// One pixel of NP paths: cur[i] from prev[i] (with minima prevMin[i]); their minima go to curMin. S of the
// pixel becomes (kAdd: S +) (extra, if given, +) the sum of the NP new vectors; kNone leaves S alone.
template <int D, int NP, SMode kMode>
QUOR_FORCEINLINE void stepPaths(const uint8_t* __restrict cost, const uint16_t* const* prev,
                                const uint16_t* prevMin, uint16_t* const* cur, uint16_t* curMin,
                                uint16_t* __restrict aggregated, const uint16_t* __restrict extra)
{
#if defined(__AVX2__)
  static_assert(D % 16 == 0, "the vector path needs D in multiples of 16");
  // Registers are scarce (16 vector registers for up to four paths): the path's jump term m' + P2 is
  // rebuilt from m' in each step instead of being kept.
  const __m256i p1 = _mm256_set1_epi16(static_cast<short>(kPenaltyP1));
  const __m256i p2 = _mm256_set1_epi16(static_cast<short>(kPenaltyP2));
  __m256i mins[NP], base[NP];
  for (int i = 0; i < NP; ++i) {
    mins[i] = _mm256_set1_epi16(-1);
    base[i] = _mm256_set1_epi16(static_cast<short>(prevMin[i]));
  }
  for (int d = 0; d < D; d += 16) {
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cost + d)));
    __m256i sum = kMode == SMode::kAdd ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aggregated + d))
                                       : _mm256_setzero_si256();
    if (kMode != SMode::kNone && extra != nullptr)
      sum = _mm256_add_epi16(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(extra + d)));
    for (int i = 0; i < NP; ++i) {
      const uint16_t* p = prev[i] + d;
      const __m256i same = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
      const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      // min(L(d), L(d +- 1) + P1, m' + P2) - m' + C, as min(L(d) - m', L(d +- 1) - m' + P1, P2) + C: every
      // term is at least m', so the differences do not wrap.
      __m256i v = _mm256_add_epi16(_mm256_min_epu16(below, above), p1);
      v = _mm256_sub_epi16(_mm256_min_epu16(same, v), base[i]);
      v = _mm256_add_epi16(_mm256_min_epu16(v, p2), c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cur[i] + d), v);
      mins[i] = _mm256_min_epu16(mins[i], v);
      sum = _mm256_add_epi16(sum, v);
    }
    if (kMode != SMode::kNone) _mm256_storeu_si256(reinterpret_cast<__m256i*>(aggregated + d), sum);
  }
  for (int i = 0; i < NP; ++i) {
    const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(mins[i]), _mm256_extracti128_si256(mins[i], 1));
    curMin[i] = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m)));
  }
#else
  for (int i = 0; i < NP; ++i) curMin[i] = aggregation_step<D>(cost, prev[i], prevMin[i], cur[i]);
  if (kMode != SMode::kNone) {
    for (int d = 0; d < D; ++d) {
      int s = kMode == SMode::kAdd ? aggregated[d] : 0;
      if (extra != nullptr) s += extra[d];
      for (int i = 0; i < NP; ++i) s += cur[i][d];
      aggregated[d] = static_cast<uint16_t>(s);
    }
  }
#endif
}

#if defined(__AVX2__)
constexpr bool kRowPathInRegisters = true;

// The row path's vector at the previous pixel, kept in registers: the next pixel reads it shifted by one
// disparity either way, and reading it back from memory straight after storing it would wait for the store
// to complete on every pixel of the row.
template <int D>
struct RowPath8 {
  __m256i v[D / 32];
  __m256i base;  // the minimum of v, in every byte
  void reset()
  {
    for (auto& x : v) x = _mm256_setzero_si256();
    base = _mm256_setzero_si256();
  }
};

// The least byte of m, in every byte.
QUOR_FORCEINLINE __m256i broadcastMinEpu8(__m256i m)
{
  __m128i h = _mm_min_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  // Each 16-bit word becomes the smaller of its two bytes (its high byte 0), then the least word.
  h = _mm_minpos_epu16(_mm_min_epu8(h, _mm_srli_epi16(h, 8)));
  return _mm256_broadcastb_epi8(h);
}
#else
constexpr bool kRowPathInRegisters = false;
template <int D>
struct RowPath8 {
};
#endif

// stepPaths with 8-bit path vectors (every cost at most kNarrowCostBound, so no path cost exceeds 255):
// 32 disparities a vector. The sums go to S in 16 bits, widened by unpacking, which splits each
// 32-disparity block into disparities 0-7 and 16-23 (low) and 8-15 and 24-31 (high); S is read and written
// in that order through a swap of 128-bit halves. A path cost is C + L' with L' = min(..., P2) - m' at most
// P2, so two L' add up in 8 bits, and for three or four paths the sum is taken as one multiply-add of the
// bytes (L'1 + L'2, C) by (1, K), K the number of paths, plus the widened rest.
// With kRow, one more path comes from `row` (AVX2 only): its new vector replaces the old one there and, if
// rowOut is given, is stored at rowOut too. kSplitIn / kSplitOut: S is read / written in the unpacked
// order itself (each 32-disparity block as its low and then its high vector), which saves the swaps when
// the next pass that reads S is the last sweep. kCostWeight (with three or four paths): the number of
// times C goes into the sum, K when negative; the single-band sweeps add all eight C of S in the first one.
// kStream (with kStore): S is written with non-temporal stores where it is 32-byte aligned, so that its
// lines are not read from memory before they are overwritten; the caller fences after the pass.
template <int D, int NP, SMode kMode, bool kRow = false, bool kSplitIn = false, bool kSplitOut = false,
          int kCostWeight = -1, bool kStream = false>
QUOR_FORCEINLINE void stepPaths(const uint8_t* __restrict cost, const uint8_t* const* prev,
                                const uint8_t* prevMin, uint8_t* const* cur, uint8_t* curMin,
                                uint16_t* __restrict aggregated, const uint8_t* __restrict extra,
                                RowPath8<D>* row = nullptr, uint8_t* __restrict rowOut = nullptr)
{
#if defined(__AVX2__)
  static_assert(D % 32 == 0, "the 8-bit vector path needs D in multiples of 32");
  constexpr int K = NP + (kRow ? 1 : 0);
  constexpr int kC = kCostWeight < 0 ? K : kCostWeight;
  static_assert(2 * kPenaltyP2 <= 255 && kC <= 8 && kC * kNarrowCostBound + 4 * kPenaltyP2 < 32768,
                "sums must not saturate");
  constexpr bool kPaired = K >= 3;
  static_assert(kPaired || kCostWeight < 0, "a cost weight needs the paired sums");
  const __m256i p1 = _mm256_set1_epi8(static_cast<char>(kPenaltyP1));
  const __m256i p2 = _mm256_set1_epi8(static_cast<char>(kPenaltyP2));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_set1_epi16(static_cast<short>(1 | (kC << 8)));  // bytes 1, kC
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i edge = _mm256_set1_epi8(-1);  // the sentinel of the row path's missing neighbours
  __m256i rowNew[D / 32], rowMins = edge;
  __m256i mins[NP > 0 ? NP : 1], base[NP > 0 ? NP : 1];
  for (int i = 0; i < NP; ++i) {
    mins[i] = _mm256_set1_epi8(-1);
    base[i] = _mm256_set1_epi8(static_cast<char>(prevMin[i]));
  }
  // The lane moves here stay two-source permutes: the extract-and-insert forms (CpuLanes.h) take more
  // registers than several paths at once leave free, and their spills made the one-thread sweeps slower.
  for (int d = 0; d < D; d += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + d));
    __m256i low = zero, high = zero;
    if (kMode == SMode::kAdd) {
      const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aggregated + d));
      const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aggregated + d + 16));
      low = kSplitIn ? s0 : _mm256_permute2x128_si256(s0, s1, 0x20);
      high = kSplitIn ? s1 : _mm256_permute2x128_si256(s0, s1, 0x31);
    }
    if (kMode != SMode::kNone && extra != nullptr) {
      const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(extra + d));
      low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(e, zero));
      high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(e, zero));
    }
    __m256i terms[K > 0 ? K : 1];  // L' of each path
    for (int i = 0; i < NP; ++i) {
      const uint8_t* p = prev[i] + d;
      const __m256i same = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
      const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      __m256i v = _mm256_adds_epu8(_mm256_min_epu8(below, above), p1);
      v = _mm256_sub_epi8(_mm256_min_epu8(same, v), base[i]);
      terms[i] = _mm256_min_epu8(v, p2);
      v = _mm256_add_epi8(terms[i], c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cur[i] + d), v);
      mins[i] = _mm256_min_epu8(mins[i], v);
      if (kMode != SMode::kNone && !kPaired) {
        low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(v, zero));
        high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(v, zero));
      }
    }
    if (kRow) {
      const int b = d / 32;
      const __m256i same = row->v[b];
      const __m256i before = b > 0 ? row->v[b - 1] : edge;
      const __m256i after = b + 1 < D / 32 ? row->v[b + 1] : edge;
      const __m256i below = _mm256_alignr_epi8(same, _mm256_permute2x128_si256(before, same, 0x21), 15);
      const __m256i above = _mm256_alignr_epi8(_mm256_permute2x128_si256(same, after, 0x21), same, 1);
      __m256i v = _mm256_adds_epu8(_mm256_min_epu8(below, above), p1);
      v = _mm256_sub_epi8(_mm256_min_epu8(same, v), row->base);
      terms[K - 1] = _mm256_min_epu8(v, p2);
      v = _mm256_add_epi8(terms[K - 1], c);
      rowNew[b] = v;
      rowMins = _mm256_min_epu8(rowMins, v);
      if (rowOut != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(rowOut + d), v);
      if (kMode != SMode::kNone && !kPaired) {
        low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(v, zero));
        high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(v, zero));
      }
    }
    if (kMode != SMode::kNone && kPaired) {
      // (L'1 + L'2) + K C as one multiply-add, then L'3 (+ L'4) widened.
      const __m256i pair = _mm256_add_epi8(terms[0], terms[1]);
      const __m256i rest = K == 4 ? _mm256_add_epi8(terms[2], terms[K - 1]) : terms[2];
      if (kC == 0) {
        // Without C: (L'1 + L'2) + (L'3 + L'4) as one multiply-add.
        low = _mm256_add_epi16(low, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(pair, rest), ones));
        high = _mm256_add_epi16(high, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(pair, rest), ones));
      } else {
        low = _mm256_add_epi16(low, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(pair, c), weights));
        high = _mm256_add_epi16(high, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(pair, c), weights));
        low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(rest, zero));
        high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(rest, zero));
      }
    }
    if (kMode != SMode::kNone) {
      const __m256i first = kSplitOut ? low : _mm256_permute2x128_si256(low, high, 0x20);
      const __m256i second = kSplitOut ? high : _mm256_permute2x128_si256(low, high, 0x31);
      if (kStream && kMode == SMode::kStore && (reinterpret_cast<uintptr_t>(aggregated) & 31) == 0) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(aggregated + d), first);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(aggregated + d + 16), second);
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(aggregated + d), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(aggregated + d + 16), second);
      }
    }
  }
  for (int i = 0; i < NP; ++i) {
    __m128i m = _mm_min_epu8(_mm256_castsi256_si128(mins[i]), _mm256_extracti128_si256(mins[i], 1));
    // Each 16-bit word becomes the smaller of its two bytes (its high byte 0).
    m = _mm_min_epu8(m, _mm_srli_epi16(m, 8));
    curMin[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(m)));
  }
  if (kRow) {
    for (int b = 0; b < D / 32; ++b) row->v[b] = rowNew[b];
    row->base = broadcastMinEpu8(rowMins);
  }
#else
  static_assert(!kRow, "the row path in registers needs AVX2");
  (void)row;
  (void)rowOut;
  for (int i = 0; i < NP; ++i) {
    uint16_t wide[D], previous[D];
    for (int d = 0; d < D; ++d) previous[d] = prev[i][d];
    curMin[i] = static_cast<uint8_t>(aggregation_step<D>(cost, previous, prevMin[i], wide));
    for (int d = 0; d < D; ++d) cur[i][d] = static_cast<uint8_t>(wide[d]);
  }
  if (kMode != SMode::kNone) {
    for (int d = 0; d < D; ++d) {
      int s = kMode == SMode::kAdd ? aggregated[d] : 0;
      if (extra != nullptr) s += extra[d];
      for (int i = 0; i < NP; ++i) s += cur[i][d];
      aggregated[d] = static_cast<uint16_t>(s);
    }
  }
#endif
}

// Work the first and the last pass do on whole rows: the matching cost of a row just before the pass
// reads it, and the winners of a row as soon as its aggregated costs are final. Null members: none.
struct RowWork {
  const uint64_t* censusLeft = nullptr;  // costs: computed when set
  const uint64_t* censusRight = nullptr;
  const CensusInputs* censusInputs = nullptr;  // the row's census strings first, when set
  const uint8_t* grayLeft = nullptr;
  const uint8_t* grayRight = nullptr;
  uint8_t* cost = nullptr;
  float* dispLeft = nullptr;  // winners: selected when set
  float* dispRight = nullptr;
  float* bestCost = nullptr;
  float* secondCost = nullptr;
  const float* priorLeft = nullptr;
  const float* priorRight = nullptr;
  const MatchFilters* filters = nullptr;  // run behind the winners when set

  // Whole rows only (x0 = 0, x1 = width) with censusInputs: the row's strings are computed first.
  void costs(int width, int height, int D, int y, int x0, int x1, bool stream = false) const
  {
    if (censusLeft == nullptr) return;
    if (censusInputs != nullptr) {
      census_row(censusInputs->grayLeft, censusInputs->censusLeft, width, height, y,
                 censusInputs->generalized);
      census_row(censusInputs->grayRight, censusInputs->censusRight, width, height, y,
                 censusInputs->generalized);
    }
    matching_cost_row(censusLeft, censusRight, grayLeft, grayRight, cost, width, D, y, x0, x1, stream);
  }
  // The winners of pixels x0 .. x0 + 15 of row y (those inside the row), as soon as the last sweep has
  // walked down to x0: the costs they read are then those of the pixels just walked, still in the first
  // level of cache.
  void winnersFrom(const uint16_t* aggregated, int width, int height, int D, int y, int x0) const
  {
    if (dispLeft != nullptr)
      winner_takes_all_piece(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height, D, y, x0,
                             std::min(16, width - x0), priorLeft, priorRight);
  }
  // After the winners of row y, with the filters: rows are final from the bottom up, so the median windows
  // of row y + r (r the median's radius) and, at y = 0, of all the rows above are complete.
  void rowDone(const uint16_t* aggregated, int width, int height, int D, int y) const
  {
    if (dispLeft == nullptr || filters == nullptr) return;
    const int r = (clampMedianSize(filters->medianSize) - 1) / 2;
    for (int t = std::min(height - 1, y + r); t >= (y == 0 ? 0 : y + r); --t)
      filter(aggregated, width, height, D, t);
  }
  // Both medians of row y, then its check: the check of a row reads the filtered maps of that row alone.
  void filter(const uint16_t* aggregated, int width, int height, int D, int y, bool costsInCache = true) const
  {
    const MatchFilters& f = *filters;
    median_filter_row(dispLeft, f.filteredLeft, width, height, f.medianSize, y);
    median_filter_row(dispRight, f.filteredRight, width, height, f.medianSize, y);
    if (f.check)
      check_consistency_row(f.filteredLeft, f.filteredRight, aggregated, bestCost, secondCost, f.confidence,
                            f.gray, width, height, D, f.threshold, f.guided, f.attenuation, y, costsInCache);
  }
  // The same with row y of S from `costs` (W x D values): the check reads its own row of every map alone, so
  // it is handed the row as an image of one row.
  void filterWithRow(const uint16_t* costs, int width, int height, int D, int y) const
  {
    const MatchFilters& f = *filters;
    median_filter_row(dispLeft, f.filteredLeft, width, height, f.medianSize, y);
    median_filter_row(dispRight, f.filteredRight, width, height, f.medianSize, y);
    if (!f.check) return;
    const int64_t at = static_cast<int64_t>(y) * width;
    check_consistency_row(f.filteredLeft + at, f.filteredRight + at, costs, bestCost + at, secondCost + at,
                          f.confidence + at, f.gray + at, width, 1, D, f.threshold, f.guided, f.attenuation,
                          0, true);
  }
};

// Row k of a sweep, sweep columns xa .. xb - 1: the paths from ring slot prevSlot (row k - 1) into slot.
// Sweep column xs is image column x = W-1-xs with kMirror. With kRowPath (whole rows only) the row path
// rides along; with `winners`, the winners of each group of 16 pixels are selected once the walk has
// passed it.
template <int D, class T, bool kMirror, bool kRowPath, SMode kMode, bool kSplitIn, bool kSplitOut,
          int kCostWeight>
QUOR_FORCEINLINE void sweepRow(const uint8_t* costRow, uint16_t* aggregated, uint16_t* sRow,
                               CpuAggregationWorkspace& ws, int k, int slot, int prevSlot, int xa, int xb,
                               T* const* temporaries, const RowWork* winners, int y)
{
  const int width = ws.width;
  constexpr int kPaths = kRowPath ? 4 : 3;
  constexpr bool kRegisterRow = kRowPath && kRowPathInRegisters && sizeof(T) == 1;
  const T* zero = ws.zeroVector<T>();
  const T* rowPrev = zero;
  T rowPrevMin = 0;
  RowPath8<D> row;
  if constexpr (kRegisterRow) row.reset();
  for (int xs = xa; xs < xb; ++xs) {
    const int x = kMirror ? width - 1 - xs : xs;
    if (kMirror && x >= kPrefetchAhead<D>)
      prefetchPixel<D>(costRow + static_cast<int64_t>(x - kPrefetchAhead<D>) * D,
                       sRow + static_cast<int64_t>(x - kPrefetchAhead<D>) * D);
    const T* prev[4];
    T prevMin[4];
    if (k == 0) {
      prev[0] = prev[1] = prev[2] = zero;
      prevMin[0] = prevMin[1] = prevMin[2] = 0;
    } else {
      prev[0] = xs > 0 ? ws.line<T>(prevSlot, xs - 1, 0) : zero;
      prev[1] = ws.line<T>(prevSlot, xs, 1);
      prev[2] = xs + 1 < width ? ws.line<T>(prevSlot, xs + 1, 2) : zero;
      for (int i = 0; i < 3; ++i) prevMin[i] = prev[i][D + kMinSlot];
      if (xs == 0) prevMin[0] = 0;
      if (xs + 1 >= width) prevMin[2] = 0;
    }
    T* cur[4] = {ws.line<T>(slot, xs, 0), ws.line<T>(slot, xs, 1), ws.line<T>(slot, xs, 2), nullptr};
    if (kRowPath) {
      prev[3] = rowPrev;
      prevMin[3] = rowPrevMin;
      cur[3] = temporaries[xs & 1];
    }
    T curMin[4];
    if constexpr (kRegisterRow)
      stepPaths<D, 3, kMode, true, kSplitIn, kSplitOut, kCostWeight, kMode == SMode::kStore>(
          costRow + static_cast<int64_t>(x) * D, prev, prevMin, cur, curMin,
          sRow + static_cast<int64_t>(x) * D, nullptr, &row);
    else
      stepPaths<D, kPaths, kMode>(costRow + static_cast<int64_t>(x) * D, prev, prevMin, cur, curMin,
                                  sRow + static_cast<int64_t>(x) * D, nullptr);
    for (int i = 0; i < 3; ++i) cur[i][D + kMinSlot] = curMin[i];
    if (kRowPath && !kRegisterRow) {
      rowPrev = cur[3];
      rowPrevMin = curMin[3];
    }
    if (kMirror && winners != nullptr && (x & 15) == 0)
      winners->winnersFrom(aggregated, width, ws.height, D, y, x);
  }
}

// One sweep over the rows on a single band: top to bottom (paths 1, 2, 3 and, with kRowPath, 0), or, with
// kMirror, bottom to top (paths 5, 6, 7 and 4). Both are the same walk in mirrored coordinates
// (x' = W-1-x, y' = H-1-y), where every one of these paths comes from column x' - 1, x' or x' + 1 of the
// previous row, or, for the row path, from x' - 1 of the same row. `work` (may be null): the sweep computes
// the costs of each row before walking it and, if the work has winners, selects the winners of each row
// after it. kSplitIn / kSplitOut as in stepPaths (8-bit vectors with the row path in registers only).
template <int D, class T, bool kMirror, bool kRowPath, SMode kMode, bool kSplitIn = false,
          bool kSplitOut = false, int kCostWeight = -1>
void sweep(const uint8_t* cost, uint16_t* aggregated, CpuAggregationWorkspace& ws,
           const RowWork* work = nullptr)
{
  const int width = ws.width;
  const int height = ws.height;
  T* temporaries[2] = {ws.rowBuffer<T>(0, ws.lineLength), ws.rowBuffer<T>(0, ws.lineLength + 1)};
  for (int k = 0; k < height; ++k) {
    const int y = kMirror ? height - 1 - k : k;
    if (work != nullptr) work->costs(width, height, D, y, 0, width);
    const uint8_t* costRow = cost + static_cast<int64_t>(y) * width * D;
    uint16_t* sRow = aggregated + static_cast<int64_t>(y) * width * D;
    sweepRow<D, T, kMirror, kRowPath, kMode, kSplitIn, kSplitOut, kCostWeight>(
        costRow, aggregated, sRow, ws, k, k % 3, (k + 2) % 3, 0, width, temporaries, work, y);
    if (work != nullptr) work->rowDone(aggregated, width, height, D, y);
  }
#if defined(__AVX2__)
  constexpr bool kRegisterRow = kRowPath && kRowPathInRegisters && sizeof(T) == 1;
  if constexpr (kRegisterRow && kMode == SMode::kStore) _mm_sfence();
#endif
}

// The multi-worker passes walk each path's scanlines on their own: a scanline depends on nothing but its
// own earlier pixels, so no worker ever waits for another's result. A line family holds the scanlines of
// two opposite paths, which are the same lines walked from either end: the rows (paths 0 and 4), the
// columns (2 and 6), the diagonals (1 and 5) and the anti-diagonals (3 and 7). A chunk walks a group of
// neighbouring lines side by side, each forward (its path vectors kept in the worker's buffer) and back,
// and adds both paths' costs to S in the backward walk: S is touched once per family, while the lines'
// costs, just read, are still in the cache, and the lines of a group are independent chains of work for
// the processor. Families follow one another (each adds to S where the one before stored or added); in a
// family the workers claim chunks one at a time from the pool's shared counter, so that a worker the
// system holds up delays only the chunk it holds. S is a sum of 16-bit path costs, the same in any order.
enum class LineFamily { kRows, kColumns, kDiagonals, kAntiDiagonals };

// Pixel t of line k of a family is t a + k b + c, for t in first(k) .. last(k): the forward path steps
// by a (paths 0, 2, 1 and 3), the backward one by -a.
struct LineGeometry {
  LineFamily family;
  int width, height, lines = 0;
  int64_t a = 0, b = 0, c = 0;

  LineGeometry(LineFamily f, int w, int h) : family(f), width(w), height(h)
  {
    switch (f) {
      case LineFamily::kRows:
        lines = h, a = 1, b = w, c = 0;
        break;
      case LineFamily::kColumns:
        lines = w, a = w, b = 1, c = 0;
        break;
      case LineFamily::kDiagonals:  // x = w - 1 - k + t, y = t
        lines = w + h - 1, a = w + 1, b = -1, c = w - 1;
        break;
      case LineFamily::kAntiDiagonals:  // x = k - t, y = t
        lines = w + h - 1, a = w - 1, b = 1, c = 0;
        break;
    }
  }
  void range(int k, int& first, int& last) const
  {
    if (family == LineFamily::kRows) {
      first = 0, last = width - 1;
    } else if (family == LineFamily::kColumns) {
      first = 0, last = height - 1;
    } else {
      first = std::max(0, k - width + 1), last = std::min(height - 1, k);
    }
  }
  // The ranges of lines k0 .. k0 + n - 1 and the steps that any of them covers.
  void groupRange(int k0, int n, int* first, int* last, int& tBegin, int& tEnd) const
  {
    tBegin = std::numeric_limits<int>::max(), tEnd = -1;
    for (int j = 0; j < n; ++j) {
      range(k0 + j, first[j], last[j]);
      tBegin = std::min(tBegin, first[j]);
      tEnd = std::max(tEnd, last[j]);
    }
  }
  int64_t pixel(int k, int t) const { return t * a + k * b + c; }
};

// How far ahead, in steps, the walks prefetch: the lines other than the rows step across rows, which the
// hardware prefetcher does not follow.
constexpr int kLinePrefetch = 4;
constexpr int kMaxGroup = kGroupLines;

template <int D>
inline void prefetchCost(const uint8_t* cost)
{
  for (int b = 0; b < D; b += 64) prefetch(cost + b);
}
template <int D>
inline void prefetchForWrite(const uint16_t* aggregated)
{
  for (int b = 0; b < 2 * D; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(aggregated) + b, 1, 3);
}

// Lines k0 .. k0 + n - 1: forward along the family's first path, then back along the opposite one, S
// (kStore: =, kAdd: +=) the two path costs at each pixel.
template <int D, class T, SMode kMode>
void walkLines(const uint8_t* cost, uint16_t* aggregated, CpuAggregationWorkspace& ws, int participant,
               const LineGeometry& g, int k0, int n)
{
  int first[kMaxGroup], last[kMaxGroup], tBegin, tEnd;
  g.groupRange(k0, n, first, last, tBegin, tEnd);
  const int64_t ahead = kLinePrefetch * g.a;
#if defined(__AVX2__)
  if constexpr (sizeof(T) == 1) {
    // 8-bit vectors: each line's path vector at its previous pixel is kept whole (see RowPath8), so the
    // next step reads it without the shifted loads a store has to finish for; the forward path costs go
    // to the group buffer, D bytes a pixel.
    constexpr bool kStream = kMode == SMode::kStore;
    uint8_t* buffer = ws.groupBuffer(participant);
    const int64_t length = ws.lineLength;
    RowPath8<D> path[kMaxGroup];
    for (int t = tBegin; t <= tEnd; ++t)
      for (int j = 0; j < n; ++j) {
        if (t < first[j] || t > last[j]) continue;
        if (t == first[j]) path[j].reset();
        const int64_t p = g.pixel(k0 + j, t);
        if (t + kLinePrefetch <= last[j]) prefetchCost<D>(cost + (p + ahead) * D);
        stepPaths<D, 0, SMode::kNone, true>(cost + p * D, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, &path[j], buffer + (j * length + t) * D);
      }
    for (int t = tEnd; t >= tBegin; --t)
      for (int j = 0; j < n; ++j) {
        if (t < first[j] || t > last[j]) continue;
        if (t == last[j]) path[j].reset();
        const int64_t p = g.pixel(k0 + j, t);
        if (!kStream && t - kLinePrefetch >= first[j]) prefetchForWrite<D>(aggregated + (p - ahead) * D);
        stepPaths<D, 0, kMode, true, false, false, -1, kStream>(cost + p * D, nullptr, nullptr, nullptr,
                                                                nullptr, aggregated + p * D,
                                                                buffer + (j * length + t) * D, &path[j]);
      }
    if constexpr (kStream) _mm_sfence();
    return;
  }
#endif
  // Path vectors in memory, one line at a time.
  const T* zero = ws.zeroVector<T>();
  T* temporaries[2] = {ws.rowBuffer<T>(participant, ws.lineLength),
                       ws.rowBuffer<T>(participant, ws.lineLength + 1)};
  for (int j = 0; j < n; ++j) {
    const T* prev = zero;
    T prevMin = 0;
    for (int t = first[j]; t <= last[j]; ++t) {
      const int64_t p = g.pixel(k0 + j, t);
      if (t + kLinePrefetch <= last[j]) prefetchCost<D>(cost + (p + ahead) * D);
      T* cur = ws.rowBuffer<T>(participant, t);
      T curMin;
      stepPaths<D, 1, SMode::kNone>(cost + p * D, &prev, &prevMin, &cur, &curMin, nullptr, nullptr);
      prev = cur;
      prevMin = curMin;
    }
    prev = zero;
    prevMin = 0;
    for (int t = last[j]; t >= first[j]; --t) {
      const int64_t p = g.pixel(k0 + j, t);
      if (kMode == SMode::kAdd && t - kLinePrefetch >= first[j])
        prefetchForWrite<D>(aggregated + (p - ahead) * D);
      T* cur = temporaries[t & 1];
      T curMin;
      stepPaths<D, 1, kMode>(cost + p * D, &prev, &prevMin, &cur, &curMin, aggregated + p * D,
                             ws.rowBuffer<T>(participant, t));
      prev = cur;
      prevMin = curMin;
    }
  }
}

// Lines a chunk walks side by side: enough independent chains to keep the processor busy, few enough that
// their costs and forward path costs stay in the core's cache until the backward walk.
inline int groupSize(int lineLength, int D)
{
  return std::max(2, std::min(kMaxGroup, (192 << 10) / std::max(1, lineLength * D)));
}

#if defined(__AVX2__)
// With 8-bit path vectors S need not be read and written by every family: a family's two path terms
// L' = L - C (each at most P2) add up in one byte. The columns, the diagonals and the anti-diagonals each
// write their sums of terms to a byte plane, and the rows, walked last, add the three planes, their own two
// terms and the eight C of S and store S once. Two of the planes lie in S itself (row y of S holds row y of
// the columns' plane and then row y of the diagonals'), which the rows pass reads before it overwrites the
// row; the third is the workspace's. A family thus reads the costs and writes one byte a disparity, instead
// of reading and writing S's two.

// Where a family's plane keeps pixel (x, y): base + y rowStride + x D.
struct TermPlane {
  uint8_t* base;
  int64_t rowStride;
};

// One step of a line whose previous path vector is kept whole in `path` (see RowPath8), which the new one
// replaces; the new terms L' go to `terms`.
template <int D>
QUOR_FORCEINLINE void stepTerms(const uint8_t* __restrict cost, RowPath8<D>& path, __m256i* terms)
{
  const __m256i p1 = _mm256_set1_epi8(static_cast<char>(kPenaltyP1));
  const __m256i p2 = _mm256_set1_epi8(static_cast<char>(kPenaltyP2));
  const __m256i edge = _mm256_set1_epi8(-1);
  __m256i next[D / 32], mins = edge;
  for (int b = 0; b < D / 32; ++b) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + 32 * b));
    const __m256i same = path.v[b];
    const __m256i before = b > 0 ? path.v[b - 1] : edge;
    const __m256i after = b + 1 < D / 32 ? path.v[b + 1] : edge;
    const __m256i below = _mm256_alignr_epi8(same, highThenLow(before, same), 15);
    const __m256i above = _mm256_alignr_epi8(highThenLow(same, after), same, 1);
    __m256i v = _mm256_adds_epu8(_mm256_min_epu8(below, above), p1);
    v = _mm256_min_epu8(_mm256_sub_epi8(_mm256_min_epu8(same, v), path.base), p2);
    terms[b] = v;
    next[b] = _mm256_add_epi8(v, c);
    mins = _mm256_min_epu8(mins, next[b]);
  }
  for (int b = 0; b < D / 32; ++b) path.v[b] = next[b];
  path.base = broadcastMinEpu8(mins);
}

QUOR_FORCEINLINE void streamOrStore(void* at, __m256i v)
{
  if ((reinterpret_cast<uintptr_t>(at) & 31) == 0)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(at), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

// Lines k0 .. k0 + n - 1 of a family other than the rows, forward and back, the sums of their two terms to
// `plane`.
template <int D>
void walkTermLines(const uint8_t* cost, TermPlane plane, CpuAggregationWorkspace& ws, int participant,
                   const LineGeometry& g, int k0, int n)
{
  int first[kMaxGroup], last[kMaxGroup], tBegin, tEnd;
  g.groupRange(k0, n, first, last, tBegin, tEnd);
  const int W = ws.width;
  const int64_t ahead = kLinePrefetch * g.a;
  uint8_t* buffer = ws.groupBuffer(participant);
  const int64_t length = ws.lineLength;
  RowPath8<D> path[kMaxGroup];
  for (int t = tBegin; t <= tEnd; ++t) {
    for (int j = 0; j < n; ++j) {
      if (t < first[j] || t > last[j]) continue;
      if (t == first[j]) path[j].reset();
      const int64_t p = g.pixel(k0 + j, t);
      if (t + kLinePrefetch <= last[j]) prefetchCost<D>(cost + (p + ahead) * D);
      __m256i terms[D / 32];
      stepTerms<D>(cost + p * D, path[j], terms);
      uint8_t* keep = buffer + (j * length + t) * D;
      for (int b = 0; b < D / 32; ++b)
        _mm256_store_si256(reinterpret_cast<__m256i*>(keep + 32 * b), terms[b]);
    }
  }
  for (int t = tEnd; t >= tBegin; --t)
    for (int j = 0; j < n; ++j) {
      if (t < first[j] || t > last[j]) continue;
      if (t == last[j]) path[j].reset();
      const int64_t p = g.pixel(k0 + j, t);
      if (t - kLinePrefetch >= first[j]) {
        prefetchCost<D>(cost + (p - ahead) * D);
        prefetchCost<D>(buffer + (j * length + t - kLinePrefetch) * D);
      }
      __m256i terms[D / 32];
      stepTerms<D>(cost + p * D, path[j], terms);
      const uint8_t* kept = buffer + (j * length + t) * D;
      // Every family but the rows has one pixel a row per line: y = t.
      uint8_t* out = plane.base + t * plane.rowStride + (p - static_cast<int64_t>(t) * W) * D;
      for (int b = 0; b < D / 32; ++b)
        streamOrStore(
            out + 32 * b,
            _mm256_add_epi8(terms[b], _mm256_load_si256(reinterpret_cast<const __m256i*>(kept + 32 * b))));
    }
  _mm_sfence();
}

// The groups of lines of one family (see walkTermLines) and the plane they write.
struct TermFamily {
  LineGeometry geometry;
  TermPlane plane;
  int group = 0;
  int64_t chunks = 0;
};

template <int D>
TermFamily termFamily(LineFamily family, TermPlane plane, const CpuAggregationWorkspace& ws)
{
  TermFamily f{LineGeometry(family, ws.width, ws.height), plane};
  // Up to about 320 KiB of the group's costs (its longest line's, one byte a disparity; the diagonals are at
  // most min(W, H) long): wider groups read more neighbouring pixels a step; at 640 x 480 x 128 five-line
  // groups measured faster than two-line ones, whose costs and forward terms would fit a core's 512 KiB.
  const int longest = family == LineFamily::kColumns ? ws.height : std::min(ws.width, ws.height);
  f.group = std::max(2, std::min(kMaxGroup, (320 << 10) / std::max(1, longest * D)));
  f.chunks = (f.geometry.lines + f.group - 1) / f.group;
  return f;
}

// The three families' groups in one launch: they read the costs and write planes of their own, so no
// worker waits for the end of one family before it starts on the next.
template <int D>
void termPasses(const uint8_t* cost, const TermFamily (&families)[3], CpuAggregationWorkspace& ws,
                int threads)
{
  const int64_t chunks = families[0].chunks + families[1].chunks + families[2].chunks;
  Quor::gpu::pool::ForEachChunk(chunks, threads, [&](int64_t c, int participant) {
    int f = 0;
    for (; c >= families[f].chunks; ++f) c -= families[f].chunks;
    const TermFamily& family = families[f];
    const int k0 = static_cast<int>(c) * family.group, n = std::min(family.group, family.geometry.lines - k0);
    walkTermLines<D>(cost, family.plane, ws, participant, family.geometry, k0, n);
  });
}

// Rows a chunk of the rows pass takes, when it also filters and checks them (see rowsOverPlanes).
constexpr int kRowBand = 8;

// The median's radius when the rows pass filters and checks the rows inside its bands itself, else -1. Then
// S need only be stored for the rows within the radius of a band's first or last row, whose medians read
// rows of the neighbouring bands. The worker keeps the sums of two rows, so radii up to 1.
inline int bandRadius(const RowWork* winners)
{
  if (winners == nullptr || winners->filters == nullptr || winners->filters->keepAggregated) return -1;
  const int r = (clampMedianSize(winners->filters->medianSize) - 1) / 2;
  return r <= 1 ? r : -1;
}

// Whether row y is left to the filters after the rows pass: its median window reaches another band.
inline bool bandEdge(int64_t y, int height, int radius)
{
  const int64_t y0 = y / kRowBand * kRowBand, y1 = std::min<int64_t>(height, y0 + kRowBand);
  return y - radius < y0 || y + radius >= y1;
}

// The rows, last: row y's path 0 forward, adding the planes' terms of the row into the worker's 16-bit row
// (read before S's row overwrites the two planes it holds), then path 4 backward, S = that + L'0 ... + 8 C.
// With a band radius r of 0 or 1, a chunk is a band of kRowBand rows walked in turn: once the winners of row
// y are in, the medians and the check of row y - r run (its neighbours' winners are then final), reading
// that row's S from the worker's copy; S is stored only for the rows left to the filters after the pass.
template <int D>
void rowsOverPlanes(const uint8_t* cost, uint16_t* aggregated, const uint8_t* antiPlane,
                    CpuAggregationWorkspace& ws, int threads, const RowWork* winners)
{
  const int W = ws.width, H = ws.height;
  const int64_t rowBytes = static_cast<int64_t>(W) * D;
  const int radius = bandRadius(winners);
  const bool inBands = radius >= 0;
  const int band = inBands ? kRowBand : 1;
  // The worker's group buffer holds at least four 16-bit rows: row y's sums are its row 1 + (y & 1), so that
  // the row before keeps its own while row y is walked.
  const auto sumsOf = [&](int participant, int64_t y) {
    return reinterpret_cast<uint16_t*>(ws.groupBuffer(participant)) + (1 + (y & 1)) * rowBytes;
  };
  const auto walkRow = [&](int64_t y, int participant) {
    const uint8_t* costRow = cost + y * rowBytes;
    uint16_t* sRow = aggregated + y * rowBytes;
    const uint8_t* columns = reinterpret_cast<const uint8_t*>(sRow);
    const uint8_t* diagonals = columns + rowBytes;
    const uint8_t* anti = antiPlane + y * rowBytes;
    const bool storeS = !inBands || bandEdge(y, H, radius);
    // The partial sums, 16 bits in the unpacked order (see stepPaths). The backward walk replaces each block
    // of them by the row's S: the winners read it from there, as the middle row of three buffer rows.
    uint16_t* partial = sumsOf(participant, y);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i weights = _mm256_set1_epi16(static_cast<short>(1 | (8 << 8)));  // bytes 1, 8
    const auto at = [](const uint8_t* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); };
    RowPath8<D> path;
    path.reset();
    for (int x = 0; x < W; ++x) {
      const int64_t p = static_cast<int64_t>(x) * D;
      __m256i terms[D / 32];
      stepTerms<D>(costRow + p, path, terms);
      for (int b = 0; b < D / 32; ++b) {
        const int64_t q = p + 32 * b;
        // Each plane's byte (at most 2 P2) and L'0 are added in 16 bits, two bytes a multiply-add.
        const __m256i d = at(diagonals + q), a = at(anti + q), col = at(columns + q);
        const __m256i low = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(d, a), ones),
                                             _mm256_maddubs_epi16(_mm256_unpacklo_epi8(col, terms[b]), ones));
        const __m256i high =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(d, a), ones),
                             _mm256_maddubs_epi16(_mm256_unpackhi_epi8(col, terms[b]), ones));
        _mm256_store_si256(reinterpret_cast<__m256i*>(partial + q), low);
        _mm256_store_si256(reinterpret_cast<__m256i*>(partial + q + 16), high);
      }
    }
    path.reset();
    for (int x = W - 1; x >= 0; --x) {
      const int64_t p = static_cast<int64_t>(x) * D;
      if (x >= kPrefetchAhead<D>)
        prefetchPixel<D>(costRow + p - kPrefetchAhead<D> * D, partial + p - kPrefetchAhead<D> * D);
      __m256i terms[D / 32];
      stepTerms<D>(costRow + p, path, terms);
      for (int b = 0; b < D / 32; ++b) {
        const int64_t q = p + 32 * b;
        const __m256i c = at(costRow + q);
        const __m256i low =
            _mm256_add_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(partial + q)),
                             _mm256_maddubs_epi16(_mm256_unpacklo_epi8(terms[b], c), weights));
        const __m256i high =
            _mm256_add_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(partial + q + 16)),
                             _mm256_maddubs_epi16(_mm256_unpackhi_epi8(terms[b], c), weights));
        const __m256i first = lowLanes(low, high);
        const __m256i second = highLanes(low, high);
        if (storeS) {
          streamOrStore(sRow + q, first);
          streamOrStore(sRow + q + 16, second);
        }
        if (winners != nullptr) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(partial + q), first);
          _mm256_store_si256(reinterpret_cast<__m256i*>(partial + q + 16), second);
        }
      }
    }
    if (storeS) _mm_sfence();
    // The row's winners from the worker's copy of its S, still in the cache. The winners of a row read that
    // row of S alone, so the copy is handed over as the middle row of a three-row image, the rest of the
    // worker's buffer around it: the vector loads may reach into the rows above and below, whose values they
    // leave aside (in an image's first and last rows the winners take a slower path that reads no further).
    if (winners != nullptr) {
      RowWork one = *winners;
      const int64_t shift = (y - 1) * W;
      if (y > 0) {
        one.dispLeft += shift;
        one.dispRight += shift;
        one.bestCost += shift;
        one.secondCost += shift;
        if (one.priorLeft != nullptr) one.priorLeft += shift;
        if (one.priorRight != nullptr) one.priorRight += shift;
      }
      for (int x0 = 0; x0 < W; x0 += 16)
        if (y > 0)
          one.winnersFrom(partial - rowBytes, W, 3, D, 1, x0);
        else
          one.winnersFrom(partial, W, 1, D, 0, x0);
    }
  };
  const int64_t bands = (H + band - 1) / band;
  // With a radius of 1, the rows at the edge between bands i and i + 1 (the last of band i, the first of
  // band i + 1) are filtered and checked by whichever worker finishes the second of the two bands, as
  // boundary i's count tells: no worker waits for another, and no pass over those rows follows.
  std::atomic<int>* finished = radius == 1 && bands > 1 ? ws.edgeCounters(bands - 1) : nullptr;
  Quor::gpu::pool::ForEachChunk(bands, threads, [&](int64_t c, int participant) {
    const int64_t y0 = c * band, y1 = std::min<int64_t>(H, y0 + band);
    for (int64_t y = y0; y < y1; ++y) {
      walkRow(y, participant);
      // Row t's medians read the winners of rows t - r .. t + r (r the median's radius), all of this band
      // when t is not among its first or last r rows; its check reads row t of S, which the worker keeps.
      const int64_t t = y - radius;
      if (inBands && t - radius >= y0 && t + radius < y1)
        winners->filterWithRow(sumsOf(participant, t), W, H, D, static_cast<int>(t));
    }
    if (radius != 1) return;
    // The edge rows read S from memory, where the walks stored it (and fenced).
    const auto finish = [&](int64_t t) { winners->filter(aggregated, W, H, D, static_cast<int>(t), false); };
    // The image's first and last rows need no other band (their windows end at the image), unless the last
    // band is a single row below another.
    if (c == 0) finish(y0);
    if (c + 1 == bands && y1 - y0 >= 2) finish(y1 - 1);
    if (c > 0 && finished[c - 1].fetch_add(1, std::memory_order_acq_rel) == 1) {
      finish(y0 - 1);
      finish(y0);
    }
    if (c + 1 < bands && finished[c].fetch_add(1, std::memory_order_acq_rel) == 1) {
      finish(y1 - 1);
      finish(y1);
    }
  });
}

// Every family on `threads` workers over the planes, the rows' winners with `last`; `first` (may be null):
// the costs, computed first.
template <int D>
void planePasses(const uint8_t* cost, uint16_t* aggregated, CpuAggregationWorkspace& ws, int threads,
                 const RowWork* first, const RowWork* last)
{
  const int64_t rowBytes = static_cast<int64_t>(ws.width) * D;
  uint8_t* s = reinterpret_cast<uint8_t*>(aggregated);
  uint8_t* anti = ws.termPlane();
  // The costs first, whole rows at a time (the columns' groups are too narrow for the cost rows' vectors),
  // streamed to memory: the families read them back from there anyway.
  if (first != nullptr && first->censusLeft != nullptr)
    Quor::gpu::pool::ForEachChunk(ws.height, threads, [&](int64_t y, int) {
      first->costs(ws.width, ws.height, D, static_cast<int>(y), 0, ws.width, true);
    });
  const TermFamily families[3] = {
      termFamily<D>(LineFamily::kColumns, TermPlane{s, 2 * rowBytes}, ws),
      termFamily<D>(LineFamily::kDiagonals, TermPlane{s + rowBytes, 2 * rowBytes}, ws),
      termFamily<D>(LineFamily::kAntiDiagonals, TermPlane{anti, rowBytes}, ws)};
  termPasses<D>(cost, families, ws, threads);
  rowsOverPlanes<D>(cost, aggregated, anti, ws, threads,
                    last != nullptr && last->dispLeft != nullptr ? last : nullptr);
}
#endif

// Every line of one family on `threads` workers. `work` (rows only, may be null): the costs of each row
// are computed just before its walk.
template <int D, class T, SMode kMode>
void familyPass(LineFamily family, const uint8_t* cost, uint16_t* aggregated, CpuAggregationWorkspace& ws,
                int threads, const RowWork* work)
{
  const LineGeometry g(family, ws.width, ws.height);
  const int group = groupSize(ws.lineLength, D);
  const int64_t chunks = (g.lines + group - 1) / group;
  Quor::gpu::pool::ForEachChunk(chunks, threads, [&](int64_t c, int participant) {
    const int k0 = static_cast<int>(c) * group, n = std::min(group, g.lines - k0);
    if (work != nullptr)
      for (int k = k0; k < k0 + n; ++k) work->costs(ws.width, ws.height, D, k, 0, ws.width);
    walkLines<D, T, kMode>(cost, aggregated, ws, participant, g, k0, n);
  });
}

template <int D, class T>
void linePasses(const uint8_t* cost, uint16_t* aggregated, bool overwrite, CpuAggregationWorkspace& ws,
                int threads, const RowWork* first)
{
  if (overwrite)
    familyPass<D, T, SMode::kStore>(LineFamily::kRows, cost, aggregated, ws, threads, first);
  else
    familyPass<D, T, SMode::kAdd>(LineFamily::kRows, cost, aggregated, ws, threads, first);
  for (LineFamily f : {LineFamily::kColumns, LineFamily::kDiagonals, LineFamily::kAntiDiagonals})
    familyPass<D, T, SMode::kAdd>(f, cost, aggregated, ws, threads, nullptr);
}

// Whether the passes with several workers select the winners themselves (those over the planes).
constexpr bool planesSelectWinners(bool narrow)
{
#if defined(__AVX2__)
  return narrow;
#else
  (void)narrow;
  return false;
#endif
}

int threadsFor(int width, int height)
{
  // No more workers than lines of the shortest family.
  return std::max(1, std::min(Quor::gpu::pool::LaunchParticipants(), std::min(width, height)));
}

// `first` is the row work of the first pass (the costs), `last` that of the last single-band sweep (the
// winners and the filters); with several threads the winners and the filters are left to the caller.
template <int D, class T>
void aggregateAll(const uint8_t* cost, uint16_t* aggregated, bool overwrite, CpuAggregationWorkspace& ws,
                  int threads, const RowWork* first = nullptr, const RowWork* last = nullptr)
{
  if (threads == 1) {
    // With 8-bit vectors, S between the two sweeps is in the unpacked order, and the first sweep adds all
    // eight C (see stepPaths).
    constexpr bool kSplit = sizeof(T) == 1 && kRowPathInRegisters;
    if (overwrite) {
      sweep<D, T, false, true, SMode::kStore, false, kSplit, kSplit ? 8 : -1>(cost, aggregated, ws, first);
      sweep<D, T, true, true, SMode::kAdd, kSplit, false, kSplit ? 0 : -1>(cost, aggregated, ws, last);
    } else {
      sweep<D, T, false, true, SMode::kAdd>(cost, aggregated, ws, first);
      sweep<D, T, true, true, SMode::kAdd>(cost, aggregated, ws, last);
    }
    return;
  }
#if defined(__AVX2__)
  if constexpr (sizeof(T) == 1) {
    if (overwrite) {
      planePasses<D>(cost, aggregated, ws, threads, first, last);
      return;
    }
  }
#endif
  linePasses<D, T>(cost, aggregated, overwrite, ws, threads, first);
}

// The workspace to use for a call: the caller's, or `local`, reshaped for the call and `threads` workers.
CpuAggregationWorkspace& workspaceFor(AggregationWorkspace* workspace,
                                      std::unique_ptr<CpuAggregationWorkspace>& local, int width, int height,
                                      int disparitySize, int threads, bool narrow)
{
  auto* ws = dynamic_cast<CpuAggregationWorkspace*>(workspace);
  if (ws == nullptr) {
    local = std::make_unique<CpuAggregationWorkspace>(width, height, disparitySize, threads);
    ws = local.get();
  }
  ws->reshape(width, height, disparitySize, threads, narrow ? 1 : 2);
  return *ws;
}

template <int D>
void aggregateWith(bool narrow, const uint8_t* cost, uint16_t* aggregated, bool overwrite,
                   CpuAggregationWorkspace& ws, int threads, const RowWork* first, const RowWork* last)
{
  if (narrow)
    aggregateAll<D, uint8_t>(cost, aggregated, overwrite, ws, threads, first, last);
  else
    aggregateAll<D, uint16_t>(cost, aggregated, overwrite, ws, threads, first, last);
}

}  // namespace

std::unique_ptr<AggregationWorkspace> createAggregationWorkspace(int width, int height, int disparitySize)
{
  return std::make_unique<CpuAggregationWorkspace>(width, height, disparitySize, threadsFor(width, height));
}

Status aggregate_path(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                      int path, Stream stream)
{
  if (disparitySize == 64)
    return generic::aggregate_path<64, false>(cost, aggregated, width, height, path, stream);
  if (disparitySize == 128)
    return generic::aggregate_path<128, false>(cost, aggregated, width, height, path, stream);
  return Quor::gpu::cudaErrorInvalidValue;
}

Status aggregate(const uint8_t* cost, uint16_t* aggregated, int width, int height, int disparitySize,
                 bool overwrite, AggregationWorkspace* workspace, const Stream*, int costBound)
{
  if (disparitySize != 64 && disparitySize != 128) return Quor::gpu::cudaErrorInvalidValue;
  if (width <= 0 || height <= 0) return Quor::gpu::cudaSuccess;
  const int threads = threadsFor(width, height);
  const bool narrow = costBound >= 0 && costBound <= kNarrowCostBound;
  std::unique_ptr<CpuAggregationWorkspace> local;
  CpuAggregationWorkspace& ws = workspaceFor(workspace, local, width, height, disparitySize, threads, narrow);
  if (disparitySize == 64)
    aggregateWith<64>(narrow, cost, aggregated, overwrite, ws, threads, nullptr, nullptr);
  else
    aggregateWith<128>(narrow, cost, aggregated, overwrite, ws, threads, nullptr, nullptr);
  return Quor::gpu::cudaSuccess;
}

Status semi_global_match(const uint64_t* censusLeft, const uint64_t* censusRight, const uint8_t* grayLeft,
                         const uint8_t* grayRight, uint8_t* cost, uint16_t* aggregated, float* dispLeft,
                         float* dispRight, float* bestCost, float* secondCost, int width, int height,
                         int disparitySize, const float* priorLeft, const float* priorRight,
                         AggregationWorkspace* workspace, const Stream*, const MatchFilters* filters,
                         const CensusInputs* censusInputs)
{
  if (disparitySize != 64 && disparitySize != 128) return Quor::gpu::cudaErrorInvalidValue;
  if (censusInputs != nullptr &&
      (censusInputs->censusLeft != censusLeft || censusInputs->censusRight != censusRight))
    return Quor::gpu::cudaErrorInvalidValue;
  if (width <= 0 || height <= 0) return Quor::gpu::cudaSuccess;
  const int threads = threadsFor(width, height);
  // Census costs are at most kCensusInvalidCost; AD-census costs reach 255.
  const bool narrow = grayLeft == nullptr || grayRight == nullptr;
  if (narrow) grayLeft = grayRight = nullptr;
  std::unique_ptr<CpuAggregationWorkspace> local;
  CpuAggregationWorkspace& ws = workspaceFor(workspace, local, width, height, disparitySize, threads, narrow);
  RowWork first, last;
  first.censusLeft = censusLeft;
  first.censusRight = censusRight;
  first.censusInputs = censusInputs;
  first.grayLeft = grayLeft;
  first.grayRight = grayRight;
  first.cost = cost;
  last.dispLeft = dispLeft;
  last.dispRight = dispRight;
  last.bestCost = bestCost;
  last.secondCost = secondCost;
  last.priorLeft = priorLeft;
  last.priorRight = priorRight;
  last.filters = filters;
  if (disparitySize == 64)
    aggregateWith<64>(narrow, cost, aggregated, true, ws, threads, &first, &last);
  else
    aggregateWith<128>(narrow, cost, aggregated, true, ws, threads, &first, &last);
  if (threads == 1) return Quor::gpu::cudaSuccess;
  Status s = Quor::gpu::cudaSuccess;
  if (!planesSelectWinners(narrow))
    s = winner_takes_all(dispLeft, dispRight, bestCost, secondCost, aggregated, width, height, disparitySize,
                         priorLeft, priorRight, Stream());
  if (s != Quor::gpu::cudaSuccess || filters == nullptr) return s;
    // The medians and the check in one pass over the rows, once every row's winners are there (a row's
    // medians read the rows beside it): one point where the workers wait instead of three. When the rows pass
    // works in bands, it has filtered and checked every row itself.
#if defined(__AVX2__)
  const int radius = planesSelectWinners(narrow) ? bandRadius(&last) : -1;
  if (radius == 0 || radius == 1) return s;
#endif
  Quor::gpu::pool::ForEachChunk(height, threads, [&](int64_t y, int) {
    last.filter(aggregated, width, height, disparitySize, static_cast<int>(y), false);
  });
  return s;
}

}  // namespace cpu
}  // namespace details
}  // namespace sgm
