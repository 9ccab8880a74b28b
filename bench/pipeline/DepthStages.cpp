// Where the depth error comes from, stage by stage, on the images the host's depth module gets.
//
// First the host's path: the see-through and the depth module through the exported QuorKX_* functions
// (mesh on or off as asked), replaying a recording paced at 30 frames a second; the depth window of each
// distinct camera frame is kept (both images, as the depth module crops them) with the published depth
// map of that frame. Then, for each kept frame in order, the depth engine's steps run one by one on those
// images through the library's own launchers, with the parameters of depth case 1 (128 disparities, the
// refine path) and of case 0 (the two-level engine, 64 disparities), and every stage's map is set against
// the recording's ground truth (groundtruth/rect_depth):
//   raw      winner-takes-all with its sub-pixel fit
//   median   the plain median of both raw maps
//   checked  the left-right check
//   refined  (case 1) the superpixel path's result combined with the checked map; its pixels split into
//            those the check kept and those filled into the check's holes
//   final    the full-size guided filter: what the module publishes
// The frames kept are the recording's frames first .. first + frames - 1 (every run sees the same ones, so
// that runs can be set against each other; the replay loops over the recording until all have come).
// Each stage: share of the ground truth's pixels with a depth, median and 90th percentile of the absolute
// error (cm), share of its depths more than 10 cm off, by region (occluded in the right image, near a
// depth edge, near the border or within the disparity range's left band, low texture, the rest) and, for
// the final map, by true depth. The final map is also set against the published map of the same frame
// (the staged path is the module's when the two agree), and the guided filter is run a second time into a
// fresh buffer to count the pixels where the published value is an earlier frame's (the filter keeps its
// buffer's content where it has no answer).
//
//   depth_stages --recording <folder> [--frames 60] [--mesh 1] [--merge 0|1] [--fit 0|1|2] [--views truth]
//                [--refine 0|1] [--first 10]
//                [--strict-check 1] [--signed 1] [--peer 1] [--dump <folder>]
//
// --merge 1 runs the refine path's three-frame merge on every frame (the module merges only while the head
// stands still; the recordings move it all the time), to weigh what the merge does while the head moves.
// --fit 1 or 2 redoes the winners' sub-pixel step with the equiangular or the parabola fit in place of the
// engine's sine fit (everything after it unchanged), to weigh what the sine fit costs.
// --strict-check 1 runs the left-right check as it runs without a guided filter (every pixel that fails it
// becomes a hole) where the engine, filtering, keeps a failing pixel unless it is both more than 2 pixels
// off its right match and of confidence below 1.
// --refine 0 runs case 1 without its refine path (radius 7 on the checked map).
// --signed 1 adds the signed error tables (depth and disparity bias by depth, ray angle, rows and
// fractional part) of the raw, checked, refined and final maps.
// --peer 1 also runs OpenCV's semi-global block matcher (3WAY, 128 disparities, block 5, as the depth
// benchmark sets it) on the same images: the same error tables for a matcher that shares none of our
// code, to tell the matching's nature from a fault of ours.
// --dump <folder> writes every stage's map of every kept frame as distances (cm, -1 where none) to
// <folder>/case0|case1/<stage>/NNNNNN.f32 (stages raw, median, checked, refined, final) and the peer's to
// <folder>/peer/disparity/: for depth_edges.py, or fused by recon_fusion_check --variants given.
// --views truth runs the steps on the recording's own rectified views of the same frames (rendered with the
// rectified cameras: a perfect undistortion) in place of the undistortion module's images.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DepthKernels.h"
#include "DepthProcessState.h"
#include "HoleFilling.h"
#include "HostFrames.h"
#include "QuorKX_API.h"
#include "SignedDepthError.h"
#include "StereoSGM.h"
#include "StereoSGMBuffers.h"
#include "SuperpixelSegmenter.h"
#include "WinnerTakesAllKernels.h"
#include "quorgpu/Memory.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int W = 640, H = 480, P = W * H;
constexpr int kSourceWidth = 1150, kCropColumn = 254, kCropRow = 134;

namespace d = sgm::details;
using d::Stream;

struct Captured {
  std::vector<uint8_t> left, right;  // the depth window, four bytes a pixel
  std::vector<float> published;      // the module's depth map of this frame (cm), empty if none came
};

