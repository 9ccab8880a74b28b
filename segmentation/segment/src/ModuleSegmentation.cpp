// The five exports over the one process-wide engine. Nothing throws out of them.
#include "ModuleSegmentation.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "SegmentationEngine.h"
#include "TessaroLog.h"
#include "quorcore/FileRead.h"

namespace {

// Owned here: Initialise replaces it and TurnOff deletes it. The exports take no lock, so the
// caller must not let two of them overlap.
SegmentationEngine* g_engine = nullptr;

void Log(TessaroLogSystem* log, const std::string& message)
{
  log->DispatchInfo(0, message, Tessaro_Log::KXLogLevel_3);
}

std::string ModelFolder(const std::string& root, int type)
{
  switch (type) {
    case 0:
      return root + "/model/sceneSemantic/";
    case 1:
      return root + "/model/human/";
    case 2:
      return root + "/model/hands/";
    default:
      return root;
  }
}

// A model's symbol text is a few hundred kilobytes and its parameters some hundred megabytes; the
// predictor takes at most 2^31 - 1 parameter bytes.
constexpr size_t kSymbolFileLimit = size_t(16) << 20;
// 2^30 stays below 2^31 - 1, so the cast of the size to int in CreatePredictor cannot overflow.
constexpr size_t kParamFileLimit = size_t(1) << 30;

// The whole file, or false when it cannot be opened or read, is not a regular file (a device or a pipe
// would be read without end) or is larger than its kind can be; why goes to the log.
bool ReadFile(TessaroLogSystem* log, const std::string& path, size_t limit, std::string& bytes)
{
  const Quor::FileReadStatus status = Quor::ReadRegularFile(path, limit, bytes);
  if (status == Quor::FileReadStatus::Read) return true;
  // A file that cannot be opened gets no line here; Initialise logs both paths whichever read
  // fails.
  if (status != Quor::FileReadStatus::CannotOpen)
    Log(log, "model file refused: " + path + " " + Quor::FileReadReason(status, limit));
  return false;
}

// Checks the arguments first, and a refusal there (6, 1, 4 or 3) leaves an earlier engine in use.
// Once that engine is deleted there is no way back: 8 for an unreadable file or 7 from the
// predictor leaves the new engine not ready, and Process answers 5 until an initialisation
// succeeds.
int Initialise(TessaroLogSystem* log, uint16_t deviceType, int sizing, uint16_t outputWidth,
               uint16_t outputHeight, int customNormalisation, const std::string& modelRoot,
               uint16_t inputWidth, uint16_t inputHeight, const float mean[3], const float deviation[3],
               int outputMode, int optionMode, int modelType, int targetLabel, float threshold,
               float overlayWeight)
{
  if (customNormalisation > 1) return 6;
  const std::string folder = ModelFolder(modelRoot, modelType);
  Log(log, "model path : " + folder);
  std::string symbolFile, paramFile;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::absolute(folder, ec);
  if (!ec) {
    // The error_code overloads end the loop on a failure instead of throwing, and a path still
    // empty then gives 1. With two files of one extension the last one visited wins, in an order
    // the library leaves open, so the folder should hold one of each.
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      // The dot is sought in the whole path: net.params gives params, while dir.v1/net gives
      // v1/net, which matches neither extension.
      const size_t dot = path.rfind('.');
      const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
      if (extension == "params") paramFile = path;
      if (extension == "json") symbolFile = path;
    }
  }
  if (symbolFile.empty() || paramFile.empty()) return 1;
  if (sizing != 0 && sizing != 1) return 4;
  // The bounds themselves are refused: 241 to 4095 by 161 to 2159 passes, 240 x 160 gives 3.
  if (sizing == 1 &&
      (outputWidth <= 240 || outputWidth >= 4096 || outputHeight <= 160 || outputHeight >= 2160))
    return 3;

