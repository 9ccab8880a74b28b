/*
 * Runs a rigid-scene reconstructor as a pipeline module. receive() queues depth frames and turns
 * host commands into atomics and mutex-guarded settings. process(), on the module thread, serves
 * pending exports first, then feeds one frame to the reconstructor, lets at most one live geometry
 * source fill a pooled output frame and publishes it. renderEvent() copies the newest published
 * frame into the host's Direct3D 11 buffers. The scene-object export alone has a worker thread,
 * which must be joined before the reconstructor is released. The parameter methods forward low ids
 * to the reconstructor and keep the others in the module.
 */
#include "RigidReconstructionModule.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "../SeeThroughFrame.h"
#include "QuorKX_API.h"
#include "QuorStaticReconstructionLib.h"
#include "ReconstructionOutput.h"
#include "ReconstructionProgress.h"
#include "TessaroLog.h"
#include "d3d11.h"
#include "quorcore/EventHandler.h"
#include "quorkx/FrameBufferPool.h"
#include "quorkx/Subject.h"
#include "quorrecon/CameraLimits.h"
#include "quorrecon/Matrix4x4.h"

// The host's coordinate systems are handed to the exporter as its own conventions.
constexpr bool SameCoordinateSystem(CoordinateSystem host, Quor::ECoordinateSys exporter)
{
  // Compares the plain numbers, since the two enums are unrelated types. The assertion below
  // relies on it, and with it the casts to the exporter's enum in runExport() and
  // semanticWorker(), which translate nothing.
  return static_cast<int>(host) == static_cast<int>(exporter);
}
static_assert(SameCoordinateSystem(CoordinateSystem_Base, Quor::COORDSYS_BASE) &&
                  SameCoordinateSystem(CoordinateSystem_MirrorZ, Quor::COORDSYS_MIRROR_Z) &&
                  SameCoordinateSystem(CoordinateSystem_MirrorXZ, Quor::COORDSYS_MIRROR_XZ),
              "the export coordinate systems are the exporter's");
// The "Status" handler passes the reconstructor's event codes and values to the host's callbacks
// as they are, with no mapping step. If one of these numbers changed on one side only, the host
// would read one export ending as another, so the build stops instead.
static_assert(int(ReconstructionProgress_ExportFailed) == int(QuorStaticReconstructionLib::kModelExportFailedEvent) &&
                  int(ModelExportError_Stopped) == int(QuorStaticReconstructionLib::ModelExportCancelled) &&
                  int(ModelExportError_NothingToWrite) ==
                      int(QuorStaticReconstructionLib::ModelExportNothingToWrite) &&
                  int(ModelExportError_Failed) == int(QuorStaticReconstructionLib::ModelExportFailed) &&
                  int(ModelExportError_WriteFailed) == int(QuorStaticReconstructionLib::ModelExportWriteFailed),
              "the reconstructor's model export ends are the host's");
// The division by 4 is the size of one int entry. The live getters receive the three sector blocks
// without a capacity argument, so the block size and the delivery limit have to agree at compile
// time.
static_assert(RigidReconstructionModule::kSectorArrayBytes / 4 ==
                  QuorStaticReconstructionLib::kMaxLiveSectors,
              "the sector blocks hold as many entries as a live delivery lists at most");

namespace {

// The steady clock never runs backwards, so differences between two values are valid even when the
// system time is changed. The value has no fixed epoch and means nothing outside this run.
int64_t steadyNanoseconds()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Without a log system the message is dropped, so callers need no check of their own. The place is
// passed as one text, method name, colon and line, for example
// "RigidReconstructionModule::process:12".
void moduleWarning(TessaroLogSystem* log, unsigned code, const std::string& message, const char* method,
                   int line)
{
  if (log) log->DispatchWarning(code, message, std::string(method) + ":" + std::to_string(line));
}

void moduleError(TessaroLogSystem* log, unsigned code, const std::string& message, const char* method,
                 int line)
{
  if (log) log->DispatchError(code, message, std::string(method) + ":" + std::to_string(line));
}

}  // namespace

// The reconstructor is obtained here and given back in release(). It may be null: the other
// methods test for that and then report failure or do nothing. The flag set last is what release()
// and the destructor look for to know there is something to undo.
RigidReconstructionModule::RigidReconstructionModule()
{
  m_name = kName;
  m_outputSubject = new SubjectType(*this, m_name);
  m_reconstructor = QuorStaticReconstructionLib::CreateReconstructorInstance();
  setLifecycleFlags(kFlagConstructed);
}

// A host that has already called release() does no harm: m_releasedOnce makes the second pass skip
// the teardown. The frame still queued is dropped last, so that its pool reference is not lost
// with the module.
RigidReconstructionModule::~RigidReconstructionModule()
{
  if (lifecycleFlags() & kFlagConstructed) release();
  dropPendingFrame();
}

// Declares the blocks of one output frame with their sizes in bytes. process() and renderEvent()
// address the blocks by the same index constants, so an element added here needs its index, its
// size and its writer changed together.
bool RigidReconstructionModule::createOutputDescriptors()
{
  // Sizes follow from the element types: a pose is 16 floats, so 64 bytes; a collider vertex is
  // three floats, so 12 bytes a slot; counts and indices take 4 bytes each. These sizes are fixed
  // for the run and bound what a frame can carry.
  const OutputElement elements[kElementCount] = {
      {MakeElementCode(kElementInteger, kFrameCount), 4},
      {MakeElementCode(kElementFloatData, kPose), 64},
      {MakeElementCode(kElementScalar, kVertexCount), 4},
      {MakeElementCode(kElementScalar, kVertexStride), 4},
      {MakeElementCode(kElementFloatData, kVertices), kLiveVertexBytes},
      {MakeElementCode(kElementScalar, kIndexCount), 4},
      {MakeElementCode(kElementScalar, kIndices), kLiveIndexBytes},
      {MakeElementCode(kElementScalar, kColliderKind), 4},
      {MakeElementCode(kElementInteger, kColliderSubMeshCount), 4},
      {MakeElementCode(kElementInteger, kColliderVertexCounts), kColliderSubMeshSlots * 4},
      {MakeElementCode(kElementInteger, kColliderIndexCounts), kColliderSubMeshSlots * 4},
      {MakeElementCode(kElementFloatData, kColliderVertices), kColliderVertexSlots * 12},
      {MakeElementCode(kElementInteger, kColliderIndices), kColliderIndexSlots * 4},
      {MakeElementCode(kElementScalar, kSectorCount), 4},
      {MakeElementCode(kElementScalar, kSectorIds), kSectorArrayBytes},
      {MakeElementCode(kElementScalar, kSectorVertexCounts), kSectorArrayBytes},
      {MakeElementCode(kElementScalar, kSectorIndexCounts), kSectorArrayBytes},
  };
  return registerOutputElements(elements, kElementCount) && m_elementCount == kElementCount;
}

// Messages go to the reconstructor's own event handler, not to m_log, which moduleWarning() and
// moduleError() use. Once release() has cleared the reconstructor, they are dropped.
void RigidReconstructionModule::log(const std::string& message)
{
  if (m_reconstructor) {
    if (IEventHandlerManager* events = m_reconstructor->GetEventHandlerManager())
      events->GetDefaultHandler()->Log(message);
  }
}

// Returns a copy made under the lock, because a command may replace the name on another thread at
// any moment. A reference would outlive the lock.
std::string RigidReconstructionModule::exportName()
{
  std::lock_guard<std::mutex> lock(m_exportMutex);
  return m_exportName;
}

std::string RigidReconstructionModule::exportRoot()
{
  std::lock_guard<std::mutex> lock(m_exportMutex);
  return m_exportRoot;
}

std::string RigidReconstructionModule::lastExportPath()
{
  std::lock_guard<std::mutex> lock(m_exportMutex);
  return m_lastExportPath;
}

// ---------------------------------------------------------------------------------------------------
// Frames and commands

