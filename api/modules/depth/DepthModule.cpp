#include "DepthModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "DepthCoreCalls.h"
#include "DepthJumps.h"
#include "QuorDepthSpatialAnalyzerLib.h"
#include "QuorKX_API.h"
#include "SeeThroughFrame.h"
#include "TessaroLog.h"
#include "quorgpu/Launch.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"

using Tessaro_Log::KXLogLevel;
using Tessaro_Log::KXLogLevel_10;
using Tessaro_Log::KXLogLevel_4;
using Tessaro_Log::KXLogLevel_5;

namespace {

// Published depth frames, counted across every depth module of the process.
std::atomic<int> g_publishedFrames{0};

void info(TessaroLogSystem* log, const std::string& message, KXLogLevel level)
{
  if (log) log->DispatchInfo(0, message, level);
}

// The windows of both undistorted images (CopyWindow's rows), copied by the process's workers: the
// see-through frame was written on other cores, and one thread copying 2.4 MB out of their caches waits on
// memory most of the time.
void copyWindows(const void* left, unsigned char* leftWindow, const void* right, unsigned char* rightWindow)
{
  constexpr int kRows = quorkx::kWindowHeight;
  const auto* sources = static_cast<const unsigned char*>(left) + quorkx::kWindowStart;
  const auto* sourcesRight = static_cast<const unsigned char*>(right) + quorkx::kWindowStart;
  Quor::gpu::ParallelFor(2 * kRows, [=](int64_t item) {
    const bool isRight = item >= kRows;
    const int64_t r = isRight ? item - kRows : item;
    std::memcpy((isRight ? rightWindow : leftWindow) + r * quorkx::kWindowWidth * 4,
                (isRight ? sourcesRight : sources) + r * quorkx::kSeeThroughWidth * 4,
                quorkx::kWindowWidth * 4);
  });
}

}  // namespace

DepthModule::DepthModule()
{
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  m_analyzer = QuorDepthSpatialAnalyzerLib::CreateDepthSpatialAnalyzerInstance();
  // The depth module holds 30 frames a second unless the host changes it.
  m_pacingEnabled.store(true);
  setFramePacingInt(kParamPacingRate, 30);
  setLifecycleFlags(kFlagConstructed);
}

DepthModule::~DepthModule()
{
  if (lifecycleFlags() & kFlagConstructed) release();
  stopMeshThread();
  dropPendingFrame();
}

bool DepthModule::createOutputDescriptors()
{
  const OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementImage8, kColour), kWindowBytes},
      {MakeElementCode(kElementFloatData, kDepth), kWidth * kHeight * 4},
      {MakeElementCode(kElementInteger, kFrameSequence), 4},
      {MakeElementCode(kElementInteger, kTimeStamp), 4},
      {MakeElementCode(kElementFloatData, kPose), 64},
      {MakeElementCode(kElementScalar, kVertexCount), 4},
      {MakeElementCode(kElementScalar, kVertexStrideElement), 4},
      {MakeElementCode(kElementFloatData, kVertices), kMaxVertices * kVertexStride},
      {MakeElementCode(kElementScalar, kIndexCount), 4},
      // Indices are labelled as scalars, as the host reads them.
      {MakeElementCode(kElementScalar, kIndices), kMaxIndices * 4},
      {MakeElementCode(kElementScalar, kFirstMetadata + 0), 4},
      {MakeElementCode(kElementScalar, kFirstMetadata + 1), 4},
      {MakeElementCode(kElementScalar, kFirstMetadata + 2), 4},
      {MakeElementCode(kElementScalar, kFirstMetadata + 3), 4},
      {MakeElementCode(kElementScalar, kFirstMetadata + 4), 4},
  };
  return registerOutputElements(elements, kElementCount) && m_elementCount == kElementCount;
}

// ---------------------------------------------------------------------------------------------------
// Frames and commands

