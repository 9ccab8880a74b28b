/*
 * Keeps the host memory and camera matrices of a depth and colour source, and owns the raw arrays
 * of its recorded frames. init must run before the frame buffers are used, and it may run again
 * because it frees the old buffers first. The two matrix setters store each matrix together with
 * its inverse, so the pairs stay in step, and log what they stored. The extrinsics setter also
 * writes to the global settings, which the rest of the engine shares.
 */
#include "RGBDSensor.h"

#include <ostream>
#include <sstream>

#include "GlobalAppState.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CudaSafeRelease.h"

namespace {
IEventHandler* Events() { return IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler(); }
}  // namespace

std::ostream& operator<<(std::ostream& out, const Quor::Matrix4x4& m)
{
  for (int r = 0; r < 4; ++r)
    out << m(r, 0) << ' ' << m(r, 1) << ' ' << m(r, 2) << ' ' << m(r, 3) << std::endl;
  return out;
}

RGBDSensor::RGBDSensor() = default;

RGBDSensor::~RGBDSensor()
{
  // A destructor lets no release failure escape.
  try {
    Quor::Quor_CudaSafeFreeHost(m_colorRGBX);
    for (float*& buffer : m_depthFloat) Quor::Quor_CudaSafeFreeHost(buffer);
  } catch (...) {
  }
  delete[] m_labelMap;
  delete[] m_labelConfidence;
  clearRecordedFrames();
}

int RGBDSensor::switchRecording()
{
  m_recording = !m_recording;
  return 0;
}

// The lists hold owning raw pointers, so each array is deleted before its list is emptied. A
// second call then finds empty lists, as when an engine reset is followed by the destructor.
void RGBDSensor::clearRecordedFrames()
{
  for (float* frame : m_recordedDepthData) delete[] frame;
  for (vec4uc* frame : m_recordedColorData) delete[] frame;
  m_recordedDepthData.clear();
  m_recordedColorData.clear();
  m_recordedTrajectory.clear();
}

Quor::Matrix4x4 RGBDSensor::getSensorPose() { return Quor::Matrix4x4::Identity(); }

void RGBDSensor::init(int depthWidth, int depthHeight, int colorWidth, int colorHeight)
{
  Events()->Info(
      0, "Sensor dimensions (depth): " + std::to_string(depthWidth) + " x " + std::to_string(depthHeight), 0);
  Events()->Info(
      0, "Sensor dimensions (color): " + std::to_string(colorWidth) + " x " + std::to_string(colorHeight), 0);
  m_depthWidth = depthWidth;
  m_depthHeight = depthHeight;
  m_colorWidth = colorWidth;
  m_colorHeight = colorHeight;

  // Must come before the assign below, which overwrites the pointers and would leak the host
  // memory they hold.
  for (float*& buffer : m_depthFloat) Quor::Quor_CudaSafeFreeHost(buffer);
  m_depthFloat.assign(1, nullptr);
  // Computed in size_t: 640 x 480 gives 4 * 307200 = 1228800 bytes.
  const size_t depthBytes =
      sizeof(float) * static_cast<size_t>(m_depthWidth) * static_cast<size_t>(m_depthHeight);
  Quor::CheckCudaError(Quor::gpu::MallocHost(&m_depthFloat[0], depthBytes),
                       "cudaMallocHost(&(m_depthFloat[i]), sizeof(float)* m_depthWidth*m_depthHeight)",
                       "RGBDSensor::init:70");
  Quor::Quor_CudaSafeFreeHost(m_colorRGBX);
  const size_t colorBytes =
      sizeof(vec4uc) * static_cast<size_t>(m_colorWidth) * static_cast<size_t>(m_colorHeight);
  Quor::CheckCudaError(Quor::gpu::MallocHost(&m_colorRGBX, colorBytes),
                       "cudaMallocHost(&m_colorRGBX, sizeof(vec4uc)* m_colorWidth*m_colorHeight)",
                       "RGBDSensor::init:75");
  // Frames recorded earlier stay in their lists; only the switch is turned off.
  m_recording = false;
}

void RGBDSensor::setDepthIntrinsics(float fx, float fy, float cx, float cy)
{
  // Row-major pinhole matrix, padded to 4x4 so that it can be inverted. With fx = 500 and cx =
  // 320, a point at x = 0.1, z = 1 lands on column 500 * 0.1 + 320 = 370.
  const float k[16] = {fx,   0.0f, cx,   0.0f, 0.0f, fy,   cy,   0.0f,
                       0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  m_depthIntrinsicMatrix = Quor::Matrix4x4::FromRowMajor(k);
  m_depthIntrinsicMatrix.Inverse(m_depthIntrinsicMatrixInverse);
  std::ostringstream text;
  text << std::endl << "Depth intrinsics:" << std::endl << m_depthIntrinsicMatrix;
  Events()->Info(0, text.str(), 0);
}

void RGBDSensor::initializeDepthExtrinsics(const Quor::Matrix4x4& extrinsics)
{
  m_depthExtrinsicMatrix = extrinsics;
  m_depthExtrinsicMatrix.Inverse(m_depthExtrinsicMatrixInverse);
  std::ostringstream text;
  text << std::endl << "Depth extrinsics:" << std::endl << m_depthExtrinsicMatrix;
  Events()->Info(0, text.str(), 0);

  const Quor::Matrix4x4 identity = Quor::Matrix4x4::Identity();
  bool isIdentity = true;
  // The comparison is exact: an element off by a rounding error already counts as a real
  // calibration.
  for (int i = 0; i < 16; ++i) isIdentity = isIdentity && m_depthExtrinsicMatrix[i] == identity[i];
  Quor::GlobalAppState& settings = Quor::GlobalAppState::GetInstance();
  if (isIdentity && settings.s_bUseCameraCalibration) {
    Events()->Warning(8,
                      "forcing CameraCalibration to be false because the depth-extrinsics are the identity",
                      "RGBDSensor::initializeDepthExtrinsics:185");
    // This changes the shared settings, and a later call with other extrinsics does not turn the
    // flag back on.
    settings.s_bUseCameraCalibration = false;
  }
  Events()->Info(
      0, settings.s_bUseCameraCalibration ? "Using camera calibration" : "Not using camera calibration", 0);
}
