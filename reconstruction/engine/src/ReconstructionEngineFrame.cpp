// The per-frame driver: import one frame, estimate its pose (depth ICP against a ray cast of the model, or
// the headset's pose), relocalise when tracking is lost, fuse the frame into the volume, stream blocks
// between device and host around the camera, and prepare the view constants the live outputs read.
#include <cmath>
#include <exception>

#include "CUDACameraTrackingImageErrorCalculator.h"
#include "CUDAIterativeClosestPoint.h"
#include "CUDARayCastSDF.h"
#include "CameraTracker.h"
#include "DatasetReader.h"
#include "GlobalAppState.h"
#include "ReconstructionEngine.h"
#include "Relocalizer.h"
#include "SceneVolumeManager.h"
#include "SectorGrid.h"
#include "SettingsRecords.h"
#include "TrackerStateTrainer.h"
#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Stream.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {

Quor::GlobalAppState& Settings() { return Quor::GlobalAppState::GetInstance(); }

double MillisecondsSince(double start) { return (Timer::GetTimeSeconds() - start) * 1000.0; }

// A usable transform: every element finite and the bottom-right element exactly 1. The failed matrix of
// the tracker (all minus infinity) and anything that carries a NaN fail.
bool IsFiniteTransform(const Quor::Matrix4x4& m)
{
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return false;
  return m(3, 3) == 1.0f;
}

Quor::Matrix4x4 InverseOrIdentity(const Quor::Matrix4x4& m)
{
  Quor::Matrix4x4 out = Quor::Matrix4x4::Identity();
  Quor::Matrix4x4 tmp;
  if (m.Inverse(tmp)) out = tmp;
  return out;
}

// What the tracking-failure sample recorder asks of the engine.
class EngineSampleHost : public TrackerSampleHost {
public:
  EngineSampleHost(ReconstructionEngine& engine, void (ReconstructionEngine::*reset)())
      : e_(engine), reset_(reset)
  {
  }
  CUDAIterativeClosestPoint& GetCameraTracking() override { return *e_.g_cameraTracking; }
  void GetTrackingImages(const float4*& sp, const float4*& sn, const float4*& dp, const float4*& dn) override
  {
    sp = e_.g_DataImportation.GetCameraDepth();
    sn = e_.g_DataImportation.GetCameraNormal();
    dp = e_.g_rayCast->getRayCastData().d_depth4;
    dn = e_.g_rayCast->getRayCastData().d_normals;
  }
  void _ResetTrackingState() override { (e_.*reset_)(); }

private:
  ReconstructionEngine& e_;
  void (ReconstructionEngine::*reset_)();
};

}  // namespace

CameraFrustum ComputeCameraFrustum(const Quor::Matrix4x4& P, float a, float b, float f)
{
  const float3 X = make_float3(P(0, 0), P(1, 0), P(2, 0));
  const float3 Y = make_float3(P(0, 1), P(1, 1), P(2, 1));
  const float3 Z = make_float3(P(0, 2), P(1, 2), P(2, 2));
  const float3 T = make_float3(P(0, 3), P(1, 3), P(2, 3));
  const float3 A = make_float3(T.x - 0.8f * Z.x, T.y - 0.8f * Z.y, T.z - 0.8f * Z.z);
  auto plane = [&](float3 u, float su, float3 v, float sv) {
    const float3 n = make_float3(su * u.x + sv * v.x, su * u.y + sv * v.y, su * u.z + sv * v.z);
    const float w = n.y * A.y + n.x * A.x + n.z * A.z;
    return make_float4(n.x, n.y, n.z, w);
  };
  CameraFrustum fr;
  fr.planes[0] = plane(Z, a, X, -f);  // right
  fr.planes[1] = plane(Z, a, X, f);   // left
  fr.planes[2] = plane(Z, b, Y, -f);  // bottom
  fr.planes[3] = plane(Z, b, Y, f);   // top
  return fr;
}

bool ReconstructionEngine::SetInputDataRGB(const unsigned char* rgb, const float* depth, float depthScale)
{
  _Guarded("SetInputDataRGB", false, [&] {
    // Before Init (and after Destroy) the import has no buffers to take the frame.
    if (rgb != nullptr && depth != nullptr && g_DataImportation.GetSize() != 0)
      g_DataImportation.SetInputDataRGB(rgb, depth, depthScale);
    return true;
  });
  return true;
}

