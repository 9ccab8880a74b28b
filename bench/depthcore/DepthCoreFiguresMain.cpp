// The figures of DepthCore through its C interface, one line per engine type x refine off/on x input:
//
// - on the recording maker's ground-truth rectified views (the depth window, 640 x 480 at column 254, row
//   134): the share of pixels with a distance, and the distance error against the ground-truth depth in
//   centimetres (median and 90th percentile over the pixels with a distance);
// - on the real pairs of the test data (cropped to multiples of 4): the share of pixels with a disparity,
//   and bad-2 (error above 2 pixels) over the valid pixels with ground truth, and over every pixel with
//   ground truth counting a pixel without disparity as bad.
//
// Refine on runs each pair three times and keeps the last map, so the three-frame temporal merge holds
// only that pair and the figures are those of the hole filling. Then, on one static view of the recording
// with independent sensor noise in every frame, the frame-to-frame change of the output: refine off,
// refine on with the merge (each frame once) and refine on without it (each frame three times, so the
// merge only sees the frame itself).
//
//   depthcore_figures [--recording DIR] [--testdata DIR] [--frames N] [--threads T] [--noise SIGMA]
//                     [--signed TYPE]
//
// --signed TYPE prints only the signed error (SignedDepthError.h) of engine type TYPE on the recording's
// frames in their order, refine off and on: the library alone on ideal rectified views, to set against
// the same figures of the host's path (bench_host_pipeline), whose views come through the undistortion.
//
// Without --recording a recording of N frames (default 4) is made in a temporary folder and removed
// afterwards.
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DepthCoreFigures.h"
#include "SignedDepthError.h"

