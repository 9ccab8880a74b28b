/*
 * Shares one engine among several users by remembering in g_loaded whose model it holds. Calls
 * that need a model take SegmentationLock() and pass through loadLocked(), which initialises the
 * library again from the user's kept settings when another user was loaded last. The refinement
 * instance is separate: a user count under its own lock decides when it is released.
 */
#include "SegmentationAccess.h"

#include <algorithm>
#include <cstring>

#include "ModuleSegmentation.h"
#include "QuorSegmentRefinementLib.h"

namespace quorkx {

namespace {

// The user whose model the library holds, or null. Guarded by the library lock.
const SegmentationUser* g_loaded = nullptr;

// Leaves g_loaded alone; callers hold the library lock and update it from the result.
int initialiseLibrary(const SegmentationSettings& s)
{
  return ModuleSegmentation_Initialization(
      s.log, s.deviceType, s.variant, s.outputWidth, s.outputHeight, s.customNormalisation, s.modelRoot,
      s.inputWidth, s.inputHeight, s.mean[0], s.mean[1], s.mean[2], s.deviation[0], s.deviation[1],
      s.deviation[2], s.outputMode, s.optionMode, s.modelType, s.targetLabel, s.threshold, s.overlayWeight);
}

std::mutex g_refinementLock;
int g_refinementUsers = 0;

}  // namespace

std::mutex& SegmentationLock()
{
  // A function-local static is constructed on first use, so the lock exists however early it is
  // called.
  static std::mutex lock;
  return lock;
}

SegmentationUser::~SegmentationUser()
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  // Otherwise a new user at the same address would pass for the holder, and its turnOff() would
  // shut the engine down.
  if (g_loaded == this) g_loaded = nullptr;
}

int SegmentationUser::initialise(const SegmentationSettings& settings)
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  // Kept because loadLocked() needs them to restore this model later.
  m_settings = settings;
  const int result = initialiseLibrary(m_settings);
  m_ready = result == 0;
  // A refused initialisation leaves the library without the engine of whoever held it before.
  g_loaded = m_ready ? this : nullptr;
  return result;
}

int SegmentationUser::loadLocked()
{
  if (!m_ready) return 5;
  if (g_loaded == this) return 0;
  const int result = initialiseLibrary(m_settings);
  // After a failed reload nobody is the holder, while m_ready stays true, so the next call tries
  // again.
  g_loaded = result == 0 ? this : nullptr;
  return result;
}

int SegmentationUser::process(const unsigned char* image, unsigned char* labels, float* scores,
                              uint16_t width, uint16_t height, int outputKind, unsigned pixelFormat,
                              bool keepHistory)
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  const int loaded = loadLocked();
  if (loaded != 0) return loaded;
  return ModuleSegmentation_Process(image, labels, scores, width, height, outputKind, pixelFormat,
                                    keepHistory);
}

int SegmentationUser::mapSize(uint16_t* width, uint16_t* height, uint16_t* channels, int* mapBytes,
                              int* scoreCount)
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  const int loaded = loadLocked();
  if (loaded != 0) return loaded;
  return ModuleSegmentation_GetSegmentationMapSize(width, height, channels, mapBytes, scoreCount);
}

int SegmentationUser::turnOff()
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  // From here on process() answers 5 until initialise() succeeds again.
  m_ready = false;
  if (g_loaded != this) return 0;
  g_loaded = nullptr;
  return ModuleSegmentation_TurnOff();
}

bool SegmentationUser::ready() const
{
  std::lock_guard<std::mutex> lock(SegmentationLock());
  return m_ready;
}

void TakeModelRoot(const char (&hostRoot)[260], int32_t hostLength, char (&root)[260], int32_t& length)
{
  // A host length of 300 becomes 259 and -1 becomes 0. At most 259 characters are copied into the
  // zeroed array, so the root always ends in a NUL.
  length = std::max<int32_t>(0, std::min<int32_t>(hostLength, 259));
  std::memset(root, 0, sizeof root);
  std::memcpy(root, hostRoot, strnlen(hostRoot, static_cast<size_t>(length)));
}

QuorSegmentRefinementLib* AcquireRefinement()
{
  std::lock_guard<std::mutex> lock(g_refinementLock);
  ++g_refinementUsers;
  return QuorSegmentRefinementLib::CreateSegmentRefinementInstance();
}

void ReleaseRefinement()
{
  std::lock_guard<std::mutex> lock(g_refinementLock);
  // The check for a positive count keeps a surplus release from driving it below zero.
  if (g_refinementUsers > 0 && --g_refinementUsers == 0)
    QuorSegmentRefinementLib::ReleaseSegmentRefinementInstance();
}

}  // namespace quorkx
