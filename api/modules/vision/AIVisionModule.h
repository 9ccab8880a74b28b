// Module type 7, "AI_Vision": observes the see-through module, segments the 640 x 480 window of each
// frame's left undistorted image into scene classes through the segmentation library, optionally votes the
// labels on superpixels of the window (refine type 1) or on regions of merged superpixels (type 2), reduces
// them to the seven published classes and publishes window, labels, the left camera's pose and the frame's
// bookkeeping values as an 18-element frame. Linked behind the reconstruction module it answers its
// semantic-fusion requests (receiveRaw) with the class probabilities of a colour key frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QuorKX_API.h"
#include "SegmentationAccess.h"
#include "quorkx/Observer.h"

class QuorSegmentRefinementLib;

// The block exchanged through struct parameter 0; the host's copy is the first 368 bytes.
#pragma pack(push, 4)
struct AI_VisionSettings {
  char modelRoot[260];
  int32_t modelRootLength;
  int32_t unused;
  int32_t imageSource;
  int32_t inputWidth, inputHeight, inputChannels;
  int32_t windowWidth, windowHeight;
  int32_t windowCentreX, windowCentreY;
  int32_t labelWidth, labelHeight, labelChannels;
  int32_t labelBytes;
  int32_t probabilityPlanes;
  int32_t probabilityCount;
  int32_t outputMode;
  int32_t targetLabel;  // the segmentation library's nineteenth argument
  int32_t modelType;
  int32_t deviceType;
  int32_t threshold;
  float mean[3];
  float deviation[3];
  // Kept behind the exchanged part.
  int32_t variant;
  uint16_t networkWidth, networkHeight;
  int32_t optionMode;
  float overlayWeight;
};
#pragma pack(pop)
static_assert(offsetof(AI_VisionSettings, modelRootLength) == 260, "layout");
static_assert(offsetof(AI_VisionSettings, imageSource) == 268, "layout");
static_assert(offsetof(AI_VisionSettings, labelWidth) == 300, "layout");
static_assert(offsetof(AI_VisionSettings, probabilityCount) == 320, "layout");
static_assert(offsetof(AI_VisionSettings, deviceType) == 336, "layout");
static_assert(offsetof(AI_VisionSettings, mean) == 344, "layout");
static_assert(offsetof(AI_VisionSettings, deviation) == 356, "layout");
static_assert(offsetof(AI_VisionSettings, variant) == 368, "layout");

class AI_VisionModule : public Observer {
public:
  static constexpr const char* kName = "AI_Vision";
  static constexpr uint16_t kElementCount = AIVisionElement_Count;
  static constexpr int kSettingsBytes = 368;
  static constexpr int kProbabilityPlanes = 16;
  static constexpr float kMergeThreshold = 35.0f;
  static constexpr int kAliveFrames = 100;
  static constexpr unsigned kLogMissingModel = 7001;
  // A frame the segmentation library did not label: it is not published.
  static constexpr unsigned kLogNotSegmented = 7002;

  enum Element : uint16_t {
    kWindow = AIVisionElement_Window,
    kLabels = AIVisionElement_Labels,
    kFrameSequence = AIVisionElement_FrameSequence,
    kTimeStamp = AIVisionElement_TimeStamp,
    kPose = AIVisionElement_Pose,
    kFirstMetadata = AIVisionElement_MetadataA,  // 8, 10, 12, 14, 16: values A to E of the left image
  };

  enum Param : int { kParamRefineType = AIVisionParam_RefineType, kParamSettings = AIVisionParam_Settings };

  enum RefineType : int {
    kRefineNone = AIVisionRefine_None,
    kRefineSmallRegions = AIVisionRefine_SmallRegions,
    kRefineLargeRegions = AIVisionRefine_LargeRegions
  };

  AI_VisionModule();
  ~AI_VisionModule() override;

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char* colour, float* probabilities) override;
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return KXResult_ParameterNotHandled; }
  int GetParameterDouble(int, double*) override { return KXResult_ParameterNotHandled; }
  int GetParameterString(int, void*) override { return KXResult_ParameterNotHandled; }
  int GetParameterFloatArray(int, void*) override { return KXResult_ParameterNotHandled; }
  int GetParameterFloat(int, float*) override { return KXResult_ParameterNotHandled; }
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int, bool*) override { return KXResult_ParameterNotHandled; }
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int, const double*) override { return KXResult_ParameterNotHandled; }
  int SetParameterDouble(int, double) override { return KXResult_ParameterNotHandled; }
  int SetParameterString(int, const char*) override { return KXResult_ParameterNotHandled; }
  int SetParameterFloatArray(int, const float*) override { return KXResult_ParameterNotHandled; }
  int SetParameterFloat(int, float) override { return KXResult_ParameterNotHandled; }
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int, bool) override { return KXResult_ParameterNotHandled; }
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // The published value of a scene label.
  static uint8_t ReducedLabel(uint8_t label);

  // State the tests read.
  const AI_VisionSettings& settings() const { return m_settings; }
  int commandId() const { return m_commandId.load(); }

private:
  AI_VisionSettings m_settings{};
  std::atomic<int> m_refineType{kRefineNone};
  QuorSegmentRefinementLib* m_refinement = nullptr;
  bool m_refinementReady = false;
  quorkx::SegmentationUser m_segmentation;
  std::unique_ptr<unsigned char[]> m_window;  // 640 x 480 x 4
  std::unique_ptr<float[]> m_probabilities;   // label width x height x 16
  size_t m_probabilityFloats = 0;
  bool m_initialRan = false;
  bool m_releasedOnce = false;
  bool m_foreignLayoutReported = false;

  std::atomic<int> m_commandId{-1};
  std::atomic<bool> m_commandBool{false};
  std::atomic<int> m_commandInt{0};
};