void RigidReconstructionModule::receive(Subject* source)
{
  // The input mutex stays held while the source is identified and read and while commandEvents()
  // runs. It is let go early only where the module thread is about to be woken.
  std::unique_lock<std::mutex> lock(inputMutex());
  switch (observedKindLocked(source)) {
    case Subject::kCommand: {
      auto* subject = static_cast<SubjectType3*>(source);
      int tag = -1;
      if (subject->GetCommandTag(&tag) != 0) break;  // busy: the command is skipped
      int id = -1;
      if (tag == SubjectType3::kTagBool) {
        bool value = false;
        if (subject->GetCommandBool(&id, &value) != 0) break;
        commandEvents(id, 0, value, std::string());
      } else if (tag == SubjectType3::kTagInt) {
        int value = 0;
        if (subject->GetCommandInt(&id, &value) != 0) break;
        m_commandInt = value;  // kept for the command line of later commands too
        commandEvents(id, value, false, std::string());
      } else if (tag == SubjectType3::kTagString) {
        std::string text;
        if (subject->GetCommandString(&id, &text) != 0) break;
        commandEvents(id, 0, false, text);
      } else if (tag == SubjectType3::kTagFloat3) {
        // Stored; no command acts on three floats.
        subject->GetCommandFloat3(&id, &m_commandFloat3[0], &m_commandFloat3[1], &m_commandFloat3[2]);
        break;
      }
      // The exports run on the module thread, which frames alone would wake: with the feed cut (a paused
      // camera, an unlinked depth module) they would wait for ever, unheard. The command wakes it.
      if (id == kCommandExportBase || id == kCommandExport || id == kCommandSemanticExport) {
        // Unlocked before the wake-up, so that the woken module thread does not run straight into
        // a mutex this thread still holds.
        lock.unlock();
        notifyCommandReady();
      }
      break;
    }
    case Subject::kData:
      // The handle is only queued here and the work is left to process(), so the source's thread
      // is not held up by tracking. The module thread is woken only when the frame was really
      // queued.
      if (queueFrameLocked(static_cast<SubjectType*>(source))) {
        lock.unlock();
        notifyDataReady();
      }
      break;
    default:
      break;
  }
}

// Called by receive() with the input mutex held, so anything slow here would hold up incoming
// frames. The id decides which one of the three values counts; the other two arrive as 0, false or
// empty text. Exports are therefore only noted here and run later in process().
void RigidReconstructionModule::commandEvents(int id, int intValue, bool boolValue, const std::string& text)
{
  switch (id) {
    case kCommandStart:
      log("CMD: Start Process");
      // A start while already running is ignored, so it cannot wipe a scene being recorded. From
      // the stopped state the volume is reset before the start, and the tracking result is cleared
      // before the state changes, because process() takes no frame while that result is 2.
      if (m_runState.load() == kStopped && m_reconstructor) {
        m_reconstructor->Reset();
        m_reconstructor->Start();
        m_trackingResult.store(0);
        m_runState.store(kRunning);
      }
      break;
    case kCommandStop:
      log("CMD: Stop Process");
      if (m_reconstructor) m_reconstructor->Stop();
      m_runState.store(kStopped);
      break;
    case kCommandFrameLog:
      m_frameLog.store(boolValue);
      break;
    case kCommandLiveExtraction:
      // This is the master switch over the three live outputs. Each is enabled only when this
      // value and its own flag are both true: with only the raycast flag set, switching on enables
      // the raycast view alone. The own flags are not changed, so switching off and on again
      // brings back the same choice.
      m_liveExtraction.store(boolValue);
      if (m_reconstructor) {
        m_reconstructor->SetLivePointCloudEnable(boolValue && m_livePointCloud.load());
        m_reconstructor->SetLiveAdaptiveMeshEnable(boolValue && m_liveAdaptiveMesh.load());
        m_reconstructor->SetLiveRaycastViewEnable(boolValue && m_liveRaycast.load());
      }
      break;
    case kCommandPointCloudMode:
      m_pointCloudMode.store(intValue);
      if (m_reconstructor) m_reconstructor->SetLivePointCloudMode(intValue);
      break;
    case kCommandExportBase:
    case kCommandExport: {
      std::string root;
      {
        // Name, coordinate system and request are set under one lock. runExport() clears the
        // request and reads the name under the same lock, so it cannot take up a request together
        // with the name of an older one.
        std::lock_guard<std::mutex> lock(m_exportMutex);
        m_exportCoordSys.store(id == kCommandExportBase ? CoordinateSystem_Base : CoordinateSystem_MirrorXZ);
        m_exportName = text;
        root = m_exportRoot;
        // With its name: the export that takes the name up answers this request (runExport).
        m_exportRequested.store(true);
      }
      // Frames stop being taken from here on, so the exported model is the scene as it stood at
      // the command. The export still runs, since process() looks at the request before it looks
      // at this state.
      m_runState.store(kStopped);
      log("CMD: Export to " + root + quorkx::kExportFolder + text);
      break;
    }
    case kCommandExportObjectsRight:
      log("CMD: Exporting scene objects as right-handed coordinate is yet to be supported");
      break;
    case kCommandSemanticExport: {
      std::string root;
      {
        std::lock_guard<std::mutex> lock(m_exportMutex);
        m_exportName = text;
        root = m_exportRoot;
      }
      // A count instead of a flag, so that each request gets its own answer. Three commands before
      // the next step leave 3 here: runSemanticExport() then refuses two and runs one.
      m_semanticRequests.fetch_add(1);
      log("CMD: Export semantic info to " + root + quorkx::kExportFolder + text);
      m_exportCoordSys.store(CoordinateSystem_MirrorXZ);
      break;
    }
    default:
      break;
  }
  std::fprintf(stderr, "%s receive command: %d , %d\n", m_name, id, m_commandInt);
}

// Fills the three pointers from the pool's blocks without copying, so they are valid only while
// the caller holds its reference to the input frame. On false some of them may already be set, and
// the caller must use none.
bool RigidReconstructionModule::readSourceFrame(FrameHandle input, const void*& colour, const void*& depth,
                                                const float*& pose)
{
  // The depth module's layout; a link to a source of another layout would be read past its blocks.
  FrameBufferPool* pool = FrameBufferPool::Instance();
  // One row for each block needed: its index in the source frame, the least number of bytes that
  // will be read from it and the pointer to fill. The pose is 64 bytes, 16 floats.
  const struct {
    uint16_t index;
    int32_t bytes;
    const void** out;
  } wanted[3] = {{kSourceColour, kSourceColourBytes, &colour},
                 {kSourceDepth, kSourceDepthBytes, &depth},
                 {kSourcePose, 64, reinterpret_cast<const void**>(&pose)}};
  for (const auto& w : wanted) {
    ElementDescriptor descriptor{};
    int32_t capacity = 0;
    // A block passes when it exists, has data and is at least as large as what is read later. A
    // larger block is accepted, since only the first w.bytes bytes are used.
    if (!pool->GetElementBlock(input, w.index, &descriptor, &capacity) || !descriptor.data ||
        capacity < w.bytes)
      return false;
    *w.out = descriptor.data;
  }
  return true;
}

