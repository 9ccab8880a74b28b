/*
 * Runs a segmentation network through the MXNet predict API and turns its scores into a label map,
 * a colour image and an overlay. A frame passes through the letterbox, the tensor, the network and
 * then Labels, which both paths share; a non-zero code ends it at that stage. With reference set,
 * RunReference does this work with fresh buffers; otherwise the buffers are kept from frame to
 * frame. The label map of one frame can guide the next through history, so frames must come one at
 * a time and in order. CreatePredictor must succeed before the first.
 */
#include "SegmentationEngine.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "MXNetExecution.h"

namespace {

constexpr float kDefaultMean[3] = {123.68f, 116.78f, 103.94f};  // red, green, blue
// With the default mean a red of 255 becomes (255 - 123.68) / 58.8235, about 2.23.
constexpr float kDefaultDeviation = 58.8235f;

// The channel maximum through the predictor's own NDArray operator, on the predictor's device.
bool ArgmaxChannel(const float* planes, int classes, int height, int width, int deviceType,
                   std::vector<float>& index)
{
  const mx_uint shape[4] = {1, static_cast<mx_uint>(classes), static_cast<mx_uint>(height),
                            static_cast<mx_uint>(width)};
  NDArrayHandle in = nullptr;
  if (MXNDArrayCreate(shape, 4, deviceType, 0, 0, &in) != 0) return false;
  // The size counts floats, not bytes. Once a step fails, ok skips the rest, and the input array
  // is freed all the same.
  bool ok = MXNDArraySyncCopyFromCPU(in, planes, static_cast<size_t>(classes) * height * width) == 0;
  AtomicSymbolCreator op = nullptr;
  // Zero outputs and a null array make MXNet allocate the result itself, so out[0] must be freed
  // here.
  int outputs = 0;
  NDArrayHandle* out = nullptr;
  ok = ok && NNGetOpHandle("argmax_channel", &op) == 0 &&
       MXImperativeInvoke(op, 1, &in, &outputs, &out, 0, nullptr, nullptr) == 0 && outputs == 1;
  if (ok) {
    index.resize(static_cast<size_t>(height) * width);
    ok = MXNDArraySyncCopyToCPU(out[0], index.data(), index.size()) == 0;
    MXNDArrayFree(out[0]);
  }
  MXNDArrayFree(in);
  return ok;
}

}  // namespace

SegmentationEngine::SegmentationEngine(const SegmentationSettings& s) : settings(s)
{
  // Rounded up to a multiple of 8: 300 / 8 = 37.5 gives 38 and so 304, while 320 stays. The tensor
  // is therefore never smaller than the input box, and the surplus is padding.
  tensorHeight = static_cast<int>(std::ceil(static_cast<float>(s.inputHeight) * 0.125f) * 8.f);
  tensorWidth = static_cast<int>(std::ceil(static_cast<float>(s.inputWidth) * 0.125f) * 8.f);
  // The fourth plane is the guide. For type 1 it holds the previous labels or ones; for other
  // types with four channels it stays at zero.
  tensorChannels = (s.customNormalisation == 1 || s.modelType == 0) ? 3 : 4;
  flags = FlagsOfOutputMode(s.outputMode);
  labelling = LabellingOfOptionMode(s.optionMode);
  // Builds the table now instead of during the first frame that needs colours.
  ColourTable();
}

// The engine owns these handles, so it must not be copied: two owners would free them twice.
SegmentationEngine::~SegmentationEngine()
{
  if (m_predictor != nullptr) MXPredFree(m_predictor);
  if (m_argmaxIn != nullptr) MXNDArrayFree(m_argmaxIn);
  if (m_argmaxOut != nullptr) MXNDArrayFree(m_argmaxOut);
}

