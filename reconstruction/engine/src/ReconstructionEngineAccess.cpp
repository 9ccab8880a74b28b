// The results of the last frame, the camera pose in and out (with the two axis conventions), copies of
// the imported and the ray-cast images, and the switches of the live view. None takes an engine lock:
// they are called between frames on the thread that runs them.
#include <algorithm>

#include "CUDARayCastSDF.h"
#include "GlobalAppState.h"
#include "ReconstructionEngine.h"
#include "SceneVolumeManager.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorrecon/CameraLimits.h"

// The method argument must be a string literal, because it is joined to its neighbours at compile
// time. The line number is that of the place where the macro is used.
#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {
Quor::GlobalAppState& Settings() { return Quor::GlobalAppState::GetInstance(); }
}  // namespace

// Reports suspended integration rather than the tracking state: it is also 1 for a finite
// alignment in state 1 and while the headset's pose is jumping.
int ReconstructionEngine::IsTrackingLost() { return m_integrationSuspended; }
// As the frame step uses it, 0 is tracked, 1 is aligned but not fused, 2 is relocalising and 3 is
// failed.
int ReconstructionEngine::GetTrackingState() { return m_trackingState; }
// An average since the frame count was last 0, not the latest frame's rate: 60 frames in 2 seconds
// give 30.
float ReconstructionEngine::GetFPS() { return m_fps; }
int ReconstructionEngine::GetFrameCount() { return m_frameCount; }

bool ReconstructionEngine::HasNewTrackingResult()
{
  // Reading consumes the flag, so a second call returns false until RunTrackingProcess completes
  // another frame.
  if (!m_newTrackingResult) return false;
  m_newTrackingResult = false;
  return true;
}

void ReconstructionEngine::SetExternalCameraPose(const Quor::Matrix4x4& pose)
{
  // Refused here, where poses come in, so that no later stage (the volume's integer block and chunk
  // coordinates among them) sees one that no camera has.
  if (const char* why = Quor::PoseRefusal(pose.entries)) {
    // RunTrackingProcess clears this flag on its next frame and, if the external tracker is
    // enabled, returns ProcessFailed before importing anything.
    m_externalPoseRefused = true;
    m_log->Warning(18, std::string("External camera pose refused: ") + why + "; the next frame is skipped",
                   ENGINE_LOCATION("SetExternalCameraPose"));
    return;
  }
  // An accepted pose cancels an earlier refusal, so the last call before a frame decides whether
  // it runs.
  m_externalPoseRefused = false;
  m_externalPoseInput = Settings().m_mirrorInputPoseZ ? MirrorPoseZ(pose) : pose;
}

bool ReconstructionEngine::GetCameraPose(Quor::Matrix4x4& pose)
{
  if (g_sceneVolume == nullptr) return false;
  // This is the volume's pose, not m_currentPose. _RenderAtVolumePose writes it for each ray cast,
  // so a frame that ends before integration can leave the two different.
  const Quor::Matrix4x4& p = g_sceneVolume->m_cameraToWorld;
  pose = Settings().m_mirrorOutputZ ? MirrorPoseZ(p) : p;
  return true;
}

bool ReconstructionEngine::GetCameraPosition(float3& position)
{
  if (g_sceneVolume == nullptr) return false;
  const Quor::Matrix4x4& p = g_sceneVolume->m_cameraToWorld;
  // The position is the fourth column of the pose. Mirroring only negates its z, so (1, 2, 3)
  // becomes (1, 2, -3).
  position = make_float3(p(0, 3), p(1, 3), Settings().m_mirrorOutputZ ? -p(2, 3) : p(2, 3));
  return true;
}

// The image copies refuse while the live thread's failure is unreported and before the import has
// images (before Init, after Destroy); a failed copy raises error 19, which is reported here instead of
// leaving the engine.
bool ReconstructionEngine::GetSensorRawDepth_Host(float* depth)
{
  // The error flag is only read here; the next RunTrackingProcess clears it and logs the error.
  if (m_deviceError || depth == nullptr || g_DataImportation.GetDepth() == nullptr) return false;
  try {
    const size_t numPixels = g_DataImportation.GetWidth() * g_DataImportation.GetHeight();
    Quor::CheckCudaError(
        Quor::gpu::Memcpy(depth, g_DataImportation.GetDepth(), sizeof(float) * numPixels,
                          Quor::gpu::MemcpyDeviceToHost),
        "cudaMemcpy(depth, g_DataImportation.GetDepth(), sizeof(float) * numPixels, cudaMemcpyDeviceToHost)",
        ENGINE_LOCATION("GetSensorRawDepth_Host"));
    return true;
  } catch (...) {
    return false;
  }
}

