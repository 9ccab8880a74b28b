// Loading the maker's labelled frames and fitting the two heads by ridge regression on features that the
// predictor itself computes, so that the fitted weights meet exactly the features they were fitted on.
#include <json/json.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "MXNetPredict.h"
#include "SegModelInternal.h"

namespace fs = std::filesystem;

namespace quorseg {

namespace {

// Pads to six digits, so 7 becomes "000007"; image and label files share this stem.
std::string FrameName(int i)
{
  char name[32];
  std::snprintf(name, sizeof(name), "%06d", i);
  return name;
}

bool ReadFile(const fs::path& path, std::string& bytes)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Runs a network (features as its head) on one tensor.
bool Forward(const ModelFiles& net, const std::vector<float>& tensor, int planes, const FitOptions& o,
             std::vector<float>& out, std::vector<mx_uint>& shape, std::string& error)
{
  const char* keys[] = {"data"};
  // The dimensions of input i are dims[indptr[i]] up to dims[indptr[i + 1]], here all four for the
  // single input.
  const mx_uint indptr[] = {0, 4};
  const mx_uint dims[] = {1, static_cast<mx_uint>(planes), static_cast<mx_uint>(TensorHeight(o)),
                          static_cast<mx_uint>(TensorWidth(o))};
  PredictorHandle p = nullptr;
  if (MXPredCreate(net.symbolJson.c_str(), net.params.data(), static_cast<int>(net.params.size()), 1, 0, 1,
                   keys, indptr, dims, &p) != 0) {
    error = MXGetLastError();
    return false;
  }
  mx_uint* s = nullptr;
  mx_uint n = 0;
  bool ok = MXPredSetInput(p, "data", tensor.data(), static_cast<mx_uint>(tensor.size())) == 0 &&
            MXPredForward(p) == 0 && MXPredGetOutputShape(p, 0, &s, &n) == 0 && n == 4;
  if (ok) {
    // The shape belongs to the predictor, so it is copied before the handle is freed.
    shape.assign(s, s + n);
    out.resize(static_cast<size_t>(s[1]) * s[2] * s[3]);
    ok = MXPredGetOutput(p, 0, out.data(), static_cast<mx_uint>(out.size())) == 0;
  }
  if (!ok) error = MXGetLastError();
  MXPredFree(p);
  return ok;
}

// The class a ground-truth label trains: scene label l -> plane l - 1; person: plane 0 the person, 1 the
// rest.
int Target(ModelKind kind, int label)
{
  // Label 14 trains plane 13, while 0 or 16 gives -1 and the pixel is skipped. The person model
  // has no such case: unlabelled pixels train as the rest.
  if (kind == ModelKind::Scene) return label >= 1 && label <= 15 ? label - 1 : -1;
  return label == 14 ? 0 : 1;
}

// Ridge regression of one-hot targets on features (+ a constant), classes weighted by the inverse square
// root of their frequency so that small objects are not drowned by the walls.
bool FitHead(ModelKind kind, const std::vector<LabelledFrame>& frames, const ModelFiles& featureNet,
             int features, const FitOptions& o, std::vector<float>& head, std::string& error)
{
  // The extra column is a constant 1 whose coefficient becomes the bias. The samples are gathered
  // first, since the class weights need the final counts; then the weighted normal equations are
  // summed and solved for all classes at once.
  const int classes = Classes(kind), d = features + 1;
  cv::Mat xtx = cv::Mat::zeros(d, d, CV_64F), xty = cv::Mat::zeros(d, classes, CV_64F);
  std::vector<std::vector<float>> samples;
  std::vector<int> targets;
  std::vector<double> count(classes, 0.0);
  std::vector<float> out;
  std::vector<mx_uint> shape;
  for (const LabelledFrame& f : frames) {
    cv::Size box;
    const std::vector<float> tensor = Tensor(f.bgr, kind, o, box);
    if (!Forward(featureNet, tensor, InputPlanes(kind), o, out, shape, error)) return false;
    cv::Mat labels;
    // Nearest neighbour keeps the label numbers intact, where blending 2 and 4 would invent a 3.
    // Using the letterbox size puts each label on the tensor pixel with the same x and y.
    cv::resize(f.labels, labels, box, 0, 0, cv::INTER_NEAREST);
    const size_t plane = static_cast<size_t>(shape[2]) * shape[3];
    // Only the letterboxed area is sampled, not the padding. With the default step of 4 the
    // positions are 2, 6, 10 and so on, at most 112 x 84 = 9408 samples a frame. The step must be
    // at least 1 or the loops never advance.
    for (int y = o.sampleStep / 2; y < box.height; y += o.sampleStep)
      for (int x = o.sampleStep / 2; x < box.width; x += o.sampleStep) {
        const int label = labels.at<uint8_t>(y, x);
        const int t = kind == ModelKind::Scene && label == 0 ? -1 : Target(kind, label);
        if (t < 0) continue;
        std::vector<float> v(d);
        // The output is stored plane after plane, and its rows are as wide as the tensor, not the
        // letterbox.
        for (int j = 0; j < features; ++j) v[j] = out[j * plane + static_cast<size_t>(y) * shape[3] + x];
        v[features] = 1.f;
        samples.push_back(std::move(v));
        targets.push_back(t);
        count[t] += 1;
      }
  }
  if (samples.empty()) {
    error = "the frames hold no labelled pixel";
    return false;
  }
  std::vector<double> weight(classes, 0.0);
  // A class with 10000 samples gets 0.01 each, 100 in total; one with 100 samples gets 0.1 each,
  // 10 in total. A 100-fold imbalance shrinks to 10-fold. Classes without samples avoid the
  // division by zero.
  for (int k = 0; k < classes; ++k) weight[k] = count[k] > 0 ? 1.0 / std::sqrt(count[k]) : 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double w = weight[targets[i]];
    const std::vector<float>& v = samples[i];
    for (int a = 0; a < d; ++a) {
      double* row = xtx.ptr<double>(a);
      const double va = w * v[a];
      // The matrix is symmetric, so only the upper half is summed here and mirrored afterwards.
      for (int b = a; b < d; ++b) row[b] += va * v[b];
      // A one-hot target is 1 in a single column, so the other columns would only gain zeros.
      xty.at<double>(a, targets[i]) += va;
    }
  }
  double trace = 0;
  for (int a = 0; a < d; ++a) {
    for (int b = 0; b < a; ++b) xtx.at<double>(a, b) = xtx.at<double>(b, a);
    trace += xtx.at<double>(a, a);
  }
  // Scaling by the mean diagonal keeps the strength independent of the number of samples and the
  // size of the features. It also lifts the diagonal for features that depend on each other, as
  // Cholesky needs a positive definite matrix.
  for (int a = 0; a < d; ++a) xtx.at<double>(a, a) += o.ridge * trace / d;
  cv::Mat solution;
  if (!cv::solve(xtx, xty, solution, cv::DECOMP_CHOLESKY)) {
    error = "the normal equations are singular";
    return false;
  }
  // The solution has one column per class; the head stores one row per class with the bias last,
  // the layout BuildNetwork reads.
  head.assign(static_cast<size_t>(classes) * d, 0.f);
  for (int k = 0; k < classes; ++k) {
    for (int a = 0; a < d; ++a)
      head[k * d + a] = count[k] > 0 ? static_cast<float>(solution.at<double>(a, k)) : 0.f;
    // With its weights at zero, the class scores a constant -1, below the 0 and 1 that the others
    // are fitted to.
    if (count[k] == 0) head[k * d + features] = -1.f;  // a class never seen never wins
  }
  return true;
}

}  // namespace