int SegmentationEngine::CreatePredictor(const std::string& symbolJson, const std::string& params,
                                        std::string& error)
{
  const char* keys[] = {"data"};
  const mx_uint indptr[] = {0, 4};
  const mx_uint shape[] = {1, static_cast<mx_uint>(tensorChannels), static_cast<mx_uint>(tensorHeight),
                           static_cast<mx_uint>(tensorWidth)};
  PredictorHandle handle = nullptr;
  if (MXPredCreate(symbolJson.c_str(), params.data(), static_cast<int>(params.size()), settings.deviceType, 0,
                   1, keys, indptr, shape, &handle) != 0) {
    error = MXGetLastError();
    return 7;
  }
  mx_uint* out = nullptr;
  mx_uint dims = 0;
  // Kept so that DeliveredSizes can answer before a frame has run. A failure here does not fail
  // the creation; Network asks for the shape again and returns 107 if that fails too.
  if (MXPredGetOutputShape(handle, 0, &out, &dims) == 0 && dims == 4) {
    m_networkClasses = static_cast<int>(out[1]);
    m_networkHeight = static_cast<int>(out[2]);
    m_networkWidth = static_cast<int>(out[3]);
  }
  // The reference pipeline runs the network on the dnn module, as it first did.
  if (reference && QuorMXPredSetReference(handle, 1) != 0) {
    error = MXGetLastError();
    // m_predictor does not hold the handle yet, so the destructor would miss it.
    MXPredFree(handle);
    return 7;
  }
  m_predictor = handle;
  return 0;
}

// Must agree with what Labels leaves in the images and in scores, since the caller allocates from
// these numbers. The incoming w and h are the image size, or the configured output size with
// sizing 1.
void SegmentationEngine::DeliveredSizes(int w, int h, int& width, int& height, int& channels,
                                        int& scoreCount) const
{
  width = w;
  height = h;
  channels = settings.outputMode >= 3 ? 3 : 1;
  scoreCount = 0;
  if (!flags.known || labelling == Labelling::None) {
    channels = 1;
    width = height = 0;
    return;
  }
  // Network-size maps have the network's output size; a colour image of mode 3 is brought to the output
  // size with sizing 1, like every colour image.
  if (flags.networkSize && !(settings.outputMode == 3 && settings.sizing == 1)) {
    width = m_networkWidth;
    height = m_networkHeight;
  }
  // Class maximum fills scores only at map size, with one plane a class: 2 classes at 640 x 480
  // give 614400. Threshold delivers the target's plane alone, here 307200, or the whole raw output
  // at network size.
  if (labelling == Labelling::ClassMaximum)
    scoreCount = flags.networkSize ? 0 : m_networkClasses * w * h;
  else
    scoreCount = flags.networkSize ? m_networkClasses * m_networkWidth * m_networkHeight : w * h;
}

// The kinds follow the numbers of the output modes. The returned reference is to a member, so its
// content changes with the next frame.
const cv::Mat& SegmentationEngine::Delivered(int kind) const
{
  if (kind >= 0 && kind <= 2) return labelMap;
  if (kind == 3 || kind == 4 || kind == 6) return colour;
  if (kind == 5 || kind == 7) return overlay;
  return m_empty;
}