bool ReconstructionEngine::GetSensorRawColor_Host(float4* colors)
{
  if (m_deviceError || colors == nullptr || g_DataImportation.GetColor() == nullptr) return false;
  try {
    // The caller's buffer must hold 16 bytes per pixel: 640 x 480 pixels need 4,915,200 bytes.
    const size_t numPixels = g_DataImportation.GetWidth() * g_DataImportation.GetHeight();
    Quor::CheckCudaError(Quor::gpu::Memcpy(colors, g_DataImportation.GetColor(), sizeof(float4) * numPixels,
                                           Quor::gpu::MemcpyDeviceToHost),
                         "cudaMemcpy(colors, g_DataImportation.GetColor(), sizeof(float4) * numPixels, "
                         "cudaMemcpyDeviceToHost)",
                         ENGINE_LOCATION("GetSensorRawColor_Host"));
    return true;
  } catch (...) {
    return false;
  }
}

bool ReconstructionEngine::GetSensorRawDepth_Device(float** depth)
{
  // Unlike the host copy, this hands out the import's own buffer, which the caller must not free.
  if (m_deviceError || depth == nullptr || g_DataImportation.GetDepth() == nullptr) return false;
  *depth = const_cast<float*>(g_DataImportation.GetDepth());
  return true;
}

bool ReconstructionEngine::GetSensorRawColor_Device(float4** color)
{
  if (m_deviceError || color == nullptr || g_DataImportation.GetColor() == nullptr) return false;
  *color = const_cast<float4*>(g_DataImportation.GetColor());
  return true;
}

namespace {
// One ray-cast image into the caller's device buffer.
bool CopyRayCastImage(CUDARayCastSDF* rayCast, bool deviceError, float4** target, const float4* source,
                      const char* statement, const std::string& location)
{
  // The caller allocates *target and the pointer itself is never changed, unlike in the raw image
  // getters, which overwrite it.
  if (rayCast == nullptr || deviceError || target == nullptr || *target == nullptr || source == nullptr)
    return false;
  try {
    const CudaCameraParams& c = rayCast->getCameraParams();
    // The size comes from the ray caster's camera, not from the import. Widening the first factor
    // makes the product a size_t.
    const size_t numPixels = static_cast<size_t>(c.m_imageWidth) * c.m_imageHeight;
    Quor::CheckCudaError(
        Quor::gpu::Memcpy(*target, source, sizeof(float4) * numPixels, Quor::gpu::MemcpyDeviceToDevice),
        statement, location);
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

bool ReconstructionEngine::GetRayCastWorldPos_Device(float4** worldPos)
{
  // Arguments are evaluated before CopyRayCastImage can test for a null ray caster, hence the
  // conditional on the source. The image is from the latest cast, which may be the one _Track
  // makes before it updates the pose.
  return CopyRayCastImage(g_rayCast.get(), m_deviceError, worldPos,
                          g_rayCast ? g_rayCast->getRayCastData().d_depth4 : nullptr,
                          "cudaMemcpy(*worldPos, g_rayCast->getRayCastData().d_depth4, sizeof(float4) * "
                          "numPixels, cudaMemcpyDeviceToDevice)",
                          ENGINE_LOCATION("GetRayCastWorldPos_Device"));
}

bool ReconstructionEngine::GetRayCastColor_Device(float4** colors)
{
  return CopyRayCastImage(
      g_rayCast.get(), m_deviceError, colors, g_rayCast ? g_rayCast->getRayCastData().d_colors : nullptr,
      "cudaMemcpy(*colors, g_rayCast->getRayCastData().d_colors, sizeof(float4) * numPixels, "
      "cudaMemcpyDeviceToDevice)",
      ENGINE_LOCATION("GetRayCastColor_Device"));
}

bool ReconstructionEngine::GetRayCastNormal_Device(float4** normals)
{
  return CopyRayCastImage(g_rayCast.get(), m_deviceError, normals,
                          g_rayCast ? g_rayCast->getRayCastData().d_normals : nullptr,
                          "cudaMemcpy(*normals, g_rayCast->getRayCastData().d_normals, sizeof(float4) * "
                          "numPixels, cudaMemcpyDeviceToDevice)",
                          ENGINE_LOCATION("GetRayCastNormal_Device"));
}

// Native axes mean no mirroring, so the flag is stored inverted. The adaptive mesh extraction
// reads the same setting.
void ReconstructionEngine::SetOutputNativeAxes(bool native) { Settings().m_mirrorOutputZ = !native; }
// Applies from the next SetExternalCameraPose; a pose already stored is not converted again.
void ReconstructionEngine::SetInputPoseNativeAxes(bool native) { Settings().m_mirrorInputPoseZ = !native; }

bool ReconstructionEngine::SetLiveRaycastViewEnable(bool enable)
{
  const bool previous = m_liveRaycastViewEnabled;
  if (previous != enable) m_liveRaycastViewEnabled = enable;
  // The old value lets a caller restore the switch afterwards.
  return previous;
}

void ReconstructionEngine::SetLiveExtractionInterval(int milliseconds)
{
  // Values below 300, zero and negatives included, become 300, while 1000 stays 1000. The live
  // thread reads the interval after each pass, so a pause already running keeps its old length.
  m_liveIntervalMs = std::max(milliseconds, 300);
}
