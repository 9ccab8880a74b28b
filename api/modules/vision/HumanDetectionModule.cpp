/*
 * Turns queued see-through frames into published person frames. receive() stores a command or
 * queues a frame and signals it; process() then copies the window pair out of the input, fills the
 * mask and distance elements in place and publishes. initial() has to run first, because it loads
 * the segmentation model, then the depth library, and allocates the window buffers without which
 * process() drops frames; start() registers the output layout, and release() undoes the setup
 * once. Host settings reach process() through atomics and one mutex, while each depth library call
 * is made under the shared DepthCoreLock().
 */
#include "HumanDetectionModule.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "DepthCoreCalls.h"
#include "ModuleSegmentation.h"
#include "SeeThroughFrame.h"
#include "TessaroLog.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;
using Tessaro_Log::KXLogLevel_5;

namespace {

void ModuleInfo(TessaroLogSystem* log, const std::string& message, Tessaro_Log::KXLogLevel level)
{
  if (log) log->DispatchInfo(0, message, level);
}

constexpr int kWidth = quorkx::kWindowWidth;
constexpr int kHeight = quorkx::kWindowHeight;
constexpr int kPixels = kWidth * kHeight;

}  // namespace

HumanDetectionModule::HumanDetectionModule()
{
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  m_settings.modelRootLength = 260;
  m_settings.deviceType = 1;
  m_pacingEnabled.store(true);
  setFramePacingInt(kParamPacingRate, 30);
  // release() and the destructor test this flag, so the teardown depends on it being set here.
  setLifecycleFlags(kFlagConstructed);
}

HumanDetectionModule::~HumanDetectionModule()
{
  if (lifecycleFlags() & kFlagConstructed) release();
  dropPendingFrame();
}

bool HumanDetectionModule::createOutputDescriptors()
{
  // Sizes are in bytes: the window takes 307,200 x 4 = 1,228,800, the distance map one float per
  // pixel and the pose 16 floats. process() addresses its blocks by the same element numbers, so
  // order and sizes must change together.
  OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, kWindow), kPixels * 4},
      {MakeElementCode(kElementImage8, kMask), kPixels},
      {MakeElementCode(kElementFloatImage, kDistance), kPixels * 4},
      {MakeElementCode(kElementInteger, kFrameSequence), 4},
      {MakeElementCode(kElementInteger, kTimeStamp), 4},
      {MakeElementCode(kElementFloatData, kPose), 64},
  };
  for (uint16_t i = kFirstMetadata; i < kElementCount; ++i)
    elements[i] = {MakeElementCode(kElementScalar, i), 4};
  return registerOutputElements(elements, kElementCount) && m_elementCount == kElementCount;
}

// ---------------------------------------------------------------------------------------------------
// Frames and commands

void HumanDetectionModule::receive(Subject* source)
{
  ModuleInfo(m_log, "receive_S", KXLogLevel_10);
  // Held while the source is identified and its frame queued, so both see the same observer state.
  std::unique_lock<std::mutex> lock(inputMutex());
  switch (observedKindLocked(source)) {
    case Subject::kCommand: {
      ModuleInfo(m_log, "receive_cmd", KXLogLevel_10);
      auto* subject = static_cast<SubjectType3*>(source);
      int tag = -1, id = -1;
      bool value = false;
      // A command without a bool tag, or one that cannot be read, leaves the stored id and value
      // as they were.
      if (subject->GetCommandTag(&tag) != 0 || tag != SubjectType3::kTagBool) break;
      if (subject->GetCommandBool(&id, &value) != 0) break;
      m_commandId.store(id);
      m_commandBool.store(value);
      std::fprintf(stderr, "%s receive command: %d , %d\n", m_name, id, value ? 1 : 0);
      break;
    }
    case Subject::kData:
      ModuleInfo(m_log, "receive_data", KXLogLevel_10);
      if (queueFrameLocked(static_cast<SubjectType*>(source))) {
        // Unlocked before the signal, so that whoever reacts to it does not have to wait for this
        // mutex.
        lock.unlock();
        notifyDataReady();
      }
      break;
    default:
      break;
  }
  if (lock.owns_lock()) lock.unlock();
  ModuleInfo(m_log, "receive_E", KXLogLevel_10);
}

