// What the DepthCore figures tool and benchmark share: the inputs (the recording maker's rectified views
// with their ground-truth depth, and the real pairs of the test data with their ground-truth disparity)
// as four-byte pixels, and one DepthCore session run through the exported C interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace depthcorefig {

// A rectified pair of four-byte pixels (red, green, blue, fourth byte), rows packed.
struct View {
  int width = 0, height = 0;
  std::vector<uint8_t> left, right;
};

struct RecordingFrame {
  View view;                 // the depth window of the rectified views
  std::vector<float> depth;  // z of the left view's depth window in metres, 0 where nothing is seen
};

struct Recording {
  double focal = 0.0;           // rectified focal length, pixels
  double baselineMetres = 0.0;  // distance between the rectified cameras
  double cx = 0.0, cy = 0.0;    // the rectified principal point in the depth window's pixels
  std::vector<RecordingFrame> frames;
};

// Writes a recording of `frames` frames with every kind of ground truth into `folder`.
bool makeRecording(const std::string& folder, int frames, std::string* message);

// Reads the first `frames` frames of a recording's ground truth: the rectified views cropped to the depth
// window and the window's depth. false with a message when a file is missing or has the wrong size.
bool readRecording(const std::string& folder, int frames, Recording* recording, std::string* message);

struct RealPair {
  std::string name;
  View view;                 // cropped to multiples of 4 (the two-level engine's need)
  std::vector<float> truth;  // disparity in pixels, 0 where unknown
  double truthMax = 0.0;
};

// The real pairs of the test data: cones, reindeer and kitti2015-000046.
bool readRealPairs(const std::string& testdata, std::vector<RealPair>* pairs, std::string* message);

// The view with independent Gaussian noise of `sigma` grey levels on every colour byte of both images.
View withNoise(const View& view, double sigma, uint32_t seed);

// One DepthCore initialisation (host images, the library's own log object) that is turned off again when
// the session ends. Only one session may exist at a time: the library has one process-wide state.
class Session {
public:
  // outputType 0 disparity, 1 distance (in the unit of `baseline`).
  Session(unsigned engineType, bool refine, int width, int height, double focal, double baseline,
          unsigned outputType = 0);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return m_ok; }
  // Runs one frame; the map is width x height floats, -1 where invalid. Returns false when
  // DepthCore_Process fails.
  bool process(const View& view, std::vector<float>* map);
  // Runs the frame `repeats` times and keeps the last map: with 3 the temporal merge's ring holds only
  // this frame, so the merge changes nothing (a static view after the merge has settled).
  bool processStatic(const View& view, int repeats, std::vector<float>* map);

private:
  bool m_ok = false;
  int m_width, m_height;
};

// Quantile q (0..1) of the values (sorted in place); NaN when empty.
double quantile(std::vector<double>& values, double q);

}  // namespace depthcorefig
