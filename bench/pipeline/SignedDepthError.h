// Signed error of depth maps against a ground truth: depth minus truth, and the disparity the depth
// implies minus the true disparity, mean and median, binned by true depth (0.5 m), by the angle of the
// pixel's ray from the optical axis (centre against border of the field) and by the fractional part of
// the true disparity; and the share of measured disparities by their fractional part (an even spread has
// 10 % in each; peaks show the sub-pixel fit locking onto some fractions).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// One number of groundtruth/scene.json, found by its key (the first occurrence after `after`).
inline double sceneValue(const std::string& text, const std::string& key, const std::string& after = "")
{
  const size_t from = after.empty() ? 0 : text.find("\"" + after + "\"");
  if (from == std::string::npos) return NAN;
  const size_t at = text.find("\"" + key + "\"", from);
  if (at == std::string::npos) return NAN;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? NAN : std::strtod(text.c_str() + colon + 1, nullptr);
}

// Signed errors of one bin: exact sums for the mean, fine histograms for the median.
struct SignedBin {
  static constexpr int kSteps = 8000;
  static constexpr double kDepthStep = 0.01;       // cm, range +-40 cm
  static constexpr double kDisparityStep = 0.001;  // px, range +-4 px
  size_t count = 0;
  double depthSum = 0, disparitySum = 0;
  std::vector<uint32_t> depthHist = std::vector<uint32_t>(kSteps),
                        disparityHist = std::vector<uint32_t>(kSteps);

  static int slot(double v, double step)
  {
    return std::clamp(int(std::floor(v / step)) + kSteps / 2, 0, kSteps - 1);
  }
  void add(double depthErr, double disparityErr)
  {
    ++count;
    depthSum += depthErr, disparitySum += disparityErr;
    ++depthHist[size_t(slot(depthErr, kDepthStep))];
    ++disparityHist[size_t(slot(disparityErr, kDisparityStep))];
  }
  // The q-quantile (the ends of the range hold everything beyond them).
  static double quantileOf(const std::vector<uint32_t>& h, size_t n, double step, double q)
  {
    size_t seen = 0;
    for (int k = 0; k < kSteps; ++k)
      if (double(seen += h[size_t(k)]) >= q * double(n)) return (k - kSteps / 2 + 0.5) * step;
    return NAN;
  }
  void print(const char* label) const
  {
    if (!count) return std::printf("    %-26s      0 px\n", label), void();
    std::printf(
        "    %-26s %8zu px  depth mean %+6.2f median %+6.2f (p10 %+6.2f p90 %+6.2f) cm  disparity mean "
        "%+7.3f "
        "median %+7.3f px\n",
        label, count, depthSum / double(count), quantileOf(depthHist, count, kDepthStep, 0.5),
        quantileOf(depthHist, count, kDepthStep, 0.1), quantileOf(depthHist, count, kDepthStep, 0.9),
        disparitySum / double(count), quantileOf(disparityHist, count, kDisparityStep, 0.5));
  }
};

struct SignedErrors {
  SignedErrors(int width_, int pixels_) : width(width_), pixels(pixels_) {}
  int width, pixels;
  double fb = 0;                     // focal length x baseline, pixels x centimetres
  double cx = 0, cy = 0, focal = 0;  // the depth window's principal point and focal length
  SignedBin all;
  // byDepthFixed: only pixels whose true disparity lies within 0.05 of a whole or a half pixel, where
  // the sub-pixel fit gives the same value whatever it locks onto.
  std::vector<SignedBin> byDepth = std::vector<SignedBin>(10), byDepthFixed = std::vector<SignedBin>(10),
                         byAngle = std::vector<SignedBin>(4), byFraction = std::vector<SignedBin>(10);
  // Rows: the top and bottom tenth of the map against the rest (semi-global paths that start at a border
  // have no history there, so slanted surfaces come out differently at the borders).
  std::vector<SignedBin> byRow = std::vector<SignedBin>(3);
  std::vector<size_t> measuredFraction = std::vector<size_t>(10);

  void add(const std::vector<float>& depthCm, const std::vector<float>& truth)
  {
    for (int i = 0; i < pixels; ++i) {
      if (truth[size_t(i)] <= 0.0f || depthCm[size_t(i)] <= 0.0f) continue;
      const double z = 100.0 * truth[size_t(i)], zm = depthCm[size_t(i)];
      const double d = fb / z, dm = fb / zm;
      const double ed = zm - z, edisp = dm - d;
      all.add(ed, edisp);
      byDepth[size_t(std::min(9, int(z / 50.0)))].add(ed, edisp);
      const double half = 2.0 * d - std::floor(2.0 * d);
      if (half < 0.1 || half > 0.9) byDepthFixed[size_t(std::min(9, int(z / 50.0)))].add(ed, edisp);
      const double u = (i % width) - cx, v = (i / width) - cy;
      const double angle = std::atan(std::sqrt(u * u + v * v) / focal) * 180.0 / M_PI;
      byAngle[size_t(angle < 20 ? 0 : angle < 35 ? 1 : angle < 45 ? 2 : 3)].add(ed, edisp);
      const int row = i / width, rows = pixels / width;
      byRow[size_t(row < rows / 10 ? 0 : row >= rows - rows / 10 ? 2 : 1)].add(ed, edisp);
      byFraction[size_t(std::min(9, int((d - std::floor(d)) * 10.0)))].add(ed, edisp);
      ++measuredFraction[size_t(std::min(9, int((dm - std::floor(dm)) * 10.0)))];
    }
  }
  void print() const
  {
    std::printf("  signed error (depth - truth; disparity from the depth - true disparity):\n");
    all.print("all");
    char label[32];
    for (size_t k = 0; k < byDepth.size(); ++k) {
      std::snprintf(label, sizeof label, "z %.1f-%.1f m", 0.5 * double(k),
                    k == 9 ? 99.0 : 0.5 * double(k + 1));
      byDepth[k].print(label);
    }
    for (size_t k = 0; k < byDepthFixed.size(); ++k) {
      std::snprintf(label, sizeof label, "z %.1f-%.1f m, d at 0 or .5", 0.5 * double(k),
                    k == 9 ? 99.0 : 0.5 * double(k + 1));
      byDepthFixed[k].print(label);
    }
    const char* angles[] = {"ray < 20 deg", "ray 20-35", "ray 35-45", "ray >= 45"};
    for (size_t k = 0; k < byAngle.size(); ++k) byAngle[k].print(angles[k]);
    const char* rows[] = {"top tenth of rows", "middle rows", "bottom tenth of rows"};
    for (size_t k = 0; k < byRow.size(); ++k) byRow[k].print(rows[k]);
    for (size_t k = 0; k < byFraction.size(); ++k) {
      std::snprintf(label, sizeof label, "frac %.1f-%.1f", 0.1 * double(k), 0.1 * double(k + 1));
      byFraction[k].print(label);
    }
    size_t n = 0;
    for (size_t c : measuredFraction) n += c;
    std::printf("    measured disparities by fractional part (share):");
    for (size_t c : measuredFraction) std::printf(" %.3f", n ? double(c) / double(n) : 0.0);
    std::printf("\n");
  }
};