// Runs the room export on the module thread and returns when it has ended, so no frame is
// processed meanwhile. True means that the path was accepted and the export was run, not that
// files were written: the result of ExportModel is not looked at here.
bool RigidReconstructionModule::runExport()
{
  std::string path, why;
  bool accepted = false;
  {
    // The lock covers the path only and is gone before ExportModel starts. A long export therefore
    // does not block a command that sets the next name.
    std::lock_guard<std::mutex> lock(m_exportMutex);
    // This export answers a request pending for the name (also when the recording's end runs it), so
    // that the request is not heard a second time as stopped.
    m_exportRequested.store(false);
    accepted = quorkx::ResolveExportPath(m_exportRoot, m_exportName, &path, &why);
    if (accepted) m_lastExportPath = path;
  }
  if (!accepted) {
    moduleError(m_log, kLogExportRefused, "export refused: " + why, "RigidReconstructionModule::Export",
                __LINE__);
    // A refusal uses the same progress code as a failed export and differs only in its value, so
    // the host needs one place to learn that no model will come.
    quorkx::ReportProgress(ReconstructionProgress_ExportFailed, ModelExportError_Refused);
    return false;
  }
  bool textured = true, collider = true;
  {
    // The two switches are copied, so that the export holds no lock and a parameter set while it
    // runs affects the next export only.
    std::lock_guard<std::mutex> lock(m_configMutex);
    textured = m_config.exportTexturedModel;
    collider = m_config.exportCollider;
  }
  // QuorKX_Stop ends the export early: it then writes no further file.
  m_reconstructor->ExportModel(path, static_cast<Quor::ECoordinateSys>(m_exportCoordSys.load()), textured,
                               textured, collider, true, true, [this] { return !m_running.load(); });
  return true;
}