std::mutex g_mutex;
std::map<uint32_t, Captured> g_frames;
size_t g_wanted = 60;
uint32_t g_first = 10;
// --dump: each stage's map of each frame as distances (cm, -1 where none), <dir>/case<k>/<stage>/NNNNNN.f32.
std::string g_dumpDir;
std::string g_dumpCase;
uint32_t g_dumpFrame = 0;

void dumpMap(const char* stage, const float* disparity, double fbCm)
{
  if (g_dumpDir.empty()) return;
  const std::string dir = g_dumpDir + "/" + g_dumpCase + "/" + stage;
  std::filesystem::create_directories(dir);
  std::vector<float> cm(P);
  for (int i = 0; i < P; ++i) cm[i] = disparity[i] >= 1.0f ? float(fbCm / disparity[i]) : -1.0f;
  char name[32];
  std::snprintf(name, sizeof name, "/%06u.f32", g_dumpFrame);
  std::ofstream(dir + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(cm.data()), std::streamsize(cm.size() * sizeof(float)));
}

void cropWindow(const void* image, std::vector<uint8_t>& window)
{
  window.resize(size_t(P) * 4);
  const auto* source =
      static_cast<const uint8_t*>(image) + (size_t(kCropRow) * kSourceWidth + kCropColumn) * 4;
  for (int r = 0; r < H; ++r)
    std::memcpy(window.data() + size_t(r) * W * 4, source + size_t(r) * kSourceWidth * 4, size_t(W) * 4);
}

void onSeeThrough(int frame)
{
  const uint32_t index = frameElement<uint32_t>(frame, SeeThroughElement_MetadataALeft);
  void *left = nullptr, *right = nullptr;
  if (QuorKX_GetPointer(frame, SeeThroughElement_LeftUndistorted, &left) != 0 ||
      QuorKX_GetPointer(frame, SeeThroughElement_RightUndistorted, &right) != 0 || !left || !right)
    return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index < g_first || index >= g_first + g_wanted || g_frames.count(index)) return;
  Captured& c = g_frames[index];
  cropWindow(left, c.left);
  cropWindow(right, c.right);
}

void onDepth(int frame)
{
  const uint32_t index = frameElement<uint32_t>(frame, DepthElement_MetadataA);
  void* p = nullptr;
  if (QuorKX_GetPointer(frame, DepthElement_Depth, &p) != 0 || !p) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_frames.find(index);
  if (it != g_frames.end() && it->second.published.empty())
    it->second.published.assign(static_cast<const float*>(p), static_cast<const float*>(p) + P);
}

// ---- error statistics -----------------------------------------------------------------------------------

enum Region { kOccluded, kEdge, kBorder, kLowTexture, kPlain, kRegions };
const char* const kRegionNames[kRegions] = {"occluded", "depth edge", "border/left band", "low texture",
                                            "rest"};

struct Errors {
  size_t truth = 0;
  std::vector<float> abs;  // cm
  void add(double e) { abs.push_back(float(std::fabs(e))); }
  static double quantile(std::vector<float> v, double q)
  {
    if (v.empty()) return NAN;
    const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
  }
  void print(const char* label) const
  {
    size_t bad = 0;
    for (float e : abs) bad += e > 10.0f;
    std::printf(
        "      %-22s truth %8zu  with depth %5.1f %%  median %6.2f  p90 %7.2f cm  >10 cm %5.1f %%"
        " (%5.2f %% of the truth)\n",
        label, truth, truth ? 100.0 * double(abs.size()) / double(truth) : 0.0, quantile(abs, 0.5),
        quantile(abs, 0.9), abs.empty() ? 0.0 : 100.0 * double(bad) / double(abs.size()),
        truth ? 100.0 * double(bad) / double(truth) : 0.0);
  }
};

struct StageErrors {
  Errors all, byRegion[kRegions];
};