// Computes the same tensor as FillTensor with plain loops, so a change to the normalisation or to
// the guide plane belongs in both.
void SegmentationEngine::FillTensorReference()
{
  const bool custom = settings.customNormalisation == 1;
  float mean[3], deviation[3];
  for (int c = 0; c < 3; ++c) {
    mean[c] = custom ? settings.mean[c] : kDefaultMean[c];
    deviation[c] = custom ? settings.deviation[c] : kDefaultDeviation;
  }
  const size_t plane = static_cast<size_t>(tensorWidth) * tensorHeight;
  // Zero is the normalised mean, so the space the letterbox leaves at the right and below looks
  // like the mean colour to the network.
  tensor.assign(plane * tensorChannels, 0.f);
  for (int y = 0; y < letterboxHeight; ++y) {
    const cv::Vec3b* row = letterboxed.ptr<cv::Vec3b>(y);
    for (int x = 0; x < letterboxWidth; ++x) {
      const size_t i = static_cast<size_t>(y) * tensorWidth + x;
      // Planes red, green, blue from the blue-green-red pixel.
      for (int c = 0; c < 3; ++c) tensor[c * plane + i] = (row[x][2 - c] - mean[c]) / deviation[c];
    }
  }
  if (settings.modelType == 1 && !custom) {
    // The previous frame's label map guides the human network; without one, a map of ones.
    float* p3 = tensor.data() + 3 * plane;
    // The padding keeps these ones as well. In a threshold map of the human network 1 means no
    // hit, so ones say that nothing was found there.
    std::fill(p3, p3 + plane, 1.f);
    if (!history.empty() && !history.back().empty()) {
      cv::Mat previous;
      cv::resize(history.back(), previous, cv::Size(letterboxWidth, letterboxHeight), 0, 0, cv::INTER_LINEAR);
      for (int y = 0; y < letterboxHeight; ++y)
        for (int x = 0; x < letterboxWidth; ++x)
          p3[static_cast<size_t>(y) * tensorWidth + x] = previous.at<uint8_t>(y, x);
    }
  }
}

int SegmentationEngine::Run(const cv::Mat& bgr)
{
  if (reference) return RunReference(bgr);
  bgr.copyTo(current);
  return RunCurrent();
}

// Expects an 8-bit blue-green-red image in current. Labels may resize that image, so it must be
// filled again before the next call.
int SegmentationEngine::RunCurrent()
{
  if (reference) return RunReference(current.clone());
  Letterbox();
  FillTensor();
  const int code = Network();
  if (code != 0) return code;
  // An unknown output mode still runs the network, but makes no labels and counts as success.
  if (!flags.known) return 0;
  return Labels();
}

void SegmentationEngine::Letterbox()
{
  imageHeight = current.rows;
  imageWidth = current.cols;
  const int boxW = settings.inputWidth, boxH = settings.inputHeight;
  if (imageWidth == boxW && imageHeight == boxH) {
    // Shares the pixels of current instead of copying them; FillTensor only reads them.
    letterboxed = current;
  } else {
    // The smaller scale wins, so the whole image fits: 640 x 480 into 320 x 320 has sx 0.5 and sy
    // 0.667 and becomes 320 x 240.
    const double sx = static_cast<double>(boxW) / imageWidth, sy = static_cast<double>(boxH) / imageHeight;
    cv::Size target = sy >= sx ? cv::Size(boxW, static_cast<int>(imageHeight * sx))
                               : cv::Size(static_cast<int>(imageWidth * sy), boxH);
    // Truncation can give 0, which resize refuses: 4000 x 2 into 320 x 320 has a height of 0.16
    // before the cast.
    target.width = std::max(target.width, 1);
    target.height = std::max(target.height, 1);
    if (letterboxed.data == current.data) letterboxed = cv::Mat();  // never resized onto itself
    cv::resize(current, letterboxed, target, 0, 0, cv::INTER_CUBIC);
  }
  letterboxWidth = letterboxed.cols;
  letterboxHeight = letterboxed.rows;
}