  SegmentationSettings s;
  s.customNormalisation = customNormalisation;
  for (int c = 0; c < 3; ++c) s.mean[c] = mean[c], s.deviation[c] = deviation[c];
  s.inputWidth = inputWidth;
  s.inputHeight = inputHeight;
  s.outputMode = outputMode;
  s.optionMode = optionMode;
  s.sizing = sizing;
  s.modelType = modelType;
  s.targetLabel = targetLabel;
  s.threshold = threshold;
  s.overlayWeight = overlayWeight;
  s.deviceType = deviceType;
  if (sizing == 1) {
    s.outputWidth = outputWidth;
    s.outputHeight = outputHeight;
  }
  // The engine of an earlier initialisation is never used again: it goes now, not with the process.
  auto engine = std::make_unique<SegmentationEngine>(s);
  // Must be settled before CreatePredictor, which switches the new handle by this flag. Text other
  // than exactly 1 leaves it off.
  const char* reference = std::getenv("QUOR_SEGMENTATION_REFERENCE");
  engine->reference = reference != nullptr && std::string(reference) == "1";
  // Deleted after the new engine has been constructed, so a throw up to here keeps the old one.
  // Its network is freed before the new one is loaded, so the two do not occupy memory together.
  delete g_engine;
  g_engine = engine.release();
  Log(log, "stage 1 done");
  Log(log, "stage 2 done");

  std::string symbol, params;
  int code = 0;
  if (!ReadFile(log, symbolFile, kSymbolFileLimit, symbol) ||
      !ReadFile(log, paramFile, kParamFileLimit, params)) {
    code = 8;
    Log(log, "jsonFile: " + symbolFile);
    Log(log, "paramFile: " + paramFile);
  } else {
    std::string error;
    code = g_engine->CreatePredictor(symbol, params, error);
    if (code != 0) Log(log, "network not created: " + error);
  }
  Log(log, "stage 3 done");
  if (code != 0) return code;
  // Set last, so that Process and GetSegmentationMapSize refuse an engine without a predictor.
  g_engine->ready = true;
  return 0;
}

}  // namespace

int ModuleSegmentation_Initialization(TessaroLogSystem* log, uint16_t deviceType, int sizing,
                                      uint16_t outputWidth, uint16_t outputHeight, int customNormalisation,
                                      const std::string& modelRoot, uint16_t inputWidth, uint16_t inputHeight,
                                      float meanRed, float meanGreen, float meanBlue, float stdRed,
                                      float stdGreen, float stdBlue, int outputMode, int optionMode,
                                      int modelType, int targetLabel, float threshold, float overlayWeight)
{
  // A log object of our own lives for this call only, whatever the call returns.
  std::unique_ptr<TessaroLogSystem> own;
  if (log == nullptr) {
    own = std::make_unique<TessaroLogSystem>(nullptr);
    log = own.get();
  }
  const float mean[3] = {meanRed, meanGreen, meanBlue}, deviation[3] = {stdRed, stdGreen, stdBlue};
  // The log object is declared outside the try, so the handler below can still write to it.
  try {
    return Initialise(log, deviceType, sizing, outputWidth, outputHeight, customNormalisation, modelRoot,
                      inputWidth, inputHeight, mean, deviation, outputMode, optionMode, modelType,
                      targetLabel, threshold, overlayWeight);
  } catch (const std::exception& e) {
    Log(log, std::string("initialisation failed: ") + e.what());
    return -1;
  }
}

