// The stereo depth library's exported C functions, and the guard every call of the depth module goes
// through: the library keeps one process-wide state without a lock of its own, while the module calls it
// from its thread (frames), from the host's thread (parameters 10 to 12) and from the command sender's
// thread (commands 3 and 4).
#pragma once

#include <mutex>

#include "DepthCore.h"

namespace quorkx {

// Serialises the depth module's calls into the depth library across every depth module of the process.
inline std::mutex& DepthCoreLock()
{
  static std::mutex lock;
  return lock;
}

}  // namespace quorkx
