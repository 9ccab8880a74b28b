/*
 * Turns see-through frames into frames that carry an image window and a class for each of its
 * pixels. receive() queues a frame under the input mutex and signals it; process() takes it, cuts
 * the window, segments it, may refine the labels, reduces them to classes 0 to 6 and publishes
 * them with the pose and metadata of the input. initial() builds the network and the window buffer
 * from the settings, and process() drops frames while that buffer is missing. start() registers
 * the output elements, after which the settings block is refused. release() frees the buffers and
 * the refinement library once.
 */
#include "AIVisionModule.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ModuleSegmentation.h"
#include "QuorSegmentRefinementLib.h"
#include "SeeThroughFrame.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_3;
using Tessaro_Log::KXLogLevel_4;
using Tessaro_Log::KXLogLevel_5;

namespace {

// Logging is optional: without a log the message is dropped, so callers need no check of their
// own.
void ModuleInfo(TessaroLogSystem* log, const std::string& message, Tessaro_Log::KXLogLevel level)
{
  if (log) log->DispatchInfo(0, message, level);
}

// AI vision frames published in the process; the alive flag and line come with every 100th.
std::atomic<int> g_publishedFrames{0};

// Scene label to published class: bed 1, ceiling 2, chair 3, floor 4, table 5, wall 6, all else 0 (also
// bytes above 19, which no scene model gives).
struct ReductionTable {
  // There is an entry for every value of a byte, so a lookup needs no range check and labels
  // without a class give 0.
  uint8_t value[256] = {};
  ReductionTable()
  {
    value[1] = 1;
    value[3] = 2;
    value[4] = 3;
    value[5] = 4;
    value[10] = 5;
    value[12] = 6;
  }
};
const ReductionTable kReduction;

std::string statusText(uint32_t flags) { return "status : " + std::to_string(flags); }

}  // namespace

uint8_t AI_VisionModule::ReducedLabel(uint8_t label) { return kReduction.value[label]; }

AI_VisionModule::AI_VisionModule()
{
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  // These defaults hold until the host passes its settings. When the model loads and reports its
  // map size, initial() overwrites the label size and the probability count.
  AI_VisionSettings& s = m_settings;
  s.modelRootLength = 260;
  s.imageSource = 1;
  s.inputWidth = quorkx::kSeeThroughWidth;
  s.inputHeight = quorkx::kSeeThroughHeight;
  s.inputChannels = 4;
  s.windowWidth = quorkx::kWindowWidth;
  s.windowHeight = quorkx::kWindowHeight;
  s.windowCentreX = 575;
  s.windowCentreY = 375;
  s.labelWidth = 640;
  s.labelHeight = 480;
  s.labelChannels = 1;
  s.probabilityPlanes = kProbabilityPlanes;
  s.probabilityCount = 19660800;
  s.outputMode = 1;
  s.targetLabel = 4;
  s.modelType = 0;
  s.deviceType = 1;
  s.threshold = 0;
  s.mean[0] = 123.68f;
  s.mean[1] = 116.78f;
  s.mean[2] = 103.94f;
  s.deviation[0] = s.deviation[1] = s.deviation[2] = 58.8235f;
  s.variant = 1;
  s.networkWidth = 448;
  s.networkHeight = 336;
  s.optionMode = 0;
  s.overlayWeight = 0.3f;
  // Paired with ReleaseRefinement() in release(). The result may be null, in which case frames go
  // out unrefined.
  m_refinement = quorkx::AcquireRefinement();
  setLifecycleFlags(kFlagConstructed);
}

AI_VisionModule::~AI_VisionModule()
{
  if (lifecycleFlags() & kFlagConstructed) release();
  // A frame that was queued but never processed is given up here, since process() will no longer
  // release it.
  dropPendingFrame();
}

bool AI_VisionModule::createOutputDescriptors()
{
  // An image takes 640 x 480 x 4 = 1,228,800 bytes and a label map, with one byte a pixel,
  // 307,200.
  constexpr int32_t kImage = 640 * 480 * 4, kLabelMap = 640 * 480;
  OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, 0), kImage}, {MakeElementCode(kElementImage8, 1), kLabelMap},
      {MakeElementCode(kElementImage8, 2), kImage}, {MakeElementCode(kElementFloatData, 3), kImage},
      {MakeElementCode(kElementInteger, 4), 4},     {MakeElementCode(kElementInteger, 5), 4},
      {MakeElementCode(kElementFloatData, 6), 64},  {MakeElementCode(kElementFloatData, 7), 64},
  };
  for (uint16_t i = 8; i < kElementCount; ++i) elements[i] = {MakeElementCode(kElementScalar, i), 4};
  const bool registered = registerOutputElements(elements, kElementCount) && m_elementCount == kElementCount;
  // Negative sizes are clamped before the cast, because -1 as a size_t would ask for an enormous
  // block.
  const size_t floats = size_t(std::max(m_settings.labelWidth, 0)) *
                        size_t(std::max(m_settings.labelHeight, 0)) * kProbabilityPlanes;
  // Starting again with the same size keeps the buffer. At least one float is allocated, so that
  // the pointer is not null even when a dimension is zero.
  if (floats != m_probabilityFloats || !m_probabilities) {
    m_probabilities.reset(new float[floats > 0 ? floats : 1]());
    m_probabilityFloats = floats;
  }
  ModuleInfo(m_log, "Memery alocated", KXLogLevel_4);
  ModuleInfo(m_log, statusText(lifecycleFlags()), KXLogLevel_3);
  return registered;
}

