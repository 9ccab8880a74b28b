/*
 * Prepares inputs for DepthCore and runs it on them. A generated recording or the real image pairs
 * are read from disk, cropped and repacked as tight four-byte pixels in a View, with the matching
 * ground truth beside it as floats. withNoise() can derive a disturbed copy of such a View, and a
 * Session of exactly the same size turns it into a float map. The loaders report failure by their
 * return value, and what they filled before the failure stays in the output argument.
 */
#include "DepthCoreFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

#include <json/json.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "DepthCore.h"
#include "RecordingMaker.h"

namespace depthcorefig {

namespace {

bool readFile(const std::string& path, size_t bytes, void* destination, std::string* message)
{
  // Opening at the end makes tellg() give the file size, which must match exactly before anything
  // is written to the destination; seekg(0) then goes back for the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *message = "cannot open " + path;
    return false;
  }
  if (static_cast<size_t>(in.tellg()) != bytes) {
    *message = path + " has " + std::to_string(static_cast<long long>(in.tellg())) + " bytes, expected " +
               std::to_string(bytes);
    return false;
  }
  in.seekg(0);
  in.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(in);
}

std::string frameName(int i)
{
  // Pads with zeros to six digits, so frame 7 is 000007.
  char name[16];
  std::snprintf(name, sizeof(name), "%06d", i);
  return name;
}

// The window (x, y, w, h) of a w0-wide image of four-byte pixels.
std::vector<uint8_t> cropRgba(const std::vector<uint8_t>& image, int w0, int x, int y, int w, int h)
{
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  // Copies row by row because the source rows are w0 pixels wide and the output rows only w. With
  // w0 = 10, x = 2 and y = 1 the first row starts at byte (1 * 10 + 2) * 4 = 48. No bounds are
  // checked here, so the caller must pass a window inside the image.
  for (int r = 0; r < h; ++r)
    std::copy_n(image.begin() + (static_cast<size_t>(y + r) * w0 + x) * 4, static_cast<size_t>(w) * 4,
                out.begin() + static_cast<size_t>(r) * w * 4);
  return out;
}

std::vector<uint8_t> toRgba(const cv::Mat& bgr)
{
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  // cvtColor allocates rgba afresh without row gaps, so total() * 4 bytes from data cover the
  // whole image. The added fourth byte is 255.
  return std::vector<uint8_t>(rgba.data, rgba.data + rgba.total() * 4);
}

}  // namespace

bool makeRecording(const std::string& folder, int frames, std::string* message)
{
  quorrec::RecordingOptions options;
  options.folder = folder;
  options.frameCount = frames;
  const quorrec::RecordingResult result = quorrec::MakeRecording(options);
  *message = result.message;
  return result.ok;
}

bool readRecording(const std::string& folder, int frames, Recording* recording, std::string* message)
{
  const std::string truth = folder + "/groundtruth/";
  std::ifstream sceneFile(truth + "scene.json");
  Json::Value scene;
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!sceneFile || !Json::parseFromStream(reader, sceneFile, &scene, &errors)) {
    *message = "cannot read " + truth + "scene.json " + errors;
    return false;
  }
  const Json::Value& rect = scene["rectified"];
  const Json::Value& window = scene["depth_window"];
  if (!rect.isObject() || !window.isObject()) {
    *message = "scene.json has no rectified cameras or depth window";
    return false;
  }
  const int rw = rect["width"].asInt(), rh = rect["height"].asInt();
  const int wx = window["x"].asInt(), wy = window["y"].asInt();
  const int ww = window["width"].asInt(), wh = window["height"].asInt();
  // cropRgba() relies on this check: a window reaching past the view would make it read outside
  // the image or wrap into the next row. Missing JSON numbers read as 0, so an absent width or
  // height is refused here too.
  if (wx < 0 || wy < 0 || wx + ww > rw || wy + wh > rh || ww <= 0 || wh <= 0) {
    *message = "the depth window does not lie inside the rectified view";
    return false;
  }
  recording->focal = rect["focal"].asDouble();
  recording->baselineMetres = rect["baseline_mm"].asDouble() / 1000.0;
  // Cropping moves the pixel origin but not the scale, so only the principal point shifts and the
  // focal length stays. A cx of 400 with a window starting at x = 80 becomes 320.
  recording->cx = rect["cx"].asDouble() - wx;
  recording->cy = rect["cy"].asDouble() - wy;
  recording->frames.clear();
  // One buffer for the whole rectified view, overwritten by the left and then the right image of
  // each frame; its size is also the exact file size demanded of both.
  std::vector<uint8_t> full(static_cast<size_t>(rw) * rh * 4);
  for (int i = 0; i < frames; ++i) {
    RecordingFrame frame;
    frame.view.width = ww;
    frame.view.height = wh;
    const std::string name = frameName(i);
    if (!readFile(truth + "rect_left/" + name + ".rgba", full.size(), full.data(), message)) return false;
    frame.view.left = cropRgba(full, rw, wx, wy, ww, wh);
    if (!readFile(truth + "rect_right/" + name + ".rgba", full.size(), full.data(), message)) return false;
    frame.view.right = cropRgba(full, rw, wx, wy, ww, wh);
    frame.depth.resize(static_cast<size_t>(ww) * wh);
    // Unlike the two colour images, the depth file already covers just the window, so it is read
    // straight into place without a crop.
    if (!readFile(truth + "rect_depth/" + name + ".f32", frame.depth.size() * sizeof(float),
                  frame.depth.data(), message))
      return false;
    recording->frames.push_back(std::move(frame));
  }
  return true;
}

