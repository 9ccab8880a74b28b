// The AI vision and human detection modules share the segmentation library, which holds one process-wide
// engine, and the AI vision modules share the process-wide refinement instance; neither has a lock of its
// own. Every call of the modules into them goes through here, under one lock.
//
// Each module is a user with its own settings. The library holds the model of the user that initialised
// it last; a call for another user loads that user's model again first, so an AI vision module and a
// human detection module running at the same time each get their own model's results (at the price of
// the reload whenever they alternate). A user's turn-off turns the library off only while it holds that
// user's model.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "QuorKX_Ids.h"

class TessaroLogSystem;
class QuorSegmentRefinementLib;

namespace quorkx {

// The arguments of the library's initialisation, in its order.
struct SegmentationSettings {
  TessaroLogSystem* log = nullptr;
  uint16_t deviceType = 1;
  int variant = 0;
  uint16_t outputWidth = 640, outputHeight = 480;
  int customNormalisation = 0;
  std::string modelRoot;
  uint16_t inputWidth = 448, inputHeight = 336;
  float mean[3] = {123.68f, 116.78f, 103.94f};
  float deviation[3] = {58.8235f, 58.8235f, 58.8235f};
  int outputMode = 1;
  int optionMode = 0;
  int modelType = 0;
  int targetLabel = 4;
  float threshold = 0.f;
  float overlayWeight = 0.3f;
};

class SegmentationUser {
public:
  SegmentationUser() = default;
  SegmentationUser(const SegmentationUser&) = delete;
  SegmentationUser& operator=(const SegmentationUser&) = delete;
  ~SegmentationUser();

  // Initialises the library with these settings for this user; the library's result.
  int initialise(const SegmentationSettings& settings);
  // ModuleSegmentation_Process for this user: 5 when its initialisation did not succeed; the result of a
  // failed reload when another user's model had to be replaced and this user's could not be loaded.
  int process(const unsigned char* image, unsigned char* labels, float* scores, uint16_t width,
              uint16_t height, int outputKind, unsigned pixelFormat, bool keepHistory);
  // The library's size query, for this user's model.
  int mapSize(uint16_t* width, uint16_t* height, uint16_t* channels, int* mapBytes, int* scoreCount);
  // Forgets the initialisation; turns the library off (its answer) when it holds this user's model,
  // else answers 0.
  int turnOff();
  bool ready() const;

private:
  // With the lock held: this user's model is the loaded one (reloaded if need be); 0 or the failure.
  int loadLocked();

  SegmentationSettings m_settings;
  bool m_ready = false;  // guarded by the library lock
};

// The model root a host hands over in a settings block (260 characters, then its length): the length is
// clamped to 0..259 and the root cut there or at its first NUL; both go into the module's own block.
void TakeModelRoot(const char (&hostRoot)[260], int32_t hostLength, char (&root)[260], int32_t& length);

// The devices a settings block may name (a SegmentationDevice).
inline bool SegmentationDeviceKnown(int32_t device)
{
  return device == SegmentationDevice_CPU || device == SegmentationDevice_GPU;
}

// The lock every segmentation and refinement call of the modules is made under.
std::mutex& SegmentationLock();

// The process-wide refinement instance, counted: created by the first user, released by the last.
QuorSegmentRefinementLib* AcquireRefinement();
void ReleaseRefinement();

}  // namespace quorkx
