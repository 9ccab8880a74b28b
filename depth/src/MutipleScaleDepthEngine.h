// The coarse-to-fine depth engine: a half-size sgm::StereoSGM runs first, its left and right disparities
// are upscaled and handed to a full-size sgm::StereoSGM as priors, which restrict that engine's
// winner-takes-all search to the disparities near them. Both sizes must be multiples of 4.
#pragma once

#include "DepthCoreExport.h"
#include "DepthEngine.h"
#include "StereoSGM.h"

namespace sgm {

class MutipleScaleDepthEngineImpl;

class DEPTHCORE_API MutipleScaleDepthEngine : public IDepthEngine {
public:
  // Throws std::runtime_error when a layer cannot be built from `builder` (see sgm::StereoSGM).
  explicit MutipleScaleDepthEngine(const StereoSGM::Builder& builder);
  virtual ~MutipleScaleDepthEngine();
  MutipleScaleDepthEngine(const MutipleScaleDepthEngine&) = delete;
  MutipleScaleDepthEngine& operator=(const MutipleScaleDepthEngine&) = delete;

  // left/right: 8-bit gray images, device memory when the builder's input type has bit 0 set, else host
  // memory; the outputs as sgm::StereoSGM hands them out (the full-size layer's results).
  void execute(const void* left, const void* right, void** out, void** confidenceOut, void** labelOut,
               void* leftColour, int attenuation) override;
  void release() override;
  void SetBaseline(double baseline) override;
  double GetBaseline() override;
  double GetFocalLength() override;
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

  // The half-size layer and the full-size layer (null after release).
  StereoSGM* layer0() const;
  StereoSGM* layer1() const;

private:
  MutipleScaleDepthEngineImpl* m_impl;
};

}  // namespace sgm
