// Module type 6, "HumanDetection": observes the see-through module and finds people in front of the
// headset. It segments the 640 x 480 window of each frame's left undistorted image with the human model of
// the segmentation library (a mask, person pixels not 0) and, while its depth stage is on, has the stereo
// depth library compute the distance map of the window pair, removes points outside the play area when
// that filter is on, and replaces the map by the mean distance of each connected blob of the mask. It
// publishes window, mask, distance map, the left camera's pose and the frame's bookkeeping values as an
// 11-element frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QuorKX_API.h"
#include "SegmentationAccess.h"
#include "quorkx/Observer.h"

#pragma pack(push, 4)
struct HumanDetectionSettings {
  char modelRoot[260];
  int32_t modelRootLength;
  int32_t deviceType;
};
#pragma pack(pop)
static_assert(sizeof(HumanDetectionSettings) == 268, "the exchanged block is 268 bytes");

class HumanDetectionModule : public Observer {
public:
  static constexpr const char* kName = "HumanDetection";
  static constexpr uint16_t kElementCount = HumanDetectionElement_Count;
  static constexpr int kBlobAccumulators = 256;
  // A blob gets its mean distance only with at least this many pixels of valid distance.
  static constexpr int kMinBlobPixels = 100;
  // Distances (centimetres) at or beyond this do not count.
  static constexpr float kFarDistance = 2000.f;

  enum Element : uint16_t {
    kWindow = HumanDetectionElement_Window,
    kMask = HumanDetectionElement_Mask,
    kDistance = HumanDetectionElement_Distance,
    kFrameSequence = HumanDetectionElement_FrameSequence,
    kTimeStamp = HumanDetectionElement_TimeStamp,
    kPose = HumanDetectionElement_Pose,
    kFirstMetadata = HumanDetectionElement_MetadataA,  // 6 to 10: values A to E of the left image
  };

  enum Param : int {
    kParamWidth = HumanDetectionParam_Width,
    kParamHeight = HumanDetectionParam_Height,
    kParamColourChannels = HumanDetectionParam_ColourChannels,
    kParamMaskChannels = HumanDetectionParam_MaskChannels,
    kParamFocalLength = HumanDetectionParam_FocalLength,
    kParamBaseline = HumanDetectionParam_Baseline,
    kParamSettings = HumanDetectionParam_Settings,
    kParamPlayArea = HumanDetectionParam_PlayArea,
    kParamDepthStage = HumanDetectionParam_DepthStage,
    kParamPlayAreaFilter = HumanDetectionParam_PlayAreaFilter,
  };

  HumanDetectionModule();
  ~HumanDetectionModule() override;

  void receive(Subject* source) override;
  int receiveRaw(const unsigned char*, float*) override { return KXResult_Success; }
  int initial() override;
  int start() override;
  int release() override;
  void process() override;
  int GetParameterNativePtr(int id, void** out) override;
  int GetParameterDoubleArray(int, double*) override { return KXResult_NotHandled; }
  int GetParameterDouble(int, double*) override { return KXResult_NotHandled; }
  int GetParameterString(int, void*) override { return KXResult_NotHandled; }
  int GetParameterFloatArray(int, void*) override { return KXResult_NotHandled; }
  int GetParameterFloat(int, float*) override { return KXResult_NotHandled; }
  int GetParameterInt(int id, int* out) override;
  int GetParameterBool(int id, bool* out) override;
  int SetParameterNativePtr(int id, void* value) override;
  int SetParameterDoubleArray(int, const double*) override { return KXResult_NotHandled; }
  int SetParameterDouble(int id, double value) override;
  int SetParameterString(int, const char*) override { return KXResult_NotHandled; }
  int SetParameterFloatArray(int id, const float* values) override;
  int SetParameterFloat(int, float) override { return KXResult_NotHandled; }
  int SetParameterInt(int id, int value) override;
  int SetParameterBool(int id, bool value) override;
  void mainf() override;
  int threadEnd() override;
  bool createOutputDescriptors() override;

  // The blob stage on a mask and a distance map (640 x 480 each), in place: each connected blob of the
  // mask (8-connected, pixels not 0) with at least 100 pixels of distance in (0, 2000) gets their mean on
  // all its pixels; every other pixel gets 0.
  static void BlobDistances(const unsigned char* mask, float* distance);
  // The play-area filter on a distance map (centimetres) in place: points whose tracking-space x or z lies
  // beyond a corner's non-zero x or z get 0. pose: the left camera's 4 x 4, column by column.
  static void FilterPlayArea(float* distance, const float* pose, const float (&corners)[12], double focal);

  // State the tests read.
  double focalLength() const { return m_focalLength.load(); }
  double baseline() const { return m_baseline.load(); }
  bool segmentationReady() const { return m_segmentationReady; }

private:
  HumanDetectionSettings m_settings{};
  quorkx::SegmentationUser m_segmentation;
  bool m_segmentationReady = false;
  bool m_depthReady = false;
  bool m_initialRan = false;
  bool m_releasedOnce = false;
  bool m_foreignLayoutReported = false;

  std::atomic<double> m_focalLength{278.0};
  std::atomic<double> m_baseline{64.75};
  std::atomic<bool> m_depthStage{false};
  std::atomic<bool> m_playAreaFilter{false};
  std::mutex m_playAreaMutex;  // the corners are replaced by host threads and copied once a frame
  float m_playArea[12] = {};

  std::unique_ptr<unsigned char[]> m_left, m_right;  // the window pair, 640 x 480 x 4 each
  void* m_distanceBlock[1] = {};

  std::atomic<int> m_commandId{-1};
  std::atomic<bool> m_commandBool{false};
};