void SegmentationEngine::FillTensor()
{
  const bool custom = settings.customNormalisation == 1;
  float mean[3], deviation[3];
  for (int c = 0; c < 3; ++c) {
    mean[c] = custom ? settings.mean[c] : kDefaultMean[c];
    deviation[c] = custom ? settings.deviation[c] : kDefaultDeviation;
  }
  const size_t plane = static_cast<size_t>(tensorWidth) * tensorHeight;
  // Zeroed only when its size changes. That is enough, because the loop below rewrites the colour
  // planes in full, and a fourth plane without a guide keeps these zeros.
  if (tensor.size() != plane * tensorChannels) tensor.assign(plane * tensorChannels, 0.f);
  // The human network's fourth plane: the previous frame's label map, or ones without one.
  const bool guided = settings.modelType == 1 && !custom;
  const bool previous = guided && !history.empty() && !history.back().empty();
  // The stored map has the size of an earlier label map, so it is brought to the letterbox to lie
  // over the same pixels.
  if (previous)
    cv::resize(history.back(), m_previous, cv::Size(letterboxWidth, letterboxHeight), 0, 0, cv::INTER_LINEAR);
  const int lw = std::min(letterboxWidth, tensorWidth), lh = std::min(letterboxHeight, tensorHeight);
  cv::parallel_for_(cv::Range(0, tensorHeight), [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      float* p[3];
      for (int c = 0; c < 3; ++c) p[c] = tensor.data() + c * plane + static_cast<size_t>(y) * tensorWidth;
      // Stays 0 for rows below the letterbox, so the fill clears the whole row of what a taller
      // earlier image left there.
      int inside = 0;
      if (y < lh) {
        inside = lw;
        const cv::Vec3b* row = letterboxed.ptr<cv::Vec3b>(y);
        // Planes red, green, blue from the blue-green-red pixel.
        for (int c = 0; c < 3; ++c)
          for (int x = 0; x < lw; ++x) p[c][x] = (row[x][2 - c] - mean[c]) / deviation[c];
      }
      for (int c = 0; c < 3; ++c) std::fill(p[c] + inside, p[c] + tensorWidth, 0.f);
      if (!guided) continue;
      float* p3 = tensor.data() + 3 * plane + static_cast<size_t>(y) * tensorWidth;
      if (previous && y < lh) {
        const uint8_t* m = m_previous.ptr<uint8_t>(y);
        // Label values go in as they are, without mean or deviation.
        for (int x = 0; x < lw; ++x) p3[x] = m[x];
        std::fill(p3 + lw, p3 + tensorWidth, 1.f);
      } else {
        std::fill(p3, p3 + tensorWidth, 1.f);
      }
    }
  });
}

// Codes 105 to 108 tell which predictor call failed. The class count and output size are set only
// once output holds the matching scores.
int SegmentationEngine::Network()
{
  if (MXPredSetInput(m_predictor, "data", tensor.data(), static_cast<mx_uint>(tensor.size())) != 0)
    return 105;
  if (MXPredForward(m_predictor) != 0) return 106;
  mx_uint* shape = nullptr;
  mx_uint dims = 0;
  if (MXPredGetOutputShape(m_predictor, 0, &shape, &dims) != 0 || dims != 4) return 107;
  const size_t count = static_cast<size_t>(shape[0]) * shape[1] * shape[2] * shape[3];
  if (output.size() != count) {
    // Only the first frame (or one after a failure of this same call) sizes it.
    std::vector<float> sized(count);
    // Fetched into a separate vector, so a failure leaves output at its old size and the next
    // frame takes this branch again.
    if (MXPredGetOutput(m_predictor, 0, sized.data(), static_cast<mx_uint>(count)) != 0) return 108;
    output.swap(sized);
  } else if (MXPredGetOutput(m_predictor, 0, output.data(), static_cast<mx_uint>(count)) != 0) {
    return 108;
  }
  classes = static_cast<int>(shape[1]);
  outputHeight = static_cast<int>(shape[2]);
  outputWidth = static_cast<int>(shape[3]);
  return 0;
}