namespace {

using depthcorefig::quantile;
using depthcorefig::Session;
using depthcorefig::View;

const char* onOff(bool v) { return v ? "on " : "off"; }

int recordingLines(const depthcorefig::Recording& rec)
{
  int failures = 0;
  for (unsigned type = 0; type <= 3; ++type)
    for (bool refine : {false, true}) {
      const View& first = rec.frames.front().view;
      Session session(type, refine, first.width, first.height, rec.focal, rec.baselineMetres, 1);
      std::vector<double> errors;
      size_t pixels = 0, valid = 0;
      std::vector<float> map;
      bool ok = session.ok();
      for (const depthcorefig::RecordingFrame& frame : rec.frames) {
        if (!ok) break;
        ok = refine ? session.processStatic(frame.view, 3, &map) : session.process(frame.view, &map);
        for (size_t i = 0; ok && i < map.size(); ++i) {
          ++pixels;
          if (!(map[i] > 0.0f)) continue;
          ++valid;
          if (frame.depth[i] > 0.0f) errors.push_back(100.0 * std::fabs(map[i] - frame.depth[i]));
        }
      }
      if (!ok) {
        std::printf("recording        type %u refine %s  FAILED\n", type, onOff(refine));
        ++failures;
        continue;
      }
      const double median = quantile(errors, 0.5), p90 = quantile(errors, 0.9);
      std::printf(
          "recording        %dx%d type %u refine %s  valid %5.1f%%  distance error median %6.2f cm  "
          "p90 %7.2f cm  (%zu frames)\n",
          first.width, first.height, type, onOff(refine), 100.0 * valid / pixels, median, p90,
          rec.frames.size());
    }
  return failures;
}

int realPairLines(const std::vector<depthcorefig::RealPair>& pairs)
{
  int failures = 0;
  for (const depthcorefig::RealPair& p : pairs)
    for (unsigned type = 0; type <= 3; ++type)
      for (bool refine : {false, true}) {
        // The focal length and baseline only matter for distances; the map here is disparities.
        Session session(type, refine, p.view.width, p.view.height, 1000.0, 0.1, 0);
        std::vector<float> map;
        const bool ok =
            session.ok() && (refine ? session.processStatic(p.view, 3, &map) : session.process(p.view, &map));
        if (!ok) {
          std::printf("%-16s type %u refine %s  FAILED\n", p.name.c_str(), type, onOff(refine));
          ++failures;
          continue;
        }
        size_t valid = 0, known = 0, knownValid = 0, badValid = 0;
        for (size_t i = 0; i < map.size(); ++i) {
          const bool has = map[i] >= 0.0f;
          valid += has;
          if (!(p.truth[i] > 0.0f)) continue;
          ++known;
          if (!has) continue;
          ++knownValid;
          badValid += std::fabs(map[i] - p.truth[i]) > 2.0f;
        }
        const size_t badAll = badValid + (known - knownValid);
        std::printf(
            "%-16s %dx%d truth<=%5.1f type %u refine %s  valid %5.1f%%  bad-2 %5.2f%% of valid  "
            "%5.2f%% of all\n",
            p.name.c_str(), p.view.width, p.view.height, p.truthMax, type, onOff(refine),
            100.0 * valid / map.size(), 100.0 * badValid / std::max<size_t>(knownValid, 1),
            100.0 * badAll / std::max<size_t>(known, 1));
      }
  return failures;
}

struct Change {
  double meanAbs;  // mean |change| in pixels over the pixels valid in both of two consecutive maps
  double flips;    // share of pixels valid in one of two consecutive maps only
  double density;  // mean share of valid pixels
};

Change change(const std::vector<std::vector<float>>& maps)
{
  double sum = 0.0, flips = 0.0, density = 0.0;
  size_t both = 0;
  for (size_t f = 0; f < maps.size(); ++f) {
    const std::vector<float>& b = maps[f];
    size_t valid = 0;
    for (float v : b) valid += v >= 0.0f;
    density += static_cast<double>(valid) / b.size();
    if (f == 0) continue;
    const std::vector<float>& a = maps[f - 1];
    size_t flipped = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const bool va = a[i] >= 0.0f, vb = b[i] >= 0.0f;
      if (va && vb) {
        sum += std::fabs(a[i] - b[i]);
        ++both;
      } else if (va != vb) {
        ++flipped;
      }
    }
    flips += static_cast<double>(flipped) / a.size();
  }
  const double steps = static_cast<double>(maps.size() - 1);
  return {both ? sum / both : 0.0, flips / steps, density / maps.size()};
}

int temporalLines(const depthcorefig::Recording& rec, double sigma)
{
  // Two warm-up frames fill the merge's ring, then eight outputs (seven changes) are compared.
  constexpr int kWarmUp = 2, kCompared = 8;
  const View& clean = rec.frames.front().view;
  std::vector<View> frames;
  for (int i = 0; i < kWarmUp + kCompared; ++i)
    frames.push_back(depthcorefig::withNoise(clean, sigma, 100 + i));
  int failures = 0;
  for (unsigned type = 0; type <= 3; ++type) {
    // mode 0: refine off; 1: refine on, each frame once (merge on); 2: refine on, each frame three times.
    Change c[3];
    bool ok = true;
    for (int mode = 0; mode < 3 && ok; ++mode) {
      Session session(type, mode != 0, clean.width, clean.height, rec.focal, rec.baselineMetres, 0);
      ok = session.ok();
      std::vector<std::vector<float>> maps;
      std::vector<float> map;
      for (size_t f = 0; ok && f < frames.size(); ++f) {
        ok = session.processStatic(frames[f], mode == 2 ? 3 : 1, &map);
        if (static_cast<int>(f) >= kWarmUp) maps.push_back(map);
      }
      if (ok) c[mode] = change(maps);
    }
    if (!ok) {
      std::printf("temporal         type %u  FAILED\n", type);
      ++failures;
      continue;
    }
    std::printf(
        "temporal         type %u  static view, noise sigma %.1f, %d changes: mean |change| of the "
        "disparity (px) / pixels switching valid-invalid / valid share:  refine off %.3f / %.2f%% / "
        "%.1f%%  refine on, merge off %.3f / %.2f%% / %.1f%%  refine on, merge on %.3f / %.2f%% / "
        "%.1f%%\n",
        type, sigma, kCompared - 1, c[0].meanAbs, 100.0 * c[0].flips, 100.0 * c[0].density, c[2].meanAbs,
        100.0 * c[2].flips, 100.0 * c[2].density, c[1].meanAbs, 100.0 * c[1].flips, 100.0 * c[1].density);
  }
  return failures;
}