// The region of each pixel from the ground truth (z, metres) and the left gray image.
std::vector<uint8_t> regions(const std::vector<float>& z, const uint8_t* gray, double fbMetres, int D)
{
  std::vector<uint8_t> r(P, kPlain);
  std::vector<float> disp(P, 0.0f);
  for (int i = 0; i < P; ++i) disp[i] = z[i] > 0 ? float(fbMetres / z[i]) : 0.0f;
  // Occluded: a pixel further right lands at or left of this pixel's place in the right image.
  std::vector<uint8_t> occluded(P, 0);
  for (int y = 0; y < H; ++y) {
    float minRight = 1e9f;
    for (int x = W - 1; x >= 0; --x) {
      const int i = y * W + x;
      if (z[i] <= 0) continue;
      const float at = float(x) - disp[i];
      if (at > minRight + 0.5f) occluded[i] = 1;
      minRight = std::min(minRight, at);
    }
  }
  // Depth edges: a 4-neighbour more than 5 % nearer or farther, dilated by 3 pixels.
  std::vector<uint8_t> edge(P, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      if (z[i] <= 0) continue;
      const int n[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (const auto& o : n) {
        const int xx = x + o[0], yy = y + o[1];
        if (xx < 0 || yy < 0 || xx >= W || yy >= H) continue;
        const float zz = z[yy * W + xx];
        if (zz <= 0 || std::fabs(zz - z[i]) > 0.05f * z[i]) edge[i] = 1;
      }
    }
  std::vector<uint8_t> nearEdge(P, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (!edge[y * W + x]) continue;
      for (int yy = std::max(0, y - 3); yy <= std::min(H - 1, y + 3); ++yy)
        for (int xx = std::max(0, x - 3); xx <= std::min(W - 1, x + 3); ++xx) nearEdge[yy * W + xx] = 1;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      double sum = 0, sum2 = 0;
      int n = 0;
      bool dark = false;
      for (int yy = std::max(0, y - 3); yy <= std::min(H - 1, y + 3); ++yy)
        for (int xx = std::max(0, x - 3); xx <= std::min(W - 1, x + 3); ++xx) {
          const double g = gray[yy * W + xx];
          dark |= g == 0;
          sum += g, sum2 += g * g, ++n;
        }
      const double var = sum2 / n - (sum / n) * (sum / n);
      const bool border = x < 16 || y < 16 || x >= W - 16 || y >= H - 16 || float(x) < disp[i] + 2 ||
                          disp[i] > float(D - 2) || dark;
      if (occluded[i])
        r[i] = kOccluded;
      else if (nearEdge[i])
        r[i] = kEdge;
      else if (border)
        r[i] = kBorder;
      else if (var < 9.0)
        r[i] = kLowTexture;
    }
  return r;
}

void addStage(StageErrors& s, const float* disparity, const std::vector<float>& z,
              const std::vector<uint8_t>& r, double fbCm, const std::vector<uint8_t>* only = nullptr,
              uint8_t onlyValue = 1)
{
  for (int i = 0; i < P; ++i) {
    if (z[i] <= 0) continue;
    if (only && (*only)[i] != onlyValue) continue;
    ++s.all.truth, ++s.byRegion[r[i]].truth;
    const float v = disparity[i];
    if (!(v >= 1.0f)) continue;
    const double e = fbCm / v - 100.0 * z[i];
    s.all.add(e), s.byRegion[r[i]].add(e);
  }
}

// The signed errors of a disparity map (full-resolution pixels, below 1 a hole).
void addSigned(SignedErrors& s, const float* disparity, const std::vector<float>& z, double fbCm)
{
  std::vector<float> depthCm(P, -1.0f);
  for (int i = 0; i < P; ++i)
    if (disparity[i] >= 1.0f) depthCm[size_t(i)] = float(fbCm / disparity[i]);
  s.add(depthCm, z);
}

void printStage(const char* name, const StageErrors& s)
{
  std::printf("    %s\n", name);
  s.all.print("all");
  for (int k = 0; k < kRegions; ++k) s.byRegion[k].print(kRegionNames[k]);
}

// ---- the engine's steps ---------------------------------------------------------------------------------

struct Settings {
  int D, radius;
  float confidence, tolerance;
  bool twoLevel, refine;
};

template <class T>
struct DeviceArray {
  T* p = nullptr;
  explicit DeviceArray(size_t n, int fill = 0)
  {
    if (Quor::gpu::Malloc(&p, n * sizeof(T)) != Quor::gpu::cudaSuccess) std::abort();
    std::memset(p, fill, n * sizeof(T));
  }
  ~DeviceArray() { Quor::gpu::Free(p); }
};

void check(Quor::gpu::Status s)
{
  if (s != Quor::gpu::cudaSuccess) {
    std::fprintf(stderr, "launch failed: %d\n", int(s));
    std::exit(1);
  }
}

// The sub-pixel step of the winners redone from the aggregated costs with another fit, to weigh the
// engine's sine fit: 1 equiangular (V-shaped costs), 2 parabola. The winner and the uniqueness test stay.
float refit(float raw, const uint16_t* s, int64_t stride, int lo, int hi, int fit)
{
  if (!(raw >= 0.0f)) return raw;
  const int lower = int(std::floor(raw)), upper = int(std::ceil(raw));
  auto cost = [&](int d) { return int(s[d * stride]); };
  const int d1 = (upper <= hi && cost(upper) < cost(lower)) ? upper : lower;
  if (d1 - 1 < lo || d1 + 1 > hi) return float(d1);
  const int a = cost(d1 - 1) - cost(d1), b = cost(d1 + 1) - cost(d1);
  if (fit == 1) return float(d1) + float(a - b) / (2.0f * float(std::max(a, b)));
  return a + b > 0 ? float(d1) + float(a - b) / (2.0f * float(a + b)) : float(d1);
}

template <int D>
void refitAll(float* left, float* right, const uint16_t* aggregated, const float* priorL, const float* priorR,
              int fit)
{
#pragma omp parallel for
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int64_t p = int64_t(y) * W + x;
      int lo, hi;
      d::candidateRange<D>(priorL, p, lo, hi);
      left[p] = refit(left[p], aggregated + p * D, 1, lo, hi, fit);
      d::candidateRange<D>(priorR, p, lo, hi);
      hi = std::min(hi, W - 1 - x);
      right[p] = refit(right[p], aggregated + p * D, D + 1, lo, hi, fit);
    }
}