void DepthModule::receive(Subject* source)
{
  info(m_log, "receive_S", KXLogLevel_10);
  std::unique_lock<std::mutex> lock(inputMutex());
  switch (observedKindLocked(source)) {
    case Subject::kCommand: {
      info(m_log, "receive_cmd", KXLogLevel_10);
      auto* subject = static_cast<SubjectType3*>(source);
      int tag = -1;
      if (subject->GetCommandTag(&tag) != 0) break;  // busy: the command is skipped
      int id = -1;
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
      } else {
        break;
      }
      commandEvents();
      // A depth case change is carried out by the module thread, which frames alone would wake.
      if ((id == kCommandMesh || id == kCommandDepthCase) && m_requestedCase.load() != m_currentCase.load()) {
        lock.unlock();
        notifyCommandReady();
      }
      break;
    }
    case Subject::kData:
      info(m_log, "receive_data", KXLogLevel_10);
      if (queueFrameLocked(static_cast<SubjectType*>(source))) {
        lock.unlock();
        notifyDataReady();
      }
      break;
    default:
      break;
  }
  if (lock.owns_lock()) lock.unlock();
  info(m_log, "receive_E", KXLogLevel_10);
}

void DepthModule::commandEvents()
{
  const int id = m_commandId.load();
  const bool value = m_commandBool.load();
  switch (id) {
    case kCommandMesh:
      m_meshOn.store(value);
      m_requestedCase.store(value ? 1 : 0);
      m_refine.store(value);
      break;
    case kCommandSkipDepthFilter:
      m_skipDepthFilter.store(value);
      break;
    case kCommandAdaptiveSearch:
      m_adaptiveSearch.store(value);
      break;
    case kCommandRefine:
      if (value != m_refine.load()) {
        m_refine.store(value);
        std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
        DepthCore_SetRefineFlag(value);
      }
      break;
    case kCommandADCensus:
      if (value != m_adCensus.load()) {
        m_adCensus.store(value);
        std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
        DepthCore_SetADCensusMode(value);
      }
      break;
    case kCommandDepthCase: {
      const int requested = m_commandInt.load();
      if (requested >= 2) {
        if (m_log) {
          m_log->DispatchWarning(
              kLogUnsupportedCase,
              "skip change depth case cmd(not support case : " + std::to_string(requested) + ")",
              "DepthModule::CommandEvents:584");
        }
      } else {
        m_requestedCase.store(requested);
      }
      break;
    }
    default:
      break;
  }
  std::fprintf(stderr, "%s receive command: %d , %d\n", m_name, id, value ? 1 : 0);
}

int DepthModule::initialiseLibraryLocked(int depthCase)
{
  m_libraryOutputType = m_outputType.load();
  const int initialised =
      DepthCore_Initialization(m_log2, static_cast<unsigned>(m_libraryOutputType), m_focalLength.load(),
                               m_baseline.load(), kWidth, kHeight, 0, static_cast<unsigned>(depthCase));
  m_libraryOn = initialised == 0;
  return initialised;
}

int DepthModule::startLibraryLocked(int depthCase)
{
  const int initialised = initialiseLibraryLocked(depthCase);
  if (!m_libraryOn) return initialised;
  const int on = DepthCore_TurnOn();
  DepthCore_SetRefineFlag(m_refine.load());
  return on;
}

int DepthModule::changeDepthCaseLocked()
{
  const int current = m_currentCase.load();
  int requested = m_requestedCase.load();
  // Turned off already when an earlier initialisation was refused: that is what this step wants too.
  DepthCore_TurnOff();
  m_libraryOn = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int result = initialiseLibraryLocked(requested);
  if (m_libraryOn) {
    result = DepthCore_TurnOn();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DepthCore_SetRefineFlag(m_refine.load());
  }
  if (result != 0) {
    if (m_log)
      m_log->DispatchError(kLogCaseChangeFailed, "depth change case failed", "DepthModule::process:356");
    if (!m_libraryOn) {
      // The library refused the requested case's settings (a case, output type, focal length or baseline
      // out of range): asking again with every frame would tear the engine down for nothing. The
      // previous case comes back and the request is dropped; a new command or parameter asks again.
      m_requestedCase.compare_exchange_strong(requested, current);
      startLibraryLocked(current);
    }
    return result;
  }
  info(m_log,
       "successfully change depth case from " + std::to_string(current) + " to " + std::to_string(requested),
       KXLogLevel_4);
  m_currentCase.store(requested);
  return KXResult_Success;
}

