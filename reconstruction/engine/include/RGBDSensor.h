// The engine's source of RGB-D frames. A sensor owns the host buffers of one depth frame (metres, minus
// infinity where nothing valid was measured) and one colour frame (R, G, B, A bytes), the cameras'
// intrinsic and extrinsic matrices and, when labels come from outside, a label map with per-class
// confidences. Frame import copies the buffers to the GPU after processDepth and processColorImage
// returned 0.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "quorgpu/VectorTypes.h"
#include "quorrecon/Matrix4x4.h"

// A pixel of four unsigned bytes.
using vec4uc = uchar4;

class RGBDSensor {
public:
  // Confidence planes per pixel of the label map, one per class, class-major.
  static constexpr int kLabelClasses = 15;

  RGBDSensor();
  virtual ~RGBDSensor();

  RGBDSensor(const RGBDSensor&) = delete;
  RGBDSensor& operator=(const RGBDSensor&) = delete;

  // Prepares the source; negative on failure.
  virtual int open() = 0;
  // Makes the next frame current: 0 when one was delivered.
  virtual int processDepth() = 0;
  // Completes the colour of the current frame: 0 on success.
  virtual int processColorImage() = 0;
  virtual std::string getName() = 0;
  // Flips the recording flag (nothing records frames); returns 0.
  virtual int switchRecording();
  virtual void clearRecordedFrames();
  virtual Quor::Matrix4x4 getSensorPose();

  // Sizes the buffers: one pinned depth buffer and one pinned colour buffer.
  void init(int depthWidth, int depthHeight, int colorWidth, int colorHeight);
  void setDepthIntrinsics(float fx, float fy, float cx, float cy);
  // Stores the extrinsics; identity extrinsics switch s_bUseCameraCalibration off (warning 8).
  void initializeDepthExtrinsics(const Quor::Matrix4x4& extrinsics);

  int m_depthBufferIndex = 0;
  Quor::Matrix4x4 m_depthIntrinsicMatrix = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_depthIntrinsicMatrixInverse = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_depthExtrinsicMatrix = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_depthExtrinsicMatrixInverse = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_colorIntrinsicMatrix = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_colorIntrinsicMatrixInverse = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_colorExtrinsicMatrix = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 m_colorExtrinsicMatrixInverse = Quor::Matrix4x4::Identity();
  std::vector<float*> m_depthFloat;  // pinned; exactly one after init
  vec4uc* m_colorRGBX = nullptr;     // pinned
  unsigned char* m_labelMap = nullptr;
  bool m_labelMapReady = false;
  float* m_labelConfidence = nullptr;  // kLabelClasses planes
  bool m_labelConfidenceReady = false;
  int m_depthWidth = 0, m_depthHeight = 0, m_colorWidth = 0, m_colorHeight = 0;
  bool m_recording = false;
  // Recorded frames; nothing in the system records, so they stay empty.
  std::list<float*> m_recordedDepthData;
  std::list<vec4uc*> m_recordedColorData;
  std::vector<Quor::Matrix4x4> m_recordedTrajectory;
};

// Four lines of the matrix's rows, elements separated by one blank.
std::ostream& operator<<(std::ostream& out, const Quor::Matrix4x4& m);