// Goes through the stages of RunCurrent with the same return codes, so a new stage or code has to
// be added to both.
int SegmentationEngine::RunReference(const cv::Mat& bgr)
{
  // 1. The current image.
  current = bgr.clone();
  imageHeight = bgr.rows;
  imageWidth = bgr.cols;
  // 2. Letterbox into the input box, keeping the aspect ratio, top-left.
  const int boxW = settings.inputWidth, boxH = settings.inputHeight;
  if (imageWidth == boxW && imageHeight == boxH) {
    letterboxed = current;
  } else {
    const double sx = static_cast<double>(boxW) / imageWidth, sy = static_cast<double>(boxH) / imageHeight;
    cv::Size target = sy >= sx ? cv::Size(boxW, static_cast<int>(imageHeight * sx))
                               : cv::Size(static_cast<int>(imageWidth * sy), boxH);
    target.width = std::max(target.width, 1);
    target.height = std::max(target.height, 1);
    // The current image is a new clone here, so an earlier letterboxed cannot share its pixels and
    // needs no reset as in Letterbox.
    cv::resize(current, letterboxed, target, 0, 0, cv::INTER_CUBIC);
  }
  letterboxWidth = letterboxed.cols;
  letterboxHeight = letterboxed.rows;
  // 3, 4. The tensor.
  FillTensorReference();
  // 5. The network.
  if (MXPredSetInput(m_predictor, "data", tensor.data(), static_cast<mx_uint>(tensor.size())) != 0)
    return 105;
  if (MXPredForward(m_predictor) != 0) return 106;
  mx_uint* shape = nullptr;
  mx_uint dims = 0;
  if (MXPredGetOutputShape(m_predictor, 0, &shape, &dims) != 0 || dims != 4) return 107;
  std::vector<float> result(static_cast<size_t>(shape[0]) * shape[1] * shape[2] * shape[3]);
  if (MXPredGetOutput(m_predictor, 0, result.data(), static_cast<mx_uint>(result.size())) != 0) return 108;
  output.swap(result);
  classes = static_cast<int>(shape[1]);
  outputHeight = static_cast<int>(shape[2]);
  outputWidth = static_cast<int>(shape[3]);
  if (!flags.known) return 0;
  return Labels();
}

// The order of the steps matters: the history takes the labels before the mask rewrites them, the
// colours show the masked map, and the overlay needs the finished colours.
int SegmentationEngine::Labels()
{
  // 6. Labels.
  int code = 0;
  if (labelling == Labelling::ClassMaximum)
    code = reference ? ClassMaximumReference() : ClassMaximum();
  else if (labelling == Labelling::Threshold)
    code = ThresholdTarget();
  else
    return 0;
  // When ThresholdTarget finds nothing, the history stays as it was, and the last map made still
  // guides the next frame.
  if (code != 0) return code;
  // 7. History: the latest map only (copied into a buffer kept from frame to frame; the map in the history
  // has been read by this frame's tensor already).
  history.clear();
  if (reference) {
    history.push_back(labelMap.clone());
  } else {
    // A real copy is needed, because the mask below edits labelMap in place.
    labelMap.copyTo(m_historyStore);
    history.push_back(m_historyStore);
  }
  // 8. Mask of the target label.
  const bool person = settings.modelType == 1 || settings.modelType == 2;
  if (flags.labelMask) {
    // Class 0 is the target for these model types, as in ThresholdTarget. The change to settings
    // lasts beyond this frame.
    if (person && labelling == Labelling::ClassMaximum) settings.targetLabel = 0;
    const int target = settings.targetLabel;
    // A target of 0 would look like the cleared background, so it is shown as 14: labels 0, 1, 0
    // become 14, 0, 14.
    const uint8_t shown = person ? 14 : static_cast<uint8_t>(target);
    int matched = 0;
    for (size_t i = 0; i < labelMap.total(); ++i) {
      uint8_t& v = labelMap.data[i];
      if (v == target) {
        v = shown;
        ++matched;
      } else {
        v = 0;
      }
    }
    // Process then copies nothing out, and colour and overlay still hold what an earlier frame
    // left.
    if (matched == 0) {
      labelMap.setTo(0);
      return 100;
    }
  }
  // 9. Colours.
  if (flags.colour) {
    cv::Mat lut(1, 256, CV_8UC3);
    for (int i = 0; i < 256; ++i) lut.at<cv::Vec3b>(0, i) = ColourTable()[i];
    cv::Mat three;
    // LUT looks up channel by channel, so the label is repeated three times: label 1 gives 3, 200,
    // 4.
    cv::merge(std::vector<cv::Mat>{labelMap, labelMap, labelMap}, three);
    cv::LUT(three, lut, colour);
    if (settings.sizing == 1) {
      const cv::Size out(settings.outputWidth, settings.outputHeight);
      // Only a network-size map can differ here, as other maps were made at the output size
      // already.
      if (colour.size() != out) cv::resize(colour, colour, out, 0, 0, cv::INTER_CUBIC);
      if (current.size() != out) cv::resize(current, current, out, 0, 0, cv::INTER_CUBIC);
    }
  }
  // 10. Overlay.
  if (flags.overlay) {
    if (current.size() != colour.size()) cv::resize(current, current, colour.size(), 0, 0, cv::INTER_CUBIC);
    // The weight is the image's share: 0.3 with an image value of 100 and a colour value of 200
    // gives 30 + 140 = 170.
    cv::addWeighted(current, settings.overlayWeight, colour, 1.0 - settings.overlayWeight, 0.0, overlay);
  }
  return 0;
}