bool ReconstructionEngine::SetInputDataRGBA(const void* rgba, const float* depth, float depthScale)
{
  _Guarded("SetInputDataRGBA", false, [&] {
    // Before Init (and after Destroy) the import has no buffers to take the frame.
    if (rgba != nullptr && depth != nullptr && g_DataImportation.GetSize() != 0)
      g_DataImportation.SetInputDataRGBA(rgba, depth, depthScale);
    return true;
  });
  return true;
}

int ReconstructionEngine::RunTrackingProcess()
{
  const double t0 = Timer::GetTimeSeconds();
  m_stageTimes = StageTimes{};
  try {
    std::lock_guard<std::recursive_mutex> settingsLock(m_settingsMutex);
    if (m_deviceError) {
      m_deviceError = false;
      m_log->Error(19, "Test Cuda Error", ENGINE_LOCATION("RunTrackingProcess"));
    }
    // Without a pipeline there is nothing to run a frame on (before Init, after Destroy): the engine is
    // as good as stopped.
    if (m_stopped || !m_initialized) {
      m_log->Info(0, "Engine is Stopped : Stop() is called or Start() is not called, return", 2);
      return ProcessStopped;
    }
    Quor::GlobalAppState& s = Settings();
    if (s.s_enableExternalCameraTracker) {
      if (s.s_sensorIdx == 1 && s.s_datasetExternalPose) {
        if (DatasetReader* reader = dynamic_cast<DatasetReader*>(g_sensor.get())) {
          m_externalPoseInput = reader->processTransformation();
          SetExternalCameraPose(m_externalPoseInput);
        }
      }
      if (g_externalTracker != nullptr) {
        g_externalTracker->SetPose(m_externalPoseInput);
        g_externalTracker->Update();
        // The jump window runs on the clock from this update: asked after the frame's ray cast, a slow
        // frame could outlast the window and let the jumped frame be fused.
        m_headsetJumping = g_externalTracker->IsPoseJumping();
      }
    }
    // A refusal counts for the frame after it only, whether or not the headset's poses are in use then.
    const bool poseRefused = m_externalPoseRefused;
    m_externalPoseRefused = false;
    if (s.s_enableExternalCameraTracker && poseRefused) {
      m_log->Warning(3, "Frame skipped: its camera pose was refused", ENGINE_LOCATION("RunTrackingProcess"));
      m_stageTimes.total = MillisecondsSince(t0);
      return ProcessFailed;
    }
    if (m_frameCount == 0) {
      m_fpsTimer.Restart();
      m_liveTimer.Restart();
    }
    // The keyframe job reads the host colour image that the import overwrites next.
    if (m_keyframeTask.valid()) m_keyframeTask.get();

    const double tImport = Timer::GetTimeSeconds();
    const bool imported = g_DataImportation.Process();
    m_stageTimes.import = MillisecondsSince(tImport);

    if (imported) {
      if (s.m_processingEnabled && !_Reconstruction()) {
        m_log->Warning(3, "Reconstruction Failed", ENGINE_LOCATION("RunTrackingProcess"));
        m_stageTimes.total = MillisecondsSince(t0);
        return ProcessFailed;
      }
      m_frameCount += 1;
      m_fps = 1.0f / static_cast<float>(m_fpsTimer.GetElapsedSeconds() / static_cast<double>(m_frameCount));
      m_newTrackingResult = true;
      m_stageTimes.total = MillisecondsSince(t0);
      return ProcessOk;
    }
    if (s.s_sensorIdx == 1) {
      m_log->Info(0, "Finish Dataset", 2);
      s.m_processingEnabled = false;
      return ProcessDatasetEnd;
    }
    // Raised on the default handler this error would throw and turn the documented result into a
    // failure; it is reported and the result stays "no live frame".
    _ErrorNoThrow(7, "No RGBD Data", ENGINE_LOCATION("RunTrackingProcess"));
    s.m_processingEnabled = false;
    return ProcessNoLiveFrame;
  } catch (const std::exception& e) {
    _ReportException("Reconstruction", e.what());
  } catch (...) {
    _ReportException("Reconstruction", "unknown");
  }
  m_stageTimes.total = MillisecondsSince(t0);
  return ProcessFailed;
}

void ReconstructionEngine::_RenderAtVolumePose(const Quor::Matrix4x4& pose)
{
  SceneVolumeManager& v = *g_sceneVolume;
  v.m_cameraToWorld = pose;
  v.m_worldToCamera = InverseOrIdentity(pose);
  // The scan after integration and the next frame's scan before tracking are from the same pose of a
  // volume nothing touched in between (as are the two scans of a frame whose integration is suspended):
  // the visible list the volume holds is then the one a new scan would build.
  if (!m_lastScan.Matches(pose, v, v.GetChangeStamp())) {
    m_lastScan.Clear();
    DataProcessUtil::UpdateConstCudaHashParams(v);
    v.m_numVisibleBlocks = v.GetSceneData().ScanVoxelInFrustum(v);
    v.NoteChanged();
    m_lastScan.Set(pose, v, v.GetChangeStamp());
  }
  DataProcessUtil::UpdateConstCudaHashParams(v);
}