// One step of the module thread. The order matters: segmentation is registered first because the
// semantic export depends on it, exports come before the stop check, and only then is a frame
// taken. Once a frame is taken, every way out must release its handle, or the pool loses that
// buffer for good.
void RigidReconstructionModule::process()
{
  if (!m_reconstructor) return;
  registerSegmentation();
  // Placed before the stop check because the export command itself stops the run: after the check,
  // a requested export would never be reached.
  if (m_exportRequested.load()) runExport();
  runSemanticExport();
  // A tracking result of 2 marks the end of a recording and lasts until the start command clears
  // it. Frames that arrive meanwhile stay queued and are not processed.
  if (m_trackingResult.load() == 2 || m_runState.load() == kStopped) return;

  const FrameHandle input = takePendingFrame();
  if (input < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();
  const void* colour = nullptr;
  const void* depth = nullptr;
  const float* pose = nullptr;
  if (!readSourceFrame(input, colour, depth, pose)) {
    // Such a source sends its wrong layout with every frame, so only the first one is warned
    // about. Later ones are skipped silently.
    if (!m_foreignSourceReported) {
      m_foreignSourceReported = true;
      moduleWarning(m_log, kLogForeignSource, "skip input frame: not the depth frame layout",
                    "RigidReconstructionModule::process", __LINE__);
    }
    pool->Release(input);
    return;
  }
  // Without a free output buffer the input frame is given up instead of waiting, so the module
  // never stalls on a reader that holds its buffers.
  if (!acquireOutputFrame()) {
    pool->Release(input);
    return;
  }
  void* out[kElementCount];
  // All block pointers are fetched before any work is done, so a lost buffer is noticed before the
  // reconstructor has consumed the frame and the code below can write without further null checks.
  for (uint16_t i = 0; i < kElementCount; ++i) {
    out[i] = pool->GetElementPointer(m_writeHandle, i);
    if (!out[i]) {  // the pool lost the group: nothing can be written
      pool->Release(input);
      return;
    }
  }

  unsigned dataSource = 0;
  {
    // Read once for each frame under the lock, so a settings file loaded meanwhile takes effect
    // with the next frame and cannot change the choice halfway through this one.
    std::lock_guard<std::mutex> lock(m_configMutex);
    dataSource = m_config.dataSource;
  }
  if (dataSource == 0) {
    // The window's principal point is not its centre, where the reconstructor's camera has it.
    constexpr int kW = kSourceDepthBytes / 4 / 480, kH = 480;
    static_assert(
        kW == quorkx::kWindowWidth && kH == quorkx::kWindowHeight && kSourceColourBytes == kW * kH * 4,
        "the depth frame is the see-through window");
    // Both working images are members and their size is a constant, so memory is allocated for the
    // first frame only. Separate images are needed because the source frame is shared with other
    // readers and must not be altered.
    m_engineColour.resize(static_cast<size_t>(kW) * kH);
    m_engineDepth.resize(static_cast<size_t>(kW) * kH);
    // The last numbers passed are how far the principal point lies from the image centre. For a
    // width of 640 and a principal point at x = 330 the horizontal offset would be 330 - 320 = 10
    // pixels.
    quorkx::CentreOnPrincipalPoint(static_cast<const uint32_t*>(colour), static_cast<const float*>(depth), kW,
                                   kH, quorkx::kWindowPrincipalX - kW / 2, quorkx::kWindowPrincipalY - kH / 2,
                                   m_engineColour.data(), m_engineDepth.data());
    m_reconstructor->SetInputDataRGBA(m_engineColour.data(), m_engineDepth.data(), 0.01f);
  }
  m_lastFrameTime = steadyNanoseconds();
  // The depth frame carries its pose column by column; the reconstructor takes rows.
  m_reconstructor->SetExternalCameraPose(Quor::Matrix4x4::FromColumnMajor(pose));
  // Images and pose must both have been handed over before this call, which uses them for this
  // frame. The result is stored at once because the next step and the start command look at it,
  // and kept locally for the end-of-recording test below.
  const int result = m_reconstructor->RunTrackingProcess();
  m_trackingResult.store(result);

  const int32_t frameCount = m_reconstructor->GetFrameCount();
  std::memcpy(out[kFrameCount], &frameCount, 4);
  m_fps = m_reconstructor->GetFPS();
  Quor::Matrix4x4 cameraPose = Quor::Matrix4x4::Identity();
  if (m_reconstructor->GetCameraPose(cameraPose)) std::memcpy(out[kPose], cameraPose.entries, 64);
  if (m_segmentationRegistered.load()) m_reconstructor->SemanticFusion(1);

  // Typed views into the output frame's own blocks: what the getters write through them is in the
  // frame already and needs no copy.
  auto* vertexCount = static_cast<unsigned*>(out[kVertexCount]);
  auto* stride = static_cast<int*>(out[kVertexStride]);
  auto* indexCount = static_cast<unsigned*>(out[kIndexCount]);
  auto* sectorCount = static_cast<int*>(out[kSectorCount]);
  // Pool blocks keep what an earlier frame left: counts a getter does not write this frame read 0.
  *vertexCount = 0;
  *stride = 0;
  *indexCount = 0;
  *sectorCount = 0;
  bool publish = false;
  if (m_liveExtraction.load()) {
    // At most one geometry source fills the frame, because all of them write the same vertex
    // block. With several enabled, the raycast view wins over the adaptive mesh, and the point
    // cloud is asked only when both are off.
    if (m_liveRaycast.load()) {
      publish = m_reconstructor->GetLiveRaycastView(vertexCount, out[kVertices], stride, indexCount);
      *sectorCount = 0;
    } else if (m_liveAdaptiveMesh.load()) {
      publish = m_reconstructor->GetLiveAdaptiveMesh(
          vertexCount, out[kVertices], stride, sectorCount, static_cast<int*>(out[kSectorIds]),
          static_cast<int*>(out[kSectorVertexCounts]), static_cast<int*>(out[kSectorIndexCounts]), indexCount,
          static_cast<unsigned*>(out[kIndices]));
      // Labels are painted only on the adaptive mesh, and only when it delivered vertices, live
      // semantics is on and the segmentation callback is registered. In other cases the vertices
      // keep the colours the reconstructor gave them.
      if (publish && *vertexCount > 0 && m_liveSemantic.load() && m_segmentationRegistered.load()) {
        int32_t limits[SemanticInstance_Count];
        {
          // The limits are copied, so that painting a large mesh does not keep a caller waiting
          // who sets new limits.
          std::lock_guard<std::mutex> lock(m_limitsMutex);
          std::memcpy(limits, m_instanceLimits, sizeof limits);
        }
        // A vertex takes 16 bytes, so the block holds kLiveVertexBytes / 16 of them. The smaller
        // of the two counts is used, which keeps the painting inside the block whatever count the
        // getter gave.
        quorkx::ColourVerticesByLabel(static_cast<unsigned char*>(out[kVertices]),
                                      std::min<unsigned>(*vertexCount, kLiveVertexBytes / 16), limits);
      }
    } else {
      publish = m_reconstructor->GetLivePointCloud(
          vertexCount, out[kVertices], stride, sectorCount, static_cast<int*>(out[kSectorIds]),
          static_cast<int*>(out[kSectorVertexCounts]), static_cast<int*>(out[kSectorIndexCounts]), indexCount,
          static_cast<unsigned*>(out[kIndices]));
    }
  }

  // Logs at frame counts 50, 100, 150 and so on. With live extraction off, the geometry counts in
  // the line are the zeros set above.
  if (m_frameLog.load() && frameCount % 50 == 0) {
    char fps[64];
    std::snprintf(fps, sizeof fps, "%f", m_fps);
    log("Frame:" + std::to_string(frameCount) + ", FPS:" + fps + ", #Vert:" + std::to_string(*vertexCount) +
        ", Stride:" + std::to_string(*stride) + ", #Idx:" + std::to_string(*indexCount));
  }

  if (m_sceneColliders.load()) {
    // Pool blocks are not cleared, so element 7 holds whatever an earlier frame left: the kind is the
    // module's own (Int 35), written there so that the frame says which kind its colliders are.
    const int32_t kind = m_colliderKind.load();
    std::memcpy(out[kColliderKind], &kind, 4);
    auto* positions = static_cast<float3*>(out[kColliderVertices]);
    auto* indices = static_cast<unsigned*>(out[kColliderIndices]);
    auto* vertexCounts = static_cast<int*>(out[kColliderVertexCounts]);
    auto* indexCounts = static_cast<int*>(out[kColliderIndexCounts]);
    m_reconstructor->GetSceneColliders(kind, &positions, &indices,
                                       static_cast<unsigned*>(out[kColliderSubMeshCount]), &vertexCounts,
                                       &indexCounts);
  }

  // The end of a recording exports by itself, with the name and root last set. The state is
  // stopped first, the frame just written is not published, and the input is released only after
  // the export returns.
  if (result == 2) {
    m_runState.store(kStopped);
    runExport();
    pool->Release(input);
    return;
  }
  // Nothing below reads the source images or the pose, so the buffer goes back before the
  // publishing.
  pool->Release(input);
  // A sector-grouped adaptive mesh or point cloud may list only sectors extracted again to nothing: no
  // vertices, yet the host must learn of them to drop what it keeps of those sectors.
  const bool emptiedSectors = !m_liveRaycast.load() && *sectorCount > 0;
  // With 0 vertices and 3 listed sectors the frame goes out; with 0 and 0 it does not, so
  // consumers keep showing the last geometry. A getter that returned false blocks publishing
  // whatever the counts say.
  if (publish && (*vertexCount != 0 || emptiedSectors)) {
    if (!publishOutputFrame()) return;
    // Set only after publishing succeeded, so a render event that sees the flag also finds the
    // frame it stands for.
    m_newGeometry.store(true);
  }
}

// ---------------------------------------------------------------------------------------------------
// Scene understanding

void RigidReconstructionModule::registerSegmentation()
{
  // Runs at the start of each step, and does its work once: when the feature has been asked for
  // and is not yet registered. Doing it here keeps the registration on the module thread,
  // whichever thread set the parameter.
  if (!m_segmentationRequested.load() || m_segmentationRegistered.load()) return;
  // The keyframes of the fusion go to the modules linked behind this one, which write the posteriors.
  SubjectType* subject = dataSubject();
  // The callback captures the output subject and not the module. The posterior buffer belongs to
  // the reconstructor, and the linked modules fill it in place during the call, so both pointers
  // are meant for that call only.
  m_reconstructor->RegisterSemanticSegmentationCallback(
      [subject](const unsigned char* image, float* posteriors) {
        if (subject) subject->notifyRaw(image, posteriors);
      });
  IEventHandlerManager* events = m_reconstructor->GetEventHandlerManager();
  IEventHandler* handler = events ? events->GetHandler("SemanticFusionProgress") : nullptr;
  if (!handler) {
    // A reconstructor without semantic fusion: nothing reports progress, so a semantic export would
    // wait for an end that never comes. The request is dropped; the host may ask again.
    m_segmentationRequested.store(false);
    moduleWarning(m_log, kLogSemanticHandlerMissing,
                  "semantic fusion not available: the segmentation callback is not registered",
                  "RigidReconstructionModule::process", __LINE__);
    return;
  }
  handler->AddCallback(0, "SEMANTIC_FUSION_PROGRESS", &quorkx::OnSemanticFusionProgress);
  log("ModuleSegmentation Callback Registered to Reconstruction");
  // Set last, because process() starts the semantic fusion and runSemanticExport() accepts
  // requests as soon as it is true. By then the segmentation callback and the progress handler
  // must both be in place.
  m_segmentationRegistered.store(true);
}

namespace {

// The reconstructor's outcome as the host's error code.
constexpr int HostSemanticError(int code)
{
  // Only for outcomes that are failures: SceneObjectsExported has no case and would come out as
  // SemanticExportError_Failed, so runSemanticExport() tests for success first. A code added to
  // the reconstructor also ends up in the default until it gets a case.
  switch (code) {
    case QuorStaticReconstructionLib::SceneObjectsFusionOff:
      return SemanticExportError_FusionOff;
    case QuorStaticReconstructionLib::SceneObjectsNoVolume:
      return SemanticExportError_NoVolume;
    case QuorStaticReconstructionLib::SceneObjectsFolderRefused:
      return SemanticExportError_FolderRefused;
    case QuorStaticReconstructionLib::SceneObjectsWriteFailed:
      return SemanticExportError_WriteFailed;
    case QuorStaticReconstructionLib::SceneObjectsNoneFound:
      return SemanticExportError_NoneFound;
    case QuorStaticReconstructionLib::SceneObjectsCancelled:
      return SemanticExportError_Stopped;
    default:
      return SemanticExportError_Failed;
  }
}

// The listener is fetched anew for each report, so a host may change or clear it while an export
// runs. The local copy makes sure that the pointer tested is the pointer called.
void reportSemanticProgress(unsigned stage, int percent)
{
  if (SemanticProgressCallback callback = quorkx::SemanticProgressListener())
    callback(static_cast<int>(stage), percent);
}

}  // namespace

// A failure uses the progress callback too: the stage says failed, and the percent argument then
// carries the error code. A host must look at the stage before it treats the second number as a
// percentage.
void RigidReconstructionModule::reportSemanticFailure(int error, const std::string& message)
{
  moduleError(m_log, kLogSemanticExportFailed,
              "semantic export failed (" + std::to_string(error) + "): " + message,
              "RigidReconstructionModule::SemanticExport", __LINE__);
  reportSemanticProgress(SemanticProgress_Failed, error);
}

// After a join the thread is no longer joinable, so repeated calls do nothing. Called while the
// worker still runs, this blocks until it ends, so callers cancel first or know that it has
// finished.
void RigidReconstructionModule::joinSemanticWorker()
{
  if (m_semanticWorker.joinable()) m_semanticWorker.join();
}

// Called from threadEnd() and again from release(). The second call finds no thread to join and no
// request left, so the host hears each end once. The cancel flag must come before the join, which
// would otherwise last as long as the export.
void RigidReconstructionModule::endSemanticExports()
{
  // A worker still running was given up (its end was heard): it stops at its next step.
  m_semanticCancel.store(true);
  joinSemanticWorker();
  refuseSemanticRequests(SemanticExportError_Stopped, "the module stopped before the scene-object export ran");
  // A room export asked for and not yet run is heard as stopped too.
  if (m_exportRequested.exchange(false))
    quorkx::ReportProgress(ReconstructionProgress_ExportFailed, ModelExportError_Stopped);
}

void RigidReconstructionModule::refuseSemanticRequests(int error, const std::string& message)
{
  // The exchange takes the whole count in one step: a request that arrives during the loop is not
  // lost but counted for the next call. A count of 2 gives two failure reports, a count of 0 gives
  // none.
  for (int n = m_semanticRequests.exchange(0); n > 0; --n) reportSemanticFailure(error, message);
}

// Body of the export thread. It tells the host nothing itself: it leaves its outcome in the
// members guarded by m_semanticMutex, and runSemanticExport() reports it. The reference parameters
// refer to copies that std::thread made for this thread, so they stay valid after the caller has
// returned.
void RigidReconstructionModule::semanticWorker(int system, const std::string& path,
                                               const std::vector<int>& limits, bool flush)
{
  QuorStaticReconstructionLib::SceneObjectExportStatus status;
  const QuorStaticReconstructionLib::CancelCheck cancelled = [this] { return m_semanticCancel.load(); };
  // An exception that leaves a thread's function ends the whole process through std::terminate.
  // Both handlers therefore turn it into a failed status, and the waiting module thread still gets
  // its end signal.
  try {
    // The keyframes handed over so far are fused first; this waits for the host's segmenter, so it runs
    // here, where the stall limit and a stop reach it.
    if (flush) {
      m_reconstructor->SemanticFusionFlushAllTasks();
      m_reconstructor->SemanticFusionSyncAfterConsume();
    }
    // A pause of the module's own, which is no stall.
    m_semanticSettling.store(true);
    // The half second is slept in slices of 10 ms, so a cancel is noticed after about one slice
    // instead of after the whole pause. While the settling flag is set, the waiting loop keeps
    // restarting its stall clock.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!cancelled() && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_semanticSettling.store(false);
    // A cancel that came during the flush or the pause ends here, before the export could create a
    // file. The status is filled by hand, since no export ran to supply one.
    if (cancelled()) {
      status.code = QuorStaticReconstructionLib::SceneObjectsCancelled;
      status.message = "stopped before the scene-object export started";
    } else {
      status = m_reconstructor->ExportSceneObjectAttributes(static_cast<Quor::ECoordinateSys>(system), path,
                                                            quorkx::kSemanticClassMask, limits, true, true,
                                                            nullptr, cancelled);
    }
  } catch (const std::exception& e) {
    status.code = QuorStaticReconstructionLib::SceneObjectsFailed;
    status.message = e.what();
  } catch (...) {
    status.code = QuorStaticReconstructionLib::SceneObjectsFailed;
    status.message = "unknown exception";
  }
  {
    // Flag, code and message change together under the lock, so whoever sees the export as
    // finished also reads this export's outcome.
    std::lock_guard<std::mutex> lock(m_semanticMutex);
    m_semanticFinished = true;
    m_semanticCode = status.code;
    m_semanticMessage = status.message;
  }
  m_semanticDone.notify_all();
}

// Serves the pending scene-object requests and stays on the module thread until the export ends,
// stalls or is stopped, so no live frame is processed meanwhile. The heavy work is on a worker
// thread only so that this one can report progress and give up waiting. Each request taken up here
// ends in one final report: success, or a failure with its code.
void RigidReconstructionModule::runSemanticExport()
{
  if (m_semanticRequests.load() == 0) return;
  if (!m_segmentationRegistered.load()) {
    // Registration runs first in the step: a request still standing here is served by the next step.
    if (m_segmentationRequested.load()) return;
    refuseSemanticRequests(SemanticExportError_SegmentationOff,
                           "semantic scene understanding is off (bool parameter 40 not set, or the "
                           "reconstructor has no semantic fusion)");
    return;
  }
  // One export at a time: requests that came before this one was taken up are refused, each heard.
  for (int others = m_semanticRequests.exchange(0) - 1; others > 0; --others)
    reportSemanticFailure(SemanticExportError_Failed, "a scene-object export was asked for again before it ran");
  bool earlierRuns = false;
  {
    // An export given up at its stall limit may still run: a second one would share its progress and
    // its fusion, and waiting for it here would hold the module thread for as long as it takes.
    std::lock_guard<std::mutex> lock(m_semanticMutex);
    // Joinable alone does not mean running: a finished thread stays joinable until it is joined,
    // which happens further down. Only a worker that has not set its finished flag blocks a new
    // export.
    earlierRuns = m_semanticWorker.joinable() && !m_semanticFinished;
  }
  if (earlierRuns) {
    reportSemanticFailure(SemanticExportError_Failed, "an earlier scene-object export still runs");
    return;
  }
  // The progress pair ignores events that would move it back. Left at the 100 percent of an
  // earlier export, it would hide all progress of this one, so it is reset before the worker
  // starts.
  quorkx::SetSemanticProgress(SemanticProgress_Fusion, 0);
  reportSemanticProgress(SemanticProgress_Fusion, 0);
  // Indexed by label, while m_instanceLimits is in the order floor, wall, ceiling, chair, table,
  // bed. The highest label used is 12, so 16 entries are enough: six are filled from the limits
  // and the other ten stay 0.
  std::vector<int> limits(16, 0);
  {
    std::lock_guard<std::mutex> lock(m_limitsMutex);
    for (int i = 0; i < SemanticInstance_Count; ++i)
      limits[quorkx::kSemanticClasses[i]] = m_instanceLimits[i];
  }
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_exportMutex);
    std::string why;
    if (!quorkx::ResolveExportPath(m_exportRoot, m_exportName, &path, &why)) {
      reportSemanticFailure(SemanticExportError_FolderRefused, "export refused: " + why);
      return;
    }
  }
  // Assigning a new thread to a std::thread that is still joinable ends the process, so the old
  // one has to be joined even though its work is done. The check above makes sure this wait is
  // short.
  joinSemanticWorker();  // the earlier one, finished
  {
    std::lock_guard<std::mutex> lock(m_semanticMutex);
    // Must be cleared before the new worker starts. Otherwise the loop below would end at once and
    // report the outcome of the previous export.
    m_semanticFinished = false;
  }
  // An export given up earlier left this flag true, and the new worker would stop at its first
  // check. Clearing it cannot revive the old worker, which has been joined by now.
  m_semanticCancel.store(false);
  m_semanticSettling.store(false);
  // Awaited before the reconstructor goes (threadEnd, release), so it never outlives it.
  m_semanticWorker = std::thread(&RigidReconstructionModule::semanticWorker, this, m_exportCoordSys.load(),
                                 path, limits, !m_liveSemantic.load());
  // Progress every 0.5 s until the worker ends, the export stalls or the module is stopped. The stall is
  // judged on the events the fusion and the export send, which the stage and percent passed on to the
  // host do not all show.
  using Clock = std::chrono::steady_clock;
  constexpr auto kReportPeriod = std::chrono::milliseconds(500);
  constexpr auto kTick = std::chrono::milliseconds(20);
  auto lastEvents = quorkx::SemanticEventCount();
  auto lastChange = Clock::now();
  // Equal to the start time, so the first pass of the loop reports right away and the later
  // reports follow half a second apart.
  auto nextReport = lastChange;
  bool timedOut = false;
  std::unique_lock<std::mutex> lock(m_semanticMutex);
  while (!m_semanticFinished) {
    const auto now = Clock::now();
    const auto events = quorkx::SemanticEventCount();
    // Any new event counts as a sign of life, even one that leaves stage and percent unchanged.
    // With a limit of 60 seconds, say, an export may take an hour as long as no gap between two
    // events reaches 60 seconds.
    if (events != lastEvents || m_semanticSettling.load()) {
      lastEvents = events;
      lastChange = now;
    }
    if (!m_running.load()) break;  // the host stops the modules: the export is cancelled below
    if (now - lastChange >= m_semanticStallLimit) {
      timedOut = true;
      break;
    }
    if (now >= nextReport) {
      nextReport = now + kReportPeriod;
      // The host's callback must not run under this mutex: the worker needs it to deliver its
      // outcome. After locking again the loop starts over and tests the finished flag before it
      // waits, so an end signalled during the callback is not missed.
      lock.unlock();
      // Commands 8 that came while this export runs are refused, each heard.
      refuseSemanticRequests(SemanticExportError_Failed, "a scene-object export already runs");
      // The engine sends its final 100 whatever the outcome: the end is reported once the worker has
      // given it, below, as success or as the failure it was.
      const auto pair = quorkx::SemanticProgress();
      if (pair.first != static_cast<unsigned>(SemanticProgress_ObjectExport) || pair.second < 100)
        reportSemanticProgress(pair.first, pair.second);
      lock.lock();
      continue;
    }
    // Returns as soon as the worker signals its end, otherwise after 20 ms. Without this limit a
    // host stop or a stall would not be noticed until the worker ended by itself.
    m_semanticDone.wait_for(lock, kTick, [this] { return m_semanticFinished; });
  }
  if (!m_semanticFinished) {
    // Nothing is to be written after the host hears the end: the export is cancelled, and it ends at its
    // next cube, object or file.
    m_semanticCancel.store(true);
    if (timedOut) {
      // A worker that stalled may not come back soon (a segmenter that never returns): the host hears
      // the end now, and the worker is awaited before the reconstructor goes.
      m_semanticDone.wait_for(lock, std::chrono::seconds(1), [this] { return m_semanticFinished; });
      // Unlocked before reporting, so that a worker that comes back late can still store its
      // outcome and finish.
      lock.unlock();
      refuseSemanticRequests(SemanticExportError_Failed, "a scene-object export already runs");
      reportSemanticFailure(SemanticExportError_TimedOut,
                            "the scene-object export reported no progress for " +
                                std::to_string(m_semanticStallLimit.count()) + " ms");
      // The thread is left joinable on purpose: the next request is refused while it still runs,
      // or joins it once it has finished, and endSemanticExports() waits for it at the latest.
      return;
    }
    // Reached only when the host stops the module. This wait has no time limit, because the worker
    // still uses the reconstructor and that may go away once the module thread ends.
    m_semanticDone.wait(lock, [this] { return m_semanticFinished; });
  }
  // Copied while the lock is held, so the reports below can be made without it.
  const int code = m_semanticCode;
  const std::string message = m_semanticMessage;
  lock.unlock();
  joinSemanticWorker();
  refuseSemanticRequests(SemanticExportError_Failed, "a scene-object export already runs");
  // Only here does the host hear 100 percent of the object export, so that value always means the
  // export succeeded. Other outcomes go out as a failure with the translated code.
  if (code == QuorStaticReconstructionLib::SceneObjectsExported)
    reportSemanticProgress(SemanticProgress_ObjectExport, 100);
  else
    reportSemanticFailure(HostSemanticError(code), message);
}

