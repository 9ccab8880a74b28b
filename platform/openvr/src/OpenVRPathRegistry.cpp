/*
 * Takes the configuration folder from the environment and joins path parts with one separator.
 */
#include "OpenVRPathRegistry.h"

#include <cstdlib>

#include "VirtualHeadsetRecording.h"

bool OpenVRPathRegistry::LoadFromFile()
{
  const char* folder = std::getenv(quorvr::kRecordingVariable);
  // Cleared before the checks, so a failed reload does not keep the earlier folder.
  m_configPath.clear();
  if (!folder || !*folder) return false;
  // Trailing slashes are dropped below, but a lone "/" stays.
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!quorvr::IsExistingFolder(path)) return false;
  m_configPath = path;
  return true;
}

std::string OpenVRPathRegistry::GetConfigPath() const { return m_configPath; }

std::string OpenVRPathRegistry::JoinPath(const std::string& first, const std::string& second)
{
  if (first.empty()) return second;
  if (second.empty()) return first;
  if (first.back() == '/') return first + second;
  return first + "/" + second;
}