class StagedEngine {
public:
  StagedEngine(const Settings& s, double focal, double baselineCm, bool mergeAlways, int fit, bool strict,
               const SignedErrors& signedTemplate)
      : rawSigned(signedTemplate),
        checkedSigned(signedTemplate),
        refinedSigned(signedTemplate),
        outSigned(signedTemplate),
        m_s(s),
        m_fbCm(focal * baselineCm),
        m_mergeAlways(mergeAlways),
        m_fit(fit),
        m_strict(strict),
        m_grayL(P),
        m_grayR(P),
        m_fresh(P),
        m_priorL(P),
        m_priorR(P),
        m_halfL(P / 4),
        m_halfR(P / 4)
  {
    m_b.allocate(W, H, s.D, (P / 4) / 100);
    if (s.refine) {
      m_segmenter = std::make_unique<sgm::SuperpixelSegmenter>();
      m_segmenter->Initialize(W / 2, H / 2, 10, 0, 50.0f, 5);
    }
    if (s.twoLevel) {
      // The coarse layer as the two-level engine builds it: half size, twice the tolerance.
      sgm::StereoSGM::Builder coarse(sgm::SizeConfig{W / 2, H / 2, s.D},
                                     sgm::InoutConfig{8, 32, 3, sgm::OUTPUT_DISPARITY});
      coarse.setGuidedFilterSizeLayer0(s.radius)
          .setConfidenceValue(s.confidence)
          .setTolerance(2.0f * s.tolerance)
          .setGeneralized(true)
          .setADCensus(false)
          .setRefineFlag(false)
          .setMedianFilterSize(3)
          .setLayer(0)
          .setHalfResFlag(true)
          .setCameraParameter(sgm::CameraParameter{baselineCm, focal});
      m_coarse = std::make_unique<sgm::StereoSGM>(coarse);
    }
  }
  ~StagedEngine() { m_b.release(); }

  void dumpStage(const char* stage, const float* disparity) const { dumpMap(stage, disparity, m_fbCm); }