// Score planes and image-size maps come at the image's size, or straight at the output size with sizing 1,
// so that the map is never interpolated as if labels were intensities.
static cv::Size MapSize(const SegmentationEngine& e)
{
  if (e.settings.sizing == 1) return {e.settings.outputWidth, e.settings.outputHeight};
  return {e.imageWidth, e.imageHeight};
}

// Labels each pixel with its best-scoring class, from the raw output at network size or else from
// the resized planes. ClassMaximumReference repeats the same rules and has to change with them.
int SegmentationEngine::ClassMaximum()
{
  const bool scene = settings.modelType == 0;
  int w = outputWidth, h = outputHeight;
  if (flags.networkSize) {
    if (!Argmax(output.data(), h, w)) return 108;
  } else {
    // The letterbox is measured in input pixels but cuts the network's output below, so the two
    // must have the same resolution for the cut to fit the picture.
    const cv::Size size = MapSize(*this);
    w = size.width;
    h = size.height;
    // The letterboxed part of each class plane, at the map's size, straight into the score vector.
    const cv::Rect crop(0, 0, std::min(letterboxWidth, outputWidth), std::min(letterboxHeight, outputHeight));
    const size_t area = static_cast<size_t>(w) * h;
    if (scores.size() != static_cast<size_t>(classes) * area)
      scores.assign(static_cast<size_t>(classes) * area, 0.f);
    // One plane a worker (each resize then runs on its worker alone): one parallel pass instead of one a
    // class, each of which would wait for its slowest worker.
    cv::parallel_for_(cv::Range(0, classes), [&](const cv::Range& r) {
      for (int c = r.start; c < r.end; ++c) {
        cv::Mat plane(outputHeight, outputWidth, CV_32F,
                      output.data() + static_cast<size_t>(c) * outputHeight * outputWidth);
        // Wraps the score vector. It already has the size and type that resize produces, so the
        // result lands in the vector and not in a new buffer.
        cv::Mat dst(h, w, CV_32F, scores.data() + c * area);
        cv::resize(plane(crop), dst, size, 0, 0, cv::INTER_LINEAR);
      }
    });
    // Low scores all become 0.01, so a class that reaches a threshold above 0.01 beats them: 0.3
    // and 0.6 with threshold 0.5 become 0.01 and 0.6. The changed scores are also what the caller
    // receives.
    if (settings.optionMode == 2) {
      const float threshold = settings.threshold;
      cv::parallel_for_(cv::Range(0, classes * h), [&](const cv::Range& r) {
        for (float *v = scores.data() + static_cast<size_t>(r.start) * w,
                   *end = scores.data() + static_cast<size_t>(r.end) * w;
             v < end; ++v)
          if (*v < threshold) *v = 0.01f;
      });
    }
    if (!Argmax(scores.data(), h, w)) return 108;
  }
  labelMap.create(h, w, CV_8U);
  // Scene labels start at 1, so channel 0 is label 1; ThresholdTarget subtracts the same 1 to find
  // its channel.
  const int offset = scene ? 1 : 0;
  const bool option2 = settings.optionMode == 2;
  cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& r) {
    for (int i = r.start * w; i < r.end * w; ++i) {
      int label = static_cast<int>(m_index[i]) + offset;
      // Compared after the offset, so this is channel 0 of a scene network but channel 1 of the
      // others.
      if (option2 && label == 1) label = 15;
      // Without the clamp a label of 256 would wrap to 0 in the byte.
      labelMap.data[i] = static_cast<uint8_t>(std::clamp(label, 0, 255));
    }
  });
  return 0;
}

