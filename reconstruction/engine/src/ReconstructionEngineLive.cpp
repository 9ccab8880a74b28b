// Live outputs (point cloud, adaptive mesh, ray-cast view), colliders and the scene-understanding entry
// points. The live extraction and scene understanding are not part of this build yet: the switches are
// kept, the getters deliver nothing and say so once, and semantic fusion behaves as an engine on which it
// was never enabled.
#include "GlobalAppState.h"
#include "ReconstructionEngine.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

namespace {
const char* const kLiveNotAvailable = "Live extraction is not available in this build";
}  // namespace

bool ReconstructionEngine::SetLiveAdaptiveMeshEnable(bool enable)
{
  if (enable && !m_liveWarningShown) {
    m_liveWarningShown = true;
    m_log->Warning(11, kLiveNotAvailable, ENGINE_LOCATION("SetLiveAdaptiveMeshEnable"));
  }
  m_liveAdaptiveMeshEnabled = enable;
  if (enable) m_livePointCloudEnabled = false;
  return false;
}

bool ReconstructionEngine::SetLivePointCloudEnable(bool enable)
{
  if (enable && !m_liveWarningShown) {
    m_liveWarningShown = true;
    m_log->Warning(11, kLiveNotAvailable, ENGINE_LOCATION("SetLivePointCloudEnable"));
  }
  m_livePointCloudEnabled = enable;
  if (enable) m_liveAdaptiveMeshEnabled = false;
  return false;
}

void ReconstructionEngine::SetLivePointCloudMode(int mode) { m_livePointCloudMode = mode; }

void ReconstructionEngine::SetSectorEnable(bool enable)
{
  Quor::GlobalAppState::GetInstance().s_enableSector = enable;
}

bool ReconstructionEngine::GetLiveRaycastView(unsigned int*, void*, int*, unsigned int*) { return false; }
bool ReconstructionEngine::GetLiveRaycastView_Device(unsigned int*, void**, int*, unsigned int*)
{
  return false;
}
bool ReconstructionEngine::GetLivePointCloud(unsigned int*, void*, int*, int*, int*, int*, int*,
                                             unsigned int*, unsigned int*)
{
  return false;
}
bool ReconstructionEngine::GetLivePointCloud_Device(unsigned int*, void**, int*, unsigned int*,
                                                    unsigned int**)
{
  return false;
}
bool ReconstructionEngine::GetLiveMesh(unsigned int*, void*, int*, int*, int*, int*, int*, unsigned int*,
                                       unsigned int*, bool)
{
  return false;
}
bool ReconstructionEngine::GetLiveAdaptiveMesh(unsigned int*, void*, int*, int*, int*, int*, int*,
                                               unsigned int*, unsigned int*)
{
  return false;
}
bool ReconstructionEngine::GetSceneAdaptiveMesh(unsigned int*, void*, int*, int*, int*, int*, int*,
                                                unsigned int*, unsigned int*)
{
  return false;
}
bool ReconstructionEngine::GetLiveAdaptiveMesh_Device(unsigned int*, void**, int*, unsigned int*,
                                                      unsigned int**)
{
  return false;
}

// Colliders come from scene understanding: without it there is no collider mesh.
void ReconstructionEngine::GetSceneColliders(int, float3**, unsigned int**, unsigned int* subMeshCount, int**,
                                             int**)
{
  if (subMeshCount != nullptr) *subMeshCount = 0;
}

void ReconstructionEngine::RegisterSemanticSegmentationCallback(SegmentationCallback)
{
  try {
    m_log->Info(0, "Semantic fusion is not available in this build; the callback is not registered", 2);
  } catch (...) {
  }
}

void ReconstructionEngine::SemanticFusion(int) { _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusion")); }

void ReconstructionEngine::SemanticFusionFlushAllTasks()
{
  _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusionFlushAllTasks"));
}

void ReconstructionEngine::SemanticFusionSyncAfterConsume()
{
  _SemanticNotEnabled(ENGINE_LOCATION("SemanticFusionSyncAfterConsume"));
}

void ReconstructionEngine::_SemanticNotEnabled(const std::string& location)
{
  if (m_semanticWarningShown) return;
  m_semanticWarningShown = true;
  m_log->Warning(255, "Semantic fusion not enabled", location);
}

bool ReconstructionEngine::GetSemanticDebugImages(cv::Mat&, cv::Mat&, cv::Mat&) { return false; }

void ReconstructionEngine::ExportSceneObjectAttributes(Quor::ECoordinateSys, std::string, unsigned int,
                                                       const std::vector<int>&, bool, bool, bool*)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Info(
      0, "Export scene object attributes failed because semantic fusion is not enabled", 1);
}

QuorLabeledMeshObjectDetection* ReconstructionEngine::GetLabeledMeshObjectDetection() { return nullptr; }