// ---------------------------------------------------------------------------------------------------
// Frames and commands

void AI_VisionModule::receive(Subject* source)
{
  ModuleInfo(m_log, "receive_S", KXLogLevel_10);
  std::unique_lock<std::mutex> lock(inputMutex());
  // The kind is looked up under the mutex and decides the cast below; a source of any other kind
  // is ignored.
  switch (observedKindLocked(source)) {
    case Subject::kCommand: {
      ModuleInfo(m_log, "receive_cmd", KXLogLevel_10);
      auto* subject = static_cast<SubjectType3*>(source);
      int tag = -1, id = -1;
      // Whenever a read fails, the last command stays in place, because id and value are stored
      // only after both were read.
      if (subject->GetCommandTag(&tag) != 0) break;
      if (tag == SubjectType3::kTagBool) {
        bool value = false;
        if (subject->GetCommandBool(&id, &value) != 0) break;
        m_commandId.store(id);
        m_commandBool.store(value);
      } else if (tag == SubjectType3::kTagInt) {
        int value = 0;
        if (subject->GetCommandInt(&id, &value) != 0) break;
        m_commandId.store(id);
        m_commandInt.store(value);
      }
      break;
    }
    case Subject::kData: {
      ModuleInfo(m_log, "receive_data", KXLogLevel_10);
      auto* subject = static_cast<SubjectType*>(source);
      // Only the see-through module's frames have the images this module cuts its window from.
      if (subject->m_moduleType.load() != 1) break;
      if (queueFrameLocked(subject)) {
        // The mutex is given up before the signal, so that whoever is woken can take it at once.
        // This is why the end of the method asks whether the lock is still held.
        lock.unlock();
        notifyDataReady();
      }
      break;
    }
    default:
      break;
  }
  if (lock.owns_lock()) lock.unlock();
  ModuleInfo(m_log, "receive_E", KXLogLevel_10);
}

int AI_VisionModule::receiveRaw(const unsigned char* colour, float* probabilities)
{
  std::lock_guard<std::mutex> lock(inputMutex());
  // Only the probabilities are wanted, so no label map is passed. The mutex is held for the whole
  // run, and receive() waits meanwhile.
  m_segmentation.process(colour, nullptr, probabilities, 640, 480, 1, 2, false);
  return KXResult_Success;
}