// Leaves the class of each pixel in m_index, as a float. The two arrays live on between frames and
// are rebuilt when the classes, height or width change.
bool SegmentationEngine::Argmax(const float* planes, int height, int width)
{
  if (m_argmaxIn == nullptr || height != m_argmaxHeight || width != m_argmaxWidth ||
      classes != m_argmaxClasses) {
    if (m_argmaxIn) MXNDArrayFree(m_argmaxIn);
    if (m_argmaxOut) MXNDArrayFree(m_argmaxOut);
    // Cleared before the creation, so a failure cannot leave a freed handle for the destructor to
    // free again.
    m_argmaxIn = m_argmaxOut = nullptr;
    const mx_uint in[4] = {1, static_cast<mx_uint>(classes), static_cast<mx_uint>(height),
                           static_cast<mx_uint>(width)};
    const mx_uint out[3] = {1, static_cast<mx_uint>(height), static_cast<mx_uint>(width)};
    if (MXNDArrayCreate(in, 4, settings.deviceType, 0, 0, &m_argmaxIn) != 0 ||
        MXNDArrayCreate(out, 3, settings.deviceType, 0, 0, &m_argmaxOut) != 0) {
      if (m_argmaxIn) MXNDArrayFree(m_argmaxIn);
      m_argmaxIn = m_argmaxOut = nullptr;
      return false;
    }
    // Recorded only after both arrays exist, so the shape kept here describes them.
    m_argmaxHeight = height;
    m_argmaxWidth = width;
    m_argmaxClasses = classes;
  }
  const size_t area = static_cast<size_t>(height) * width;
  if (MXNDArraySyncCopyFromCPU(m_argmaxIn, planes, static_cast<size_t>(classes) * area) != 0) return false;
  AtomicSymbolCreator op = nullptr;
  // One output with its handle given makes MXNet write into m_argmaxOut instead of allocating, so
  // no result is freed here, unlike in ArgmaxChannel.
  int outputs = 1;
  NDArrayHandle result[1] = {m_argmaxOut};
  NDArrayHandle* results = result;
  if (NNGetOpHandle("argmax_channel", &op) != 0 ||
      MXImperativeInvoke(op, 1, &m_argmaxIn, &outputs, &results, 0, nullptr, nullptr) != 0)
    return false;
  if (m_index.size() != area) m_index.resize(area);
  // MXNet may run the operator asynchronously; this copy waits until the result is there.
  return MXNDArraySyncCopyToCPU(m_argmaxOut, m_index.data(), area) == 0;
}

int SegmentationEngine::ClassMaximumReference()
{
  const bool scene = settings.modelType == 0;
  std::vector<float> index;
  int w = outputWidth, h = outputHeight;
  if (flags.networkSize) {
    if (!ArgmaxChannel(output.data(), classes, h, w, settings.deviceType, index)) return 108;
  } else {
    const cv::Size size = MapSize(*this);
    w = size.width;
    h = size.height;
    // The letterboxed part of each class plane, at the map's size.
    const cv::Rect crop(0, 0, std::min(letterboxWidth, outputWidth), std::min(letterboxHeight, outputHeight));
    std::vector<float> planes(static_cast<size_t>(classes) * w * h);
    for (int c = 0; c < classes; ++c) {
      cv::Mat plane(outputHeight, outputWidth, CV_32F,
                    output.data() + static_cast<size_t>(c) * outputHeight * outputWidth);
      cv::Mat dst(h, w, CV_32F, planes.data() + static_cast<size_t>(c) * w * h);
      cv::resize(plane(crop), dst, size, 0, 0, cv::INTER_LINEAR);
    }
    if (settings.optionMode == 2)
      for (float& v : planes)
        if (v < settings.threshold) v = 0.01f;
    // Swapped in after the thresholding, so the caller receives the same planes that choose the
    // labels.
    scores.swap(planes);
    if (!ArgmaxChannel(scores.data(), classes, h, w, settings.deviceType, index)) return 108;
  }
  labelMap.create(h, w, CV_8U);
  const int offset = scene ? 1 : 0;
  for (int i = 0; i < w * h; ++i) {
    int label = static_cast<int>(index[i]) + offset;
    if (settings.optionMode == 2 && label == 1) label = 15;
    labelMap.data[i] = static_cast<uint8_t>(std::clamp(label, 0, 255));
  }
  return 0;
}