  // One frame; `headStill`: the module would merge this frame with its history.
  void run(const Captured& c, const std::vector<float>& z, bool headStill)
  {
    sgm::StereoSGMBuffers& b = m_b;
    check(d::bgr_to_gray(c.left.data(), m_grayL.p, W, H, Stream()));
    check(d::bgr_to_gray(c.right.data(), m_grayR.p, W, H, Stream()));
    const float *priorL = nullptr, *priorR = nullptr;
    if (m_s.twoLevel) {
      check(d::downscale_gaussian(m_halfL.p, m_grayL.p, W, H, Stream()));
      check(d::downscale_gaussian(m_halfR.p, m_grayR.p, W, H, Stream()));
      void *coarseL = nullptr, *coarseR = nullptr;
      m_coarse->execute(m_halfL.p, m_halfR.p, &coarseL, nullptr, nullptr, const_cast<uint8_t*>(c.left.data()),
                        0);
      m_coarse->GetDepthDisparityRight(&coarseR, true);
      check(d::upscale_linear(m_priorL.p, static_cast<const float*>(coarseL), W, H, Stream()));
      check(d::upscale_linear(m_priorR.p, static_cast<const float*>(coarseR), W, H, Stream()));
      priorL = m_priorL.p, priorR = m_priorR.p;
    }
    const std::vector<uint8_t> r = regions(z, m_grayL.p, m_fbCm / 100.0, m_s.D);

    // Matching, with the aggregated costs kept for the check.
    d::CensusInputs census;
    census.grayLeft = m_grayL.p;
    census.grayRight = m_grayR.p;
    census.censusLeft = b.censusLeft;
    census.censusRight = b.censusRight;
    census.generalized = true;
    check(d::semi_global_match(b.censusLeft, b.censusRight, nullptr, nullptr, b.matchingCost, b.aggregated,
                               b.rawLeft, b.rawRight, b.bestCost, b.secondCost, W, H, m_s.D, priorL, priorR,
                               b.aggregation.get(), b.streams, nullptr, &census));
    if (m_fit == 1 || m_fit == 2) {
      if (m_s.D == 64)
        refitAll<64>(b.rawLeft, b.rawRight, b.aggregated, priorL, priorR, m_fit);
      else
        refitAll<128>(b.rawLeft, b.rawRight, b.aggregated, priorL, priorR, m_fit);
    }
    addStage(raw, b.rawLeft, z, r, m_fbCm);
    dumpStage("raw", b.rawLeft);
    if (withSigned) addSigned(rawSigned, b.rawLeft, z, m_fbCm);
    check(d::median_filter(b.rawLeft, b.dispLeft, W, H, 3, Stream()));
    check(d::median_filter(b.rawRight, b.dispRight, W, H, 3, Stream()));
    addStage(median, b.dispLeft, z, r, m_fbCm);
    dumpStage("median", b.dispLeft);
    check(d::check_consistency(b.dispLeft, b.dispRight, b.aggregated, b.bestCost, b.secondCost, b.confidence,
                               m_grayL.p, W, H, m_s.D, m_s.confidence, m_s.radius > 0 && !m_strict, 0,
                               Stream()));
    addStage(checked, b.dispLeft, z, r, m_fbCm);
    dumpStage("checked", b.dispLeft);
    if (withSigned) addSigned(checkedSigned, b.dispLeft, z, m_fbCm);

    const float* guidedConfidence = b.confidence;
    int radius = m_s.radius;
    if (m_s.refine) {
      std::vector<uint8_t> hole(P);
      for (int i = 0; i < P; ++i) hole[i] = !(b.dispLeft[i] >= 1.0f);
      check(d::downscale_gaussian_8UC3(b.halfColour, c.left.data(), W, H, Stream()));
      m_segmenter->Segment(b.halfColour, Stream());
      d::depthProcessState().temporalMerge = m_mergeAlways || headStill;
      d::RefineInputs in{W, H, m_s.D, 3, m_s.tolerance, m_s.confidence, m_grayL.p, b.dispLeft, b.confidence};
      guidedConfidence = d::refineSuperpixels(b, *m_segmenter, in);
      radius = 7;
      addStage(refinedKept, b.dispLeft, z, r, m_fbCm, &hole, 0);
      dumpStage("refined", b.dispLeft);
      addStage(refinedFilled, b.dispLeft, z, r, m_fbCm, &hole, 1);
      if (withSigned) addSigned(refinedSigned, b.dispLeft, z, m_fbCm);
      m_lastHole = hole;
    }
    if (radius > 0) {
      check(d::fill_map(m_fresh.p, -1.0f, P, Stream()));
      check(d::guided_filter(m_fresh.p, b.dispLeft, m_grayL.p, guidedConfidence, W, H, radius, m_s.tolerance,
                             m_s.confidence, b.guidedScratch, Stream()));
      check(d::guided_filter(b.guided, b.dispLeft, m_grayL.p, guidedConfidence, W, H, radius, m_s.tolerance,
                             m_s.confidence, b.guidedScratch, Stream()));
      for (int i = 0; i < P; ++i)
        if (b.guided[i] != m_fresh.p[i] && b.guided[i] >= 1.0f) ++stalePixels;
      m_final = b.guided;
    } else {
      m_final = b.dispLeft;
    }
    addStage(out, m_final, z, r, m_fbCm);
    dumpStage("final", m_final);
    if (withSigned) addSigned(outSigned, m_final, z, m_fbCm);
    {
      Errors frame;
      for (int i = 0; i < P; ++i)
        if (z[i] > 0 && m_final[i] >= 1.0f) frame.add(m_fbCm / m_final[i] - 100.0 * z[i]);
      if (!frame.abs.empty()) frameMedians.push_back(float(Errors::quantile(frame.abs, 0.5)));
    }
    if (m_s.refine) {
      addStage(outKept, m_final, z, r, m_fbCm, &m_lastHole, 0);
      addStage(outFilled, m_final, z, r, m_fbCm, &m_lastHole, 1);
    }
    for (int i = 0; i < P; ++i) {
      if (z[i] <= 0 || !(m_final[i] >= 1.0f)) continue;
      const double e = std::fabs(m_fbCm / m_final[i] - 100.0 * z[i]);
      byDepth[std::min(size_t(z[i] / 0.5), byDepth.size() - 1)].add(e);
      byDepth[std::min(size_t(z[i] / 0.5), byDepth.size() - 1)].truth++;
    }
    // Against the published map of this frame.
    if (!c.published.empty()) {
      ++publishedFrames;
      for (int i = 0; i < P; ++i) {
        const float ours = m_final[i] >= 1.0f ? float(m_fbCm / m_final[i]) : -1.0f;
        const float theirs = c.published[i];
        if ((ours < 0 && theirs < 0) || std::fabs(ours - theirs) <= 1e-3f * std::max(1.0f, theirs))
          ++samePixels;
        ++comparedPixels;
      }
    }
    ++frames;
  }