int TensorWidth(const FitOptions& o)
{
  // Rounds up to a multiple of 8: 448 stays 448, 450 becomes 456.
  return static_cast<int>(std::ceil(static_cast<float>(o.inputWidth) * 0.125f) * 8.f);
}
int TensorHeight(const FitOptions& o)
{
  return static_cast<int>(std::ceil(static_cast<float>(o.inputHeight) * 0.125f) * 8.f);
}

std::vector<float> Tensor(const cv::Mat& bgr, ModelKind kind, const FitOptions& o, cv::Size& letterbox)
{
  cv::Mat boxed = bgr;
  if (bgr.cols != o.inputWidth || bgr.rows != o.inputHeight) {
    const double sx = static_cast<double>(o.inputWidth) / bgr.cols,
                 sy = static_cast<double>(o.inputHeight) / bgr.rows;
    // The smaller scale wins so that the whole image fits: 896 x 512 gives scales 0.5 and 0.656
    // and becomes 448 x 256; 448 x 672 becomes 224 x 336.
    cv::Size target = sy >= sx ? cv::Size(o.inputWidth, static_cast<int>(bgr.rows * sx))
                               : cv::Size(static_cast<int>(bgr.cols * sy), o.inputHeight);
    cv::resize(bgr, boxed, target, 0, 0, cv::INTER_CUBIC);
  }
  letterbox = boxed.size();
  const int tw = TensorWidth(o), th = TensorHeight(o), planes = InputPlanes(kind);
  const size_t plane = static_cast<size_t>(tw) * th;
  // Padding right of and below the image stays 0, which after normalisation is the mean colour.
  std::vector<float> t(plane * planes, 0.f);
  // Evaluate passes the same numbers to the library for the scene model; they must agree, or the
  // heads meet features they were not fitted on.
  const float mean[3] = {123.68f, 116.78f, 103.94f}, deviation = 58.8235f;
  for (int y = 0; y < boxed.rows; ++y)
    for (int x = 0; x < boxed.cols; ++x) {
      // OpenCV stores blue first, the tensor's planes start with red, hence the index 2 - c.
      const cv::Vec3b p = boxed.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        t[c * plane + static_cast<size_t>(y) * tw + x] = (p[2 - c] - mean[c]) / deviation;
    }
  if (planes == 4) std::fill(t.begin() + 3 * plane, t.end(), 1.f);
  return t;
}