bool readRealPairs(const std::string& testdata, std::vector<RealPair>* pairs, std::string* message)
{
  struct PairFiles {
    const char* name;
    const char* left;
    const char* right;
    const char* truth;
    double scale;  // ground truth value per pixel of disparity
  };
  const PairFiles files[] = {
      {"cones", "im2.png", "im6.png", "disp2.png", 4.0},
      {"reindeer", "view1.png", "view5.png", "disp1.png", 2.0},
      {"kitti2015-000046", "image_2.png", "image_3.png", "disp_occ_0.png", 256.0},
  };
  pairs->clear();
  for (const PairFiles& s : files) {
    const std::string dir = testdata + "/stereo/" + s.name + "/";
    const cv::Mat left = cv::imread(dir + s.left, cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread(dir + s.right, cv::IMREAD_COLOR);
    const cv::Mat truthRaw = cv::imread(dir + s.truth, cv::IMREAD_UNCHANGED);
    // The same crop rectangle is applied to all three images below, so their sizes must agree.
    if (left.empty() || right.empty() || truthRaw.empty() || left.size() != right.size() ||
        left.size() != truthRaw.size()) {
      *message = "cannot read the pair in " + dir;
      return false;
    }
    // Clearing the two low bits rounds down to a multiple of 4: 1242 x 375 becomes 1240 x 372.
    // Only right columns and bottom rows go, equally in both views, so the disparities keep their
    // values.
    const cv::Rect crop(0, 0, left.cols & ~3, left.rows & ~3);
    RealPair p;
    p.name = s.name;
    p.view.width = crop.width;
    p.view.height = crop.height;
    p.view.left = toRgba(left(crop).clone());
    p.view.right = toRgba(right(crop).clone());
    cv::Mat truth;
    // A stored 100 at scale 4 becomes 25 pixels, and 0 stays 0, the mark for unknown.
    // IMREAD_UNCHANGED above keeps 16-bit files at full depth, which the scale of 256 needs.
    truthRaw(crop).convertTo(truth, CV_32F, 1.0 / s.scale);
    cv::minMaxLoc(truth, nullptr, &p.truthMax);
    p.truth.assign(truth.ptr<float>(0), truth.ptr<float>(0) + truth.total());
    pairs->push_back(std::move(p));
  }
  return true;
}

View withNoise(const View& view, double sigma, uint32_t seed)
{
  View out = view;
  // A single generator runs through the left image and then the right, so the two get different
  // noise, while the same seed repeats the result in the same build. normal_distribution requires
  // sigma above 0.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (std::vector<uint8_t>* image : {&out.left, &out.right})
    for (size_t i = 0; i < image->size(); ++i) {
      // The fourth byte of each pixel is kept and uses up no random number.
      if (i % 4 == 3) continue;
      // Rounded and clamped before the cast, since converting a double outside 0..255 to uint8_t
      // is undefined: 250 with noise 9.3 gives 259 and is stored as 255.
      const double v = std::round((*image)[i] + noise(rng));
      (*image)[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return out;
}

Session::Session(unsigned engineType, bool refine, int width, int height, double focal, double baseline,
                 unsigned outputType)
    : m_width(width), m_height(height)
{
  // On failure m_ok keeps its default false, and process() then refuses each frame.
  if (DepthCore_Initialization(nullptr, outputType, focal, baseline, width, height, 0, engineType) !=
      DEPTHCORE_OK)
    return;
  // The steps run in this order and stop at the first failure. The refine flag is read back, so
  // ok() also means that the library reports the requested setting.
  m_ok = DepthCore_TurnOn() == DEPTHCORE_OK && DepthCore_SetRefineFlag(refine) == DEPTHCORE_OK &&
         DepthCore_GetRefineFlag() == refine;
}

Session::~Session() { DepthCore_TurnOff(); }

bool Session::process(const View& view, std::vector<float>* map)
{
  // The library receives bare pointers without sizes, so a view must have the size given at
  // initialisation.
  if (!m_ok || view.width != m_width || view.height != m_height) return false;
  // Refilled with NaN before each frame, so a pixel the library leaves unwritten cannot pass for a
  // value of the previous frame; NaN also fails a test such as v >= 0.
  map->assign(static_cast<size_t>(m_width) * m_height, std::numeric_limits<float>::quiet_NaN());
  void* destination = map->data();
  return DepthCore_Process(view.left.data(), view.right.data(), &destination, nullptr, nullptr, 0) ==
         DEPTHCORE_OK;
}

bool Session::processStatic(const View& view, int repeats, std::vector<float>* map)
{
  // Stops at the first failing run. With repeats at 0 nothing runs, the map stays as it was and
  // the result is true.
  for (int i = 0; i < repeats; ++i)
    if (!process(view, map)) return false;
  return true;
}

double quantile(std::vector<double>& values, double q)
{
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Takes the nearest rank without interpolating: for five values, q = 0.5 gives index 2, the
  // median, and q = 0.9 gives int(4.1) = 4, the largest.
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  // Places only element k at its sorted position, with no larger value before it and no smaller
  // one after; the rest of the caller's vector is reordered but not fully sorted.
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

}  // namespace depthcorefig