  void print(const char* title) const
  {
    std::printf("  %s: %zu frames\n", title, frames);
    printStage("raw (winner-takes-all, sub-pixel)", raw);
    printStage("median", median);
    printStage("checked (left-right check)", checked);
    if (m_s.refine) {
      printStage("refined, pixels the check kept", refinedKept);
      printStage("refined, pixels filled into the check's holes", refinedFilled);
    }
    printStage("final (guided filter, published)", out);
    if (m_s.refine) {
      printStage("final, pixels the check kept", outKept);
      printStage("final, pixels filled into the check's holes", outFilled);
    }
    std::printf("    final: median over frames of the frame's median error %.3f cm\n",
                Errors::quantile(frameMedians, 0.5));
    std::printf("    final by true depth (0.5 m bins):\n");
    for (size_t k = 0; k < byDepth.size(); ++k) {
      if (byDepth[k].abs.empty()) continue;
      char label[32];
      std::snprintf(label, sizeof label, "%.1f-%.1f m", 0.5 * double(k), 0.5 * double(k + 1));
      byDepth[k].print(label);
    }
    std::printf(
        "    final pixels holding an earlier frame's value (guided filter without an answer): %.4f %%\n",
        frames ? 100.0 * double(stalePixels) / (double(frames) * P) : 0.0);
    if (comparedPixels)
      std::printf(
          "    staged final against the module's published maps: %zu frames, %.3f %% of pixels agree\n",
          publishedFrames, 100.0 * double(samePixels) / double(comparedPixels));
    if (withSigned) {
      std::printf("    raw:\n");
      rawSigned.print();
      std::printf("    checked:\n");
      checkedSigned.print();
      if (m_s.refine) {
        std::printf("    refined:\n");
        refinedSigned.print();
      }
      std::printf("    final:\n");
      outSigned.print();
    }
  }

  bool withSigned = false;
  SignedErrors rawSigned, checkedSigned, refinedSigned, outSigned;