void ReconstructionEngine::_CastAtVolumePose(const Quor::Matrix4x4& pose)
{
  SceneVolumeManager& v = *g_sceneVolume;
  _RenderAtVolumePose(pose);
  (void)g_rayCast->renderUnlessUnchanged(v.GetSceneData(), v, pose, v.GetChangeStamp());
}

bool ReconstructionEngine::_Reconstruction()
{
  std::lock_guard<std::recursive_mutex> lock(m_reconstructionMutex);
  Quor::GlobalAppState& s = Settings();
  SceneVolumeManager& volume = *g_sceneVolume;
  const uint32_t frame = g_DataImportation.GetFrameCount();
  // The classifier judges this frame's alignments (tracking and relocalisation) while relocalisation is on.
  g_cameraTracking->_confidenceCheck = s.s_relocEnabled;

  // 1. Enough free blocks for this frame.
  const uint32_t freeBlocks = volume.GetHeapFreeCount();
  if (static_cast<double>(freeBlocks) < 0.05 * static_cast<double>(volume.m_numSDFBlocks)) {
    m_log->Warning(2, "Reconstruction buffer low (<5%); if crash, try increase size of reconstruction buffer",
                   ENGINE_LOCATION("_Reconstruction"));
    return false;
  }

  // 2. The headset's pose of this frame. Until a first frame is accepted into the volume, each frame
  // starts over from its own headset pose (a rejected first frame must not leave its pose behind).
  Quor::Matrix4x4 H = Quor::Matrix4x4::Identity();
  if (s.s_enableExternalCameraTracker && g_externalTracker != nullptr) {
    if (const Quor::Matrix4x4* latest = g_externalTracker->GetLatestPose()) H = *latest;
    if (frame == 1 || !m_firstFrameAccepted) {
      if (frame == 1) m_log->Info(0, "Set Init Pose", 1);
      m_lastExternalPose = H;
      m_initialPose = H;
      m_currentPose = H;
    }
  }

  // 3. Tracking. A failed state (3) is tried again from the last good pose on the next frame; only a
  // relocalisation under way (2) skips it.
  bool tracked = false;
  Quor::Matrix4x4 result = Quor::Matrix4x4::Identity();
  if (frame > 1 && m_firstFrameAccepted && m_trackingState != 2) {
    tracked = true;
    _Track(H, result);
    if (s.s_trackingMode == 0 && s.s_devModeFailDetection) {
      DatasetReader* reader = dynamic_cast<DatasetReader*>(g_sensor.get());
      if (!s.s_relocEnabled && reader != nullptr && reader->m_rewound) {
        reader->m_rewound = false;
      } else if (g_relocalizer != nullptr && g_relocalizer->_state == 3) {
        _ResetTrackingState();
        return true;
      }
      if (m_trackingState < 2 && g_trackerStateTrainer != nullptr) {
        EngineSampleHost host(*this, &ReconstructionEngine::_ResetTrackingState);
        if (g_trackerStateTrainer->CollectSamples(host, result, g_cameraTracking->GetTrackingStatistics()))
          return true;
      }
    }
  }

  // 4. Relocalisation.
  if (s.s_relocEnabled && m_firstFrameAccepted && frame > 1) {
    const bool needed = (tracked && !(result(3, 3) == 1.0f)) || m_trackingState == 2;
    if (needed) {
      if (g_relocalizer != nullptr) {
        m_log->Info(0,
                    "Camera tracking is temporarily lost. Relocalizing..." +
                        std::to_string(g_relocalizer->_numFramesTried),
                    2);
        const double tr = Timer::GetTimeSeconds();
        const RelocalizerFrame view{g_DataImportation.GetCameraDepth(), g_DataImportation.GetCameraNormal(),
                                    reinterpret_cast<const uchar4*>(g_DataImportation.GetHostColor())};
        const Quor::Matrix4x4 found = g_relocalizer->Relocalize(*g_cameraTracking, *g_rayCast, view, volume);
        m_stageTimes.tracking += MillisecondsSince(tr);
        m_trackingState = g_relocalizer->_state;
        // A pose the relocaliser could not find never becomes the camera's: the last good one stays.
        m_currentPose = IsFiniteTransform(found) ? found : m_lastGoodPose;
        if (m_trackingState == 0) {
          m_log->Info(0, "Camera tracking is recovered", 2);
        } else if (m_trackingState == 2) {
          return true;
        } else if (m_trackingState == 3) {
          m_log->Error(4, "Camera tracking is unrecoverably lost after timeout",
                       ENGINE_LOCATION("_Reconstruction"));
          return false;
        }
      } else {
        // Relocalisation was switched on after the pipeline was built: nothing can relocalise, so the
        // frame is treated as a failed alignment (kept from the fused volume).
        m_integrationSuspended = 1;
      }
    } else if (g_relocalizer != nullptr && m_currentPose(3, 3) == 1.0f && m_trackingState == 0) {
      const Quor::Matrix4x4 pose = m_currentPose;
      Relocalizer* reloc = g_relocalizer.get();
      const uchar4* colour = reinterpret_cast<const uchar4*>(g_DataImportation.GetHostColor());
      m_keyframeTask =
          std::async(std::launch::async, [reloc, colour, pose] { reloc->AddKeyframe(colour, pose); });
    }
  }

  // 5. The frame (and the sensor's labels) offered to semantic fusion, which copies what it keeps.
  if (g_semanticFusion != nullptr) _SemanticHandOver();

  // 6. A first frame with too little valid depth does not found the volume: each frame starts over from
  // an empty volume until one passes.
  if (!m_firstFrameAccepted) {
    volume.Reset();
    const float r = DataProcessUtil::CalculateDepthValidRatio(
        g_DataImportation.GetTextureObjs(), g_DataImportation.GetWidth(), g_DataImportation.GetHeight());
    m_log->Info(0, "(" + std::to_string(frame) + ")valid_ratio:" + std::to_string(r), 1);
    if (static_cast<double>(r) >= 0.15) {
      m_firstFrameAccepted = true;
    } else {
      m_log->Warning(21, "First frame depth quality is not enough", ENGINE_LOCATION("_Reconstruction"));
    }
  }

  // 7. Streaming around the point s_streamingPos in front of the camera.
  if (s.s_streamingEnabled) {
    const double ts = Timer::GetTimeSeconds();
    const Quor::Matrix4x4& P = m_currentPose;
    const float3 p = s.s_streamingPos;
    const float3 centre = make_float3(P(0, 1) * p.y + P(0, 0) * p.x + P(0, 2) * p.z + P(0, 3),
                                      P(1, 1) * p.y + P(1, 0) * p.x + P(1, 2) * p.z + P(1, 3),
                                      P(2, 1) * p.y + P(2, 0) * p.x + P(2, 2) * p.z + P(2, 3));
    volume.UpdateStreaming(centre, s.s_streamingRadius, s.s_offlineProcessing ? 1 : 0);
    m_stageTimes.streaming = MillisecondsSince(ts);
  }

  // 8. Integration, or the volume just follows the camera while integration is suspended.
  const double ti = Timer::GetTimeSeconds();
  const CudaCameraParams& camera = g_DataImportation.GetCameraParams();
  if (m_integrationSuspended == 0) {
    const float4* mask = nullptr;
    if (s.s_correspondingIntegrationEnabled && volume.GetNumIntegratedFrames() >= 1 &&
        !g_cameraTracking->destinationCorrespondingPointImage.empty())
      mask = g_cameraTracking->destinationCorrespondingPointImage[0];
    const int mode = (s.s_offlineProcessing || volume.GetNumIntegratedFrames() < 5) ? 1 : 0;
    const CameraCudaTextureObj& tex = g_DataImportation.GetTextureObjs();
    volume.NoteChanged();  // before: a fusion that fails half way has changed the volume too
    const int status = volume.Integrate(m_currentPose, tex.depth_texture_obj_, tex.color_texture_obj_, mask,
                                        camera, m_boundaryParams, mode);
    Quor::CheckCudaError(status, "g_sceneVolume->Integrate", ENGINE_LOCATION("_Reconstruction"));
  } else {
    _RenderAtVolumePose(m_currentPose);
  }
  m_stageTimes.integration = MillisecondsSince(ti);

  // 9. Image error check.
  if (s.s_enableTrackingImageError) {
    const double tr = Timer::GetTimeSeconds();
    _CastAtVolumePose(Quor::Matrix4x4(volume.m_cameraToWorld));
    m_stageTimes.raycast += MillisecondsSince(tr);
    const RayCastData& rc = g_rayCast->getRayCastData();
    g_imageErrorCalculator->CalculateImageError(
        Quor::ImageErrorParamsFromSettings(s), g_DataImportation.GetWidth(), g_DataImportation.GetHeight(),
        g_DataImportation.GetCameraDepth(), g_DataImportation.GetCameraNormal(), g_DataImportation.GetColor(),
        rc.d_depth4, rc.d_normals, rc.d_colors, g_cameraTracking->destinationCorrespondingNormalImage);
  }

  // 10-12. The view of this frame for the live outputs.
  m_cameraFrustum = ComputeCameraFrustum(m_currentPose, camera.mx, camera.my, camera.fx);
  DataProcessUtil::UpdateConstCudaCameraFrustum(m_cameraFrustum);
  if (s.s_enableSector && g_sectorGrid != nullptr) g_sectorGrid->m_frustum = m_cameraFrustum;
  m_pointCloudExtracted = false;
  m_adaptiveMeshExtracted = false;
  m_raycastViewExtracted = false;

  _JoinDeviceThread();
  return true;
}