namespace {

// Poses closer than this are one view for the merge: 0.1 degree turns the window's rays by about half a
// pixel at its focal length, 2 mm moves a surface a metre away by about as much.
constexpr double kStillRotation = 0.1 * 3.14159265358979323846 / 180.0;
constexpr double kStillTranslation = 0.002;

// The angle of the rotation between two poses (column-major 4 x 4: element 4 c + r is row r of column c)
// and the distance between their positions.
bool posesAgree(const float* a, const float* b)
{
  double trace = 0;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) trace += double(a[4 * c + r]) * double(b[4 * c + r]);
  const double cosine = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
  double moved = 0;
  for (int r = 0; r < 3; ++r) moved += (double(a[12 + r]) - b[12 + r]) * (double(a[12 + r]) - b[12 + r]);
  return std::acos(cosine) <= kStillRotation && std::sqrt(moved) <= kStillTranslation;
}

}  // namespace

bool DepthModule::headStillFor(const float* pose)
{
  const bool still = m_previousPoseCount >= 2 && posesAgree(pose, m_previousPoses[0]) &&
                     posesAgree(pose, m_previousPoses[1]);
  std::memcpy(m_previousPoses[1], m_previousPoses[0], sizeof m_previousPoses[0]);
  std::memcpy(m_previousPoses[0], pose, sizeof m_previousPoses[0]);
  m_previousPoseCount = std::min(m_previousPoseCount + 1, 2);
  return still;
}

int DepthModule::computeDepthLocked()
{
  applyDepthCaseLocked();
  if (!m_libraryOn) return DEPTHCORE_NOT_INITIALIZED;
  // The merge of the refine path compares this frame's map with the two before it pixel by pixel: a value
  // taken from an earlier frame while the head moves would describe the scene at that frame's pose.
  DepthCore_SetTemporalMerge(headStillFor(static_cast<const float*>(m_outputBlock[1])));
  const int result = DepthCore_Process(m_leftWindow, m_rightCrop, m_outputBlock, nullptr, nullptr, 0);
  if (result != 0) {
    // Not initialised: a device failure turned the library off during an earlier call.
    if (result == DEPTHCORE_NOT_INITIALIZED || result == DEPTHCORE_GPU_FAILURE) m_libraryOn = false;
    if (m_log)
      m_log->DispatchError(
          kLogDepthNotComputed,
          "depth not computed (depth library result " + std::to_string(result) + "): frame dropped",
          "DepthModule::process");
  }
  return result;
}

void DepthModule::applyDepthCaseLocked()
{
  const int current = m_currentCase.load();
  const int requested = m_requestedCase.load();
  if (requested != current && m_libraryOn) {
    changeDepthCaseLocked();
  } else if (!m_libraryOn) {
    // Nothing to turn off: the case wanted is started directly, and again with every frame until the
    // library takes it (the host mends the setting it refused, or the device answers again).
    int wanted = requested;
    int result = startLibraryLocked(wanted);
    if (!m_libraryOn && wanted != current) {
      // The requested case itself was refused: back to the one that worked, as a refused change does.
      m_requestedCase.compare_exchange_strong(wanted, current);
      wanted = current;
      startLibraryLocked(current);  // result keeps the refusal: the request failed
    }
    if (result != 0) {
      if (m_log)
        m_log->DispatchError(kLogCaseChangeFailed, "depth change case failed", "DepthModule::process:356");
    } else if (wanted != current) {
      info(m_log,
           "successfully change depth case from " + std::to_string(current) + " to " + std::to_string(wanted),
           KXLogLevel_4);
      m_currentCase.store(wanted);
    }
  }
}

