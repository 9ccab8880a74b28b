// Where the headset runtime keeps its configuration. The runtime's configuration folder holds, per
// tracking system and per headset serial number, the headset's own files ("config.json" among them).
// Here the configuration folder is the recording folder of the virtual headset (QUORKX_VR_RECORDING).
#pragma once

#include <string>

#include "QuorOpenVRExport.h"

class QUOR_OPENVR_API OpenVRPathRegistry {
public:
  // Finds the runtime's configuration folder. False when QUORKX_VR_RECORDING is unset or empty or does
  // not name an existing folder.
  bool LoadFromFile();
  // The configuration folder found by LoadFromFile, without a trailing "/"; empty before.
  std::string GetConfigPath() const;
  // first + "/" + second, with no doubled separator where first already ends in "/". Either part empty
  // gives the other one.
  static std::string JoinPath(const std::string& first, const std::string& second);

private:
  std::string m_configPath;
};
