/*
 * Measures how well an input image agrees with a target image and keeps the result for later
 * inspection. The device inputs are turned into normal cosines, intensities and derivatives,
 * copied to host scratch memory, and judged pixel by pixel by one shared test. The loop over these
 * verdicts feeds three bounded histories; with saving on, a second loop paints the same verdicts
 * into images under "Dump/". The constructor fixes the level sizes and the largest image a call
 * may bring, and Free releases what it allocated. The frame counter names the dump files and moves
 * on once per completed call.
 */
#include "CUDACameraTrackingImageErrorCalculator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "DataProcessUtil.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace gpu = Quor::gpu;

namespace {

// The scratch allocations and host copies report this one name, joined by At to the line their
// caller passes in, so an error points at the failing statement and not at the helper.
const char* const kWhere = "CUDACameraTrackingImageErrorCalculator::CalculateImageError";

std::string At(const char* function, int line) { return std::string(function) + ":" + std::to_string(line); }

// The call's scratch buffers, released when the call ends, also when an error event leaves it.
struct Scratch {
  // Each allocation is entered here only after its check, so the destructor releases exactly what
  // was obtained. The pointers handed out stay owned by this object and must not be freed or kept
  // beyond the call.
  std::vector<void*> device, host;
  // `count` is in elements of T, not bytes; T cannot be deduced and has to be named at the call.
  template <class T>
  T* Device(size_t count, const char* statement, int line)
  {
    T* p = nullptr;
    Quor::CheckCudaError(gpu::Malloc(&p, sizeof(T) * count), statement, At(kWhere, line));
    device.push_back(p);
    return p;
  }
  // Same contract as Device, but for host memory, which needs its own list because it is released
  // by a different function.
  template <class T>
  T* Host(size_t count, const char* statement, int line)
  {
    T* p = nullptr;
    Quor::CheckCudaError(gpu::MallocHost(&p, sizeof(T) * count), statement, At(kWhere, line));
    host.push_back(p);
    return p;
  }
  ~Scratch()
  {
    // The function-wide catch is needed because destructors are noexcept by default: an exception
    // leaving here would end the program.
    try {
      for (void*& p : device) Quor::Quor_CudaSafeFree(p);
      for (void*& p : host) Quor::Quor_CudaSafeFreeHost(p);
    } catch (...) {
      // A refused release has been reported; a destructor cannot pass it on.
    }
  }
};

// Copies `count` elements, not bytes, from device to host; both arrays must hold at least that
// many.
template <class T>
void CopyToHost(T* dst, const T* src, size_t count, const char* statement, int line)
{
  Quor::CheckCudaError(gpu::Memcpy(dst, src, sizeof(T) * count, gpu::MemcpyDeviceToHost), statement,
                       At(kWhere, line));
}

// 255 * value truncated into a byte; invalid and out-of-range values are clamped.
uchar Byte(float value)
{
  // Example: 0.5 gives 127.5 and is stored as 127, while 1.0 gives 255 and is caught by the upper
  // clamp.
  const float v = 255.f * value;
  // The negated comparison also catches not-a-number, for which `v <= 0.f` would be false and the
  // cast below undefined.
  if (!(v > 0.f)) return 0;
  if (v >= 255.f) return 255;
  return static_cast<uchar>(v);
}

// Millimetres in 16 bits, 0 where the point is invalid.
uint16_t Millimetres(float z)
{
  // Not-a-number and zero depth end here too. Example for the rest: 1.5 m becomes 1500, and depths
  // from 65.535 m upwards saturate at 65535 instead of wrapping.
  if (z == -INFINITY || !(z > 0.f)) return 0;
  const float mm = z * 1000.f;
  if (mm >= 65535.f) return 65535;
  return static_cast<uint16_t>(mm);
}

void Write(const std::string& path, const cv::Mat& image)
{
  // A file that cannot be written (no "Dump/" folder) is skipped.
  try {
    cv::imwrite(path, image);
  } catch (const cv::Exception&) {
  }
}

// Draws into the given image, one line of text every 15 pixels: the baselines lie at y = 15, 30,
// 45 and so on.
void Text(cv::Mat& image, const std::vector<std::string>& lines)
{
  for (size_t i = 0; i < lines.size(); ++i)
    cv::putText(image, lines[i], cv::Point(20, 15 + 15 * static_cast<int>(i)), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(255, 255, 255), 1, cv::LINE_8);
}

// `format` must hold exactly one conversion, and it must suit a double; the result is cut at 63
// characters.
std::string Format(const char* format, double value)
{
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// The overload for %d: passing an int through the double version would mismatch the conversion in
// the format.
std::string Format(const char* format, int value)
{
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// The mean of `count` values summing to `sum`; 0 when nothing was counted.
float Average(double sum, int count) { return count > 0 ? static_cast<float>(sum / count) : 0.f; }

// Keeps the history at no more than kMaxHistory entries, oldest first. Removing the front moves
// the remaining entries, a cost that stays bounded by that limit.
template <class T>
void Append(std::vector<T>& history, T value)
{
  if (history.size() >= CUDACameraTrackingImageErrorCalculator::kMaxHistory) history.erase(history.begin());
  history.push_back(value);
}

}  // namespace

// The number is padded with zeros to six digits so that file names sort in frame order: frame 7
// gives "Dump/frame-000007". A ten-digit number still fits into the buffer.
std::string CUDACameraTrackingImageErrorCalculator::DumpPrefix(unsigned frameCount)
{
  char text[32];
  std::snprintf(text, sizeof(text), "Dump/frame-%06u", frameCount);
  return text;
}

// Zero levels are treated as one, so level 0 exists for the size test in CalculateImageError.
CUDACameraTrackingImageErrorCalculator::CUDACameraTrackingImageErrorCalculator(unsigned width,
                                                                               unsigned height,
                                                                               unsigned levels)
{
  static const char* const kCtor =
      "CUDACameraTrackingImageErrorCalculator::CUDACameraTrackingImageErrorCalculator";
  m_numLevels = levels == 0 ? 1 : levels;
  for (unsigned l = 0; l < m_numLevels; ++l) {
    // Level l is the full size divided by 2^l with the fraction dropped: 640x480 with three levels
    // gives 640x480, 320x240 and 160x120, and a width of 5 becomes 2 at level 1.
    const double scale = std::pow(2.0, static_cast<double>(l));
    m_imageWidth.push_back(static_cast<unsigned>(width / scale));
    m_imageHeight.push_back(static_cast<unsigned>(height / scale));
  }
  h_correspondence.assign(m_numLevels, nullptr);
  for (unsigned l = 0; l < m_numLevels; ++l)
    Quor::CheckCudaError(
        gpu::MallocHost(&h_correspondence[l], sizeof(float4) * m_imageWidth[l] * m_imageHeight[l]),
        "cudaMallocHost(&h_correspondence[l], sizeof(float4) * m_imageWidth[l] * m_imageHeight[l])",
        At(kCtor, __LINE__));
  // The three intensity images are allocated once at full size and reused by each call, which is
  // why a call with more pixels than this is turned away. The cast keeps the product out of 32-bit
  // arithmetic.
  const size_t n = static_cast<size_t>(width) * height;
  Quor::CheckCudaError(gpu::Malloc(&d_inputIntensity, sizeof(float) * n),
                       "cudaMalloc(&d_inputIntensity, sizeof(float) * imageWidth * imageHeight)",
                       At(kCtor, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_inputIntensityFiltered, sizeof(float) * n),
                       "cudaMalloc(&d_inputIntensityFiltered, sizeof(float) * imageWidth * imageHeight)",
                       At(kCtor, __LINE__));
  Quor::CheckCudaError(gpu::Malloc(&d_modelIntensity, sizeof(float) * n),
                       "cudaMalloc(&d_modelIntensity, sizeof(float) * imageWidth * imageHeight)",
                       At(kCtor, __LINE__));
}

CUDACameraTrackingImageErrorCalculator::~CUDACameraTrackingImageErrorCalculator()
{
  try {
    Free();
  } catch (...) {
    // A refused release has been reported; a destructor cannot pass it on.
  }
}

// Drops the histories along with the buffers; the level sizes and the frame counter stay as they
// are.
void CUDACameraTrackingImageErrorCalculator::Free()
{
  for (float4*& p : h_correspondence) Quor::Quor_CudaSafeFreeHost(p);
  Quor::Quor_CudaSafeFree(d_inputIntensity);
  Quor::Quor_CudaSafeFree(d_inputIntensityFiltered);
  Quor::Quor_CudaSafeFree(d_modelIntensity);
  h_correspondence.clear();
  m_intensityDiffSumHistory.clear();
  m_gradientDiffSumHistory.clear();
  m_normalCosAvgHistory.clear();
}

// Compares one input frame with the target. The images are row-major with imageWidth * imageHeight
// elements, while the correspondence images have the constructor's level sizes. A call turned away
// by the size test leaves the histories and the frame counter untouched.
void CUDACameraTrackingImageErrorCalculator::CalculateImageError(
    const ImageErrorParams& params, unsigned imageWidth, unsigned imageHeight, const float4* dInputPos,
    const float4* dInputNormal, const float4* dInputColor, const float4* dTargetPos,
    const float4* dTargetNormal, const float4* dTargetColor,
    const std::vector<float4*>& dCorrespondenceNormal)
{
  const std::string prefix = DumpPrefix(m_frameCount);
  const unsigned w = imageWidth, h = imageHeight;
  const size_t n = static_cast<size_t>(w) * h;
  // The device intensity images hold the constructor's size.
  if (d_inputIntensity == nullptr || m_imageWidth.empty() ||
      n > static_cast<size_t>(m_imageWidth[0]) * m_imageHeight[0])
    return;

  // Declared before the first allocation so that every later way out of the function releases what
  // has been allocated so far.
  Scratch scratch;
  float* d_normalCosine = scratch.Device<float>(
      n, "cudaMalloc(&d_normalCosine, sizeof(float) * imageWidth * imageHeight)", __LINE__);
  float4* d_inputDerivatives = scratch.Device<float4>(
      n, "cudaMalloc(&d_inputDerivatives, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* d_modelDerivatives = scratch.Device<float4>(
      n, "cudaMalloc(&d_modelDerivatives, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float* h_inputIntensity = scratch.Host<float>(
      n, "cudaMallocHost(&h_inputIntensity, sizeof(float) * imageWidth * imageHeight)", __LINE__);
  float* h_modelIntensity = scratch.Host<float>(
      n, "cudaMallocHost(&h_modelIntensity, sizeof(float) * imageWidth * imageHeight)", __LINE__);
  float* h_normalCosine = scratch.Host<float>(
      n, "cudaMallocHost(&h_normalCosine, sizeof(float) * imageWidth * imageHeight)", __LINE__);
  float4* h_inputDepth = scratch.Host<float4>(
      n, "cudaMallocHost(&h_inputDepth, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* h_inputColor = scratch.Host<float4>(
      n, "cudaMallocHost(&h_inputColor, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* h_modelDepth = scratch.Host<float4>(
      n, "cudaMallocHost(&h_modelDepth, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* h_modelColor = scratch.Host<float4>(
      n, "cudaMallocHost(&h_modelColor, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* h_inputDerivatives = scratch.Host<float4>(
      n, "cudaMallocHost(&h_inputDerivatives, sizeof(float4) * imageWidth * imageHeight)", __LINE__);
  float4* h_modelDerivatives = scratch.Host<float4>(
      n, "cudaMallocHost(&h_modelDerivatives, sizeof(float4) * imageWidth * imageHeight)", __LINE__);

  DataProcessUtil::CalculateNormalsCosine(dInputNormal, dTargetNormal, d_normalCosine, w, h);
  // The order matters from here on: the filter reads the intensity written by this call, and the
  // derivatives of the input are taken from the filtered image.
  DataProcessUtil::ConvertColorToIntensity(d_inputIntensity, dInputColor, w, h);
  DataProcessUtil::ConvertColorToIntensity(d_modelIntensity, dTargetColor, w, h);
  // Only the input is filtered; the model intensity goes into the comparison as converted.
  DataProcessUtil::GaussFilterFloat(d_inputIntensityFiltered, d_inputIntensity, 2.0f, 0.5f, w, h);
  DataProcessUtil::CalculateIntensityAndDerivatives(d_modelIntensity, w, h, d_modelDerivatives);
  DataProcessUtil::CalculateIntensityAndDerivatives(d_inputIntensityFiltered, w, h, d_inputDerivatives);

  CopyToHost(h_normalCosine, d_normalCosine, n,
             "cudaMemcpy(h_normalCosine, d_normalCosine, sizeof(float) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_inputDepth, dInputPos, n,
             "cudaMemcpy(h_inputDepth, dInputPos, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  // The filtered input is what reaches the host, so the intensity difference and the dumped input
  // intensity both show the filtered image.
  CopyToHost(
      h_inputIntensity, static_cast<const float*>(d_inputIntensityFiltered), n,
      "cudaMemcpy(h_inputIntensity, d_inputIntensityFiltered, sizeof(float) * imageHeight * imageWidth, "
      "cudaMemcpyDeviceToHost)",
      __LINE__);
  CopyToHost(h_inputColor, dInputColor, n,
             "cudaMemcpy(h_inputColor, dInputColor, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_modelDepth, dTargetPos, n,
             "cudaMemcpy(h_modelDepth, dTargetPos, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_modelIntensity, static_cast<const float*>(d_modelIntensity), n,
             "cudaMemcpy(h_modelIntensity, d_modelIntensity, sizeof(float) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_modelColor, dTargetColor, n,
             "cudaMemcpy(h_modelColor, dTargetColor, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_modelDerivatives, static_cast<const float4*>(d_modelDerivatives), n,
             "cudaMemcpy(h_modelDerivatives, d_modelDerivatives, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);
  CopyToHost(h_inputDerivatives, static_cast<const float4*>(d_inputDerivatives), n,
             "cudaMemcpy(h_inputDerivatives, d_inputDerivatives, sizeof(float4) * imageHeight * imageWidth, "
             "cudaMemcpyDeviceToHost)",
             __LINE__);

  const int intensityThreshold = params.intensityThreshold;
  const float normalThreshold = params.normalThreshold;
  const float gradientThreshold = params.gradientThreshold;
  const bool save = params.save;

  // Per pixel: both depths valid, the intensity difference D and its test, the normal test, the gradient
  // difference test. A pixel whose intensities are not finite (no colour) has D 0.
  struct PixelTests {
    // When this is false the remaining members keep their zero values, and neither the sums nor
    // the colours may use them.
    bool valid;
    int d;
    bool intensityOver, normalsAgree, gradientOver;
  };
  // Both the statistics and the images call this test, which keeps the painted verdicts in step
  // with the counted ones. It reads only host copies, so all copies above must come first.
  auto test = [&](size_t i) {
    PixelTests t{};
    // A depth of -INFINITY marks a pixel without a point; one such side is enough to exclude the
    // pixel.
    t.valid = h_inputDepth[i].z != -INFINITY && h_modelDepth[i].z != -INFINITY;
    if (!t.valid) return t;
    // Example: intensities 0.5 and 0.25 give 127.5 - 63.75 = 63.75, which the next line stores as
    // 63.
    const float diff = 255.f * h_inputIntensity[i] - 255.f * h_modelIntensity[i];
    // Converting a float outside the range of int is undefined; 2.1e9 lies just below the largest
    // int. Values refused here keep difference 0.
    if (std::isfinite(diff) && std::fabs(diff) < 2.1e9f) t.d = std::abs(static_cast<int>(diff));
    t.intensityOver = t.d > intensityThreshold;
    // The sign is dropped, so opposite normals count as parallel: a cosine of -0.95 is judged like
    // 0.95. Invalid normals that give not-a-number or an infinite value fail the range test below.
    const float c = std::fabs(h_normalCosine[i]);
    t.normalsAgree = c > normalThreshold && c <= 1.f;
    // The mean of the absolute differences of two derivative components: differences of 0.3 in z
    // and 0.1 in y give 0.2.
    const float g = (std::fabs(h_inputDerivatives[i].z - h_modelDerivatives[i].z) +
                     std::fabs(h_inputDerivatives[i].y - h_modelDerivatives[i].y)) *
                    0.5f;
    // The upper bound rejects infinite differences, which arise when only one side has a
    // derivative; not-a-number fails both comparisons.
    t.gradientOver = g > gradientThreshold && g <= 255.f;
    return t;
  };

  // diffSum adds up only the differences over the threshold, so dividing it by overThresholdNum
  // gives the mean of those pixels and not of the image.
  int overThresholdNum = 0, diffSum = 0, normalNum = 0, gradientNum = 0;
  // Double precision, because many small terms are added to a sum that grows large beside them.
  double normalSum = 0.0, gradientSum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const PixelTests t = test(i);
    if (!t.valid) continue;
    if (t.intensityOver) {
      ++overThresholdNum;
      diffSum += t.d;
    }
    if (t.normalsAgree) {
      ++normalNum;
      normalSum += std::fabs(h_normalCosine[i]);
    }
    if (t.gradientOver) {
      ++gradientNum;
      // This is the expression from the test, whose value PixelTests does not carry; a change to
      // one has to be made in the other.
      gradientSum += (std::fabs(h_inputDerivatives[i].z - h_modelDerivatives[i].z) +
                      std::fabs(h_inputDerivatives[i].y - h_modelDerivatives[i].y)) *
                     0.5f;
    }
  }
  const float normalCosAvg = Average(normalSum, normalNum);
  // The three histories get their entries together, so equal positions belong to the same call.
  Append(m_intensityDiffSumHistory, diffSum);
  Append(m_gradientDiffSumHistory, static_cast<float>(gradientSum));
  Append(m_normalCosAvgHistory, normalCosAvg);

  if (save) {
    const int rows = static_cast<int>(h), cols = static_cast<int>(w);
    cv::Mat depthInput(rows, cols, CV_16UC1), depthModel(rows, cols, CV_16UC1);
    cv::Mat colorInput(rows, cols, CV_8UC3), colorModel(rows, cols, CV_8UC3);
    cv::Mat intensityInput(rows, cols, CV_8UC3), intensityModel(rows, cols, CV_8UC3);
    cv::Mat intensityDiff(rows, cols, CV_8UC3), normalDiff(rows, cols, CV_8UC3),
        gradientDiff(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        depthInput.at<uint16_t>(y, x) = Millimetres(h_inputDepth[i].z);
        depthModel.at<uint16_t>(y, x) = Millimetres(h_modelDepth[i].z);
        const float4 ci = h_inputColor[i], cm = h_modelColor[i];
        // OpenCV stores colour as blue, green, red, hence z first and x last.
        colorInput.at<cv::Vec3b>(y, x) = cv::Vec3b(Byte(ci.z), Byte(ci.y), Byte(ci.x));
        colorModel.at<cv::Vec3b>(y, x) = cv::Vec3b(Byte(cm.z), Byte(cm.y), Byte(cm.x));
        const uchar ii = Byte(h_inputIntensity[i]), im = Byte(h_modelIntensity[i]);
        intensityInput.at<cv::Vec3b>(y, x) = cv::Vec3b(ii, ii, ii);
        intensityModel.at<cv::Vec3b>(y, x) = cv::Vec3b(im, im, im);
        const PixelTests t = test(i);
        // Also in blue, green, red order: (0, 0, 128) is a dark red.
        const cv::Vec3b black(0, 0, 0), red(0, 0, 128), green(0, 128, 0);
        if (!t.valid) {
          intensityDiff.at<cv::Vec3b>(y, x) = normalDiff.at<cv::Vec3b>(y, x) =
              gradientDiff.at<cv::Vec3b>(y, x) = black;
          continue;
        }
        // The cap matters when the threshold is above 255: a difference of 300 would otherwise
        // wrap to 44 in a byte.
        const uchar d = static_cast<uchar>(std::min(t.d, 255));
        intensityDiff.at<cv::Vec3b>(y, x) = t.intensityOver ? red : cv::Vec3b(d, d, d);
        normalDiff.at<cv::Vec3b>(y, x) = t.normalsAgree ? green : red;
        gradientDiff.at<cv::Vec3b>(y, x) = t.gradientOver ? red : green;
      }
    }
    // Text is drawn after the pixel loop, which would otherwise paint over it.
    Text(intensityDiff, {Format("overThreshodNum(%d)", overThresholdNum), Format("DiffSum(%d)", diffSum),
                         Format("Avg(%f)", static_cast<double>(Average(diffSum, overThresholdNum)))});
    Text(normalDiff, {Format("NormalCosAvg(%f)", static_cast<double>(normalCosAvg))});
    Text(gradientDiff,
         {Format("gradientDiffSum(%f)", gradientSum), Format("gradientDiffNum(%d)", gradientNum),
          Format("gradientDiffAvg(%f)", static_cast<double>(Average(gradientSum, gradientNum)))});
    // Depth goes to PNG because it holds 16 bits per pixel without loss; JPEG would not.
    Write(prefix + ".depth_input.png", depthInput);
    Write(prefix + ".depth_model.png", depthModel);
    Write(prefix + ".color_input.jpg", colorInput);
    Write(prefix + ".color_model.jpg", colorModel);
    Write(prefix + ".intensity_input.jpg", intensityInput);
    Write(prefix + ".intensity_model.jpg", intensityModel);
    Write(prefix + ".intensityDiff.jpg", intensityDiff);
    Write(prefix + ".NormalDiff.jpg", normalDiff);
    Write(prefix + ".gradientDiff.jpg", gradientDiff);
  }

  // Runs over the levels that both sides have. The host copy is refreshed even when nothing is
  // saved.
  for (unsigned l = 0; l < m_numLevels && l < dCorrespondenceNormal.size(); ++l) {
    const size_t count = static_cast<size_t>(m_imageWidth[l]) * m_imageHeight[l];
    if (dCorrespondenceNormal[l] == nullptr || h_correspondence[l] == nullptr) continue;
    CopyToHost(h_correspondence[l], static_cast<const float4*>(dCorrespondenceNormal[l]), count,
               "cudaMemcpy(h_correspondence[l], dCorrespondenceNormal[l], sizeof(float4) *m_imageWidth[l] * "
               "m_imageHeight[l], cudaMemcpyDeviceToHost)",
               __LINE__);
    if (!save) continue;
    // A matrix allocated here in one piece has no gaps between its rows, so the loop below can
    // index its data with the flat pixel number.
    cv::Mat found(static_cast<int>(m_imageHeight[l]), static_cast<int>(m_imageWidth[l]), CV_8UC1);
    for (size_t i = 0; i < count; ++i) found.data[i] = h_correspondence[l][i].z != -INFINITY ? 255 : 0;
    char level[16];
    std::snprintf(level, sizeof(level), "%06u", l);
    Write(prefix + ".corresp-" + level + ".png", found);
  }
  // Advances with or without saving, so the numbers in the file names count completed calls, not
  // dumps.
  ++m_frameCount;
}