void DepthModule::process()
{
  info(m_log, "process_S", KXLogLevel_10);
  if (pendingFrame() < 0) {
    // Woken by a command with no frame waiting (the camera paused, the module unlinked): the depth case it
    // asked for is taken now rather than at a frame that may never come. The pacing is not touched.
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    if (m_requestedCase.load() != m_currentCase.load()) applyDepthCaseLocked();
    return;
  }
  const int64_t previousStep = m_lastStepTime;
  const FrameHandle input = takePendingFrame();
  if (input < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();

  // The frame is read as the see-through module lays it out; a source of another layout (a link to a
  // module whose images are smaller, or that has fewer elements) would be read past its blocks.
  const void* in[kSourceLastElement + 1];
  if (!quorkx::AcceptSeeThroughFrame(input, true, in, m_log, m_foreignLayoutReported)) return;

  if (!acquireOutputFrame()) {
    pool->Release(input);
    return;
  }
  void* out[kElementCount];
  int32_t outCapacity[kElementCount] = {};
  bool whole = true;
  for (uint16_t i = 0; i < kElementCount; ++i) {
    ElementDescriptor descriptor{};
    out[i] =
        pool->GetElementBlock(m_writeHandle, i, &descriptor, &outCapacity[i]) ? descriptor.data : nullptr;
    whole = whole && out[i];
  }
  if (!whole) {  // the pool lost the group: nothing can be written
    pool->Release(input);
    return;
  }

  // The depth window of both images. The left one is the frame's colour element itself, which the depth
  // library reads from there: one copy of the window less per frame.
  m_leftWindow = static_cast<unsigned char*>(out[kColour]);
  copyWindows(in[kSourceLeft], m_leftWindow, in[kSourceRight], m_rightCrop);

  std::memcpy(out[kFrameSequence], in[kSourceSequence], 4);
  std::memcpy(out[kTimeStamp], in[kSourceTimeStamp], 4);
  std::memcpy(out[kPose], in[kSourceLeftPose], 64);
  for (uint16_t k = 0; k < 5; ++k) std::memcpy(out[kFirstMetadata + k], in[kSourceFirstMetadata + 2 * k], 4);

  stampPacedStep(previousStep);
  const int32_t stride = kVertexStride, zero = 0;
  std::memcpy(out[kVertexStrideElement], &stride, 4);
  std::memcpy(out[kVertexCount], &zero, 4);
  std::memcpy(out[kIndexCount], &zero, 4);
  m_outputBlock[0] = out[kDepth];
  m_outputBlock[1] = out[kPose];
  m_outputBlock[3] = out[kVertices];
  m_outputBlock[4] = out[kIndices];

  int computed = 0;
  bool disparities = false;
  {
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    computed = computeDepthLocked();
    disparities = m_libraryOutputType != DepthOutputType_Distance;
  }
  if (computed != 0) {
    // The depth element holds whatever an earlier frame left there: such a frame is never published.
    pool->Release(input);
    return;
  }

  float* depth = static_cast<float*>(out[kDepth]);
  // Every reader of the frame (the hook, the mesh, the reconstruction) sees the map without the depths
  // of neither surface that the matching leaves along a depth jump.
  if (m_dropDepthJumps.load()) quorkx::DropDepthJumps(depth, kWidth, kHeight, disparities, m_jumpScratch);
  {
    std::lock_guard<std::mutex> hook(m_hookMutex);
    if (m_hook) {
      uint32_t sequence = 0;
      std::memcpy(&sequence, out[kFrameSequence], 4);
      m_hook->PushDisparity(depth, depth, static_cast<float>(m_focalLength.load() * m_baseline.load()),
                            sequence);
    }
  }

  pool->Release(input);
  // Frames are published in order: the previous frame's mesh is finished first.
  finishMesh();
  if (m_analyzer && m_meshOn.load()) {
    // Written now, so that no later frame takes its buffer while the mesh thread fills its mesh elements;
    // nobody sees it before it is published.
    if (!pool->MarkWritten(m_writeHandle)) return;
    std::lock_guard<std::mutex> lock(m_meshMutex);
    if (!m_meshThread.joinable()) {
      m_meshStop = false;
      m_meshThread = std::thread([this] { meshLoop(); });
    }
    m_meshJob.frame = m_writeHandle;
    m_meshJob.analyzer = m_analyzer;
    std::copy(out, out + kElementCount, m_meshJob.out);
    m_meshBusy = true;
    m_meshWake.notify_one();
    return;
  }
  if (!publishOutputFrame()) return;
  publishWritten(-1);
}

void DepthModule::makeMesh(QuorDepthSpatialAnalyzerLib* analyzer, void* const (&out)[kElementCount])
{
  const bool skipFilter = m_skipDepthFilter.load();
  analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::DumpMeshToFile, m_dumpMeshToFile);
  analyzer->SetParameterInt(QuorDepthSpatialAnalyzerLib::MeshSamplingStep,
                            static_cast<unsigned>(m_samplingStep.load()));
  analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::SkipDepthFilter, skipFilter);
  analyzer->SetParameterBool(QuorDepthSpatialAnalyzerLib::AdaptiveSearch, m_adaptiveSearch.load());
  if (skipFilter) {
    analyzer->SetParameterFloat(QuorDepthSpatialAnalyzerLib::FarDepth, static_cast<float>(m_farDepth.load()));
    analyzer->SetParameterFloat(QuorDepthSpatialAnalyzerLib::NearDepth,
                                static_cast<float>(m_nearDepth.load()));
  }
  // The analyzer's camera has its principal point at the window's centre, one pixel left of and above
  // the window's own: the published map stays as computed, the analyzer takes it moved. Pixels moved in
  // from outside hold minus infinity, which the analyzer's filters skip as missing (the map's own holes,
  // -1, they would average into their neighbours).
  static_assert(kWidth == quorkx::kWindowWidth && kHeight == quorkx::kWindowHeight, "the map is the window");
  m_meshDepth.resize(static_cast<size_t>(kWidth) * kHeight);
  quorkx::ShiftImage(static_cast<const float*>(out[kDepth]), kWidth, kHeight,
                     quorkx::kWindowPrincipalX - kWidth / 2, quorkx::kWindowPrincipalY - kHeight / 2,
                     -std::numeric_limits<float>::infinity(), m_meshDepth.data());
  analyzer->InputDepthData(m_meshDepth.data(), static_cast<const float*>(out[kPose]), 0.01f, 0);
  // The sampling step is at least 1, so the analyzer writes at most one vertex per depth pixel and six
  // indices per vertex: the frame's mesh blocks hold exactly that much.
  analyzer->GetDepthMesh(static_cast<unsigned*>(out[kVertexCount]), static_cast<float3*>(out[kVertices]),
                         static_cast<unsigned*>(out[kIndexCount]), static_cast<int*>(out[kIndices]));
}

