#include "StereoSGM.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "DepthFailure.h"
#include "DepthKernels.h"
#include "DepthProcessState.h"
#include "HoleFilling.h"
#include "SideWorker.h"
#include "StereoSGMBuffers.h"
#include "SuperpixelSegmenter.h"
#include "quorgpu/Device.h"
#include "quorgpu/Memory.h"
#include "quorgpu/WorkPool.h"

namespace sgm {

namespace gpu = Quor::gpu;
using details::Stream;

namespace details {

DepthProcessState& depthProcessState()
{
  static DepthProcessState state;
  return state;
}

}  // namespace details

// ---- Builder ------------------------------------------------------------------------------------------

StereoSGM::Builder::Builder(const SizeConfig& size, const InoutConfig& inout) : size(size), inout(inout) {}
StereoSGM::Builder::Builder(SizeConfig&& size, InoutConfig&& inout) : size(size), inout(inout) {}

StereoSGM::Builder& StereoSGM::Builder::setSize(const SizeConfig& value)
{
  size = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setInoutType(const InoutConfig& value)
{
  inout = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setCameraParameter(const CameraParameter& value)
{
  camera = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setConfidenceValue(float value)
{
  confidenceThreshold = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setMedianFilterSize(int value)
{
  medianFilterSize = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setPirorDisparityL(float* value)
{
  priorDisparityL = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setPirorDisparityR(float* value)
{
  priorDisparityR = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setLayer(int value)
{
  layer = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setGuidedFilterSizeLayer0(int value)
{
  guidedFilterSizeLayer0 = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setGuidedFilterSizeLayer1(int value)
{
  guidedFilterSizeLayer1 = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setTolerance(float value)
{
  tolerance = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setGeneralized(bool value)
{
  generalized = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setADCensus(bool value)
{
  adCensus = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setRefineFlag(bool value)
{
  refine = value;
  return *this;
}
StereoSGM::Builder& StereoSGM::Builder::setHalfResFlag(bool value)
{
  halfRes = value;
  return *this;
}

// ---- engine -------------------------------------------------------------------------------------------

namespace {

void checkConfiguration(const StereoSGM::Builder& b)
{
  if (b.size.width % 2 != 0 || b.size.height % 2 != 0)
    throw std::runtime_error("width and height must be even");
  // Nothing can be allocated for an empty or negative size.
  if (b.size.width <= 0 || b.size.height <= 0) throw std::runtime_error("width and height must be positive");
  const int bits = b.inout.inputBits;
  if ((bits != 8 && bits != 16 && bits != 24) || b.inout.outputBits != 32)
    throw std::runtime_error("depth bits must be 32");
  if (b.size.disparitySize != 64 && b.size.disparitySize != 128)
    throw std::runtime_error("disparity size must be 64 or 128");
}

}  // namespace

StereoSGM::StereoSGM(const Builder& b)
    : m_width(b.size.width),
      m_height(b.size.height),
      m_disparitySize(b.size.disparitySize),
      m_inputBits(b.inout.inputBits),
      m_outputBits(b.inout.outputBits),
      m_inputType(b.inout.inputType),
      m_outputType(b.inout.outputType),
      m_confidenceThreshold(b.confidenceThreshold),
      m_medianFilterSize(b.medianFilterSize),
      m_priorLeft(b.priorDisparityL),
      m_priorRight(b.priorDisparityR),
      m_baseline(b.camera.baseline),
      m_focalLength(b.camera.focalLength),
      m_layer(b.layer),
      m_filterRadius(b.guidedFilterSizeLayer0),
      m_tolerance(b.tolerance),
      m_generalized(b.generalized),
      m_adCensus(b.adCensus),
      m_refine(b.refine),
      m_halfRes(b.halfRes)
{
  checkConfiguration(b);
  details::DepthProcessState& state = details::depthProcessState();
  if (!m_halfRes) {
    // The segmenter works on the half-size left colour image with superpixels of 10 x 10.
    m_segmenter = std::make_shared<SuperpixelSegmenter>();
    m_segmenter->Initialize(m_width / 2, m_height / 2, 10, 0, 50.0f, 5);
    state.segmenter = m_segmenter;
    state.superpixelCount = (m_width * m_height / 4) / 100;
  }
  auto buffers = std::make_unique<StereoSGMBuffers>();
  buffers->allocate(
      m_width, m_height, m_disparitySize,
      std::max(state.superpixelCount, m_segmenter != nullptr ? m_segmenter->ClusterCount() : 0));
  m_buffers = buffers.release();
  m_finalDisparity = m_buffers->dispLeft;
}

StereoSGM::~StereoSGM()
{
  release();
  details::DepthProcessState& state = details::depthProcessState();
  if (m_segmenter != nullptr && state.segmenter == m_segmenter) state.segmenter.reset();
  m_segmenter.reset();
}

void StereoSGM::release()
{
  if (!m_halfRes && m_segmenter != nullptr) m_segmenter->Release();
  if (m_buffers != nullptr) {
    m_buffers->release();
    delete m_buffers;
    m_buffers = nullptr;
  }
  m_finalDisparity = nullptr;
}

void StereoSGM::_copyOut(const float* map, void** destination, bool handOut)
{
  if (destination == nullptr) return;
  if (handOut) {
    *destination = const_cast<float*>(map);
    return;
  }
  if (*destination == nullptr) return;
  const size_t bytes = static_cast<size_t>(m_width) * m_height * sizeof(float);
  SGM_CHECK(gpu::Memcpy(*destination, map, bytes, gpu::MemcpyDeviceToHost));
}

void StereoSGM::execute(const void* left, const void* right, void** out, void** confidenceOut,
                        void** labelOut, void* leftColour, int attenuation)
{
  if (m_buffers == nullptr || left == nullptr || right == nullptr) return;
  StereoSGMBuffers& b = *m_buffers;
  const Stream* s = b.streams;
  const int W = m_width, H = m_height, D = m_disparitySize;
  const auto* grayLeft = static_cast<const uint8_t*>(left);
  const auto* grayRight = static_cast<const uint8_t*>(right);
  // The superpixel path needs the colour image and the segmenter a full-resolution engine creates.
  const bool refinePath = m_refine && !m_halfRes && leftColour != nullptr && m_segmenter != nullptr;

  // Every element of the raw disparities and of the aggregated cost is written below (the aggregation
  // stores its first paths instead of adding them), so nothing needs clearing first.

  // On the processor the segmentation, the downscales and what the superpixel path takes of the labels run
  // beside the matching, on a core the matching's launches leave free (SideWorker.h); on CUDA the
  // segmentation is queued on a stream of its own and the rest stays in the path.
  const int participants = Quor::gpu::pool::LaunchParticipants();
  const bool beside = refinePath && participants >= 2 && !gpu::GetDefaultDevice().IsCUDA();
  auto segment = [this, &b, s, W, H, leftColour, grayLeft, beside] {
    SGM_CHECK(
        details::downscale_gaussian_8UC3(b.halfColour, static_cast<const uint8_t*>(leftColour), W, H, s[2]));
    SGM_CHECK(gpu::StreamSynchronize(s[2]));
    m_segmenter->Segment(b.halfColour, s[1]);
    if (beside) details::prepareSuperpixels(b, *m_segmenter, grayLeft, W, H);
  };
  if (beside) {
    if (m_side == nullptr) m_side = std::make_unique<details::SideWorker>();
    m_side->start(segment);
  } else if (refinePath) {
    // The segmentation on s1 overlaps the matching cost on s0.
    segment();
  }

  // The census of both images, matching cost, aggregation and winner-takes-all, then the median of both raw
  // maps and, with a threshold, the left-right check, in one launcher: on the processor each row's census
  // strings are computed just before its costs, which spares the census two launches of their own (each a
  // point where every worker waits for the slowest).
  details::CensusInputs censusInputs;
  censusInputs.grayLeft = grayLeft;
  censusInputs.grayRight = grayRight;
  censusInputs.censusLeft = b.censusLeft;
  censusInputs.censusRight = b.censusRight;
  censusInputs.generalized = m_generalized;
  details::MatchFilters filters;
  filters.filteredLeft = b.dispLeft;
  filters.filteredRight = b.dispRight;
  filters.medianSize = m_medianFilterSize;
  filters.check = m_confidenceThreshold >= 0.0f;
  filters.confidence = b.confidence;
  filters.gray = grayLeft;
  filters.threshold = m_confidenceThreshold;
  filters.guided = m_filterRadius > 0;
  filters.attenuation = attenuation;
  filters.keepAggregated = false;  // nothing reads the aggregated costs after the check
  try {
    details::LaunchParticipantsScope matching(beside ? participants - 1 : participants);
    SGM_CHECK(details::semi_global_match(
        b.censusLeft, b.censusRight, m_adCensus ? grayLeft : nullptr, m_adCensus ? grayRight : nullptr,
        b.matchingCost, b.aggregated, b.rawLeft, b.rawRight, b.bestCost, b.secondCost, W, H, D, m_priorLeft,
        m_priorRight, b.aggregation.get(), s, &filters, &censusInputs));
    SGM_CHECK(gpu::DeviceSynchronize());
  } catch (...) {
    // The side work uses the engine's buffers: it ends before the failure leaves the engine.
    if (beside) {
      try {
        m_side->wait();
      } catch (...) {
      }
    }
    throw;
  }
  if (beside) m_side->wait();

  const float* working = b.dispLeft;
  const float* guidedConfidence = b.confidence;
  if (!m_halfRes) {
    if (refinePath) {
      // Temporal merge and superpixel hole filling fill the holes of the checked disparity in place. The
      // path always filters with radius 7, and the field keeps that value.
      m_filterRadius = 7;
      details::RefineInputs in{W,
                               H,
                               D,
                               m_medianFilterSize,
                               m_tolerance,
                               m_confidenceThreshold,
                               grayLeft,
                               b.dispLeft,
                               b.confidence,
                               beside};
      guidedConfidence = details::refineSuperpixels(b, *m_segmenter, in);
    }
    // The full-size guided filter smooths the checked (and, refined, hole-filled) map on both paths.
    if (m_filterRadius > 0) {
      SGM_CHECK(details::guided_filter(b.guided, b.dispLeft, grayLeft, guidedConfidence, W, H,
                                       std::min(m_filterRadius, 7), m_tolerance, m_confidenceThreshold,
                                       b.guidedScratch, Stream()));
      SGM_CHECK(gpu::DeviceSynchronize());
      working = b.guided;
    }
  }
  m_finalDisparity = working;

  const bool handOut = (m_inputType & 2) != 0;
  bool delivered = false;
  if (m_outputType == OUTPUT_DISTANCE) {
    // On the processor the caller's buffer is host memory that the conversion can write at once, which
    // spares copying the map there afterwards.
    const bool direct = !handOut && out != nullptr && *out != nullptr && !gpu::GetDefaultDevice().IsCUDA();
    float* distance = direct ? static_cast<float*>(*out) : b.distance;
    SGM_CHECK(details::depth_from_disparity(distance, working, m_focalLength * m_baseline, W, H, Stream()));
    SGM_CHECK(gpu::DeviceSynchronize());
    working = b.distance;
    delivered = direct;
  }

  if (!delivered) _copyOut(working, out, handOut);
  if (confidenceOut != nullptr) _copyOut(b.confidence, confidenceOut, handOut);
  if (labelOut != nullptr && refinePath) {
    SGM_CHECK(details::upscale_linear_label(b.fullLabels, b.labels, W, H, Stream()));
    _copyOut(b.fullLabels, labelOut, handOut);
  }
}

void StereoSGM::GetDepthDisparity(void** destination, bool destinationOnDevice)
{
  if (m_buffers == nullptr || destination == nullptr || *destination == nullptr) return;
  SGM_CHECK(gpu::DeviceSynchronize());
  const size_t bytes = static_cast<size_t>(m_width) * m_height * sizeof(float);
  SGM_CHECK(gpu::Memcpy(*destination, m_finalDisparity, bytes,
                        destinationOnDevice ? gpu::MemcpyDeviceToDevice : gpu::MemcpyDeviceToHost));
}

void StereoSGM::GetDepthDistance(void** destination, bool destinationOnDevice)
{
  if (m_buffers == nullptr || destination == nullptr || *destination == nullptr) return;
  SGM_CHECK(gpu::DeviceSynchronize());
  SGM_CHECK(details::depth_from_disparity(m_buffers->distance, m_finalDisparity, m_focalLength * m_baseline,
                                          m_width, m_height, Stream()));
  SGM_CHECK(gpu::DeviceSynchronize());
  const size_t bytes = static_cast<size_t>(m_width) * m_height * sizeof(float);
  SGM_CHECK(gpu::Memcpy(*destination, m_buffers->distance, bytes,
                        destinationOnDevice ? gpu::MemcpyDeviceToDevice : gpu::MemcpyDeviceToHost));
}

void StereoSGM::GetDepthDisparityRight(void** destination, bool handOut)
{
  if (m_buffers == nullptr) return;
  SGM_CHECK(gpu::DeviceSynchronize());
  _copyOut(m_buffers->dispRight, destination, handOut);
}

size_t StereoSGM::deviceBytes() const { return m_buffers != nullptr ? m_buffers->deviceBytes() : 0; }

void StereoSGM::SetBaseline(double baseline) { m_baseline = baseline; }
double StereoSGM::GetBaseline() { return m_baseline; }
double StereoSGM::GetFocalLength() { return m_focalLength; }
void StereoSGM::SetConfidence_TH(float threshold) { m_confidenceThreshold = threshold; }
float StereoSGM::GetConfidence_TH() { return m_confidenceThreshold; }
void StereoSGM::SetFilterRadius(int radius) { m_filterRadius = radius; }
int StereoSGM::GetFilterRadius() { return m_filterRadius; }
void StereoSGM::SetMedianFilterSize(int size) { m_medianFilterSize = size; }
int StereoSGM::GetMedianFilterSize() { return m_medianFilterSize; }
void StereoSGM::SetTolerance(float tolerance) { m_tolerance = tolerance; }
float StereoSGM::GetTolerance() { return m_tolerance; }
void StereoSGM::SetCensusType(bool generalized) { m_generalized = generalized; }
bool StereoSGM::GetCensusType() { return m_generalized; }
void StereoSGM::SetADCensusMode(bool adCensus) { m_adCensus = adCensus; }
bool StereoSGM::GetADCensusMode() { return m_adCensus; }
void StereoSGM::SetDepthType(OutputType type) { m_outputType = type; }
OutputType StereoSGM::GetDepthType() { return static_cast<OutputType>(m_outputType); }
void StereoSGM::SetRefineFlag(bool refine) { m_refine = refine; }
bool StereoSGM::GetRefineFlag() { return m_refine; }
void StereoSGM::SetHalfResFlag(bool halfRes) { m_halfRes = halfRes; }

}  // namespace sgm