// Marks the pixels where one target scores high enough, without asking for the best class unless
// optionMode is 3. A return of 100 leaves labelMap as it was.
int SegmentationEngine::ThresholdTarget()
{
  const int type = settings.modelType;
  int channel = -1;
  if (type == 1 || type == 2) {
    channel = 0;
    settings.targetLabel = 0;
  } else if (type == 0) {
    // Scene label 5 reads channel 4. Label 0 gives -1 and ends in the 100 below.
    channel = settings.targetLabel - 1;
  }
  // At network size this raw output of all classes is what the caller receives; otherwise the
  // resized target plane replaces it further down.
  scores = output;
  // No channel for the target (a label outside the network's classes, or an unknown model type): nothing
  // can be found.
  if (channel < 0 || channel >= classes) return 100;
  const size_t planeSize = static_cast<size_t>(outputHeight) * outputWidth;
  cv::Mat plane(outputHeight, outputWidth, CV_32F);
  // Copied because optionMode 3 zeroes pixels in the plane, while output must keep its values.
  std::copy(output.begin() + channel * planeSize, output.begin() + (channel + 1) * planeSize,
            plane.ptr<float>());
  double maxValue = 0;
  cv::minMaxLoc(plane, nullptr, &maxValue);
  // A maximum equal to the threshold also gives 100. The test sees the raw plane, before
  // optionMode 3 and the resizing, so a map without a hit can still be returned with 0.
  if (!(maxValue > settings.threshold)) return 100;
  if (settings.optionMode == 3) {
    float* p = plane.ptr<float>();
    for (size_t i = 0; i < planeSize; ++i) {
      // Starts at 0, so the target's score has to be positive and strictly above the others: 0.4
      // against 0.5 becomes 0, and so does a tie.
      float other = 0.f;
      for (int c = 0; c < classes; ++c)
        if (c != channel) other = std::max(other, output[c * planeSize + i]);
      if (!(p[i] > other)) p[i] = 0.f;
    }
  }
  cv::Mat values = plane;
  if (!flags.networkSize) {
    const cv::Rect crop(0, 0, std::min(letterboxWidth, outputWidth), std::min(letterboxHeight, outputHeight));
    cv::resize(plane(crop), values, MapSize(*this), 0, 0, cv::INTER_LINEAR);
    // Now one value for each map pixel, the count DeliveredSizes announces for this labelling.
    scores.assign(values.ptr<float>(), values.ptr<float>() + values.total());
  }
  labelMap.create(values.rows, values.cols, CV_8U);
  const float* v = values.ptr<float>();
  const bool scene = type == 0;
  for (size_t i = 0; i < values.total(); ++i) {
    const bool hit = v[i] >= settings.threshold;
    // A scene hit gets the target's label on a background of 0. The other types are inverted, 0
    // for a hit and 1 otherwise, which suits the mask's target of 0 and the ones that stand for no
    // hit in the guide plane.
    labelMap.data[i] = scene ? (hit ? static_cast<uint8_t>(settings.targetLabel) : 0) : (hit ? 0 : 1);
  }
  return 0;
}
