// Model export and the whole-volume operations (restream around the camera, purge). They are written in
// their own change; until then each reports once that it is not available and changes nothing.
#include "ReconstructionEngine.h"

#define ENGINE_LOCATION(method) (std::string("ReconstructionEngine::" method ":") + std::to_string(__LINE__))

void ReconstructionEngine::ExportModel(const std::string&, Quor::ECoordinateSys, bool, bool, bool, bool, bool)
{
  m_log->Warning(11, "Model export is not available in this build", ENGINE_LOCATION("ExportModel"));
}

void ReconstructionEngine::RestreamSceneVolume()
{
  m_log->Warning(11, "Restreaming the volume is not available in this build",
                 ENGINE_LOCATION("RestreamSceneVolume"));
}

void ReconstructionEngine::PurgeSceneVolume()
{
  m_log->Warning(11, "Purging the volume is not available in this build",
                 ENGINE_LOCATION("PurgeSceneVolume"));
}
