// The single-resolution depth engine: census transform, matching cost, eight-path semi-global
// aggregation, winner-takes-all, median filtering, left-right check with confidence, then a guided
// filter (or the superpixel path) and an optional conversion to distance, on the process-wide GPU device
// (CUDA when one answers, else CPU threads).
#pragma once

#include <cstddef>
#include <memory>

#include "DepthCoreExport.h"
#include "DepthEngine.h"

namespace sgm {

struct StereoSGMBuffers;
class SuperpixelSegmenter;
namespace details {
class SideWorker;
}

class DEPTHCORE_API StereoSGM : public IDepthEngine {
public:
  // The settings an engine is built from. Each setter stores one field and returns the builder.
  class DEPTHCORE_API Builder {
  public:
    Builder(const SizeConfig& size, const InoutConfig& inout);
    Builder(SizeConfig&& size, InoutConfig&& inout);

    Builder& setSize(const SizeConfig& value);
    Builder& setInoutType(const InoutConfig& value);
    Builder& setCameraParameter(const CameraParameter& value);
    Builder& setConfidenceValue(float value);
    Builder& setMedianFilterSize(int value);
    Builder& setPirorDisparityL(float* value);
    Builder& setPirorDisparityR(float* value);
    Builder& setLayer(int value);
    Builder& setGuidedFilterSizeLayer0(int value);
    Builder& setGuidedFilterSizeLayer1(int value);
    Builder& setTolerance(float value);
    Builder& setGeneralized(bool value);
    Builder& setADCensus(bool value);
    Builder& setRefineFlag(bool value);
    Builder& setHalfResFlag(bool value);

    SizeConfig size;
    InoutConfig inout;
    float confidenceThreshold = 0.05f;
    int medianFilterSize = 3;
    float* priorDisparityL = nullptr;  // device, borrowed; full-size disparities of a coarser level
    float* priorDisparityR = nullptr;
    CameraParameter camera{1.0, 1.0};
    int layer = 1;
    int guidedFilterSizeLayer0 = 6;
    int guidedFilterSizeLayer1 = 6;
    // Every caller sets the next four; these are only safe starting values.
    float tolerance = -1.0f;  // a non-positive tolerance disables the tolerance test of the guided filter
    bool generalized = true;
    bool adCensus = false;
    bool refine = false;
    bool halfRes = false;
  };

  // Throws std::runtime_error for a size, bit depth or disparity size it cannot run, before allocating.
  explicit StereoSGM(const Builder& builder);
  virtual ~StereoSGM();
  StereoSGM(const StereoSGM&) = delete;
  StereoSGM& operator=(const StereoSGM&) = delete;

  // left/right: 8-bit gray images (device memory). The result goes to *out: copied into the caller's
  // buffer of width x height floats, or, with input type bit 1, *out receives the engine's device pointer
  // (valid until the next execute). confidenceOut and labelOut may be null.
  void execute(const void* left, const void* right, void** out, void** confidenceOut, void** labelOut,
               void* leftColour, int attenuation) override;
  void release() override;
  void SetBaseline(double baseline) override;
  double GetBaseline() override;
  double GetFocalLength() override;
  // The final disparity map of the last execute (before any distance conversion), or its distances.
  void GetDepthDistance(void** destination, bool destinationOnDevice) override;
  void GetDepthDisparity(void** destination, bool destinationOnDevice) override;
  void SetConfidence_TH(float threshold) override;
  float GetConfidence_TH() override;
  void SetFilterRadius(int radius) override;
  int GetFilterRadius() override;
  void SetMedianFilterSize(int size) override;
  int GetMedianFilterSize() override;
  void SetTolerance(float tolerance) override;
  float GetTolerance() override;
  void SetCensusType(bool generalized) override;
  bool GetCensusType() override;
  void SetADCensusMode(bool adCensus) override;
  bool GetADCensusMode() override;
  void SetDepthType(OutputType type) override;
  OutputType GetDepthType() override;
  void SetRefineFlag(bool refine) override;
  bool GetRefineFlag() override;
  void SetHalfResFlag(bool halfRes) override;

  // The median-filtered right disparity of the last execute: handOut true stores the device pointer into
  // *destination, false copies it into the host buffer *destination.
  void GetDepthDisparityRight(void** destination, bool handOut);

  // Bytes of working memory the engine holds (every per-frame buffer and the aggregation's scratch).
  size_t deviceBytes() const;

private:
  void _copyOut(const float* map, void** destination, bool handOut);

  StereoSGMBuffers* m_buffers = nullptr;
  int m_width;
  int m_height;
  int m_disparitySize;
  int m_inputBits;
  int m_outputBits;
  int m_inputType;
  int m_outputType;  // the depth type
  float m_confidenceThreshold;
  int m_medianFilterSize;
  float* m_priorLeft;
  float* m_priorRight;
  double m_baseline;
  double m_focalLength;
  int m_layer;
  int m_filterRadius;
  float m_tolerance;
  bool m_generalized;
  bool m_adCensus;
  bool m_refine;
  bool m_halfRes;
  // The map GetDepthDisparity and GetDepthDistance read: the working map of the last execute.
  const float* m_finalDisparity = nullptr;
  // The process-wide segmenter this engine created (full-resolution engines only), kept alive while the
  // engine may still use it even if a later engine replaces the process-wide one.
  std::shared_ptr<SuperpixelSegmenter> m_segmenter;
  // The thread the segmentation runs on beside the matching (processor only; created on first use).
  std::unique_ptr<details::SideWorker> m_side;
};

}  // namespace sgm