void ReconstructionEngine::_Track(const Quor::Matrix4x4& H, Quor::Matrix4x4& result)
{
  Quor::GlobalAppState& s = Settings();

  const double tr = Timer::GetTimeSeconds();
  _CastAtVolumePose(m_currentPose);
  m_stageTimes.raycast += MillisecondsSince(tr);
  const RayCastData& rc = g_rayCast->getRayCastData();

  const double tt = Timer::GetTimeSeconds();
  Quor::Matrix4x4 D = Quor::Matrix4x4::Identity();
  if (s.s_enableExternalCameraTracker && !s.s_enableExternalCameraTrackerOnlyForTheFirstFrame) {
    // The headset's motion since the previous frame in the previous camera's coordinates, the form in
    // which the tracker's result multiplies the pose from the right (the world-frame product H x M
    // would differ from it by the previous pose's rotation and lever arm).
    D = InverseOrIdentity(m_lastExternalPose) * H;
    m_lastExternalPose = H;
  }
  const float4* points = g_DataImportation.GetCameraDepth();
  const float4* normals = g_DataImportation.GetCameraNormal();
  if (s.s_trackingMode == 0) {
    result = g_cameraTracking->Align(points, normals, rc.d_depth4, rc.d_normals, D);
    m_trackingState = g_cameraTracking->_state;
    if (IsFiniteTransform(result)) {
      m_currentPose = m_currentPose * result;
      if (m_trackingState == 1) {
        m_integrationSuspended = 1;
      } else if (m_trackingState == 0) {
        m_lastGoodPose = m_currentPose;
        m_integrationSuspended = 0;
      }
    } else {
      // A failed alignment must not reach the pose: the camera stays at the last good pose, nothing is
      // fused at a pose nobody knows, and the next frame is aligned from there.
      m_currentPose = m_lastGoodPose;
      if (m_trackingState < 2) m_trackingState = 3;
      if (!s.s_relocEnabled) {
        m_integrationSuspended = 1;
        m_log->Warning(4, "Camera tracking failed; integration suspended, retrying from the last good pose",
                       ENGINE_LOCATION("_Track"));
      }
    }
  } else if (s.s_trackingMode == 1) {
    const Quor::Matrix4x4 N = InverseOrIdentity(m_currentPose);
    m_currentPose = H;
    D = N * H;  // frame camera into the previous view's camera, as above
    result = D;
    if (H(0, 0) == 1.0f && H(1, 1) == 1.0f && H(2, 2) == 1.0f) {
      m_log->Warning(4, "Light House Lost Tracking", ENGINE_LOCATION("_Track"));
      m_integrationSuspended = 1;
    } else {
      g_cameraTracking->CalculateCorrespondencesAtPose(points, normals, rc.d_depth4, rc.d_normals, D);
      m_integrationSuspended = (g_externalTracker != nullptr && m_headsetJumping) ? 1 : 0;
    }
  }
  m_stageTimes.tracking += MillisecondsSince(tt);
}

void ReconstructionEngine::_JoinDeviceThread()
{
  Quor::gpu::Status status = Quor::gpu::StreamSynchronize(Quor::gpu::Stream());
  // A kernel that failed on the way reports here, as it would at the synchronisation on the device.
  if (status == Quor::gpu::cudaSuccess) status = Quor::gpu::GetLastError();
  Quor::CheckCudaError(status, "cudaStreamSynchronize(0)", ENGINE_LOCATION("_JoinDeviceThread"));
}