// Runs one image and copies out the image chosen by outputKind and the scores. The caller sizes
// labelMap and scores beforehand with GetSegmentationMapSize for the same width and height;
// outputKind should equal the initialised output mode, because those sizes follow the mode. Either
// pointer may be null to skip its copy.
int ModuleSegmentation_Process(const unsigned char* image, unsigned char* labelMap, float* scores,
                               uint16_t width, uint16_t height, int outputKind, unsigned int pixelFormat,
                               bool keepHistory)
{
  if (g_engine == nullptr || !g_engine->ready) return 5;
  if (image == nullptr || width == 0 || height == 0) return 104;
  try {
    SegmentationEngine& e = *g_engine;
    // The human network reads its history whatever the caller says, unless it is custom-normalised.
    const bool historyIsTheModels = e.settings.modelType == 1 && e.settings.customNormalisation == 0;
    int code = 0;
    if (e.reference) {
      cv::Mat bgr;
      // Rows are taken as tightly packed. A 640 x 480 image needs 921600 bytes with three channels
      // and 1228800 with four; a format outside 0, 2 and 3 counts as blue-green-red.
      switch (pixelFormat) {
        case 0:
          cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(image)), bgr,
                       cv::COLOR_RGB2BGR);
          break;
        case 2:
          cv::cvtColor(cv::Mat(height, width, CV_8UC4, const_cast<unsigned char*>(image)), bgr,
                       cv::COLOR_RGBA2BGR);
          break;
        case 3:
          cv::cvtColor(cv::Mat(height, width, CV_8UC4, const_cast<unsigned char*>(image)), bgr,
                       cv::COLOR_BGRA2BGR);
          break;
        default:
          // No copy here: RunReference clones the image before it works on it.
          bgr = cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(image));
          break;
      }
      if (!keepHistory && !historyIsTheModels) e.history.clear();
      code = e.Run(bgr);
    } else {
      // Converted straight into the engine's current image, whose buffer stays from frame to frame.
      cv::Mat& current = e.current;
      switch (pixelFormat) {
        case 0:
          cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(image)), current,
                       cv::COLOR_RGB2BGR);
          break;
        case 2:
          cv::cvtColor(cv::Mat(height, width, CV_8UC4, const_cast<unsigned char*>(image)), current,
                       cv::COLOR_RGBA2BGR);
          break;
        case 3:
          cv::cvtColor(cv::Mat(height, width, CV_8UC4, const_cast<unsigned char*>(image)), current,
                       cv::COLOR_BGRA2BGR);
          break;
        default:
          // Copied, not wrapped: current outlives this call, and the next frame is written into
          // its buffer.
          cv::Mat(height, width, CV_8UC3, const_cast<unsigned char*>(image)).copyTo(current);
          break;
      }
      if (!keepHistory && !historyIsTheModels) e.history.clear();
      code = e.RunCurrent();
    }
    // A non-zero code, 100 for nothing found included, leaves both caller buffers untouched.
    if (code != 0) return code;
    const cv::Mat& out = e.Delivered(outputKind);
    // The image is empty when the modes produce none; the call then still returns 0.
    if (labelMap != nullptr && !out.empty()) {
      // Goes row by row, since a Mat may pad its rows while the caller's map has no padding: a
      // colour row 640 wide takes 1920 bytes.
      for (int y = 0; y < out.rows; ++y)
        std::memcpy(labelMap + static_cast<size_t>(y) * out.cols * out.elemSize(), out.ptr(y),
                    out.cols * out.elemSize());
    }
    if (scores != nullptr && !e.scores.empty()) {
      // Millions of floats for the scene model at 640 x 480: copied in pieces on all workers.
      const size_t count = e.scores.size(), piece = size_t(1) << 16;
      // Rounded up: 150000 floats make 3 pieces of up to 65536, and the min below cuts the last to
      // 18928.
      const int pieces = static_cast<int>((count + piece - 1) / piece);
      cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& r) {
        const size_t from = r.start * piece, to = std::min(count, r.end * piece);
        std::memcpy(scores + from, e.scores.data() + from, (to - from) * sizeof(float));
      });
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// Width and height go in as the image size and come out as the map size; with sizing 1 the
// configured output size replaces what went in. It can be called before the first frame, because
// CreatePredictor has recorded the network's output shape.
int ModuleSegmentation_GetSegmentationMapSize(uint16_t* width, uint16_t* height, uint16_t* channels,
                                              int* mapBytes, int* scoreCount)
{
  if (g_engine == nullptr || !g_engine->ready) return 5;
  if (width == nullptr || height == nullptr || channels == nullptr || mapBytes == nullptr ||
      scoreCount == nullptr)
    return -1;
  const SegmentationEngine& e = *g_engine;
  int w = *width, h = *height;
  if (e.settings.sizing == 1) {
    w = e.settings.outputWidth;
    h = e.settings.outputHeight;
  }
  int mw = 0, mh = 0, c = 0, scoresOut = 0;
  e.DeliveredSizes(w, h, mw, mh, c, scoresOut);
  *width = static_cast<uint16_t>(mw);
  *height = static_cast<uint16_t>(mh);
  *channels = static_cast<uint16_t>(c);
  *mapBytes = mw * mh * c;
  *scoreCount = scoresOut;
  return 0;
}

int ModuleSegmentation_TurnOn() { return 0; }

// Process then answers 5 until the next successful initialisation, and so does a second TurnOff.
int ModuleSegmentation_TurnOff()
{
  if (g_engine == nullptr) return 5;
  g_engine->ready = false;
  delete g_engine;  // frees the predictor, the history, the vectors and the images
  g_engine = nullptr;
  return 0;
}