// The list belongs to the process, not to this module object. A null callback or one already
// listed is left out silently, since the result is not passed on.
void RigidReconstructionModule::AddProgressCallback(void* callback)
{
  quorkx::AddProgressCallback(reinterpret_cast<ReconstructionProgressCallback>(callback));
}

void RigidReconstructionModule::SetSemanticProgressCallback(void* callback)
{
  // The log line is written only when the callback differs from the one stored, so a host that
  // sets the same one again and again does not fill the log.
  if (quorkx::SetSemanticProgressCallback(reinterpret_cast<SemanticProgressCallback>(callback))) {
    if (QuorStaticReconstructionLib* reconstructor =
            QuorStaticReconstructionLib::CreateReconstructorInstance())
      if (IEventHandlerManager* events = reconstructor->GetEventHandlerManager())
        events->GetDefaultHandler()->Log("Semantic progress listener enabled");
  }
}

// ---------------------------------------------------------------------------------------------------
// Render event

void RigidReconstructionModule::renderEvent(int)
{
  // Each pointer is loaded once into a local, so the test below and the copy use the same device
  // and buffers even if the host replaces them meanwhile.
  auto* device = static_cast<ID3D11Device*>(m_graphicsDevice.load());
  ID3D11Buffer* vertexBuffer = m_hostVertexBuffer.load();
  ID3D11Buffer* indexBuffer = m_hostIndexBuffer.load();
  // Leaves early when the host has given no device or buffers or when nothing was published since
  // the last copy, which spares the render thread a repeated upload of the same geometry.
  if (!device || !vertexBuffer || !indexBuffer || !m_newGeometry.load()) return;
  SubjectType* subject = dataSubject();
  // The published frame, held by a reference of its own: the module thread writes the next frame into
  // another buffer meanwhile and never into this one.
  const FrameHandle frame = subject ? subject->acquireCurrentFrame() : -1;
  if (frame < 0) return;
  FrameBufferPool* pool = FrameBufferPool::Instance();
  uint32_t vertexCount = 0, indexCount = 0;
  const void* countBlock = pool->GetElementPointer(frame, kVertexCount);
  const void* indexCountBlock = pool->GetElementPointer(frame, kIndexCount);
  // A missing block leaves its count at 0, so the copy sees an empty frame instead of stale
  // numbers.
  if (countBlock) std::memcpy(&vertexCount, countBlock, 4);
  if (indexCountBlock) std::memcpy(&indexCount, indexCountBlock, 4);
  // Counts and block sizes are passed together, so the copy can limit what it reads from the frame
  // as well as what it writes to the host's buffers. The last argument tells it whether the live
  // geometry is the adaptive mesh.
  const quorkx::RenderCopyResult copied = quorkx::CopyLiveGeometryToHost(
      device, vertexBuffer, indexBuffer, pool->GetElementPointer(frame, kVertices), vertexCount,
      kLiveVertexBytes, static_cast<const uint32_t*>(pool->GetElementPointer(frame, kIndices)), indexCount,
      kLiveIndexBytes, m_liveAdaptiveMesh.load());
  pool->Release(frame);
  // A buffer smaller than the frame's geometry is filled as far as it goes; the host learns the size it
  // needs once per new shortfall.
  if (copied.vertexBytesNeeded > copied.vertexBufferBytes &&
      copied.vertexBytesNeeded != m_reportedVertexNeed) {
    // The need is remembered, not just the fact of a shortfall. A buffer of 1000 bytes and a need
    // of 1600 warns once; further frames needing 1600 stay silent, and a frame needing 2000 warns
    // again with the new size.
    m_reportedVertexNeed = copied.vertexBytesNeeded;
    moduleWarning(m_log, kLogHostBufferSmall,
                  "host vertex buffer of " + std::to_string(copied.vertexBufferBytes) + " bytes holds " +
                      std::to_string(copied.verticesWritten) + " vertices; " +
                      std::to_string(copied.vertexBytesNeeded) + " bytes needed",
                  "RigidReconstructionModule::renderEvent", __LINE__);
  }
  if (copied.indexBytesNeeded > copied.indexBufferBytes && copied.indexBytesNeeded != m_reportedIndexNeed) {
    m_reportedIndexNeed = copied.indexBytesNeeded;
    moduleWarning(m_log, kLogHostBufferSmall,
                  "host index buffer of " + std::to_string(copied.indexBufferBytes) + " bytes holds " +
                      std::to_string(copied.indicesWritten) + " indices; " +
                      std::to_string(copied.indexBytesNeeded) + " bytes needed",
                  "RigidReconstructionModule::renderEvent", __LINE__);
  }
  m_newGeometry.store(false);
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

int RigidReconstructionModule::initial()
{
  // Without a reconstructor the whole setup is skipped and the call still succeeds: the module
  // then exists but process() does nothing.
  if (m_reconstructor) {
    if (IEventHandlerManager* events = m_reconstructor->GetEventHandlerManager()) {
      IEventHandler* def = events->GetDefaultHandler();
      def->EnableTextOut(true);
      def->SetTextOutPath("Reconstruction.log");
      if (IEventHandler* status = events->GetHandler("Status"))
        status->AddCallback(0, "PROGRESS_EVENT", &quorkx::OnProgressEvent);
    }
    // Preset 0 is applied whatever quality the settings hold. The stored quality reaches the
    // reconstructor only through SetParameterInt() with kParamQuality.
    m_reconstructor->ApplyConfigPreset(0);
    RigidReconstructConfig config;
    {
      std::lock_guard<std::mutex> lock(m_configMutex);
      // A copy under the lock, so that the slower calls to the reconstructor below run without it
      // and all values come from the same state of the settings.
      config = m_config;
    }
    // SetParameter takes an untyped pointer and a type tag, so each local must have exactly the
    // type its tag names: unsigned for ST_UINT, std::string for ST_STRING. A mismatch would not be
    // caught by the compiler.
    unsigned dataSource = config.dataSource;
    unsigned frames = config.numDatasetFrame;
    std::string datasetPath = config.datasetPath;
    std::string suffix = m_colourSuffix;
    m_reconstructor->SetParameter(ReconstructionParam_SensorIdx, &dataSource, Quor::ST_UINT);
    m_reconstructor->SetParameter(ReconstructionParam_DatasetTotalFrame, &frames, Quor::ST_UINT);
    m_reconstructor->SetParameter(ReconstructionParam_DatasetFolderPath, &datasetPath, Quor::ST_STRING);
    m_reconstructor->SetParameter(ReconstructionParam_DatasetColorImgSuffix, &suffix, Quor::ST_STRING);
    // Comes after the parameters, since an unusable source shows up only when Init acts on it.
    m_reconstructor->Init();
  }
  m_initialised = true;
  setLifecycleFlags(kFlagInitialised);
  return KXResult_Success;
}

int RigidReconstructionModule::start()
{
  m_outputSubject->m_moduleType.store(m_moduleType);
  if (!m_reconstructor) return KXResult_Success;
  createOutputDescriptors();
  m_reconstructor->Start();
  setLifecycleFlags(kFlagStarted);
  return KXResult_Success;
}

int RigidReconstructionModule::release()
{
  // The teardown runs once, however often the host calls release() and even when the destructor
  // follows. The exports are ended first, because the worker calls into the reconstructor that is
  // given back right after.
  if (!m_releasedOnce && (lifecycleFlags() & kFlagConstructed)) {
    m_releasedOnce = true;
    endSemanticExports();
    if (m_reconstructor) {
      m_reconstructor = nullptr;
      QuorStaticReconstructionLib::ReleaseReconstructorInstance();
    }
    // Clears the callbacks of the whole process, not just those added through this object, so a
    // host that creates the module again has to register its callbacks again.
    quorkx::ClearProgressCallbacks();
  }
  setLifecycleFlags(kFlagReleased);
  m_initialised = false;
  return KXResult_Success;
}

void RigidReconstructionModule::mainf() { framePacingStep(); }

int RigidReconstructionModule::threadEnd()
{
  // Before the reconstructor is stopped, so that no export worker is still using it. The
  // reconstructor itself stays until release().
  endSemanticExports();
  if (m_reconstructor) m_reconstructor->Stop();
  setLifecycleFlags(kFlagThreadEnded);
  return KXResult_Success;
}

// ---------------------------------------------------------------------------------------------------
// Parameters

namespace {

// Ids from 0 up to but not including kParamFirstOwn belong to the reconstructor, negative ids to
// nobody. The semantic refinement switch is the one exception: it lies outside that range and is
// forwarded only by the bool methods.
bool forwardedId(int id, bool isBool)
{
  return (id >= 0 && id < RigidReconstructionModule::kParamFirstOwn) ||
         (isBool && id == RigidReconstructionModule::kParamSemanticRefinement);
}

}  // namespace

int RigidReconstructionModule::GetParameterBool(int id, bool* out)
{
  if (!out) return KXResult_Failed;
  if (forwardedId(id, true)) {
    // Without a reconstructor, for example after release(), forwarded ids answer Failed, whereas
    // ids nobody knows answer NotSupported. A caller can so tell a missing engine from a wrong id.
    return m_reconstructor && m_reconstructor->GetParameter(id, out, Quor::ST_BOOL) ? KXResult_Success
                                                                                    : KXResult_Failed;
  }
  switch (id) {
    case kParamExportCollider: {
      std::lock_guard<std::mutex> lock(m_configMutex);
      *out = m_config.exportCollider;
      return KXResult_Success;
    }
    case kParamExportTextured: {
      std::lock_guard<std::mutex> lock(m_configMutex);
      *out = m_config.exportTexturedModel;
      return KXResult_Success;
    }
    case kParamLiveRaycast:
      *out = m_liveRaycast.load();
      return KXResult_Success;
    case kParamLivePointCloud:
      *out = m_livePointCloud.load();
      return KXResult_Success;
    case kParamLiveAdaptiveMesh:
      *out = m_liveAdaptiveMesh.load();
      return KXResult_Success;
    case kParamSectors:
      *out = m_sectors.load();
      return KXResult_Success;
    // Reads back whether the registration has happened, not whether it was asked for. After
    // setting true it stays false until the next process() step, and it never becomes true when
    // the reconstructor has no semantic fusion.
    case kParamSegmentation:
      *out = m_segmentationRegistered.load();
      return KXResult_Success;
    case kParamLiveSemantic:
      *out = m_liveSemantic.load();
      return KXResult_Success;
    default:
      return getFramePacingBool(id, out) ? KXResult_Success : KXResult_NotSupported;
  }
}

int RigidReconstructionModule::SetParameterBool(int id, bool value)
{
  if (forwardedId(id, true)) {
    return m_reconstructor && m_reconstructor->SetParameter(id, &value, Quor::ST_BOOL) ? KXResult_Success
                                                                                       : KXResult_Failed;
  }
  switch (id) {
    case kParamExportCollider: {
      std::lock_guard<std::mutex> lock(m_configMutex);
      m_config.exportCollider = value;
      return KXResult_Success;
    }
    case kParamExportTextured: {
      std::lock_guard<std::mutex> lock(m_configMutex);
      m_config.exportTexturedModel = value;
      return KXResult_Success;
    }
    case kParamLiveRaycast:
      m_liveRaycast.store(value);
      if (m_reconstructor) m_reconstructor->SetLiveRaycastViewEnable(value);
      return KXResult_Success;
    case kParamLivePointCloud:
      m_livePointCloud.store(value);
      if (m_reconstructor) m_reconstructor->SetLivePointCloudEnable(value);
      return KXResult_Success;
    case kParamLiveAdaptiveMesh:
      m_liveAdaptiveMesh.store(value);
      if (m_reconstructor) m_reconstructor->SetLiveAdaptiveMeshEnable(value);
      return KXResult_Success;
    // The same id means two things: as a bool it switches the collider output on or off, as an
    // integer it selects the collider kind.
    case kParamSceneColliders:
      m_sceneColliders.store(value);
      return KXResult_Success;
    case kParamSectors:
      m_sectors.store(value);
      if (m_reconstructor) m_reconstructor->SetSectorEnable(value);
      return KXResult_Success;
    case kParamSegmentation:
      // Only true has an effect: a registered callback cannot be taken back this way. The
      // registration itself waits for registerSegmentation() on the module thread.
      if (value) m_segmentationRequested.store(true);
      return KXResult_Success;
    case kParamLiveSemantic:
      m_liveSemantic.store(value);
      return KXResult_Success;
    default:
      return setFramePacingBool(id, value) ? KXResult_Success : KXResult_NotSupported;
  }
}

int RigidReconstructionModule::GetParameterInt(int id, int* out)
{
  if (!out) return KXResult_Failed;
  if (forwardedId(id, false)) {
    return m_reconstructor && m_reconstructor->GetParameter(id, out, Quor::ST_INT) ? KXResult_Success
                                                                                   : KXResult_Failed;
  }
  switch (id) {
    case kParamQuality: {
      std::lock_guard<std::mutex> lock(m_configMutex);
      *out = static_cast<int>(m_config.quality);
      return KXResult_Success;
    }
    case kParamLiveInterval:
      *out = m_liveInterval.load();
      return KXResult_Success;
    case kParamSceneColliders:
      *out = m_colliderKind.load();
      return KXResult_Success;
    default:
      return KXResult_NotSupported;
  }
}

int RigidReconstructionModule::SetParameterInt(int id, int value)
{
  // A source or a preset the reconstructor does not have would be taken and fail only at its Init, or
  // change nothing: refused at once.
  if (id == kParamSensorIdx && !RigidReconstructConfig::SourceKnown(value)) return KXResult_ValueRefused;
  if (forwardedId(id, false)) {
    return m_reconstructor && m_reconstructor->SetParameter(id, &value, Quor::ST_INT) ? KXResult_Success
                                                                                      : KXResult_Failed;
  }
  switch (id) {
    case kParamQuality: {
      // Tested before anything is stored, so m_config.quality holds only presets that exist. This
      // matches the check the settings file goes through, and it also lets the getter cast the
      // value to int without loss.
      if (!RigidReconstructConfig::PresetKnown(value)) return KXResult_ValueRefused;
      {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_config.quality = static_cast<unsigned>(value);
      }
      return m_reconstructor && m_reconstructor->ApplyConfigPreset(value) ? KXResult_Success
                                                                          : KXResult_Failed;
    }
    case kParamLiveInterval:
      m_liveInterval.store(value);
      if (m_reconstructor) m_reconstructor->SetLiveExtractionInterval(value);
      return KXResult_Success;
    case kParamSegmentation:
      return KXResult_Success;  // accepted, no effect
    case kParamSceneColliders:
      // The kind is written into each frame and passed to the reconstructor unchecked in
      // process(), so anything other than 0 or 1 has to be stopped here.
      if (value != 0 && value != 1) return KXResult_Failed;
      m_colliderKind.store(value);
      return KXResult_Success;
    default:
      return setFramePacingInt(id, value) ? KXResult_Success : KXResult_NotSupported;
  }
}

int RigidReconstructionModule::GetParameterFloat(int id, float* out)
{
  if (!out) return KXResult_Failed;
  if (!forwardedId(id, false)) return KXResult_NotSupported;
  return m_reconstructor && m_reconstructor->GetParameter(id, out, Quor::ST_FLOAT) ? KXResult_Success
                                                                                   : KXResult_Failed;
}

int RigidReconstructionModule::SetParameterFloat(int id, float value)
{
  if (!forwardedId(id, false)) return KXResult_NotSupported;
  // The volume and its colours are sized by dividing by the voxel sizes, the sectors and the adaptive
  // mesh's tree by their sizes: a size of 0 or less (or not finite) would fail only when they are built.
  const bool isSize = id == ReconstructionParam_SDFVoxelSize || id == ReconstructionParam_ColorVoxelSize ||
                      id == ReconstructionParam_LowestTreeNodeSize ||
                      id == ReconstructionParam_FinestTreeNodeSize || id == ReconstructionParam_SectorSize;
  // Written as not greater than 0 so that NaN fails too, since each comparison with NaN is false.
  // 0, -0.01 and NaN are caught by the first test, positive infinity by the second.
  if (isSize && (!(value > 0.0f) || !std::isfinite(value))) return KXResult_ValueRefused;
  return m_reconstructor && m_reconstructor->SetParameter(id, &value, Quor::ST_FLOAT) ? KXResult_Success
                                                                                      : KXResult_Failed;
}

int RigidReconstructionModule::GetParameterString(int, void*) { return KXResult_NotSupported; }

int RigidReconstructionModule::SetParameterString(int id, const char* value)
{
  switch (id) {
    case kParamConfigFile: {
      if (!value) return KXResult_Failed;
      // Held while the file is read, so no other thread sees or changes the settings between the
      // old and the new values. A slow disk therefore also delays a frame or an export that needs
      // them.
      std::lock_guard<std::mutex> lock(m_configMutex);
      std::string refusal;
      if (m_config.Load(value, &refusal)) return KXResult_Success;
      // An empty text means that the file could not be read at all, which the core library has
      // already warned about. Only a refused value is reported here, with its line and reason.
      if (!refusal.empty())
        moduleWarning(m_log, kLogConfigRefused, "configuration file refused, settings kept: " + refusal,
                      __func__, __LINE__);
      return KXResult_Failed;
    }
    case kParamExportRoot: {
      if (!value) return KXResult_Failed;
      std::lock_guard<std::mutex> lock(m_exportMutex);
      // Stored as given. The path is checked when an export resolves it together with the name, so
      // a bad root shows up as a refused export and not here.
      m_exportRoot = value;
      return KXResult_Success;
    }
    default:
      return KXResult_NotSupported;
  }
}

int RigidReconstructionModule::GetParameterFloatArray(int, void*) { return KXResult_NotSupported; }

int RigidReconstructionModule::SetParameterFloatArray(int id, const float* values)
{
  if (id != kParamExternalPose) return KXResult_NotSupported;
  if (!values) return KXResult_Failed;
  // A pose no camera has (not finite, no rotation, kilometres away) is refused and not stored.
  if (const char* why = Quor::PoseRefusal(values)) {
    moduleWarning(m_log, kLogPoseRefused, std::string("external pose refused: ") + why, __func__, __LINE__);
    return KXResult_Failed;
  }
  // The host gives this pose row by row, whereas the depth frame in process() carries its pose
  // column by column, hence the two different conversions. Mixing them up would transpose the
  // matrix and put the translation in the wrong place.
  std::memcpy(m_externalPose, values, sizeof m_externalPose);
  if (m_reconstructor) m_reconstructor->SetExternalCameraPose(Quor::Matrix4x4::FromRowMajor(values));
  return KXResult_Success;
}

int RigidReconstructionModule::GetParameterNativePtr(int id, void** out)
{
  switch (id) {
    case kParamHostVertexBuffer:
      if (!out) return KXResult_Failed;
      *out = m_hostVertexBuffer.load();
      return KXResult_Success;
    case kParamHostIndexBuffer:
      if (!out) return KXResult_Failed;
      *out = m_hostIndexBuffer.load();
      return KXResult_Success;
    case kParamInstanceLimits: {
      // The pointer passed is the caller's 24-byte buffer.
      if (!out) return KXResult_Failed;
      std::lock_guard<std::mutex> lock(m_limitsMutex);
      // Here the argument is not a place for a pointer but the destination itself: six 32-bit
      // limits are written to it, 6 x 4 = 24 bytes. A caller that passed the address of a single
      // pointer would have the memory behind it overwritten.
      std::memcpy(static_cast<void*>(out), m_instanceLimits, sizeof m_instanceLimits);
      return KXResult_Success;
    }
    default:
      return KXResult_ModeNotHandled;
  }
}

int RigidReconstructionModule::SetParameterNativePtr(int id, void* value)
{
  switch (id) {
    case kParamHostVertexBuffer:
      // The pointer is kept without taking a COM reference, so the host has to keep the buffer
      // alive for as long as it is set. Null is accepted and makes renderEvent() return without
      // copying.
      m_hostVertexBuffer.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    case kParamHostIndexBuffer:
      m_hostIndexBuffer.store(static_cast<ID3D11Buffer*>(value));
      return KXResult_Success;
    case kParamInstanceLimits: {
      if (!value) return KXResult_Failed;
      std::lock_guard<std::mutex> lock(m_limitsMutex);
      // Reads 24 bytes from the caller in the order floor, wall, ceiling, chair, table, bed. The
      // values are not checked: a limit of 0 or less is valid and leaves the vertices of that
      // class dark grey in the live mesh.
      std::memcpy(m_instanceLimits, value, sizeof m_instanceLimits);
      return KXResult_Success;
    }
    default:
      return KXResult_ModeNotHandled;
  }
}