// `frame` is the frame to publish (already written), or -1 when publishOutputFrame has published it.
void DepthModule::publishWritten(FrameHandle frame)
{
  if (frame >= 0) {
    SubjectType* subject = dataSubject();
    if (!subject) return;
    subject->publish(frame);
  }
  if (++g_publishedFrames > kAliveFrames) {
    setLifecycleFlags(kFlagAlive);
    info(m_log, "depth alive", KXLogLevel_5);
    g_publishedFrames.store(0);
  }
  info(m_log, "process_E", KXLogLevel_10);
}

void DepthModule::meshLoop()
{
  std::unique_lock<std::mutex> lock(m_meshMutex);
  for (;;) {
    m_meshWake.wait(lock, [this] { return m_meshBusy || m_meshStop; });
    if (!m_meshBusy) return;  // stopped with nothing left
    const MeshJob job = m_meshJob;
    lock.unlock();
    makeMesh(job.analyzer, job.out);
    publishWritten(job.frame);
    lock.lock();
    m_meshBusy = false;
    m_meshDone.notify_all();
  }
}

void DepthModule::finishMesh()
{
  std::unique_lock<std::mutex> lock(m_meshMutex);
  m_meshDone.wait(lock, [this] { return !m_meshBusy; });
}

void DepthModule::stopMeshThread()
{
  {
    std::lock_guard<std::mutex> lock(m_meshMutex);
    m_meshStop = true;
    m_meshWake.notify_one();
  }
  if (m_meshThread.joinable()) m_meshThread.join();  // after the frame it holds, if any
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

int DepthModule::initial()
{
  info(m_log, "init_S", KXLogLevel_4);
  {
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    initialiseLibraryLocked(m_currentCase.load());
  }
  m_requestedCase.store(m_currentCase.load());
  m_initialised = true;
  if (m_analyzer) m_analyzer->Initial(kWidth, kHeight, static_cast<float>(m_focalLength.load()), m_log2);
  setLifecycleFlags(kFlagInitialised);
  info(m_log, "init_E", KXLogLevel_10);
  return KXResult_Success;
}

int DepthModule::start()
{
  info(m_log, "start", KXLogLevel_10);
  m_outputSubject->m_moduleType.store(m_moduleType);
  createOutputDescriptors();
  int on = 0;
  {
    std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
    on = DepthCore_TurnOn();
  }
  if (on != 0) return on;
  setLifecycleFlags(kFlagStarted);
  return KXResult_Success;
}

int DepthModule::release()
{
  if (!m_releasedOnce && (lifecycleFlags() & kFlagConstructed)) {
    m_releasedOnce = true;
    info(m_log, "release_S", KXLogLevel_4);
    if (m_initialised) {
      std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
      DepthCore_TurnOff();
      m_libraryOn = false;
    }
    stopMeshThread();  // its last frame still uses the analyzer
    if (m_analyzer) {
      m_analyzer = nullptr;
      QuorDepthSpatialAnalyzerLib::ReleaseDepthSpatialAnalyzerInstance();
    }
    info(m_log, "release_E", KXLogLevel_10);
  }
  setLifecycleFlags(kFlagReleased);
  m_initialised = false;
  return KXResult_Success;
}

void DepthModule::stampPacedStep(int64_t previous)
{
  // Stamped with the time the frame was taken, each step would start the next period a little after the
  // camera's frame (the pacing polls in 1 ms steps, and the crops come first): at the camera's own rate
  // the module then falls behind by a millisecond or two a frame until a frame arrives while it is still
  // held, and that frame is dropped, one in twenty or so. Nor may a frame that waited (the module was
  // busy) set the pace: every later frame would then wait as long, for good, a whole frame's latency
  // and the margin against the next slow frame lost. So a step lies one period after the one before, or
  // at the frame's arrival when that came later. The time a late frame moved the steps on is kept as a
  // credit, up to half a period, by which the next steps may lie earlier, back towards their frames'
  // arrivals: a camera's jitter then delays no more than the frame it hit, and over any run of steps
  // the rate stays at most the paced one.
  stampStepTime();
  m_lastStepTime = PacedStep(previous, m_lastStepTime, m_takenArrival,
                             static_cast<int64_t>(m_framePeriod.load() * 1e6), m_pacingCredit);
}

int64_t DepthModule::PacedStep(int64_t previous, int64_t now, int64_t arrival, int64_t period,
                               int64_t& credit)
{
  arrival = std::min(arrival, now);
  if (previous <= 0 || period <= 0) {
    credit = 0;
    return now;
  }
  credit = std::min(credit, period / 2);  // the rate may have changed since it was given
  const int64_t grid = previous + period;
  int64_t step = grid;
  if (arrival >= grid) {
    step = arrival;
    credit = std::min(credit + (arrival - grid), period / 2);
  } else {
    const int64_t slide = std::min(credit, grid - arrival);
    step = grid - slide;
    credit -= slide;
  }
  return std::min(step, now);
}

void DepthModule::mainf()
{
  framePacingStep();
  // A frame that arrived while the previous one was processed waits without having woken the thread,
  // which would then sleep until the camera's next frame: up to a whole frame period lost whenever a
  // frame takes longer than the gap to the next one. The pacing decides when the module may go on; a
  // waiting frame then goes on at once.
  if (!m_skip && pendingFrame() >= 0) notifyDataReady();
}

int DepthModule::threadEnd()
{
  if (lifecycleFlags() & kFlagConstructed) info(m_log, "THD_END", KXLogLevel_10);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

int DepthModule::GetParameterInt(int id, int* out)
{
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
    case kParamDepthChannels:
      *out = 1;
      return KXResult_Success;
    case kParamSamplingStep:
      *out = m_samplingStep.load();
      return KXResult_Success;
    case kParamMedianFilterSize:
      *out = m_medianFilterSize.load();
      return KXResult_Success;
    case kParamFilterRadius:
      *out = m_filterRadius.load();
      return KXResult_Success;
    case kParamDepthCase:
      *out = m_currentCase.load();
      return KXResult_Success;
    default:
      return KXResult_NotHandled;
  }
}

int DepthModule::SetParameterInt(int id, int value)
{
  // Values the depth library refuses (its output types, its filters' limits, its two engines) are refused
  // here at once: taken, they would fail only at the library's next initialisation, or never reach it.
  switch (id) {
    case kParamOutputType:
      if (value != DepthOutputType_Disparity && value != DepthOutputType_Distance)
        return KXResult_ValueRefused;
      m_outputType.store(value);
      return KXResult_Success;
    case kParamSamplingStep:
      m_samplingStep.store(value < 2 ? 1 : std::min(value, 30));
      return KXResult_Success;
    case kParamMedianFilterSize: {
      if (value < 0 || value > kMaxMedianFilterSize) return KXResult_ValueRefused;
      m_medianFilterSize.store(value);
      std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
      DepthCore_SetMedianFilterSize(static_cast<unsigned>(value));
      return KXResult_Success;
    }
    case kParamFilterRadius: {
      if (value < 0 || value > kMaxFilterRadius) return KXResult_ValueRefused;
      m_filterRadius.store(value);
      std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
      DepthCore_SetFilterRadius(static_cast<unsigned>(value));
      return KXResult_Success;
    }
    case kParamDepthCase:
      if (value != DepthCase_DefaultRange && value != DepthCase_CloseRange) return KXResult_ValueRefused;
      m_currentCase.store(value);
      return KXResult_Success;
    default:
      return setFramePacingInt(id, value) ? KXResult_Success : KXResult_ModeNotHandled;
  }
}

int DepthModule::GetParameterFloat(int id, float* out)
{
  if (!out) return KXResult_Failed;
  if (id != kParamConfidence) return KXResult_NotHandled;
  *out = m_confidence.load();
  return KXResult_Success;
}

int DepthModule::SetParameterFloat(int id, float value)
{
  if (id != kParamConfidence) return KXResult_ModeNotHandled;
  m_confidence.store(value);
  std::lock_guard<std::mutex> library(quorkx::DepthCoreLock());
  DepthCore_SetConfidence_TH(value);
  return KXResult_Success;
}

int DepthModule::GetParameterDouble(int id, double* out)
{
  if (!out) return KXResult_Failed;
  switch (id) {
    case kParamFocalLength:
      *out = m_focalLength.load();
      return KXResult_Success;
    case kParamBaseline:
      *out = m_baseline.load();
      return KXResult_Success;
    case kParamNearDepth:
      *out = m_nearDepth.load();
      return KXResult_Success;
    case kParamFarDepth:
      *out = m_farDepth.load();
      return KXResult_Success;
    default:
      return KXResult_ModeNotHandled;
  }
}

int DepthModule::SetParameterDouble(int id, double value)
{
  switch (id) {
    case kParamFocalLength:
      if (!(value > 0.0) || !std::isfinite(value)) return KXResult_ValueRefused;
      m_focalLength.store(value);
      return KXResult_Success;
    case kParamBaseline:
      if (!(value > 0.0) || !std::isfinite(value)) return KXResult_ValueRefused;
      m_baseline.store(value);
      return KXResult_Success;
    case kParamNearDepth:
      m_nearDepth.store(value);
      return KXResult_Success;
    case kParamFarDepth:
      m_farDepth.store(value);
      return KXResult_Success;
    default:
      return KXResult_ModeNotHandled;
  }
}

int DepthModule::GetParameterBool(int id, bool* out)
{
  if (!out) return KXResult_Failed;
  if (id == kParamDropDepthJumps) {
    *out = m_dropDepthJumps.load();
    return KXResult_Success;
  }
  return getFramePacingBool(id, out) ? KXResult_Success : KXResult_NotHandled;
}

int DepthModule::SetParameterBool(int id, bool value)
{
  if (id == kParamDropDepthJumps) {
    m_dropDepthJumps.store(value);
    return KXResult_Success;
  }
  return setFramePacingBool(id, value) ? KXResult_Success : KXResult_NotHandled;
}