void AI_VisionModule::process()
{
  if (g_publishedFrames.load() == 0) ModuleInfo(m_log, "[AI_VISION] first", KXLogLevel_10);
  ModuleInfo(m_log, "process_S", KXLogLevel_10);
  // A negative handle means that nothing was queued, so a needless wake-up costs nothing.
  const FrameHandle input = takePendingFrame();
  if (input < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();

  const void* in[quorkx::kSeeThroughLastElement + 1];
  if (!quorkx::AcceptSeeThroughFrame(input, false, in, m_log, m_foreignLayoutReported)) return;
  // The window is tested first, so that no output buffer is taken before initial() has succeeded.
  // From here on, each early return has to release the input frame, or its buffer would stay in
  // use.
  if (!m_window || !acquireOutputFrame()) {
    pool->Release(input);
    return;
  }
  void* out[kElementCount];
  if (!quorkx::OutputBlocks(m_writeHandle, kElementCount, out)) {
    pool->Release(input);
    return;
  }

  unsigned char* window = m_window.get();
  quorkx::CopyWindow(in[quorkx::kSeeThroughLeft], window);
  auto* labels = static_cast<unsigned char*>(out[kLabels]);
  // Labels are written straight into the output buffer, while the probabilities stay in the
  // module's own memory and are not published.
  const int segmented = m_segmentation.process(window, labels, m_probabilities.get(), 640, 480, 1, 2, false);
  if (segmented != 0) {
    // The label element holds what an earlier frame of this pool buffer left there: such a frame is
    // never published.
    if (m_log)
      m_log->DispatchError(
          kLogNotSegmented,
          "frame not segmented (segmentation result " + std::to_string(segmented) + "): frame dropped",
          "AI_VisionModule::process");
    pool->Release(input);
    return;
  }

  // Read once, so that a parameter change in the middle of a frame cannot mix two refinement
  // types.
  const int refine = m_refineType.load();
  if (refine != kRefineNone && m_refinement) {
    // initial() takes the same lock around its refinement call, so the library is not entered from
    // both places at once.
    std::lock_guard<std::mutex> library(quorkx::SegmentationLock());
    // Refinement works on the full scene labels and therefore has to come before the reduction. If
    // one of its steps fails, the segmented labels are published as they are.
    if (m_refinement->SegmentProcess(window, 0)) {
      if (refine == kRefineSmallRegions) {
        m_refinement->RefineLabels(labels, nullptr, 0);
      } else if (refine == kRefineLargeRegions) {
        if (m_refinement->MergeSuperpixels(kMergeThreshold)) m_refinement->RefineLabels(labels, nullptr, 1);
      }
    }
  }
  // Reduces in place, exactly once: scene label 4 (chair) becomes 3, and a second run would turn
  // that 3 into 2, a ceiling.
  for (int i = 0; i < 640 * 480; ++i) labels[i] = kReduction.value[labels[i]];

  std::memcpy(out[kWindow], window, quorkx::kWindowBytes);
  std::memcpy(out[kFrameSequence], in[quorkx::kSeeThroughSequence], 4);
  std::memcpy(out[kTimeStamp], in[quorkx::kSeeThroughTimeStamp], 4);
  std::memcpy(out[kPose], in[quorkx::kSeeThroughLeftPose], 64);
  std::memcpy(out[kFirstMetadata], in[quorkx::kSeeThroughFirstMetadata], 4);
  // These elements keep their numbers in both layouts. In a see-through frame the even ones
  // describe the left image, which is the one the window was cut from.
  for (uint16_t k = 10; k <= 16; k += 2) std::memcpy(out[k], in[k], 4);
  stampStepTime();

  // The pointers in the input array lead into this buffer, so it is released only after the last
  // copy.
  pool->Release(input);
  if (publishOutputFrame()) {
    // The result of the atomic increment itself is tested, so when several modules publish at once
    // just one of them sees each multiple.
    if (++g_publishedFrames % kAliveFrames == 0) {
      setLifecycleFlags(kFlagAlive);
      ModuleInfo(m_log, "AI_Vision alive", KXLogLevel_5);
    }
  }
  ModuleInfo(m_log, "process_E", KXLogLevel_10);
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

int AI_VisionModule::initial()
{
  ModuleInfo(m_log, "init_S", KXLogLevel_4);
  AI_VisionSettings& s = m_settings;
  quorkx::SegmentationSettings seg;
  seg.log = m_log2;
  seg.deviceType = static_cast<uint16_t>(s.deviceType);
  seg.variant = s.variant;
  seg.outputWidth = 640;
  seg.outputHeight = 480;
  seg.customNormalisation = 1;
  // The length is bounded by the array, because a root that fills it completely has no terminating
  // zero.
  seg.modelRoot.assign(s.modelRoot, strnlen(s.modelRoot, sizeof s.modelRoot));
  seg.inputWidth = s.networkWidth;
  seg.inputHeight = s.networkHeight;
  std::copy(s.mean, s.mean + 3, seg.mean);
  std::copy(s.deviation, s.deviation + 3, seg.deviation);
  seg.outputMode = s.outputMode;
  seg.optionMode = s.optionMode;
  seg.modelType = s.modelType;
  seg.targetLabel = s.targetLabel;
  seg.threshold = static_cast<float>(s.threshold);
  seg.overlayWeight = s.overlayWeight;
  const int result = m_segmentation.initialise(seg);
  // Set whatever the result, so that release() also turns off a network that was only partly
  // built.
  m_initialRan = true;

  if (result == 0) {
    uint16_t width = 640, height = 480, channels = 4;
    int bytes = 0, probabilities = 0;
    // If the map size cannot be read, the sizes already in the settings stay in force.
    if (m_segmentation.mapSize(&width, &height, &channels, &bytes, &probabilities) == 0) {
      s.labelWidth = width;
      s.labelHeight = height;
      s.labelChannels = channels;
      s.labelBytes = bytes;
      s.probabilityCount = probabilities;
    }
    // A repeated initial() keeps the buffer it has.
    if (!m_window) m_window.reset(new unsigned char[quorkx::kWindowBytes]());
    bool refinementReady = false;
    if (m_refinement) {
      std::lock_guard<std::mutex> library(quorkx::SegmentationLock());
      refinementReady = m_refinement->Initial(s.labelWidth, s.labelHeight, 30);
    }
    // A refinement library that is not ready is only logged; segmentation works without it.
    if (!refinementReady) ModuleInfo(m_log, "AI_Vision RI Not Initial", KXLogLevel_5);
  } else if (result == 1) {
    if (m_log)
      m_log->DispatchError(kLogMissingModel, "missing model path! = " + std::to_string(lifecycleFlags()),
                           "AI_VisionModule::initial:391");
    // Without a model the method leaves before the initialised flag is set, and no window is
    // allocated, so process() drops its frames.
    return result;
  }
  setLifecycleFlags(kFlagInitialised);
  ModuleInfo(m_log, statusText(lifecycleFlags()), KXLogLevel_3);
  ModuleInfo(m_log, "init_E", KXLogLevel_10);
  return result;
}

int AI_VisionModule::start()
{
  ModuleInfo(m_log, "start", KXLogLevel_10);
  // Receivers tell frames apart by this number, as receive() does with its own sources, so it is
  // stored before the module counts as started.
  m_outputSubject->m_moduleType.store(m_moduleType);
  createOutputDescriptors();
  ModuleSegmentation_TurnOn();  // does nothing; kept in the calling order the library documents
  ModuleInfo(m_log, statusText(lifecycleFlags()), KXLogLevel_3);
  setLifecycleFlags(kFlagStarted);
  return KXResult_Success;
}

int AI_VisionModule::release()
{
  // The body runs once, so an explicit release followed by the destructor does not give the
  // refinement library back twice. The flag below is set on each call.
  if (!m_releasedOnce && (lifecycleFlags() & kFlagConstructed)) {
    m_releasedOnce = true;
    ModuleInfo(m_log, "release_S", KXLogLevel_4);
    if (m_initialRan) m_segmentation.turnOff();
    if (m_refinement) {
      // Cleared before the library is given back, so that the member does not point at a released
      // object; process() tests it for null.
      m_refinement = nullptr;
      quorkx::ReleaseRefinement();
    }
    m_probabilities.reset();
    m_probabilityFloats = 0;
    m_window.reset();
    ModuleInfo(m_log, "release_E", KXLogLevel_10);
  }
  setLifecycleFlags(kFlagReleased);
  ModuleInfo(m_log, statusText(lifecycleFlags()), KXLogLevel_3);
  return KXResult_Success;
}

void AI_VisionModule::mainf() { framePacingStep(); }

int AI_VisionModule::threadEnd()
{
  ModuleInfo(m_log, "THD_END", KXLogLevel_10);
  setLifecycleFlags(kFlagThreadEnded);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int AI_VisionModule::GetParameterInt(int id, int* out)
{
  if (!out) return KXResult_Failed;
  if (id != kParamRefineType) return KXResult_ParameterNotHandled;
  *out = m_refineType.load();
  return KXResult_Success;
}

int AI_VisionModule::SetParameterInt(int id, int value)
{
  if (id != kParamRefineType) return KXResult_ParameterNotHandled;
  // Another type would run the superpixel pass on every frame and refine nothing.
  if (value < AIVisionRefine_None || value > AIVisionRefine_LargeRegions) return KXResult_ValueRefused;
  // Takes effect with the next frame, since process() reads the type once for each frame.
  m_refineType.store(value);
  return KXResult_Success;
}

// out holds the address of the host's block.
int AI_VisionModule::GetParameterNativePtr(int id, void** out)
{
  if (id != kParamSettings) return KXResult_ParameterNotHandled;
  if (!out || !*out) return KXResult_Failed;
  // Copies a fixed number of bytes, so the host's block must be at least kSettingsBytes long.
  std::memcpy(*out, &m_settings, kSettingsBytes);
  return KXResult_Success;
}

int AI_VisionModule::SetParameterNativePtr(int id, void* value)
{
  if (id != kParamSettings) return KXResult_ParameterNotHandled;
  if (!value) return KXResult_Failed;
  if (lifecycleFlags() & kFlagStarted) return KXResult_StructRefused;
  // The block is copied to a local first, so that a refused one leaves the module's settings as
  // they were.
  AI_VisionSettings host;
  std::memcpy(&host, value, kSettingsBytes);
  // Another device would make the start fail with a network that cannot be built.
  if (!quorkx::SegmentationDeviceKnown(host.deviceType)) return KXResult_ValueRefused;
  // Only the model root and the device type are taken from the host; changes to other fields are
  // ignored. Both are read by initial(), so they have to be set before it runs to have an effect.
  quorkx::TakeModelRoot(host.modelRoot, host.modelRootLength, m_settings.modelRoot,
                        m_settings.modelRootLength);
  m_settings.deviceType = host.deviceType;
  return KXResult_Success;
}