// Each valid pixel is back-projected through a pinhole camera centred at (320, 240), then moved
// into tracking space by the pose. With focal 278, column 420 and d = 278 cm, z is 2.78 m and X =
// 100 / 278 * 2.78 = 1 m; under an identity pose a corner x of 0.8 removes the point.
void HumanDetectionModule::FilterPlayArea(float* distance, const float* m, const float (&corners)[12],
                                          double focal)
{
  const float f = static_cast<float>(focal);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float& d = distance[y * kWidth + x];
      // Written as a negation so that NaN is skipped too. Skipped values stay as they are;
      // BlobDistances() ignores them by the same range test.
      if (!(d > 0.f && d < kFarDistance)) continue;
      const float z = d / 100.f;
      const float X = (x - 320) / f * z, Y = (240 - y) / f * z;
      // Only tracking-space x and z are computed, since height plays no part in the play area.
      // Elements 12 and 14 are the pose's translation.
      const float px = m[0] * X + m[4] * Y + m[8] * z + m[12];
      const float pz = m[2] * X + m[6] * Y + m[10] * z + m[14];
      bool outside = false;
      for (int c = 0; c < 4 && !outside; ++c) {
        const float cx = corners[3 * c], cz = corners[3 * c + 2];
        // The sign of a corner coordinate picks the side it bounds: 1.5 removes points above 1.5,
        // -1.5 those below -1.5, and 0 bounds nothing. The initial all-zero corners therefore
        // remove no point.
        outside = (cx > 0 && px > cx) || (cx < 0 && px < cx) || (cz > 0 && pz > cz) || (cz < 0 && pz < cz);
      }
      if (outside) d = 0.f;
    }
  }
}

// Needs two passes over the pixels, because a blob's mean is known only after its last pixel; the
// map can then be overwritten in place.
void HumanDetectionModule::BlobDistances(const unsigned char* mask, float* distance)
{
  // The cast only satisfies the cv::Mat constructor; the mask is read and not changed.
  const cv::Mat maskMat(kHeight, kWidth, CV_8U, const_cast<unsigned char*>(mask));
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(maskMat, labels, stats, centroids, 8, CV_32S);
  double sum[kBlobAccumulators] = {};
  int count[kBlobAccumulators] = {};
  // The label image is newly allocated by OpenCV and thus continuous, so one index runs through
  // all its rows.
  const int32_t* label = labels.ptr<int32_t>();
  for (int i = 0; i < kPixels; ++i) {
    const int l = label[i];
    const float d = distance[i];
    // Labels from 256 on have no accumulator: their pixels end at 0.
    if (l >= 1 && l < kBlobAccumulators && d > 0.f && d < kFarDistance) {
      // Summed in metres and turned back into centimetres when written.
      sum[l] += d / 100.0;
      ++count[l];
    }
  }
  // n counts the background label 0 as well, so the blobs are 1 to n - 1. For 150 pixels at 200 cm
  // and 50 at 400 cm the sum is 500 m, the mean 2.5 m and the written value 250.
  for (int l = 1; l < std::min(n, kBlobAccumulators); ++l)
    if (count[l] > 0) sum[l] /= count[l];
  for (int i = 0; i < kPixels; ++i) {
    const int l = label[i];
    // The count covers pixels with a valid distance, not the blob's area: a large blob with 99 of
    // them still ends at 0.
    distance[i] = l >= 1 && l < kBlobAccumulators && count[l] >= kMinBlobPixels
                      ? static_cast<float>(sum[l] * 100.0)
                      : 0.f;
  }
}

