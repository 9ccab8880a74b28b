// The stereo depth library's exported C functions that the depth module calls, declared with the
// library's own signatures. Every call goes through the guard below: the library keeps one process-wide
// state without a lock of its own, while the module calls it from its thread (frames), from the host's
// thread (parameters 10 to 12) and from the command sender's thread (commands 3 and 4).
#pragma once

#include <mutex>

class TessaroLogSystem;

extern "C" {
int DepthCore_Initialization(TessaroLogSystem* log, unsigned int outputType, double focalLength,
                             double baseline, int width, int height, unsigned int sourceType,
                             unsigned int engineType);
int DepthCore_TurnOn();
int DepthCore_TurnOff();
int DepthCore_Process(const void* left, const void* right, void** map, void** confidence, void** labels,
                      int attenuation);
int DepthCore_SetConfidence_TH(float value);
int DepthCore_SetFilterRadius(unsigned int value);
int DepthCore_SetMedianFilterSize(unsigned int value);
int DepthCore_SetADCensusMode(bool value);
int DepthCore_SetRefineFlag(bool value);
}

namespace quorkx {

// Serialises the depth module's calls into the depth library across every depth module of the process.
inline std::mutex& DepthCoreLock()
{
  static std::mutex lock;
  return lock;
}

}  // namespace quorkx