int signedLines(const depthcorefig::Recording& rec, unsigned type)
{
  int failures = 0;
  for (bool refine : {false, true}) {
    const View& first = rec.frames.front().view;
    Session session(type, refine, first.width, first.height, rec.focal, rec.baselineMetres, 1);
    SignedErrors errors(first.width, first.width * first.height);
    errors.focal = rec.focal;
    errors.fb = rec.focal * rec.baselineMetres * 100.0;
    errors.cx = rec.cx;
    errors.cy = rec.cy;
    std::vector<float> map;
    bool ok = session.ok();
    for (const depthcorefig::RecordingFrame& frame : rec.frames) {
      if (!(ok = ok && session.process(frame.view, &map))) break;
      for (float& v : map) v = v > 0.0f ? 100.0f * v : -1.0f;
      errors.add(map, frame.depth);
    }
    std::printf("recording        type %u refine %s  %zu frames\n", type, onOff(refine), rec.frames.size());
    if (!ok) {
      std::printf("  FAILED\n");
      ++failures;
      continue;
    }
    errors.print();
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv)
{
  std::string recordingFolder, testdata = QUOR_TESTDATA_DIR;
  int frames = 4, threads = 8;
  double sigma = 2.0;
  int signedType = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--recording")
      recordingFolder = value;
    else if (key == "--testdata")
      testdata = value;
    else if (key == "--frames")
      frames = std::max(1, std::atoi(value.c_str()));
    else if (key == "--threads")
      threads = std::max(1, std::atoi(value.c_str()));
    else if (key == "--noise")
      sigma = std::atof(value.c_str());
    else if (key == "--signed")
      signedType = std::atoi(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  omp_set_num_threads(threads);

  std::string message;
  std::filesystem::path made;
  if (recordingFolder.empty()) {
    made = std::filesystem::temp_directory_path() / ("depthcore_figures_" + std::to_string(getpid()));
    recordingFolder = made.string();
    if (!depthcorefig::makeRecording(recordingFolder, frames, &message)) {
      std::fprintf(stderr, "recording: %s\n", message.c_str());
      return 1;
    }
  }
  depthcorefig::Recording rec;
  const bool haveRecording = depthcorefig::readRecording(recordingFolder, frames, &rec, &message);
  if (!haveRecording) std::fprintf(stderr, "recording: %s\n", message.c_str());
  if (signedType >= 0) {
    const int failures = haveRecording ? signedLines(rec, unsigned(signedType)) : 1;
    if (!made.empty()) std::filesystem::remove_all(made);
    return failures == 0 ? 0 : 1;
  }
  std::vector<depthcorefig::RealPair> pairs;
  const bool havePairs = depthcorefig::readRealPairs(testdata, &pairs, &message);
  if (!havePairs) std::fprintf(stderr, "real pairs: %s\n", message.c_str());

  std::printf("DepthCore figures, %d threads\n", threads);
  const auto start = std::chrono::steady_clock::now();
  int failures = (haveRecording ? 0 : 1) + (havePairs ? 0 : 1);
  if (haveRecording) failures += recordingLines(rec);
  if (havePairs) failures += realPairLines(pairs);
  if (haveRecording) failures += temporalLines(rec, sigma);
  std::printf("(%.1f s)\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!made.empty()) std::filesystem::remove_all(made);
  return failures == 0 ? 0 : 1;
}