  StageErrors raw, median, checked, refinedKept, refinedFilled, out, outKept, outFilled;
  std::vector<Errors> byDepth = std::vector<Errors>(12);
  std::vector<float> frameMedians;
  size_t stalePixels = 0, frames = 0, publishedFrames = 0, samePixels = 0, comparedPixels = 0;

private:
  Settings m_s;
  double m_fbCm;
  bool m_mergeAlways;
  int m_fit;
  bool m_strict;
  sgm::StereoSGMBuffers m_b;
  std::unique_ptr<sgm::SuperpixelSegmenter> m_segmenter;
  std::unique_ptr<sgm::StereoSGM> m_coarse;
  DeviceArray<uint8_t> m_grayL, m_grayR;
  DeviceArray<float> m_fresh, m_priorL, m_priorR;
  DeviceArray<uint8_t> m_halfL, m_halfR;
  const float* m_final = nullptr;
  std::vector<uint8_t> m_lastHole;
};

// The recording's own rectified view of a frame (groundtruth/rect_left or rect_right, raw RGBA), cut to the
// depth window: what a perfect undistortion gives.
bool readTruthView(const std::string& folder, const char* side, long index, std::vector<uint8_t>& window)
{
  char name[32];
  std::snprintf(name, sizeof name, "%06ld.rgba", index);
  std::ifstream in(folder + "/groundtruth/" + side + "/" + name, std::ios::binary);
  std::vector<uint8_t> image(size_t(kSourceWidth) * 750 * 4);
  in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  if (!in) return false;
  cropWindow(image.data(), window);
  return true;
}