bool LoadRecording(const std::string& folder, int step, std::vector<LabelledFrame>& frames,
                   std::string& error)
{
  frames.clear();
  std::string text;
  Json::Value headset;
  Json::CharReaderBuilder builder;
  std::istringstream in;
  if (!ReadFile(fs::path(folder) / "headset.json", text))
    return error = "no headset.json in " + folder, false;
  in.str(text);
  if (!Json::parseFromStream(builder, in, &headset, &error)) return false;
  // Two views are stacked one above the other, so a single view has half the height.
  const int width = headset["stacked_frame_width"].asInt(),
            height = headset["stacked_frame_height"].asInt() / 2;
  // A missing count reads as 0, which ends in the "no frames" message below.
  const int count = headset["frame_count"].asInt();
  const bool png = headset["frame_format"].asString() == "png";
  for (int i = 0; i < count; i += std::max(step, 1)) {
    const fs::path base = fs::path(folder) / "frames" / (FrameName(i) + (png ? ".png" : ".rgba"));
    cv::Mat stacked;
    if (png) {
      stacked = cv::imread(base.string(), cv::IMREAD_UNCHANGED);  // blue, green, red, alpha
      // An unreadable file gives an empty image, whose type also fails this test.
      if (stacked.type() != CV_8UC4) return error = "cannot read " + base.string(), false;
    } else {
      std::string bytes;
      // The image below wraps these bytes without a bounds check of its own, so the size must
      // match exactly.
      if (!ReadFile(base, bytes) || bytes.size() != static_cast<size_t>(width) * 2 * height * 4)
        return error = "cannot read " + base.string(), false;
      cv::Mat rgba(2 * height, width, CV_8UC4, bytes.data());
      cv::cvtColor(rgba, stacked, cv::COLOR_RGBA2BGRA);
    }
    std::string labels;
    const fs::path labelPath = fs::path(folder) / "groundtruth" / "label_left" / (FrameName(i) + ".u8");
    if (!ReadFile(labelPath, labels) || labels.size() != static_cast<size_t>(width) * height)
      return error = "cannot read " + labelPath.string(), false;
    LabelledFrame f;
    // The left view is the lower half, so the cut starts at row height.
    cv::cvtColor(stacked(cv::Rect(0, height, width, height)), f.bgr, cv::COLOR_BGRA2BGR);  // the left camera
    // The clone is needed because the string behind the labels ends with this iteration.
    f.labels = cv::Mat(height, width, CV_8U, labels.data()).clone();
    frames.push_back(std::move(f));
  }
  if (frames.empty()) return error = "no frames in " + folder, false;
  return true;
}

bool Fit(ModelKind kind, const std::vector<LabelledFrame>& frames, const FitOptions& o, ModelFiles& model,
         std::string& error)
{
  // The order is fixed: the second head is fitted on features that include the first head's scores
  // and their averages, so the first must be solved and built into the stage 2 network beforehand.
  std::vector<float> first, second;
  if (!FitHead(kind, frames, BuildNetwork(kind, o, {}, 1), Features1(), o, first, error)) return false;
  if (!FitHead(kind, frames, BuildNetwork(kind, o, {&first, nullptr}, 2), Features2(kind), o, second, error))
    return false;
  model = BuildNetwork(kind, o, {&first, &second}, 3);
  return true;
}

bool WriteModelFolder(const std::string& root, ModelKind kind, const ModelFiles& model, std::string& error)
{
  const fs::path folder = fs::path(root) / "model" / (kind == ModelKind::Scene ? "sceneSemantic" : "human");
  const std::string stem = kind == ModelKind::Scene ? "scene" : "human";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream symbol(folder / (stem + "-symbol.json"), std::ios::binary | std::ios::trunc);
  std::ofstream params(folder / (stem + "-0000.params"), std::ios::binary | std::ios::trunc);
  symbol << model.symbolJson;
  params << model.params;
  // The error code of the folder creation is not read; a folder that could not be made shows here,
  // as the files fail to open.
  if (!symbol || !params) return error = "cannot write the model into " + folder.string(), false;
  return true;
}

}  // namespace quorseg