void HumanDetectionModule::process()
{
  ModuleInfo(m_log, "process_S", KXLogLevel_10);
  const FrameHandle input = takePendingFrame();
  if (input < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();

  const void* in[quorkx::kSeeThroughLastElement + 1];
  if (!quorkx::AcceptSeeThroughFrame(input, true, in, m_log, m_foreignLayoutReported)) return;
  void* out[kElementCount];
  // m_left is null before initial() and after release(). The input is handed back to the pool on
  // this path as well, or its buffer would stay taken.
  if (!m_left || !acquireOutputFrame() || !quorkx::OutputBlocks(m_writeHandle, kElementCount, out)) {
    pool->Release(input);
    return;
  }

  // Both libraries below work on these private copies of the windows.
  quorkx::CopyWindow(in[quorkx::kSeeThroughLeft], m_left.get());
  quorkx::CopyWindow(in[quorkx::kSeeThroughRight], m_right.get());
  std::memcpy(out[kWindow], m_left.get(), quorkx::kWindowBytes);
  std::memcpy(out[kFrameSequence], in[quorkx::kSeeThroughSequence], 4);
  std::memcpy(out[kTimeStamp], in[quorkx::kSeeThroughTimeStamp], 4);
  std::memcpy(out[kPose], in[quorkx::kSeeThroughLeftPose], 64);
  // The input's values lie two elements apart, the output's are adjacent: k = 3 reads the input's
  // first index + 6 and writes element 6 + 3 = 9.
  for (uint16_t k = 0; k < 5; ++k)
    std::memcpy(out[kFirstMetadata + k], in[quorkx::kSeeThroughFirstMetadata + 2 * k], 4);
  stampStepTime();

  auto* mask = static_cast<unsigned char*>(out[kMask]);
  auto* distance = static_cast<float*>(out[kDistance]);
  // The mask is written straight into the output frame, and no scores are requested.
  const int segmented = m_segmentation.process(m_left.get(), mask, nullptr, kWidth, kHeight, 2, 2, false);
  if (segmented != 0) {
    // Also "nothing found" (100): no person in view.
    std::memset(mask, 0, kPixels);
    std::memset(distance, 0, kPixels * sizeof(float));
  } else if (m_depthStage.load()) {
    // Starts as a failure, so a depth library that is not ready takes the same clearing path as a
    // failed computation.
    int computed = -1;
    if (m_depthReady) {
      // Points the library's output at this frame's distance element, so the map needs no further
      // copy.
      m_distanceBlock[0] = distance;
      std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
      computed = DepthCore_Process(m_left.get(), m_right.get(), m_distanceBlock, nullptr, nullptr, 0);
    }
    if (computed != 0) {
      // The map would hold what an earlier frame of this pool buffer left there.
      std::memset(distance, 0, kPixels * sizeof(float));
    } else {
      // The filter has to come before the blob means, otherwise points outside the play area would
      // shift them.
      if (m_playAreaFilter.load()) {
        float corners[12];
        {
          // Copied under the mutex so that the twelve values belong to one host call, and
          // filtering does not block the host.
          std::lock_guard<std::mutex> lock(m_playAreaMutex);
          std::memcpy(corners, m_playArea, sizeof corners);
        }
        FilterPlayArea(distance, static_cast<const float*>(out[kPose]), corners, m_focalLength.load());
      }
      BlobDistances(mask, distance);
    }
  }

  // The pointers in "in" refer to this buffer, so it is released only after their last use.
  pool->Release(input);
  if (publishOutputFrame()) ModuleInfo(m_log, "process_E", KXLogLevel_10);
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

int HumanDetectionModule::initial()
{
  ModuleInfo(m_log, "init_S", KXLogLevel_4);
  // Fields not assigned below keep the defaults of SegmentationSettings, among them the 640 x 480
  // output and the 448 x 336 network input.
  quorkx::SegmentationSettings seg;
  seg.log = m_log2;
  seg.deviceType = static_cast<uint16_t>(m_settings.deviceType);
  seg.variant = 0;
  seg.customNormalisation = 0;
  // The length is measured up to the first NUL and bounded by the array; modelRootLength is not
  // used.
  seg.modelRoot.assign(m_settings.modelRoot, strnlen(m_settings.modelRoot, sizeof m_settings.modelRoot));
  seg.outputMode = 2;
  seg.optionMode = 0;
  seg.modelType = 1;
  seg.targetLabel = 14;
  seg.threshold = 0.58f;
  seg.overlayWeight = 0.3f;
  const int result = m_segmentation.initialise(seg);
  m_segmentationReady = result == 0;
  m_initialRan = true;
  ModuleInfo(m_log, m_segmentationReady ? "init_SEG OK" : "init_SEG NG", KXLogLevel_4);
  if (m_segmentationReady) {
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    // Focal length and baseline are handed to the library here; the setters only store them, so
    // they must be set before this call to count. A failure does not change the result of
    // initial(): process() then publishes cleared distance maps.
    m_depthReady = DepthCore_Initialization(m_log2, 1, m_focalLength.load(), m_baseline.load(), kWidth,
                                            kHeight, 0, 0) == 0;
  }
  // Allocated even when segmentation failed; frames are then still published, with mask and
  // distance cleared.
  if (!m_left) m_left.reset(new unsigned char[quorkx::kWindowBytes]());
  if (!m_right) m_right.reset(new unsigned char[quorkx::kWindowBytes]());
  ModuleInfo(m_log, "init_E", KXLogLevel_10);
  setLifecycleFlags(kFlagInitialised);
  return result;
}

int HumanDetectionModule::start()
{
  {
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    if (m_depthReady) DepthCore_TurnOn();
  }
  m_outputSubject->m_moduleType.store(m_moduleType);
  createOutputDescriptors();
  setLifecycleFlags(kFlagStarted);
  return KXResult_Success;
}

int HumanDetectionModule::release()
{
  int result = KXResult_Success;
  // The teardown runs once, so an explicit release() followed by the destructor does not turn the
  // libraries off twice.
  if (!m_releasedOnce && (lifecycleFlags() & kFlagConstructed)) {
    m_releasedOnce = true;
    if (m_initialRan) {
      if (m_depthReady) {
        std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
        DepthCore_TurnOff();
        m_depthReady = false;
      }
      result = m_segmentation.turnOff();
    }
    m_left.reset();
    m_right.reset();
  }
  setLifecycleFlags(kFlagReleased);
  return result;
}

void HumanDetectionModule::mainf()
{
  framePacingStep();
  // A frame that arrived while the previous one was processed goes on as soon as the pacing allows.
  if (!m_skip && pendingFrame() >= 0) notifyDataReady();
}

int HumanDetectionModule::threadEnd()
{
  setLifecycleFlags(kFlagThreadEnded);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int HumanDetectionModule::GetParameterInt(int id, int* out)
{
  // Checked before the id, so a null pointer gives KXResult_Failed even for an unknown id.
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamWidth:
      *out = kWidth;
      return KXResult_Success;
    case kParamHeight:
      *out = kHeight;
      return KXResult_Success;
    case kParamColourChannels:
      *out = 4;
      return KXResult_Success;
    case kParamMaskChannels:
      *out = 1;
      return KXResult_Success;
    default:
      return KXResult_NotHandled;
  }
}

int HumanDetectionModule::SetParameterInt(int id, int value)
{
  if (id != kParamPacingRate) return KXResult_NotHandled;
  return setFramePacingInt(id, value) ? KXResult_Success : KXResult_NotHandled;
}

int HumanDetectionModule::GetParameterBool(int id, bool* out)
{
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamDepthStage:
      *out = m_depthStage.load();
      return KXResult_Success;
    case kParamPlayAreaFilter:
      *out = m_playAreaFilter.load();
      return KXResult_Success;
    default:
      // Other ids are offered to the base class's frame pacing before they are reported as not
      // handled.
      return getFramePacingBool(id, out) ? KXResult_Success : KXResult_NotHandled;
  }
}

int HumanDetectionModule::SetParameterBool(int id, bool value)
{
  switch (id) {
    case kParamDepthStage:
      m_depthStage.store(value);
      return KXResult_Success;
    case kParamPlayAreaFilter:
      m_playAreaFilter.store(value);
      return KXResult_Success;
    default:
      return setFramePacingBool(id, value) ? KXResult_Success : KXResult_NotHandled;
  }
}

int HumanDetectionModule::SetParameterDouble(int id, double value)
{
  // The depth library takes no focal length or baseline of 0 or less (nor one not finite): refused here,
  // such a value would fail only at the library's initialisation, at the start.
  if ((id == kParamFocalLength || id == kParamBaseline) && (!(value > 0.0) || !std::isfinite(value)))
    return KXResult_ValueRefused;
  switch (id) {
    case kParamFocalLength:
      m_focalLength.store(value);
      return KXResult_Success;
    case kParamBaseline:
      m_baseline.store(value);
      return KXResult_Success;
    default:
      return KXResult_NotHandled;
  }
}

int HumanDetectionModule::SetParameterFloatArray(int id, const float* values)
{
  if (id != kParamPlayArea) return KXResult_NotHandled;
  if (!values) return KXResult_Failed;
  std::lock_guard<std::mutex> lock(m_playAreaMutex);
  // Reads 12 floats, x, y and z of four corners; the filter ignores the y values.
  std::memcpy(m_playArea, values, sizeof m_playArea);
  return KXResult_Success;
}

// out holds the address of the host's block.
int HumanDetectionModule::GetParameterNativePtr(int id, void** out)
{
  if (id != kParamSettings) return KXResult_ParameterNotHandled;
  if (!out || !*out) return KXResult_Failed;
  // *out must have room for the whole 268-byte block.
  std::memcpy(*out, &m_settings, sizeof m_settings);
  return KXResult_Success;
}

int HumanDetectionModule::SetParameterNativePtr(int id, void* value)
{
  if (id != kParamSettings) return KXResult_ParameterNotHandled;
  if (!value) return KXResult_Failed;
  // initial() has already used the settings by then, so a change after the start is refused.
  if (lifecycleFlags() & kFlagStarted) return KXResult_StructRefused;
  HumanDetectionSettings host;
  // Checked in a local copy first, so a refused block leaves the module's settings untouched.
  std::memcpy(&host, value, sizeof host);
  // Another device would make the start fail with a network that cannot be built.
  if (!quorkx::SegmentationDeviceKnown(host.deviceType)) return KXResult_ValueRefused;
  quorkx::TakeModelRoot(host.modelRoot, host.modelRootLength, m_settings.modelRoot,
                        m_settings.modelRootLength);
  m_settings.deviceType = host.deviceType;
  return KXResult_Success;
}