// The head stands still over the last three frames (close to the module's rule: every pose element within
// a millimetre of both earlier frames').
bool headStill(const std::vector<float>& poses, uint32_t index)
{
  if (index < 2 || (index + 1) * 12 > poses.size()) return false;
  for (uint32_t back = 1; back <= 2; ++back)
    for (int k = 0; k < 12; ++k)
      if (std::fabs(poses[index * 12 + k] - poses[(index - back) * 12 + k]) > 1e-3f) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recording;
  int mesh = 1, merge = 0, fit = 0, refine = 1, strict = 0, withSigned = 0, peer = 0;
  bool truthViews = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--recording") recording = argv[i + 1];
    if (key == "--frames") g_wanted = size_t(std::max(1, std::atoi(argv[i + 1])));
    if (key == "--first") g_first = uint32_t(std::max(0, std::atoi(argv[i + 1])));
    if (key == "--mesh") mesh = std::atoi(argv[i + 1]);
    if (key == "--merge") merge = std::atoi(argv[i + 1]);
    if (key == "--fit") fit = std::atoi(argv[i + 1]);
    if (key == "--refine") refine = std::atoi(argv[i + 1]);
    if (key == "--strict-check") strict = std::atoi(argv[i + 1]);
    if (key == "--signed") withSigned = std::atoi(argv[i + 1]);
    if (key == "--peer") peer = std::atoi(argv[i + 1]);
    if (key == "--dump") g_dumpDir = argv[i + 1];
    if (key == "--views") truthViews = std::string(argv[i + 1]) == "truth";
  }
  if (recording.empty()) {
    std::fprintf(stderr, "usage: %s --recording <folder> [--frames N] [--mesh 0|1] [--merge 0|1]\n", argv[0]);
    return 2;
  }
  std::ifstream sceneFile(recording + "/groundtruth/scene.json");
  const std::string scene((std::istreambuf_iterator<char>(sceneFile)), std::istreambuf_iterator<char>());
  const double focal = sceneValue(scene, "focal", "rectified");
  const double baselineCm = 0.1 * sceneValue(scene, "baseline_mm", "rectified");
  if (!(focal > 0) || !(baselineCm > 0)) {
    std::fprintf(stderr, "no rectified cameras in %s/groundtruth/scene.json\n", recording.c_str());
    return 1;
  }

  // The host's path, paced at 30 frames a second.
  setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);
  setenv("QUORKX_VR_FRAME_RATE", "30", 1);
  int seeThrough = -1, depth = -1;
  if (!startDepthPipeline(recording, seeThrough, depth)) return 1;
  if (mesh) QuorKX_SetCommandBool(depth, DepthCommand_Mesh, true);
  // Frames kept only once the mesh command's case change has had its time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  QuorKX_RegisterCallback(depth, CallbackType_FrameData, reinterpret_cast<void*>(&onDepth));
  QuorKX_RegisterCallback(seeThrough, CallbackType_FrameData, reinterpret_cast<void*>(&onSeeThrough));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_frames.size() >= g_wanted) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frames' depth
  QuorKX_Stop();

  std::ifstream posesFile(recording + "/poses.bin", std::ios::binary | std::ios::ate);
  std::vector<float> poses(posesFile ? size_t(posesFile.tellg()) / sizeof(float) : 0);
  posesFile.seekg(0);
  posesFile.read(reinterpret_cast<char*>(poses.data()), std::streamsize(poses.size() * sizeof(float)));

  std::lock_guard<std::mutex> lock(g_mutex);
  if (truthViews)
    for (auto& [index, c] : g_frames)
      if (!readTruthView(recording, "rect_left", long(index), c.left) ||
          !readTruthView(recording, "rect_right", long(index), c.right)) {
        std::fprintf(stderr, "no raw rectified views (groundtruth/rect_left, .rgba) for frame %u\n", index);
        return 1;
      }
  std::printf(
      "depth_stages: %zu frames of %s (mesh %d on the host's path), focal %.3f px, baseline %.3f cm%s%s%s\n",
      g_frames.size(), recording.c_str(), mesh, focal, baselineCm,
      truthViews ? ", on the recording's rectified views" : "",
      merge ? ", refine path merging on every frame" : "",
      fit == 1   ? ", equiangular sub-pixel fit"
      : fit == 2 ? ", parabola sub-pixel fit"
                 : "");
  SignedErrors signedTemplate(W, P);
  signedTemplate.focal = focal;
  signedTemplate.fb = focal * baselineCm;
  signedTemplate.cx = sceneValue(scene, "cx", "rectified") - sceneValue(scene, "x", "depth_window");
  signedTemplate.cy = sceneValue(scene, "cy", "rectified") - sceneValue(scene, "y", "depth_window");
  const Settings cases[2] = {{64, 5, 0.05f, 2.0f, true, false}, {128, 7, 0.05f, 5.0f, false, refine != 0}};
  for (int k : {1, 0}) {
    StagedEngine engine(cases[k], focal, baselineCm, merge != 0, fit, strict != 0, signedTemplate);
    engine.withSigned = withSigned != 0;
    for (auto& [index, c] : g_frames) {
      const std::vector<float> z = readRectDepth(recording, long(index), P);
      if (z.empty()) continue;
      Captured view = c;
      if (mesh != (k == 1)) view.published.clear();  // the host ran the other case
      g_dumpCase = "case" + std::to_string(k);
      g_dumpFrame = index;
      engine.run(view, z, headStill(poses, index));
    }
    engine.print(k == 1 ? (refine ? "case 1 (mesh on: 128 disparities, refine path)"
                                  : "case 1 without the refine path (128 disparities)")
                        : "case 0 (mesh off: two-level, 64)");
  }
  if (peer) {
    const int block = 5;
    cv::Ptr<cv::StereoSGBM> matcher =
        cv::StereoSGBM::create(0, 128, block, 8 * block * block, 32 * block * block, 1, 0, 10, 100, 2,
                               cv::StereoSGBM::MODE_SGBM_3WAY);
    StageErrors peerErrors;
    SignedErrors peerSigned(signedTemplate);
    std::vector<float> disparity(P);
    for (auto& [index, c] : g_frames) {
      const std::vector<float> z = readRectDepth(recording, long(index), P);
      if (z.empty()) continue;
      cv::Mat left, right, raw;
      cv::cvtColor(cv::Mat(H, W, CV_8UC4, c.left.data()), left, cv::COLOR_RGBA2GRAY);
      cv::cvtColor(cv::Mat(H, W, CV_8UC4, c.right.data()), right, cv::COLOR_RGBA2GRAY);
      matcher->compute(left, right, raw);
      for (int i = 0; i < P; ++i) {
        const int16_t v = raw.ptr<int16_t>()[i];
        disparity[size_t(i)] = v < 0 ? -1.0f : float(v) / 16.0f;
      }
      std::vector<uint8_t> gray(P);
      std::memcpy(gray.data(), left.data, size_t(P));
      addStage(peerErrors, disparity.data(), z, regions(z, gray.data(), focal * baselineCm / 100.0, 128),
               focal * baselineCm);
      addSigned(peerSigned, disparity.data(), z, focal * baselineCm);
      g_dumpCase = "peer";
      g_dumpFrame = index;
      dumpMap("disparity", disparity.data(), focal * baselineCm);
    }
    std::printf("  peer: OpenCV semi-global block matching (3WAY, 128 disparities, block 5)\n");
    printStage("disparity", peerErrors);
    peerSigned.print();
  }
  return 0;
}
